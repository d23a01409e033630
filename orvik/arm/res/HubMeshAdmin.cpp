/*
 * Finds the virtual hub connections behind a VNet's peerings, deletes them, and later puts them
 * back from a stored list. The path starts at the peering: the remote VNet's name yields the hub's
 * name, and the connection is then looked up in that hub by the VNet's name and resource group.
 * Deleting and listing the deletions share findConnections, the first strict and the second
 * silent. Restoring needs no peering, as it reads the hub, group and subscription out of each
 * stored connection's id.
 */
#include "orvik/arm/res/HubMeshAdmin.h"

#include <exception>
#include <vector>

#include "orvik/arm/basekit.h"
#include "orvik/arm/netmodel.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "platform/azure/arm.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::res {

using netmodel::idField;
using netmodel::text;
using platform::Json;

namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.res.HubMeshAdmin"); }

// Checks only that the range holds no line break. The caller has to keep at + length within the
// string, as there is no bounds check.
bool shapedLike(const std::string& s, size_t at, size_t length) {
  for (size_t i = at; i < at + length; ++i) {
    if (s[i] == '\n') return false;
  }
  return true;
}

// Hub settings taken from context["vwan"].
struct HubSettings {
  std::string subscription;
  // Set only together with hubName; when it is unset, getVHubConnection searches for the hub by
  // query.
  std::optional<std::string> resourceGroup;
  std::string hubName;  // "" accepts any hub
};

HubSettings hubSettings(const Json& vnet, const Json& context) {
  const Json& vwan = platform::item(context, "vwan");
  HubSettings s;
  // Without vwan settings the hub is looked for in the VNet's own subscription, under any name and
  // in any resource group.
  if (vwan.is_null() || (vwan.is_object() && vwan.empty())) {
    s.subscription = idField(text(vnet, "id"), HubMeshAdmin::SUB_I);
    return s;
  }
  s.subscription = platform::str(platform::item(vwan, "subscription_id"));
  const Json& rg = platform::item(vwan, "resource_group");
  const Json& hub = platform::item(vwan, "vhub");
  s.hubName = hub.is_null() ? "" : platform::str(hub);
  // A resource group given without a hub name is ignored, since peerings may then lead to
  // different hubs in different groups.
  if (!s.hubName.empty() && !rg.is_null()) s.resourceGroup = platform::str(rg);
  return s;
}

}  // namespace

std::optional<std::string> HubMeshAdmin::getVHubNameFromPeering(const std::string& vnetId) {
  const std::string name = idField(vnetId, basekit::Common::VNET_I);
  // "HV_" <hub, at least one character> "_" <8>-<4>-<4>-<4>-<12>; no line break anywhere.
  constexpr size_t kSuffix = 36;
  // The shortest name accepted has 3 + 1 + 1 + 36 = 41 characters, which also keeps the index
  // arithmetic below from going under zero.
  if (name.size() < 3 + 1 + 1 + kSuffix || name.compare(0, 3, "HV_") != 0) return std::nullopt;
  // Measured from the end, so a hub name may itself contain underscores.
  const size_t suffixAt = name.size() - kSuffix;
  if (name[suffixAt - 1] != '_') return std::nullopt;
  // Groups of 8, 4, 4, 4 and 12 characters put the dashes at offsets 8, 13, 18 and 23. Only the
  // dashes are checked, not the characters between them.
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (name[suffixAt + dash] != '-') return std::nullopt;
  }
  if (!shapedLike(name, 3, name.size() - 3)) return std::nullopt;
  // For "HV_hub1_" plus the 36 characters, suffixAt is 8, so 8 - 1 - 3 = 4 characters are taken
  // from position 3: "hub1".
  return name.substr(3, suffixAt - 1 - 3);
}

Json HubMeshAdmin::_getResources(const std::string& strQuery,
                                 const std::shared_ptr<AzureCredential>& cred) {
  auto client = netmodel::graphClient(cred);
  // The query covers only the credential's own subscription. With "objectArray" each row is an
  // object keyed by column name, which is how getVHubConnection reads it.
  return client.resources(Json::array({cred->getSubId()}), strQuery, "objectArray");
}

