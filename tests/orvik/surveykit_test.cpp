// SurveyKit against a scripted EC2 endpoint: the route-table walk (listing, admission rules,
// copy decision, summary), the association walk, subnets, zones, address ranges and the
// account and region checks, with the exact log lines they write.
#include "orvik/surveykit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvik/core/RunScope.h"
#include "orvik/res/Globals.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/ec2_reply.h"
#include "tests/support/log_lines.h"

namespace orvik::surveykit_test {
namespace {

using platform::Json;
using platform::net::IpNetwork;
using test::Ec2Form;
using test::formValue;

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& first,
                                   std::size_t n) {
  auto it = std::find(lines.begin(), lines.end(), first);
  if (it == lines.end()) return {};
  std::vector<std::string> out(it, std::min(lines.end(), it + static_cast<long>(n)));
  return out;
}

Json route(const std::string& dest, const std::string& key, const std::string& target,
           const std::string& origin = "CreateRoute", const std::string& state = "active") {
  Json r = {{key, target}, {"Origin", origin}, {"State", state}};
  if (dest.rfind("pl-", 0) == 0) {
    r["DestinationPrefixListId"] = dest;
  } else if (dest.find(':') != std::string::npos) {
    r["DestinationIpv6CidrBlock"] = dest;
  } else {
    r["DestinationCidrBlock"] = dest;
  }
  return r;
}

Json local(const std::string& dest = "10.0.0.0/16") {
  return route(dest, "GatewayId", "local", "CreateRouteTable");
}

Json subnetAssoc(const std::string& rtb, const std::string& subnet) {
  return {{"RouteTableAssociationId", "rtbassoc-" + subnet},
          {"RouteTableId", rtb},
          {"SubnetId", subnet},
          {"Main", false}};
}

Json mainAssoc(const std::string& rtb) {
  return {{"RouteTableAssociationId", "rtbassoc-main"}, {"RouteTableId", rtb}, {"Main", true}};
}

class SurveyKitTest : public testing::Test {
 protected:
  SurveyKitTest()
      : script(std::make_shared<test::Ec2Script>()),
        ec2(test::ec2ScriptClient(script)),
        vpc(ec2, std::string("vpc-1")),
        log("orvik.surveykit") {}

  // Serves `tables` (full descriptions with Associations and Routes) to the VPC's route-table
  // collection and to the per-table reads.
  void serveTables(const Json& tables) {
    script->on("DescribeRouteTables", [tables](const Ec2Form& f) {
      std::string one = formValue(f, "RouteTableId.1");
      if (one.empty()) return Json{{"RouteTables", tables}};
      for (const auto& t : tables) {
        if (t["RouteTableId"] == one) return Json{{"RouteTables", Json::array({t})}};
      }
      return Json{{"RouteTables", Json::array()}};
    });
  }

  const std::vector<std::string>& lines() const { return log.lines(); }

  std::shared_ptr<test::Ec2Script> script;
  platform::aws::Client ec2;
  platform::aws::Vpc vpc;
  test::LogLines log;
};

TEST_F(SurveyKitTest, SetRegionLogsAndKeepsTheLaterRegion) {
  SurveyKit::setRegion("us-east-1");
  SurveyKit::setRegion("eu-west-1");
  EXPECT_EQ(SurveyKit::region, "eu-west-1");
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG ", "DEBUG Region us-east-1:", "DEBUG ",
                                               "DEBUG Region eu-west-1:"}));
}

