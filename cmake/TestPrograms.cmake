# varnok_test_programs(DIR dir [PREFIX prefix] [LINK libraries...] [DEPENDS targets...]
#                      [INCLUDES dirs...] [DEFINITIONS definitions...] [PROPERTIES properties...])
#
# One GoogleTest program per dir/*_test.cpp, named prefix + the file's name,
# linked against LINK and gtest_main; its tests are found by gtest_discover_tests
# and get PROPERTIES (a resource lock, a timeout).
include(GoogleTest)

function(varnok_test_programs)
  cmake_parse_arguments(arg "" "DIR;PREFIX" "LINK;DEPENDS;INCLUDES;DEFINITIONS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${arg_DIR}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${arg_PREFIX}${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${arg_INCLUDES})
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
    if(arg_DEPENDS)
      add_dependencies(${target} ${arg_DEPENDS})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
  endforeach()
endfunction()
