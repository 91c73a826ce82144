#!/usr/bin/env bash
# Continuous scoring end to end on the mock cluster: kcat produces N single-value
# observation messages (keyed, 100 keys, over 6 partitions) first, then one
# subscription scores them, publishes every risk result and commits; the figure is
# messages per second from the first scored message to the last (group joining
# excluded; it is printed apart).
#   bench/subscription_bench.sh [build-dir] [messages]      (needs kcat, curl, python3)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-300000}
work=$(mktemp -d /tmp/zolt-subscription-bench-XXXXXX)
mock_pid=""; zolt_pid=""
cleanup() {
  [ -n "$zolt_pid" ] && kill "$zolt_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null || true
  cp "$work/console.log" /tmp/zolt-subscription-bench-console.log 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

"$build/zolt_mock_kafka" --topic obs:6 --topic risk:6 > mock.out 2>&1 &
mock_pid=$!
for _ in $(seq 50); do [ -s mock.out ] && break; sleep 0.1; done
bootstrap=$(head -n1 mock.out)

# A daily cycle of 96 steps with noise and a spike every 1,000 messages per key.
awk -v n="$n" 'BEGIN {
  srand(7)
  for (i = 0; i < n; i++) {
    k = i % 100; t = int(i / 100)
    v = 50 + 10 * sin(6.283185307 * (t % 96) / 96) + 2 * (rand() - 0.5)
    if (t % 1000 == 999) v = 500
    printf "key-%d|{\"RowsAlignedData\":[{\"TrainingData\":\"[{\\\"Independentvariable\\\":\\\"Temp\\\",\\\"Values\\\":[%.3f]}]\",\"Kafkakey\":\"key-%d\"}]}\n", k, v, k
  }
}' > obs.txt
kcat -P -b "$bootstrap" -t obs -K '|' -l obs.txt

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'TARSKDEBUG=0\n' > zolt.env
printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\n' "$bootstrap" > tarsk.env
"$build/zolt" 127.0.0.1 "$port" > console.log 2>&1 &
zolt_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/areyoubusy" >/dev/null && break; sleep 0.1; done

scored() { curl -s "http://127.0.0.1:$port/anomaly/subscriptions" | python3 -c 'import json,sys; print(sum(s["scored"] for s in json.load(sys.stdin)["subscriptions"]))'; }
now() { date +%s.%N; }
start=$(now)
curl -s "http://127.0.0.1:$port/anomaly/subscriptions" -d consumefrom=obs -d produceto=risk -d groupid=bench \
  --data-urlencode "trainingflags=topic=temp,topictype=numeric,method=robust" \
  --data-urlencode "flags=topic=Temp,type=or,topictype=numeric,sc>0.9" -d tarskconfigfile="$work/tarsk.env" > reply.json
echo "created: $(cat reply.json)"
until [ "$(scored)" -gt 0 ]; do sleep 0.05; done
first=$(now)
counted=$(scored)  # the rate counts only what was scored after this moment
cpu0=$(awk '{print $14 + $15}' "/proc/$zolt_pid/stat")
until [ "$(scored)" -ge "$n" ]; do sleep 0.05; [ -n "${ZOLT_BENCH_TRACE:-}" ] && { date +%T; scored; } >&2; done
last=$(now)
cpu1=$(awk '{print $14 + $15}' "/proc/$zolt_pid/stat")
hz=$(getconf CLK_TCK)
awk -v s="$start" -v f="$first" -v l="$last" -v n="$n" -v m="$counted" -v c="$((cpu1 - cpu0))" -v hz="$hz" 'BEGIN {
  printf "joined and first batch committed after %.2f s\n", f - s
  printf "%d messages scored, published and committed in %.2f s: %.0f messages/s (service CPU %.2f s)\n", n - m, l - f, (n - m) / (l - f), c / hz
}'
curl -s "http://127.0.0.1:$port/anomaly/subscriptions"; echo
