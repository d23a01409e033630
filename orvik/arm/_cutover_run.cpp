#include "orvik/arm/_cutover_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/res/HubMeshAdmin.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/switchrecords.h"
#include "orvik/arm/terraform.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik::arm::_cutover_run {

namespace {

using platform::item;
using platform::Json;
using platform::str;
using Common = basekit::Common;
namespace fs = std::filesystem;

constexpr const char* kCommand = "orvik.arm.cutover_run";
// The record's mark that a revert of a VNet began (VNet id -> true), set before the revert
// changes anything of it or prints a hand step for it, gone with the VNet.
constexpr const char* kReverting = "reverting";

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.cutover_run"); }

// Counts the ERROR records that reach logger "orvik" while it is attached, so that a VNet is
// only dropped from the record when its revert logged none.
class ErrorCount : public platform::log::Handler {
 public:
  ErrorCount() { setLevel(platform::log::ERROR); }
  void emit(const platform::log::Record&) override { ++count; }
  int count = 0;
};

class Counting {
 public:
  Counting() : handler_(std::make_shared<ErrorCount>()) {
    platform::log::getLogger("orvik").addHandler(handler_);
  }
  ~Counting() { platform::log::getLogger("orvik").removeHandler(handler_); }
  int errors() const { return handler_->count; }

 private:
  std::shared_ptr<ErrorCount> handler_;
};

// Whether a revert of the VNet `vnetId` (`name`) began, as `rec` says: its mark. A record of
// an earlier version has no marks; its revert took the VNet's file entries out of the record
// first, so a VNet it names without them is one whose revert began.
bool began(const Json& rec, const std::string& vnetId, const std::string& name) {
  if (!rec.is_object()) return false;
  if (!rec.contains(kReverting)) return !Terraform::fileKey(rec, name + ".tf");
  const Json& marks = rec.at(kReverting);
  if (!marks.is_object()) return false;
  for (const auto& [id, mark] : marks.items())
    if (netmodel::lowerId(id) == netmodel::lowerId(vnetId)) return true;
  return false;
}

// Gives a record of an earlier version the marks its own revert left unsaid (began), before its
// first mark is set: from then on the marks alone tell.
void markEarlierReverts(Json& rec) {
  if (!rec.is_object() || rec.contains(kReverting)) return;
  Json marks = Json::object();
  const Json& vnets = rec.value("vnets", Json());
  if (vnets.is_object())
    for (const auto& [id, name] : vnets.items())
      if (name.is_string() && began(rec, id, name.get<std::string>())) marks[id] = true;
  rec[kReverting] = marks;
}

// Outside text that becomes a path part.
bool safePathPart(const std::string& part) {
  return !part.empty() && part.find('/') == std::string::npos && part != "." && part != ".." &&
         part.find('\0') == std::string::npos;
}

// The hub manager's context of an account: {"vwan": its vwan section, or null}.
Json hubContext(const Json& account) {
  return {{"vwan", account.contains("vwan") ? account.at("vwan") : Json()}};
}

// A network client of the subscription, with its credential from the run context.
platform::azure::NetworkClient networkClientOf(const std::string& subscription) {
  return netmodel::networkClient(netmodel::credentialFor(subscription));
}

platform::cli::Parser makeParser() {
  platform::cli::Parser parser("Switch Azure subnet traffic to the new route tables", kCommand);
  parser.option("--yaml_file", "specify input <yaml_file>")
      .flag("--revert", "revert route table migration")
      .flag("--dry_run", "Dry run traffic_switch logic and show what will be done")
      .repeatedOption("--as_found",
                      "with --revert: leave VNET as it stands where its revert cannot tell "
                      "whether what its record would put back is wanted (may be given again)",
                      "VNET")
      .repeatedOption("--as_recorded",
                      "with --revert: put back what the record of VNET holds, as a revert "
                      "that began would (may be given again)",
                      "VNET")
      .epilog(toolstart::lockingToolEpilog(
          "the YAML file is missing or of another kind, the Azure sign-in fails, or a hub "
          "connection does not match the configured hub"));
  return parser;
}

struct Run {
  bool revert = false;
  bool dryRun = false;
  std::string input_file;
  Json accounts_data;
  std::string target_folder;
  Json defaultRouteTable;

  // account
  std::string subscriptionId;
  Json context;  // {"vwan": ...} for the hub manager
  Json options;  // what the subnet re-association reads
  Json record;
  std::shared_ptr<res::AzureCredential> cred;
  std::optional<platform::azure::NetworkClient> nc;
  // VNets of the file that a switch record elsewhere would still change: this run leaves them.
  std::set<std::string> held;
  // The one reading of the run's own record, by VNet: what Azure shows of its switch now.
  std::map<std::string, SwitchTraffic::VnetState> states;
  // Of them, the VNets whose switch a later record holds (or that are done for): left as they
  // are, the record set aside once it names nothing else.
  std::set<std::string> aside;
  // The VNets left with the record kept, after an ERROR: which record is live cannot be told,
  // or tables its undo would go back to are gone while switched.
  std::set<std::string> kept;
  bool ownDone = false;  // the run's own record names only VNets set aside
  // The VNets the operator named with --as_found and --as_recorded, and those a record this run
  // reverts named (the others are refused at the end).
  std::set<std::string> asFound, asRecorded, metAsFound, metAsRecorded;
  // The VNets left with the record kept and an Alert that prints the two ways: whether what
  // their record would put back is wanted cannot be told.
  std::set<std::string> told;
  // For each of them, the run's last lines: the ERROR that says what stays and names the ways.
  std::vector<std::string> untoldEnds;
  // The ERRORs of locks not lifted, each with its way: said again as the run's last lines.
  std::vector<std::string> lockEnds;
  // What the record held of the VNets left by --as_found: the record set aside keeps it.
  Json leftAside;

  void save() { Terraform::storeRevertInfo(record); }
  Json& section(const std::string& key) {
    if (!record.contains(key) || !record[key].is_object()) record[key] = Json::object();
    return record[key];
  }
  void dropVnet(const std::string& vnetId) {
    for (auto& [key, value] : record.items()) {
      if (value.is_object() && !key.starts_with("vnetid-tf-") && key != "gw_adv_cidr")
        value.erase(vnetId);
    }
  }
  // The revert command as messages print it.
  std::string revertCommand() const {
    return std::string(kCommand) + " --revert --yaml_file " + recordfolder::shellWord(input_file);
  }
  // How a revert reads a VNet of `rec` (`vnet`: id and name) that no subnet says is switched:
  // finished as recorded (a revert of it began, or its switch moved no subnet), left as found
  // (nothing it would put back differs from what stands), or told (what differs, in `differs`:
  // whether it is wanted cannot be told). A subnet on a replacement table its record does not
  // name differs (SwitchTraffic::onReplacement, in `standing`): another switch of it stands.
  // Throws where Azure cannot tell.
  enum class Unswitched { Finish, Leave, Tell };
  Unswitched readUnswitched(const Json& rec, const Json& vnet, std::vector<std::string>& differs,
                            recordfolder::SwitchNow& standing);
  // The Alert of a VNet whose record cannot be told, with its ways: the two, or, where it stands
  // on replacement tables, only the one that puts back what its record holds.
  void tellCannot(const std::string& vnetName, const std::vector<std::string>& differs,
                  const recordfolder::SwitchNow& standing);
  // Why, and the one way, of a VNet whose record reads reverted while it stands on replacement
  // tables: leaving it as found would end its only record.
  static std::string standsWhy(const recordfolder::SwitchNow& standing);
  std::string standsWay(const std::string& vnetName, const recordfolder::SwitchNow& standing) const;

  // Records an entry of a VNet's list under `key` and saves the record, before the change.
  SwitchTraffic::Recorder appendTo(const std::string& key, const std::string& vnetId) {
    section(key)[vnetId] = Json::array();
    return [this, key, vnetId](const Json& entry) {
      section(key)[vnetId].push_back(entry);
      save();
    };
  }
  // Lifts every lock set on the VNet itself, all of them recorded first. Where they cannot be
  // listed or one cannot be lifted, puts back those lifted and logs the ERROR that names it,
  // what of the VNet stays (`stays`) and the way once it can be lifted (`way`): false, and
  // nothing else of the VNet is changed.
  bool liftLocks(const Json& vnet, const std::string& stays, const std::string& way);