std::optional<Json> HubMeshAdmin::getVHubConnection(const platform::azure::NetworkClient& nc,
                                                    const std::shared_ptr<AzureCredential>& cred,
                                                    const std::string& hubName,
                                                    const std::optional<std::string>& vhubRG,
                                                    const Json& vnet) {
  const std::string vnetName = text(vnet, "name");
  const std::string vnetRg = idField(text(vnet, "id"), RG_I);
  // Lists one hub's connections and returns the first whose remote VNet agrees in both name and
  // resource group.
  auto match = [&](const std::string& rg) -> std::optional<Json> {
    for (const auto& connection : nc.hubVirtualNetworkConnectionsList(rg, hubName)) {
      const std::string remote = netmodel::remoteVnetId(connection);
      if (idField(remote, VNET_I) == vnetName && idField(remote, RG_I) == vnetRg) return connection;
    }
    return std::nullopt;
  };
  if (vhubRG && !vhubRG->empty()) return match(*vhubRG);
  // The hub of exactly this name: a substring test would also list hubs whose names merely
  // contain it, whose resource groups hold no hub of this name.
  const std::string query =
      "Resources | where type =~ 'microsoft.network/virtualhubs' and name == " +
      netmodel::kqlQuote(hubName) + " | project resourceGroup";
  const Json answer = _getResources(query, cred);
  // Returns before "data" is read, as there is no hub to try.
  if (answer.value("totalRecords", 0) == 0) return std::nullopt;
  // Hubs in several resource groups may share this name, so each group is tried until one holds a
  // connection to this VNet.
  for (const auto& row : platform::item(answer, "data")) {
    if (auto found = match(text(row, "resourceGroup"))) return found;
  }
  return std::nullopt;
}

