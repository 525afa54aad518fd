#!/usr/bin/env bash
# Runs every fuzz target for a while on a scratch copy of its seed corpus.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 30)
# BUILD_DIR is a clang tree configured with -DVARNOK_FUZZ=ON and built.
# Fails on any crash, leak, timeout or sanitizer report.
set -u

build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
targets=(${VARNOK_FUZZ_TARGETS:-request profile routes ipaddr monitor journal})

status=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnok-fuzz.XXXXXX")
# Kept when something was found, so the failing inputs stay at hand.
trap '[[ $status -eq 0 ]] && rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

for target in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "fuzz_$target" -perm -u+x | head -n 1)
  if [[ -z $bin ]]; then
    echo "fuzz_$target: not built in $build" >&2
    status=1
    continue
  fi
  corpus=$scratch/$target
  mkdir -p "$corpus" "$scratch/artifacts-$target"
  if [[ -d $here/corpus/$target ]]; then cp -R "$here/corpus/$target/." "$corpus/"; fi
  log=$scratch/$target.log

  dict=()
  if [[ -f $here/dict/$target.dict ]]; then dict=(-dict="$here/dict/$target.dict"); fi

  # Inputs of the size bounds themselves are covered by the unit tests; the
  # fuzzer looks at shapes, which small inputs reach much faster.
  "$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="$scratch/artifacts-$target/" -print_final_stats=1 "$corpus" >"$log" 2>&1
  rc=$?

  runs=$(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -n 1 | awk '{print $2}')
  report=$(grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed|SUMMARY: ' "$log" | head -n 5)
  if [[ $rc -ne 0 || -z $runs || -n $report ]]; then
    echo "fuzz_$target: FAILED (exit $rc)"
    [[ -n $report ]] && echo "$report"
    tail -n 40 "$log"
    for artifact in "$scratch/artifacts-$target"/*; do
      [[ -e $artifact ]] && echo "input: $(od -An -c "$artifact" | head -n 4)"
    done
    status=1
  else
    echo "fuzz_$target: ${runs} runs in ${seconds} s, corpus $(find "$corpus" -type f | wc -l) inputs, no findings"
  fi
done
[[ $status -ne 0 ]] && echo "failing inputs and logs kept in $scratch"
exit $status
