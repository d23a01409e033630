#include "orvik/_cutover_run.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/core/RunVerdict.h"
#include "orvik/cutoverkit.h"
#include "orvik/korvane.h"
#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_cutover_run {

namespace {

using platform::item;
using platform::Json;
using platform::str;
namespace fs = std::filesystem;

constexpr const char* kCommand = "orvik.cutover_run";

std::string join(const Json& list, const std::string& separator) {
  std::string out;
  bool first = true;
  for (const auto& entry : list) {
    if (!first) out += separator;
    out += str(entry);
    first = false;
  }
  return out;
}

bool equalsTrue(const Json& value) {
  return (value.is_boolean() && value.get<bool>()) ||
         (value.is_number() && !value.is_boolean() && value.get<double>() == 1.0);
}

platform::cli::Parser makeParser() {
  platform::cli::Parser parser("Switch subnet traffic to use new route tables", kCommand);
  parser.option("--ctrl_user", "Korvane Controller username")
      .option("--s3_yaml_download",
              "a list of comma separated strings in the form: "
              "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>")
      .flag("--s3backup",
            "At the end of switch_traffic, upload the generated account folder into S3")
      .flag("--s3download",
            "At the beginning of switch_traffic, download the archived account folder from S3")
      .option("--yaml_file", "specify input <yaml_file>")
      .flag("--revert", "revert route table migration")
      .flag("--dry_run", "Dry run traffic_switch logic and show what will be done")
      .flag("--rm_static_route", "remote static route to VPC attachment in tgw route table")
      .flag("--rm_propagated_route",
            "remote propagated route to VPC attachment in tgw route table");
  return parser;
}

// The working values of one run, by the level at which the walk makes them.
struct Run {
  platform::cli::Args args;
  bool revert = false;
  bool dryRun = false;
  std::string input_file;
  Json accounts_data;
  platform::log::Logger* logger = nullptr;
  std::string target_folder;
  std::string api_ep_url;
  std::string CID;
  Json YAML = Json::object();
  std::optional<Json> spoke_gw_adv_cidr;

  // account
  Json account;
  std::string accountId;
  std::string target_location;
  Json revertInfo;
  // region
  Json* regionObj = nullptr;
  std::string region;
  std::shared_ptr<platform::aws::Client> ec2_client;
  Json tgwInRegion;
  Json managedTgw;
  std::string regionAlias;
  VpcMap vpcsInRegionObj;

  std::string apiUrl() const { return api_ep_url + "api"; }
  std::optional<std::string> tgwId() const {
    if (tgwInRegion.is_null()) return std::nullopt;
    return str(tgwInRegion);
  }

  // A forward run keeps "revert.json" up to date after every change of a VPC, so that a
  // failure later in the run never loses what was already changed.
  void saveRevertInfo() const {
    if (!revert) Terraform::storeRevertInfo(revertInfo);
  }

  static bool revertRecordReadable() {
    return toolstart::isJsonObjectFile(Terraform::tmpPath() + "/revert.json");
  }

