#!/usr/bin/env bash
# Load test of /plexapredict on loopback: a least-squares and a genetic-program
# model, each under `wrk -t2 -c32 -d10s --latency`. The service runs from a
# temporary working directory with its console output going to a file; it is
# stopped by its PID at the end.
#
#   bench/plexapredict_wrk.sh                 # uses build/zolt and build/test_service_integration
#   BUILD_DIR=build-x DURATION=5s TARSKDEBUG=0 bench/plexapredict_wrk.sh
#
# Targets: at least 15,000 requests/s and a 99th percentile of at most 5 ms.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DURATION=${DURATION:-10s}
DEBUG_SETTING=${TARSKDEBUG:-1}

if ! command -v wrk >/dev/null; then
  apt-get install -y --no-install-recommends wrk >/dev/null
fi
if [ ! -x "$BUILD/zolt" ] || [ ! -x "$BUILD/test_service_integration" ]; then
  cmake --build "$BUILD" --target zolt test_service_integration
fi

WORK=$(mktemp -d /tmp/zolt-wrk-XXXXXX)
PID=""
cleanup() {
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The two models, trained by their own families, with info, y mean and y std files.
mkdir -p "$WORK/models"
ZOLT_BENCH_MODELS="$WORK/models" "$BUILD/test_service_integration" --gtest_filter='PlexapredictBenchModels.Write' \
  >"$WORK/models.log" 2>&1 || { cat "$WORK/models.log"; exit 1; }
ls "$WORK/models/benchlsq_jsonlrg" "$WORK/models/benchgp_jsongp" >/dev/null

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'TARSKDEBUG=%s\n' "$DEBUG_SETTING" >"$WORK/zolt.env"
(cd "$WORK" && exec "$BUILD/zolt" 127.0.0.1 "$PORT" >"$WORK/console.txt" 2>&1) &
PID=$!
for _ in $(seq 1 100); do
  curl -s "http://127.0.0.1:$PORT/areyoubusy" >/dev/null && break
  sleep 0.1
done

# Model files younger than a few seconds are re-read on every request (their
# time stamps cannot yet tell one write from the next); let them settle.
sleep 3.5

MINMAX="0.000:10.000,0.000:4.000"
run() {
  local name=$1 key=$2
  local url="http://127.0.0.1:$PORT/plexapredict?algokey=$key&inputdata=5%2C2&islogistic=0&fullpathtomodels=./models&minmax=$MINMAX&fieldnames=x1,x2"
  echo "== $name ($key): $(curl -s "$url" | tr -d '\n' | cut -c1-120)..."
  wrk -t2 -c32 -d"$DURATION" --latency "$url" | tee "$WORK/wrk-$name.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk-$name.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk-$name.txt")
  echo "RESULT $name requests/s=$rps p99=$p99"
}
run least-squares benchlsq_json
run genetic-program benchgp_json
echo "console lines written: $(wc -l <"$WORK/console.txt")"
