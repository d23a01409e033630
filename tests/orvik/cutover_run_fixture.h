// The fixture of the switch-traffic tool's process tests: the AWS emulator with a VPC, its
// original and replacement route tables and a transit gateway, the fake controller, the tool's
// YAML and Terraform file, a fault proxy in front of the emulator, and the state a switch
// changes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/moto_tool_fixture.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik {
namespace {

using platform::Json;
namespace fs = std::filesystem;

const std::string kAccount = "123456789012";  // the emulator's default account
const std::string kGw = "spoke-east";

inline std::string firstTag(const std::string& xml, const std::string& tag) {
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">"))) return m[1];
  return "";
}

using Result = test::ToolResult;

class CutoverRunMoto : public test::MotoToolTest {
 protected:
  std::string raw(const std::string& form) { return test::rawEc2(*ec2, form); }

  // A VPC whose two subnets sit on `orig`, its replacement `fresh` (tagged Org_RT), a transit
  // gateway with the VPC attached and one static route toward the attachment.
  void buildNetwork() {
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    for (const char* cidr : {"10.0.1.0/24", "10.0.2.0/24"}) {
      subnets.push_back(
          ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"]
              .get<std::string>());
    }
    orig = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
               .get<std::string>();
    fresh = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
                .get<std::string>();
    ec2->call("CreateTags",
              {{"Resources", {fresh}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig}}})}});
    for (const auto& s : subnets) {
      ec2->call("AssociateRouteTable", {{"RouteTableId", orig}, {"SubnetId", s}});
    }
    tgw = firstTag(raw("Action=CreateTransitGateway"), "transitGatewayId");
    tgwRt = firstTag(raw("Action=CreateTransitGatewayRouteTable&TransitGatewayId=" + tgw),
                     "transitGatewayRouteTableId");
    attachment = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw +
                              "&VpcId=" + vpc + "&SubnetIds.1=" + subnets[0]),
                          "transitGatewayAttachmentId");
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "172.16.0.0/12"},
                                            {"TransitGatewayRouteTableId", tgwRt},
                                            {"TransitGatewayAttachmentId", attachment}});
    ctrl.addSpokeGateway(kGw, vpc, {"10.9.0.0/16"});
  }

  std::string accountDir() const { return dir.file("out/" + kAccount); }
  std::string tfPath() const { return accountDir() + "/aws-us-east-1-" + vpc + ".tf"; }
  std::string revertPath() const { return accountDir() + "/tmp/revert.json"; }
  std::string logText() const { return testsupport::readFile(dir.file("out/log/orvik.log")); }

  void writeTf(const std::string& flag) {
    tfText =
        "module \"" + vpc + "\" {\n  source = \"../module\"\n  switch_traffic = " + flag + "\n}\n";
    dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc + ".tf", tfText);
  }

  std::string writeYaml(const std::string& extraConfig = "", const std::string& extraAccount = "",
                        const std::string& extraVpcs = "") {
    std::string yaml =
        "config:\n"
        "  configure_gw_name: true\n"
        "  configure_spoke_advertisement: false\n"
        "  add_vpc_cidr: true\n"
        "  enable_spoke_egress: true\n"
        "  import_resources: false\n" +
        extraConfig +
        "terraform:\n"
        "  terraform_output: " +
        dir.file("out") +
        "\n"
        "  tf_cloud: null\n"
        "  tmp_folder_id: null\n"
        "  module_name: spoke\n"
        "  terraform_version: 1.10\n"
        "  korvane_provider: 3.1\n"
        "  aws_provider: \"~> 5.0\"\n"
        "korvane:\n"
        "  controller_ip: " +
        ctrl.address() +
        "\n"
        "  tf_controller_access:\n"
        "    mode: ENV\n"
        "tgw:\n"
        "  tgw_by_region:\n"
        "    us-east-1: " +
        tgw +
        "\n"
        "switch_traffic:\n"
        "  delete_tgw_route_delay: 0\n"
        "account_info:\n"
        "  - account_id: '" +
        kAccount +
        "'\n"
        "    role_name: korvane-role-app\n"
        "    account_name: finance\n"
        "    onboard_account: true\n"
        "    tvo: false\n"
        "    max_tvo_performance: null\n"
        "    spoke_ha: false\n"
        "    spoke_gw_size: t3.small\n" +
        extraAccount +
        "    regions:\n"
        "      - region: us-east-1\n"
        "        vpcs:\n"
        "          - vpc_id: " +
        vpc +
        "\n"
        "            spoke_gw_name: " +
        kGw +
        "\n"
        "            krvn_cidr: 10.200.0.0/24\n"
        "            krvn_cidrs: []\n"
        "            transit_gw_name: transit-east\n"
        "            transit_gw_egress_name: null\n"
        "            spoke_routes: null\n"
        "            domain: null\n"
        "            inspection: null\n"
        "            encrypt: false\n"
        "            encrypt_key: null\n"
        "            enable_spoke_egress: null\n"
        "            spoke_gw_size: null\n"
        "            tvo: null\n"
        "            max_tvo_performance: null\n"
        "            spoke_ha: null\n"
        "            eips: null\n"
        "            retain_peerings: null\n"
        "            retain_peering_cidrs: null\n" +
        extraVpcs;
    return dir.write("discovery.yaml", yaml);
  }

  // writeYaml's file with import_resources true (through `edit`), and the discovery.json that
  // names the association blocks after the VPC's two subnets.
  std::string writeImportingYaml(
      const std::function<std::string(const std::string&)>& edit = [](const std::string& t) {
        return t;
      }) {
    std::string text = testsupport::readFile(writeYaml());
    text.replace(text.find("import_resources: false"), 23, "import_resources: true");
    const std::string yaml = dir.write("discovery.yaml", edit(text));
    const Json names = {
        {"subnetResourceNames", {{vpc, {{subnets[0], "app_one"}, {subnets[1], "app_two"}}}}}};
    dir.write("out/" + kAccount + "/tmp/discovery.json", names.dump());
    return yaml;
  }

  // writeYaml's file with tmp_folder_id YAML_ID: the record is recordPath().
  std::string writeYamlId() {
    std::string text = testsupport::readFile(writeYaml());
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    return dir.write("discovery.yaml", text);
  }
  std::string recordPath() const { return accountDir() + "/tmp/tmp-discovery-yaml/revert.json"; }
  // A path as an earlier version spelt it in a folder name: "." written "-" (and, for the flat
  // form, "/" written "_").
  static std::string dashed(std::string text, bool flat = false) {
    std::replace(text.begin(), text.end(), '.', '-');
    if (flat) std::replace(text.begin(), text.end(), '/', '_');
    return text;
  }

  Result run(const std::string& args) { return test::runTool(dir, "orvik.cutover_run", args); }
  // Route table of each subnet of `vpcId` (default: the fixture's VPC), as `client` (default: the
  // fixture's) sees it.
  std::map<std::string, std::string> placement(platform::aws::Client* client = nullptr,
                                               const std::string& vpcId = "") {
    std::map<std::string, std::string> out;
    Json tables =
        (client ? *client : *ec2)
            .call(
                "DescribeRouteTables",
                {{"Filters",
                  Json::array({{{"Name", "vpc-id"}, {"Values", {vpcId.empty() ? vpc : vpcId}}}})}});
    for (const auto& t : tables["RouteTables"]) {
      for (const auto& a : t.value("Associations", Json::array())) {
        if (a.contains("SubnetId")) out[a["SubnetId"]] = t["RouteTableId"];
      }
    }
    return out;
  }

  // Another VPC (10.1.0.0/16), made with `client` (another region or account, or the
  // fixture's): one subnet on its original table, or (`switched`) on the replacement, which is
  // tagged Org_RT for the original.
  struct OtherVpc {
    std::string id, subnet, orig, fresh;
  };
  static OtherVpc otherVpc(platform::aws::Client& client, bool switched = false) {
    OtherVpc v;
    v.id = client.call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
    v.subnet = client.call("CreateSubnet",
                           {{"VpcId", v.id}, {"CidrBlock", "10.1.1.0/24"}})["Subnet"]["SubnetId"];
    v.orig = client.call("CreateRouteTable", {{"VpcId", v.id}})["RouteTable"]["RouteTableId"];
    v.fresh = client.call("CreateRouteTable", {{"VpcId", v.id}})["RouteTable"]["RouteTableId"];
    client.call("CreateTags",
                {{"Resources", {v.fresh}},
                 {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + v.orig}}})}});
    client.call("AssociateRouteTable",
                {{"RouteTableId", switched ? v.fresh : v.orig}, {"SubnetId", v.subnet}});
    return v;
  }

  // Static routes of TGW route table `table` (default: the fixture's one).
  std::set<std::string> staticRoutes(const std::string& table = "") {
    Json found =
        ec2->call("SearchTransitGatewayRoutes",
                  {{"TransitGatewayRouteTableId", table.empty() ? tgwRt : table},
                   {"Filters", Json::array({{{"Name", "type"}, {"Values", {"static"}}}})}});
    std::set<std::string> out;
    for (const auto& r : found.value("Routes", Json::array())) {
      if (r.value("State", "") != "deleted") out.insert(r["DestinationCidrBlock"]);
    }
    return out;
  }

  // Tool runs through a proxy in front of the emulator that can refuse chosen requests.
  test::FaultProxy& proxy() {
    if (!proxy_) proxy_ = std::make_unique<test::FaultProxy>(test::moto().endpoint);
    return *proxy_;
  }
  Result runVia(const std::string& args) {
    env.set("AWS_ENDPOINT_URL", proxy().url());
    Result r = run(args);
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    return r;
  }

  // The network anew, for one row of a table: the emulator emptied, the flag false, no record.
  void freshNetwork() {
    ctrl.removeGateway(kGw);  // buildNetwork brings it back as it was at first
    test::resetMoto();
    subnets.clear();
    buildNetwork();
    writeTf("false");
    fs::remove_all(accountDir() + "/tmp");
  }

  // A second static route toward the attachment and its propagation into the route table.
  void addRouteAndPropagation() {
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "192.168.0.0/16"},
                                            {"TransitGatewayRouteTableId", tgwRt},
                                            {"TransitGatewayAttachmentId", attachment}});
    raw("Action=EnableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" + tgwRt +
        "&TransitGatewayAttachmentId=" + attachment);
  }

  // Everything a switch changes: associations, TGW routes and propagations, the VPC's
  // Terraform file, the gateway on the controller.
  Json state() {
    Json out;
    for (const auto& [subnet, table] : placement()) out["placement"][subnet] = table;
    out["static"] = staticRoutes();
    out["propagating"] = test::FaultProxy::propagatingTables(test::moto().endpoint, attachment);
    out["tf"] = testsupport::readFile(tfPath());
    Json gw = ctrl.gateway(kGw);
    out["advertised"] = gw["include_cidr_list"];
    out["snat"] = gw.value("snat", false);
    return out;
  }

  // The network switched once by a file of tmp_folder_id YAML_ID: the file, and the state
  // before and after.
  struct SwitchedOnce {
    std::string yaml;
    Json before, after;
  };
  SwitchedOnce switchOnce() {
    buildNetwork();
    writeTf("false");
    SwitchedOnce out{writeYamlId(), state(), {}};
    const Result r = run("--yaml_file " + out.yaml);
    EXPECT_EQ(r.status, 0) << r.err;
    out.after = state();
    return out;
  }

  std::unique_ptr<test::FaultProxy> proxy_;
  std::string vpc, orig, fresh, tgw, tgwRt, attachment, tfText;
  std::vector<std::string> subnets;
};

// The state bucket "orvik-state", made in the emulator, configured in the YAML text.
[[maybe_unused]] std::string withStateBucket(std::string yaml, platform::aws::Client& s3) {
  s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
  yaml.insert(yaml.find("account_info:"),
              "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                  "'\n    role_name: state-role\n    region: us-east-1\n");
  return yaml;
}

}  // namespace
}  // namespace orvik
