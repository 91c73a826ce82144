#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the service:
#   ./run.sh [host] [port] [secure]
#   ./run.sh -addr=HOST:PORT [-certfile=FILE] [-keyfile=FILE] 1     (HTTPS with explicit options)
#   ./run.sh help
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh"
ZOLT_TARGET=zolt "$here/scripts/build.sh" >&2
# The boosted-trees library runs on OpenMP, whose threads spin while they wait:
# on a busy machine that costs several times the work (ARCHITECTURE.md).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
exec "$here/build/zolt" "$@"
