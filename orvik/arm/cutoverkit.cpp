/*
 * Changes an Azure VNet's routing state for a cutover and puts it back: gateway-route propagation,
 * peerings, use_remote_gateways flags and VNet locks. The changing methods return records of the
 * earlier state, and the matching add or restore methods take those records as input. Where a
 * Recorder is given, it receives the record before the change is sent, so an interrupted run can
 * still be undone. DryRun holds back the Azure writes while lookups, logs and records go on.
 * Further helpers form gateway names, query Resource Graph and ask the controller for the transit
 * gateway's VNet.
 */
#include "orvik/arm/cutoverkit.h"

#include <cstdio>
#include <exception>

#include "orvik/arm/korvane.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/res/HubMeshAdmin.h"
#include "orvik/tfhead.h"
#include "platform/azure/arm.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

using netmodel::idField;
using netmodel::text;
using platform::Json;
using recordfolder::shown;

namespace {

// Field positions in a resource id split at "/". The leading slash makes field 0 empty, so in
// /subscriptions/s1/resourceGroups/rg1 the subscription s1 is field 2 and the group rg1 field 4.
constexpr int SUB_I = 2, RG_I = 4;

platform::log::Logger& cutoverkitLog() { return platform::log::getLogger("orvik.arm.cutoverkit"); }

std::string what(const std::exception& e) { return tfhead::inMessage(e.what()); }

// Whether the request failed as its target is gone: nothing of it to put back.
bool targetGone(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for an exception of another type, so a failure
  // that is no ArmError counts as "not gone" and the restore methods report it as failed.
  const auto* arm = dynamic_cast<const platform::azure::ArmError*>(&e);
  return arm && arm->status() == 404;
}

// Builds the entry that restoreRouteTablePropagationInVnet reads back; the keys resource_group,
// route_table_name and disable_bgp_route_propagation must stay the same in both places.
Json propagationRecord(const Json& vnet, const std::string& rg, const std::string& rtbName,
                       bool disableFlag) {
  Json record = Json::object();
  record["vnet"] = text(vnet, "name");
  record["resource_group"] = rg;
  record["route_table_name"] = rtbName;
  // This is the value to go back to, not the one being set: with disableFlag true the record holds
  // false. The caller builds a record only when the table's value differs from disableFlag.
  record["disable_bgp_route_propagation"] = !disableFlag;
  return record;
}

// Used for any exception while a route table is fetched, so the info line reads the same for each
// cause and the actual reason is in the debug line.
void notFound(const std::string& name, const std::exception& e) {
  cutoverkitLog().info("  **Alert** " + shown(name) + " not found");
  cutoverkitLog().debug("  **Alert** " + what(e));
}

// The id prefix shared by the locks set directly on this VNet. Azure resource ids are
// case-insensitive and come back in varying case, so the prefix is lower-cased and ownLock
// lower-cases the lock's id to match.
std::string lockScope(const Json& vnet) {
  std::string scope = text(vnet, "id") + "/providers/Microsoft.Authorization/locks/";
  for (char& c : scope) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scope;
}

// The VNet's peerings that neither the controller created (name starting with `exclude`) nor
// lead to a virtual hub, each skip logged; "  No peering found" when the VNet has none.
std::vector<Json> ordinaryPeerings(const Json& vnet, const std::optional<std::string>& exclude) {
  const Json peerings = netmodel::prop(vnet, "virtualNetworkPeerings");
  // An absent peering list is an error, not an empty one: taking it for "no peerings" would let a
  // cutover go on with the real ones untouched.
  if (!peerings.is_array()) throw platform::KeyError("virtual_network_peerings");
  std::vector<Json> out;
  if (peerings.empty()) {
    cutoverkitLog().info("  No peering found");
    return out;
  }
  for (const auto& peering : peerings) {
    const std::string name = text(peering, "name");
    // rfind with start 0 can match only at the beginning, so this is a prefix test. Without an
    // `exclude` value no peering is skipped for its name.
    if (exclude && name.rfind(*exclude, 0) == 0) {
      cutoverkitLog().info("  controller created peering " + shown(name) + " -- skipped");
    } else if (res::HubMeshAdmin::getVHubNameFromPeering(netmodel::remoteVnetId(peering))) {
      cutoverkitLog().info("  virtual hub connection " + shown(name) + " -- skipped");
    } else {
      out.push_back(peering);
    }
  }
  return out;
}

}  // namespace

// Region codes used in gateway names. The table is built on the first call and shared afterwards;
// callers look regions up with platform::item, so one that is not listed raises an error instead
// of giving a name without a code.
const Json& SwitchTraffic::region() {
  static const Json table = {{"eastus", "use"},         {"centralus", "usc"},
                             {"westus", "usw"},         {"westus2", "usw2"},
                             {"northeurope", "eun"},    {"westeurope", "euw"},
                             {"southeastasia", "asse"}, {"japaneast", "jae"},
                             {"chinaeast2", "che2"},    {"chinanorth2", "chn2"}};
  return table;
}

