#include "orvik/_cutover_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/cutoverkit.h"
#include "orvik/korvane.h"
#include "orvik/pairkit.h"
#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/aws/service_error.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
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
// The record's mark, per VPC, that a revert from this folder began on it: set and saved before
// the revert changes anything of the VPC (its .tf cut included) or prints a step for it to do by
// hand, and kept until the VPC is done. A marked VPC is finished by the next revert, whatever
// its subnets and .tf show.
constexpr const char* kReverting = toolstart::kRevertingSection;

using toolstart::join;

// Per gateway, the advertised cidrs a switch set, and the SNAT mode it found on before it
// applied custom policies over it (absent from records of earlier versions: their revert puts
// back as recorded).
constexpr const char* kAdvertisedSet = "gw_adv_cidr_set";
constexpr const char* kSnatFound = "snat_found";
constexpr const char* kSingleIp = "single_ip";
// Per gateway where the switch applied custom policies, per spoke of it (primary and HA), what
// the switch found on that spoke: "off" or "single_ip"; "single_ip_back" once its revert turned
// the policies off (or is about to), single-IP SNAT then to be turned back on. Absent from
// records of earlier versions: their revert reads the primary only, as before.
constexpr const char* kSnatSpokes = "snat_spokes";
constexpr const char* kOff = "off";
constexpr const char* kSingleIpBack = "single_ip_back";

// Takes `gw_name` out of the record's `section`, and the section with its last entry.
void eraseGateway(Json& record, const char* section, const std::string& gw_name) {
  if (!record.contains(section) || !record[section].is_object()) return;
  record[section].erase(gw_name);
  if (record[section].empty()) record.erase(section);
}

// Why the route tables of `vpcId` are not known: the request and its answer, escaped.
std::string tablesUnread(const std::string& vpcId, const std::exception& e) {
  return "the route tables of " + vpcId + " cannot be read: " + tfhead::inMessage(e.what());
}

// The end of the ERROR of a VPC that --as_found or --as_recorded names wrongly.
constexpr const char* kMisnamedStop =
    "the run stops here and changes nothing: name a VPC that the record of this YAML file names, "
    "or leave the option out";

bool equalsTrue(const Json& value) { return SwitchTraffic::equalsTrue(value); }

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
      .flag("--rm_propagated_route", "remote propagated route to VPC attachment in tgw route table")
      .repeatedOption("--as_found",
                      "with --revert: leave VPC as it stands where its record cannot tell whether "
                      "what it would put back is wanted, and end its record",
                      "VPC")
      .repeatedOption(
          "--as_recorded",
          "with --revert: put back what the record of VPC holds, as a revert of it that "
          "began",
          "VPC")
      .epilog(toolstart::lockingToolEpilog(
          "the YAML file is missing or cannot be downloaded, or the controller login fails"));
  return parser;
}

// The first entry of `list` (null: none) that is not an address range, in printed form; the
// list itself when it is no list.
std::optional<std::string> badNetwork(const Json& list) {
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) return platform::repr(list);
  for (const auto& entry : list) {
    try {
      platform::net::IpNetwork::parse(entry.get<std::string>());
    } catch (const std::exception&) {
      return platform::repr(entry);
    }
  }
  return std::nullopt;
}

bool recordEmpty(const Json& record) {
  for (const auto& [key, section] : record.items()) {
    // Who wrote it and when, not what it holds.
    if (key == recordfolder::kWriterField || key == recordfolder::kWrittenField) continue;
    if (section.is_object() ? !section.empty() : !section.is_null()) return false;
  }
  return true;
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
  // The account's discovery.json in a forward run with import_resources; null: not read.
  Json discovery;
  // Why the walk stopped: a controller change that a VPC's switch cannot do without was refused
  // or not confirmed after the client's own tries. From then on the run changes nothing and
  // sends nothing; only the end work of the account that keeps its records in step still runs.
  std::optional<std::string> halt;
  // What the stopped walk's ERROR asks the operator to do; none: the default for a change the
  // controller did not confirm (wait for it to answer).
  std::optional<std::string> haltAdvice;
  // The stopped walk's ERROR, said as the run's last line: the account's end work may log after
  // the stop.
  std::string haltLine;
  std::size_t accountAt = 0;  // the walk's place, to name the VPCs it leaves untouched
  std::size_t regionAt = 0;

  // account
  Json account;
  std::string accountId;
  std::string target_location;
  Json revertInfo;
  // The revert's record's routes toward peerings as the switch found them (PairKit::SWITCH_SECTION).
  Json peeringAtSwitch;
  // What a revert tells of the routes toward peerings once it is done, read before its first
  // change (keepPeeringRoutes): each line, and whether it is an ERROR (an Alert under dry run).
  std::vector<std::pair<bool, std::string>> peeringLines;
  // The VPCs of the account that a live record elsewhere holds: this run leaves them.
  std::set<std::string> held;
  // What the run's own record reads for the account's VPCs: those it is done for (finished, held)
  // and those it is kept for (untold, between) are left as they are.
  toolstart::OwnReading reading;
  // The account's record as the run found it (after the download), and the cloud's check of a
  // record's content.
  std::optional<std::string> recordFound;
  toolstart::RecordLive recordLive;
  // The one test, asked of the account's VPCs.
  std::optional<toolstart::SwitchTest> switchTest;
  // The VPCs a revert is told to leave as found, or to finish as recorded (--as_found,
  // --as_recorded).
  std::set<std::string> asFound, asRecorded;
  // Of the account's VPCs whose record reads reverted: those it cannot tell ("cannot tell": what
  // its undo would change now beyond the subnets), and those whose undo would change nothing.
  std::map<std::string, std::vector<std::string>> untold;
  std::set<std::string> unchanged;
  // The run's last lines: an ERROR for each VPC it leaves because its record cannot tell, every
  // account's, with its two ways.
  std::vector<std::string> cannotTell;
  // The VPCs --as_found left as found in this account, with the region and gateway their part of
  // the record is kept under until the account's end.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> foundLeft;
  std::string revertCommand;  // this file's revert, as the advice prints it
  // region
  Json* regionObj = nullptr;
  std::string region;
  std::shared_ptr<platform::aws::Client> ec2_client;
  Json tgwInRegion;
  Json managedTgw;
  std::string regionAlias;
  VpcMap vpcsInRegionObj;

  std::string apiUrl() const { return api_ep_url + "api"; }
  // The discovery of this file, as the advice prints it.
  std::string discoveryCommand() const {
    return "orvik.survey_run " + toolstart::yamlOption(input_file);
  }
  std::optional<std::string> tgwId() const {
    if (tgwInRegion.is_null()) return std::nullopt;
    return str(tgwInRegion);
  }
  std::string vpcKey(const std::string& vpcId) const { return keyIn(region, vpcId); }
  // The revert that brings the state bucket's copy of the record down, where the file names a
  // bucket and this run did not bring it down ("" else).
  std::string bucketRevert() const {
    if (!Aws::bucketNamed(accounts_data) || args.flag("s3download")) return "";
    return std::string(kCommand) + " " + toolstart::yamlOption(input_file) +
           " --revert --s3download" + (args.flag("s3backup") ? " --s3backup" : "");
  }
  std::string keyIn(const std::string& in, const std::string& vpcId) const {
    return accountId + "-" + in + "-" + vpcId;
  }
  // The region the account's entry lists `vpcId` in, "" for none.
  std::string regionOf(const std::string& vpcId) const {
    const Json regions = account.value("regions", Json());
    for (Json r : regions.is_array() ? regions : Json::array())
      if (r.is_object() && Common::getVpcsInRegion(r).contains(vpcId))
        return str(r.value("region", Json("")));
    return "";
  }
  bool marked(const Json& record, const std::string& key) const {
    const Json reverting = record.is_object() ? record.value(kReverting, Json()) : Json();
    return reverting.is_object() && reverting.contains(key);
  }
  bool gatewayKnown(const std::string& gw_name) const {
    return spoke_gw_adv_cidr && spoke_gw_adv_cidr->is_object() &&
           spoke_gw_adv_cidr->contains(gw_name);
  }

  // "revert.json" follows every change: a forward run saves it after each change of a VPC (and
  // only once it holds something, so a run that changed nothing leaves no record to block the
  // next one); a revert saves what is left after each VPC.
  void saveRevertInfo() const {
    if (revert || !recordEmpty(revertInfo)) Terraform::storeRevertInfo(revertInfo);
  }

  void walk();
  void walkAccount(Json& account);
  void walkRegion(Json& regionObj, const Json& creds, const Json& accYaml);
  void endAccount(const Json& creds);
  // Before a revert's first change: the routes toward peerings that stood at this file's switch
  // (as its record's section tells them) and are gone, this file's by the reading, are kept as
  // this file's peering-route record, whose revert puts them back; the rest (as discovery saw
  // them) are given their ways by hand; those another record or migration holds, as theirs.
  // False (an ERROR) where the way by hand cannot be written: nothing is changed.
  bool keepPeeringRoutes(const Json& record, const Json& creds);
  // After the revert: what keepPeeringRoutes found, told.
  void tellPeeringRoutes() const;
  // Before a forward starts a trial with no switch record here: this file's peering-route record
  // here, which no switch record beside it proves of any trial, would read as the new trial's
  // step once the switch writes its record beside it. Where it holds no route of this file's
  // still gone (every one stands, or is another migration's step), it is set aside; else the
  // forward leaves the account (an ERROR naming its revert first). False: leave the account.
  bool settlePeeringRecord(const Json& creds);
  // The revert with no switch record of its own: an ERROR naming the routes this file's
  // peering-route record (wherever it is) keeps that are still gone, with the way to its revert,
  // and the routes of a file of an untold step that are still gone; false where there are none.
  bool tellKeptRoutes(const Json& creds) const;
  // This file's peering-route record wherever a run of this file looks: here, in a copy of the
  // account folder or of its record folder beside (the search the peering-route tool's revert
  // makes), else in the state bucket.
  struct OwnPeering {
    enum class At { None, Here, Beside, Bucket } at = At::None;
    std::string path;  // the record here, the copy beside, or the bucket's copy's source
    std::string move;  // beside: the move after which the peering-route revert uses it, or ""
    Json record;       // its routes; copies beside merged, each route once
    std::set<std::string> paths;  // every copy of it found: none of them is another run's
    std::string fault;            // why it cannot be read
    std::string bucketFault;      // why the state bucket could not be asked
    std::string searchFault;      // why the search for copies elsewhere could not decide
    // Copies of an earlier trial (toolstart::PeeringTrial): never this run's step, each named
    // stale with its rm (the bucket's, its source, with no command).
    std::vector<std::string> earlier;
    std::string bucketEarlier;
    // The record is of this trial (toolstart::PeeringTrial::Current): its routes are this
    // file's step wherever no other file's record holds them. `copies`: beside, each copy whose
    // routes `record` holds.
    bool proven = false;
    std::vector<std::string> copies;
  };
  // `live`: the switch record the run uses (null: none), whose trial tells which copies are of
  // this trial and which of an earlier one.
  OwnPeering ownPeering(const Json& live) const;
  // The Alert naming an earlier trial's copy of this file's peering-route record.
  void tellEarlierCopies(const OwnPeering& mine) const;
  // Where what `mine` would still put back is all another migration's step: the record here set
  // aside, each copy beside named stale with its rm, the state bucket's copy named.
  void tellOthersStepsOnly(const OwnPeering& mine) const;
  // The peering-route revert, as this run's options keep the records.
  std::string peeringRevert() const {
    return "orvik.purge_link_paths --revert " + toolstart::yamlOption(input_file) +
           (args.flag("s3backup") ? " --s3backup" : "");
  }
  // The lines that name the file of an untold step (PairKit::UNTOLD_FILE): its head, and the
  // words of the ERROR after what it lists, for the far sides `far` ("<vpc> (account <id>), the
  // far side of <peering>").
  std::vector<std::string> untoldHead(const std::vector<std::string>& far) const;
  std::string untoldWays(const std::string& path) const;
  // The VPCs of the account entry, sorted, each once.
  std::vector<std::string> accountVpcs() const;
  bool checkVpc(const std::string& vpcId, const Json& vpcYaml, std::string& gw_name) const;
  bool discovered(const std::string& vpcId) const;
  void switchVpc(const platform::aws::Vpc& vpc, Json& vpcYaml);
  void stopWalk(std::vector<std::string> untouched);
  // A subnet move not made, as its ERROR names it.
  struct UnmovedText {
    std::string text;   // "<subnet> of <vpc> is not moved to <table>: AWS refused ... (...)"
    std::string grant;  // what lets a refusal for a missing permission through; "" otherwise
    bool answered;      // AWS answered (a refusal), rather than leaving the move unconfirmed
  };
  UnmovedText unmovedText(const std::string& vpcId, const Aws::Unmoved& unmoved, bool back) const;
  // The Alert of a side of a VPC's peerings the switch could not read before its first change
  // (an "unread" member of PairKit::SWITCH_SECTION), with what lets its reads through ("" for
  // an answer that was no refusal) and the way to a record that keeps its routes.
  std::string unreadAtSwitch(const Json& side, const std::string& grant) const;
  // AWS's refusal as an ERROR names it: "AWS refused <operation> (<code>: <message>)".
  static std::string refusedWords(const platform::aws::ServiceError& refusal);
  // The role the region's TGW requests go with: the transit gateway owner's where the file names
  // one, else the account's.
  std::string tgwRole() const {
    return Common::getDiyRoleArn(*regionObj, accounts_data).value_or(Common::get_role_arn(account));
  }
  void revertVpc(const platform::aws::Vpc& vpc, Json& vpcYaml);
  std::string gatewayName(const std::string& vpcId, const Json& vpcYaml) const {
    return gatewayIn(vpcsInRegionObj, region, vpcId, vpcYaml);
  }
  static std::string gatewayIn(const VpcMap& vpcs, const std::string& in, const std::string& vpcId,
                               const Json& vpcYaml);
  void judgeUntold(const Json& record, const std::vector<std::string>& vpcs, const Json& accYaml);
  void markRecord(Json& record, const std::string& vpcId) const;
  void refuseAsFound(const std::string& vpcId, const std::string& why,
                     const std::string& does = "") const;
  static std::string standsWhy(const recordfolder::SwitchNow& standing);
  std::string standsWay(const std::string& vpcId, const recordfolder::SwitchNow& standing) const;
  bool advertise(const std::string& gw_name, res::NetRangeCard& range, const Json& vpcYaml,
                 const std::string& vpcId);
  void pause(const Json& vpcYaml) const;
  void removeTgwRoutes(const platform::aws::Vpc& vpc);
  bool restoreTgwRoutes(const platform::aws::Vpc& vpc);
  void tellOtherTables(const std::string& vpcId, const toolstart::VpcNow& now, bool asked) const;
  void tellOtherAssociations(const std::string& vpcId, const toolstart::VpcNow& now,
                             const std::optional<std::string>& gw_name) const;
  void leaveAsFound(const std::string& vpcId, const std::string& fname,
                    const std::optional<std::string>& gw_name, bool finished);
  void dropUndoSteps(const std::string& vpcId, const std::optional<std::string>& gw_name);
  bool revertAdvertisementAndSnat(const std::string& gw_name, bool asRecorded);
  bool revertSpokesSnat(const std::string& gw_name, bool asRecorded);
  void forgetVpc(const std::string& vpcId, const std::optional<std::string>& gw_name,
                 const std::string& in);
  void dropUnusableFileEntries();
};

void Run::walk() {
  // Each association block a switch appends to a VPC's file is recorded first: the revert
  // takes out those very bytes and nothing else. Each move that took is recorded too: a revert
  // then knows whether the switch ever stood.
  struct Clear {
    ~Clear() {
      Terraform::RecordBlock = nullptr;
      Aws::RecordMove = nullptr;
    }
  } clear;
  if (!revert) {
    Terraform::RecordBlock = [this](const std::string& fname, const std::string& lineEnd,
                                    const std::string& block) {
      if (!lineEnd.empty()) revertInfo["vpcid-tf-line-end"][fname] = lineEnd;
      revertInfo["vpcid-tf-blocks"][fname].push_back(block);
      saveRevertInfo();
    };
    Aws::RecordMove = [this](const std::string& vpcId, const std::string& what,
                             const std::string& table, const std::string& association) {
      Json& made = revertInfo[toolstart::kMovedSection][vpcKey(vpcId)];
      made[what] = table;
      if (!association.empty()) made[association] = what;
      saveRevertInfo();
    };
  }
  // A VPC an option names that the file does not list (a typo, another file's VPC) stops the
  // run before its first change: the operator meant another VPC, and what this run would do to
  // the file's other VPCs is not what was asked.
  bool misnamed = false;
  for (const auto* named : {&asFound, &asRecorded}) {
    for (const auto& vpcId : *named) {
      bool listed = false;
      for (const auto& acc : item(accounts_data, "account_info")) {
        const Json regions = acc.is_object() ? acc.value("regions", Json()) : Json();
        for (Json r : regions.is_array() ? regions : Json::array())
          listed = listed || (r.is_object() && Common::getVpcsInRegion(r).contains(vpcId));
      }
      if (listed) continue;
      misnamed = true;
      logger->error(
          "**Error** " + std::string(named == &asFound ? "--as_found " : "--as_recorded ") +
          recordfolder::shown(vpcId) + ": the YAML file lists no such VPC; " + kMisnamedStop);
    }
  }
  if (misnamed) return;
  Json& accounts = item(accounts_data, "account_info");
  for (accountAt = 0; accountAt < accounts.size() && !halt; ++accountAt) {
    walkAccount(accounts[accountAt]);
  }
  for (const auto& line : cannotTell) logger->error(line);
  if (!haltLine.empty()) logger->error(haltLine);
}

