// The Azure discovery run (command "orvik.arm.survey_run"): for each subscription of an "AZURE"
// YAML it reads the listed VNets, their subnets and the route tables those use through the
// Resource Manager, builds the records and has the Terraform writer fill the subscription's
// folder <terraform.terraform_output>/<subscription id>:
//   discovery.yaml; variables.tf, providers.tf, versions.tf, main.tf, terraform[.auto].tfvars
//   (when missing, or always with terraform.regenerate_common_tf); the spoke module folder;
//   per VNet <vnet>.tf, <vnet>.auto.tfvars (with route tables), aws-<region>-<vnet>.auto.tfvars.json;
//   terraform-import-subnets.sh and, in the temporary folder, the undo script.
// Options of the YAML beyond those of every Azure tool: terraform.tf_cloud (set: the variable
// values go to terraform.auto.tfvars), account_info[].filter_cidrs (routes inside these ranges
// are not copied), account_info[].copy_quad_zero_route (keep 0.0.0.0/0 toward an appliance),
// config.route_table_tags and config.subnet_tags.
//
// --dry_run reads and reports everything and writes nothing but the logs. A failure of one
// subscription or VNet is logged as an ERROR and the run goes on; the exit status is the run
// verdict (40 once an ERROR was logged, else 0); 1 when the YAML file does not exist.
#pragma once

#include <string>
#include <vector>

#include "platform/value/json.h"

namespace orvik::arm::_survey_run {

int main(const std::vector<std::string>& argv);

}  // namespace orvik::arm::_survey_run