namespace {

// The connections behind the VNet's hub peerings, in peering order, and their hubs' names.
struct FoundConnections {
  Json connections = Json::array();
  // Runs parallel to connections: hubs[i] is the hub of connections[i], so both must grow
  // together.
  std::vector<std::string> hubs;
};

// The connection behind every hub peering of the VNet. `strict` (the hub step): a hub other than
// the configured one, or a hub peering without its connection, is logged and ends the process
// with status 1; a failed look-up is logged and that peering passed over. Otherwise (a reading
// ahead of the hub step) each of them is passed over without a word.
FoundConnections findConnections(const Json& vnet, const HubSettings& hub,
                                 const platform::azure::NetworkClient& nc,
                                 const std::shared_ptr<AzureCredential>& cred, bool strict) {
  auto& log = logger();
  FoundConnections found;
  for (const auto& peering : netmodel::vnetPeerings(vnet)) {
    try {
      auto hubName = HubMeshAdmin::getVHubNameFromPeering(netmodel::remoteVnetId(peering));
      // A peering whose remote name does not have the hub pattern is an ordinary one and is no
      // concern here.
      if (!hubName) continue;
      std::optional<Json> connection;
      if (!hub.hubName.empty()) {
        if (hub.hubName != *hubName) {
          if (!strict) continue;
          log.error("  **Error** vnet " + text(vnet, "name") + " is connected to " + *hubName +
                    ", not " + hub.hubName + " given in YAML");
          throw platform::sys::Exit{1};
        }
        connection = HubMeshAdmin::getVHubConnection(nc, cred, *hubName, hub.resourceGroup, vnet);
      } else {
        connection = HubMeshAdmin::getVHubConnection(nc, cred, *hubName, std::nullopt, vnet);
      }
      if (!connection) {
        if (!strict) continue;
        log.error("  **Error** connected to " + *hubName + ", but cannot find the connection in " +
                  hub.subscription);
        throw platform::sys::Exit{1};
      }
      found.connections.push_back(*connection);
      found.hubs.push_back(*hubName);
    } catch (const platform::sys::Exit&) {
      // Passed on ahead of the handler below, which swallows exceptions; the strict checks above
      // must be able to end the process.
      throw;
    } catch (const std::exception& e) {
      if (strict) log.error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
  return found;
}

}  // namespace

Json HubMeshAdmin::deleteVHubConnection(const Json& vnet, const Json& context,
                                        const std::function<void(const Json&)>& onFound,
                                        bool lockStops) {
  auto& log = logger();
  const std::string vnetId = text(vnet, "id");
  const std::string vnetSub = idField(vnetId, SUB_I);
  const std::string vnetRg = idField(vnetId, RG_I);
  const HubSettings hub = hubSettings(vnet, context);
  auto cred = RunScope().generateAzureCredential(hub.subscription);
  // The hub may sit in another subscription than the VNet, so the credential is made for the
  // hub's. Deleting cannot go on without it, whereas connectionDeletions returns an empty list in
  // that case.
  if (!cred) throw platform::ValueError("no credential for hub subscription " + hub.subscription);
  auto nc = netmodel::networkClient(cred);
  log.info("- Lookup virtual HUB connection to vnet " + text(vnet, "name") + " (" + vnetRg +
           " in " + vnetSub + ")");

  // Every hub peering is looked up before anything is deleted, so that a refusal never leaves
  // some connections deleted and unrecorded.
  const FoundConnections lookedUp = findConnections(vnet, hub, nc, cred, true);
  const Json& found = lookedUp.connections;
  const std::vector<std::string>& hubs = lookedUp.hubs;

  // The caller gets the whole list before the first delete, in a dry run too. If the callback
  // throws, nothing has been deleted.
  if (onFound) onFound(found);
  for (size_t i = 0; i < found.size(); ++i) {
    const Json& connection = found[i];
    // The try is inside the loop so that one failed delete is logged and the remaining connections
    // still get their turn.
    try {
      const std::string rg = idField(text(connection, "id"), RG_I);
      const std::string name = text(connection, "name");
      log.info("  delete connection " + name + " in " + hubs[i] + " (" + rg + " in " +
               hub.subscription + ")");
      if (RunScope().isDryRun()) continue;
      lib::arm_utils::sendChange(
          lib::arm_utils::hubConnectionChange(text(connection, "id"), true),
          [&] { nc.hubVirtualNetworkConnectionsBeginDelete(rg, hubs[i], name).result(); });
    } catch (const std::exception& e) {
      // With lockStops a lock refusal leaves the loop at once, and the connections after this one
      // stay; without it the refusal is logged like other errors.
      if (lockStops && dynamic_cast<const lib::arm_utils::LockRefusal*>(&e)) throw;
      log.error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
  if (found.empty()) log.info("  no virtual HUB connection found");
  // Returns what was found, not what was deleted: the list is the same after a dry run or a failed
  // delete. restoreVhcConnection copes with that by passing over connections that still stand.
  return found;
}

HubMeshAdmin::Deletions HubMeshAdmin::connectionDeletions(const Json& vnet, const Json& context) {
  const HubSettings hub = hubSettings(vnet, context);
  Deletions deletions{hub.subscription, {}};
  auto cred = RunScope().generateAzureCredential(hub.subscription);
  if (!cred) return deletions;
  // Not strict, so a hub that differs from the configured one or a missing connection shortens the
  // list instead of ending the process.
  const FoundConnections found =
      findConnections(vnet, hub, netmodel::networkClient(cred), cred, false);
  for (const auto& connection : found.connections)
    deletions.changes.push_back(
        lib::arm_utils::hubConnectionChange(text(connection, "id"), true));
  return deletions;
}

Json HubMeshAdmin::getSerialize(const Json& vhcList) {
  Json out = Json::array();
  for (const auto& connection : vhcList) {
    Json stored = connection;
    // These fields describe the live resource when it was read and are not settings to send back.
    // The id and name stay, because restoreVhcConnection reads both.
    stored.erase("etag");
    stored.erase("type");
    if (stored.contains("properties") && stored["properties"].is_object())
      stored["properties"].erase("provisioningState");
    out.push_back(stored);
  }
  return out;
}

std::vector<std::string> HubMeshAdmin::restoreVhcConnection(const Json& vnet, const Json&,
                                                            const Json& vhcList, bool lockStops) {
  auto& log = logger();
  const std::string vnetId = text(vnet, "id");
  log.info("- Restore virtual HUB connection to vnet " + text(vnet, "name") + " (" +
           idField(vnetId, RG_I) + " in " + idField(vnetId, SUB_I) + ")");
  std::vector<std::string> failed;
  // Anything but an array means there is nothing to restore, and no failure is reported.
  if (!vhcList.is_array()) return failed;
  for (const auto& stored : vhcList) {
    const std::string id = text(stored, "id");
    const std::string hubSub = idField(id, SUB_I);
    const std::string rg = idField(id, RG_I);
    const std::string hubName = idField(id, VHUB_I);
    const std::string name = text(stored, "name");
    auto cred = RunScope().generateAzureCredential(hubSub);
    // Ends the whole restore, unlike the failures below, which are noted by name while the loop
    // goes on.
    if (!cred) throw platform::ValueError("no credential for hub subscription " + hubSub);
    auto nc = netmodel::networkClient(cred);
    // One that stands (made again by other hands, or by a revert stopped after it) is not
    // written over: the switch only deleted it.
    try {
      nc.hubVirtualNetworkConnectionsGet(rg, hubName, name);
      log.info("  connection " + recordfolder::shown(name) + " to " + recordfolder::shown(hubName) +
               " stands: nothing to put back");
      continue;
    } catch (const std::exception& e) {
      const auto* arm = dynamic_cast<const platform::azure::ArmError*>(&e);
      // Only a 404 proves that the connection is gone. After any other failure its state is
      // unknown, so it counts as failed and nothing is written.
      if (!arm || arm->status() != 404) {
        log.error("  **Error** " + tfhead::inMessage(e.what()));
        failed.push_back(name);
        continue;
      }
    }
    log.info("  create connection " + name + " to " + hubName + " (" + rg + " in " + hubSub + ")");
    // A dry run has still sent the look-up above, so it reports which connections stand and which
    // would be made.
    if (RunScope().isDryRun()) continue;
    try {
      lib::arm_utils::sendChange(lib::arm_utils::hubConnectionChange(id, false), [&] {
        nc.hubVirtualNetworkConnectionsBeginCreateOrUpdate(rg, hubName, name, stored).result();
      });
    } catch (const std::exception& e) {
      if (lockStops && dynamic_cast<const lib::arm_utils::LockRefusal*>(&e)) throw;
      log.error("  **Error** " + tfhead::inMessage(e.what()));
      // The returned names tell the caller which connections were not put back; one that already
      // stands is not among them.
      failed.push_back(name);
    }
  }
  return failed;
}

}  // namespace orvik::arm::res
