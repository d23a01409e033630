#!/bin/sh
# Parses the same DescribeRouteTables answer (2,000 route tables of 20 routes) with our EC2
# protocol parser and with botocore's own (Debian python3-botocore) and prints our throughput
# as a multiple of botocore's.
#
#   cmake --preset bench && cmake --build --preset bench && bench/compare-botocore.sh
#
# BENCH_BUILD_DIR names another build folder of the bench preset (default build/bench).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
bench=$build/bench/bench_aws
python=/usr/bin/python3

if [ ! -x "$bench" ]; then
  echo "compare-botocore: $bench not found; build it first:" >&2
  echo "  cmake --preset bench && cmake --build --preset bench" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
"$bench" --emit-describe-route-tables="$work/routetables.xml"

"$bench" --benchmark_filter='^BM_ParseDescribeRouteTables$' --benchmark_min_time=3 \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json \
  >/dev/null 2>"$work/bench.err" || { cat "$work/bench.err" >&2; exit 1; }

"$python" - "$work/routetables.xml" "$work/ours.json" <<'EOF'
import json
import sys
import time

from botocore.parsers import create_parser
from botocore.session import get_session

xml_path, ours_path = sys.argv[1], sys.argv[2]
with open(xml_path, "rb") as f:
    body = f.read()

shape = get_session().get_service_model("ec2").operation_model("DescribeRouteTables").output_shape
parser = create_parser("ec2")
response = {"body": body, "headers": {}, "status_code": 200}

result = parser.parse(response, shape)  # warm-up, and a check that it reads everything
tables = result["RouteTables"]
if len(tables) != 2000 or len(tables[0]["Routes"]) != 20:
    sys.exit("botocore did not read every table and route")

runs, start = 0, time.perf_counter()
while True:
    parser.parse(response, shape)
    runs += 1
    elapsed = time.perf_counter() - start
    if elapsed >= 5 and runs >= 3:
        break
theirs_ms = elapsed / runs * 1000

with open(ours_path) as f:
    report = json.load(f)
run = next(b for b in report["benchmarks"] if b["name"] == "BM_ParseDescribeRouteTables")
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}[run["time_unit"]]
ours_ms = run["real_time"] * scale

mib = len(body) / (1024 * 1024)
print("DescribeRouteTables answer: 2000 route tables x 20 routes, %.1f MiB" % mib)
print("orvik (C++)  : %8.2f ms per parse  (%7.1f MiB/s)" % (ours_ms, mib / ours_ms * 1000))
print("botocore     : %8.2f ms per parse  (%7.1f MiB/s)" % (theirs_ms, mib / theirs_ms * 1000))
print("orvik throughput = %.1fx botocore's" % (theirs_ms / ours_ms))
EOF
