// The switch-traffic tool as a process on a two-VPC account, with a fault at each state-changing
// AWS request of the forward run and of the revert, in two kinds: refused (never applied), and
// applied with the answer lost. After at most two reverts the account, the Terraform files and
// the controller are as they were, revert.json is gone and the last revert ends 0.
//
// ctest shards: 20
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/orvik/cutover_run_fixture.h"

namespace orvik {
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
// subnets, two static routes and one propagation per VPC.
const std::vector<std::pair<Phase, std::map<std::string, int>>> kRequests = {
    {Phase::Forward,
     {{"ReplaceRouteTableAssociation", 4},
      {"DeleteTransitGatewayRoute", 4},
      {"DisableTransitGatewayRouteTablePropagation", 2}}},
    {Phase::Revert,
     {{"ReplaceRouteTableAssociation", 4},
      {"CreateTransitGatewayRoute", 4},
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
  // VPC built the same way on the same transit gateway, with its own gateway and file.
  void buildAccount() {
    freshNetwork();
    addRouteAndPropagation();
    vpc2 = ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    std::vector<std::string> subnets2;
    for (const char* cidr : {"10.1.1.0/24", "10.1.2.0/24"}) {
      subnets2.push_back(
          ec2->call("CreateSubnet", {{"VpcId", vpc2}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"]
              .get<std::string>());
    }
    const std::string orig2 =
        ec2->call("CreateRouteTable", {{"VpcId", vpc2}})["RouteTable"]["RouteTableId"];
    const std::string fresh2 =
        ec2->call("CreateRouteTable", {{"VpcId", vpc2}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags",
              {{"Resources", {fresh2}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig2}}})}});
    for (const auto& s : subnets2) {
      ec2->call("AssociateRouteTable", {{"RouteTableId", orig2}, {"SubnetId", s}});
    }
    attachment2 = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw +
                               "&VpcId=" + vpc2 + "&SubnetIds.1=" + subnets2[0]),
                           "transitGatewayAttachmentId");
    for (const char* cidr : {"172.20.0.0/16", "192.169.0.0/16"}) {
      ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", cidr},
                                              {"TransitGatewayRouteTableId", tgwRt},
                                              {"TransitGatewayAttachmentId", attachment2}});
    }
    raw("Action=EnableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" + tgwRt +
        "&TransitGatewayAttachmentId=" + attachment2);
    ctrl.addSpokeGateway(kGw2, vpc2, {"10.8.0.0/16"});
    dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc2 + ".tf",
              "module \"" + vpc2 + "\" {\n  switch_traffic = false\n}\n");

    std::string yaml = testsupport::readFile(writeYaml());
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
    out["static"] = staticRoutes();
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

  std::string vpc2, attachment2, yamlFile;
};

// The table above names every state-changing request the two runs send, and how many.
TEST_F(TwoVpcAccount, TheTableHoldsEveryStateChangingRequest) {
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
    EXPECT_TRUE(fs::exists(revertPath()));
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

}  // namespace
}  // namespace orvik
