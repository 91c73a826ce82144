#!/usr/bin/env bash
# Wall time of one /training request, split by learner family.
#
#   bench/training_bench.sh [zolt-binary] [rows] [features] [modelruns]
#   KEEP=1 bench/training_bench.sh ...   keeps the temp folder (console.txt, models/)
#
# Starts the binary on 127.0.0.1 in a fresh temp folder, writes a synthetic
# regression CSV (default 1,000 rows x 8 features), posts one /training with
# the given model runs (default 5) and reports how long each phase took, from
# the moment each family's first console line arrived to the next one's:
#   load+scale   Runallxp -> least squares starts
#   leastsquares, lineargradient, gp, boosting, ridge
#   store        best-algorithm line -> reply received (y files, predictions,
#                record, info file)
# Every console line is stamped on arrival (perl reads the pipe in blocks and
# keeps up with the service), so the split does not depend on the
# second-resolution stamps some lines carry. A first
# training of a file has no parameter files: every model run draws fresh
# settings, as a user's first training does.
set -euo pipefail

BIN=${1:-$(dirname "$0")/../build/zolt}
ROWS=${2:-1000}
FEATURES=${3:-8}
RUNS=${4:-5}
BIN=$(readlink -f "$BIN")
[ -x "$BIN" ] || { echo "no zolt binary at $BIN" >&2; exit 1; }

. "$(dirname "$0")/bench_dir.sh" zolt-bench

# y = 5 + sum_k (k+1) * x_k / 10 + noise, features uniform 0..100 (awk's own seed).
awk -v rows="$ROWS" -v f="$FEATURES" 'BEGIN {
  srand(42);
  printf "Date"; for (k = 0; k < f; k++) printf ",X%d", k; print ",Target";
  for (i = 0; i < rows; i++) {
    printf "t%05d", i; y = 5;
    for (k = 0; k < f; k++) { x = int(rand() * 101); printf ",%d", x; y += (k + 1) * x / 10 }
    printf ",%.3f\n", y + (rand() - 0.5) * 4;
  }
}' > "$DIR/bench.csv"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18777)
(cd "$DIR" && echo "$BASHPID" > zolt.pid && exec "$BIN" 127.0.0.1 "$PORT" 2> "$DIR/stderr.txt") \
  | perl -MTime::HiRes=time -ne '$| = 1; printf "%.6f %s", time, $_' > "$DIR/console.txt" &
for _ in $(seq 50); do [ -s "$DIR/zolt.pid" ] && break; sleep 0.05; done
PID=$(cat "$DIR/zolt.pid")
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$PORT/areyoubusy" >/dev/null 2>&1 && break
  sleep 0.1
done

T0=$(perl -MTime::HiRes=time -e 'printf "%.6f", time')
curl -s --max-time 3600 "http://127.0.0.1:$PORT/training" \
  --data-urlencode "csvfile=bench.csv" --data-urlencode "depvar=Target" \
  --data-urlencode "modelruns=$RUNS" > "$DIR/reply.txt"
T1=$(perl -MTime::HiRes=time -e 'printf "%.6f", time')
sleep 0.2

ALGO=$(sed -n 's/^ "MachineLearningAlgorithm": "\(.*\)",$/\1/p' "$DIR/reply.txt")
ACC=$(sed -n 's/^ "Forecastaccuracy": \(.*\),$/\1/p' "$DIR/reply.txt")
echo "rows=$ROWS features=$FEATURES modelruns=$RUNS winner=\"$ALGO\" accuracy=$ACC"
awk -v t0="$T0" -v t1="$T1" '
  function mark(name) { if (!(name in at)) { at[name] = $1; order[n++] = name } }
  index($0, "INFO [Runallxp]") { mark("load+scale") }
  index($0, "INFO [Run Linearregression- ZOLT Performing") { mark("leastsquares") }
  index($0, "INFO [Run Lineargradient]") { mark("lineargradient") }
  index($0, "INFO [Run]") { mark("gp") }
  index($0, "INFO [Rungb]") { mark("boosting") }
  index($0, "INFO [Run ridge]") { mark("ridge") }
  index($0, "Runallxp Best Algorithm") { mark("store") }
  END {
    for (i = 0; i < n; i++) {
      end = (i + 1 < n) ? at[order[i + 1]] : t1;
      printf "  %-15s %8.3f s\n", order[i], end - at[order[i]];
    }
    printf "  %-15s %8.3f s\n", "total request", t1 - t0;
  }' "$DIR/console.txt"
