# Cross-build for macOS 12 on x86_64 with Zig's C and C++ compilers, which
# carry the macOS C library headers, libc++ and the system's link stubs.
#
#   cmake -S . -B build/macos -G Ninja -DVARNOK_ZIG=/path/to/zig \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-macos.cmake
#
# Zig is driven through small wrapper scripts written into the build tree:
# CMake wants one program per tool, and the archives must come from Zig's own
# ar and ranlib (the Mach-O linker cannot index archives made by GNU ar).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 21.0)  # Darwin 21 is macOS 12

set(VARNOK_ZIG "" CACHE FILEPATH "The zig program of the macOS cross-build")
# try_compile projects read this file again and need the same Zig.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNOK_ZIG)
if(NOT VARNOK_ZIG)
  if(DEFINED ENV{VARNOK_ZIG})
    set(VARNOK_ZIG "$ENV{VARNOK_ZIG}" CACHE FILEPATH "The zig program of the macOS cross-build" FORCE)
  else()
    message(FATAL_ERROR "Set VARNOK_ZIG to the zig program (Zig 0.11.0; scripts/cross-build.sh installs it)")
  endif()
endif()

set(CMAKE_OSX_DEPLOYMENT_TARGET "12.0" CACHE STRING "Minimum macOS version")
set(CMAKE_OSX_ARCHITECTURES "x86_64" CACHE STRING "Target architectures")
# Zig brings the SDK's headers and stubs itself; there is no Xcode to ask.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "macOS SDK (none: Zig's own)")

# Zig's caches live beside the program, so later builds reuse its compiled
# libc++ instead of building it again.
get_filename_component(_varnok_zig_home "${VARNOK_ZIG}" DIRECTORY)
set(_varnok_zig_cache "${_varnok_zig_home}/.cache")
set(_varnok_wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
set(_varnok_target "x86_64-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")
foreach(_tool IN ITEMS "cc;cc -target ${_varnok_target}" "c++;c++ -target ${_varnok_target}" "ar;ar" "ranlib;ranlib")
  list(GET _tool 0 _name)
  list(GET _tool 1 _command)
  file(CONFIGURE OUTPUT "${_varnok_wrappers}/zig-${_name}" @ONLY CONTENT
"#!/bin/sh
ZIG_GLOBAL_CACHE_DIR='${_varnok_zig_cache}' ZIG_LOCAL_CACHE_DIR='${_varnok_zig_cache}' \\
  exec '${VARNOK_ZIG}' ${_command} \"$@\"
")
  file(CHMOD "${_varnok_wrappers}/zig-${_name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${_varnok_wrappers}/zig-cc")
set(CMAKE_CXX_COMPILER "${_varnok_wrappers}/zig-c++")
set(CMAKE_AR "${_varnok_wrappers}/zig-ar" CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB "${_varnok_wrappers}/zig-ranlib" CACHE FILEPATH "Archive indexer" FORCE)

# Headers and libraries of the build host must not leak into the target. The
# one dependency, nlohmann/json, is header-only: its package files and its own
# header directory (nothing else of the host's /usr/include) are staged into
# the only root that find_package searches.
set(VARNOK_HOST_JSON_PACKAGE "/usr/share/cmake/nlohmann_json" CACHE PATH "The host's nlohmann_json package files")
set(VARNOK_HOST_JSON_HEADERS "/usr/include/nlohmann" CACHE PATH "The host's nlohmann header directory")
set(_varnok_stage "${CMAKE_BINARY_DIR}/target-root")
file(GLOB _varnok_json_files "${VARNOK_HOST_JSON_PACKAGE}/*.cmake")
file(COPY ${_varnok_json_files} DESTINATION "${_varnok_stage}/usr/share/cmake/nlohmann_json")
file(MAKE_DIRECTORY "${_varnok_stage}/usr/include")
file(CREATE_LINK "${VARNOK_HOST_JSON_HEADERS}" "${_varnok_stage}/usr/include/nlohmann" SYMBOLIC)
set(CMAKE_FIND_ROOT_PATH "${_varnok_stage}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
