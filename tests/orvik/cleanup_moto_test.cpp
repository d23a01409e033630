// The clean-up command end to end, as a process, against the AWS emulator and the fake
// controller: a real run, a dry run, report-only mode, and the early stops with their exit
// statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <set>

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
const std::string kGw = "spoke-east";

std::string firstTag(const std::string& xml, const std::string& tag) {
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">"))) return m[1];
  return "";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using Result = test::ToolResult;

class CleanupMoto : public testing::Test {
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

  std::string raw(const std::string& form) { return test::rawEc2(*ec2, form); }

  std::string newTable() {
    return ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
        .get<std::string>();
  }

  // A switched VPC: its subnets on `fresh` (tagged Org_RT for `orig`), an unused table, a table
  // with only a gateway (edge) association, a NAT gateway and a TGW attachment; the controller
  // manages the VPC's attachment and its spoke gateway.
  void buildNetwork() {
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    for (const char* cidr : {"10.0.1.0/24", "10.0.2.0/24"}) {
      subnets.push_back(
          ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"]
              .get<std::string>());
    }
    orig = newTable();
    fresh = newTable();
    unused = newTable();
    edge = newTable();
    ec2->call("CreateTags",
              {{"Resources", {fresh}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig}}})}});
    for (const auto& s : subnets) {
      ec2->call("AssociateRouteTable", {{"RouteTableId", fresh}, {"SubnetId", s}});
    }
    const std::string igw = firstTag(raw("Action=CreateInternetGateway"), "internetGatewayId");
    raw("Action=AttachInternetGateway&InternetGatewayId=" + igw + "&VpcId=" + vpc);
    ec2->call("AssociateRouteTable", {{"RouteTableId", edge}, {"GatewayId", igw}});
    Json tables = ec2->call("DescribeRouteTables",
                            {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    for (const auto& t : tables["RouteTables"]) {
      for (const auto& a : t.value("Associations", Json::array())) {
        if (a.value("Main", false)) mainRt = t["RouteTableId"];
      }
    }
    const std::string eip = firstTag(raw("Action=AllocateAddress&Domain=vpc"), "allocationId");
    nat = firstTag(raw("Action=CreateNatGateway&SubnetId=" + subnets[0] + "&AllocationId=" + eip),
                   "natGatewayId");
    tgw = firstTag(raw("Action=CreateTransitGateway"), "transitGatewayId");
    attachment = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw +
                              "&VpcId=" + vpc + "&SubnetIds.1=" + subnets[1]),
                          "transitGatewayAttachmentId");
    if (ctrl.gateway(kGw).is_null()) ctrl.addSpokeGateway(kGw, vpc, {"10.9.0.0/16"});
    ctrl.addTgwAttachment(vpc, "tgw-east");
  }

  std::string accountDir() const { return dir.file("out/" + kAccount); }
  std::string logText() const { return testsupport::readFile(dir.file("out/log/orvik.log")); }
  std::string report() const {
    return testsupport::readFile(accountDir() + "/tmp/" + vpc + ".res");
  }

  std::string writeYaml(const std::string& cleanup) {
    std::string yaml =
        "config:\n"
        "  configure_gw_name: true\n"
        "  configure_spoke_advertisement: false\n"
        "  import_resources: false\n"
        "  filter_tgw_attachment_subnet: false\n"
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
        tgw + "\n" + cleanup +
        "account_info:\n"
        "  - account_id: '" +
        kAccount +
        "'\n"
        "    role_name: korvane-role-app\n"
        "    account_name: finance\n"
        "    managed_tgw: true\n"
        "    tvo: false\n"
        "    max_tvo_performance: null\n"
        "    spoke_ha: false\n"
        "    spoke_gw_size: t3.small\n"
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
        "            transit_gw_name: transit-east\n"
        "            transit_gw_egress_name: null\n"
        "            spoke_advertisement: [10.0.1.0/24, 10.0.2.0/24]\n";
    return dir.write("discovery.yaml", yaml);
  }

  static std::string cleanupSection(const std::string& reportOnly) {
    return "cleanup:\n"
           "  report_only: " +
           reportOnly +
           "\n"
           "  resources: [NAT, TGW_ATTACHMENT]\n";
  }

  Result run(const std::string& args) { return test::runTool(dir, "orvik.cleanup", args); }

  std::set<std::string> tables() {
    Json found = ec2->call("DescribeRouteTables",
                           {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    std::set<std::string> out;
    for (const auto& t : found["RouteTables"]) out.insert(t["RouteTableId"].get<std::string>());
    return out;
  }
  std::string natState() {
    return ec2->call("DescribeNatGateways", {{"NatGatewayIds", {nat}}})["NatGateways"][0]["State"]
        .get<std::string>();
  }
  std::string attachmentState() {
    return firstTag(
        raw("Action=DescribeTransitGatewayVpcAttachments&TransitGatewayAttachmentIds.1=" +
            attachment),
        "state");
  }
  Json advertised() { return ctrl.gateway(kGw)["include_cidr_list"]; }

  testsupport::TempDir dir;
  test::FakeController ctrl;
  testsupport::ScopedEnv env;
  std::unique_ptr<platform::aws::Client> ec2;
  std::string vpc, orig, fresh, unused, edge, mainRt, nat, tgw, attachment;
  std::vector<std::string> subnets;
};

TEST_F(CleanupMoto, RealRunDetachesAndDeletesButKeepsTablesStillInUse) {
  buildNetwork();
  const std::string yaml = writeYaml(cleanupSection("false"));
  dir.write("out/" + kAccount + "/tmp/revert.json", "{}");

  Result r = run("--yaml_file " + yaml);
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // The original and the unused table are gone; the main table, the table with the gateway
  // (edge) association and the replacement stay.
  EXPECT_EQ(tables(), (std::set<std::string>{mainRt, edge, fresh}));
  EXPECT_NE(natState(), "available");
  EXPECT_NE(attachmentState(), "available");
  EXPECT_EQ(ctrl.attachments(), Json::array());
  EXPECT_EQ(advertised(), Json::array({"10.0.1.0/24", "10.0.2.0/24"}));
  EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").at(0).param("cidr"),
            "10.0.1.0/24,10.0.2.0/24");
  EXPECT_FALSE(fs::exists(accountDir() + "/tmp/revert.json"));

  const std::string res = report();
  for (const std::string& line :
       {"  deleted rt: " + orig, "  deleted rt: " + unused, "  deleted NAT: " + nat,
        "  deleted TGW attachment: " + attachment}) {
    EXPECT_TRUE(has(res, line)) << line << "\n" << res;
  }
  EXPECT_FALSE(has(res, "deleted rt: " + edge));
  const std::string log = logText();
  EXPECT_TRUE(has(log, "- Process us-east-1/" + vpc));
  EXPECT_TRUE(has(log, "- Detach tgw attachment found for " + vpc + " from the controller"));
  EXPECT_TRUE(has(log, "- Revert " + kGw + " advertized cidrs to 10.0.1.0/24,10.0.2.0/24"));
  EXPECT_LT(log.find("- Delete original route tables"),
            log.find("- Delete all non associated route tables"));
  EXPECT_TRUE(has(log, "    Delete VGWs"));

  // A second run finds no attachment on the controller and deletes nothing more.
  Result again = run("--yaml_file " + yaml);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(
      has(logText(), "- No managed tgw attachment found for " + vpc + " in the controller"));
  EXPECT_EQ(tables(), (std::set<std::string>{mainRt, edge, fresh}));
}

