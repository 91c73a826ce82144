#!/usr/bin/env bash
# Runs the concurrent parts under ThreadSanitizer (clang, build-tsan/): the
# prediction and info caches, the file watch, the bounded pool, the console
# writer, the key lock and staged writes, and every stream test (the service,
# the Kafka mock cluster and the test binary all instrumented). Fails on any
# sanitizer report; reports are kept in build-tsan/reports/.
#
#   scripts/tsan-tests.sh
# Needs clang and libclang-rt-14-dev (scripts/deps.sh --tests). Not part of CI:
# the instrumented build takes about ten minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build-tsan/CMakeCache.txt ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  command -v ccache >/dev/null && gen+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-tsan "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZOLT_SANITIZE=thread -DZOLT_BUILD_BENCH=OFF
fi
cmake --build build-tsan -j "$(nproc)" --target test_serving test_platform test_stream_integration

reports=$PWD/build-tsan/reports
rm -rf "$reports" && mkdir -p "$reports"
# Every process started by the tests (the service, the mock cluster) inherits
# these and writes its reports to reports/r.<pid>.
export TSAN_OPTIONS="halt_on_error=0 log_path=$reports/r suppressions=$PWD/tests/tsan.supp"
# The sanitizer's memory layout needs the address space without randomisation.
run() { setarch "$(uname -m)" -R "$@"; }
run build-tsan/test_serving --gtest_filter='PredictionCache.*:InfoCache.*'
run build-tsan/test_platform --gtest_filter='BoundedPool.*:FileWatch.*:ConsoleWriter.*:KeyLock.*:FileIo.*'
run build-tsan/test_stream_integration

# The report files also carry notes such as "Symbolizer buffer too small".
if grep -l -E '(WARNING|ERROR): ThreadSanitizer' "$reports"/r.* > /dev/null 2>&1; then
  echo "ThreadSanitizer reports:" >&2
  grep -h -A12 -E '(WARNING|ERROR): ThreadSanitizer' "$reports"/r.* >&2
  exit 1
fi
echo "ThreadSanitizer: no reports"
