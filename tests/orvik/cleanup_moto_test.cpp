// The clean-up command end to end, as a process, against the AWS emulator and the fake
// controller: a real run, a dry run, report-only mode, and the early stops with their exit
// statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "orvik/aws.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/trial_fixture.h"
#include "tests/support/ec2_reply.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/moto_tool_fixture.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"
#include "tests/support/trial_account.h"

namespace orvik::cleanup_moto_test {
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

class CleanupMoto : public test::MotoToolTest {
 protected:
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
    igw = firstTag(raw("Action=CreateInternetGateway"), "internetGatewayId");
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

  // A second configured VPC, switched (its main association on a replacement of its main table),
  // with its own VGW; the first gets a VGW, an extra CIDR block, an
  // internal load balancer with a listener and a target group, a peering to a plain VPC and one
  // to the transit gateway's VPC; the switch-traffic record is in S3 and local.
  void buildExtras() {
    vpc2 = ec2->call("CreateVpc", {{"CidrBlock", "10.7.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    const Json main2 = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc2}}}})}})["RouteTables"][0];
    const std::string fresh2 =
        ec2->call("CreateRouteTable", {{"VpcId", vpc2}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags", {{"Resources", {fresh2}},
                             {"Tags", Json::array({{{"Key", "Org_RT"},
                                                    {"Value", "org_" + main2["RouteTableId"].get<std::string>()}}})}});
    ec2->call("ReplaceRouteTableAssociation",
              {{"AssociationId", main2["Associations"][0]["RouteTableAssociationId"]},
               {"RouteTableId", fresh2}});
    vgw = attachVgw(vpc);
    vgw2 = attachVgw(vpc2);
    raw("Action=AssociateVpcCidrBlock&VpcId=" + vpc + "&CidrBlock=100.64.0.0/24");
    const std::string other =
        ec2->call("CreateVpc", {{"CidrBlock", "10.5.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    const std::string transit =
        ec2->call("CreateVpc", {{"CidrBlock", "10.9.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    if (ctrl.gateway("transit-east").is_null()) ctrl.addTransitGateway("transit-east", transit);
    peering = peer(vpc, other);
    transitPeering = peer(vpc, transit);

    std::vector<std::string> lbSubnets;
    for (const auto& [cidr, zone] : {std::pair{"10.0.3.0/24", "us-east-1a"},
                                     std::pair{"10.0.4.0/24", "us-east-1b"}}) {
      lbSubnets.push_back(ec2->call("CreateSubnet", {{"VpcId", vpc},
                                                     {"CidrBlock", cidr},
                                                     {"AvailabilityZone", zone}})["Subnet"]["SubnetId"]);
      // Switched as the others: the main table, of which no replacement was made, carries none.
      ec2->call("AssociateRouteTable", {{"RouteTableId", fresh}, {"SubnetId", lbSubnets.back()}});
    }
    const std::string lb = firstTag(
        rawElb("Action=CreateLoadBalancer&Name=internal-lb&Scheme=internal&Type=application"
               "&Subnets.member.1=" + lbSubnets[0] + "&Subnets.member.2=" + lbSubnets[1]),
        "LoadBalancerArn");
    const std::string group = firstTag(
        rawElb("Action=CreateTargetGroup&Name=tg-1&Protocol=HTTP&Port=80&VpcId=" + vpc),
        "TargetGroupArn");
    rawElb("Action=CreateListener&LoadBalancerArn=" + lb + "&Protocol=HTTP&Port=80"
           "&DefaultActions.member.1.Type=forward&DefaultActions.member.1.TargetGroupArn=" + group);

    dir.write("out/" + kAccount + "/tmp/revert.json", "{\"switched\": true}");
    ASSERT_TRUE(Aws::createBucketIfneeded(s3Yaml()));
    Aws::getS3Access(s3Yaml())->call("PutObject", {{"Bucket", "state-bucket"},
                                                   {"Key", "orvik/" + kAccount + "/tmp/revert.json"},
                                                   {"Body", "{\"switched\": true}"}});
  }
  std::string attachVgw(const std::string& vpcId) {
    const std::string id = firstTag(raw("Action=CreateVpnGateway&Type=ipsec.1"), "vpnGatewayId");
    raw("Action=AttachVpnGateway&VpcId=" + vpcId + "&VpnGatewayId=" + id);
    return id;
  }
  std::string peer(const std::string& requester, const std::string& accepter) {
    const std::string id = firstTag(raw("Action=CreateVpcPeeringConnection&VpcId=" + requester +
                                        "&PeerVpcId=" + accepter),
                                    "vpcPeeringConnectionId");
    raw("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + id);
    return id;
  }
  std::shared_ptr<platform::aws::Client> elbv2() {
    return std::make_shared<platform::aws::Client>("elbv2", "us-east-1",
                                                   platform::aws::defaultCredentials());
  }
  std::string rawElb(const std::string& form) {
    platform::http::Request r;
    r.method = "POST";
    r.url = "/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    r.body = form + "&Version=2015-12-01";
    platform::http::Response answer = elbv2()->send(r);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  Json s3Yaml() const {
    return {{"aws",
             {{"s3",
               {{"name", "state-bucket"},
                {"account", kAccount},
                {"region", "us-east-1"},
                {"role_name", "s3-role"}}}}},
            {"terraform", {{"terraform_output", dir.file("out")}}}};
  }
  std::vector<std::string> s3Keys() {
    std::vector<std::string> keys;
    const Json listing =
        Aws::getS3Access(s3Yaml())->call("ListObjectsV2", {{"Bucket", "state-bucket"}});
    for (const auto& o : listing.value("Contents", Json::array()))
      keys.push_back(o["Key"].get<std::string>() + " " + o.value("ETag", ""));
    return keys;
  }
  std::vector<std::string> blocks(const std::string& vpcId) {
    std::vector<std::string> out;
    Json r = ec2->call("DescribeVpcs", {{"VpcIds", {vpcId}}});
    for (const Json& a : r["Vpcs"][0]["CidrBlockAssociationSet"])
      if (a["CidrBlockState"]["State"] == "associated") out.push_back(a["CidrBlock"]);
    return out;
  }
  std::string vgwState(const std::string& id) {
    return ec2->call("DescribeVpnGateways", {{"VpnGatewayIds", {id}}})["VpnGateways"][0]["State"]
        .get<std::string>();
  }
  std::string peeringState(const std::string& id) {
    return firstTag(raw("Action=DescribeVpcPeeringConnections&VpcPeeringConnectionId.1=" + id),
                    "code");
  }
  // Everything a clean-up run may change: the emulator's network state, the controller's state,
  // the local files (outputs of the run itself, the logs and the resource reports, left out) and
  // the S3 state bucket.
  Json state() {
    Json out = Json::object();
    out["routeTables"] = ec2->call("DescribeRouteTables", Json::object())["RouteTables"];
    out["vpcs"] = ec2->call("DescribeVpcs", Json::object())["Vpcs"];
    out["nat"] = ec2->call("DescribeNatGateways", Json::object())["NatGateways"];
    out["vgw"] = ec2->call("DescribeVpnGateways", Json::object())["VpnGateways"];
    out["attachments"] = raw("Action=DescribeTransitGatewayVpcAttachments");
    out["peerings"] = raw("Action=DescribeVpcPeeringConnections");
    out["subnets"] = ec2->call("DescribeSubnets", Json::object())["Subnets"];
    auto elb = elbv2();
    out["lbs"] = elb->call("DescribeLoadBalancers", Json::object())["LoadBalancers"];
    out["groups"] = elb->call("DescribeTargetGroups", Json::object())["TargetGroups"];
    out["controller"] = {{"gateways", ctrl.gateways()}, {"attachments", ctrl.attachments()}};
    Json files = Json::object();
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("out"))) {
      const std::string rel = fs::relative(entry.path(), dir.file("out")).string();
      if (!entry.is_regular_file() || rel.rfind("log/", 0) == 0 ||
          entry.path().extension() == ".res")
        continue;
      files[rel] = testsupport::readFile(entry.path().string());
    }
    out["files"] = files;
    out["s3"] = s3Keys();
    return out;
  }
  static std::string readOr(const std::string& path) {
    return fs::exists(path) ? testsupport::readFile(path) : "";
  }
  static std::string fullCleanup(const std::string& reportOnly) {
    return "cleanup:\n"
           "  report_only: " +
           reportOnly +
           "\n"
           "  resources: [NAT, TGW_ATTACHMENT, INTERNAL_LB, PEERING, VGW]\n"
           "  vpc_cidrs: [100.64.0.0/16]\n";
  }

  std::string accountDir() const { return dir.file("out/" + kAccount); }
  std::string logText() const { return testsupport::readFile(dir.file("out/log/orvik.log")); }
  std::string report() const {
    return testsupport::readFile(accountDir() + "/tmp/" + vpc + ".res");
  }

  std::string writeYaml(const std::string& cleanup, bool extras = false) {
    std::string yaml = (extras ? "aws:\n  s3:\n    name: state-bucket\n    account: '" + kAccount +
                                     "'\n    region: us-east-1\n    role_name: s3-role\n"
                               : std::string()) +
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
        "            spoke_advertisement: [10.0.1.0/24, 10.0.2.0/24]\n"
        "            retain_peering_cidrs: null\n"
        "            retain_peerings: null\n";
    if (extras) {
      yaml +=
          "          - vpc_id: " + vpc2 +
          "\n"
          "            spoke_gw_name: spoke-second\n"
          "            krvn_cidr: 10.201.0.0/24\n"
          "            transit_gw_name: transit-east\n"
          "            transit_gw_egress_name: null\n"
          "            spoke_advertisement: null\n"
          "            retain_peering_cidrs: null\n"
          "            retain_peerings: null\n";
    }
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

  std::string vpc, orig, fresh, unused, edge, mainRt, nat, tgw, attachment, igw;
  std::string vpc2, vgw, vgw2, peering, transitPeering;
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

  // A second run (the advice after a VGW that takes long) finds no attachment on the controller
  // and deletes nothing more: the original table that the replacement's Org_RT tag names is
  // already gone, which is done, not an ERROR.
  ASSERT_TRUE(Aws::createBucketIfneeded(s3Yaml()));  // state() lists it
  const Json done = state();
  Result again = run("--yaml_file " + yaml);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.err, "\n  " + orig + " is already gone\n")) << again.err;
  // Its report says what each run did: deleted by the first, already gone for the second.
  const std::size_t goneAt = report().find("  already gone rt: " + orig + "\n");
  EXPECT_NE(goneAt, std::string::npos) << report();
  EXPECT_LT(report().find("  deleted rt: " + orig + "\n"), goneAt) << report();
  EXPECT_FALSE(has(again.err, "ERROR")) << again.err;
  EXPECT_EQ(state(), done);
  EXPECT_TRUE(
      has(logText(), "- No managed tgw attachment found for " + vpc + " in the controller"));
  EXPECT_EQ(tables(), (std::set<std::string>{mainRt, edge, fresh}));
}

// An original table whose deletion is refused stops the VPC there: nothing after it runs (the
// unused table, the NAT gateway, the attachment, the controller's detach and advertisement), the
// ERROR names the refusal and what it needs (the permission; what holds the table, as AWS's answer
// names it, escaped so that none of its words reads as a command), and the record is kept. Once
// allowed, the clean-up as printed finishes the rest and ends the record.
TEST_F(CleanupMoto, ARefusedOriginalTableStopsTheVpcUntilItIsAllowed) {
  struct Case {
    const char* code;
    const char* holder;  // the association AWS's answer names for the table, "" for none
  };
  for (const Case& c : {Case{"UnauthorizedOperation", ""},
                        Case{"DependencyViolation", "igw-1 (orvik.cutover_run --revert)"}}) {
    SCOPED_TRACE(c.code);
    test::resetMoto();
    subnets.clear();
    ctrl.clearRequests();
    fs::remove_all(dir.file("out"));
    buildNetwork();
    const std::string yaml = writeYaml(cleanupSection("false"));
    const std::string record = accountDir() + "/tmp/revert.json";
    dir.write("out/" + kAccount + "/tmp/revert.json",
              Json{{"vpcid-tf-size", {{"aws-us-east-1-" + vpc + ".tf", 1200}}}}.dump());
    ASSERT_TRUE(Aws::createBucketIfneeded(s3Yaml()));  // state() lists it
    const std::string kept = readOr(record);
    Json before = state();
    Result refused;
    {
      test::FaultProxy proxy(test::moto().endpoint);
      proxy.refuse({"Action=DeleteRouteTable", orig}, 400,
                   test::FaultProxy::ec2Error(c.code, "not allowed"));
      proxy.refuse(
          {"Action=DescribeRouteTables", "RouteTableId.1=" + orig}, 200,
          test::ec2ReplyXml(
              "DescribeRouteTables",
              {{"RouteTables",
                Json::array({{{"RouteTableId", orig},
                              {"Associations", Json::array({{{"GatewayId", c.holder}}})}}})}}));
      testsupport::ScopedEnv through;
      through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
      refused = run("--yaml_file " + yaml);
    }
    EXPECT_EQ(refused.status, 40) << refused.err;
    const std::string lead =
        "**Error** " + vpc + ": DeleteRouteTable of " + orig + " failed (" + c.code +
        "), so nothing more of it is deleted or detached, and its record is kept; " +
        (*c.holder ? "take away what holds it: its association with gateway igw-1 "
                     "\\x28orvik.cutover_run --revert\\x29"
                   : "grant the action ec2:DeleteRouteTable on it to the role arn:aws:iam::" +
                         kAccount + ":role/korvane-role-app") +
        ", then run the clean-up again (";
    EXPECT_TRUE(has(refused.err, lead)) << refused.err;
    EXPECT_TRUE(has(refused.err, "**Alert** " + record + " is kept: the clean-up of " + vpc +
                                     " stopped at DeleteRouteTable of " + orig +
                                     " (the ERROR above names what to mend before it runs "
                                     "again); deleted: nothing; left: rt " +
                                     orig + " and every step after\n"))
        << refused.err;
    EXPECT_FALSE(has(report(), "rt: " + orig)) << report();  // refused: no report line
    Json now = state();
    for (Json* whole : {&now, &before}) whole->erase("files");  // the run's owner.json
    EXPECT_EQ(now, before);
    EXPECT_EQ(readOr(record), kept);
    EXPECT_TRUE(ctrl.requests("detach_vpc_from_tgw").empty());
    EXPECT_TRUE(ctrl.requests("edit_gateway_advertised_cidr").empty());

    const std::size_t at = refused.err.find(lead) + lead.size();
    const std::string again = refused.err.substr(at, refused.err.find(')', at) - at);
    ASSERT_EQ(again, "orvik.cleanup --yaml_file " + yaml);
    const Result finished = run(again.substr(again.find(' ') + 1));
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(tables(), (std::set<std::string>{mainRt, edge, fresh}));
    EXPECT_NE(natState(), "available");
    EXPECT_NE(attachmentState(), "available");
    EXPECT_EQ(ctrl.attachments(), Json::array());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(has(report(), "  deleted rt: " + orig + "\n")) << report();
  }
}

// Dry run and report-only mode change nothing anywhere: the emulator's state, the controller's
// state, the local files and the S3 state bucket are the same after the run. Report-only writes
// the report lines of what it would delete, each VPC's VGW lines in its own report file, and
// says it keeps the switch's record only where there is a record or a bucket.
TEST_F(CleanupMoto, DryRunAndReportOnlyChangeNothingAnywhere) {
  struct Case {
    const char* name;
    const char* args;
    const char* reportOnly;
    bool reportLines;
    bool bucketAndRecord;
    const char* keep;  // the line about the record, or "" for none
  };
  for (const Case& c :
       {Case{"dry run", " --dry_run", "false", false, true, ""},
        Case{"report only", "", "true", true, true,
             "- Keep tmp/revert.json locally and in S3 (report only)"},
        Case{"report only, no bucket and no record", "", "true", true, false, ""}}) {
    SCOPED_TRACE(c.name);
    test::resetMoto();
    subnets.clear();
    ctrl.clearRequests();
    fs::remove(dir.file("out/log/orvik.log"));
    buildNetwork();
    buildExtras();
    if (!c.bucketAndRecord) fs::remove(accountDir() + "/tmp/revert.json");
    std::string yaml = writeYaml(fullCleanup(c.reportOnly), true);
    if (!c.bucketAndRecord) {
      std::string text = testsupport::readFile(yaml);
      yaml = dir.write("discovery.yaml", text.substr(text.find("config:")));
    }
    const Json before = state();
    // The emulator has no Direct Connect interfaces (a stand-in lists none), and it ignores the
    // dry-run switch, which AWS answers with DryRunOperation.
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.answer("OvertureService.DescribeVirtualInterfaces", R"({"virtualInterfaces": []})");
    proxy.refuse({"DryRun=true"}, 412,
                 test::FaultProxy::ec2Error("DryRunOperation", "Request would have succeeded"));
    env.set("AWS_ENDPOINT_URL_DIRECT_CONNECT", proxy.url()).set("AWS_ENDPOINT_URL_EC2", proxy.url());

    Result r = run("--yaml_file " + yaml + c.args);
    // Peerings it would delete are named, at INFO as a real deletion is: nothing is refused.
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const Json after = state();
    for (const auto& [part, value] : before.items()) EXPECT_EQ(after[part], value) << part;
    EXPECT_TRUE(has(logText(), "- Detach tgw attachment found for " + vpc + " from the controller"));
    EXPECT_TRUE(has(logText(), "- Revert " + kGw + " advertized cidrs to "));
    EXPECT_TRUE(has(logText(), "- Refresh spoke " + kGw + " CIDRs"));
    EXPECT_TRUE(has(logText(), "  Delete peering " + peering));
    EXPECT_TRUE(has(logText(), "- Detach Virtual Private Gateway " + vgw));
    for (const char* action : {"detach_vpc_from_tgw", "edit_gateway_advertised_cidr",
                               "update_encrypted_spoke_vpc_cidrs"}) {
      EXPECT_TRUE(ctrl.requests(action).empty()) << action;
    }

    // What report-only would delete, never "deleted".
    const std::string res = readOr(accountDir() + "/tmp/" + vpc + ".res");
    const std::string res2 = readOr(accountDir() + "/tmp/" + vpc2 + ".res");
    const std::string would = "  would delete ";
    EXPECT_EQ(has(res, would + "rt: " + orig), c.reportLines) << res;
    EXPECT_EQ(res.find("rt: " + orig), res.rfind("rt: " + orig)) << res;  // named once
    EXPECT_EQ(has(res, would + "NAT: " + nat), c.reportLines) << res;
    EXPECT_EQ(has(res, would + "LB: internal-lb"), c.reportLines) << res;
    EXPECT_EQ(has(res, would + "VPC cidr: 100.64.0.0/16"), c.reportLines) << res;
    EXPECT_EQ(has(res, would + "VGW: " + vgw), c.reportLines) << res;
    EXPECT_EQ(has(res2, would + "VGW: " + vgw2), c.reportLines) << res2;
    EXPECT_FALSE(has(res + res2, "deleted")) << res << res2;
    EXPECT_FALSE(has(res2, vgw + "\n")) << res2;
    EXPECT_FALSE(has(res, "rt: " + edge)) << res;
    EXPECT_EQ(has(logText(), "- Keep "), *c.keep != '\0') << logText();
    if (*c.keep) EXPECT_TRUE(has(logText(), c.keep)) << logText();
  }
}

// A VPC whose subnets still sit on its original tables (switched and reverted since, a stale
// record of that switch here as on a second machine; or never switched, no record), or one with a
// subnet riding on a main table of which no replacement was made, or one whose original table
// carries a gateway (edge) association, which AWS deletes no table with, is named, and nothing of
// it is deleted or reported for deletion: tables, NAT gateway, load balancer, CIDR block,
// attachment (here and on the controller), VGW, peering. The other VPC goes on; where the record
// names the VPC left, the record stays with it. The gateway association moved onto the
// replacement, the clean-up as printed finishes that VPC.
TEST_F(CleanupMoto, AVpcStillOnItsOriginalTablesIsLeftWhole) {
  enum class Layout { Reverted, NeverSwitched, MainUncopied, EdgeOnOriginal };
  struct Case {
    const char* name;
    Layout layout;
    bool reportOnly;
  };
  for (const Case& c : {Case{"reverted, report only", Layout::Reverted, true},
                        Case{"reverted", Layout::Reverted, false},
                        Case{"never switched, report only", Layout::NeverSwitched, true},
                        Case{"never switched", Layout::NeverSwitched, false},
                        Case{"a subnet on an uncopied main table", Layout::MainUncopied, false},
                        Case{"an edge association, report only", Layout::EdgeOnOriginal, true},
                        Case{"an edge association", Layout::EdgeOnOriginal, false}}) {
    SCOPED_TRACE(c.name);
    test::resetMoto();
    subnets.clear();
    ctrl.clearRequests();
    fs::remove_all(dir.file("out"));
    buildNetwork();
    buildExtras();
    const bool onOriginals = c.layout == Layout::Reverted || c.layout == Layout::NeverSwitched;
    Json tables =
        ec2->call("DescribeRouteTables",
                  {{"Filters", Json::array({{{"Name", "route-table-id"}, {"Values", {fresh}}}})}});
    for (const auto& a : tables["RouteTables"][0]["Associations"]) {
      if (onOriginals)
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", orig}});
      else if (c.layout == Layout::MainUncopied && a["SubnetId"] == subnets[1])
        ec2->call("DisassociateRouteTable", {{"AssociationId", a["RouteTableAssociationId"]}});
    }
    std::string edgeCopy;
    if (c.layout == Layout::EdgeOnOriginal) {
      edgeCopy = newTable();
      ec2->call("CreateTags",
                {{"Resources", {edgeCopy}},
                 {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + edge}}})}});
    }
    const std::string record = accountDir() + "/tmp/revert.json";
    if (c.layout != Layout::NeverSwitched) {
      dir.write(record.substr(dir.path().size() + 1),
                Json{{"vpcid-tf-size", {{"aws-us-east-1-" + vpc + ".tf", 1200}}}}.dump());
    } else {
      ec2->call("DeleteRouteTable", {{"RouteTableId", fresh}});
      fs::remove(record);
    }
    // vpc2 is switched, nothing of it on an original: it is cleaned.
    const std::string yaml = writeYaml(fullCleanup(c.reportOnly ? "true" : "false"), true);
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.answer("OvertureService.DescribeVirtualInterfaces", R"({"virtualInterfaces": []})");
    env.set("AWS_ENDPOINT_URL_DIRECT_CONNECT", proxy.url());
    Json before = state();

    Result r = run("--yaml_file " + yaml);
    EXPECT_EQ(r.status, c.reportOnly ? 0 : 40) << r.err;
    const std::string again = "orvik.cleanup --yaml_file " + yaml;
    // Never switched, its main table is an original too (a subnet of its own may ride on it).
    // Its other subnets sit on a replacement: what holds it is the main table never copied.
    const std::string mainHolds = "subnets with no association of their own ride on its main table";
    const std::string named =
        c.layout == Layout::EdgeOnOriginal
            ? vpc + ": of its original route tables, " + edge + " (replaced by " + edgeCopy +
                  ") carries the gateway association of " + igw +
                  ", and AWS deletes no table a gateway association holds, so nothing of it is "
                  "deleted; move the association onto the replacement (or remove it)" +
                  (c.reportOnly ? " before a clean-up that deletes\n"
                                : ", then run the clean-up again (" + again + ")\n")
        : c.layout == Layout::MainUncopied
            ? vpc + " is not wholly switched: its " + mainHolds + " " + mainRt +
                  ", of which no replacement was made, so nothing of it is deleted\n"
            : vpc + " is not switched: its subnets sit on its original route tables " +
                  (c.layout == Layout::Reverted
                       ? orig + " (never switched, or reverted)"
                       : std::min(orig, mainRt) + ", " + std::max(orig, mainRt) +
                             " (it has no replacement table: its Terraform never applied, or "
                             "destroyed)") +
                  ", so nothing of it is deleted\n";
    EXPECT_TRUE(has(r.err, (c.reportOnly ? "**Alert** " : "**Error** ") + named)) << r.err;
    EXPECT_FALSE(has(r.err, "Process us-east-1/" + vpc)) << r.err;
    EXPECT_FALSE(fs::exists(accountDir() + "/tmp/" + vpc + ".res"));
    EXPECT_TRUE(ctrl.requests("detach_vpc_from_tgw").empty());
    EXPECT_TRUE(ctrl.requests("edit_gateway_advertised_cidr").empty());
    Json after = state();
    if (!c.reportOnly) {
      EXPECT_EQ(vgwState(vgw2), "deleted");
      EXPECT_TRUE(has(readOr(accountDir() + "/tmp/" + vpc2 + ".res"), "  deleted VGW: " + vgw2));
      // Only vpc2's gateway and its original table changed.
      for (Json* list : {&before["vgw"], &after["vgw"]})
        for (auto it = list->begin(); it != list->end();)
          it = (*it)["VpnGatewayId"] == vgw2 ? list->erase(it) : it + 1;
      for (Json* list : {&before["routeTables"], &after["routeTables"]})
        for (auto it = list->begin(); it != list->end();)
          it = (*it)["VpcId"] == vpc2 ? list->erase(it) : it + 1;
      EXPECT_EQ(c.layout != Layout::NeverSwitched,
                has(r.err, "tmp/revert.json is kept: it names " + vpc +
                               (c.layout == Layout::EdgeOnOriginal
                                    ? ", whose original route tables a gateway association holds"
                                : c.layout == Layout::MainUncopied
                                    ? ", whose " + mainHolds + ", of which no replacement was made"
                                    : std::string(", not switched")) +
                               (c.layout == Layout::EdgeOnOriginal
                                    ? std::string()
                                    : "; its revert ends the record or names the way that ends it "
                                      "(orvik.cutover_run --revert "
                                      "--yaml_file " +
                                          yaml + " --s3backup)")))
          << r.err;
    }
    for (const auto& [part, value] : before.items()) EXPECT_EQ(after[part], value) << part;
    if (c.layout != Layout::EdgeOnOriginal || c.reportOnly) continue;

    // The association moved onto the replacement, the clean-up as printed deletes the originals.
    Json edged = ec2->call("DescribeRouteTables", {{"RouteTableIds", {edge}}});
    ec2->call(
        "ReplaceRouteTableAssociation",
        {{"AssociationId", edged["RouteTables"][0]["Associations"][0]["RouteTableAssociationId"]},
         {"RouteTableId", edgeCopy}});
    const Result finished = run(again.substr(again.find(' ') + 1));
    // Each peering the clean-up deletes is named at INFO: nothing is refused.
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_FALSE(has(finished.err, "**Error**")) << finished.err;
    EXPECT_TRUE(has(finished.err, "  Delete peering " + peering)) << finished.err;
    EXPECT_EQ(this->tables(), (std::set<std::string>{mainRt, edgeCopy, fresh}));
    EXPECT_NE(natState(), "available");
    EXPECT_FALSE(fs::exists(record));
  }
}

// While another run works on the account (its temporary folder locked), the clean-up leaves the
// account alone: nothing is deleted, the switch's record stays, and the run ends with 40.
TEST_F(CleanupMoto, AnAccountAnotherRunWorksOnIsLeftAlone) {
  buildNetwork();
  buildExtras();
  const std::string yaml = writeYaml(fullCleanup("false"), true);
  dir.write("out/" + kAccount + "/tmp/revert.json", "{}");
  const Json before = state();
  toolstart::FolderLock other;
  ASSERT_EQ(other.acquire(accountDir() + "/tmp", false), toolstart::FolderLock::Outcome::kLocked);

  Result r = run("--yaml_file " + yaml);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_TRUE(has(logText(), "**Error** another run works on account " + kAccount + " (" +
                                 accountDir() + "/tmp is locked), account skipped"));
  const Json after = state();
  for (const auto& [part, value] : before.items()) EXPECT_EQ(after[part], value) << part;
  EXPECT_TRUE(fs::exists(accountDir() + "/tmp/revert.json"));
  EXPECT_TRUE(ctrl.requests("detach_vpc_from_tgw").empty());
}

// A real run with every kind of step: the internal load balancer, the NAT gateway, the TGW
// attachment, the tables, the extra CIDR block with the spoke refresh, the VGW of each VPC, the
// peering (the transit peering stays) and both copies of the switch-traffic revert file (it names
// no VPC, so the second VPC's stop does not keep it).
TEST_F(CleanupMoto, EveryStepRunsAndARefusedInterfaceStopsOnlyItsVpc) {
  buildNetwork();
  buildExtras();
  const std::string yaml = writeYaml(fullCleanup("false"), true);
  test::FaultProxy proxy(test::moto().endpoint);
  // The second VPC's gateway has a Direct Connect interface whose deletion is refused: an ERROR
  // at once (not asked again), naming the refusal and the clean-up again; that gateway stays.
  proxy.answer("OvertureService.DescribeVirtualInterfaces",
               Json{{"virtualInterfaces", Json::array({{{"virtualInterfaceId", "dxvif-1"},
                                                        {"virtualGatewayId", vgw2},
                                                        {"virtualInterfaceState", "available"}}})}}
                   .dump());
  proxy.refuse({"dxvif-1"}, 400,
               R"({"__type":"DirectConnectClientException","message":"interface in use"})");
  env.set("AWS_ENDPOINT_URL_EC2", proxy.url()).set("AWS_ENDPOINT_URL_DIRECT_CONNECT", proxy.url());

  Result r = run("--yaml_file " + yaml);
  EXPECT_EQ(r.status, 40) << r.err;
  // One interface listing per VPC and the one interface deletion.
  EXPECT_EQ(proxy.caught(), 3);
  EXPECT_TRUE(has(r.err, "  **Error** An error occurred \\x28DirectConnectClientException\\x29"))
      << r.err;
  EXPECT_TRUE(has(r.err, "  **Error** " + vpc2 +
                             ": DeleteVirtualInterface of dxvif-1 failed "
                             "(DirectConnectClientException), so nothing more of it is deleted or "
                             "detached, and its record is kept; mend what the message above "
                             "names, then run the clean-up again (orvik.cleanup --yaml_file " +
                             yaml + ")\n"))
      << r.err;
  EXPECT_NE(natState(), "available");
  EXPECT_NE(attachmentState(), "available");
  EXPECT_EQ(tables(), (std::set<std::string>{mainRt, edge, fresh}));
  EXPECT_TRUE(elbv2()->call("DescribeLoadBalancers", Json::object())["LoadBalancers"].empty());
  EXPECT_EQ(blocks(vpc), std::vector<std::string>{"10.0.0.0/16"});
  EXPECT_EQ(ctrl.requests("update_encrypted_spoke_vpc_cidrs").size(), 1u);
  EXPECT_EQ(vgwState(vgw), "deleted");
  EXPECT_EQ(vgwState(vgw2), "available");
  EXPECT_EQ(peeringState(peering), "deleted");
  EXPECT_EQ(peeringState(transitPeering), "active");
  EXPECT_FALSE(fs::exists(accountDir() + "/tmp/revert.json"));
  EXPECT_TRUE(s3Keys().empty());

  const std::string res = readOr(accountDir() + "/tmp/" + vpc + ".res");
  const std::string res2 = readOr(accountDir() + "/tmp/" + vpc2 + ".res");
  EXPECT_TRUE(has(res, "  deleted VGW: " + vgw)) << res;
  EXPECT_FALSE(has(res2, "dxvif-1")) << res2;
  EXPECT_FALSE(has(res2, "  deleted VGW: ")) << res2;
  EXPECT_FALSE(has(res, "dxvif-1")) << res;
  EXPECT_TRUE(has(res, "  deleted LB: internal-lb")) << res;
  EXPECT_TRUE(has(res, "  deleted VPC cidr: 100.64.0.0/16")) << res;
}

// The bucket's copy of the switch record goes with the local one where it is the one the run
// used, or names only VPCs whose migration the run finished: another copy (one naming none) is
// kept, named in an Alert.
TEST_F(CleanupMoto, ABucketCopyThatDiffersIsKept) {
  buildNetwork();
  buildExtras();
  const std::string yaml = writeYaml(cleanupSection("false"), true);
  const std::string key = "orvik/" + kAccount + "/tmp/revert.json";
  Aws::getS3Access(s3Yaml())->call(
      "PutObject", {{"Bucket", "state-bucket"}, {"Key", key}, {"Body", "{\"switched\": 2}"}});

  const std::vector<std::string> kept = s3Keys();
  ASSERT_EQ(kept.size(), 1u);
  Result r = run("--yaml_file " + yaml);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(accountDir() + "/tmp/revert.json"));
  EXPECT_EQ(s3Keys(), kept);
  EXPECT_TRUE(has(r.err, "**Alert** the bucket's copy state-bucket/" + key +
                             " differs from the record this run used and is kept as it is ("))
      << r.err;
}

TEST_F(CleanupMoto, EarlyStopsExitOne) {
  // No cleanup section: the configuration check names it before anything; no login is tried.
  tgw = "tgw-0";
  vpc = "vpc-0";
  const std::string yaml = writeYaml("");
  Result r = run("--yaml_file " + yaml + " --dry_run");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, yaml + ": top level: Cleanup section in YAML File does not exist\n"))
      << r.err;
  EXPECT_TRUE(ctrl.requests().empty());

  Result missing = run("");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "Missing input yaml! Please use --s3_yaml_download to download from S3  or "
            "--yaml_file to specify the local filename\n");

