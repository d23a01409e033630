// The switch-traffic tool as a process on a two-VPC account, with a fault at each state-changing
// AWS request of the forward run and of the revert, in two kinds: refused (never applied), and
// applied with the answer lost. After at most two reverts the account, the Terraform files and
// the controller are as they were, revert.json is gone and the last revert ends 0. Then the
// faults of the tool's own files: a damaged record, and a second run started while the first
// holds the account.
//
// ctest shards: 8
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/orvik/cutover_run_fixture.h"
#include "tests/support/ec2_reply.h"

namespace orvik::cutover_faults_moto_test {
namespace {

enum class Phase { Forward, Revert };
enum class Kind { Refused, Lost };

struct Fault {
  Phase phase;
  const char* action;
  int nth;
  Kind kind;
};

// Every state-changing request of the two runs, with how many of each the account gives: two
// subnets and two static routes of the first VPC, one of each of the second, and one
// propagation of each.
const std::vector<std::pair<Phase, std::map<std::string, int>>> kRequests = {
    {Phase::Forward,
     {{"ReplaceRouteTableAssociation", 3},
      {"DeleteTransitGatewayRoute", 3},
      {"DisableTransitGatewayRouteTablePropagation", 2}}},
    {Phase::Revert,
     {{"ReplaceRouteTableAssociation", 3},
      {"CreateTransitGatewayRoute", 3},
      {"EnableTransitGatewayRouteTablePropagation", 2}}},
};

std::vector<Fault> allFaults() {
  std::vector<Fault> out;
  for (const auto& [phase, requests] : kRequests) {
    for (const auto& [action, count] : requests) {
      for (int nth = 1; nth <= count; ++nth) {
        for (Kind kind : {Kind::Refused, Kind::Lost}) {
          out.push_back({phase, action.c_str(), nth, kind});  // the table outlives the rows
        }
      }
    }
  }
  return out;
}

bool changesState(const std::string& action) {
  for (const char* read : {"Describe", "Get", "Search"}) {
    if (action.rfind(read, 0) == 0) return false;
  }
  return action != "AssumeRole";
}

class TwoVpcAccount : public CutoverRunMoto {
 protected:
  const std::string kGw2 = "spoke-west";

  // The first VPC of the fixture with a second static route and its propagation, and a second
  // VPC with one subnet on its own transit gateway, one static route toward it and its
  // propagation, its own gateway and file. No transit gateway is configured for the region, so
  // each VPC is handled on the gateway it is attached to (the emulator ignores the attachment
  // filter of the route search: one gateway holds the routes of one VPC only).
  void buildAccount() {
    freshNetwork();
    addRouteAndPropagation();
    const OtherVpc second = otherVpc(*ec2);
    vpc2 = second.id;
    const std::string& subnet2 = second.subnet;
    const std::string tgw2 = firstTag(raw("Action=CreateTransitGateway"), "transitGatewayId");
    tgwRt2 = firstTag(raw("Action=CreateTransitGatewayRouteTable&TransitGatewayId=" + tgw2),
                      "transitGatewayRouteTableId");
    attachment2 = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw2 +
                               "&VpcId=" + vpc2 + "&SubnetIds.1=" + subnet2),
                           "transitGatewayAttachmentId");
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "172.20.0.0/16"},
                                            {"TransitGatewayRouteTableId", tgwRt2},
                                            {"TransitGatewayAttachmentId", attachment2}});
    raw("Action=EnableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" + tgwRt2 +
        "&TransitGatewayAttachmentId=" + attachment2);
    ctrl.addSpokeGateway(kGw2, vpc2, {"10.8.0.0/16"});
    dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc2 + ".tf",
              "module \"" + vpc2 + "\" {\n  switch_traffic = false\n}\n");

    std::string yaml = testsupport::readFile(writeYaml());
    yaml.replace(yaml.find("us-east-1: " + tgw), 11 + tgw.size(), "us-east-1: null");
    std::string entry = yaml.substr(yaml.find("          - vpc_id: "));
    entry.replace(entry.find(vpc), vpc.size(), vpc2);
    entry.replace(entry.find(kGw), kGw.size(), kGw2);
    yamlFile = dir.write("discovery.yaml", yaml + entry);
  }

  // Route tables (routes, subnets, main), TGW static routes and propagations, both Terraform
  // files and both gateways.
  Json accountState() {
    Json out;
    const Json tables = ec2->call("DescribeRouteTables", Json::object());
    for (const auto& t : tables["RouteTables"]) {
      std::set<std::string> subnetsOn;
      bool main = false;
      for (const auto& a : t.value("Associations", Json::array())) {
        if (a.contains("SubnetId")) subnetsOn.insert(a["SubnetId"].get<std::string>());
        if (a.value("Main", false)) main = true;
      }
      out["tables"][t["RouteTableId"].get<std::string>()] = {
          {"routes", t.value("Routes", Json::array())}, {"subnets", subnetsOn}, {"main", main}};
    }
    out["static"] = {staticRoutes(), staticRoutes(tgwRt2)};
    for (const auto& att : {attachment, attachment2}) {
      out["propagating"][att] = test::FaultProxy::propagatingTables(test::moto().endpoint, att);
    }
    for (const auto& v : {vpc, vpc2}) {
      out["tf"][v] = testsupport::readFile(accountDir() + "/aws-us-east-1-" + v + ".tf");
    }
    for (const auto& gw : {kGw, kGw2}) {
      Json g = ctrl.gateway(gw);
      out["gateways"][gw] = {{"advertised", g["include_cidr_list"]},
                             {"snat", g.value("snat", false)}};
    }
    return out;
  }

  Result forward() {
    return runVia("--yaml_file " + yamlFile + " --rm_static_route --rm_propagated_route");
  }
  Result revertRun() { return runVia("--yaml_file " + yamlFile + " --revert"); }

  std::string vpc2, tgwRt2, attachment2, yamlFile;
};

