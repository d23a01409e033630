/*
 * Changes the address ranges of a VNet and brings its peerings and hub connections back into line
 * afterwards. updateVnetCidr goes through a guard that checks whether a change is needed, records
 * the hub connections and takes them down, runs updateVnetCidrBody and puts the connections back.
 * The body reads the VNet afresh, edits its prefix list, writes the whole model back and lets
 * finishSync update the far end of each ordinary peering. Two kept records carry unfinished work
 * to a later run: hub connections still down, and VNets whose peerings are not yet synced. An
 * entry is made before the step it covers and goes away once the work is done. DryRun holds back
 * the VNet and peering writes of this flow but not its reads.
 */
#include "orvik/arm/netwarden.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "orvik/arm/basekit.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/HubMeshAdmin.h"
#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/tfhead.h"
#include "platform/azure/arm.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

using netmodel::idField;
using netmodel::text;
using platform::Json;

namespace {

platform::log::Logger& netwardenLog() { return platform::log::getLogger("orvik.arm.netwarden"); }

std::string vnetPath(const std::shared_ptr<res::AzureCredential>& cred, const std::string& rg,
                     const std::string& vnet) {
  using platform::http::urlEncode;
  // Each part is encoded by itself, so a character such as "/" or a space in a name cannot change
  // the structure of the path, while the fixed slashes stay as they are.
  return "/subscriptions/" + urlEncode(cred->getSubId()) + "/resourceGroups/" + urlEncode(rg) +
         "/providers/Microsoft.Network/virtualNetworks/" + urlEncode(vnet);
}

std::string peeringPath(const std::shared_ptr<res::AzureCredential>& cred, const std::string& rg,
                        const std::string& vnet, const std::string& peering) {
  return vnetPath(cred, rg, vnet) + "/virtualNetworkPeerings/" + platform::http::urlEncode(peering);
}

std::shared_ptr<platform::azure::Arm> armOf(const std::shared_ptr<res::AzureCredential>& cred) {
  if (!cred) throw platform::ValueError("no credential for the Resource Manager request");
  return platform::azure::armFor(cred->getSPC());
}

// The message of an error document, or of an error status without one.
std::optional<std::string> errorMessage(int status, const Json& body) {
  // The body is looked at before the status, so an error document counts as an error even under a
  // status below 400. A 404 without such a document gives "HTTP 404".
  if (body.is_object() && body.contains("error")) {
    const Json& error = body.at("error");
    if (error.is_object() && error.contains("message")) return platform::str(error.at("message"));
    return platform::str(error);
  }
  if (status >= 400) return "HTTP " + std::to_string(status);
  return std::nullopt;
}

// Reduces every error answer to one shape, so that callers need only look for "error" in the
// result. An empty body becomes null, and a body that cannot be parsed is left to loadsPy, whose
// exceptions are not caught here.
Json getWithRest(const std::shared_ptr<res::AzureCredential>& cred, const std::string& path,
                 const std::string& apiVersion, const platform::http::Headers& headers) {
  auto arm = armOf(cred);
  platform::http::Response resp = arm->send("GET", path, apiVersion, std::nullopt, headers);
  Json body =
      resp.body.empty()
          ? Json()
          : platform::loadsPy(resp.body, "the answer to GET " + platform::http::urlForLog(path));
  if (auto message = errorMessage(resp.status, body)) {
    netwardenLog().error("  **Error** " + *message);
    // Builds the document that the service did not send: a 503 with an empty body becomes an
    // "error" with code "HTTP503" and message "HTTP 503". An error document that did arrive is
    // returned unchanged.
    if (!body.is_object() || !body.contains("error"))
      body = {{"error", {{"code", "HTTP" + std::to_string(resp.status)}, {"message", *message}}}};
  }
  return body;
}

// Only an ArmError becomes false. Any other exception, such as the ValueError for a null
// credential, passes through, so callers need their own handling for those.
bool putWithRest(const std::shared_ptr<res::AzureCredential>& cred, const std::string& path,
                 const Json& prop, const std::string& apiVersion) {
  auto arm = armOf(cred);
  try {
    // result() is called for its waiting and its errors; the value it returns is not used.
    arm->begin("PUT", path, apiVersion, prop).result();
    return true;
  } catch (const platform::azure::ArmError& e) {
    netwardenLog().error("  **Error** " + tfhead::inMessage(e.message()));
    return false;
  }
}

std::string platformText(const Json& value) { return platform::str(value); }

bool present(const platform::net::IpNetwork& piece,
             const std::vector<platform::net::IpNetwork>& space) {
  for (const auto& prefix : space) {
    if (piece.subnetOf(prefix)) return true;
  }
  return false;
}

std::vector<platform::net::IpNetwork> parsedSpace(const Json& prefixes) {
  std::vector<platform::net::IpNetwork> space;
  for (const auto& p : prefixes) space.push_back(platform::net::IpNetwork::parse(platformText(p)));
  return space;
}

}  // namespace

