#!/usr/bin/env bash
# One /tarskanomalypredictzolt request end to end against the mock cluster: the
# peer-group message (3 fields of 1,000 peers) and the observations (10,000 test
# values in each field) are produced with kcat, the service reads both topics,
# scores, publishes the risk result and replies; console lines go to a file.
#   bench/anomaly_endpoint_bench.sh [build-dir]      (needs kcat and curl)
# Prints the request's wall time (curl time_total) and the service's CPU time
# for 3 runs (on a busy machine wall time grows, CPU time does not); the scoring alone
# is BM_AnomalyPredictCheckanomaly of zolt_bench.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/zolt-anomaly-bench-XXXXXX)
mock_pid=""; zolt_pid=""
cleanup() {
  [ -n "$zolt_pid" ] && kill "$zolt_pid" 2>/dev/null || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

"$build/zolt_mock_kafka" --topic peers:1 --topic tests:1 --topic risk:1 > mock.out 2>&1 &
mock_pid=$!
for _ in $(seq 50); do [ -s mock.out ] && break; sleep 0.1; done
bootstrap=$(head -n1 mock.out)

awk 'BEGIN {
  srand(7); words = "ROME OSLO PARIS LISBON VIENNA MADRID BERLIN DUBLIN"; split(words, w, " ")
  printf "{\"numericstreams\":{"
  for (f = 0; f < 2; f++) {
    printf "%s\"f%d\":[", (f ? "," : ""), f
    for (i = 0; i < 1000; i++) printf "%s%.3f", (i ? "," : ""), 90 + 20 * rand()
    printf "]"
  }
  printf "},\"stringstreams\":{\"city\":["
  for (i = 0; i < 1000; i++) printf "%s\"%s%d\"", (i ? "," : ""), w[i % 8 + 1], int(i / 8)
  printf "]}}"
}' > peers.json
awk 'BEGIN {
  srand(11); words = "ROME OSLO PARIS LISBON VIENNA MADRID BERLIN DUBLIN"; split(words, w, " ")
  printf "{\"RowsAlignedData\":[{\"Kafkakey\":\"t1\",\"TrainingData\":\"["
  for (f = 0; f < 2; f++) {
    printf "{\\\"Independentvariable\\\":\\\"f%d\\\",\\\"Values\\\":[", f
    for (i = 0; i < 10000; i++) printf "%s%.3f", (i ? "," : ""), (i % 100 ? 90 + 20 * rand() : 500)
    printf "]},"
  }
  printf "{\\\"Independentvariable\\\":\\\"city\\\",\\\"Values\\\":["
  for (i = 0; i < 10000; i++) printf "%s\\\"%s%d\\\"", (i ? "," : ""), (i % 100 ? w[i % 8 + 1] : "ATLANTIS"), i % 50
  printf "]}]\"}]}"
}' > tests.json
kcat -P -b "$bootstrap" -t peers -p 0 peers.json
kcat -P -b "$bootstrap" -t tests -p 0 tests.json

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18731)
printf 'TARSKDEBUG=0\n' > zolt.env
printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\n' "$bootstrap" > tarsk.env
"$build/zolt" 127.0.0.1 "$port" > console.log 2>&1 &
zolt_pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/areyoubusy" >/dev/null && break; sleep 0.1; done

flags='topic=f0,type=or,topictype=numeric,v1>150,sc>0.9~topic=f1,type=or,topictype=numeric,sc>0.9~topic=city,type=or,topictype=string,sc>0.5~riskscore=0.3'
# CPU time of the service process (user + system), in clock ticks.
cpu() { awk '{print $14 + $15}' "/proc/$zolt_pid/stat"; }
hz=$(getconf CLK_TCK)
for run in 1 2 3; do
  before=$(cpu)
  t=$(curl -s -o reply.json -w '%{time_total}' "http://127.0.0.1:$port/tarskanomalypredictzolt" \
        -d tarskconfigfile="$work/tarsk.env" -d companyname=bench -d consumefrom=peers -d inputstream=tests \
        -d produceto=risk --data-urlencode "flags=$flags")
  used=$(( $(cpu) - before ))
  echo "run $run: ${t}s wall, $(awk -v u="$used" -v hz="$hz" 'BEGIN{printf "%.2f", u / hz}')s service CPU, reply $(wc -c < reply.json) bytes, $(grep -o '"Status":[0-9]' reply.json)"
done
