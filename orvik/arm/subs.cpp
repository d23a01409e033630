/*
 * Groups route-table collections by subscription with a linear search that keeps first-seen order,
 * and renders them on demand.
 */
#include "orvik/arm/subs.h"

#include <algorithm>

using platform::Json;

namespace orvik::arm {

void Subscriptions::add(const std::string& subId, const std::string& vnetName,
                        std::shared_ptr<RouteTables> routeTables) {
  auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& s) { return s.first == subId; });
  // insert() returns the new entry's position, so the iterator is valid on both paths.
  if (it == subs.end()) it = subs.insert(subs.end(), {subId, {}});
  it->second.emplace_back(vnetName, std::move(routeTables));
}

Json Subscriptions::toDict() const {
  Json result = Json::object();
  for (const auto& [subId, vnets] : subs) {
    Json list = Json::array();
    for (const auto& [vnetName, tables] : vnets) {
      // One object per VNet lets repeated VNet names within a subscription coexist.
      Json entry = Json::object();
      entry[vnetName] = tables->toDict();
      list.push_back(std::move(entry));
    }
    result[subId] = std::move(list);
  }
  return result;
}

}  // namespace orvik::arm
