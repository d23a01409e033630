"""Discovery at scale against the AWS emulator (run through bench/discovery-scale.sh).

For each count N of VPCs: a fresh emulator behind a counting proxy, that many VPCs (3 subnets,
2 route tables, a few routes each; every second one attached to a transit gateway), one
discovery run naming the first K of them for each K of BENCH_NAMED ("all" names all N);
then for each run the AWS calls in all (and by action when all are named), the wall time and
when the last answer came, and the tool's own CPU time and peak memory, measured by
/usr/bin/time around the tool alone (a child of this Python process would report the
interpreter's memory as its own).
"""

import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import Counter

import boto3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


class CountingProxy:
    """Forwards every request to the emulator, counts the query actions and notes when the
    last answer went out."""

    def __init__(self, upstream_port):
        self.counts = Counter()
        self.last_answer = None
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                action = urllib.parse.parse_qs(body.decode("utf-8", "replace")).get("Action")
                if action:
                    with proxy.lock:
                        proxy.counts[action[0]] += 1
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=300)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("connection", "expect")}
                conn.request(self.command, self.path, body, headers)
                answer = conn.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                for k, v in answer.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()
                with proxy.lock:
                    proxy.last_answer = time.monotonic()

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self):
        with self.lock:
            counts, self.counts = self.counts, Counter()
            last, self.last_answer = self.last_answer, None
        return counts, last

    def stop(self):
        self.server.shutdown()


def build_vpcs(ec2, count):
    tgw = ec2.create_transit_gateway(Description="bench")["TransitGateway"]["TransitGatewayId"]
    vpcs = []
    for i in range(count):
        cidr = f"10.{i // 256}.{i % 256}.0/24"
        base = f"10.{i // 256}.{i % 256}"
        vpc = ec2.create_vpc(CidrBlock=cidr)["Vpc"]["VpcId"]
        ec2.create_tags(Resources=[vpc], Tags=[{"Key": "Name", "Value": f"bench-{i}"}])
        subnets = [
            ec2.create_subnet(VpcId=vpc, CidrBlock=f"{base}.{64 * k}/26",
                              AvailabilityZone="us-east-1" + "ab"[k % 2])["Subnet"]["SubnetId"]
            for k in range(3)
        ]
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnets[0])
        if i % 2 == 0:
            ec2.create_transit_gateway_vpc_attachment(TransitGatewayId=tgw, VpcId=vpc,
                                                      SubnetIds=[subnets[2]])
            main = ec2.describe_route_tables(
                Filters=[{"Name": "vpc-id", "Values": [vpc]},
                         {"Name": "association.main", "Values": ["true"]}])["RouteTables"][0]
            ec2.create_route(RouteTableId=main["RouteTableId"],
                             DestinationCidrBlock="172.16.0.0/12", TransitGatewayId=tgw)
        vpcs.append(vpc)
    return tgw, vpcs


def write_yaml(source, path, output, controller, account, tgw, vpcs):
    with open(source) as f:
        text = f.read()
    entries = "".join(
        f"          - vpc_id: {v}\n"
        f"            spoke_gw_name: bench-{i}\n"
        f"            krvn_cidr: 100.{64 + i // 256}.{i % 256}.0/24\n"
        f"            krvn_cidrs: []\n"
        for i, v in enumerate(vpcs))
    # The sample's two VPC entries give way to the bench's.
    text = re.sub(r"          - vpc_id: '@VPC_A@'.*?'@VPC_B@'.*?transit_gw_name: trial-transit",
                  entries.rstrip("\n"), text, flags=re.S)
    for word, value in (("@OUTPUT@", output), ("@CONTROLLER@", controller),
                        ("@ACCOUNT@", account), ("@TGW@", tgw)):
        text = text.replace(word, value)
    with open(path, "w") as f:
        f.write(text)


