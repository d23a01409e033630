#include "orvik/arm/_survey_run.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/terraform.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace fs = std::filesystem;
using platform::Json;

namespace orvik::arm::_survey_run {

namespace {

constexpr const char* kCommand = "orvik.arm.survey_run";
constexpr const char* kModuleName = "module_arm_brownfield_spoke_vnet";
constexpr const char* kAzurermVersion = "~> 3.0";

using basekit::Common;

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.survey_run"); }

const Json& member(const Json& object, const char* key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object[key] : none;
}

// What one run shares across its subscriptions.
struct Run {
  Json accounts_data;
  std::string yamlFile;
  std::string output;
  bool dryRun = false;
  Json subscriptionMap;
};

struct Subscription {
  std::string id;
  std::string alias;
  std::shared_ptr<platform::azure::NetworkClient> client;
  Json vnets;
  Json routeTables;
  Json routeOptions;
  Json subnetTags;
};

Json accountOptions(const Run& run, const std::string& subscriptionId, const Json& record,
                    const std::string& alias) {
  auto optionalText = [&](const char* key) {
    const Json& value = member(record, key);
    return value.is_null() ? Json(nullptr) : Json(hclString(platform::str(value)));
  };
  Json options = Json::object();
  options["subscription_id"] = hclString(subscriptionId);
  options["tenant_id"] = optionalText("dir_id");
  options["client_id"] = optionalText("app_id");
  options["provider"] = alias;
  options["azurerm_version"] = hclString(kAzurermVersion);
  options["module_name"] = kModuleName;
  options["isMainTfRequired"] = true;
  options["tf_cloud"] = member(member(run.accounts_data, "terraform"), "tf_cloud");
  return options;
}

Json vnetData(const Json& vnet, const std::string& alias, const RouteTables& tables) {
  const std::string name = platform::str(platform::item(vnet, "name"));
  const std::string id = platform::str(platform::item(vnet, "id"));
  const std::string group = SurveyKit::idPart(id, SurveyKit::RG_I);
  const std::string region = platform::str(platform::item(vnet, "location"));
  const Json& props = member(vnet, "properties");
  std::string prefixes;
  for (const auto& prefix : member(member(props, "addressSpace"), "addressPrefixes")) {
    prefixes += (prefixes.empty() ? "" : ", ") + hclString(platform::str(prefix));
  }
  const Json& dns = member(member(props, "dhcpOptions"), "dnsServers");
  const Json& tags = member(vnet, "tags");
  Json data = Json::object();
  data["vnet_name"] = name;
  data["region"] = region;
  data["resource_group"] = group;
  data["vnet_cidr"] = "[" + prefixes + "]";
  data["tags"] = tags.is_object() ? tags : Json::object();
  data["dns_servers"] = dns.is_array() ? dns : Json::array();
  data["provider"] = alias;
  data["module_name"] = kModuleName;
  data["hcl"] = {{"vnet_label", terraformLabel(name)},
                 {"vnet_name", hclString(name)},
                 {"resource_group", hclString(group)},
                 {"region", hclString(region)},
                 {"route_tables_var", tables.variableName()}};
  return data;
}

// variables.tf may be kept from an earlier run: a declaration is added only once.
void declareVariable(const std::string& name) {
  const std::string line = "variable " + hclString(name) + " {}";
  std::istringstream in(platform::readRegularFile(Terraform::base + "/variables.tf").value_or(""));
  for (std::string held; std::getline(in, held);) {
    if (held == line) return;
  }
  Terraform::updateVariablesTf(name);
}

// The Terraform labels the account's files use so far, each with the name it was made from:
// two names that meet in one label would give Terraform two blocks of one address.
struct Labels {
  std::map<std::string, std::string> vnets;    // module and azurerm_virtual_network labels
  std::map<std::string, std::string> subnets;  // azurerm_subnet labels, across the account
};

// The first label of `wanted` (label -> name) that `taken` or an earlier entry of `wanted`
// holds for another name: "<what> <name> and <other name> meet in the Terraform label <label>".
std::optional<std::string> labelClash(const std::map<std::string, std::string>& taken,
                                      const std::vector<std::pair<std::string, std::string>>& wanted,
                                      const std::string& what) {
  std::map<std::string, std::string> seen = taken;
  for (const auto& [label, name] : wanted) {
    auto [at, fresh] = seen.emplace(label, name);
    if (!fresh) {
      return what + " " + at->second + " and " + name + " meet in the Terraform label " + label;
    }
  }
  return std::nullopt;
}

// Whether the VNet file at `path` reads switch_traffic = true: its first line that starts with
// switch_traffic (blanks and tabs around the name and "=") decides, as for the switch. A file
// that is missing or cannot be read counts as not switched: writing it reports what is wrong.
bool readsSwitched(const std::string& path) {
  std::optional<std::string> content;
  try {
    content = platform::readRegularFile(path, platform::Links::refuse);
  } catch (const std::exception&) {
    return false;
  }
  if (!content) return false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos || line.substr(first).rfind("switch_traffic", 0) != 0)
      continue;
    const std::size_t at = switchTrafficValueAt(line, " \t");
    if (at == std::string_view::npos || line.compare(at, 4, "true") != 0) return false;
    return at + 4 == line.size() ||
           !(std::isalnum(static_cast<unsigned char>(line[at + 4])) || line[at + 4] == '_');
  }
  return false;
}