// ---- VNet prefixes and staged main route tables ----

bool SwitchTraffic::isExpectedVpcPrefix(const std::string& ip, const Json& prefixes) {
  const auto network = platform::net::IpNetwork::parse(ip);
  // A single range written without a list is wrapped, so both forms go through the same loop.
  const Json list = prefixes.is_array() ? prefixes : Json::array({prefixes});
  for (const auto& range : list) {
    if (network.subnetOf(platform::net::IpNetwork::parse(platform::str(range)))) return true;
  }
  return false;
}

// Keeps the VNet's address prefixes that lie inside one of the allowed ranges, in the VNet's own
// order. With an empty list of allowed ranges the result is empty.
Json SwitchTraffic::discoverVpcCidr(const Json& vnet, const Json& yaml) {
  const Json& allowed = platform::item(yaml, "allow_vnet_cidrs");
  Json out = Json::array();
  const Json& space = netmodel::prop(vnet, "addressSpace");
  for (const auto& prefix : platform::item(space, "addressPrefixes")) {
    if (isExpectedVpcPrefix(platform::str(prefix), allowed)) out.push_back(prefix);
  }
  return out;
}

void SwitchTraffic::discoverSubnetAssociation(const Json& rtb, Json& assocs) {
  const Json& subnets = netmodel::prop(rtb, "subnets");
  // A route table that is attached to no subnet may come without the list; it then adds nothing to
  // `assocs`.
  if (!subnets.is_array()) return;
  // Appends without clearing, so a caller can collect the subnets of several route tables in one
  // array.
  for (const auto& subnet : subnets) assocs.push_back(subnet);
}

bool SwitchTraffic::isMainRtb(const Json& vnet, const Json& rtb) {
  // A table of the same name in another resource group is not the VNet's main table, so the groups
  // are compared before the names.
  if (idField(text(rtb, "id"), RG_I) != idField(text(vnet, "id"), RG_I)) return false;
  const std::string name = text(rtb, "name");
  const std::string vnetName = text(vnet, "name");
  return name == vnetName + "-main-1" || name == vnetName + "-main-2";
}

// ---- gateway-route propagation ----

Json SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
    bool revert, const platform::azure::NetworkClient& network_client, const Json& vnet,
    const Json& stagedUdrLst, const Json& rtb_target_rtb_map, bool disableFlag,
    const Recorder& beforeChange) {
  cutoverkitLog().info(disableFlag ? "- Disable propagate-gateway-route in UDR route table"
                            : "- Enable propagate-gateway-route in UDR route table");
  Json result = Json::array();
  const std::string rg = idField(text(vnet, "id"), RG_I);
  const std::string vnetName = text(vnet, "name");
  // First the staged main tables, which are found by name in the VNet's own group.
  for (const std::string suffix : {"-main-1", "-main-2"}) {
    const std::string name = vnetName + suffix;
    bool staged = false;
    // Staged tables are listed as "name:group". For VNet v1 in group rg1 the entries looked for
    // are "v1-main-1:rg1" and "v1-main-2:rg1"; a table that is not listed is left alone.
    for (const auto& entry : stagedUdrLst) staged |= entry == name + ":" + rg;
    if (!staged) continue;
    if (auto record =
            setDisableRouteTablePropagation(network_client, vnet, name, disableFlag, beforeChange))
      result.push_back(*record);
  }
  // The map pairs tables by id: the new table is the value (revert: the key), in its own group.
  for (const auto& [key, value] : rtb_target_rtb_map.items()) {
    // Name and group are both taken from the id, because a mapped table may lie in another group
    // than the VNet. With the pair A -> B the table changed is B, or A when reverting.
    const std::string id = revert ? key : platform::str(value);
    if (auto record = setDisableRouteTablePropagation(network_client, vnet, idField(id, -1),
                                                      disableFlag, beforeChange, idField(id, RG_I)))
      result.push_back(*record);
  }
  return result;
}

std::optional<Json> SwitchTraffic::setDisableRouteTablePropagation(
    const platform::azure::NetworkClient& network_client, const Json& vnet,
    const std::string& rtbName, bool disableFlag, const Recorder& beforeChange,
    const std::optional<std::string>& group) {
  // Without an explicit group the table is looked up in the VNet's resource group.
  const std::string rg = group ? *group : idField(text(vnet, "id"), RG_I);
  Json table;
  try {
    table = network_client.routeTablesGet(rg, rtbName);
    // A table that already has the wanted value gives no record. That keeps the later restore from
    // reversing a setting this run did not make.
    if (netmodel::prop(table, "disableBgpRoutePropagation") == Json(disableFlag))
      return std::nullopt;
    // Create-or-update replaces the whole table, so the flag is changed in the fetched copy and
    // the routes and other settings are sent back with it.
    table["properties"]["disableBgpRoutePropagation"] = disableFlag;
  } catch (const std::exception& e) {
    notFound(rtbName, e);
    return std::nullopt;
  }
  cutoverkitLog().info(std::string(disableFlag ? "  disable" : "  enable") +
                       " propagate-gateway-route in " + shown(rtbName));
  Json record = propagationRecord(vnet, rg, rtbName, disableFlag);
  // The recorder runs before the update. An exception from it leaves this method with the table
  // unchanged, so no change is made that was not recorded first.
  if (beforeChange) beforeChange(record);
  try {
    if (!DryRun) network_client.routeTablesBeginCreateOrUpdate(rg, rtbName, table).result();
  } catch (const std::exception& e) {
    cutoverkitLog().error("  **Error** propagate-gateway-route of " + shown(rtbName) +
                          " not changed: " + what(e));
  }
  // Returned even when the update reported an error, as it may still have taken effect. Restoring
  // is harmless in that case, since the restore compares with the table's current value first.
  return record;
}

