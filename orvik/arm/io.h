// The Terraform and JSON writer with the AWS file layout: a class of class-level operations that
// fills an account folder from the "vpc_template" folder of the data folder (plain copies and
// dollar-sign templates) and keeps small JSON files in the working folder.
//
// Files (<base> = the account folder last set; paths are joined as text, nothing normalised):
//   <base>/versions.tf, main.tf, variables.tf, providers.tf   copies of the templates
//   <base>/discovery.yaml                                      copy of ./<yaml>
//   <base>/terraform.tfvars                                    template "terraform.tfvars"
//   <base>/providers.tf                                        + "\n" + "provider.template"
//   <base>/aws-<region>-<vpc_id>.tf                            template "vpc_id.tf"
//   <base>/variables.tf                                        + variable "<route_tables>" {}
//   <base>/aws-<region>-<vpcId>.auto.tfvars[.json]             the route-table collection
//   <base>/subnet-associations.tf, main-rtb-associations.tf    + "\n\n" + template
//   <base>/terraform_import.sh                                 + "\n" + template
//   ./aws-tgw-route-info.json, ./<fname>                       JSON info files
// Each file of the account folder but the three association files is written whole through
// platform::sys::atomicWrite (an addition: the content so far and the addition).
// JSON files: two-blank indentation, keys in the mapping's order, non-ASCII as \u escapes, no
// final line feed. Substituted outputs have "\n" line ends; copies keep their bytes.
//
// Dry run (setDryRun): only storeTgwRouteInfo, checkTgwRouteInfo, initSwitchTrafficTf and the
// two association operations are skipped; everything else writes as in a real run.
// Nothing here catches an error; only checkTgwRouteInfo logs (logger "orvik.arm.io").
#pragma once

#include <string>

#include "platform/value/json.h"

namespace orvik {
class RouteTables;
}

namespace orvik::arm {

class ArmIO {
 public:
  ArmIO() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }
  // The data folder (Common::get_data_path()), looked up once; FileNotFoundError without one.
  static const std::string& OrvikPath();
  static inline std::string base;

  // ---- VPC files ----
  static void routeTablesToHcl(const std::string& region, const std::string& vpcId,
                               const orvik::RouteTables& routeTables);
  static void routeTablesToDict(const std::string& region, const std::string& vpcId,
                                const orvik::RouteTables& routeTables);

  // ---- TGW route-info and JSON info files (working folder) ----
  static void storeTgwRouteInfo(const platform::Json& tgwRtbInfo);
  // The stored record, or {"static": {}, "propagated": {}}.
  static platform::Json readTgwRouteInfo();
  // Ends the process with status 1 (after an INFO line) while an earlier record exists.
  static void checkTgwRouteInfo();
  static void storeJsonInfo(const std::string& fname, const platform::Json& info);
  // The stored value, or {} when the file does not exist.
  static platform::Json readJsonInfo(const std::string& fname);

  // data: vpc_id, region, route_tables (the variable name) and every key of "vpc_id.tf".
  static void generateVpcTf(const platform::Json& data);
  static void generateTfVars(const platform::Json& data);
  static void updateVariablesTf(const std::string& name);
  static void updateProvidersTf(const platform::Json& data);

  // ---- account folder ----
  static void setupAccountFolder(const std::string& base);
  static void copyYaml(const std::string& base, const std::string& yaml);

  // ---- association files of a switch-traffic run ----
  static void initSwitchTrafficTf(const std::string& base);
  static void createSubnetAssociationTf(const platform::Json& data);
  static void createMainRtbAssociationTf(const platform::Json& data);

  static constexpr const char* TGW_ROUTE_INFO = "aws-tgw-route-info.json";
};

}  // namespace orvik::arm