std::optional<Json> VnetManager::getVnet(const std::string& vnetName,
                                         const platform::azure::NetworkClient& network_client) {
  // Goes through the VNets of every resource group, so when two groups hold the same name, the
  // order of the listing decides.
  for (const auto& vnet : network_client.virtualNetworksListAll()) {
    if (vnet.value("name", "") == vnetName) return vnet;
  }
  return std::nullopt;
}

Json VnetManager::getVnetWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                  const std::string& rgName, const std::string& vnetName,
                                  const std::string& apiVersion) {
  return getWithRest(cred, vnetPath(cred, rgName, vnetName), apiVersion, {});
}

bool VnetManager::updateVnetWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                     const std::string& rgName, const std::string& vnetName,
                                     const Json& prop, const std::string& apiVersion) {
  return putWithRest(cred, vnetPath(cred, rgName, vnetName), prop, apiVersion);
}

bool VnetManager::syncVnetPeeringWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                          const std::string& rgName, const std::string& vnetName,
                                          const std::string& vnetPeeringName, const Json& prop,
                                          const std::string& apiVersion) {
  // The query flag is what makes this PUT a sync: it asks the service to take over the current
  // address space of the VNet at the other side. `prop` is the peering as it was just read.
  return putWithRest(
      cred, peeringPath(cred, rgName, vnetName, vnetPeeringName) + "?syncRemoteAddressSpace=true",
      prop, apiVersion);
}

Json VnetManager::getVnetPeeringWithRest(const std::shared_ptr<res::AzureCredential>& cred,
                                         const std::string& rgName, const std::string& vnetName,
                                         const std::string& vnetPeeringName,
                                         const std::string& apiVersion) {
  return getWithRest(cred, peeringPath(cred, rgName, vnetName, vnetPeeringName), apiVersion,
                     {{"Content-type", "application/json"}});
}

netmodel::RemotePeering VnetManager::getRemotePeering(
    const std::shared_ptr<res::AzureCredential>& cred, const std::string& remotePeeringVnetId,
    const std::string& localPeerId) {
  // The subscription id handed to the callback is ignored, because the caller has already chosen
  // `cred` for that subscription. The null check throws before any client is made.
  return netmodel::findRemotePeering(
      netwardenLog(), remotePeeringVnetId, localPeerId, [&](const std::string&) {
        if (!cred) throw platform::ValueError("no credential to list the remote peerings with");
        return cred;
      });
}

// Drops the failure count, so callers of this public form learn of failed peerings only from the
// log or from a missing pair. finishSync uses the counting form.
Json VnetManager::syncPeerings(const Json& YAML, const std::string& subscriptionId,
                               const Json& vnet,
                               const platform::azure::NetworkClient& local_network_client) {
  int failed = 0;
  return syncPeeringsCounted(YAML, subscriptionId, vnet, local_network_client, failed);
}

