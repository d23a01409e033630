#!/bin/bash
# Discovery at scale: for each count N of VPCs (default 50 200 500) a fresh AWS emulator behind a
# counting proxy, that many VPCs, one run of orvik.survey_run naming K of them for each K of
# BENCH_NAMED (default "all 1 10", "all" naming all N); prints the AWS calls in all (and per VPC by
# action when all are named), the wall time and when the last answer came, and the tool's own CPU
# time and peak memory (/usr/bin/time, Debian package "time", around the tool alone).
#
#   bench/discovery-scale.sh [N...]
#
# TOOLS: the folder of the built tools (default build/release/bin: cmake --preset release &&
# cmake --build build/release -j3). TRIAL: the trial helper that plays the controller (default
# build/test/tests/orvik_trial, built by the test preset). BENCH_MODES="off cache" also runs
# each case with the read cache turned off (the test-only switch), for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
TOOLS="${TOOLS:-$ROOT/build/release/bin}"
TRIAL="${TRIAL:-$ROOT/build/test/tests/orvik_trial}"
for f in "$TOOLS/orvik.survey_run" "$TRIAL" /usr/bin/time; do
  [ -x "$f" ] || { echo "missing $f (see the head of $0)" >&2; exit 1; }
done
exec python3 "$ROOT/bench/discovery_scale.py" "$ROOT" "$TOOLS" "$TRIAL" "$@"