std::vector<std::string> SwitchTraffic::restoreRouteTablePropagationInVnet(
    const platform::azure::NetworkClient& network_client, const Json& rtbPropList) {
  cutoverkitLog().info("- Restore propagate-gateway-route in UDR route table");
  std::vector<std::string> failed;
  // The records' keys are read outside the try: a damaged record raises to the caller, while a
  // failing request only adds its table to the list of failures.
  for (const auto& record : rtbPropList) {
    const std::string rg = platform::str(platform::item(record, "resource_group"));
    const std::string name = platform::str(platform::item(record, "route_table_name"));
    const Json earlier = record.value("disable_bgp_route_propagation", Json());
    // A missing or non-boolean earlier value is taken as false, which means propagation is
    // switched on again; false is also Azure's default for this property.
    const bool value = earlier.is_boolean() && earlier.get<bool>();
    try {
      Json table = network_client.routeTablesGet(rg, name);
      // The live value decides, not the record alone, so the restore can be run again after a
      // partial failure and writes only what still differs.
      if (netmodel::prop(table, "disableBgpRoutePropagation") == Json(value)) {
        cutoverkitLog().info(std::string("  propagate-gateway-route already ") +
                             (value ? "disabled" : "enabled") + " in " + shown(name));
        continue;
      }
      table["properties"]["disableBgpRoutePropagation"] = value;
      cutoverkitLog().info(std::string(value ? "  disable" : "  enable") +
                           " propagate-gateway-route in " + shown(name));
      if (!DryRun) network_client.routeTablesBeginCreateOrUpdate(rg, name, table).result();
    } catch (const std::exception& e) {
      // A deleted table counts as done and not as failed; otherwise each repeated restore would
      // fail on it again.
      if (targetGone(e)) {
        cutoverkitLog().info("  " + shown(name) +
                             " is gone: its propagate-gateway-route has nothing to put back");
        continue;
      }
      cutoverkitLog().error("  **Error** propagate-gateway-route of " + shown(name) +
                            " not restored: " + what(e));
      // The loop goes on with the remaining tables, and the caller learns from the returned names
      // which ones still need work.
      failed.push_back(name);
    }
  }
  return failed;
}

// ---- Resource Graph and VNet gateways ----

Json SwitchTraffic::getResources(const std::string& strQuery,
                                 const std::shared_ptr<res::AzureCredential>& cred) {
  return res::HubMeshAdmin::_getResources(strQuery, cred);
}

bool SwitchTraffic::isVnetWithVng(const std::shared_ptr<res::AzureCredential>& cred,
                                  const Json& vnet, const std::string& vngType) {
  // A virtual network gateway sits in the subnet Azure requires to be called GatewaySubnet, so
  // finding a gateway with an ip configuration there ties it to this VNet.
  const std::string subnetId = text(vnet, "id") + "/subnets/GatewaySubnet";
  // mvexpand makes one row for each ip configuration, so a gateway with two of them can appear
  // twice. The operator =~ ignores case, as ids from Resource Graph may differ in case from the
  // VNet's own id.
  const std::string query =
      "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
      "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
      "ipconfig.properties.subnet.id =~ " +
      netmodel::kqlQuote(subnetId) + " | project properties.gatewayType";
  const Json answer = getResources(query, cred);
  const std::string name = text(vnet, "name");
  if (platform::item(answer, "totalRecords") == Json(0)) {
    cutoverkitLog().info("- vnet " + shown(name) + " has no VNG");
    return false;
  }
  for (const auto& row : platform::item(answer, "data")) {
    // Resource Graph names the projected column properties_gatewayType, with an underscore for the
    // dot. The type itself is compared exactly, so `vngType` must have Azure's spelling, such as
    // "Vpn" or "ExpressRoute".
    if (row.is_object() && row.contains("properties_gatewayType") &&
        row.at("properties_gatewayType") == Json(vngType)) {
      cutoverkitLog().info("- vnet " + shown(name) + " has VNG - " + shown(vngType));
      return true;
    }
  }
  // Reached when gateways exist but none has the wanted type; the result is the same false as for
  // no gateway, and only the log tells the two apart.
  cutoverkitLog().info("- vnet " + shown(name) + " has VNG but NOT type " + shown(vngType));
  return false;
}