  void walkAccount(const Json& account);
  // Reads the state of each VNet the run's own record at `path` (`content`) names, beside the
  // records of other files in folders their runs use, and says what the run does with each.
  // False where the subscription has no credential.
  bool judgeOwnRecord(const std::string& path, const Json& content,
                      const recordfolder::Decision& decision);
  // Makes the subscription's clients; false (after the ERROR) when it has no credential.
  bool connect();
  // Holds back the VNets among `vnets` that a switch record elsewhere (decision.elsewhere) would
  // still change, and says so; a record that would change none of them is named as a stale copy.
  // Returns the path of such a record that may be this file's own (its way out uses it), or "".
  std::string holdBack(const recordfolder::Decision& decision,
                       const std::vector<std::string>& vnets);
  // The one test of a record elsewhere (or a stray) and its rivals, asked of this subscription.
  recordfolder::LiveNetworks live() const;
  // This run as the ways out of records elsewhere name it, working on `vnets`.
  recordfolder::HoldRun holdRun(const std::vector<std::string>& vnets) const;
  // The VNets of the file (of them, those in `only` where given), but those held back, whose
  // subnets sit on the tables the switch moves them to: those subnets, by VNet name.
  std::map<std::string, std::vector<std::string>> switchedNow(
      const Json& account, const Json& listed, const std::set<std::string>* only = nullptr);
  // True (logged at ERROR) when a VNet the file names is switched already.
  bool alreadySwitched(const Json& account, const Json& listed);
  // True (ERRORs) when a ReadOnly lock set above a VNet the file names (its resource group, the
  // subscription) forbids changing it, or when the locks on them cannot be listed: the switch
  // lifts only a VNet's own locks. Read for every VNet of every subscription before the run's
  // first change, so that nothing is switched and the way is the switch run again. A
  // subscription without a credential or a listing of its VNets is left to the walk, which
  // names it.
  bool lockedAbove();
  // The ERROR of a change Azure refused for a lock (`what`: "the switch", "the revert"; `stopped`:
  // what the run left), said again as the run's last line.
  void lockRefused(const lib::arm_utils::LockRefusal& refused, const std::string& what,
                   const std::string& stopped, const std::string& again);
  void forward(const Json& vnet);
  void backward(const std::string& vnetId, const std::string& vnetName);
  // The revert of a VNet whose record reads reverted, unmarked, where nothing it would put back
  // differs from what stands, or that --as_found names: its file comes out of the switch where
  // still in it, nothing else is changed, and it leaves the record (one INFO line).
  void leaveAsFound(const Json& vnet, const std::string& vnetName, bool asked);
  // The revert of a VNet whose switch is in place, or whose revert began (its record marked):
  // its lock lifted, its file, subnets, propagation, peering flags and hub connections back.
  // `finishing`: a subnet found off its switch's tables is named in an INFO line.
  void revertSwitched(const Json& vnet, const std::string& vnetName, bool finishing);
  // Takes the switch out of the VNet's file where it is still there, and drops the file's
  // entries from the record once it is out. A block of a switch that no record names left in the
  // file (SwitchTraffic::isSwitchBlock) keeps it as it is, with an ERROR.
  void revertVnetFile(const Json& vnet);
  // Puts back every lock the record holds for the VNet (one that stands as recorded is back
  // already). The record keeps them all, put back or not: the revert puts back any gone since,
  // and a VNet whose revert could not put one back stays in it (an ERROR with its way).
  void restoreLocks(const Json& vnet);
};

void Run::walkAccount(const Json& account) {
  auto& log = logger();
  subscriptionId = str(item(account, "subscription_id"));
  Common::logSubscription(subscriptionId);
  if (!safePathPart(subscriptionId)) {
    log.error("  **Error** subscription id " + platform::repr(Json(subscriptionId)) +
              " cannot name a folder -- skipped");
    return;
  }
  const std::string target_location = target_folder + "/" + subscriptionId;
  DualCloudBase::Common::setupTargetFolder(accounts_data, input_file, target_location);
  Terraform::setSwitchTrafficTargetFolder();
  // The folder of this file's records, held until the next account: a second run on this
  // account changes nothing meanwhile. A revert makes the folder too: it is where the record
  // lives, and an unlocked revert could run beside another.
  static std::unique_ptr<toolstart::AccountLocks> held;
  held.reset();
  held = std::make_unique<toolstart::AccountLocks>();
  toolstart::RecordFolderRun folderRun =
      subscriptionRecordRun(input_file, subscriptionId, target_location, {"revert.json"}, !dryRun,
                            "**Error** another run");
  folderRun.guards = {{"revert.json", std::string(kCommand) + " --revert --yaml_file"}};
  recordfolder::Decision decision;
  if (!toolstart::takeRecordFolder(accounts_data, folderRun, *held, &decision)) return;
  Terraform::removeStaleTemporaries();
  this->held.clear();
  cred.reset();
  nc.reset();

  const bool exists = Terraform::isRevertInfoExist();
  const std::string recordPath = *Terraform::tmp + "/revert.json";
  // A folder files share (tmp_folder_id other than YAML_ID) may hold another file's record: the
  // record names the file whose switch wrote it. That one is never used, written over or
  // removed: its live VNets are held back as a record elsewhere.
  std::optional<std::string> holder;
  Json content;
  if (exists) {
    try {
      content = toolstart::readRecordFile(recordPath);
    } catch (const std::exception&) {
      // Whose it is cannot be told: it is this folder's record, as before.
    }
    if (!content.is_null()) {
      const recordfolder::RecordWriter writer = toolstart::folderRecordWriter(
          recordfolder::Cloud::Azure, accounts_data, input_file, subscriptionId, "revert.json",
          recordPath, content, std::string(kCommand) + " --revert --yaml_file", decision.elsewhere,
          !revert);
      if (writer.kind == recordfolder::RecordWriter::Kind::Untold ||
          writer.kind == recordfolder::RecordWriter::Kind::Partly)
        return;
      if (writer.kind == recordfolder::RecordWriter::Kind::Other) holder = writer.yaml;
    }
  }
  this->states.clear();
  aside.clear();
  kept.clear();
  told.clear();
  leftAside = Json::object();
  ownDone = false;
  if (exists && !holder && content.is_object() && !judgeOwnRecord(recordPath, content, decision))
    return;
  if (!revert && ownDone) {
    // Nothing of it left to undo: no later run is held by it.
    if (!toolstart::setRecordAside(recordPath, dryRun)) return;
  } else if (!revert && exists && !holder) {
    // A VNet whose record cannot be told is named with its two ways instead (the record stays
    // where it is: a switch over it would make its "as recorded" way wrong); one kept with its
    // ERROR said needs no second one.
    for (const auto& [name, state] : states) {
      if (state.state != recordfolder::SwitchState::Reverted || aside.contains(name) ||
          kept.contains(name))
        continue;
      std::vector<std::string> differs;
      recordfolder::SwitchNow standing;
      try {
        const Unswitched read =
            readUnswitched(content, {{"id", state.id}, {"name", name}}, differs, standing);
        if (read == Unswitched::Tell) {
          tellCannot(name, differs, standing);
          told.insert(name);
        }
      } catch (const std::exception&) {
        // What Azure cannot tell asks for the revert, which names it.
      }
    }
    if (states.empty() || std::any_of(states.begin(), states.end(), [&](const auto& s) {
          return !aside.contains(s.first) && !kept.contains(s.first) && !told.contains(s.first);
        }))
      log.error("**Error** revert.json found for subscription " +
                recordfolder::shown(subscriptionId) + " in " +
                orvik::recordfolder::shown(*Terraform::tmp) + ", the record of " +
                orvik::recordfolder::shown(toolstart::yamlIdentity(input_file)) +
                ". Please revert first (" + std::string(kCommand) + " --revert --yaml_file " +
                recordfolder::shellWord(input_file) +
                ") before switching traffic again for this subscription.");
    return;
  }
  // The record read here is the one the revert works from: one that cannot be read is kept.
  Json revertRecord;
  if (revert && exists && !holder) {
    try {
      revertRecord = toolstart::readRecordFile(*Terraform::tmp + "/revert.json");
      const toolstart::RecordNames names = toolstart::revertRecordNames(
          orvik::recordfolder::Cloud::Azure, revertRecord, *Terraform::tmp + "/revert.json",
          "subscription " + subscriptionId);
      if (names == toolstart::RecordNames::NoNetwork) return;
      // Nothing in it: no VNet is walked and the end removes it.
      if (names == toolstart::RecordNames::Nothing) revertRecord = Terraform::defaultRevertInfo();
      Terraform::checkRevertInfo(revertRecord);
    } catch (const std::exception& e) {
      log.error("**Error** revert.json of subscription " + recordfolder::shown(subscriptionId) +
                " cannot be read (" + tfhead::inMessage(e.what()) +
                "), nothing reverted for this subscription; the file is kept.");
      return;
    }
  }
  bool allHeld = false;  // records elsewhere hold back every VNet this run would work on
  if (!decision.elsewhere.empty()) {
    // The file's VNets here, but those its own record undoes: that record is the one used.
    std::set<std::string> own;
    if (revertRecord.is_object() && revertRecord.contains("vnets") &&
        revertRecord["vnets"].is_object())
      for (const auto& [id, name] : revertRecord["vnets"].items())
        if (name.is_string()) own.insert(name.get<std::string>());
    std::vector<std::string> vnets;
    for (const auto& entry : item(account, "vnets")) {
      const std::string name = str(item(entry, "vnet_name"));
      if (!own.contains(name)) vnets.push_back(name);
    }
    if (!connect()) return;
    const std::string ownElsewhere = holdBack(decision, vnets);
    if (!ownElsewhere.empty() && !revert && !dryRun) {
      // A second switch record of this file beside it would leave its advice no way to work.
      log.error(toolstart::secondRecordRefused("subscription " + subscriptionId, ownElsewhere));
      toolstart::leaveUnmade(*held);
      return;
    }
    allHeld = !toolstart::goesOn(*held, holdRun(vnets), this->held, exists && !holder);
  }
  // The forward leaves them as a held VNet: their switch, and the account script's lines of it.
  if (!revert) this->held.insert(aside.begin(), aside.end());
  if (holder && !revert) {
    // This file's switch would need a record of its own beside that file's.
    std::vector<std::string> free;
    for (const auto& entry : item(account, "vnets")) {
      const std::string name = str(item(entry, "vnet_name"));
      if (!this->held.contains(name)) free.push_back(name);
    }
    if (!free.empty())
      toolstart::refuseHeldFolder(recordPath, *holder, free, "subscription " + subscriptionId, "");
    return;
  }
  // A record of this file that no run of it uses where it lies is named, never passed over:
  // the cloud tells whether it would still undo something.
  if (revert && !nc && !connect()) return;
  const bool stray =
      revert && toolstart::reportStrayRecords(orvik::recordfolder::Cloud::Azure, accounts_data,
                                              input_file, target_folder, subscriptionId,
                                              exists && !holder ? recordPath : "", dryRun, live());
  if (allHeld) return;
  if (revert && (!exists || holder)) {
    // Nothing of this file's to keep a folder for: what the run made goes.
    if (!exists) toolstart::leaveUnmade(*held);
    if (!this->held.empty()) return;  // each record that holds a VNet back is named already
    if (holder) {
      log.warning("**Alert** " + recordfolder::shown(recordPath) + " is the record of " +
                  recordfolder::shown(*holder) +
                  ", whose switch wrote it: left as it is; nothing to revert for subscription " +
                  recordfolder::shown(subscriptionId) + ".");
      return;
    }
    if (stray || (!nc && !connect())) return;
    // Switched with no record this run found: never "nothing to revert".
    std::vector<std::string> switched;
    for (const auto& [name, on] : switchedNow(account, nc->virtualNetworksListAll()))
      switched.push_back(name);
    if (!switched.empty()) {
      toolstart::reportUnrecordedSwitch(recordfolder::Cloud::Azure, target_location, switched,
                                        input_file, "subscription " + subscriptionId, dryRun);
      return;
    }
    log.warning("**Alert** revert.json NOT found for subscription " +
                recordfolder::shown(subscriptionId) +
                ", nothing to revert for this subscription (no record below " +
                orvik::recordfolder::shown(target_location) +
                " would undo a change of a VNet of this YAML file).");
    return;
  }

  context = hubContext(account);
  options = Json::object();
  options["default_route_table"] = defaultRouteTable;
  options["subscriptionId"] = subscriptionId;
  options["subscriptionInfo"] = {{"alias", SurveyKit::providerAlias(account, subscriptionId)}};
  if (!nc && !connect()) return;

  if (!revert) {
    const Json listed = nc->virtualNetworksListAll();
    if (alreadySwitched(account, listed)) return;
    record = Terraform::defaultRevertInfo();
    // Present, if empty, where this version switched: its revert's marks alone tell.
    record[kReverting] = Json::object();
    // Of two records holding one switch, the later is the live one: the record says when.
    record[recordfolder::kWrittenField] = recordfolder::writtenNow();
    // A folder files share has no owner: the record names the file whose switch wrote it.
    if (toolstart::sharesRecordFolder(accounts_data))
      record[recordfolder::kWriterField] = toolstart::yamlIdentity(input_file);
    // The account folder's import script goes only where this file's run wrote it; otherwise
    // this run's lines start a copy of their own.
    if (!Terraform::takeAssocScript()) Terraform::deleteTmpSubnetAssociationTf();
    // The account script holds the lines of a held VNet's switch too: it stays.
    if (this->held.empty()) Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    for (const auto& entry : item(account, "vnets")) {
      const std::string name = str(item(entry, "vnet_name"));
      if (this->held.contains(name)) continue;
      const Json* found = nullptr;
      for (const auto& vnet : listed) {
        if (vnet.value("name", "") == name) {
          found = &vnet;
          break;
        }
      }
      if (!found) {
        log.error("  **Error** vnet " + recordfolder::shown(name) + " not found in subscription " +
                  recordfolder::shown(subscriptionId));
        continue;
      }
      Common::logVnetHeader(*found);
      forward(*found);
    }
    return;
  }

  record = std::move(revertRecord);
  // The marks an earlier version's revert left unsaid, read before any entry is dropped.
  markEarlierReverts(record);
  // An entry that names no VNet file of this folder (read by the file's name within its
  // subscription folder, wherever the folder was when the switch wrote it) is never acted on:
  // named once, dropped.
  const bool dropped = orvik::tfhead::dropUnusable(
      record, "vnetid", log, *Terraform::tmp + "/revert.json", [&](const std::string& path) {
        return Terraform::isVnetFileKey(path) && safePathPart(fs::path(path).filename().string());
      });
  if (dropped && !dryRun) save();
  Terraform::takeAssocScript();
  const Json vnets = section("vnets");
  for (const auto& [vnetId, name] : vnets.items()) {
    // Switched or reverted (a revert that stopped, a record put back after its revert): what
    // of the record is still in place is undone where its target is there.
    if (!aside.contains(str(name)) && !kept.contains(str(name))) {
      backward(vnetId, str(name));
      continue;
    }
    if (asFound.contains(str(name))) {
      metAsFound.insert(str(name));
      log.error("**Error** --as_found " + recordfolder::shown(str(name)) + ": " +
                (aside.contains(str(name))
                     ? std::string("another record holds its switch")
                     : std::string("subnets of it sit on the tables its switch put them on")) +
                ", and the revert without --as_found takes it as its record reads (" +
                revertCommand() + "); nothing of it is changed");
    }
    if (asRecorded.contains(str(name))) metAsRecorded.insert(str(name));
  }
  // A VNet of the file that this record does not name, switched all the same: no record here
  // undoes it, so ending this one never passes over it (as a revert without a record would not).
  std::set<std::string> unnamed;
  for (const auto& entry : item(account, "vnets")) unnamed.insert(str(item(entry, "vnet_name")));
  for (const auto& [id, name] : vnets.items())
    if (name.is_string()) unnamed.erase(name.get<std::string>());
  for (const auto& name : this->held) unnamed.erase(name);
  if (!unnamed.empty()) {
    std::vector<std::string> switched;
    for (const auto& [name, on] : switchedNow(account, nc->virtualNetworksListAll(), &unnamed))
      switched.push_back(name);
    if (!switched.empty())
      toolstart::reportUnrecordedSwitch(recordfolder::Cloud::Azure, target_location, switched,
                                        input_file, "subscription " + subscriptionId, dryRun);
  }
  const Json left = section("vnets");
  if (!left.empty() && std::all_of(left.begin(), left.end(), [&](const Json& n) {
        return n.is_string() && aside.contains(n.get<std::string>());
      })) {
    toolstart::setRecordAside(recordPath, dryRun);
    return;
  }
  if (dryRun) return;
  if (section("vnets").empty()) {
    if (leftAside.empty()) {
      Terraform::deleteRevertInfo();
    } else {
      // What --as_found left goes aside with the record, never lost.
      for (const auto& [key, entries] : leftAside.items())
        for (const auto& [id, entry] : entries.items()) section(key)[id] = entry;
      save();
      toolstart::setRecordAside(recordPath, dryRun);
    }
    if (this->held.empty()) Terraform::deleteSubnetAssociationTf();
    Terraform::deleteTmpSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
  } else {
    save();
    // A VNet named with its two ways is not one left unreverted.
    std::size_t notFully = 0;
    for (const auto& [id, name] : section("vnets").items())
      notFully += !(name.is_string() && told.contains(name.get<std::string>()));
    if (notFully > 0)
      log.error("  **Error** revert.json kept: " + std::to_string(notFully) +
                " vnet(s) of subscription " + recordfolder::shown(subscriptionId) +
                " not fully reverted");
  }
}

bool Run::judgeOwnRecord(const std::string& path, const Json& content,
                         const recordfolder::Decision& decision) {
  namespace rf = recordfolder;
  auto& log = logger();
  const auto named = rf::networksIn(rf::Cloud::Azure, "revert.json", content);
  const std::set<std::string> names(named.begin(), named.end());
  if (names.empty()) return true;
  if (!nc && !connect()) return false;
  // Rivals are the records of other files in the folders their runs use: a copy in a folder
  // no run uses (tmp.bak, set-aside, a copy of the subscription folder) never is one.
  std::vector<SwitchTraffic::Judged> rivals;
  for (const auto& e : decision.elsewhere)
    if (!e.holder.empty() && e.fault.empty() && e.used)
      rivals.push_back(SwitchTraffic::judged(e.path, names));
  try {
    states = SwitchTraffic::vnetStates(*nc, SwitchTraffic::judged(path, names), names, rivals);
  } catch (const std::exception&) {
    // What the cloud cannot tell is used as today: the revert names what fails.
    states.clear();
    return true;
  }
  const std::string revertCommand =
      std::string(kCommand) + " --revert --yaml_file " + rf::shellWord(input_file);
  auto paths = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& p : list) out += (out.empty() ? "" : ", ") + rf::shown(p);
    return out;
  };
  std::vector<std::string> finished;
  Json marked = content;  // the record with the marks of the VNets between, where set
  for (const auto& [name, state] : states) {
    const std::string vnet = rf::shown(name);
    switch (state.state) {
      case rf::SwitchState::Held:
        aside.insert(name);
        log.warning("**Alert** vnet " + vnet + ": its switch is held by " + paths(state.holders) +
                    ", written after " + rf::shown(path) +
                    ": that record is the live one, this one changes nothing of " + vnet +
                    " (subscription " + recordfolder::shown(subscriptionId) + ")");
        break;
      case rf::SwitchState::Finished:
        aside.insert(name);
        finished.push_back(name);
        break;
      case rf::SwitchState::Untold:
        kept.insert(name);
        log.error("**Error** vnet " + vnet + ": " + rf::shown(path) + " and " +
                  paths(state.holders) +
                  " both hold its switch, and which was written later cannot be told (neither "
                  "says when it was written, or both say the same time): nothing of " +
                  vnet + " is changed and both are kept. " + toolstart::untoldWay(state.holders));
        break;
      case rf::SwitchState::Between: {
        kept.insert(name);
        // Its hand step is printed below: the record says first that its revert began.
        if (revert && !dryRun && !began(marked, state.id, name)) {
          markEarlierReverts(marked);
          if (marked[kReverting].is_object()) {
            marked[kReverting][state.id] = true;
            Terraform::storeRevertInfo(marked);
          }
        }
        std::string gone;
        for (const auto& table : state.gone) gone += (gone.empty() ? "" : ", ") + rf::shown(table);
        log.error("**Error** vnet " + vnet +
                  " is between: subnets sit on the switch's tables, while " + gone +
                  ", which its revert would put subnets back on, " +
                  (state.gone.size() == 1 ? "is" : "are") +
                  " gone, deleted outside the tools: nothing of " + vnet + " is changed and " +
                  rf::shown(path) + " is kept. Put " + (state.gone.size() == 1 ? "it" : "them") +
                  " back as " + (state.gone.size() == 1 ? "it was" : "they were") +
                  ", then revert again (" + revertCommand + ").");
        break;
      }
      case rf::SwitchState::Switched:
      case rf::SwitchState::Reverted:
        break;
    }
  }
  if (!finished.empty()) toolstart::tellFinished(path, finished, "subscription " + subscriptionId);
  ownDone = aside.size() == names.size();
  return true;
}

