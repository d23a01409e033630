// The Azure Terraform writer: a class of class-level operations that fills one subscription's
// account folder from the "vnet_template" templates and keeps the switch-traffic bookkeeping.
// Logs on "orvik.arm.terraform". State: DryRun, OrvikPath (the template folder, looked up once),
// `base` (account folder) and `tmp` (its temporary folder; unset until a folder operation).
//
// Files (<base> account folder, <tmp> temporary folder; names joined as text):
//   <base>/<vnet>.tf                     generateVnetTf (template "vnet_id.tf", then two line
//                                        feeds), generateVnetResourceTf, subnetsToHcl and
//                                        createSubnetAssociationTf append to it
//   <base>/<vnet>.auto.tfvars            routeTablesToHcl (none without route tables)
//   <base>/aws-<region>-<id>.auto.tfvars.json   routeTablesToDict
//   <base>/variables.tf main.tf providers.tf versions.tf terraform[.auto].tfvars
//   <base>/<module_name>/{main,variables,versions}.tf
//   <base>/terraform-import-subnets.sh (copy in <tmp>),
//   <tmp>/terraform-undo-import-subnets[-tag].sh
//   <base>/terraform-import-associations.sh (copy in <tmp>),
//   <tmp>/terraform-undo-import-associations.sh
//   <tmp>/revert.json ("vnetid-tf-size", "vnetid-tf-head", "vnetid-tf-blocks" and, where the
//   switch wrote a line end before its blocks, "vnetid-tf-line-end" by the
//   .tf's absolute path as the switch wrote it, read by the file's name within its subscription
//   folder (fileKey): what its switch put in, see orvik/tfhead.h) and JSON info files: two-blank
//   indented JSON, non-ASCII escaped, no final line feed, written atomically
//
// Values from Azure are written as escaped HCL strings, labels through terraformLabel, ids in
// scripts shell-quoted. A VNet name, region or network id that would leave the folder (holding "/",
// ".." or NUL) is refused with a ValueError before anything is written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/arm/routetables.h"
#include "orvik/arm/subnet.h"
#include "orvik/tfhead.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/json.h"

namespace orvik::arm {

class Terraform {
 public:
  Terraform() = delete;

  static inline bool DryRun = false;
  // <data folder>/vnet_template, from the first call on; the data folder's not-found error when
  // there is none.
  static const std::string& OrvikPath();
  static inline std::string base;
  static inline std::optional<std::string> tmp;

  // The two attribute lines that switch traffic exchanges (ten blanks before "=").
  static constexpr const char* kSwitchFalse = "switch_traffic          = false";
  static constexpr const char* kSwitchTrue = "switch_traffic          = true";

  // ---- frame ----
  // A Jinja2-syntax template of the template folder ("sub/name" for a subfolder), with
  // trim_blocks and lstrip_blocks; TemplateNotFound naming it when missing.
  static platform::tmpl::Template loadTemplate(const std::string& file);
  static void setDryRun() { DryRun = true; }
  // base and tmp from arm::res::Globals; tmp is created (with parents) when nothing is there.
  static void setDiscoveryTargetFolder();
  // The same without creating anything.
  static void setSwitchTrafficTargetFolder();
  static void setOutputBase(const std::string& folder) { base = folder; }
  // Copies the YAML file (relative names from the working folder, absolute ones as they are)
  // to <folder>/discovery.yaml, creating the folder when missing.
  static void copyYaml(const std::string& folder, const std::string& yaml);

  // ---- VNet files ----
  // data: vnet_name, and the keys "vnet_id.tf" reads.
  static void generateVnetTf(const platform::Json& data);
  // data: vnet_name, region, resource_group, vnet_cidr (an HCL list expression), tags (map),
  // dns_servers (list), provider (alias).
  static void generateVnetResourceTf(const platform::Json& data);
  static void subnetsToHcl(const std::string& vnetName, const SubnetWriter& subnets);
  static void routeTablesToHcl(const std::string& vnetName, const RouteTables& routeTables);
  static void routeTablesToDict(const std::string& region, const std::string& vpcId,
                                const RouteTables& routeTables);