  Result folder = run("--yaml_file " + dir.path());
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_NE(folder.err.find("YAML File " + dir.path() + " is a folder\n"), std::string::npos);
}

// The trial with a deleting clean-up and a state bucket, which the switch (--s3backup) fills.
class CleanupTrial : public test::TrialFixture {
 protected:
  void SetUp() override {
    TrialFixture::SetUp();
    yaml.replace(yaml.find("report_only: true"), 17, "report_only: false");
    s3 = std::make_unique<platform::aws::Client>("s3", "us-east-1",
                                                 platform::aws::defaultCredentials());
    s3->call("CreateBucket", {{"Bucket", "orvik-state"}});
    yaml.insert(yaml.find("account_info:"),
                "aws:\n  s3:\n    name: orvik-state\n    account: '" + trial.account +
                    "'\n    role_name: state-role\n    region: us-east-1\n");
  }
  std::string record() const {
    const std::string path = account() + "/tmp/revert.json";
    return fs::exists(path) ? testsupport::readFile(path) : "";
  }
  std::string bucketRecord(const std::string& name = "revert.json") {
    const std::string key = "orvik/" + trial.account + "/tmp/" + name;
    for (const auto& o : s3->call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", key}})
                             .value("Contents", Json::array()))
      if (o["Key"] == key)
        return s3->call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key}})["Body"];
    return "";
  }
  // Surveys, applies the replacement tables of `vpcs` (all where empty) and switches; `made`
  // maps each original to its replacement.
  void switchOver(const std::set<std::string>& vpcs = {}, const std::string& args = "") {
    ASSERT_EQ(run("orvik.survey_run", "").status, 0);
    Json discovery = Json::parse(testsupport::readFile(account() + "/tmp/discovery.json"));
    for (auto it = discovery["vpcs"].begin(); it != discovery["vpcs"].end();)
      it = vpcs.empty() || vpcs.contains(it.key()) ? std::next(it) : discovery["vpcs"].erase(it);
    made = test::applyReplacementTables(*ec2, discovery);
    applied = test::routingSnapshot(*ec2, trial);
    const test::ToolResult forward = run("orvik.cutover_run", "--s3backup " + args);
    ASSERT_EQ(forward.status, 0) << forward.err;
    ASSERT_NE(record(), "");
    ASSERT_EQ(bucketRecord(), record());
  }
  // The originals of `made` still there.
  std::set<std::string> originalsLeft() {
    std::set<std::string> left;
    for (const auto& [original, fresh] : made.items())
      if (!ec2->call("DescribeRouteTables",
                     {{"Filters", Json::array({{{"Name", "route-table-id"},
                                                {"Values", {original}}}})}})["RouteTables"]
               .empty())
        left.insert(original);
    return left;
  }
  std::string natState() {
    return ec2->call("DescribeNatGateways",
                     {{"NatGatewayIds", {trial.ids["nat_a"]}}})["NatGateways"][0]["State"];
  }
  std::string attachmentState(const std::string& key) {
    return firstTag(test::rawEc2(*ec2, "Action=DescribeTransitGatewayVpcAttachments&"
                                       "TransitGatewayAttachmentIds.1=" +
                                           trial.ids["tgw_attach_" + key].get<std::string>()),
                    "state");
  }
  // A clean-up through the emulator's fault proxy, stopped by `signal` at its first
  // DeleteRouteTable: before the request goes (`at` BeforeApplied) or once it is applied.
  void stopCleanUp(int signal, test::FaultProxy::At at) {
    test::FaultProxy proxy(test::moto().endpoint);
    test::ToolProcess tool;
    proxy.onNth("DeleteRouteTable", 1, at, [&] { tool.kill(signal); });
    testsupport::ScopedEnv through;
    through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    dir.write("discovery.yaml", yaml);
    tool.start(dir, dir.path(), "orvik.cleanup", "--yaml_file discovery.yaml");
    const test::ToolResult stopped = tool.wait();
    ASSERT_TRUE(tool.killed());
    ASSERT_EQ(stopped.status, -1) << stopped.err;  // ended by the signal's default action
  }

  // The controller manages the account's TGW, with both VPCs attached.
  void managedTgw() {
    yaml.insert(yaml.find("    onboard_account: false\n"), "    managed_tgw: true\n");
    ctrl.addTgwAttachment(trial.vpcA, "trial-tgw");
    ctrl.addTgwAttachment(trial.vpcB, "trial-tgw");
  }
  // Everything a clean-up or a revert changes: subnet tables, TGW routes and propagations, the
  // NAT gateway, the attachments, the controller's attachments and gateways (advertised CIDRs),
  // the record here and in the bucket.
  Json whole() {
    return {{"routing", test::routingSnapshot(*ec2, trial)},
            {"nat", natState()},
            {"attachments", {attachmentState("a"), attachmentState("b")}},
            {"controller", {ctrl.attachments(), ctrl.gateways()}},
            {"record", record()},
            {"bucket", bucketRecord()}};
  }
  // whole() with its records read, and the mark of a revert begun on `vpc` (where given) in
  // each: what a revert that asks for a step by hand leaves.
  Json read(Json w, const std::string& vpc = "") const {
    for (const char* copy : {"record", "bucket"}) {
      if (!w[copy].is_string() || w[copy].get<std::string>().empty()) continue;
      w[copy] = Json::parse(w[copy].get<std::string>());
      if (!vpc.empty()) w[copy]["reverting"][trial.account + "-us-east-1-" + vpc] = true;
    }
    return w;
  }
  // The end of a revert that finished around subnets the operator placed (`byHand`): the
  // subnets where they are, the TGW routes and propagations as before the switch, the gateways'
  // advertisement as `gateways` had it and SNAT off, no record here or in the bucket. The routing
  // state it ends with.
  Json expectRevertedAround(const Json& byHand, const Json& gateways) {
    const Json end = test::routingSnapshot(*ec2, trial);
    EXPECT_EQ(end["route_tables"], byHand["route_tables"]);
    EXPECT_EQ(end["tgw_static_routes"], applied["tgw_static_routes"]);
    EXPECT_EQ(end["tgw_propagations"], applied["tgw_propagations"]);
    for (const auto& gw : ctrl.gateways()) {
      for (const auto& was : gateways)
        if (was["gw_name"] == gw["gw_name"])
          EXPECT_EQ(gw["include_cidr_list"], was["include_cidr_list"]) << gw;
      EXPECT_FALSE(gw.value("snat", false)) << gw;
    }
    EXPECT_EQ(record(), "");
    EXPECT_EQ(bucketRecord(), "");
    return end;
  }
  // The tool's command `r` prints after `lead`, up to the ")" that closes it or the line's end,
  // run as written.
  test::ToolResult runPrintedTool(const test::ToolResult& r, const std::string& lead) {
    const std::size_t at = r.err.find(lead);
    EXPECT_NE(at, std::string::npos) << lead << "\n" << r.err;
    if (at == std::string::npos) return {};
    const std::size_t from = at + lead.size();
    std::string command = r.err.substr(from, r.err.find('\n', from) - from);
    command = command.substr(0, command.find(')'));
    dir.write("discovery.yaml", yaml);
    return test::runTool(dir, command.substr(0, command.find(' ')),
                         command.substr(command.find(' ') + 1));
  }
  // The command `r` prints after `lead`, up to the ")" that closes it, run as written.
  test::ToolResult runPrinted(const test::ToolResult& r, const std::string& lead) {
    const std::size_t at = r.err.find(lead);
    EXPECT_NE(at, std::string::npos) << lead << "\n" << r.err;
    if (at == std::string::npos) return {};
    const std::size_t from = at + lead.size();
    const std::string command = r.err.substr(from, r.err.find(')', from) - from);
    EXPECT_EQ(command, "orvik.cleanup --yaml_file discovery.yaml");
    dir.write("discovery.yaml", yaml);
    return test::runTool(dir, command.substr(0, command.find(' ')),
                         command.substr(command.find(' ') + 1));
  }
  // The end of a migration the clean-up finished: no original left, the NAT gateway and both
  // attachments deleted, the controller's attachments gone, no record here or in the bucket;
  // the revert then finds nothing to revert and changes nothing.
  void expectFinished(bool both = true) {
    EXPECT_EQ(originalsLeft(), std::set<std::string>{});
    EXPECT_EQ(natState(), "deleted");
    EXPECT_NE(attachmentState("a"), "available");
    EXPECT_EQ(attachmentState("b") != "available", both);
    EXPECT_EQ(ctrl.attachments().size(), both ? 0u : 1u);
    EXPECT_EQ(record(), "");
    EXPECT_EQ(bucketRecord(), "");
    const Json end = whole();
    const test::ToolResult after = run("orvik.cutover_run", "--revert --s3backup");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err.find("ERROR"), std::string::npos) << after.err;
    EXPECT_EQ(whole(), end);
  }

  std::unique_ptr<platform::aws::Client> s3;
  Json made, applied;
};