bool Run::connect() {
  cred = res::RunScope().generateAzureCredential(subscriptionId);
  if (!cred) {
    logger().error("  **Error** no credential for subscription " +
                   recordfolder::shown(subscriptionId) + " -- skipped");
    return false;
  }
  nc.emplace(netmodel::networkClient(cred));
  return true;
}

recordfolder::HoldRun Run::holdRun(const std::vector<std::string>& vnets) const {
  recordfolder::HoldRun run;
  run.networks = vnets;
  std::sort(run.networks.begin(), run.networks.end());
  run.changes = !dryRun;
  run.revert = revert;
  run.command = std::string(kCommand) + " --yaml_file";
  run.yaml = toolstart::yamlIdentity(input_file);
  run.scope = "subscription " + subscriptionId;
  // What a switch record elsewhere would put back beyond the subnets (peering flags, hub
  // connections, propagation), as it holds it.
  run.beyond = [](const recordfolder::Elsewhere& e, const std::vector<std::string>& names) {
    const std::set<std::string> asked(names.begin(), names.end());
    const Json data = recordfolder::readRecordPart(e.path, SwitchTraffic::livePart(asked));
    std::string out;
    const Json& vnets = data.is_object() ? data.value("vnets", Json()) : Json();
    if (!vnets.is_object()) return out;
    for (const auto& [id, name] : vnets.items()) {
      if (!name.is_string() || !asked.contains(name.get<std::string>())) continue;
      for (const auto& what : SwitchTraffic::recordedBesideSubnets(data, id))
        out +=
            (out.empty() ? "" : ", ") +
            (asked.size() > 1 ? recordfolder::shown(name.get<std::string>()) + ": " + what : what);
    }
    return out;
  };
  return run;
}