void Run::walkAccount(Json& acc) {
  account = acc;
  held.clear();
  peeringAtSwitch = Json();
  peeringLines.clear();
  reading = {};
  untold.clear();
  unchanged.clear();
  foundLeft.clear();
  Common::logAccountHeader(account);
  accountId = str(item(account, "account_id"));
  if (!Common::isSafePathPart(accountId)) {
    logger->error("**Error** account_id " + platform::repr(Json(accountId)) +
                  " cannot name a folder, account skipped");
    return;
  }
  const std::string role_arn = Common::get_role_arn(account);
  Json creds;
  try {
    creds = Common::get_temp_creds_for_account(role_arn);
  } catch (const std::exception&) {
    // The reason is already logged; the other accounts still run.
    logger->error("**Error** the role of account " + accountId +
                  " cannot be assumed, account skipped");
    return;
  }
  target_location = target_folder + "/" + accountId;
  const Json tag = Common::getTmpFolderId(accounts_data, input_file);
  if (item(item(accounts_data, "terraform"), "tmp_folder_id") == "VPC_ID" &&
      !Common::isSafePathPart(str(tag))) {
    logger->error("**Error** vpc_id " + platform::repr(tag) +
                  " cannot name the temporary folder (tmp_folder_id: VPC_ID), account " +
                  accountId + " skipped");
    return;
  }
  Common::setupTargetFolder(accounts_data, input_file, target_location);
  Terraform::setupAccountPath();
  // The folder of this file's records, locked for the account's work; the state bucket's copy
  // comes down under the lock, before the folder is decided again.
  // Both ways take one folder: the record a forward finds there is the one the revert undoes
  // (an earlier version's folder holding a record that names no VPC is chosen by its discovery).
  toolstart::RecordFolderRun folderRun = toolstart::accountRecordRun(
      input_file, accountId, target_location, {"revert.json", "discovery.json"}, !dryRun);
  folderRun.guards = {{"revert.json", "orvik.cutover_run --revert --yaml_file"}};
  // A folder new to this file holds no discovery, which the switch names its blocks after.
  if (!revert && platform::truthy(YAML.value("import_resources", Json())))
    folderRun.fresh = "run its discovery (" + discoveryCommand() + ")";
  const toolstart::SwitchTest& test = switchTest.emplace(account, creds, accounts_data);
  recordLive = test.copies();
  // The revert a way prints keeps the records where this run keeps them: in step with the state
  // bucket (--s3backup), and read from it (--s3download).
  std::string revertHere = std::string(kCommand) + " --revert " + toolstart::yamlOption(input_file);
  if (args.flag("s3backup")) revertHere += " --s3backup";
  revertCommand = args.flag("s3download") ? revertHere + " --s3download" : revertHere;
  // Where the bucket's copy comes down in place of a stale one here, the VPC files here still
  // hold that stale copy's switch: taken out with its entries, as the revert of the copy that
  // comes down finds them then.
  // A file only the stale copy names is mended too, unless its migration is finished: the
  // switch stays in its file then, as in the cloud.
  auto mend = [this, &test](const Json& stale, const Json& live) {
    const Json sizes = stale.value("vpcid-tf-size", Json::object());
    const Json liveSizes = live.value("vpcid-tf-size", Json::object());
    if (!sizes.is_object() || !liveSizes.is_object()) return;
    std::set<std::string> done;
    try {
      for (const auto& [vpc, seen] : test.states(
               stale, recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", stale), {},
               0))
        if (seen.state == recordfolder::SwitchState::Finished) done.insert(vpc);
    } catch (const std::exception&) {
      // what the cloud cannot tell is mended as the copy that comes down finds it
    }
    for (const auto& [fname, size] : sizes.items()) {
      const auto vpc = recordfolder::vpcIdIn(fname);
      if (!Common::isSafePathPart(fname) || !fname.starts_with("aws-") || !fname.ends_with(".tf") ||
          (!liveSizes.contains(fname) && vpc && done.contains(*vpc)))
        continue;
      try {
        Terraform::revertFile(fname, stale, revertCommand);
      } catch (const std::exception& e) {
        logger->error("  **Error** " + recordfolder::shown(fname) +
                      " is not taken out of the switch of the copy kept aside: " +
                      tfhead::inMessage(e.what()));
      }
    }
  };
  // A peering-route record that comes down beside this switch's is this file's: the revert
  // names it with its revert while a route of it is gone (keepPeeringRoutes).
  if (args.flag("s3download"))
    toolstart::downloadUnderLock(folderRun, accounts_data, recordLive, revertHere, dryRun, mend);
  toolstart::AccountLocks lock;
  recordfolder::Decision decided;
  if (!toolstart::takeRecordFolder(accounts_data, folderRun, lock, &decided)) return;
  Terraform::removeStaleTemporaries();
  Json accYaml = YAML;
  Common::readAccountOption(account, accYaml);
  const std::string self = toolstart::yamlIdentity(input_file);
  const std::string recordPath = Terraform::tmpPath() + "/revert.json";
  // What the bucket's copy is compared with at the end: only this copy is this run's to replace.
  recordFound = toolstart::recordBytes(recordPath);

  // A folder that files share (tmp_folder_id other than YAML_ID) may hold another file's
  // record: the record names the file whose switch wrote it, and one of an earlier version
  // (no such name) is another file's where it names only VPCs this file does not, and no
  // file's but one that names them all where it names some of both (the account is left
  // alone). Another file's record is never used, written over or removed: its live VPCs are
  // held back as a record elsewhere.
  // With import_resources the switch names its blocks after the discovery in its folder: a
  // folder of the file's own that holds none needs the discovery run first.
  auto prepareOwnFolder = [&]() -> std::string {
    if (!platform::truthy(YAML.value("import_resources", Json()))) return "";
    const std::string own = toolstart::folderOfItsOwn(accounts_data, folderRun);
    std::error_code ec;
    if (!own.empty() && fs::exists(fs::symlink_status(own + "/discovery.json", ec))) return "";
    return "run its discovery (" + discoveryCommand() + ")";
  };
  const std::string guard = "orvik.cutover_run --revert --yaml_file";
  std::optional<std::string> holder;  // the file whose record the folder holds, not this one
  auto whose = [&](const Json& content) {
    const recordfolder::RecordWriter writer = toolstart::folderRecordWriter(
        recordfolder::Cloud::Aws, accounts_data, input_file, accountId, "revert.json", recordPath,
        content, guard, decided.elsewhere, !revert, revert ? "" : prepareOwnFolder());
    if (writer.kind == recordfolder::RecordWriter::Kind::Other) holder = writer.yaml;
    return writer.kind != recordfolder::RecordWriter::Kind::Untold &&
           writer.kind != recordfolder::RecordWriter::Kind::Partly;
  };
  // The one reading of this file's own record: what it leaves is said, and the walk leaves it.
  const std::string cleanupCommand = "orvik.cleanup " + toolstart::yamlOption(input_file);
  // What the file's clean-up would still do for a VPC whose originals are gone: a NAT gateway or
  // an attachment of its resources that stands, the controller's attachment it detaches.
  auto cleanupLeft = [this, creds](const std::string& vpcId) {
    std::vector<std::string> left;
    const Json section = accounts_data.value("cleanup", Json());
    const Json resources = section.is_object() ? section.value("resources", Json()) : Json();
    auto wants = [&](const std::string& kind) {
      return resources.is_array() &&
             std::find(resources.begin(), resources.end(), Json(kind)) != resources.end();
    };
    for (Json r : item(account, "regions")) {
      if (!Common::getVpcsInRegion(r).contains(vpcId)) continue;
      auto client = Common::get_ec2_resource_handler(str(item(r, "region")), creds).client;
      const Json byVpc = Json::array({{{"Name", "vpc-id"}, {"Values", {vpcId}}}});
      if (wants("NAT"))
        for (const auto& nat : client->call("DescribeNatGateways", {{"Filter", byVpc}})
                                   .value("NatGateways", Json::array()))
          if (nat.value("State", "") != "deleting" && nat.value("State", "") != "deleted")
            left.push_back("NAT gateway " + tfhead::inMessage(str(item(nat, "NatGatewayId"))));
      const Json tgw = Common::getTgwInGivenRegion(r, accounts_data, item(account, "account_id"));
      if (wants("TGW_ATTACHMENT") && !tgw.is_null()) {
        Json filters = byVpc;
        filters.push_back({{"Name", "state"}, {"Values", {"available"}}});
        filters.push_back({{"Name", "transit-gateway-id"}, {"Values", {str(tgw)}}});
        for (const auto& att :
             client->call("DescribeTransitGatewayVpcAttachments", {{"Filters", filters}})
                 .value("TransitGatewayVpcAttachments", Json::array()))
          left.push_back("TGW attachment " +
                         tfhead::inMessage(str(item(att, "TransitGatewayAttachmentId"))));
      }
      break;
    }
    const Json managed = Common::getManagedTgwFlag(account);
    if (managed.is_boolean() && managed.get<bool>() &&
        !Korvane::list_tgw_name({.api_endpoint_url = apiUrl(), .CID = CID, .vpc_id = vpcId})
             .empty())
      left.push_back("its attachment to the controller's transit gateway");
    return left;
  };
  // The one reading of the record, then of its VPCs that read reverted, whether it can tell.
  // A revert marks a VPC before it asks for a step by hand.
  auto readOwn = [&](Json& own, const std::vector<std::string>& ours) {
    reading = toolstart::readOwnRecord(
        test, own, recordPath, ours, decided, "account " + accountId, cleanupCommand,
        toolstart::cleanupFirst(accounts_data, input_file), cleanupLeft,
        revert ? std::function<void(const std::string&)>(
                     [&](const std::string& vpcId) { markRecord(own, vpcId); })
               : nullptr);
    judgeUntold(own, ours, accYaml);
  };
  toolstart::RecordSplit split;
  if (!revert && Terraform::isRevertInfoExist()) {
    Json content;
    try {
      content = toolstart::readRecordFile(recordPath);
      split = toolstart::splitRecord(accounts_data, input_file, accountId, "revert.json", content);
    } catch (const std::exception&) {
      // Whose it is cannot be told: it is this folder's record, to revert first.
    }
    if (!content.is_null() && !whose(content)) return;
    if (!holder && !split.theirs.empty()) {
      toolstart::refuseForeignRecord(recordPath, split, input_file, accountId,
                                     "orvik.cutover_run --revert", prepareOwnFolder());
      return;
    }
    if (!holder && !content.is_null() && !split.ours.empty()) readOwn(content, split.ours);
    if (!holder && reading.aside) {
      // Nothing of it left to undo: no later run is held by it, nor by its bucket copy.
      if (!toolstart::setRecordAside(recordPath, dryRun)) return;
      if (!dryRun) {
        toolstart::dropBucketRecord(
            accounts_data, target_location, res::Globals::getRelativeTmpPath() + "/revert.json",
            recordFound,
            toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json", Json()),
            recordLive, revertCommand);
        recordFound.reset();
      }
    } else if (!holder) {
      // Each VPC it is kept for (untold, between) is named with its way out already. Where each
      // is one whose record cannot tell, its ways are reverts, which also end a VPC whose undo
      // would change nothing: the run says that one thing.
      const bool waysEnd =
          std::all_of(reading.kept.begin(), reading.kept.end(),
                      [&](const std::string& vpc) { return untold.contains(vpc); });
      const std::size_t said =
          reading.done.size() + reading.kept.size() + (waysEnd ? unchanged.size() : 0);
      if (reading.kept.empty() || said < split.ours.size())
        logger->error("**Error** revert.json found for account " + accountId + " in " +
                      recordfolder::shown(Terraform::tmpPath()) + ", the record of " +
                      recordfolder::shown(self) + ". Please revert first (" + revertCommand +
                      ") before rerunning orvik.cutover_run for this account.");
      return;
    }
  }
  // The record read here is the one the revert works from: one that cannot be read is kept.
  Json record;
  if (revert && Terraform::isRevertInfoExist()) {
    try {
      record = toolstart::readRecordFile(recordPath);
      if (!whose(record)) return;
      if (holder) {
        record = Json();
      } else {
        const toolstart::RecordNames names = toolstart::revertRecordNames(
            recordfolder::Cloud::Aws, record, recordPath, "account " + accountId);
        if (names == toolstart::RecordNames::NoNetwork) return;
        // Nothing in it: the walk finds nothing recorded and the end removes it.
        if (names == toolstart::RecordNames::Nothing) record = Terraform::defaultRevertInfo();
        Terraform::checkRevertInfo(record);
      }
    } catch (const Terraform::DamagedSpokes& e) {
      // Nothing is sent before the whole record is read: a name the switch never writes there
      // (another gateway's, an edit's) is no gateway this record may change.
      // Names from the record, escaped so that none reads as the command the line gives.
      const std::string gw = tfhead::inMessage(e.gateway);
      const std::string ha = tfhead::inMessage(SwitchTraffic::haSpokeName(e.gateway));
      const std::string key = tfhead::inMessage(platform::repr(Json(e.gateway)));
      logger->error("**Error** " + recordfolder::shown(recordPath) + ": its entry ['" +
                    kSnatSpokes + "'][" + key + "] " + e.what() +
                    ", so it is not as the switch wrote it; nothing reverted for account " +
                    accountId + ", the file is kept. Mend the entry as the switch wrote it (" + gw +
                    " and, where it has one, " + ha +
                    ", each with what the switch found on it: \"single_ip\" or \"off\"), or put "
                    "back by hand the SNAT of " +
                    gw + " and " + ha + " as it was before the switch and take " + key +
                    " out of \"snat\", \"snat_found\" and \"snat_spokes\"; then revert again (" +
                    revertCommand + ").");
      return;
    } catch (const std::exception& e) {
      logger->error("**Error** revert.json of account " + accountId + " cannot be read (" +
                    tfhead::inMessage(e.what()) +
                    "), nothing reverted for this account; the file is kept.");
      return;
    }
  }
  if (revert) {
    // What --as_found and --as_recorded name must be a VPC of this file's record; one named
    // --as_recorded is marked before anything else of it, and is then finished as marked.
    const std::vector<std::string> named =
        holder ? std::vector<std::string>()
               : recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", record);
    // Every name is checked before the first mark: one that no record names stops the run.
    bool misnamed = false;
    for (const auto* option : {&asFound, &asRecorded}) {
      for (const auto& vpcId : *option) {
        if (regionOf(vpcId).empty() || std::binary_search(named.begin(), named.end(), vpcId))
          continue;
        misnamed = true;
        logger->error("**Error** " +
                      std::string(option == &asFound ? "--as_found " : "--as_recorded ") +
                      recordfolder::shown(vpcId) + ": no record of this YAML file for account " +
                      accountId + " names it; " + kMisnamedStop);
      }
    }
    if (misnamed) {
      // Its ERROR said why; no later account is walked either.
      halt = "";
      if (record.is_null()) toolstart::leaveUnmade(lock);  // nothing of it to keep a folder for
      return;
    }
    for (const auto& vpcId : asRecorded)
      if (!regionOf(vpcId).empty()) markRecord(record, vpcId);
    if (!record.is_null() && !holder) {
      split = toolstart::splitRecord(accounts_data, input_file, accountId, "revert.json", record);
      if (!split.ours.empty()) readOwn(record, split.ours);
    }
  }
  // A record elsewhere that would still undo a switch of a VPC of this file holds that VPC back;
  // the other VPCs go on.
  recordfolder::HoldRun holdRun{
      toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json", record),
      !dryRun,
      revert,
      "orvik.cutover_run --yaml_file",
      self,
      "account " + accountId};
  // A copy offered for use says first what else it would put back: it may be older than the
  // switch that stands.
  holdRun.beyond = [](const recordfolder::Elsewhere& e, const std::vector<std::string>& vpcs) {
    std::string items;
    for (const auto& item :
         toolstart::undoSteps(recordfolder::readRecord(e.path), {vpcs.begin(), vpcs.end()}))
      items += (items.empty() ? "" : ", ") + item;
    return items;
  };
  holdRun.beside = [this, &creds](const recordfolder::Elsewhere& e) {
    return PairKit::besideSwitchCopy(e, accounts_data, account, target_location, creds,
                                     Common::get_role_arn(account));
  };
  const recordfolder::LiveNetworks live = test.elsewhere();
  std::vector<std::string> mayBeOwn;
  held = toolstart::heldBack(decided, holdRun, live, &mayBeOwn);
  // Not held back, and with no record of this file: what the cloud shows of them decides.
  std::vector<std::string> free;
  std::copy_if(holdRun.networks.begin(), holdRun.networks.end(), std::back_inserter(free),
               [&](const std::string& vpc) { return !held.contains(vpc); });
  if (!revert && holder) {
    // This file's switch would need a record of its own beside that file's.
    if (!free.empty())
      toolstart::refuseHeldFolder(recordPath, *holder, free, "account " + accountId,
                                  prepareOwnFolder());
    return;
  }
  if (!revert && !dryRun && !mayBeOwn.empty()) {
    logger->error(toolstart::secondRecordRefused("account " + accountId, mayBeOwn.front()));
    toolstart::leaveUnmade(lock);
    return;
  }
  // A record of this file that no run of it uses where it lies is named, never passed over.
  const bool stray =
      revert && toolstart::reportStrayRecords(recordfolder::Cloud::Aws, accounts_data, input_file,
                                              target_folder, accountId,
                                              record.is_null() ? "" : recordPath, dryRun, live);
  if (!toolstart::goesOn(lock, holdRun, held, !record.is_null())) return;
  if (revert && (record.is_null() || (split.ours.empty() && !split.theirs.empty()))) {
    // Switched with no record this run found: never "nothing to revert".
    std::vector<std::string> switched;
    if (record.is_null() && !stray && !free.empty()) {
      try {
        switched = test(Json(), free);
      } catch (const std::exception& e) {
        logger->error("**Error** whether " + join(Json(free), ", ") +
                      " are switched cannot be told (" + tfhead::inMessage(e.what()) +
                      "), and no record of this YAML file was found for account " + accountId +
                      ". Run this revert again once the account answers.");
        return;
      }
    }
    if (!switched.empty() && dryRun && args.flag("s3download") &&
        toolstart::revertFromBucket(accounts_data, target_location,
                                    res::Globals::getRelativeTmpPath() + "/revert.json", switched,
                                    {}, "account " + accountId, revertCommand, dryRun, true)
                .is == toolstart::BucketUndo::Is::Undoes) {
      // Said as what the run without --dry_run does.
    } else if (!switched.empty()) {
      toolstart::reportUnrecordedSwitch(recordfolder::Cloud::Aws, target_location, switched,
                                        input_file, "account " + accountId, dryRun, bucketRevert());
    } else if (!held.empty()) {
      // Each record that holds a VPC back is named with its way out already.
    } else if (holder) {
      logger->warning("**Alert** " + recordfolder::shown(recordPath) + " is the record of " +
                      recordfolder::shown(*holder) +
                      ", whose switch wrote it: left as it is; nothing to revert for account " +
                      accountId + ".");
    } else if (record.is_null() && !stray && tellKeptRoutes(creds)) {
      // The routes it keeps are this file's road still: named with their revert.
    } else if (record.is_null() && !stray) {
      logger->warning("**Alert** revert.json NOT found for account " + accountId +
                      ", nothing to revert for this account (no record below " +
                      recordfolder::shown(target_location) +
                      " would undo a change of a VPC of this YAML file).");
    } else if (!record.is_null()) {
      // Where no record is here, the stray record of this file was named instead.
      logger->warning("**Alert** " + recordfolder::shown(recordPath) + " names only " +
                      join(Json(split.theirs), ", ") +
                      ", which this YAML file does not name: another file's record, left as it "
                      "is; nothing to revert for account " +
                      accountId + ".");
    }
    if (record.is_null()) toolstart::leaveUnmade(lock);  // nothing of it to keep a folder for
    return;
  }
  // The association blocks of a forward run take their names from discovery.json: one that is
  // missing or cannot be read stops the account before its first change, not half way through a
  // VPC. Without import_resources the switch writes no block and reads no discovery.json.
  discovery = Json();
  if (!revert && platform::truthy(YAML.value("import_resources", Json()))) {
    const std::string path = Terraform::tmpPath() + "/discovery.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
      std::vector<std::string> vpcs;
      const Json regions = account.value("regions", Json());
      for (const auto& r : regions.is_array() ? regions : Json::array()) {
        const Json list = r.is_object() ? r.value("vpcs", Json()) : Json();
        for (const auto& v : list.is_array() ? list : Json::array()) {
          if (v.is_object() && v.contains("vpc_id")) vpcs.push_back(str(v["vpc_id"]));
        }
      }
      logger->error("**Error** " + recordfolder::shown(path) + " NOT found for account " +
                    accountId + " (" + join(Json(vpcs), ", ") +
                    "): the switch names its association blocks after it. Run its "
                    "discovery first (" +
                    discoveryCommand() + "); nothing switched for this account.");
      return;
    }
    try {
      discovery = Terraform::readDiscoveryInfo();
    } catch (const std::exception& e) {
      logger->error("**Error** discovery.json of account " + accountId + " cannot be read (" +
                    tfhead::inMessage(e.what()) +
                    "), nothing switched for this account; the file is kept.");
      return;
    }
  }
  if (revert && !keepPeeringRoutes(record, creds)) return;
  if (!revert && record.is_null() && !settlePeeringRecord(creds)) return;
  if (!spoke_gw_adv_cidr) {
    spoke_gw_adv_cidr = Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = apiUrl(), .CID = CID});
  }
  revertInfo = Terraform::defaultRevertInfo();
  // The account folder's import script goes only where this file's run wrote it.
  const bool ownScript = Terraform::takeAccountScript();
  Terraform::deleteSubnetAssociationTf();
  if (revert) {
    revertInfo = std::move(record);
    dropUnusableFileEntries();
  } else {
    if (!ownScript) Terraform::deleteTmpSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    // Of two records holding one switch, the later is the live one: the record says when.
    revertInfo[recordfolder::kWrittenField] = recordfolder::writtenNow();
    // A folder files share has no owner: the record names the file whose switch wrote it.
    if (toolstart::sharesRecordFolder(accounts_data)) revertInfo[recordfolder::kWriterField] = self;
  }

  Json& regions = item(account, "regions");
  for (regionAt = 0; regionAt < regions.size() && !halt; ++regionAt) {
    walkRegion(regions[regionAt], creds, accYaml);
  }
  endAccount(creds);
}

