// The peering-route command end to end, as a process, against the AWS emulator and the fake
// controller: removal with its revert file, the refusal while that file exists, the restore, the
// dry run, and the early stops with their exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik {
namespace {

using platform::Json;
namespace fs = std::filesystem;

const std::string kAccount = "123456789012";  // the emulator's default account

using Result = test::ToolResult;

class PurgeLinkPathsMoto : public testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
    ctrl.addUser("admin", "pw");
    env.set("korvane_controller_user", "admin")
        .set("korvane_controller_password", "pw")
        .set("korvane_controller_ca_bundle", ctrl.caFile());
  }

  std::string rawEc2(const std::string& form) { return test::rawEc2(*ec2, form); }
  std::string newVpc(const std::string& cidr) {
    return ec2->call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
  }
  std::string newTable(const std::string& vpcId) {
    return ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
  }
  std::string peer(const std::string& requester, const std::string& accepter) {
    std::smatch m;
    const std::string body =
        rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + requester + "&PeerVpcId=" + accepter);
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<vpcPeeringConnectionId>([^<]+)<")));
    const std::string id = m[1];
    rawEc2("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + id);
    return id;
  }
  void route(const std::string& rtb, const std::string& cidr, const std::string& pcx) {
    ec2->call(
        "CreateRoute",
        {{"RouteTableId", rtb}, {"DestinationCidrBlock", cidr}, {"VpcPeeringConnectionId", pcx}});
  }
  // "cidr>target" of every route of the table but the local one.
  std::vector<std::string> routes(const std::string& rtb) {
    std::vector<std::string> out;
    Json r = ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}});
    for (const Json& e : r["RouteTables"][0]["Routes"]) {
      if (e.value("GatewayId", "") == "local") continue;
      out.push_back(e.value("DestinationCidrBlock", "") + ">" +
                    e.value("VpcPeeringConnectionId", e.value("GatewayId", "")));
    }
    return out;
  }

  // VPC a (configured) peered with b and with the transit VPC t; one route per peering on a's
  // side and one back from b.
  void buildNetwork() {
    a = newVpc("10.0.0.0/16");
    b = newVpc("10.1.0.0/16");
    t = newVpc("10.9.0.0/16");
    ctrl.addTransitGateway("transit-east", t);
    ab = peer(a, b);
    at = peer(a, t);
    ta = newTable(a);
    tb = newTable(b);
    route(ta, "10.1.0.0/16", ab);
    route(ta, "10.9.0.0/16", at);
    route(tb, "10.0.0.0/16", ab);
  }

  std::string writeYaml(const std::string& configureGwName = "true") {
    const std::string yaml =
        "config:\n  configure_gw_name: " + configureGwName +
        "\n  import_resources: false\n"
        "terraform:\n  terraform_output: " +
        dir.file("out") +
        "\n  tf_cloud: null\n  tmp_folder_id: null\n  module_name: spoke\n"
        "  terraform_version: 1.10\n  korvane_provider: 3.1\n"
        "  aws_provider: \"~> 5.0\"\n"
        "korvane:\n  controller_ip: " +
        ctrl.address() +
        "\n  tf_controller_access:\n    mode: ENV\n"
        "account_info:\n  - account_id: '" +
        kAccount +
        "'\n    role_name: korvane-role-app\n    account_name: finance\n"
        "    onboard_account: true\n    tvo: false\n    max_tvo_performance: null\n"
        "    spoke_ha: false\n    spoke_gw_size: t3.small\n    regions:\n"
        "      - region: us-east-1\n        vpcs:\n          - vpc_id: " +
        a +
        "\n            transit_gw_name: transit-east\n"
        "            transit_gw_egress_name: null\n"
        "            retain_peering_cidrs: null\n"
        "            spoke_gw_name: spoke-east\n            krvn_cidr: 10.200.0.0/24\n"
        "            krvn_cidrs: []\n            spoke_routes: null\n            domain: null\n"
        "            inspection: null\n            encrypt: false\n            encrypt_key: null\n"
        "            enable_spoke_egress: null\n            spoke_gw_size: null\n"
        "            tvo: null\n            max_tvo_performance: null\n            spoke_ha: null\n"
        "            eips: null\n            retain_peerings: null\n";
    return dir.write("discovery.yaml", yaml);
  }

  Result run(const std::string& args) { return test::runTool(dir, "orvik.purge_link_paths", args); }
  std::string revertPath() const {
    return dir.file("out/" + kAccount + "/tmp/peer-route-revert.json");
  }
  std::string logText() const { return testsupport::readFile(dir.file("out/log/orvik.log")); }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  testsupport::TempDir dir;
  test::FakeController ctrl;
  testsupport::ScopedEnv env;
  std::unique_ptr<platform::aws::Client> ec2;
  std::string a, b, t, ab, at, ta, tb;
};