std::string Run::holdBack(const recordfolder::Decision& decision,
                          const std::vector<std::string>& vnets) {
  std::vector<std::string> mayBeOwn;
  held = toolstart::heldBack(decision, holdRun(vnets), live(), &mayBeOwn);
  return mayBeOwn.empty() ? std::string() : mayBeOwn.front();
}

recordfolder::LiveNetworks Run::live() const {
  return [this](const recordfolder::Elsewhere& e, const std::vector<std::string>& names,
                const std::vector<std::string>& rivals) {
    const std::set<std::string> changed = SwitchTraffic::recordUndoWouldChange(
        *nc, cred, e.path, e.used, !e.holder.empty(), {names.begin(), names.end()}, rivals);
    return std::vector<std::string>(changed.begin(), changed.end());
  };
}

std::map<std::string, std::vector<std::string>> Run::switchedNow(
    const Json& account, const Json& listed, const std::set<std::string>* only) {
  const Json tables = nc->routeTablesListAll();
  std::map<std::string, std::vector<std::string>> switched;
  for (const auto& entry : item(account, "vnets")) {
    const std::string name = str(item(entry, "vnet_name"));
    if (held.contains(name) || (only && !only->contains(name))) continue;  // said already
    for (const auto& vnet : listed) {
      if (vnet.value("name", "") != name) continue;
      const Json subnets =
          nc->subnetsList(netmodel::idField(str(item(vnet, "id")), Common::RG_I), name);
      const recordfolder::SwitchNow now = SwitchTraffic::switchNow(vnet, subnets, tables, Json());
      if (recordfolder::stillUndoes(recordfolder::stateOf(now, {}, {})))
        switched[name] = std::vector<std::string>(now.on.begin(), now.on.end());
      break;
    }
  }
  return switched;
}

