// The route-table mapping and the subnet re-association of the switch library.
#include <cctype>
#include <exception>
#include <map>
#include <string>

#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/terraform.h"
#include "orvik/hcl.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

using netmodel::idField;
using netmodel::text;
using platform::Json;

namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.cutoverkit"); }

std::string stagedEntry(const Json& table) {
  return text(table, "name") + ":" + idField(text(table, "id"), SurveyKit::RG_I);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isSpokeSubnet(const std::string& name) {
  for (const auto& part : SurveyKit::korvaneSpokeSubnetNames()) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Json SwitchTraffic::discoverRouteTable(const platform::azure::NetworkClient& network_client,
                                       bool revert, const Json& vnet, Json& rtb_target_rtb_map) {
  const Json tables = network_client.routeTablesListAll();
  std::map<std::string, const Json*> byName;
  for (const auto& table : tables) byName[text(table, "name")] = &table;
  Json stagedUdrLst = Json::array();
  for (const auto& table : tables) {
    if (isMainRtb(vnet, table)) {
      stagedUdrLst.push_back(stagedEntry(table));
      continue;
    }
    const Json tags = table.value("tags", Json());
    if (!tags.is_object() || !tags.contains("Org_RT")) continue;
    const std::string value = platform::str(tags.at("Org_RT"));
    if (value.rfind("org_", 0) != 0) {
      logger().warning(
          "  **Alert** cannot find org_<routeTableId> in the Org_RT tag of new route table " +
          text(table, "id"));
      continue;
    }
    const std::string original = value.substr(4);
    const std::string name = text(table, "name");
    if (!revert) {
      auto it = byName.find(original);
      if (it == byName.end() || !SurveyKit::isRouteTableUsedInVnet(*it->second, vnet)) continue;
      rtb_target_rtb_map[original] = name;
    } else {
      if (!SurveyKit::isRouteTableUsedInVnet(table, vnet)) continue;
      rtb_target_rtb_map[name] = original;
    }
    stagedUdrLst.push_back(stagedEntry(table));
  }
  return stagedUdrLst;
}

void SwitchTraffic::updateSubnetAssociation(const Json& yaml, const Json& revert,
                                            const platform::azure::NetworkClient& network_client,
                                            const Json& vnet, const Json& rtb_target_rtb_map,
                                            const Json& recorded) {
  auto& log = logger();
  log.info("- Switch subnet to route-table association");
  const std::string rg = idField(text(vnet, "id"), SurveyKit::RG_I);
  const std::string vnetName = text(vnet, "name");
  const Json subnets = network_client.subnetsList(rg, vnetName);
  int counter = 0;
  std::optional<Json> defaultTable;
  std::optional<std::string> defaultName;
  const Json& defaultSuffix = platform::item(yaml, "default_route_table");
  if (!defaultSuffix.is_null()) {
    defaultName = vnetName + "-" + platform::str(defaultSuffix);
    try {
      defaultTable = network_client.routeTablesGet(rg, *defaultName);
    } catch (const std::exception& e) {
      log.info("  **Alert** " + *defaultName + " not found");
      log.debug(std::string("  **Alert** ") + e.what());
    }
  }
  platform::item(yaml, "subscriptionId");
  const Json& subscriptionInfo = platform::item(yaml, "subscriptionInfo");
  const bool forward = revert == Json(false);

  for (Json subnet : subnets) {
    const std::string name = text(subnet, "name");
    if (name == "GatewaySubnet") {
      log.info("  found Azure " + name + " -- skipped ");
      continue;
    }
    const Json& delegations = netmodel::prop(subnet, "delegations");
    if (!delegations.is_array()) throw platform::KeyError("delegations");
    bool netapp = false;
    for (const auto& d : delegations)
      netapp |= netmodel::prop(d, "serviceName") == Json("Microsoft.Netapp/volumes");
    if (netapp) {
      log.info("  " + name + " delegated to Microsoft.Netapp/volumes -- skipped");
      continue;
    }
    const Json& current = netmodel::prop(subnet, "routeTable");
    const std::optional<std::string> rtName =
        current.is_object() && current.contains("id")
            ? std::optional<std::string>(idField(text(current, "id"), -1))
            : std::nullopt;
    std::optional<Json> target;
    Json record;
    if (forward) {
      std::string targetName;
      std::string ref;
      if (!rtName || (defaultName && *rtName == *defaultName)) {
        targetName = vnetName + "-main-" + std::to_string(counter % 2 + 1);
        ref = "module." + terraformLabel(vnetName) + ".azurerm_route_table_korvane_managed_main[" +
              std::to_string(counter % 2) + "].id";
        ++counter;
        try {
          target = network_client.routeTablesGet(rg, targetName);
        } catch (const std::exception& e) {
          log.error(std::string("  **Error** ") + e.what());
          return;
        }
        log.info("  associate " + name + " to " + targetName);
      } else {
        if (isSpokeSubnet(name)) {
          log.info("  spoke gw subnet " + name + " -- skipped");
          continue;
        }
        if (!rtb_target_rtb_map.contains(*rtName)) {
          log.warning("  **Alert** " + name + " associated to " + *rtName +
                      " not copied -- skipped");
          continue;
        }
        targetName = platform::str(rtb_target_rtb_map.at(*rtName));
        target = network_client.routeTablesGet(rg, targetName);
        log.info("  switch " + name + " from " + *rtName + " to " + targetName);
        ref = "module." + terraformLabel(vnetName) + ".azurerm_route_table_korvane_managed[" +
              hclString(targetName) + "].id";
      }
      record = Json::object();
      record["vnet_name"] = vnetName;
      record["subnet_id"] = text(subnet, "id");
      record["subnet_ref"] = "azurerm_subnet." + terraformLabel(vnetName + "_" + name) + ".id";
      record["route_table_id"] = text(*target, "id");
      record["route_table_ref"] = ref;
      record["rname"] = terraformLabel(vnetName + "_" + name + "_" + text(*target, "name"));
      record["provider"] = platform::item(subscriptionInfo, "alias");
    } else {
      const std::string subnetId = text(subnet, "id");
      // A subnet the switch recorded goes back to exactly the table it had, or to none; this
      // comes first, as the switch may have moved a spoke subnet or a subnet without a table.
      const bool known = recorded.is_object() && recorded.contains(subnetId);
      if (!known && !rtName) {
        log.warning("  **Alert** Subnet " + name +
                    " without route table detected during revert traffic -- skipped");
        continue;
      }
      if (!known && name.find("korvane-spoke") != std::string::npos) {
        log.info("  spoke gw subnet " + name + " -- skipped");
        continue;
      }
      if (known) {
        const Json& original = recorded.at(subnetId);
        if (original.is_string() ? rtName && lower(original.get<std::string>()) ==
                                                 lower(text(current, "id"))
                                 : !rtName)
          continue;
        const std::string from = rtName ? *rtName : "None";
        if (original.is_string()) {
          target = Json{{"id", original}};
          log.info("  re-associate " + name + " from " + from + " to " +
                   idField(original.get<std::string>(), -1));
        } else {
          log.info("  re-associate " + name + " from " + from + " to None");
        }
      } else if (rtName->rfind(vnetName + "-main-", 0) == 0) {
        if (defaultTable) {
          log.info("  re-associate " + name + " from " + *rtName + " to " + *defaultName);
          target = defaultTable;
        } else {
          log.info("  re-associate " + name + " from " + *rtName + " to None");
        }
      } else {
        if (!rtb_target_rtb_map.contains(*rtName)) {
          log.warning("  **Alert** " + name + " is using a route table " + *rtName +
                      " that has not been copied -- skipped");
          continue;
        }
        const std::string original = platform::str(rtb_target_rtb_map.at(*rtName));
        try {
          target = network_client.routeTablesGet(rg, original);
        } catch (const std::exception& e) {
          log.error(std::string("  **Error** ") + e.what());
          continue;
        }
        log.info("  switch " + name + " from " + *rtName + " to " + original);
      }
    }
    if (target)
      subnet["properties"]["routeTable"] = {{"id", text(*target, "id")}};
    else
      subnet["properties"].erase("routeTable");
    if (!DryRun) network_client.subnetsBeginCreateOrUpdate(rg, vnetName, name, subnet).result();
    // Recorded once the subnet has moved, so that the Terraform files never claim a move that
    // did not take place.
    if (forward) Terraform::createSubnetAssociationTf(record);
  }
}

}  // namespace orvik::arm
