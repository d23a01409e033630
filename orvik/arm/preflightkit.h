// Pre-stage of one Azure VNet (class PreStage of orvik.arm.preflightkit): make sure the VNet's
// resource group holds the default route table and attach it to every subnet without a route
// table; in the revert direction take the subnets on that table back to none and delete it.
// Nothing is recorded: the revert works from the table's name. Class-level operations only;
// they log on "orvik.arm.preflightkit".
//
// The table is looked up by name in the VNet's resource group; only a 404 answer means it does
// not exist, any other failure of the look-up is raised. Subnets named "GatewaySubnet" and
// subnets delegated to "Microsoft.Netapp/volumes" are never touched; in the revert direction
// neither are spoke-gateway subnets (name containing "korvane-spoke"). Every other Azure
// failure is raised at once; the subnets changed before it stay changed.
#pragma once

#include <string>

#include "platform/azure/clients.h"
#include "platform/value/json.h"

namespace orvik::arm {

class PreStage {
 public:
  PreStage() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }

  // Forward: "- Found <name>", or "- Create <name>" and the table made (in the VNet's
  // location, BGP propagation on, tags name and Korvane-Created-Resource, no routes).
  // Revert: "- Delete <name>" and the table deleted when it carries the Korvane-Created-Resource
  // tag; a table without it stays (WARNING), a missing one is passed over. `yaml` is the tool's option map, unread.
  static void createRouteTable(const platform::Json& yaml, bool revert,
                               const platform::azure::NetworkClient& network_client,
                               const platform::Json& vnet, const std::string& defaultRtbName);
  // Forward: each subnet without a route table gets the table; revert: each subnet on a table
  // of that name gets none.
  static void updateSubnetAssociation(const platform::Json& yaml, bool revert,
                                      const platform::azure::NetworkClient& network_client,
                                      const platform::Json& vnet,
                                      const std::string& defaultRtbName);
};

}  // namespace orvik::arm
