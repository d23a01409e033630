/*
 * Covers a Route built from one EC2 route entry and a separately supplied target string. The
 * destination is picked from the entry's destination keys, while the target's prefix decides the
 * id and the argument name that toDict() and toHcl() write. Both renderings therefore depend on
 * the same target rules.
 */
#include "orvik/route.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvik::route_test {
namespace {

using platform::Json;

TEST(Route, DestinationComesFromTheFirstDestinationKeyPresent) {
  // A null value counts as absent, so the fourth entry falls through to its IPv6 key and gives
  // ::/0. An entry with no destination key gives an empty string instead of an error.
  const std::pair<Json, std::string> cases[] = {
      {{{"DestinationCidrBlock", "10.1.0.0/16"}, {"DestinationPrefixListId", "pl-1"}},
       "10.1.0.0/16"},
      {{{"DestinationIpv6CidrBlock", "2001:db8::/56"}}, "2001:db8::/56"},
      {{{"DestinationPrefixListId", "pl-63a5400a"}}, "pl-63a5400a"},
      {{{"DestinationCidrBlock", nullptr}, {"DestinationIpv6CidrBlock", "::/0"}}, "::/0"},
      {Json::object(), ""},
  };
  for (const auto& [entry, dest] : cases) {
    SCOPED_TRACE(entry.dump());
    const Route route(entry, "igw-1");
    EXPECT_EQ(route.getDest(), dest);
    EXPECT_EQ(route.dest, dest);
  }
}

TEST(Route, TargetNamesTheRouteArgument) {
  // For glb-vpce-1 the id drops the leading glb- and becomes vpce-1, but route.target keeps the
  // full text, which callers can still use to tell the two kinds apart.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"igw-1", "igw-1", "gateway_id"},         {"vgw-1", "vgw-1", "gateway_id"},
      {"tgw-1", "tgw-1", "transit_gateway_id"}, {"pcx-1", "pcx-1", "vpc_peering_connection_id"},
      {"nat-1", "nat-1", "nat_gateway_id"},     {"eni-1", "eni-1", "network_interface_id"},
      {"vpce-1", "vpce-1", "vpc_endpoint_id"},  {"glb-vpce-1", "vpce-1", "vpc_endpoint_id"},
  };
  for (const auto& [target, id, type] : cases) {
    SCOPED_TRACE(target);
    const Route route({{"DestinationCidrBlock", "0.0.0.0/0"}}, target);
    EXPECT_EQ(route.target, target);
    EXPECT_EQ(route.targetId(), id);
    EXPECT_EQ(route.targetType(), type);
  }
}

TEST(Route, RendersDictAndHclBlock) {
  const Route route({{"DestinationCidrBlock", "0.0.0.0/0"},
                     {"GatewayId", "vpce-0ab"},
                     {"Origin", "CreateRoute"},
                     {"State", "active"}},
                    "glb-vpce-0ab");
  EXPECT_EQ(route.getOrigin(), "CreateRoute");
  EXPECT_EQ(route.getState(), "active");
  EXPECT_EQ(route.toDict().dump(),
            R"({"destination":"0.0.0.0/0","target":"vpce-0ab","target_type":"vpc_endpoint_id"})");
  // The indent moves the whole block: with 6, the name and closing brace start at column 6 and the
  // fields at column 8.
  for (int ident : {0, 6}) {
    const std::string s(ident, ' ');
    std::ostringstream out;
    route.toHcl(out, "route_3", ident);
    EXPECT_EQ(out.str(), s + "route_3 = {\n" +                        //
                             s + "  destination = \"0.0.0.0/0\"\n" +  //
                             s + "  target = \"vpce-0ab\"\n" +        //
                             s + "  target_type = \"vpc_endpoint_id\"\n" + s + "}\n");
  }
}

}  // namespace
}  // namespace orvik::route_test
