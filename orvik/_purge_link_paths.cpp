#include "orvik/_purge_link_paths.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/korvane.h"
#include "orvik/pairkit.h"
#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_purge_link_paths {

namespace {

using platform::item;
using platform::Json;
using platform::str;

constexpr const char* kCommand = "orvik.purge_link_paths";

platform::cli::Parser makeParser() {
  platform::cli::Parser parser("Delete peering route", kCommand);
  parser.option("--ctrl_user", "Korvane Controller username")
      .flag("--s3backup",
            "At the end of orvik.purge_link_paths, upload the generated account folder into S3")
      .flag("--s3download",
            "At the beginning of orvik.purge_link_paths, download the archived account folder "
            "from S3")
      .option("--yaml_file", "specify input <yaml_file>")
      .flag("--revert", "revert route table migration")
      .flag("--dry_run", "Dry run orvik.purge_link_paths logic and show what will be done")
      .epilog(toolstart::lockingToolEpilog(
          "the YAML file is missing, configure_gw_name is not true, the controller login "
          "fails, or a failure stops the run (the routes deleted so far are saved first)"));
  return parser;
}

struct Run {
  platform::cli::Args args;
  std::string input_file;
  Json accounts_data;
  platform::log::Logger* logger = nullptr;
  std::string target_folder;
  Json YAML = Json::object();
  std::string api_ep_url;
  std::string CID;

  // account
  Json account;
  // The VPCs a live record elsewhere holds: this run leaves them.
  std::set<std::string> held;
  // The run's own record is done with: a finished migration deleted tables of its routes and
  // left nothing else of it to put back. Its revert sets it aside.
  bool done = false;
  std::string accountId;
  std::string role_arn;  // the account's role
  Json creds;
  std::string target_location;
  Json accYaml;
  std::string revertCommand;
  std::string revertHere;  // the revert, without --s3download
  // What to do once a permission a request lacked is granted: "revert (...), then run again
  // (...)", or "run again (...)" where this run keeps the record of a finished migration.
  std::string again;

  // The one test of a switch record, and the trial of the one here (none: no switch record
  // here), read once each: a peering-route record is this trial's only beside this trial's
  // switch record (toolstart::peeringTrial).
  std::optional<toolstart::SwitchTest> switchTest;
  std::optional<std::optional<toolstart::SwitchTrial>> liveTrial;
  // The trial of the peering-route record in `folder` (`here`: the run's own folder).
  toolstart::PeeringTrial trialOf(const std::string& folder, bool here);

  void walkAccount(Json& acc);
  // Of `vpcs`, those whose routes the peering-route record `e` elsewhere would still restore
  // beyond what the records at `rivals` (this run's own, another file's) hold, asked only of the
  // accounts this YAML file names and of the far ends of peerings their own account shows
  // joining: a copy whose every route this run's own record holds changes nothing of its own.
  std::vector<std::string> routesToRestore(const recordfolder::Elsewhere& e,
                                           const std::vector<std::string>& vpcs,
                                           const std::vector<std::string>& rivals);
  // The accounts this YAML file names: a record's routes are asked of them, and of a far end
  // their own account shows a peering joining.
  std::set<std::string> fileAccounts() const;
  // The VPCs of the account entry, sorted, each once.
  std::vector<std::string> fileVpcs() const;
  // False when the record cannot be read (logged; nothing changed, the file kept). An entry
  // refused holds back only itself, with an ERROR naming the way that ends it.
  bool restore(const toolstart::RecordSplit& split, const std::string& path,
               const recordfolder::Decision& decided);
  // Once every route of this file's record is back: each copy of it elsewhere whose every route
  // stands now, which a later trial could take for its own step, named stale with its rm.
  void tellStandingCopies(const recordfolder::Decision& decided);
  // With no record of this file's peerings that would put anything back: where the cloud shows a
  // step of the migration that no record would undo (routes toward active peerings that stood at
  // this file's switch, or with no record of it that discovery saw, gone and held by no other
  // record; a far side holding no route toward such a peering; a VPC of the file switched with
  // no record of its switch here: the records are elsewhere), or cannot tell, it says so with the
  // ways (an ERROR; at WARNING in a dry run, what a dry run finds) and gives true: the run does
  // not say that there is nothing to revert. Routes another record holds are named as its.
  bool standsUnrecorded();
  // The state bucket's copy of the record at `key` (relative to the account folder), where it
  // holds what a copy set aside here (`path`) holds: named, and set aside there too by a run that
  // keeps the bucket in step. True where it was such a copy: the run reads it no more.
  bool bucketCopySetAside(const std::string& path, const std::string& key);
  void removeInRegion(Json& regionEntry);
  void removeInVpc(const Ec2Resource& ec2, const platform::aws::Vpc& vpc,
                   const VpcMap& vpcsInRegionObj);
  // The ERROR where AWS refused a request for a permission `role` lacks: `left` says what is left
  // as it is ("<vpc> (account <id>) is left as it is").
  void ungranted(const std::string& left, const std::string& role,
                 const platform::aws::ServiceError& answer) const;
};

// Values of the record and the cloud in a list of a message, escaped as a file's text is:
// nothing of them reads as a command the message gives.
std::string listed(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) out.push_back(tfhead::inMessage(value));
  return toolstart::join(Json(out), ", ");
}