// ---- gateway naming ----

std::string SwitchTraffic::deduceGwName(const Json& vpcAid2GwNameMap, const std::string& vpcId,
                                        const std::string& vpcName, const std::string& accountId) {
  // The map's keys join VPC id and account id with a dash: for vpc1 and acc1 the key is
  // "vpc1-acc1".
  const std::string key = vpcId + "-" + accountId;
  if (vpcAid2GwNameMap.is_object() && vpcAid2GwNameMap.contains(key))
    return platform::str(vpcAid2GwNameMap.at(key));
  // The fallback is built from the VPC's name, not its id: name net1 and account acc1 give
  // "net1-acc1-gw".
  return vpcName + "-" + accountId + "-gw";
}

std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string& regionId,
                                                      const std::string& cidr) {
  const std::string code = platform::str(platform::item(region(), regionId));
  // With no "/" in the text, find gives npos and substr keeps the whole string, so a bare address
  // works too.
  const std::string address = cidr.substr(0, cidr.find('/'));
  const std::vector<std::string> pieces = netmodel::split(address, '.');
  std::string hex;
  for (size_t i = 0; i < 4; ++i) {
    // Fewer than four parts is an error; parts after the fourth are not looked at.
    if (i >= pieces.size()) throw std::out_of_range("list index out of range");
    const std::string& piece = pieces[i];
    size_t used = 0;
    long value = 0;
    try {
      value = std::stol(piece, &used, 10);
    } catch (const std::exception&) {
      // stol also throws on a number too large for long. Resetting `used` sends that case, like
      // text without digits, to the ValueError below.
      used = 0;
    }
    // stol stops at the first character that is no digit, so "12a" yields 12 with used = 2.
    // Comparing with the length of the piece refuses such text.
    if (piece.empty() || used != piece.size())
      throw platform::ValueError("invalid literal for int() with base 10: '" + piece + "'");
    char buffer[32];
    // Two digits are the minimum, so 10 becomes "0a" and addresses with small parts keep their
    // eight hex digits.
    std::snprintf(buffer, sizeof buffer, value < 0 ? "-%lx" : "%02lx", value < 0 ? -value : value);
    hex += buffer;
  }
  return "azu-" + code + "-" + hex + "-gw";
}

// One name for each region, with no address in it: westeurope gives "azu-euw-transit-gw".
std::string SwitchTraffic::deduceTransitNameWithRegion(const std::string& regionId) {
  return "azu-" + platform::str(platform::item(region(), regionId)) + "-transit-gw";
}

// ---- peerings ----

netmodel::RemotePeering SwitchTraffic::getRemotePeering(
    const std::shared_ptr<res::AzureCredential>&, const std::string& remotePeeringVnetId,
    const std::string& localPeerId) {
  // The search gets a function instead of a credential, so it can obtain one for whichever
  // subscription it has to ask; the credential argument of this method is not used.
  return netmodel::findRemotePeering(
      cutoverkitLog(), remotePeeringVnetId, localPeerId,
      [](const std::string& sub) { return netmodel::credentialFor(sub); });
}

Json SwitchTraffic::deletePeerings(const std::string& subscriptionId, const Json& vnet,
                                   const platform::azure::NetworkClient* local_network_client,
                                   const std::optional<std::string>& exclude) {
  auto& log = cutoverkitLog();
  std::optional<platform::azure::NetworkClient> own;
  if (!local_network_client) {
    // `own` keeps the client alive for the whole method, since the pointer below refers to it. A
    // client passed in stays the caller's.
    own.emplace(netmodel::networkClient(res::RunScope().generateAzureCredential(subscriptionId)));
    local_network_client = &*own;
  }
  Json peeringPairList = Json::array();
  const std::string rg = idField(text(vnet, "id"), RG_I);
  const std::string vnetName = text(vnet, "name");
  log.info("- Delete peerings");
  // The VNet's own list only says which peerings to handle; each is fetched again below, so the
  // saved pair holds its current properties.
  for (const auto& peering : ordinaryPeerings(vnet, exclude)) {
    const std::string name = text(peering, "name");
    std::optional<platform::azure::NetworkClient> remoteClient;
    Json pair;
    try {
      const Json local = local_network_client->virtualNetworkPeeringsGet(rg, vnetName, name);
      const std::string remoteVnet = netmodel::remoteVnetId(local);
      const std::string remoteSub = idField(remoteVnet, SUB_I);
      auto remoteCred = res::RunScope().generateAzureCredential(remoteSub);
      // Both ends must be reachable before either is deleted. A peering whose remote subscription
      // has no credential is left whole, as its other end could not be removed.
      if (!remoteCred) {
        log.error("  **Error** Cannot delete peering. Missing credential for remote subscription " +
                  remoteSub);
        continue;
      }
      remoteClient.emplace(netmodel::networkClient(remoteCred));
      auto remote = getRemotePeering(remoteCred, remoteVnet, text(local, "id"));
      if (!remote.found())
        throw platform::ValueError("no remote end of peering " + name + " found");
      // Taken while both ends still exist: addPeerings can recreate them only from the properties
      // kept here.
      pair = netmodel::peeringPair(subscriptionId, rg, vnetName, name, local, remoteSub, remote);
      // Listed before the deletes and whatever their outcome, in a dry run as well, so the result
      // covers each peering that was to be removed.
      peeringPairList.push_back(pair);
    } catch (const std::exception& e) {
      log.error("  **Error** " + what(e));
      continue;
    }
    log.info("  delete peering " + shown(name));
    if (!DryRun) {
      // A failure here is logged and the remote end is still deleted. The pair is already in the
      // list, so a later addPeerings creates or updates both ends.
      try {
        local_network_client->virtualNetworkPeeringsBeginDelete(rg, vnetName, name).result();
      } catch (const std::exception& e) {
        log.error("  **Error** Failed to delete peering " + shown(name) + " -" + what(e));
      }
    }
    const std::string remoteName = platform::str(pair["remotePeeringName"]);
    log.info("  delete peering " + shown(remoteName));
    if (!DryRun) {
      try {
        // The remote end lives in another VNet and possibly another subscription, hence its own
        // client and the names taken from the pair.
        remoteClient
            ->virtualNetworkPeeringsBeginDelete(platform::str(pair["remoteRgName"]),
                                                platform::str(pair["remoteVnetName"]), remoteName)
            .result();
      } catch (const std::exception& e) {
        log.error("  **Error** Failed to delete peering " + shown(remoteName) + " -" + what(e));
      }
    }
  }
  return peeringPairList;
}