TEST_F(SurveyKitTest, AssociationWalkRecordsSubnetsAndTellsMainFromGatewayAssociations) {
  struct Case {
    const char* name;
    Json associations;
    bool main, nonSubnet;
    int count, nonAttachment;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"none",
       Json::array(),
       false,
       false,
       0,
       0,
       {"INFO - Discover Subnet Associations (rtb-1)", "INFO   rtb-1 has no associated subnet"}},
      {"main only",
       Json::array({mainAssoc("rtb-1")}),
       true,
       true,
       0,
       0,
       {"INFO - Discover Subnet Associations (rtb-1)", "INFO   main table"}},
      {"main and subnets",
       Json::array({subnetAssoc("rtb-1", "subnet-a"), mainAssoc("rtb-1"),
                    subnetAssoc("rtb-1", "subnet-att")}),
       true,
       true,
       2,
       1,
       {"INFO - Discover Subnet Associations (rtb-1)", "INFO   main table", "INFO   subnet-a",
        "INFO   subnet-att - tgw attachment subnet (skipped)"}},
      {"gateway association is not main",
       Json::array({Json{{"RouteTableAssociationId", "a"},
                         {"RouteTableId", "rtb-1"},
                         {"GatewayId", "igw-1"},
                         {"Main", false}}}),
       false,
       true,
       0,
       0,
       {"INFO - Discover Subnet Associations (rtb-1)", "INFO   gateway association igw-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    RouteTables store("vpc-1");
    platform::aws::RouteTable rtb(
        ec2, Json{{"RouteTableId", "rtb-1"}, {"VpcId", "vpc-1"}, {"Associations", c.associations}});
    SubnetAssociations a = SurveyKit::discoverSubnetAssociations(store, rtb, {"subnet-att"});
    EXPECT_EQ(a.isMainRTB, c.main);
    EXPECT_EQ(a.nonSubnetAssociation, c.nonSubnet);
    EXPECT_EQ(a.subnetCount, c.count);
    EXPECT_EQ(a.nonAttachmentCount, c.nonAttachment);
    EXPECT_EQ(lines(), c.lines);
    if (c.count > 0) {
      EXPECT_EQ(store.getRtbIdFromAssociation("subnet-att"), "rtb-1");
    }
  }
}

class RouteTablesWalk : public SurveyKitTest {
 protected:
  void SetUp() override {
    Json tables = Json::array({
        Json{{"RouteTableId", "rtb-main"},
             {"VpcId", "vpc-1"},
             {"Associations", Json::array({mainAssoc("rtb-main")})},
             {"Tags", Json::array({Json{{"Key", "Name"}, {"Value", "main"}}})},
             {"Routes", Json::array({local(), route("0.0.0.0/0", "GatewayId", "igw-1"),
                                     route("10.9.0.0/16", "GatewayId", "i-0abc"),
                                     Json{{"DestinationCidrBlock", "10.8.0.0/16"},
                                          {"EgressOnlyInternetGatewayId", "eigw-1"},
                                          {"Origin", "CreateRoute"},
                                          {"State", "active"}}})}},
        Json{{"RouteTableId", "rtb-tgw"},
             {"VpcId", "vpc-1"},
             {"Associations", Json::array({subnetAssoc("rtb-tgw", "subnet-att")})},
             {"Routes", Json::array({local()})}},
        Json{{"RouteTableId", "rtb-priv"},
             {"VpcId", "vpc-1"},
             {"Associations", Json::array({subnetAssoc("rtb-priv", "subnet-a")})},
             {"Routes",
              Json::array({local(), local("2600:1f18::/56"),
                           route("10.50.0.0/16", "TransitGatewayId", "tgw-known"),
                           route("172.16.0.0/12", "TransitGatewayId", "tgw-other"),
                           route("pl-1", "GatewayId", "vpce-1"),
                           route("8.8.8.0/24", "NatGatewayId", "nat-1", "CreateRoute", "blackhole"),
                           route("9.9.9.0/24", "NatGatewayId", "nat-1"),
                           route("10.60.0.0/16", "VpcPeeringConnectionId", "pcx-1",
                                 "EnableVgwRoutePropagation")})}},
        Json{{"RouteTableId", "rtb-none"},
             {"VpcId", "vpc-1"},
             {"Associations", Json::array()},
             {"Routes", Json::array()}},
        Json{{"RouteTableId", "rtb-edge"},
             {"VpcId", "vpc-1"},
             {"Associations", Json::array({Json{{"RouteTableAssociationId", "e"},
                                                {"RouteTableId", "rtb-edge"},
                                                {"GatewayId", "igw-1"},
                                                {"Main", false}}})},
             {"Routes", Json::array({local()})}},
    });
    serveTables(tables);
    store.setTgwList(std::vector<std::string>{"tgw-known"});
    SurveyKit::setRegion("us-east-1");
    log.clear();
  }

  Json yaml = {{"route_table_tags", Json::array()},
               {"enable_spoke_egress", false},
               {"filter_vgw_routes", false},
               {"filter_tgw_routes", false}};
  RouteTables store{"vpc-1"};
};

TEST_F(RouteTablesWalk, CopiesMainAndServingTablesAndSummarises) {
  SurveyKit::discoverRouteTables(ec2, vpc, nullptr, store, {"subnet-att"}, yaml);

  std::vector<std::string> copied;
  for (const auto& [id, rt] : store.rTables) copied.push_back(id);
  EXPECT_EQ(copied, (std::vector<std::string>{"rtb-main", "rtb-priv"}));
  EXPECT_EQ(store.getMainRouteTable(), "rtb-main");
  EXPECT_TRUE(store.get("rtb-main")->isMain());
  // The main table reaches no internal network: not controller-managed.
  EXPECT_FALSE(store.get("rtb-main")->ctrl_managed);
  EXPECT_TRUE(store.get("rtb-priv")->ctrl_managed);
  EXPECT_EQ(store.getRtbIdFromAssociation("subnet-att"), "rtb-tgw");

  const auto& l = lines();
  EXPECT_EQ(linesFrom(l, "INFO - Check Route Tables for vpc-1", 7),
            (std::vector<std::string>{"INFO - Check Route Tables for vpc-1", "INFO   rtb-main",
                                      "INFO   rtb-tgw", "INFO   rtb-priv", "INFO   rtb-none",
                                      "INFO   rtb-edge", "DEBUG   vpc-1 has 5 route table(s)"}));
  std::string dots(63, '.');
  EXPECT_EQ(
      linesFrom(l, "INFO - Discover route(s) for rtb-main", 6),
      (std::vector<std::string>{
          "INFO - Discover route(s) for rtb-main", "INFO   " + dots,
          "INFO   Prefix                   Next-hop                      Origin", "INFO   " + dots,
          "INFO   10.0.0.0/16              local                         auto",
          "INFO   0.0.0.0/0                igw-1                         manual"}));
  EXPECT_TRUE(hasLine(l,
                      "ERROR   **Error** Route 10.9.0.0/16 to i-0abc will NOT be copied during "
                      "migration as the instance next-hop has been depreciated by AWS."));
  EXPECT_TRUE(hasLine(l,
                      "ERROR             Please change the route to the instance ENI and run the "
                      "discovery one more time"));
  EXPECT_TRUE(hasLine(l,
                      "ERROR **Error** unsupported {'DestinationCidrBlock': '10.8.0.0/16', "
                      "'EgressOnlyInternetGatewayId': 'eigw-1', 'Origin': 'CreateRoute', "
                      "'State': 'active'} - NOT copied"));
  EXPECT_TRUE(hasLine(l, "INFO   CreateRouteTable - 2600:1f18::/56 - local"));
  EXPECT_TRUE(hasLine(l, "INFO   pl-1                     vpce-1                        manual"));
  EXPECT_TRUE(hasLine(l, "INFO   10.60.0.0/16             pcx-1                         VGW"));
  EXPECT_TRUE(
      hasLine(l, "WARNING   **Alert** route 172.16.0.0/12 to unexpected tgw-other in rtb-priv"));
  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** unexpected route pl-1 to vpce-1 in rtb-priv"));
  EXPECT_TRUE(hasLine(l,
                      "WARNING   **Alert** Inactive route (blackhole) 8.8.8.0/24 to nat-1 in "
                      "rtb-priv - NOT copied"));
  EXPECT_TRUE(
      hasLine(l, "WARNING   **Alert** unexpected public IP 9.9.9.0/24 to nat-1 in rtb-priv"));
  EXPECT_TRUE(hasLine(
      l, "WARNING   **Alert** unexpected private IP 10.50.0.0/16 to tgw-known in rtb-priv"));
  // Empty-table alerts: only-local tables and the table without routes.
  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** empty route table rtb-tgw"));
  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** empty route table rtb-none"));
  EXPECT_FALSE(hasLine(l, "WARNING   **Alert** empty route table rtb-main"));
  EXPECT_TRUE(hasLine(l, "INFO   rtb-main (Public) has 1 static routes"));
  EXPECT_TRUE(hasLine(l, "INFO   rtb-priv (Private) has 5 static routes"));
  EXPECT_EQ(linesFrom(l, "INFO - Route table copy summary for vpc-1", 6),
            (std::vector<std::string>{
                "INFO - Route table copy summary for vpc-1", "INFO   rtb-main copied",
                "INFO   rtb-tgw associated ONLY to tgw VPC attachment subnet(s) (skipped)",
                "INFO   rtb-priv copied", "INFO   rtb-none has no subnet associations (skipped)",
                "INFO   rtb-edge has no subnet associations (skipped)"}));
  EXPECT_EQ(l.back(), "INFO   rtb-edge has no subnet associations (skipped)");
}

TEST_F(RouteTablesWalk, EgressAndGatewayLoadBalancerEndpoints) {
  yaml["enable_spoke_egress"] = true;
  yaml["configure_gw_lb_ep"] = true;
  res::Globals::setEndPointTypeMap({{"vpce-1", "GatewayLoadBalancer"}});
  SurveyKit::discoverRouteTables(ec2, vpc, nullptr, store, {"subnet-att"}, yaml);
  const auto& l = lines();
  EXPECT_TRUE(hasLine(l, "INFO   EGRESS enabled - Skipped RFC routes to nat-1"));
  // The endpoint is marked before the rules run, so the prefix-list rule no longer sees "vpce-".
  EXPECT_FALSE(hasLine(l, "WARNING   **Alert** unexpected route pl-1 to vpce-1 in rtb-priv"));
  const auto& held = store.get("rtb-priv")->routes;
  bool marked = std::any_of(held.begin(), held.end(),
                            [](const auto& r) { return r.second.target == "glb-vpce-1"; });
  EXPECT_TRUE(marked);

  // An endpoint the region's map lacks stops the walk.
  res::Globals::setEndPointTypeMap({});
  RouteTables other("vpc-1");
  EXPECT_THROW(SurveyKit::discoverRouteTables(ec2, vpc, nullptr, other, {}, yaml),
               platform::KeyError);
}

TEST_F(RouteTablesWalk, MissingOptionStopsTheWalk) {
  yaml.erase("enable_spoke_egress");
  EXPECT_THROW(SurveyKit::discoverRouteTables(ec2, vpc, nullptr, store, {}, yaml),
               platform::KeyError);
}

TEST_F(SurveyKitTest, PublicTablesAndStaticRouteLimit) {
  auto table = [](const std::string& id, const std::string& subnet, Json routes) {
    return Json{{"RouteTableId", id},
                {"VpcId", "vpc-1"},
                {"Associations", Json::array({subnetAssoc(id, subnet)})},
                {"Routes", routes}};
  };
  auto statics = [](int n) {
    Json routes = Json::array({local()});
    for (int i = 0; i < n; ++i) {
      routes.push_back(route("10.100." + std::to_string(i) + ".0/24", "VpcPeeringConnectionId",
                             "pcx-1"));
    }
    return routes;
  };
  serveTables(Json::array(
      {table("rtb-pubint", "subnet-a",
             Json::array({local(), route("0.0.0.0/0", "GatewayId", "igw-1"),
                          route("10.20.0.0/16", "TransitGatewayId", "tgw-known")})),
       table("rtb-pubonly", "subnet-b",
             Json::array({local(), route("0.0.0.0/0", "GatewayId", "igw-1"),
                          route("8.8.8.0/24", "GatewayId", "igw-1")})),
       table("rtb-s35", "subnet-c", statics(35)), table("rtb-s36", "subnet-d", statics(36))}));
  RouteTables store("vpc-1");
  store.setTgwList(std::vector<std::string>{"tgw-known"});
  SurveyKit::setRegion("us-east-1");
  SurveyKit::discoverRouteTables(
      ec2, vpc, nullptr, store, {},
      Json{{"route_table_tags", Json::array()}, {"enable_spoke_egress", false}});

  // Rule 3: a public table reaching the internal network keeps its flag; rule 4: one that does
  // not is copied as not controller-managed.
  ASSERT_TRUE(store.get("rtb-pubint") && store.get("rtb-pubonly"));
  EXPECT_TRUE(store.get("rtb-pubint")->ctrl_managed);
  EXPECT_FALSE(store.get("rtb-pubonly")->ctrl_managed);
  const auto& l = lines();
  EXPECT_TRUE(
      hasLine(l, "WARNING   **Alert** rtb-pubint is associated to an IGW and has RFC1918 routes"));
  EXPECT_FALSE(
      hasLine(l, "WARNING   **Alert** rtb-pubonly is associated to an IGW and has RFC1918 routes"));
  EXPECT_TRUE(hasLine(l, "INFO   rtb-pubonly (Public) has 2 static routes"));
  EXPECT_TRUE(hasLine(l, "INFO   rtb-s35 (Private) has 35 static routes"));
  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** rtb-s36 (Private) has 36 (> 35) static routes"));
}

TEST_F(SurveyKitTest, AdmissionRulesPerRoute) {
  struct Case {
    Json route;
    std::string line;  // "" when the route passes silently
  };
  std::vector<Case> cases = {
      {route("2600::/64", "GatewayId", "igw-1"),
       "WARNING   **Alert** unexpected IPv6 route detected 2600::/64 to igw-1 in rtb-1 - NOT "
       "copied"},
      {route("0.0.0.0/0", "NatGatewayId", "nat-1"),
       "INFO   EGRESS enabled - Skipped RFC routes to nat-1"},
      {route("0.0.0.0/0", "VpcPeeringConnectionId", "pcx-1"),
       "INFO   EGRESS enabled - Skipped quad zero route to pcx-1"},
      {route("0.0.0.0/0", "GatewayId", "igw-1"), ""},
      {route("10.0.0.0/8", "TransitGatewayId", "tgw-known"), ""},
      {route("100.64.1.0/24", "VpcPeeringConnectionId", "pcx-1"), ""},
      {route("10.1.0.5/16", "GatewayId", "vpce-9"),
       "WARNING   **Alert** unexpected route 10.1.0.5/16 to vpce-9 in rtb-1"},
      {route("10.1.0.5/16", "VpcPeeringConnectionId", "pcx-1"), ""},
  };
  Json yaml = {{"route_table_tags", Json::array()}, {"enable_spoke_egress", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dump());
    serveTables(Json::array({Json{{"RouteTableId", "rtb-1"},
                                  {"VpcId", "vpc-1"},
                                  {"Associations", Json::array({mainAssoc("rtb-1")})},
                                  {"Routes", Json::array({local(), c.route})}}}));
    RouteTables store("vpc-1");
    store.setTgwList(std::vector<std::string>{"tgw-known"});
    store.setExpectedCidrs(Json::array({"100.64.0.0/10"}));
    log.clear();
    SurveyKit::discoverRouteTables(ec2, vpc, nullptr, store, {}, yaml);
    std::vector<std::string> verdicts;
    for (const auto& l : lines()) {
      if (l.find("**Alert** unexpected") != std::string::npos ||
          l.find("EGRESS") != std::string::npos) {
        verdicts.push_back(l);
      }
    }
    EXPECT_EQ(verdicts,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // Every route that reaches the rules is handed to the record.
    EXPECT_EQ(store.get("rtb-1")->routes.size(), 2u);
  }
}

TEST_F(SurveyKitTest, HundredRouteTablesAreFiledUnderTheRegion) {
  for (int n : {99, 100}) {
    Json tables = Json::array();
    for (int i = 0; i < n; ++i) {
      tables.push_back(
          Json{{"RouteTableId", "rtb-" + std::to_string(i)},
               {"VpcId", "vpc-1"},
               {"Associations", Json::array({subnetAssoc("x", "subnet-" + std::to_string(i))})},
               {"Routes", Json::array({local()})}});
    }
    serveTables(tables);
    SurveyKit::vpcRouteTableALert = Json::object();
    SurveyKit::setRegion("ap-south-1");
    log.clear();
    RouteTables store("vpc-1");
    SurveyKit::discoverRouteTables(
        ec2, vpc, nullptr, store, {},
        Json{{"route_table_tags", Json::array()}, {"enable_spoke_egress", false}});
    if (n == 99) {
      EXPECT_TRUE(SurveyKit::vpcRouteTableALert.empty());
      EXPECT_TRUE(hasLine(lines(), "DEBUG   vpc-1 has 99 route table(s)"));
    } else {
      EXPECT_EQ(SurveyKit::vpcRouteTableALert, (Json{{"ap-south-1", Json::array({"vpc-1"})}}));
      EXPECT_TRUE(hasLine(lines(), "WARNING   **Alert** vpc-1 has 100 route table(s)"));
    }
  }
}

TEST_F(SurveyKitTest, SubnetsAreNamedByTheirTablesAndChecked) {
  auto& scope = core::RunScope::instance();
  scope.resetForTests();
  auto vpcLayer = std::make_shared<Json>(
      Json{{"krvn_cidr", "10.0.0.0/20"}, {"add_vpc_cidr", false}, {"krvn_cidrs", nullptr}});
  auto account = std::make_shared<Json>(Json::object());
  scope.setGlobalContext(Json{{"config", Json::object()}});
  scope.setAccountContext(account);
  scope.setVpcContext(vpcLayer);

  script->reply("DescribeSubnets",
                Json{{"Subnets",
                      Json::array({Json{{"SubnetId", "subnet-a"},
                                        {"VpcId", "vpc-1"},
                                        {"CidrBlock", "10.0.1.0/24"},
                                        {"AvailabilityZone", "us-east-1a"}},
                                   Json{{"SubnetId", "subnet-b"},
                                        {"VpcId", "vpc-1"},
                                        {"AvailabilityZone", "us-east-1b"},
                                        {"Ipv6CidrBlockAssociationSet",
                                         Json::array({Json{{"Ipv6CidrBlock", "2600:1f18::/64"}}})}},
                                   Json{{"SubnetId", "subnet-att"},
                                        {"VpcId", "vpc-1"},
                                        {"CidrBlock", "10.0.9.0/28"},
                                        {"AvailabilityZone", "us-east-1a"}}})}});
  auto store = std::make_shared<RouteTables>("vpc-1");
  auto pub = std::make_shared<RouteTable>("rtb-pub", nullptr);
  pub->add(Route(route("0.0.0.0/0", "GatewayId", "igw-1"), "igw-1"));
  store->add(pub);
  store->add(std::make_shared<RouteTable>("rtb-main", nullptr));
  store->setMainRouteTable("rtb-main");
  store->addSubnetRtbAssociation("subnet-a", "rtb-pub");
  Json regionInfo = {{"region", "us-east-1"}};
  Json yaml = {{"subnet_tags", Json::array({Json{{"Key", "team"}, {"Value", "net"}}})}};

  test::LogLines ranges("orvik.core.KrvnRangeChecker");
  for (bool discoveryOnly : {false, true}) {
    SCOPED_TRACE(discoveryOnly);
    log.clear();
    ranges.clear();
    auto subnets = SurveyKit::discoverSubnets(ec2, vpc, store, regionInfo, {"subnet-att"}, yaml,
                                              discoveryOnly);
    ASSERT_EQ(subnets->subnets.size(), 2u);
    EXPECT_EQ(subnets->subnets[0]->getResourceName(), "vpc-1-public-1");
    EXPECT_EQ(subnets->subnets[1]->getResourceName(), "vpc-1-private-1");
    std::vector<std::string> expected = {
        "INFO - Subnet import summary for vpc-1", "INFO   subnet-a us-east-1a (Public) rtb-pub",
        "WARNING   **Alert** IPv6 subnet cidr 2600:1f18::/64 detected",
        "INFO   subnet-b us-east-1b (Private) rtb-main",
        "INFO   subnet-att - tgw attachment subnet (skipped)"};
    if (discoveryOnly) expected.erase(expected.begin() + 2);
    EXPECT_EQ(lines(), expected);
    // The range check covers attachment subnets too, and is skipped in a discovery-only run.
    std::vector<std::string> overlaps;
    if (!discoveryOnly) {
      overlaps = {
          "ERROR   **Error** existing subnet cidr 10.0.1.0/24 overlaps krvn_cidr 10.0.0.0/20",
          "ERROR   **Error** existing subnet cidr 10.0.9.0/28 overlaps krvn_cidr 10.0.0.0/20"};
    }
    EXPECT_EQ(ranges.lines(), overlaps);
  }
  // A subnet whose table was not discovered is refused.
  store->setMainRouteTable("rtb-gone");
  EXPECT_THROW(SurveyKit::discoverSubnets(ec2, vpc, store, regionInfo, {}, yaml, true),
               platform::ValueError);
  scope.resetForTests();
}

TEST_F(SurveyKitTest, ZoneSuggestionRanksPrivateSubnets) {
  script->reply("DescribeAvailabilityZones",
                Json{{"AvailabilityZones",
                      Json::array({Json{{"ZoneName", "z-d"}}, Json{{"ZoneName", "z-a"}},
                                   Json{{"ZoneName", "z-c"}}, Json{{"ZoneName", "z-b"}}})}});
  RouteTables store("vpc-1");
  store.add(std::make_shared<RouteTable>("rtb-priv", nullptr));
  auto pub = std::make_shared<RouteTable>("rtb-pub", nullptr);
  pub->add(Route(route("0.0.0.0/0", "GatewayId", "igw-1"), "igw-1"));
  store.add(pub);
  store.setMainRouteTable("rtb-priv");
  store.addSubnetRtbAssociation("s-pub", "rtb-pub");
  store.addSubnetRtbAssociation("s-gone", "rtb-gone");
  auto subnets = [](const std::vector<std::pair<std::string, std::string>>& list) {
    Json out = Json::array();
    for (const auto& [id, zone] : list) {
      out.push_back(Json{{"SubnetId", id}, {"AvailabilityZone", zone}, {"VpcId", "vpc-1"}});
    }
    return Json{{"Subnets", out}};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subnets;
    std::vector<std::string> exclude;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"count first, then name",
       {{"1", "z-a"},
        {"2", "z-a"},
        {"3", "z-a"},
        {"4", "z-b"},
        {"5", "z-b"},
        {"6", "z-b"},
        {"7", "z-c"},
        {"8", "z-c"},
        {"9", "z-c"},
        {"10", "z-c"},
        {"11", "z-c"}},
       {},
       {"z-c", "z-a"}},
      {"one zone filled with the lowest other", {{"1", "z-c"}}, {}, {"z-c", "z-a"}},
      {"no private subnet",
       {{"s-pub", "z-c"}, {"s-gone", "z-d"}, {"att", "z-b"}},
       {},
       {"z-a", "z-b"}},
      {"excluded zone not counted", {{"1", "z-a"}, {"2", "z-b"}}, {"z-a"}, {"z-b"}},
      {"two excluded", {{"1", "z-c"}}, {"z-a", "z-b"}, {}},
      {"three excluded suggest none", {{"1", "z-c"}, {"2", "z-d"}}, {"z-a", "z-b", "z-e"}, {}},
      {"one excluded, no private subnet: not the excluded zone",
       {{"s-pub", "z-c"}},
       {"z-a"},
       {"z-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->reply("DescribeSubnets", subnets(c.subnets));
    EXPECT_EQ(SurveyKit::discoverAz(ec2, store, vpc, c.exclude, {"att"}), c.expected);
  }
  EXPECT_TRUE(hasLine(lines(), "INFO   no AZ has private subnet"));
  EXPECT_TRUE(hasLine(lines(), "INFO   Suggested AZ: []"));
  EXPECT_TRUE(hasLine(lines(), "INFO     z-c: 5"));
  EXPECT_EQ(SurveyKit::getAnyAzList(ec2, 9, {"z-b"}),
            (std::vector<std::string>{"z-a", "z-c", "z-d"}));
}

TEST_F(SurveyKitTest, ContainmentTests) {
  auto net = [](const char* s) { return IpNetwork::parse(s); };
  EXPECT_TRUE(SurveyKit::_is_subnet_of(net("10.1.2.0/24"), net("10.1.0.0/16")));
  EXPECT_FALSE(SurveyKit::_is_subnet_of(net("10.1.0.0/16"), net("10.1.2.0/24")));
  EXPECT_TRUE(SurveyKit::_is_subnet_of(net("10.1.0.0/16"), net("10.1.0.0/16")));
  try {
    SurveyKit::_is_subnet_of(net("10.1.0.0/16"), net("2600::/64"));
    ADD_FAILURE();
  } catch (const platform::TypeError& e) {
    EXPECT_STREQ(e.what(), "10.1.0.0/16 and 2600::/64 are not of the same version");
  }
  EXPECT_FALSE(SurveyKit::isCidrInPrefixList("no cidr", nullptr));
  EXPECT_FALSE(SurveyKit::isCidrInPrefixList("10.1.0.0/16", Json::array()));
  EXPECT_TRUE(SurveyKit::isCidrInPrefixList("10.1.0.0/16", Json::array({"0.0.0.0/0"})));
  EXPECT_TRUE(SurveyKit::isCidrInPrefixList("10.1.0.0/16", Json::array({"10.0.0.0/8", 7})));
  EXPECT_THROW(SurveyKit::isCidrInPrefixList("10.1.0.0/16", Json::array({7})), platform::TypeError);
  EXPECT_THROW(SurveyKit::isCidrInPrefixList("10.1.0.5/16", Json::array()), platform::ValueError);
}

class VpcCidr : public SurveyKitTest {
 protected:
  void serve(const std::vector<std::pair<std::string, std::string>>& blocks) {
    Json set = Json::array();
    for (const auto& [cidr, state] : blocks) {
      set.push_back(Json{{"CidrBlock", cidr}, {"CidrBlockState", Json{{"State", state}}}});
    }
    script->reply(
        "DescribeVpcs",
        Json{{"Vpcs", Json::array({Json{{"VpcId", "vpc-1"}, {"CidrBlockAssociationSet", set}}})}});
  }
  Json yaml = {{"expect_vpc_prefixes", Json::array({"10.0.0.0/8"})},
               {"allow_vpc_cidrs", Json::array({"10.0.0.0/8"})},
               {"configure_spoke_gw_hs", false},
               {"add_vpc_cidr", false},
               {"krvn_cidr", "10.0.0.0/16"},
               {"krvn_cidrs", Json::array()},
               {"cleanup_vpc_cidrs", nullptr},
               {"spoke_advertisement", nullptr}};
};

TEST_F(VpcCidr, ClassifiesAssociatedRanges) {
  serve({{"10.0.0.0/16", "associated"},
         {"10.1.0.0/24", "associated"},
         {"192.168.0.0/24", "associated"},
         {"10.2.0.0/16", "disassociated"}});
  yaml["cleanup_vpc_cidrs"] = Json::array({"10.1.0.0/16"});
  res::NetRangeCard card = SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_EQ(card.getVpcCidrs(), Json::array({"10.0.0.0/16", "10.1.0.0/24"}));
  EXPECT_EQ(card.getVpcCidrsForSnat(), Json::array({"10.0.0.0/16"}));
  EXPECT_FALSE(card.isAllCidrsInVpc());
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "INFO - Check vpc-1 for cidr limit",
          "WARNING   **Alert** vpc-1 with cidr 192.168.0.0/24 not matching expected VPC prefix",
          "INFO   vpc-1 with cidr 192.168.0.0/24 not matching accepted VPC cidr (filtered)"}));
}

