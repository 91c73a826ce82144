#!/usr/bin/env bash
# Crash soak: kills the service with SIGKILL while it trains, restarts it and
# checks everything a later request depends on.
#
#   bench/crash_soak.sh [zolt-binary] [kills]      (default build/zolt, 100 kills)
#   KEEP=1 bench/crash_soak.sh ...                 keeps the temp folder
#
# Each round starts the binary on 127.0.0.1 in one temp folder (the state of
# every earlier round stays), starts two or three trainings of different and of
# the same algorithm keys, and kills the process after a random delay. With
# CROSS=1 the same key is also trained from two different files of one name
# (a/north.csv, b/north.csv): a family may then keep its stored model of the
# other file, which the check reports as a prediction failure even without kills. Half of
# the delays are spread over a whole training, the other half fall into its
# last quarter, where the model, parameter, y, predictions and info files and
# the registry record are written. After every kill the next round first checks:
#   - the registry: SQLite integrity check, /getalgokeys answers JSON, and no
#     record is newer than its key's info file (it would announce files that
#     were never renamed into place);
#   - per key with an info file: the info is JSON naming its model file, the
#     model file exists and is not empty, the y mean and y std files hold a
#     number (regression), and /plexapredict answers a prediction;
# and counts every failure as a damaged file. Needs curl and python3
# (scripts/deps.sh --tests).
# Prints one summary line: kills, checks, damaged files (goal 0).
set -euo pipefail

BIN=$(readlink -f "${1:-$(dirname "$0")/../build/zolt}")
KILLS=${2:-100}
OTHER=a/; [ "${CROSS:-0}" = 1 ] && OTHER=b/
[ -x "$BIN" ] || { echo "no zolt binary at $BIN" >&2; exit 1; }
DIR=$(mktemp -d /tmp/zolt-soak-XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -9 "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
mkdir -p "$DIR/models"
printf 'TARSKDEBUG=0\n' > "$DIR/zolt.env"

# Three regression files (two of them share the key "north_json") and one
# classification file.
mkdir -p "$DIR/a" "$DIR/b"
gen() {  # gen FILE SEED FEATURES
  awk -v seed="$2" -v f="$3" 'BEGIN {
    srand(seed);
    printf "Date"; for (k = 0; k < f; k++) printf ",X%d", k; print ",Sales";
    for (i = 0; i < 200; i++) {
      printf "d%04d", i; y = 5;
      for (k = 0; k < f; k++) { x = int(rand() * 101); printf ",%d", x; y += (k + 1) * x / 10 }
      printf ",%.3f\n", y + (rand() - 0.5) * 4;
    }
  }' > "$1"
}
gen "$DIR/a/north.csv" 1 3
gen "$DIR/b/north.csv" 2 5
gen "$DIR/south.csv" 3 4
awk 'BEGIN { srand(4); print "Id,P,Q,Churn";
  for (i = 0; i < 200; i++) { p = int(rand() * 101); q = int(rand() * 41); printf "c%d,%d,%d,%d\n", i, p, q, (p + 2 * q > 90) } }' \
  > "$DIR/churn.csv"

# Small program searches keep a training to a few seconds (the families start
# from stored settings when a parameter file exists).
for key in north_json south_json; do
  printf 'mape,-1.000\n%s' '{"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":true,"Funcs":"add,sub,mul,div","ConstMin":-5,"ConstMax":5,"PConst":0.3,"PFull":0.5,"PLeaf":0.3,"MinHeight":2,"MaxHeight":4,"NPopulations":1,"NIndividuals":16,"NGenerations":8,"PHoistMutation":0.2,"PSubtreeMutation":0.3,"PPointMutation":0.3,"PointMutationRate":0.3,"PSubtreeCrossover":0.5,"RNG":null}' \
    > "$DIR/models/${key}gp_.param"
  printf 'mape,-1.000\n%s' '{"flavor":"boosting","lossName":"mse","evalName":"","parsimonyCoeff":0.0005000,"polishBest":"true","funcs":"add,sub,mul,div","constMin":-5.0,"constMax":5.0, "pConst":0.3, "pFull":0.5, "pLeaf":0.3, "minHeight":2, "maxHeight":4, "nPops":1, "popSize":12,"nGenerations":3, "pHoistMut":0.2, "pSubtreeMut":0.3, "pPointMut":0.3, "pointMutRate":0.3, "pSubtreeCross":0.4, "nRounds":5,"nEarlyStoppingRounds":5,"learningRate":0.1,"lineSearch":"true","rowSampling":1.0,"colSampling":1.0,"useBestRounds":"true","monitorEvery":1,"seed":3,"ignoredCols":""}' \
    > "$DIR/models/${key}gb_.param"
done

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"

start() {
  (cd "$DIR" && exec "$BIN" 127.0.0.1 "$PORT" >> "$DIR/console.txt" 2>&1) &
  PID=$!
  for _ in $(seq 200); do
    curl -s -m 2 "$URL/areyoubusy" > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "service did not start" >&2
  exit 1
}

train() {  # train CSV DEPVAR CLASSIFY
  curl -s -m 300 -o /dev/null "$URL/training" --data-urlencode "csvfile=$1" --data-urlencode "depvar=$2" \
    -d modelruns=1 -d classify="$3" || true
}

