#include "orvik/_survey_run.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "orvik/arm/io.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/core/RunScope.h"
#include "orvik/hcl.h"
#include "orvik/korvane.h"
#include "orvik/readcache.h"
#include "orvik/recordfolder.h"
#include "orvik/res/Globals.h"
#include "orvik/surveykit.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_survey_run {

namespace {

using arm::ArmIO;
using platform::item;
using platform::Json;
using platform::str;
namespace fs = std::filesystem;

constexpr const char* kCommand = "orvik.survey_run";
constexpr const char* kImportScript = "terraform-import-subnets.sh";
constexpr const char* kUndoScript = "terraform-undo-import-subnets.sh";

platform::cli::Parser makeParser() {
  platform::cli::Parser parser("Discover VPCs and write their Terraform account folders", kCommand);
  parser.option("--ctrl_user", "Korvane Controller username")
      .option("--s3_yaml_download",
              "a list of comma separated strings in the form: "
              "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>")
      .option("--yaml_file", "specify input <yaml_file>")
      .flag("--dry_run", "Run every discovery check and write no file")
      .flag("--discovery_only",
            "Inventory and alerts only: skip the gateway range rules and write no file")
      .epilog(toolstart::lockingToolEpilog(
          "the YAML file is missing or cannot be downloaded, the configuration layout is broken, "
          "the controller login fails or a spoke-subnet rule is broken"));
  return parser;
}

std::string hclList(const Json& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& i : items) {
    if (!first) out += ", ";
    out += hclString(str(i));
    first = false;
  }
  return out + "]";
}

// A configured value as a Terraform expression: null and booleans stay themselves, a list is a
// list of strings, anything else its text as an escaped string.
std::string hclValue(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_array()) return hclList(value);
  return hclString(str(value));
}

// Ids become file names, Terraform labels and script words: only plain ids are accepted.
void checkId(const std::string& id, const std::string& what) {
  if (!plainId(id))
    throw platform::ValueError(what + " " + platform::repr(Json(id)) + " is not a plain id");
}

// An addition to a file this run wrote, written whole like every file of the folder.
void appendText(const std::string& path, const std::string& text) {
  platform::sys::atomicWrite(path, platform::sys::readBack(path).value_or("") + text);
}

std::string regionAlias(std::string region) {
  for (auto& c : region) {
    if (c == '-') c = '_';
  }
  return "spoke_" + region;
}

// The VPC ids a region entry names, in its order; what is not a VPC entry is left to the walk,
// which reports it in its place.
std::vector<std::string> namedVpcIds(const Json& regionEntry) {
  std::vector<std::string> ids;
  if (!regionEntry.is_object() || !regionEntry.contains("vpcs")) return ids;
  const Json& vpcs = regionEntry["vpcs"];
  if (!vpcs.is_array()) return ids;
  for (const auto& v : vpcs) {
    if (v.is_object() && v.contains("vpc_id") && v["vpc_id"].is_string()) {
      ids.push_back(v["vpc_id"].get<std::string>());
    }
  }
  return ids;
}

// Whether the first switch_traffic line of the file at `path` reads true: the switch set it.
bool switchedBySwitch(const std::string& path) {
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) return false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t at = switchTrafficValueAt(line, " \t");
    if (at == std::string_view::npos) continue;
    const std::string_view value = line.substr(at);
    return value.substr(0, 4) == "true" &&
           (value.size() == 4 ||
            !(std::isalnum(static_cast<unsigned char>(value[4])) || value[4] == '_'));
  }
  return false;
}

