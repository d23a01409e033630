/*
 * Takes Azure Resource Manager JSON apart and puts it together again for code that reads, stores
 * and re-creates VNet peerings. A peering read from the service goes through peeringProperties
 * into a flat snake_case form that can be stored, and peeringBody turns that form back into a
 * request body; both walk the same two key tables, which keeps the directions in step.
 * findRemotePeering finds the matching end in the other VNet by the position of fields in resource
 * ids, and peeringPair joins both ends into one record. The functions share no changing state, and
 * bad input is reported by exceptions.
 */
#include "orvik/arm/netmodel.h"

#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/errors.h"

namespace orvik::arm::netmodel {

using platform::Json;

std::string lowerId(std::string id) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

bool sameId(const Json& a, const Json& b) {
  return a.is_string() && b.is_string() &&
         lowerId(a.get<std::string>()) == lowerId(b.get<std::string>());
}

// Gives one piece more than there are separators: "a//b" gives "a", "" and "b", and an empty text
// gives one empty piece. The result is therefore never empty.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// In
// "/subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V/virtualNetworkPeerings/P"
// the split gives 11 fields: S is field 2, R field 4 and V field 8. Position -1 becomes 11 - 1 =
// 10, which is P.
std::string idField(const std::string& id, int position) {
  const std::vector<std::string> fields = split(id, '/');
  long at = position < 0 ? static_cast<long>(fields.size()) + position : position;
  // Checked after the negative position is converted, so one that reaches back too far, such as
  // -12 on 11 fields, is refused as well.
  if (at < 0 || at >= static_cast<long>(fields.size()))
    throw std::out_of_range("list index out of range");
  return fields[static_cast<size_t>(at)];
}

std::string text(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string())
    throw platform::KeyError(key);
  return object.at(key).get<std::string>();
}

const Json& prop(const Json& model, const std::string& key) {
  // One shared null serves every absent key, which lets the function return a reference. A found
  // value is a reference into `model`, so the model must outlive it.
  static const Json kNull;
  if (!model.is_object() || !model.contains("properties")) return kNull;
  const Json& props = model.at("properties");
  if (!props.is_object() || !props.contains(key)) return kNull;
  return props.at(key);
}

std::string remoteVnetId(const Json& peering) {
  const Json& remote = prop(peering, "remoteVirtualNetwork");
  if (!remote.is_object()) throw platform::KeyError("remote_virtual_network");
  return text(remote, "id");
}

Json vnetPeerings(const Json& vnet) {
  const Json& list = prop(vnet, "virtualNetworkPeerings");
  return list.is_array() ? list : Json::array();
}

namespace {

// The four flags every peering end carries, kept even when unset (null).
constexpr std::pair<const char*, const char*> kFlags[] = {
    {"allow_virtual_network_access", "allowVirtualNetworkAccess"},
    {"allow_forwarded_traffic", "allowForwardedTraffic"},
    {"allow_gateway_transit", "allowGatewayTransit"},
    {"use_remote_gateways", "useRemoteGateways"}};

// The other settings a peering PUT takes; kept only when the read showed them, so that a
// subnet-level or IPv6-only peering comes back as it was and not as a whole-VNet one. Read-only
// values (states, address spaces the service derives) are not among them.
constexpr std::pair<const char*, const char*> kSettings[] = {
    {"do_not_verify_remote_gateways", "doNotVerifyRemoteGateways"},
    {"peer_complete_vnets", "peerCompleteVnets"},
    {"enable_only_ipv6_peering", "enableOnlyIPv6Peering"},
    {"local_subnet_names", "localSubnetNames"},
    {"remote_subnet_names", "remoteSubnetNames"}};

}  // namespace

// Throws platform::KeyError through remoteVnetId when the peering names no remote VNet, so a
// stored form has a remote id to be re-created with.
Json peeringProperties(const Json& peering) {
  Json out = Json::object();
  out["id"] = peering.value("id", Json());
  out["name"] = peering.value("name", Json());
  // An unset flag is stored as null, so a reader can tell "unset" from false.
  for (const auto& [snake, camel] : kFlags) out[snake] = prop(peering, camel);
  out["remote_virtual_network"] = {{"id", remoteVnetId(peering)}};
  for (const auto& [snake, camel] : kSettings) {
    const Json& value = prop(peering, camel);
    // A null here means that the read did not show the setting, or showed it as null; both leave
    // the key out.
    if (!value.is_null()) out[snake] = value;
  }
  return out;
}

// The reverse of peeringProperties: nulls are dropped, not sent. A stored allow_gateway_transit of
// false goes out as allowGatewayTransit false, while a stored null leaves the key out of the body.
Json peeringBody(const Json& properties) {
  Json body = Json::object();
  for (const char* key : {"id", "name"}) {
    if (properties.contains(key) && !properties.at(key).is_null()) body[key] = properties.at(key);
  }
  Json props = Json::object();
  auto keep = [&](const char* snake, const char* camel) {
    if (properties.contains(snake) && !properties.at(snake).is_null())
      props[camel] = properties.at(snake);
  };
  for (const auto& [snake, camel] : kFlags) keep(snake, camel);
  const Json remote = properties.value("remote_virtual_network", Json());
  if (remote.is_object()) props["remoteVirtualNetwork"] = {{"id", remote.value("id", Json())}};
  for (const auto& [snake, camel] : kSettings) keep(snake, camel);
  body["properties"] = props;
  return body;
}

