#!/usr/bin/env bash
# Quality and speed of /training against reference learners, on data sets the
# benchmark makes itself from fixed seeds (nothing bundled with other packages).
#
#   bench/quality_bench.sh [build-dir] [modelruns] [set ...]
#       trains every named set (default: all of `zolt_baseline list`) over HTTP and
#       prints, per set, the stored accuracy, the winning family, the wall time of
#       the request and the reference learners' accuracy on the same split
#   SHAPES="1000x8 5000x10 20000x9" bench/quality_bench.sh [build-dir] [modelruns]
#       timing only: one regression set per shape (zolt_baseline shape)
#   SEEDS="0 1 2" ...  trains each set once per seed (other rows of the same law)
#       and prints the means over the seeds after the per-seed lines
#   BIN=path/to/zolt ...  benchmarks another build of the service (a "before")
#   KEEP=1 ...  keeps the temp folder (console.txt, models/, data/)
#
# References (bench/baseline/zolt_baseline.cpp): ols = least squares, gbr =
# gradient boosting of depth-3 trees (100 rounds, rate 0.1), logit = L2
# logistic regression (C = 1), gbc = gradient boosting of depth-3 trees for two
# classes. Regression is scored with the service's forecast accuracy,
# classification with the share of correct test rows (references at p >= 0.5,
# the service at the boundary it stored). Per set the leaderboard follows: per
# family its figures of the training (classes: validation accuracy, test
# accuracy, ROC AUC and log-loss on the test rows; regression: forecast
# accuracy and R2 on the test rows).
# The load average is printed with the figures: timing on a busy machine is
# not comparable.
set -euo pipefail

BUILD=$(readlink -f "${1:-$(dirname "$0")/../build}")
RUNS=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
BIN=${BIN:-$BUILD/zolt}
REF=$BUILD/zolt_baseline
[ -x "$BIN" ] || { echo "no zolt binary at $BIN" >&2; exit 1; }
[ -x "$REF" ] || { echo "no zolt_baseline at $REF (build target zolt_baseline)" >&2; exit 1; }
read -r -a SEED_LIST <<< "${SEEDS:-0}"

. "$(dirname "$0")/bench_dir.sh" zolt-quality
mkdir -p "$DIR/data"

# The boosted-trees library's threads must not spin while they wait (run.sh does the same).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$DIR" && exec "$BIN" 127.0.0.1 "$PORT" > "$DIR/console.txt" 2> "$DIR/stderr.txt") &
PID=$!
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$PORT/areyoubusy" >/dev/null 2>&1 && break
  sleep 0.1
done

now() { date +%s.%N; }
# CPU seconds the service has used so far (user + system): less sensitive to
# other load on the machine than wall time.
TICKS=$(getconf CLK_TCK)
cpu() { awk -v t="$TICKS" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$PID/stat"; }
field() { sed -n "s/^ \"$1\": \"\{0,1\}\([^\",]*\).*$/\1/p" "$2" | head -1; }

# train NAME CLASSIFY: one /training of data/NAME.csv; prints "accuracy winner
# seconds cpu-seconds".
train() {
  local name=$1 classify=$2 t0 t1 c0 c1
  c0=$(cpu)
  t0=$(now)
  curl -s --max-time 3600 "http://127.0.0.1:$PORT/training" \
    --data-urlencode "csvfile=data/$name.csv" --data-urlencode "depvar=y" \
    --data-urlencode "modelruns=$RUNS" --data-urlencode "classify=$classify" > "$DIR/reply_$name.txt"
  t1=$(now)
  c1=$(cpu)
  local acc algo
  acc=$(field Forecastaccuracy "$DIR/reply_$name.txt")
  algo=$(field MachineLearningAlgorithm "$DIR/reply_$name.txt")
  printf "%s %s %s %s" "${acc:-none}" "${algo// /_}" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" \
    "$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.1f", b - a }')"
}

echo "modelruns=$RUNS  load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${SHAPES:-}" ]; then
  printf '%-10s %9s %-20s %8s %8s\n' shape accuracy winner seconds cpu-s
  for shape in $SHAPES; do
    rows=${shape%x*}; feats=${shape#*x}
    name=shape_$shape
    "$REF" shape "$rows" "$feats" "$DIR/data/$name.csv"
    read -r acc algo secs cpus <<< "$(train "$name" 0)"
    printf '%-10s %9s %-20s %8s %8s\n' "$shape" "$acc" "$algo" "$secs" "$cpus"
  done
else
  if [ $# -gt 0 ]; then SETS=("$@"); else mapfile -t SETS < <("$REF" list | cut -d' ' -f1); fi
  printf '%-13s %4s %-8s %6s %9s %-22s %8s %8s  %s\n' set seed kind rows accuracy winner seconds cpu-s reference
  : > "$DIR/figures.txt"
  for name in "${SETS[@]}"; do
    kind=$("$REF" list | awk -v n="$name" '$1 == n { print $2 }')
    [ -n "$kind" ] || { echo "unknown set $name" >&2; continue; }
    classify=0; [ "$kind" = classify ] && classify=1
    for seed in "${SEED_LIST[@]}"; do
      "$REF" gen "$name" "$DIR/data/$name.csv" "$seed"
      rows=$(( $(wc -l < "$DIR/data/$name.csv") - 1 ))
      read -r acc algo secs cpus <<< "$(train "$name" "$classify")"
      ref=$("$REF" score "$name" "$DIR/data/$name.csv")
      printf '%-13s %4s %-8s %6s %9s %-22s %8s %8s  %s\n' "$name" "$seed" "$kind" "$rows" "$acc" "$algo" "$secs" \
        "$cpus" "$ref"
      echo "$name $acc $secs $ref" >> "$DIR/figures.txt"
      board="$DIR/models/${name}_json_leaderboard.json"
      [ -f "$board" ] && python3 - "$board" <<'PY'
import json, sys
board = json.load(open(sys.argv[1]))
keys = ["ValidationAccuracy", "TestAccuracy", "RocAuc", "LogLoss", "DecisionBoundary", "Accuracy", "R2"]
short = {"ValidationAccuracy": "val", "TestAccuracy": "test", "RocAuc": "auc", "LogLoss": "logloss",
         "DecisionBoundary": "boundary", "Accuracy": "acc", "R2": "r2"}
parts = []
for f in board.get("Families", []):
    vals = [short[k] + "=" + (("%.3f" % f[k]) if isinstance(f.get(k), (int, float)) else "-") for k in keys if k in f]
    parts.append(f.get("Family", "?") + "(" + " ".join(vals) + ")")
print("    families: " + "; ".join(parts))
PY
    done
  done
  if [ "${#SEED_LIST[@]}" -gt 1 ]; then
    echo "means over seeds ${SEED_LIST[*]}:"
    python3 - "$DIR/figures.txt" <<'PY'
import collections, sys
sums = collections.OrderedDict()
for line in open(sys.argv[1]):
    name, acc, secs, *refs = line.split()
    row = sums.setdefault(name, collections.defaultdict(list))
    if acc != "none":
        row["accuracy"].append(float(acc))
    row["seconds"].append(float(secs))
    for r in refs:
        k, v = r.split("=")
        row[k].append(float(v))
for name, row in sums.items():
    print("  %-13s " % name + " ".join("%s=%.4f" % (k, sum(v) / len(v)) for k, v in row.items() if v))
PY
  fi
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
