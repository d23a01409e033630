// The discovery command "orvik.survey_run": per account, region and VPC of the configuration it
// runs the discovery checks and alerts, and writes the account folder that the switch-traffic,
// clean-up and maintenance tools read.
//
// Options: --yaml_file <file> | --s3_yaml_download
// <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>,
// --ctrl_user <user>, --dry_run (every check runs, no file is written), --discovery_only (the
// inventory and the alerts only: gateway-range rules are skipped and no file is written).
// Exit status: 1 for the early stops (no YAML, a failed S3 download, a configuration whose
// account/region/VPC layout is broken, a failed controller login), otherwise 40 once any
// ERROR was logged and 0 when none was.
//
// The EC2 reads of a region go through a read cache (readcache.h): the per-VPC reads are
// answered from one listing per kind of the region's named VPCs (one per group of 200 ids; ids
// the run refuses are left out), or of the whole region when none is named; the region's VPCs
// are looked up the same way. ORVIK_TEST_READ_CACHE=off (test-only) sends every read to AWS, as
// the reference a cached run is compared with.
//
// Every file is written whole (a new file beside it, renamed over it); the writes, the resource
// reports included, are made durable once, at the end of the run (platform::sys::WriteBatch): a
// run that stops before that leaves every earlier output as it was.
// One run per account folder: a run that writes locks the account's temporary folder from the
// start of the account until the end of the run (toolstart::FolderLock); when another run holds
// it, an ERROR "another run works on account <id> (<tmp> is locked), account skipped" and the
// account is left untouched. Under the lock the temporaries that a killed earlier discovery
// left beside its outputs are removed ("- Remove stale <path>").
//
// Order per region and VPC (the discovery library does not guard it): setRegion, the region
// listings and the endpoint map, then per VPC a new route-table store with its four settings,
// the run-context layers (unless discovery-only), discoverRouteTables, then discoverSubnets and
// discoverAz with that store.
//
// Layout written per account (<acct> = <terraform_output>/<account_id>, <tmp> = its temporary
// folder as the run state derives it, tmp or tmp/tmp-<tag>):
//   <acct>/versions.tf, main.tf, variables.tf, providers.tf   template copies; replaced when
//        terraform.regenerate_common_tf is true (the default) or a file is missing
//   <acct>/versions.tf.json     required_version and required_providers pinned from
//        terraform.terraform_version, aws_provider and korvane_provider
//   <acct>/discovery.yaml       the configuration the run read
//   <acct>/terraform.tfvars     controller_ip, account_id, account_name
//   <acct>/providers.tf         + one aws provider per region, alias spoke_<region, "-" as "_">,
//        assuming the account's role
//   <acct>/aws-<region>-<vpc id>.tf   the VPC's module call (source: terraform.module_source),
//        its "switch_traffic          = false" line, then the internet gateway resource
//        aws_internet_gateway.igw-<vpc id> (when the VPC has one) and its subnets' aws_subnet
//        resources (named <vpc id>-public-<n> / <vpc id>-private-<n>)
//   <acct>/aws-<region>-<vpc id>.auto.tfvars   route_tables_<vpc id> (the copied route tables);
//        variables.tf declares it
//   <acct>/terraform-import-subnets.sh         terraform import lines of every VPC's subnets
//        and internet gateway (copied to <tmp>), written once the account's VPCs are done
//   <tmp>/terraform-undo-import-subnets.sh      the matching terraform state rm lines
//   <tmp>/discovery.json        {"subnetResourceNames": {<vpc id>: {<subnet id>: <name>}},
//        "vpcs": {<vpc id>: {"region", "vpc_name", "vpc_cidrs", "vpc_cidrs_for_snat",
//        "availability_zones", "igw", "spoke_subnets", "spoke_route_tables",
//        "attachment_subnets", "route_tables"}}}; written once the account's VPCs are done
//        (or a VPC stopped the run), entries of VPCs not discovered in this run kept
//   <tmp>/<vpc id>.res          the VPC's resource report
// A VPC whose file no longer reads "switch_traffic = false" keeps its .tf and .auto.tfvars
// untouched, and its discovery.json entries as they were (none where there were none); its
// variable is still declared. Switched (the line reads true, whichever file's switch set it):
// WARNING "**Alert** <file> is left as it is: <vpc id> is switched (revert it first to rewrite
// it)"; edited otherwise: ERROR.
// terraform.regenerate_common_tf false on a folder that has its common files is refused
// (ERROR): discovery appends providers and variables to them and would repeat them.
// Values from the cloud go into Terraform strings escaped and into scripts quoted. Both
// scripts start afresh at the start of each account; a VPC that fails part-way leaves no lines.
#pragma once

#include <string>
#include <vector>

#include "platform/value/json.h"

namespace orvik::_survey_run {

int main(const std::vector<std::string>& args);

}  // namespace orvik::_survey_run
