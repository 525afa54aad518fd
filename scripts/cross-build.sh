#!/usr/bin/env bash
# Cross-builds the helper, the printer (with a C program that links it) and the
# reference client for macOS 12 on x86_64, warnings as errors, from the
# project's own CMake files, with Zig. Then checks what came out: x86_64
# executables whose minimum macOS is 12.0, a helper that dyld runs restricted
# (no DYLD_* variables), and a printer object that needs nothing from the C++
# runtime. Fails on any compile, link or check error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/macos}
jobs=${JOBS:-$(nproc)}

zig=$(scripts/install-zig.sh)
echo "=== $build: configure and build for x86_64-macos 12.0"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/x86_64-macos.cmake" -DVARNOK_ZIG="$zig" \
  -DVARNOK_TESTS=OFF -DVARNOK_BENCH=OFF -DVARNOK_FUZZ=OFF >/dev/null
cmake --build "$build" -j"$jobs"

echo "=== $build: Mach-O checks"
python3 scripts/macho_check.py executable 12.0 \
  "$build/helper/varnok-desktop-helper" \
  "$build/client/varnok-client" \
  "$build/config-printer/config_printer_link_check"
python3 scripts/macho_check.py restricted "$build/helper/varnok-desktop-helper"
python3 scripts/macho_check.py no-cxx-runtime \
  "$build/config-printer/CMakeFiles/config_printer.dir/showconf.cpp.o"
echo "=== macOS cross-build passed"