  // ---- account root files ----
  // The names of every file the writer keeps in the account folder for the account as a whole
  // (not for one VNet): a VNet's own files must not take one of these names.
  static const std::vector<std::string>& accountFileNames();
  static void initAccountFolder(const platform::Json& YAML);
  // Sets base to `folder`. The variable values file tested is the one `tfCloud` selects
  // (terraform.tfvars for null, terraform.auto.tfvars otherwise), as generateTfVars writes it.
  static bool isAllCommonFilesExist(const std::string& folder, bool isMainTfRequired,
                                    const platform::Json& tfCloud = nullptr);
  static void generateProviderTf(const platform::Json& YAML);
  static void generateVersionTf(const platform::Json& data);
  static void updateVariablesTf(const std::string& name);
  static void generateTfVars(const platform::Json& data);
  static void generateOnboardAccountTf(bool isGenerate);

  // ---- spoke module folder ----
  static void generateModuleFolder(const std::string& folder, const platform::Json& data);
  static void generateModuleVersionsTf(const std::string& folder, const platform::Json& data);

  // ---- subnet import and undo scripts; `vnet` is the ARM VNet ({"name", "id"}) ----
  static void subnetsToTfImport(const platform::Json& vnet, const SubnetWriter& subnets);
  static void undoSubnetsToTfImport(const platform::Json& vnet, const SubnetWriter& subnets,
                                    const std::optional<std::string>& tag = std::nullopt);
  static void deleteTfImport();
  // Whether <base>/terraform-import-subnets.sh, and <base>/terraform-import-associations.sh, is
  // this file's run's to rebuild (recordfolder::accountScriptIsOwn); discovery and the switch
  // take theirs at each subscription's start (logging the WARNING where it is another file's).
  // Where it is not, the writers leave it alone and the lines go to the copy in <tmp> only.
  static inline bool SubnetScriptOwn = true;
  static inline bool AssocScriptOwn = true;
  static bool takeSubnetScript();
  static bool takeAssocScript();
  static void deleteUndoSubnetsTfImport(const std::optional<std::string>& tag = std::nullopt);

  // ---- revert record and JSON info files ----
  static platform::Json defaultRevertInfo();
  // A ValueError naming the file and the member when a revert could not use all of
  // `revertInfo`: a member it reads missing or of another shape than the forward run writes.
  // Called on the whole record before the revert's first change.
  static void checkRevertInfo(const platform::Json& revertInfo);
  static void storeRevertInfo(const platform::Json& stInfo);
  static platform::Json readRevertInfo();
  static void deleteRevertInfo();
  static bool isRevertInfoExist();
  static void storeJsonInfo(const std::string& fname, const platform::Json& info);
  static platform::Json readJsonInfo(const std::string& fname);

