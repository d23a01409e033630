/*
 * Feeds routes to RouteTable::add and checks the verdicts, the keys handed out, the flags, the
 * tags and both renderings. The verdict falls inside add, so filters and the quad-zero setting
 * have to be in place before it. An accepted route is stored under the next route_N key, and the
 * same key is written into the caller's Route as its id; a refused one gets neither. Rendering
 * comes last and needs a region set first.
 */
#include "orvik/arm/routetable.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"

namespace orvik::arm::routetable_test {
namespace {

using platform::Json;
using res::TableEditReply;

// Sets each field a route needs except the id, which is left for add to fill in; the tests read it
// back through the shared pointer.
std::shared_ptr<Route> route(const std::string& dest, const Json& target,
                             const std::string& type = "VirtualAppliance",
                             const std::string& name = "r") {
  auto r = std::make_shared<Route>();
  r->dest = dest;
  r->target = target;
  r->type = type;
  r->name = name;
  return r;
}

const char* kId =
    "/subscriptions/s1/resourceGroups/rg-a/providers/Microsoft.Network/routeTables/rt-app";

TEST(ArmRouteTable, NameTagFromTagsOrId) {
  struct Case {
    std::string id;
    Json tags;
    Json expected;
  };
  // The Name tag is the existing Name, or else the id's last segment, with korvane- in front. The
  // key is case-sensitive, so name doesn't count, and a number is turned into text. An id without
  // a slash is used whole, and one ending in a slash leaves the bare prefix.
  const Case cases[] = {
      {kId, nullptr, {{"Name", "korvane-rt-app"}}},
      {kId, {{"env", "prod"}, {"Name", "rt1"}}, {{"env", "prod"}, {"Name", "korvane-rt1"}}},
      {kId, {{"name", "x"}}, {{"name", "x"}, {"Name", "korvane-rt-app"}}},
      {kId, {{"Name", 7}}, {{"Name", "korvane-7"}}},
      {"plain", Json::object(), {{"Name", "korvane-plain"}}},
      {"ends/", nullptr, {{"Name", "korvane-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.tags.dump());
    // Comparing the dumped text also fixes the order of the keys: a Name that was absent goes
    // after the existing tags.
    EXPECT_EQ(RouteTable(c.id, c.tags).tags.dump(), c.expected.dump());
  }
  // The constructor takes tags as an object; the Key and Value list that addAdditonalTags accepts
  // is refused here.
  EXPECT_THROW(RouteTable(kId, Json::array({{{"Key", "Name"}, {"Value", "x"}}})),
               platform::TypeError);
}

TEST(ArmRouteTable, VerdictsOfAdd) {
  struct Case {
    std::string dest;
    Json target;
    std::string type;
    bool accepted;
    std::string message;
    bool rfc1918;
  };
  const Case cases[] = {
      {"10.0.0.0/8", nullptr, "None", false, "RFC1918 route", true},
      {"192.168.0.0/16", "10.0.0.4", "VirtualAppliance", false, "RFC1918 route", true},
      {"10.20.0.0/16", "10.0.0.4", "VirtualAppliance", true, "", true},
      {"10.30.0.0/16", "local", "VnetLocal", true, "", false},
      {"10.99.1.0/24", nullptr, "None", false, "Filter CIDR 10.99.0.0/16", true},
      {"10.99.0.0/16", "local", "None", false, "Filter CIDR 10.99.0.0/16", false},
      {"0.0.0.0/0", "10.0.0.4", "VirtualAppliance", false,
       "0.0.0.0/0 with nexthop VirtualAppliance", false},
      {"0.0.0.0/0", nullptr, "Internet", true, "", false},
      {"10.0.0.1/8", nullptr, "None", true, "", false},
      {" 0.0.0.0/0 ", nullptr, "VirtualAppliance", true, "", false},
      {"52.1.0.0/16", nullptr, "Internet", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // A fresh table for each case, as the flag and the count would otherwise carry over from the
    // case before.
    RouteTable table(kId, nullptr);
    table.addFilters({"10.99.0.0/16", "192.168.50.0/24"});
    auto r = route(c.dest, c.target, c.type);
    TableEditReply reply = table.add(r);
    EXPECT_EQ(reply.getStatus(), c.accepted);
    EXPECT_EQ(reply.getMessage(), c.message);
    EXPECT_EQ(table.hasRfc1918Route(), c.rfc1918);
    EXPECT_EQ(table.count, c.accepted ? 1 : 0);
    EXPECT_EQ(r->id.has_value(), c.accepted);
  }
}

TEST(ArmRouteTable, KeysCountAcceptedRoutesAndFlags) {
  RouteTable table(kId, nullptr);
  auto a = route("52.0.0.0/16", "10.0.0.4"), b = route("10.0.0.0/8", nullptr),
       c = route("0.0.0.0/0", nullptr, "None");
  EXPECT_TRUE(table.add(a).getStatus());
  // A refused route uses up no number, so the next accepted one becomes route_2, not route_3.
  EXPECT_FALSE(table.add(b).getStatus());
  EXPECT_TRUE(table.isPublic());
  EXPECT_TRUE(table.add(c).getStatus());
  // The default route with next hop type None is what ends isPublic; before it, the table counted
  // as public without any default route.
  EXPECT_FALSE(table.isPublic());
  EXPECT_EQ(table.routes.size(), 2u);
  EXPECT_EQ(table.routes[1].first, "route_2");
  EXPECT_EQ(*c->id, "route_2");
  EXPECT_FALSE(b->id.has_value());
  EXPECT_TRUE(table.add(a).getStatus());  // the same route again takes the next key
  // The id in the caller's object is overwritten, from route_1 to route_3.
  EXPECT_EQ(*a->id, "route_3");

  RouteTable appliance(kId, nullptr);
  // Lifts the refusal of a quad-zero route through an appliance that the verdict table shows.
  appliance.setCopyQuadZeroRoute(true);
  EXPECT_TRUE(appliance.add(route("0.0.0.0/0", "10.0.0.4")).getStatus());

  RouteTable unfiltered(kId, nullptr, false);
  EXPECT_TRUE(unfiltered.add(route("10.0.0.0/8", nullptr)).getStatus());
  EXPECT_FALSE(unfiltered.hasRfc1918Route());
}

TEST(ArmRouteTable, ErrorsLeaveTheTableAsItWas) {
  RouteTable table(kId, nullptr);
  EXPECT_THROW(table.add(route("2001:db8::/32", nullptr)), platform::TypeError);
  EXPECT_EQ(table.count, 0);
  EXPECT_TRUE(table.routes.empty());
  auto partial = std::make_shared<Route>();
  partial->dest = "10.1.0.0/16";
  EXPECT_THROW(table.add(partial), platform::KeyError);
  // The second range has a host bit set and is refused. Filters are taken one by one, so the
  // first, valid one stays in the list after the throw.
  EXPECT_THROW(table.addFilters({"10.1.0.0/24", "10.1.0.1/24"}), platform::ValueError);
  ASSERT_EQ(table.ipv4Cidrs.size(), 1u);
  EXPECT_EQ(table.ipv4Cidrs[0].str(), "10.1.0.0/24");
  EXPECT_THROW(table.toDict(), platform::KeyError);  // no region yet
}

TEST(ArmRouteTable, MainAndAdditionalTags) {
  // This id ends in a slash, so the table starts with an empty name, the bare korvane- tag.
  // setMain fills it with main, once even when called twice, and setMain(false) resets the flag
  // but not the tag. A table that has a name keeps it.
  RouteTable table("ends/", nullptr);
  table.setMain(true);
  table.setMain(true);
  EXPECT_EQ(table.main, "True");
  EXPECT_EQ(table.tags["Name"], "korvane-main");
  table.setMain(false);
  EXPECT_EQ(table.main, "False");
  EXPECT_EQ(table.tags["Name"], "korvane-main");
  RouteTable named(kId, nullptr);
  named.setMain(true);
  EXPECT_EQ(named.tags["Name"], "korvane-rt-app");
  // Entries are applied in order and replace what is there: the second team wins, and Name becomes
  // mine without the korvane- prefix.
  named.addAdditonalTags(Json::array({{{"Key", "team"}, {"Value", "a"}},
                                      {{"Key", "Name"}, {"Value", "mine"}},
                                      {{"Key", "team"}, {"Value", "b"}}}));
  EXPECT_EQ(named.tags.dump(), R"({"Name":"mine","team":"b"})");
  EXPECT_THROW(named.addAdditonalTags(Json::array({{{"Key", "k"}}})), platform::KeyError);
}

TEST(ArmRouteTable, GoldenRendering) {
  RouteTable table(kId, {{"env", "prod \"blue\""}, {"${x}", "%{y}"}});
  table.setRegion("westeurope");
  // Must come out as a bare false in HCL, whereas Main and ctrl_managed are quoted strings there.
  // In toDict, ctrl_managed is a real boolean.
  table.setDisableBgpPropagation(false);
  table.add(route("52.0.0.0/16", "10.0.0.4", "VirtualAppliance", "nva"));
  std::ostringstream out;
  table.toHcl(out, 2);
  EXPECT_EQ(out.str(),
            "  \"org_/subscriptions/s1/resourceGroups/rg-a/providers/Microsoft.Network/"
            "routeTables/rt-app\" = {\n"
            "    Main = \"False\"\n"
            "    ctrl_managed = \"True\"\n"
            "    region = \"West Europe\"\n"
            "    disable_bgp_propagation = false\n"
            "    routes = {\n"
            "      route_1 = {\n"
            "        destination = \"52.0.0.0/16\"\n"
            "        target = \"10.0.0.4\"\n"
            "        type = \"VirtualAppliance\"\n"
            "        name = \"nva\"\n"
            "      }\n"
            "    }\n"
            "    tags = {\n"
            "      \"env\" = \"prod \\\"blue\\\"\"\n"
            "      \"$${x}\" = \"%%{y}\"\n"
            "      \"Name\" = \"korvane-rt-app\"\n"
            "    }\n"
            "  }\n");
  // toDict keeps the region as it was set, westeurope, while HCL shows the display name West
  // Europe. Template signs stay unescaped here, since JSON gives them no meaning.
  EXPECT_EQ(table.toDict().dump(),
            R"({"Main":"False","ctrl_managed":true,"region":"westeurope",)"
            R"("disable_bgp_propagation":false,"routes":{"route_1":{"destination":"52.0.0.0/16",)"
            R"("target":"10.0.0.4","type":"VirtualAppliance","name":"nva"}},)"
            R"("tags":{"env":"prod \"blue\"","${x}":"%{y}","Name":"korvane-rt-app"}})");
  // setRegion accepts an unknown name; the error comes from toHcl, when it looks for the display
  // name.
  table.setRegion("atlantis");
  std::ostringstream bad;
  EXPECT_THROW(table.toHcl(bad, 0), platform::KeyError);
}

}  // namespace
}  // namespace orvik::arm::routetable_test