// Whether the VPC's migration is finished: a subnet of it (or its main association) sits on a
// replacement route table whose original, the table its Org_RT tag names, is gone, as a
// clean-up leaves it.
bool migrationFinished(platform::aws::Client& ec2, const std::string& vpcId) {
  // Read as any record of its switch would be: subnets on replacement tables, and every original
  // those would go back to gone (one gone of several is a clean-up not yet done).
  const toolstart::VpcNow now = toolstart::vpcNow(ec2, vpcId, "");
  recordfolder::SwitchNow seen;
  for (const auto& [subnet, table] : now.placed) {
    const auto original = now.original.find(table);
    if (original == now.original.end()) continue;
    seen.on.insert(subnet + " on " + table);
    const auto named = now.named.find(table);
    const std::string back = named == now.named.end() ? table : named->second;
    seen.back.insert(back);
    if (original->second.empty()) seen.gone.insert(back);
  }
  return recordfolder::stateOf(seen, {}, {}) == recordfolder::SwitchState::Finished;
}

// Where an entry sits in the configuration, for messages.
struct Place {
  std::size_t account = 0, region = 0, vpc = 0;
  std::string accountText() const { return "account_info[" + std::to_string(account) + "]"; }
  std::string regionText() const {
    return accountText() + ".regions[" + std::to_string(region) + "]";
  }
  std::string vpcText() const { return regionText() + ".vpcs[" + std::to_string(vpc) + "]"; }
};

// A failure inside one entry, told with the entry's place when it is a missing key.
std::string describe(const std::exception& e, const std::string& place) {
  if (const auto* key = dynamic_cast<const platform::KeyError*>(&e)) {
    return place + ": missing '" + key->key() + "'";
  }
  return place + ": " + tfhead::inMessage(e.what());
}

// The values of a VPC's files, kept apart until the VPC is done so that a failure part-way
// leaves nothing behind.
struct VpcOutput {
  Json tfData;
  std::string extraTf;  // internet gateway and subnets, after the module call
  std::shared_ptr<RouteTables> routeTables;
  std::string importLines, undoLines;
  Json subnetNames;
  Json info;
};

// Writes the VPC's report (into the run's batch) when the VPC is done or stops part-way; a
// report that cannot be written is an error of the run, never an exception from here.
struct ReportCloser {
  platform::log::Logger* logger;
  ~ReportCloser() {
    platform::log::Logger& report = platform::log::getLogger("res");
    for (const auto& handler : std::vector(report.handlers())) {
      report.removeHandler(handler);
      try {
        handler->close();
      } catch (const std::exception& e) {
        logger->error(std::string("**Error** the resource report cannot be written: ") + e.what());
      }
    }
  }
};

struct Run {
  platform::cli::Args args;
  bool dryRun = false;
  bool discoveryOnly = false;
  std::string input_file;
  Json accounts_data;
  platform::log::Logger* logger = nullptr;
  std::string target_folder;
  std::string api_ep_url;
  std::string CID;
  Json YAML = Json::object();

  // account
  Place place;
  Json* account = nullptr;
  std::string accountId;
  std::string roleArn;
  Json creds;
  std::string target_location;
  Json accYaml;
  Json dupNames;
  Json discoveryInfo;
  std::string importScript, undoScript;
  bool scriptOwn = true;    // <account>/terraform-import-subnets.sh is this file's to rewrite
  bool vpcWritten = false;  // a VPC's files were written: the account files follow
  // The accounts' temporary folders, locked until the run's writes are committed.
  std::vector<std::unique_ptr<toolstart::AccountLocks>> locks;
  // region
  Json* regionObj = nullptr;
  std::string region;
  std::shared_ptr<platform::aws::Client> ec2_client;
  Json tgwInRegion;
  std::vector<std::string> tgwList;
  VpcMap vpcsInRegionObj;

  bool writes() const { return !dryRun && !discoveryOnly; }

  void walk();
  void walkAccount(Json& acc);
  void startAccountFolder();
  void removeStaleOutputs(const Json& acc);
  void walkRegion(Json& regionEntry);
  void discoverVpc(const platform::aws::Vpc& vpc);
  std::vector<std::string> attachmentSubnets(const std::string& vpcId);
  bool writeVpc(const std::string& vpcId, const VpcOutput& out);
  void storeAccountFiles();
};

