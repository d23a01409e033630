/*
 * Holds the route tables of one VNet as a vector scanned by id, and renders them in vector order.
 * toDict() and toHcl() both name the root variable through variableName(), so the JSON and HCL
 * forms assign the same variable.
 */
#include "orvik/arm/routetables.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "orvik/hcl.h"

using platform::Json;

namespace orvik::arm {

namespace {

bool sameId(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

RouteTables::RouteTables(std::string name) : vnetName(std::move(name)) {}

// Replacing in place keeps the table's position in the output. The pointer must not be null, since
// lookups and renderings dereference it.
void RouteTables::add(std::shared_ptr<RouteTable> table) {
  for (auto& held : tables) {
    if (sameId(held->getId(), table->getId())) {
      held = std::move(table);
      return;
    }
  }
  tables.push_back(std::move(table));
}

std::shared_ptr<RouteTable> RouteTables::get(const std::string& id) const {
  for (const auto& held : tables) {
    if (sameId(held->getId(), id)) return held;
  }
  return nullptr;
}

std::string RouteTables::variableName() const { return "route_tables_" + terraformLabel(vnetName); }

Json RouteTables::toDict() const {
  Json entries = Json::object();
  for (const auto& table : tables) entries["org_" + table->getId()] = table->toDict();
  Json d = Json::object();
  d[variableName()] = std::move(entries);
  return d;
}

void RouteTables::toHcl(std::ostream& file) const {
  writeText(file, variableName() + " = {\n");
  for (const auto& table : tables) table->toHcl(file, 2);
  writeText(file, "}\n");
}

}  // namespace orvik::arm
