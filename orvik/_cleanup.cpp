#include "orvik/_cleanup.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/cutoverkit.h"
#include "orvik/korvane.h"
#include "orvik/pairkit.h"
#include "orvik/recordfolder.h"
#include "orvik/res/Globals.h"
#include "orvik/routetables.h"
#include "orvik/surveykit.h"
#include "orvik/sweepkit.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/aws/service_error.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_cleanup {

namespace {

using platform::item;
using platform::Json;
using platform::str;
namespace fs = std::filesystem;

constexpr const char* kCommand = "orvik.cleanup";

using platform::equalsTrue;

bool listHas(const Json& list, const std::string& kind) {
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (entry.is_string() && entry.get<std::string>() == kind) return true;
  }
  return false;
}

using tfhead::inMessage;

// Why the clean-up leaves a VPC whole, as the record's Alert words it.
constexpr const char* kNotSwitched = ", not switched";
constexpr const char* kOnMainTable =
    ", whose subnets with no association of their own ride on its main table, of which no "
    "replacement was made";
using toolstart::join;

// Answer values as an advice line names them: each escaped as text of a file, so that none reads
// as a command the line gives.
std::string inMessages(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + inMessage(v);
  return out;
}

// The original tables that subnets (or the main association) of a VPC still sit on, as `now`
// shows it: a clean-up deletes only what a switch replaced, so any one of them holds the whole
// VPC back. An original is a table that a replacement's Org_RT tag names; a VPC without any
// replacement was never switched (or its replacements are gone), and each table it sits on is
// its original, the main table too: subnets with no association of their own ride on it. A VPC
// partly switched (or partly reverted) is held back too: its subnets on originals still route
// through the NAT gateway, attachment and tables a clean-up would delete. An original already
// deleted holds nothing back, so a clean-up killed half-way finishes the rest. A subnet with no
// association of its own (`ridesOnMain`) sits on the main table: where that table is neither an
// original nor a replacement (none was made of it), the subnet still routes through what a
// clean-up would delete, and holds the VPC back as one on an original does.
std::vector<std::string> originalsInUse(const toolstart::VpcNow& now, bool ridesOnMain) {
  std::set<std::string> originals, used;
  for (const auto& [table, original] : now.original)
    if (!original.empty()) originals.insert(original);
  for (const auto& [what, table] : now.placed)
    if (now.original.empty() || originals.contains(table)) used.insert(table);
  const auto main = now.placed.find("main");
  if (ridesOnMain && main != now.placed.end() && !now.original.contains(main->second))
    used.insert(main->second);
  return {used.begin(), used.end()};
}

