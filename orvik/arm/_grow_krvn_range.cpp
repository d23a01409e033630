#include "orvik/arm/_grow_krvn_range.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "orvik/arm/surveykit.h"
#include "orvik/journalrig.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm::_grow_krvn_range {

namespace {

using platform::Json;
using platform::azure::NetworkClient;
using netmodel::idField;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void print(const std::string& line) { platform::sys::out() << line << "\n" << std::flush; }

// One peering of the VNet and its far end, with what has been taken down so far.
struct PeeringPair {
  std::string name;
  Json local;
  std::string remoteSub, remoteRg, remoteVnet, remoteName;
  Json remote;
  bool localDeleted = false;
  bool remoteDeleted = false;
};

void recreateLocal(const NetworkClient& network, const std::string& rg, const std::string& vnet,
                   PeeringPair& p) {
  print("- add peering " + p.name);
  network
      .virtualNetworkPeeringsBeginCreateOrUpdate(
          rg, vnet, p.name, netmodel::peeringBody(netmodel::peeringProperties(p.local)))
      .result();
  p.localDeleted = false;
}

void recreateRemote(const lib::arm_utils::Credential& cred, PeeringPair& p) {
  print("- add peering " + p.remoteName);
  NetworkClient(cred, p.remoteSub)
      .virtualNetworkPeeringsBeginCreateOrUpdate(
          p.remoteRg, p.remoteVnet, p.remoteName,
          netmodel::peeringBody(netmodel::peeringProperties(p.remote)))
      .result();
  p.remoteDeleted = false;
}

// After a failure: every peering end that is down goes back up; what cannot is named.
void restore(const lib::arm_utils::Credential& cred, const NetworkClient& network,
             const std::string& rg, const std::string& vnet, std::vector<PeeringPair>& pairs) {
  auto& log = platform::log::getLogger("orvik");
  for (auto& p : pairs) {
    try {
      if (p.localDeleted) recreateLocal(network, rg, vnet, p);
    } catch (const std::exception& e) {
      log.error("**Error** failed to restore peering " + p.name + " of " + vnet + ": " + e.what());
    }
    try {
      if (p.remoteDeleted) recreateRemote(cred, p);
    } catch (const std::exception& e) {
      log.error("**Error** failed to restore peering " + p.remoteName + " of " + p.remoteVnet +
                ": " + e.what());
    }
  }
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
          "changed) or when an Azure call fails, 2 when the command line is not understood.");
  const platform::cli::Args args = parser.parse(argv);
  const std::string subscriptionId = args.value("subscriptionId");
  const std::string vnetName = args.value("vnetName");
  const std::string cidr = args.value("cidr");
  const bool remove = args.flag("delete");
  platform::log::configure(journalrig::logging_config());
  auto& log = platform::log::getLogger("orvik");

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
    log.error(failed + ": " + e.what());
    return 1;
  }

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

  // Both ends of every peering are read and checked before the first one is deleted.
  std::vector<PeeringPair> pairs;
  for (const auto& listed : netmodel::vnetPeerings(vnet)) {
    PeeringPair p;
    p.name = netmodel::text(listed, "name");
    p.local = network.virtualNetworkPeeringsGet(rg, vnetName, p.name);
    const std::string remoteId = netmodel::remoteVnetId(p.local);
    p.remoteSub = idField(remoteId, SurveyKit::SUB_I);
    const netmodel::RemotePeering far =
        getRemotePeering(credential, remoteId, platform::str(platform::item(p.local, "id")));
    if (!far.found()) {
      log.error("**Error** the far end of peering " + p.name + " of " + vnetName +
                " was not found -- nothing changed");
      return 1;
    }
    p.remoteRg = *far.rgName;
    p.remoteVnet = *far.vnetName;
    p.remoteName = *far.peeringName;
    p.remote = *far.peering;
    pairs.push_back(std::move(p));
  }

  try {
    // An end counts as down from the moment its deletion is asked for: a deletion made whose
    // answer was lost must be put back too, and putting back an end still there is harmless.
    for (auto& p : pairs) {
      print("- delete peering " + p.name);
      p.localDeleted = true;
      network.virtualNetworkPeeringsBeginDelete(rg, vnetName, p.name).result();
      print("- delete peering " + p.remoteName);
      p.remoteDeleted = true;
      NetworkClient(credential, p.remoteSub)
          .virtualNetworkPeeringsBeginDelete(p.remoteRg, p.remoteVnet, p.remoteName)
          .result();
    }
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
    for (auto& p : pairs) {
      recreateLocal(network, rg, vnetName, p);
      recreateRemote(credential, p);
    }
  } catch (...) {
    restore(credential, network, rg, vnetName, pairs);
    throw;
  }
  return 0;
}

}  // namespace orvik::arm::_grow_krvn_range
