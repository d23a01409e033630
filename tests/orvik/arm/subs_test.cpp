/*
 * Checks how a VNet's route tables are collected and rendered, as Terraform variable text and as
 * JSON, and how such collections are filed by subscription and VNet. The first test fills a
 * collection with ordinary and hostile values and has the text parsed as HCL. The second files one
 * collection under two subscriptions and shows that rendering reads its state at the time of the
 * call.
 */
#include "orvik/arm/subs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/text.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::arm::subs_test {
namespace {

using platform::Json;

std::shared_ptr<RouteTable> table(const std::string& name, const Json& tags = nullptr) {
  auto t = std::make_shared<RouteTable>(
      "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/" + name, tags);
  t->setRegion("westeurope");
  return t;
}

TEST(ArmRouteTables, CollectionRendersTheWholeVariablesFile) {
  RouteTables tables("1spoke.vnet");
  EXPECT_EQ(tables.getRouteTableCount(), 0);
  // The leading digit gains an underscore and the dot becomes one: 1spoke.vnet turns into
  // _1spoke_vnet behind the prefix route_tables_.
  EXPECT_EQ(tables.variableName(), "route_tables__1spoke_vnet");
  std::ostringstream empty;
  tables.toHcl(empty);
  EXPECT_EQ(empty.str(), "route_tables__1spoke_vnet = {\n}\n");
  EXPECT_EQ(tables.toDict().dump(), R"({"route_tables__1spoke_vnet":{}})");

  auto a = table("rt-a", {{"owner", "x\"}\ny = ${z}"}});
  auto r = std::make_shared<Route>(Route::DefaultNoneRoute());
  a->add(r);
  auto hostile = std::make_shared<Route>(Route::DefaultNoneRoute());
  hostile->dest = "52.0.0.0/8";
  // Written raw, the quote would end the string, ${ and %{ would open templates, and the last
  // backslash would swallow the closing quote.
  hostile->name = "n\"}\n${x} %{y}\\";
  hostile->target = "10.0.0.4\"";
  a->add(hostile);
  tables.add(a);
  tables.add(table("rt-b"));
  tables.add(table("RT-A"));  // the same id in another case replaces in place
  EXPECT_EQ(tables.getRouteTableCount(), 2);
  EXPECT_EQ(tables.get("/SUBSCRIPTIONS/s1/resourceGroups/rg/providers/Microsoft.Network/"
                       "routeTables/rt-b"),
            tables.tables[1]);
  // RT-A took the first slot with no routes, so the table with the hostile routes goes back in
  // before rendering.
  tables.tables[0] = a;

  testsupport::TempDir dir;
  std::ostringstream out;
  tables.toHcl(out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("route_tables__1spoke_vnet = {\n  \"org_/subscriptions/s1/", 0), 0u);
  EXPECT_EQ(orvik::test::hclErrors({dir.write("v.auto.tfvars", text)}), "");
  const Json dict = tables.toDict()["route_tables__1spoke_vnet"];
  EXPECT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.begin().key(),
            "org_/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/routeTables/rt-a");
}

TEST(ArmSubscriptions, FilesCollectionsBySubscriptionAndVnet) {
  Subscriptions subs;
  EXPECT_EQ(subs.toDict(), Json::object());
  auto one = std::make_shared<RouteTables>("v1");
  auto two = std::make_shared<RouteTables>("v2");
  subs.add("sub-b", "v1", one);
  subs.add("sub-a", "v2", two);
  // A repeated subscription and VNet appends a second entry; it does not replace the first.
  subs.add("sub-b", "v1", two);
  two->add(table("rt-late"));  // rendered with its state at toDict
  const Json d = subs.toDict();
  // sub-b was added first and comes first, so the order is that of adding and not of the alphabet.
  EXPECT_EQ(d.begin().key(), "sub-b");
  ASSERT_EQ(d["sub-b"].size(), 2u);
  EXPECT_EQ(d["sub-b"][0], (Json{{"v1", {{"route_tables_v1", Json::object()}}}}));
  EXPECT_EQ(d["sub-b"][1]["v1"]["route_tables_v2"].size(), 1u);
  EXPECT_EQ(d["sub-a"][0]["v2"], two->toDict());
}

}  // namespace
}  // namespace orvik::arm::subs_test