// A Ctrl-C as the deleting clean-up sends its first deletion: nothing of the switch is gone
// (tables, NAT gateway, attachments, the controller's attachment and advertised CIDRs), the
// record stays here and in the bucket, and the revert puts every VPC back where the switch
// found it and ends the record.
TEST_F(CleanupTrial, ACtrlCBeforeTheFirstDeletionLeavesTheRecordTheRevertUndoes) {
  // The controller manages the account's TGW: its detach is as final as a deletion.
  yaml.insert(yaml.find("    onboard_account: false\n"), "    managed_tgw: true\n");
  ctrl.addTgwAttachment(trial.vpcA, "trial-tgw");
  ctrl.addTgwAttachment(trial.vpcB, "trial-tgw");
  const Json controller = {ctrl.attachments(), ctrl.gateways()};
  switchOver();
  const Json switched = test::routingSnapshot(*ec2, trial);
  const std::string kept = record();

  stopCleanUp(SIGINT, test::FaultProxy::At::BeforeApplied);
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), switched);
  EXPECT_EQ(record(), kept);
  EXPECT_EQ(bucketRecord(), kept);
  EXPECT_EQ(natState(), "available");
  EXPECT_EQ(attachmentState("a"), "available");
  EXPECT_EQ(attachmentState("b"), "available");
  EXPECT_EQ(ctrl.attachments(), controller[0]);
  EXPECT_TRUE(ctrl.requests("detach_vpc_from_tgw").empty());

  const test::ToolResult revert = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(revert.status, 0) << revert.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), applied);
  EXPECT_EQ(Json({ctrl.attachments(), ctrl.gateways()}), controller);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
}