std::vector<std::string> SwitchTraffic::addPeerings(const Json& peeringPairList) {
  auto& log = cutoverkitLog();
  std::vector<std::string> failed;
  log.info("- Restore peerings");
  if (peeringPairList.empty()) log.info("  no peering found");
  for (const auto& pair : peeringPairList) {
    // `end` is the prefix of the pair's keys, so the first pass reads localSubscriptionId,
    // localPeeringName and so on, the second their remote counterparts. Both ends must be created,
    // as a peering connects only when each VNet has its own.
    for (const std::string end : {"local", "remote"}) {
      const std::string sub = platform::str(platform::item(pair, end + "SubscriptionId"));
      const std::string peeringName = platform::str(platform::item(pair, end + "PeeringName"));
      const std::string vnetName = platform::str(platform::item(pair, end + "VnetName"));
      auto cred = netmodel::credentialFor(sub);
      log.info("  add " + shown(end) + " peering " + shown(peeringName) + " to " + shown(vnetName));
      auto client = netmodel::networkClient(cred);
      // Comes after the credential and client are made, so a dry run still goes through the key
      // lookups above and the client setup for each end.
      if (DryRun) continue;
      try {
        client
            .virtualNetworkPeeringsBeginCreateOrUpdate(
                platform::str(platform::item(pair, end + "RgName")), vnetName, peeringName,
                netmodel::peeringBody(platform::item(pair, end + "Peering")))
            .result();
      } catch (const std::exception& e) {
        log.error("  **Error** Failed to add peering " + shown(peeringName) + " -" + what(e));
        // The other end is still tried. A pair can therefore add two names to the list, one for
        // each end.
        failed.push_back(peeringName);
      }
    }
  }
  return failed;
}

Json SwitchTraffic::disableUseRemoteGwInPeering(
    const std::string& subscriptionId, const platform::azure::NetworkClient& local_network_client,
    const Json& vnet, const std::optional<std::string>& exclude, const Recorder& beforeChange) {
  auto& log = cutoverkitLog();
  Json peeringPropList = Json::array();
  const std::string rg = idField(text(vnet, "id"), RG_I);
  const std::string vnetName = text(vnet, "name");
  log.info("- Disable use_remote_gateways in peerings");
  for (const auto& peering : ordinaryPeerings(vnet, exclude)) {
    const std::string name = text(peering, "name");
    Json fetched;
    Json record = Json::object();
    try {
      fetched = local_network_client.virtualNetworkPeeringsGet(rg, vnetName, name);
      // Only a flag that is set gets changed and recorded; a peering without it needs neither a
      // change nor a restore.
      if (netmodel::prop(fetched, "useRemoteGateways") != Json(true)) continue;
      record["localSubscriptionId"] = subscriptionId;
      record["localRgName"] = rg;
      record["localVnetName"] = vnetName;
      record["localPeeringName"] = name;
      // Must come before the flag is cleared below: restoreUseRemoteGwInPeering takes
      // use_remote_gateways from this copy and would otherwise put back false.
      record["localPeering"] = netmodel::peeringProperties(fetched);
      fetched["properties"]["useRemoteGateways"] = false;
    } catch (const std::exception& e) {
      // A peering that cannot be read is skipped before anything is recorded or changed, so it
      // does not appear in the result.
      log.warning("  **Alert** " + what(e));
      continue;
    }
    log.info("  disable use_remote_gateways in peering " + shown(name));
    // Runs after the record is complete and before the update; in a dry run it is called too.
    if (beforeChange) beforeChange(record);
    // Listed also when the update fails: it may have been applied with its answer lost.
    peeringPropList.push_back(record);
    try {
      if (!DryRun)
        local_network_client.virtualNetworkPeeringsBeginCreateOrUpdate(rg, vnetName, name, fetched)
            .result();
    } catch (const std::exception& e) {
      log.error("  **Error** use_remote_gateways of peering " + shown(name) +
                " not changed: " + what(e));
    }
  }
  return peeringPropList;
}

