// The switch-traffic command "orvik.cutover_run": per account, region and VPC it sets the switch
// flag in the VPC's Terraform file, moves the subnets to the replacement route tables, enables
// SNAT and sets the advertised CIDRs of the VPC's spoke gateway, and can take the VPC's TGW
// routes out; everything it changes goes into the account's "revert.json", from which
// `--revert` undoes it.
#pragma once

#include <string>
#include <vector>

namespace orvik::_cutover_run {

// The arguments after the program name. Returns 1 for the early stops (no YAML, a failed S3
// download, a failed controller login), otherwise the run's verdict: 40 once any ERROR was
// logged, 0 when none was.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_cutover_run