bool Run::alreadySwitched(const Json& account, const Json& listed) {
  // A VNet whose subnets already sit on the tables the switch moves them to was switched by a
  // run whose record this one does not hold (a copy of the YAML file, another output folder,
  // another machine): switching it again would record the new tables as where its subnets
  // were, and this file's revert would put them back there. Checked for every VNet before the
  // subscription's first change.
  const auto switched = switchedNow(account, listed);
  const std::string revertCommand = std::string(kCommand) + " --revert";
  for (const auto& [name, on] : switched) {
    logger().error("  **Error** vnet " + recordfolder::shown(name) +
                   " is already switched: " + recordfolder::shown(toolstart::join(Json(on), ", ")) +
                   ", the tables the switch moves subnets to. " +
                   toolstart::switchedAdvice(orvik::recordfolder::Cloud::Azure, target_folder, name,
                                             revertCommand));
  }
  if (!switched.empty())
    logger().error("  **Error** nothing switched in subscription " +
                   recordfolder::shown(subscriptionId) +
                   ": a switch records where each subnet is as where it goes back to");
  return !switched.empty();
}

bool Run::lockedAbove() {
  const std::string again =
      std::string(kCommand) + " --yaml_file " + recordfolder::shellWord(input_file);
  bool locked = false;
  lib::arm_utils::LockListings listings;  // by scope id: a hub's are read once for every VNet
  for (const auto& account : item(accounts_data, "account_info")) {
    const std::string subscription = str(item(account, "subscription_id"));
    if (!safePathPart(subscription)) continue;
    const auto credential = res::RunScope().generateAzureCredential(subscription);
    if (!credential) continue;
    const platform::azure::NetworkClient client = netmodel::networkClient(credential);
    Json listed;
    try {
      listed = client.virtualNetworksListAll();
    } catch (const std::exception&) {
      continue;
    }
    std::vector<lib::arm_utils::Change> changes;
    std::set<std::string> own;  // the VNets' own scopes: the switch lifts their locks
    // The hub connections the hub step deletes, by the hub's subscription, whose credential
    // that step uses: no lock of the hub's is lifted.
    std::map<std::string, std::vector<lib::arm_utils::Change>> hubChanges;
    for (const auto& entry : item(account, "vnets"))
      for (const auto& vnet : listed)
        if (vnet.value("name", "") == str(item(entry, "vnet_name"))) {
          const std::string id = str(item(vnet, "id"));
          changes.push_back(
              {id, false, "changing vnet " + recordfolder::shown(vnet.value("name", "")), id});
          own.insert(netmodel::lowerId(id));
          res::HubMeshAdmin::Deletions hub =
              res::HubMeshAdmin::connectionDeletions(vnet, hubContext(account));
          auto& list = hubChanges[hub.subscription];
          list.insert(list.end(), hub.changes.begin(), hub.changes.end());
        }
    const std::string stopped = "nothing is switched (subscription " +
                                recordfolder::shown(subscription) + ")";
    std::vector<lib::arm_utils::Bar> bars;
    try {
      for (auto& bar : lib::arm_utils::locksBarring(client, changes, listings))
        if (!own.contains(netmodel::lowerId(bar.scope))) bars.push_back(std::move(bar));
      for (const auto& [hubSubscription, deletions] : hubChanges) {
        if (deletions.empty()) continue;
        const platform::azure::NetworkClient hubClient = networkClientOf(hubSubscription);
        for (auto& bar : lib::arm_utils::locksBarring(hubClient, deletions, listings))
          bars.push_back(std::move(bar));
      }
    } catch (const std::exception& unlisted) {
      logger().error("**Error** " +
                     lib::arm_utils::unlistedLocksWords(unlisted, "the switch", stopped, again));
      locked = true;
      continue;
    }
    if (bars.empty()) continue;
    logger().error("**Error** " +
                   lib::arm_utils::lockedWords(bars, "the switch", stopped, again, true));
    locked = true;
  }
  return locked;
}

void Run::lockRefused(const lib::arm_utils::LockRefusal& refused, const std::string& what,
                      const std::string& stopped, const std::string& again) {
  // The locks are read again in the subscription of the change (a hub's may be another).
  const std::string changed = netmodel::idField(refused.change().id, Common::SUB_I);
  std::vector<lib::arm_utils::Bar> bars;
  if (changed == subscriptionId) {
    bars = lib::arm_utils::locksBarringRefused(*nc, refused);
  } else {
    try {
      bars = lib::arm_utils::locksBarringRefused(networkClientOf(changed), refused);
    } catch (const std::exception&) {
      bars = {{"", "", refused.what(), refused.change().what}};
    }
  }
  lockEnds.push_back("**Error** " + lib::arm_utils::lockedWords(bars, what, stopped, again, true));
  logger().error("  " + lockEnds.back());
}

void Run::restoreLocks(const Json& vnet) {
  const std::string id = str(item(vnet, "id"));
  const std::string vnetName = recordfolder::shown(str(item(vnet, "name")));
  const Json& locks = section("vnet_lock");
  if (!locks.contains(id)) return;
  // What stands already is not sent again; where that cannot be read, each is put back. The
  // entry stays: every copy of the record taken after the switch knows what stood at it, and the
  // VNet leaves the record with it once its revert ends.
  Json standing = Json::array();
  if (!dryRun) {
    try {
      standing = SwitchTraffic::vnetLocks(cred, vnet);
    } catch (const std::exception&) {
    }
  }
  for (const Json& lock : SwitchTraffic::recordedLocks(locks.at(id))) {
    const std::string name = recordfolder::shown(lock.value("name", ""));
    if (std::any_of(standing.begin(), standing.end(),
                    [&](const Json& now) { return SwitchTraffic::sameLock(now, lock); })) {
      logger().info("- Restore vnet lock " + name + " in " + vnetName);
      logger().info("  lock " + name + " stands: nothing to put back");
      continue;
    }
    try {
      SwitchTraffic::restoreVnetLock(cred, vnet, lock);
    } catch (const std::exception& e) {
      const std::string words =
          "**Error** lock " + name + " of vnet " + vnetName +
          " not put back, kept in revert.json: " + tfhead::inMessage(e.what());
      // The switch's record keeps it for its revert; a revert ends only once it stands.
      if (!revert) {
        logger().error("  " + words);
        continue;
      }
      lockEnds.push_back(words + "; once it can be set, revert again (" + revertCommand() + ")");
      logger().error("  " + lockEnds.back());
    }
  }
}

bool Run::liftLocks(const Json& vnet, const std::string& stays, const std::string& way) {
  const std::string id = str(item(vnet, "id"));
  const std::string vnetName = recordfolder::shown(str(item(vnet, "name")));
  const SwitchTraffic::LockLift lift =
      SwitchTraffic::deleteVnetLock(cred, vnet, [&](const Json& found) {
        Json& locks = section("vnet_lock");
        const std::vector<Json> mine =
            locks.contains(id) ? SwitchTraffic::recordedLocks(locks.at(id)) : std::vector<Json>();
        auto among = [](const Json& lock, const auto& list) {
          return std::any_of(list.begin(), list.end(),
                             [&](const Json& l) { return SwitchTraffic::sameLock(l, lock); });
        };
        // The record keeps the locks its switch found until its revert ends. A lock that
        // stands now as one of them stood is that lock (put back by the switch, or by a run
        // stopped before it lifted it or after it put it back); a recorded one that is gone
        // (a run stopped with it lifted, a copy of the record put back since) is put back at the
        // revert's end. Any other was set by other hands since the switch: what stands now is
        // what is put back, and the recorded locks that do not stand are not.
        std::vector<std::string> others, dropped;
        for (const auto& lock : found)
          if (!among(lock, mine)) others.push_back(lock.value("name", ""));
        if (!mine.empty() && others.empty()) return;
        for (const auto& lock : mine)
          if (!among(lock, found)) dropped.push_back(recordfolder::shown(lock.value("name", "")));
        if (!dropped.empty()) {
          std::string lifted = dropped.front();
          for (std::size_t i = 1; i < dropped.size(); ++i)
            lifted += (i + 1 == dropped.size() ? " and " : ", ") + dropped[i];
          for (const auto& name : others)
            logger().warning("  **Alert** lock " + recordfolder::shown(name) + " of vnet " +
                             vnetName + " is not as its switch left it (it lifted lock" +
                             (dropped.size() == 1 ? " " : "s ") + lifted +
                             "): set by other hands since, it is put back as it stands, and the "
                             "recorded lock" +
                             (dropped.size() == 1 ? " is not" : "s are not"));
        }
        // One lock alone, as earlier versions wrote it (they revert such a record); several in
        // a list.
        locks[id] = found.size() == 1 ? found[0] : found;
        save();
      });
  if (lift.error.empty()) return true;
  restoreLocks(vnet);
  const std::string failed = recordfolder::shown(lift.failed);
  lockEnds.push_back("**Error** " +
                     (lift.failed.empty()
                          ? "the locks of vnet " + vnetName + " cannot be listed"
                          : "lock " + failed + " of vnet " + vnetName + " not lifted") +
                     ": " + tfhead::inMessage(lift.error) + "; " + stays + ". Once " +
                     (lift.failed.empty() ? std::string("they can be listed")
                                          : "lock " + failed + " can be deleted") +
                     ", " + way);
  logger().error("  " + lockEnds.back());
  return false;
}