TEST_F(VpcCidr, GatewayRangeRules) {
  serve({{"10.0.128.0/17", "associated"}});
  yaml["add_vpc_cidr"] = true;
  yaml["krvn_cidrs"] = Json::array({"172.16.0.0/28", "10.0.200.0/28"});
  SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "INFO - Check vpc-1 for cidr limit",
          "ERROR   **Error** add_vpc_cidr is True and krvn_cidr 10.0.0.0/16 overlaps given VPC "
          "cidr range",
          "ERROR   **Error** krvn_cidrs 172.16.0.0/28 is not within allow_vpc_cidrs range(s)",
          "ERROR   **Error** krvn_cidrs 172.16.0.0/28 is not within VPC cidr range(s)"}));
  log.clear();
  yaml["add_vpc_cidr"] = false;
  yaml["krvn_cidr"] = "10.0.128.0/17";
  yaml["krvn_cidrs"] = Json::array();
  SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_EQ(lines().size(), 1u);  // equal ranges lie inside each other
  log.clear();
  yaml.erase("krvn_cidrs");  // not read in a discovery-only run
  SurveyKit::discoverVpcCidr(ec2, vpc, yaml, true);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(VpcCidr, GatewayPairFalseRuleAndEmptyList) {
  // add_vpc_cidr false: each range of the pair must lie inside a VPC range.
  serve({{"10.0.0.0/16", "associated"}});
  yaml["krvn_cidr"] = "10.0.1.0/28,10.5.0.16/28";
  yaml["krvn_cidrs"] = Json::array({"10.5.0.16/28"});  // inside the pair: collected
  SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO - Check vpc-1 for cidr limit",
                "ERROR   **Error** add_vpc_cidr is False and krvn_cidr 10.5.0.16/28 is not "
                "within given VPC cidr range(s)"}));
  // With configure_spoke_gw_hs both ranges join the advertised list, sorted as text.
  yaml["configure_spoke_gw_hs"] = true;
  res::NetRangeCard card = SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_EQ(card.getVpcCidrs(), Json::array({"10.0.0.0/16", "10.0.1.0/28", "10.5.0.16/28"}));

  // No associated range: the EMPTY-list alert, and every krvn_cidrs entry is outside.
  log.clear();
  serve({{"10.0.0.0/16", "disassociated"}});
  yaml["configure_spoke_gw_hs"] = false;
  yaml["krvn_cidr"] = "10.0.0.0/16";
  card = SurveyKit::discoverVpcCidr(ec2, vpc, yaml, false);
  EXPECT_TRUE(card.getVpcCidrs().empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO - Check vpc-1 for cidr limit",
                "ERROR   **Error** add_vpc_cidr is False and krvn_cidr 10.0.0.0/16 is not "
                "within given VPC cidr range(s)",
                "ERROR   **Error** krvn_cidrs 10.5.0.16/28 is not within VPC cidr range(s)",
                "WARNING   **Alert** vpc-1 with EMPTY cidr list - does not have any "
                "accepted VPC cidr(s)"}));
}

