#!/usr/bin/env bash
# Builds everything and runs every test: with g++, with clang++ under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzzers; last, the
# cross-build for macOS x86_64 and its checks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

build_and_test() {
  local dir=$1; shift
  echo "=== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $dir: tests"
  ctest --test-dir "$dir" -j4 --output-on-failure --timeout 300
}

build_and_test build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DVARNOK_BENCH=ON
build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVARNOK_SANITIZE=ON

echo "=== build/fuzz: configure and build"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON -DVARNOK_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"
echo "=== fuzzing, ${fuzz_seconds} s per target"
fuzz/run.sh build/fuzz "$fuzz_seconds"
JOBS=$jobs scripts/cross-build.sh build/macos
echo "=== all tests passed"