void Run::forward(const Json& vnet) {
  auto& log = logger();
  const std::string id = str(item(vnet, "id"));
  const std::string name = str(item(vnet, "name"));
  const std::string fname = name + ".tf";
  if (!safePathPart(fname) || !fs::exists(Terraform::base + "/" + fname)) {
    log.error("  **Error** " + recordfolder::shown(Terraform::base + "/" + fname) +
              " not found, vnet " + recordfolder::shown(name) + " skipped");
    return;
  }
  bool before = false;
  try {
    before = DualCloudBase::Common::isBeforeSwitchTraffic(Terraform::base + "/" + fname);
  } catch (const std::exception& e) {
    log.error(std::string("  **Error** ") + recordfolder::shown(e.what()) + ", vnet " +
              recordfolder::shown(name) + " skipped");
    return;
  }
  if (!before) {
    log.error("  **Error** switch_traffic is already true in " + recordfolder::shown(fname) +
              ", vnet " + recordfolder::shown(name) + " skipped");
    return;
  }
  section("vnets")[id] = name;
  Terraform::removeStaleTemporaries(fname);
  Terraform::switchOnRecorded(name, record);

  if (!liftLocks(vnet, "vnet " + recordfolder::shown(name) + " not switched",
                 "revert (" + revertCommand() + "), then switch again (" + std::string(kCommand) +
                     " --yaml_file " + recordfolder::shellWord(input_file) + ")"))
    return;
  try {
    // Where every subnet is before the switch, so that the revert puts it back exactly.
    Json before = Json::object();
    for (const auto& subnet : nc->subnetsList(netmodel::idField(id, Common::RG_I), name)) {
      const Json& table = netmodel::prop(subnet, "routeTable");
      before[str(item(subnet, "id"))] =
          table.is_object() && table.contains("id") ? table.at("id") : Json();
    }
    section("subnet_assoc")[id] = before;
    save();
    Json map = Json::object();
    const Json staged = SwitchTraffic::discoverRouteTable(*nc, false, vnet, map);
    SwitchTraffic::updateSubnetAssociation(options, Json(false), *nc, vnet, map);
    SwitchTraffic::setDisableAllRouteTablePropagationInVnet(false, *nc, vnet, staged, map, true,
                                                            appendTo("rtb_prop", id));
    SwitchTraffic::disableUseRemoteGwInPeering(subscriptionId, *nc, vnet, std::nullopt,
                                               appendTo("peering_prop", id));
    res::HubMeshAdmin::deleteVHubConnection(
        vnet, context,
        [&](const Json& found) {
          section("vhc_list")[id] = res::HubMeshAdmin::getSerialize(found);
          save();
        },
        true);
  } catch (const platform::sys::Exit&) {
    restoreLocks(vnet);
    throw;
  } catch (const lib::arm_utils::LockRefusal& refused) {
    // A lock set since the reading before the first change: what was done is recorded.
    lockRefused(refused, "the switch",
                "the switch of vnet " + recordfolder::shown(name) +
                    " stopped at that change, and its record holds what was done before, which "
                    "its revert undoes before the switch can run again",
                revertCommand());
  } catch (const std::exception& e) {
    log.error("  **Error** switch of vnet " + recordfolder::shown(name) +
              " stopped: " + tfhead::inMessage(e.what()));
  }
  restoreLocks(vnet);
}

Run::Unswitched Run::readUnswitched(const Json& rec, const Json& vnet,
                                    std::vector<std::string>& differs,
                                    recordfolder::SwitchNow& standing) {
  const std::string id = str(item(vnet, "id")), name = str(item(vnet, "name"));
  if (began(rec, id, name)) return Unswitched::Finish;
  // A switch that moved no subnet (its record holds an empty list of blocks: a VNet without
  // one, a switch stopped before its first move) leaves its subnets nothing to tell.
  const SwitchTraffic::RecordedSwitch switched = SwitchTraffic::recordedSwitch(rec, vnet);
  if (switched.listed && switched.blocks == 0) return Unswitched::Finish;
  standing =
      SwitchTraffic::onReplacement(vnet, nc->subnetsList(netmodel::idField(id, Common::RG_I), name),
                                   nc->routeTablesListAll(), rec);
  differs.clear();
  for (const std::string& on : standing.on) {
    const std::size_t at = on.find(" on ");
    differs.push_back(tfhead::inMessage(on.substr(0, at)) + " on the replacement table " +
                      tfhead::inMessage(on.substr(at + 4)));
  }
  for (const std::string& what : SwitchTraffic::differsNow(*nc, cred, rec, id))
    differs.push_back(what);
  return differs.empty() ? Unswitched::Leave : Unswitched::Tell;
}

std::string Run::standsWhy(const recordfolder::SwitchNow& standing) {
  return "it sits on replacement route tables its record does not name (" +
         recordfolder::shown(toolstart::join(Json(standing.on), ", ")) +
         "), so leaving it as it stands would leave it switched with no record";
}

std::string Run::standsWay(const std::string& vnetName,
                           const recordfolder::SwitchNow& standing) const {
  std::set<std::string> gone;
  for (const std::string& table : standing.gone) gone.insert(netmodel::idField(table, -1));
  return "To put back what is named here: " + revertCommand() + " --as_recorded " +
         recordfolder::shellWord(vnetName) +
         (gone.empty() ? std::string()
                       : "; of the route tables it would go back to, " +
                             recordfolder::shown(toolstart::join(Json(gone), ", ")) +
                             (gone.size() == 1 ? " is" : " are") +
                             " gone: put the subnets on route tables that stand by hand, then "
                             "revert again (" +
                             revertCommand() + ")");
}

void Run::tellCannot(const std::string& vnetName, const std::vector<std::string>& differs,
                     const recordfolder::SwitchNow& standing) {
  std::string items;
  for (const auto& what : differs) items += (items.empty() ? "" : ", ") + what;
  const std::string word = recordfolder::shellWord(vnetName);
  const bool stands = !standing.on.empty();
  const std::string why = stands ? ", and " + standsWhy(standing) : "";
  const std::string ways =
      stands
          ? standsWay(vnetName, standing)
          : "To leave what stands as it is: " + revertCommand() + " --as_found " + word +
                "; to put back what is named here: " + revertCommand() + " --as_recorded " + word;
  logger().warning("**Alert** " + recordfolder::shown(vnetName) +
                   ": nothing of its switch stands in the cloud and its record does not say that "
                   "a revert of it began, so whether what the record would put back is wanted "
                   "cannot be told; its record differs from what stands now in: " +
                   items + ". Nothing of it is changed and its record is kept" + why + ". " + ways);
  // A run that keeps such a record has not done what it was asked: it says so last, and ends 40.
  untoldEnds.push_back("**Error** " + recordfolder::shown(vnetName) + " (subscription " +
                       recordfolder::shown(subscriptionId) +
                       ") is left as it is and its record is kept: whether what the record would "
                       "put back is wanted cannot be told (the Alert above names what differs)" +
                       why + ". " + ways);
}