void surveyVnet(const Run& run, const Subscription& sub, Labels& labels, const std::string& name) {
  auto& log = logger();
  const Json matches = SurveyKit::findVnets(sub.vnets, name);
  if (matches.empty()) {
    log.error("  **Error** VNet " + name + " not found in subscription " + sub.id);
    return;
  }
  if (matches.size() > 1) {
    std::string groups;
    for (const auto& vnet : matches) {
      groups += (groups.empty() ? "" : ", ") +
                SurveyKit::idPart(platform::str(vnet["id"]), SurveyKit::RG_I);
    }
    log.error("  **Error** VNet " + name +
              " found in more than one resource group of subscription " + sub.id + " (" + groups +
              "), skipped");
    return;
  }
  const Json& vnet = matches[0];
  Common::logVnetHeader(vnet);
  const std::string region = platform::str(platform::item(vnet, "location"));
  for (const std::string& own :
       {name + ".tf", name + ".auto.tfvars", "aws-" + region + "-" + name + ".auto.tfvars.json"}) {
    const auto& common = Terraform::accountFileNames();
    if (std::find(common.begin(), common.end(), own) != common.end()) {
      log.error("  **Error** VNet " + name + " would overwrite the account file " + own +
                ", skipped");
      return;
    }
  }
  const std::string id = platform::str(platform::item(vnet, "id"));
  const Json subnets = sub.client->subnetsList(SurveyKit::idPart(id, SurveyKit::RG_I), name);
  const Subnets records = SurveyKit::discoverSubnets(subnets, sub.alias, sub.subnetTags);
  const auto tables =
      SurveyKit::discoverRouteTables(vnet, subnets, sub.routeTables, sub.routeOptions);
  const Json data = vnetData(vnet, sub.alias, *tables);

  // Nothing of a VNet is written when one of its labels is taken already.
  std::vector<std::pair<std::string, std::string>> subnetLabels;
  for (const auto& record : records.items)
    subnetLabels.emplace_back(record.resourceName, name + "/" + record.subnetName);
  std::vector<std::pair<std::string, std::string>> tableLabels;
  for (const auto& table : tables->tables)
    tableLabels.emplace_back(terraformLabel(platform::str(table->tags.value("Name", Json("")))),
                             table->getId());
  const std::string vnetLabel = terraformLabel(name);
  std::optional<std::string> clash = labelClash(labels.vnets, {{vnetLabel, name}}, "VNets");
  if (!clash) clash = labelClash(labels.subnets, subnetLabels, "subnets");
  if (!clash) clash = labelClash({}, tableLabels, "the copies of route tables");
  if (clash) {
    log.error("  **Error** " + *clash + ": VNet " + name + " skipped");
    return;
  }
  log.info("- VNet " + name + ": " + std::to_string(records.items.size()) + " subnets, " +
           std::to_string(tables->getRouteTableCount()) + " route tables");
  labels.vnets.emplace(vnetLabel, name);
  for (const auto& [label, subnet] : subnetLabels) labels.subnets.emplace(label, subnet);
  // A switched VNet's file holds what its switch appended, and its revert cuts it back to the
  // head the switch recorded: written anew, the revert could not put it back. Its subnets sit
  // on the new tables, which is no start to describe either.
  const std::string vnetFile = Terraform::base + "/" + name + ".tf";
  if (readsSwitched(vnetFile)) {
    log.warning("  **Alert** " + vnetFile + " reads switch_traffic = true: vnet " + name +
                " is switched, its files are left as they are (revert its switch first to "
                "write them anew)");
    // The import scripts are written anew for the whole subscription: its lines stay in them.
    if (!run.dryRun) {
      Terraform::subnetsToTfImport(vnet, records);
      Terraform::undoSubnetsToTfImport(vnet, records);
    }
    return;
  }
  if (run.dryRun) {
    // Render everything once so that a record that cannot be written shows now.
    std::ostringstream probe;
    records.toHcl(probe);
    tables->toHcl(probe);
    log.info("- Dry run: " + name + ".tf, " + name + ".auto.tfvars and aws-" + region + "-" + name +
             ".auto.tfvars.json not written");
    return;
  }
  Terraform::generateVnetTf(data);
  Terraform::generateVnetResourceTf(data);
  Terraform::subnetsToHcl(name, records);
  declareVariable(tables->variableName());
  Terraform::routeTablesToHcl(name, *tables);
  Terraform::routeTablesToDict(region, name, *tables);
  Terraform::subnetsToTfImport(vnet, records);
  Terraform::undoSubnetsToTfImport(vnet, records);
}

