// The route-table collections of discovered VNets, filed by subscription and VNet in the order
// they were added. Collections are held, not copied: toDict renders their state at the call.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/arm/routetables.h"
#include "platform/value/json.h"

namespace orvik::arm {

class Subscriptions {
 public:
  using VnetEntry = std::pair<std::string, std::shared_ptr<RouteTables>>;

  void add(const std::string& subId, const std::string& vnetName,
           std::shared_ptr<RouteTables> routeTables);
  // {subscription id: [{VNet name: collection toDict()}, ...], ...}
  platform::Json toDict() const;

  std::vector<std::pair<std::string, std::vector<VnetEntry>>> subs;
};

}  // namespace orvik::arm