// Dry run and report-only mode change nothing in AWS. Only a dry run holds back the controller
// changes; report-only writes the report lines of what it would delete.
TEST_F(CleanupMoto, DryRunAndReportOnlyDeleteNothing) {
  struct Case {
    const char* name;
    const char* args;
    const char* reportOnly;
    bool controllerChanged;
    bool reportLines;
  };
  for (const Case& c : {Case{"dry run", " --dry_run", "false", false, false},
                        Case{"report only", "", "true", true, true}}) {
    SCOPED_TRACE(c.name);
    test::resetMoto();
    subnets.clear();
    ctrl.clearRequests();
    buildNetwork();
    const std::set<std::string> before = tables();
    const std::string yaml = writeYaml(cleanupSection(c.reportOnly));

    Result r = run("--yaml_file " + yaml + c.args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(natState(), "available");
    EXPECT_EQ(attachmentState(), "available");
    EXPECT_TRUE(
        has(logText(), "- Detach tgw attachment found for " + vpc + " from the controller"));
    EXPECT_TRUE(has(logText(), "- Revert " + kGw + " advertized cidrs to "));
    EXPECT_EQ(ctrl.requests("list_all_tgw_attachments").size(), 1u);
    EXPECT_EQ(ctrl.requests("detach_vpc_from_tgw").size(), c.controllerChanged ? 1u : 0u);
    EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), c.controllerChanged ? 1u : 0u);

    const std::string res = fs::exists(accountDir() + "/tmp/" + vpc + ".res") ? report() : "";
    EXPECT_EQ(has(res, "  deleted rt: " + orig), c.reportLines) << res;
    EXPECT_EQ(has(res, "  deleted NAT: " + nat), c.reportLines) << res;
    EXPECT_FALSE(has(res, "deleted rt: " + edge)) << res;
  }
}

TEST_F(CleanupMoto, EarlyStopsExitOne) {
  // No cleanup section: the banner is logged, then the error; no login is tried.
  tgw = "tgw-0";
  vpc = "vpc-0";
  const std::string yaml = writeYaml("");
  Result r = run("--yaml_file " + yaml + " --dry_run");
  EXPECT_EQ(r.status, 1);
  const std::string log = logText();
  EXPECT_TRUE(has(log, "orvik.cleanup --yaml_file " + yaml + " --dry_run"));
  EXPECT_TRUE(has(log, "Cleanup section in YAML File does not exist"));
  EXPECT_TRUE(ctrl.requests().empty());

  Result missing = run("");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "Missing input yaml! Please use --s3_yaml_download to download from S3  or "
            "--yaml_file to specify the local filename\nYAML File  does not exist\n");

  Result folder = run("--yaml_file " + dir.path());
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "YAML File " + dir.path() + " does not exist\n");
}

}  // namespace
}  // namespace orvik