void Run::walk() {
  Json& accounts = item(accounts_data, "account_info");
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    place = Place{i};
    try {
      walkAccount(accounts[i]);
    } catch (const platform::sys::Exit&) {
      throw;
    } catch (const std::exception& e) {
      logger->error("**Error** " + describe(e, place.accountText()) +
                    "; going on with the next account");
    }
  }
  const Json& rtbAlert = SurveyKit::vpcRouteTableALert;
  if (!rtbAlert.empty()) {
    logger->warning("**Alert** VPCs with more than 99 route tables: " + platform::str(rtbAlert));
  }
}

void Run::walkAccount(Json& acc) {
  account = &acc;
  Common::logAccountHeader(acc);
  accountId = str(item(acc, "account_id"));
  checkId(accountId, "account_id");
  roleArn = Common::get_role_arn(acc);
  creds = Common::get_temp_creds_for_account(roleArn);
  target_location = target_folder + "/" + accountId;
  Common::setupTargetFolder(accounts_data, input_file, target_location);
  Terraform::setupAccountPath();
  // One run per account folder: a second discovery, or a switch, would interleave its writes
  // with this run's, and a run that writes nothing would read files half written. Held until
  // this run's writes are committed; a run that writes nothing makes no folder. The folder is
  // this file's: the discovery.json it adds to, and the one the switch then reads.
  auto lock = std::make_unique<toolstart::AccountLocks>();
  if (!toolstart::takeRecordFolder(
          accounts_data,
          toolstart::accountRecordRun(input_file, accountId, target_location, {"discovery.json"},
                                      writes()),
          *lock))
    return;
  locks.push_back(std::move(lock));
  if (writes()) removeStaleOutputs(acc);
  accYaml = YAML;
  Common::readAccountOption(acc, accYaml);

  // The controller's answer only informs; discovery of the account goes on without it.
  try {
    std::optional<bool> fresh =
        SurveyKit::checkOnboardAccount(api_ep_url, CID, item(acc, "account_id"));
    if (fresh && *fresh) {
      logger->info("  account " + accountId + " is not onboarded on the controller yet");
    } else if (fresh) {
      logger->info("  account " + accountId + " is onboarded as aws-" + accountId);
    }
  } catch (const std::exception& e) {
    logger->error(
        "**Error** " + place.accountText() +
        ": the controller's account list could not be read: " + tfhead::inMessage(e.what()));
  }
  dupNames = SurveyKit::checkVpcsDuplicateName(acc, creds);

  discoveryInfo = Terraform::readDiscoveryInfo();
  if (!discoveryInfo.is_object()) discoveryInfo = Json::object();
  for (const char* key : {"subnetResourceNames", "vpcs"}) {
    if (!discoveryInfo.contains(key) || !discoveryInfo[key].is_object()) {
      discoveryInfo[key] = Json::object();
    }
  }
  importScript =
      "#!/bin/bash\n# terraform import of the discovered subnets and internet gateways\n";
  undoScript = "#!/bin/bash\n# terraform state rm of what terraform-import-subnets.sh imported\n";
  vpcWritten = false;
  // The account folder's import script is rewritten only where this file's run wrote it.
  scriptOwn = recordfolder::accountScriptIsOwn(target_location + "/" + kImportScript,
                                               Terraform::tmpPath() + "/" + kImportScript);
  if (!scriptOwn && writes()) {
    logger->warning(recordfolder::foreignScriptNote(target_location + "/" + kImportScript,
                                                    Terraform::tmpPath() + "/" + kImportScript));
  }
  if (writes()) startAccountFolder();

  Json& regions = item(acc, "regions");
  for (std::size_t r = 0; r < regions.size(); ++r) {
    place.region = r;
    try {
      walkRegion(regions[r]);
    } catch (const platform::sys::Exit&) {
      storeAccountFiles();
      throw;
    } catch (const std::exception& e) {
      logger->error("**Error** " + describe(e, place.regionText()) +
                    "; going on with the next region");
    }
  }
  storeAccountFiles();
}