// What a discovery of the subscription killed part-way left beside the files it writes whole
// (the import script's copy, the route tables' JSON of each configured VNet); removed under the
// subscription's lock, so that no other run is writing them. Nothing else is touched.
void removeStaleOutputs(const Subscription& sub, const Json& account) {
  // The copy subnetsToTfImport keeps in the temporary folder.
  std::vector<std::string> owned = {*Terraform::tmp + "/terraform-import-subnets.sh"};
  for (const auto& entry : member(account, "vnets")) {
    const std::string name = platform::str(member(entry, "vnet_name"));
    if (!orvik::Common::isSafePathPart(name)) continue;
    for (const auto& vnet : SurveyKit::findVnets(sub.vnets, name)) {
      const std::string region = platform::str(member(vnet, "location"));
      if (orvik::Common::isSafePathPart(region)) {
        owned.push_back(Terraform::base + "/aws-" + region + "-" + name + ".auto.tfvars.json");
      }
    }
  }
  for (const auto& path : owned) {
    for (const auto& stale : platform::sys::removeStaleTemporaries(path)) {
      logger().info("- Remove stale " + orvik::recordfolder::shown(stale));
    }
  }
}

void surveySubscription(const Run& run, const Json& account) {
  auto& log = logger();
  Subscription sub;
  sub.id = platform::str(platform::item(account, "subscription_id"));
  Common::logSubscription(sub.id);
  const Json record = Common::getSubscription(run.subscriptionMap, sub.id);
  const auto credential = res::RunScope().generateAzureCredential(sub.id);
  if (!credential) {
    log.error("  **Error** no credential for subscription " + sub.id);
    return;
  }
  sub.alias = SurveyKit::providerAlias(record, sub.id);
  sub.client = std::make_shared<platform::azure::NetworkClient>(credential->getCSC(), sub.id);
  sub.vnets = sub.client->virtualNetworksListAll();
  sub.routeTables = sub.client->routeTablesListAll();
  sub.routeOptions = {
      {"filter_cidrs", member(account, "filter_cidrs").is_array() ? member(account, "filter_cidrs")
                                                                  : Json::array()},
      {"copy_quad_zero_route", member(account, "copy_quad_zero_route")},
      {"route_table_tags", DualCloudBase::Common::getRouteTableTags(run.accounts_data)}};
  sub.subnetTags = DualCloudBase::Common::getSubnetTags(run.accounts_data);

  const std::string target = run.output + "/" + sub.id;
  // The temporary folder's tag comes from terraform.tmp_folder_id when the YAML sets it.
  if (member(member(run.accounts_data, "terraform"), "tmp_folder_id").is_null()) {
    res::Globals::setupAccountPath(target, std::nullopt);
  } else {
    DualCloudBase::Common::setupTargetFolder(run.accounts_data, run.yamlFile, target);
  }
  // One run per subscription folder: a second discovery, or a switch, would interleave its
  // writes with this run's, and a dry run would read files half written. A dry run makes no
  // folder.
  toolstart::AccountLocks lock;
  const bool safeId = !sub.id.empty() && sub.id.find('/') == std::string::npos &&
                      sub.id.find("..") == std::string::npos;
  if (safeId) {
    Terraform::setSwitchTrafficTargetFolder();
    // The folder of this file's scripts: never the one of another file of this name.
    if (!toolstart::takeRecordFolder(run.accounts_data,
                                     subscriptionRecordRun(run.yamlFile, sub.id, target, {},
                                                           !run.dryRun, "  **Error** another run"),
                                     lock))
      return;
  }
  if (!run.dryRun) {
    if (!safeId) {
      log.error("  **Error** subscription id " + sub.id + " cannot name a folder, skipped");
      return;
    }
    fs::create_directories(target);
    Terraform::setDiscoveryTargetFolder();
    removeStaleOutputs(sub, account);
    Terraform::copyYaml(Terraform::base, run.yamlFile);
    const Json options = accountOptions(run, sub.id, record, sub.alias);
    if (DualCloudBase::Common::getReGenerateCommonTf(run.accounts_data) ||
        !Terraform::isAllCommonFilesExist(Terraform::base, true, options["tf_cloud"])) {
      Terraform::initAccountFolder(options);
      Terraform::generateProviderTf(options);
      Terraform::generateVersionTf(options);
      Terraform::generateTfVars(options);
    }
    Terraform::generateModuleFolder(Terraform::base, options);
    Terraform::generateModuleVersionsTf(Terraform::base, options);
    Terraform::takeSubnetScript();
    Terraform::deleteTfImport();
    Terraform::deleteUndoSubnetsTfImport();
  }
  Labels labels;
  for (const auto& entry : member(account, "vnets")) {
    const std::string name = platform::str(platform::item(entry, "vnet_name"));
    try {
      surveyVnet(run, sub, labels, name);
    } catch (const std::exception& e) {
      log.error("  **Error** VNet " + name + " of subscription " + sub.id + ": " +
                tfhead::inMessage(e.what()));
    }
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser("Discover Azure VNets and write their Terraform configuration",
                               kCommand);
  parser.option("--yaml_file", "the discovery YAML file", std::nullopt, "YAML_FILE")
      .flag("--dry_run", "read and report, write no file")
      .epilog(toolstart::lockingToolEpilog("the YAML file does not exist"));
  const platform::cli::Args args = parser.parse(argv);

  Run run;
  run.yamlFile = args.value("yaml_file");
  if (toolstart::yamlFileRefused(run.yamlFile, toolstart::kNoYamlOption)) return 1;
  run.accounts_data = Common::convert_yaml_to_json(run.yamlFile);
  configcheck::enforce(configcheck::azureLayout(), run.yamlFile, run.accounts_data, {kCommand});
  Json& logConfig = Common::initLogLocation(run.accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  auto& log = platform::log::getLogger("orvik");
  Common::logCommandOptions(toolstart::commandLineText(kCommand, argv));
  Common::expectYamlType(run.accounts_data, "AZURE");

  run.dryRun = args.flag("dry_run");
  if (run.dryRun) {
    res::RunScope().setDryRun();
    res::Globals::setDryRun(true);
    Terraform::setDryRun();
  }
  run.output = platform::str(
      platform::item(platform::item(run.accounts_data, "terraform"), "terraform_output"));
  run.subscriptionMap = Common::getAzureSubscriptionInfo(run.accounts_data);
  res::RunScope().setSubscriptionMap(run.subscriptionMap);

  for (const auto& account : platform::item(run.accounts_data, "account_info")) {
    try {
      surveySubscription(run, account);
    } catch (const std::exception& e) {
      log.error("**Error** subscription " + platform::str(member(account, "subscription_id")) +
                ": " + tfhead::inMessage(e.what()));
    }
  }
  return orvik::core::closingStatus();
}

}  // namespace orvik::arm::_survey_run