// A deleting clean-up killed once it deleted the first original table: the record stays here
// and in the bucket, and the clean-up run again deletes what is left, the table already gone
// being done, ends 0 with every VPC on its replacement tables, every original, the NAT gateway
// and both attachments deleted, and ends the record.
TEST_F(CleanupTrial, AKilledCleanUpFinishesWhenRunAgain) {
  switchOver();
  const std::string kept = record();

  stopCleanUp(SIGKILL, test::FaultProxy::At::AfterApplied);
  ASSERT_EQ(originalsLeft().size(), made.size() - 1);
  EXPECT_EQ(record(), kept);
  EXPECT_EQ(bucketRecord(), kept);
  // (The revert here would refuse the VPC left between and name this clean-up run again: the
  // rows of states in the bucket-copies fixture run that way to its end.)

  const test::ToolResult again = run("orvik.cleanup", "");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(" is already gone\n"), std::string::npos) << again.err;
  EXPECT_EQ(originalsLeft(), std::set<std::string>{});
  const Json end = test::routingSnapshot(*ec2, trial);
  for (const auto& [vpc, tables] : end["route_tables"].items())
    for (const auto& [table, seen] : tables.items())
      if (!seen["associations"].empty())
        EXPECT_NE(seen.dump().find("Org_RT"), std::string::npos) << table << " " << seen;
  EXPECT_EQ(natState(), "deleted");
  EXPECT_NE(attachmentState("a"), "available");
  EXPECT_NE(attachmentState("b"), "available");
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
}

