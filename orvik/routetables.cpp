/*
 * Keeps one VPC's route tables and subnet associations in vectors of pairs that are searched from
 * the front. A subnet id leads through the associations, or failing that the main table, to a
 * table id, and that id leads to the shared record. The two JSON forms go through one template,
 * while the HCL form walks the records itself.
 */
#include "orvik/routetables.h"

#include <ostream>

#include "orvik/hcl.h"

namespace orvik {

RouteTables::RouteTables(std::string vpcId_) : vpcId(std::move(vpcId_)) {}

void RouteTables::addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId) {
  for (auto& [subnet, rtb] : association) {
    if (subnet == subnetId) {
      rtb = rtbId;
      return;
    }
  }
  association.emplace_back(subnetId, rtbId);
}

std::optional<std::string> RouteTables::getRtbIdFromAssociation(const std::string& subnetId) const {
  for (const auto& [subnet, rtb] : association) {
    if (subnet == subnetId) return rtb;
  }
  return mainRouteTableId;
}

void RouteTables::add(std::shared_ptr<RouteTable> rTable) {
  // The id is read before the pointer is moved into the vector; afterwards rTable is empty.
  const std::string id = rTable->getId();
  for (auto& [key, record] : rTables) {
    if (key == id) {
      record = std::move(rTable);
      return;
    }
  }
  rTables.emplace_back(id, std::move(rTable));
}

std::shared_ptr<RouteTable> RouteTables::get(const std::optional<std::string>& rtbId) const {
  if (!rtbId) return nullptr;
  for (const auto& [key, record] : rTables) {
    if (key == *rtbId) return record;
  }
  return nullptr;
}

template <typename Render>
platform::Json RouteTables::render(Render render) const {
  platform::Json tables = platform::Json::object();
  for (const auto& [key, record] : rTables) {
    // The record is passed by reference to the given function, so the callers differ only in the
    // RouteTable method they name.
    if (!record->isSpokeRtb) tables["org_" + key] = render(*record);
  }
  platform::Json result = platform::Json::object();
  result[name()] = std::move(tables);
  return result;
}

platform::Json RouteTables::toDict() const {
  return render([](const RouteTable& table) { return table.toDict(); });
}

platform::Json RouteTables::routeDict() const {
  return render([](const RouteTable& table) { return table.routeDict(); });
}

void RouteTables::toHcl(std::ostream& outfile, int ident) const {
  // A negative ident counts as 0, because converted to a string length it would be enormous.
  const std::string s(ident > 0 ? ident : 0, ' ');
  writeText(outfile, s + name() + " = {\n");
  for (const auto& [key, record] : rTables) {
    if (!record->isSpokeRtb) record->toHcl(outfile, ident + 2);
  }
  writeText(outfile, s + "}\n");
}

}  // namespace orvik
