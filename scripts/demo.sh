#!/usr/bin/env bash
# A trial of the AWS road without a cloud account: builds what it needs, starts the AWS emulator
# and a fake controller on free loopback ports, creates a sample account (two VPCs with public
# and private subnets, main and custom route tables, internet gateways, a NAT gateway, a transit
# gateway with attachments and static routes, a peering), runs discovery, lists the Terraform
# folder it wrote, switches the traffic, takes the routes toward the peering away and puts them
# back, runs the clean-up in report-only mode, reverts the switch, and tells what changed at each
# step.
# Everything it started is stopped at the end, also on Ctrl-C. The files stay in the work folder
# it prints (ORVIK_DEMO_DIR chooses it; without it each trial makes a new /tmp/orvik-demo.*).
set -euo pipefail
# ORVIK_DEMO_DIR is named from where the script is called.
CALLER=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)

step() { printf '\n== %s\n' "$*"; }

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The work folder first, so that a folder that cannot be used stops the trial before the build.
# A folder of an earlier trial (it carries the mark below) starts afresh: the accounts it recorded
# are gone with that trial's emulator. Any other folder with files in it is left alone.
MARK=".orvik-demo"
WORK="${ORVIK_DEMO_DIR:-}"
case "$WORK" in "" | /*) ;; *) WORK="$CALLER/$WORK" ;; esac
if [ -z "$WORK" ]; then
  WORK=$(mktemp -d /tmp/orvik-demo.XXXXXX)
elif [ -e "$WORK" ] && [ ! -d "$WORK" ]; then
  echo "ORVIK_DEMO_DIR=$WORK is a file: name an empty or new folder." >&2
  exit 1
elif [ -d "$WORK" ] && [ -n "$(ls -A "$WORK")" ]; then
  if [ ! -f "$WORK/$MARK" ]; then
    echo "ORVIK_DEMO_DIR=$WORK holds files of something else: name an empty or new folder." >&2
    exit 1
  fi
  echo "Work folder $WORK holds an earlier trial: emptying it."
  find "$WORK" -mindepth 1 -delete
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
touch "$WORK/$MARK"

# The AWS emulator too, before minutes of building: installed when missing, if pip can.
MOTO_PYTHON="${ORVIK_MOTO_PYTHON:-python3}"
bash scripts/emulator.sh || exit 1

step "Build (scripts/setup.sh, then the trial helper in the same tree)"
BUILD="$ROOT/build/release"
BUILD_LOG="$ROOT/build/demo-build.log"
mkdir -p "$ROOT/build"
: >"$BUILD_LOG"
# quiet <what> <command...>: the command's output goes to the build log. A first build takes
# minutes; every 30 seconds a line says how long it has run and the build's last step.
quiet() {
  local what=$1 status=0 waited=0 last=""
  shift
  echo "  $what (log: $BUILD_LOG)"
  "$@" >>"$BUILD_LOG" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    if [ $((waited % 30)) -eq 0 ]; then
      last=$(grep -o '^\[[0-9]*/[0-9]*\]' "$BUILD_LOG" | tail -n 1 || true)
      echo "    ... ${waited}s${last:+, step $last}"
    fi
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] && return 0
  tail -n 40 "$BUILD_LOG" >&2
  echo "The build failed; its whole log is $BUILD_LOG" >&2
  exit 1
}
quiet "Installing what is missing and building the tools (scripts/setup.sh)" bash scripts/setup.sh
quiet "Configuring the trial helper into build/release" \
  cmake --preset release -DORVIK_TRIAL=ON
quiet "Building the trial helper" cmake --build "$BUILD" --target orvik_trial
TOOLS="$BUILD/bin"
TRIAL="$BUILD/tests/orvik_trial"
if [ -d "$ROOT/build/demo" ]; then
  echo "  build/demo is left from an earlier version of this script and no longer used."
fi

cd "$WORK"
echo "Work folder: $WORK"

step "Start the AWS emulator"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$MOTO_PYTHON" -m moto.server -H 127.0.0.1 -p "$PORT" >moto.log 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null && break
  sleep 0.2
done
export AWS_ENDPOINT_URL="http://127.0.0.1:$PORT" AWS_ACCESS_KEY_ID=trial AWS_SECRET_ACCESS_KEY=trial
export AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
echo "  $AWS_ENDPOINT_URL"

