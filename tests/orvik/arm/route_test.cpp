/*
 * Builds single routes from Resource Manager JSON or from the built-in default and compares their
 * two renderings, the toDict JSON and the toHcl block, with literal text. Neither way of building
 * sets the id, so a test assigns it before toHcl, which uses it as the block's key. A route
 * without a next hop address has a null target in JSON and the word None in HCL. The last test
 * covers the reply that carries a verdict and its reason.
 */
#include "orvik/arm/route.h"

#include <gtest/gtest.h>

#include <sstream>

#include "orvik/arm/res/TableEditReply.h"
#include "platform/value/errors.h"

namespace orvik::arm::route_test {
namespace {

using platform::Json;

// Without a next hop the nextHopIpAddress key is left out altogether, not set to null.
Json armRoute(const std::string& name, const std::string& prefix, const std::string& type,
              const std::optional<std::string>& nextHop) {
  Json props = {{"addressPrefix", prefix}, {"nextHopType", type}};
  if (nextHop) props["nextHopIpAddress"] = *nextHop;
  return {{"name", name}, {"properties", props}};
}

std::string hcl(const Route& r, int ident) {
  std::ostringstream out;
  r.toHcl(out, ident);
  return out.str();
}

TEST(ArmRoute, BuiltFromTheResourceManagerAndRendered) {
  Route nva(armRoute("to-nva", "10.20.0.0/16", "VirtualAppliance", "10.0.0.4"));
  EXPECT_EQ(nva.getDest(), "10.20.0.0/16");
  EXPECT_EQ(nva.toDict(), (Json{{"destination", "10.20.0.0/16"},
                                {"target", "10.0.0.4"},
                                {"type", "VirtualAppliance"},
                                {"name", "to-nva"}}));
  Route internet(armRoute("web", "0.0.0.0/0", "Internet", std::nullopt));
  EXPECT_TRUE(internet.toDict()["target"].is_null());
  internet.id = "route_2";
  EXPECT_EQ(hcl(internet, 0),
            "route_2 = {\n  destination = \"0.0.0.0/0\"\n  target = \"None\"\n"
            "  type = \"Internet\"\n  name = \"web\"\n}\n");
  // The address prefix is required, while a missing next hop address, as in the Internet route
  // above, is accepted.
  EXPECT_THROW(Route(Json{{"name", "x"}, {"properties", {{"nextHopType", "None"}}}}),
               platform::KeyError);
}

TEST(ArmRoute, DefaultNoneRouteGoldenTextAndUnsetFields) {
  Route def = Route::DefaultNoneRoute();
  EXPECT_EQ(def.toDict(), (Json{{"destination", "0.0.0.0/0"},
                                {"target", nullptr},
                                {"type", "None"},
                                {"name", "Default"}}));
  std::ostringstream before;
  EXPECT_THROW(def.toHcl(before, 6), platform::KeyError);  // no id yet: nothing written
  EXPECT_EQ(before.str(), "");
  def.id = "route_1";
  // The indent applies to the key and the closing brace; fields sit two deeper, here 6 and 8
  // blanks.
  EXPECT_EQ(hcl(def, 6),
            "      route_1 = {\n"
            "        destination = \"0.0.0.0/0\"\n"
            "        target = \"None\"\n"
            "        type = \"None\"\n"
            "        name = \"Default\"\n"
            "      }\n");
  // A negative indent counts as zero.
  EXPECT_EQ(hcl(def, -3), hcl(def, 0));
  // toDict hands out a separate value, so editing it leaves the route alone.
  Json copy = def.toDict();
  copy["name"] = "changed";
  EXPECT_EQ(def.toDict()["name"], "Default");
  // Fields that were never set raise an error instead of showing up as null.
  EXPECT_THROW(Route().toDict(), platform::KeyError);
}

TEST(ArmRoute, HostileValuesStayLiteral) {
  // Terraform would evaluate ${ and %{ inside a quoted string. Doubling the first character keeps
  // them literal, so ${x} becomes $${x}; the quote and the line break get backslash escapes.
  Route r(armRoute("a\"b\n${x}", "10.1.0.0/16", "VirtualAppliance", "%{if}"));
  r.id = "route_1";
  EXPECT_EQ(hcl(r, 0),
            "route_1 = {\n  destination = \"10.1.0.0/16\"\n  target = \"%%{if}\"\n"
            "  type = \"VirtualAppliance\"\n  name = \"a\\\"b\\n$${x}\"\n}\n");
}

TEST(TableEditReply, StatusAndMessage) {
  res::TableEditReply accept(res::TableEditReply::ACCEPT);
  EXPECT_TRUE(accept.getStatus());
  EXPECT_EQ(accept.getMessage(), "");
  res::TableEditReply reject(res::TableEditReply::REJECT, "RFC1918 route");
  EXPECT_FALSE(reject.getStatus());
  EXPECT_EQ(reject.getMessage(), "RFC1918 route");
}

}  // namespace
}  // namespace orvik::arm::route_test
