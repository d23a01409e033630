// The address-range tool (command "orvik.arm.grow_krvn_range"): adds one range to the address
// space of one VNet, or removes it with --delete, with the VNet's peerings taken down on both
// ends around the change and re-created from the records read before.
//
//   orvik.arm.grow_krvn_range [--delete] subscriptionId vnetName cidr
//
// The service principal comes from ARM_TENANT_ID, ARM_CLIENT_ID and ARM_CLIENT_SECRET. Progress
// goes to standard output. Before the first peering goes down, both ends of every peering are
// recorded whole in "grow-krvn-range-record.json" in the working folder; the file goes when
// they are all back. A run first puts back every recorded end that is missing (a run killed
// half way leaves them so), then decides from the address range.
// Exit status: 0 after the change, when the range is already present (absent with --delete) or
// when no VNet has that name; 1 when no credential can be had or it is refused ("Failed to get
// Azure account credential from environment variables", ERROR), when the far end of a peering
// cannot be found (nothing is changed then), and when an Azure call fails, after the peerings
// already deleted have been put back; 40 when a recorded end cannot be put back (an ERROR per
// end; the record stays).
#pragma once

#include <string>
#include <vector>

#include "orvik/arm/netmodel.h"
#include "orvik/arm/lib/arm_utils.h"
#include "platform/value/json.h"

namespace orvik::arm::_grow_krvn_range {

int main(const std::vector<std::string>& argv);

// The peering of the remote VNet that leads back to the local one (same resource group and VNet
// name; the subscription is not compared), its steps printed; nothing found: all empty.
netmodel::RemotePeering getRemotePeering(const lib::arm_utils::Credential& cred,
                                         const std::string& remotePeeringVnetId,
                                         const std::string& localPeerId);

}  // namespace orvik::arm::_grow_krvn_range
