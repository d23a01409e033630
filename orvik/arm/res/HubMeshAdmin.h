// The manager of virtual-WAN hub connections: tells hub peerings apart from ordinary ones, finds
// a VNet's hub connections and takes them down, and re-creates them from their stored form.
// Class-level operations only; logs on "orvik.arm.res.HubMeshAdmin".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/res/RunScope.h"
#include "platform/azure/clients.h"
#include "platform/value/json.h"

namespace orvik::arm::res {

class HubMeshAdmin {
 public:
  HubMeshAdmin() = delete;

  // Positions in a resource id split at "/".
  static constexpr int SUB_I = 2;
  static constexpr int RG_I = 4;
  static constexpr int NSG_I = 8;
  static constexpr int RT_I = 8;
  static constexpr int PEER_I = -1;
  static constexpr int VNET_I = 8;
  static constexpr int SUBNET_I = 10;
  static constexpr int VHUB_I = 8;

  // The hub name when the VNet of `vnetId` is a hub's VNet ("HV_<hub>_<8-4-4-4-12>"), else
  // nullopt.
  static std::optional<std::string> getVHubNameFromPeering(const std::string& vnetId);

  // One Resource Graph query over the credential's subscription, rows as objects; the answer
  // as the service gave it ("totalRecords", "data").
  static platform::Json _getResources(const std::string& strQuery,
                                      const std::shared_ptr<AzureCredential>& cred);

  // The connection of hub `hubName` whose remote VNet is `vnet` (same name and resource group),
  // or nullopt. Without `vhubRG` the hub's resource group comes from a Resource Graph query for
  // the hub of exactly that name.
  static std::optional<platform::Json> getVHubConnection(
      const platform::azure::NetworkClient& nc, const std::shared_ptr<AzureCredential>& cred,
      const std::string& hubName, const std::optional<std::string>& vhubRG,
      const platform::Json& vnet);

  // Finds the connection behind every hub peering of the VNet first (a hub other than
  // context["vwan"]["vhub"], or a hub peering without its connection, ends the process with
  // status 1 before anything is deleted), then deletes them one by one, waiting for each,
  // unless the run context is a dry run. Returns the connections found, in peering order,
  // including those whose delete failed. `onFound`, when given, receives that list before the
  // first delete, so that a caller can record it first. With `lockStops`, a delete Azure
  // refuses for a lock is raised as lib::arm_utils::LockRefusal and none after it is tried;
  // otherwise, as every other failed delete, it is logged and the next one follows.
  static platform::Json deleteVHubConnection(
      const platform::Json& vnet, const platform::Json& context,
      const std::function<void(const platform::Json&)>& onFound = {}, bool lockStops = false);

  // The hub connections deleteVHubConnection would delete for the VNet, read without changing
  // anything or stopping the run: the hub's subscription (as the hub step uses it) and each
  // connection's deletion as lib::arm_utils names it. A hub peering the hub step would refuse,
  // or whose connection cannot be found or read, gives none: the hub step names it.
  struct Deletions {
    std::string subscription;
    std::vector<lib::arm_utils::Change> changes;
  };
  static Deletions connectionDeletions(const platform::Json& vnet, const platform::Json& context);

  // Each connection in its stored form: the resource without what only the service sets
  // (etag, type, provisioningState).
  static platform::Json getSerialize(const platform::Json& vhcList);

  // Re-creates each stored connection in its hub (its id names subscription, resource group
  // and hub), waiting for each, unless the run context is a dry run. A failed create is logged
  // and the next one follows; the names of those that failed are returned. With `lockStops`, a
  // create Azure refuses for a lock is raised as lib::arm_utils::LockRefusal instead.
  static std::vector<std::string> restoreVhcConnection(const platform::Json& vnet,
                                                       const platform::Json& context,
                                                       const platform::Json& vhcList,
                                                       bool lockStops = false);
};

}  // namespace orvik::arm::res