std::vector<std::string> SwitchTraffic::restoreUseRemoteGwInPeering(
    const platform::azure::NetworkClient& local_network_client, const Json& peeringPropList) {
  auto& log = cutoverkitLog();
  std::vector<std::string> failed;
  log.info("- Restore use_remote_gateways in peering");
  if (peeringPropList.empty()) {
    log.info("  no peering needs to be restored");
    return failed;
  }
  for (const auto& record : peeringPropList) {
    const std::string rg = platform::str(platform::item(record, "localRgName"));
    const std::string name = platform::str(platform::item(record, "localPeeringName"));
    const std::string vnetName = platform::str(platform::item(record, "localVnetName"));
    // Read outside the try, so a record without the saved flag raises to the caller instead of
    // being listed as a failed peering.
    const Json value =
        platform::item(platform::item(record, "localPeering"), "use_remote_gateways");
    try {
      Json peering = local_network_client.virtualNetworkPeeringsGet(rg, vnetName, name);
      // Skipping a peering that already has the saved value makes a second restore harmless and
      // avoids a needless update.
      if (netmodel::prop(peering, "useRemoteGateways") == value) {
        log.info("  use_remote_gateways already " + shown(platform::str(value)) + " in " +
                 shown(name));
        continue;
      }
      log.info("  set use_remote_gateways to " + shown(platform::str(value)) + " in " +
               shown(name));
      // Only this flag is put back in the freshly fetched peering; other properties changed since
      // the record was made keep their present values.
      peering["properties"]["useRemoteGateways"] = value;
      if (!DryRun)
        local_network_client.virtualNetworkPeeringsBeginCreateOrUpdate(rg, vnetName, name, peering)
            .result();
    } catch (const std::exception& e) {
      // With the peering deleted there is no flag to restore, so it is not counted as a failure.
      if (targetGone(e)) {
        log.info("  peering " + shown(name) + " is gone: nothing to put back");
        continue;
      }
      log.error("  **Error** use_remote_gateways of peering " + shown(name) +
                " not restored: " + what(e));
      failed.push_back(name);
    }
  }
  return failed;
}

// ---- VNet locks ----

namespace {

// Whether the listed lock is set on the VNet itself (not on a resource group or subscription
// above it).
bool ownLock(const Json& vnet, const Json& lock) {
  // A lock without an id becomes an empty string, which cannot start with the scope and so is not
  // taken for the VNet's own.
  std::string id = lock.value("id", "");
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A lock on v1 has an id going on from .../virtualNetworks/v1 to
  // /providers/Microsoft.Authorization/locks/. That of a lock on the resource group lacks the VNet
  // part and does not match.
  return id.rfind(lockScope(vnet), 0) == 0;
}

// Keeps what restoreVnetLock and sameLock need, name and properties, plus the id; other fields of
// the listing are dropped.
Json lockDefinition(const Json& lock) {
  return {{"id", lock.value("id", "")},
          {"name", lock.value("name", "")},
          {"properties", lock.value("properties", Json::object())}};
}

}  // namespace

