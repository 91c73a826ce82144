#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the service:
#   ./run.sh [host] [port] [secure] [-addr=...] [-certfile=...] [-keyfile=...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" >&2
exec "$here/build/zolt" "$@"
