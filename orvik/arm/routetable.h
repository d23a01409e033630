// One Azure route table as discovery finds it, holding the routes to copy into the Terraform
// configuration of the controller-managed table that replaces it.
//
// Routes are offered one at a time with add(); each is answered with a TableEditReply. An
// accepted route is stored (shared, not copied) under "route_<n>", n counting the accepted
// routes from 1, and its `id` is set to that key. With the filter on, refused are: a destination
// that is exactly an RFC 1918 range ("RFC1918 route"), one inside a filter range ("Filter CIDR
// <range>"), and 0.0.0.0/0 toward a virtual appliance unless copy_quad_zero_route is set
// ("0.0.0.0/0 with nexthop VirtualAppliance"). A destination that is no network is accepted.
// IPv6 destinations cannot be classified against the IPv4 ranges: add() throws the TypeError
// of the containment test and stores nothing.
//
// Tags: the given tags in order, "Name" becoming "korvane-<value>"; without a "Name" tag one is
// made from the last "/"-separated piece of the id and put last.
//
// tfvars entry (at `ident`; routes at ident + 4, tags at ident + 4; values escaped):
//   "org_<id>" = {
//     Main = "False"
//     ctrl_managed = "True"
//     region = "<basekit::Common::REGION of the region>"
//     disable_bgp_propagation = true
//     routes = {
//       <route blocks>
//     }
//     tags = {
//       "Name" = "korvane-rt-app"
//     }
//   }
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/arm/res/TableEditReply.h"
#include "orvik/arm/route.h"
#include "platform/net/ip.h"
#include "platform/value/json.h"

namespace orvik::arm {

class RouteTable {
 public:
  // `tags`: the table's tag map (null: none); anything else is a TypeError.
  RouteTable(std::string id, const platform::Json& tags, bool isFilter = true);

  const std::string& getId() const { return id; }
  void setRegion(std::string value) { region = std::move(value); }
  void setCopyQuadZeroRoute(bool retain) { copy_quad_zero_route = retain; }
  void setDisableBgpPropagation(bool propagate) { disableBgpPropagation = propagate; }

  // The route must have dest, target and type set (KeyError otherwise, nothing changed).
  res::TableEditReply add(const std::shared_ptr<Route>& route);

  // Main "True"; a "Name" tag of exactly "korvane-" becomes "korvane-main". False: Main "False".
  void setMain(bool isMain);
  bool isPublic() const { return publicTable; }
  bool isAccessInternalNetwork() const { return accessInternalNetwork; }
  bool hasRfc1918Route() const { return hasRfc1918; }

  // `a` lies inside `b`; TypeError when their IP versions differ.
  static bool _is_subnet_of(const platform::net::IpNetwork& a, const platform::net::IpNetwork& b);
  bool isRfc1918(const platform::net::IpNetwork& ipn) const;
  // Clears publicTable for a 0.0.0.0/0 route (blanks around it ignored) without next hop.
  void checkQuadZeroNoneRoute(const platform::Json& dest, const platform::Json& target,
                              const platform::Json& type);
  res::TableEditReply isFilterRoute(const platform::Json& dest, const platform::Json& target,
                                    const platform::Json& type);
  // Network texts parsed strictly and appended; the first that does not parse is a ValueError.
  void addFilters(const std::vector<std::string>& cidrs);
  void addKnownTgwId(std::string tgwId) { knownTgwId = std::move(tgwId); }
  // {Key, Value} maps, applied in order; KeyError on an element without either.
  void addAdditonalTags(const platform::Json& tags);

  // {"Main", "ctrl_managed", "region", "disable_bgp_propagation", "routes", "tags"}
  platform::Json toDict() const;
  void toHcl(std::ostream& outfile, int ident) const;

  std::string id;
  platform::Json tags = platform::Json::object();
  std::string knownTgwId;
  int staticRouteCount = 0;
  std::vector<std::pair<std::string, std::shared_ptr<Route>>> routes;
  int count = 0;
  std::vector<std::string> rfcCidrs{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  std::vector<platform::net::IpNetwork> rfcCidrNetworks;
  std::vector<platform::net::IpNetwork> ipv4Cidrs;
  std::string main = "False";
  bool isFilter = true;
  bool publicTable = true;
  bool accessInternalNetwork = false;
  bool hasRfc1918 = false;
  bool ctrl_managed = true;
  bool disableBgpPropagation = true;
  bool copy_quad_zero_route = false;
  std::optional<std::string> region;

 private:
  const std::string& getRegion() const;
};

}  // namespace orvik::arm