// Each peering is handled on its own: a failure inside either try block is logged, adds one to
// `failed`, and the loop goes on. The first block finds the far end and records the pair, the
// second does the sync. `failed` is only increased, so the caller must set it to zero first.
Json VnetManager::syncPeeringsCounted(const Json&, const std::string& subscriptionId,
                                      const Json& vnet,
                                      const platform::azure::NetworkClient& local_network_client,
                                      int& failed) {
  auto& log = netwardenLog();
  Json peeringPairList = Json::array();
  const std::string rgName = idField(text(vnet, "id"), basekit::Common::RG_I);
  const std::string vnetName = text(vnet, "name");
  log.info("- Sync peerings");
  const Json peerings = netmodel::vnetPeerings(vnet);
  if (peerings.empty()) {
    log.info("  No peering found");
    return peeringPairList;
  }
  for (const auto& peering : peerings) {
    // Peerings to a virtual hub are passed over here; the guard around the update deals with hub
    // connections.
    if (res::HubMeshAdmin::getVHubNameFromPeering(netmodel::remoteVnetId(peering))) continue;
    const std::string peeringName = text(peering, "name");
    std::shared_ptr<res::AzureCredential> cred;
    netmodel::RemotePeering remote;
    try {
      // Reads the peering anew, so that the recorded pair holds its present state and not the copy
      // inside `vnet`, which may be older.
      const Json local =
          local_network_client.virtualNetworkPeeringsGet(rgName, vnetName, peeringName);
      const std::string remoteVnet = netmodel::remoteVnetId(local);
      const std::string remoteSubscriptionId = idField(remoteVnet, basekit::Common::SUB_I);
      // The far end can lie in another subscription, so its credential is looked up from the
      // remote id. A null one is refused in getRemotePeering and counted as a failure of this
      // peering.
      cred = res::RunScope().generateAzureCredential(remoteSubscriptionId);
      remote = getRemotePeering(cred, remoteVnet, text(local, "id"));
      // Must come before peeringPair, which dereferences the optionals of `remote`.
      if (!remote.found())
        throw platform::ValueError("no remote end of peering " + peeringName + " found");
      Json pair = netmodel::peeringPair(subscriptionId, rgName, vnetName, peeringName, local,
                                        remoteSubscriptionId, remote);
      // The pair is recorded before the sync is tried, so it is in the result even when the sync
      // then fails.
      peeringPairList.push_back(pair);
    } catch (const std::exception& e) {
      log.error("  **Error** " + tfhead::inMessage(e.what()));
      ++failed;
      continue;
    }
    log.info("  sync peering " + *remote.peeringName + " to " + peeringName);
    try {
      // Written back as it was read; the sync comes from the query flag of the PUT, not from an
      // edit to this document.
      const Json peeringObj = getVnetPeeringWithRest(cred, *remote.rgName, *remote.vnetName,
                                                     *remote.peeringName, API_VERSION);
      // A dry run has made all its reads by now, so it reports the same pairs and problems but
      // writes nothing.
      if (DryRun) continue;
      // An error answer is no peering: writing it back would store the error.
      if (peeringObj.is_object() && peeringObj.contains("error")) {
        ++failed;
        continue;
      }
      if (!syncVnetPeeringWithRest(cred, *remote.rgName, *remote.vnetName, *remote.peeringName,
                                   peeringObj, API_VERSION))
        ++failed;
    } catch (const std::exception& e) {
      log.error("  **Error** " + tfhead::inMessage(e.what()));
      ++failed;
    }
  }
  return peeringPairList;
}

bool VnetManager::_isUpdateCidrNeeded(const platform::cli::Args& args,
                                      const std::string& cidrStrList, const Json& vnet) {
  auto& log = netwardenLog();
  const bool removing = args.flag("delete");
  const Json& addressSpace = netmodel::prop(vnet, "addressSpace");
  // Without an addressSpace the lookup is made on an empty object, so that case ends the same way
  // as an addressSpace without prefixes.
  const auto space =
      parsedSpace(addressSpace.is_object() ? platform::item(addressSpace, "addressPrefixes")
                                           : platform::item(Json::object(), "addressPrefixes"));
  const std::string name = text(vnet, "name");
  for (const auto& piece : orvik::core::rangeTexts(cidrStrList)) {
    const bool isPresent = present(platform::net::IpNetwork::parse(piece), space);
    if (!removing && isPresent) {
      log.info("  " + piece + " already existed in " + name);
    } else if (removing && !isPresent) {
      log.info("  " + piece + " not found in " + name);
    } else {
      return true;
    }
  }
  return false;
}