// One file naming A and B where only A's replacement tables were applied, B's subnets on its
// main table with no association of their own: the switch moves A and removes B's TGW route.
// The report-only clean-up names B; the deleting one finishes A and leaves B whole (40), its
// record kept here and in the bucket, from which the revert puts B's TGW route back.
TEST_F(CleanupTrial, AVpcWithoutReplacementTablesIsLeftWholeWithItsRecord) {
  const Json publicB = ec2->call(
      "DescribeRouteTables",
      {{"RouteTableIds", {trial.ids["rtb_b_public"]}}})["RouteTables"][0]["Associations"][0];
  ec2->call("DisassociateRouteTable", {{"AssociationId", publicB["RouteTableAssociationId"]}});
  const Json before = test::routingSnapshot(*ec2, trial);
  switchOver({trial.vpcA}, "--rm_static_route");
  const Json switched = test::routingSnapshot(*ec2, trial);
  const auto routed = [&](const Json& snapshot) {  // B's static route on the TGW
    const Json& routes = snapshot["tgw_static_routes"];
    return std::any_of(routes.begin(), routes.end(), [](const Json& r) {
      return r.get<std::string>().starts_with("10.60.0.0/16 ");
    });
  };
  ASSERT_TRUE(routed(before));
  ASSERT_FALSE(routed(switched)) << switched["tgw_static_routes"];
  const auto deletedForB = [&] {
    const std::string res = account() + "/tmp/" + trial.vpcB + ".res";
    return fs::exists(res) && has(testsupport::readFile(res), "  deleted ");
  };
  const std::string named = trial.vpcB + " is not switched: its subnets sit on its original route "
                            "tables " + trial.ids["rtb_b_main"].get<std::string>() +
                            " (it has no replacement table";

  yaml.replace(yaml.find("report_only: false"), 18, "report_only: true");
  const test::ToolResult reported = run("orvik.cleanup", "");
  EXPECT_EQ(reported.status, 0) << reported.err;
  EXPECT_NE(reported.err.find("**Alert** " + named), std::string::npos) << reported.err;
  EXPECT_FALSE(deletedForB());
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), switched);

  yaml.replace(yaml.find("report_only: true"), 17, "report_only: false");
  const std::string kept = record();
  const test::ToolResult cleaned = run("orvik.cleanup", "");
  EXPECT_EQ(cleaned.status, 40) << cleaned.err;
  EXPECT_NE(cleaned.err.find("**Error** " + named), std::string::npos) << cleaned.err;
  EXPECT_EQ(originalsLeft(), std::set<std::string>{});
  EXPECT_EQ(natState(), "deleted");
  EXPECT_NE(attachmentState("a"), "available");
  EXPECT_EQ(attachmentState("b"), "available");
  const Json after = test::routingSnapshot(*ec2, trial);
  EXPECT_EQ(after["route_tables"][trial.vpcB], switched["route_tables"][trial.vpcB]);
  EXPECT_FALSE(deletedForB());
  EXPECT_EQ(record(), kept);
  EXPECT_EQ(bucketRecord(), kept);

  // The record's Alert names the revert that ends it: run as printed.
  const test::ToolResult revert = runPrintedTool(
      cleaned, "tmp/revert.json is kept: it names " + trial.vpcB +
                   ", not switched; its revert ends the record or names the way that ends it (");
  EXPECT_EQ(revert.status, 0) << revert.err;
  const Json end = test::routingSnapshot(*ec2, trial);
  EXPECT_EQ(end["route_tables"][trial.vpcB], before["route_tables"][trial.vpcB]);
  EXPECT_TRUE(routed(end)) << end["tgw_static_routes"];
  EXPECT_EQ(end["tgw_propagations"], after["tgw_propagations"]);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
}

// Other hands put a switched VPC's subnets back on its originals while the rest of the switch
// stands (its TGW static route removed, its advertisement and SNAT switched): the clean-up
// deletes nothing of it and names the revert that ends its record; run as printed, the revert
// changes nothing and names what differs with its two ways; the way that puts it back, run as
// printed, ends at the start.
TEST_F(CleanupTrial, AVpcMovedBackByHandNamesTheRevertThatEndsItsRecord) {
  yaml = yaml.substr(0, yaml.find("          - vpc_id: '" + trial.vpcB + "'"));
  const Json gateways = ctrl.gateways();
  switchOver({}, "--rm_static_route");
  ASSERT_NE(test::routingSnapshot(*ec2, trial)["tgw_static_routes"], applied["tgw_static_routes"]);
  const Json tables = ec2->call(
      "DescribeRouteTables",
      {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {trial.vpcA}}},
                                {{"Name", "tag-key"}, {"Values", {"Org_RT"}}}})}})["RouteTables"];
  for (const auto& t : tables)
    for (const auto& tag : t["Tags"])
      if (tag["Key"] == "Org_RT")
        for (const auto& a : t.value("Associations", Json::array()))
          ec2->call("ReplaceRouteTableAssociation",
                    {{"AssociationId", a["RouteTableAssociationId"]},
                     {"RouteTableId", tag["Value"].get<std::string>().substr(4)}});
  const Json byHand = test::routingSnapshot(*ec2, trial);
  const std::string kept = record();

  const test::ToolResult cleaned = run("orvik.cleanup", "");
  EXPECT_EQ(cleaned.status, 40) << cleaned.err;
  EXPECT_EQ(originalsLeft().size(), made.size());
  EXPECT_EQ(record(), kept);
  const test::ToolResult told = runPrintedTool(
      cleaned, "tmp/revert.json is kept: it names " + trial.vpcA +
                   ", not switched; its revert ends the record or names the way that ends it (");
  EXPECT_EQ(told.status, 40) << told.err;
  EXPECT_NE(
      told.err.find("**Alert** " + trial.vpcA + ": nothing of its switch stands in the cloud"),
      std::string::npos)
      << told.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), byHand);
  EXPECT_NE(record(), "");

  const test::ToolResult finished = runPrintedTool(told, "; to put back what is named here: ");
  EXPECT_EQ(finished.status, 0) << finished.err;
  expectRevertedAround(byHand, gateways);
}

// A clean-up stopped by a Ctrl-C once it deleted its first original table leaves the VPC between
// (the file names VPC A only, so that no other VPC is left switched for the revert to undo).
// Whatever happened to its report since (discovery run again, which rewrites it; a second machine
// with the state bucket, which has none), the revert changes nothing, keeps the record and names
// the clean-up that finishes the migration; run as printed, it does, and the revert after it finds
// nothing to revert.
struct StoppedRow {
  const char* name;
  bool secondMachine;
};
class CleanupStopped : public CleanupTrial, public testing::WithParamInterface<StoppedRow> {};

TEST_P(CleanupStopped, TheRevertNamesTheCleanUpThatFinishes) {
  managedTgw();
  yaml = yaml.substr(0, yaml.find("          - vpc_id: '" + trial.vpcB + "'"));
  ASSERT_EQ(yaml.find(trial.vpcB), std::string::npos);
  switchOver();
  stopCleanUp(SIGINT, test::FaultProxy::At::AfterApplied);
  ASSERT_EQ(originalsLeft().size(), made.size() - 1);
  std::string revert = "--revert --s3backup";
  if (GetParam().secondMachine) {
    fs::rename(account(), dir.file("machine1"));
    revert += " --s3download";
  } else {
    const test::ToolResult discovery = run("orvik.survey_run", "");
    EXPECT_EQ(discovery.status, 0) << discovery.err;
  }
  const Json between = whole();

  const test::ToolResult back = run("orvik.cutover_run", revert);
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("is between its start and a finished migration"), std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("outside the tools"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("to go back instead, put the subnets on route tables that stand by "
                          "hand, then revert again."),
            std::string::npos)
      << back.err;
  // Nothing changed but the record, which says that a revert of the VPC began.
  Json marked = read(between, trial.vpcA);
  if (GetParam().secondMachine) marked["record"] = marked["bucket"];  // brought down
  EXPECT_EQ(read(whole()), marked);

  const test::ToolResult finish = runPrinted(back, "To finish the migration, run the clean-up (");
  EXPECT_EQ(finish.status, 0) << finish.err;
  expectFinished(false);
}

const StoppedRow kStopped[] = {{"ThenDiscoveryRunAgain", false},
                               {"ThenASecondMachineWithTheBucket", true}};
INSTANTIATE_TEST_SUITE_P(Rows, CleanupStopped, testing::ValuesIn(kStopped),
                         [](const testing::TestParamInfo<StoppedRow>& info) {
                           return std::string(info.param.name);
                         });

// The way back from between, as the revert's ERROR words it: the switch with --rm_static_route,
// the deleting clean-up stopped after its first original (a Ctrl-C, or a DependencyViolation on
// the second deletion); the revert names the hand step and marks the VPC in its record before
// it does. The hand step done as worded (each subnet back on its original where that stands,
// else on a new table), the revert run again finishes the VPC: the TGW static routes, the
// advertised cidrs and SNAT back, the record ended here and in the bucket, the subnets where the
// hand put them (an INFO line names each on a table the revert did not choose); a revert after
// it finds nothing to revert.
class BetweenWayBack : public CleanupTrial, public testing::WithParamInterface<bool> {};