TEST_F(VpcCidr, SpokeGatewayHsSubstitution) {
  serve({{"10.2.0.0/16", "associated"},
         {"10.10.0.0/16", "associated"},
         {"10.3.0.0/16", "associated"},
         {"10.4.0.0/16", "associated"},
         {"10.5.0.0/16", "associated"}});
  yaml["configure_spoke_gw_hs"] = true;
  yaml["krvn_cidr"] = "10.9.0.0/24";
  yaml["krvn_cidrs"] = Json::array();
  res::NetRangeCard card = SurveyKit::discoverVpcCidr(ec2, vpc, yaml, true);
  EXPECT_EQ(card.getVpcCidrs(), Json::array({"10.10.0.0/16", "10.2.0.0/16", "10.3.0.0/16",
                                             "10.4.0.0/16", "10.5.0.0/16", "10.9.0.0/24"}));
  EXPECT_TRUE(card.isAllCidrsInVpc());
  EXPECT_TRUE(hasLine(lines(), "WARNING   **Alert** vpc-1 has 5 (>= 5) cidr(s)"));

  yaml["spoke_advertisement"] = "10.0.0.0/16,192.168.0.0/24";
  card = SurveyKit::discoverVpcCidr(ec2, vpc, yaml, true);
  EXPECT_EQ(card.getVpcCidrs(), Json::array({"10.0.0.0/16", "192.168.0.0/24"}));
  EXPECT_FALSE(card.isAllCidrsInVpc());
}