// What a discovery of the account killed before its commit left: the new files of its batch,
// never renamed over the outputs. Only temporaries of the files discovery writes are removed,
// under the account's lock, so no other run is writing them.
void Run::removeStaleOutputs(const Json& acc) {
  const std::string tmp = res::Globals::getTmpPath();
  std::vector<std::string> owned;
  for (const char* name :
       {"versions.tf", "main.tf", "variables.tf", "providers.tf", "versions.tf.json",
        "discovery.yaml", "terraform.tfvars", kImportScript}) {
    owned.push_back(target_location + "/" + name);
  }
  for (const char* name : {kImportScript, kUndoScript, "discovery.json"}) {
    owned.push_back(tmp + "/" + name);
  }
  owned.push_back(target_location + "/tmp/" + recordfolder::kScriptWriters);
  const Json& regions = acc.value("regions", Json::array());
  for (const auto& regionEntry : regions.is_array() ? regions : Json::array()) {
    if (!regionEntry.is_object()) continue;
    const std::string region = str(regionEntry.value("region", Json("")));
    if (!plainId(region)) continue;
    for (const std::string& vpcId : namedVpcIds(regionEntry)) {
      if (!plainId(vpcId)) continue;
      const std::string tf = Terraform::vpcFileName(region, vpcId);
      owned.push_back(target_location + "/" + tf);
      owned.push_back(target_location + "/" + tf.substr(0, tf.size() - 3) + ".auto.tfvars");
      owned.push_back(tmp + "/" + vpcId + ".res");
    }
  }
  for (const auto& path : owned) {
    for (const auto& stale : platform::sys::removeStaleTemporaries(path)) {
      logger->info("- Remove stale " + recordfolder::shown(stale));
    }
  }
}

void Run::startAccountFolder() {
  const Json& tree = accounts_data;
  bool missing = false;
  for (const char* name : {"versions.tf", "main.tf", "variables.tf", "providers.tf"}) {
    std::error_code ec;
    if (!fs::exists(target_location + "/" + name, ec)) missing = true;
  }
  // Per-region providers and per-VPC variables are appended below, so the common files are
  // laid out afresh whenever they are laid out at all.
  if (missing || Common::getReGenerateCommonTf(tree)) {
    ArmIO::setupAccountFolder(target_location);
  } else {
    throw platform::ValueError(
        "terraform.regenerate_common_tf is false and the common files of " + target_location +
        " exist: discovery appends providers and variables to them, so it does not run on them; "
        "set regenerate_common_tf to true or remove the files");
  }
  const Json& terraform = item(tree, "terraform");
  Json versions = Json::object();
  versions["terraform"]["required_version"] = str(item(terraform, "terraform_version"));
  versions["terraform"]["required_providers"]["aws"] =
      Json{{"source", "hashicorp/aws"}, {"version", str(item(terraform, "aws_provider"))}};
  versions["terraform"]["required_providers"]["korvane"] =
      Json{{"source", "korvane/korvane"}, {"version", str(item(terraform, "korvane_provider"))}};
  ArmIO::storeJsonInfo(target_location + "/versions.tf.json", versions);

  std::error_code ec;
  fs::path yaml = fs::relative(fs::absolute(input_file), fs::current_path(), ec);
  if (ec || yaml.empty()) yaml = input_file;
  ArmIO::copyYaml(target_location, yaml.string());
  ArmIO::generateTfVars(
      Json{{"controller_ip", hclString(str(item(item(tree, "korvane"), "controller_ip")))},
           {"account_id", hclString(accountId)},
           {"account_name", hclString(str(item(accYaml, "account_name")))}});
}

