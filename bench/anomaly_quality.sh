#!/usr/bin/env bash
# Detection quality of the anomaly scoring methods on generated labelled streams:
# the specified peer-group method (tuned per stream kind, shown at its best) beside
# the robust scorer at its default threshold (method=robust).
#
#   bench/anomaly_quality.sh [build-dir] [seeds=5] [reference=1000] [step=10]
#
# Needs the target zolt_anomaly_quality (cmake --build build --target zolt_anomaly_quality).
# Streams, protocol and figures: bench/anomaly_quality/anomaly_quality.cpp.
set -euo pipefail
BUILD=$(readlink -f "${1:-$(dirname "$0")/../build}")
BIN=$BUILD/zolt_anomaly_quality
[ -x "$BIN" ] || { echo "no zolt_anomaly_quality at $BIN (build target zolt_anomaly_quality)" >&2; exit 1; }
exec "$BIN" "${2:-5}" "${3:-1000}" "${4:-10}"