TEST_F(SurveyKitTest, EipHeadroom) {
  struct Case {
    Json limit;
    int inUse;
    std::vector<std::string> configured;
    std::string alert;  // "" when none
  };
  std::vector<Case> cases = {
      {"5", 1, {"vpc-1", "vpc-2"}, ""},
      {"5",
       2,
       {"vpc-1", "vpc-2", "vpc-gone"},
       "  **Alert** only 3 left, require 4 EIP(s) for 2 VPC(s)"},
      {"5", 6, {"vpc-9"}, "  **Alert** only -1 left, require 0 EIP(s) for 0 VPC(s)"},
      {"many", 0, {}, "  **Alert** only 0 left, require 6 EIP(s) for 3 VPC(s)"},
  };
  std::vector<platform::aws::Vpc> vpcs = {platform::aws::Vpc(ec2, std::string("vpc-1")),
                                          platform::aws::Vpc(ec2, std::string("vpc-2")),
                                          platform::aws::Vpc(ec2, std::string("vpc-3"))};
  for (const auto& c : cases) {
    log.clear();
    script->reply("DescribeAccountAttributes",
                  Json{{"AccountAttributes",
                        Json::array({Json{{"AttributeName", "vpc-max-elastic-ips"},
                                          {"AttributeValues",
                                           Json::array({Json{{"AttributeValue", c.limit}}})}}})}});
    Json addresses = Json::array();
    for (int i = 0; i < c.inUse; ++i) addresses.push_back(Json{{"PublicIp", "1.1.1.1"}});
    script->reply("DescribeAddresses", Json{{"Addresses", addresses}});
    std::vector<Json> entries(c.configured.size(), Json::object());
    VpcMap configured;
    for (std::size_t i = 0; i < c.configured.size(); ++i)
      configured.set(c.configured[i], &entries[i]);
    SurveyKit::checkEipUsage(ec2, configured, vpcs);
    ASSERT_EQ(lines().size(), c.alert.empty() ? 4u : 5u);
    EXPECT_EQ(lines()[1].substr(0, 21), "INFO   EIP limit:    ");
    if (!c.alert.empty()) {
      EXPECT_EQ(lines()[4], "WARNING " + c.alert);
    }
  }
  EXPECT_EQ(test::formValue(script->formsOf("DescribeAccountAttributes")[0], "AttributeName.1"),
            "vpc-max-elastic-ips");
}

