#!/usr/bin/env bash
# Wall time of /zoltoptimize end to end (request to reply: 50,000 + 20,000
# single-row predictions) for a least-squares, a genetic-program, a boosting and
# a logistic model, all trained by the service on a 1,000-row x 5-feature CSV.
#
#   bench/zoltoptimize_bench.sh [zolt-binary] [repeats]
#
# Starts the binary on 127.0.0.1 in a fresh temp folder, trains one regression
# CSV (every family writes its own model file) and one classification CSV, then
# gives each regression family its own algorithm key: an info file naming that
# family's model file, with the same CSV, min/max string, y mean and y std.
# Each optimisation is timed with curl -w; the first request of a key and the
# median of `repeats` (default 5) are reported. Target: at most 0.25 s each.
# The service is stopped by its PID at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(readlink -f "${1:-$ROOT/build/zolt}")
REPEATS=${2:-5}
RUNS=${MODELRUNS:-2}
[ -x "$BIN" ] || { echo "no zolt binary at $BIN" >&2; exit 1; }

DIR=$(mktemp -d /tmp/zolt-optbench-XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] && echo "kept $DIR" || rm -rf "$DIR"
}
trap cleanup EXIT
mkdir -p "$DIR/models"
printf 'TARSKDEBUG=0\n' >"$DIR/zolt.env"

# Regression: y = 5 + sum_k (k+1) * x_k / 10 + noise, x_k uniform 0..100.
# Classification: label 1 when x0 + x1 > 100.
awk 'BEGIN {
  srand(42);
  print "Date,X0,X1,X2,X3,X4,Target" > "'"$DIR"'/bench.csv";
  print "Date,X0,X1,X2,X3,X4,Label" > "'"$DIR"'/benchc.csv";
  for (i = 0; i < 1000; i++) {
    line = sprintf("t%05d", i); y = 5;
    for (k = 0; k < 5; k++) { x[k] = int(rand() * 101); line = line "," x[k]; y += (k + 1) * x[k] / 10 }
    printf "%s,%.3f\n", line, y + (rand() - 0.5) * 4 > "'"$DIR"'/bench.csv";
    printf "%s,%d\n", line, (x[0] + x[1] > 100) ? 1 : 0 > "'"$DIR"'/benchc.csv";
  }
}'

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$DIR" && exec "$BIN" 127.0.0.1 "$PORT" >"$DIR/console.txt" 2>&1) &
PID=$!
for _ in $(seq 1 100); do
  curl -s "http://127.0.0.1:$PORT/areyoubusy" >/dev/null && break
  sleep 0.1
done
URL="http://127.0.0.1:$PORT"

echo "training (modelruns=$RUNS) ..."
curl -s --max-time 3600 "$URL/training" --data-urlencode csvfile=bench.csv --data-urlencode depvar=Target \
  --data-urlencode modelruns="$RUNS" >"$DIR/train.txt"
curl -s --max-time 3600 "$URL/training" --data-urlencode csvfile=benchc.csv --data-urlencode depvar=Label \
  --data-urlencode modelruns="$RUNS" --data-urlencode classify=1 >"$DIR/trainc.txt"
grep -q '"Algo": "benchc_jsonlgt"' "$DIR/trainc.txt" || { echo "classification training failed" >&2; exit 1; }
M="$DIR/models"
for fam in lrg gp gb; do
  [ -f "$M/bench_json$fam" ] || { echo "no $fam model" >&2; cat "$DIR/train.txt" >&2; exit 1; }
  sed -e "s/\"Algo\": \"bench_json[a-z]*\"/\"Algo\": \"bench_json$fam\"/" \
      -e "s/\"Algokey\": \"bench_json\"/\"Algokey\": \"bench${fam}_json\"/" \
      "$M/bench_json_.info" >"$M/bench${fam}_json_.info"
  cp "$M/bench_json_.ymean" "$M/bench${fam}_json_.ymean"
  cp "$M/bench_json_.ystd" "$M/bench${fam}_json_.ystd"
done
echo "regression winner: $(sed -n 's/^ "MachineLearningAlgorithm": "\(.*\)",$/\1/p' "$DIR/train.txt")"

optimize() {
  curl -s -o "$DIR/reply.txt" -w '%{time_total}' "$URL/zoltoptimize" \
    --data-urlencode algokey="$1" --data-urlencode constraints=Best --data-urlencode ismin=1
}

printf '%-10s %-16s %10s %10s  %s\n' family algokey "first(s)" "median(s)" objective
for pair in leastsquares:benchlrg_json gp:benchgp_json boosting:benchgb_json logistic:benchc_json; do
  fam=${pair%%:*} key=${pair#*:}
  first=$(optimize "$key")
  grep -q '"ObjectiveFunctionValue"' "$DIR/reply.txt" || { echo "$key: no result" >&2; tail -20 "$DIR/console.txt" >&2; exit 1; }
  times=()
  for _ in $(seq 1 "$REPEATS"); do times+=("$(optimize "$key")"); done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  obj=$(sed -n 's/.*"ObjectiveFunctionValue":\([^,]*\),.*/\1/p' "$DIR/reply.txt")
  printf '%-10s %-16s %10s %10s  %s\n' "$fam" "$key" "$first" "$median" "$obj"
done
