// The peering-route command "orvik.purge_link_paths": per account, region and VPC of the
// configuration it takes the routes toward the VPC's peerings out of the route tables on both
// sides, records them in the account's "peer-route-revert.json", and puts them back with
// `--revert`.
#pragma once

#include <string>
#include <vector>

namespace orvik::_purge_link_paths {

// The arguments after the program name. Returns 1 for the early stops (no YAML, a failed login,
// configure_gw_name not true), otherwise the run's verdict: 40 once any ERROR was logged, else 0.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_purge_link_paths