TEST_F(SurveyKitTest, DuplicateNameSuffix) {
  Json map = {{"web-111", 0}};
  EXPECT_EQ(SurveyKit::deduceSuffix(map, "web", "111"), 1);
  EXPECT_EQ(SurveyKit::deduceSuffix(map, "web", "111"), 2);
  EXPECT_EQ(map["web-111"], 2);
  EXPECT_EQ(SurveyKit::deduceSuffix(map, "web", "222"), "");
  EXPECT_EQ(map.size(), 1u);
  map["bad-1"] = "x";
  EXPECT_THROW(SurveyKit::deduceSuffix(map, "bad", 1), platform::TypeError);
}

TEST_F(SurveyKitTest, SpokeGatewayPresence) {
  script->reply("DescribeInstances", Json{{"Reservations", Json::array()}});
  EXPECT_FALSE(SurveyKit::discoverSpokeGw(ec2, "vpc-1"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO - Check if vpc-1 has been migrated",
                                               "INFO   no spoke gateway found"}));
  Ec2Form f = script->formsOf("DescribeInstances")[0];
  EXPECT_EQ(formValue(f, "Filter.1.Name"), "tag-key");
  EXPECT_EQ(formValue(f, "Filter.1.Value.1"), "Korvane-Created-Resource");
  EXPECT_EQ(formValue(f, "Filter.2.Value.1"), "vpc-1");

  auto instance = [](Json tags) { return Json{{"InstanceId", "i-1"}, {"Tags", std::move(tags)}}; };
  script->reply(
      "DescribeInstances",
      Json{{"Reservations",
            Json::array(
                {Json{{"Instances",
                       Json::array({instance(Json::array(
                                        {Json{{"Key", "Korvane-Created-Resource"}, {"Value", ""}},
                                         Json{{"Key", "Name"}, {"Value", "gw-1"}}})),
                                    instance(Json::array())})}}})}});
  log.clear();
  EXPECT_TRUE(SurveyKit::discoverSpokeGw(ec2, "vpc-1"));
  EXPECT_EQ(lines().back(),
            "ERROR   **Error** VPC vpc-1 already migrated, found an korvane gateway gw-1");
  script->reply("DescribeInstances",
                Json{{"Reservations",
                      Json::array({Json{{"Instances", Json::array({instance(Json::array())})}}})}});
  log.clear();
  EXPECT_TRUE(SurveyKit::discoverSpokeGw(ec2, "vpc-1"));
  EXPECT_EQ(
      lines().back(),
      "ERROR   **Error** VPC vpc-1 already migrated, found an korvane gateway with no Name tag");
}

