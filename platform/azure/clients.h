// Thin typed clients over Arm for the resources the Azure tools touch. Every result stays ARM
// JSON; where the tools think in SDK attribute names, read the ARM property:
//   address_space.address_prefixes   -> properties.addressSpace.addressPrefixes
//   virtual_network_peerings         -> properties.virtualNetworkPeerings
//   remote_virtual_network.id        -> properties.remoteVirtualNetwork.id
//   use_remote_gateways              -> properties.useRemoteGateways
//   route_table.id (of a subnet)     -> properties.routeTable.id
//   disable_bgp_route_propagation    -> properties.disableBgpRoutePropagation
//
// Operation names and the paths they use (S = subscription, G = resource group; N = network
// provider "/providers/Microsoft.Network"):
//   virtual_networks.list_all()                  GET  /subscriptions/S/N/virtualNetworks (paged)
//   virtual_networks.get(G, v)                   GET
//   /subscriptions/S/resourceGroups/G/N/virtualNetworks/v virtual_networks.begin_create_or_update
//   PUT  same path, LRO subnets.list(G, v)                           GET
//   .../virtualNetworks/v/subnets (paged) subnets.get / begin_create_or_update / begin_delete
//   .../virtualNetworks/v/subnets/s route_tables.list_all()                      GET
//   /subscriptions/S/N/routeTables (paged) route_tables.list(G)                         GET
//   /subscriptions/S/resourceGroups/G/N/routeTables route_tables.get / begin_create_or_update /
//   begin_delete   .../routeTables/t routes.begin_delete(G, t, r)                 DELETE
//   .../routeTables/t/routes/r virtual_network_peerings.list(G, v)          GET
//   .../virtualNetworks/v/virtualNetworkPeerings virtual_network_peerings.get /
//   begin_create_or_update / begin_delete
//                                                .../virtualNetworks/v/virtualNetworkPeerings/p
//                                                (create: ?syncRemoteAddressSpace=true on demand)
//   virtual_hubs.get(G, h)                       GET
//   /subscriptions/S/resourceGroups/G/N/virtualHubs/h hub_virtual_network_connections.list(G, h)
//   GET  .../virtualHubs/h/hubVirtualNetworkConnections hub_virtual_network_connections.get /
//   begin_create_or_update / begin_delete
//                                                .../virtualHubs/h/hubVirtualNetworkConnections/c
//   management_locks.list_at_resource_level(G, ns, parent, type, name)
//        GET /subscriptions/S/resourcegroups/G/providers/ns/[parent/]type/name/providers/
//            Microsoft.Authorization/locks
//   management_locks.delete_at_resource_level(..., lock)   DELETE .../locks/lock
//   management_locks.create_or_update_at_resource_level(..., lock, body)   PUT .../locks/lock
//   virtual_machines.begin_power_off(G, vm) / begin_start(G, vm)
//        POST /subscriptions/S/resourceGroups/G/providers/Microsoft.Compute/virtualMachines/vm/
//             powerOff | start
//   ResourceGraphClient.resources(QueryRequest) POST /providers/Microsoft.ResourceGraph/resources
//        body {"subscriptions", "query", "options": {"resultFormat": "objectArray"}};
//        answer {"totalRecords", "count", "data", ...} (total_records / data in the SDK)
//   subscriptions.list()                         GET  /subscriptions (paged)
// Names are percent-encoded into the path; ids taken from the service are used as they are.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/azure/arm.h"

namespace platform::azure {

constexpr const char* kNetworkApiVersion = "2023-09-01";
constexpr const char* kLocksApiVersion = "2016-09-01";
constexpr const char* kComputeApiVersion = "2023-03-01";
constexpr const char* kResourceGraphApiVersion = "2021-03-01";
constexpr const char* kSubscriptionsApiVersion = "2022-12-01";

// "/subscriptions/<s>/resourceGroups/<g>" with both parts percent-encoded.
std::string resourceGroupPath(const std::string& subscriptionId, const std::string& resourceGroup);

// Each client takes a shared Arm, or a credential from which it makes its own Arm with default
// options (endpoint and CA from the environment), as the SDK clients are made from a credential
// and a subscription id.
std::shared_ptr<Arm> armFor(std::shared_ptr<TokenCredential> credential);

// The client of one subscription's network resources.
class NetworkClient {
 public:
  NetworkClient(std::shared_ptr<Arm> arm, std::string subscriptionId,
                std::string apiVersion = kNetworkApiVersion);
  NetworkClient(std::shared_ptr<TokenCredential> credential, std::string subscriptionId)
      : NetworkClient(armFor(std::move(credential)), std::move(subscriptionId)) {}

  const std::string& subscriptionId() const { return subscriptionId_; }
  const std::shared_ptr<Arm>& arm() const { return arm_; }
  const std::string& apiVersion() const { return apiVersion_; }

  // ---- virtual networks ----
  Json virtualNetworksListAll() const;
  Json virtualNetworksGet(const std::string& rg, const std::string& vnet) const;
  Poller virtualNetworksBeginCreateOrUpdate(const std::string& rg, const std::string& vnet,
                                            const Json& body) const;

  // ---- subnets ----
  Json subnetsList(const std::string& rg, const std::string& vnet) const;
  Json subnetsGet(const std::string& rg, const std::string& vnet, const std::string& subnet) const;
  Poller subnetsBeginCreateOrUpdate(const std::string& rg, const std::string& vnet,
                                    const std::string& subnet, const Json& body) const;
  Poller subnetsBeginDelete(const std::string& rg, const std::string& vnet,
                            const std::string& subnet) const;