// The table above names every state-changing request the two runs send, and how many.
TEST_F(TwoVpcAccount, TheTableHoldsEveryStateChangingRequest) {
  test::SanitizedTools sanitized;  // the clean cycle runs under the sanitizers
  buildAccount();
  const Json before = accountState();
  for (const auto& [phase, expected] : kRequests) {
    proxy().clear();
    Result r = phase == Phase::Forward ? forward() : revertRun();
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> sent;
    for (const auto& action : proxy().actions()) {
      if (changesState(action)) ++sent[action];
    }
    EXPECT_EQ(sent, expected);
  }
  EXPECT_EQ(accountState(), before);
}

// The first VPC's original route table left out of its listing and refused when asked for by
// its id: the revert cannot tell that VPC's state and leaves it switched, with its part of the
// record, while the second VPC is reverted all the same (40). Answered again, the revert ends at
// the start.
TEST_F(TwoVpcAccount, AVpcTheCloudCannotTellOfHoldsBackNoOther) {
  buildAccount();
  const Json before = accountState();
  ASSERT_EQ(forward().status, 0);
  const Json switched = accountState();
  const Json tables = ec2->call(
      "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
  Json listed = Json::array(), expected = before;
  for (const auto& table : tables["RouteTables"]) {
    const std::string id = table["RouteTableId"];
    if (id != orig) listed.push_back(table);
    expected["tables"][id] = switched["tables"][id];
  }
  expected["static"][0] = switched["static"][0];
  expected["propagating"][attachment] = switched["propagating"][attachment];
  expected["tf"][vpc] = switched["tf"][vpc];
  expected["gateways"][kGw] = switched["gateways"][kGw];
  proxy().refuse({"Action=DescribeRouteTables", "Filter.1.Value.1=" + vpc}, 200,
                 test::ec2ReplyXml("DescribeRouteTables", {{"RouteTables", listed}}));
  proxy().refuse({"Action=DescribeRouteTables", "RouteTableId.1=" + orig}, 403,
                 test::FaultProxy::ec2Error("UnauthorizedOperation", "not allowed"));

  Result back = revertRun();
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("**Error** " + vpc + " left as it is (account " + kAccount +
                          "): the route table " + orig),
            std::string::npos)
      << back.err;
  EXPECT_EQ(accountState(), expected);
  const Json record = Json::parse(testsupport::readFile(revertPath()));
  EXPECT_TRUE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc + ".tf")) << record;
  EXPECT_FALSE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc2 + ".tf")) << record;

  Result healthy = run("--yaml_file " + yamlFile + " --revert");
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

class CutoverFaults : public TwoVpcAccount, public testing::WithParamInterface<Fault> {
 protected:
  void inject(const Fault& f) {
    if (f.kind == Kind::Refused) {
      proxy().failNth(f.action, f.nth);
    } else {
      proxy().loseNth(f.action, f.nth);
    }
  }
  int sentOf(const std::string& action) {
    int n = 0;
    for (const auto& a : proxy().actions()) n += a == action;
    return n;
  }
};

