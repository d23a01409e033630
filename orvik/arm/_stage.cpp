#include "orvik/arm/_stage.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "orvik/arm/basekit.h"
#include "orvik/arm/deploykit.h"
#include "orvik/arm/io.h"
#include "orvik/arm/korvane.h"
#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/recordfile.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/journalrig.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::_stage {

using basekit::Common;
using platform::Json;
namespace utils = lib::arm_utils;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The route tables and spoke subnets a forward run created, so that the revert deletes those
// and no other: {"<subscription id>": ["<table or subnet id, lower case>", ...]} in the working
// folder. Each id is recorded before its creation is sent; the file goes when no id is left.
constexpr const char* kStageRecord = "stage-record.json";

std::string spokeSubnetId(const Json& vnet) {
  return netmodel::lowerId(platform::str(platform::item(vnet, "id")) + "/subnets/" +
                           utils::SPOKE_SUBNET_NAME);
}

// Each change reads the file afresh and writes it back at once, under the run's lock of the
// working folder: what any run recorded stays recorded.
class StageRecord {
 public:
  explicit StageRecord(std::string subscription) : subscription_(std::move(subscription)) {}
  bool holds(const std::string& id) const {
    const Json ids = idsIn(RecordFile(kStageRecord).data());
    return std::find(ids.begin(), ids.end(), Json(netmodel::lowerId(id))) != ids.end();
  }
  void add(const std::string& id) {
    change([&](Json& ids) {
      if (std::find(ids.begin(), ids.end(), Json(netmodel::lowerId(id))) != ids.end()) return false;
      ids.push_back(netmodel::lowerId(id));
      return true;
    });
  }
  void drop(const std::string& id) {
    change([&](Json& ids) {
      const auto at = std::find(ids.begin(), ids.end(), Json(netmodel::lowerId(id)));
      if (at == ids.end()) return false;
      ids.erase(at);
      return true;
    });
  }

 private:
  Json idsIn(const Json& all) const {
    return all.contains(subscription_) && all[subscription_].is_array() ? all[subscription_]
                                                                        : Json::array();
  }
  // `edit` changes the subscription's ids and tells whether it changed anything.
  void change(const std::function<bool(Json&)>& edit) {
    RecordFile record(kStageRecord);
    Json ids = idsIn(record.data());
    if (!edit(ids)) return;
    if (ids.empty())
      record.data().erase(subscription_);
    else
      record.data()[subscription_] = ids;
    record.store();
  }

