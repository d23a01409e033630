/*
 * Translates an Azure region name into its display text through a fixed table.
 */
#include "orvik/arm/region.h"

#include <map>

#include "platform/value/errors.h"

namespace orvik::arm {

std::string regionText(const std::string& region) {
  static const std::map<std::string, std::string> table = {
      {"eastus", "East US"},           {"eastus2", "East US 2"},
      {"westus", "West US"},           {"westus2", "West US 2"},
      {"westus3", "West US 3"},        {"centralus", "Central US"},
      {"northeurope", "North Europe"}, {"westeurope", "West Europe"},
      {"uksouth", "UK South"},         {"germanywestcentral", "Germany West Central"},
  };
  // The match is exact: "eastus2" gives "East US 2", while "EastUS2" is not found and raises the
  // KeyError.
  const auto found = table.find(region);
  if (found == table.end()) throw platform::KeyError(region);
  return found->second;
}

}  // namespace orvik::arm
