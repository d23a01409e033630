#include "orvik/arm/_preflight.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/preflightkit.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/switchrecords.h"
#include "orvik/arm/terraform.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/recordfolder.h"
#include "orvik/res/Globals.h"
#include "orvik/tfhead.h"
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

// The switch record among `records` that would still undo something of the VNet `vnetId`
// (`name`) in `accountFolder`, as the switch's revert of the file whose record it is would act
// on it: a copy in a folder no run uses (tmp.bak, a copy of the subscription folder, a folder set
// aside) only where that revert would not call it stale (SwitchTraffic::recordUndoWouldChange,
// the test the switch's revert asks of it); then, for it or a record where a run uses it,
// subnets on the tables its switch moved them to (its state switched, untold or between), or,
// where none sits there any more, the VNet's file that still holds the switch of a subnet it
// moved (a backup put back, the subnets moved back by hand) or (a revert that stopped after the
// file) a peering, lock, hub connection or propagation it would still put back; with what that
// is. A record that would undo nothing of it (a copy kept after the revert, an old backup) is
// never waited for: its Alert goes into `stale` (by path, the first said), for the run to say
// once it knows that no VNet waits on it.
std::optional<std::pair<std::string, std::string>> switchRecordLeftToUndo(
    const std::vector<switchrecords::Record>& records, const std::string& accountFolder,
    const platform::azure::NetworkClient& client,
    const std::shared_ptr<res::AzureCredential>& credential, const std::string& vnetId,
    const std::string& name, std::map<std::string, std::string>& stale) {
  // Where runs read records: below <subscription folder>/tmp.
  auto used = [&](const std::string& path) { return path.rfind(accountFolder + "/tmp/", 0) == 0; };
  for (const auto& record : records) {
    const auto names =
        recordfolder::networksIn(recordfolder::Cloud::Azure, "revert.json", record.data);
    if (!std::binary_search(names.begin(), names.end(), name)) continue;
    std::vector<std::string> left;
    try {
      if (!used(record.path)) {
        // The records a run uses beside it: where one holds the same switch, the copy is stale.
        std::vector<std::string> rivals;
        for (const auto& other : records)
          if (other.path != record.path && used(other.path)) rivals.push_back(other.path);
        if (SwitchTraffic::recordUndoWouldChange(client, credential, record.path, false, false,
                                                 {name}, rivals)
                .empty()) {
          stale.emplace(record.path,
                        " would move no subnet back any more, and the switch's revert calls it a "
                        "stale copy (it lies in a folder no run uses, and undoing it would change "
                        "nothing of " +
                            recordfolder::shown(name) + " there now): it is not waited for");
          continue;
        }
      }
      const auto states = SwitchTraffic::vnetStates(
          client, {record.path, record.data, recordfolder::writtenAt(record.path)}, {name});
      const auto state = states.find(name);
      if (state != states.end() && recordfolder::stillUndoes(state->second.state))
        return std::make_pair(record.path, std::string("subnets sit on the tables it moved "
                                                       "them to"));
      // A record whose switch still stands in the VNet's file (never reverted there: its undo
      // changes nothing else in Azure) is no stale copy: only its revert takes the file out.
      bool stands = false;
      try {
        stands = Terraform::switchStands(name, recordfolder::readRecord(record.path));
      } catch (const std::exception&) {
        // what cannot be read stands for nothing
      }
      if (stands)
        return std::make_pair(record.path, recordfolder::shown(name + ".tf") +
                                               " still holds its switch, which its revert takes "
                                               "out");
      left = SwitchTraffic::leftToPutBack(client, credential, record.data, vnetId);
    } catch (const std::exception& e) {
      // Nothing tells it is done.
      return std::make_pair(record.path,
                            "whether it is done cannot be told: " + tfhead::inMessage(e.what()));
    }
    if (!left.empty()) {
      std::string what;
      for (const auto& item : left) what += (what.empty() ? "" : ", ") + recordfolder::shown(item);
      return std::make_pair(record.path, what + ", not put back yet");
    }
    if (!used(record.path))
      return std::make_pair(record.path, "its switch's revert would still act on it");
    stale.emplace(record.path,
                  " would move no subnet back any more (no subnet of its VNets sits where its "
                  "switch put it) and finds what else it would put back in place: it is not "
                  "waited for");
  }
  return std::nullopt;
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
    // Its file's record folder, or one in a backup of tmp beside it (tmp.bak) or in a copy of
    // the subscription folder beside it, whose revert names the move that uses it.
    const std::string tmp = folder.substr(0, folder.rfind('/'));
    const std::string at = tmp.substr(0, tmp.rfind('/'));
    const bool recordFolder =
        (tmp.ends_with("/tmp") || (at == account && tmp.rfind(at + "/tmp", 0) == 0)) &&
        (at == account || at.rfind(account + ".", 0) == 0);
    if (recordFolder && yaml.is_string()) {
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

  const std::string output =
      platform::str(platform::item(platform::item(accounts_data, "terraform"), "terraform_output"));
  const Json& accounts = platform::item(accounts_data, "account_info");
  for (const auto& entry : accounts) platform::item(entry, "subscription_id");
  const bool checkGateway = platform::truthy(platform::item(options, "check_gateway_existence"));
  // The way a VNet that a lock stops is run again, once the lock is lifted.
  const std::string again = std::string("orvik.arm.preflight ") + (revert ? "--revert " : "") +
                            toolstart::yamlOption(*input);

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
    if (!credential) throw platform::ValueError("no credential for subscription " + subscriptionId);
    const platform::azure::NetworkClient client(credential->getCSC(), credential->getSubId());
    std::set<std::string> listed;
    for (const auto& v : platform::item(entry, "vnets"))
      listed.insert(platform::str(platform::item(v, "vnet_name")));
    // A revert deletes the pre-stage table, onto which a switch's revert puts subnets back:
    // every switch record below the subscription folder, of any YAML file, is read first.
    switchrecords::Listing switched;
    // Switch records that would undo nothing of a VNet (with what to say), and those a VNet
    // waits on: a record is called removable only where none waits on it.
    std::map<std::string, std::string> finished;
    std::set<std::string> waited;
    if (revert) {
      switched = switchrecords::list(accountFolder, listed);
      for (const auto& why : switched.unreadable)
        platform::log::getLogger("orvik").error("**Error** switch record " + why +
                                                ": it may still return subnets to a pre-stage "
                                                "table, nothing reverted in subscription " +
                                                subscriptionId);
      if (!switched.unreadable.empty()) continue;
    }
    lib::arm_utils::LockListings listings;
    const Json snapshot = client.virtualNetworksListAll();
    for (const auto& vnet : snapshot) {
      const std::string name = platform::str(platform::item(vnet, "name"));
      if (!listed.count(name)) continue;
      if (checkGateway && SurveyKit::discoverSpokeGw(*credential, vnet)) continue;
      const std::string table =
          name + "-" + platform::str(platform::item(options, "default_route_table"));
      if (revert) {
        const std::string vnetId = platform::str(platform::item(vnet, "id"));
        // Another file that names the VNet too (a copy) reverts what its own run staged.
        const Json& staged = prestaged.value(netmodel::lowerId(vnetId), Json());
        const Json writer = staged.is_object() ? staged.value("yaml_file", Json()) : Json();
        if (writer.is_string() &&
            !toolstart::writtenByThisFile(writer.get<std::string>(), *input)) {
          const auto names = recordfolder::networksNamedBy(
              recordfolder::Cloud::Azure, writer.get<std::string>(), subscriptionId);
          if (names && std::binary_search(names->begin(), names->end(), name)) {
            platform::log::getLogger("orvik").error(
                "**Error** vnet " + recordfolder::shown(name) + ": its entry of " +
                recordfolder::shown(accountFolder + "/" + kRecordFile) + " is the record of " +
                recordfolder::shown(writer.get<std::string>()) +
                ", which names it too: revert it with that file (orvik.arm.preflight --revert "
                "--yaml_file " +
                recordfolder::shellWord(writer.get<std::string>()) +
                "); nothing reverted for vnet " + recordfolder::shown(name));
            continue;
          }
        }
        if (const auto by = switchRecordLeftToUndo(switched.records, accountFolder, client,
                                                   credential, vnetId, name, finished)) {
          waited.insert(by->first);
          platform::log::getLogger("orvik").error(
              "**Error** vnet " + recordfolder::shown(name) + ": the switch record " +
              recordfolder::shown(by->first) + " would still undo its switch (" + by->second +
              "): revert the switch first (" +
              switchRevertOf(by->first, accountFolder, subscriptionId, name) +
              "), then orvik.arm.preflight --revert again, which deletes " +
              recordfolder::shown(table) + "; nothing reverted for vnet " +
              recordfolder::shown(name));
          continue;
        }
      }
      // The pre-stage lifts no lock: the locks on what it will change of the VNet are read
      // before its first change there, and one that forbids a change leaves the VNet as it is.
      const std::string vnetWords = "vnet " + recordfolder::shown(name);
      if (!args.flag("dry_run")) {
        const auto changes = PreStage::changes(revert, client, vnet, table);
        std::vector<lib::arm_utils::Bar> bars;
        try {
          bars = lib::arm_utils::locksBarring(client, changes, listings);
        } catch (const platform::azure::ArmError& unlisted) {
          platform::log::getLogger("orvik").error(
              "**Error** " + vnetWords + ": " +
              lib::arm_utils::unlistedLocksWords(unlisted, "the pre-stage",
                                                 "nothing changed for " + vnetWords, again));
          continue;
        }
        if (!bars.empty()) {
          platform::log::getLogger("orvik").error(
              "**Error** " + vnetWords + ": " +
              lib::arm_utils::lockedWords(bars, "the pre-stage", "nothing changed for " + vnetWords,
                                          again));
          continue;
        }
      }
      try {
        if (!revert) {
          PreStage::createRouteTable(options, revert, client, vnet, table);
          PreStage::updateSubnetAssociation(options, revert, client, vnet, table);
        } else {
          PreStage::updateSubnetAssociation(options, revert, client, vnet, table);
          PreStage::createRouteTable(options, revert, client, vnet, table);
        }
      } catch (const lib::arm_utils::LockRefusal& refused) {
        // A lock set since the reading: what was done before it is recorded.
        platform::log::getLogger("orvik").error(
            "**Error** " + vnetWords + ": " +
            lib::arm_utils::lockedWords(lib::arm_utils::locksBarringRefused(client, refused),
                                        "the pre-stage",
                                        vnetWords + " stopped at that change, and " +
                                            recordfolder::shown(accountFolder + "/" + kRecordFile) +
                                            " holds what was done before",
                                        again));
      }
    }
    // A record no VNet waits on is named once; its removal is offered only where it names no
    // VNet but this file's here (another's may still need it), as the switch's revert offers it.
    for (const auto& [path, why] : finished) {
      if (waited.contains(path)) continue;
      std::string others, after;
      try {
        for (const auto& n : recordfolder::networksIn(recordfolder::Cloud::Azure, "revert.json",
                                                      recordfolder::readRecord(path)))
          if (!listed.count(n)) others += (others.empty() ? "" : ", ") + recordfolder::shown(n);
        after = others.empty() ? ", and can be removed (rm " + recordfolder::shellWord(path) + ")"
                               : "; it names " + others + " too, and is left as it is";
      } catch (const std::exception& e) {
        after = "; what else it names cannot be read (" + tfhead::inMessage(e.what()) +
                "), and it is left as it is";
      }
      platform::log::getLogger("orvik").warning("**Alert** switch record " +
                                                recordfolder::shown(path) + why + after);
    }
  }
  return orvik::core::closingStatus();
}

}  // namespace orvik::arm::_preflight
