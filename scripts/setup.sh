#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the AWS emulator (moto, with
# pip: Debian has no package of it) when python3 cannot import it, and builds the release preset
# before the emulator and the tests' Node packages.
# Safe to run again: apt-get skips what is installed and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config ca-certificates openssl
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libpugixml-dev
  libcli11-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-botocore python3-azure libicu-dev clang lld libclang-rt-14-dev time
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# pip, only when the AWS emulator is to be installed with it (scripts/emulator.sh). Looking the
# package up does not import it: quick.
MOTO_PYTHON="${ORVIK_MOTO_PYTHON:-python3}"
if ! "$MOTO_PYTHON" -c 'import importlib.util as u, sys; sys.exit(u.find_spec("moto") is None)' \
  2>/dev/null && ! "$MOTO_PYTHON" -m pip --version >/dev/null 2>&1; then
  PACKAGES+=(python3-pip)
fi

# Node.js runs the HCL parser of the tests; the machine may already carry its own build.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The tools need neither the emulator nor Node: they are built first, so that an unreachable
# package registry below leaves them built.
cmake --preset release
cmake --build --preset release

# The AWS emulator of the emulator tests and the trial (a Python package; pip installs it when it
# is missing). Without it the build still works; the emulator tests and scripts/demo.sh do not.
scripts/emulator.sh || true

# The HCL parser the tests check generated Terraform with (pinned by tests/hcl/package-lock.json).
if [ ! -d tests/hcl/node_modules/@cdktf/hcl2json ] &&
  ! npm ci --prefix tests/hcl --no-audit --no-fund; then
  echo "setup.sh: the tools are built (build/release/bin), but npm could not install the HCL" \
    "parser the tests need (@cdktf/hcl2json in tests/hcl): run" \
    "'npm ci --prefix tests/hcl' once the npm registry can be reached" >&2
  exit 1
fi