void Run::walkRegion(Json& regionEntry) {
  regionObj = &regionEntry;
  Common::logRegionHeader(regionEntry);
  region = str(item(regionEntry, "region"));
  checkId(region, "region");
  SurveyKit::setRegion(region);
  // Discovery only reads: the region's reads go through one cache, which lists the named VPCs'
  // objects rather than the region's when it can.
  const std::vector<std::string> named = namedVpcIds(regionEntry);
  ec2_client =
      discoveryEc2Client(Common::get_ec2_resource_handler(region, creds).client, named);
  platform::aws::Client& ec2 = *ec2_client;

  SurveyKit::discoverTgw(ec2);
  SurveyKit::discoverVgw(ec2);
  SurveyKit::discoverIgw(ec2);
  SurveyKit::discoverNatGw(ec2);
  SurveyKit::discoverPeering(ec2);
  // Route targets "vpce-..." are looked up in the endpoint map, so it is made first.
  SurveyKit::discoverEndpoint(ec2);

  tgwInRegion =
      Common::getTgwInGivenRegion(regionEntry, accounts_data, item(*account, "account_id"));
  tgwList.clear();
  Json tgws = ec2.paginateAll("DescribeTransitGateways", Json::object());
  for (const auto& tgw : tgws.value("TransitGateways", Json::array())) {
    if (tgw.value("State", "") != "deleted") tgwList.push_back(str(item(tgw, "TransitGatewayId")));
  }

  vpcsInRegionObj = Common::getVpcsInRegion(regionEntry);
  // Only the named VPCs are looked for and counted (all of them when none is named).
  const std::vector<platform::aws::Vpc> vpcs = namedVpcs(platform::aws::Ec2Resource(ec2), named);
  SurveyKit::checkEipUsage(ec2, vpcsInRegionObj, vpcs);

  if (writes()) {
    ArmIO::updateProvidersTf(Json{{"alias", hclString(regionAlias(region))},
                                  {"region", hclString(region)},
                                  {"role_arn", hclString(roleArn)}});
  }

  Json& vpcList = item(regionEntry, "vpcs");
  for (std::size_t v = 0; v < vpcList.size(); ++v) {
    place.vpc = v;
    const std::string vpcId = str(item(vpcList[v], "vpc_id"));
    try {
      checkId(vpcId, "vpc_id");
      auto found = std::find_if(vpcs.begin(), vpcs.end(),
                                [&](const platform::aws::Vpc& vpc) { return vpc.id() == vpcId; });
      if (found == vpcs.end()) {
        logger->error("**Error** " + place.vpcText() + ": " + vpcId + " not found in " + region);
        continue;
      }
      discoverVpc(*found);
    } catch (const platform::sys::Exit&) {
      throw;
    } catch (const std::exception& e) {
      logger->error("**Error** " + describe(e, place.vpcText() + " (" + vpcId + ")") +
                    "; going on with the next VPC");
    }
  }
}

std::vector<std::string> Run::attachmentSubnets(const std::string& vpcId) {
  std::vector<std::string> out;
  Json filters = Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpcId})}}});
  Json reply =
      ec2_client->paginateAll("DescribeTransitGatewayVpcAttachments", Json{{"Filters", filters}});
  for (const auto& att : reply.value("TransitGatewayVpcAttachments", Json::array())) {
    const std::string state = att.value("State", "");
    if (state == "deleted" || state == "deleting") continue;
    for (const auto& s : att.value("SubnetIds", Json::array())) {
      if (std::find(out.begin(), out.end(), str(s)) == out.end()) out.push_back(str(s));
    }
  }
  return out;
}

