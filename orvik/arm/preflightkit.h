// Pre-stage of one Azure VNet (class PreStage of orvik.arm.preflightkit): make sure the VNet's
// resource group holds the default route table and attach it to every subnet without a route
// table; in the revert direction undo exactly that. Class-level operations only; they log on
// "orvik.arm.preflightkit".
//
// A forward run records what it does in the record file (RecordFile, JSON, one per
// subscription), each change before it is sent, so that a change whose answer was lost is
// recorded too:
//   {"<VNet id, lower case>": {"route_table": "<default table id>", "created": <bool>,
//                              "subnets": ["<id of a subnet it attached>", ...]}}
// A later forward run adds to the VNet's entry. The revert detaches only recorded subnets that
// are still on the recorded table, deletes the table only when the record says a forward run
// created it (and it still carries the Korvane-Created-Resource tag), then drops the VNet's
// entry; the file goes when no entry is left. A VNet without an entry is left alone (WARNING).
// Dry runs read the record and write nothing.
//
// The table is looked up by name in the VNet's resource group; only a 404 answer means it does
// not exist, any other failure of the look-up is raised. Subnets named "GatewaySubnet" and
// subnets delegated to "Microsoft.Netapp/volumes" are never touched; in the revert direction
// neither are spoke-gateway subnets (name containing "korvane-spoke") unless the record says
// the forward run attached them. Every other Azure failure is raised at once; the subnets
// changed before it stay changed. A change Azure refuses for a lock is raised as
// lib::arm_utils::LockRefusal.
#pragma once

#include <string>
#include <vector>

#include "orvik/arm/lib/arm_utils.h"
#include "platform/azure/clients.h"
#include "platform/value/json.h"

namespace orvik::arm {

class PreStage {
 public:
  PreStage() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }
  // The record file of the subscription whose VNets the next calls handle; the working
  // operations refuse to run without one.
  static inline std::string RecordFile;
  static void setRecordFile(const std::string& path) { RecordFile = path; }
  // The YAML file whose run this is (its resolved path): each VNet's entry names the file whose
  // run made it.
  static inline std::string Owner;

  // Forward: "- Found <name>", or "- Create <name>" and the table made (in the VNet's
  // location, BGP propagation on, tags name and Korvane-Created-Resource, no routes).
  // Revert: "- Delete <name>" and the table deleted when a forward run recorded making it and
  // it carries the Korvane-Created-Resource tag; any other table stays (WARNING), a missing one
  // is passed over. `yaml` is the tool's option map, unread.
  static void createRouteTable(const platform::Json& yaml, bool revert,
                               const platform::azure::NetworkClient& network_client,
                               const platform::Json& vnet, const std::string& defaultRtbName);
  // Forward: each subnet without a route table gets the table; revert: each subnet the record
  // names that is still on the recorded table gets none.
  static void updateSubnetAssociation(const platform::Json& yaml, bool revert,
                                      const platform::azure::NetworkClient& network_client,
                                      const platform::Json& vnet,
                                      const std::string& defaultRtbName);
  // The changes the two operations above will send for the VNet, in the direction `revert`
  // (reads only; nothing logged).
  static std::vector<lib::arm_utils::Change> changes(
      bool revert, const platform::azure::NetworkClient& network_client, const platform::Json& vnet,
      const std::string& defaultRtbName);
};

}  // namespace orvik::arm