TEST_F(PurgeLinkPathsMoto, RemovesRefusesASecondRunAndRestores) {
  buildNetwork();
  const std::string yaml = writeYaml();

  Result removal = run("--yaml_file " + yaml);
  ASSERT_EQ(removal.status, 0) << removal.err;
  // Both sides of the spoke peering lose their routes; the transit peering keeps its route.
  EXPECT_EQ(routes(ta), std::vector<std::string>{"10.9.0.0/16>" + at});
  EXPECT_TRUE(routes(tb).empty());
  Json record = Json::parse(testsupport::readFile(revertPath()));
  ASSERT_EQ(record.size(), 1u) << record.dump();
  const Json& entry = record.at(kAccount + "_" + ab);
  EXPECT_EQ(entry["pcxId"], ab);
  EXPECT_EQ(entry["localVpcId"], a);
  EXPECT_EQ(entry["remoteVpcId"], b);
  EXPECT_NE(entry["localRouteTables"].dump().find(ta), std::string::npos);
  EXPECT_NE(entry["remoteRouteTables"].dump().find(tb), std::string::npos);

  Result refused = run("--yaml_file " + yaml);
  EXPECT_EQ(refused.status, 40);
  EXPECT_TRUE(has(logText(), "**Error** peer-route-revert.json found for account " + kAccount +
                                 ". Please revert first (orvik.purge_link_paths --revert) before "
                                 "rerunning orvik.purge_link_paths for this account."));
  EXPECT_EQ(Json::parse(testsupport::readFile(revertPath())), record);

  Result restored = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(restored.status, 0) << restored.err;
  std::vector<std::string> back = routes(ta);
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::string>{"10.1.0.0/16>" + ab, "10.9.0.0/16>" + at}));
  EXPECT_EQ(routes(tb), std::vector<std::string>{"10.0.0.0/16>" + ab});
  EXPECT_FALSE(fs::exists(revertPath()));

  Result nothing = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_TRUE(has(logText(), "**Alert** peer-route-revert.json NOT found for account " + kAccount +
                                 ", nothing to revert for this account."));
}

TEST_F(PurgeLinkPathsMoto, DryRunWritesNoRevertFile) {
  // The emulator ignores DryRun on DeleteRoute, so only the file side is checked here.
  buildNetwork();
  Result dry = run("--yaml_file " + writeYaml() + " --dry_run");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_TRUE(has(logText(), "orvik.purge_link_paths --yaml_file " + dir.file("discovery.yaml") +
                                 " --dry_run"));
}

TEST_F(PurgeLinkPathsMoto, EarlyStopsEndWithStatusOne) {
  a = "vpc-0";
  Result noYaml = run("");
  EXPECT_EQ(noYaml.status, 1);
  EXPECT_EQ(noYaml.out,
            "Missing input yaml! Please use --yaml_file to specify the local filename\n");
  Result emptyYaml = run("--yaml_file ''");
  EXPECT_EQ(emptyYaml.out, noYaml.out);
  Result missing = run("--yaml_file " + dir.file("absent.yaml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "YAML File " + dir.file("absent.yaml") + " does not exist\n");
  EXPECT_FALSE(fs::exists(dir.file("out/log")));

  // The login happens first; the INFO line does not count as an error.
  Result notNamed = run("--yaml_file " + writeYaml("false"));
  EXPECT_EQ(notNamed.status, 1);
  const std::string log = logText();
  EXPECT_TRUE(has(log, "  **Error** Only operate in configure_gw_name True mode"));
  EXPECT_FALSE(has(log, kAccount));
  EXPECT_EQ(ctrl.actions().back(), "login");
}

}  // namespace
}  // namespace orvik