step "Create the sample account"
"$TRIAL" account state.json
idof() { python3 -c "import json,sys; print(json.load(open('state.json'))[sys.argv[1]])" "$1"; }
VPC_A=$(idof vpc_a)
VPC_B=$(idof vpc_b)
ACCOUNT=$(idof account)
echo "  account $ACCOUNT: $VPC_A (10.0.0.0/16) and $VPC_B (10.1.0.0/16), transit gateway $(idof tgw)"

step "Start the fake controller"
# Throwaway credentials of the fake controller, which lives only as long as this script.
export korvane_controller_user=admin korvane_controller_password=trial
rm -f controller
"$TRIAL" controller "$WORK" "trial-spoke-a=$VPC_A" "trial-spoke-b=$VPC_B" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s controller ] && break; sleep 0.1; done
export korvane_controller_ca_bundle="$WORK/controller-ca.pem"
echo "  https://$(cat controller): spoke gateways trial-spoke-a and trial-spoke-b, transit gateway trial-transit"

"$TRIAL" yaml state.json "$WORK/out" "$(cat controller)" >discovery.yaml
ACCT="out/$ACCOUNT"

# run <log name> <tool> <arguments>: the console log goes to <log name>.out.
run() {
  local status=0
  "$TOOLS/$2" "${@:3}" >"$1.out" 2>&1 || status=$?
  echo "  $2 ${*:3}: exit status $status (console log in $WORK/$1.out)"
  return 0
}

step "Discovery (orvik.survey_run)"
run discovery orvik.survey_run --yaml_file discovery.yaml
echo "  The account folder:"
(cd "$ACCT" && find . -type f | sort | sed 's|^\./|    |')

step "What terraform apply would make: the replacement route tables"
"$TRIAL" apply state.json "$ACCT/tmp/discovery.json"
"$TRIAL" snapshot state.json before.json
cp -r "$ACCT" account-before

step "Switch traffic (orvik.cutover_run --rm_static_route)"
run switch orvik.cutover_run --yaml_file discovery.yaml --rm_static_route
"$TRIAL" snapshot state.json switched.json
"$TRIAL" changes before.json switched.json
grep -h "switch_traffic " "$ACCT"/aws-*.tf | sed 's/^ */    /'

step "Peering routes (orvik.purge_link_paths)"
run peering orvik.purge_link_paths --yaml_file discovery.yaml
"$TRIAL" snapshot state.json peering.json
"$TRIAL" changes switched.json peering.json

step "Put the peering routes back (orvik.purge_link_paths --revert)"
run peering-revert orvik.purge_link_paths --yaml_file discovery.yaml --revert
"$TRIAL" snapshot state.json peering-reverted.json
"$TRIAL" changes switched.json peering-reverted.json

step "Clean-up, report only (orvik.cleanup; the sample file sets cleanup.report_only: true)"
run cleanup orvik.cleanup --yaml_file discovery.yaml
echo "  What it reports it would delete (it deletes nothing):"
grep -E '^  Delete ' cleanup.out | sort -u | sed 's/^ */    /' || true
"$TRIAL" snapshot state.json cleaned.json
"$TRIAL" changes switched.json cleaned.json

step "Revert (orvik.cutover_run --revert)"
run revert orvik.cutover_run --yaml_file discovery.yaml --revert
"$TRIAL" snapshot state.json reverted.json
"$TRIAL" changes before.json reverted.json
for f in "$ACCT"/aws-*.tf; do
  if cmp -s "$f" "account-before/$(basename "$f")"; then
    echo "  $(basename "$f"): as before the switch, byte for byte"
  else
    echo "  $(basename "$f"): differs from before the switch"
  fi
done

step "Done"
echo "  Logs: $WORK/out/log/orvik.log; the emulator and the fake controller are stopped now."
if [ -z "${ORVIK_DEMO_DIR:-}" ]; then
  # Each trial without ORVIK_DEMO_DIR makes a new folder: the operator may want to look into it,
  # so it stays, and the last line says how it goes.
  echo "  The files stay in $WORK; remove them with: rm -r $WORK"
fi