toolstart::PeeringTrial Run::trialOf(const std::string& folder, bool here) {
  if (!switchTest) switchTest.emplace(account, creds, accounts_data, false);
  const std::vector<std::string> vpcs = fileVpcs();
  auto read = [&](const std::string& at) -> std::optional<toolstart::SwitchTrial> {
    std::error_code ec;
    const std::string path = at + "/revert.json";
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    try {
      return toolstart::switchTrial(*switchTest, recordfolder::readRecord(path), vpcs);
    } catch (const std::exception&) {
      return std::nullopt;  // one that cannot be read tells nothing
    }
  };
  if (!liveTrial) liveTrial = read(Terraform::tmpPath());
  return toolstart::peeringTrial(here ? *liveTrial : read(folder), *liveTrial, here);
}

void Run::walkAccount(Json& acc) {
  account = acc;
  switchTest.reset();
  liveTrial.reset();
  Common::logAccountHeader(account);
  role_arn = Common::get_role_arn(account);
  creds = Common::get_temp_creds_for_account(role_arn);
  accountId = str(item(account, "account_id"));
  target_location = target_folder + "/" + accountId;
  Common::setupTargetFolder(accounts_data, input_file, target_location);
  Terraform::setupAccountPath();
  accYaml = YAML;
  Common::readAccountOption(account, accYaml);

  const bool revert = args.flag("revert");
  // One run at a time keeps the account's peering-route record: a second run would write it
  // from its own copy and lose the routes the first one deleted.
  const bool writes = !args.flag("dry_run");
  toolstart::RecordFolderRun folderRun = toolstart::accountRecordRun(
      input_file, accountId, target_location, {PairKit::REVERT_JSON}, writes);
  folderRun.guards = {{PairKit::REVERT_JSON, "orvik.purge_link_paths --revert --yaml_file"}};
  // A copy of a peering-route record would still change something where a route it records
  // is not back; only the accounts this YAML file names are asked, and the far ends of the
  // peerings they show.
  const toolstart::RecordLive live = [this](const std::string& name,
                                            const toolstart::RecordCopy& copy,
                                            const std::vector<toolstart::RecordCopy>&) {
    return PairKit::vpcsWithRoutesToRestore(
        copy.record, recordfolder::networksIn(recordfolder::Cloud::Aws, name, copy.record),
        fileAccounts());
  };
  // The revert a way prints keeps the records where this run keeps them.
  revertHere = "orvik.purge_link_paths --revert --yaml_file " + recordfolder::shellWord(input_file);
  if (args.flag("s3backup")) revertHere += " --s3backup";
  revertCommand = args.flag("s3download") ? revertHere + " --s3download" : revertHere;
  if (args.flag("s3download"))
    toolstart::downloadUnderLock(folderRun, accounts_data, live, revertHere, args.flag("dry_run"));
  toolstart::AccountLocks lock;
  recordfolder::Decision decided;
  if (!toolstart::takeRecordFolder(accounts_data, folderRun, lock, &decided)) return;
  PairKit::removeStaleTemporaries();
  const bool exists = PairKit::isRevertInfoExist();
  const std::string file = PairKit::REVERT_JSON;
  const std::string path = Terraform::tmpPath() + "/" + PairKit::REVERT_JSON;
  // What the bucket's copy is compared with at the end: only this copy is this run's to replace.
  const std::optional<std::string> found = toolstart::recordBytes(path);
  const std::string recordKey = res::Globals::getRelativeTmpPath() + "/" + PairKit::REVERT_JSON;
  // In a folder files share, the record may name VPCs of another file: it is used only for this
  // file's VPCs, and never written over.
  Json own;
  toolstart::RecordSplit split;
  try {
    own = exists ? PairKit::readRevertInfo() : Json();
    split = toolstart::splitRecord(accounts_data, input_file, accountId, file, own);
  } catch (const std::exception&) {
    own = Json();  // the revert names why; a forward is refused as before
  }
  // The one reading of the run's own record, route by route, each by its own table: a route
  // missing from a table that stands is to put back; one whose table is gone is done.
  std::optional<PairKit::RecordNow> now;
  if (exists && !split.ours.empty() && split.theirs.empty()) {
    try {
      now = PairKit::recordNow(own, split.ours, fileAccounts());
    } catch (const std::exception&) {
      // What the cloud cannot tell is used as today: the revert names what fails.
    }
  }
  done = now && now->done();
  const std::string forwardCommand = "orvik.purge_link_paths --yaml_file " +
                                     recordfolder::shellWord(input_file) +
                                     (args.flag("s3backup") ? " --s3backup" : "");
  again = exists && now && !now->gone.empty()
              ? "run again (" + forwardCommand + ")"
              : "revert (" + revertCommand + "), then run again (" + forwardCommand + ")";
  if (revert && done) {
    // What is gone is named as what it is: the clean-up deletes the original route tables, and
    // the peerings where its file names PEERING.
    std::vector<std::string> parts;
    auto part = [&](const std::set<std::string>& ids, const std::string& kind) {
      if (!ids.empty())
        parts.push_back(kind + (ids.size() == 1 ? " " : "s ") + listed({ids.begin(), ids.end()}));
    };
    part(now->gone, "route table");
    part(now->peeringsGone, "peering");
    const bool one = split.ours.size() == 1;
    logger->warning("**Alert** " + recordfolder::shown(path) + " names " +
                    recordfolder::networkList(split.ours) +
                    ", but undoing it would change nothing there now (" +
                    toolstart::join(Json(parts), " and ") +
                    (now->gone.size() + now->peeringsGone.size() == 1 ? " is" : " are") +
                    " gone, as a clean-up that finished the migration leaves them): " +
                    recordfolder::networkList(split.ours) +
                    (one ? " is left as it is" : " are left as they are") + " (account " +
                    accountId + ")");
  }
  if (!revert && exists) {
    if (!split.theirs.empty()) {
      toolstart::refuseForeignRecord(path, split, input_file, accountId,
                                     "orvik.purge_link_paths --revert");
      return;
    }
    if (!now || now->gone.empty()) {
      logger->error("**Error** " + file + " found for account " + accountId + " in " +
                    recordfolder::shown(Terraform::tmpPath()) + ", the record of " +
                    recordfolder::shown(toolstart::yamlIdentity(input_file)) +
                    ". Please revert first (" + revertCommand +
                    ") before rerunning orvik.purge_link_paths for this account.");
      return;
    }
    // A clean-up deleted tables of its routes: the migration is finished, and a revert first
    // would put the peers' routes back into production only for this run to delete them again.
    // The record is kept with what it still puts back, and gains what this run removes.
    // What the record and the cloud say is escaped as a file's text is: nothing of it reads as
    // the command this line gives.
    std::vector<std::string> left;
    for (const auto& route : now->toPutBack) left.push_back(tfhead::inMessage(route));
    if (!now->notAsked.empty())
      left.push_back("what it records in account(s) " +
                     listed({now->notAsked.begin(), now->notAsked.end()}) +
                     ", which this YAML file does not name");
    std::vector<std::string> gone(now->gone.begin(), now->gone.end());
    gone.insert(gone.end(), now->peeringsGone.begin(), now->peeringsGone.end());
    logger->info("- " + recordfolder::shown(path) +
                 " is kept, the record of a finished migration in account " + accountId + " (" +
                 listed(gone) + " gone); still to put back: " +
                 (left.empty() ? std::string("nothing") : toolstart::join(Json(left), ", ")) +
                 " (" + revertCommand + ")");
  }
  // A record elsewhere whose restore would still add a route of a VPC of this file holds that
  // VPC back; the other VPCs go on.
  const recordfolder::HoldRun holdRun{
      toolstart::networksLeftBy(accounts_data, input_file, accountId, file, own),
      !args.flag("dry_run"), revert, "orvik.purge_link_paths --yaml_file",
      toolstart::yamlIdentity(input_file), "account " + accountId};
  std::vector<std::string> mayBeOwn;
  held = toolstart::heldBack(
      decided, holdRun,
      [this](const recordfolder::Elsewhere& e, const std::vector<std::string>& vpcs,
             const std::vector<std::string>& rivals) { return routesToRestore(e, vpcs, rivals); },
      &mayBeOwn);
  if (!revert && !args.flag("dry_run") && !mayBeOwn.empty()) {
    logger->error(toolstart::secondRecordRefused("account " + accountId, mayBeOwn.front(), true));
    toolstart::leaveUnmade(lock);
    return;
  }
  if (!toolstart::goesOn(lock, holdRun, held, exists)) return;
  if (revert && !exists) {
    if (!held.empty()) return;  // each record that holds a VPC back is named with its way out
    // No record here: the state bucket's copy is read as the revert with --s3download would read
    // it, unless this run's download has just brought down all there was.
    const bool downloaded = args.flag("s3download") && !args.flag("dry_run");
    const toolstart::BucketUndo copy =
        bucketCopySetAside(path, recordKey) || downloaded
            ? toolstart::BucketUndo{}
            : toolstart::revertFromBucket(
                  accounts_data, target_location, recordKey,
                  toolstart::networksLeftBy(accounts_data, input_file, accountId, file, Json()),
                  live, "account " + accountId, revertHere, args.flag("dry_run"),
                  args.flag("s3download"));
    const std::string none = "**Alert** " + file + " NOT found for account " + accountId +
                             ", nothing to revert for this account (no record below " +
                             recordfolder::shown(target_location) +
                             " would undo a change of a VPC of this YAML file";
    switch (copy.is) {
      case toolstart::BucketUndo::Is::Undoes:
        break;  // said, with the revert that uses the bucket's copy
      case toolstart::BucketUndo::Is::Nothing:
        if (!standsUnrecorded())
          logger->warning(none + ", and the state bucket's copy " +
                          recordfolder::shown(copy.source) + " names " +
                          recordfolder::networkList(copy.named) +
                          ", but undoing it would change nothing there now: it is left as it "
                          "is).");
        break;
      case toolstart::BucketUndo::Is::Untold:
        logger->error("**Error** no record below " + recordfolder::shown(target_location) +
                      " would undo a change of a VPC of this YAML file (account " + accountId +
                      "), and whether the state bucket's copy " + recordfolder::shown(copy.source) +
                      " would cannot be told (" + recordfolder::shown(copy.why) +
                      "): nothing reverted for this account. Run this revert again once the "
                      "bucket and the account answer and that copy can be read.");
        break;
      case toolstart::BucketUndo::Is::None:
        if (!standsUnrecorded()) logger->warning(none + ").");
        break;
    }
    return;
  }

  bool finished = false;
  if (revert) {
    if (!restore(split, path, decided)) return;
    finished = !PairKit::isRevertInfoExist();
  } else {
    for (auto& regionEntry : item(account, "regions")) removeInRegion(regionEntry);
    // The forward never needs routes put back by hand: a file of them an earlier revert left
    // would, run later, put back what this run has just removed outside any record.
    PairKit::dropHandFile(target_location);
  }
  if (args.flag("s3backup"))
    Aws::uploadAllFiles(
        "purge-link-paths", accounts_data, target_location, {{recordKey, found}},
        toolstart::staleBucketCopy(
            live, toolstart::networksLeftBy(accounts_data, input_file, accountId, file, Json())),
        revert ? ""
               : "Revert with what is here first (orvik.purge_link_paths "
                 "--revert --yaml_file " +
                     recordfolder::shellWord(input_file) +
                     " --s3backup): that run keeps the bucket's copy and says "
                     "how to revert with it");
  // The bucket's copy goes with the local one, so that a later --s3download finds no record of
  // routes that are back; another copy stays.
  if (finished && !args.flag("dry_run")) {
    toolstart::dropBucketRecord(
        accounts_data, target_location, recordKey, found,
        toolstart::networksLeftBy(accounts_data, input_file, accountId, file, Json()), live,
        revertCommand);
  }
}