TEST_P(BetweenWayBack, TheHandStepAsWordedThenTheRevertEndsAtTheStart) {
  const bool refused = GetParam();
  managedTgw();
  yaml = yaml.substr(0, yaml.find("          - vpc_id: '" + trial.vpcB + "'"));
  const Json gateways = ctrl.gateways();
  switchOver({}, "--rm_static_route");
  ASSERT_NE(test::routingSnapshot(*ec2, trial)["tgw_static_routes"], applied["tgw_static_routes"]);
  if (refused) {
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.failNth("DeleteRouteTable", 2, "DependencyViolation");
    testsupport::ScopedEnv through;
    through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    EXPECT_EQ(run("orvik.cleanup", "").status, 40);
  } else {
    stopCleanUp(SIGINT, test::FaultProxy::At::AfterApplied);
  }
  ASSERT_EQ(originalsLeft().size(), made.size() - 1);

  const test::ToolResult back = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("is between its start and a finished migration"), std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("to go back instead, put the subnets on route tables that stand by "
                          "hand, then revert again."),
            std::string::npos)
      << back.err;
  const std::string key = trial.account + "-us-east-1-" + trial.vpcA;
  EXPECT_EQ(Json::parse(record())["reverting"], (Json{{key, true}})) << record();

  // By hand: whatever sits on a replacement table goes to its original where that stands, else
  // to a new table.
  const Json tables = ec2->call(
      "DescribeRouteTables",
      {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {trial.vpcA}}},
                                {{"Name", "tag-key"}, {"Values", {"Org_RT"}}}})}})["RouteTables"];
  const std::set<std::string> left = originalsLeft();
  std::string spare;
  int elsewhere = 0;
  for (const auto& t : tables) {
    std::string original;
    for (const auto& tag : t["Tags"])
      if (tag["Key"] == "Org_RT") original = tag["Value"].get<std::string>().substr(4);
    for (const auto& a : t.value("Associations", Json::array())) {
      std::string to = original;
      if (!left.contains(original)) {
        if (spare.empty())
          spare =
              ec2->call("CreateRouteTable", {{"VpcId", trial.vpcA}})["RouteTable"]["RouteTableId"];
        to = spare;
        ++elsewhere;
      }
      ec2->call("ReplaceRouteTableAssociation",
                {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", to}});
    }
  }
  ASSERT_GT(elsewhere, 0);
  const Json byHand = test::routingSnapshot(*ec2, trial);

  const test::ToolResult again = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("**Error**"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("nothing of its switch stands"), std::string::npos) << again.err;
  std::size_t named = 0;
  for (auto at = again.err.find(" sits on " + spare + ", not on "); at != std::string::npos;
       at = again.err.find(" sits on " + spare + ", not on ", at + 1))
    ++named;
  EXPECT_EQ(named, static_cast<std::size_t>(elsewhere)) << again.err;
  EXPECT_EQ(again.err.find("**Alert** the main route table association"), std::string::npos)
      << again.err;
  const Json end = expectRevertedAround(byHand, gateways);
  const test::ToolResult after = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
}

INSTANTIATE_TEST_SUITE_P(Rows, BetweenWayBack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ADependencyViolation" : "ACtrlC");
                         });

// A clean-up step refused: the VPC it meets stops there, nothing after it runs for that VPC, the
// other VPC goes on; the ERROR names the refused request (or controller step), what it needs and
// the clean-up again, the Alert what of the VPC is deleted and what is left, the report only what
// was deleted; the record is kept here and in the bucket. A role without ec2:DeleteRouteTable:
// the revert puts everything back where the switch found it, or the clean-up, once allowed,
// finishes as printed. A later original refused leaves its VPC between; a refused NAT gateway,
// controller detach or advertisement edit (after the client's 30 tries, 30 s apart) leaves it
// finished with steps left: the revert names the clean-up, which, run as printed, finishes.
enum class Refuse { EveryOriginal, SecondOriginal, NatGateway, Detach, AdvertisementEdit };
struct RefusedRow {
  const char* name;
  Refuse what;
  bool revert;  // every original refused: the revert, else the clean-up once allowed
};
class CleanupRefused : public CleanupTrial, public testing::WithParamInterface<RefusedRow> {
 protected:
  std::string report(const std::string& vpc) const {
    const std::string path = account() + "/tmp/" + vpc + ".res";
    return fs::exists(path) ? testsupport::readFile(path) : "";
  }
};

TEST_P(CleanupRefused, TheVpcStopsAtItsRefusalUntilItIsAllowed) {
  const RefusedRow& row = GetParam();
  managedTgw();
  const Json controller = {ctrl.attachments(), ctrl.gateways()};
  switchOver();
  const Json switched = whole();
  const std::string role = "the role arn:aws:iam::" + trial.account + ":role/orvik-trial-role";
  test::ToolResult refused;
  fs::remove(dir.file("sleeps"));
  const std::size_t edits = ctrl.requests("edit_gateway_advertised_cidr").size();
  {
    test::FaultProxy proxy(test::moto().endpoint);
    const std::string denied = test::FaultProxy::ec2Error("UnauthorizedOperation", "not allowed");
    if (row.what == Refuse::EveryOriginal) proxy.refuse({"Action=DeleteRouteTable"}, 400, denied);
    if (row.what == Refuse::SecondOriginal)
      proxy.failNth("DeleteRouteTable", 2, "UnauthorizedOperation");
    if (row.what == Refuse::NatGateway) proxy.refuse({"Action=DeleteNatGateway"}, 400, denied);
    if (row.what == Refuse::Detach)
      ctrl.failNext("detach_vpc_from_tgw", test::FakeController::refuse("the attachment is busy"));
    if (row.what == Refuse::AdvertisementEdit)
      ctrl.failNext("edit_gateway_advertised_cidr",
                    test::FakeController::refuse("the gateway is busy"), 30);
    testsupport::ScopedEnv through;
    through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    refused = run("orvik.cleanup", "");
  }
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_EQ(record(), switched["record"]);
  EXPECT_EQ(bucketRecord(), switched["bucket"]);
  // The VPC stopped, the request and the ERROR's lead up to the clean-up again.
  std::string stopped = trial.vpcA, request, lead;
  const std::string again = ", then run the clean-up again (";
  switch (row.what) {
    case Refuse::EveryOriginal:
    case Refuse::SecondOriginal:
      stopped = originalsLeft().contains(trial.ids["rtb_a_public"]) ? trial.vpcA : trial.vpcB;
      request = "DeleteRouteTable of ";
      lead =
          "(UnauthorizedOperation), so nothing more of it is deleted or detached, and its record "
          "is kept; grant the action ec2:DeleteRouteTable on it to " +
          role + again;
      break;
    case Refuse::NatGateway:
      request = "DeleteNatGateway of " + trial.ids["nat_a"].get<std::string>();
      lead =
          ": " + request + " failed (UnauthorizedOperation), so nothing more of it is deleted " +
          "or detached, and its record is kept; grant the action ec2:DeleteNatGateway on it to " +
          role + again;
      break;
    case Refuse::Detach:
      stopped = ctrl.requests("detach_vpc_from_tgw").at(0).param("vpc_name");
      request = "the controller's detach from trial-tgw";
      lead = ": " + request + " failed (refused), so nothing more of it is deleted or detached, " +
             "and its record is kept; mend what the controller's reason above names" + again;
      EXPECT_NE(refused.err.find("  **Alert** the attachment is busy\n"), std::string::npos)
          << refused.err;
      break;
    case Refuse::AdvertisementEdit: {
      const std::string gw =
          ctrl.requests("edit_gateway_advertised_cidr").at(edits).param("gateway_name");
      stopped = gw == "trial-spoke-a" ? trial.vpcA : trial.vpcB;
      request = "the controller's advertisement edit of " + gw;
      lead = ": " + request + " failed (" + gw + " connection to transit is not ready), so " +
             "nothing more of it is deleted or detached, and its record is kept; mend what the " +
             "words in parentheses name" + again;
      // The client's own tries: 30 requests, 29 waits of 30 s, none of them real.
      EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), edits + 31);
      EXPECT_EQ(testsupport::readFile(dir.file("sleeps")), [] {
        std::string waits;
        for (int i = 0; i < 29; ++i) waits += "30\n";
        return waits;
      }());
      break;
    }
  }
  const std::string other = stopped == trial.vpcA ? trial.vpcB : trial.vpcA;
  EXPECT_NE(refused.err.find("  **Error** " + stopped + ": " + request), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(lead), std::string::npos) << lead << "\n" << refused.err;
  // The Alert: where it stopped, what is deleted, what is left; the report: only what is deleted.
  const std::string alert =
      "tmp/revert.json is kept: the clean-up of " + stopped + " stopped at " + request;
  EXPECT_NE(refused.err.find(alert), std::string::npos) << refused.err;
  const std::size_t at = refused.err.find(alert);
  const std::string said = refused.err.substr(at, refused.err.find('\n', at) - at);
  const std::string res = report(stopped);
  const bool anyGone = row.what != Refuse::EveryOriginal;
  EXPECT_EQ(said.find("; deleted: nothing; left: ") != std::string::npos, !anyGone) << said;
  EXPECT_EQ(res.find("  deleted rt: ") != std::string::npos, anyGone) << res;
  EXPECT_EQ(res.find("NAT"), std::string::npos) << res;
  EXPECT_EQ(res.find("TGW attachment"), std::string::npos) << res;
  for (const std::string& original : originalsLeft()) {  // refused, or not reached
    EXPECT_EQ(res.find("rt: " + original), std::string::npos) << original << "\n" << res;
    if (row.what == Refuse::SecondOriginal)
      EXPECT_NE(said.find("rt " + original), std::string::npos) << said;
  }
  EXPECT_EQ(natState() == "available", stopped == trial.vpcA || row.what == Refuse::EveryOriginal);
  if (row.what == Refuse::EveryOriginal) {
    EXPECT_EQ(whole(), switched);
    EXPECT_TRUE(ctrl.requests("detach_vpc_from_tgw").empty());
    if (row.revert) {
      const test::ToolResult back = run("orvik.cutover_run", "--revert --s3backup");
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(test::routingSnapshot(*ec2, trial), applied);
      EXPECT_EQ(Json({ctrl.attachments(), ctrl.gateways()}), controller);
      EXPECT_EQ(natState(), "available");
      EXPECT_EQ(attachmentState("a"), "available");
      EXPECT_EQ(attachmentState("b"), "available");
      EXPECT_EQ(record(), "");
      EXPECT_EQ(bucketRecord(), "");
      return;
    }
    const test::ToolResult allowed = runPrinted(refused, lead);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    expectFinished();
    return;
  }
  if (row.what == Refuse::SecondOriginal) {
    // Run again while still refused: the Alert names the original the first run deleted as
    // already gone, in the tool's own words, the id alone escaped.
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.failNth("DeleteRouteTable", 2, "UnauthorizedOperation");
    testsupport::ScopedEnv through;
    through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    const test::ToolResult still = run("orvik.cleanup", "");
    EXPECT_EQ(still.status, 40) << still.err;
    const std::size_t alertAt = still.err.find("is kept: the clean-up of ");
    const std::string alertLine =
        alertAt == std::string::npos
            ? ""
            : still.err.substr(alertAt, still.err.find('\n', alertAt) - alertAt);
    EXPECT_NE(alertLine.find(" (already gone); left: rt "), std::string::npos) << still.err;
    EXPECT_EQ(alertLine.find("\\x28"), std::string::npos) << alertLine;
  }
  // The other VPC went on to its end.
  EXPECT_NE(attachmentState(other == trial.vpcA ? "a" : "b"), "available");
  EXPECT_EQ(attachmentState(stopped == trial.vpcA ? "a" : "b"), "available");
  // On the controller, only a VPC stopped before its detach is still attached.
  for (const auto& attached : ctrl.attachments())
    EXPECT_EQ(attached["name"] == stopped,
              row.what == Refuse::Detach || row.what == Refuse::SecondOriginal)
        << attached;

  // The revert changes nothing and names the clean-up: the VPC between (a later original
  // refused), or finished with steps left.
  const Json left = whole();
  const test::ToolResult back = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(back.status, row.what == Refuse::SecondOriginal ? 40 : 0) << back.err;
  if (row.what == Refuse::NatGateway)
    EXPECT_NE(back.err.find("its clean-up has steps left: NAT gateway " +
                            trial.ids["nat_a"].get<std::string>() + ", TGW attachment "),
              std::string::npos)
        << back.err;
  if (row.what == Refuse::Detach)
    EXPECT_NE(back.err.find(", its attachment to the controller's transit gateway. "),
              std::string::npos)
        << back.err;
  EXPECT_EQ(read(whole()), read(left, row.what == Refuse::SecondOriginal ? stopped : ""));
  const test::ToolResult finish = runPrinted(
      back, row.what == Refuse::SecondOriginal ? "To finish the migration, run the clean-up ("
                                               : "to finish the migration, run the clean-up (");
  EXPECT_EQ(finish.status, 0) << finish.err;
  if (row.what == Refuse::SecondOriginal)  // the original the first run deleted
    EXPECT_NE(report(stopped).find("  already gone rt: "), std::string::npos) << report(stopped);
  expectFinished();
}