void Run::discoverVpc(const platform::aws::Vpc& vpc) {
  platform::aws::Client& ec2 = *ec2_client;
  const std::string vpcId = vpc.id();
  const std::string vpcName = Common::logVpcHeader(vpc.data());
  Json vpcYaml = accYaml;
  Common::readVpcOption(vpcsInRegionObj, vpcId, vpcYaml);
  vpcYaml["route_table_tags"] = Common::getRouteTableTags(accounts_data);
  vpcYaml["subnet_tags"] = Common::getSubnetTags(accounts_data);
  vpcYaml["expect_vpc_prefixes"] = Common::getExpectVpcPrefixes(accounts_data);
  vpcYaml["allow_vpc_cidrs"] = Common::getAllowVpcCidr(accounts_data);
  // The configured advertisement is a list; the range rules take it as one joined text.
  const Json& adv = vpcYaml["spoke_advertisement"];
  if (adv.is_array()) {
    std::string joined;
    for (const auto& a : adv) joined += (joined.empty() ? "" : ",") + str(a);
    vpcYaml["spoke_advertisement"] = adv.empty() ? Json() : Json(joined);
  }

  // The report is a file of the account folder: a run that writes nothing keeps it silent.
  if (writes()) Common::initResourceLogger(accounts_data, item(*account, "account_id"), vpcId, "w");
  const ReportCloser closer{logger};
  platform::log::Logger& report = platform::log::getLogger("res");

  if (SurveyKit::discoverSpokeGw(ec2, vpcId)) return;  // already migrated: its ERROR is logged
  std::optional<res::Igw> igw = SurveyKit::checkVpcForIgw(ec2, vpc);
  SurveyKit::checkVpcForPeerings(vpc);
  SurveyKit::checkVpnConnection(ec2, vpc);
  const std::vector<std::string> attachments = attachmentSubnets(vpcId);
  SurveyKit::discoverEniInSubnets(vpc, attachments);
  auto [spokeSubnets, spokeRtbs] = SurveyKit::discoverSpokeSubnetRoutetable(ec2, vpc, vpcYaml);

  auto store = std::make_shared<RouteTables>(vpcId);
  store->setFilterCidrs(Common::getFilterCidrs(*account));
  store->setExpectedCidrs(Common::getExpectDestCidrs(accounts_data));
  store->setTgwId(tgwInRegion.is_null() ? std::nullopt
                                        : std::optional<std::string>(str(tgwInRegion)));
  store->setTgwList(tgwList);

  Json& vpcEntry = vpcsInRegionObj.at(vpcId);
  if (!discoveryOnly) {
    core::RunScope& scope = core::RunScope::instance();
    scope.setGlobalContext(accounts_data);
    scope.setAccountContext(account);
    scope.setVpcContext(&vpcEntry);
    // The VPC's own add_vpc_cidr, else its account's, else the global one: the VPC-range rule
    // reads the value the subnet check reads.
    vpcYaml["add_vpc_cidr"] = scope.getVpcContext("add_vpc_cidr");
  }
  res::NetRangeCard cidrs = SurveyKit::discoverVpcCidr(ec2, vpc, vpcYaml, discoveryOnly);
  SurveyKit::discoverRouteTables(ec2, vpc, cidrs.getVpcCidrs(), *store, attachments, vpcYaml);
  std::shared_ptr<Subnets> subnets =
      SurveyKit::discoverSubnets(ec2, vpc, store, *regionObj, attachments, vpcYaml, discoveryOnly);
  Json zorrel = Common::getZorrelAz(vpcsInRegionObj, vpcId);
  std::vector<std::string> zones = SurveyKit::discoverAz(ec2, *store, vpc, {}, attachments);
  Json suffix = SurveyKit::deduceSuffix(dupNames, vpcName, item(*account, "account_id"));

  VpcOutput out;
  out.routeTables = store;
  out.subnetNames = subnets->getResourceNames();
  Json zoneList = Json::array();
  for (const auto& z : zones) zoneList.push_back(z);
  Json spokeName = vpcYaml.value("spoke_gw_name", Json());
  if (spokeName.is_string() && !str(suffix).empty()) spokeName = str(spokeName) + "-" + str(suffix);
  out.tfData =
      Json{{"vpc_id", vpcId},
           {"region", region},
           {"route_tables", "route_tables_" + vpcId},
           {"alias", regionAlias(region)},
           {"account_id", accountId},
           {"module_source", hclString(str(Common::getTerraformModuleSrcAttribute(accounts_data)))},
           {"vpc_name", hclString(vpcName)},
           {"account_name", hclValue(vpcYaml.value("account_name", Json()))},
           {"spoke_gw_name", hclValue(spokeName)},
           {"spoke_gw_size", hclValue(vpcYaml.value("spoke_gw_size", Json()))},
           {"spoke_ha", hclValue(vpcYaml.value("spoke_ha", Json()) == "true")},
           {"transit_gw_name", hclValue(vpcYaml.value("transit_gw_name", Json()))},
           {"krvn_cidr", hclValue(core::krvnCidrText(vpcYaml.value("krvn_cidr", Json())))},
           {"vpc_cidrs", hclList(cidrs.getVpcCidrs())},
           {"availability_zones", hclList(zoneList)}};

  std::ostringstream tf, imports, undo;
  if (igw) {
    tf << "resource \"aws_internet_gateway\" " << hclString("igw-" + vpcId) << " {\n"
       << "  provider = aws." << regionAlias(region) << "\n"
       << "  vpc_id   = " << hclString(vpcId) << "\n"
       << "  tags = {\n";
    for (const auto& [k, v] : igw->tags.items()) {
      tf << "    " << hclString(k) << " = " << hclString(str(v)) << "\n";
    }
    tf << "  }\n}\n\n";
    igw->toTfImport(imports);
    igw->toUndoTfImport(undo);
  }
  subnets->toHcl(tf);
  subnets->toTfImport(imports);
  subnets->toUndoTfImport(undo);
  out.extraTf = tf.str();
  out.importLines = imports.str();
  out.undoLines = undo.str();

  Json rtIds = Json::array();
  for (const auto& [id, rt] : store->rTables) rtIds.push_back(id);
  out.info = Json{{"region", region},
                  {"vpc_name", vpcName},
                  {"vpc_cidrs", cidrs.getVpcCidrs()},
                  {"vpc_cidrs_for_snat", cidrs.getVpcCidrsForSnat()},
                  {"availability_zones", zoneList},
                  {"configured_availability_zones", zorrel},
                  {"igw", igw ? Json(igw->igwId) : Json()},
                  {"spoke_subnets", spokeSubnets},
                  {"spoke_route_tables", spokeRtbs},
                  {"attachment_subnets", attachments},
                  {"route_tables", rtIds}};

  report.info("VPC " + vpcId + " (" + vpcName + ") in " + region + ", account " + accountId);
  report.info("  CIDRs: " + platform::repr(cidrs.getVpcCidrs()));
  report.info("  route tables copied: " + platform::repr(rtIds));
  report.info("  subnets: " + platform::str(out.subnetNames));
  report.info("  suggested AZ: " + platform::reprList(zones));
  report.info("  internet gateway: " + (igw ? igw->igwId : std::string("none")));

  // A VPC whose file is kept keeps what discovery.json held for it: the switch's association
  // blocks in that file, and the revert's cut, go with those names.
  if (writes() && !writeVpc(vpcId, out)) return;
  discoveryInfo["subnetResourceNames"][vpcId] = out.subnetNames;
  discoveryInfo["vpcs"][vpcId] = out.info;
}

