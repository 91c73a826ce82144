#!/usr/bin/env bash
# Builds the service and its tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (clang, build-asan/), runs every test under them, then runs each libFuzzer
# target for a short time over its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/sanitized-tests.sh                 build, tests, fuzzing (FUZZ_SECONDS each, default 20)
#   FUZZ_SECONDS=0 scripts/sanitized-tests.sh  no fuzzing
# Extra arguments go to ctest. Needs clang and libclang-rt-14-dev (scripts/deps.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
if [ ! -f build-asan/CMakeCache.txt ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  command -v ccache >/dev/null && gen+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZOLT_SANITIZE=address -DZOLT_FUZZ=ON -DZOLT_BUILD_BENCH=OFF
fi
cmake --build build-asan -j "$(nproc)"

# Leak checking stays off: the service is stopped by signals in the tests, and
# the libraries' process-lifetime caches would be reported as leaks.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j 2 --timeout 1500 "$@")

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  work=$(mktemp -d /tmp/zolt-fuzz-ci-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  for bin in build-asan/fuzz_*; do
    name=$(basename "$bin")
    mkdir -p "$work/$name"
    # New inputs go to the scratch folder; the seed corpus is only read.
    rc=0
    "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/$name" "tests/fuzz/corpus/$name" > "$work/$name.log" 2>&1 || rc=$?
    echo "$name: $(grep -m1 '^stat::number_of_executed_units' "$work/$name.log" || echo 'no stats')"
    if [ "$rc" -ne 0 ]; then
      tail -40 "$work/$name.log" >&2
      echo "fuzz target $name failed (exit $rc)" >&2
      exit 1
    fi
  done
  echo "fuzzing: every target ran ${FUZZ_SECONDS}s without a finding"
fi
