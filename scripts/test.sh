#!/usr/bin/env bash
# Builds the test preset (Debug, sanitizers, -Werror) and runs every test: unit, moto and fake.
# Extra arguments go to ctest (e.g. -L unit, -R Yaml).
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake --preset test
cmake --build --preset test
jobs=$(nproc 2>/dev/null || echo 2)
ctest --preset test -j "$jobs" "$@"
