#include "orvik/arm/_preflight.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/preflightkit.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/switchrecords.h"
#include "orvik/configcheck.h"
#include "orvik/core/RunVerdict.h"
#include "orvik/recordfolder.h"
#include "orvik/res/Globals.h"
#include "orvik/toolstart.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::_preflight {

using basekit::Common;
using platform::Json;

namespace {

constexpr const char* kRecordFile = "prestage-record.json";

// The switch record among `records` that still returns a subnet of the VNet to the table `table`
// (a resource id): one that recorded the table as where a subnet was, or one that names the VNet
// without recording where its subnets were (an earlier version's: its revert puts subnets on
// the staged main tables back on the pre-stage table by name), and whose switch Azure still
// shows (SwitchTraffic::vnetsUndoWouldChange). Empty when there is none. A record whose switch
// Azure no longer shows (a copy kept after the revert, an old backup) is named in an Alert, once.
std::string switchRecordReturningTo(const std::vector<switchrecords::Record>& records,
                                    const platform::azure::NetworkClient& client,
                                    const std::string& vnetId, const std::string& table,
                                    std::set<std::string>& named) {
  using netmodel::sameId;
  for (const auto& record : records) {
    std::set<std::string> vnets;  // the names of the VNets it returns to the table
    const Json& assoc = record.data.value("subnet_assoc", Json());
    if (assoc.is_object()) {
      for (const auto& [vnet, subnets] : assoc.items()) {
        if (!subnets.is_object()) continue;
        for (const auto& [subnet, original] : subnets.items())
          if (sameId(original, Json(table))) vnets.insert(netmodel::idField(vnet, -1));
      }
    }
    const Json& listed = record.data.value("vnets", Json());
    if (listed.is_object()) {
      for (const auto& [id, name] : listed.items()) {
        if (!sameId(Json(id), Json(vnetId))) continue;
        bool recorded = false;
        if (assoc.is_object())
          for (const auto& [key, subnets] : assoc.items()) recorded |= sameId(Json(key), Json(id));
        if (!recorded) vnets.insert(netmodel::idField(id, -1));
      }
    }
    if (vnets.empty()) continue;
    try {
      if (!SwitchTraffic::vnetsUndoWouldChange(client, record.data, vnets).empty())
        return record.path;
    } catch (const std::exception&) {
      return record.path;  // nothing tells it is done
    }
    if (named.insert(record.path).second)
      platform::log::getLogger("orvik").warning(
          "**Alert** switch record " + recordfolder::shown(record.path) +
          " would move no subnet back any more (no subnet of its VNets sits where its switch "
          "put it): it is not waited for, and can be removed (rm " +
          recordfolder::shellWord(record.path) + ")");
  }
  return "";
}

// How the switch record at `path` is reverted: with the file its folder's owner.json names, where
// the record lies in a record folder below <account>/tmp and that file names the VNet; else in
// words.
std::string switchRevertOf(const std::string& path, const std::string& account,
                           const std::string& subscriptionId, const std::string& vnet) {
  const std::string folder = path.substr(0, path.rfind('/'));
  try {
    const Json owner = recordfolder::readOwner(folder);
    const Json& yaml = owner.is_object() ? owner.value("yaml_file", Json()) : Json();
    if (folder.rfind(account + "/tmp/", 0) == 0 && yaml.is_string()) {
      const auto names = recordfolder::networksNamedBy(recordfolder::Cloud::Azure,
                                                       yaml.get<std::string>(), subscriptionId);
      if (names && std::binary_search(names->begin(), names->end(), vnet))
        return "orvik.arm.cutover_run --revert --yaml_file " +
               recordfolder::shellWord(yaml.get<std::string>());
    }
  } catch (const std::exception&) {
    // An owner.json that cannot be read names no file.
  }
  return "orvik.arm.cutover_run --revert with the YAML file whose record it is";
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser(
      "Associate subnet without UDR to a default route table with route propagation enable",
      "orvik.arm.preflight");
  parser
      .option("--s3_yaml_download",
              "a list of comma separated strings in the form: "
              "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>")
      .option("--yaml_file", "specify input <yaml_file>")
      .flag("--revert", "revert subnet to default route table association")
      .flag("--dry_run", "Dry run prestaging logic and show what will be done")
      .epilog(toolstart::lockingToolEpilog("the YAML file cannot be had or an Azure call fails"));
  const platform::cli::Args args = parser.parse(argv);
  const bool revert = args.flag("revert");

  const auto input = toolstart::inputYaml(args);
  if (!input) return 1;
  Json accounts_data = Common::convert_yaml_to_json(*input);
  configcheck::enforce(configcheck::azureLayout(), *input, accounts_data, {"orvik.arm.preflight"});
  Json& logConfig = Common::initLogLocation(accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  toolstart::logCommandLine("orvik.arm.preflight", argv);
  Common::expectYamlType(accounts_data, "AZURE");
  if (args.flag("dry_run")) PreStage::setDryRun();
  PreStage::Owner = toolstart::yamlIdentity(*input);

  Json options = Json::object();
  options["allow_vnet_cidrs"] = Common::getAllowVpcCidr(accounts_data);
  options["subscriptionMap"] = Common::getAzureSubscriptionInfo(accounts_data);
  options["ctrl_private_ip"] = Common::getControllerPrivateIp(accounts_data);
  options["default_route_table"] = Common::getPreStageDefaultRouteTable(accounts_data);
  res::RunScope().setSubscriptionMap(options["subscriptionMap"]);
  Common::readGlobalConfigOption(accounts_data, options);

  const std::string output = platform::str(
      platform::item(platform::item(accounts_data, "terraform"), "terraform_output"));
  const Json& accounts = platform::item(accounts_data, "account_info");
  for (const auto& entry : accounts) platform::item(entry, "subscription_id");
  const bool checkGateway = platform::truthy(platform::item(options, "check_gateway_existence"));

  for (const auto& entry : accounts) {
    const std::string subscriptionId = platform::str(platform::item(entry, "subscription_id"));
    Common::logSubscription(subscriptionId);
    options["subscriptionId"] = subscriptionId;
    // What the forward run did is kept in the subscription's account folder for the revert.
    if (subscriptionId.empty() || subscriptionId.find('/') != std::string::npos ||
        subscriptionId.find("..") != std::string::npos)
      throw platform::ValueError("subscription id " + platform::repr(Json(subscriptionId)) +
                                 " cannot name a folder");
    const std::string accountFolder = output + "/" + subscriptionId;
    // The folder that the switch of this file locks: one run at a time works on its VNets,
    // pre-stage or switch; and the account folder, where the record of every file's VNets of
    // the subscription lives: one pre-stage at a time reads and writes it. A revert makes the
    // folders too, so that two reverts never run unlocked side by side.
    DualCloudBase::Common::setupTargetFolder(accounts_data, *input, accountFolder);
    toolstart::AccountLocks lock;
    if (!toolstart::takeRecordFolder(
            accounts_data,
            subscriptionRecordRun(*input, subscriptionId, accountFolder, {"revert.json"},
                                  !args.flag("dry_run"), "**Error** another run"),
            lock))
      continue;
    // The record is read before the subscription's first request; one that cannot be read
    // leaves the subscription untouched.
    PreStage::setRecordFile(accountFolder + "/" + kRecordFile);
    const auto opened = RecordFile::openBeforeChanges(accountFolder + "/" + kRecordFile);
    if (!opened) continue;
    const Json prestaged = opened->data();
    const auto credential = res::RunScope().generateAzureCredential(subscriptionId);
    if (!credential)
      throw platform::ValueError("no credential for subscription " + subscriptionId);
    const platform::azure::NetworkClient client(credential->getCSC(), credential->getSubId());
    std::set<std::string> listed;
    for (const auto& v : platform::item(entry, "vnets"))
      listed.insert(platform::str(platform::item(v, "vnet_name")));
    // A revert deletes the pre-stage table, onto which a switch's revert puts subnets back:
    // every switch record below the subscription folder, of any YAML file, is read first.
    switchrecords::Listing switched;
    std::set<std::string> finished;  // switch records named as done
    if (revert) {
      switched = switchrecords::list(accountFolder, listed);
      for (const auto& why : switched.unreadable)
        platform::log::getLogger("orvik").error(
            "**Error** switch record " + why + ": it may still return subnets to a pre-stage "
            "table, nothing reverted in subscription " + subscriptionId);
      if (!switched.unreadable.empty()) continue;
    }
    const Json snapshot = client.virtualNetworksListAll();
    for (const auto& vnet : snapshot) {
      const std::string name = platform::str(platform::item(vnet, "name"));
      if (!listed.count(name)) continue;
      if (checkGateway && SurveyKit::discoverSpokeGw(*credential, vnet)) continue;
      const std::string table =
          name + "-" + platform::str(platform::item(options, "default_route_table"));
      if (revert) {
        const std::string vnetId = platform::str(platform::item(vnet, "id"));
        const std::string tableId = vnetId.substr(0, vnetId.find("/providers/")) +
                                    "/providers/Microsoft.Network/routeTables/" + table;
        // Another file that names the VNet too (a copy) reverts what its own run staged.
        const Json& staged = prestaged.value(netmodel::lowerId(vnetId), Json());
        const Json writer = staged.is_object() ? staged.value("yaml_file", Json()) : Json();
        if (writer.is_string() && !toolstart::writtenByThisFile(writer.get<std::string>(), *input)) {
          const auto names = recordfolder::networksNamedBy(recordfolder::Cloud::Azure,
                                                           writer.get<std::string>(),
                                                           subscriptionId);
          if (names && std::binary_search(names->begin(), names->end(), name)) {
            platform::log::getLogger("orvik").error(
                "**Error** vnet " + name + ": its entry of " +
                recordfolder::shown(accountFolder + "/" + kRecordFile) + " is the record of " +
                recordfolder::shown(writer.get<std::string>()) +
                ", which names it too: revert it with that file (orvik.arm.preflight --revert "
                "--yaml_file " +
                recordfolder::shellWord(writer.get<std::string>()) +
                "); nothing reverted for vnet " + name);
            continue;
          }
        }
        const std::string by =
            switchRecordReturningTo(switched.records, client, vnetId, tableId, finished);
        if (!by.empty()) {
          platform::log::getLogger("orvik").error(
              "**Error** vnet " + name + ": the switch record " + by + " still returns its "
              "subnets to " + table + ", which this revert would delete: revert the switch "
              "first (" + switchRevertOf(by, accountFolder, subscriptionId, name) +
              "), then orvik.arm.preflight --revert again; nothing reverted for vnet " + name);
          continue;
        }
      }
      if (!revert) {
        PreStage::createRouteTable(options, revert, client, vnet, table);
        PreStage::updateSubnetAssociation(options, revert, client, vnet, table);
      } else {
        PreStage::updateSubnetAssociation(options, revert, client, vnet, table);
        PreStage::createRouteTable(options, revert, client, vnet, table);
      }
    }
  }
  return orvik::core::RunVerdict::get().getStatus();
}

}  // namespace orvik::arm::_preflight