  // ---- switch-traffic edits ----
  static void updateSwitchTraffic(const platform::Json& data);
  static void storeFileSize(const std::string& filename, platform::Json& revertInfo);
  // The forward switch of <base>/<vnetName>.tf, recorded first: the size the file will have
  // with switch_traffic true goes under "vnetid-tf-size", the digest of those bytes under
  // "vnetid-tf-head" (orvik::tfhead), and the record is stored before the
  // file changes, so a run stopped anywhere never leaves a switched file without its record,
  // and a record that cannot be written stops before the edit. Logs the "- Store" line, then
  // the "- Set switch_traffic to true" line. Dry run: recorded in memory only.
  static void switchOnRecorded(const std::string& vnetName, platform::Json& revertInfo);
  // The key under which `revertInfo` records the switch of <base>/<fileName> in its map `map`
  // (the size, which the head and the blocks share), read by the file's name within its
  // subscription folder: the path itself, else a key isVnetFileKey accepts whose last part is
  // that name (the output folder moved or renamed, a second machine at another path: earlier
  // runs wrote absolute paths). None where the record holds none. The switch keeps writing the
  // absolute path, which earlier versions look up (and drop any other key).
  static std::optional<std::string> fileKey(const platform::Json& revertInfo,
                                            const std::string& fileName,
                                            const std::string& map = "vnetid-tf-size");
  // Whether `key` (an entry of the record's file maps) names a VNet file as fileKey reads it:
  // "<folder>/<name>.tf" where the folder (the path read as it leads) has the subscription
  // folder's name, wherever it lies.
  static bool isVnetFileKey(const std::string& key);
  // Takes out of <base>/<filename> what its switch put in (orvik::tfhead::revertFile): false,
  // with an ERROR, where it is not found as the switch left it, or holds blocks `unrecorded`
  // reads as a switch's that the record does not name. A path without a record only has its
  // switch_traffic set to false, with a WARNING (true), unless it holds such blocks (false, the
  // same ERROR). `again`: the revert's command, for the advice.
  static bool revertFile(const std::string& filename, const platform::Json& revertInfo,
                         const std::string& again = {},
                         const orvik::tfhead::SwitchMove& unrecorded = {});
  // Whether `revertInfo` (a whole record) records the switch of a file named <vnetName>.tf and
  // <base>/<vnetName>.tf now holds nothing of it (switch_traffic false, none of its blocks): a
  // revert took it out since. False where the record names no such file (a revert that stopped
  // after the file's part drops it) or that cannot be told.
  static bool switchTakenOut(const std::string& vnetName, const platform::Json& revertInfo);
  // Whether <base>/<vnetName>.tf, whose switch `revertInfo` (a whole record) records (fileKey),
  // still reads switch_traffic = true, and the record holds a block of a subnet its
  // switch moved there: the switch writes the file first and its revert takes it out first, so a
  // record whose subnets are all off its tables while this holds was never reverted from this
  // folder (a copy put back after the revert, or its subnets moved back by other hands). False
  // where the record names no such file or move, or the file cannot be read.
  static bool switchStands(const std::string& vnetName, const platform::Json& revertInfo);

  // ---- subnet association files ----
  // createSubnetAssociationTf's mapping: vnet_name, subnet_id, subnet_ref, route_table_id,
  // route_table_ref, rname, provider. The names in it must be those the discovery run wrote:
  //   subnet_ref       "azurerm_subnet." + <the Subnet record's resourceName> + ".id"
  //   route_table_ref  "module." + terraformLabel(<VNet name>) +
  //                    ".azurerm_route_table_korvane_managed[\"<new table name>\"].id", or
  //                    "..._korvane_managed_main[<0|1>].id"
  //   rname            terraformLabel(<VNet>_<subnet>_<new table name>)
  //   provider         SurveyKit::providerAlias(<subscription record>, <subscription id>)
  static void deleteSubnetAssociationTf();
  static void deleteUndoSubnetAssociationTf();
  // Removes <tmp>/terraform-import-associations.sh (a revert that finished leaves no copy).
  static void deleteTmpSubnetAssociationTf();
  static void createSubnetAssociationTf(const platform::Json& data);
  // While set (a forward run), each block createSubnetAssociationTf is about to append (on
  // lines of its own, orvik::tfhead::appendBlock) is handed to it first with the file's path and
  // the line end written before it, "" for none ("vnetid-tf-blocks" and "vnetid-tf-line-end" of
  // the record): it records the bytes durably (or throws, and nothing is appended).
  static inline std::function<void(const std::string& path, const std::string& lineEnd,
                                   const std::string& block)>
      RecordBlock;
  static void createMainRtbAssociationTf(const platform::Json& data);

  // ---- leftovers of interrupted writes (call only while holding the account's folder lock) --
  // Removes the hidden temporaries that a killed write of revert.json or of the import script
  // copy leaves in <tmp>, or (with a file name) of that file of <base>; logs
  // "- Remove stale <path>" for each. Nothing in a dry run.
  static void removeStaleTemporaries(const std::string& filename = "");
};

}  // namespace orvik::arm
