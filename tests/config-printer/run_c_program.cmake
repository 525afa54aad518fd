# Compiles c_program.c with the C compiler, links it with the printer module
# and the stand-ins but not the C++ library, runs it and compares its whole
# standard output and error with the expected files.
#
# Variables: CC, COMPILE_OPTIONS, LINK_OPTIONS, SOURCE, INCLUDE_DIRS, OBJECTS,
# LIBRARIES, PROGRAM, EXPECTED_STDOUT, EXPECTED_STDERR.

set(include_flags)
foreach(dir IN LISTS INCLUDE_DIRS)
  list(APPEND include_flags -I${dir})
endforeach()

execute_process(
  COMMAND ${CC} -std=c11 ${COMPILE_OPTIONS} ${include_flags} ${SOURCE} ${OBJECTS} ${LIBRARIES}
          ${LINK_OPTIONS} -o ${PROGRAM}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "C compile and link failed (${status}):\n${output}")
endif()

execute_process(
  COMMAND ${PROGRAM}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE stdout
  ERROR_VARIABLE stderr)
file(READ ${EXPECTED_STDOUT} expected_stdout)
file(READ ${EXPECTED_STDERR} expected_stderr)

set(failed FALSE)
if(NOT status EQUAL 0)
  message(SEND_ERROR "C program exited with ${status}")
  set(failed TRUE)
endif()
if(NOT stdout STREQUAL expected_stdout)
  message(SEND_ERROR "standard output differs; got:\n${stdout}\nexpected:\n${expected_stdout}")
  set(failed TRUE)
endif()
if(NOT stderr STREQUAL expected_stderr)
  message(SEND_ERROR "standard error differs; got:\n${stderr}\nexpected:\n${expected_stderr}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "C program check failed")
endif()