  void walk();
  void walkAccount(Json& account);
  void walkRegion(Json& regionObj);
  void switchVpc(const platform::aws::Vpc& vpc, Json& vpcYaml);
  std::string gatewayName(const std::string& vpcId, const Json& vpcYaml) const;
  void advertise(const std::string& gw_name, res::NetRangeCard& range, const Json& vpcYaml,
                 const std::string& vpcId);
  void tgwRoutes(const platform::aws::Vpc& vpc, const Json& vpcYaml);
  void revertAdvertisementAndSnat(const std::string& gw_name, const Json& vpcYaml);
};

void Run::walk() {
  Json& accounts = item(accounts_data, "account_info");
  for (auto& account : accounts) walkAccount(account);
}

void Run::walkAccount(Json& acc) {
  account = acc;
  Common::logAccountHeader(account);
  const std::string role_arn = Common::get_role_arn(account);
  Json creds = Common::get_temp_creds_for_account(role_arn);
  accountId = str(item(account, "account_id"));
  target_location = target_folder + "/" + accountId;
  Common::setupTargetFolder(accounts_data, input_file, target_location);
  Terraform::setupAccountPath();
  Json accYaml = YAML;
  Common::readAccountOption(account, accYaml);
  if (args.flag("s3download")) Aws::downloadAllFiles(accounts_data, target_location);

  if (!revert && Terraform::isRevertInfoExist()) {
    logger->error("**Error** revert.json found for account " + accountId +
                  ". Please revert first (switch_traffic --revert) before rerunning "
                  "switch_traffic for this account.");
    return;
  }
  if (revert && !Terraform::isRevertInfoExist()) {
    logger->warning("**Alert** revert.json NOT found for account " + accountId +
                    ", nothing to revert for this account.");
    return;
  }
  if (revert && !revertRecordReadable()) {
    logger->error("**Error** revert.json of account " + accountId +
                  " cannot be read, nothing reverted for this account; the file is kept.");
    return;
  }
  if (!spoke_gw_adv_cidr) {
    spoke_gw_adv_cidr = Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = apiUrl(), .CID = CID});
  }
  revertInfo = Json::object();
  for (const char* key : {"vpcid-tf-size", "static", "propagated", "gw_adv_cidr"}) {
    revertInfo[key] = Json::object();
  }
  Terraform::deleteSubnetAssociationTf();
  if (revert) {
    revertInfo = Terraform::readRevertInfo();
  } else {
    Terraform::deleteUndoSubnetAssociationTf();
  }

  for (auto& regionEntry : item(account, "regions")) {
    Common::logRegionHeader(regionEntry);
    regionObj = &regionEntry;
    region = str(item(regionEntry, "region"));
    ec2_client = Common::get_ec2_resource_handler(region, creds).client;
    tgwInRegion =
        Common::getTgwInGivenRegion(regionEntry, accounts_data, item(account, "account_id"));
    managedTgw = Common::getManagedTgwFlag(account);
    regionAlias = "spoke_" + region;
    for (auto& c : regionAlias) {
      if (c == '-') c = '_';
    }
    vpcsInRegionObj = Common::getVpcsInRegion(regionEntry);
    if (vpcsInRegionObj.empty()) {
      // Every VPC needs its entry for its options: an empty list selects none of them.
      logger->warning("  **Alert** no VPC listed for " + accountId + " in " + region +
                      ", nothing to switch in this region");
    } else {
      platform::aws::Ec2Resource ec2(*ec2_client);
      for (const auto& vpc : ec2.vpcs().all()) {
        if (!vpcsInRegionObj.contains(vpc.id())) continue;
        Common::logVpcHeader(vpc.data());
        Json vpcYaml = accYaml;
        Common::readVpcOption(vpcsInRegionObj, vpc.id(), vpcYaml);
        switchVpc(vpc, vpcYaml);
      }
    }
    saveRevertInfo();
  }

  if (revert) Terraform::deleteRevertInfo();
  if (args.flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data, target_location);
  if (revert) {
    Aws::deleteBucketObj(accounts_data, target_location, "terraform-import-associations.sh");
    Aws::deleteBucketObj(accounts_data, target_location,
                         res::Globals::getRelativeTmpPath() + "/revert.json");
  }
}

std::string Run::gatewayName(const std::string& vpcId, const Json& vpcYaml) const {
  if (equalsTrue(vpcYaml.value("configure_gw_name", Json(false)))) {
    const Json& entry = vpcsInRegionObj.at(vpcId);
    const Json name = entry.is_object() ? entry.value("spoke_gw_name", Json()) : Json();
    if (!name.is_string() || name.get<std::string>().empty()) {
      throw platform::ValueError("spoke_gw_name of " + vpcId +
                                 " is missing while configure_gw_name is true");
    }
    return name.get<std::string>();
  }
  return SwitchTraffic::deduceGwNameWithSubnetCidr(region, item(vpcYaml, "krvn_cidr"));
}

void Run::switchVpc(const platform::aws::Vpc& vpc, Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  Json rtb_target_rtb_map = Json::object();
  Json rtb_assocs_map = Json::object();
  const std::string fname = Terraform::vpcFileName(region, vpcId);

  // 1. the switch flag
  Json flag = Json::object();
  flag["vpc_id"] = vpcId;
  flag["region"] = region;
  if (!revert) {
    if (!Common::isBeforeSwitchTraffic(target_location + "/" + fname)) {
      logger->error("**Error** Cannot perform orvik.cutover_run for " + vpcId +
                    " because the switch_traffic attribute is already set to true in aws-" + vpcId +
                    ".tf and without a revert.json. Most likely this VPC has been migrated and "
                    "orvik.cleanup has been done.");
      return;
    }
    flag["switch_traffic"] = true;
    Terraform::updateSwitchTraffic(flag);
    Terraform::storeFileSize(fname, revertInfo);
    saveRevertInfo();
  } else {
    Terraform::revertFile(fname, revertInfo);
    flag["switch_traffic"] = false;
    Terraform::updateSwitchTraffic(flag);
  }

  // 2-3. gateway name and the VPC's ranges
  const std::string gw_name = gatewayName(vpcId, vpcYaml);
  res::NetRangeCard range = SwitchTraffic::discoverVpcCidr(*ec2_client, vpc, vpcYaml);
  vpcYaml["vpc_cidr_for_snat"] = range.getVpcCidrsForSnat();

  // 4. SNAT
  if (!revert && platform::truthy(vpcYaml.value("enable_spoke_egress", Json()))) {
    if (platform::truthy(vpcYaml.value("snat_policies", Json()))) {
      SwitchTraffic::configureCustomSnat(vpc, vpcYaml, api_ep_url, CID, gw_name);
    } else {
      SwitchTraffic::enableSingleIPSnat(apiUrl(), CID, gw_name);
    }
  }

  // 5. the subnet associations
  SwitchTraffic::discoverRouteTable(revert, vpc, rtb_target_rtb_map, rtb_assocs_map);
  Aws::updateSubnetAssociation(revert, *ec2_client, region, regionAlias, vpcId, rtb_target_rtb_map,
                               rtb_assocs_map, vpcYaml);

  // 6. the advertisement
  if (!revert) advertise(gw_name, range, vpcYaml, vpcId);

  // 7. TGW routes and the pause, then (revert) advertisement and SNAT
  tgwRoutes(vpc, vpcYaml);
  if (revert) revertAdvertisementAndSnat(gw_name, vpcYaml);
  saveRevertInfo();
}

