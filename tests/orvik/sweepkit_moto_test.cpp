// CleanUp against the AWS emulator: original route tables found through their replacements and
// deleted, attachment subnets deleted, and nothing touched under dry run or report-only mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/sweepkit.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/aws/resources.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

namespace orvik::sweepkit_moto_test {
namespace {

using platform::Json;

// Runs the CleanUp steps against an emulated EC2 that is reset before each test. DryRun and
// ReportOnly are static, so a mode set by one test would carry over into the next; SetUp and
// TearDown both clear them, which also covers a test that stops halfway.
class CleanUpMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    CleanUp::DryRun = CleanUp::ReportOnly = false;
    ec2 = std::make_shared<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
    // Created after the reset, so the id belongs to the emulator state the test then works on. The
    // helpers below put their tables and subnets in this VPC.
    vpcId = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"];
  }
  void TearDown() override { CleanUp::DryRun = CleanUp::ReportOnly = false; }

  std::string table(const Json& tags = Json::array()) {
    std::string id =
        ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
    // Tags need the id of a table that exists, hence a second call. It is left out for an untagged
    // table, which is how the originals are made.
    if (!tags.empty()) ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", tags}});
    return id;
  }
  std::string subnet(const std::string& cidr) {
    return ec2->call("CreateSubnet", {{"VpcId", vpcId}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"];
  }
  bool tableExists(const std::string& id) {
    // Looks the table up by filter and not by id: EC2 answers an unknown id with a NotFound error,
    // while a filter that matches nothing gives an empty list, which can simply be tested.
    // subnetExists works the same way.
    Json r = ec2->call("DescribeRouteTables",
                       {{"Filters", {{{"Name", "route-table-id"}, {"Values", {id}}}}}});
    return !r["RouteTables"].empty();
  }
  bool subnetExists(const std::string& id) {
    Json r =
        ec2->call("DescribeSubnets", {{"Filters", {{{"Name", "subnet-id"}, {"Values", {id}}}}}});
    return !r["Subnets"].empty();
  }

  // Records the waits the steps ask for, so a test can check that nothing was retried.
  testsupport::RecordingSleeper sleeper;
  std::shared_ptr<platform::aws::Client> ec2;
  std::string vpcId;
  // Two loggers are captured apart: "orvik.sweepkit" tells what a step is doing, "res" reports the
  // outcome for each resource.
  test::LogLines log{"orvik.sweepkit"};
  test::LogLines res{"res"};
};

TEST_F(CleanUpMoto, OriginalTablesAndAttachmentSubnetsGoOnlyInTheRealMode) {
  const std::string o1 = table(), o2 = table();
  // The replacement points back to its original through the tag value, "org_" followed by the
  // original's id. The originals carry no tag, so the lookup can only learn of them from here.
  const std::string n1 = table({{{"Key", "Org_RT"}, {"Value", "org_" + o1}}});
  const std::string n2 = table({{{"Key", "Org_RT"}, {"Value", "org_" + o2}}});
  const std::string s1 = subnet("10.0.1.0/24"), s2 = subnet("10.0.2.0/24");
  platform::aws::Vpc vpc(*ec2, vpcId);

  Json map = Json::object();
  CleanUp::lookupOrgRouteTable(vpc, map);
  // The map runs from original to replacement, the reverse of the tags. Untagged tables, o1 and o2
  // among them, add no entry of their own.
  EXPECT_EQ(map, (Json{{o1, n1}, {o2, n2}}));

  // 1 is dry run, 2 is report-only. The logs are not cleared between the rounds, so the four
  // report lines expected below also show that the dry run wrote none.
  for (int mode : {1, 2}) {
    CleanUp::DryRun = mode == 1;
    CleanUp::ReportOnly = mode == 2;
    for (const auto& [orig, repl] : map.items()) CleanUp::deleteRouteTable(*ec2, orig);
    CleanUp::deleteSubnet(*ec2, {s1, s2});
  }
  EXPECT_TRUE(tableExists(o1) && tableExists(o2) && subnetExists(s1) && subnetExists(s2));
  // Report-only names what it would delete, never "deleted".
  EXPECT_EQ(res.lines(),
            (std::vector<std::string>{
                "INFO   would delete rt: " + o1, "INFO   would delete rt: " + o2,
                "INFO   would delete subnet: " + s1, "INFO   would delete subnet: " + s2}));

  CleanUp::DryRun = CleanUp::ReportOnly = false;
  res.clear();
  log.clear();
  // Only the key, the original, is handed to the delete. The replacement in the value must
  // survive, which the check on n1 and n2 confirms.
  for (const auto& [orig, repl] : map.items()) CleanUp::deleteRouteTable(*ec2, orig);
  CleanUp::deleteSubnet(*ec2, {s1, s2});
  EXPECT_FALSE(tableExists(o1) || tableExists(o2) || subnetExists(s1) || subnetExists(s2));
  EXPECT_TRUE(tableExists(n1) && tableExists(n2));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO   Delete route table " + o1, "INFO   Delete route table " + o2,
                             "INFO - Delete subnets associated with TGW",
                             "INFO   Delete subnet " + s1, "INFO   Delete subnet " + s2}));
  EXPECT_EQ(res.lines().size(), 4u);

  // Deleting what an earlier run deleted is done: the refusal (a NotFound code) is one INFO
  // line, the report says it was already gone, and nothing is asked again.
  res.clear();
  log.clear();
  CleanUp::deleteRouteTable(*ec2, o1);
  CleanUp::deleteSubnet(*ec2, {s1});
  EXPECT_EQ(res.lines(), (std::vector<std::string>{"INFO   already gone rt: " + o1,
                                                   "INFO   already gone subnet: " + s1}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO   Delete route table " + o1, "INFO   " + o1 + " is already gone",
                             "INFO - Delete subnets associated with TGW",
                             "INFO   Delete subnet " + s1, "INFO   " + s1 + " is already gone"}));
  // A NotFound refusal counts as finished and so causes no wait, unlike a subnet that is still in
  // use.
  EXPECT_TRUE(sleeper.calls().empty());
}