void Run::walkRegion(Json& regionEntry, const Json& creds, const Json& accYaml) {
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
    std::set<std::string> seen;
    platform::aws::Ec2Resource ec2(*ec2_client);
    std::vector<platform::aws::Vpc> selected;
    try {
      for (const auto& vpc : ec2.vpcs().all()) {
        if (vpcsInRegionObj.contains(vpc.id())) selected.push_back(vpc);
      }
    } catch (const std::exception& e) {
      // Nothing of the region is read, so nothing of it changes; the walk goes on.
      selected.clear();
      std::vector<std::string> listed;
      for (const auto& [vpcId, entry] : vpcsInRegionObj.entries()) {
        listed.push_back(vpcId);
        seen.insert(vpcId);
      }
      logger->error("**Error** the VPCs of account " + accountId + " in " + region +
                    " cannot be listed: " + tfhead::inMessage(e.what()) + "; " +
                    recordfolder::networkList(listed) +
                    (listed.size() == 1 ? " left as it is" : " left as they are"));
    }
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const platform::aws::Vpc& vpc = selected[i];
      seen.insert(vpc.id());
      Common::logVpcHeader(vpc.data());
      if (held.contains(vpc.id())) {
        logger->info("  " + vpc.id() + " left as it is: a record elsewhere holds it");
        continue;
      }
      if (reading.done.contains(vpc.id()) || reading.kept.contains(vpc.id())) {
        const auto read = reading.states.find(vpc.id());
        const std::string why =
            read == reading.states.end()
                ? std::string("the cloud's answer cannot tell its state")
                : std::string("its record reads ") + recordfolder::stateName(read->second.state);
        logger->info("  " + vpc.id() + " left as it is: " + why);
        if (asFound.contains(vpc.id()) && !untold.contains(vpc.id()))
          refuseAsFound(vpc.id(), why, "takes it as its record reads");
        continue;
      }
      Json vpcYaml = accYaml;
      Common::readVpcOption(vpcsInRegionObj, vpc.id(), vpcYaml);
      if (revert) {
        revertVpc(vpc, vpcYaml);
      } else {
        switchVpc(vpc, vpcYaml);
      }
      if (halt) {
        std::vector<std::string> untouched;
        for (std::size_t j = i + 1; j < selected.size(); ++j) {
          untouched.push_back(selected[j].id());
          seen.insert(selected[j].id());
        }
        stopWalk(std::move(untouched));
        break;
      }
    }
    for (const auto& [vpcId, entry] : vpcsInRegionObj.entries()) {
      if (seen.count(vpcId)) continue;
      logger->error("**Error** " + vpcId + " not found in account " + accountId + " in " + region +
                    ", VPC skipped");
    }
  }
  saveRevertInfo();
}

// The one ERROR of a stopped walk: why, and every VPC that the rest of the walk would have
// reached: those after the stopped one in its region, then the VPCs that the later regions and
// accounts list (the walk does not look them up any more).
void Run::stopWalk(std::vector<std::string> untouched) {
  const Json& accounts = item(accounts_data, "account_info");
  for (std::size_t a = accountAt; a < accounts.size(); ++a) {
    const Json regions = accounts[a].is_object() ? accounts[a].value("regions", Json()) : Json();
    if (!regions.is_array()) continue;
    for (std::size_t r = a == accountAt ? regionAt + 1 : 0; r < regions.size(); ++r) {
      const Json vpcs = regions[r].is_object() ? regions[r].value("vpcs", Json()) : Json();
      if (!vpcs.is_array()) continue;
      for (const auto& entry : vpcs) {
        if (entry.is_object() && entry.contains("vpc_id"))
          untouched.push_back(str(entry["vpc_id"]));
      }
    }
  }
  const std::string advice =
      dryRun       ? "Run it again once the controller answers."
      : haltAdvice ? *haltAdvice
                   : "Once the controller answers, revert with --revert, then run again.";
  haltLine = "**Error** " + *halt + "; the run stops here" +
             (untouched.empty() ? std::string(", no VPC after it")
                                : " and leaves untouched: " + join(Json(untouched), ", ")) +
             ". " + advice;
}

Run::UnmovedText Run::unmovedText(const std::string& vpcId, const Aws::Unmoved& unmoved,
                                  bool back) const {
  const std::string what = (unmoved.what == "main" ? "the main route table association of "
                                                   : recordfolder::shown(unmoved.what) + " of ") +
                           recordfolder::shown(vpcId) + " is not moved " + (back ? "back " : "") +
                           "to " + recordfolder::shown(unmoved.table) + ": ";
  // A 5xx answer leaves open whether AWS made the move; the table does not show it made.
  const auto* refusal = dynamic_cast<const platform::aws::ServiceError*>(&unmoved.answer);
  if (!refusal || refusal->httpStatus() >= 500)
    return {what + "AWS did not confirm it (" + tfhead::inMessage(unmoved.answer.what()) + ")", "",
            false};
  return {what + refusedWords(*refusal),
          PairKit::grantFor(unmoved.answer, Common::get_role_arn(account)), true};
}

std::string Run::unreadAtSwitch(const Json& side, const std::string& grant) const {
  const std::string pcx = side["peering"].get<std::string>();
  const std::string what =
      "  **Alert** the routes toward " +
      (pcx.empty() ? std::string("the peerings") : "peering " + tfhead::inMessage(pcx)) + " in " +
      tfhead::inMessage(side["vpc"].get<std::string>()) + " (account " +
      tfhead::inMessage(side["account"].get<std::string>()) +
      ") cannot be read before the switch (" + tfhead::inMessage(side["why"].get<std::string>()) +
      ")";
  const std::string cloud = "a revert reads what the cloud shows of them then";
  if (dryRun)
    return what + ": " + (grant.empty() ? "" : grant + " before the switch, or ") +
           "its record does not keep them, and " + cloud;
  // The routes still stand as they stood until the peering-route tool deletes them: a switch made
  // again keeps them, and a switch stands only once, so this one is reverted first.
  const std::string flags = std::string(args.flag("s3backup") ? " --s3backup" : "") +
                            (args.flag("rm_static_route") ? " --rm_static_route" : "") +
                            (args.flag("rm_propagated_route") ? " --rm_propagated_route" : "");
  return what + ": the record does not keep them, and " + cloud +
         ". For the record to keep them, " +
         (grant.empty() ? "once AWS answers" : grant + ", then") +
         ", before orvik.purge_link_paths runs, revert (" + revertCommand + "), then switch again (" +
         kCommand + " " + toolstart::yamlOption(input_file) + flags + ")";
}

std::string Run::refusedWords(const platform::aws::ServiceError& refusal) {
  return "AWS refused " + refusal.operation() + " (" +
         tfhead::inMessage(refusal.code() + ": " + refusal.message()) + ")";
}

