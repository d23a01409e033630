// The reading both reverts make of the routes toward peerings that stood at a switch (or that
// discovery saw), against a scripted EC2: whose a gone route is, what the far side of a peering
// shows, what the cloud cannot tell, the hand commands and their bound, and its cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/pairkit.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/support/ec2_reply.h"
#include "tests/support/log_support.h"
#include "tests/support/sys_support.h"

namespace orvik::pairkit_reading_test {
namespace {

using platform::Json;
using Route = PairKit::SeenRoute;

const std::string kAcc = "111111111111";

// Two peered VPCs of one account, vpc-a (10.0.0.0/16) and vpc-b (10.1.0.0/16), joined by
// pcx-1; vpc-c is no side of it. Each table's routes, the peerings' states and the refusals are
// the test's to set.
class Reading : public ::testing::Test {
 protected:
  void SetUp() override {
    script->on("DescribeRouteTables", [this](const test::Ec2Form& form) {
      Json listed = Json::array();
      const std::string id = test::formValue(form, "RouteTableId.1");
      const std::string vpc = test::formValue(form, "Filter.1.Value.1");
      if (!vpc.empty() && vpc == unanswered) throw platform::http::TransportError("no answer");
      for (const auto& [table, t] : tables.items())
        if (table == id || t["VpcId"] == vpc) listed.push_back(t);
      return Json{{"RouteTables", listed}};
    });
    script->on("DescribeVpcPeeringConnections", [this](const test::Ec2Form& form) {
      auto side = [](const std::string& vpc, const std::string& cidr) {
        return Json{
            {"VpcId", vpc}, {"OwnerId", kAcc}, {"Region", "us-east-1"}, {"CidrBlock", cidr}};
      };
      // pcx-1 joins vpc-a and vpc-b; pcx-9, of the account too, two VPCs of no test.
      const Json all = {{{"VpcPeeringConnectionId", "pcx-1"},
                         {"Status", {{"Code", peeringState}}},
                         {"AccepterVpcInfo", side("vpc-b", "10.1.0.0/16")},
                         {"RequesterVpcInfo", side("vpc-a", "10.0.0.0/16")}},
                        {{"VpcPeeringConnectionId", "pcx-9"},
                         {"Status", {{"Code", "active"}}},
                         {"AccepterVpcInfo", side("vpc-x", "10.8.0.0/16")},
                         {"RequesterVpcInfo", side("vpc-y", "10.9.0.0/16")}}};
      const std::string id = test::formValue(form, "VpcPeeringConnectionId.1");
      Json listed = Json::array();
      for (const Json& p : all)
        if (id.empty() || p["VpcPeeringConnectionId"] == id) listed.push_back(p);
      return Json{{"VpcPeeringConnections", listed}};
    });
    table("rtb-a", "vpc-a");
    table("rtb-b", "vpc-b");
    table("rtb-c", "vpc-c");
  }
  void table(const std::string& id, const std::string& vpc) {
    tables[id] = {{"RouteTableId", id}, {"VpcId", vpc}, {"Routes", Json::array()}};
  }
  void route(const std::string& table, const std::string& destination,
             const std::string& pcx = "pcx-1") {
    tables[table]["Routes"].push_back(
        {{"DestinationCidrBlock", destination}, {"VpcPeeringConnectionId", pcx}});
  }
  PairKit::GoneNow read(const PairKit::Stood& stood,
                        const std::vector<PairKit::OtherRecord>& others = {}) {
    return PairKit::goneNow(
        stood, [others] { return others; },
        [this](const std::string&, const std::string&) -> platform::aws::Client& { return client; },
        [](const std::string& acc) { return "arn:aws:iam::" + acc + ":role/app"; });
  }
  static Route at(const std::string& vpc, const std::string& table, const std::string& dest,
                  const std::string& pcx = "pcx-1") {
    return {kAcc, "us-east-1", vpc, table, dest, pcx, ""};
  }

