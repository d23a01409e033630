/*
 * Tests the rules by which a RouteTable classifies its routes and decides which are copied into
 * the generated configuration. Routes go in through add(), which numbers and counts them;
 * isCopied() then combines fixed exclusions with the filters and switches set on the table. The
 * table-level questions read the held routes, whereas toDict() and toHcl() write just the copied
 * ones and routeDict() writes the held ones. Filters and switches are set before rendering, since
 * the output depends on them.
 */
#include "orvik/routetable.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"

namespace orvik::routetable_test {
namespace {

using platform::Json;
using platform::net::IpNetwork;

Route route(const std::string& dest, const std::string& target,
            const std::string& origin = "CreateRoute", const std::string& state = "active") {
  // Route looks for its destination under a key that depends on the kind, so the helper picks it
  // from the text: a colon means IPv6, a leading pl- a prefix list, and the rest is IPv4.
  // "2001:db8::/32" thus goes under DestinationIpv6CidrBlock.
  const char* key = dest.find(':') != std::string::npos ? "DestinationIpv6CidrBlock"
                    : dest.rfind("pl-", 0) == 0         ? "DestinationPrefixListId"
                                                        : "DestinationCidrBlock";
  return Route({{key, dest}, {"Origin", origin}, {"State", state}}, target);
}

Json ec2Tags(std::initializer_list<std::pair<const char*, const char*>> tags) {
  // Starting from an array makes an empty tag list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& [k, v] : tags) list.push_back({{"Key", k}, {"Value", v}});
  return list;
}

TEST(RouteTable, DestinationPredicates) {
  RouteTable table("rtb-1", Json::array());
  table.addExpectedCidrs(Json{"52.0.0.0/8", "2001:db8::/32"});
  struct Case {
    std::string dest;
    bool exactRfc, inRfc, expected;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, true, false},       {"172.16.0.0/12", true, true, false},
      {"192.168.0.0/16", true, true, false},   {"10.1.0.0/16", false, true, false},
      {"172.32.0.0/16", false, false, false},  {"0.0.0.0/0", false, false, false},
      {"52.1.2.0/24", false, false, true},     {"52.0.0.0/8", false, false, true},
      {"2001:db8:1::/48", false, false, true}, {"fd00::/8", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(table.isRfc1918ExactMatch(c.dest), c.exactRfc);
    EXPECT_EQ(table.isRfc1918(IpNetwork::parse(c.dest)), c.inRfc);
    EXPECT_EQ(table.isInExpectedCidrRange(c.dest), c.expected);
  }
  // Destinations that are no network reach the caller as invalid values.
  EXPECT_THROW(table.isInExpectedCidrRange("pl-63a5400a"), platform::ValueError);
  EXPECT_THROW(table.isInExpectedCidrRange("10.1.0.5/16"), platform::ValueError);
  // A prefix written as /08 gives false here, with no exception, unlike the malformed destinations
  // above.
  EXPECT_FALSE(table.isRfc1918ExactMatch("10.0.0.0/08"));

  EXPECT_TRUE(table.isQuadZeroNonIgw("0.0.0.0/0", "nat-1"));
  EXPECT_TRUE(table.isQuadZeroNonIgw("0.0.0.0/0", "tgw-1"));
  EXPECT_FALSE(table.isQuadZeroNonIgw("0.0.0.0/0", "igw-1"));
  EXPECT_FALSE(table.isQuadZeroNonIgw("10.0.0.0/8", "nat-1"));
}

TEST(RouteTable, CopyRules) {
  struct Case {
    Route route;
    bool plain, filtered, vgwFiltered, tgwFiltered, egress;
  };
  const Case cases[] = {
      // route                                           plain  filter vgw    tgw    egress
      {route("10.0.0.0/16", "local", "CreateRouteTable"), false, false, false, false, false},
      {route("10.0.0.0/8", "tgw-1"), false, false, false, false, false},
      {route("10.20.0.0/16", "tgw-1"), true, true, true, false, true},
      {route("10.99.0.0/16", "pcx-1"), true, false, true, true, true},
      {route("10.99.1.0/24", "pcx-1"), true, false, true, true, true},
      {route("100.64.0.0/10", "vgw-1", "EnableVgwRoutePropagation"), true, true, false, true, true},
      {route("100.65.0.0/16", "eni-1", "EnableVgwRoutePropagation"), true, true, false, true, true},
      {route("0.0.0.0/0", "igw-1"), true, true, true, true, true},
      {route("0.0.0.0/0", "nat-1"), true, true, true, true, false},
      {route("52.0.0.0/8", "nat-1"), true, true, true, true, false},
      {route("0.0.0.0/0", "tgw-1"), true, true, true, false, false},
      {route("0.0.0.0/0", "glb-vpce-1"), true, true, true, true, false},
      {route("2001:db8::/32", "igw-1"), false, false, false, false, false},
      {route("pl-63a5400a", "vpce-1"), false, false, false, false, false},
      {route("10.30.0.0/16", "tgw-1", "CreateRoute", "blackhole"), false, false, false, false,
       false},
  };
  // Each table below differs from the plain one by a single setting, so a changed result points to
  // the rule responsible.
  const auto make = [](bool filter, bool vgw, bool tgw, bool egress) {
    RouteTable table("rtb-1", Json::array());
    if (filter) table.addFilters(Json{"10.99.0.0/16"});
    table.setFilterVgwRoutes(Json{{"filter_vgw_routes", vgw}});
    table.setFilterTgwRoutes(Json{{"filter_tgw_routes", tgw}});
    if (egress) table.setEnableEgress();
    return table;
  };
  const RouteTable plain = make(false, false, false, false);
  const RouteTable filtered = make(true, false, false, false);
  const RouteTable vgw = make(false, true, false, false);
  const RouteTable tgw = make(false, false, true, false);
  const RouteTable egress = make(false, false, false, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.dest + " -> " + c.route.target);
    EXPECT_EQ(plain.isCopied(c.route), c.plain);
    EXPECT_EQ(filtered.isCopied(c.route), c.filtered);
    EXPECT_EQ(vgw.isCopied(c.route), c.vgwFiltered);
    EXPECT_EQ(tgw.isCopied(c.route), c.tgwFiltered);
    EXPECT_EQ(egress.isCopied(c.route), c.egress);
  }
}

TEST(RouteTable, TableQuestionsFollowTheHeldRoutes) {
  struct Case {
    std::string name;
    std::vector<Route> routes;
    bool isPublic, hasRfc1918, internal;
    int staticRoutes;
  };
  const Case cases[] = {
      {"local only", {route("10.0.0.0/16", "local", "CreateRouteTable")}, false, false, false, 0},
      {"internet", {route("0.0.0.0/0", "igw-1")}, true, false, false, 1},
      {"internet via ipv6 only", {route("::/0", "igw-1")}, true, false, false, 1},
      {"dead internet",
       {route("0.0.0.0/0", "igw-1", "CreateRoute", "blackhole")},
       false,
       false,
       false,
       1},
      {"public with private peering",
       {route("0.0.0.0/0", "igw-1"), route("10.50.0.0/16", "pcx-1")},
       true,
       true,
       true,
       2},
      {"default to transit", {route("0.0.0.0/0", "tgw-1")}, false, false, true, 1},
      {"propagated vpn",
       {route("100.64.0.0/10", "vgw-1", "EnableVgwRoutePropagation")},
       false,
       false,
       true,
       0},
      {"nat only", {route("0.0.0.0/0", "nat-1")}, false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable table("rtb-1", Json::array());
    for (const auto& r : c.routes) table.add(r);
    EXPECT_EQ(table.isPublic(), c.isPublic);
    EXPECT_EQ(table.hasRfc1918Route(), c.hasRfc1918);
    EXPECT_EQ(table.isAccessInternalNetwork(), c.internal);
    EXPECT_EQ(table.staticRouteCount, c.staticRoutes);
    // Unlike the static count, this includes each route added, even local and propagated ones.
    EXPECT_EQ(table.count, static_cast<int>(c.routes.size()));
  }
}

TEST(RouteTable, SpokeTablesAreTheControllersOwn) {
  // The created-resource tag makes a table a spoke unless Org_RT holds a value starting with org_
  // in lower case: "org_rtb-9" cancels it, "ORG_rtb-9" does not. Null tags are taken as none.
  const std::pair<Json, bool> cases[] = {
      {Json::array(), false},
      {nullptr, false},
      {ec2Tags({{"Name", "app"}}), false},
      {ec2Tags({{"Korvane-Created-Resource", "true"}}), true},
      {ec2Tags({{"Korvane-Created-Resource", "true"}, {"Org_RT", "org_rtb-9"}}), false},
      {ec2Tags({{"Korvane-Created-Resource", "true"}, {"Org_RT", "ORG_rtb-9"}}), true},
  };
  for (const auto& [tags, spoke] : cases) {
    SCOPED_TRACE(tags.dump());
    EXPECT_EQ(RouteTable("rtb-1", tags).isSpokeRtb, spoke);
  }
}

TEST(RouteTable, MainAndNonSubnetAssociationAreSeparateFlags) {
  RouteTable edge("rtb-1", Json::array());
  edge.setNonSubnetAssociation(true);
  // Clearing the main flag after the association was set must leave the association in place.
  edge.setMain(false);
  EXPECT_TRUE(edge.hasNonSubnetAssociation());
  EXPECT_FALSE(edge.isMain());
  EXPECT_EQ(edge.toDict()["main"], false);
}

TEST(RouteTable, SetupErrors) {
  RouteTable table("rtb-1", Json::array());
  // Null stands for a setting that was not configured and is accepted without effect, whereas a
  // malformed entry throws.
  table.addFilters(nullptr);
  table.addExpectedCidrs(nullptr);
  EXPECT_THROW(table.addFilters(Json{"10.1.0.1/16"}), platform::ValueError);
  EXPECT_THROW(table.addExpectedCidrs(Json{"not a cidr"}), platform::ValueError);
  // A tag without Value and, below, one without Key are both refused, so a half-written tag cannot
  // slip into the output.
  EXPECT_THROW(table.addAdditonalTags(Json::parse(R"([{"Key":"a"}])")), platform::KeyError);
  EXPECT_THROW(RouteTable("rtb-2", Json::parse(R"([{"Value":"a"}])")), platform::KeyError);
}

// A private table with one route of each fate, odd tags and the extra configured tags.
RouteTable sampleTable() {
  // The tags each test one output rule: quotes to escape, an aws: key to leave out, a value to be
  // overridden and a ${ that HCL would read as interpolation.
  RouteTable table("rtb-0a1", ec2Tags({{"Name", "app \"blue\""},
                                       {"aws:cloudformation:stack-name", "s"},
                                       {"cost", "old"},
                                       {"owner", "${team}"}}));
  // The configured cost replaces the table's own "old" with "ops", and the numeric 3 is written as
  // the string "3".
  table.addAdditonalTags(Json::parse(R"([{"Key":"cost","Value":"ops"},{"Key":"tier","Value":3}])"));
  table.addFilters(Json{"10.99.0.0/16"});
  table.addKnownTgwId("tgw-1");
  table.setFilterVgwRoutes(Json{{"filter_vgw_routes", false}});
  table.setFilterTgwRoutes(Json{{"filter_tgw_routes", false}});
  table.setMain(true);
  table.add(route("10.0.0.0/16", "local", "CreateRouteTable"));
  table.add(route("10.0.0.0/8", "tgw-1"));
  table.add(route("10.20.0.0/16", "tgw-1"));
  table.add(route("10.99.0.0/16", "pcx-1"));
  table.add(route("0.0.0.0/0", "nat-0f"));
  return table;
}

TEST(RouteTable, HclEntryAtTwoIndents) {
  RouteTable table = sampleTable();
  table.ctrl_managed = false;
  for (int ident : {0, 2}) {
    const std::string s(ident, ' ');
    std::ostringstream out;
    // Copied routes keep their position among the held ones, hence route_3 and route_5 with gaps
    // and no renumbering. The owner tag gains a second dollar sign so that HCL reads ${team} as
    // plain text.
    table.toHcl(out, ident);
    // clang-format off
    EXPECT_EQ(out.str(), s + "\"org_rtb-0a1\" = {\n" +
                             s + "  main = true\n" +
                             s + "  ctrl_managed = false\n" +
                             s + "  routes = {\n" +
                             s + "    route_3 = {\n" +
                             s + "      destination = \"10.20.0.0/16\"\n" +
                             s + "      target = \"tgw-1\"\n" +
                             s + "      target_type = \"transit_gateway_id\"\n" +
                             s + "    }\n" +
                             s + "    route_5 = {\n" +
                             s + "      destination = \"0.0.0.0/0\"\n" +
                             s + "      target = \"nat-0f\"\n" +
                             s + "      target_type = \"nat_gateway_id\"\n" +
                             s + "    }\n" +
                             s + "  }\n" +
                             s + "  tags = {\n" +
                             s + "    \"Name\" = \"app \\\"blue\\\"\"\n" +
                             s + "    \"cost\" = \"ops\"\n" +
                             s + "    \"owner\" = \"$${team}\"\n" +
                             s + "    \"tier\" = \"3\"\n" +
                             s + "  }\n" +
                             s + "}\n");
    // clang-format on
  }
}

TEST(RouteTable, EmptyTableHcl) {
  std::ostringstream out;
  // Without an indent argument the entry starts at column 0. The routes and tags blocks are
  // written even when empty, and ctrl_managed is true unless it was changed.
  RouteTable("rtb-2", Json::array()).toHcl(out);
  EXPECT_EQ(out.str(),
            "\"org_rtb-2\" = {\n  main = false\n  ctrl_managed = true\n  routes = {\n  }\n"
            "  tags = {\n  }\n}\n");
}

TEST(RouteTable, DictionariesOfCopiedAndOfHeldRoutes) {
  const RouteTable table = sampleTable();
  // The same selection and numbering as in the HCL, but the owner stays "${team}": the doubled
  // dollar belongs to the HCL text and not to the stored value.
  EXPECT_EQ(table.toDict().dump(),
            R"({"main":true,"ctrl_managed":true,"routes":{)"
            R"("route_3":{"destination":"10.20.0.0/16","target":"tgw-1",)"
            R"("target_type":"transit_gateway_id"},)"
            R"("route_5":{"destination":"0.0.0.0/0","target":"nat-0f",)"
            R"("target_type":"nat_gateway_id"}},)"
            R"("tags":{"Name":"app \"blue\"","cost":"ops","owner":"${team}","tier":"3"}})");
  // The held routes are listed whether or not they would be copied, with no target_type, so
  // route_1 can show the target local.
  EXPECT_EQ(table.routeDict().dump(),
            R"({"routes":{"route_1":{"destination":"10.0.0.0/16","target":"local"},)"
            R"("route_2":{"destination":"10.0.0.0/8","target":"tgw-1"},)"
            R"("route_3":{"destination":"10.20.0.0/16","target":"tgw-1"},)"
            R"("route_4":{"destination":"10.99.0.0/16","target":"pcx-1"},)"
            R"("route_5":{"destination":"0.0.0.0/0","target":"nat-0f"}}})");
  EXPECT_EQ(table.getKnownTgwId(), "tgw-1");
}

}  // namespace
}  // namespace orvik::routetable_test