void Run::endAccount(const Json&) {
  // What the revert leaves of its record names only VPCs it is done for (those --as_found left as
  // found among them): set aside, not removed. Where it names others too, those --as_found left
  // leave it now.
  auto doneFor = [&](const std::string& v) {
    return reading.done.contains(v) || foundLeft.contains(v);
  };
  if (revert && !foundLeft.empty()) {
    const auto left = recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", revertInfo);
    if (!std::all_of(left.begin(), left.end(), doneFor)) {
      for (const auto& [vpcId, at] : foundLeft) forgetVpc(vpcId, at.second, at.first);
      foundLeft.clear();
      saveRevertInfo();
    }
  }
  bool aside = false, told = false;
  if (revert && !recordEmpty(revertInfo) &&
      !(reading.done.empty() && reading.kept.empty() && foundLeft.empty())) {
    const auto left = recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", revertInfo);
    aside = !left.empty() && std::all_of(left.begin(), left.end(), doneFor);
    // Each VPC the record is kept for was named with its way out.
    told = !left.empty() && std::all_of(left.begin(), left.end(), [&](const std::string& v) {
      return doneFor(v) || reading.kept.contains(v);
    });
  }
  const bool done = !revert || dryRun || recordEmpty(revertInfo) || aside;
  // The temporary folder's association scripts stay: the undo script's "terraform state rm"
  // lines are what the operator needs after a revert, and the bucket keeps the same files.
  if (revert && aside) {
    if (!toolstart::setRecordAside(Terraform::tmpPath() + "/revert.json", dryRun)) return;
  } else if (revert && done) {
    Terraform::deleteRevertInfo();
  }
  if (revert && !done) {
    // In a folder files share, what is left may be another file's entries only.
    const toolstart::RecordSplit rest =
        toolstart::splitRecord(accounts_data, input_file, accountId, "revert.json", revertInfo);
    if (!rest.theirs.empty() && rest.ours.empty()) {
      logger->warning("**Alert** revert.json of account " + accountId + " is kept for " +
                      join(Json(rest.theirs), ", ") + ", which this YAML file does not name");
    } else if (!told) {
      logger->error("**Error** revert.json of account " + accountId +
                    " is kept: it still holds what was not restored");
    }
  }
  const std::string recordKey = res::Globals::getRelativeTmpPath() + "/revert.json";
  // A bucket copy that still undoes something stays; a forward names the revert that ends the
  // road (its end names the revert with the bucket's copy).
  if (args.flag("s3backup"))
    Aws::uploadAllFiles(
        "switch", accounts_data, target_location, {{recordKey, recordFound}},
        toolstart::staleBucketCopy(
            recordLive,
            toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json", Json())),
        revert ? ""
               : "Revert with what is here first (" + std::string(kCommand) + " --revert " +
                     toolstart::yamlOption(input_file) +
                     " --s3backup): that run keeps the bucket's copy and says how to revert "
                     "with it");
  if (revert) {
    if (Terraform::AccountScriptOwn) {
      Aws::deleteBucketObj(accounts_data, target_location, "terraform-import-associations.sh");
      // The record of the scripts' writers went with its last entry: so does the bucket's copy.
      const std::string writers = std::string("tmp/") + recordfolder::kScriptWriters;
      std::error_code ec;
      if (!dryRun && !fs::exists(target_location + "/" + writers, ec))
        Aws::deleteBucketObj(accounts_data, target_location, writers);
    }
    // The bucket's copy goes with the local one, where it is the one this run used.
    if (done && dryRun) {
      Aws::deleteBucketObj(accounts_data, target_location, recordKey);
    } else if (done) {
      toolstart::dropBucketRecord(
          accounts_data, target_location, recordKey, recordFound,
          toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json", Json()),
          recordLive, revertCommand);
    }
    tellPeeringRoutes();
  }
}

namespace {
// The routes a message names: the first ones a line gives, and how many more `record` holds.
std::string shownFirst(const std::vector<std::string>& routes, const std::string& record) {
  if (routes.size() <= PairKit::HAND_SHOWN) return join(Json(routes), ", ");
  return join(Json(std::vector<std::string>(routes.begin(), routes.begin() + PairKit::HAND_SHOWN)),
              ", ") +
         ", and " + std::to_string(routes.size() - PairKit::HAND_SHOWN) + " more in " +
         recordfolder::shown(record);
}
}  // namespace

Run::OwnPeering Run::ownPeering(const Json& live) const {
  OwnPeering out;
  const std::string here = Terraform::tmpPath() + "/" + PairKit::REVERT_JSON;
  out.paths.insert(here);
  // Which trial each copy is of: the switch record beside it tells, against the one this run
  // uses.
  const std::vector<std::string> vpcs = accountVpcs();
  const std::optional<toolstart::SwitchTrial> liveTrial =
      live.is_object() ? toolstart::switchTrial(*switchTest, live, vpcs) : std::nullopt;
  auto trialOf = [&](const std::optional<Json>& beside, bool isHere) {
    return toolstart::peeringTrial(
        beside && beside->is_object() ? toolstart::switchTrial(*switchTest, *beside, vpcs)
                                      : std::nullopt,
        liveTrial, isHere);
  };
  auto besideOf = [](const std::string& folder) -> std::optional<Json> {
    std::error_code ec;
    const std::string path = folder + "/revert.json";
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    try {
      return recordfolder::readRecord(path);
    } catch (const std::exception&) {
      return std::nullopt;  // one that cannot be read tells nothing
    }
  };
  // Of a record in a folder files share, only the entries of this file's VPCs are its own.
  auto ours = [&](const Json& record) {
    Json out = Json::object();
    for (const auto& [key, entry] : record.items()) {
      const std::vector<std::string> named =
          recordfolder::networksIn(recordfolder::Cloud::Aws, PairKit::REVERT_JSON, Json{{key, entry}});
      if (named.empty() || std::binary_search(vpcs.begin(), vpcs.end(), named.front()))
        out[key] = entry;
    }
    PairKit::recordRoutes(out);
    return out;
  };
  std::error_code ec;
  const bool isHere = fs::exists(fs::symlink_status(here, ec));
  // The peering-route revert's own search: a copy of this file's record elsewhere below the
  // account folder or in a copy of it beside it is this file's (never another migration's).
  // Where the record is here, that one is used, and its copies are still no other run's.
  toolstart::RecordFolderRun run = toolstart::accountRecordRun(
      input_file, accountId, target_location, {PairKit::REVERT_JSON}, false);
  run.guards = {{PairKit::REVERT_JSON, "orvik.purge_link_paths --revert --yaml_file"}};
  const recordfolder::Decision found = toolstart::decideOnly(accounts_data, run);
  if (found.refused) out.searchFault = "the search below " + target_location + " cannot decide";
  for (const recordfolder::Elsewhere& e : found.elsewhere) {
    if (e.record != PairKit::REVERT_JSON || !e.fault.empty() || !e.holder.empty() ||
        !e.others.empty() || e.path == here)
      continue;
    Json copy;
    try {
      copy = recordfolder::readRecord(e.path);
      PairKit::recordRoutes(copy);
    } catch (const std::exception&) {
      continue;  // the peering-route revert names it with what to do
    }
    out.paths.insert(e.path);
    const toolstart::PeeringTrial trial = trialOf(besideOf(e.folder), false);
    if (trial == toolstart::PeeringTrial::Earlier) {
      out.earlier.push_back(e.path);
      continue;
    }
    if (isHere) continue;
    out.copies.push_back(e.path);
    if (out.at == OwnPeering::At::None) {
      out.at = OwnPeering::At::Beside;
      out.path = e.path;
      out.move = e.use ? e.use->command : "";
      out.record = std::move(copy);
      out.proven = trial == toolstart::PeeringTrial::Current;
      continue;
    }
    out.proven = out.proven && trial == toolstart::PeeringTrial::Current;
    try {
      for (const auto& [key, entry] : copy.items())
        PairKit::mergeRevertEntry(out.record, key, entry);
    } catch (const std::exception&) {
      // a copy whose entries do not match the first one's sides adds nothing
    }
  }
  if (isHere) {
    out.at = OwnPeering::At::Here;
    out.path = here;
    out.proven =
        toolstart::peeringTrial(liveTrial, liveTrial, true) == toolstart::PeeringTrial::Current;
    try {
      out.record = ours(recordfolder::readRecord(here));
    } catch (const std::exception& e) {
      out.fault = e.what();
    }
    return out;
  }
  if (out.at != OwnPeering::At::None || !Aws::bucketNamed(accounts_data) ||
      args.flag("s3download"))
    return out;
  const std::string key = res::Globals::getRelativeTmpPath() + "/" + PairKit::REVERT_JSON;
  try {
    if (const std::optional<std::string> bytes =
            Aws::bucketRecord(accounts_data, target_location, key)) {
      const std::string switchKey = res::Globals::getRelativeTmpPath() + "/revert.json";
      std::optional<Json> beside;
      if (const auto record = Aws::bucketRecord(accounts_data, target_location, switchKey)) {
        try {
          beside = recordfolder::recordTextPart(
              *record, Aws::bucketSource(accounts_data, target_location, switchKey), {});
        } catch (const std::exception&) {
          // one that cannot be read tells nothing
        }
      }
      const toolstart::PeeringTrial trial = trialOf(beside, false);
      if (trial == toolstart::PeeringTrial::Earlier) {
        out.bucketEarlier = Aws::bucketSource(accounts_data, target_location, key);
        return out;
      }
      out.at = OwnPeering::At::Bucket;
      out.proven = trial == toolstart::PeeringTrial::Current;
      out.path = Aws::bucketSource(accounts_data, target_location, key);
      try {
        out.record = ours(recordfolder::recordTextPart(*bytes, out.path, {}));
      } catch (const std::exception& e) {
        out.fault = e.what();
      }
    }
  } catch (const std::exception& e) {
    out.bucketFault = e.what();
  }
  return out;
}

void Run::tellEarlierCopies(const OwnPeering& mine) const {
  const std::string why =
      ", is an earlier trial's: the switch record beside it is not of a switch that stands now, "
      "so no route it holds is a step of this trial";
  for (const std::string& path : mine.earlier)
    logger->warning("**Alert** " + recordfolder::shown(path) +
                    ", a copy of this YAML file's peering-route record" + why +
                    ": a stale copy, not used (remove it: rm " + recordfolder::shellWord(path) +
                    ")");
  if (!mine.bucketEarlier.empty())
    logger->warning("**Alert** the state bucket's copy " + recordfolder::shown(mine.bucketEarlier) +
                    " of this YAML file's peering-route record" + why + ": not used");
}

void Run::tellOthersStepsOnly(const OwnPeering& mine) const {
  const std::string why = toolstart::kOthersStepsOnly;
  switch (mine.at) {
    case OwnPeering::At::Here:
      if (toolstart::peeringRecordNamesOnly(mine.path, accountVpcs()))
        toolstart::setRecordAside(mine.path, dryRun,
                                  "(this YAML file's peering-route record) " + why);
      break;
    case OwnPeering::At::Beside:
      for (const std::string& path : mine.copies)
        logger->warning("**Alert** " + recordfolder::shown(path) +
                        ", a copy of this YAML file's peering-route record, " + why +
                        ": a stale copy, not used (remove it: rm " + recordfolder::shellWord(path) +
                        ")");
      break;
    case OwnPeering::At::Bucket:
      logger->warning("**Alert** the state bucket's copy " + recordfolder::shown(mine.path) +
                      " of this YAML file's peering-route record " + why + ": not used");
      break;
    case OwnPeering::At::None:
      break;
  }
}

bool Run::settlePeeringRecord(const Json& creds) {
  const std::string own = Terraform::tmpPath() + "/" + PairKit::REVERT_JSON;
  std::error_code ec;
  // One that names another file's VPCs too is that file's as well: its revert splits it.
  if (!fs::exists(fs::symlink_status(own, ec)) ||
      !toolstart::peeringRecordNamesOnly(own, accountVpcs()))
    return true;
  PairKit::GoneNow reading;
  try {
    reading = PairKit::recordReading(recordfolder::readRecord(own), false, accounts_data, account,
                                     target_location, {own}, creds, Common::get_role_arn(account));
  } catch (const std::exception& e) {
    logger->error("**Error** " + recordfolder::shown(own) +
                  ", this YAML file's peering-route record, cannot be read (" +
                  recordfolder::shown(e.what()) + "): nothing switched for account " + accountId +
                  ". Mend it, then revert with it first (" + peeringRevert() + ").");
    return false;
  }
  const std::set<std::string> others = PairKit::othersSteps(reading);
  if (reading.gone.empty() && reading.unsure.empty()) {
    for (const std::string& line : PairKit::heldLines(reading, accountId)) logger->warning(line);
    return toolstart::setRecordAside(
        own, dryRun,
        std::string("(this YAML file's peering-route record) ") +
            (others.empty() ? "names no route still gone, so no route it holds is a step of the "
                              "trial this switch starts"
                            : toolstart::kOthersStepsOnly));
  }
  std::vector<std::string> texts;
  for (const PairKit::SeenRoute& r : reading.gone)
    texts.push_back(PairKit::seenRouteText(r, accountId));
  const std::string text =
      recordfolder::shown(own) +
      ", this YAML file's peering-route record, holds routes toward peerings that are gone from "
      "their tables" +
      (texts.empty() ? "" : ": " + shownFirst(texts, own)) +
      (reading.untold.empty() ? "" : "; cannot be told: " + join(Json(reading.untold), "; ")) +
      " (account " + accountId + "). Please revert first (" + peeringRevert() +
      "): a switch does not start a new trial beside it";
  if (dryRun) {
    logger->warning("**Alert** " + text);
    return true;
  }
  logger->error("**Error** " + text + "; nothing switched for this account.");
  return false;
}

std::vector<std::string> Run::untoldHead(const std::vector<std::string>& far) const {
  return {"The routes below, toward active peerings, stood at the switch of " +
              recordfolder::shown(toolstart::yamlIdentity(input_file)) +
              " and are gone from their tables.",
          "Whose step removed them cannot be told: " + join(Json(far), "; ") +
              ", stands switched by a migration that YAML file does not name, and no",
          "peering-route record of that file's step or of that migration's is where a run "
          "looks.",
          "Where that file's orvik.purge_link_paths removed them (its account folder put back "
          "from a copy taken before it ran, or it ran on another machine), run each line as "
          "written.",
          "Where that migration's peering-route step removed them, they stay as it left them: "
          "set this file aside as the switch revert's ERROR says."};
}

std::string Run::untoldWays(const std::string& path) const {
  // Set aside, not removed: a run that finds the copy set aside here takes the state bucket's
  // copy of the same bytes out of the bucket, and a download does not bring it back.
  const std::string aside = "mv -n " + recordfolder::shellWord(path) + " " +
                            recordfolder::shellWord(toolstart::asideName(path));
  return "Where this YAML file's orvik.purge_link_paths removed them (an account folder put back "
         "from a copy taken before it ran, or it ran on another machine), put them back: run "
         "each line of " +
         recordfolder::shown(path) +
         " as written; where that migration's peering-route step removed them, they stay as it "
         "left them: set the file aside, which no run reads" +
         (Aws::bucketNamed(accounts_data)
              ? ", and revert again, which removes the state bucket's copy of it (" + aside +
                    " && " + revertCommand + ")"
              : " (" + aside + ")");
}

namespace {
// The route as the two readings key it: "<table> <destination> <peering>".
std::string routeKey(const PairKit::SeenRoute& r) {
  return r.table + " " + r.destination + " " + r.peering;
}

// Both sides of each peering a switch record's section names: the entry's own VPC (its key is
// "<account>-<region>-<vpc>") and the far side it read, or could not read.
std::map<std::string, std::pair<PairKit::Side, PairKit::Side>> sectionSides(const Json& section) {
  std::map<std::string, std::pair<PairKit::Side, PairKit::Side>> out;
  if (!section.is_object()) return out;
  auto text = [](const Json& side, const char* key) {
    return side.contains(key) && side[key].is_string() ? side[key].get<std::string>()
                                                       : std::string();
  };
  for (const auto& [key, entry] : section.items()) {
    const std::size_t dash = key.find('-'), vpc = key.rfind("-vpc-");
    if (dash == std::string::npos || vpc == std::string::npos || vpc <= dash || !entry.is_object())
      continue;
    for (const char* list : {"sides", "unread"}) {
      const Json sides = entry.value(list, Json::array());
      for (const Json& side : sides.is_array() ? sides : Json::array()) {
        const std::string pcx = side.is_object() ? text(side, "peering") : "";
        if (pcx.empty() || out.contains(pcx)) continue;
        out.emplace(pcx, std::pair{PairKit::Side{key.substr(0, dash),
                                                 key.substr(dash + 1, vpc - dash - 1),
                                                 key.substr(vpc + 1), pcx},
                                   PairKit::Side{text(side, "account"), text(side, "region"),
                                                 text(side, "vpc"), pcx}});
      }
    }
  }
  return out;
}
}  // namespace

bool Run::keepPeeringRoutes(const Json& record, const Json& creds) {
  // The routes toward peerings that stood at the switch, as the record holds them before the
  // revert ends it.
  peeringAtSwitch =
      record.is_object() ? record.value(PairKit::SWITCH_SECTION, Json()) : Json();
  const std::string own = Terraform::tmpPath() + "/" + PairKit::REVERT_JSON;
  const bool error = !dryRun;
  auto say = [&](const std::string& text) {
    peeringLines.emplace_back(error, (error ? "**Error** " : "**Alert** ") + text);
  };
  // This file's peering-route record, wherever it is: what the switch kept goes into it, and a
  // route it holds is this file's step where no other migration claims it (of this trial: where
  // no other file's record does). Copies of an earlier trial are named stale.
  OwnPeering mine = ownPeering(record);
  tellEarlierCopies(mine);
  // What of it another migration's step removed is no step of this file's (the one reading of
  // whose step a route is). The record here whose trial nothing proves and that holds nothing
  // else still to put back makes way: left here, it would read as this file's step once the
  // switch record ends.
  std::set<std::string> othersInMine;
  // The routes of the record here that are gone and this file's step by that reading.
  std::vector<PairKit::SeenRoute> goneOfHere;
  if (mine.fault.empty() && !mine.record.is_null()) {
    try {
      const PairKit::GoneNow reading =
          PairKit::recordReading(mine.record, mine.proven, accounts_data, account, target_location,
                                 mine.paths, creds, Common::get_role_arn(account));
      othersInMine = PairKit::othersSteps(reading);
      if (mine.at == OwnPeering::At::Here) goneOfHere = reading.gone;
      if (mine.at == OwnPeering::At::Here && !mine.proven && reading.gone.empty() &&
          reading.unsure.empty() && !othersInMine.empty() &&
          toolstart::peeringRecordNamesOnly(own, accountVpcs())) {
        for (const std::string& line : PairKit::heldLines(reading, accountId))
          logger->warning(line);
        if (!toolstart::setRecordAside(own, dryRun,
                                       std::string("(this YAML file's peering-route record) ") +
                                           toolstart::kOthersStepsOnly))
          return false;
        mine.at = OwnPeering::At::None;
        mine.record = Json();
        mine.path.clear();
      }
    } catch (const std::exception&) {
      // a record not of its shape is named by its own revert; the routes below are read as before
    }
  }
  if (!mine.fault.empty()) {
    logger->error("**Error** " + recordfolder::shown(mine.path) +
                  ", this YAML file's peering-route record, cannot be read (" +
                  recordfolder::shown(mine.fault) +
                  "): the routes toward peerings that stood at this YAML file's switch cannot "
                  "be kept with it; nothing is reverted for account " +
                  accountId + ". Mend it, then revert again (" + revertCommand + ").");
    return false;
  }
  if (!mine.bucketFault.empty())
    peeringLines.emplace_back(
        false, "**Alert** whether the state bucket holds a copy of this YAML file's "
               "peering-route record cannot be told (" +
                   recordfolder::shown(mine.bucketFault) + "): what this revert keeps goes into " +
                   recordfolder::shown(own));
  // A VPC held back, or whose migration is finished, is no revert's to tell of; nor one of which
  // nothing of the switch stands, whose revert is left as found (its trial ended elsewhere: its
  // peering step went with it).
  std::set<std::string> leave = held;
  leave.insert(reading.done.begin(), reading.done.end());
  leave.insert(unchanged.begin(), unchanged.end());
  PairKit::GoneNow now;
  try {
    now = PairKit::unrecordedNow(accounts_data, account, target_location, own, creds,
                                 Common::get_role_arn(account), peeringAtSwitch, leave,
                                 mine.proven ? mine.record : Json(), mine.paths);
  } catch (const std::exception& e) {
    // A record whose section lists routes is the only list of what stood: it is not ended
    // unread. Without one, nothing of the record is lost, and the revert goes on.
    bool listed = false;
    if (peeringAtSwitch.is_object())
      for (const auto& [key, entry] : peeringAtSwitch.items())
        listed = listed || (entry.is_object() && entry.value("routes", Json()).is_array() &&
                            !entry["routes"].empty());
    const std::string why = "**Error** whether the routes toward peerings that stood at this YAML "
                            "file's switch are in their tables cannot be told (account " +
                            accountId + "): " + recordfolder::shown(e.what());
    if (!listed) {
      peeringLines.emplace_back(true, why);
      return true;
    }
    logger->error(why +
                  "; nothing is reverted for this account. Run this revert again once that can "
                  "be read.");
    return false;
  }
  std::set<std::string> section;
  if (peeringAtSwitch.is_object())
    for (const auto& [key, entry] : peeringAtSwitch.items())
      if (entry.is_object() && entry.value("routes", Json()).is_array())
        for (const Json& r : entry["routes"])
          if (r.is_object() && r.value("table", Json()).is_string() &&
              r.value("destination", Json()).is_string() && r.value("peering", Json()).is_string())
            section.insert(r["table"].get<std::string>() + " " +
                           r["destination"].get<std::string>() + " " +
                           r["peering"].get<std::string>());
  const std::set<std::string> inMine =
      mine.record.is_null() ? std::set<std::string>() : PairKit::recordRoutes(mine.record);
  // Gone toward a peering whose far side stands switched, with no record of either step
  // anywhere the run looks: whose step it was cannot be told. A far migration that is finished
  // (its clean-up ran, after its peering step) tells it.
  std::vector<PairKit::SeenRoute> untellable;
  std::vector<std::string> untellableFar;
  {
    std::vector<PairKit::Migrated> told;
    for (PairKit::Migrated& m : now.migrated) {
      if (m.whose.empty() && !m.finished) {
        std::vector<PairKit::SeenRoute> rest;
        bool any = false;
        for (PairKit::SeenRoute& r : m.routes) {
          if (section.contains(routeKey(r)) && r.taken.empty()) {
            untellable.push_back(std::move(r));
            any = true;
          } else {
            rest.push_back(std::move(r));
          }
        }
        if (any)
          untellableFar.push_back(tfhead::inMessage(m.far.vpc) + " (account " +
                                  tfhead::inMessage(m.far.account) + "), the far side of " +
                                  tfhead::inMessage(m.far.peering));
        m.routes = std::move(rest);
      }
      if (!m.routes.empty()) told.push_back(std::move(m));
    }
    now.migrated = std::move(told);
  }
  for (const std::string& line : PairKit::heldLines(now, accountId))
    peeringLines.emplace_back(false, line);
  // Gone and this file's: those its record holds already, those the section names (kept now),
  // the rest (discovery's, or whose destination goes elsewhere now) by hand. Those the cloud
  // cannot tell of that the section names are kept unchecked: the peering-route revert counts a
  // route that stands as back.
  // Where the switch record lists what stood at it, that list says which gone routes are this
  // switch's step: a copy of the peering-route record elsewhere adds none of its own, and the
  // record here is the one they join. A record of an earlier version, without the list, is read
  // with its copies as before.
  const bool listed = peeringAtSwitch.is_object();
  const std::set<std::string> inHere =
      !listed ? inMine
      : mine.at == OwnPeering::At::Here ? PairKit::recordRoutes(mine.record)
                                         : std::set<std::string>();
  std::vector<PairKit::SeenRoute> kept, inRecord, unchecked, byHand;
  std::set<std::string> once;
  for (PairKit::SeenRoute& r : now.gone) {
    if (!once.insert(routeKey(r)).second) continue;
    if (inHere.contains(routeKey(r)))
      inRecord.push_back(std::move(r));
    else if ((r.taken.empty() || inMine.contains(routeKey(r))) && section.contains(routeKey(r)))
      kept.push_back(std::move(r));
    else
      byHand.push_back(std::move(r));
  }
  for (const PairKit::SeenRoute& r : now.unsure)
    if (section.contains(routeKey(r)) && !inHere.contains(routeKey(r)) &&
        once.insert(routeKey(r)).second)
      unchecked.push_back(r);
  now.gone = std::move(byHand);
  std::string hand;
  std::string untoldPath;
  try {
    if (!now.gone.empty() || !now.far.empty())
      hand = PairKit::handAdvice(now, target_location,
                                 "run the peering-route revert (" + peeringRevert() +
                                     "), which then ends.");
    else
      PairKit::dropHandFile(target_location);
    if (!untellable.empty())
      untoldPath = PairKit::writeUntoldFile(untellable, target_location, untoldHead(untellableFar));
    else
      PairKit::dropUntoldFile(target_location,
                              "no route toward a peering that stood at this YAML file's switch "
                              "is gone by a step whose record is nowhere");
  } catch (const std::exception& e) {
    peeringLines.clear();
    logger->error("**Error** " + recordfolder::shown(e.what()) +
                  "; nothing is reverted for account " + accountId + ".");
    return false;
  }
  // What goes on as this file's peering-route record: its record as found, with what the
  // switch's section names that is gone (or untold) and that the record lacks. The switch record
  // that held them ends with this revert.
  const std::vector<std::string> vpcs = accountVpcs();
  Json merged = mine.record.is_null() || (listed && mine.at != OwnPeering::At::Here)
                    ? Json::object()
                    : mine.record;
  {
    std::vector<PairKit::SeenRoute> added = kept;
    added.insert(added.end(), unchecked.begin(), unchecked.end());
    PairKit::GoneNow sides = now;
    for (const auto& [pcx, both] : sectionSides(peeringAtSwitch)) sides.joined.emplace(pcx, both);
    const Json more = PairKit::keptRecord(sides, added, accountId, {vpcs.begin(), vpcs.end()});
    for (const auto& [key, entry] : more.items()) PairKit::mergeRevertEntry(merged, key, entry);
  }
  std::vector<std::string> routes;
  for (const auto* list : {&inRecord, &kept})
    for (const PairKit::SeenRoute& r : *list) routes.push_back(PairKit::seenRouteText(r, accountId));
  // A route of the record that the section never named (it stood after the switch, or the record
  // is older) is asked of the record itself.
  if (!listed && routes.empty() && unchecked.empty() && !merged.empty()) {
    std::set<std::string> accounts;
    for (const auto& entry : item(accounts_data, "account_info"))
      accounts.insert(str(item(entry, "account_id")));
    std::vector<std::string> asked;
    for (const std::string& vpc : vpcs)
      if (!leave.contains(vpc)) asked.push_back(vpc);
    try {
      for (const std::string& r :
           PairKit::recordNow(PairKit::withoutRoutes(merged, othersInMine), asked, accounts)
               .toPutBack)
        routes.push_back(tfhead::inMessage(r));
    } catch (const std::exception&) {
      // what the record holds is read by its own revert, which names what fails
    }
  }
  const bool keeps = !routes.empty() || !unchecked.empty();
  const bool brought =
      !listed && (mine.at == OwnPeering::At::Beside || mine.at == OwnPeering::At::Bucket);
  if (keeps && !dryRun && (!kept.empty() || !unchecked.empty() || brought))
    PairKit::storeRevertInfo(merged);
  const std::string from =
      !brought ? ""
      : mine.at == OwnPeering::At::Beside
          ? "; it holds what " + recordfolder::shown(mine.path) + ", a copy of it beside, holds"
          : "; it holds what the state bucket's copy " + recordfolder::shown(mine.path) + " holds";
  const std::string keptText = recordfolder::shown(own) +
                              ", this YAML file's peering-route record (the switch record that "
                              "held them ends with this revert" +
                              from + ")";
  const std::string keptIn =
      (dryRun ? "The run without --dry_run keeps them in " : "They are kept in ") + keptText;
  if (!now.untold.empty())
    say("whether the routes toward peerings that stood at this YAML file's switch are in their "
        "tables cannot be told (account " +
        accountId + "): " + join(Json(now.untold), "; ") +
        (unchecked.empty()
             ? ". Once the account answers for them, run the peering-route revert (" +
                   peeringRevert() + "), which names them again with their way."
             : ". The routes of them that stood at this YAML file's switch (" +
                   shownFirst(
                       [&] {
                         std::vector<std::string> t;
                         for (const auto& r : unchecked)
                           t.push_back(PairKit::seenRouteText(r, accountId));
                         return t;
                       }(),
                       own) +
                   ")" + (dryRun ? " would be kept unchecked in " : " are kept unchecked in ") +
                   keptText + ": once what is named answers for them, run its revert (" +
                   peeringRevert() +
                   "), which puts back those that are gone and names the rest with their way."));
  if (!routes.empty())
    say("the routes toward active peerings that stood at this YAML file's switch are gone from "
        "their tables: " +
        shownFirst(routes, own) + " (account " + accountId + "). " + keptIn +
        ": its revert puts them back (" + peeringRevert() + ")");
  // What the record here holds that is gone and this file's, beyond what is said above (its VPC
  // left as found, or a route the switch's list never named), is named too: its revert is still
  // to run, whatever this revert ends.
  {
    std::vector<std::string> more;
    for (const PairKit::SeenRoute& r : goneOfHere)
      if (!held.contains(r.vpc) && !reading.done.contains(r.vpc) &&
          once.insert(routeKey(r)).second)
        more.push_back(PairKit::seenRouteText(r, accountId));
    if (!more.empty())
      say("the routes toward active peerings that " + recordfolder::shown(own) +
          ", this YAML file's peering-route record, holds are gone from their tables: " +
          shownFirst(more, own) + " (account " + accountId +
          "): its revert puts them back (" + peeringRevert() + ")");
  }
  if (!now.gone.empty() || !now.far.empty())
    say(PairKit::goneText(now, accountId, target_location) + " (account " + accountId +
        "); no peering-route record below " + recordfolder::shown(target_location) +
        (Aws::bucketNamed(accounts_data) ? " or in the state bucket" : "") +
        " would put them back. Where this YAML file's orvik.purge_link_paths ran in another "
        "output folder or on another machine, revert there (" +
        peeringRevert() +
        "); where another file's did, run that file's peering-route revert where its output "
        "folder is, only where its migration is rolled back too" +
        hand);
  if (!untellable.empty()) {
    std::vector<std::string> texts;
    for (const PairKit::SeenRoute& r : untellable)
      texts.push_back(PairKit::seenRouteText(r, accountId));
    const std::string path = target_location + "/" + PairKit::UNTOLD_FILE;
    say("the routes toward active peerings that stood at this YAML file's switch are gone from "
        "their tables: " +
        shownFirst(texts, path) + " (account " + accountId +
        "), and whose step removed them cannot be told: " + join(Json(untellableFar), "; ") +
        ", stands switched by a migration this YAML file does not name, and no peering-route "
        "record of this YAML file's step or of that migration's is below " +
        recordfolder::shown(target_location) + ", in a copy of it beside it" +
        (Aws::bucketNamed(accounts_data) ? " or in the state bucket" : "") + ". " +
        (dryRun ? "The run without --dry_run writes the commands that would put them back to " +
                      recordfolder::shown(path) + ". "
                : "") +
        untoldWays(path));
  }
  return true;
}

std::vector<std::string> Run::accountVpcs() const {
  std::set<std::string> vpcs;
  for (const auto& r : item(account, "regions"))
    for (const auto& v : r.is_object() && r.value("vpcs", Json()).is_array() ? r["vpcs"]
                                                                              : Json::array())
      if (v.is_object() && v.contains("vpc_id")) vpcs.insert(str(v["vpc_id"]));
  return {vpcs.begin(), vpcs.end()};
}

void Run::tellPeeringRoutes() const {
  for (const auto& [error, line] : peeringLines) {
    if (error)
      logger->error(line);
    else
      logger->warning(line);
  }
}

bool Run::tellKeptRoutes(const Json& creds) const {
  bool told = false;
  // The file of an untold step names its routes until they stand, or it is set aside. Only a file
  // as this tool writes it is read, and its routes are asked only of the accounts the YAML file
  // names (and of a far side the peering shows).
  const std::string path = target_location + "/" + PairKit::UNTOLD_FILE;
  try {
    const auto routes = PairKit::untoldFileRoutes(target_location);
    const std::string roleArn = Common::get_role_arn(account);
    const PairKit::GoneNow now =
        routes
            ? PairKit::seenNow(PairKit::untoldRoutesToAsk(target_location, *routes, accounts_data,
                                                          account, creds, roleArn),
                               account, creds, roleArn)
            : PairKit::GoneNow{};
    if (now.gone.empty() && now.untold.empty()) {
      PairKit::dropUntoldFile(target_location, "the routes it would put back stand");
    } else {
      std::vector<std::string> texts;
      for (const PairKit::SeenRoute& r : now.gone)
        texts.push_back(PairKit::seenRouteText(r, accountId));
      logger->error("**Error** revert.json NOT found for account " + accountId + ", yet " +
                    recordfolder::shown(path) +
                    " stands, and the routes toward peerings it would put back are gone from "
                    "their tables" +
                    (texts.empty() ? "" : ": " + shownFirst(texts, path)) +
                    (now.untold.empty()
                         ? std::string()
                         : (texts.empty() ? ", or cannot be told of: " : "; cannot be told: ") +
                               join(Json(now.untold), "; ")) +
                    ". Whose step removed them cannot be told (its head says why). " +
                    untoldWays(path));
      told = true;
    }
  } catch (const PairKit::NotAnUntoldFile& e) {
    logger->error("**Error** revert.json NOT found for account " + accountId + ", and " +
                  recordfolder::shown(e.what()) +
                  ": none of its lines is given as a way, and no account is asked of them. Set "
                  "it aside, which no run reads and no download brings back (mv -n " +
                  recordfolder::shellWord(path) + " " +
                  recordfolder::shellWord(toolstart::asideName(path)) + "), then run this again");
    told = true;
  } catch (const std::exception& e) {
    logger->error("**Error** revert.json NOT found for account " + accountId +
                  ", and whether the routes toward peerings that " +
                  recordfolder::shown(path) + " would put back stand cannot be told (" +
                  recordfolder::shown(e.what()) +
                  "). Run this again once the account answers for them");
    told = true;
  }
  const OwnPeering mine = ownPeering(Json());
  tellEarlierCopies(mine);
  const std::string shown = recordfolder::shown(mine.path);
  if (mine.at == OwnPeering::At::None && !mine.searchFault.empty()) {
    // A search that cannot decide is no proof that no copy of the record is left.
    logger->error("**Error** revert.json NOT found for account " + accountId +
                  ", and whether a copy of this YAML file's peering-route record is elsewhere "
                  "cannot be told (" +
                  recordfolder::shown(mine.searchFault) +
                  "): run the peering-route revert (orvik.purge_link_paths --revert " +
                  toolstart::yamlOption(input_file) +
                  "), which names what its search cannot decide and what to do");
    return true;
  }
  if (mine.at == OwnPeering::At::None) {
    if (mine.bucketFault.empty()) return told;
    logger->error("**Error** revert.json NOT found for account " + accountId +
                  ", and whether the state bucket holds a copy of this YAML file's peering-route "
                  "record cannot be told (" +
                  recordfolder::shown(mine.bucketFault) +
                  "): run this revert again once the bucket answers");
    return true;
  }
  // Where the record is decides how its revert finds it.
  std::string way;
  const std::string backup = args.flag("s3backup") ? " --s3backup" : "";
  const std::string plain = "orvik.purge_link_paths --revert " + toolstart::yamlOption(input_file);
  if (mine.at == OwnPeering::At::Here)
    way = "Its revert puts them back (" + plain +
          (args.flag("s3download") ? " --s3download" : "") + backup + ")";
  else if (mine.at == OwnPeering::At::Bucket)
    way = "Its revert, with the state bucket's copy, puts them back (" + plain + " --s3download" +
          backup + ")";
  else if (!mine.move.empty())
    way = "Bring it here (" + mine.move + "), then its revert puts them back (" + plain + backup +
          ")";
  else
    way = "Its revert (" + plain + backup + ") names how to use it, and then puts them back";
  std::set<std::string> accounts;
  for (const auto& entry : item(accounts_data, "account_info"))
    accounts.insert(str(item(entry, "account_id")));
  if (!mine.fault.empty()) {
    logger->error("**Error** revert.json NOT found for account " + accountId + ", and whether " +
                  shown +
                  ", this YAML file's peering-route record, keeps routes that are gone cannot be "
                  "told (" +
                  recordfolder::shown(mine.fault) + "): run its revert (" + plain +
                  (mine.at == OwnPeering::At::Bucket ? " --s3download" : "") + backup +
                  "), which names them with their way");
    return true;
  }
  try {
    // What another migration's step removed is not this file's to put back, whatever record of
    // it holds it: no switch record of this trial proves the record.
    const PairKit::GoneNow reading =
        PairKit::recordReading(mine.record, false, accounts_data, account, target_location,
                               mine.paths, creds, Common::get_role_arn(account));
    const std::set<std::string> others = PairKit::othersSteps(reading);
    const Json record = PairKit::withoutRoutes(mine.record, others);
    // A VPC whose recorded tables are gone has had its migration finished by the clean-up: the
    // record of its peering step is no step of a revert.
    std::vector<std::string> toPutBack;
    for (const std::string& vpc : accountVpcs()) {
      const PairKit::RecordNow now = PairKit::recordNow(record, {vpc}, accounts);
      if (!now.gone.empty()) continue;
      toPutBack.insert(toPutBack.end(), now.toPutBack.begin(), now.toPutBack.end());
    }
    if (toPutBack.empty() && !others.empty()) {
      for (const std::string& line : PairKit::heldLines(reading, accountId)) logger->warning(line);
      tellOthersStepsOnly(mine);
    }
    if (toPutBack.empty()) return told;
    logger->error("**Error** revert.json NOT found for account " + accountId + ", yet " + shown +
                  ", this YAML file's peering-route record, keeps routes toward peerings that are "
                  "gone from their tables: " +
                  tfhead::inMessage(shownFirst(toPutBack, mine.path)) + ". " + way);
  } catch (const std::exception& e) {
    logger->error("**Error** revert.json NOT found for account " + accountId + ", and whether " +
                  shown +
                  ", this YAML file's peering-route record, keeps routes that are gone cannot be "
                  "told (" +
                  recordfolder::shown(e.what()) + "): run its revert (" + plain +
                  (mine.at == OwnPeering::At::Bucket ? " --s3download" : "") + backup +
                  "), which names them with their way");
  }
  return true;
}

std::string Run::gatewayIn(const VpcMap& vpcs, const std::string& in, const std::string& vpcId,
                           const Json& vpcYaml) {
  if (equalsTrue(vpcYaml.value("configure_gw_name", Json(false)))) {
    const Json& entry = vpcs.at(vpcId);
    const Json name = entry.is_object() ? entry.value("spoke_gw_name", Json()) : Json();
    if (!name.is_string() || name.get<std::string>().empty()) {
      throw platform::ValueError("spoke_gw_name of " + vpcId +
                                 " is missing while configure_gw_name is true");
    }
    return name.get<std::string>();
  }
  return SwitchTraffic::deduceGwNameWithSubnetCidr(in, item(vpcYaml, "krvn_cidr"));
}

// Marks `vpcId` in `record` as a VPC a revert began on, and saves it (a dry run only in memory).
void Run::markRecord(Json& record, const std::string& vpcId) const {
  const std::string in = regionOf(vpcId);
  if (in.empty() || marked(record, keyIn(in, vpcId))) return;
  record[kReverting][keyIn(in, vpcId)] = true;
  Terraform::storeRevertInfo(record);
}

// The ERROR of --as_found where leaving the VPC as found would leave it switched with no record,
// or lose what a revert began: `does`, what the revert without the option does with it instead.
void Run::refuseAsFound(const std::string& vpcId, const std::string& why,
                        const std::string& does) const {
  logger->error("**Error** --as_found " + recordfolder::shown(vpcId) + ": " + why +
                (does.empty()
                     ? ""
                     : ", and the revert without --as_found " + does + " (" + revertCommand + ")") +
                "; nothing of it is changed");
}

// Why a VPC whose record reads reverted is never left as found where it stands on replacement
// tables (toolstart::onReplacement: switched or between): leaving it would end its only record.
std::string Run::standsWhy(const recordfolder::SwitchNow& standing) {
  return "it sits on replacement route tables its record does not name (" +
         recordfolder::shown(join(Json(standing.on), ", ")) +
         "), so leaving it as it stands would leave it switched with no record";
}

// The one way of such a VPC: its revert as recorded, which moves its subnets back to the tables
// their replacements' Org_RT tags name; where some of those are gone, the hand step that then
// lets the revert finish.
std::string Run::standsWay(const std::string& vpcId,
                           const recordfolder::SwitchNow& standing) const {
  const std::size_t gone = standing.gone.size();
  return "To put back what is named here: " + revertCommand + " --as_recorded " +
         recordfolder::shellWord(vpcId) +
         (gone == 0 ? std::string()
                    : "; of the route tables it would go back to, " +
                          recordfolder::shown(join(Json(standing.gone), ", ")) +
                          (gone == 1 ? " is" : " are") +
                          " gone: put the subnets on route tables that stand by hand, then "
                          "revert again (" +
                          revertCommand + ")");
}

// A VPC whose record reads reverted (nothing of its switch stands in the cloud) while no mark
// says that a revert of it began, and whose switch moved a subnet (or whose record, of an
// earlier version, does not say): whether what its record would put back is wanted cannot be
// told (a copy put back after its revert, its subnets moved back by other hands, an earlier
// version's revert that stopped). Where putting it back would change something now, it is
// "cannot tell": nothing of it changes, its record is kept, and an Alert names what differs
// with the two ways that end it; else its undo changes nothing, and the revert leaves it as
// found. The forward and the revert read it alike.
void Run::judgeUntold(const Json& record, const std::vector<std::string>& vpcs,
                      const Json& accYaml) {
  std::optional<Json> advertised;  // the controller's list, read once where it is needed
  std::string unread;
  for (const auto& vpcId : vpcs) {
    const auto read = reading.states.find(vpcId);
    if (read == reading.states.end() || read->second.state != recordfolder::SwitchState::Reverted)
      continue;
    const std::string in = regionOf(vpcId);
    const std::string key = keyIn(in, vpcId);
    const Json moved = record.value(toolstart::kMovedSection, Json());
    if (in.empty() || marked(record, key) ||
        (moved.is_object() && moved.contains(key) &&
         toolstart::recordedMoves(record, vpcId).empty()))
      continue;
    std::vector<std::string> items;
    recordfolder::SwitchNow standing;
    try {
      Json vpcYaml = accYaml;
      Json regionEntry;
      for (const auto& r : item(account, "regions"))
        if (r.is_object() && r.value("region", Json()) == in) regionEntry = r;
      const VpcMap vpcsThere = Common::getVpcsInRegion(regionEntry);
      Common::readVpcOption(vpcsThere, vpcId, vpcYaml);
      toolstart::SwitchTest::GatewayNow gw;
      gw.name = gatewayIn(vpcsThere, in, vpcId, vpcYaml);
      const Json recorded = record.value("gw_adv_cidr", Json());
      if (recorded.is_object() && recorded.contains(gw.name)) {
        if (!advertised) {
          try {
            advertised = Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = apiUrl(), .CID = CID});
          } catch (const std::exception& e) {
            advertised = Json::object();
            unread = e.what();
          }
        }
        if (advertised->is_object() && advertised->contains(gw.name))
          gw.advertised = advertised->at(gw.name);
        else
          gw.advertisedUnread = unread.empty() ? "the controller lists no such gateway" : unread;
      }
      const Json snat = record.value("snat", Json());
      const Json spokes = record.value(kSnatSpokes, Json());
      if (spokes.is_object() && spokes.contains(gw.name) && spokes[gw.name].is_object()) {
        // Its revert reads each spoke the switch changed (a name the switch never writes there
        // is not read: the revert refuses the record).
        for (const auto& [spoke, was] : spokes[gw.name].items()) {
          if (!SwitchTraffic::spokeOf(gw.name, spoke)) continue;
          auto& now = gw.spokes.emplace_back();
          now.name = spoke;
          now.snat = SwitchTraffic::snatOn(apiUrl(), CID, spoke, &now.unread);
        }
      } else if (snat.is_object() && snat.contains(gw.name)) {
        gw.snat = SwitchTraffic::snatOn(apiUrl(), CID, gw.name, &gw.snatUnread);
      }
      items = switchTest->differences(record, vpcId, &gw, &standing);
    } catch (const std::exception& e) {
      items.push_back("what cannot be read now (" + tfhead::inMessage(e.what()) + ")");
    }
    if (items.empty()) {
      unchanged.insert(vpcId);
      continue;
    }
    untold[vpcId] = items;
    // Where it sits on replacement tables its record does not name, with a table to go back to,
    // another switch of it stands: no way leaves it as found, which would end its only record.
    const bool stands = recordfolder::stillUndoes(recordfolder::stateOf(standing, {}, {}));
    // Named --as_found, it is left as found by the revert's walk.
    if (revert && asFound.contains(vpcId) && !stands) continue;
    reading.kept.insert(vpcId);
    std::string list;
    for (const auto& each : items) list += (list.empty() ? "" : ", ") + each;
    const std::string network = recordfolder::shellWord(vpcId);
    // Its ways: where it stands switched, only the one that puts back what the record holds.
    const std::string why = stands ? ", and " + standsWhy(standing) : "";
    const std::string ways = stands ? standsWay(vpcId, standing)
                                    : "To leave what stands as it is: " + revertCommand +
                                          " --as_found " + network +
                                          "; to put back what is named here: " + revertCommand +
                                          " --as_recorded " + network;
    if (revert && asFound.contains(vpcId))
      cannotTell.push_back("**Error** --as_found " + recordfolder::shown(vpcId) + ": " +
                           standsWhy(standing) + "; nothing of it is changed. " + ways);
    else
      cannotTell.push_back("**Error** " + recordfolder::shown(vpcId) + " (account " + accountId +
                           ") is left as it is and its record is kept: whether what the record "
                           "would put back is wanted cannot be told (the Alert above names what "
                           "differs)" +
                           why + ". " + ways);
    logger->warning(
        "**Alert** " + recordfolder::shown(vpcId) +
        ": nothing of its switch stands in the cloud and its record does not say that a revert "
        "of it began, so whether what the record would put back is wanted cannot be told; its "
        "record differs from what stands now in: " +
        list + ". Nothing of it is changed and its record is kept" + why + ". " + ways);
  }
}

