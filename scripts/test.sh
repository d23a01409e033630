#!/usr/bin/env bash
# Builds the test preset (clang, sanitizers, -Werror) and runs every test once with ctest: unit,
# moto, fake and e2e. The process tests run the release tools, which the build brings up to date
# first (scripts/setup.sh has built them). Extra arguments go to ctest (e.g. -L unit, -R Yaml);
# with -L <label> only that label's tests are built. The tests run one job per processor unless
# CTEST_PARALLEL_LEVEL or a -j/--parallel argument says how many; the build's jobs follow
# CMAKE_BUILD_PARALLEL_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=()
args=("$@")
jobs_given=""
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -j | -j* | --parallel | --parallel=*) jobs_given=1 ;;
  esac
  case "${args[$i]}" in
    -L) label="${args[$((i + 1))]:-}" ;;
    -L*) label="${args[$i]#-L}" ;;
    --label-regex=*) label="${args[$i]#--label-regex=}" ;;
    *) continue ;;
  esac
  case "$label" in
    unit | moto | fake | e2e) targets+=(--target "tests_$label") ;;
  esac
done

cmake --preset test
cmake --build --preset test "${targets[@]}"
jobs=()
if [ -z "$jobs_given" ]; then
  jobs=(-j "${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}")
fi
ctest --preset test "${jobs[@]}" "$@"
