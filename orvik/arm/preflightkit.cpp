#include "orvik/arm/preflightkit.h"

#include <algorithm>

#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/surveykit.h"
#include "platform/azure/arm.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm {

namespace {

using platform::Json;

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.preflightkit"); }

std::string groupOf(const Json& vnet) {
  return SurveyKit::idPart(platform::str(platform::item(vnet, "id")), SurveyKit::RG_I);
}

bool delegatedToNetapp(const Json& subnet) {
  const Json& delegations = netmodel::prop(subnet, "delegations");
  if (!delegations.is_array()) return false;
  return std::any_of(delegations.begin(), delegations.end(), [](const Json& d) {
    const Json& name = netmodel::prop(d, "serviceName");
    return name.is_string() && name.get<std::string>() == "Microsoft.Netapp/volumes";
  });
}

}  // namespace

void PreStage::createRouteTable(const Json& /*yaml*/, bool revert,
                                const platform::azure::NetworkClient& network_client,
                                const Json& vnet, const std::string& defaultRtbName) {
  auto& log = logger();
  const std::string rg = groupOf(vnet);
  if (revert) {
    log.info("- Delete " + defaultRtbName);
    // The table's tag is the forward run's record: a table it did not make stays.
    const Json found = lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName);
    if (found.is_null()) {
      log.info("  " + defaultRtbName + " not found -- skipped");
      return;
    }
    if (!lib::arm_utils::createdByMigration(found)) {
      log.warning("  **Alert** route table " + defaultRtbName +
                  " was not created by the pre-stage -- kept");
      return;
    }
    if (DryRun) return;
    network_client.routeTablesBeginDelete(rg, defaultRtbName).result();
    return;
  }
  if (!lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName).is_null()) {
    log.info("- Found " + defaultRtbName);
    return;
  }
  log.info("- Create " + defaultRtbName);
  const Json body = {
      {"location", platform::item(vnet, "location")},
      {"tags",
       {{"name", defaultRtbName}, {lib::arm_utils::CREATED_TAG, lib::arm_utils::CREATED_TAG_VALUE}}},
      {"properties", {{"disableBgpRoutePropagation", false}}}};
  if (DryRun) return;
  network_client.routeTablesBeginCreateOrUpdate(rg, defaultRtbName, body).result();
}

void PreStage::updateSubnetAssociation(const Json& /*yaml*/, bool revert,
                                       const platform::azure::NetworkClient& network_client,
                                       const Json& vnet, const std::string& defaultRtbName) {
  auto& log = logger();
  const std::string rg = groupOf(vnet);
  const std::string vnetName = platform::str(platform::item(vnet, "name"));
  log.info(revert ? "- Re-associate subnet without UDR to None"
                  : "- Associate subnet without UDR to default route table " + defaultRtbName);
  const Json subnets = network_client.subnetsList(rg, vnetName);
  const Json table = lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName);
  if (table.is_null())
    log.warning("  **Alert** failed to locate route table " + defaultRtbName + " in " + rg);

  for (Json subnet : subnets) {
    const std::string name = platform::str(platform::item(subnet, "name"));
    if (name == "GatewaySubnet") {
      log.info("  Found Azure " + name + " -- skipped");
      continue;
    }
    if (delegatedToNetapp(subnet)) {
      log.info("  " + name + " delegated to Microsoft.Netapp/volumes -- skipped");
      continue;
    }
    const Json current = netmodel::prop(subnet, "routeTable");
    const bool hasTable = current.is_object() && current.contains("id");
    Json target = current;
    if (!revert) {
      if (hasTable) continue;
      target = table.is_null() ? Json() : Json{{"id", platform::item(table, "id")}};
      log.info("  Associate " + name + " to " + defaultRtbName);
    } else {
      if (!hasTable) {
        log.warning("  **Alert** Subnet " + name +
                    " without route table detected during revert -- skipped");
        continue;
      }
      if (name.find("korvane-spoke") != std::string::npos) {
        log.info("  Spoke gw subnet " + name + " -- skipped");
        continue;
      }
      const std::string tableName =
          SurveyKit::idPart(platform::str(platform::item(current, "id")), -1);
      if (tableName != defaultRtbName) continue;
      target = Json();
      log.info("  Re-associate " + name + " from " + tableName + " to None");
    }
    // Forward with the table not found: nothing to attach, and nothing is sent.
    if (target.is_null() && !hasTable) continue;
    Json& props = subnet["properties"];
    if (target.is_null())
      props.erase("routeTable");
    else
      props["routeTable"] = target;
    if (DryRun) continue;
    network_client.subnetsBeginCreateOrUpdate(rg, vnetName, name, subnet).result();
  }
}

}  // namespace orvik::arm