def run_tool(tool, args, env, log):
    """Runs the tool under /usr/bin/time, which forks it from its own small process: returns
    its start (monotonic), exit status, wall and CPU seconds and peak memory in KB."""
    figures = log + ".time"
    start = time.monotonic()
    with open(log, "w") as out:
        status = subprocess.call(["/usr/bin/time", "-o", figures, "-f", "%x %e %U %S %M", tool]
                                 + args, stdout=out, stderr=subprocess.STDOUT, env=env)
    with open(figures) as f:
        code, wall, user, system, rss = f.read().split()[-5:]
    if status != 0 and int(code) == 0:
        raise RuntimeError(f"/usr/bin/time failed: {status}")
    return start, int(code), float(wall), float(user) + float(system), int(rss)


def main():
    root, tools, trial = sys.argv[1:4]
    counts = [int(n) for n in sys.argv[4:]] or [50, 200, 500]
    modes = os.environ.get("BENCH_MODES", "cache").split()
    named = os.environ.get("BENCH_NAMED", "all 1 10").split()  # "all": every VPC
    work = tempfile.mkdtemp(prefix="orvik-scale.")
    print(f"work folder {work}")
    children = []
    try:
        env = dict(os.environ, AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
                   AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true",
                   korvane_controller_user="admin", korvane_controller_password="bench")
        controller = subprocess.Popen([trial, "controller", work], env=env)
        children.append(controller)
        address_file = os.path.join(work, "controller")
        for _ in range(300):
            if os.path.exists(address_file) and os.path.getsize(address_file):
                break
            time.sleep(0.1)
        with open(address_file) as f:
            address = f.read().strip()
        env["korvane_controller_ca_bundle"] = os.path.join(work, "controller-ca.pem")

        for n in counts:
            port = free_port()
            moto = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1",
                                     "-p", str(port)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            children.append(moto)
            wait_port(port)
            ec2 = boto3.client("ec2", endpoint_url=f"http://127.0.0.1:{port}",
                               region_name="us-east-1", aws_access_key_id="bench",
                               aws_secret_access_key="bench")
            account = boto3.client("sts", endpoint_url=f"http://127.0.0.1:{port}",
                                   region_name="us-east-1", aws_access_key_id="bench",
                                   aws_secret_access_key="bench").get_caller_identity()["Account"]
            built = time.monotonic()
            tgw, vpcs = build_vpcs(ec2, n)
            print(f"\n{n} VPCs (built in {time.monotonic() - built:.0f} s)")
            proxy = CountingProxy(port)
            for k in [n if k == "all" else int(k) for k in named]:
                if k > n:
                    continue
                for mode in modes:
                    folder = os.path.join(work, f"{n}-{k}-{mode}")
                    os.makedirs(folder)
                    write_yaml(os.path.join(root, "scripts/demo/discovery.yaml"),
                               os.path.join(folder, "discovery.yaml"),
                               os.path.join(folder, "out"), address, account, tgw, vpcs[:k])
                    run_env = dict(env, AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.port}")
                    if mode == "off":
                        run_env["ORVIK_TEST_READ_CACHE"] = "off"  # the reference without the cache
                    proxy.take()
                    start, status, wall, cpu, rss = run_tool(
                        os.path.join(tools, "orvik.survey_run"),
                        ["--yaml_file", os.path.join(folder, "discovery.yaml")], run_env,
                        os.path.join(folder, "console.log"))
                    calls, last = proxy.take()
                    total = sum(calls.values())
                    aws = f", last answer at {last - start:.1f} s" if last else ""
                    print(f"  {k} of {n} named, reads "
                          f"{'cached' if mode == 'cache' else 'not cached'}: exit {status}, "
                          f"{total} AWS calls ({total / k:.2f} per named VPC), wall {wall:.1f} s"
                          f"{aws}, tool CPU {cpu:.2f} s ({1000 * cpu / k:.1f} ms per named VPC), "
                          f"tool peak memory {rss / 1024:.1f} MB")
                    if k == n:
                        for action, c in sorted(calls.items(), key=lambda e: (-e[1], e[0])):
                            print(f"    {action:40} {c:6} {c / n:7.3f} per VPC")
            proxy.stop()
            moto.terminate()
            moto.wait()
            children.remove(moto)
    finally:
        for child in children:
            child.terminate()
        for child in children:
            child.wait()


if __name__ == "__main__":
    main()