void Run::backward(const std::string& vnetId, const std::string& vnetName) {
  auto& log = logger();
  Counting counting;
  // The name as the record holds it, and the answers, are shown escaped.
  const std::string shown = recordfolder::shown(vnetName);
  const bool leave = asFound.contains(vnetName), asked = asRecorded.contains(vnetName);
  if (leave) metAsFound.insert(vnetName);
  if (asked) metAsRecorded.insert(vnetName);
  Json vnet;
  try {
    vnet = nc->virtualNetworksGet(netmodel::idField(vnetId, Common::RG_I), vnetName);
  } catch (const std::exception& e) {
    log.error("  **Error** vnet " + shown +
              " cannot be read, kept in revert.json: " + tfhead::inMessage(e.what()));
    return;
  }
  Common::logVnetHeader(vnet);
  const std::string id = str(item(vnet, "id"));
  // The revert's own marks tell what it began; where no subnet sits where the switch put one
  // and none says so, what the record would put back is only put back where nothing differs
  // from what stands, or at the operator's word.
  const auto state = states.find(vnetName);
  const bool reverted =
      state != states.end() && state->second.state == recordfolder::SwitchState::Reverted;
  const bool marked = began(record, vnetId, vnetName);
  // --as_found leaves only a VNet whose record cannot be told: any other is refused whole.
  // Leaving it as found would leave it switched with no record, or lose what a revert began:
  // the ERROR names what the revert without the option does with it instead (`does`).
  auto refuseAsFound = [&](const std::string& why, const std::string& does) {
    log.error("**Error** --as_found " + shown + ": " + why +
              (does.empty()
                   ? ""
                   : ", and the revert without --as_found " + does + " (" + revertCommand() + ")") +
              "; nothing of it is changed");
  };
  if (leave && (marked || !reverted)) {
    if (marked)
      refuseAsFound("its record says that a revert of it began", "finishes it");
    else if (state == states.end())
      refuseAsFound("where its switch stands cannot be read", "");
    else
      refuseAsFound("subnets of it sit on the tables its switch put them on", "undoes it");
    return;
  }
  bool finish = marked || !reverted || asked;
  if (!finish) {
    std::vector<std::string> differs;
    recordfolder::SwitchNow standing;
    Unswitched read = Unswitched::Finish;
    try {
      read = readUnswitched(record, {{"id", vnetId}, {"name", vnetName}}, differs, standing);
    } catch (const std::exception& e) {
      log.error("  **Error** revert of vnet " + shown + " stopped: " + tfhead::inMessage(e.what()));
      return;
    }
    if (leave && read == Unswitched::Finish) {
      refuseAsFound("its switch moved no subnet", "undoes what its record holds");
      return;
    }
    if (read == Unswitched::Tell && (!leave || !standing.on.empty())) {
      tellCannot(vnetName, differs, standing);
      told.insert(vnetName);
      // --as_found refused: said last, as the ERROR of a record that cannot tell is.
      if (leave)
        untoldEnds.back() = "**Error** --as_found " + shown + ": " + standsWhy(standing) +
                            "; nothing of it is changed. " + standsWay(vnetName, standing);
      return;
    }
    finish = read == Unswitched::Finish;
    if (!finish) leaveAsFound(vnet, vnetName, leave);
  }
  if (finish) {
    // Marked before anything of it changes, and before a hand step for it is printed.
    if (!dryRun && !marked) {
      section(kReverting)[vnetId] = true;
      save();
    }
    revertSwitched(vnet, vnetName, marked || asked);
  }
  if (counting.errors() == 0 && !dryRun) {
    dropVnet(id);
    section("vnets").erase(vnetId);
    section(kReverting).erase(vnetId);
    save();
  } else if (!dryRun) {
    log.error("  **Error** vnet " + shown + " not fully reverted, kept in revert.json");
  }
}

void Run::revertVnetFile(const Json& vnet) {
  const std::string vnetName = str(item(vnet, "name"));
  const std::string fname = vnetName + ".tf";
  const std::string path = Terraform::base + "/" + fname;
  if (!safePathPart(fname) || !fs::exists(path)) return;
  Terraform::removeStaleTemporaries(fname);
  // What the switch put in is taken out where it is still there: a file already restored (by a
  // revert that stopped before it saved the record) or never switched (a switch that stopped
  // after its record) has nothing left to take out. A file where it is not found as the switch
  // left it keeps its entries, and its VNet stays in the record.
  const std::optional<std::string> key = Terraform::fileKey(record, fname);
  // Read where the file holds an association block the record does not name.
  std::optional<Json> subnets, tables;
  auto switchBlock = [&](std::string_view block) {
    if (!subnets) {
      subnets = nc->subnetsList(netmodel::idField(str(item(vnet, "id")), Common::RG_I), vnetName);
      tables = nc->routeTablesListAll();
    }
    return SwitchTraffic::isSwitchBlock(vnet, *subnets, *tables, block);
  };
  if (Terraform::revertFile(fname, record, revertCommand(), switchBlock) && !dryRun) {
    for (const char* map :
         {"vnetid-tf-size", "vnetid-tf-head", "vnetid-tf-blocks", "vnetid-tf-line-end"})
      if (key && record.contains(map) && record[map].is_object()) record[map].erase(*key);
    save();
  }
}

void Run::leaveAsFound(const Json& vnet, const std::string& vnetName, bool asked) {
  auto& log = logger();
  const std::string id = str(item(vnet, "id"));
  const std::string shown = recordfolder::shown(vnetName);
  try {
    // Where it differs from the record, said for the operator to compare: the subnets not on
    // their start, and what the record would put back besides.
    std::vector<std::string> found;
    const Json recorded = section("subnet_assoc").value(id, Json::object());
    for (const auto& subnet : nc->subnetsList(netmodel::idField(id, Common::RG_I), vnetName)) {
      const std::string subnetId = str(item(subnet, "id"));
      if (!recorded.is_object() || !recorded.contains(subnetId) ||
          SwitchTraffic::atRecordedTable(subnet, recorded.at(subnetId)))
        continue;
      const Json& table = netmodel::prop(subnet, "routeTable");
      const Json& start = recorded.at(subnetId);
      found.push_back(recordfolder::shown(str(item(subnet, "name"))) + " on " +
                      recordfolder::shown(table.is_object() && table.contains("id")
                                              ? netmodel::idField(str(table.at("id")), -1)
                                              : "None") +
                      " (" +
                      recordfolder::shown(start.is_string()
                                              ? netmodel::idField(start.get<std::string>(), -1)
                                              : "None") +
                      " before the switch)");
    }
    for (const auto& what : SwitchTraffic::recordedBesideSubnets(record, id, false))
      found.push_back(what);
    std::string left;
    for (const auto& what : found) left += (left.empty() ? "" : ", ") + what;
    const std::string file = recordfolder::shown(vnetName + ".tf");
    const std::optional<std::string> content =
        platform::readRegularFile(Terraform::base + "/" + vnetName + ".tf");
    const std::string why =
        asked ? "left as found, as --as_found asks: nothing of it is changed in Azure, " + file +
                    " is taken out of the switch where still in it, and it leaves the record"
        : content && tfhead::inSwitch(*content) == true
            ? "no subnet sits where its switch put one, yet " + file +
                  " still holds that switch: this record was not reverted from this folder (a "
                  "copy put back after its revert, or its subnets moved back by other hands). "
                  "Only the file is taken out of the switch"
            : std::string(
                  "no subnet sits where its switch put one, and its record does not say "
                  "that a revert of it began (a copy of the record put back after its "
                  "revert, or its subnets moved back by other hands); what it would put "
                  "back beyond the subnets stands as recorded, so nothing of it is "
                  "changed and it leaves the record");
    log.info("  vnet " + shown + ": " + why + "; left as found, to compare with the record: " +
             (left.empty() ? "nothing else it holds" : left));
    if (asked && !dryRun)
      for (const auto& [key, value] : record.items())
        if (value.is_object() && !key.starts_with("vnetid-tf-") && value.contains(id))
          leftAside[key][id] = value.at(id);
    // Ended before the file is cut: a run stopped after the cut finds nothing of it to put back.
    for (const char* key : {"rtb_prop", "peering_prop", "vhc_list", "vnet_lock"})
      section(key).erase(id);
    save();
    // A file whose entries are out of the record (a run stopped after its cut) has nothing of
    // the switch left to take out.
    if (Terraform::fileKey(record, vnetName + ".tf")) revertVnetFile(vnet);
  } catch (const std::exception& e) {
    log.error("  **Error** revert of vnet " + shown + " stopped: " + tfhead::inMessage(e.what()));
  }
}