// Adds a fake controller, for the step that asks it to refresh a spoke's CIDRs after blocks were
// released. The CA bundle variable is process-wide, so TearDown unsets it before the base class
// cleans up.
class CleanUpMotoController : public CleanUpMoto {
 protected:
  void SetUp() override {
    CleanUpMoto::SetUp();
    ::setenv("korvane_controller_ca_bundle", ctrl.caFile().c_str(), 1);
    // The tests pass the fixed string "cid" and never log in, so the fake must not insist on a
    // session.
    ctrl.requireSession(false);
    ctrl.addSpokeGateway("spoke-1", vpcId);
  }
  void TearDown() override {
    ::unsetenv("korvane_controller_ca_bundle");
    CleanUpMoto::TearDown();
  }
  // Sends the form body by hand. The CIDR goes in unescaped, so it must not contain characters
  // such as & or + that have a meaning in a form.
  void associate(const std::string& cidr) {
    platform::http::Request r;
    r.method = "POST";
    r.url = "/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    r.body = "Action=AssociateVpcCidrBlock&VpcId=" + vpcId + "&CidrBlock=" + cidr +
             "&Version=2016-11-15";
    EXPECT_EQ(ec2->send(r).status, 200);
  }
  std::vector<std::string> blocks() {
    std::vector<std::string> out;
    Json r = ec2->call("DescribeVpcs", {{"VpcIds", {vpcId}}});
    // A released block can stay listed for a while in another state, so only associated ones
    // count. The VPC's primary block is part of this set too.
    for (const Json& a : r["Vpcs"][0]["CidrBlockAssociationSet"])
      if (a["CidrBlockState"]["State"] == "associated") out.push_back(a["CidrBlock"]);
    return out;
  }
  test::FakeController ctrl;
};

TEST_F(CleanUpMotoController, ExtraCidrBlocksInsideTheRangesAreReleased) {
  associate("100.64.0.0/24");
  associate("100.64.1.0/24");
  associate("10.50.0.0/16");
  platform::aws::Vpc vpc(*ec2, vpcId);
  const std::string api = ctrl.v1();
  const Json ranges = {"100.64.0.0/16", "192.168.0.0/16"};

  for (int mode : {1, 2}) {
    CleanUp::DryRun = mode == 1;
    CleanUp::ReportOnly = mode == 2;
    log.clear();
    res.clear();
    CleanUp::deleteVpcCidr(*ec2, vpc, ranges, api, "cid", "spoke-1");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO - Delete CIDR 100.64.0.0/16 associated with VPC",
                                        "INFO - Delete CIDR 100.64.0.0/16 associated with VPC",
                                        "INFO - Refresh spoke spoke-1 CIDRs"}));
    EXPECT_EQ(res.lines().size(), mode == 1 ? 0u : 2u);
  }
  // Neither dry run nor report-only mode asks the controller to refresh anything.
  EXPECT_EQ(blocks().size(), 4u);
  EXPECT_TRUE(ctrl.actions().empty());

  // A range of the other IP version cannot be compared: the step stops before the first
  // release, so the VPC stays whole.
  CleanUp::DryRun = CleanUp::ReportOnly = false;
  log.clear();
  EXPECT_THROW(CleanUp::deleteVpcCidr(*ec2, vpc, {"100.64.0.0/16", "2001:db8::/32"}, api, "cid",
                                      "spoke-1"),
               platform::TypeError);
  EXPECT_EQ(blocks().size(), 4u);
  EXPECT_TRUE(log.lines().empty());

  res.clear();
  CleanUp::deleteVpcCidr(*ec2, vpc, ranges, api, "cid", "spoke-1");
  EXPECT_EQ(blocks(), (std::vector<std::string>{"10.0.0.0/16", "10.50.0.0/16"}));
  EXPECT_EQ(res.lines(), (std::vector<std::string>{"INFO   deleted VPC cidr: 100.64.0.0/16",
                                                   "INFO   deleted VPC cidr: 100.64.0.0/16"}));
  // Two blocks were released but the controller is asked once, after the loop over blocks and not
  // for each of them.
  EXPECT_EQ(ctrl.actions(), std::vector<std::string>{"update_encrypted_spoke_vpc_cidrs"});
  EXPECT_EQ(ctrl.requests().back().param("gateway_name"), "spoke-1");

  // Nothing inside the ranges: no line, no controller request; null ranges: no request at all.
  log.clear();
  CleanUp::deleteVpcCidr(*ec2, vpc, ranges, api, "cid", "spoke-1");
  CleanUp::deleteVpcCidr(*ec2, vpc, nullptr, api, "cid", "spoke-1");
  EXPECT_TRUE(log.lines().empty());
  // The one action is still that of the real run above; neither of the two calls added another.
  EXPECT_EQ(ctrl.actions().size(), 1u);
  EXPECT_THROW(CleanUp::deleteVpcCidr(*ec2, vpc, {"10.0.0.1/16"}, api, "cid", "spoke-1"),
               platform::ValueError);
}

}  // namespace
}  // namespace orvik::sweepkit_moto_test
