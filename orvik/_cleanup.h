// The clean-up command "orvik.cleanup": for every VPC of the configuration whose traffic was
// switched to its spoke gateway it detaches the VPC from the controller-managed TGW (accounts
// with managed_tgw), sets the gateway's advertised CIDRs back, and deletes the VPC's original
// resources: replaced route tables, internal load balancers, NAT gateways, the TGW attachment
// and its subnets, unused route tables, listed VPC CIDRs, the VPN gateway and peerings.
#pragma once

#include <string>
#include <vector>

namespace orvik::_cleanup {

// The arguments after the program name. Returns 1 for the early stops (no YAML, a failed S3
// download, no `cleanup` section, a failed controller login); 0 once the walk is done.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_cleanup