  std::shared_ptr<test::Ec2Script> script = std::make_shared<test::Ec2Script>();
  platform::aws::Client client = test::ec2ScriptClient(script);
  Json tables = Json::object();
  std::string peeringState = "active";
  std::string unanswered;  // the VPC whose tables get no answer
};

// A peering-route record of another file, whose step was vpc-b's, holding rtb-b's route toward
// pcx-1.
PairKit::OtherRecord otherFiles() {
  const Json routes = {{"route_1", {{"destination", "10.0.0.0/16"}, {"target", "pcx-1"}}}};
  return {"/w/a.yaml",
          "orvik.purge_link_paths --revert --yaml_file /w/a.yaml",
          {{kAcc + "_pcx-1",
            {{"pcxId", "pcx-1"},
             {"localAccountId", kAcc},
             {"localVpcId", "vpc-b"},
             {"localRegion", "us-east-1"},
             {"remoteAccountId", kAcc},
             {"remoteVpcId", "vpc-a"},
             {"remoteRegion", "us-east-1"},
             {"localRouteTables", {{"route_tables_vpc-b", {{"org_rtb-b", {{"routes", routes}}}}}}},
             {"remoteRouteTables", Json::object()}}}},
          ""};
}

// Whose each route that stood is, by what the cloud shows of it now: a route in its table, one
// gone (this run's), one gone that another record holds, one a planted file names in a table of a
// VPC the peering does not join, one whose peering is no longer active; where the file names
// vpc-a only, vpc-b standing switched (a subnet on a table tagged Org_RT) makes every gone route
// toward the peering that migration's step, with or without a record of it; vpc-b not switched
// leaves them this run's, and one whose state gets no answer leaves them untold. In one order:
// another file's record before this trial's own (`mine`), which comes before the far side; an
// entry of this file's own VPC in a record elsewhere is this file's, never another run's.
TEST_F(Reading, AGoneRouteIsThisRunsOnlyWhereNoOtherRecordHoldsIt) {
  struct Case {
    const char* name;
    std::vector<Route> stood;
    std::string state;
    bool heldElsewhere;
    std::vector<std::string> gone, held;
    std::set<std::string> named = {};
    bool bSwitched = false, bUnread = false;
    std::vector<std::string> migrated = {};
    std::string line = "";
    bool mine = false;      // this trial's own record holds both routes
    bool ownEntry = false;  // the record elsewhere is an entry of vpc-a, this file's
  };
  const Route a = at("vpc-a", "rtb-a", "10.1.0.0/16"), b = at("vpc-b", "rtb-b", "10.0.0.0/16"),
              planted = at("vpc-c", "rtb-c", "0.0.0.0/0");
  const std::string heldLine =
      "**Alert** 10.0.0.0/16 to pcx-1 in rtb-b of vpc-b is gone from its table: removed by "
      "/w/a.yaml's peering-route step; it stays as that migration left it. Its revert "
      "(orvik.purge_link_paths --revert --yaml_file /w/a.yaml) undoes that migration's step: run "
      "it only where that migration is rolled back too";
  const std::string migratedLine =
      "**Alert** 10.1.0.0/16 to pcx-1 in rtb-a of vpc-a, 10.0.0.0/16 to pcx-1 in rtb-b of vpc-b "
      "are gone from their tables: vpc-b (account " +
      kAcc +
      "), the far side of pcx-1, stands switched by a migration this YAML file does not name, "
      "whose peering-route step removes the routes toward it on both sides; they stay as that "
      "migration left them";
  for (const Case& c : {
           Case{"both gone", {a, b}, "active", false, {"rtb-a", "rtb-b"}, {}},
           Case{"b held by a's record",
                {a, b},
                "active",
                true,
                {"rtb-a"},
                {"rtb-b"},
                {},
                false,
                false,
                {},
                heldLine},
           Case{"a VPC the peering does not join", {planted}, "active", false, {}, {}},
           Case{"the peering deleted", {a, b}, "deleted", false, {}, {}},
           Case{"the far side switched by another migration",
                {a, b},
                "active",
                false,
                {},
                {},
                {"vpc-a"},
                true,
                false,
                {"rtb-a", "rtb-b"},
                migratedLine},
           Case{"... whose record is found",
                {a, b},
                "active",
                true,
                {},
                {},
                {"vpc-a"},
                true,
                false,
                {"rtb-a", "rtb-b"},
                migratedLine + ". Its revert (orvik.purge_link_paths --revert --yaml_file "
                               "/w/a.yaml) undoes that migration's step: run it only where that "
                               "migration is rolled back too"},
           Case{"the far side switched by none",
                {a, b},
                "active",
                false,
                {"rtb-a", "rtb-b"},
                {},
                {"vpc-a"}},
           Case{"the far side's state unread",
                {a, b},
                "active",
                false,
                {},
                {},
                {"vpc-a"},
                false,
                true},
           Case{"this trial's own record, the far side switched",
                {a, b},
                "active",
                false,
                {"rtb-a", "rtb-b"},
                {},
                {"vpc-a"},
                true,
                false,
                {},
                "",
                true},
           Case{"another file's record before this trial's own",
                {a, b},
                "active",
                true,
                {"rtb-a"},
                {"rtb-b"},
                {"vpc-a"},
                false,
                false,
                {},
                heldLine,
                true},
           Case{"an entry of this file's VPC elsewhere",
                {a, b},
                "active",
                true,
                {"rtb-a", "rtb-b"},
                {},
                {"vpc-a"},
                false,
                false,
                {},
                "",
                false,
                true},
       }) {
    SCOPED_TRACE(c.name);
    peeringState = c.state;
    table("rtb-r", c.bSwitched ? "vpc-b" : "vpc-r");
    tables["rtb-r"]["Tags"] = {{{"Key", "Org_RT"}, {"Value", "org_rtb-b"}}};
    tables["rtb-r"]["Associations"] = {{{"SubnetId", "subnet-b"}}};
    unanswered = c.bUnread ? "vpc-b" : "";
    PairKit::Stood stood;
    stood.routes = c.stood;
    stood.vpcs = {"vpc-a", "vpc-b", "vpc-c"};
    stood.named = c.named;
    if (c.mine) stood.mine = {"rtb-a 10.1.0.0/16 pcx-1", "rtb-b 10.0.0.0/16 pcx-1"};
    PairKit::OtherRecord other = otherFiles();
    if (c.ownEntry) {
      Json& entry = other.record.begin().value();
      std::swap(entry["localVpcId"], entry["remoteVpcId"]);
      std::swap(entry["localRouteTables"], entry["remoteRouteTables"]);
    }
    const PairKit::GoneNow now =
        read(stood, c.heldElsewhere ? std::vector{other} : std::vector<PairKit::OtherRecord>{});
    std::vector<std::string> gone, held, migrated;
    for (const Route& r : now.gone) gone.push_back(r.table);
    for (const auto& h : now.held)
      for (const Route& r : h.routes) held.push_back(r.table);
    for (const auto& m : now.migrated)
      for (const Route& r : m.routes) migrated.push_back(r.table);
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(migrated, c.migrated);
    EXPECT_EQ(now.untold.empty(), !c.bUnread);
    if (c.bUnread)
      EXPECT_NE(now.untold[0].find("whether vpc-b (account " + kAcc +
                                   "), the far side of pcx-1, stands switched by another "
                                   "migration: no answer"),
                std::string::npos)
          << now.untold[0];
    const std::vector<std::string> lines = PairKit::heldLines(now, kAcc);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
  }
  unanswered.clear();
  tables.erase("rtb-r");
  // A record of another run that cannot be read may hold any route gone: none is this run's, and
  // the record is named.
  {
    peeringState = "active";
    PairKit::Stood stood;
    stood.routes = {a};
    stood.vpcs = {"vpc-a", "vpc-b"};
    const PairKit::GoneNow now =
        read(stood, {{"/w/acct/tmp/tmp-b/peer-route-revert.json", "", Json(), "no JSON object"}});
    EXPECT_TRUE(now.gone.empty());
    ASSERT_EQ(now.untold.size(), 1u);
    EXPECT_NE(now.untold[0].find("/w/acct/tmp/tmp-b/peer-route-revert.json, a peering-route "
                                 "record of another run, cannot be told: it cannot be read (no "
                                 "JSON object)"),
              std::string::npos)
        << now.untold[0];
  }
  // A route back in its table is no one's.
  route("rtb-a", "10.1.0.0/16");
  PairKit::Stood stood;
  stood.routes = {at("vpc-a", "rtb-a", "10.1.0.0/16")};
  stood.vpcs = {"vpc-a", "vpc-b"};
  EXPECT_TRUE(read(stood).gone.empty());
}

// What the cloud refuses is named with the action and the role to grant, and nothing of it counts
// as gone; a far side that no record or file tells is read, and where it holds no route toward
// the peering it is named with the near side's ranges.
TEST_F(Reading, RefusalsNameTheGrantAndAnUntoldFarSideIsRead) {
  PairKit::Stood stood;
  stood.routes = {at("vpc-a", "rtb-a", "10.1.0.0/16")};
  stood.vpcs = {"vpc-a"};
  PairKit::GoneNow now = read(stood);
  ASSERT_EQ(now.gone.size(), 1u);
  ASSERT_EQ(now.far.size(), 1u);
  EXPECT_EQ(now.far[0].side.vpc, "vpc-b");
  EXPECT_EQ(now.far[0].tables, std::vector<std::string>{"rtb-b"});
  EXPECT_EQ(now.far[0].likely, std::vector<std::string>{"10.0.0.0/16"});
  EXPECT_NE(PairKit::goneText(now, kAcc).find("vpc-b (account " + kAcc +
                                              ", us-east-1), the far side of pcx-1, holds no route "
                                              "toward it in its route tables (rtb-b)"),
            std::string::npos);
  // The far side that holds a route toward the peering is not named.
  route("rtb-b", "10.0.0.0/16");
  EXPECT_TRUE(read(stood).far.empty());

  script->fail("DescribeVpcPeeringConnections", "UnauthorizedOperation", "not (rm -f x)");
  now = read(stood);
  EXPECT_TRUE(now.gone.empty());
  ASSERT_EQ(now.untold.size(), 1u);
  EXPECT_NE(now.untold[0].find("grant the action ec2:DescribeVpcPeeringConnections to the role "
                               "arn:aws:iam::" +
                               kAcc + ":role/app"),
            std::string::npos)
      << now.untold[0];
  EXPECT_EQ(now.untold[0].find("(rm"), std::string::npos) << now.untold[0];
  script->fail("DescribeRouteTables", "UnauthorizedOperation", "no");
  now = read(stood);
  ASSERT_FALSE(now.untold.empty());
  EXPECT_NE(now.untold[0].find("route table rtb-a of vpc-a (account " + kAcc +
                               "): An error occurred \\x28UnauthorizedOperation\\x29"),
            std::string::npos)
      << now.untold[0];
  EXPECT_NE(now.untold[0].find("grant the action ec2:DescribeRouteTables"), std::string::npos);
}

// The switch record tells both sides, every destination kind, and which far sides it read; an
// earlier version's record (no section) and a VPC the section lacks are read from discovery's
// files, a planted one's routes included as written.
TEST_F(Reading, StoodTakesTheSwitchRecordElseDiscoverysFiles) {
  testsupport::TempDir dir;
  dir.write("aws-us-east-1-vpc-b.auto.tfvars",
            "route_tables_vpc-b = {\n  org_rtb-b = {\n    routes = {\n      r1 = {\n"
            "        destination = \"10.0.0.0/16\"\n        target = \"pcx-1\"\n"
            "        target_type = \"vpc_peering_connection_id\"\n      }\n    }\n  }\n}\n");
  const Json section = {
      {kAcc + "-us-east-1-vpc-a",
       {{"routes",
         {{{"account", kAcc},
           {"region", "us-east-1"},
           {"vpc", "vpc-a"},
           {"table", "rtb-a"},
           {"destination", "2600:1f18::/56"},
           {"peering", "pcx-1"}},
          {{"account", kAcc},
           {"region", "us-east-1"},
           {"vpc", "vpc-a"},
           {"table", "rtb-a"},
           {"destination", "pl-0123abcd"},
           {"peering", "pcx-1"}}}},
        {"sides",
         {{{"account", kAcc}, {"region", "us-east-1"}, {"vpc", "vpc-b"}, {"peering", "pcx-1"}}}},
        {"unread", Json::array()}}}};
  const std::vector<std::pair<std::string, std::string>> vpcs = {{"us-east-1", "vpc-a"},
                                                                 {"us-east-1", "vpc-b"}};
  const PairKit::Stood recorded = PairKit::stood(dir.path(), kAcc, vpcs, section);
  ASSERT_EQ(recorded.routes.size(), 3u);
  EXPECT_TRUE(recorded.knows("vpc-b", "pcx-1"));
  EXPECT_EQ(PairKit::handCommand(recorded.routes[0]),
            "aws ec2 create-route --region us-east-1 --route-table-id rtb-a "
            "--destination-ipv6-cidr-block 2600:1f18::/56 --vpc-peering-connection-id pcx-1");
  EXPECT_EQ(PairKit::handCommand(recorded.routes[1]),
            "aws ec2 create-route --region us-east-1 --route-table-id rtb-a "
            "--destination-prefix-list-id pl-0123abcd --vpc-peering-connection-id pcx-1");
  const PairKit::Stood earlier = PairKit::stood(dir.path(), kAcc, vpcs, Json());
  ASSERT_EQ(earlier.routes.size(), 1u);
  EXPECT_EQ(earlier.routes[0].table, "rtb-b");
  EXPECT_FALSE(earlier.knows("vpc-a", "pcx-1"));
}

// The switch keeps, before its first change, the routes toward each active peering of its VPC on
// both sides, every destination kind, and the far sides it read; a far side that gets no answer
// is kept as unread (nothing stops), and a reading then knows nothing of it.
TEST_F(Reading, TheSwitchKeepsBothSidesAndWhatItCouldNotRead) {
  route("rtb-a", "10.1.0.0/16");
  tables["rtb-a"]["Routes"].push_back(
      {{"DestinationIpv6CidrBlock", "2600:1f18::/56"}, {"VpcPeeringConnectionId", "pcx-1"}});
  route("rtb-a", "10.7.0.0/16", "pcx-7");  // no active peering of vpc-a: not kept
  route("rtb-b", "10.0.0.0/16");
  const PairKit::AccountClient far =
      [this](const std::string&, const std::string&) -> platform::aws::Client& { return client; };
  Json kept = PairKit::routesAtSwitch(client, kAcc, "vpc-a", far);
  std::vector<std::string> routes;
  for (const Json& r : kept["routes"])
    routes.push_back(r["table"].get<std::string>() + " " + r["destination"].get<std::string>());
  EXPECT_EQ(routes, (std::vector<std::string>{"rtb-a 10.1.0.0/16", "rtb-a 2600:1f18::/56",
                                              "rtb-b 10.0.0.0/16"}));
  EXPECT_EQ(kept["sides"].size(), 1u);
  EXPECT_TRUE(kept["unread"].empty());
  const Json key = kAcc + "-us-east-1-vpc-a";
  EXPECT_TRUE(PairKit::stood("/nonexistent", kAcc, {{"us-east-1", "vpc-a"}}, {{key, kept}})
                  .knows("vpc-b", "pcx-1"));

  unanswered = "vpc-b";
  kept = PairKit::routesAtSwitch(client, kAcc, "vpc-a", far);
  EXPECT_EQ(kept["routes"].size(), 2u);
  ASSERT_EQ(kept["unread"].size(), 1u);
  EXPECT_EQ(kept["unread"][0]["vpc"], "vpc-b");
  EXPECT_EQ(kept["unread"][0]["peering"], "pcx-1");
  EXPECT_FALSE(PairKit::stood("/nonexistent", kAcc, {{"us-east-1", "vpc-a"}}, {{key, kept}})
                   .knows("vpc-b", "pcx-1"));
}

// A switch record's section read as the switch writes it, never further: a route of a VPC other
// than the switched one and its peering's far side, one toward a peering not of that VPC, an
// account id that is none, a far side in an account neither the file nor the peering names, an
// entry not of the section's form. Each is passed over, named once in an Alert naming the record
// (values escaped), no request goes to an account the file and the peering do not name, and no
// command is given for it. A route the record places in vpc-a but whose table is vpc-c's is
// passed over by the cloud's answer.
TEST_F(Reading, ASwitchRecordsSectionIsReadAsTheSwitchWritesIt) {
  auto routeOf = [](const std::string& acc, const std::string& region, const std::string& vpc,
                    const std::string& table, const std::string& dest, const std::string& pcx) {
    return Json{{"account", acc}, {"region", region},    {"vpc", vpc},
                {"table", table}, {"destination", dest}, {"peering", pcx}};
  };
  auto sideOf = [](const std::string& acc, const std::string& region, const std::string& vpc) {
    return Json{{"account", acc}, {"region", region}, {"vpc", vpc}, {"peering", "pcx-1"}};
  };
  const std::string forged = "$(touch /tmp/x)\a";
  struct Case {
    const char* name;
    Json routes, sides;  // beside the entry's own
    std::string alert;   // "" for none
    bool whole = false;  // the entry itself is not of the section's form
  };
  table("rtb-d", "vpc-d");
  for (const Case& c : {
           Case{"a table of a VPC outside both",
                Json::array({routeOf(kAcc, "us-east-1", "vpc-c", "rtb-c", "0.0.0.0/0", "pcx-1")}),
                Json::array(),
                "(in neither vpc-a of account " + kAcc +
                    " in us-east-1 nor a far side of pcx-1 the entry says it read)"},
           Case{"vpc-c's table named as vpc-a's",
                Json::array({routeOf(kAcc, "us-east-1", "vpc-a", "rtb-c", "0.0.0.0/0", "pcx-1")}),
                Json::array(), ""},
           Case{"a peering not of vpc-a",
                Json::array({routeOf(kAcc, "us-east-1", "vpc-a", "rtb-a", "10.8.0.0/16", "pcx-9")}),
                Json::array(), "toward a peering the entry does not name for vpc-a"},
           Case{"an account id that is none",
                Json::array(
                    {routeOf(forged, "us-east-1", "vpc-b", "rtb-b", "10.9.0.0/16", "pcx-1")}),
                Json::array({sideOf(forged, "us-east-1", "vpc-b")}), "not of the forms AWS gives"},
           Case{"an account neither the file nor the peering names",
                Json::array({routeOf("222222222222", "us-west-2", "vpc-d", "rtb-d", "10.0.0.0/16",
                                     "pcx-1")}),
                Json::array({sideOf("222222222222", "us-west-2", "vpc-d")}),
                "of an account neither the YAML file nor pcx-1 names"},
           Case{"an entry not of the section's form", Json::array(), Json::array(),
                "it is not of the form the switch writes: read as with no entry", true},
       }) {
    SCOPED_TRACE(c.name);
    Json entry = {
        {"routes",
         Json::array({routeOf(kAcc, "us-east-1", "vpc-a", "rtb-a", "10.1.0.0/16", "pcx-1"),
                      routeOf(kAcc, "us-east-1", "vpc-b", "rtb-b", "10.0.0.0/16", "pcx-1")})},
        {"sides", Json::array({sideOf(kAcc, "us-east-1", "vpc-b")})},
        {"unread", Json::array()}};
    for (const Json& r : c.routes) entry["routes"].push_back(r);
    for (const Json& side : c.sides) entry["sides"].push_back(side);
    if (c.whole) entry["routes"] = "rtb-a";
    std::set<std::string> asked;
    const PairKit::AccountClient client = [&](const std::string& acc,
                                              const std::string&) -> platform::aws::Client& {
      asked.insert(acc);
      return this->client;
    };
    auto alerts = std::make_shared<test::CaptureHandler>();
    platform::log::getLogger("orvik.pairkit").addHandler(alerts);
    const PairKit::Stood stood = PairKit::stood(
        "/nonexistent", kAcc, {{"us-east-1", "vpc-a"}}, {{kAcc + "-us-east-1-vpc-a", entry}},
        "/w/acct/tmp/revert.json", {kAcc}, PairKit::sidesSeenBy(client, kAcc, "role"));
    const PairKit::GoneNow now = PairKit::goneNow(
        stood, [] { return std::vector<PairKit::OtherRecord>{}; }, client,
        [](const std::string& acc) { return "arn:aws:iam::" + acc + ":role/app"; });
    platform::log::getLogger("orvik.pairkit").removeHandler(alerts);
    for (const std::string& acc : asked) EXPECT_EQ(acc, kAcc);
    std::vector<std::string> gone;
    for (const Route& r : now.gone) gone.push_back(r.table + " " + r.destination);
    const std::vector<std::string> own = {"rtb-a 10.1.0.0/16", "rtb-b 10.0.0.0/16"};
    EXPECT_EQ(gone, c.whole ? std::vector<std::string>{} : own);
    if (c.alert.empty()) {
      EXPECT_TRUE(alerts->lines.empty());
      continue;
    }
    ASSERT_EQ(alerts->lines.size(), 1u);
    const std::string& line = alerts->lines[0];
    EXPECT_NE(line.find("**Alert** /w/acct/tmp/revert.json: its peering_routes entry " + kAcc +
                        "-us-east-1-vpc-a holds what the switch does not write there, passed over"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.alert), std::string::npos) << line;
    EXPECT_EQ(line.find("$(touch"), std::string::npos) << line;
    EXPECT_EQ(line.find('\a'), std::string::npos) << line;
  }
}

// Planted variables files: one naming another peering (pcx-9, which joins two other VPCs) in a
// table of vpc-a, one naming 0.0.0.0/0 toward pcx-1 in a table of vpc-c, which pcx-1 does not
// join. Neither route is anyone's to put back: no line, no command.
TEST_F(Reading, APlantedVariablesFileGetsNoCommand) {
  testsupport::TempDir dir;
  auto planted = [&](const std::string& vpc, const std::string& table, const std::string& dest,
                     const std::string& pcx) {
    dir.write("aws-us-east-1-" + vpc + ".auto.tfvars",
              "route_tables_" + vpc + " = {\n  org_" + table +
                  " = {\n    routes = {\n      r1 = {\n" + "        destination = \"" + dest +
                  "\"\n        target = \"" + pcx + "\"\n" +
                  "        target_type = \"vpc_peering_connection_id\"\n      }\n    }\n  }\n}\n");
  };
  planted("vpc-a", "rtb-a", "10.8.0.0/16", "pcx-9");
  planted("vpc-c", "rtb-c", "0.0.0.0/0", "pcx-1");
  const PairKit::Stood stood =
      PairKit::stood(dir.path(), kAcc, {{"us-east-1", "vpc-a"}, {"us-east-1", "vpc-c"}}, Json());
  ASSERT_EQ(stood.routes.size(), 2u);
  const PairKit::GoneNow now = read(stood);
  EXPECT_TRUE(now.gone.empty());
  EXPECT_TRUE(now.far.empty());
  EXPECT_TRUE(now.untold.empty());
}

// More than a screenful of hand commands goes to a plain file, one a line, and the message names
// how many and where; a few stay in the line.
TEST_F(Reading, ManyHandCommandsGoToAFileOneALine) {
  testsupport::TempDir dir;
  std::vector<Route> routes(PairKit::HAND_SHOWN, at("vpc-a", "rtb-a", "10.1.0.0/16"));
  EXPECT_TRUE(PairKit::handWay(routes, dir.path()).starts_with("(aws ec2 create-route "));
  EXPECT_FALSE(std::filesystem::exists(dir.file(PairKit::HAND_FILE)));
  routes.resize(1000, at("vpc-a", "rtb-a", "10.1.0.0/16"));
  const std::string way = PairKit::handWay(routes, dir.path());
  EXPECT_EQ(way, "(the 1000 commands, one a line, are in " + dir.file(PairKit::HAND_FILE) +
                     ": run each as written)");
  const std::string text = dir.read(PairKit::HAND_FILE);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  EXPECT_TRUE(text.starts_with(PairKit::handCommand(routes[0]) + "\n"));
  // The message names the first routes and how many more the file holds.
  PairKit::GoneNow now;
  now.gone.assign(26, at("vpc-a", "rtb-a", "10.1.0.0/16"));
  const std::string named = PairKit::goneText(now, kAcc, dir.path());
  EXPECT_EQ(named.size(), named.find("rtb-a of vpc-a, and 6 more, each named by its command in " +
                                     dir.file(PairKit::HAND_FILE)) +
                              std::string("rtb-a of vpc-a, and 6 more, each named by its command in ")
                                  .size() +
                              dir.file(PairKit::HAND_FILE).size())
      << named;
  EXPECT_LT(named.size(), 1500u);
  // A file left by an earlier run goes once a way needs none.
  routes.resize(1);
  PairKit::handWay(routes, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.file(PairKit::HAND_FILE)));
  // Something that is no plain file in its place is named, with what to do, before anything is
  // written.
  std::filesystem::create_directory(dir.file(PairKit::HAND_FILE));
  routes.resize(21, at("vpc-a", "rtb-a", "10.1.0.0/16"));
  try {
    PairKit::handWay(routes, dir.path());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              dir.file(PairKit::HAND_FILE) +
                  " is no plain file (a folder, a link or another kind stands there): the 21 "
                  "commands that put the routes toward the peerings back by hand cannot be "
                  "written to it. Move it away, then run this again");
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(PairKit::HAND_FILE)));
}

