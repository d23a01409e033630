// The VNet address-space tool (command "orvik.arm.spacekeeper"): adds the ranges that a
// "MGMT_VNET_CIDR" or "AZURE" YAML lists to their VNets, or removes them with --delete, through
// VnetManager.updateVnetCidr (peerings re-synced, hub connections taken down and back up).
//
//   orvik.arm.spacekeeper [--delete] [--dry_run] yaml_file_path
//
// <terraform_output, or "." without a terraform section>/vnet-hub-connections.json keeps the hub
// connections that were taken down and could not be re-created (VNet id -> connections); the
// next run re-creates them first and removes the file once none is left.
//
// Exit status: 1 when the file does not exist or is of another kind (printed, nothing logged);
// the run verdict otherwise (40 once an ERROR was logged, such as a VNet not found).
#pragma once

#include <string>
#include <vector>

namespace orvik::arm::_spacekeeper {

int main(const std::vector<std::string>& argv);

}  // namespace orvik::arm::_spacekeeper