  // ---- route tables and routes ----
  Json routeTablesListAll() const;
  Json routeTablesList(const std::string& rg) const;
  Json routeTablesGet(const std::string& rg, const std::string& table) const;
  Poller routeTablesBeginCreateOrUpdate(const std::string& rg, const std::string& table,
                                        const Json& body) const;
  Poller routeTablesBeginDelete(const std::string& rg, const std::string& table) const;
  Poller routesBeginDelete(const std::string& rg, const std::string& table,
                           const std::string& route) const;

  // ---- virtual network peerings ----
  Json virtualNetworkPeeringsList(const std::string& rg, const std::string& vnet) const;
  Json virtualNetworkPeeringsGet(const std::string& rg, const std::string& vnet,
                                 const std::string& peering) const;
  Poller virtualNetworkPeeringsBeginCreateOrUpdate(const std::string& rg, const std::string& vnet,
                                                   const std::string& peering, const Json& body,
                                                   bool syncRemoteAddressSpace = false) const;
  Poller virtualNetworkPeeringsBeginDelete(const std::string& rg, const std::string& vnet,
                                           const std::string& peering) const;

  // ---- virtual hubs and their VNet connections ----
  Json virtualHubsGet(const std::string& rg, const std::string& hub) const;
  Json hubVirtualNetworkConnectionsList(const std::string& rg, const std::string& hub) const;
  Json hubVirtualNetworkConnectionsGet(const std::string& rg, const std::string& hub,
                                       const std::string& connection) const;
  Poller hubVirtualNetworkConnectionsBeginCreateOrUpdate(const std::string& rg,
                                                         const std::string& hub,
                                                         const std::string& connection,
                                                         const Json& body) const;
  Poller hubVirtualNetworkConnectionsBeginDelete(const std::string& rg, const std::string& hub,
                                                 const std::string& connection) const;

  // ".../resourceGroups/<rg>/providers/Microsoft.Network/<rest>"
  std::string path(const std::string& rg, const std::string& rest) const;

 private:
  std::shared_ptr<Arm> arm_;
  std::string subscriptionId_;
  std::string apiVersion_;
};

// Management locks of one subscription.
class LockClient {
 public:
  LockClient(std::shared_ptr<Arm> arm, std::string subscriptionId,
             std::string apiVersion = kLocksApiVersion);
  LockClient(std::shared_ptr<TokenCredential> credential, std::string subscriptionId)
      : LockClient(armFor(std::move(credential)), std::move(subscriptionId)) {}
  // The locks at one resource's level; `parentPath` may be empty.
  Json listAtResourceLevel(const std::string& rg, const std::string& providerNamespace,
                           const std::string& parentPath, const std::string& resourceType,
                           const std::string& resourceName) const;
  // The locks at one resource group's level.
  Json listAtResourceGroupLevel(const std::string& rg) const;
  void deleteAtResourceLevel(const std::string& rg, const std::string& providerNamespace,
                             const std::string& parentPath, const std::string& resourceType,
                             const std::string& resourceName, const std::string& lockName) const;
  // Creates or replaces a lock at one resource's level; `lock` is its body
  // ({"properties": {"level", "notes", "owners"}}). Returns the lock as stored.
  Json createOrUpdateAtResourceLevel(const std::string& rg, const std::string& providerNamespace,
                                     const std::string& parentPath, const std::string& resourceType,
                                     const std::string& resourceName, const std::string& lockName,
                                     const Json& lock) const;

 private:
  std::string locksPath(const std::string& rg, const std::string& providerNamespace,
                        const std::string& parentPath, const std::string& resourceType,
                        const std::string& resourceName) const;
  std::shared_ptr<Arm> arm_;
  std::string subscriptionId_;
  std::string apiVersion_;
};

// Virtual machines of one subscription.
class ComputeClient {
 public:
  ComputeClient(std::shared_ptr<Arm> arm, std::string subscriptionId,
                std::string apiVersion = kComputeApiVersion);
  ComputeClient(std::shared_ptr<TokenCredential> credential, std::string subscriptionId)
      : ComputeClient(armFor(std::move(credential)), std::move(subscriptionId)) {}
  Poller virtualMachinesBeginPowerOff(const std::string& rg, const std::string& vm) const;
  Poller virtualMachinesBeginStart(const std::string& rg, const std::string& vm) const;

 private:
  std::shared_ptr<Arm> arm_;
  std::string subscriptionId_;
  std::string apiVersion_;
};

// Resource Graph queries: every row, the pages that $skipToken chains read and joined into the
// first answer ("count" then counts them all; no "$skipToken" is left).
class ResourceGraphClient {
 public:
  explicit ResourceGraphClient(std::shared_ptr<Arm> arm,
                               std::string apiVersion = kResourceGraphApiVersion);
  explicit ResourceGraphClient(std::shared_ptr<TokenCredential> credential)
      : ResourceGraphClient(armFor(std::move(credential))) {}
  // {"subscriptions": [...], "query": query, "options": {"resultFormat": resultFormat}}.
  Json resources(const Json& subscriptions, const std::string& query,
                 const std::string& resultFormat = "objectArray") const;

 private:
  std::shared_ptr<Arm> arm_;
  std::string apiVersion_;
};

// Every subscription the principal can see.
Json listSubscriptions(const Arm& arm, const std::string& apiVersion = kSubscriptionsApiVersion);

}  // namespace platform::azure