bool Run::writeVpc(const std::string& vpcId, const VpcOutput& out) {
  const std::string vpcFile = target_location + "/" + Terraform::vpcFileName(region, vpcId);
  std::error_code ec;
  bool kept = false;
  if (fs::exists(vpcFile, ec) && switchedBySwitch(vpcFile)) {
    // The switch's association blocks are in the file and its revert cuts the file back to the
    // head it recorded: writing it anew would lose both, whichever file's switch it was. Once
    // a clean-up has finished the migration there is nothing left to revert: the file, blocks
    // and all, is what Terraform keeps the VPC as.
    if (migrationFinished(*ec2_client, vpcId))
      logger->warning("**Alert** " + recordfolder::shown(vpcFile) + " is kept as it stands: " +
                      recordfolder::shown(vpcId) +
                      "'s subnets sit on replacement route tables whose original tables (their "
                      "Org_RT tag) are gone, so its migration is finished and orvik.cleanup has "
                      "been done");
    else
      logger->warning("**Alert** " + recordfolder::shown(vpcFile) + " is left as it is: " +
                      recordfolder::shown(vpcId) + " is switched (revert it first to rewrite it)");
    kept = true;
  } else if (fs::exists(vpcFile, ec) && !Common::isBeforeSwitchTraffic(vpcFile)) {
    // Edited by hand: its switch_traffic line reads neither true nor false, or is gone.
    logger->error("**Error** " + vpcId + " has been switched (switch_traffic is not false in " +
                  vpcFile + "); its Terraform files are kept as they are");
    kept = true;
  }
  if (kept) {
    // Its variable is still declared for its tfvars.
    ArmIO::updateVariablesTf(str(out.tfData.at("route_tables")));
  } else {
    ArmIO::generateVpcTf(out.tfData);
    appendText(vpcFile, out.extraTf);
    ArmIO::routeTablesToHcl(region, vpcId, *out.routeTables);
  }
  importScript += out.importLines;
  undoScript += out.undoLines;
  vpcWritten = true;
  if (!kept) {
    logger->info("- Wrote " + Terraform::vpcFileName(region, vpcId) + " and its variables in " +
                 recordfolder::shown(target_location));
  }
  return !kept;
}