void Run::revertSwitched(const Json& vnet, const std::string& vnetName, bool finishing) {
  auto& log = logger();
  const std::string shown = recordfolder::shown(vnetName);
  const std::string id = str(item(vnet, "id"));
  if (!liftLocks(vnet, "nothing else of vnet " + shown + " is changed and it stays in revert.json",
                 "revert again (" + revertCommand() + ")"))
    return;
  try {
    Json map = Json::object();
    SwitchTraffic::discoverRouteTable(*nc, true, vnet, map);
    // Named before the file's edit by hand: that edit deletes the blocks a later switch left, one
    // of which may be all that tells a later run whose move a subnet's was.
    const std::set<std::string> left =
        SwitchTraffic::movedByOtherSwitches(options, *nc, vnet, map, record, revertCommand());
    revertVnetFile(vnet);
    SwitchTraffic::updateSubnetAssociation(options, Json(true), *nc, vnet, map, record, finishing,
                                           revertCommand(), &left);

    // Each restore keeps in the record only what it could not put back.
    auto keep = [&](const std::string& key, const std::vector<std::string>& failed,
                    const std::string& nameKey) {
      Json left = Json::array();
      for (const auto& entry : section(key).value(id, Json::array())) {
        for (const auto& f : failed) {
          if (entry.is_object() && entry.contains(nameKey) && str(entry.at(nameKey)) == f) {
            left.push_back(entry);
            break;
          }
        }
      }
      if (left.empty())
        section(key).erase(id);
      else
        section(key)[id] = left;
      save();
    };
    keep("rtb_prop",
         SwitchTraffic::restoreRouteTablePropagationInVnet(
             *nc, section("rtb_prop").value(id, Json::array())),
         "route_table_name");
    keep("peering_prop",
         SwitchTraffic::restoreUseRemoteGwInPeering(
             *nc, section("peering_prop").value(id, Json::array())),
         "localPeeringName");
    keep("vhc_list",
         res::HubMeshAdmin::restoreVhcConnection(
             vnet, context, section("vhc_list").value(id, Json::array()), true),
         "name");
  } catch (const platform::sys::Exit&) {
    restoreLocks(vnet);
    throw;
  } catch (const lib::arm_utils::LockRefusal& refused) {
    lockRefused(refused, "the revert",
                "the revert of vnet " + shown +
                    " stopped at that change, and its record holds what is left",
                revertCommand());
  } catch (const std::exception& e) {
    log.error("  **Error** revert of vnet " + shown + " stopped: " + tfhead::inMessage(e.what()));
  }
  restoreLocks(vnet);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Run run;
  const platform::cli::Parser parser = makeParser();
  platform::cli::Args args = parser.parse(argv);
  run.revert = args.flag("revert");
  run.dryRun = args.flag("dry_run");
  run.input_file = args.value("yaml_file");
  for (const auto& name : args.values("as_found")) run.asFound.insert(name);
  for (const auto& name : args.values("as_recorded")) run.asRecorded.insert(name);
  if (!run.revert && !(run.asFound.empty() && run.asRecorded.empty()))
    parser.usageError("argument " +
                      std::string(run.asFound.empty() ? "--as_recorded" : "--as_found") +
                      ": only with --revert");
  for (const auto& name : run.asFound)
    if (run.asRecorded.contains(name))
      parser.usageError("argument --as_found: " + name + " is named with --as_recorded too");
  if (toolstart::yamlFileRefused(run.input_file, toolstart::kNoYamlOption)) return 1;
  run.accounts_data = Common::convert_yaml_to_json(run.input_file);
  configcheck::enforce(configcheck::azureLayout(), run.input_file, run.accounts_data, {kCommand});
  Json& logConfig = Common::initLogLocation(run.accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  Common::logCommandOptions(toolstart::commandLineText(kCommand, argv));
  Common::expectYamlType(run.accounts_data, "AZURE");

  // A VNet the ways name that the file does not (a typo, another file's VNet), or that no
  // switch record below its subscription folder names (a VNet of the file never switched), is no
  // VNet this run may leave or finish: the run stops before it changes anything, as the operator
  // meant some other VNet.
  {
    const std::string output = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
    std::map<std::string, std::set<std::string>> named;  // VNet -> the subscriptions listing it
    for (const auto& account : item(run.accounts_data, "account_info"))
      if (account.is_object() && account.contains("vnets") && account.at("vnets").is_array())
        for (const auto& vnet : account.at("vnets"))
          if (vnet.is_object() && vnet.contains("vnet_name") && vnet.at("vnet_name").is_string())
            named[vnet.at("vnet_name").get<std::string>()].insert(
                account.value("subscription_id", Json()).is_string()
                    ? account.at("subscription_id").get<std::string>()
                    : std::string());
    // Whether a switch record below one of those subscription folders (or a copy beside it)
    // names the VNet, or one there cannot be read (the revert then says so).
    auto recorded = [&](const std::string& name) {
      for (const std::string& sub : named.at(name)) {
        if (!safePathPart(sub)) return true;  // the walk refuses it
        const switchrecords::Listing found = switchrecords::list(output + "/" + sub, {name});
        if (!found.records.empty() || !found.unreadable.empty()) return true;
      }
      return false;
    };
    bool stop = false;
    for (const auto& [names, option] :
         {std::pair{&run.asFound, "--as_found"}, std::pair{&run.asRecorded, "--as_recorded"}})
      for (const auto& name : *names) {
        const std::string lead = "**Error** " + std::string(option) + " " +
                                 recordfolder::shown(name) + ": " +
                                 recordfolder::shown(run.input_file);
        if (!named.contains(name)) {
          stop = true;
          logger().error(lead +
                         " names no VNet so, and no switch record this run reverts names it; "
                         "nothing is changed in any VNet (name a VNet of the file, or leave the "
                         "option out)");
        } else if (!recorded(name)) {
          stop = true;
          logger().error(lead +
                         " names it, but no switch record below its subscription folder does; "
                         "nothing is changed in any VNet (name a VNet whose record the revert "
                         "reads, or leave the option out)");
        }
      }
    if (stop) return orvik::core::closingStatus();
  }

  if (run.dryRun) {
    SwitchTraffic::setDryRun();
    Terraform::setDryRun();
    res::RunScope().setDryRun();
    res::Globals::setDryRun(true);
  }
  res::RunScope().setSubscriptionMap(Common::getAzureSubscriptionInfo(run.accounts_data));
  run.target_folder = str(item(item(run.accounts_data, "terraform"), "terraform_output"));
  run.defaultRouteTable = Common::getPreStageDefaultRouteTable(run.accounts_data);

  // Each association block a switch appends to a VNet's file is recorded first: the revert
  // takes out those very bytes and nothing else.
  struct Clear {
    ~Clear() { Terraform::RecordBlock = nullptr; }
  } clear;
  if (!run.revert) {
    Terraform::RecordBlock = [&run](const std::string& path, const std::string& lineEnd,
                                    const std::string& block) {
      if (!lineEnd.empty()) run.section("vnetid-tf-line-end")[path] = lineEnd;
      run.section("vnetid-tf-blocks")[path].push_back(block);
      run.save();
    };
  }
  if (!run.revert && !run.dryRun && run.lockedAbove()) return orvik::core::closingStatus();
  for (const auto& account : item(run.accounts_data, "account_info")) run.walkAccount(account);
  // A VNet no record of this run named is not left by either way.
  for (const auto& [names, met, option] :
       {std::tuple{&run.asFound, &run.metAsFound, "--as_found"},
        std::tuple{&run.asRecorded, &run.metAsRecorded, "--as_recorded"}})
    for (const auto& name : *names)
      if (!met->contains(name))
        logger().error("**Error** " + std::string(option) + " " + recordfolder::shown(name) +
                       ": no switch record this run reverts names it; nothing of it is changed");
  for (const auto& line : run.lockEnds) logger().error(line);
  for (const auto& line : run.untoldEnds) logger().error(line);
  return orvik::core::closingStatus();
}

}  // namespace orvik::arm::_cutover_run
