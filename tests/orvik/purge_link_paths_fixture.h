// The fixture of the peering-route tool's process tests: the AWS emulator with VPCs, their
// peerings and route tables, the fake controller, the tool's YAML, and the routes a run changes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "orvik/basekit.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/moto_tool_fixture.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::purge_link_paths_fixture {

using platform::Json;
namespace fs = std::filesystem;

inline const std::string kAccount = "123456789012";  // the emulator's default account

using Result = test::ToolResult;

class PurgeLinkPathsMoto : public test::MotoToolTest {
 protected:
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
  // "destination>target" of every route of the table but the local one, IPv6 included.
  std::vector<std::string> routes(const std::string& rtb) { return routesOf(*ec2, rtb); }
  static std::vector<std::string> routesOf(platform::aws::Client& client, const std::string& rtb) {
    std::vector<std::string> out;
    Json r = client.call("DescribeRouteTables", {{"RouteTableIds", {rtb}}});
    for (const Json& e : r["RouteTables"][0]["Routes"]) {
      if (e.value("GatewayId", "") == "local") continue;
      out.push_back(e.value("DestinationCidrBlock", e.value("DestinationIpv6CidrBlock", "")) + ">" +
                    e.value("VpcPeeringConnectionId", e.value("GatewayId", "")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The routes of every table, by table: what a run may change and a revert must give back.
  std::map<std::string, std::vector<std::string>> snapshot(const std::vector<std::string>& tables) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& rtb : tables) out[rtb] = routes(rtb);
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

  // VPC d in an account no file names (its peer role reached as the tools reach it), peered with
  // a from us-west-2: one route each way, in a's table ta and in d's table td.
  void buildFarPeer() {
    far = Common::get_ec2_resource_handler(
              "us-west-2",
              Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(kFarAccount))))
              .client;
    d = far->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
    std::smatch m;
    const std::string body =
        rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + a + "&PeerVpcId=" + d +
               "&PeerOwnerId=" + kFarAccount + "&PeerRegion=us-west-2");
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<vpcPeeringConnectionId>([^<]+)<")));
    ad = m[1];
    test::rawEc2(*far, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + ad);
    td = far->call("CreateRouteTable", {{"VpcId", d}})["RouteTable"]["RouteTableId"];
    route(ta, "10.3.0.0/16", ad);
    far->call("CreateRoute", {{"RouteTableId", td},
                              {"DestinationCidrBlock", "10.0.0.0/16"},
                              {"VpcPeeringConnectionId", ad}});
  }
  // The routes of a's, b's and d's tables.
  std::map<std::string, std::vector<std::string>> withFar() {
    auto out = snapshot({ta, tb});
    out[td] = routesOf(*far, td);
    return out;
  }

  // `extra` goes before account_info (the state bucket's section, say).
  std::string writeYaml(const std::string& configureGwName = "true",
                        std::vector<std::string> vpcIds = {}, const std::string& extra = "") {
    if (vpcIds.empty()) vpcIds = {a};
    std::string vpcs;
    for (const auto& id : vpcIds) vpcs += vpcEntry(id);
    const std::string yaml =
        "config:\n  configure_gw_name: " + configureGwName +
        "\n  import_resources: false\n"
        "terraform:\n  terraform_output: " +
        dir.file("out") +
        "\n  tf_cloud: null\n  tmp_folder_id: null\n  module_name: spoke\n"
        "  terraform_version: 1.10\n  korvane_provider: 3.1\n"
        "  aws_provider: \"~> 5.0\"\n"
        "korvane:\n  controller_ip: " +
        ctrl.address() + "\n  tf_controller_access:\n    mode: ENV\n" + extra +
        "account_info:\n  - account_id: '" + kAccount +
        "'\n    role_name: korvane-role-app\n    account_name: finance\n"
        "    onboard_account: true\n    tvo: false\n    max_tvo_performance: null\n"
        "    spoke_ha: false\n    spoke_gw_size: t3.small\n    regions:\n"
        "      - region: us-east-1\n        vpcs:\n" +
        vpcs;
    return dir.write("discovery.yaml", yaml);
  }
  static std::string vpcEntry(const std::string& id) {
    return "          - vpc_id: " + id +
        "\n            transit_gw_name: transit-east\n"
        "            transit_gw_egress_name: null\n"
        "            retain_peering_cidrs: null\n"
        "            spoke_gw_name: spoke-east\n            krvn_cidr: 10.200.0.0/24\n"
        "            krvn_cidrs: []\n            spoke_routes: null\n            domain: null\n"
        "            inspection: null\n            encrypt: false\n            encrypt_key: null\n"
        "            enable_spoke_egress: null\n            spoke_gw_size: null\n"
        "            tvo: null\n            max_tvo_performance: null\n            spoke_ha: null\n"
        "            eips: null\n            retain_peerings: null\n";
  }

  // The state bucket "orvik-state", made in the emulator, and writeYaml's file naming it.
  std::string writeYamlWithBucket(platform::aws::Client& s3) {
    s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
    return writeYaml("true", {},
                     "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                         "'\n    role_name: state-role\n    region: us-east-1\n");
  }
  // The key of the bucket's copy of the record.
  static std::string bucketKey() { return "orvik/" + kAccount + "/tmp/peer-route-revert.json"; }

  Result run(const std::string& args) { return test::runTool(dir, "orvik.purge_link_paths", args); }
  std::string accountDir() const { return dir.file("out/" + kAccount); }
  std::string revertPath() const { return accountDir() + "/tmp/peer-route-revert.json"; }
  std::string logText() const { return testsupport::readFile(dir.file("out/log/orvik.log")); }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::string a, b, t, ab, at, ta, tb;
  static inline const std::string kFarAccount = "111122223333";
  std::shared_ptr<platform::aws::Client> far;
  std::string d, ad, td;
};

}  // namespace orvik::purge_link_paths_fixture
