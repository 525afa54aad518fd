#!/usr/bin/env bash
# The benchmarks: builds a Release tree with them and runs them all, printing a
# compact table of each. Runs as root (the helper refuses to start otherwise),
# without a terminal, in about twenty-five minutes on two cores (most of it the
# simulated Mac's 2000-route sessions); nothing in it touches
# this machine's own network. Full outputs are kept in <build>/bench-results.
#
#   scripts/bench.sh                     # build/bench
#   BENCH_BUILD_DIR=build-x scripts/bench.sh
#
# Timings on a shared machine are noisy: every ratio is measured side by side
# in one run and reported as a median; the instruction counts (when valgrind is
# installed) are exact and repeatable.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build/bench}
repeat=${BENCH_REPEAT:-3}
results=$build/bench-results

if ((EUID != 0)); then
  echo "bench.sh: run as root: the helper refuses to start otherwise" >&2
  exit 1
fi

scripts/install-deps.sh
echo "=== building the benchmarks into $build (Release, g++)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DVARNOK_BENCH=ON -DVARNOK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target varnok-bench varnok-bench-session >/dev/null
mkdir -p "$results"
bench=$build/bench/varnok-bench

echo "=== host: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"

echo "=== 1 and 3: tool runner and validation (Google Benchmark, $((repeat + 2)) repetitions interleaved)"
"$bench" --benchmark_repetitions=$((repeat + 2)) --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 --benchmark_color=false \
  >"$results/micro.txt" 2>&1
sed -n '/^Tool runs/,$p' "$results/micro.txt"

if command -v valgrind >/dev/null; then
  echo
  echo "Validation in instructions (callgrind, exact): per call, and per byte or entry"
  # The cost of N calls is the count of a run with 1+N calls less that of a run
  # with 1: start-up and input building cancel out.
  count() {
    local n=$2 one more
    one=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$1" 1 2>&1 |
      sed -n 's/.*Collected : //p')
    more=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$1" $((1 + n)) 2>&1 |
      sed -n 's/.*Collected : //p')
    echo $(((more - one) / n))
  }
  printf '  %-26s %14s %12s %14s %8s\n' "function" "instr/call" "per unit" "plain per unit" "ratio"
  for row in "request/decodeRequest request/plain_pass 100000 B" \
             "profile/parseProfile profile/plain_pass 65536 B" \
             "routes/parseDirectRoutes routes/plain_pass 2000 entry"; do
    read -r fn plain units unit <<<"$row"
    a=$(count "$fn" 4)
    b=$(count "$plain" 4)
    awk -v fn="$fn" -v a="$a" -v b="$b" -v n="$units" -v u="$unit" 'BEGIN {
      printf "  %-26s %14d %9.1f %-5s %11.1f %8.2f   (ratio <= 10: %s)\n", fn, a, a / n, u, b / n,
        a / b, (a / b <= 10 ? "met" : "MISSED") }'
  done
  dom=$(count request/nlohmann_dom 4)
  awk -v a="$dom" 'BEGIN { printf "  %-26s %14d %9.1f/B\n", "request/nlohmann_dom", a, a / 100000 }'
else
  echo "(valgrind not installed: no instruction counts)"
fi

echo
echo "=== 2 and 4: whole sessions against the simulated macOS, start-up and footprint"
"$build/bench/varnok-bench-session" --repeat "$repeat" --starts 30 >"$results/sessions.txt" 2>"$results/sessions.log" ||
  { cat "$results/sessions.log" >&2; echo "bench.sh: the session benchmark failed" >&2; exit 1; }
sed -n '/^Whole sessions/,$p' "$results/sessions.txt"
echo
echo "=== done; full outputs in $results"
