#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need.
# Fast when everything is present: dpkg is asked first, apt only when needed.
set -euo pipefail
want_tests=${1:-}
pkgs=(g++ make cmake ninja-build pkg-config curl ca-certificates openssl
      libssl-dev libsqlite3-dev nlohmann-json3-dev libeigen3-dev libboost1.81-dev
      libtbb-dev libfmt-dev libfast-float-dev libssh-dev librdkafka-dev libxgboost-dev)
if [ "$want_tests" = "--tests" ]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssh-server openssh-client
         sqlite3 kcat wrk passwd clang libclang-rt-14-dev python3 prometheus
         python3-sympy chromium chromium-driver)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$want_tests" = "--tests" ]; then
  # The OpenAPI validator of the tests (@readme/openapi-parser, pinned by the
  # lock file) runs under Node.js 20 or later; Debian's own nodejs is older,
  # so a machine without node gets Debian's nodejs and npm as a last resort.
  if ! command -v npm >/dev/null; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  checker="$(cd "$(dirname "$0")/.." && pwd)/tests/support/openapi"
  if [ ! -d "$checker/node_modules/@readme/openapi-parser" ]; then
    (cd "$checker" && npm ci --no-audit --no-fund --silent)
  fi
fi
