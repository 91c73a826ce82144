#!/usr/bin/env bash
# Long local fuzzing of every libFuzzer target in build-asan/ (built by
# scripts/sanitized-tests.sh), at the lowest CPU priority, two targets at a time.
#
#   bench/fuzz_long.sh [runs] [seconds]   (default 10000000 inputs, at most 86400 s per target)
#   TARGETS="fuzz_csv fuzz_form" bench/fuzz_long.sh ...   only these targets
#   KEEP=1 bench/fuzz_long.sh ...                          keeps the scratch folder
#   FUZZ_TIMEOUT=S bench/fuzz_long.sh ...                  seconds before an input counts as hung (default 60:
#                                                          a busy machine stalls single inputs for over 10 s)
#
# Each target starts from its seed corpus tests/fuzz/corpus/<target>/ (only read)
# and adds new inputs to a scratch folder under /tmp, removed at the end so long
# runs never fill the disk; a finding is copied to build-asan/findings/. Prints one
# line per target: executions, seconds, exit status; exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-10000000}
SECONDS_MAX=${2:-86400}
TARGETS=${TARGETS:-$(cd build-asan && ls fuzz_* 2>/dev/null | tr '\n' ' ')}
[ -n "$TARGETS" ] || { echo "no fuzz targets in build-asan/ (run scripts/sanitized-tests.sh first)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/zolt-fuzz-long-XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

one() {  # one TARGET: runs it and prints its summary line
  local t=$1 rc=0 start
  mkdir -p "$WORK/$t"
  start=$(date +%s)
  nice -n 19 "build-asan/$t" -runs="$RUNS" -max_total_time="$SECONDS_MAX" -timeout="${FUZZ_TIMEOUT:-60}" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$WORK/$t-" "$WORK/$t" "tests/fuzz/corpus/$t" > "$WORK/$t.log" 2>&1 || rc=$?
  local runs
  runs=$(grep -m1 '^stat::number_of_executed_units' "$WORK/$t.log" | awk '{print $2}')
  echo "$t: executions=${runs:-?} seconds=$(( $(date +%s) - start )) exit=$rc"
  if [ "$rc" -ne 0 ]; then
    mkdir -p build-asan/findings
    cp "$WORK/$t"-* "$WORK/$t.log" build-asan/findings/ 2>/dev/null || true
    tail -30 "$WORK/$t.log" >&2
    return 1
  fi
}

failed=0
running=0
for t in $TARGETS; do
  if [ "$running" -ge 2 ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