TEST_F(SurveyKitTest, EndpointMapAndListings) {
  script->reply("DescribeVpcEndpoints",
                Json{{"VpcEndpoints", Json::array({Json{{"VpcEndpointId", "vpce-1"},
                                                        {"VpcEndpointType", "GatewayLoadBalancer"},
                                                        {"VpcId", "vpc-9"},
                                                        {"ServiceName", "com.x.glb"}}})}});
  SurveyKit::discoverEndpoint(ec2);
  EXPECT_EQ(res::Globals::getEndPointType("vpce-1"), "GatewayLoadBalancer");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO - Discover Endpoint",
                                      "INFO   vpce-1 (vpc-9/com.x.glb) GatewayLoadBalancer"}));
  script->reply("DescribeVpcEndpoints", Json{{"VpcEndpoints", Json::array()}});
  SurveyKit::discoverEndpoint(ec2);
  EXPECT_THROW(res::Globals::getEndPointType("vpce-1"), platform::KeyError);

  log.clear();
  script->reply(
      "DescribeInternetGateways",
      Json{{"InternetGateways",
            Json::array({Json{{"InternetGatewayId", "igw-1"},
                              {"Attachments",
                               Json::array({Json{{"VpcId", "vpc-1"}, {"State", "available"}}})}},
                         Json{{"InternetGatewayId", "igw-2"}}})}});
  script->reply(
      "DescribeNatGateways",
      Json{{"NatGateways",
            Json::array(
                {Json{{"NatGatewayId", "nat-1"}, {"VpcId", "vpc-1"}, {"SubnetId", "subnet-1"}}})}});
  script->reply("DescribeVpcPeeringConnections",
                Json{{"VpcPeeringConnections",
                      Json::array({Json{
                          {"VpcPeeringConnectionId", "pcx-1"},
                          {"RequesterVpcInfo",
                           Json{{"OwnerId", "111"}, {"Region", "us-east-1"}, {"VpcId", "vpc-1"}}},
                          {"AccepterVpcInfo",
                           Json{{"OwnerId", "222"}, {"Region", "eu-west-1"}, {"VpcId", "vpc-2"}}},
                          {"Status", Json{{"Code", "active"}, {"Message", "Active"}}}}})}});
  SurveyKit::discoverTgw(ec2);
  SurveyKit::discoverVgw(ec2);
  SurveyKit::discoverIgw(ec2);
  SurveyKit::discoverNatGw(ec2);
  SurveyKit::discoverPeering(ec2);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO - Discover TGW", "INFO   no TGW found", "INFO - Discover VGW",
                         "INFO   no VGW found", "INFO - Discover IGW", "INFO   igw-1 in vpc-1",
                         "INFO   igw-2 not attached", "INFO - Discover NAT gateway",
                         "INFO   nat-1 in vpc-1/subnet-1", "INFO - Discover Peering",
                         "INFO   111/us-east-1/vpc-1 222/eu-west-1/vpc-2 Active"}));
}

TEST_F(SurveyKitTest, VpnConnections) {
  script->reply("DescribeVpnGateways",
                Json{{"VpnGateways", Json::array({Json{{"VpnGatewayId", "vgw-1"}},
                                                  Json{{"VpnGatewayId", "vgw-2"}}})}});
  script->on("DescribeVpnConnections", [](const Ec2Form& f) {
    if (formValue(f, "Filter.1.Value.1") == "vgw-1") return Json{{"VpnConnections", Json::array()}};
    return Json{{"VpnConnections",
                 Json::array({Json{{"VpnConnectionId", "vpn-1"}, {"State", "deleted"}}})}};
  });
  SurveyKit::checkVpnConnection(ec2, vpc);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO - Check VPN connection in vpc-1",
                         "WARNING   **Alert** vpn-1 associated with vgw-2 attached to vpc-1"}));
  script->reply("DescribeVpnGateways", Json{{"VpnGateways", Json::array()}});
  log.clear();
  SurveyKit::checkVpnConnection(ec2, vpc);
  EXPECT_EQ(lines().back(), "INFO   no vpn connection found");
}

TEST_F(SurveyKitTest, VpcChecks) {
  script->reply(
      "DescribeInternetGateways",
      Json{{"InternetGateways",
            Json::array({Json{{"InternetGatewayId", "igw-7"}, {"Tags", Json::array()}}})}});
  auto igw = SurveyKit::checkVpcForIgw(ec2, vpc);
  ASSERT_TRUE(igw);
  EXPECT_EQ(igw->igwId, "igw-7");
  EXPECT_EQ(formValue(script->formsOf("DescribeInternetGateways")[0], "Filter.1.Name"),
            "attachment.vpc-id");
  script->reply("DescribeInternetGateways", Json::object());
  EXPECT_FALSE(SurveyKit::checkVpcForIgw(ec2, vpc));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO - Check vpc-1 for IGW", "INFO   vpc-1 has igw-7",
                         "INFO - Check vpc-1 for IGW", "WARNING   **Alert** vpc-1 has no IGW"}));

  log.clear();
  script->reply("DescribeAvailabilityZones",
                Json{{"AvailabilityZones", Json::array({Json{{"ZoneName", "us-east-1a"}},
                                                        Json{{"ZoneName", "us-east-1b"}}})}});
  EXPECT_EQ(SurveyKit::checkAz(ec2, "us-east-1", Json::array({"a", "z", "a"})),
            (std::vector<std::string>{"us-east-1a", "us-east-1a"}));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO - Check if az ['a', 'z', 'a'] exists in us-east-1",
                                      "INFO   found us-east-1a",
                                      "ERROR   **Alert** us-east-1z is not available in us-east-1",
                                      "INFO   found us-east-1a"}));

  log.clear();
  script->on("DescribeVpcPeeringConnections", [](const Ec2Form& f) {
    bool accepted = formValue(f, "Filter.1.Name") == "accepter-vpc-info.vpc-id";
    Json side = {{"VpcId", "vpc-peer"}, {"OwnerId", "999"}};
    if (accepted) {
      side["CidrBlockSet"] =
          Json::array({Json{{"CidrBlock", "10.5.0.0/16"}}, Json{{"CidrBlock", "10.6.0.0/16"}}});
      return Json{{"VpcPeeringConnections",
                   Json::array({Json{{"VpcPeeringConnectionId", "pcx-a"},
                                     {"Status", Json{{"Code", "pending-acceptance"}}},
                                     {"RequesterVpcInfo", side},
                                     {"AccepterVpcInfo", Json{{"VpcId", "vpc-1"}}}},
                                Json{{"VpcPeeringConnectionId", "pcx-d"},
                                     {"Status", Json{{"Code", "deleted"}}},
                                     {"RequesterVpcInfo", side},
                                     {"AccepterVpcInfo", Json{{"VpcId", "vpc-1"}}}}})}};
    }
    return Json{{"VpcPeeringConnections",
                 Json::array({Json{{"VpcPeeringConnectionId", "pcx-r"},
                                   {"Status", Json{{"Code", "active"}}},
                                   {"AccepterVpcInfo", side},
                                   {"RequesterVpcInfo", Json{{"VpcId", "vpc-1"}}}}})}};
  });
  SurveyKit::checkVpcForPeerings(vpc);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO - Check vpc-1 for peerings",
                "WARNING   **Alert** pcx-a - vpc-peer - 999 - ['10.5.0.0/16', '10.6.0.0/16']",
                "WARNING   **Alert** pcx-r - vpc-peer - 999 - []"}));
}

