// Helpers over the Azure network models as the Resource Manager sends them (ARM JSON): fields of
// resource ids, the stored form of a peering end, query literals, and the clients made from a
// subscription's credential. Shared by the hub manager, the VNet manager and the switch library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/arm/res/RunScope.h"
#include "platform/azure/clients.h"
#include "platform/value/json.h"

namespace platform::log {
class Logger;
}

namespace orvik::arm::netmodel {

// `text` split at every `separator` (empty pieces kept, as the dynamic platform's split does).
std::vector<std::string> split(const std::string& text, char separator);

// Field `position` of `id` split at "/" (field 0 is the empty text before the leading "/"); a
// negative position counts from the end. std::out_of_range when the id has too few fields.
std::string idField(const std::string& id, int position);

// A resource id in lower case: the Resource Manager names one resource in any case, so ids
// are compared in this form.
std::string lowerId(std::string id);
// Both are text and name the same resource (compared without regard to case).
bool sameId(const platform::Json& a, const platform::Json& b);

// A string member of an object; platform::KeyError naming the key when absent or not text.
std::string text(const platform::Json& object, const std::string& key);
// properties.<key> of a model, or null when it is absent.
const platform::Json& prop(const platform::Json& model, const std::string& key);
// properties.remoteVirtualNetwork.id; platform::KeyError when the peering has none.
std::string remoteVnetId(const platform::Json& peering);
// properties.virtualNetworkPeerings of a VNet (an empty list when absent).
platform::Json vnetPeerings(const platform::Json& vnet);

// One end of a peering as it is kept for re-creation: id, name, the four flags (null when the
// service left one unset), remote_virtual_network {id}, and then those of
// do_not_verify_remote_gateways, peer_complete_vnets, enable_only_ipv6_peering,
// local_subnet_names and remote_subnet_names that the read showed, in this order.
platform::Json peeringProperties(const platform::Json& peering);
// The request body that re-creates a peering end from its kept form.
platform::Json peeringBody(const platform::Json& properties);

// A single-quoted literal of the Resource Graph query language holding `value` exactly.
std::string kqlQuote(const std::string& value);

// A network client and a Resource Graph client made from a subscription's credential; a null
// credential is refused with platform::ValueError naming what it was for.
platform::azure::NetworkClient networkClient(const std::shared_ptr<res::AzureCredential>& cred);
platform::azure::ResourceGraphClient graphClient(const std::shared_ptr<res::AzureCredential>& cred);

// The credential of a subscription from the run context; platform::ValueError
// "no credential for subscription <id>" when the context has none.
std::shared_ptr<res::AzureCredential> credentialFor(const std::string& subscriptionId);

struct RemotePeering;

// The peering pair kept for re-creation: both ends' names, places and kept forms.
platform::Json peeringPair(const std::string& subscriptionId, const std::string& rgName,
                           const std::string& vnetName, const std::string& peeringName,
                           const platform::Json& localPeering,
                           const std::string& remoteSubscriptionId, const RemotePeering& remote);

// The far end of a peering: the peering of the remote VNet whose own remote VNet is the local
// one (same resource group and VNet name, exact; the subscription is not compared).
struct RemotePeering {
  std::optional<std::string> rgName;
  std::optional<std::string> vnetName;
  std::optional<std::string> peeringName;
  std::optional<platform::Json> peering;
  bool found() const { return peering.has_value(); }
};

// Logs the local and expected remote fields, asks `credentialForRemote` (with the remote
// subscription id) for the credential to list the remote VNet's peerings with, and matches.
RemotePeering findRemotePeering(
    platform::log::Logger& logger, const std::string& remotePeeringVnetId,
    const std::string& localPeerId,
    const std::function<std::shared_ptr<res::AzureCredential>(const std::string&)>&
        credentialForRemote);

}  // namespace orvik::arm::netmodel
