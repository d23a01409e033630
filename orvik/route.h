// One route of an AWS route table, made from one entry of a table's `Routes` as
// DescribeRouteTables gives it and the id of its next hop.
//
// The destination is the entry's DestinationCidrBlock, else its DestinationIpv6CidrBlock, else
// its DestinationPrefixListId, else empty text (which no caller can parse as a network).
//
// For the generated configuration a route names the argument of the Terraform route resource
// that takes its next hop (`targetType()`): igw-/vgw- and any other gateway -> gateway_id,
// tgw- -> transit_gateway_id, pcx- -> vpc_peering_connection_id, nat- -> nat_gateway_id,
// eni- -> network_interface_id, vpce- -> vpc_endpoint_id. A next hop that discovery marked as a
// Gateway Load Balancer endpoint ("glb-vpce-...") is rendered as the endpoint id itself.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/value/json.h"

namespace orvik {

class Route {
 public:
  Route(const platform::Json& route, std::string target);

  const std::string& getDest() const { return dest; }
  // "CreateRouteTable" (the local route), "CreateRoute" (static) or
  // "EnableVgwRoutePropagation"; empty when the entry has none.
  const std::string& getOrigin() const { return origin; }
  // "active" or "blackhole"; empty when the entry has none.
  const std::string& getState() const { return state; }

  // The kind of destination: "" for an IPv4 CIDR, "ipv6" or "prefix_list" otherwise.
  const std::string& getDestKind() const { return destKind; }
  // The EC2 request parameter that names a destination of that kind
  // (DestinationCidrBlock, DestinationIpv6CidrBlock, DestinationPrefixListId).
  static std::string destParam(const std::string& kind);

  // The next-hop id as AWS knows it (the "glb-" mark removed).
  std::string targetId() const;
  std::string targetType() const;

  // {"destination", "target", "target_type"}: the route as the generated configuration needs it.
  platform::Json toDict() const;
  // The same three values as an HCL block under the route's key:
  //   <key> = {
  //     destination = "<dest>"
  //     target = "<target id>"
  //     target_type = "<argument>"
  //   }
  void toHcl(std::ostream& outfile, const std::string& key, int ident = 0) const;

  std::string dest;
  std::string target;
  std::string origin;
  std::string state;
  std::string destKind;
};

}  // namespace orvik
