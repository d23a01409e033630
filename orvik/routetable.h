// One AWS route table as discovery finds it: its tags, the routes it holds, and what the new
// controller-managed table that replaces it carries.
//
// Rules (the questions discovery and the peering and clean-up tools ask):
// - Held routes: every route given to add(), in order, under the keys route_1, route_2, ...;
//   `count` is their number. routeDict() lists them all (the peering restore re-creates them).
// - Copied routes (rendered by toHcl/toDict, see isCopied): an active IPv4 route that is not a
//   "local" route, whose destination is not exactly an RFC 1918 range (the controller programs
//   those), not inside a filter range, not a VPN-gateway route when filter_vgw_routes is on
//   (target vgw- or propagated from a VGW), not a transit-gateway route when filter_tgw_routes
//   is on, and, in egress mode, not toward a NAT gateway and not a 0.0.0.0/0 route that does
//   not go to an internet gateway. IPv6, prefix-list and inactive routes are never copied.
// - isPublic(): the table holds an active route to an internet gateway (igw-).
// - hasRfc1918Route(): a held route other than "local" goes to an RFC 1918 range or inside one.
// - isAccessInternalNetwork(): the table reaches the internal network today: an active held
//   route other than "local" goes to a transit or VPN gateway (tgw-, vgw-), or its IPv4
//   destination lies in an RFC 1918 range. Tables that do not are not controller-managed.
// - staticRouteCount: held routes created by hand (origin "CreateRoute").
// - Main table: set by setMain from the association's Main flag. A table with any non-subnet
//   association (the main association or a gateway/edge association) is also flagged by
//   setNonSubnetAssociation, so that clean-up never deletes it even when it is not main.
// - isSpokeRtb: the table carries the tag Korvane-Created-Resource and no Org_RT tag whose
//   value starts with "org_": a table the controller made, not an original or its replacement.
//   Such tables are left out of the route-table store's renderings. No caller changes it.
// - Tags rendered: the table's own tags without the "aws:" ones (reserved by AWS), then the
//   additional tags; a repeated key keeps its first place and takes the later value.
//
// HCL entry (at `ident`; routes at ident + 4, tags at ident + 4):
//   "org_<id>" = {
//     main = true|false
//     ctrl_managed = true|false
//     routes = {
//       route_1 = { destination = "..." target = "..." target_type = "..." }   (one per line)
//     }
//     tags = {
//       "<key>" = "<value>"
//     }
//   }
// toDict() has the same shape: {"main", "ctrl_managed", "routes", "tags"}.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/route.h"
#include "platform/net/ip.h"
#include "platform/value/json.h"

namespace orvik {

class RouteTable {
 public:
  // `tags`: the table's tags as EC2 gives them, a list of {Key, Value} maps (or null).
  RouteTable(std::string id, const platform::Json& tags);

  // {Key, Value} maps; KeyError on an element without either.
  void addAdditonalTags(const platform::Json& tags);
  // Lists of CIDR texts (null adds nothing); a text that is no network is a ValueError.
  void addFilters(const platform::Json& cidrs);
  void addExpectedCidrs(const platform::Json& cidrs);
  void addKnownTgwId(std::optional<std::string> tgwId) { knownTgwId = std::move(tgwId); }
  // Read `filter_vgw_routes` / `filter_tgw_routes` of the VPC's option map (absent: off).
  void setFilterVgwRoutes(const platform::Json& yamlObj);
  void setFilterTgwRoutes(const platform::Json& yamlObj);
  void setEnableEgress() { enableEgress = true; }
  void setMain(bool isMainRTB) { main = isMainRTB; }
  bool isMain() const { return main; }
  void setNonSubnetAssociation(bool has) { nonSubnetAssociation = has; }
  bool hasNonSubnetAssociation() const { return nonSubnetAssociation; }

  void add(const Route& route);

  // The destination text is exactly 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
  bool isRfc1918ExactMatch(const std::string& dest) const;
  // The destination parses (strictly; ValueError otherwise) and lies in an expected range.
  bool isInExpectedCidrRange(const std::string& dest) const;
  // 0.0.0.0/0 toward anything but an internet gateway.
  bool isQuadZeroNonIgw(const std::string& dest, const std::string& target) const;
  // The network lies in an RFC 1918 range (false for IPv6).
  bool isRfc1918(const platform::net::IpNetwork& ipn) const;
  bool isPublic() const;
  bool hasRfc1918Route() const;
  bool isAccessInternalNetwork() const;
  // Whether the new table carries the route (the rules above).
  bool isCopied(const Route& route) const;

  const std::string& getId() const { return id; }
  const std::optional<std::string>& getKnownTgwId() const { return knownTgwId; }

  platform::Json toDict() const;
  // {"routes": {<key>: {"destination": <dest>, "target": <target>}}} over every held route.
  platform::Json routeDict() const;
  void toHcl(std::ostream& outfile, int ident = 0) const;

  std::string id;
  platform::Json tags = platform::Json::object();  // key -> value, in order
  std::vector<std::pair<std::string, Route>> routes;
  int count = 0;
  int staticRouteCount = 0;
  bool ctrl_managed = true;
  bool isSpokeRtb = false;

 private:
  std::vector<platform::net::IpNetwork> filters_;
  std::vector<platform::net::IpNetwork> expected_;
  std::optional<std::string> knownTgwId;
  bool filterVgwRoutes = false;
  bool filterTgwRoutes = false;
  bool enableEgress = false;
  bool main = false;
  bool nonSubnetAssociation = false;
};

}  // namespace orvik