std::vector<std::string> Run::fileVpcs() const {
  std::vector<std::string> ids;
  for (const auto& r : item(account, "regions")) {
    const Json list = r.is_object() ? r.value("vpcs", Json()) : Json();
    for (const auto& v : list.is_array() ? list : Json::array())
      if (v.is_object() && v.contains("vpc_id")) ids.push_back(str(v["vpc_id"]));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::set<std::string> Run::fileAccounts() const {
  std::set<std::string> accounts;
  for (const auto& entry : item(accounts_data, "account_info"))
    accounts.insert(str(item(entry, "account_id")));
  return accounts;
}

std::vector<std::string> Run::routesToRestore(const recordfolder::Elsewhere& e,
                                              const std::vector<std::string>& vpcs,
                                              const std::vector<std::string>& rivals) {
  // A copy beside a switch record that is not of the switch standing now is an earlier trial's:
  // none of its routes is this trial's step, whatever is gone now.
  const toolstart::PeeringTrial trial = trialOf(e.folder, false);
  if (trial == toolstart::PeeringTrial::Earlier) return {};
  std::vector<Json> held;
  for (const std::string& path : rivals) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      held.push_back(recordfolder::readRecord(path));
  }
  // Only the entries of the VPCs asked about are read into memory.
  const Json record = recordfolder::readRecordPart(
      e.path, {{}, [&](const std::string&, const Json& entry) {
                 const Json vpc = entry.is_object() ? entry.value("localVpcId", Json()) : Json();
                 return vpc.is_string() &&
                        std::binary_search(vpcs.begin(), vpcs.end(), vpc.get<std::string>());
               }});
  // What another migration's step removed is no step of this file's, whatever copy holds it.
  const Json left = PairKit::withoutRoutesOf(record, held);
  const Json mine = PairKit::withoutRoutes(
      left, PairKit::othersSteps(PairKit::recordReading(
                left, trial == toolstart::PeeringTrial::Current, accounts_data, account,
                target_location, {e.path}, creds, role_arn)));
  std::set<std::string> others;
  std::vector<std::string> live =
      PairKit::vpcsWithRoutesToRestore(mine, vpcs, fileAccounts(), &others);
  if (!others.empty())
    logger->warning("**Alert** " + recordfolder::shown(e.path) + " names routes of account(s) " +
                    toolstart::join(Json(std::vector<std::string>(others.begin(), others.end())),
                                    ", ") +
                    ", which this YAML file does not name: they are not asked, and nothing of "
                    "that record is done there");
  return live;
}

bool Run::bucketCopySetAside(const std::string& path, const std::string& key) {
  std::optional<std::string> copy;
  try {
    copy = Aws::bucketRecord(accounts_data, target_location, key);
  } catch (const std::exception&) {
    return false;  // said where the revert reads that copy
  }
  const std::string aside = copy ? toolstart::setAsideCopy(path, *copy) : "";
  if (aside.empty()) return false;
  const std::string held =
      "**Alert** the state bucket's copy " +
      recordfolder::shown(Aws::bucketSource(accounts_data, target_location, key)) + " holds what " +
      recordfolder::shown(aside) + " holds, set aside here, which no run reads: ";
  if (!args.flag("s3backup")) {
    logger->warning(held +
                    "no revert reads it either, and the revert that keeps the bucket in step (" +
                    toolstart::withFlag(revertHere, "--s3backup") + ") sets it aside there too");
  } else if (args.flag("dry_run")) {
    logger->warning(held + "the run without --dry_run sets it aside there too");
  } else if (const std::string there =
                 Aws::setBucketCopyAside(accounts_data, target_location, key, *copy);
             !there.empty()) {
    logger->warning(held + "set aside there too, as " + recordfolder::shown(there));
  }
  return true;
}

bool Run::standsUnrecorded() {
  const std::string file = PairKit::REVERT_JSON;
  const std::vector<std::string> ids = fileVpcs();
  const std::string stop = "**Error** " + file + " NOT found for account " + accountId + ", and ";
  PairKit::GoneNow now;
  std::vector<std::string> switched;
  try {
    // The switch record here keeps the routes that stood at this file's switch; with none (or an
    // earlier version's, without them), discovery's files tell what stood.
    const Json record = recordfolder::readRecord(Terraform::tmpPath() + "/revert.json");
    now = PairKit::unrecordedNow(
        accounts_data, account, target_location, Terraform::tmpPath() + "/" + file, creds,
        role_arn, record.is_object() ? record.value(PairKit::SWITCH_SECTION, Json()) : Json());
    for (const std::string& line : PairKit::heldLines(now, accountId)) logger->warning(line);
    if (!now.untold.empty()) {
      logger->error(stop +
                    "whether the routes toward peerings that stood at this YAML file's switch "
                    "are gone cannot be told (" +
                    toolstart::join(Json(now.untold), "; ") +
                    "): nothing is reverted for this account. Run this revert again once the "
                    "account answers for them.");
      return true;
    }
    // A VPC whose switch a record here names is the switch revert's to tell of; one it cannot read
    // as well.
    std::vector<std::string> named = ids;
    try {
      named = recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", record);
    } catch (const std::exception&) {
    }
    std::vector<std::string> unrecorded;
    std::set_difference(ids.begin(), ids.end(), named.begin(), named.end(),
                        std::back_inserter(unrecorded));
    if (!unrecorded.empty())
      switched = toolstart::SwitchTest(account, creds, accounts_data, false)(Json(), unrecorded);
  } catch (const std::exception& e) {
    logger->error(stop + "whether a step of the migration stands that no record here would undo " +
                  "cannot be told (" + recordfolder::shown(e.what()) +
                  "): nothing is reverted for this account. Run this revert again once that "
                  "can be read.");
    return true;
  }
  if (now.gone.empty() && now.far.empty()) PairKit::dropHandFile(target_location);
  if (now.gone.empty() && now.far.empty() && switched.empty()) return false;

  std::vector<std::string> stands;
  if (!now.gone.empty() || !now.far.empty())
    stands.push_back(PairKit::goneText(now, accountId, target_location));
  if (!switched.empty())
    stands.push_back(recordfolder::networkList(switched) +
                     (switched.size() == 1 ? " stands" : " stand") +
                     " switched with no record of the switch here");
  const bool bucket = Aws::bucketNamed(accounts_data);
  std::string text =
      file + " NOT found for account " + accountId + ", yet " +
      toolstart::join(Json(stands), ", and ") + ": no record below " +
      recordfolder::shown(target_location) + (bucket ? " or in the state bucket" : "") +
      " would undo that, and nothing is reverted for this account. Where this YAML file's "
      "orvik.purge_link_paths ran in another output folder or on another machine, revert there (" +
      revertHere +
      "); where another file's did, run that file's peering-route revert where its output folder "
      "is, only where its migration is rolled back too";
  // The switch that stands says where its records are, or how it goes back where none is left.
  const std::string switchBucket =
      bucket ? "orvik.cutover_run --revert " + toolstart::yamlOption(input_file) + " --s3download"
             : "";
  for (const auto& vpc : switched)
    text += ". Of the switch of " + recordfolder::shown(vpc) + ": " +
            toolstart::switchedAdvice(recordfolder::Cloud::Aws, target_folder, vpc,
                                      "orvik.cutover_run --revert", switchBucket);
  if (!now.gone.empty() || !now.far.empty()) {
    try {
      text += PairKit::handAdvice(now, target_location, "run this revert again");
    } catch (const std::exception& e) {
      logger->error("**Error** " + recordfolder::shown(e.what()) +
                    "; nothing is reverted for account " + accountId + ".");
      return true;
    }
  }
  text += ".";
  if (args.flag("dry_run"))
    logger->warning("**Alert** " + text);
  else
    logger->error("**Error** " + text);
  return true;
}

void Run::tellStandingCopies(const recordfolder::Decision& decided) {
  for (const recordfolder::Elsewhere& e : decided.elsewhere) {
    if (e.record != PairKit::REVERT_JSON || !e.fault.empty() || !e.holder.empty() ||
        !e.others.empty() || e.networks.empty())
      continue;
    try {
      if (!PairKit::vpcsWithRoutesToRestore(recordfolder::readRecord(e.path), e.networks,
                                            fileAccounts())
               .empty())
        continue;
    } catch (const std::exception&) {
      continue;  // a copy that cannot be read is named where a run reads it
    }
    logger->warning("**Alert** " + recordfolder::shown(e.path) + " names " +
                    recordfolder::networkList(e.networks) +
                    ", whose every route stands now: a stale copy of this YAML file's "
                    "peering-route record, not used (remove it: rm " +
                    recordfolder::shellWord(e.path) + ")");
  }
}

bool Run::restore(const toolstart::RecordSplit& split, const std::string& path,
                  const recordfolder::Decision& decided) {
  const std::string file = PairKit::REVERT_JSON;
  // The record read here is the one the revert works from: one that cannot be read is kept.
  Json record;
  try {
    record = PairKit::readRevertInfo();
    PairKit::checkRevertInfo(record);
  } catch (const std::exception& e) {
    logger->error("**Error** " + file + " of account " + accountId + " cannot be read (" +
                  recordfolder::shown(e.what()) +
                  "), nothing reverted for this account; the file is kept.");
    return false;
  }
  if (done) {
    // Nothing of it to put back: named at the start, sent nothing.
    toolstart::setRecordAside(path, args.flag("dry_run"));
    PairKit::dropHandFile(target_location);
    return true;
  }
  // Only this file's entries are restored; another file's stay in the record.
  Json mine = Json::object();
  for (const auto& [key, entry] : record.items()) {
    const std::vector<std::string> named =
        recordfolder::networksIn(recordfolder::Cloud::Aws, file, Json{{key, entry}});
    if (named.empty() || std::binary_search(split.ours.begin(), split.ours.end(), named.front()))
      mine[key] = entry;
  }
  // A peering whose routes are all back, or done where their tables or the peering itself are
  // gone, leaves the record at once: a revert run again neither repeats it nor loses what is
  // left. It acts only on this account's VPCs and the peerings the cloud shows joining them, each
  // side in the account the peering joins: an entry that names anything else is refused, and
  // holds back nothing but itself. A gone route that another file's record holds, or (where
  // nothing proves this record of this trial) whose far VPC stands switched by another migration,
  // is that migration's step: it is not put back, and once the rest is back the record, which
  // then holds only such routes, is set aside.
  std::set<std::string> others;
  try {
    const PairKit::GoneNow reading = PairKit::recordReading(
        mine, trialOf(Terraform::tmpPath(), true) == toolstart::PeeringTrial::Current,
        accounts_data, account, target_location, {path}, creds, role_arn);
    others = PairKit::othersSteps(reading);
    for (const std::string& line : PairKit::heldLines(reading, accountId)) logger->warning(line);
  } catch (const std::exception& e) {
    logger->error("**Error** " + file + " of account " + accountId + " cannot be read (" +
                  recordfolder::shown(e.what()) +
                  "), nothing reverted for this account; the file is kept.");
    return false;
  }
  const PairKit::Named named{accountId};
  std::vector<PairKit::Refused> refused;
  const bool failed = PairKit::restorePeeringRoute(PairKit::withoutRoutes(mine, others),
                                                   PairKit::dropRevertEntry, &named, &refused);
  if (failed) {
    logger->error("**Error** " + recordfolder::shown(path) +
                  " is kept with the routes that could not be put back (the ERRORs above say "
                  "why): mend what they name, then revert again (" +
                  revertCommand + ").");
  } else if (refused.empty()) {
    // Every route of this file's is back: its way needs no file of hand commands, and one an
    // earlier run left would only put back what a later peering step removes.
    PairKit::dropHandFile(target_location);
    if (split.theirs.empty() && !others.empty()) {
      // What it holds beyond what is back is another migration's step: kept, read by no run.
      if (!toolstart::setRecordAside(path, args.flag("dry_run"),
                                     std::string("(this YAML file's peering-route record) ") +
                                         toolstart::kOthersStepsOnly))
        return false;
    } else if (split.theirs.empty()) {
      PairKit::deleteRevertInfo();
      if (!args.flag("dry_run")) tellStandingCopies(decided);
    } else {
      logger->warning("**Alert** " + recordfolder::shown(Terraform::tmpPath() + "/" + PairKit::REVERT_JSON) + " is kept for " +
                      toolstart::join(Json(split.theirs), ", ") +
                      ", which this YAML file does not name");
    }
  }
  // Where entries refused for what they name are all the file still holds, setting it aside ends
  // it (a dry run has put nothing back: only where they are all the file holds).
  const bool onlyNamesLeft =
      !failed && split.theirs.empty() &&
      std::none_of(refused.begin(), refused.end(), [](const auto& r) { return r.untold; }) &&
      (!args.flag("dry_run") || refused.size() == mine.size());
  const std::string aside = toolstart::asideName(path);
  // Where the state bucket holds the same bytes (the record came down from there), the copy
  // there is named: once this one is set aside no revert reads it either.
  std::string bucketSame;
  if (onlyNamesLeft && !refused.empty() && Aws::bucketNamed(accounts_data)) {
    try {
      const std::string key = res::Globals::getRelativeTmpPath() + "/" + file;
      const std::optional<std::string> here = toolstart::recordBytes(path);
      if (here && Aws::bucketRecord(accounts_data, target_location, key) == here)
        bucketSame = " The state bucket's copy " +
                     recordfolder::shown(Aws::bucketSource(accounts_data, target_location, key)) +
                     " holds the same: once this one is set aside no revert reads that one "
                     "either, and the revert that keeps the bucket in step sets it aside there "
                     "too (" +
                     toolstart::withFlag(revertHere, "--s3backup") + ").";
    } catch (const std::exception&) {
      // a copy that cannot be read is said where a revert reads it
    }
  }
  for (const PairKit::Refused& r : refused) {
    if (r.untold) {
      logger->error("**Error** " + recordfolder::shown(path) + ": " + r.why +
                    ". Nothing of that entry is sent and it is kept in the file (the others go "
                    "on); " +
                    (r.grant.empty() ? "once AWS answers for it, revert again ("
                                     : r.grant + ", then revert again (") +
                    revertCommand + ").");
      continue;
    }
    logger->error(
        "**Error** " + recordfolder::shown(path) + ": " + r.why +
        ". A revert acts only on this account's VPCs and what the cloud shows them joined by: "
        "nothing of that entry is sent and it is kept in the file (the others go on). Mend the "
        "entry to what the cloud shows, or, " +
        (onlyNamesLeft
             ? "where it is not this file's to put back, set the file aside, which no run reads "
               "(mv -n " +
                   recordfolder::shellWord(path) + " " + recordfolder::shellWord(aside) + ")." +
                   bucketSame
             : "once the rest of the file is back" +
                   (split.theirs.empty() ? std::string()
                                         : " (the entries of " + listed(split.theirs) +
                                               " reverted with the YAML file that names them)") +
                   ", revert again (" + revertCommand +
                   "), which then names how to set the file aside."));
  }
  return true;
}

void Run::removeInRegion(Json& regionEntry) {
  Common::logRegionHeader(regionEntry);
  const Ec2Resource ec2 = Common::get_ec2_resource_handler(str(item(regionEntry, "region")), creds);
  Common::getTgwInGivenRegion(regionEntry, accounts_data, item(account, "account_id"));
  platform::aws::Ec2Resource resource(*ec2.client);
  const auto vpcs = resource.vpcs().all();
  const VpcMap vpcsInRegionObj = Common::getVpcsInRegion(regionEntry);
  for (const auto& vpc : vpcs) {
    if (!vpcsInRegionObj.empty() && !vpcsInRegionObj.contains(vpc.id())) continue;
    if (held.contains(vpc.id())) {
      logger->info("  " + vpc.id() + " left as it is: a record elsewhere holds it");
      continue;
    }
    removeInVpc(ec2, vpc, vpcsInRegionObj);
  }
  // Every route is in the file before its delete; a region that deleted none still leaves the
  // (empty) record that the next run's guard looks for.
  if (!PairKit::isRevertInfoExist()) PairKit::storeRevertInfo(Json::object());
}

void Run::removeInVpc(const Ec2Resource& ec2, const platform::aws::Vpc& vpc,
                      const VpcMap& vpcsInRegionObj) {
  Common::logVpcHeader(vpc.data());
  if (!vpcsInRegionObj.contains(vpc.id())) {
    // An empty VPC list lets every VPC through, but a VPC without an entry has neither options
    // nor transit gateways to keep its peerings apart from.
    logger->warning("  **Alert** " + vpc.id() + " has no entry in the configuration, skipped");
    return;
  }
  Json vpcYaml = accYaml;
  Common::readVpcOption(vpcsInRegionObj, vpc.id(), vpcYaml);

  const Json& entry = vpcsInRegionObj.at(vpc.id());
  std::vector<std::string> transit_gateways{str(item(entry, "transit_gw_name"))};
  const Json egress = entry.value("transit_gw_egress_name", Json());
  if (!egress.is_null()) transit_gateways.push_back(str(egress));

  // A request refused for a permission its role lacks leaves what it concerns as it is, with an
  // ERROR naming the role and the action; the run goes on with the rest.
  try {
    auto peeringInfos =
        PairKit::discoverPeeringInfo(*ec2.client, api_ep_url, CID, vpc, transit_gateways);
    // Without the transit gateways' VPCs the peerings cannot be told apart: the discovery has
    // logged its errors, and this VPC's routes stay as they are.
    if (!peeringInfos) return;
    // Each route is in the file before its delete is sent, so a failure or a kill at any moment
    // leaves every deleted route to the revert. Two peered VPCs of one account give records
    // under the same key; merging keeps the routes of both passes.
    PairKit::removePeeringRoute(
        ec2, vpc, *peeringInfos, vpcYaml, PairKit::saveRevertEntry,
        [&](const res::AccountPeeringInfo& info, const std::string& vpcId, const std::string& role,
            const platform::aws::ServiceError& answer) {
          const std::string& owner =
              vpcId == info.getLocalVpcId() ? info.getLocalAccountId() : info.getRemoteAccountId();
          ungranted("the routes toward " + tfhead::inMessage(info.getPcxId()) + " in " +
                        tfhead::inMessage(vpcId) + " (account " + tfhead::inMessage(owner) +
                        ") are left as they are",
                    role.empty() ? role_arn : role, answer);
        });
    // The peerings left alone are recorded too, as they always were.
    for (const auto& info : *peeringInfos) PairKit::saveRevertEntry(info);
  } catch (const platform::aws::ServiceError& answer) {
    if (!PairKit::ungranted(answer)) throw;
    ungranted(tfhead::inMessage(vpc.id()) + " (account " + accountId + ") is left as it is",
              role_arn, answer);
  }
}

void Run::ungranted(const std::string& left, const std::string& role,
                    const platform::aws::ServiceError& answer) const {
  logger->error("  **Error** " + left + ": AWS refused " + answer.operation() + " (" +
                tfhead::inMessage(answer.code() + ": " + answer.message()) +
                "): " + PairKit::grantFor(answer, role) + ", then " + again + ".");
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  run.args = makeParser().parse(argv);

  run.input_file = run.args.value("yaml_file");
  if (toolstart::yamlFileRefused(run.input_file, toolstart::kNoYamlOption)) return 1;
  run.accounts_data = Common::convert_yaml_to_json(run.input_file);
  configcheck::enforce(configcheck::awsLayout(), run.input_file, run.accounts_data, {kCommand});

  run.logger = &toolstart::startLogging(run.accounts_data);

  toolstart::logCommandLine(kCommand, argv);

  if (run.args.flag("dry_run")) {
    Aws::setDryRun();
    Terraform::setDryRun();
    PairKit::setDryRun();
  }
  PairKit::StateBucket = run.accounts_data;

  run.target_folder = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
  run.YAML["filter_tgw_attachment_subnet"] =
      Common::getFilterAttachmentSubnetFlag(run.accounts_data);
  Common::readGlobalConfigOption(run.accounts_data, run.YAML);

  auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(run.args.get("ctrl_user"));
  const std::string controller = str(item(item(run.accounts_data, "korvane"), "controller_ip"));
  run.CID = Korvane::getCid(controller, ctrl_user, ctrl_pwd);
  run.api_ep_url = Korvane::controllerUrl(controller, "/v1/");

  const Json gwName = run.YAML.value("configure_gw_name", Json());
  if (!(gwName.is_boolean() && gwName.get<bool>()) &&
      !(gwName.is_number() && !gwName.is_boolean() && gwName.get<double>() == 1.0)) {
    run.logger->info("  **Error** Only operate in configure_gw_name True mode");
    return 1;
  }

  for (auto& account : item(run.accounts_data, "account_info")) run.walkAccount(account);
  return core::closingStatus();
}

}  // namespace orvik::_purge_link_paths
