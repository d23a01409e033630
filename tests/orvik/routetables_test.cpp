/*
 * Checks how a store of route tables for one VPC collects its contents and turns them into text.
 * Tables go in by id, subnet associations and a main table decide which id a subnet resolves to,
 * and three renderings read the result: a full JSON map, a routes-only JSON map and an indented
 * HCL block. Tables carrying the spoke tag stay in the store but are left out of all three.
 * Expected values are compared as exact text, so key order and whitespace count as much as the
 * values do.
 */
#include "orvik/routetables.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvik::routetables_test {
namespace {

using platform::Json;

std::shared_ptr<RouteTable> table(const std::string& id, const Json& tags = Json::array()) {
  return std::make_shared<RouteTable>(id, tags);
}

std::shared_ptr<RouteTable> peeringTable(const std::string& id, const std::string& dest) {
  auto t = table(id);
  t->add(Route({{"DestinationCidrBlock", dest}, {"State", "active"}, {"Origin", "CreateRoute"}},
               "pcx-1"));
  return t;
}

// A table with this tag is stored like another one and skipped only at rendering, as the first
// test shows by fetching it back afterwards.
const Json kSpokeTags = Json::parse(R"([{"Key":"Korvane-Created-Resource","Value":"true"}])");

TEST(RouteTables, EmptyAndAllSpokeStoresRenderTheBareMap) {
  RouteTables empty("vpc-1");
  RouteTables spokesOnly("vpc-1");
  spokesOnly.add(table("rtb-s", kSpokeTags));
  // A store holding nothing but skipped tables must be indistinguishable from an empty one: the
  // outer key is still written, with an empty body, at either indent.
  for (const RouteTables* store : {&empty, &spokesOnly}) {
    EXPECT_EQ(store->toDict().dump(), R"({"route_tables_vpc-1":{}})");
    EXPECT_EQ(store->routeDict().dump(), R"({"route_tables_vpc-1":{}})");
    for (int ident : {0, 4}) {
      const std::string s(ident, ' ');
      std::ostringstream out;
      store->toHcl(out, ident);
      EXPECT_EQ(out.str(), s + "route_tables_vpc-1 = {\n" + s + "}\n");
    }
  }
  EXPECT_NE(spokesOnly.get("rtb-s"), nullptr);
}

TEST(RouteTables, AddKeepsFirstPositionAndLookupsAnswerNull) {
  RouteTables store("vpc-1");
  const auto first = table("rtb-b");
  const auto second = table("rtb-b");
  store.add(first);
  store.add(table("rtb-a"));
  // Adding an id a second time replaces the table but keeps its slot: rtb-b, rtb-a, rtb-b leaves
  // two entries, rtb-b still first and now pointing at the second object.
  store.add(second);
  ASSERT_EQ(store.rTables.size(), 2u);
  EXPECT_EQ(store.rTables[0].first, "rtb-b");
  EXPECT_EQ(store.get("rtb-b"), second);
  EXPECT_EQ(store.get("rtb-x"), nullptr);
  // An absent id is a valid question, so the optional result of getRtbIdFromAssociation can be
  // handed straight to get, which answers null.
  EXPECT_EQ(store.get(std::nullopt), nullptr);
  EXPECT_EQ(store.toDict()["route_tables_vpc-1"].begin().key(), "org_rtb-b");
}

TEST(RouteTables, AssociationsFallBackToTheMainTable) {
  RouteTables store("vpc-1");
  store.addSubnetRtbAssociation("subnet-1", "rtb-a");
  // With neither an association nor a main table there is no id to give; once the main table is
  // set below, the same question answers rtb-main.
  EXPECT_EQ(store.getRtbIdFromAssociation("subnet-2"), std::nullopt);
  store.setMainRouteTable("rtb-main");
  // The later association overwrites the earlier one, so subnet-1 moves from rtb-a to rtb-b and
  // the map still holds one entry.
  store.addSubnetRtbAssociation("subnet-1", "rtb-b");
  EXPECT_EQ(store.getRtbIdFromAssociation("subnet-1"), "rtb-b");
  EXPECT_EQ(store.getRtbIdFromAssociation("subnet-2"), "rtb-main");
  EXPECT_EQ(store.association.size(), 1u);
}

TEST(RouteTables, SettingsKeepWhatTheyAreGiven) {
  RouteTables store("vpc-1");
  EXPECT_EQ(store.getTgwId(), std::nullopt);
  EXPECT_EQ(store.getFilterCidrs(), Json::array());
  store.setTgwList(std::vector<std::string>{"tgw-1", "tgw-2"});
  EXPECT_EQ(store.getTgwList(), (std::vector<std::string>{"tgw-1", "tgw-2"}));
  store.setTgwList(std::nullopt);
  EXPECT_TRUE(store.getTgwList().empty());
  store.setTgwId("tgw-1");
  // A JSON null is kept as null and not turned into the initial empty array, whereas an absent
  // list passed to setTgwList reads back as an empty vector.
  store.setFilterCidrs(nullptr);
  store.setExpectedCidrs(Json{"52.0.0.0/8"});
  EXPECT_EQ(store.getTgwId(), "tgw-1");
  EXPECT_EQ(store.getFilterCidrs(), nullptr);
  EXPECT_EQ(store.getExpectedCidrs(), Json{"52.0.0.0/8"});
}

TEST(RouteTables, RendersTablesInOrderOfFirstAddition) {
  RouteTables store("vpc-1");
  // The ids are added in reverse alphabetical order with a skipped table between them, so sorting
  // by id, or a gap left by the skipped table, would show up in the expected text.
  store.add(peeringTable("rtb-z", "10.8.0.0/16"));
  store.add(table("rtb-s", kSpokeTags));
  store.add(peeringTable("rtb-a", "10.9.0.0/16"));
  EXPECT_EQ(
      store.routeDict().dump(),
      R"({"route_tables_vpc-1":{)"
      R"("org_rtb-z":{"routes":{"route_1":{"destination":"10.8.0.0/16","target":"pcx-1"}}},)"
      R"("org_rtb-a":{"routes":{"route_1":{"destination":"10.9.0.0/16","target":"pcx-1"}}}}})");
  EXPECT_EQ(store.toDict().dump(),
            R"({"route_tables_vpc-1":{)"
            R"("org_rtb-z":{"main":false,"ctrl_managed":true,"routes":{"route_1":)"
            R"({"destination":"10.8.0.0/16","target":"pcx-1",)"
            R"("target_type":"vpc_peering_connection_id"}},"tags":{}},)"
            R"("org_rtb-a":{"main":false,"ctrl_managed":true,"routes":{"route_1":)"
            R"({"destination":"10.9.0.0/16","target":"pcx-1",)"
            R"("target_type":"vpc_peering_connection_id"}},"tags":{}}}})");
  for (int ident : {0, 4}) {
    const std::string s(ident, ' ');
    // The block for one table starts two spaces deeper than the store. For ident 4, t is six
    // spaces and the destination line, six deeper again, starts after twelve.
    const auto block = [&](const std::string& id, const std::string& dest) {
      const std::string t = s + "  ";
      return t + "\"org_" + id + "\" = {\n" + t + "  main = false\n" + t +
             "  ctrl_managed = true\n" + t + "  routes = {\n" + t + "    route_1 = {\n" + t +
             "      destination = \"" + dest + "\"\n" + t + "      target = \"pcx-1\"\n" + t +
             "      target_type = \"vpc_peering_connection_id\"\n" + t + "    }\n" + t + "  }\n" +
             t + "  tags = {\n" + t + "  }\n" + t + "}\n";
    };
    std::ostringstream out;
    store.toHcl(out, ident);
    EXPECT_EQ(out.str(), s + "route_tables_vpc-1 = {\n" + block("rtb-z", "10.8.0.0/16") +
                             block("rtb-a", "10.9.0.0/16") + s + "}\n");
  }
}

}  // namespace
}  // namespace orvik::routetables_test