// The file of an untold step is read back only as writeUntoldFile writes it: its "# " head, then
// each line the very bytes it writes for the route the line names. A file with any other line
// is not the tool's: it names the line, nothing of it is read, and a write or a removal leaves it.
TEST_F(Reading, AnUntoldStepsFileIsReadOnlyAsWritten) {
  testsupport::TempDir dir;
  const std::string path = dir.file(PairKit::UNTOLD_FILE);
  Route far = at("vpc-b", "rtb-b", "2600:1f18::/56");
  far.account = "222222222222";
  const std::vector<Route> routes{at("vpc-a", "rtb-a", "10.1.0.0/16"), far};
  PairKit::writeUntoldFile(routes, dir.path(), {"when to run them", "when to set it aside"});
  const std::string written = dir.read(PairKit::UNTOLD_FILE);
  const std::string first = PairKit::handCommand(routes[0]) + "  # vpc-a (account " + kAcc + ")\n";
  EXPECT_EQ(written, "# when to run them\n# when to set it aside\n" + first +
                         PairKit::handCommand(far) + "  # vpc-b (account 222222222222)\n");
  const auto read = PairKit::untoldFileRoutes(dir.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].account, "222222222222");
  EXPECT_EQ((*read)[1].destination, "2600:1f18::/56");

  const std::string head = "# when to run them\n";
  const std::string command = PairKit::handCommand(routes[0]);
  const std::string tail = "  # vpc-a (account " + kAcc + ")\n";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = first;
    text.replace(text.find(from), from.size(), to);
    return head + text;
  };
  const std::pair<std::string, std::string> planted[] = {
      {head + command + " && rm -rf out" + tail, "line 2"},
      {head + command + " --profile other" + tail, "line 2"},
      {with("--region us-east-1", "--region 'us-east-1'"), "line 2"},
      {with("create-route", "replace-route"), "line 2"},
      {with("create-route --region", "create-route  --region"), "line 2"},
      {with(")\n", ") x\n"), "line 2"},
      {with(")\n", ")\r\n"), "line 2"},
      {head + first + "\n" + first, "line 3"},
      {head + first + "# later\n", "line 3"},
      {"#head\n" + first, "line 1"},
      {(head + first).substr(0, head.size() + first.size() - 1), "no line end"},
      {head, "names no route"},
  };
  for (const auto& [text, why] : planted) {
    SCOPED_TRACE(text);
    dir.write(PairKit::UNTOLD_FILE, text);
    try {
      PairKit::untoldFileRoutes(dir.path());
      ADD_FAILURE() << "read as the tool's";
    } catch (const PairKit::NotAnUntoldFile& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(path + " is not as this tool writes it ("))
          << e.what();
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
    EXPECT_THROW(PairKit::writeUntoldFile(routes, dir.path(), {}), platform::ValueError);
    EXPECT_THROW(PairKit::dropUntoldFile(dir.path(), "they stand"), platform::ValueError);
    EXPECT_EQ(dir.read(PairKit::UNTOLD_FILE), text);
  }
  dir.write(PairKit::UNTOLD_FILE, written);
  PairKit::dropUntoldFile(dir.path(), "they stand");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The routes the switch record kept, gone, as this file's peering-route record: one entry per