// The account's files that every VPC adds to, once its VPCs are done (or a VPC stopped the run).
void Run::storeAccountFiles() {
  if (!vpcWritten) return;
  const std::string tmp = res::Globals::getTmpPath();
  fs::create_directories(tmp);
  // The copy first, then the script's writer, then the script: a run stopped between them
  // leaves the script to this file, whose copy has every line.
  platform::sys::atomicWrite(tmp + "/" + kImportScript, importScript);
  if (scriptOwn) {
    recordfolder::recordScriptWriter(target_location + "/" + kImportScript,
                                     tmp + "/" + kImportScript);
    platform::sys::atomicWrite(target_location + "/" + kImportScript, importScript);
  }
  platform::sys::atomicWrite(tmp + "/" + kUndoScript, undoScript);
  Terraform::storeJsonInfo("discovery.json", discoveryInfo);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  run.args = makeParser().parse(argv);
  run.dryRun = run.args.flag("dry_run");
  run.discoveryOnly = run.args.flag("discovery_only");

  std::optional<std::string> input = toolstart::inputYaml(run.args);
  if (!input) return 1;
  run.input_file = *input;
  run.accounts_data = Common::convert_yaml_to_json(run.input_file, run.discoveryOnly);
  configcheck::Uses uses{kCommand};
  if (!run.discoveryOnly) uses.push_back(std::string(kCommand) + " without --discovery_only");
  configcheck::enforce(configcheck::awsLayout(), run.input_file, run.accounts_data, uses);

  run.logger = &toolstart::startLogging(run.accounts_data);
  toolstart::logCommandLine(kCommand, argv);
  if (run.dryRun) {
    ArmIO::setDryRun();
    Terraform::setDryRun();
  }

  auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(run.args.get("ctrl_user"));
  run.target_folder = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
  const std::string controller = str(item(item(run.accounts_data, "korvane"), "controller_ip"));
  run.CID = Korvane::getCid(controller, ctrl_user, ctrl_pwd);
  run.api_ep_url = Korvane::controllerUrl(controller, "/v1/");

  Common::readGlobalConfigOption(run.accounts_data, run.YAML);
  // Every file is still replaced whole, but made durable once at the end, not file by file.
  platform::sys::WriteBatch batch;
  run.walk();
  batch.commit();
  return core::closingStatus();
}

}  // namespace orvik::_survey_run
