// The sample account of the trial (scripts/demo.sh) and of the end-to-end test, built in the AWS
// emulator: two VPCs with public and private subnets, main and custom route tables, internet
// gateways, a NAT gateway, a transit gateway with both VPCs attached, static routes and a
// propagation, and a peering between the VPCs. Also what Terraform would do between discovery
// and the switch (the replacement route tables), and a snapshot of the routing state that the
// switch and its revert change.
#pragma once

#include <string>

#include "platform/aws/client.h"
#include "platform/value/json.h"

namespace orvik::test {

struct TrialAccount {
  std::string account;  // the emulator's account id
  std::string vpcA, vpcB, tgw, tgwRouteTable;
  platform::Json ids;  // every id made, by name ("vpc_a", "subnet_a_private", ...)
};

TrialAccount buildTrialAccount(platform::aws::Client& ec2);

// The controller's transit gateway that the sample configuration names for both VPCs
// (transit_gw_name), and the VPC it stands in: none of the sample account's, so that the peering
// between the two VPCs is one the peering-route tool takes the routes of.
inline constexpr const char* kTrialTransit = "trial-transit";
inline constexpr const char* kTrialTransitVpc = "vpc-0transit";

// The repository's sample configuration (scripts/demo/discovery.yaml) with its @...@ words
// filled in.
std::string trialYaml(const TrialAccount& account, const std::string& outputFolder,
                      const std::string& controller);

// Stands in for `terraform apply` of the discovered folder: one replacement route table, tagged
// Org_RT = org_<original id>, for each route table that discovery.json lists per VPC. Returns
// the new table ids by original id.
platform::Json applyReplacementTables(platform::aws::Client& ec2, const platform::Json& discovery);

// Route tables of the VPCs (routes, associations, tags) and the transit gateway's static routes
// and propagations, in a canonical order: equal snapshots mean an equal routing state.
platform::Json routingSnapshot(platform::aws::Client& ec2, const TrialAccount& account);

// A line per kind of change between two snapshots ("route-table associations moved: 4", routes
// toward VPC peerings, ...).
std::string describeChanges(const platform::Json& before, const platform::Json& after);

}  // namespace orvik::test