void Run::advertise(const std::string& gw_name, res::NetRangeCard& range, const Json& vpcYaml,
                    const std::string& vpcId) {
  const std::string separator = ",";
  if (!spoke_gw_adv_cidr || !spoke_gw_adv_cidr->is_object() ||
      !spoke_gw_adv_cidr->contains(gw_name)) {
    logger->warning("  **Alert** " + gw_name + " not found in controller");
    return;
  }
  const Json& org_vpc_cidrs = spoke_gw_adv_cidr->at(gw_name);
  if (org_vpc_cidrs.is_array() && !org_vpc_cidrs.empty()) {
    revertInfo["gw_adv_cidr"][gw_name] = org_vpc_cidrs;
    // Noted before the controller changes it.
    saveRevertInfo();
  }
  Json vpc_cidrs = range.getVpcCidrs();
  std::optional<std::string> vpc_cidrs_str;

  const Json& entry = vpcsInRegionObj.at(vpcId);
  const bool configured = equalsTrue(vpcYaml.value("configure_spoke_advertisement", Json(false))) &&
                          !vpcsInRegionObj.empty() && entry.is_object() &&
                          entry.contains("spoke_advertisement") &&
                          !entry.at("spoke_advertisement").is_null();
  const Json managed = managedTgw;
  if (managed.is_boolean() && managed.get<bool>()) {
    if (configured) vpc_cidrs = entry.at("spoke_advertisement");
    std::vector<std::string> split_cidrs = Common::getCidrSplitLst(vpc_cidrs);
    if (!split_cidrs.empty()) {
      vpc_cidrs_str = join(Json(split_cidrs), separator);
      logger->info("- Configure " + gw_name + " with advertised cidrs " + *vpc_cidrs_str);
    } else {
      logger->error("- Failed to find split cidr for " + platform::repr(vpc_cidrs));
      vpc_cidrs_str = join(vpc_cidrs, separator);
    }
  } else if (configured) {
    vpc_cidrs_str = join(entry.at("spoke_advertisement"), separator);
    logger->info("- Configure " + gw_name + " with advertised cidrs " + *vpc_cidrs_str);
  } else {
    logger->info("- Configure " + gw_name + " with advertised cidrs " + join(vpc_cidrs, separator));
    if (range.isAllCidrsInVpc()) {
      logger->info("  Set advertized cidrs to None to advertise all VPC cidrs");
    } else {
      vpc_cidrs_str = join(vpc_cidrs, separator);
    }
  }
  if (!dryRun) {
    Korvane::edit_gw_adv_cidr(
        {.api_endpoint_url = apiUrl(), .CID = CID, .gw_name = gw_name, .cidrs = vpc_cidrs_str});
  }
}