SwitchTraffic::LockLift SwitchTraffic::deleteVnetLock(
    const std::shared_ptr<res::AzureCredential>& cred, const Json& vnet,
    const Recorder& beforeDelete) {
  LockLift out;
  // Without a credential or a VNet the result is empty and has no error, the same as for a VNet
  // that has no lock.
  if (!cred || vnet.is_null()) return out;
  auto& log = cutoverkitLog();
  const std::string vnetName = text(vnet, "name");
  log.info("- Delete vnet lock in " + shown(vnetName));
  platform::azure::LockClient locks(cred->getSPC(), cred->getSubId());
  const std::string rg = idField(text(vnet, "id"), RG_I);
  Json own = Json::array();
  try {
    // Azure's listing for a resource also includes locks inherited from its group and
    // subscription, so each one has to pass ownLock before it may be deleted.
    for (const auto& lock :
         locks.listAtResourceLevel(rg, "Microsoft.Network", "", "virtualNetworks", vnetName)) {
      if (ownLock(vnet, lock)) {
        own.push_back(lockDefinition(lock));
        continue;
      }
      // Set on a resource group or subscription: not this VNet's to remove.
      log.warning("  **Alert** lock " + shown(lock.value("name", "")) + " of " +
                  shown(lock.value("id", "")) + " applies to " + shown(vnetName) +
                  " and is left alone");
    }
  } catch (const std::exception& e) {
    // Nothing has been deleted yet at this point, so the caller gets an error with an empty
    // `lifted` list.
    out.error = e.what();
    return out;
  }
  if (own.empty()) {
    log.info("  no vnet lock found");
    return out;
  }
  // All of them recorded before the first goes: a run stopped between two deletes leaves a
  // record of every lock the VNet had.
  if (beforeDelete) beforeDelete(own);
  for (const auto& lock : own) {
    const std::string name = lock.value("name", "");
    log.info("  delete lock " + shown(name));
    if (!DryRun) {
      try {
        locks.deleteAtResourceLevel(rg, "Microsoft.Network", "", "virtualNetworks", vnetName, name);
      } catch (const std::exception& e) {
        // Stops at the first failure, as one remaining lock is enough to block changes. With locks
        // a, b and c and a failure on b, `lifted` holds a, `failed` is b and c was not tried.
        out.failed = name;
        out.error = e.what();
        return out;
      }
    }
    // Added only after the delete succeeded; in a dry run, the locks that would have gone are
    // listed.
    out.lifted.push_back(lock);
  }
  return out;
}

// The VNet's own locks as they are now, in the form deleteVnetLock records, so the two can be
// compared with sameLock. Unlike there, a failing listing raises to the caller.
Json SwitchTraffic::vnetLocks(const std::shared_ptr<res::AzureCredential>& cred, const Json& vnet) {
  Json own = Json::array();
  if (!cred) return own;
  for (const auto& lock :
       platform::azure::LockClient(cred->getSPC(), cred->getSubId())
           .listAtResourceLevel(idField(text(vnet, "id"), RG_I), "Microsoft.Network", "",
                                "virtualNetworks", text(vnet, "name")))
    if (ownLock(vnet, lock)) own.push_back(lockDefinition(lock));
  return own;
}

// Compares name, level and notes. Id and owners are left out, so a lock that differs only in those
// counts as the same.
bool SwitchTraffic::sameLock(const Json& a, const Json& b) {
  auto field = [](const Json& lock, const char* key) {
    const Json& props = lock.is_object() ? lock.value("properties", Json()) : Json();
    // An absent property reads as null, so a lock without notes equals one whose notes are null.
    return props.is_object() ? props.value(key, Json()) : Json();
  };
  return a.is_object() && b.is_object() && a.value("name", "") == b.value("name", "") &&
         field(a, "level") == field(b, "level") && field(a, "notes") == field(b, "notes");
}

// Accepts a list of locks as well as one lock on its own, and always returns a list; null gives an
// empty one.
std::vector<Json> SwitchTraffic::recordedLocks(const Json& entry) {
  std::vector<Json> out;
  auto add = [&](const Json& lock) {
    // An entry without a text name is dropped, since restoreVnetLock needs the name to address the
    // lock.
    if (lock.is_object() && lock.contains("name") && lock.at("name").is_string())
      out.push_back(lock);
  };
  if (entry.is_array())
    for (const auto& lock : entry) add(lock);
  else
    add(entry);
  return out;
}

void SwitchTraffic::restoreVnetLock(const std::shared_ptr<res::AzureCredential>& cred,
                                    const Json& vnet, const Json& lock) {
  const std::string vnetName = text(vnet, "name");
  const std::string name = text(lock, "name");
  cutoverkitLog().info("- Restore vnet lock " + shown(name) + " in " + shown(vnetName));
  // Returns before the credential check, so a dry run works without a credential.
  if (DryRun) return;
  if (!cred) throw platform::ValueError("no credential to restore lock " + name);
  Json props = lock.value("properties", Json::object());
  Json body = {{"properties", Json::object()}};
  // Only these settings go into the request, and null ones are left out; the lock's name and place
  // are given by the call's arguments.
  for (const char* key : {"level", "notes", "owners"}) {
    if (props.contains(key) && !props.at(key).is_null()) body["properties"][key] = props.at(key);
  }
  // Not caught here: a lock that could not be set again reaches the caller as an exception.
  platform::azure::LockClient(cred->getSPC(), cred->getSubId())
      .createOrUpdateAtResourceLevel(idField(text(vnet, "id"), RG_I), "Microsoft.Network", "",
                                     "virtualNetworks", vnetName, name, body);
}

// ---- controller ----

