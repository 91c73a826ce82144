#!/usr/bin/env bash
# Configures and builds Release into build/.
#   scripts/build.sh                    everything that can be built (service, tests, benchmark)
#   ZOLT_TARGET=zolt scripts/build.sh   only the service binary build/zolt
# Extra arguments go to the first configure run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  # A compiler cache, when installed, makes rebuilds across checkouts cheap.
  command -v ccache >/dev/null && gen+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
else
  # Cheap when nothing changed; picks up test packages installed since the last run.
  cmake -S . -B build >/dev/null
fi
if [ -n "${ZOLT_TARGET:-}" ]; then
  cmake --build build -j "$(nproc)" --target "$ZOLT_TARGET"
else
  cmake --build build -j "$(nproc)"
fi