// peering, its local side the file's VPC, each route on its own side with its kind, in the form
// the peering-route revert reads, a route read twice kept once.
TEST_F(Reading, KeptRoutesAreAPeeringRouteRecord) {
  PairKit::GoneNow now;
  now.joined["pcx-1"] = {{kAcc, "us-east-1", "vpc-b", "pcx-1"},
                         {kAcc, "us-east-1", "vpc-a", "pcx-1"}};
  const Json record = PairKit::keptRecord(
      now,
      {at("vpc-a", "rtb-a", "10.1.0.0/16"), at("vpc-a", "rtb-a", "2600:1f18::/56"),
       at("vpc-b", "rtb-b", "pl-0123abcd"), at("vpc-a", "rtb-a", "10.1.0.0/16")},
      kAcc, {"vpc-a"});
  const Json kept = record.at(kAcc + "_pcx-1");
  EXPECT_EQ(kept["localVpcId"], "vpc-a");
  EXPECT_EQ(kept["remoteVpcId"], "vpc-b");
  EXPECT_EQ(kept["localRouteTables"]["route_tables_vpc-a"]["org_rtb-a"]["routes"],
            Json({{"route_1", {{"destination", "10.1.0.0/16"}, {"target", "pcx-1"}}},
                  {"route_2",
                   {{"destination", "2600:1f18::/56"}, {"target", "pcx-1"}, {"kind", "ipv6"}}}}));
  EXPECT_EQ(kept["remoteRouteTables"]["route_tables_vpc-b"]["org_rtb-b"]["routes"],
            Json({{"route_1",
                   {{"destination", "pl-0123abcd"}, {"target", "pcx-1"}, {"kind", "prefix_list"}}}}));
}