// Puts a backslash before each backslash and single quote, so that neither can end the literal
// early or change the character after it: a'b\c becomes 'a\'b\\c'.
std::string kqlQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The null check comes first because the credential also supplies the subscription id to which the
// client is bound.
platform::azure::NetworkClient networkClient(const std::shared_ptr<res::AzureCredential>& cred) {
  if (!cred) throw platform::ValueError("no credential for the network client");
  return platform::azure::NetworkClient(cred->getCSC(), cred->getSubId());
}

// Unlike networkClient, this passes no subscription id to the client.
platform::azure::ResourceGraphClient graphClient(
    const std::shared_ptr<res::AzureCredential>& cred) {
  if (!cred) throw platform::ValueError("no credential for the Resource Graph client");
  return platform::azure::ResourceGraphClient(cred->getCSC());
}

std::shared_ptr<res::AzureCredential> credentialFor(const std::string& subscriptionId) {
  auto cred = res::RunScope().generateAzureCredential(subscriptionId);
  if (!cred) throw platform::ValueError("no credential for subscription " + subscriptionId);
  return cred;
}

// Call it only with a `remote` whose found() is true: its optionals are dereferenced without a
// check. findRemotePeering fills all four of them or none.
Json peeringPair(const std::string& subscriptionId, const std::string& rgName,
                 const std::string& vnetName, const std::string& peeringName,
                 const Json& localPeering, const std::string& remoteSubscriptionId,
                 const RemotePeering& remote) {
  Json pair = Json::object();
  pair["localSubscriptionId"] = subscriptionId;
  pair["localRgName"] = rgName;
  pair["localVnetName"] = vnetName;
  pair["localPeeringName"] = peeringName;
  pair["localPeering"] = peeringProperties(localPeering);
  pair["remoteSubscriptionId"] = remoteSubscriptionId;
  pair["remoteRgName"] = *remote.rgName;
  pair["remoteVnetName"] = *remote.vnetName;
  pair["remotePeeringName"] = *remote.peeringName;
  pair["remotePeering"] = peeringProperties(*remote.peering);
  return pair;
}

RemotePeering findRemotePeering(
    platform::log::Logger& logger, const std::string& remotePeeringVnetId,
    const std::string& localPeerId,
    const std::function<std::shared_ptr<res::AzureCredential>(const std::string&)>&
        credentialForRemote) {
  // Positions for idField. The VNet is at field 8 both in a VNet id and in the longer id of a
  // peering below it; the peering name is taken from the end.
  constexpr int SUB_I = 2, RG_I = 4, VNET_I = 8, PEER_I = -1;
  const std::string localSub = idField(localPeerId, SUB_I);
  const std::string localRg = idField(localPeerId, RG_I);
  const std::string localVnet = idField(localPeerId, VNET_I);
  const std::string localPeering = idField(localPeerId, PEER_I);
  logger.debug("  local subscription id: " + localSub);
  logger.debug("  local resource group: " + localRg);
  logger.debug("  local vnet name: " + localVnet);
  logger.info("  local peering name: " + localPeering);
  // Both ids are taken apart before a client is made, so an id with too few fields throws
  // std::out_of_range before any request is sent.
  const std::string remoteRg = idField(remotePeeringVnetId, RG_I);
  const std::string remoteVnet = idField(remotePeeringVnetId, VNET_I);
  const std::string remoteSub = idField(remotePeeringVnetId, SUB_I);
  logger.debug("  expected remote subscription id: " + remoteSub);
  logger.debug("  expected remote resource group: " + remoteRg);
  logger.debug("  expected remote vnet name: " + remoteVnet);
  // A null credential from the callback is refused by networkClient with platform::ValueError.
  auto client = networkClient(credentialForRemote(remoteSub));
  const Json peerings = client.virtualNetworkPeeringsList(remoteRg, remoteVnet);
  for (const auto& peering : peerings) {
    const std::string back = remoteVnetId(peering);
    // `back` is the VNet that the remote peering points to. With a local id in group rg1 and VNet
    // v1, the match is the peering whose remote id has rg1 at field 4 and v1 at field 8; the first
    // one ends the search.
    if (idField(back, RG_I) == localRg && idField(back, VNET_I) == localVnet) {
      logger.info("  remote peering name: " + text(peering, "name"));
      return {remoteRg, remoteVnet, text(peering, "name"), peering};
    }
  }
  logger.info("  failed to found remote peering info");
  // Leaves all four optionals empty, so found() is false. Having no match is a result for the
  // caller to judge, not an exception.
  return {};
}

}  // namespace orvik::arm::netmodel