TEST_P(CutoverFaults, AtMostTwoRevertsRestoreEverything) {
  const Fault& f = GetParam();
  // The rows run the optimised tools; those of the first association move of each run run them
  // under the sanitizers as well.
  std::optional<test::SanitizedTools> sanitized;
  if (f.nth == 1 && std::string(f.action) == "ReplaceRouteTableAssociation") sanitized.emplace();
  buildAccount();
  const Json before = accountState();

  proxy().clear();
  if (f.phase == Phase::Forward) inject(f);
  Result fwd = forward();
  EXPECT_TRUE(fwd.status == 0 || fwd.status == 40) << fwd.status << fwd.err;
  if (f.phase == Phase::Forward) {
    ASSERT_GE(sentOf(f.action), f.nth) << "fault not reached";
  }
  ASSERT_TRUE(fs::exists(revertPath()));

  proxy().clear();
  if (f.phase == Phase::Revert) inject(f);
  Result back = revertRun();
  if (f.phase == Phase::Revert) {
    ASSERT_GE(sentOf(f.action), f.nth) << "fault not reached";
  }
  if (back.status != 0) {
    EXPECT_EQ(back.status, 40) << back.err;
    proxy().clear();
    back = revertRun();
  }
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

INSTANTIATE_TEST_SUITE_P(EachRequest, CutoverFaults, testing::ValuesIn(allFaults()),
                         [](const testing::TestParamInfo<Fault>& info) {
                           const Fault& f = info.param;
                           return std::string(f.phase == Phase::Forward ? "Forward_" : "Revert_") +
                                  f.action + "_" + std::to_string(f.nth) +
                                  (f.kind == Kind::Refused ? "_Refused" : "_Lost");
                         });

// A record that cannot be read (cut short, not JSON, empty) stops the account before its first
// change, with an ERROR naming the file, and the file is kept: revert.json in a forward run (the
// guard) and in a revert (the truncated and not-JSON forms have their own test with the bucket),
// and discovery.json, which the association blocks of a forward run need.
TEST_F(CutoverRunMoto, ADamagedRecordStopsTheAccountBeforeItsFirstChange) {
  buildNetwork();
  writeTf("false");
  std::string text = testsupport::readFile(writeYaml());
  text.replace(text.find("import_resources: false"), 23, "import_resources: true");
  const std::string yaml = dir.write("discovery.yaml", text);
  const Json before = state();
  struct Row {
    const char* file;
    bool revert;
    std::string content;
    std::string error;
  };
  const std::string cut = "{\"vpcid-tf-size\": {";
  const std::string guard = "**Error** revert.json found for account " + kAccount;
  const std::string unread = "**Error** revert.json of account " + kAccount + " cannot be read (";
  const std::string names = "**Error** discovery.json of account " + kAccount + " cannot be read (";
  const std::vector<Row> rows = {
      {"revert.json", false, cut, guard},    {"revert.json", true, "", unread},
      {"discovery.json", false, cut, names}, {"discovery.json", false, "not json", names},
      {"discovery.json", false, "", names},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.revert ? " revert " : " forward ") + row.content);
    fs::remove_all(accountDir() + "/tmp");
    const std::string path = dir.write("out/" + kAccount + "/tmp/" + row.file, row.content);
    ctrl.clearRequests();
    Result r = run("--yaml_file " + yaml + " --rm_static_route" + (row.revert ? " --revert" : ""));
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));
    EXPECT_EQ(testsupport::readFile(path), row.content);
  }
}

// A second run started while the first one is held at a controller change (the fake holds the
// answer while the second runs, so the overlap is exact): the second refuses the account with
// an ERROR naming the other run and ends 40, changing nothing; the first finishes as if alone.
TEST_F(CutoverRunMoto, ASecondRunWhileTheFirstHoldsTheAccountIsRefused) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  const Json before = state();
  for (const char* mode : {" --rm_static_route", " --revert"}) {
    SCOPED_TRACE(mode);
    const std::string args = "--yaml_file " + yaml + mode;
    testsupport::TempDir other;  // the second run's own output and sleeps
    Result second;
    ctrl.onceApplied("edit_gateway_advertised_cidr", [&] {
      const Json during = state();
      second = test::runTool(other, "orvik.cutover_run", args);
      EXPECT_EQ(state(), during);
    });
    Result first = run(args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 40) << second.err;
    EXPECT_NE(second.err.find("**Error** another run works on account " + kAccount),
              std::string::npos)
        << second.err;
    EXPECT_EQ(state() == before, std::string(mode) == " --revert");
  }
  EXPECT_FALSE(fs::exists(revertPath()));
}

}  // namespace
}  // namespace orvik::cutover_faults_moto_test
