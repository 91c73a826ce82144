#!/usr/bin/env bash
# The HTTP front under load, beside nginx on the same machine in the same run:
#   1. /plexapredict of a cached least-squares model against nginx serving a
#      600-byte file, both under `wrk -t2 -c32 -d$DURATION --latency`, ROUNDS
#      alternating rounds;
#   2. 10,000 idle keep-alive connections: /areyoubusy latency and the service's
#      resident memory while they are held;
#   3. /plexapredict requests/s and p99 while a /training runs alongside.
# Everything listens on 127.0.0.1 only; the service and nginx are stopped by PID.
#
#   bench/httpfront_wrk.sh                          # uses build/zolt and build/test_service_integration
#   DURATION=5s ROUNDS=1 IDLE=2000 bench/httpfront_wrk.sh
#
# Targets: zolt >= 50 % of nginx's requests/s; p99 <= 5 ms or <= 2x nginx's p99;
# 10,000 idle connections with /areyoubusy under 50 ms and resident memory under 200 MB.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-10000}

command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk >/dev/null
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || apt-get install -y --no-install-recommends nginx-light >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$BUILD/zolt" ] || [ ! -x "$BUILD/test_service_integration" ]; then
  cmake --build "$BUILD" --target zolt test_service_integration
fi

WORK=$(mktemp -d /tmp/zolt-front-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 1 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }

# ---- nginx: two workers, a static 600-byte file -------------------------------------
NPORT=$(free_port)
mkdir -p "$WORK/nginx/html" "$WORK/nginx/tmp"
head -c 600 /dev/zero | tr '\0' 'x' >"$WORK/nginx/html/file.txt"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp; proxy_temp_path $WORK/nginx/tmp; fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp; scgi_temp_path $WORK/nginx/tmp;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NPORT; root $WORK/nginx/html; }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_http "http://127.0.0.1:$NPORT/file.txt"

# ---- zolt with a cached least-squares model ------------------------------------------
mkdir -p "$WORK/zolt/models"
ZOLT_BENCH_MODELS="$WORK/zolt/models" "$BUILD/test_service_integration" --gtest_filter='PlexapredictBenchModels.Write' \
  >"$WORK/models.log" 2>&1 || { cat "$WORK/models.log"; exit 1; }
ls "$WORK/zolt/models/benchlsq_jsonlrg" >/dev/null
ZPORT=$(free_port)
printf 'TARSKDEBUG=0\nZOLT_HTTP_HEADER_TIMEOUT=600\nZOLT_HTTP_IDLE_TIMEOUT=600\nZOLT_HTTP_MAX_CONNECTIONS=15000\n' \
  >"$WORK/zolt/zolt.env"
(cd "$WORK/zolt" && exec "$BUILD/zolt" 127.0.0.1 "$ZPORT" >"$WORK/zolt/console.txt" 2>&1) &
ZPID=$!
PIDS+=($ZPID)
wait_http "http://127.0.0.1:$ZPORT/areyoubusy"
sleep 3.5  # model files younger than a few seconds are not kept in memory yet

PREDICT="http://127.0.0.1:$ZPORT/plexapredict?algokey=benchlsq_json&inputdata=5%2C2&islogistic=0&fullpathtomodels=./models&minmax=0.000:10.000,0.000:4.000&fieldnames=x1,x2"
REPLY=$(curl -s "$PREDICT" | tr -d '\n')
echo "reply: ${REPLY:0:100}..."
case "$REPLY" in *'"Plexaprediction"'*) ;; *) echo "no prediction in the reply" >&2; exit 1 ;; esac

wrk_run() {  # name url -> "RESULT name requests/s p99"
  local out="$WORK/wrk-$1.txt"
  wrk -t2 -c32 -d"$DURATION" --latency "$2" >"$out"
  echo "RESULT $1 requests/s=$(awk '/^Requests\/sec:/ {print $2}' "$out") p99=$(awk '$1 == "99%" {print $2}' "$out")"
}

echo "== 1. /plexapredict against nginx, $ROUNDS rounds of wrk -t2 -c32 -d$DURATION"
for r in $(seq 1 "$ROUNDS"); do
  wrk_run "nginx-$r" "http://127.0.0.1:$NPORT/file.txt"
  wrk_run "zolt-$r" "$PREDICT"
done

echo "== 2. $IDLE idle keep-alive connections"
python3 - "$ZPORT" "$ZPID" "$IDLE" <<'EOF'
import resource, socket, subprocess, sys, time
port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 200, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) // 1024
def busy_ms():
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096); s.close()
    return (time.perf_counter() - t) * 1000
print(f"before: resident {rss()} MB")
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held: s.recv(4096)   # every connection has had its reply and is now idle
time.sleep(1)
lat = sorted(busy_ms() for _ in range(50))
print(f"RESULT idle connections={len(held)} resident={rss()} MB areyoubusy median={lat[25]:.2f} ms max={lat[-1]:.2f} ms")
EOF

echo "== 3. /plexapredict while a training runs"
python3 -c '
import random
random.seed(3)
print("Date,A,B,C,Sales")
for i in range(3000):
    a, b, c = random.randint(0, 100), random.randint(0, 50), random.randint(1, 20)
    print(f"d{i},{a},{b},{c},{2 + 0.05*a + 0.1*b - 0.02*c + random.gauss(0, 0.1):.3f}")' >"$WORK/zolt/sales.csv"
curl -s -o "$WORK/training.txt" -d 'csvfile=sales.csv&depvar=Sales&modelruns=3' "http://127.0.0.1:$ZPORT/training" &
TPID=$!
PIDS+=($TPID)
sleep 1
wrk_run "zolt-during-training" "$PREDICT"
if kill -0 "$TPID" 2>/dev/null; then echo "the training was still running when wrk ended"; else
  echo "the training ended during the run: $(head -c 100 "$WORK/training.txt")"; fi
echo "console lines written: $(wc -l <"$WORK/zolt/console.txt")"