# Prints the number of damaged files found now; the service must be running.
check() {
  python3 - "$DIR" "$URL" <<'PY'
import datetime, json, os, re, sqlite3, sys, urllib.parse, urllib.request
d, url = sys.argv[1], sys.argv[2]
bad = []
created = {}  # registry: key -> Created
def stamp(text):  # RFC 3339 with up to nine fraction digits -> seconds
    m = re.fullmatch(r"(.{19})(\.\d+)?(Z|[+-]\d\d:\d\d)", text or "")
    if not m:
        return None
    zone = "+00:00" if m[3] == "Z" else m[3]
    return datetime.datetime.fromisoformat(m[1] + zone).timestamp() + float("0" + (m[2] or ""))
# The service reads the registry first: a kill inside a transaction leaves a
# hot journal that only a writer may roll back, so a read-only look before the
# service's first access fails with "attempt to write a readonly database".
try:
    json.loads(urllib.request.urlopen(url + "/getalgokeys?algokey=all", timeout=60).read())
except Exception as e:
    bad.append(f"getalgokeys: {e}")
try:
    con = sqlite3.connect(f"file:{d}/zolt.db?mode=ro", uri=True, timeout=30)
    if con.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
        bad.append("registry integrity")
    for bucket, value in con.execute("SELECT bucket, value FROM kv WHERE key = CAST('Created' AS BLOB)"):
        created[bytes(bucket).decode()] = bytes(value).decode()
    con.close()
except sqlite3.Error as e:
    if os.path.exists(f"{d}/zolt.db"):
        bad.append(f"registry: {e}")
m = f"{d}/models"
for name in sorted(os.listdir(m)):
    if not name.endswith("_.info"):
        continue
    key = name[: -len("_.info")]
    try:
        info = json.load(open(f"{m}/{name}"))
        algo = info["Algo"]
    except Exception as e:
        bad.append(f"{name}: {e}")
        continue
    # A record newer than the info file announces files a kill kept from being
    # renamed; an older one (a kill after the renames) is brought over by
    # /algoinfo and /movetodeploy.
    ours, theirs = stamp(created.get(key)), stamp(info.get("Created"))
    if ours is not None and theirs is not None and ours > theirs:
        bad.append(f"{key}: registry record newer than the info file")
    if not os.path.exists(f"{m}/{algo}") or os.path.getsize(f"{m}/{algo}") == 0:
        bad.append(f"{algo}: missing or empty")
    # Classifiers (any family) store their decision boundary and no y files.
    logistic = algo.endswith("lgt") or "DecisionBoundary" in info
    if not logistic:
        for ext in ("_.ymean", "_.ystd"):
            try:
                float(open(f"{m}/{key}{ext}").read())
            except Exception as e:
                bad.append(f"{key}{ext}: {e}")
    n = len(info["Fieldnames"].split(",")) - 1  # the first name is the row identifier
    q = urllib.parse.urlencode({"algokey": key, "inputdata": ",".join(["10"] * n), "islogistic": "1" if logistic else "0",
                                "fullpathtomodels": "./models", "minmax": info.get("Minmax", "")})
    try:
        reply = urllib.request.urlopen(f"{url}/plexapredict?{q}", timeout=60).read().decode()
        if "Plexaprediction" not in reply:
            bad.append(f"{key}: prediction reply {reply!r}")
    except Exception as e:
        bad.append(f"{key}: prediction {e}")
for b in bad:
    print("DAMAGED", b, file=sys.stderr)
print(len(bad))
PY
}

# One undisturbed training of each file tells how long a training takes.
start
T0=$(date +%s%N)
train "$DIR/a/north.csv" Sales 0
train "$DIR/south.csv" Sales 0
train "$DIR/churn.csv" Churn 1
T1=$(date +%s%N)
TRAIN_MS=$(( (T1 - T0) / 3000000 ))
[ "$TRAIN_MS" -gt 0 ] || TRAIN_MS=1000
damaged=$(check)
checks=1

for round in $(seq "$KILLS"); do
  case $(( RANDOM % 4 )) in
    0) train "$DIR/a/north.csv" Sales 0 & train "$DIR/${OTHER}north.csv" Sales 0 & ;;
    1) train "$DIR/south.csv" Sales 0 & train "$DIR/churn.csv" Churn 1 & ;;
    2) train "$DIR/${OTHER}north.csv" Sales 0 & train "$DIR/south.csv" Sales 0 & train "$DIR/churn.csv" Churn 1 & ;;
    *) train "$DIR/a/north.csv" Sales 0 & ;;
  esac
  if (( round % 2 )); then
    delay=$(( RANDOM % (TRAIN_MS * 2) ))                        # anywhere in the training
  else
    delay=$(( TRAIN_MS * 3 / 4 + RANDOM % (TRAIN_MS / 2 + 1) ))  # around the writes at its end
  fi
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -9 "$PID"
  wait "$PID" 2>/dev/null || true
  wait 2>/dev/null || true  # the curl clients end with the connection
  PID=
  start
  damaged=$(( damaged + $(check) ))
  checks=$(( checks + 1 ))
done

temps=$(find "$DIR/models" -name '*.tmp-*' | wc -l)
echo "crash soak: kills=$KILLS checks=$checks training_ms=$TRAIN_MS damaged=$damaged leftover_temporaries=$temps"
[ "$damaged" -eq 0 ]