Json VnetManager::updateVnetCidrBody(const platform::cli::Args& args,
                                     const std::string& cidrStrList, const Json& YAML,
                                     const Json& vnet) {
  auto& log = netwardenLog();
  const bool removing = args.flag("delete");
  const std::string vnetId = text(vnet, "id");
  const std::string vnetName = text(vnet, "name");
  const std::string rgName = idField(vnetId, basekit::Common::RG_I);
  const std::string subscriptionId = idField(vnetId, basekit::Common::SUB_I);
  auto cred = netmodel::credentialFor(subscriptionId);
  auto client = netmodel::networkClient(cred);
  // The PUT replaces the model as a whole, so it has to start from a fresh read; writing the
  // passed `vnet` could undo changes made since it was fetched.
  Json vnetJson = getVnetWithRest(cred, rgName, vnetName, API_VERSION);
  if (vnetJson.is_object() && vnetJson.contains("error"))
    throw platform::ValueError("cannot read vnet " + vnetName + " for its address space");
  // A reference into vnetJson: the edits below change the very document that is sent later.
  Json& vnetAddressSpace = vnetJson.at("properties").at("addressSpace").at("addressPrefixes");
  // Parsed once before the loop, so every range is compared with the space as it was read, not as
  // earlier ranges of the same list have left it.
  const auto vnetIpAddressSpace = parsedSpace(vnetAddressSpace);
  bool needUpdate = false;
  for (const auto& piece : orvik::core::rangeTexts(cidrStrList)) {
    const bool isPresent = present(platform::net::IpNetwork::parse(piece), vnetIpAddressSpace);
    if (!removing && isPresent) {
      log.info("  " + piece + " already existed in " + vnetName);
      continue;
    }
    if (removing && !isPresent) {
      log.info("  " + piece + " not found in " + vnetName);
      continue;
    }
    if (removing) {
      log.info("- to remove cidr " + piece);
      bool removed = false;
      for (auto it = vnetAddressSpace.begin(); it != vnetAddressSpace.end(); ++it) {
        // Compares text, not networks: only an entry written exactly like the range is taken out.
        if (it->is_string() && it->get<std::string>() == piece) {
          vnetAddressSpace.erase(it);
          removed = true;
          // Erasing makes the iterator invalid, so the loop must end here.
          break;
        }
      }
      // A range inside a prefix that is not itself one of the prefixes has no entry to take out.
      if (!removed) {
        log.warning("  **Alert** " + piece + " is not an address prefix of " + vnetName +
                    " -- not removed");
        continue;
      }
    } else {
      log.info("- to add cidr " + piece);
      vnetAddressSpace.push_back(piece);
    }
    needUpdate = true;
  }
  // Ranges that were skipped or only warned about leave the document as it was read, so there is
  // nothing to write or sync.
  if (!needUpdate) return Json::array();
  log.info("- update cidr(s) in vnet");
  // Taken from the passed `vnet`, the same document that finishSync goes through, so the mark and
  // the sync agree on whether there are peerings.
  const bool peered = !netmodel::vnetPeerings(vnet).empty();
  if (!DryRun) {
    // Recorded before the write: a run that ends between the write and the sync leaves the far
    // ends on the old space, and the next run syncs them before anything else.
    if (peered) markSyncDue(vnet, true);
    try {
      updateVnetWithRest(cred, rgName, vnetName, vnetJson, API_VERSION);
    } catch (const std::exception& e) {
      log.error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
  if (!peered) return Json::array();
  // Also reached in a dry run, where it still collects the pairs but neither syncs nor changes the
  // mark.
  return finishSync(YAML, vnet, client);
}

Json VnetManager::finishSync(const Json& YAML, const Json& vnet,
                             const platform::azure::NetworkClient& client) {
  // Stays zero when the VNet has no ordinary peerings, so a mark on such a VNet is dropped too.
  int failed = 0;
  Json pairs = syncPeeringsCounted(YAML, idField(text(vnet, "id"), basekit::Common::SUB_I), vnet, client, failed);
  // A peering whose sync failed keeps the mark: the next run syncs again.
  if (failed == 0 && !DryRun) markSyncDue(vnet, false);
  return pairs;
}

namespace {

// A record the VNet manager keeps between runs: in the file that `path` names, or for this
// process only while that is "".
class KeptRecord {
 public:
  explicit KeptRecord(const std::string& path) : path_(path) {}
  // With a file, each call replaces the data in memory by the file's content, so changes not yet
  // saved are lost. Without one, the data in memory is the only copy and stays as it is.
  Json& load() {
    if (!path_.empty()) data_ = RecordFile(path_).data();
    return data_;
  }
  Json& data() { return data_; }
  // A dry run leaves the file alone, although the data in memory may already have been changed.
  void save(bool dryRun) const {
    if (!path_.empty() && !dryRun) RecordFile::put(path_, data_);
  }

 private:
  // A reference, not a copy: the records below are static and are made at first use, and this way
  // they still follow a path that is set afterwards. The string must outlive the record, as the
  // static members of VnetManager do.
  const std::string& path_;
  Json data_ = Json::object();
};

// The guard's hub connections down (VNet id -> connections in stored form).
KeptRecord& pending() {
  static KeptRecord record(VnetManager::PendingHubConnections);
  return record;
}
void savePending() { pending().save(res::RunScope().isDryRun()); }

// VNets whose far peering ends may not show their address space yet (VNet id, lower case ->
// "sync due").
KeptRecord& syncs() {
  static KeptRecord record(VnetManager::PendingSyncs);
  return record;
}

bool syncDue(const Json& vnet) {
  // Loads the marks each time, so that one set by another run is seen. The lower-case key matches
  // what markSyncDue writes.
  return syncs().load().contains(netmodel::lowerId(text(vnet, "id")));
}

// Re-creates the connections; those that fail stay recorded for the VNet.
void putBack(const Json& vnet, const Json& YAML, const Json& restore) {
  const std::string id = text(vnet, "id");
  // Returns the names of the connections that could not be re-created; those names decide what
  // stays on record.
  const auto failed = res::HubMeshAdmin::restoreVhcConnection(vnet, YAML, restore);
  Json left = Json::array();
  pending().load();  // changed as it is now, not as an earlier read found it
  for (const auto& stored : restore) {
    const std::string name = stored.value("name", "");
    // With c1 and c2 in `restore` and only c2 reported as failed, `left` becomes [c2], and the
    // next run tries c2 alone.
    if (std::find(failed.begin(), failed.end(), name) == failed.end()) continue;
    netwardenLog().error("  **Error** hub connection " + name + " of vnet " + text(vnet, "name") +
                   " not re-created, kept for the next run: " + stored.dump());
    left.push_back(stored);
  }
  // Dropping the entry once everything is back keeps a later run from re-creating connections that
  // already exist.
  if (left.empty())
    pending().data().erase(id);
  else
    pending().data()[id] = left;
  savePending();
}

}  // namespace

void VnetManager::markSyncDue(const Json& vnet, bool due) {
  Json& marks = syncs().load();
  const std::string key = netmodel::lowerId(text(vnet, "id"));
  // A mark that is already as wanted saves a needless write of the file.
  if (due == marks.contains(key)) return;
  if (due)
    marks[key] = "sync due";
  else
    marks.erase(key);
  // No dry-run test is needed here, because both callers have already checked DryRun.
  syncs().save(false);
}

VnetManager::Update VnetManager::_updateVHubConnecton(Update method) {
  // `method` is captured by copy because the returned function outlives this call. The order
  // inside matters: load what is still down, check the need, record and delete, run the method,
  // put back.
  return [method](const platform::cli::Args& args, const std::string& cidrStrList, const Json& YAML,
                  const Json& vnet) -> Json {
    pending().load();
    const std::string id = text(vnet, "id");
    // Starts with the connections an earlier run could not put back, so they are re-created
    // together with those taken down now.
    Json restore = pending().data().value(id, Json::array());
    if (!_isUpdateCidrNeeded(args, cidrStrList, vnet)) {
      // The range was changed by an earlier run that ended before its peerings were synced.
      if (syncDue(vnet)) {
        netwardenLog().info("- peerings of " + text(vnet, "name") + " not synced by an earlier run");
        finishSync(YAML, vnet,
                   netmodel::networkClient(netmodel::credentialFor(idField(id, basekit::Common::SUB_I))));
      }
      // Leftover connections are retried even when the ranges need no change, after any overdue
      // peering sync.
      if (!restore.empty()) putBack(vnet, YAML, restore);
      return Json::array();
    }
    // Recorded before the first delete, so that a connection never goes down unrecorded.
    res::HubMeshAdmin::deleteVHubConnection(vnet, YAML, [&](const Json& found) {
      for (const auto& stored : res::HubMeshAdmin::getSerialize(found)) {
        bool known = false;
        // Compared by id, and the stored definition wins: if A is on record from an earlier run
        // and A and B are found now, `restore` keeps the earlier A and gains only B.
        for (const auto& kept : restore) known |= kept.value("id", "") == stored.value("id", "");
        if (!known) restore.push_back(stored);
      }
      // Loaded again so that entries of other VNets saved since the first load are not overwritten
      // with old content.
      pending().load();
      if (!restore.empty()) pending().data()[id] = restore;
      savePending();
    });
    Json returned_value;
    try {
      returned_value = method(args, cidrStrList, YAML, vnet);
    } catch (...) {
      // The connections taken down come back whatever became of the update.
      putBack(vnet, YAML, restore);
      // The caller still sees the original failure, after the connections have been dealt with.
      throw;
    }
    putBack(vnet, YAML, restore);
    return returned_value;
  };
}

Json VnetManager::updateVnetCidr(const platform::cli::Args& args, const std::string& cidrStrList,
                                 const Json& YAML, const Json& vnet) {
  // Built once, at the first call, and used again after that. This is possible because the guard
  // holds only the method; everything that belongs to one update lives in the call itself.
  static const Update guard = _updateVHubConnecton(&VnetManager::updateVnetCidrBody);
  return guard(args, cidrStrList, YAML, vnet);
}

}  // namespace orvik::arm
