#include "orvik/arm/_grow_krvn_range.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "orvik/arm/recordfile.h"
#include "orvik/arm/surveykit.h"
#include "orvik/journalrig.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm::_grow_krvn_range {

namespace {

using netmodel::idField;
using platform::Json;
using platform::azure::NetworkClient;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void print(const std::string& line) { platform::sys::out() << line << "\n" << std::flush; }

// The peering ends this tool takes down, each kept whole until it is back, so that a run cut
// short anywhere leaves what the next run puts back first:
// {"peerings": [{"subscription", "resource_group", "vnet", "name", "peering"}, ...]} in the
// working folder.
constexpr const char* kRecord = "grow-krvn-range-record.json";

Json peeringEnd(const std::string& sub, const std::string& rg, const std::string& vnet,
                const std::string& name, const Json& peering) {
  return {{"subscription", sub},
          {"resource_group", rg},
          {"vnet", vnet},
          {"name", name},
          {"peering", peering}};
}

NetworkClient endClient(const lib::arm_utils::Credential& cred, const Json& end) {
  return NetworkClient(cred, platform::str(platform::item(end, "subscription")));
}
std::string endText(const Json& end, const char* key) {
  return platform::str(platform::item(end, key));
}

void deleteEnd(const lib::arm_utils::Credential& cred, const Json& end) {
  print("- delete peering " + endText(end, "name"));
  endClient(cred, end)
      .virtualNetworkPeeringsBeginDelete(endText(end, "resource_group"), endText(end, "vnet"),
                                         endText(end, "name"))
      .result();
}

// A recorded end put back from its kept definition.
void createEnd(const lib::arm_utils::Credential& cred, const Json& end) {
  print("- add peering " + endText(end, "name"));
  endClient(cred, end)
      .virtualNetworkPeeringsBeginCreateOrUpdate(
          endText(end, "resource_group"), endText(end, "vnet"), endText(end, "name"),
          netmodel::peeringBody(netmodel::peeringProperties(platform::item(end, "peering"))))
      .result();
}

bool endExists(const lib::arm_utils::Credential& cred, const Json& end) {
  try {
    endClient(cred, end).virtualNetworkPeeringsGet(endText(end, "resource_group"),
                                                   endText(end, "vnet"), endText(end, "name"));
    return true;
  } catch (const platform::azure::ArmError& e) {
    if (e.status() == 404) return false;
    throw;
  }
}

// Re-creates every recorded end that is missing; an end still there (never deleted, or put
// back by a request whose answer was lost) is left as it is. The record goes once every end
// is there; otherwise it stays, and each end not put back is an ERROR.
bool putBackRecorded(const lib::arm_utils::Credential& cred, RecordFile& record) {
  auto& log = platform::log::getLogger("orvik");
  bool all = true;
  for (const auto& end : record.data().value("peerings", Json::array())) {
    try {
      if (!endExists(cred, end)) createEnd(cred, end);
    } catch (const std::exception& e) {
      log.error("**Error** failed to restore peering " + platform::str(end.value("name", Json())) +
                " of " + platform::str(end.value("vnet", Json())) + ": " +
                tfhead::inMessage(e.what()) + " -- kept in " + record.path() + " for the next run");
      all = false;
    }
  }
  if (all && !record.data().empty()) {
    record.data() = Json::object();
    record.store();
  }
  return all;
}

}  // namespace

