// The pre-stage tool (command "orvik.arm.preflight"): for every VNet that an "AZURE" YAML lists,
// in every subscription it lists, the default route table "<VNet>-<config.default_route_table>"
// is found or made in the VNet's resource group and attached to the subnets without a route
// table; --revert takes those subnets back to none and deletes the table. --dry_run reads and
// logs and changes nothing.
//
//   orvik.arm.preflight [--s3_yaml_download A,R,B,S | --yaml_file FILE] [--revert] [--dry_run]
//
// Exit status: 1 when the YAML cannot be had, when a subscription has no credential or when an
// Azure call fails (the run stops there; what was changed stays); else the run verdict (40 once
// an ERROR was logged, 0 otherwise).
#pragma once

#include <string>
#include <vector>

namespace orvik::arm::_preflight {

int main(const std::vector<std::string>& argv);

}  // namespace orvik::arm::_preflight