const RefusedRow kRefused[] = {
    {"EveryDeletionThenTheRevert", Refuse::EveryOriginal, true},
    {"EveryDeletionThenTheCleanUpAllowed", Refuse::EveryOriginal, false},
    {"TheSecondDeletionThenTheRevertAndItsCleanUp", Refuse::SecondOriginal, false},
    {"TheNatGatewayThenTheRevertAndItsCleanUp", Refuse::NatGateway, false},
    {"TheDetachThenTheRevertAndItsCleanUp", Refuse::Detach, false},
    {"TheAdvertisementEditThenTheRevertAndItsCleanUp", Refuse::AdvertisementEdit, false}};
INSTANTIATE_TEST_SUITE_P(Rows, CleanupRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedRow>& info) {
                           return std::string(info.param.name);
                         });

// A clean-up stopped once a VPC's originals are gone, before its controller steps: killed as it
// asks for the second VPC's attachment on the controller (before the detach), or once that detach
// is done (before the advertisement edit). The revert reads that VPC finished but names the
// clean-up, whose steps are left (the attachment here and on the controller), and keeps the
// record; the clean-up as printed does them, the advertisement edit included, and ends it.
struct DetachRow {
  const char* name;
  const char* action;  // the controller action at whose second answer the clean-up is killed
};
class CleanupBeforeDetach : public CleanupTrial, public testing::WithParamInterface<DetachRow> {};

TEST_P(CleanupBeforeDetach, TheRevertNamesTheCleanUpWhileStepsAreLeft) {
  managedTgw();
  switchOver();
  const std::size_t edits = ctrl.requests("edit_gateway_advertised_cidr").size();
  {
    test::ToolProcess tool;
    const std::string action = GetParam().action;
    ctrl.onceApplied(action, [&, action] { ctrl.onceApplied(action, [&] { tool.kill(SIGINT); }); });
    dir.write("discovery.yaml", yaml);
    tool.start(dir, dir.path(), "orvik.cleanup", "--yaml_file discovery.yaml");
    tool.wait();
    ASSERT_TRUE(tool.killed());
  }
  ASSERT_EQ(originalsLeft(), std::set<std::string>{});
  ASSERT_NE(record(), "");
  const Json stopped = whole();

  const test::ToolResult back = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("but its clean-up has steps left: "), std::string::npos) << back.err;
  EXPECT_EQ(whole(), stopped);
  const test::ToolResult finish = runPrinted(back, "to finish the migration, run the clean-up (");
  EXPECT_EQ(finish.status, 0) << finish.err;
  // Each VPC's advertisement set back once over both runs, the one stopped before it too.
  const auto edited = ctrl.requests("edit_gateway_advertised_cidr");
  ASSERT_EQ(edited.size(), edits + 2);
  EXPECT_EQ((std::set<std::string>{edited[edits].param("gateway_name"),
                                   edited[edits + 1].param("gateway_name")}),
            (std::set<std::string>{"trial-spoke-a", "trial-spoke-b"}));
  expectFinished();
}

const DetachRow kDetach[] = {{"BeforeItsDetach", "list_all_tgw_attachments"},
                             {"BetweenItsDetachAndTheAdvertisementEdit", "detach_vpc_from_tgw"}};
INSTANTIATE_TEST_SUITE_P(Rows, CleanupBeforeDetach, testing::ValuesIn(kDetach),
                         [](const testing::TestParamInfo<DetachRow>& info) {
                           return std::string(info.param.name);
                         });

// The file as it names only `vpc` of the trial's two VPCs.
std::string naming(const std::string& text, const std::string& vpc,
                   const test::TrialAccount& trial) {
  const std::string other = vpc == trial.vpcA ? trial.vpcB : trial.vpcA;
  const std::string lead = "          - vpc_id: '";
  const std::size_t from = text.find(lead + other + "'");
  std::size_t to = text.find('\n', from);
  while (to != std::string::npos && text.compare(to + 1, 12, std::string(12, ' ')) == 0 &&
         text.compare(to + 1, lead.size(), lead) != 0)
    to = text.find('\n', to + 1);
  return text.substr(0, from) + (to == std::string::npos ? "" : text.substr(to + 1));
}

// The state bucket's road after a clean-up stopped once it deleted its first original: one VPC
// between, the other still switched. The revert as the operator comes to it (the one the switch
// run again prints, which keeps the bucket in step as that run does; or one typed without
// --s3backup) undoes the switched VPC and names the clean-up for the one between; run as
// printed, the clean-up finishes that one, leaves the reverted one untouched and ends 0 with the
// record ended here (and in the bucket, where the bucket's copy is the record it used). The next
// --s3backup switch of the reverted VPC succeeds and the bucket holds its record, a copy the
// typed revert left behind set aside beside it; its revert with the bucket ends at the start.
struct BucketRoadRow {
  const char* name;
  bool printed;  // the revert the switch run again prints, else one typed without --s3backup
};
class BucketRoad : public CleanupTrial, public testing::WithParamInterface<BucketRoadRow> {};

TEST_P(BucketRoad, TheNextSwitchWithTheBucketSucceeds) {
  managedTgw();
  switchOver();
  stopCleanUp(SIGINT, test::FaultProxy::At::AfterApplied);
  ASSERT_EQ(originalsLeft().size(), made.size() - 1);
  std::string between;
  for (const auto& [original, fresh] : made.items())
    if (!originalsLeft().contains(original))
      between =
          ec2->call("DescribeRouteTables", {{"RouteTableIds", {fresh}}})["RouteTables"][0]["VpcId"];
  const std::string reverted = between == trial.vpcA ? trial.vpcB : trial.vpcA;

  test::ToolResult back;
  if (GetParam().printed) {
    const test::ToolResult again = run("orvik.cutover_run", "--s3backup");
    EXPECT_EQ(again.status, 40) << again.err;
    EXPECT_NE(again.err.find("(orvik.cutover_run --revert --yaml_file discovery.yaml --s3backup)"),
              std::string::npos)
        << again.err;
    back = runPrintedTool(again, "Please revert first (");
  } else {
    back = run("orvik.cutover_run", "--revert");
  }
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial)["route_tables"][reverted],
            applied["route_tables"][reverted]);

  const test::ToolResult cleaned = runPrinted(back, "To finish the migration, run the clean-up (");
  EXPECT_EQ(cleaned.status, 0) << cleaned.err;
  EXPECT_EQ(cleaned.err.find("**Error**"), std::string::npos) << cleaned.err;
  EXPECT_NE(cleaned.err.find("**Alert** " + reverted +
                             " is not switched: its subnets sit on its "
                             "original route tables "),
            std::string::npos)
      << cleaned.err;
  EXPECT_NE(cleaned.err.find(" so nothing of it is deleted; no record names it, so nothing of a "
                             "switch of it is left to clean up"),
            std::string::npos)
      << cleaned.err;
  // The one between finished, the reverted one as the revert left it.
  for (const auto& [original, fresh] : made.items()) {
    const std::string vpc =
        ec2->call("DescribeRouteTables", {{"RouteTableIds", {fresh}}})["RouteTables"][0]["VpcId"];
    EXPECT_EQ(originalsLeft().contains(original), vpc == reverted) << original;
  }
  const std::string betweenKey = between == trial.vpcA ? "a" : "b";
  EXPECT_NE(attachmentState(betweenKey), "available");
  EXPECT_EQ(attachmentState(betweenKey == "a" ? "b" : "a"), "available");
  EXPECT_EQ(natState() == "available", reverted == trial.vpcA);  // the NAT gateway is A's
  EXPECT_EQ(test::routingSnapshot(*ec2, trial)["route_tables"][reverted],
            applied["route_tables"][reverted]);
  EXPECT_EQ(record(), "");
  // The typed revert left the bucket's copy as the switch wrote it, naming the VPC that revert
  // finished: an earlier state of the record the clean-up used, it goes too.
  EXPECT_EQ(bucketRecord(), "");
  EXPECT_EQ(cleaned.err.find("differs from the record this run used"), std::string::npos)
      << cleaned.err;

  // The next switch, of the reverted VPC.
  yaml = naming(yaml, reverted, trial);
  const test::ToolResult next = run("orvik.cutover_run", "--s3backup");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err.find("**Error**"), std::string::npos) << next.err;
  EXPECT_NE(test::routingSnapshot(*ec2, trial)["route_tables"][reverted],
            applied["route_tables"][reverted]);
  EXPECT_NE(record(), "");
  EXPECT_EQ(bucketRecord(), record());
  EXPECT_EQ(bucketRecord("revert.json.stale"), "");

  const test::ToolResult end = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial)["route_tables"][reverted],
            applied["route_tables"][reverted]);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
}

const BucketRoadRow kBucketRoad[] = {{"TheRevertTheSwitchPrints", true},
                                     {"ARevertTypedWithoutTheBucket", false}};
INSTANTIATE_TEST_SUITE_P(Rows, BucketRoad, testing::ValuesIn(kBucketRoad),
                         [](const testing::TestParamInfo<BucketRoadRow>& info) {
                           return std::string(info.param.name);
                         });

// A listing answered with a next token that is not UTF-8 text (no request can carry it): the
// region's VPCs, or the first VPC's route tables. Nothing of the VPCs it leaves unread is
// deleted (the other VPC goes on), the ERROR names the request and the VPC, the record stays
// here and in the bucket; with the answer healthy again the clean-up finishes.
class CleanupPageToken : public CleanupTrial, public testing::WithParamInterface<bool> {};