netmodel::RemotePeering getRemotePeering(const lib::arm_utils::Credential& cred,
                                         const std::string& remotePeeringVnetId,
                                         const std::string& localPeerId) {
  const std::string localRg = idField(localPeerId, SurveyKit::RG_I);
  const std::string localVnet = idField(localPeerId, SurveyKit::VNET_I);
  print("- getRemotePeering:");
  print("  local subscription id: " + idField(localPeerId, SurveyKit::SUB_I));
  print("  local resource group: " + localRg);
  print("  local vnet name: " + localVnet);
  print("  local peering name: " + idField(localPeerId, SurveyKit::PEER_I));
  const std::string remoteRg = idField(remotePeeringVnetId, SurveyKit::RG_I);
  const std::string remoteVnet = idField(remotePeeringVnetId, SurveyKit::VNET_I);
  const std::string remoteSub = idField(remotePeeringVnetId, SurveyKit::SUB_I);
  print("  expected remote subscription id: " + remoteSub);
  print("  expected remote resource group: " + remoteRg);
  print("  expected remote vnet name: " + remoteVnet);
  const Json peerings =
      NetworkClient(cred, remoteSub).virtualNetworkPeeringsList(remoteRg, remoteVnet);
  for (const auto& peering : peerings) {
    const std::string back = netmodel::remoteVnetId(peering);
    if (idField(back, SurveyKit::RG_I) == localRg && idField(back, SurveyKit::VNET_I) == localVnet) {
      const std::string name = netmodel::text(peering, "name");
      print("  found remote peering name: " + name);
      return {remoteRg, remoteVnet, name, peering};
    }
  }
  print("  failed to found remote peering info");
  return {};
}

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser("add krvn_cidr to vnet", "orvik.arm.grow_krvn_range");
  parser.positional("subscriptionId")
      .positional("vnetName")
      .positional("cidr")
      .flag("--delete", "remote given cidr")
      .epilog(
          "Exit status: 0 when done or when there is nothing to do, 1 when no credential can be "
          "had or the sign-in is refused, when the far end of a peering is missing (nothing is "
          "changed) or when an Azure call fails, 2 when the command line is not understood, 40 "
          "when a peering taken down could not be put back (it stays in "
          "grow-krvn-range-record.json, and the next run puts it back first), or when that "
          "record cannot be read or another run holds the working folder (nothing is changed), " +
          std::string(toolstart::kSignalStatus));
  const platform::cli::Args args = parser.parse(argv);
  const std::string subscriptionId = args.value("subscriptionId");
  const std::string vnetName = args.value("vnetName");
  const std::string cidr = args.value("cidr");
  const bool remove = args.flag("delete");
  platform::log::configure(journalrig::logging_config());
  auto& log = platform::log::getLogger("orvik");

  // One run at a time changes peerings from the working folder's record, and the record is read
  // before anything is asked or changed.
  toolstart::FolderLock lock;
  if (!lockRecordFolder(lock, ".", kRecord, true)) return 40;
  std::optional<RecordFile> record = RecordFile::openBeforeChanges(kRecord);
  if (!record) return 40;

  const auto credential = lib::arm_utils::get_ad_cs_credential(
      env("ARM_TENANT_ID"), env("ARM_CLIENT_ID"), env("ARM_CLIENT_SECRET"));
  const std::string failed = "Failed to get Azure account credential from environment variables";
  if (!credential) {
    log.error(failed);
    return 1;
  }
  try {
    // A refused sign-in shows here, before anything is read or changed.
    credential->getToken(
        platform::azure::resourceManagerScope(platform::azure::resourceManagerUrl()));
  } catch (const platform::azure::AzureError& e) {
    log.error(failed + ": " + tfhead::inMessage(e.what()));
    return 1;
  }

  // What an earlier run took down and did not put back comes back before anything is decided:
  // a range already changed then reads as done, and a half-deleted pair is whole again.
  if (!putBackRecorded(credential, *record)) return 40;

  const NetworkClient network(credential, subscriptionId);
  const Json vnets = network.virtualNetworksListAll();
  auto found = std::find_if(vnets.begin(), vnets.end(), [&](const Json& v) {
    return v.value("name", Json()) == vnetName;
  });
  if (found == vnets.end()) return 0;
  Json vnet = *found;
  print("- found " + vnetName);

  Json& prefixes = vnet["properties"]["addressSpace"]["addressPrefixes"];
  if (!prefixes.is_array()) prefixes = Json::array();
  auto at = std::find(prefixes.begin(), prefixes.end(), Json(cidr));
  if (!remove && at != prefixes.end()) {
    print("  " + cidr + " already existed in " + vnetName);
    return 0;
  }
  if (remove && at == prefixes.end()) {
    print("  " + cidr + " not found in " + vnetName);
    return 0;
  }
  const std::string rg = idField(platform::str(platform::item(vnet, "id")), SurveyKit::RG_I);

  // Both ends of every peering are read and checked before the first one is deleted, and
  // recorded whole.
  Json ends = Json::array();
  for (const auto& listed : netmodel::vnetPeerings(vnet)) {
    const std::string name = netmodel::text(listed, "name");
    const Json local = network.virtualNetworkPeeringsGet(rg, vnetName, name);
    const std::string remoteId = netmodel::remoteVnetId(local);
    const netmodel::RemotePeering far =
        getRemotePeering(credential, remoteId, platform::str(platform::item(local, "id")));
    if (!far.found()) {
      log.error("**Error** the far end of peering " + name + " of " + vnetName +
                " was not found -- nothing changed");
      return 1;
    }
    ends.push_back(peeringEnd(subscriptionId, rg, vnetName, name, local));
    ends.push_back(peeringEnd(idField(remoteId, SurveyKit::SUB_I), *far.rgName, *far.vnetName,
                              *far.peeringName, *far.peering));
  }
  if (!ends.empty()) {
    record->data()["peerings"] = ends;
    record->store();
  }

  try {
    for (const auto& end : ends) deleteEnd(credential, end);
    if (remove) {
      print("- remove cidr " + cidr);
      prefixes.erase(at);
    } else {
      print("- add cidr " + cidr);
      prefixes.push_back(cidr);
    }
    // The peerings just deleted are not sent back with the VNet; they are re-created below.
    vnet["properties"].erase("virtualNetworkPeerings");
    network.virtualNetworksBeginCreateOrUpdate(rg, vnetName, vnet).result();
    for (const auto& end : ends) createEnd(credential, end);
  } catch (const std::exception& e) {
    // Every end taken down, or perhaps taken down, goes back up; an end that cannot stays
    // recorded for the next run.
    if (!putBackRecorded(credential, *record)) {
      log.error("**Error** " + tfhead::inMessage(e.what()));
      return 40;
    }
    throw;
  }
  record->data() = Json::object();
  record->store();
  return 0;
}

}  // namespace orvik::arm::_grow_krvn_range
