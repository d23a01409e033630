// The route tables of one Azure VNet: the route-table records of the tables its subnets use,
// keyed by resource id in the order first added. The VNet's Terraform configuration reads them
// from one root variable, route_tables_<VNet label> (variableName()), which the VNet's
// ".auto.tfvars" (toHcl) and its JSON variables file (toDict) both assign:
//
//   route_tables_<label> = {
//     "org_<table id>" = { ... }     (each record's tfvars entry, at two blanks)
//   }
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/arm/routetable.h"
#include "platform/value/json.h"

namespace orvik::arm {

class RouteTables {
 public:
  explicit RouteTables(std::string vnetName);

  // Holds the record (shared with its maker) under its id; an id held already (compared
  // without regard to case, as the Resource Manager compares ids) keeps its place and takes it.
  void add(std::shared_ptr<RouteTable> table);
  // The record held under the id (any case); null when none.
  std::shared_ptr<RouteTable> get(const std::string& id) const;
  int getRouteTableCount() const { return static_cast<int>(tables.size()); }

  // "route_tables_" + terraformLabel(VNet name).
  std::string variableName() const;
  // {"route_tables_<label>": {"org_<id>": <record toDict()>, ...}}
  platform::Json toDict() const;
  void toHcl(std::ostream& file) const;

  std::string vnetName;
  std::vector<std::shared_ptr<RouteTable>> tables;
};

}  // namespace orvik::arm
