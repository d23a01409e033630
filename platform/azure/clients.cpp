/*
 * Builds Azure Resource Manager paths for networking, locks, virtual machines and Resource Graph
 * queries, and hands them to a shared Arm object that carries out the requests. Each client holds
 * that Arm by shared_ptr together with the API version it sends. Reads go through list or request
 * and give back Json, network and virtual machine changes go through begin and give back a Poller,
 * and lock changes use request directly. The Resource Graph query is the one call with logic of
 * its own: it follows the page tokens and merges the rows into a single answer.
 */
#include "platform/azure/clients.h"

#include <utility>

namespace platform::azure {

namespace {

// Takes one path segment at a time. The "/" separators are joined on outside this call, so that
// they stay separators while a name is encoded.
std::string enc(const std::string& part) { return http::urlEncode(part); }

}  // namespace

// The result has no trailing slash, so callers append text that starts with "/providers/...".
std::string resourceGroupPath(const std::string& subscriptionId, const std::string& resourceGroup) {
  return "/subscriptions/" + enc(subscriptionId) + "/resourceGroups/" + enc(resourceGroup);
}

// The new Arm takes over the caller's reference to the credential; clients built on the returned
// pointer share this one Arm.
std::shared_ptr<Arm> armFor(std::shared_ptr<TokenCredential> credential) {
  return std::make_shared<Arm>(std::move(credential));
}

// ---- NetworkClient ----

NetworkClient::NetworkClient(std::shared_ptr<Arm> arm, std::string subscriptionId,
                             std::string apiVersion)
    : arm_(std::move(arm)),
      subscriptionId_(std::move(subscriptionId)),
      apiVersion_(std::move(apiVersion)) {}

// `rest` must come with its names already encoded and without a leading slash, since it is
// appended as it stands. For example, rg "rg1" and rest "virtualNetworks/v1" give
// "/subscriptions/<id>/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/v1".
std::string NetworkClient::path(const std::string& rg, const std::string& rest) const {
  return resourceGroupPath(subscriptionId_, rg) + "/providers/Microsoft.Network/" + rest;
}

// Spans the whole subscription, so the path has no resource group segment and cannot be built with
// path().
Json NetworkClient::virtualNetworksListAll() const {
  return arm_->list(
      "/subscriptions/" + enc(subscriptionId_) + "/providers/Microsoft.Network/virtualNetworks",
      apiVersion_);
}

Json NetworkClient::virtualNetworksGet(const std::string& rg, const std::string& vnet) const {
  return arm_->request("GET", path(rg, "virtualNetworks/" + enc(vnet)), apiVersion_);
}

// ARM treats the body of a PUT as the full desired state. To change one property, start from the
// answer of virtualNetworksGet, edit it and send it all back. The outcome is followed through the
// returned Poller.
Poller NetworkClient::virtualNetworksBeginCreateOrUpdate(const std::string& rg,
                                                         const std::string& vnet,
                                                         const Json& body) const {
  return arm_->begin("PUT", path(rg, "virtualNetworks/" + enc(vnet)), apiVersion_, body);
}

Json NetworkClient::subnetsList(const std::string& rg, const std::string& vnet) const {
  return arm_->list(path(rg, "virtualNetworks/" + enc(vnet) + "/subnets"), apiVersion_);
}

Json NetworkClient::subnetsGet(const std::string& rg, const std::string& vnet,
                               const std::string& subnet) const {
  return arm_->request("GET", path(rg, "virtualNetworks/" + enc(vnet) + "/subnets/" + enc(subnet)),
                       apiVersion_);
}

// Addresses the subnet as a child of its network, so one subnet can be written without sending the
// whole network body.
Poller NetworkClient::subnetsBeginCreateOrUpdate(const std::string& rg, const std::string& vnet,
                                                 const std::string& subnet,
                                                 const Json& body) const {
  return arm_->begin("PUT", path(rg, "virtualNetworks/" + enc(vnet) + "/subnets/" + enc(subnet)),
                     apiVersion_, body);
}

Poller NetworkClient::subnetsBeginDelete(const std::string& rg, const std::string& vnet,
                                         const std::string& subnet) const {
  return arm_->begin("DELETE", path(rg, "virtualNetworks/" + enc(vnet) + "/subnets/" + enc(subnet)),
                     apiVersion_);
}

// Covers every resource group of the subscription; routeTablesList is the variant for a single
// group.
Json NetworkClient::routeTablesListAll() const {
  return arm_->list(
      "/subscriptions/" + enc(subscriptionId_) + "/providers/Microsoft.Network/routeTables",
      apiVersion_);
}

Json NetworkClient::routeTablesList(const std::string& rg) const {
  return arm_->list(path(rg, "routeTables"), apiVersion_);
}

Json NetworkClient::routeTablesGet(const std::string& rg, const std::string& table) const {
  return arm_->request("GET", path(rg, "routeTables/" + enc(table)), apiVersion_);
}

// The routes are part of the table's body, so a PUT built from scratch replaces the existing set.
// Begin with routeTablesGet when the other routes have to stay.
Poller NetworkClient::routeTablesBeginCreateOrUpdate(const std::string& rg,
                                                     const std::string& table,
                                                     const Json& body) const {
  return arm_->begin("PUT", path(rg, "routeTables/" + enc(table)), apiVersion_, body);
}

Poller NetworkClient::routeTablesBeginDelete(const std::string& rg,
                                             const std::string& table) const {
  return arm_->begin("DELETE", path(rg, "routeTables/" + enc(table)), apiVersion_);
}

// Removes a single route through its own child path, which spares the caller from rewriting the
// table and leaves the remaining routes alone.
Poller NetworkClient::routesBeginDelete(const std::string& rg, const std::string& table,
                                        const std::string& route) const {
  return arm_->begin("DELETE", path(rg, "routeTables/" + enc(table) + "/routes/" + enc(route)),
                     apiVersion_);
}

Json NetworkClient::virtualNetworkPeeringsList(const std::string& rg,
                                               const std::string& vnet) const {
  return arm_->list(path(rg, "virtualNetworks/" + enc(vnet) + "/virtualNetworkPeerings"),
                    apiVersion_);
}

Json NetworkClient::virtualNetworkPeeringsGet(const std::string& rg, const std::string& vnet,
                                              const std::string& peering) const {
  return arm_->request(
      "GET", path(rg, "virtualNetworks/" + enc(vnet) + "/virtualNetworkPeerings/" + enc(peering)),
      apiVersion_);
}

// A peering belongs to the network named in the path and describes one direction only. The link
// back is a separate peering under the remote network and needs its own call.
Poller NetworkClient::virtualNetworkPeeringsBeginCreateOrUpdate(const std::string& rg,
                                                                const std::string& vnet,
                                                                const std::string& peering,
                                                                const Json& body,
                                                                bool syncRemoteAddressSpace) const {
  std::string p =
      path(rg, "virtualNetworks/" + enc(vnet) + "/virtualNetworkPeerings/" + enc(peering));
  // Added after the names are encoded, so that "?" and "=" keep their meaning as query syntax.
  // When the flag is false the parameter is left out rather than sent as false.
  if (syncRemoteAddressSpace) p += "?syncRemoteAddressSpace=true";
  return arm_->begin("PUT", p, apiVersion_, body);
}

Poller NetworkClient::virtualNetworkPeeringsBeginDelete(const std::string& rg,
                                                        const std::string& vnet,
                                                        const std::string& peering) const {
  return arm_->begin(
      "DELETE",
      path(rg, "virtualNetworks/" + enc(vnet) + "/virtualNetworkPeerings/" + enc(peering)),
      apiVersion_);
}

Json NetworkClient::virtualHubsGet(const std::string& rg, const std::string& hub) const {
  return arm_->request("GET", path(rg, "virtualHubs/" + enc(hub)), apiVersion_);
}

Json NetworkClient::hubVirtualNetworkConnectionsList(const std::string& rg,
                                                     const std::string& hub) const {
  return arm_->list(path(rg, "virtualHubs/" + enc(hub) + "/hubVirtualNetworkConnections"),
                    apiVersion_);
}

Json NetworkClient::hubVirtualNetworkConnectionsGet(const std::string& rg, const std::string& hub,
                                                    const std::string& connection) const {
  return arm_->request(
      "GET",
      path(rg, "virtualHubs/" + enc(hub) + "/hubVirtualNetworkConnections/" + enc(connection)),
      apiVersion_);
}

// The connection is a child of the hub, so `rg` is the hub's resource group; the virtual network
// being connected is described in the body.
Poller NetworkClient::hubVirtualNetworkConnectionsBeginCreateOrUpdate(const std::string& rg,
                                                                      const std::string& hub,
                                                                      const std::string& connection,
                                                                      const Json& body) const {
  return arm_->begin(
      "PUT",
      path(rg, "virtualHubs/" + enc(hub) + "/hubVirtualNetworkConnections/" + enc(connection)),
      apiVersion_, body);
}

Poller NetworkClient::hubVirtualNetworkConnectionsBeginDelete(const std::string& rg,
                                                              const std::string& hub,
                                                              const std::string& connection) const {
  return arm_->begin(
      "DELETE",
      path(rg, "virtualHubs/" + enc(hub) + "/hubVirtualNetworkConnections/" + enc(connection)),
      apiVersion_);
}

// ---- LockClient ----

LockClient::LockClient(std::shared_ptr<Arm> arm, std::string subscriptionId, std::string apiVersion)
    : arm_(std::move(arm)),
      subscriptionId_(std::move(subscriptionId)),
      apiVersion_(std::move(apiVersion)) {}

// Locks hang below the resource they protect, so the resource's full path comes first and the lock
// provider follows. For a subnet, namespace "Microsoft.Network", parent "virtualNetworks/v1", type
// "subnets" and name "s1" give
// ".../providers/Microsoft.Network/virtualNetworks/v1/subnets/s1/providers/Microsoft.Authorization/locks".
// The three methods at resource level share this path, and the two that address one lock append
// its encoded name.
std::string LockClient::locksPath(const std::string& rg, const std::string& providerNamespace,
                                  const std::string& parentPath, const std::string& resourceType,
                                  const std::string& resourceName) const {
  // The parent path and the type may hold "/" of their own; they are taken as path text.
  std::string p = "/subscriptions/" + enc(subscriptionId_) + "/resourcegroups/" + enc(rg) +
                  "/providers/" + enc(providerNamespace) + "/";
  // A top-level resource has no parent; skipping the segment avoids an empty one, as in
  // "Microsoft.Network//virtualNetworks". A parent path is expected without slashes at either end.
  if (!parentPath.empty()) p += parentPath + "/";
  return p + resourceType + "/" + enc(resourceName) + "/providers/Microsoft.Authorization/locks";
}

Json LockClient::listAtResourceLevel(const std::string& rg, const std::string& providerNamespace,
                                     const std::string& parentPath, const std::string& resourceType,
                                     const std::string& resourceName) const {
  return arm_->list(locksPath(rg, providerNamespace, parentPath, resourceType, resourceName),
                    apiVersion_);
}

// Asks at the scope of the group itself, so the path needs no resource provider, type or name.
Json LockClient::listAtResourceGroupLevel(const std::string& rg) const {
  return arm_->list(
      resourceGroupPath(subscriptionId_, rg) + "/providers/Microsoft.Authorization/locks",
      apiVersion_);
}

// Uses request rather than begin, so there is no Poller to wait on; the answer's content is
// dropped.
void LockClient::deleteAtResourceLevel(const std::string& rg, const std::string& providerNamespace,
                                       const std::string& parentPath,
                                       const std::string& resourceType,
                                       const std::string& resourceName,
                                       const std::string& lockName) const {
  arm_->request("DELETE",
                locksPath(rg, providerNamespace, parentPath, resourceType, resourceName) + "/" +
                    enc(lockName),
                apiVersion_);
}

// Returns the service's answer to the PUT directly, without a Poller.
Json LockClient::createOrUpdateAtResourceLevel(
    const std::string& rg, const std::string& providerNamespace, const std::string& parentPath,
    const std::string& resourceType, const std::string& resourceName, const std::string& lockName,
    const Json& lock) const {
  return arm_->request("PUT",
                       locksPath(rg, providerNamespace, parentPath, resourceType, resourceName) +
                           "/" + enc(lockName),
                       apiVersion_, lock);
}

// ---- ComputeClient ----

ComputeClient::ComputeClient(std::shared_ptr<Arm> arm, std::string subscriptionId,
                             std::string apiVersion)
    : arm_(std::move(arm)),
      subscriptionId_(std::move(subscriptionId)),
      apiVersion_(std::move(apiVersion)) {}

// Powering off stops the machine but does not deallocate it, so its compute resources stay
// reserved. The action is a POST without a body.
Poller ComputeClient::virtualMachinesBeginPowerOff(const std::string& rg,
                                                   const std::string& vm) const {
  return arm_->begin("POST",
                     resourceGroupPath(subscriptionId_, rg) +
                         "/providers/Microsoft.Compute/virtualMachines/" + enc(vm) + "/powerOff",
                     apiVersion_);
}

Poller ComputeClient::virtualMachinesBeginStart(const std::string& rg,
                                                const std::string& vm) const {
  return arm_->begin("POST",
                     resourceGroupPath(subscriptionId_, rg) +
                         "/providers/Microsoft.Compute/virtualMachines/" + enc(vm) + "/start",
                     apiVersion_);
}

// ---- ResourceGraphClient ----

ResourceGraphClient::ResourceGraphClient(std::shared_ptr<Arm> arm, std::string apiVersion)
    : arm_(std::move(arm)), apiVersion_(std::move(apiVersion)) {}

// Runs the query and returns one answer holding the rows of all pages. The subscriptions travel in
// the body, which is why this client keeps no subscription id. Pages of 1000, 1000 and 500 rows
// come back as 2500 rows with count 2500; the remaining fields are those of the first page.
Json ResourceGraphClient::resources(const Json& subscriptions, const std::string& query,
                                    const std::string& resultFormat) const {
  Json body = {{"subscriptions", subscriptions},
               {"query", query},
               {"options", {{"resultFormat", resultFormat}}}};
  Json answer =
      arm_->request("POST", "/providers/Microsoft.ResourceGraph/resources", apiVersion_, body);
  // The service answers at most a page of rows (1,000 by default); $skipToken asks for the next.
  auto rowsOf = [](Json& page) -> Json* {
    // Rows come in two shapes: `data` is itself an array, or `data` is an object with a `rows`
    // array (the table format). The returned pointer refers into `page`, so it is valid only while
    // that page lives unchanged. Null means neither shape was found.
    if (!page.is_object() || !page.contains("data")) return nullptr;
    Json& data = page["data"];
    if (data.is_array()) return &data;
    if (data.is_object() && data.contains("rows") && data["rows"].is_array()) return &data["rows"];
    return nullptr;
  };
  // A missing token and one that is not a string both come back as empty text, which is what ends
  // the paging loop.
  auto skipToken = [](const Json& page) {
    return page.is_object() && page.contains("$skipToken") && page["$skipToken"].is_string()
               ? page["$skipToken"].get<std::string>()
               : std::string();
  };
  // An answer without recognisable rows is handed back untouched, with no paging attempted.
  if (!rowsOf(answer)) return answer;
  // Remembers the first page's shape, which decides where the merged rows are written back at the
  // end.
  const bool table = answer["data"].is_object();
  Json rows = *rowsOf(answer);
  // The loop has no step expression because the token is advanced as the last statement of the
  // body. With a single page the first token is empty and the body never runs.
  for (std::string token = skipToken(answer); !token.empty();) {
    // Checked before each further fetch, so the limit bounds accumulation across pages and the
    // last page fetched may still carry the total past it.
    if (rows.size() > 100'000'000) throw AzureError("Too many rows in a Resource Graph answer");
    // Only the token changes between pages; the query, the subscriptions and the result format are
    // resent as they were, since the token continues that same query.
    body["options"]["$skipToken"] = token;
    Json next =
        arm_->request("POST", "/providers/Microsoft.ResourceGraph/resources", apiVersion_, body);
    Json* more = rowsOf(next);
    // Fails the whole call rather than returning a partial result that would look complete.
    if (!more) throw AzureError("A Resource Graph page without data");
    // Moving empties the rows inside `next`, but its $skipToken is a separate key and can still be
    // read afterwards.
    for (auto& row : *more) rows.push_back(std::move(row));
    std::string following = skipToken(next);
    // Getting back the token just sent would fetch the same page again without end. An empty token
    // cannot match here, because the loop runs only with a non-empty one.
    if (following == token) throw AzureError("A Resource Graph page repeats its $skipToken");
    token = following;
  }
  // All pages are merged by now, so a token left from the first page would wrongly tell the caller
  // that more rows are waiting.
  answer.erase("$skipToken");
  // Replaces the first page's count with the merged total. It has to be set before `rows` is moved
  // into the answer, while its size is still known.
  answer["count"] = rows.size();
  (table ? answer["data"]["rows"] : answer["data"]) = std::move(rows);
  return answer;
}

// A free function because it needs no subscription id: it finds the subscriptions that the clients
// above are built with. The Arm is only borrowed for the call.
Json listSubscriptions(const Arm& arm, const std::string& apiVersion) {
  return arm.list("/subscriptions", apiVersion);
}

}  // namespace platform::azure