void Run::tgwRoutes(const platform::aws::Vpc& vpc, const Json& vpcYaml) {
  const std::string key = accountId + "-" + region + "-" + vpc.id();
  auto anyKeyStartsWith = [&](const Json& map) {
    for (const auto& [k, v] : map.items()) {
      if (k.rfind(key, 0) == 0) return true;
    }
    return false;
  };
  if (revert) {
    Json& statics = item(revertInfo, "static");
    if (!statics.is_object()) throw platform::TypeError("'static' of revert.json is not a map");
    if (anyKeyStartsWith(statics)) {
      auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
      Aws::mgmtTgwAttachmentStaticRoute(true, statics, key, *diy, vpc.id(), tgwId());
    }
    Json& propagated = item(revertInfo, "propagated");
    if (!propagated.is_object()) {
      throw platform::TypeError("'propagated' of revert.json is not a map");
    }
    if (anyKeyStartsWith(propagated)) {
      auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
      Aws::mgmtTgwAttachementPropagatedRoute(true, propagated, key, *diy, vpc.id(), tgwId());
    }
  }

  const Json& delay = item(vpcYaml, "tgwDeleteRouteDelay");
  logger->info("- sleep " + str(delay) + " sec");
  if (!dryRun) platform::sys::sleepFor(delay.get<double>());

  if (revert) return;
  const bool rmStatic = args.flag("rm_static_route");
  const bool rmPropagated = args.flag("rm_propagated_route");
  if (!rmStatic && !rmPropagated) return;
  if (Aws::getTgwAttachementSubnets(*ec2_client, vpc.id(), tgwId()).empty()) return;
  auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
  if (rmStatic) {
    Aws::mgmtTgwAttachmentStaticRoute(false, revertInfo["static"], key, *diy, vpc.id(), tgwId());
    saveRevertInfo();
  }
  if (rmPropagated) {
    Aws::mgmtTgwAttachementPropagatedRoute(false, revertInfo["propagated"], key, *diy, vpc.id(),
                                           tgwId());
    saveRevertInfo();
  }
}

void Run::revertAdvertisementAndSnat(const std::string& gw_name, const Json& vpcYaml) {
  const Json& recorded = item(revertInfo, "gw_adv_cidr");
  Json vpc_cidrs = Json::array();
  if (recorded.is_object() && recorded.contains(gw_name)) vpc_cidrs = recorded.at(gw_name);
  const std::string vpc_cidrs_str = join(vpc_cidrs, ",");
  logger->info("- Revert " + gw_name + " advertised cidrs to " + vpc_cidrs_str);
  if (dryRun) return;
  Korvane::edit_gw_adv_cidr(
      {.api_endpoint_url = apiUrl(), .CID = CID, .gw_name = gw_name, .cidrs = vpc_cidrs_str});

  const Json egress = vpcYaml.value("enable_spoke_egress", Json());
  if (!(egress.is_boolean() && egress.get<bool>())) return;
  if (platform::truthy(vpcYaml.value("snat_policies", Json()))) {
    for (const auto& spoke : SwitchTraffic::getLeafCard(apiUrl(), CID, gw_name)) {
      SwitchTraffic::disableCustomSnat(apiUrl(), CID, spoke.gw_name);
    }
  } else {
    SwitchTraffic::disableSnat(apiUrl(), CID, gw_name);
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  run.args = makeParser().parse(argv);
  run.revert = run.args.flag("revert");
  run.dryRun = run.args.flag("dry_run");

  // The configuration file: the S3 copy wins over a local path.
  if (auto s3 = run.args.get("s3_yaml_download")) {
    if (!Aws::downloadS3Yaml(*s3)) {
      platform::sys::out() << "Failed to download YAML File from S3 using the yaml info: " << *s3
                           << "\n";
      return 1;
    }
    run.input_file = Aws::kYamlDownloadPath;
  } else if (!run.args.value("yaml_file").empty()) {
    run.input_file = run.args.value("yaml_file");
  } else {
    platform::sys::out() << "Missing input yaml! Please use --s3_yaml_download to download from S3 "
                            " or --yaml_file to specify the local filename\n";
  }
  std::error_code ec;
  if (run.input_file.empty() || !fs::is_regular_file(run.input_file, ec)) {
    platform::sys::out() << "YAML File " << run.input_file << " does not exist\n";
    return 1;
  }
  run.accounts_data = Common::convert_yaml_to_json(run.input_file);

  run.logger = &toolstart::startLogging(run.accounts_data);

  toolstart::logCommandLine(kCommand, argv);

  if (run.dryRun) {
    Aws::setDryRun();
    Terraform::setDryRun();
    SwitchTraffic::setDryRun();
  }

  auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(run.args.get("ctrl_user"));
  run.target_folder = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
  const std::string controller = str(item(item(run.accounts_data, "korvane"), "controller_ip"));
  run.api_ep_url = "https://" + controller + "/v1/";
  run.CID = Korvane::getCid(controller, ctrl_user, ctrl_pwd);

  run.YAML["allow_vpc_cidrs"] = Common::getAllowVpcCidr(run.accounts_data);
  run.YAML["tgwDeleteRouteDelay"] = Common::getTgwDeleteRouteDelay(run.accounts_data);
  run.YAML["template_type"] =
      Terraform::terraformTemplateExist(Common::getTemplateFormat(run.accounts_data));
  Common::readGlobalConfigOption(run.accounts_data, run.YAML);

  run.walk();
  return core::RunVerdict::get().getStatus();
}

}  // namespace orvik::_cutover_run
