// The Azure stage tool (command "orvik.stage"): stages the subscription that
// AZURE_SUBSCRIPTION_ID names, with the service principal of AZURE_TENANT_ID, AZURE_CLIENT_ID and
// AZURE_CLIENT_SECRET. It creates the route tables that "rt.json" of the working folder lists
// (subscription key -> route-table descriptions, see orvik/arm/lib/arm_utils.h), gives every
// VNet of the subscription its spoke subnet and, logged in to the controller with --ctrl_user,
// has the controller deploy a spoke gateway in each VNet, once all spoke subnets exist.
// --revert deletes the spoke subnets and the listed route tables that the migration made, and
// deploys nothing.
//
//   orvik.stage yaml_file_path [--ctrl_user USER] [--revert] [--tfvars_json]
//
// Logging: the configuration as it is (orvik.log and orvik.alert.log in the working folder,
// WARNING and above on the console). Exit status: 1 when the YAML file does not exist, when the
// login is refused ("Check your password") or when a step fails (the run stops there); else 40
// when an ERROR was logged, 0 otherwise.
#pragma once

#include <string>
#include <vector>

namespace orvik::arm::_stage {

int main(const std::vector<std::string>& argv);

}  // namespace orvik::arm::_stage
