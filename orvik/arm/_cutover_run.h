// The Azure switch-traffic command "orvik.arm.cutover_run": per subscription of an "AZURE" YAML
// and per listed VNet it sets the VNet file's switch flag, moves the subnets to the staged
// route tables, turns gateway-route propagation off on them, turns use-remote-gateways off in
// the VNet's peerings and takes its virtual-hub connections down, with the VNet's locks lifted
// for the time of the change and put back. Everything it changes goes into the subscription's
// "revert.json" before its request is sent, so that a change whose answer is lost is recorded
// too; `--revert` undoes it from there, counting a setting already back as restored. One run
// per subscription at a time: the subscription's temporary folder is locked while it works.
//
// revert.json (in the account's temporary folder):
//   "vnetid-tf-size"  file path -> size before the switch (the writer's); "vnetid-tf-head",
//                     "vnetid-tf-blocks" and "vnetid-tf-line-end" beside it: what the switch put
//                     in (orvik/tfhead.h); the absolute path as written, read by the file's name
//                     (Terraform::fileKey)
//   "gw_adv_cidr"     {} (this tool changes no controller setting)
//   "peering_prop"    VNet id -> use-remote-gateway records
//   "vhc_list"        VNet id -> hub connections in stored form
//   "rtb_prop"        VNet id -> propagation records
//   "subnet_assoc"    VNet id -> subnet id -> its route-table id before the switch (or null)
//   "vnet_lock"       VNet id -> the locks set on the VNet at its switch (each: id, name,
//                     properties: level, notes, owners; all recorded before the first delete),
//                     kept after the switch put them back, so that every copy of the record
//                     knows them, until the VNet's revert ends with each standing: one lock
//                     alone, as earlier versions wrote it, several in a list (an earlier
//                     version's record holds it only while a lock is not put back)
//   "vnets"           VNet id -> VNet name, for every VNet the switch has touched
//   "reverting"       VNet id -> true: a revert of it began (set before its first change or
//                     hand step, gone with the VNet); empty in a record this version's switch
//                     wrote, missing in an earlier version's (its revert's began where it took the
//                     VNet's file entries out). A VNet that reads reverted without it changes
//                     nothing in Azure: left as found where nothing it would put back differs
//                     from what stands, else kept, with an Alert, until the operator's word
//                     (--as_found leaves it, --as_recorded finishes it as recorded)
#pragma once

#include <string>
#include <vector>

namespace orvik::arm::_cutover_run {

// The arguments after the program name. Returns 1 for the early stops (no YAML, not an "AZURE"
// YAML), otherwise the run's verdict: 40 once any ERROR was logged, 0 when none was.
int main(const std::vector<std::string>& args);

}  // namespace orvik::arm::_cutover_run