TEST_P(CleanupPageToken, LeavesTheVpcsItCannotReadAndTheirRecord) {
  const bool byVpc = GetParam();
  switchOver();
  const Json switched = whole();
  const std::string action = byVpc ? "DescribeRouteTables" : "DescribeVpcs";
  test::ToolResult spoiled;
  {
    test::FaultProxy proxy(test::moto().endpoint);
    const std::string list = byVpc ? "RouteTables" : "Vpcs";
    const Json byId = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {trial.vpcA}}}})}};
    const Json page = {{list, ec2->call(action, byVpc ? byId : Json::object())[list]},
                       {"NextToken", "\xff\xfe"}};
    proxy.refuse({"Action=" + action + "&", byVpc ? "Filter.1.Value.1=" + trial.vpcA : "Version="},
                 200, test::ec2ReplyXml(action, page));
    testsupport::ScopedEnv through;
    through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    spoiled = run("orvik.cleanup", "");
  }
  EXPECT_EQ(spoiled.status, 40) << spoiled.err;
  const std::string token = "A next token that is not UTF-8 text was received listing " + action;
  for (const std::string& vpc : {trial.vpcA, trial.vpcB}) {
    if (byVpc && vpc == trial.vpcB) continue;
    EXPECT_NE(spoiled.err.find(
                  byVpc ? "  **Error** " + vpc +
                              " left as it is: its route tables cannot be read: " + token +
                              ", so nothing of it is deleted"
                        : "  **Error** " + vpc + ": the listing of the VPCs of us-east-1 failed (" +
                              token + "), so nothing more of it is deleted"),
              std::string::npos)
        << spoiled.err;
  }
  EXPECT_EQ(spoiled.err.rfind("**Error** "), spoiled.err.rfind('\n', spoiled.err.size() - 2) + 1)
      << spoiled.err;
  EXPECT_EQ(record(), switched["record"]);
  EXPECT_EQ(bucketRecord(), switched["bucket"]);
  EXPECT_EQ(originalsLeft().contains(trial.ids["rtb_b_public"]), !byVpc);
  EXPECT_TRUE(originalsLeft().contains(trial.ids["rtb_a_public"]));
  if (!byVpc) EXPECT_EQ(whole(), switched);

  const test::ToolResult healthy = run("orvik.cleanup", "");
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  expectFinished();
}
INSTANTIATE_TEST_SUITE_P(Rows, CleanupPageToken, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheVpcsRouteTables" : "TheRegionsVpcs");
                         });

// A bucket copy whose undo would change nothing now (the first switch's record put back in the
// bucket after its revert, as a backup is) blocks no upload: the next switch with the bucket keeps
// it beside its key and uploads its own record, whose revert with the bucket ends at the start.
TEST_F(CleanupTrial, AStaleBucketCopyIsSetAsideByTheNextUpload) {
  switchOver();
  const std::string first = bucketRecord();
  ASSERT_EQ(run("orvik.cutover_run", "--revert --s3backup").status, 0);
  ASSERT_EQ(bucketRecord(), "");
  s3->call("PutObject", {{"Bucket", "orvik-state"},
                         {"Key", "orvik/" + trial.account + "/tmp/revert.json"},
                         {"Body", first}});
  const test::ToolResult again = run("orvik.cutover_run", "--s3backup");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("**Alert** the bucket's copy orvik-state/orvik/" + trial.account +
                           "/tmp/revert.json differs from the record this run found, and its "
                           "undo would change nothing in the cloud now: it is kept as "
                           "orvik-state/orvik/" +
                           trial.account + "/tmp/revert.json.stale, which no run reads"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(bucketRecord(), record());
  EXPECT_EQ(bucketRecord("revert.json.stale"), first);
  const test::ToolResult back = run("orvik.cutover_run", "--revert --s3backup");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), applied);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
  EXPECT_EQ(bucketRecord("revert.json.stale"), first);
}

// A bucket copy that would still undo a switch is never set aside: machine 1 switched A with the
// bucket; machine 2, with no account folder, switches B. Its upload keeps machine 1's copy and
// names the revert that ends the road; run as printed, that revert puts B back and names the
// revert with the bucket's copy, which, run as printed, puts A back: the start, no record here
// or in the bucket.
TEST_F(CleanupTrial, ALiveBucketCopyStaysAndTheRefusedUploadNamesItsWay) {
  const std::string both = yaml;
  yaml = naming(both, trial.vpcA, trial);
  switchOver({trial.vpcA});
  const std::string machine1 = bucketRecord();
  fs::rename(account(), dir.file("machine1"));

  yaml = both;
  ASSERT_EQ(run("orvik.survey_run", "").status, 0);
  Json discovery = Json::parse(testsupport::readFile(account() + "/tmp/discovery.json"));
  for (auto it = discovery["vpcs"].begin(); it != discovery["vpcs"].end();)
    it = it.key() == trial.vpcB ? std::next(it) : discovery["vpcs"].erase(it);
  test::applyReplacementTables(*ec2, discovery);
  const Json start = test::routingSnapshot(*ec2, trial);
  const test::ToolResult switched = run("orvik.cutover_run", "--s3backup");
  EXPECT_EQ(switched.status, 40) << switched.err;
  EXPECT_NE(switched.err.find(" is not uploaded: the bucket's copy "), std::string::npos)
      << switched.err;
  EXPECT_EQ(bucketRecord(), machine1);
  EXPECT_NE(record(), "");

  const test::ToolResult first =
      runPrintedTool(switched, "both stay. Revert with what is here first (");
  EXPECT_EQ(first.status, 40) << first.err;
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), machine1);
  const test::ToolResult second = runPrintedTool(first, ". Revert with it (");
  EXPECT_EQ(second.status, 0) << second.err;
  const Json end = test::routingSnapshot(*ec2, trial);
  EXPECT_EQ(end["route_tables"][trial.vpcA], applied["route_tables"][trial.vpcA]);
  EXPECT_EQ(end["route_tables"][trial.vpcB], start["route_tables"][trial.vpcB]);
  EXPECT_EQ(end["tgw_static_routes"], applied["tgw_static_routes"]);
  EXPECT_EQ(end["tgw_propagations"], applied["tgw_propagations"]);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
}

// Machine 1 switches and takes the peering's routes away, each with --s3backup; machine 2, its
// own account folder (machine 1's moved away) filled by its discovery, reverts both, each revert
// typed as the README gives it, then every command its output prints, run as printed: the
// peering's routes, the subnets, the TGW static routes and the controller end at the start, with
// no record here or in the bucket. With the peering-route revert first, it finds no record here:
// it names the revert with the bucket's copy (40, nothing changed), never "nothing to revert".
// With the switch's first, its revert with the bucket's copy brings the peering-route record down
// too, and ends 40 naming that record's routes and its revert, the next step.
class SecondMachine : public CleanupTrial, public testing::WithParamInterface<bool> {};

TEST_P(SecondMachine, EachRevertFindsTheBucketsCopyAndTheRoadEndsAtTheStart) {
  const bool peeringFirst = GetParam();
  ctrl.addTransitGateway(test::kTrialTransit, test::kTrialTransitVpc);
  ASSERT_EQ(run("orvik.survey_run", "").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json start = whole();
  ASSERT_EQ(run("orvik.cutover_run", "--rm_static_route --s3backup").status, 0);
  const test::ToolResult unrouted = run("orvik.purge_link_paths", "--s3backup");
  ASSERT_EQ(unrouted.status, 0) << unrouted.err;
  const std::string pcx = trial.ids["pcx"];
  ASSERT_EQ(test::routingSnapshot(*ec2, trial).dump().find(pcx), std::string::npos);
  ASSERT_NE(bucketRecord("peer-route-revert.json"), "");
  fs::rename(account(), dir.file("machine1"));
  ASSERT_EQ(run("orvik.survey_run", "").status, 0);
  const Json discovered = whole();
  const std::string peerRecord = account() + "/tmp/peer-route-revert.json";

  if (peeringFirst) {
    const test::ToolResult typed = run("orvik.purge_link_paths", "--revert");
    EXPECT_EQ(typed.status, 40) << typed.err;
    EXPECT_EQ(typed.err.find("NOT found"), std::string::npos) << typed.err;
    // The record is kept under the VPC whose pass took the peering's routes away.
    const Json copy = Json::parse(bucketRecord("peer-route-revert.json"));
    ASSERT_EQ(copy.size(), 1u) << copy;
    EXPECT_NE(
        typed.err.find("**Error** " + copy.begin().value()["localVpcId"].get<std::string>() +
                       " changed (account " + trial.account +
                       "), and the state bucket's copy orvik-state/orvik/" + trial.account +
                       "/tmp/peer-route-revert.json names it, while no record below " + account() +
                       " would undo it: nothing is reverted here. Revert with the bucket's "
                       "copy (orvik.purge_link_paths --revert --yaml_file discovery.yaml "
                       "--s3download), which brings that copy down and reverts with it.\n"),
        std::string::npos)
        << typed.err;
    EXPECT_EQ(whole(), discovered);
    const test::ToolResult way = runPrintedTool(typed, "Revert with the bucket's copy (");
    EXPECT_EQ(way.status, 0) << way.err;
    const test::ToolResult back = run("orvik.cutover_run", "--revert");
    EXPECT_EQ(back.status, 0) << back.err;
  } else {
    const test::ToolResult typed = run("orvik.cutover_run", "--revert");
    EXPECT_EQ(typed.status, 40) << typed.err;
    const test::ToolResult way = runPrintedTool(typed, "revert with the bucket's copy (");
    EXPECT_EQ(way.status, 40) << way.err;
    const std::string last = test::lastLine(way);
    EXPECT_TRUE(last.starts_with("**Error** the routes toward active peerings that stood at this "
                                 "YAML file's switch are gone from their tables: "))
        << way.err;
    const std::string next = "They are kept in " + peerRecord +
                             ", this YAML file's peering-route record (the switch record that "
                             "held them ends with this revert): its revert puts them back (";
    EXPECT_NE(last.find(next + "orvik.purge_link_paths --revert --yaml_file discovery.yaml)"),
              std::string::npos)
        << last;
    const test::ToolResult peering = runPrintedTool(way, next);
    EXPECT_EQ(peering.status, 0) << peering.err;
  }
  EXPECT_EQ(whole(), start);
  EXPECT_FALSE(fs::exists(peerRecord));
  EXPECT_EQ(bucketRecord("peer-route-revert.json"), "");
}
INSTANTIATE_TEST_SUITE_P(Rows, SecondMachine, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PeeringRevertFirst"
                                                         : "SwitchRevertFirst");
                         });

// A run whose YAML file came down from the bucket (--s3_yaml_download) names it so in the ways it
// prints: the printed revert finds that file's record, undoes the switch and ends it here and in
// the bucket.
TEST_F(CleanupTrial, APrintedWayNamesTheYamlFileAsItCameDown) {
  s3->call("PutObject", {{"Bucket", "orvik-state"},
                         {"Key", "orvik/" + trial.account + "/tmp/discovery.yaml"},
                         {"Body", yaml}});
  const std::string spec = trial.account + ",state-role,orvik-state," + trial.account;
  auto fromBucket = [&](const std::string& tool, const std::string& args) {
    return test::runTool(dir, tool, "--s3_yaml_download " + spec + " " + args);
  };
  ASSERT_EQ(fromBucket("orvik.survey_run", "").status, 0);
  made = test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  applied = test::routingSnapshot(*ec2, trial);
  ASSERT_EQ(fromBucket("orvik.cutover_run", "--s3backup").status, 0);
  ASSERT_NE(record(), "");

  const test::ToolResult again = fromBucket("orvik.cutover_run", "--s3backup");
  EXPECT_EQ(again.status, 40) << again.err;
  const std::string way = "orvik.cutover_run --revert --s3_yaml_download " + spec + " --s3backup";
  EXPECT_NE(again.err.find("Please revert first (" + way + ")"), std::string::npos) << again.err;
  const test::ToolResult back = runPrintedTool(again, "Please revert first (");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), applied);
  EXPECT_EQ(record(), "");
  EXPECT_EQ(bucketRecord(), "");
  if (testsupport::readFile("/tmp/discovery.yaml") == yaml) fs::remove("/tmp/discovery.yaml");
}

}  // namespace
}  // namespace orvik::cleanup_moto_test
