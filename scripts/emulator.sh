#!/usr/bin/env bash
# Makes sure the AWS emulator that the emulator tests and scripts/demo.sh start
# (`python3 -m moto.server`, or $ORVIK_MOTO_PYTHON instead of python3) can be imported. Debian
# has no package of it: when it is missing, pip installs it. When that cannot be done (no network,
# no pip), one line says how to install it by hand, and the status is 1.
set -uo pipefail

PYTHON="${ORVIK_MOTO_PYTHON:-python3}"
REQUIREMENT='moto[server]>=5,<6'

has_moto() { "$PYTHON" -c 'import moto.server' >/dev/null 2>&1; }

has_moto && exit 0
echo "Installing the AWS emulator: $PYTHON -m pip install '$REQUIREMENT'"
# Debian's python3 refuses to change its own packages through pip unless told to; pip then
# installs for the user when the system folders are not writable.
pip_install() { "$PYTHON" -m pip install --quiet --retries 2 --timeout 20 "$@" "$REQUIREMENT" >/dev/null 2>&1; }
pip_install || pip_install --break-system-packages
has_moto && exit 0
echo "The AWS emulator (the Python package moto) is not installed and could not be installed;" \
  "install it by hand: $PYTHON -m pip install '$REQUIREMENT' (pip: apt-get install python3-pip)." >&2
exit 1