// 10 000 routes that stood in one table, half of them there now: each is looked up once in the
// table's routes, never by a scan of the table per route.
TEST_F(Reading, TenThousandRoutesInOneTableAreCheckedQuickly) {
  PairKit::Stood stood;
  stood.vpcs = {"vpc-a", "vpc-b"};
  for (int i = 0; i < 10000; ++i) {
    const std::string dest =
        "10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
    stood.routes.push_back(at("vpc-a", "rtb-a", dest));
    if (i % 2) route("rtb-a", dest);
  }
  const auto began = std::chrono::steady_clock::now();
  const PairKit::GoneNow now = read(stood);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(now.gone.size(), 5000u);
  EXPECT_EQ(script->formsOf("DescribeRouteTables").size(), 1u);  // rtb-a, once
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Another file's record in the folder its runs use tells which copies of it are of an earlier
// trial of that file (the switch record beside the copy of another time than the one beside it):
// those hold nothing; a copy of the same time, or with no switch record beside it, still does.
TEST(OtherRecords, AnotherFilesCopyOfAnEarlierTrialClaimsNothing) {
  testsupport::TempDir dir;
  const std::string account = dir.file("out/" + kAcc);
  auto put = [&](const std::string& folder, const std::string& destination, int written) {
    const std::string at = folder.substr(dir.path().size() + 1);
    dir.write(at + "/owner.json", R"({"yaml_file": "/w/b.yaml", "networks": ["vpc-b"]})");
    Json record = otherFiles().record;
    record.begin().value()["localRouteTables"]["route_tables_vpc-b"]["org_rtb-b"]["routes"]
                          ["route_1"]["destination"] = destination;
    dir.write(at + "/peer-route-revert.json", record.dump());
    if (written > 0) dir.write(at + "/revert.json", Json{{"written_ns", written}}.dump());
  };
  put(account + "/tmp/tmp-b", "10.0.0.0/16", 200);
  put(account + ".bak/tmp/tmp-b", "10.0.1.0/24", 100);  // an earlier trial's
  put(account + "/tmp.bak/tmp-b", "10.0.2.0/24", 200);  // this trial's, copied
  put(account + ".old/tmp/tmp-b", "10.0.3.0/24", 0);    // nothing beside it tells
  std::set<std::string> held;
  for (const PairKit::OtherRecord& o : PairKit::otherRecords(Json::object(), account, {}))
    for (const std::string& route : PairKit::recordRoutes(o.record)) held.insert(route);
  EXPECT_EQ(held, (std::set<std::string>{"rtb-b 10.0.0.0/16 pcx-1", "rtb-b 10.0.2.0/24 pcx-1",
                                         "rtb-b 10.0.3.0/24 pcx-1"}));
}

}  // namespace
}  // namespace orvik::pairkit_reading_test
