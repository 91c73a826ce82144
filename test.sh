#!/usr/bin/env bash
# Installs what is missing (test peers too), builds and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" --tests
"$here/scripts/build.sh"
cd "$here/build"
ctest --output-on-failure -j 2 "$@"
