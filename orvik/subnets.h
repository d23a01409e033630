// The subnet store of one VPC: its subnet records in the order discovery added them. Adding a
// subnet names it "<vpcId>-public-<n>" when its route table is public, else
// "<vpcId>-private-<n>"; each kind is numbered from 1 in order of addition.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "orvik/routetables.h"
#include "orvik/subnet.h"
#include "platform/value/json.h"

namespace orvik {

class Subnets {
 public:
  Subnets(std::string vpcId, std::shared_ptr<RouteTables> routeTables);

  // Finds the subnet's route table (explicit association, else main table) in the route-table
  // store, marks and names the subnet, and appends it. A subnet whose table is not in the
  // store is refused with a ValueError before anything changes.
  void add(std::shared_ptr<Subnet> subnet);

  // Each calls the operation of the same name of every subnet, in order, with the same
  // arguments; the store writes nothing of its own.
  void toHcl(std::ostream& outfile, int ident = 0) const;
  void toTfImport(std::ostream& outfile, int ident = 0) const;
  void toUndoTfImport(std::ostream& outfile, int ident = 0) const;

  // Subnet id -> resource name, in order of addition (a repeated id keeps its first place and
  // its last name).
  platform::Json getResourceNames() const;

  int publicCount = 0;
  int privateCount = 0;
  std::vector<std::shared_ptr<Subnet>> subnets;
  std::shared_ptr<RouteTables> routeTables;
  std::string vpcId;
};

}  // namespace orvik
