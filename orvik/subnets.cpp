/*
 * Names each subnet from the kind of its route table and then forwards rendering to the subnets in
 * order. Associations, main table and table records must already be in the shared route-table
 * store when a subnet is added, because kind and number are settled at that moment and are not
 * revisited.
 */
#include "orvik/subnets.h"

#include "platform/value/errors.h"

namespace orvik {

Subnets::Subnets(std::string vpcId_, std::shared_ptr<RouteTables> routeTables_)
    : routeTables(std::move(routeTables_)), vpcId(std::move(vpcId_)) {}

void Subnets::add(std::shared_ptr<Subnet> subnet) {
  const std::string subnetId = subnet->getId();
  const auto rtbId = routeTables->getRtbIdFromAssociation(subnetId);
  const auto rtb = routeTables->get(rtbId);
  if (!rtb) {
    throw platform::ValueError("route table " + rtbId.value_or("None") + " of subnet " + subnetId +
                               " is not in the route tables of " + vpcId);
  }
  // Public, private, public in "vpc-1" gives vpc-1-public-1, vpc-1-private-1 and vpc-1-public-2.
  // The counter goes up before it is used, so numbering starts at 1.
  if (rtb->isPublic()) {
    subnet->setPublic();
    ++publicCount;
    subnet->setResourceName(vpcId + "-public-" + std::to_string(publicCount));
  } else {
    ++privateCount;
    subnet->setResourceName(vpcId + "-private-" + std::to_string(privateCount));
  }
  subnets.push_back(std::move(subnet));
}

void Subnets::toHcl(std::ostream& outfile, int ident) const {
  for (const auto& subnet : subnets) subnet->toHcl(outfile, ident);
}

void Subnets::toTfImport(std::ostream& outfile, int ident) const {
  for (const auto& subnet : subnets) subnet->toTfImport(outfile, ident);
}

void Subnets::toUndoTfImport(std::ostream& outfile, int ident) const {
  for (const auto& subnet : subnets) subnet->toUndoTfImport(outfile, ident);
}

platform::Json Subnets::getResourceNames() const {
  platform::Json names = platform::Json::object();
  for (const auto& subnet : subnets) names[subnet->getId()] = subnet->getResourceName();
  return names;
}

}  // namespace orvik
