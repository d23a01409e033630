// The VNet manager: adds address ranges to a VNet or removes them through the Resource Manager
// REST interface, has the far end of every ordinary peering take over the new address space,
// and takes the VNet's hub connections down around the change and back up. Class-level
// operations only; logs on "orvik.arm.netwarden".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvik/arm/netmodel.h"
#include "orvik/arm/res/RunScope.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/value/json.h"

namespace orvik::arm {

class VnetManager {
 public:
  VnetManager() = delete;

  static inline bool DryRun = false;
  static constexpr const char* API_VERSION = "2021-02-01";

  static void setDryRun() { DryRun = true; }

  // The file in which the hub-connection guard keeps the connections it took down and could not
  // put back (VNet id -> connections in stored form), so that a later run re-creates them; ""
  // keeps them for this process only.
  static inline std::string PendingHubConnections;
  // The file that marks the VNets whose address space was written and whose peerings are not
  // yet all synced with it (VNet id -> "sync due"), set before the write; a later run that has
  // nothing to change on such a VNet syncs its peerings first. "" keeps the marks for this
  // process only.
  static inline std::string PendingSyncs;

  // The first VNet of the client's subscription named exactly `vnetName`, or nullopt.
  static std::optional<platform::Json> getVnet(
      const std::string& vnetName, const platform::azure::NetworkClient& network_client);

  // The four REST calls. Path parts are percent-encoded. An error answer (an "error" document
  // or an error status) is logged at ERROR as "  **Error** <message>"; the GETs then return a
  // document holding "error", the PUTs false. A PUT is followed to its end (long-running).
  static platform::Json getVnetWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                        const std::string& rgName, const std::string& vnetName,
                                        const std::string& apiVersion);
  static bool updateVnetWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                 const std::string& rgName, const std::string& vnetName,
                                 const platform::Json& prop, const std::string& apiVersion);
  static bool syncVnetPeeringWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                      const std::string& rgName, const std::string& vnetName,
                                      const std::string& vnetPeeringName,
                                      const platform::Json& prop, const std::string& apiVersion);
  static platform::Json getVnetPeeringWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                               const std::string& rgName,
                                               const std::string& vnetName,
                                               const std::string& vnetPeeringName,
                                               const std::string& apiVersion);

  // The far end of a peering, its peerings listed with `cred` (which must not be null).
  static netmodel::RemotePeering getRemotePeering(const std::shared_ptr<res::AzureCredential>& cred,
                                                  const std::string& remotePeeringVnetId,
                                                  const std::string& localPeerId);

  // Records both ends of every ordinary peering of the VNet (hub peerings left alone) and has
  // the far end synced with the VNet's address space, unless DryRun. Returns the peering pairs.
  static platform::Json syncPeerings(const platform::Json& YAML, const std::string& subscriptionId,
                                     const platform::Json& vnet,
                                     const platform::azure::NetworkClient& local_network_client);

  // Whether any range of the comma-separated list would change the VNet (added when absent,
  // removed when present; args.flag("delete") chooses removal).
  static bool _isUpdateCidrNeeded(const platform::cli::Args& args, const std::string& cidrStrList,
                                  const platform::Json& vnet);

  using Update = std::function<platform::Json(const platform::cli::Args&, const std::string&,
                                              const platform::Json&, const platform::Json&)>;
  // The hub-connection guard around `method`: re-creates the connections an earlier call could
  // not put back, checks, takes the hub connections down (recorded first), runs the method and
  // re-creates the connections, also when the method failed. A connection that cannot be
  // re-created is an ERROR that names its definition, and stays recorded.
  static Update _updateVHubConnecton(Update method);

  // The address-range update inside the guard: returns the peering pairs of the re-sync, or an
  // empty list when nothing needs to change.
  static platform::Json updateVnetCidr(const platform::cli::Args& args,
                                       const std::string& cidrStrList, const platform::Json& YAML,
                                       const platform::Json& vnet);

 private:
  static platform::Json syncPeeringsCounted(const platform::Json& YAML,
                                            const std::string& subscriptionId,
                                            const platform::Json& vnet,
                                            const platform::azure::NetworkClient& client,
                                            int& failed);
  // Syncs the VNet's peerings and drops its "sync due" mark once none failed (not in DryRun).
  static platform::Json finishSync(const platform::Json& YAML, const platform::Json& vnet,
                                   const platform::azure::NetworkClient& client);
  static void markSyncDue(const platform::Json& vnet, bool due);
  static platform::Json updateVnetCidrBody(const platform::cli::Args& args,
                                           const std::string& cidrStrList,
                                           const platform::Json& YAML, const platform::Json& vnet);
};

}  // namespace orvik::arm