// The VPC's options, checked before anything of the VPC changes: its gateway name, krvn_cidr
// and the range lists must be usable, and (forward) the controller must know the gateway.
bool Run::checkVpc(const std::string& vpcId, const Json& vpcYaml, std::string& gw_name) const {
  auto refuse = [&](const std::string& why) {
    logger->error("**Error** " + why + ", " + vpcId + " skipped");
    return false;
  };
  const Json krvn = vpcYaml.value("krvn_cidr", Json());
  if (!krvn.is_null()) {
    try {
      core::krvnCidrRanges(krvn);  // one range, or the pair of configure_spoke_gw_hs
    } catch (const std::exception&) {
      return refuse("krvn_cidr " + platform::repr(krvn) + " of " + vpcId +
                    " is not an address range");
    }
  }
  try {
    gw_name = gatewayName(vpcId, vpcYaml);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  const Json* config = accounts_data.contains("config") ? &accounts_data["config"] : nullptr;
  if (config && config->is_object() && config->contains("allow_vpc_cidrs")) {
    if (auto bad = badNetwork(config->at("allow_vpc_cidrs"))) {
      return refuse("allow_vpc_cidrs entry " + *bad + " is not an address range");
    }
  }
  const Json cleanup = vpcYaml.value("cleanup_vpc_cidrs", Json());
  if (cleanup.is_array()) {
    if (auto bad = badNetwork(cleanup)) {
      return refuse("cleanup_vpc_cidrs entry " + *bad + " is not an address range");
    }
  }
  if (!revert && !gatewayKnown(gw_name)) {
    return refuse(gw_name + " not found in controller");
  }
  return true;
}

// Whether discovery.json holds the subnet names of the VPC's association blocks (true when the
// run writes none).
bool Run::discovered(const std::string& vpcId) const {
  if (discovery.is_null()) return true;
  const Json names =
      discovery.is_object() ? discovery.value("subnetResourceNames", Json()) : Json();
  if (names.is_object() && names.contains(vpcId) && platform::truthy(names.at(vpcId))) return true;
  logger->error("**Error** " + recordfolder::shown(Terraform::tmpPath() + "/discovery.json") +
                " does not name the subnets of " + vpcId +
                ", which the switch names its association blocks after. Run its discovery "
                "first (" +
                discoveryCommand() + "); " + vpcId + " skipped");
  return false;
}

void Run::switchVpc(const platform::aws::Vpc& vpc, Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  Json rtb_target_rtb_map = Json::object();
  Json rtb_assocs_map = Json::object();
  const std::string fname = Terraform::vpcFileName(region, vpcId);
  std::string gw_name;
  if (!checkVpc(vpcId, vpcYaml, gw_name)) return;

  // 1. the switch flag
  bool before = false;
  try {
    before = Common::isBeforeSwitchTraffic(target_location + "/" + fname);
  } catch (const std::exception& e) {
    logger->error("**Error** " + std::string(e.what()) + ", " + vpcId + " skipped");
    return;
  }
  if (!before) {
    logger->error("**Error** Cannot perform orvik.cutover_run for " + vpcId +
                  " because the switch_traffic attribute is already set to true in aws-" + vpcId +
                  ".tf and without a revert.json. Most likely this VPC has been migrated and "
                  "orvik.cleanup has been done.");
    return;
  }
  // A migration a clean-up finished (its subnets on replacement tables whose originals are gone)
  // is switched for good, whatever its file says: a switch now would record tables to go back
  // to that are not there.
  bool finishedHere = false;
  try {
    const auto states = switchTest->states(Json(), {vpcId}, {}, 0);
    finishedHere =
        states.contains(vpcId) && states.at(vpcId).state == recordfolder::SwitchState::Finished;
  } catch (const std::exception&) {
    // the reads below tell what is there
  }
  if (finishedHere) {
    logger->error("**Error** Cannot perform orvik.cutover_run for " + vpcId +
                  ": its subnets sit on replacement route tables whose original tables (their "
                  "Org_RT tag) are gone, so its migration is finished and orvik.cleanup has been "
                  "done; " +
                  vpcId + " skipped");
    return;
  }
  // The tables the subnets move to, read once before the first change: subnets already on
  // them are the mark of a switch made before, whatever the records say.
  toolstart::VpcNow now;
  try {
    now = toolstart::vpcNow(*ec2_client, vpcId, "");
  } catch (const toolstart::CannotTell& e) {
    logger->error("**Error** " + std::string(e.what()) + "; " + vpcId + " skipped");
    return;
  } catch (const std::exception& e) {
    // Refused, unanswered, or an answer no listing can go on from: nothing of it changed yet.
    logger->error("**Error** " + tablesUnread(vpcId, e) + "; " + vpcId + " skipped");
    return;
  }
  std::vector<std::string> occupied;
  SwitchTraffic::discoverRouteTable(revert, vpc, now.tables, rtb_target_rtb_map, rtb_assocs_map,
                                    &occupied);
  if (!occupied.empty()) {
    logger->error("**Error** " + vpcId + " is already switched: its subnets sit on " +
                  join(Json(occupied), ", ") + ", the route tables the switch moves them to. " +
                  toolstart::switchedAdvice(recordfolder::Cloud::Aws, target_folder, vpcId,
                                            std::string(kCommand) + " --revert", bucketRevert()) +
                  "; " + vpcId + " skipped");
    return;
  }
  if (!discovered(vpcId)) return;
  Json flag = Json::object();
  flag["vpc_id"] = vpcId;
  flag["region"] = region;
  Terraform::removeStaleTemporaries(fname);
  Terraform::switchOnRecorded(flag, revertInfo);
  // Its moves are known from here on (none yet): a record that reads reverted while its file is
  // switched tells from them whether the switch ever stood.
  revertInfo[toolstart::kMovedSection][vpcKey(vpcId)] = Json::object();
  // The routes toward its active peerings as they stand before the first change, on both sides:
  // what a revert later finds gone of them is this switch's to name. A side that cannot be read
  // stops nothing; it is said, and a revert reads what the cloud shows of it then.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<platform::aws::Client>> farClients;
  const PairKit::AccountClient far = [&](const std::string& acc,
                                         const std::string& in) -> platform::aws::Client& {
    auto& c = farClients[{acc, in}];
    if (!c)
      c = acc == accountId ? std::make_shared<platform::aws::Client>(
                                 "ec2", in, ec2_client->credentials(), ec2_client->options())
                           : PairKit::getAccountEc2ClientAccess(acc, in, false);
    return *c;
  };
  const PairKit::AccountRole role = [&](const std::string& acc) {
    return acc == accountId ? Common::get_role_arn(account) : PairKit::peerRole(acc);
  };
  std::vector<std::string> grants;
  const Json peeringRoutes =
      PairKit::routesAtSwitch(*ec2_client, accountId, vpcId, far, role, &grants);
  for (std::size_t i = 0; i < peeringRoutes["unread"].size(); ++i)
    logger->warning(unreadAtSwitch(peeringRoutes["unread"][i], grants[i]));
  revertInfo[PairKit::SWITCH_SECTION][vpcKey(vpcId)] = peeringRoutes;
  saveRevertInfo();

  // 2-3. the VPC's ranges (the gateway name is settled by the check)
  res::NetRangeCard range = SwitchTraffic::discoverVpcCidr(*ec2_client, vpc, vpcYaml);
  vpcYaml["vpc_cidr_for_snat"] = range.getVpcCidrsForSnat();

  // 4. SNAT; the subnets move only onto a gateway that translates their traffic as configured.
  // A gateway that has SNAT on already is left as it is where single-IP SNAT is asked for: the
  // switch changes nothing of it, and its revert turns off nothing. Custom policies are applied
  // over it, and the record says that single-IP SNAT was on: the revert puts it back. Where the
  // controller cannot tell, SNAT is turned on as recorded.
  std::string unread;
  const bool egress = equalsTrue(vpcYaml.value("enable_spoke_egress", Json()));
  const bool custom = platform::truthy(vpcYaml.value("snat_policies", Json()));
  const bool snatAlready = egress && SwitchTraffic::snatOn(apiUrl(), CID, gw_name, &unread) == true;
  if (snatAlready && !custom)
    logger->info("- SNAT of " + gw_name +
                 " is on already: left as it is, and its revert leaves it on");
  if (snatAlready && custom)
    logger->info("- SNAT of " + gw_name +
                 " is on already: its custom policies are applied over it, and its revert puts "
                 "single-IP SNAT back");
  if (egress && (!snatAlready || custom)) {
    // Recorded before the controller is asked: a run that stops once the controller has turned
    // SNAT on still leaves the revert the gateway to turn it off on. Custom policies go to each
    // spoke of the gateway (primary and HA): recorded once the spokes are known, with what each
    // had on (a spoke whose state the controller does not tell counts as off).
    auto record = [&](const std::vector<res::Spoke>* spokes) {
      if (!revertInfo.contains("snat")) revertInfo["snat"] = Json::object();
      revertInfo["snat"][gw_name] = custom ? SwitchTraffic::CUSTOM_SNAT_MODE : kSingleIp;
      if (snatAlready) revertInfo[kSnatFound][gw_name] = kSingleIp;
      if (spokes) {
        Json found = Json::object();
        for (const auto& spoke : *spokes)
          found[spoke.gw_name] =
              (spoke.gw_name == gw_name ? snatAlready : spoke.snat == true) ? kSingleIp : kOff;
        revertInfo[kSnatSpokes][gw_name] = found;
      }
      saveRevertInfo();
    };
    if (!custom) record(nullptr);
    bool applied = false;
    bool done = false;
    std::optional<std::string> lost;   // why no answer came
    std::optional<std::string> local;  // why the request could not be made: nothing was sent
    std::exception_ptr unsaved;        // the record's failure, before anything was sent
    std::string refusal = "no reason given";
    try {
      done = custom ? SwitchTraffic::configureCustomSnat(
                          vpc, vpcYaml, api_ep_url, CID, gw_name, &applied, &refusal,
                          [&](const std::vector<res::Spoke>& spokes) {
                            try {
                              record(&spokes);
                            } catch (...) {
                              unsaved = std::current_exception();
                              throw;
                            }
                          })
                    : SwitchTraffic::enableSingleIPSnat(apiUrl(), CID, gw_name, &refusal);
    } catch (const SwitchTraffic::PolicyError& e) {
      local = e.what();
    } catch (const std::exception& e) {
      // A record that cannot be saved is no answer of the controller's: it goes on as one
      // saved before the request would.
      if (unsaved) std::rethrow_exception(unsaved);
      // No answer: SNAT may be on, so the record keeps it for the revert.
      applied = true;
      lost = e.what();
    }
    if (local) {
      // The YAML file's fault, found before anything was recorded or sent: waiting for the
      // controller changes nothing.
      halt = "the SNAT policies of " + gw_name + " cannot be made from the YAML file (" +
             recordfolder::shown(*local) + "), so nothing was sent to the controller: " + vpcId +
             " stopped before its subnets were moved";
      haltAdvice =
          "Mend config.snat_policies in the YAML file, then revert with --revert and run "
          "again.";
      return;
    }
    if (!done) {
      // Refused by the controller: nothing of it is on, so the revert has nothing to turn off.
      if (!applied) {
        for (const char* section : {"snat", kSnatFound, kSnatSpokes})
          eraseGateway(revertInfo, section, gw_name);
        saveRevertInfo();
      }
      const std::string stopped = vpcId + " stopped before its subnets were moved";
      if (lost) {
        halt = "the controller did not confirm SNAT of " + recordfolder::shown(gw_name) + " (" +
               tfhead::inMessage(*lost) + "): " + stopped;
        return;
      }
      // The controller answered: waiting changes nothing, its reason is what to mend.
      halt = "the controller refused SNAT of " + recordfolder::shown(gw_name) + " (" +
             tfhead::inMessage(refusal) + "): " + stopped;
      haltAdvice = "Check on the controller why it refused SNAT of " +
                   recordfolder::shown(gw_name) +
                   " (the gateway's state and SNAT settings, and the VPC's snat_policies where "
                   "set) and mend it, then revert with --revert and run again.";
      return;
    }
  }

  // 5. the subnet associations (the tables as read before the first change). A move not made
  // stops the VPC and the walk there: the routes back toward the VPC must not change while its
  // subnets still send by the original tables. Its moves so far stay recorded for the revert.
  std::optional<UnmovedText> unmoved;
  if (!Aws::updateSubnetAssociation(revert, *ec2_client, region, regionAlias, vpcId,
                                    rtb_target_rtb_map, rtb_assocs_map, vpcYaml,
                                    [&](const Aws::Unmoved& u) {
                                      unmoved = unmovedText(vpcId, u, false);
                                      return false;
                                    })) {
    const std::string stopped =
        vpcId + " stopped there, before its advertised cidrs and TGW routes";
    const std::string then = "revert (" + revertCommand + ") and run this switch again.";
    if (!unmoved) {
      halt = "the subnets of " + vpcId + " are not moved (the ERROR above says why): " + stopped;
      haltAdvice = "Mend what it names, then " + then;
    } else {
      halt = unmoved->text + ": " + stopped;
      haltAdvice = !unmoved->grant.empty() ? "To go on, " + unmoved->grant + ", then " + then
                   : unmoved->answered     ? "Mend what AWS's answer names, then " + then
                                           : "Once AWS answers, " + then;
    }
    return;
  }

  // 6. the advertisement
  if (!advertise(gw_name, range, vpcYaml, vpcId)) return;

  // 7. the pause and the TGW routes
  pause(vpcYaml);
  removeTgwRoutes(vpc);
  saveRevertInfo();
}

void Run::revertVpc(const platform::aws::Vpc& vpc, Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  const std::string fname = Terraform::vpcFileName(region, vpcId);
  const Json& sizes = item(revertInfo, "vpcid-tf-size");
  if (!sizes.is_object() || !sizes.contains(fname)) {
    logger->info("  nothing recorded for " + vpcId + ", VPC skipped");
    return;
  }
  // The VPC's tables by the one reading its record was judged by, before anything of it
  // changes: where the cloud cannot tell them, nothing of the VPC is changed.
  toolstart::VpcNow now;
  try {
    now = toolstart::vpcNow(*ec2_client, vpcId, "");
  } catch (const std::exception& e) {
    logger->error("  **Error** " + tablesUnread(vpcId, e));
    logger->error("**Error** " + vpcId +
                  " is not fully reverted; what is left stays in revert.json");
    if (asFound.contains(vpcId)) refuseAsFound(vpcId, "its tables cannot be read now");
    return;
  }
  bool ok = true;
  // Each restore runs whatever the others did; a failure leaves its part in the record.
  auto step = [&](const std::function<bool()>& restore) {
    try {
      if (!restore()) ok = false;
    } catch (const std::exception& e) {
      logger->error("  **Error** " + tfhead::inMessage(e.what()));
      ok = false;
    }
  };
  auto notFully = [&] {
    logger->error("**Error** " + vpcId +
                  " is not fully reverted; what is left stays in revert.json");
  };

  // The gateway the record keeps the controller's changes under (a read of the options only).
  std::optional<std::string> gw_name;
  step([&] {
    gw_name = gatewayName(vpcId, vpcYaml);
    return true;
  });

  // Where nothing of its switch stands and no revert of it began, what others may have changed
  // since is theirs: left as found (the record read "cannot tell" only with --as_found here).
  // A switch that never moved a subnet is undone as recorded.
  const bool began = marked(revertInfo, vpcKey(vpcId));
  const auto read = reading.states.find(vpcId);
  const bool leave = !began && (untold.contains(vpcId) || unchanged.contains(vpcId));
  if (asFound.contains(vpcId) && !leave) {
    const bool stands =
        read != reading.states.end() && read->second.state != recordfolder::SwitchState::Reverted;
    refuseAsFound(vpcId,
                  began    ? "its record says that a revert of it began"
                  : stands ? std::string("its switch stands in the cloud (its record reads ") +
                                 recordfolder::stateName(read->second.state) + ")"
                  : read == reading.states.end() ? "the cloud's answer cannot tell its state"
                                                 : "its switch moved no subnet",
                  began    ? "finishes it"
                  : stands ? "undoes it"
                           : "undoes what its record holds");
    return;
  }
  if (leave) {
    // The test its record was judged by, on the tables read now: where it stands switched on
    // replacement tables, it is not left (its record would end); where every table to go back
    // to is gone (its migration finished), its .tf stays switched.
    const recordfolder::SwitchNow standing = toolstart::onReplacement(revertInfo, vpcId, now);
    const recordfolder::SwitchState state = recordfolder::stateOf(standing, {}, {});
    if (recordfolder::stillUndoes(state)) {
      logger->error("**Error** " +
                    (asFound.contains(vpcId) ? "--as_found " + recordfolder::shown(vpcId)
                                             : recordfolder::shown(vpcId)) +
                    ": " + standsWhy(standing) + "; nothing of it is changed. " +
                    standsWay(vpcId, standing));
      return;
    }
    Terraform::removeStaleTemporaries(fname);
    tellOtherTables(vpcId, now, false);
    leaveAsFound(vpcId, fname, gw_name, state == recordfolder::SwitchState::Finished);
    return;
  }
  Terraform::removeStaleTemporaries(fname);

  // 1. the mark, then the switch flag and blocks, taken out of the file before any change in the
  // cloud or on the controller: the next revert finishes what this one began.
  markRecord(revertInfo, vpcId);
  tellOtherTables(vpcId, now, began);
  tellOtherAssociations(vpcId, now, gw_name);
  bool out = false;
  step([&] { return out = Terraform::revertFile(fname, revertInfo, revertCommand); });
  if (!out) {
    logger->error("**Error** " + vpcId + " is left as it is until " + recordfolder::shown(fname) +
                  " is out of the switch; what is left stays in revert.json");
    return;
  }

  // 3. the VPC's ranges
  step([&] {
    res::NetRangeCard range = SwitchTraffic::discoverVpcCidr(*ec2_client, vpc, vpcYaml);
    vpcYaml["vpc_cidr_for_snat"] = range.getVpcCidrsForSnat();
    return true;
  });

  // 5. the subnet associations, back to the original tables
  step([&] {
    Json rtb_target_rtb_map = Json::object();
    Json rtb_assocs_map = Json::object();
    std::vector<std::string> stranded;
    SwitchTraffic::discoverRouteTable(revert, vpc, now.tables, rtb_target_rtb_map, rtb_assocs_map,
                                      &stranded);
    // A move not made is named, and the others still go back.
    const bool moved = Aws::updateSubnetAssociation(
        revert, *ec2_client, region, regionAlias, vpcId, rtb_target_rtb_map, rtb_assocs_map,
        vpcYaml, [&](const Aws::Unmoved& u) {
          const UnmovedText words = unmovedText(vpcId, u, true);
          logger->error("  **Error** " + words.text +
                        (words.grant.empty()
                             ? std::string()
                             : ": " + words.grant + ", then revert again (" + revertCommand + ")"));
          return true;
        });
    // A subnet on a replacement table with nowhere to go back to keeps the record.
    if (!stranded.empty())
      logger->error("  **Error** subnets of " + vpcId + " sit on " + join(Json(stranded), ", ") +
                    ", whose original route tables are gone: they are not moved back");
    return moved && stranded.empty();
  });

  // 7. TGW routes, the pause, then the advertisement and SNAT
  step([&] { return restoreTgwRoutes(vpc); });
  pause(vpcYaml);
  if (gw_name)
    step([&] { return revertAdvertisementAndSnat(*gw_name, asRecorded.contains(vpcId)); });

  if (dryRun) return;
  if (ok && gw_name) {
    forgetVpc(vpcId, gw_name, region);
  } else {
    notFully();
  }
  saveRevertInfo();
}

// A recorded subnet that sits neither on the table its switch put it on nor on the table it
// started on, nor on any replacement table the revert moves subnets off, was put there by other
// hands since: it is left where it is, named, and keeps nothing of the record. Where a revert of
// the VPC began before (`asked`), the operator put it there as the revert asked: an INFO line.
void Run::tellOtherTables(const std::string& vpcId, const toolstart::VpcNow& now,
                          bool asked) const {
  for (const auto& [what, table] : toolstart::recordedMoves(revertInfo, vpcId)) {
    const auto at = now.placed.find(what);
    const auto named = now.named.find(table);
    if (at == now.placed.end() || at->second == table || named == now.named.end() ||
        at->second == named->second || now.original.contains(at->second))
      continue;
    const std::string text =
        (what == "main" ? "the main route table association of " + vpcId
                        : recordfolder::shown(what) + " of " + vpcId) +
        " sits on " + recordfolder::shown(at->second) + ", not on " + recordfolder::shown(table) +
        ", where its switch put it: it is left where it is (its start table is " +
        recordfolder::shown(named->second) + ")";
    if (asked)
      logger->info("  " + text);
    else
      logger->warning("  **Alert** " + text);
  }
}

// A subnet on a table the record names, held by another association than the one the record
// says its move made, was moved there by another switch of the VPC: most likely this record is
// an earlier switch's, put back over the later one's. The revert undoes the switch that stands
// from this record all the same, and says first what it puts back beyond the subnets, which the
// later switch may have recorded otherwise. The main association is no such sign: Terraform's
// apply of the switch's own block makes it anew.
void Run::tellOtherAssociations(const std::string& vpcId, const toolstart::VpcNow& now,
                                const std::optional<std::string>& gw_name) const {
  const std::map<std::string, std::string> made =
      toolstart::recordedAssociations(revertInfo, vpcId);
  if (made.empty()) return;
  std::set<std::string> replacements;
  for (const auto& [what, table] : toolstart::recordedMoves(revertInfo, vpcId))
    replacements.insert(table);
  std::string others;
  std::size_t count = 0;
  for (const auto& [what, table] : now.placed) {
    if (what == "main" || !replacements.contains(table)) continue;
    // A move the record holds no association of (its forward stopped before it noted it) tells
    // nothing of whose it is.
    const auto holds = now.association.find(what);
    const auto ours = made.find(what);
    if (holds == now.association.end() || ours == made.end() || ours->second == holds->second)
      continue;
    ++count;
    others += (others.empty() ? "" : ", ") + recordfolder::shown(what) + " on " +
              recordfolder::shown(table) + " (" + recordfolder::shown(holds->second) + ")";
  }
  if (others.empty()) return;
  std::set<std::string> gateways;
  if (gw_name) gateways.insert(*gw_name);
  std::string items;
  for (const auto& each : toolstart::undoSteps(revertInfo, {vpcId}, &gateways))
    items += (items.empty() ? "" : ", ") + each;
  logger->warning("  **Alert** " + recordfolder::shown(vpcId) + ": " + others +
                  (count == 1 ? " is" : " are") +
                  " held by an association its record's moves did not make: another switch of " +
                  recordfolder::shown(vpcId) + " moved " + (count == 1 ? "it" : "them") +
                  " there (this record may be an earlier switch's, put back over the later "
                  "one's). Its switch is undone from this record all the same; beyond the "
                  "subnets it puts back " +
                  (items.empty() ? std::string("nothing") : items) +
                  ", which the later switch may have recorded otherwise");
}

// A VPC whose switch no longer stands and whose revert never began here: nothing of it changes
// in the cloud or on the controller, its .tf is taken out of the switch where still in it, and
// it leaves the record with an INFO line naming what is left as found. Where what its record
// would put back differs from what stands (--as_found), its part of the record stays until the
// account's end, which sets a record left with nothing else aside; and where its subnets sit on
// replacement tables whose originals are all gone (`finished`: its migration finished after
// another switch), its .tf follows them and stays switched.
void Run::leaveAsFound(const std::string& vpcId, const std::string& fname,
                       const std::optional<std::string>& gw_name, bool finished) {
  const std::optional<bool> inSwitch = Terraform::switchedNow(fname);
  const bool keepTf = finished && inSwitch == true;
  const std::string ends =
      keepTf ? "; its .tf stays switched, as its subnets sit on replacement tables whose original "
               "tables are gone (its migration is finished), and it leaves the record"
      : inSwitch == true ? "; its .tf is taken out of the switch and it leaves the record"
                         : "; it leaves the record";
  const auto differs = untold.find(vpcId);
  if (differs != untold.end()) {
    std::string items;
    for (const auto& each : differs->second) items += (items.empty() ? "" : ", ") + each;
    logger->info("- " + vpcId +
                 " left as found, as --as_found asks: nothing of it changes in the cloud or on "
                 "the controller, and its record differed from what stands now in: " +
                 items + ends);
  } else {
    std::set<std::string> gateways;
    if (gw_name) gateways.insert(*gw_name);
    std::string items;
    for (const auto& each : toolstart::undoSteps(revertInfo, {vpcId}, &gateways))
      items += (items.empty() ? "" : ", ") + each;
    const std::string file = recordfolder::shown(fname);
    const std::string none = "no subnet of it sits on the route tables its record names";
    const bool stood = !toolstart::recordedMoves(revertInfo, vpcId).empty();
    if (stood && inSwitch == true) {
      logger->info("- " + vpcId + ": " + none + " while " + file +
                   " is still switched, so that record was never reverted from this folder (a "
                   "copy put back after its revert, or its subnets moved back by other hands): "
                   "nothing of it changes in the cloud or on the controller, and what its record "
                   "would put back is left as found (" +
                   (items.empty() ? "nothing beyond the subnets" : items) + ")" + ends);
    } else {
      const std::string why =
          !inSwitch.has_value() ? file + " is missing or holds no switch_traffic value"
          : *inSwitch
              ? "its record, of an earlier version, does not say whether its switch moved a "
                "subnet"
              : file +
                    " is out of the switch, yet its record does not say that a revert from this "
                    "folder took it out (a copy of the record put back after its revert, or a "
                    "revert of an earlier version)";
      logger->info("- " + vpcId + ": " + none + ", and whether a revert from this folder " +
                   "stopped part-way cannot be told (" + why +
                   "): nothing of it that others may have changed since is changed, and what " +
                   "its record would put back is left as found (" +
                   (items.empty() ? "nothing beyond the subnets" : items) + ")" + ends);
    }
  }
  if (dryRun) return;
  bool out = keepTf;
  try {
    if (!keepTf)
      out = Terraform::revertFile(
          fname, revertInfo,
          std::string(kCommand) + " --revert --yaml_file " + recordfolder::shellWord(input_file));
  } catch (const std::exception& e) {
    logger->error("  **Error** " + tfhead::inMessage(e.what()));
  }
  if (!out || !gw_name) {
    logger->error("**Error** " + vpcId +
                  " is not fully reverted; what is left stays in revert.json");
    return;
  }
  if (differs != untold.end()) {
    foundLeft[vpcId] = {region, gw_name};
    return;
  }
  dropUndoSteps(vpcId, gw_name);
  forgetVpc(vpcId, gw_name, region);
  saveRevertInfo();
}

// Takes out of the record what its undo would put back beyond the subnets of the VPC (left as
// found): a revert stopped after this still changes none of it.
void Run::dropUndoSteps(const std::string& vpcId, const std::optional<std::string>& gw_name) {
  const std::string stem = vpcKey(vpcId) + "-";
  Json& statics = revertInfo["static"];
  for (auto it = statics.begin(); it != statics.end();)
    it = it.key().rfind(stem, 0) == 0 ? statics.erase(it) : std::next(it);
  revertInfo["propagated"].erase(vpcKey(vpcId));
  if (!gw_name) return;
  revertInfo["gw_adv_cidr"].erase(*gw_name);
  for (const char* section : {"snat", kSnatFound, kSnatSpokes, kAdvertisedSet})
    eraseGateway(revertInfo, section, *gw_name);
}

// An entry of the record's file maps that names no VPC file of the account folder is never
// acted on: named once and dropped, it does not hold the record (and the account) for ever.
void Run::dropUnusableFileEntries() {
  if (tfhead::dropUnusable(revertInfo, "vpcid", *logger, Terraform::tmpPath() + "/revert.json",
                           [](const std::string& name) {
                             return Common::isSafePathPart(name) && name.starts_with("aws-") &&
                                    name.ends_with(".tf");
                           }))
    saveRevertInfo();
}

// A finished VPC leaves the record, so that a revert run again neither repeats it nor touches
// its files.
void Run::forgetVpc(const std::string& vpcId, const std::optional<std::string>& gw_name,
                    const std::string& in) {
  for (const char* key :
       {"vpcid-tf-size", "vpcid-tf-head", "vpcid-tf-blocks", "vpcid-tf-line-end"}) {
    if (revertInfo.contains(key) && revertInfo[key].is_object())
      revertInfo[key].erase(Terraform::vpcFileName(in, vpcId));
  }
  const std::string key = keyIn(in, vpcId);
  const std::string stem = key + "-";
  Json& statics = revertInfo["static"];
  for (auto it = statics.begin(); it != statics.end();) {
    it = it.key().rfind(stem, 0) == 0 ? statics.erase(it) : std::next(it);
  }
  revertInfo["propagated"].erase(key);
  for (const char* section : {toolstart::kMovedSection, kReverting, PairKit::SWITCH_SECTION}) {
    if (!revertInfo.contains(section)) continue;
    revertInfo[section].erase(key);
    if (revertInfo[section].empty()) revertInfo.erase(section);
  }
  if (gw_name) {
    revertInfo["gw_adv_cidr"].erase(*gw_name);
    for (const char* section : {kSnatFound, kSnatSpokes, kAdvertisedSet})
      eraseGateway(revertInfo, section, *gw_name);
    if (revertInfo.contains("snat")) revertInfo["snat"].erase(*gw_name);
  }
}

// False when the controller did not take the change: the VPC stops there, its TGW routes kept,
// and so does the walk.
bool Run::advertise(const std::string& gw_name, res::NetRangeCard& range, const Json& vpcYaml,
                    const std::string& vpcId) {
  const std::string separator = ",";
  // Noted before the controller changes it, even when empty: the revert then knows this
  // gateway's list was replaced.
  const Json& org_vpc_cidrs = spoke_gw_adv_cidr->at(gw_name);
  revertInfo["gw_adv_cidr"][gw_name] = org_vpc_cidrs.is_array() ? org_vpc_cidrs : Json::array();
  saveRevertInfo();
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
  // What it sets, noted before the controller is asked: the revert puts the earlier list back
  // only where the gateway still advertises this one (none sent: the controller lists none).
  Json set = Json::array();
  for (std::size_t at = 0; vpc_cidrs_str && at <= vpc_cidrs_str->size();) {
    const std::size_t comma = std::min(vpc_cidrs_str->find(',', at), vpc_cidrs_str->size());
    if (comma > at) set.push_back(vpc_cidrs_str->substr(at, comma - at));
    at = comma + 1;
  }
  revertInfo[kAdvertisedSet][gw_name] = set;
  saveRevertInfo();
  if (dryRun) return true;
  try {
    Korvane::edit_gw_adv_cidr(
        {.api_endpoint_url = apiUrl(), .CID = CID, .gw_name = gw_name, .cidrs = vpc_cidrs_str});
  } catch (const std::exception& e) {
    // The change may have been applied with its answer lost: the record already holds the
    // list to put back.
    std::string reason = e.what();
    reason.erase(0, reason.find_first_not_of(' '));
    halt = "the controller did not confirm the advertised cidrs of " +
           recordfolder::shown(gw_name) + " (" + tfhead::inMessage(reason) + "): " + vpcId +
           " stopped after its subnets were moved, before its TGW routes";
    return false;
  }
  return true;
}

void Run::pause(const Json& vpcYaml) const {
  const Json& delay = item(vpcYaml, "tgwDeleteRouteDelay");
  logger->info("- sleep " + str(delay) + " sec");
  if (!dryRun) platform::sys::sleepFor(delay.get<double>());
}

void Run::removeTgwRoutes(const platform::aws::Vpc& vpc) {
  const bool rmStatic = args.flag("rm_static_route");
  const bool rmPropagated = args.flag("rm_propagated_route");
  if (!rmStatic && !rmPropagated) return;
  if (Aws::getTgwAttachementSubnets(*ec2_client, vpc.id(), tgwId()).empty()) return;
  const std::string key = vpcKey(vpc.id());
  auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
  auto save = [this] { saveRevertInfo(); };
  // A change refused for a permission the role lacks stops the VPC there and the walk with it,
  // as a subnet move not made does.
  std::string stopped =
      vpc.id() + " stopped there" + (rmPropagated ? ", before its route propagations" : "");
  auto ungranted = [&](const std::string& what, const std::exception& answer) {
    const std::string grant = PairKit::grantFor(answer, tgwRole());
    if (grant.empty()) return false;
    halt = what + ": " + refusedWords(dynamic_cast<const platform::aws::ServiceError&>(answer)) +
           ": " + stopped;
    haltAdvice =
        "To go on, " + grant + ", then revert (" + revertCommand + ") and run this switch again.";
    return true;
  };
  // A change sent without an answer may have been made: the record holds it, and the revert
  // that undoes what the switch began is named in this run, not only by the next one.
  auto unanswered = [&](const std::string& what, const std::exception& answer) {
    halt = what + ": AWS did not confirm it (" + tfhead::inMessage(answer.what()) + "): " + stopped;
    haltAdvice = "Once AWS answers, revert (" + revertCommand + ") and run this switch again.";
  };
  if (rmStatic &&
      !Aws::mgmtTgwAttachmentStaticRoute(false, revertInfo["static"], key, *diy, vpc.id(), tgwId(),
                                         save, ungranted, unanswered)) {
    if (rmPropagated && !halt) {
      logger->error("**Error** static routes toward " + vpc.id() +
                    " are not all removed, its route propagations are left as they are");
    }
    return;
  }
  stopped = vpc.id() + " stopped there";
  if (rmPropagated) {
    Aws::mgmtTgwAttachementPropagatedRoute(false, revertInfo["propagated"], key, *diy, vpc.id(),
                                           tgwId(), save, ungranted, unanswered);
  }
}

bool Run::restoreTgwRoutes(const platform::aws::Vpc& vpc) {
  const std::string key = vpcKey(vpc.id());
  auto anyKeyStartsWith = [&](const Json& map) {
    for (const auto& [k, v] : map.items()) {
      if (k.rfind(key, 0) == 0) return true;
    }
    return false;
  };
  // A change refused for a permission the role lacks is named with the grant; the revert goes on
  // and keeps it in the record.
  auto ungranted = [&](const std::string& what, const std::exception& answer) {
    const std::string grant = PairKit::grantFor(answer, tgwRole());
    if (grant.empty()) return false;
    logger->error("  **Error** " + what + ": " +
                  refusedWords(dynamic_cast<const platform::aws::ServiceError&>(answer)) + ": " +
                  grant + ", then revert again (" + revertCommand + ")");
    return true;
  };
  bool ok = true;
  Json& statics = item(revertInfo, "static");
  if (!statics.is_object()) throw platform::TypeError("'static' of revert.json is not a map");
  if (anyKeyStartsWith(statics)) {
    auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
    ok = Aws::mgmtTgwAttachmentStaticRoute(true, statics, key, *diy, vpc.id(), tgwId(), {},
                                           ungranted) &&
         ok;
    saveRevertInfo();
  }
  Json& propagated = item(revertInfo, "propagated");
  if (!propagated.is_object()) {
    throw platform::TypeError("'propagated' of revert.json is not a map");
  }
  if (anyKeyStartsWith(propagated)) {
    auto diy = Common::getDiyEc2Client(ec2_client, *regionObj, accounts_data);
    ok = Aws::mgmtTgwAttachementPropagatedRoute(
             true, propagated, key, *diy, vpc.id(), tgwId(), [this] { saveRevertInfo(); },
             ungranted) &&
         ok;
  }
  return ok;
}

// Acts on what the forward run recorded for the gateway: its advertised CIDRs, and SNAT where
// the forward run turned it on (single-IP SNAT back on where it found that on). Each is put back
// only where the controller still shows it as the switch left it (`asRecorded`: whatever it
// shows): what stands otherwise was changed by other hands since and is left, named in an Alert;
// what stands as it was before the switch is done.
bool Run::revertAdvertisementAndSnat(const std::string& gw_name, bool asRecorded) {
  const Json& advertised = item(revertInfo, "gw_adv_cidr");
  const bool advRecorded = advertised.is_object() && advertised.contains(gw_name);
  auto recorded = [&](const char* section) {
    return revertInfo.contains(section) && revertInfo[section].is_object()
               ? revertInfo[section].value(gw_name, Json())
               : Json();
  };
  const Json snat = recorded("snat");
  const Json found = recorded(kSnatFound);
  const bool perSpoke = recorded(kSnatSpokes).is_object();
  if (!advRecorded && snat.is_null() && found.is_null() && !perSpoke) {
    logger->info("- Revert " + gw_name + ": nothing recorded for it");
    return true;
  }
  // An unknown gateway cannot take the change: give it up at once instead of retrying.
  if (!gatewayKnown(gw_name)) {
    logger->error("  **Error** " + gw_name +
                  " not found in controller, its advertised cidrs and SNAT are not reverted");
    return false;
  }
  const std::string gw = recordfolder::shown(gw_name);
  bool ok = true;
  if (advRecorded) {
    auto listed = [](const Json& list) {
      std::set<std::string> cidrs;
      if (list.is_array())
        for (const auto& cidr : list) cidrs.insert(str(cidr));
      return cidrs;
    };
    auto shown = [&](const Json& list) {
      const std::set<std::string> cidrs = listed(list);
      return cidrs.empty() ? std::string("none") : recordfolder::shown(join(Json(cidrs), ","));
    };
    const Json& earlier = advertised.at(gw_name);
    const Json set = recorded(kAdvertisedSet);
    const Json& now = spoke_gw_adv_cidr->at(gw_name);
    const std::string vpc_cidrs_str = join(earlier, ",");
    if (!asRecorded && set.is_array() && listed(now) != listed(set)) {
      if (listed(now) == listed(earlier))
        logger->info("- " + gw + " advertises " + shown(earlier) +
                     " already, as before its switch");
      else
        logger->warning("  **Alert** advertised cidrs of " + gw + " are " + shown(now) + ", not " +
                        shown(set) +
                        " as its switch left them: they are left as they are (its "
                        "revert would set " +
                        shown(earlier) + ")");
    } else {
      logger->info("- Revert " + gw_name + " advertised cidrs to " + vpc_cidrs_str);
      if (dryRun) return true;
      try {
        Korvane::edit_gw_adv_cidr(
            {.api_endpoint_url = apiUrl(), .CID = CID, .gw_name = gw_name, .cidrs = vpc_cidrs_str});
      } catch (const std::exception& e) {
        logger->error("  **Error** " + tfhead::inMessage(e.what()));
        ok = false;
      }
    }
  }
  if (dryRun || (snat.is_null() && found.is_null() && !perSpoke)) return ok;
  if (perSpoke) return revertSpokesSnat(gw_name, asRecorded) && ok;
  std::string unread;
  const std::optional<bool> on =
      asRecorded ? std::optional<bool>() : SwitchTraffic::snatOn(apiUrl(), CID, gw_name, &unread);
  auto turnOff = [&] {  // false where the controller did not take it
    if (recorded("snat") != SwitchTraffic::CUSTOM_SNAT_MODE && found.is_null())
      return SwitchTraffic::disableSnat(apiUrl(), CID, gw_name);
    const auto spokes = SwitchTraffic::getLeafCard(apiUrl(), CID, gw_name);
    bool off = !spokes.empty();
    for (const auto& spoke : spokes)
      off = SwitchTraffic::disableCustomSnat(apiUrl(), CID, spoke.gw_name) && off;
    return off;
  };
  // SNAT the switch turned on: turned off where it is on (or cannot be told); off already, it is
  // done.
  if (found.is_null()) {
    if (on == false) {
      logger->info("- SNAT of " + gw + " is off already, as before its switch");
    } else if (!turnOff()) {
      return false;
    }
    eraseGateway(revertInfo, "snat", gw_name);
    saveRevertInfo();
    return ok;
  }
  // Policies applied over single-IP SNAT: off where the switch left them on means others turned
  // SNAT off since. Otherwise the record keeps only the mode to put back, before anything is
  // sent (off then is this revert's own doing): the policies go, then single-IP SNAT comes back.
  if (on == false && !snat.is_null()) {
    logger->warning("  **Alert** SNAT of " + gw +
                    " is off, not on as its switch left it: it is left as it is (its revert "
                    "would turn single-IP SNAT back on)");
    eraseGateway(revertInfo, "snat", gw_name);
    eraseGateway(revertInfo, kSnatFound, gw_name);
    saveRevertInfo();
    return ok;
  }
  if (!snat.is_null()) {
    eraseGateway(revertInfo, "snat", gw_name);
    saveRevertInfo();
  }
  if (on != false && !turnOff()) return false;
  if (!SwitchTraffic::enableSingleIPSnat(apiUrl(), CID, gw_name)) return false;
  eraseGateway(revertInfo, kSnatFound, gw_name);
  saveRevertInfo();
  return ok;
}

// The custom policies the switch applied on each spoke of the gateway, each spoke put back to
// what the switch found on it (off, or single-IP SNAT) where the controller shows it on as the
// switch left it (`asRecorded`: whatever it shows). A spoke leaves the record once it is done,
// so a revert stopped between the spokes is finished by the next; one found with single-IP SNAT
// is marked before its policies are turned off, so that off then is this revert's own doing, not
// other hands'. A spoke the controller refuses keeps its entry, and the others are still put
// back; one it does not answer for stops the revert there, what is left kept.
bool Run::revertSpokesSnat(const std::string& gw_name, bool asRecorded) {
  bool ok = true;
  const Json spokes = revertInfo[kSnatSpokes][gw_name];
  for (const auto& [name, was] : spokes.items()) {
    const std::string spoke = name;
    const std::string shown = recordfolder::shown(spoke);
    auto done = [&] {
      Json& left = revertInfo[kSnatSpokes][gw_name];
      left.erase(spoke);
      // The last one ends the gateway's SNAT entries in the same save: no entry naming no spoke
      // is left for the next revert, which would refuse it.
      if (left.empty())
        for (const char* section : {"snat", kSnatFound, kSnatSpokes})
          eraseGateway(revertInfo, section, gw_name);
      saveRevertInfo();
    };
    std::optional<bool> on;
    if (!asRecorded) on = SwitchTraffic::snatOn(apiUrl(), CID, spoke);
    if (was != kSingleIp && was != kSingleIpBack) {
      if (on == false)
        logger->info("- SNAT of " + shown + " is off already, as before its switch");
      else if (!SwitchTraffic::disableCustomSnat(apiUrl(), CID, spoke)) {
        ok = false;
        continue;
      }
      done();
      continue;
    }
    if (was == kSingleIp) {
      if (on == false) {
        logger->warning("  **Alert** SNAT of " + shown +
                        " is off, not on as its switch left it: it is left as it is (its revert "
                        "would turn single-IP SNAT back on)");
        done();
        continue;
      }
      revertInfo[kSnatSpokes][gw_name][spoke] = kSingleIpBack;
      saveRevertInfo();
    }
    if ((on != false && !SwitchTraffic::disableCustomSnat(apiUrl(), CID, spoke)) ||
        !SwitchTraffic::enableSingleIPSnat(apiUrl(), CID, spoke)) {
      ok = false;
      continue;
    }
    done();
  }
  if (!ok) return false;
  for (const char* section : {"snat", kSnatFound, kSnatSpokes})
    eraseGateway(revertInfo, section, gw_name);
  saveRevertInfo();
  return true;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  const platform::cli::Parser parser = makeParser();
  run.args = parser.parse(argv);
  run.revert = run.args.flag("revert");
  run.dryRun = run.args.flag("dry_run");
  for (const auto& vpcId : run.args.values("as_found")) run.asFound.insert(vpcId);
  for (const auto& vpcId : run.args.values("as_recorded")) run.asRecorded.insert(vpcId);
  if (!run.revert && !(run.asFound.empty() && run.asRecorded.empty()))
    parser.usageError("argument --as_found/--as_recorded: only with --revert");
  for (const auto& vpcId : run.asFound)
    if (run.asRecorded.contains(vpcId))
      parser.usageError("argument --as_found/--as_recorded: " + recordfolder::shown(vpcId) +
                        " is named by both");

  // The configuration file: the S3 copy wins over a local path.
  const std::optional<std::string> input = toolstart::inputYaml(run.args);
  if (!input) return 1;
  run.input_file = *input;
  run.accounts_data = Common::convert_yaml_to_json(run.input_file);
  configcheck::enforce(configcheck::awsLayout(), run.input_file, run.accounts_data, {kCommand});

  run.logger = &toolstart::startLogging(run.accounts_data);

  toolstart::logCommandLine(kCommand, argv);

  if (run.dryRun) {
    Aws::setDryRun();
    Terraform::setDryRun();
    SwitchTraffic::setDryRun();
    PairKit::setDryRun();  // the way by hand of the peering routes writes no file either
  }
  PairKit::StateBucket = run.accounts_data;

  auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(run.args.get("ctrl_user"));
  run.target_folder = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
  const std::string controller = str(item(item(run.accounts_data, "korvane"), "controller_ip"));
  run.CID = Korvane::getCid(controller, ctrl_user, ctrl_pwd);
  run.api_ep_url = Korvane::controllerUrl(controller, "/v1/");

  run.YAML["allow_vpc_cidrs"] = Common::getAllowVpcCidr(run.accounts_data);
  run.YAML["tgwDeleteRouteDelay"] = Common::getTgwDeleteRouteDelay(run.accounts_data);
  run.YAML["template_type"] =
      Terraform::terraformTemplateExist(Common::getTemplateFormat(run.accounts_data));
  Common::readGlobalConfigOption(run.accounts_data, run.YAML);

  run.walk();
  return core::closingStatus();
}

}  // namespace orvik::_cutover_run