TEST_F(SurveyKitTest, EniInAttachmentSubnets) {
  SurveyKit::discoverEniInSubnets(vpc, {});
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(script->calls.empty());
  script->reply(
      "DescribeSubnets",
      Json{{"Subnets", Json::array({Json{{"SubnetId", "subnet-b"}, {"VpcId", "vpc-1"}},
                                    Json{{"SubnetId", "subnet-a"}, {"VpcId", "vpc-1"}}})}});
  script->on("DescribeNetworkInterfaces", [](const Ec2Form& f) {
    Json enis = Json::array();
    if (formValue(f, "Filter.1.Value.1") == "subnet-a") {
      enis.push_back(Json{{"NetworkInterfaceId", "eni-tgw"}, {"InterfaceType", "transit_gateway"}});
      enis.push_back(Json{{"NetworkInterfaceId", "eni-1"}, {"InterfaceType", "interface"}});
      enis.push_back(Json{{"NetworkInterfaceId", "eni-2"}});
    }
    return Json{{"NetworkInterfaces", enis}};
  });
  SurveyKit::discoverEniInSubnets(vpc, {"subnet-a", "subnet-b"});
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO - Discover non-TGW ENI in TGW attachment subnet(s) ['subnet-a', "
                         "'subnet-b'] for vpc-1",
                         "WARNING   **Alert** non-TGW ENI found in subnet-a: eni-1",
                         "WARNING   **Alert** non-TGW ENI found in subnet-a: eni-2"}));
}

class SpokeSubnets : public SurveyKitTest {
 protected:
  void SetUp() override {
    script->on("DescribeSubnets", [](const Ec2Form& f) {
      std::string cidr = formValue(f, "Filter.1.Value.1");
      Json out = Json::array();
      if (cidr == "10.1.0.0/28") out.push_back(Json{{"SubnetId", "subnet-s1"}, {"VpcId", "vpc-1"}});
      if (cidr == "10.1.0.16/28")
        out.push_back(Json{{"SubnetId", "subnet-s2"}, {"VpcId", "vpc-1"}});
      return Json{{"Subnets", out}};
    });
  }
  void tables(Json list) {
    script->on("DescribeRouteTables", [list](const Ec2Form& f) {
      if (formValue(f, "Filter.1.Name") != "association.subnet-id")
        return Json{{"RouteTables", list}};
      std::string subnet = formValue(f, "Filter.1.Value.1");
      Json out = Json::array();
      for (const auto& t : list) {
        for (const auto& a : t["Associations"]) {
          if (a.value("SubnetId", "") == subnet) {
            out.push_back(t);
            break;
          }
        }
      }
      return Json{{"RouteTables", out}};
    });
  }
  Json yaml = {{"krvn_cidr", "10.1.0.0/28,10.1.0.16/28"}, {"tvo", "false"}};
};

TEST_F(SpokeSubnets, FindsSharedSpokeTable) {
  tables(
      Json::array({Json{{"RouteTableId", "rtb-main"},
                        {"VpcId", "vpc-1"},
                        {"Associations", Json::array({mainAssoc("rtb-main")})}},
                   Json{{"RouteTableId", "rtb-spoke"},
                        {"VpcId", "vpc-1"},
                        {"Associations", Json::array({subnetAssoc("rtb-spoke", "subnet-s1"),
                                                      subnetAssoc("rtb-spoke", "subnet-s2")})}}}));
  // Blanks around a range are no part of it.
  for (const char* pair :
       {"10.1.0.0/28,10.1.0.16/28", "10.1.0.0/28, 10.1.0.16/28", " 10.1.0.0/28 ,\t10.1.0.16/28 "}) {
    SCOPED_TRACE(pair);
    log.clear();
    yaml["krvn_cidr"] = pair;
    auto [subnets, rtbs] = SurveyKit::discoverSpokeSubnetRoutetable(ec2, vpc, yaml);
    EXPECT_EQ(subnets, (std::vector<std::string>{"subnet-s1", "subnet-s2"}));
    EXPECT_EQ(rtbs, (std::vector<std::string>{"rtb-spoke"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO - Spoke subnet -> routetable identified",
                                                 "INFO   subnet-s1 -> rtb-spoke ",
                                                 "INFO   subnet-s2 -> rtb-spoke "}));
  }
  // One range, tvo on, or no gateway range at all: the check does not apply.
  for (Json other : {Json{{"krvn_cidr", "10.1.0.0/28"}, {"tvo", "false"}},
                     Json{{"krvn_cidr", "10.1.0.0/28,10.1.0.16/28"}, {"tvo", "true"}},
                     Json{{"krvn_cidr", nullptr}, {"tvo", "false"}}, Json{{"tvo", "false"}}}) {
    auto result = SurveyKit::discoverSpokeSubnetRoutetable(ec2, vpc, other);
    EXPECT_TRUE(result.first.empty());
    EXPECT_TRUE(result.second.empty());
  }
  // More than a pair (a trailing comma makes a third, empty part) is no gateway range.
  for (const char* more : {"10.1.0.0/28,10.1.0.16/28,", "10.1.0.0/28,10.1.0.16/28,10.1.0.32/28"}) {
    EXPECT_THROW(SurveyKit::discoverSpokeSubnetRoutetable(
                     ec2, vpc, Json{{"krvn_cidr", more}, {"tvo", "false"}}),
                 platform::ValueError)
        << more;
  }
}

TEST_F(SpokeSubnets, BrokenRulesEndTheRunWithStatusOne) {
  struct Case {
    const char* name;
    Json associations;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"spoke subnet without its own table",
       Json::array({subnetAssoc("rtb-spoke", "subnet-s1")}),
       "ERROR   **Error subnet-s2 not associated with any vpc-1 RouteTable"},
      {"spoke table shared with another subnet",
       Json::array({subnetAssoc("rtb-spoke", "subnet-s1"), subnetAssoc("rtb-spoke", "subnet-s2"),
                    subnetAssoc("rtb-spoke", "subnet-app")}),
       "ERROR   **Error non spoke gateway subnet subnet-app is associated with spoke routetable "
       "rtb-spoke"},
      {"spoke table is the main table",
       Json::array({subnetAssoc("rtb-spoke", "subnet-s1"), subnetAssoc("rtb-spoke", "subnet-s2"),
                    mainAssoc("rtb-spoke")}),
       "ERROR   **Error** spoke routetable rtb-spoke is the main routetable of vpc-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    tables(Json::array({Json{{"RouteTableId", "rtb-spoke"},
                             {"VpcId", "vpc-1"},
                             {"Associations", c.associations}}}));
    try {
      SurveyKit::discoverSpokeSubnetRoutetable(ec2, vpc, yaml);
      ADD_FAILURE() << "the run goes on";
    } catch (const platform::sys::Exit& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(lines().back(), c.error);
  }

  // A range of the pair that matches no subnet: an error line, and the check goes on.
  log.clear();
  yaml["krvn_cidr"] = "10.1.0.0/28,10.1.0.32/28";
  tables(
      Json::array({Json{{"RouteTableId", "rtb-spoke"},
                        {"VpcId", "vpc-1"},
                        {"Associations", Json::array({subnetAssoc("rtb-spoke", "subnet-s1")})}}}));
  auto result = SurveyKit::discoverSpokeSubnetRoutetable(ec2, vpc, yaml);
  EXPECT_EQ(result.second, (std::vector<std::string>{"rtb-spoke"}));
  EXPECT_TRUE(hasLine(lines(), "ERROR    **Error subnet not found with 10.1.0.32/28"));
}

}  // namespace
}  // namespace orvik::surveykit_test