std::pair<std::shared_ptr<res::AzureCredential>, std::optional<Json>> SwitchTraffic::getTransitVnet(
    const std::string& api_endpoint_url, const std::string& CID, const std::string& gw_name) {
  auto& log = cutoverkitLog();
  log.info("- Lookup transit gw account and vnet info");
  // The result for a lookup that failed with a logged reason: a null credential and no VNet.
  // Callers must test for it before using either part.
  const auto none = std::make_pair(std::shared_ptr<res::AzureCredential>(), std::optional<Json>());
  const std::string noAccount =
      "  **Error** No account info for transit gateway " + gw_name + " found in controller";
  Json gateways = Json::array();
  try {
    const Json reply =
        Korvane::list_gateway_info(
            {.api_endpoint_url = api_endpoint_url, .CID = CID, .vpc_access_account_name = ""})
            .json();
    // The controller reports a refusal in the reply's "return" field, so it is checked before the
    // results are read.
    if (platform::item(reply, "return") == Json(false)) {
      log.error("  **Error** Failed to get gateway info from controller");
      return none;
    }
    for (const auto& gw : platform::item(reply, "results")) {
      // Gateways of other names are skipped before their remaining fields are read, so an
      // incomplete entry for one of them does no harm.
      if (platform::item(gw, "gw_name") != Json(gw_name)) continue;
      gateways.push_back({{"account_name", platform::item(gw, "account_name")},
                          {"vnet_id", platform::item(gw, "vpc_id")}});
    }
  } catch (const std::exception&) {
    log.error(noAccount);
    return none;
  }
  if (gateways.empty()) {
    log.error(noAccount);
    return none;
  }
  // If several entries carry the name, the first one counts.
  const std::string accountName = platform::str(gateways[0]["account_name"]);
  const std::string vnetId = platform::str(gateways[0]["vnet_id"]);
  // The controller gives the VNet as colon-separated text with name and resource group first:
  // "v1:rg1:x" yields v1 and rg1. Text without a colon raises, since no group could be found.
  const size_t colon = vnetId.find(':');
  if (colon == std::string::npos) throw std::out_of_range("list index out of range");
  const std::string vnetName = vnetId.substr(0, colon);
  const std::string rest = vnetId.substr(colon + 1);
  // With no second colon find gives npos, so "v1:rg1" yields rg1 as well.
  const std::string rg = rest.substr(0, rest.find(':'));
  Json accounts = Json::array();
  try {
    const Json reply = Korvane::list_accounts(
                           {.api_endpoint_url = api_endpoint_url, .CID = CID, .iam_based = "false"})
                           .json();
    if (platform::item(reply, "return") == Json(false)) {
      log.error("  **Error** Failed to get account info from controller");
      return none;
    }
    for (const auto& acc : platform::item(platform::item(reply, "results"), "account_list")) {
      if (platform::item(acc, "account_name") != Json(accountName)) continue;
      // Only the subscription id is used below, but all three fields must be present: a missing
      // one ends in the catch and the empty result.
      accounts.push_back({{"subscription_id", platform::item(acc, "arm_subscription_id")},
                          {"arm_client_id", platform::item(acc, "arm_ad_client_id")},
                          {"arm_tenant_id", platform::item(acc, "arm_ad_tenant_id")}});
    }
  } catch (const std::exception&) {
    log.error("  **Error** Failed to identify Azure account info for " + shown(accountName));
    return none;
  }
  // An account the controller does not list raises, unlike the failures above, which return the
  // empty pair.
  if (accounts.empty()) throw std::out_of_range("list index out of range");
  auto cred = netmodel::credentialFor(platform::str(accounts[0]["subscription_id"]));
  // Outside the try blocks, so a VNet that cannot be fetched raises to the caller.
  Json vnet = netmodel::networkClient(cred).virtualNetworksGet(rg, vnetName);
  log.info("  " + shown(gw_name) + " in vnet " + shown(vnetName) + " resource group " + shown(rg));
  return {cred, vnet};
}

// Attaches the spoke gateway to its security domain through the controller, or detaches it, with
// the same payload apart from the action. Gateway and domain come from the shared Globals, which
// must be filled before the call.
void SwitchTraffic::attach_spoke_domain(bool attach) {
  const Json& yaml = res::Globals::yaml;
  // The key must be present; false means no gateway is configured, so there is nothing to attach.
  if (platform::item(yaml, "configure_gw_name") == Json(false)) return;
  const Json& domain = platform::item(yaml, "domain");
  // A null domain turns the step off, but a missing key is an error.
  if (domain.is_null()) return;
  const std::string name = platform::str(platform::item(yaml, "spoke_gw_name"));
  const bool dryRun = res::Globals::getDryRun();
  Json payload = Json::object();
  if (attach) {
    payload["action"] = "associate_attachment_to_multi_cloud_security_domain";
    cutoverkitLog().info("- Attach " + shown(name) + " to domain " + shown(platform::str(domain)));
  } else {
    payload["action"] = "disassociate_attachment_from_multi_cloud_security_domain";
    cutoverkitLog().info("- Detach " + shown(name) + " from domain " +
                         shown(platform::str(domain)));
  }
  payload["CID"] = res::Globals::CID;
  payload["domain_name"] = domain;
  payload["attachment_name"] = name;
  // In a dry run the payload is still built and the step logged, but the controller is not called.
  if (!dryRun) Korvane::korvane_post(res::Globals::api_ep_url, payload);
}

}  // namespace orvik::arm