// Whether a subnet of `vpc` has no association of its own in `now`: it rides on the main table.
bool ridesOnMain(platform::aws::Client& client, const std::string& vpc,
                 const toolstart::VpcNow& now) {
  const Json found = client.call(
      "DescribeSubnets", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
  for (const auto& subnet : found.value("Subnets", Json::array()))
    if (!now.placed.contains(str(item(subnet, "SubnetId")))) return true;
  return false;
}

platform::cli::Parser makeParser() {
  platform::cli::Parser parser(
      "Delete origin route tables, VPC attachments and TGWs after migration", kCommand);
  parser.option("--ctrl_user", "Korvane Controller username")
      .option("--s3_yaml_download",
              "a list of comma separated strings in the form: "
              "<s3_account>,<s3_role>,<s3_bucket>,<spoke_account>")
      .option("--yaml_file", "specify input <yaml_file>")
      .flag("--dry_run", "Dry run cleanup logic and show what will be done")
      .epilog(toolstart::lockingToolEpilog(
          "the YAML file is missing, has no cleanup section, or the controller login fails"));
  return parser;
}

// The folder a clean-up that changes nothing writes its report in, when the search found none
// there: made and locked (the account folder too) as a deleting run's is, but not claimed.
bool holdReportFolder(const toolstart::RecordFolderRun& run, toolstart::AccountLocks& lock) {
  if (lock.folder.held()) return true;
  const std::string folder = res::Globals::getTmpPath();
  if (!toolstart::takeFolderLock(lock.folder, folder, true, run.held(folder))) return false;
  if (lock.account.held() ||
      toolstart::takeFolderLock(lock.account, run.account, true, run.held(run.account))) {
    return true;
  }
  lock.folder.releaseAndUnmake();
  return false;
}

struct Run {
  bool dryRun = false;
  bool reportOnly = false;
  std::string input_file;
  Json accounts_data;
  platform::log::Logger* logger = nullptr;
  Json YAML = Json::object();
  Json cleanup_vpc_cidrs;
  std::string api_ep_url;
  std::string CID;

  // account
  Json account;
  Json creds;
  Json accYaml;
  // The VPCs that a live record elsewhere holds: a clean-up that deletes leaves them.
  std::set<std::string> held;
  // The VPCs no run deletes or reports anything of (their subnets still on original tables, an
  // original held by a gateway association, or the cloud cannot tell), each with why, as the
  // record's Alert words it (", not switched").
  std::map<std::string, std::string> leftWhole;
  // The VPCs the record this clean-up reads names; false where a record is here that cannot be
  // read: what it names cannot be told.
  std::set<std::string> recorded;
  bool recordRead = true;
  // The VPCs on their original tables beside their replacements that no record names: reverted,
  // or not switched yet.
  std::set<std::string> unswitched;
  // Where a VPC's clean-up stopped: the step that failed and what was and was not deleted.
  struct Stopped {
    std::string step;  // "DeleteNatGateway of nat-1"
    std::string gone;  // what of the VPC is deleted ("rt rtb-1, rt rtb-2"), in order
    std::string left;  // what the failed step left ("rt rtb-3", "nat-1")
  };
  // The VPCs whose clean-up this run stopped: the switch's record stays.
  std::map<std::string, Stopped> unfinished;
  // What the steps of each VPC deleted, for its VGW steps to go on from.
  std::map<std::string, std::vector<std::string>> goneOf;
  // region
  Json* regionObj = nullptr;
  std::string region;
  std::shared_ptr<platform::aws::Client> ec2_client;
  Json tgwInRegion;
  Json cleanupResources;
  Json managedTgw;
  VpcMap vpcsInRegionObj;

  std::string role_arn;  // the account's role, which a refused permission is granted to

  std::string apiUrl() const { return api_ep_url + "api"; }
  std::string command() const {
    return std::string(kCommand) + " " + toolstart::yamlOption(input_file);
  }
  std::string revertCommand() const {
    return "orvik.cutover_run --revert " + toolstart::yamlOption(input_file) +
           (Aws::bucketNamed(accounts_data) ? " --s3backup" : "");
  }
  std::optional<std::string> tgwId() const {
    if (tgwInRegion.is_null()) return std::nullopt;
    return str(tgwInRegion);
  }

  void walk();
  void walkAccount(Json& acc);
  void findUnswitched();
  void walkRegion(Json& regionEntry);
  std::string gatewayName(const std::string& vpcId, const Json& vpcYaml) const;
  bool cleanVpc(const platform::aws::Vpc& vpc, const Json& vpcYaml);
  bool controllerSteps(const platform::aws::Vpc& vpc, const Json& vpcYaml);
  bool deleteOriginals(const platform::aws::Vpc& vpc, std::set<std::string>& originals);
  std::string mend(const CleanUp::Failure& failed) const;
  bool deletionSteps(const platform::aws::Vpc& vpc, const Json& vpcYaml,
                     const std::set<std::string>& originals);
  void vgwRemovalPass(const std::vector<platform::aws::Vpc>& vpcs);
  void stop(const std::string& vpcId, const std::string& step, const std::string& why,
            const std::string& mendText = "", std::vector<std::string> left = {});

  // One step of the VPC `vpcId`, which `what` names: true when it did all it had to. A deletion
  // it could not do (CleanUp::Failed) or a failure it lets through stops the VPC (its ERROR);
  // `fn` returns false where it named the stop itself.
  template <typename Fn>
  bool step(const std::string& vpcId, const std::string& what, Fn&& fn) {
    CleanUp::Failed.reset();
    try {
      if (!fn()) return false;
      if (!CleanUp::Failed) return true;
      stop(vpcId, what, "");
    } catch (const platform::sys::Exit&) {
      throw;
    } catch (const std::exception& e) {
      // A refused deletion's own words come first, as a step that catches it logs them.
      if (CleanUp::Failed) logger->error("  **Error** " + inMessage(e.what()));
      stop(vpcId, what, e.what());
    }
    return false;
  }
};

void Run::walk() {
  for (auto& acc : item(accounts_data, "account_info")) walkAccount(acc);
}

void Run::walkAccount(Json& acc) {
  account = acc;
  held.clear();
  leftWhole.clear();
  unfinished.clear();
  goneOf.clear();
  Common::logAccountHeader(account);
  role_arn = Common::get_role_arn(account);
  creds = Common::get_temp_creds_for_account(role_arn);
  const std::string target_location =
      str(item(item(accounts_data, "terraform"), "terraform_output")) + "/" +
      str(item(account, "account_id"));
  Common::setupTargetFolder(accounts_data, input_file, target_location);
  // No switch or second clean-up works on the account meanwhile: the clean-up removes the
  // switch's record and appends to the reports.
  const std::string accountId = str(item(account, "account_id"));
  Terraform::setupAccountPath();
  // Every clean-up, report-only and dry run too, writes its report (<vpc id>.res) in the
  // folder of this file's records: it makes the folder and holds its lock. Only one that deletes
  // names the folder this file's (owner.json): the others write their report and nothing else.
  const bool changes = !dryRun && !reportOnly;
  toolstart::RecordFolderRun folderRun =
      toolstart::accountRecordRun(input_file, accountId, target_location, {"revert.json"}, changes);
  folderRun.guards = {{"revert.json", "orvik.cleanup --yaml_file"}};
  toolstart::AccountLocks lock;
  recordfolder::Decision decided;
  if (!toolstart::takeRecordFolder(accounts_data, folderRun, lock, &decided)) return;
  if (!changes && !holdReportFolder(folderRun, lock)) return;
  accYaml = YAML;
  Common::readAccountOption(account, accYaml);
  const std::string revertFile = res::Globals::getRelativeTmpPath() + "/revert.json";
  // The record this clean-up finishes: in a folder files share, one that names another file as
  // its writer, or (an earlier version's) names only VPCs this file does not name, is another
  // file's, and stays; its live VPCs are held back. One of an earlier version naming VPCs of
  // both is used only by a file that names them all: the account is left alone.
  const std::string recordPath = Terraform::tmpPath() + "/revert.json";
  Json own;
  std::vector<std::string> others;
  std::optional<std::string> holder;
  try {
    own = toolstart::readRecordFile(recordPath);
    const std::vector<std::string> mine = toolstart::networksLeftBy(
        accounts_data, input_file, accountId, "revert.json", Json());
    for (const auto& n : recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", own))
      if (!std::binary_search(mine.begin(), mine.end(), n)) others.push_back(n);
  } catch (const std::exception&) {
    own = Json();  // one that cannot be read is this folder's, as before
  }
  if (!own.is_null()) {
    const recordfolder::RecordWriter writer = toolstart::folderRecordWriter(
        recordfolder::Cloud::Aws, accounts_data, input_file, accountId, "revert.json", recordPath,
        own, "orvik.cleanup --yaml_file", decided.elsewhere, false);
    if (writer.kind == recordfolder::RecordWriter::Kind::Untold ||
        writer.kind == recordfolder::RecordWriter::Kind::Partly)
      return;
    if (writer.kind == recordfolder::RecordWriter::Kind::Other) holder = writer.yaml;
  }
  recordfolder::HoldRun holdRun{
      toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json",
                                others.empty() && !holder ? own : Json()),
      changes,
      false,
      "orvik.cleanup --yaml_file",
      toolstart::yamlIdentity(input_file),
      "account " + accountId};
  holdRun.beside = [&](const recordfolder::Elsewhere& e) {
    return PairKit::besideSwitchCopy(e, accounts_data, account, target_location, creds,
                                     Common::get_role_arn(account));
  };
  // A clean-up finishes the migration: the routes a record would put back are not asked.
  const recordfolder::LiveNetworks live =
      toolstart::SwitchTest(account, creds, accounts_data, false).elsewhere();
  held = toolstart::heldBack(decided, holdRun, live);
  if (!changes) held.clear();  // a run that changes nothing reports every VPC
  if (!toolstart::goesOn(lock, holdRun, held, !own.is_null() && others.empty() && !holder)) return;
  recorded.clear();
  unswitched.clear();
  std::error_code absent;
  recordRead = !own.is_null() || !fs::exists(fs::symlink_status(recordPath, absent));
  for (const auto& vpc : recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", own))
    recorded.insert(vpc);
  findUnswitched();
  // The VPCs whose migration this run finishes.
  std::vector<std::string> finished;
  for (const auto& vpc :
       toolstart::networksLeftBy(accounts_data, input_file, accountId, "revert.json", Json()))
    if (!held.contains(vpc) && !leftWhole.contains(vpc)) finished.push_back(vpc);
  // The VPCs the record names that this run leaves as they are, by why.
  std::map<std::string, std::vector<std::string>> keptFor;
  for (const auto& vpc : recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", own))
    if (leftWhole.contains(vpc)) keptFor[leftWhole.at(vpc)].push_back(vpc);
  if (reportOnly) {
    // Report-only changes nothing: the switch-traffic record stays where there is one.
    const bool here = Terraform::isRevertInfoExist();
    const bool bucket = Aws::bucketNamed(accounts_data);
    if (here || bucket) {
      logger->info("- Keep " + recordfolder::shown(revertFile) +
                   (here && bucket ? " locally and in S3"
                    : here         ? " locally"
                                   : " in S3") +
                   " (report only)");
    }
  } else if (holder) {
    logger->warning("  **Alert** " + recordfolder::shown(recordPath) + " is kept: it is the record of " +
                    recordfolder::shown(*holder) + ", whose switch wrote it");
  } else if (!others.empty()) {
    logger->warning("  **Alert** " + recordfolder::shown(recordPath) +
                    " is kept: it names " + join(Json(others), ", ") +
                    ", which this YAML file does not name (another file's record)");
  } else {
    // What is left of its switch may still be undone with it: where the VPC sits on tables a
    // switch did not make, its revert is what ends the record. Where the file names a state
    // bucket, the clean-up keeps the bucket's copy in step with the record here: so does the
    // revert it names (a revert left part-done would else leave the bucket's copy behind, and
    // the next --s3backup run could not upload over it).
    const std::string revert = revertCommand();
    for (const auto& [why, vpcs] : keptFor)
      logger->warning(
          "  **Alert** " + recordfolder::shown(recordPath) + " is kept: it names " +
          recordfolder::networkList(vpcs) + why +
          (why == kNotSwitched || why == kOnMainTable
               ? "; its revert ends the record or names the way that ends it (" + revert + ")"
               : ""));
  }
  // The record goes once the deletions are done, not before: a run stopped before its first
  // deletion (Ctrl-C, a kill, a refused request) leaves the switch whole with the record that
  // undoes it, and one stopped after it leaves the record for the clean-up run again.
  const bool endsRecord = changes && !holder && others.empty() && keptFor.empty();
  // Only the bucket's copy of the record this run used goes with it: another one is the note
  // of what a run elsewhere changed.
  const std::optional<std::string> found =
      endsRecord ? toolstart::recordBytes(recordPath) : std::nullopt;
  for (auto& regionEntry : item(account, "regions")) walkRegion(regionEntry);
  if (!changes) return;
  std::erase_if(finished, [&](const std::string& vpc) { return unfinished.contains(vpc); });
  std::vector<std::string> left;  // of the VPCs the record names, those with an original left
  for (const auto& vpc : recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", own))
    if (unfinished.contains(vpc)) left.push_back(vpc);
  if (endsRecord && left.empty()) {
    Terraform::deleteRevertInfo();
    toolstart::dropBucketRecord(accounts_data, target_location, revertFile, found, finished, {}, "",
                                {unswitched.begin(), unswitched.end()});
  } else if (endsRecord) {
    for (const auto& vpc : left) {
      const Stopped& stopped = unfinished.at(vpc);
      logger->warning("  **Alert** " + recordfolder::shown(recordPath) +
                      " is kept: the clean-up of " + recordfolder::shown(vpc) + " stopped at " +
                      stopped.step +
                      " (the ERROR above names what to mend before it runs again); deleted: " +
                      (stopped.gone.empty() ? "nothing" : stopped.gone) +
                      "; left: " + stopped.left + " and every step after");
    }
  }
  // Copies of the record this run finished (a backup, a folder set aside), which the records
  // elsewhere above did not name: stale once the cloud shows the migration finished.
  for (const recordfolder::Elsewhere& e : decided.elsewhere) {
    if (!e.fault.empty() || !e.holder.empty() || !e.others.empty() || e.networks.empty() ||
        !std::includes(finished.begin(), finished.end(), e.networks.begin(), e.networks.end()) ||
        std::any_of(e.networks.begin(), e.networks.end(), [&](const std::string& vpc) {
          return std::binary_search(holdRun.networks.begin(), holdRun.networks.end(), vpc);
        }))
      continue;
    try {
      if (!live(e, e.networks, {}).empty()) continue;
    } catch (const std::exception&) {
      continue;  // the next run that meets it asks again
    }
    logger->warning("  **Alert** " + recordfolder::shown(e.path) + " names " +
                    recordfolder::networkList(e.networks) +
                    ", whose migration this run finished: a stale copy, no run uses it (remove "
                    "it: rm " +
                    recordfolder::shellWord(e.path) + ")");
  }
}

// Asks the cloud, not the records, which listed VPCs a switch left on their original tables; each
// is named (an ERROR where the run would delete, an Alert where it only reports) and left alone.
void Run::findUnswitched() {
  const bool changes = !dryRun && !reportOnly;
  for (auto& regionEntry : item(account, "regions")) {
    const std::string where = str(item(regionEntry, "region"));
    std::shared_ptr<platform::aws::Client> client;
    const VpcMap listed = Common::getVpcsInRegion(regionEntry);
    for (const auto& [vpcId, entry] : listed.entries()) {
      if (held.contains(vpcId)) continue;
      if (!client) client = Common::get_ec2_resource_handler(where, creds).client;
      auto tell = [&](const std::string& text) {
        if (changes)
          logger->error("  **Error** " + text);
        else
          logger->warning("  **Alert** " + text);
      };
      // Each VPC on its own: one the cloud cannot tell of is left whole, its record kept, and
      // holds back no other.
      toolstart::VpcNow now;
      try {
        now = toolstart::vpcNow(*client, vpcId, "");
      } catch (const std::exception& e) {
        // An original its listing leaves out, answered with anything but "not found", or the
        // listing itself refused, unanswered or not one to go on from.
        leftWhole[vpcId] = ", of which the cloud cannot tell now";
        tell(recordfolder::shown(vpcId) + " left as it is: " +
             (dynamic_cast<const toolstart::CannotTell*>(&e)
                  ? std::string(e.what())
                  : "its route tables cannot be read: " + inMessage(e.what())) +
             ", so nothing of it is deleted; run the clean-up again once the account answers");
        continue;
      }
      const bool onMain = ridesOnMain(*client, vpcId, now);
      const std::vector<std::string> tables = originalsInUse(now, onMain);
      if (!tables.empty()) {
        const auto main = now.placed.find("main");
        const bool mainOnly = !now.original.empty() && onMain && main != now.placed.end() &&
                              tables == std::vector<std::string>{main->second};
        // Its other subnets may sit on replacements: what holds it is the main table no
        // replacement was made of.
        leftWhole[vpcId] = mainOnly ? kOnMainTable : kNotSwitched;
        // Wholly on its originals beside the replacements its Terraform made, with no record
        // naming it: reverted (or not switched yet). Nothing of a switch of it is left for a
        // clean-up to finish or a revert to undo, so it fails nothing: the switched VPCs are
        // finished and the run ends as they do.
        if (!mainOnly && !now.original.empty() && recordRead && !recorded.contains(vpcId)) {
          unswitched.insert(vpcId);
          logger->warning("  **Alert** " + recordfolder::shown(vpcId) +
                          " is not switched: its subnets sit on its original route tables " +
                          recordfolder::networkList(tables) +
                          " (never switched, or reverted), so nothing of it is deleted; no record "
                          "names it, so nothing of a switch of it is left to clean up");
          continue;
        }
        tell(mainOnly
                 ? recordfolder::shown(vpcId) + " is not wholly switched: its subnets with " +
                       "no association of their own ride on its main table " + inMessages(tables) +
                       ", of which no replacement was made, so nothing of it is deleted"
                 : recordfolder::shown(vpcId) + " is not switched: its subnets sit on its " +
                       "original route tables " + recordfolder::networkList(tables) +
                       (now.original.empty() ? " (it has no replacement table: its "
                                               "Terraform never applied, or destroyed)"
                                             : " (never switched, or reverted)") +
                       ", so nothing of it is deleted");
        continue;
      }
      // AWS deletes no table that a gateway (edge) association holds: each such original is
      // named before anything of the VPC is deleted, with what lets the clean-up through.
      std::map<std::string, std::string> replacedBy;
      for (const auto& [table, original] : now.original)
        if (!original.empty()) replacedBy[original] = table;
      std::string edges;
      for (const auto& [gateway, table] : now.gateways)
        if (replacedBy.contains(table))
          edges += (edges.empty() ? "" : "; ") + inMessage(table) + " (replaced by " +
                   inMessage(replacedBy[table]) + ") carries the gateway association of " +
                   inMessage(gateway);
      if (edges.empty()) continue;
      leftWhole[vpcId] = ", whose original route tables a gateway association holds";
      tell(recordfolder::shown(vpcId) + ": of its original route tables, " + edges +
           ", and AWS deletes no table a gateway association holds, so nothing of it is "
           "deleted; move the association onto the replacement (or remove it)" +
           (changes ? ", then run the clean-up again (" + command() + ")"
                    : std::string(" before a clean-up that deletes")));
    }
  }
}

void Run::walkRegion(Json& regionEntry) {
  Common::logRegionHeader(regionEntry);
  regionObj = &regionEntry;
  region = str(item(regionEntry, "region"));
  ec2_client = Common::get_ec2_resource_handler(region, creds).client;
  tgwInRegion =
      Common::getTgwInGivenRegion(regionEntry, accounts_data, item(account, "account_id"));
  cleanupResources = Common::getCleanupResources(accounts_data);
  managedTgw = Common::getManagedTgwFlag(account);
  vpcsInRegionObj = Common::getVpcsInRegion(regionEntry);
  platform::aws::Ec2Resource ec2(*ec2_client);

  // Deleting resources needs each VPC's options; an empty list names no VPC, so none is
  // touched rather than every VPC of the region.
  std::vector<platform::aws::Vpc> vpcs;
  if (vpcsInRegionObj.empty()) {
    logger->warning("  **Alert** no VPC listed for " + str(item(account, "account_id")) + " in " +
                    region + ", nothing to clean up in this region");
  } else {
    try {
      vpcs = ec2.vpcs().all();
    } catch (const std::exception& e) {
      // Nothing of the region is deleted: each VPC the file lists there stops before its first
      // step, its record kept.
      CleanUp::Failed.reset();
      CleanUp::Gone.clear();
      for (const auto& [vpcId, entry] : vpcsInRegionObj.entries())
        if (!held.contains(vpcId) && !leftWhole.contains(vpcId))
          stop(vpcId, "the listing of the VPCs of " + region, e.what(),
               "wait until AWS answers the listing");
      return;
    }
    for (const auto& vpc : vpcs) {
      if (!vpcsInRegionObj.contains(vpc.id()) || held.contains(vpc.id()) ||
          leftWhole.contains(vpc.id()))
        continue;
      Common::logVpcHeader(vpc.data());
      logger->warning("- Process " + region + "/" + vpc.id());
      CleanUp::Gone.clear();
      Json vpcYaml = accYaml;
      if (step(vpc.id(), "reading its options", [&] {
            Common::readVpcOption(vpcsInRegionObj, vpc.id(), vpcYaml);
            Common::initResourceLogger(accounts_data, item(account, "account_id"), vpc.id(), "a");
            return true;
          }))
        cleanVpc(vpc, vpcYaml);
      goneOf[vpc.id()] = CleanUp::Gone;
    }
  }
  vgwRemovalPass(vpcs);
}

// One VPC's steps, each stopping the VPC where it fails, so that what a revert of the kept record
// needs (the NAT gateway, the attachment) stays until the clean-up runs again. The original tables
// go first: until one is gone the revert undoes the whole switch, and the controller's detach and
// advertisement would be beyond it.
bool Run::cleanVpc(const platform::aws::Vpc& vpc, const Json& vpcYaml) {
  std::set<std::string> originals;
  if (!step(vpc.id(), "the original route tables", [&] { return deleteOriginals(vpc, originals); }))
    return false;
  if (managedTgw.is_boolean() && managedTgw.get<bool>() &&
      !step(vpc.id(), "the controller's steps", [&] { return controllerSteps(vpc, vpcYaml); }))
    return false;
  return deletionSteps(vpc, vpcYaml, originals);
}

std::string Run::gatewayName(const std::string& vpcId, const Json& vpcYaml) const {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (equalsTrue(vpcYaml.value("configure_gw_name", Json(false)))) {
    const Json name = entry.is_object() ? entry.value("spoke_gw_name", Json()) : Json();
    if (!name.is_string() || name.get<std::string>().empty()) {
      throw platform::ValueError("spoke_gw_name of " + vpcId +
                                 " is missing while configure_gw_name is true");
    }
    return name.get<std::string>();
  }
  return SwitchTraffic::deduceGwNameWithSubnetCidr(region, item(entry, "krvn_cidr"));
}

// Each step is done where the controller still shows it to do: a run stopped between the detach
// and the advertisement edit does the edit when run again. A refused detach, or an edit that
// fails after the client's tries, stops the VPC.
bool Run::controllerSteps(const platform::aws::Vpc& vpc, const Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  res::NetRangeCard netRangeCard = SwitchTraffic::discoverVpcCidr(*ec2_client, vpc, vpcYaml);
  const Json vpcCidrs = netRangeCard.getVpcCidrs();
  const std::string separator = ",";
  const std::string gw_name = gatewayName(vpcId, vpcYaml);

  const std::string krvTgwName =
      Korvane::list_tgw_name({.api_endpoint_url = apiUrl(), .CID = CID, .vpc_id = vpcId});
  // Dry run and report-only mode both leave the controller as it is.
  const bool hold = dryRun || reportOnly;
  if (krvTgwName.empty()) {
    logger->warning("- No managed tgw attachment found for " + vpcId + " in the controller");
  } else {
    logger->info("- Detach tgw attachment found for " + vpcId + " from the controller");
    const std::string detach = "the controller's detach from " + inMessage(krvTgwName);
    if (!step(vpcId, detach, [&] {
          Json response = {{"return", true}};
          if (!hold) {
            response = Korvane::detach_vpc_to_aws_tgw({.api_endpoint_url = apiUrl(),
                                                       .CID = CID,
                                                       .vpc_id = vpcId,
                                                       .aws_tgw_name = krvTgwName});
          }
          if (!(response.is_object() && response.contains("return"))) {
            throw platform::KeyError("return");
          }
          const Json& ok = response.at("return");
          if (ok.is_boolean() && ok.get<bool>()) return true;
          stop(vpcId, detach, "refused", "mend what the controller's reason above names");
          return false;
        }))
      return false;
  }

  std::optional<std::string> vpc_cidrs_str;
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (entry.is_object() && entry.contains("spoke_advertisement") &&
      !entry.at("spoke_advertisement").is_null()) {
    vpc_cidrs_str = join(entry.at("spoke_advertisement"), separator);
    logger->info("- Revert " + gw_name + " advertized cidrs to " + *vpc_cidrs_str);
  } else {
    vpc_cidrs_str = join(vpcCidrs, separator);
    logger->info("- Revert " + gw_name + " advertized cidrs to " + *vpc_cidrs_str);
    if (netRangeCard.isAllCidrsInVpc()) {
      logger->info("  Set advertized cidrs to None to advertise all VPC cidrs");
      vpc_cidrs_str = std::nullopt;
    }
  }
  // The edit is left where the controller shows it done already, or knows no such gateway.
  const Json advertised =
      Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = apiUrl(), .CID = CID});
  if (!advertised.is_object() || !advertised.contains(gw_name)) {
    logger->info("  " + gw_name + " is not a spoke gateway of the controller: nothing to set back");
    return true;
  }
  std::set<std::string> now, wanted;
  for (const auto& cidr :
       advertised.at(gw_name).is_array() ? advertised.at(gw_name) : Json::array())
    now.insert(str(cidr));
  for (std::size_t at = 0; vpc_cidrs_str && at <= vpc_cidrs_str->size();) {
    const std::size_t end = std::min(vpc_cidrs_str->find(separator, at), vpc_cidrs_str->size());
    if (end > at) wanted.insert(vpc_cidrs_str->substr(at, end - at));
    at = end + separator.size();
  }
  if (now == wanted) {
    logger->info("  " + gw_name + " advertises them already");
    return true;
  }
  if (hold) return true;
  return step(vpcId, "the controller's advertisement edit of " + inMessage(gw_name), [&] {
    Korvane::edit_gw_adv_cidr(
        {.api_endpoint_url = apiUrl(), .CID = CID, .gw_name = gw_name, .cidrs = vpc_cidrs_str});
    return true;
  });
}

// A1-A4: the original route tables that a new table replaced (`originals`: their ids). The
// first one not deleted stops the VPC.
bool Run::deleteOriginals(const platform::aws::Vpc& vpc, std::set<std::string>& originals) {
  Json rtb_target_rtb_map = Json::object();
  CleanUp::lookupOrgRouteTable(vpc, rtb_target_rtb_map);
  logger->info("- Delete original route tables");
  std::vector<std::string> order;
  for (const auto& [rtbId, target] : rtb_target_rtb_map.items()) {
    order.push_back(rtbId);
    originals.insert(rtbId);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (CleanUp::deleteRouteTable(*ec2_client, order[i])) continue;
    std::vector<std::string> left;
    for (std::size_t j = i; j < order.size(); ++j) left.push_back("rt " + inMessage(order[j]));
    stop(vpc.id(), "the original route tables", "", "", left);
    return false;
  }
  return true;
}

// Stops the VPC `vpcId` at `step`, which failed (`why`: its words, where no deletion request
// says more): nothing more of it runs, and the switch's record is kept. The ERROR names the
// request that failed (CleanUp::Failed) or the step, what to mend (`mendText`, or as the refusal
// tells) and the clean-up again; `left`: what the step did not delete (the failed request's
// target where empty).
void Run::stop(const std::string& vpcId, const std::string& step, const std::string& why,
               const std::string& mendText, std::vector<std::string> left) {
  std::string what = step;
  std::string reason = why.substr(std::min(why.find_first_not_of(' '), why.size()));
  std::string way = mendText.empty() ? "mend what the words in parentheses name" : mendText;
  if (CleanUp::Failed) {
    const CleanUp::Failure& f = *CleanUp::Failed;
    what = f.operation + " of " + inMessage(f.id);
    reason = f.code;
    way = mend(f);
    if (left.empty()) left.push_back(inMessage(f.id));
  }
  // As the record's Alert names them: answer values escaped (as they were gathered), the tool's
  // words as they are.
  unfinished[vpcId] = {what, join(Json(CleanUp::Gone), ", "),
                       left.empty() ? step : join(Json(left), ", ")};
  logger->error("  **Error** " + recordfolder::shown(vpcId) + ": " + what + " failed" +
                (reason.empty() ? "" : " (" + inMessage(reason) + ")") +
                ", so nothing more of it is deleted or detached, and its record is kept; " + way +
                ", then run the clean-up again (" + command() + ")");
}

// What lets the refused request `failed` through, as its AWS error code tells.
std::string Run::mend(const CleanUp::Failure& failed) const {
  const std::string& code = failed.code;
  if (code == "UnauthorizedOperation" || code.find("AccessDenied") != std::string::npos)
    return "grant the action " + failed.action + " on it to the role " +
           recordfolder::shown(role_arn);
  if (code == "DependencyViolation" && failed.operation == "DeleteRouteTable") {
    // What holds it, as AWS shows the table now.
    std::vector<std::string> holds;
    try {
      const Json found = ec2_client->call("DescribeRouteTables", {{"RouteTableIds", {failed.id}}});
      for (const auto& table : found.value("RouteTables", Json::array()))
        for (const auto& a : table.value("Associations", Json::array())) {
          const std::string what = a.contains("SubnetId")    ? "subnet " + str(a["SubnetId"])
                                   : a.contains("GatewayId") ? "gateway " + str(a["GatewayId"])
                                   : platform::truthy(a.value("Main", Json(false)))
                                       ? std::string("the main association")
                                       : std::string();
          if (!what.empty()) holds.push_back(what);
        }
    } catch (const std::exception&) {
    }
    return holds.empty() ? "take away what holds it (the message above names it)"
                         : "take away what holds it: its association with " + inMessages(holds);
  }
  if (code == "DependencyViolation") return "take away what holds it (the message above names it)";
  return "mend what the message above names";
}

// The steps after the original tables (`originals`) and the controller's steps; each stops the
// VPC where it fails.
bool Run::deletionSteps(const platform::aws::Vpc& vpc, const Json& vpcYaml,
                        const std::set<std::string>& originals) {
  const std::string vpcId = vpc.id();
  // A5: internal load balancers.
  if (listHas(cleanupResources, "INTERNAL_LB")) {
    auto elbv2_client = Common::get_elbv2_client(region, creds);
    if (!step(vpcId, "the internal load balancers", [&] {
          CleanUp::deleteInternalLb(*elbv2_client, vpc);
          return true;
        }))
      return false;
  }

  // A6: NAT gateways.
  if (!step(vpcId, "the NAT gateways", [&] {
        CleanUp::deleteNatGw(*ec2_client, vpc, cleanupResources);
        return true;
      }))
    return false;

  // A7-A9: the TGW attachment; its subnets are read while the attachment still exists.
  const bool filterAttachmentSubnets =
      equalsTrue(Common::getFilterAttachmentSubnetFlag(accounts_data));
  std::vector<std::string> VpcAttachmentSubnets;
  if (!step(vpcId, "the TGW attachment", [&] {
        if (filterAttachmentSubnets)
          VpcAttachmentSubnets = Aws::getTgwAttachementSubnets(*ec2_client, vpc.id(), tgwId());
        CleanUp::deleteVpcAttachement(*ec2_client, vpc, tgwId(), cleanupResources);
        return true;
      }))
    return false;
  if (filterAttachmentSubnets && !step(vpcId, "the attachment's subnets", [&] {
        CleanUp::deleteSubnet(*ec2_client, VpcAttachmentSubnets);
        return true;
      }))
    return false;

  // A10: route tables that no subnet uses any more. A table with a main or a gateway (edge)
  // association is still in use even without subnets, and is kept. An original is the step
  // above's: one only reported there (report-only, dry run) is not named twice.
  if (!step(vpcId, "the route tables no subnet uses", [&] {
        RouteTables routeTables(vpc.id());
        logger->info("- Delete all non associated route tables");
        for (const auto& rtb : vpc.route_tables().all()) {
          if (originals.contains(rtb.id())) continue;
          const SubnetAssociations assoc =
              SurveyKit::discoverSubnetAssociations(routeTables, rtb, VpcAttachmentSubnets);
          if (!assoc.isMainRTB && !assoc.nonSubnetAssociation && assoc.nonAttachmentCount == 0 &&
              !CleanUp::deleteRouteTable(*ec2_client, rtb.id()))
            break;
        }
        return true;
      }))
    return false;

  // A11: VPC CIDRs listed for removal.
  if (!cleanup_vpc_cidrs.is_null() && !step(vpcId, "the VPC CIDR blocks", [&] {
        const std::string gw_name = gatewayName(vpc.id(), vpcYaml);
        CleanUp::deleteVpcCidr(*ec2_client, vpc, cleanup_vpc_cidrs, apiUrl(), CID, gw_name);
        return true;
      }))
    return false;

  // A12: VPN gateway detach.
  if (!step(vpcId, "the VPN gateway's detach", [&] {
        CleanUp::detachVpnGateway(*ec2_client, vpc, cleanupResources);
        return true;
      }))
    return false;

  // A13: peerings, except those to the transit gateways' VPCs.
  if (listHas(cleanupResources, "PEERING") &&
      equalsTrue(vpcYaml.value("configure_gw_name", Json(false)))) {
    return step(vpcId, "the peerings", [&] {
      const Json& entry = vpcsInRegionObj.at(vpc.id());
      std::vector<std::string> transit_gateways{str(item(entry, "transit_gw_name"))};
      const Json egress = entry.value("transit_gw_egress_name", Json());
      if (!egress.is_null()) transit_gateways.push_back(str(egress));
      PairKit::deletePeering(*ec2_client, api_ep_url, CID, transit_gateways, vpc, vpcYaml);
      return true;
    });
  }
  return true;
}

void Run::vgwRemovalPass(const std::vector<platform::aws::Vpc>& vpcs) {
  auto dc_client = Common::get_dc_client_handler(region, creds);
  Common::logVgwRemovalHeader();
  for (const auto& vpc : vpcs) {
    if (!vpcsInRegionObj.contains(vpc.id()) || held.contains(vpc.id()) ||
        leftWhole.contains(vpc.id()) || unfinished.contains(vpc.id()))
      continue;
    // The VGW and VIF report lines belong in this VPC's own report file.
    Common::initResourceLogger(accounts_data, item(account, "account_id"), vpc.id(), "a");
    try {
      CleanUp::waitUntilVgwDetached(*ec2_client, vpc, cleanupResources);
    } catch (const platform::sys::Exit&) {
      throw;
    } catch (const std::exception&) {
      logger->info(
          "  Detaching VGW takes 10-15 minutes. Please try to rerun orvik.cleanup after 30 min "
          "to make sure VGW is deleted.");
      continue;
    }
    CleanUp::Gone = goneOf[vpc.id()];
    // Interfaces still deleting after the last try, or a refused deletion, stop the VPC: the
    // VGW stays. A VGW AWS still holds is a wait, not a failure.
    step(vpc.id(), "the VPN gateway", [&] {
      try {
        CleanUp::DEL_VIF = CleanUp::NOT_YET;
        CleanUp::deleteVif(*ec2_client, *dc_client, vpc, cleanupResources);
        CleanUp::deleteVpnGateway(*ec2_client, vpc, cleanupResources);
      } catch (const platform::aws::ServiceError& e) {
        if (e.code() != "IncorrectState") throw;
        CleanUp::Failed.reset();
        logger->info(
            "  Deleting VGW takes 10-15 minutes. Please try to rerun orvik.cleanup after 30 min "
            "to make sure VGW is deleted.");
      }
      return true;
    });
  }
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  const platform::cli::Args args = makeParser().parse(argv);
  run.dryRun = args.flag("dry_run");
  if (run.dryRun) {
    CleanUp::setDryRun();
    Terraform::setDryRun();
    PairKit::setDryRun();
    // The S3 copy of the switch-traffic record is deleted through Aws.
    Aws::setDryRun();
  }

  // The configuration file: the S3 copy wins over a local path.
  const std::optional<std::string> input = toolstart::inputYaml(args);
  if (!input) return 1;
  run.input_file = *input;
  run.accounts_data = Common::convert_yaml_to_json(run.input_file);
  configcheck::enforce(configcheck::awsLayout(), run.input_file, run.accounts_data, {kCommand});

  run.logger = &toolstart::startLogging(run.accounts_data);

  run.YAML["allow_vpc_cidrs"] = Common::getAllowVpcCidr(run.accounts_data);
  run.YAML["template_type"] =
      Terraform::terraformTemplateExist(Common::getTemplateFormat(run.accounts_data));
  const bool hasCleanup = run.accounts_data.is_object() && run.accounts_data.contains("cleanup");
  if (hasCleanup) {
    run.YAML["report_only"] = item(item(run.accounts_data, "cleanup"), "report_only");
    if (equalsTrue(run.YAML["report_only"])) {
      run.reportOnly = true;
      CleanUp::setReportOnly();
      PairKit::setReportOnly();
    }
  }
  Common::readGlobalConfigOption(run.accounts_data, run.YAML);
  run.cleanup_vpc_cidrs = Common::getVpcCidrs(run.accounts_data);

  toolstart::logCommandLine(kCommand, argv);

  if (!hasCleanup) {
    run.logger->error("Cleanup section in YAML File does not exist");
    return 1;
  }

  auto [ctrl_user, ctrl_pwd] = Common::getCtrlCredential(args.get("ctrl_user"));
  const std::string controller = str(item(item(run.accounts_data, "korvane"), "controller_ip"));
  run.CID = Korvane::getCid(controller, ctrl_user, ctrl_pwd);
  run.api_ep_url = Korvane::controllerUrl(controller, "/v1/");

  run.walk();
  return core::closingStatus();
}

}  // namespace orvik::_cleanup