  std::string subscription_;
};

}  // namespace

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser(
      "Stage an Azure subscription: create the route tables of rt.json and the spoke subnets, "
      "and deploy the spoke gateways through the controller (--revert deletes the tables and "
      "subnets)",
      "orvik.stage");
  parser.positional("file_path", "", "yaml_file_path")
      .option("--ctrl_user", "Korvane Controller username")
      .flag("--revert", "revert staging")
      .flag("--tfvars_json", "Output route table in tfvars.json")
      .epilog(toolstart::exitStatusEpilog(
          "the YAML file is missing, the login is refused or a step fails"));
  const platform::cli::Args args = parser.parse(argv);
  const bool revert = args.flag("revert");
  const std::string ctrlUser = args.value("ctrl_user");
  platform::log::configure(journalrig::logging_config());
  auto& logger = platform::log::getLogger("orvik");
  toolstart::logCommandLine("orvik.stage", argv);

  // The file is checked before the password is asked for: a run that cannot start asks nothing.
  const std::string input_file = args.value("file_path");
  if (const auto fault = toolstart::yamlFileFault(input_file, toolstart::kNoYamlPositional)) {
    logger.error(*fault);
    return 1;
  }
  const Json accounts_data = Common::convert_yaml_to_json(input_file);
  configcheck::Uses uses{"orvik.stage"};
  if (!ctrlUser.empty()) uses.push_back("orvik.stage --ctrl_user");
  if (!ctrlUser.empty() && !revert) uses.push_back("orvik.stage --ctrl_user without --revert");
  configcheck::enforce(configcheck::stageLayout(), input_file, accounts_data, uses);
  std::string api_ep_url;
  if (!ctrlUser.empty()) {
    try {
      api_ep_url = Korvane::controllerUrl(
          platform::str(platform::item(accounts_data, "controller_ip")), "/v1/");
    } catch (const platform::ValueError& e) {
      logger.error(tfhead::inMessage(e.what()));
      return 1;
    }
  }

  // One run at a time keeps the working folder's stage record, and the record is read whole
  // before anything is asked or changed.
  const std::string subscription_id = env("AZURE_SUBSCRIPTION_ID").value_or("");
  toolstart::FolderLock lock;
  if (!lockRecordFolder(lock, ".", kStageRecord, true)) return orvik::core::closingStatus();
  if (!RecordFile::openBeforeChanges(kStageRecord)) return orvik::core::closingStatus();

  const auto credential = utils::get_ad_sp_credential(
      env("AZURE_TENANT_ID"), env("AZURE_CLIENT_ID"), env("AZURE_CLIENT_SECRET"));
  const Json allsubs = ArmIO::readJsonInfo("rt.json");
  if (!allsubs.is_object()) throw platform::TypeError("rt.json does not hold a map");
  StageRecord record(subscription_id);
  const auto add = [&](const std::string& id) { record.add(id); };
  const auto drop = [&](const std::string& id) { record.drop(id); };
  const auto made = [&](const std::string& id) { return record.holds(id); };
  const Json vnets = utils::get_all_vnets(subscription_id, credential);

  // Staging lifts no lock: the locks on what the run will change are read before the first
  // change (and before the password is asked for), and one that forbids it stops the run.
  const platform::azure::NetworkClient network(credential, subscription_id);
  const std::string again =
      "orvik.stage " + recordfolder::shellWord(input_file) +
      (ctrlUser.empty() ? "" : " --ctrl_user " + recordfolder::shellWord(ctrlUser)) +
      (revert ? " --revert" : "");
  utils::LockListings listings;
  const std::vector<utils::Change> changes =
      utils::stagingChanges(subscription_id, credential, allsubs, vnets, revert, made);
  std::vector<utils::Bar> bars;
  try {
    bars = utils::locksBarring(network, changes, listings);
  } catch (const platform::azure::ArmError& unlisted) {
    logger.error("**Error** " +
                 utils::unlistedLocksWords(unlisted, "staging", "nothing changed", again));
    return orvik::core::closingStatus();
  }
  if (!bars.empty()) {
    logger.error("**Error** " + utils::lockedWords(bars, "staging", "nothing changed", again));
    return orvik::core::closingStatus();
  }

  std::string ctrl_pwd;
  if (!ctrlUser.empty()) {
    ctrl_pwd = platform::sys::promptPassword("Korvane Controller Password:");
    logger.info("");
  }

  std::string CID;
  if (!ctrlUser.empty()) {
    const Json reply = Korvane::login(api_ep_url + "api", ctrlUser, ctrl_pwd).json();
    if (!reply.is_object() || !reply.contains("CID") || !reply["CID"].is_string()) {
      logger.error("Check your password");
      return 1;
    }
    CID = reply["CID"].get<std::string>();
  }

  try {
    for (const auto& [subId, rtbs] : allsubs.items()) {
      Common::logSubscription(subId);
      if (revert)
        utils::delete_route_tables(subscription_id, credential, rtbs, made, drop);
      else
        utils::create_route_tables(subscription_id, credential, rtbs, add);
    }
    for (const auto& vnet : vnets) {
      const std::string spokeId = spokeSubnetId(vnet);
      if (revert) {
        utils::delete_spoke_subnet(subscription_id, credential, vnet, made(spokeId));
        drop(spokeId);
      } else {
        utils::create_spoke_subnet(subscription_id, credential, vnet, add);
      }
    }
  } catch (const utils::LockRefusal& refused) {
    // A lock set since the reading: what was done before it is recorded.
    logger.error("**Error** " +
                 utils::lockedWords(utils::locksBarringRefused(network, refused), "staging",
                                    "the run stopped at that change, and " +
                                        std::string(kStageRecord) + " holds what it did before",
                                    again));
    return orvik::core::closingStatus();
  }
  // One deployment for the subscription, once every spoke subnet exists: it covers every VNet.
  if (!revert && !vnets.empty()) {
    if (CID.empty())
      logger.warning("**Alert** no --ctrl_user given: spoke gateways are not deployed");
    else if (!utils::_check_cred_id(subscription_id, credential))
      // The deployment passes over such a subscription without a word; say why nothing is sent.
      logger.warning("**Alert** the credential does not reach subscription " + subscription_id +
                     ": spoke gateways are not deployed");
    else
      DeployKit::deploy_spoke_gw_in_vnet(subscription_id, credential, accounts_data, api_ep_url,
                                         CID);
  }
  return orvik::core::closingStatus();
}

}  // namespace orvik::arm::_stage
