#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then builds the release preset.
# Safe to run again: apt-get skips what is installed and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config ca-certificates openssl
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libpugixml-dev
  libcli11-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-botocore
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset release
cmake --build --preset release
