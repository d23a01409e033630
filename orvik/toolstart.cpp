#include "orvik/toolstart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/cutoverkit.h"
#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::toolstart {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderLock::releaseAndUnmake() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (const auto& folder : made_) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  made_.clear();
}

FolderLock::Outcome FolderLock::acquire(const std::string& folder, bool create) {
  namespace fs = std::filesystem;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fault_.clear();
  made_.clear();
  std::error_code ec;
  // A dangling link is "there": it is refused below, never made a folder through.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
    if (!create) return Outcome::kNoFolder;
    for (fs::path missing = fs::path(folder).lexically_normal();
         !missing.empty() && missing.has_relative_path() &&
         fs::symlink_status(missing, ec).type() == fs::file_type::not_found;
         missing = missing.parent_path()) {
      made_.push_back(missing.string());
    }
    fs::create_directories(folder, ec);
    if (ec) {
      fault_ = "cannot be created (" + ec.message() + ")";
      return Outcome::kUnusable;
    }
  }
  // No blocking open of a FIFO: O_DIRECTORY refuses anything but a folder first.
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    fault_ = err == ENOTDIR || err == ENOENT || err == ELOOP
                 ? std::string("is not a folder")
                 : "cannot be opened (" + std::generic_category().message(err) + ")";
    return Outcome::kUnusable;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::kLocked;
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (err == EWOULDBLOCK) return Outcome::kHeld;
  fault_ = "refuses a lock (" + std::generic_category().message(err) + ")";
  return Outcome::kUnusable;
}

bool takeFolderLock(FolderLock& lock, const std::string& folder, bool create,
                    const std::string& held) {
  switch (lock.acquire(folder, create)) {
    case FolderLock::Outcome::kLocked:
    case FolderLock::Outcome::kNoFolder:
      return true;
    case FolderLock::Outcome::kHeld:
      platform::log::getLogger("orvik").error(held);
      return false;
    case FolderLock::Outcome::kUnusable:
      break;
  }
  platform::log::getLogger("orvik").error("**Error** " + recordfolder::shown(folder) + " " +
                                          lock.fault() + ": it cannot be locked, nothing changed");
  return false;
}

bool lockAccount(FolderLock& lock, const std::string& folder, const std::string& accountId,
                 bool create) {
  return takeFolderLock(lock, folder, create,
                        "**Error** another run works on account " + accountId + " (" +
                            recordfolder::shown(folder) + " is locked), account skipped");
}

namespace {
std::string& bucketSourceText() {
  static std::string source;
  return source;
}
// The --s3_yaml_download value the YAML file came down by, "" where it came from --yaml_file.
std::string& bucketSpecText() {
  static std::string spec;
  return spec;
}
}  // namespace

std::string yamlOption(const std::string& input_file) {
  if (input_file == Aws::kYamlDownloadPath && !bucketSpecText().empty())
    return "--s3_yaml_download " + recordfolder::shellWord(bucketSpecText());
  return "--yaml_file " + recordfolder::shellWord(input_file);
}

const std::string& bucketYamlSource() { return bucketSourceText(); }

void downloadUnderLock(RecordFolderRun& run, const platform::Json& data, RecordLive live,
                       const std::string& revert, bool dryRun,
                       std::function<void(const platform::Json&, const platform::Json&)> aside) {
  BucketDownload::Run choice{
      run.account,
      recordfolder::ownerOf(run.cloud, run.typed, data, run.scopeId, bucketYamlSource()).networks,
      run.scope + " skipped, no network changed",
      std::move(live),
      revert,
      dryRun,
      std::move(aside)};
  run.underLock = [&data, choice = std::move(choice)] {
    BucketDownload download(choice);
    return Aws::downloadAllFiles(data, choice.account, std::ref(download)) && !download.refused();
  };
}

std::string yamlIdentity(const std::string& yamlFileName) {
  return recordfolder::fileIdentity(yamlFileName, bucketYamlSource());
}

bool writtenByThisFile(const std::string& writer, const std::string& typed) {
  if (recordfolder::sameFile(writer, yamlIdentity(typed))) return true;
  if (bucketYamlSource().empty() || typed != Aws::kYamlDownloadPath ||
      !std::filesystem::path(writer).is_absolute())
    return false;
  try {
    auto theirs = platform::RegularFile::open(writer, platform::Links::follow);
    auto ours = platform::RegularFile::open(typed, platform::Links::follow);
    if (!theirs || !ours || theirs->size() != ours->size() ||
        ours->size() > recordfolder::kRecordBound)
      return false;
    return theirs->read(ours->size() + 1) == ours->read(ours->size() + 1);
  } catch (const std::exception&) {
    return false;  // a file that cannot be read is not shown to be this one
  }
}

RecordFolderRun accountRecordRun(const std::string& yamlFileName, const std::string& accountId,
                                 const std::string& target_location,
                                 std::vector<std::string> records, bool writes) {
  RecordFolderRun run;
  run.cloud = recordfolder::Cloud::Aws;
  run.typed = yamlFileName;
  run.scopeId = accountId;
  run.account = target_location;
  run.configured = Terraform::tmpPath();
  run.records = std::move(records);
  run.scope = "account " + accountId;
  run.writes = writes;
  // A lock tells nothing of its holder: any tool of any file may hold it.
  run.held = [accountId](const std::string& folder) {
    return "**Error** another run works on account " + accountId + " (" +
           recordfolder::shown(folder) + " is locked), account skipped";
  };
  run.pointAt = [target_location](const std::optional<std::string>& tag) {
    res::Globals::setupAccountPath(target_location, tag);
    Terraform::setupAccountPath();
  };
  return run;
}

bool sharesRecordFolder(const platform::Json& data) {
  const platform::Json& terraform =
      data.is_object() ? data.value("terraform", platform::Json()) : platform::Json();
  return !(terraform.is_object() &&
           terraform.value("tmp_folder_id", platform::Json()) == platform::Json("YAML_ID"));
}

namespace {
// What the search is asked for the run's file.
recordfolder::Request requestOf(const platform::Json& data, const RecordFolderRun& run) {
  recordfolder::Request request;
  request.cloud = run.cloud;
  request.account = run.account;
  request.scopeId = run.scopeId;
  request.typed = run.typed;
  request.guards = run.guards;
  request.self = recordfolder::ownerOf(run.cloud, run.typed, data, run.scopeId, bucketYamlSource());
  request.records = run.records;
  request.scope = run.scope;
  request.fresh = run.fresh;
  return request;
}
}  // namespace

std::string folderOfItsOwn(const platform::Json& data, const RecordFolderRun& run) {
  try {
    const recordfolder::Decision d = recordfolder::decide(requestOf(data, run));
    return d.refused ? "" : d.folder;
  } catch (const std::exception&) {
    return "";  // a path that cannot be resolved: the run again says why
  }
}

recordfolder::Decision decideOnly(const platform::Json& data, const RecordFolderRun& run) {
  recordfolder::Request request = requestOf(data, run);
  if (sharesRecordFolder(data)) request.fixed = run.configured;
  try {
    return recordfolder::decide(request);
  } catch (const std::exception&) {
    recordfolder::Decision refused;
    refused.refused = true;  // a path that cannot be resolved: the run that uses it says why
    return refused;
  }
}

bool takeRecordFolder(const platform::Json& data, const RecordFolderRun& run, AccountLocks& locks,
                      recordfolder::Decision* decided) {
  auto& log = platform::log::getLogger("orvik");
  // Undoes what the refused run made: the account folder's lock first, then the folders.
  auto leave = [&] {
    locks.account.releaseAndUnmake();
    locks.folder.releaseAndUnmake();
    return false;
  };
  auto lockBoth = [&](const std::string& folder) {
    locks.folder.releaseAndUnmake();
    if (!takeFolderLock(locks.folder, folder, run.writes, run.held(folder))) return leave();
    return takeFolderLock(locks.account, run.account, run.writes, run.held(run.account)) || leave();
  };
  const bool byFile = !sharesRecordFolder(data);
  recordfolder::Request request = requestOf(data, run);
  recordfolder::setRunYaml(request.self.yaml);
  auto say = [&](const recordfolder::Decision& d) {
    for (const auto& [level, text] : d.notes) log.log(level, text);
  };
  if (!byFile) {
    // Another tmp_folder_id names the folder itself: shared by whatever files name it alike.
    // A record elsewhere that names this file's networks is still reported to the tool.
    if (!lockBoth(run.configured)) return false;
    if (run.underLock && !run.underLock()) return leave();
    if (run.guards.empty()) return true;
    request.fixed = run.configured;
    recordfolder::Decision d = recordfolder::decide(request);
    say(d);
    if (d.refused) return leave();
    if (decided) *decided = std::move(d);
    return true;
  }
  recordfolder::Decision d = recordfolder::decide(request);
  std::string locked;
  for (int round = 0;; ++round) {
    if (d.refused) {
      say(d);
      return leave();
    }
    run.pointAt(d.tag);
    if (d.folder != locked) {
      if (!lockBoth(d.folder)) return false;
      locked = d.folder;
      if (round == 0 && run.underLock && !run.underLock()) return leave();
    }
    recordfolder::Decision again = recordfolder::decide(request);
    if (!again.refused && again.folder == d.folder) {
      say(again);
      if (run.writes && run.claims && again.claim) {
        // Records elsewhere may hold back every network of the run, which then makes nothing:
        // the folder is named this file's once the run knows it goes on.
        if (decided && !again.elsewhere.empty())
          locks.unclaimed.emplace(again.folder, request.self);
        else
          recordfolder::claim(again.folder, request.self);
      }
      if (decided) *decided = std::move(again);
      return true;
    }
    if (round == 3) {
      log.error("**Error** the record folders of " + run.scope + " below " +
                recordfolder::shown(run.account + "/tmp") +
                " kept changing while this run chose one; " + run.scope +
                " skipped, nothing changed. Run again once no other run works there.");
      return leave();
    }
    d = std::move(again);
  }
}

std::set<std::string> heldBack(const recordfolder::Decision& decided,
                               const recordfolder::HoldRun& run,
                               const recordfolder::LiveNetworks& live,
                               std::vector<std::string>* mayBeOwn) {
  const recordfolder::Held held = recordfolder::hold(decided, run, live);
  auto& log = platform::log::getLogger("orvik");
  for (const auto& [level, text] : held.notes) log.log(level, text);
  if (mayBeOwn) *mayBeOwn = held.mayBeOwn;
  return {held.networks.begin(), held.networks.end()};
}

void leaveUnmade(AccountLocks& locks) {
  locks.unclaimed.reset();
  // A folder this run made goes again where it holds only the owner.json the run named it by.
  if (const std::string made = locks.folder.made(); !made.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(made, ec), end;
    bool onlyOwner = !ec && it != end && it->path().filename() == "owner.json";
    if (onlyOwner) it.increment(ec);
    if (onlyOwner && !ec && it == end) std::filesystem::remove(made + "/owner.json", ec);
  }
  locks.account.releaseAndUnmake();
  locks.folder.releaseAndUnmake();
}

bool goesOn(AccountLocks& locks, const recordfolder::HoldRun& run,
            const std::set<std::string>& held, bool ownRecord) {
  const bool allHeld =
      run.changes && !ownRecord && !run.networks.empty() &&
      std::all_of(run.networks.begin(), run.networks.end(),
                  [&](const std::string& network) { return held.contains(network); });
  if (allHeld) {
    leaveUnmade(locks);
    return false;
  }
  if (locks.unclaimed) recordfolder::claim(locks.unclaimed->first, locks.unclaimed->second);
  locks.unclaimed.reset();
  return true;
}

std::string secondRecordRefused(const std::string& scope, const std::string& record, bool routes) {
  return std::string("  **Error** nothing ") + (routes ? "changed" : "switched") + " in " + scope +
         ": " + recordfolder::shown(record) + " may be this YAML file's " +
         (routes ? "peering-route record, and a run" : "switch record, and a switch") +
         " does not start a second one beside it";
}

std::vector<std::string> networksLeftBy(const platform::Json& data, const std::string& typed,
                                        const std::string& accountId, const std::string& record,
                                        const platform::Json& own) {
  const std::vector<std::string> all =
      recordfolder::ownerOf(recordfolder::Cloud::Aws, typed, data, accountId, bucketYamlSource())
          .networks;
  const std::vector<std::string> used =
      recordfolder::networksIn(recordfolder::Cloud::Aws, record, own);
  std::vector<std::string> out;
  std::set_difference(all.begin(), all.end(), used.begin(), used.end(), std::back_inserter(out));
  return out;
}

RecordSplit splitRecord(const platform::Json& data, const std::string& typed,
                        const std::string& accountId, const std::string& record,
                        const platform::Json& content) {
  const std::vector<std::string> mine =
      networksLeftBy(data, typed, accountId, record, platform::Json());
  RecordSplit split;
  for (const auto& n : recordfolder::networksIn(recordfolder::Cloud::Aws, record, content))
    (std::binary_search(mine.begin(), mine.end(), n) ? split.ours : split.theirs).push_back(n);
  return split;
}

void refuseForeignRecord(const std::string& path, const RecordSplit& split,
                         const std::string& typed, const std::string& accountId,
                         const std::string& revert, const std::string& prepare) {
  const std::string ours = join(platform::Json(split.ours), ", ");
  platform::log::getLogger("orvik").error(
      "**Error** " + recordfolder::shown(path) + " holds a record of " +
      join(platform::Json(split.theirs), ", ") + ", which " +
      recordfolder::shown(yamlIdentity(typed)) +
      " does not name (whose record it is cannot be told)" +
      (split.ours.empty() ? "" : ", and of " + ours + ", which it names") +
      ": this run neither uses nor writes over it; account " + accountId +
      " skipped, nothing changed. " +
      (split.ours.empty() ? "Give"
                          : "Revert " + ours + " first (" + revert + " --yaml_file " +
                                recordfolder::shellWord(typed) + "), then give") +
      " this YAML file a record folder of its own (terraform: tmp_folder_id: YAML_ID), " +
      (prepare.empty() ? "" : prepare + ", ") + "then run again.");
}

recordfolder::RecordWriter folderRecordWriter(recordfolder::Cloud cloud, const platform::Json& data,
                                              const std::string& typed, const std::string& scopeId,
                                              const std::string& record, const std::string& path,
                                              const platform::Json& content,
                                              const std::string& command,
                                              std::vector<recordfolder::Elsewhere>& elsewhere,
                                              bool forward, const std::string& prepare) {
  namespace rf = recordfolder;
  const std::vector<std::string> mine =
      rf::ownerOf(cloud, typed, data, scopeId, bucketYamlSource()).networks;
  const rf::RecordWriter writer =
      rf::recordWriter(cloud, record, content, scopeId, mine,
                       [&](const std::string& yaml) { return writtenByThisFile(yaml, typed); });
  const std::string scope = (cloud == rf::Cloud::Aws ? "account " : "subscription ") + scopeId;
  if (writer.kind == rf::RecordWriter::Kind::Untold) {
    platform::log::getLogger("orvik").error(
        "**Error** " + rf::shown(path) + " names no YAML file as its writer (its \"" +
        rf::kWriterField + "\" is no text): whose record it is cannot be told, and this run " +
        "neither uses nor writes over it; " + scope + " skipped, nothing changed. Mend it (\"" +
        rf::kWriterField + "\": the path of the YAML file whose run wrote it), then run again.");
  }
  if (writer.kind == rf::RecordWriter::Kind::Partly) {
    const platform::Json named = content.value(rf::kWriterField, platform::Json());
    const std::string others = rf::networkList(writer.others);
    platform::log::getLogger("orvik").error(
        "**Error** " + rf::shown(path) + " names " + others + ", which " +
        rf::shown(yamlIdentity(typed)) + " does not name, beside " + rf::networkList(writer.named) +
        ", which it names, and " +
        (named.is_string() ? "names as its writer " + rf::shown(named.get<std::string>()) +
                                 ", which is no YAML file here that names them all"
                           : "no YAML file as its writer (an earlier version wrote it)") +
        ": such a record is used only by a YAML file that names every network it names, so this "
        "run neither uses nor writes over it; " +
        scope + " skipped, nothing changed. " +
        (forward ? "Give this YAML file a record folder of its own (terraform: tmp_folder_id: "
                   "YAML_ID), " +
                       (prepare.empty() ? "" : prepare + ", ") + "then run again."
                 : "Use it with a YAML file that names every network it names: the one whose "
                   "switch wrote it, or this one once it names " +
                       others + " too (" + command + " " + rf::shellWord(typed) + ")."));
  }
  if (writer.kind != rf::RecordWriter::Kind::Other) return writer;
  rf::Elsewhere e;
  e.record = record;
  e.command = command;
  e.path = path;
  e.folder = std::filesystem::path(path).parent_path().string();
  e.holder = writer.yaml;
  e.used = true;  // this run's own folder
  for (const auto& n : rf::networksIn(cloud, record, content))
    (std::binary_search(mine.begin(), mine.end(), n) ? e.networks : e.others).push_back(n);
  if (!e.networks.empty()) elsewhere.push_back(std::move(e));
  return writer;
}

void refuseHeldFolder(const std::string& path, const std::string& holder,
                      const std::vector<std::string>& networks, const std::string& scope,
                      const std::string& prepare) {
  platform::log::getLogger("orvik").error(
      "**Error** " + recordfolder::networkList(networks) + " not switched (" + scope +
      "): " + recordfolder::shown(path) + " is the record of " + recordfolder::shown(holder) +
      ", whose switch wrote it, and this folder, which the YAML files share, holds one record: " +
      "this run neither uses nor writes over it. Give this YAML file a record folder of its own " +
      "(terraform: tmp_folder_id: YAML_ID), " + (prepare.empty() ? "" : prepare + ", ") +
      "then run again.");
}

void reportUnrecordedSwitch(recordfolder::Cloud cloud, const std::string& account,
                            const std::vector<std::string>& switched, const std::string& typed,
                            const std::string& scope, bool dryRun, const std::string& fromBucket) {
  namespace rf = recordfolder;
  const std::string cache = account + "/.terraform";
  std::vector<std::string> ways;

  for (const auto& found : rf::recordsBelow(cloud, cache, "revert.json", {}, nullptr, &switched)) {
    std::vector<std::string> named;
    std::set_intersection(found.networks.begin(), found.networks.end(), switched.begin(),
                          switched.end(), std::back_inserter(named));
    if (named.empty()) continue;
    ways.push_back(rf::shown(found.folder + "/revert.json") + " names " + rf::networkList(named) +
                   ": where it is this YAML file's record, move its folder out of " +
                   rf::shown(cache) + " (" + rf::setAsideCommand(account, {found.folder}) + ")");
  }
  for (const auto& link : rf::linksBelow(account)) {
    if (const auto command = rf::linkUseCommand(link))
      ways.push_back(rf::shown(link) + " is a link: where the folder it leads to holds this YAML " +
                     "file's record, put that folder in its place (" + *command + ")");
  }
  std::string advice;
  for (const auto& way : ways) advice += (advice.empty() ? "" : "; ") + way;
  if (!advice.empty()) {
    advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
    advice += ", then run this revert again.";
  } else {
    // Its original tables are still there (a finished migration is never found switched here):
    // the record that undoes it lies elsewhere, or nowhere any more.
    const bool one = switched.size() == 1;
    advice = std::string("Where ") + (one ? "it was" : "they were") +
             " switched from another output folder or machine, revert " + (one ? "it" : "them") +
             " there. " + noRecordLeft(cloud, one) + ".";
  }
  // The bucket's copy is brought down by the revert that asks for it: the way needs no other step.
  if (!fromBucket.empty())
    advice =
        "Where the state bucket the YAML file names holds its record (a backup put back, "
        "another machine that ran the switch), revert with the bucket's copy (" +
        fromBucket + "). " + advice;
  const std::string text =
      rf::networkList(switched) + " switched (" + scope +
      "): " + (switched.size() == 1 ? "its subnets sit" : "their subnets sit") +
      " on the route tables " + "the switch moves them to, yet no record that the revert of " +
      rf::shown(yamlIdentity(typed)) + " searches would undo " +
      (switched.size() == 1 ? "it" : "them") + ": records in " + rf::shown(cache) +
      " and behind links below " + rf::shown(account) + " are not searched. " + advice;
  auto& log = platform::log::getLogger("orvik");
  if (dryRun)
    log.warning("**Alert** " + text);
  else
    log.error("**Error** " + text);
}

namespace {
// The association an association block of the switch makes, read off its label as the switch
// writes it: ("subnet-...", table) for `resource "aws_route_table_association"
// "<subnet>_<table>"`, ("main", table) for `resource "aws_main_route_table_association"
// "<vpc>_<table>"` of `vpc`; nothing for any other text.
std::optional<std::pair<std::string, std::string>> blockMove(const std::string& block,
                                                             const std::string& vpc) {
  std::vector<std::string> words;  // the quoted words of the first line
  const std::string line = block.substr(0, block.find('\n'));
  for (std::size_t at = line.find('"'); at != std::string::npos && words.size() < 2;) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    words.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  if (!line.starts_with("resource ") || words.size() != 2) return std::nullopt;
  const std::size_t cut = words[1].rfind('_');
  if (cut == std::string::npos) return std::nullopt;
  const std::string what = words[1].substr(0, cut), table = words[1].substr(cut + 1);
  if (words[0] == "aws_route_table_association" && what.starts_with("subnet-"))
    return std::make_pair(what, table);
  if (words[0] == "aws_main_route_table_association" && what == vpc)
    return std::make_pair(std::string("main"), table);
  return std::nullopt;
}

// Whether a spoke's entry of "snat_spokes" says that the switch found single-IP SNAT on it (its
// undo puts that back); any other says off.
bool singleIpFound(const platform::Json& was) {
  return was == "single_ip" || was == "single_ip_back";
}

const platform::Json& sectionOf(const platform::Json& record, const char* name) {
  static const platform::Json none;
  return record.is_object() && record.contains(name) && record[name].is_object() ? record[name]
                                                                                 : none;
}

}  // namespace

VpcNow vpcNow(platform::aws::Client& client, const std::string& vpc, const std::string& where) {
  VpcNow now;
  std::vector<platform::Json> tables;
  std::set<std::string> ids;
  for (const auto& table : platform::aws::Ec2Resource(client).vpc(vpc).route_tables().all()) {
    tables.push_back(table.data());
    ids.insert(platform::str(platform::item(tables.back(), "RouteTableId")));
  }
  if (tables.empty() && !where.empty()) throw std::runtime_error(vpc + " not found in " + where);
  // An original a listing leaves out is asked for by its id before it counts as gone: a listing
  // that missed it once must not finish a migration for good. Only "not found" is gone; any
  // other answer leaves the VPC's state untold.
  std::set<std::string> asked;
  std::vector<platform::Json> found;  // originals the listing left out
  for (const auto& table : tables)
    for (const auto& tag : table.value("Tags", platform::Json::array())) {
      if (!tag.is_object() || tag.value("Key", platform::Json()) != "Org_RT") continue;
      const std::string org = platform::str(tag.value("Value", platform::Json("")));
      if (!org.starts_with("org_") || ids.contains(org.substr(4)) ||
          !asked.insert(org.substr(4)).second)
        continue;
      const std::string id = org.substr(4);
      std::string answer = "no table of that id";
      try {
        const platform::Json byId =
            client.call("DescribeRouteTables", {{"RouteTableIds", platform::Json::array({id})}});
        for (const auto& t : byId.value("RouteTables", platform::Json::array()))
          if (t.is_object() && t.value("RouteTableId", platform::Json()) == id) {
            found.push_back(t);
            ids.insert(id);
            break;
          }
        if (ids.contains(id)) continue;
      } catch (const std::exception& e) {
        if (tableGone(e)) continue;
        answer = e.what();
      }
      throw CannotTell("the route table " + recordfolder::shown(id) + ", which the Org_RT tag of " +
                       recordfolder::shown(platform::str(platform::item(table, "RouteTableId"))) +
                       " in " + vpc +
                       " names, is missing from the VPC's listing, and asked for by its id it got "
                       "an answer that does not tell whether it is gone (only \"not found\" "
                       "does): " +
                       tfhead::inMessage(answer));
    }
  tables.insert(tables.end(), found.begin(), found.end());
  for (const auto& table : tables) {
    const std::string id = platform::str(platform::item(table, "RouteTableId"));
    for (const auto& a : table.value("Associations", platform::Json::array())) {
      std::string what;
      if (a.contains("SubnetId") && a["SubnetId"].is_string())
        what = a["SubnetId"].get<std::string>();
      else if (platform::truthy(a.value("Main", platform::Json(false))))
        what = "main";
      else if (a.contains("GatewayId") && a["GatewayId"].is_string())
        now.gateways[a["GatewayId"].get<std::string>()] = id;
      if (what.empty()) continue;
      now.placed[what] = id;
      const platform::Json assoc = a.value("RouteTableAssociationId", platform::Json());
      if (assoc.is_string()) now.association[what] = assoc.get<std::string>();
    }
    for (const auto& tag : table.value("Tags", platform::Json::array())) {
      if (!tag.is_object() || tag.value("Key", platform::Json()) != "Org_RT") continue;
      const std::string org = platform::str(tag.value("Value", platform::Json("")));
      if (!org.starts_with("org_")) continue;
      const std::string original = org.substr(4);
      now.original[id] = original != id && ids.contains(original) ? original : "";
      now.named[id] = original;
    }
  }
  now.tables = std::move(tables);
  return now;
}

bool tableGone(const std::exception& answer) {
  const auto* service = dynamic_cast<const platform::aws::ServiceError*>(&answer);
  return service && service->code() == "InvalidRouteTableID.NotFound";
}

namespace {
// Each route of the VPC whose entries start `stem` ("<account>-<region>-<vpc>") that `record`
// would put back, with its target: (attachment, TGW table, CIDR) for a static route, (attachment,
// TGW table, "") for a propagation; with `tgw`, only those not in place now.
void eachMissingRoute(
    const platform::Json& record, const std::string& stem, platform::aws::Client* tgw,
    const std::function<void(const std::string&, const std::string&, const std::string&)>& each) {
  for (const auto& [key, cidrs] : sectionOf(record, "static").items()) {
    const std::size_t table = key.rfind("-tgw-rtb-");
    if (!key.starts_with(stem + "-") || table == std::string::npos || table <= stem.size() ||
        !cidrs.is_array())
      continue;
    const std::string att = key.substr(stem.size() + 1, table - stem.size() - 1);
    for (const auto& cidr : cidrs)
      if (!tgw || !Aws::staticRouteToward(*tgw, key.substr(table + 1), platform::str(cidr), att))
        each(att, key.substr(table + 1), platform::str(cidr));
  }
  const platform::Json& propagated = sectionOf(record, "propagated");
  if (propagated.contains(stem) && propagated[stem].is_array())
    for (const auto& entry : propagated[stem]) {
      if (!entry.is_object() || entry.value("State", platform::Json()) != "enabled" ||
          !entry.contains("TransitGatewayAttachmentId"))
        continue;
      const std::string att = platform::str(entry["TransitGatewayAttachmentId"]);
      const std::string table =
          platform::str(entry.value("TransitGatewayRouteTableId", platform::Json("")));
      if (!tgw || !Aws::propagating(*tgw, att, table)) each(att, table, "");
    }
}

// The same as text: "<attachment> <TGW table> <CIDR>" for a static route, "<attachment> <TGW
// table> propagation" for a propagation.
std::set<std::string> recordedRoutes(const platform::Json& record, const std::string& stem,
                                     platform::aws::Client* tgw = nullptr) {
  std::set<std::string> routes;
  eachMissingRoute(record, stem, tgw,
                   [&](const std::string& att, const std::string& table, const std::string& cidr) {
                     routes.insert(att + " " + table + " " + (cidr.empty() ? "propagation" : cidr));
                   });
  return routes;
}

// Where a record would put a route back, of whichever VPC: a static route by its TGW table and
// destination (one destination, one route, whatever its target), a propagation by its
// attachment and table.
std::string routeSlot(const std::string& att, const std::string& table, const std::string& cidr) {
  return cidr.empty() ? att + " " + table + " propagation" : table + " " + cidr;
}
std::set<std::string> routeSlots(const platform::Json& record) {
  std::set<std::string> slots;
  for (const auto& [key, cidrs] : sectionOf(record, "static").items()) {
    const std::size_t table = key.rfind("-tgw-rtb-");
    if (table == std::string::npos || !cidrs.is_array()) continue;
    for (const auto& cidr : cidrs)
      slots.insert(routeSlot("", key.substr(table + 1), platform::str(cidr)));
  }
  for (const auto& [key, list] : sectionOf(record, "propagated").items()) {
    if (!list.is_array()) continue;
    for (const auto& entry : list)
      if (entry.is_object() && entry.value("State", platform::Json()) == "enabled")
        slots.insert(routeSlot(
            platform::str(entry.value("TransitGatewayAttachmentId", platform::Json(""))),
            platform::str(entry.value("TransitGatewayRouteTableId", platform::Json(""))), ""));
  }
  return slots;
}
// What routeSlots reads of a record: its routes, of every VPC.
recordfolder::RecordPart routesPart() {
  return {[](const std::string& section, const std::string&) {
            return section == "static" || section == "propagated";
          },
          {}};
}

// A member of kMovedSection that names the association a move made, not a move.
bool associationMember(const std::string& key) { return key.starts_with("rtbassoc-"); }

// The moves (subnet or "main", table) that the record's association blocks for `vpc` name.
std::set<std::pair<std::string, std::string>> blockMoves(const platform::Json& record,
                                                         const std::string& vpc) {
  std::set<std::pair<std::string, std::string>> moves;
  for (const auto& [file, list] : sectionOf(record, "vpcid-tf-blocks").items()) {
    if (recordfolder::vpcIdIn(file) != vpc || !list.is_array()) continue;
    for (const auto& block : list)
      if (block.is_string())
        if (auto move = blockMove(block.get<std::string>(), vpc)) moves.insert(*move);
  }
  return moves;
}

// What the cloud shows now of the switch of `vpc` that `record` describes: it stands wherever a
// table the record names as a replacement holds a subnet of the VPC or its main association,
// whoever made that association (Terraform's apply of the switch's main-association block makes
// it anew with another id; a later switch of the same file makes its own).
recordfolder::SwitchNow switchNow(const platform::Json& record, const std::string& vpc,
                                  const VpcNow& now, const std::string& stem) {
  std::set<std::string> replacements;
  for (const auto& [what, table] : recordedMoves(record, vpc)) replacements.insert(table);
  recordfolder::SwitchNow seen;
  for (const auto& [subnet, table] : now.placed) {
    const auto original = now.original.find(table);
    // Without blocks or moves, any table the switch moves subnets to (tagged Org_RT) tells its
    // switch.
    if (replacements.empty() ? original == now.original.end() : !replacements.contains(table))
      continue;
    seen.on.insert(subnet + " on " + table);
    // A table the switch made that names no original has nowhere to go back to.
    const auto named = now.named.find(table);
    const std::string back = named == now.named.end() ? table + " (no Org_RT)" : named->second;
    seen.back.insert(back);
    if (original == now.original.end() || original->second.empty()) seen.gone.insert(back);
  }
  seen.routes = recordedRoutes(record, stem);
  return seen;
}

// What the test reads of a switch record elsewhere: the record as its own run reads it, every
// section (its blocks, its moves, its routes, its marks), narrowed to the members of the VPCs
// asked about. No list of sections to fall behind what the reading reads: a record whose moves
// were left out would count any table tagged Org_RT as its switch's.
recordfolder::RecordPart switchPart(const std::vector<std::string>& vpcs) {
  return {[vpcs](const std::string&, const std::string& key) {
            const auto vpc = recordfolder::vpcIdIn(key);
            return vpc && std::binary_search(vpcs.begin(), vpcs.end(), *vpc);
          },
          {}};
}
}  // namespace

recordfolder::SwitchNow onReplacement(const platform::Json& record, const std::string& vpc,
                                      const VpcNow& now) {
  // Any table tagged Org_RT (the reading of a VPC no record names), and those the record names.
  recordfolder::SwitchNow seen = switchNow(platform::Json(), vpc, now, "");
  const recordfolder::SwitchNow own = switchNow(record, vpc, now, "");
  seen.on.insert(own.on.begin(), own.on.end());
  seen.back.insert(own.back.begin(), own.back.end());
  seen.gone.insert(own.gone.begin(), own.gone.end());
  return seen;
}

std::set<std::pair<std::string, std::string>> recordedMoves(const platform::Json& record,
                                                            const std::string& vpc) {
  std::set<std::pair<std::string, std::string>> moves = blockMoves(record, vpc);
  for (const auto& [key, made] : sectionOf(record, kMovedSection).items()) {
    if (recordfolder::vpcIdIn(key) != vpc || !made.is_object()) continue;
    for (const auto& [what, table] : made.items())
      if (table.is_string() && !associationMember(what))
        moves.insert({what, table.get<std::string>()});
  }
  return moves;
}

std::map<std::string, std::string> recordedAssociations(const platform::Json& record,
                                                        const std::string& vpc) {
  std::map<std::string, std::string> made;
  for (const auto& [key, members] : sectionOf(record, kMovedSection).items()) {
    if (recordfolder::vpcIdIn(key) != vpc || !members.is_object()) continue;
    for (const auto& [id, what] : members.items())
      if (what.is_string() && associationMember(id)) made[what.get<std::string>()] = id;
  }
  return made;
}

std::vector<std::string> undoSteps(const platform::Json& record, const std::set<std::string>& vpcs,
                                   const std::set<std::string>* gateways) {
  namespace rf = recordfolder;
  std::vector<std::string> steps;
  auto ours = [&](const std::string& key) {
    const auto vpc = rf::vpcIdIn(key);
    return vpc && vpcs.contains(*vpc) ? vpc : std::nullopt;
  };
  for (const auto& [key, cidrs] : sectionOf(record, "static").items()) {
    const auto vpc = ours(key);
    if (!vpc || !cidrs.is_array()) continue;
    // "<account>-<region>-<vpc>-<attachment>-<TGW table>"
    const std::size_t from = key.rfind(*vpc) + vpc->size() + 1, table = key.rfind("-tgw-rtb-");
    const bool split = table != std::string::npos && table > from;
    const std::string att = split ? key.substr(from, table - from) : "its attachment";
    const std::string in = split ? key.substr(table + 1) : key;
    for (const auto& cidr : cidrs)
      steps.push_back("TGW static route " + tfhead::inMessage(platform::str(cidr)) + " toward " +
                      tfhead::inMessage(att) + " in " + tfhead::inMessage(in));
  }
  for (const auto& [key, list] : sectionOf(record, "propagated").items()) {
    if (!ours(key) || !list.is_array()) continue;
    for (const auto& entry : list) {
      if (!entry.is_object() || entry.value("State", platform::Json()) != "enabled") continue;
      const platform::Json att = entry.value("TransitGatewayAttachmentId", platform::Json());
      steps.push_back(
          "propagation of " +
          (att.is_string() ? tfhead::inMessage(att.get<std::string>()) : "its attachment") +
          " into " +
          tfhead::inMessage(
              platform::str(entry.value("TransitGatewayRouteTableId", platform::Json("")))));
    }
  }
  for (const auto& [gw, cidrs] : sectionOf(record, "gw_adv_cidr").items()) {
    if (gateways && !gateways->contains(gw)) continue;
    const std::string list = cidrs.is_array() && !cidrs.empty() ? join(cidrs, ",") : "";
    steps.push_back("advertised cidrs of " + tfhead::inMessage(gw) + " set to " +
                    (list.empty() ? "none" : tfhead::inMessage(list)));
  }
  // Where the switch applied custom policies over single-IP SNAT, the undo puts that back; where
  // the record holds each spoke it changed, each is named.
  const platform::Json& found = sectionOf(record, "snat_found");
  const platform::Json& turnedOn = sectionOf(record, "snat");
  const platform::Json& spokes = sectionOf(record, "snat_spokes");
  for (const auto& [gw, mode] : turnedOn.items()) {
    if (gateways && !gateways->contains(gw)) continue;
    if (spokes.contains(gw) && spokes[gw].is_object()) {
      for (const auto& [spoke, was] : spokes[gw].items())
        steps.push_back("SNAT of " + tfhead::inMessage(spoke) +
                        (singleIpFound(was) ? " set back to single IP" : " turned off"));
      continue;
    }
    steps.push_back("SNAT of " + tfhead::inMessage(gw) +
                    (found.contains(gw) ? " set back to single IP" : " turned off"));
  }
  for (const auto& [gw, mode] : found.items())
    if (!turnedOn.contains(gw) && (!gateways || gateways->contains(gw)))
      steps.push_back("single-IP SNAT of " + tfhead::inMessage(gw) + " turned on");
  return steps;
}

SwitchTest::SwitchTest(platform::Json account, platform::Json creds, platform::Json data,
                       bool routes)
    : account_(std::move(account)),
      creds_(std::move(creds)),
      data_(std::move(data)),
      routes_(routes) {}

std::vector<std::string> SwitchTest::operator()(const platform::Json& record,
                                                const std::vector<std::string>& vpcs,
                                                const std::vector<platform::Json>& rivals) const {
  std::vector<Rival> others;
  for (const auto& rival : rivals) others.push_back({rival, 0, ""});
  std::vector<std::string> live;
  for (const auto& [vpc, seen] : judge(record, 0, vpcs, others))
    if (recordfolder::stillUndoes(seen.state)) live.push_back(vpc);
  return live;
}

std::map<std::string, VpcState> SwitchTest::states(const platform::Json& record,
                                                   const std::vector<std::string>& vpcs,
                                                   const std::vector<std::string>& rivals,
                                                   std::int64_t written, bool elsewhere) const {
  std::vector<Rival> others;
  for (const auto& path : rivals) {
    // One that is not there or cannot be read shows no switch.
    platform::Json rival;
    try {
      rival = recordfolder::readRecordPart(path, switchPart(vpcs));
    } catch (const std::exception&) {
    }
    if (rival.is_object()) others.push_back({rival, recordfolder::writtenAt(path), path});
  }
  return judge(record, written, vpcs, others, elsewhere);
}

std::map<std::string, VpcState> SwitchTest::judge(const platform::Json& record,
                                                  std::int64_t written,
                                                  const std::vector<std::string>& vpcs,
                                                  const std::vector<Rival>& rivals,
                                                  bool elsewhere) const {
  std::map<std::string, VpcState> states;
  const std::string accountId = platform::str(account_.value("account_id", platform::Json("")));
  const platform::Json regions = account_.value("regions", platform::Json());
  for (const auto& r : regions.is_array() ? regions : platform::Json::array()) {
    const platform::Json list =
        r.is_object() ? r.value("vpcs", platform::Json()) : platform::Json();
    std::shared_ptr<platform::aws::Client> client, tgw;
    for (const auto& v : list.is_array() ? list : platform::Json::array()) {
      if (!v.is_object() || !v.contains("vpc_id")) continue;
      const std::string id = platform::str(v["vpc_id"]);
      if (!std::binary_search(vpcs.begin(), vpcs.end(), id) || states.contains(id)) continue;
      const std::string region = platform::str(r.at("region"));
      if (!client) client = Common::get_ec2_resource_handler(region, creds_).client;
      const VpcNow now =
          vpcNow(*client, id, record.is_null() ? "" : region + " of account " + accountId);
      const std::string stem = accountId + "-" + region + "-" + id;
      recordfolder::SwitchNow own = switchNow(record, id, now, stem);
      own.written = written;
      std::vector<recordfolder::SwitchNow> others;
      std::vector<std::string> holders;
      for (const auto& rival : rivals) {
        const auto named =
            recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", rival.record);
        if (!std::binary_search(named.begin(), named.end(), id)) continue;
        others.push_back(switchNow(rival.record, id, now, stem));
        others.back().written = rival.written;
        if (std::any_of(own.on.begin(), own.on.end(),
                        [&](const std::string& move) { return others.back().on.contains(move); }))
          holders.push_back(rival.path);
      }
      // The routes it would put back that are not in place now, each toward its own target.
      auto missing = [&] {
        if (!routes_) return std::set<std::string>();
        if (!tgw) tgw = Common::getDiyEc2Client(client, r, data_);
        return recordedRoutes(record, stem, tgw.get());
      };
      VpcState& state = states[id];
      state.state = recordfolder::stateOf(own, others, missing);
      state.gone = own.gone;
      state.holders = holders;
      // Reverted by its own tables, a record elsewhere whose VPC sits on replacement tables
      // whose originals stand (another switch's, the staging made anew since) is read as its
      // own run reads it: that run keeps it (its undo moves the VPC back), so it is no stale
      // copy, unless a rival holds that switch.
      if (elsewhere && state.state == recordfolder::SwitchState::Reverted) {
        recordfolder::SwitchNow standing = onReplacement(record, id, now);
        standing.written = written;
        state.stands = recordfolder::stillUndoes(recordfolder::stateOf(standing, others, missing));
      }
      // Reverted, a record elsewhere whose undo would put back a route others took away since
      // (its destination gone from the table, or a propagation off) would still change
      // something: no stale copy, whatever its subnets show. A route that stands toward another
      // target its revert leaves; where a rival (of any VPC) would put one back, it is the
      // rival's.
      if (elsewhere && routes_ && state.state == recordfolder::SwitchState::Reverted &&
          !state.stands && !own.routes.empty()) {
        if (!tgw) tgw = Common::getDiyEc2Client(client, r, data_);
        std::set<std::string> taken;
        for (const auto& rival : rivals) {
          platform::Json routes = rival.record;
          if (!rival.path.empty()) {
            try {
              routes = recordfolder::readRecordPart(rival.path, routesPart());
            } catch (const std::exception&) {
              // one that cannot be read puts nothing back
            }
          }
          const std::set<std::string> its = routeSlots(routes);
          taken.insert(its.begin(), its.end());
        }
        eachMissingRoute(
            record, stem, nullptr,
            [&](const std::string& att, const std::string& table, const std::string& cidr) {
              if (state.routesLeft || taken.contains(routeSlot(att, table, cidr))) return;
              state.routesLeft = cidr.empty() ? !Aws::propagating(*tgw, att, table)
                                              : !Aws::staticRouteElsewhere(*tgw, table, cidr, att);
            });
      }
    }
  }
  return states;
}

recordfolder::LiveNetworks SwitchTest::elsewhere() const {
  return [test = *this](const recordfolder::Elsewhere& e, const std::vector<std::string>& vpcs,
                        const std::vector<std::string>& rivals) {
    // A copy in a folder no run uses is stale beside a record a run uses that holds the same
    // switch, whenever either was written, unless it would put back more: its time is not
    // asked.
    const bool copy = e.holder.empty();
    std::vector<std::string> live;
    for (const auto& [vpc, seen] :
         test.states(recordfolder::readRecordPart(e.path, switchPart(vpcs)), vpcs, rivals,
                     copy ? 0 : recordfolder::writtenAt(e.path), true)) {
      if (copy && seen.state == recordfolder::SwitchState::Untold) continue;
      if (seen.undoes()) live.push_back(vpc);
    }
    return live;
  };
}

std::vector<std::string> SwitchTest::differences(const platform::Json& record,
                                                 const std::string& vpc, const GatewayNow* gateway,
                                                 recordfolder::SwitchNow* standing) const {
  using tfhead::inMessage;
  std::vector<std::string> items;
  const std::string accountId = platform::str(account_.value("account_id", platform::Json("")));
  const platform::Json regions = account_.value("regions", platform::Json());
  for (platform::Json r : regions.is_array() ? regions : platform::Json::array()) {
    if (!r.is_object() || !Common::getVpcsInRegion(r).contains(vpc)) continue;
    const std::string region = platform::str(r.at("region"));
    auto client = Common::get_ec2_resource_handler(region, creds_).client;
    // What sits on a replacement table whose original stands, whoever moved it there: the
    // undo moves it back.
    const VpcNow now = vpcNow(*client, vpc, "");
    if (standing) *standing = onReplacement(record, vpc, now);
    for (const auto& [what, table] : now.placed) {
      const auto original = now.original.find(table);
      if (original != now.original.end() && !original->second.empty())
        items.push_back(
            (what == "main" ? std::string("the main route table association") : inMessage(what)) +
            " on the replacement table " + inMessage(table));
    }
    auto tgw = Common::getDiyEc2Client(client, r, data_);
    eachMissingRoute(
        record, accountId + "-" + region + "-" + vpc, tgw.get(),
        [&](const std::string& att, const std::string& table, const std::string& cidr) {
          items.push_back(cidr.empty() ? "propagation of " + inMessage(att) + " into " +
                                             inMessage(table) + " disabled"
                                       : "TGW static route " + inMessage(cidr) + " toward " +
                                             inMessage(att) + " missing from " + inMessage(table));
        });
    break;
  }
  if (!gateway) return items;
  const std::string gw = inMessage(gateway->name);
  const platform::Json& advertised = sectionOf(record, "gw_adv_cidr");
  if (advertised.contains(gateway->name)) {
    auto listed = [](const platform::Json& list) {
      std::set<std::string> cidrs;
      if (list.is_array())
        for (const auto& cidr : list) cidrs.insert(platform::str(cidr));
      return cidrs;
    };
    auto shown = [](const std::set<std::string>& cidrs) {
      std::string text;
      for (const auto& cidr : cidrs) text += (text.empty() ? "" : ",") + cidr;
      return text.empty() ? std::string("none") : inMessage(text);
    };
    const std::set<std::string> recorded = listed(advertised[gateway->name]);
    if (!gateway->advertised)
      items.push_back("advertised cidrs of " + gw + ", which cannot be read (" +
                      inMessage(gateway->advertisedUnread) + ")");
    else if (listed(*gateway->advertised) != recorded)
      items.push_back("advertised cidrs of " + gw + " are " + shown(listed(*gateway->advertised)) +
                      ", not " + shown(recorded));
  }
  const platform::Json& spokes = sectionOf(record, "snat_spokes");
  if (spokes.contains(gateway->name) && spokes[gateway->name].is_object()) {
    for (const auto& spoke : gateway->spokes) {
      const std::string name = inMessage(spoke.name);
      const bool backOn = singleIpFound(spokes[gateway->name].value(spoke.name, platform::Json()));
      if (!spoke.snat)
        items.push_back("SNAT of " + name + ", whose state cannot be read (" +
                        inMessage(spoke.unread) + ")");
      else if (*spoke.snat != backOn)
        items.push_back("SNAT of " + name + (backOn ? " off" : " on"));
    }
  } else if (sectionOf(record, "snat").contains(gateway->name)) {
    // Where the switch applied policies over single-IP SNAT, its undo leaves SNAT on.
    const bool backOn = sectionOf(record, "snat_found").contains(gateway->name);
    if (!gateway->snat)
      items.push_back("SNAT of " + gw + ", whose state cannot be read (" +
                      inMessage(gateway->snatUnread) + ")");
    else if (*gateway->snat != backOn)
      items.push_back("SNAT of " + gw + (backOn ? " off" : " on"));
  }
  return items;
}

RecordLive SwitchTest::copies() const {
  return [test = *this](const std::string& name, const RecordCopy& record,
                        const std::vector<RecordCopy>& rivals) {
    std::vector<Rival> others;
    for (const auto& rival : rivals) others.push_back({rival.record, rival.written, ""});
    std::vector<std::string> live;
    for (const auto& [vpc, seen] : test.judge(
             record.record, record.written,
             recordfolder::networksIn(recordfolder::Cloud::Aws, name, record.record), others, true))
      if (seen.undoes()) live.push_back(vpc);
    return live;
  };
}

namespace {
// The bytes of the file at `path`, or nothing when it is no plain file that reads within a
// record's bound (a link, a FIFO, a folder).
std::optional<std::string> bytesHere(const std::string& path) {
  try {
    auto file = platform::RegularFile::open(path, platform::Links::refuse);
    if (!file || file->size() > recordfolder::kRecordBound) return std::nullopt;
    return file->read(recordfolder::kRecordBound + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

namespace {
// A record's bytes as the search reads a record file: within its bound, a JSON object.
platform::Json recordOf(const std::string& text, const std::string& source) {
  if (text.size() > recordfolder::kRecordBound)
    throw platform::ValueError("\"" + source + "\" is larger than " +
                               std::to_string(recordfolder::kRecordBound) + " bytes");
  platform::Json record = platform::loadsPy(text, source);
  if (!record.is_object()) throw platform::ValueError("\"" + source + "\" holds no JSON object");
  return record;
}

// Whether the bytes `other` are the bytes `one`, or hold the record `one` holds but for a
// revert's marks (in either).
bool sameButForMarks(const std::optional<std::string>& one, const std::string& other) {
  if (!one) return false;
  if (*one == other) return true;
  try {
    platform::Json a = recordOf(*one, ""), b = recordOf(other, "");
    if (!a.contains(kRevertingSection) && !b.contains(kRevertingSection)) return false;
    a.erase(kRevertingSection);
    b.erase(kRevertingSection);
    return a == b;
  } catch (const std::exception&) {
    return false;
  }
}

// What tells a copy of a record apart from another: its size, when it was written, the networks
// it names and, for a switch record, the TGW static routes it would put back.
std::string copySummary(const std::string& name, const std::string& bytes, const std::string& when,
                        const std::string& source) {
  std::string text = std::to_string(bytes.size()) + " bytes" + (when.empty() ? "" : " of " + when);
  try {
    const platform::Json record = recordOf(bytes, source);
    const std::vector<std::string> networks =
        recordfolder::networksIn(recordfolder::Cloud::Aws, name, record);
    text += networks.empty() ? ", naming no network"
                             : ", naming " + recordfolder::networkList(networks);
    if (name == "revert.json") {
      std::string steps;
      for (const auto& step : undoSteps(record, {networks.begin(), networks.end()}))
        steps += (steps.empty() ? "" : ", ") + step;
      if (!steps.empty()) text += ", putting back beyond the subnets " + steps;
    }
  } catch (const std::exception& e) {
    text += ", which cannot be read (" + tfhead::inMessage(e.what()) + ")";
  }
  return text;
}

// When the file at `path` was last written, in UTC as the bucket's listing says it.
std::string modifiedAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  char text[32];
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

// The names beside `path` that a record set aside takes (<path>.stale, <path>.stale-2, ...), in
// order while one stands there: the first that `stop` takes, or the first that nothing stands at.
std::string asideWalk(const std::string& path,
                      const std::function<bool(const std::string&)>& stop) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    const std::string aside = path + ".stale" + (n == 1 ? "" : "-" + std::to_string(n));
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec)) ||
        (stop && stop(aside)))
      return aside;
  }
}
}  // namespace

std::string asideName(const std::string& path) { return asideWalk(path, {}); }

std::string setAsideCopy(const std::string& path, const std::string& bytes) {
  bool found = false;
  const std::string aside =
      asideWalk(path, [&](const std::string& name) { return found = bytesHere(name) == bytes; });
  return found ? aside : "";
}

void reportBetween(const std::string& path, const std::string& network,
                   const std::set<std::string>& gone, const std::string& scope,
                   const std::string& cleanup, const std::string& first) {
  namespace rf = recordfolder;
  std::string list;
  for (const auto& t : gone) list += (list.empty() ? "" : ", ") + rf::shown(t);
  // Whoever deleted them, a deleted table does not come back with its id: the clean-up is the one
  // way a tool ends it; going back is the operator's, by hand.
  platform::log::getLogger("orvik").error(
      "**Error** " + rf::shown(network) + " left as it is (" + scope + "): of the route tables " +
      "the undo of " + rf::shown(path) + " would go back to, " + list +
      (gone.size() == 1 ? " is" : " are") + " gone while others stand: the VPC is between its " +
      "start and a finished migration, and undoing the record would leave it so. Nothing of it " +
      "is changed and the record is kept. A deleted route table does not come back with its id. " +
      "To finish the migration, " + (first.empty() ? "" : first + ", then ") +
      "run the clean-up (" + cleanup + "); to go back instead, put the subnets on route tables " +
      "that stand by hand, then revert again.");
}

std::string cleanupFirst(const platform::Json& data, const std::string& typed) {
  const std::string file = recordfolder::shown(typed);
  if (!data.is_object() || !data.contains("cleanup"))
    return "add a cleanup section with report_only: false (and the resources to delete) to " + file;
  const platform::Json& section = data["cleanup"];
  if (section.is_object() && section.value("report_only", platform::Json()) == false) return "";
  return "set report_only: false in the cleanup section of " + file;
}

OwnReading readOwnRecord(const SwitchTest& test, const platform::Json& record,
                         const std::string& path, const std::vector<std::string>& networks,
                         const recordfolder::Decision& decided, const std::string& scope,
                         const std::string& cleanup, const std::string& cleanupFirst,
                         const CleanupLeft& left,
                         const std::function<void(const std::string&)>& handStep) {
  namespace rf = recordfolder;
  OwnReading reading;
  std::vector<std::string> rivals;
  for (const auto& e : decided.elsewhere)
    if (!e.holder.empty() && e.fault.empty() && e.used) rivals.push_back(e.path);
  auto& log = platform::log::getLogger("orvik");
  // Each network on its own: one the cloud cannot tell of holds back no other.
  const std::int64_t written = recordfolder::writtenAt(path);
  for (const auto& network : networks) {
    try {
      reading.states.merge(test.states(record, {network}, rivals, written));
    } catch (const CannotTell& e) {
      reading.kept.insert(network);
      log.error("**Error** " + rf::shown(network) + " left as it is (" + scope + "): " + e.what() +
                ". Nothing of it is changed and " + rf::shown(path) +
                " is kept; run again once the account answers.");
    } catch (const std::exception&) {
      // what the cloud cannot tell otherwise is used as switched: the run names what fails
    }
  }
  std::vector<std::string> finished;
  for (const auto& [network, seen] : reading.states) {
    std::string holders;
    for (const auto& h : seen.holders) holders += (holders.empty() ? "" : ", ") + rf::shown(h);
    switch (seen.state) {
      case rf::SwitchState::Finished: {
        // The record goes once its clean-up has nothing left to do: until then it is kept, and
        // the clean-up that ends it is named.
        std::vector<std::string> steps;
        try {
          if (left) steps = left(network);
        } catch (const std::exception& e) {
          steps.push_back("what the cloud cannot tell now (" + tfhead::inMessage(e.what()) + ")");
        }
        if (steps.empty()) {
          finished.push_back(network);
          reading.done.insert(network);
          break;
        }
        reading.kept.insert(network);
        std::string named;
        for (const auto& step : steps) named += (named.empty() ? "" : ", ") + step;
        log.warning("**Alert** " + rf::shown(path) + " names " + rf::shown(network) +
                    ", whose original route tables are gone (a clean-up deleted them), but its " +
                    "clean-up has steps left: " + named + ". " + rf::shown(network) +
                    " is left as it is (" + scope + ") and the record is kept; to finish the " +
                    "migration, " + (cleanupFirst.empty() ? "" : cleanupFirst + ", then ") +
                    "run the clean-up (" + cleanup + "), which ends the record.");
        break;
      }
      case rf::SwitchState::Held:
        reading.done.insert(network);
        log.warning("**Alert** " + rf::shown(path) + " names " + rf::shown(network) + ", but " +
                    holders + ", written later, holds the same switch and is the live record: " +
                    rf::shown(network) + " is left as it is (" + scope + ")");
        break;
      case rf::SwitchState::Untold:
        reading.kept.insert(network);
        log.error("**Error** " + rf::shown(network) + " left as it is (" + scope + "): " +
                  rf::shown(path) + " and " + holders + " hold the same switch, and which was " +
                  "written later cannot be told (neither says when it was written, or both " +
                  "say the same time): nothing of it is changed and both are kept. " +
                  untoldWay(seen.holders));
        break;
      case rf::SwitchState::Between:
        reading.kept.insert(network);
        if (handStep) handStep(network);
        reportBetween(path, network, seen.gone, scope, cleanup, cleanupFirst);
        break;
      default:
        break;
    }
  }
  if (!finished.empty()) tellFinished(path, finished, scope);
  reading.aside = !networks.empty() && reading.done.size() == networks.size();
  return reading;
}

void tellFinished(const std::string& path, const std::vector<std::string>& networks,
                  const std::string& scope) {
  namespace rf = recordfolder;
  const bool one = networks.size() == 1;
  platform::log::getLogger("orvik").warning(
      "**Alert** " + rf::shown(path) + " names " + rf::networkList(networks) +
      ", but undoing it would change nothing there now (the route tables its undo would go " +
      "back to are gone, as a clean-up that finished the migration leaves them, or another " +
      "file's record holds the same switch): " + rf::networkList(networks) +
      (one ? " is" : " are") + " left as " + (one ? "it is" : "they are") + " (" + scope + ")");
}

std::string untoldWay(const std::vector<std::string>& holders) {
  namespace rf = recordfolder;
  std::string moves;
  for (const auto& holder : holders)
    moves += (moves.empty() ? "mv -n " : " && mv -n ") + rf::shellWord(holder) + " " +
             rf::shellWord(asideName(holder));
  return "Where this one is the live record, set the other aside (" + moves +
         "), then run again; else revert with the file whose record the other is.";
}

bool setRecordAside(const std::string& path, bool dryRun, const std::string& why) {
  namespace rf = recordfolder;
  auto& log = platform::log::getLogger("orvik");
  if (dryRun) {
    log.warning("**Alert** " + rf::shown(path) + " " + why +
                ": the run without --dry_run sets it aside");
    return true;
  }
  const std::string aside = asideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log.error("**Error** " + rf::shown(path) + " " + why + " but cannot be set aside (" +
              rf::shown(std::generic_category().message(errno)) + "): it is kept");
    return false;
  }
  log.warning("**Alert** " + rf::shown(path) + " " + why + ": set aside as " + rf::shown(aside) +
              ", which no run reads");
  return true;
}

std::optional<SwitchTrial> switchTrial(const SwitchTest& test, const platform::Json& record,
                                       const std::vector<std::string>& vpcs) {
  std::vector<std::string> named;
  try {
    for (const std::string& vpc :
         recordfolder::networksIn(recordfolder::Cloud::Aws, "revert.json", record))
      if (std::binary_search(vpcs.begin(), vpcs.end(), vpc)) named.push_back(vpc);
  } catch (const std::exception&) {
    return std::nullopt;  // whose it is cannot be told: it tells nothing
  }
  if (named.empty()) return std::nullopt;
  SwitchTrial out{recordfolder::writtenIn(record), false};
  const platform::Json marks = record.value(kRevertingSection, platform::Json());
  if (marks.is_object())
    for (const auto& [key, mark] : marks.items()) {
      const auto vpc = recordfolder::vpcIdIn(key);
      out.current = out.current || (vpc && std::binary_search(named.begin(), named.end(), *vpc));
    }
  try {
    out.current = out.current || !test(record, named).empty();
  } catch (const std::exception&) {
    out.current = true;  // what the cloud cannot tell is taken as the trial that stands
  }
  return out;
}

bool peeringRecordNamesOnly(const std::string& path, const std::vector<std::string>& vpcs) {
  try {
    for (const std::string& vpc : recordfolder::networksIn(
             recordfolder::Cloud::Aws, "peer-route-revert.json", recordfolder::readRecord(path)))
      if (!std::binary_search(vpcs.begin(), vpcs.end(), vpc)) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

PeeringTrial peeringTrial(const std::optional<SwitchTrial>& beside,
                          const std::optional<SwitchTrial>& live, bool here) {
  if (!beside) return PeeringTrial::Unknown;
  // A switch that no longer stands proves nothing either way: this file's own revert, run
  // first, is what reverted it as often as a trial finished elsewhere.
  if (here) return beside->current ? PeeringTrial::Current : PeeringTrial::Unknown;
  // With no switch record in use, or one (in use or beside) of an earlier version with no time,
  // no copy's time can be compared.
  if (!live || live->written == 0 || beside->written == 0) return PeeringTrial::Unknown;
  if (beside->written != live->written) return PeeringTrial::Earlier;
  return live->current ? PeeringTrial::Current : PeeringTrial::Unknown;
}

BucketDownload::BucketDownload(Run run) : run_(std::move(run)) {}

bool BucketDownload::operator()(const std::string& relative, const std::string& source,
                                const std::string& modified,
                                const std::function<std::string()>& read) {
  namespace fs = std::filesystem;
  namespace rf = recordfolder;
  auto& log = platform::log::getLogger("orvik");
  // Nothing of the run is here before its download but the folders its lock made, empty:
  // what stands at the file's path now stood there when the run began.
  const fs::path rel(relative);
  fs::path at(run_.account);
  bool folderNeeded = false;  // a name that is no folder stands on the file's way
  std::error_code ec;
  for (auto part = rel.begin(); part != rel.end(); ++part) {
    at /= *part;
    const fs::file_type type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::not_found && std::next(part) == rel.end() &&
        fs::exists(fs::symlink_status(at.string() + ".stale", ec))) {
      // A record (or a file of an untold step) set aside here is one no run reads: its bucket
      // copy of the same bytes does not come down to be read again.
      std::string aside;
      try {
        aside = setAsideCopy(at.string(), read());
      } catch (const std::exception&) {
        // past a record's bound: it is no copy of what is set aside here
      }
      if (aside.empty()) return true;
      log.warning("  **Alert** the bucket's copy " + rf::shown(source) +
                  " is not brought down: it holds what " + rf::shown(aside) +
                  " holds, set aside here, which no run reads");
      return false;
    }
    if (type == fs::file_type::not_found) return true;
    if (std::next(part) != rel.end() && type != fs::file_type::directory) {
      folderNeeded = true;
      break;
    }
  }
  const std::string here = at.string();
  const std::string kept =
      rf::shown(here) + (folderNeeded ? " is here and is no folder"
                                      : " is here already, and what is here is kept as it is");
  const std::string name = rel.filename().string();
  const bool record = rf::isRecordName(rf::Cloud::Aws, name);
  std::string bytes, unread;
  if (record) {
    try {
      bytes = read();
    } catch (const std::exception& e) {
      unread = e.what();  // past a record's bound, say: not what is here
    }
  }
  const std::optional<std::string> hereBytes = bytesHere(here);
  if (!record || (!folderNeeded && unread.empty() && sameButForMarks(hereBytes, bytes))) {
    // Said by its key, as the download says each object it brings down.
    log.info("  " + rf::shown(source.substr(source.find('/') + 1)) + " not brought down: " + kept);
    return false;
  }
  // A record whose bucket copy is not what is here: the line names both. A copy that names a
  // network of this file (or may: it cannot be read) is not left behind in silence.
  std::string why;
  std::vector<std::string> ours;
  try {
    if (!unread.empty()) throw std::runtime_error(unread);
    for (const auto& network : rf::recordTextNetworks(rf::Cloud::Aws, name, bytes, source))
      if (std::binary_search(run_.networks.begin(), run_.networks.end(), network))
        ours.push_back(network);
    if (!ours.empty())
      why = "that copy names " + rf::networkList(ours) + ", which this YAML file names too";
  } catch (const std::exception& e) {
    why = "that copy cannot be read (" + tfhead::inMessage(e.what()) +
          ") and may name a network of this YAML file";
  }
  const std::string line =
      folderNeeded ? "the bucket's copy " + rf::shown(source) + " is not brought down: " + kept
                   : rf::shown(here) + " is kept as it is here: the bucket's copy " +
                         rf::shown(source) + " differs from it and is not brought down";
  if (why.empty()) {
    log.warning("  **Alert** " + line);
    return false;
  }
  const std::string both =
      " (here: " + copySummary(name, hereBytes.value_or(""), modifiedAt(here), here) +
      "; in the bucket: " +
      (unread.empty() ? copySummary(name, bytes, modified, source) : tfhead::inMessage(unread)) +
      ")";
  if (run_.dryRun) {
    log.warning("  **Alert** " + line + "; " + why + both + ": a dry run works from what is here");
    return false;
  }
  if (!run_.live) {
    // A tool that asks no cloud works on the account folder as it is; the switch's runs with
    // --s3download ask the cloud which copy is live.
    log.warning("  **Alert** " + line + "; " + why + both +
                ". What is here is kept and the rest of the account folder comes down; this "
                "tool works on it as it is. The switch tool, run with --s3download, asks the "
                "cloud which copy would still undo the switch and works from that one.");
    return false;
  }
  if (folderNeeded) {
    refused_ = true;
    log.error("  **Error** " + line + "; " + why +
              (run_.skipped.empty() ? "" : ": " + run_.skipped) + ". Move what stands at " +
              rf::shown(here) + " away, then run again.");
    return false;
  }
  // Which copy would still undo something, as the cloud tells, each beside the other (the same
  // switch in both is undone by the one that would put back more); unknown counts as would.
  std::string untold;
  auto parsed = [&](const std::optional<std::string>& text,
                    const std::string& from) -> std::optional<platform::Json> {
    try {
      if (!text) throw std::runtime_error(rf::shown(from) + " cannot be read");
      return recordOf(*text, from);
    } catch (const std::exception& e) {
      if (untold.empty()) untold = e.what();
      return std::nullopt;
    }
  };
  const std::optional<platform::Json> hereRecord = parsed(hereBytes, here);
  const std::optional<platform::Json> bucketRecord =
      unread.empty() ? parsed(bytes, source) : std::nullopt;
  // When each was written, as each copy says: the bucket's LastModified is when it was uploaded.
  const std::int64_t hereWritten = hereRecord ? recordfolder::writtenIn(*hereRecord) : 0;
  const std::int64_t bucketWritten = bucketRecord ? recordfolder::writtenIn(*bucketRecord) : 0;
  auto stillUndoes = [&](const std::optional<platform::Json>& record, std::int64_t written,
                         const std::optional<platform::Json>& beside, std::int64_t besideWritten) {
    try {
      return !record || !run_.live(name, {*record, written},
                                   beside ? std::vector<RecordCopy>{{*beside, besideWritten}}
                                          : std::vector<RecordCopy>{})
                             .empty();
    } catch (const std::exception& e) {
      if (untold.empty()) untold = e.what();
      return true;
    }
  };
  const bool hereLive = stillUndoes(hereRecord, hereWritten, bucketRecord, bucketWritten);
  const bool bucketLive = stillUndoes(bucketRecord, bucketWritten, hereRecord, hereWritten);
  if (!bucketLive) {
    log.warning("  **Alert** " + line + "; " + why + both +
                ", but its undo would change nothing in the cloud now: what is here is used");
    return false;
  }
  // A copy that cannot be read is never judged: it takes the place of nothing here.
  if (!hereLive && bucketRecord) {
    const std::string aside = asideName(here);
    if (::rename(here.c_str(), aside.c_str()) == 0) {
      log.warning("  **Alert** " + rf::shown(here) + " differs from the bucket's copy " +
                  rf::shown(source) + both + "; its undo would change nothing in the cloud now " +
                  "that the bucket's copy's would not: that copy is brought down in its place, "
                  "what was here is kept as " +
                  rf::shown(aside));
      if (run_.aside) run_.aside(*hereRecord, *bucketRecord);
      return true;
    }
    why += "; what is here cannot be moved aside (" +
           rf::shown(std::generic_category().message(errno)) + ")";
  }
  refused_ = true;
  log.error("  **Error** " + line + "; " + why + both +
            (untold.empty() && unread.empty()
                 ? ", and the cloud shows the undo of each would still change something"
                 : ", and which would still change something cannot be told (" +
                       tfhead::inMessage(untold.empty() ? unread : untold) + ")") +
            (run_.skipped.empty() ? "" : ": " + run_.skipped) +
            ". Revert with what is here first (" + run_.revert +
            "): that run keeps the bucket's copy and says how to revert with it.");
  return false;
}

std::optional<std::string> recordBytes(const std::string& path) { return bytesHere(path); }

Aws::StaleCopy staleBucketCopy(RecordLive live, std::vector<std::string> networks) {
  return [live = std::move(live), networks = std::move(networks)](
             const std::string& relative, const std::string& copy,
             const std::string& ours) -> Aws::CopyVerdict {
    if (!live) return {};
    try {
      const std::filesystem::path path(relative);
      const std::string name = path.filename().string();
      const platform::Json bucket = recordOf(copy, "the bucket's copy");
      const std::vector<std::string> named =
          recordfolder::networksIn(recordfolder::Cloud::Aws, name, bucket);
      std::vector<std::string> theirs;
      std::set_difference(named.begin(), named.end(), networks.begin(), networks.end(),
                          std::back_inserter(theirs));
      if (!theirs.empty()) {
        // Not this run's to set aside: the record of another migration of the account that keeps
        // its records in a folder of this one's name, whose keys in the bucket are these.
        return {false,
                "It names " + recordfolder::networkList(theirs) +
                    ", which this YAML file does not name: it is the record of another migration "
                    "of this account whose records go to a folder of this one's name (" +
                    recordfolder::shown(path.parent_path().string()) +
                    ", in another output folder or on another machine), and the two share its "
                    "keys in the bucket. Give this YAML file a state bucket of its own (aws: s3: "
                    "name), or run it without --s3backup"};
      }
      if (named.empty()) return {};  // one that names none: not this run's to set aside
      const platform::Json here = recordOf(ours, relative);
      return {live(name, {bucket, recordfolder::writtenIn(bucket)},
                   {{here, recordfolder::writtenIn(here)}})
                  .empty(),
              ""};
    } catch (const std::exception&) {
      return {};  // what cannot be read or told stays
    }
  };
}

BucketUndo revertFromBucket(const platform::Json& data, const std::string& account,
                            const std::string& relative, const std::vector<std::string>& networks,
                            const RecordLive& live, const std::string& scope,
                            const std::string& revert, bool dryRun, bool downloading) {
  namespace rf = recordfolder;
  BucketUndo out;
  if (!Aws::bucketNamed(data)) return out;
  const std::string name = std::filesystem::path(relative).filename().string();
  out.source = Aws::bucketSource(data, account, relative);
  std::vector<std::string> asked = networks;
  std::sort(asked.begin(), asked.end());
  try {
    const std::optional<std::string> copy = Aws::bucketRecord(data, account, relative);
    if (!copy) return out;
    const platform::Json record = recordOf(*copy, out.source);
    for (const auto& network : rf::networksIn(rf::Cloud::Aws, name, record))
      if (std::binary_search(asked.begin(), asked.end(), network)) out.named.push_back(network);
    if (out.named.empty()) return out;
    for (const auto& network : live ? live(name, {record, 0}, {}) : out.named)
      if (std::binary_search(asked.begin(), asked.end(), network)) out.undoes.push_back(network);
  } catch (const std::exception& e) {
    out.is = BucketUndo::Is::Untold;
    out.why = e.what();
    return out;
  }
  std::sort(out.named.begin(), out.named.end());
  std::sort(out.undoes.begin(), out.undoes.end());
  if (out.undoes.empty()) {
    out.is = BucketUndo::Is::Nothing;
    return out;
  }
  out.is = BucketUndo::Is::Undoes;
  const std::string changed = rf::networkList(out.undoes) + " " +
                              (name == "revert.json" ? "switched" : "changed") + " (" + scope +
                              "), and the state bucket's copy " + rf::shown(out.source) +
                              " names " + (out.undoes.size() == 1 ? "it" : "them");
  const std::string way = withFlag(revert, "--s3download");
  auto& log = platform::log::getLogger("orvik");
  if (dryRun && downloading) {
    log.warning("**Alert** " + changed +
                ": a dry run brings nothing down, and the run without --dry_run brings that copy "
                "down and reverts with it (" +
                way + ").");
    return out;
  }
  const std::string text = changed + ", while no record below " + rf::shown(account) +
                           " would undo " + (out.undoes.size() == 1 ? "it" : "them") +
                           ": nothing is reverted here. Revert with the bucket's copy (" + way +
                           "), which brings that copy down and reverts with it.";
  if (dryRun)
    log.warning("**Alert** " + text);
  else
    log.error("**Error** " + text);
  return out;
}

void dropBucketRecord(const platform::Json& data, const std::string& account,
                      const std::string& relative, const std::optional<std::string>& found,
                      const std::vector<std::string>& networks, const RecordLive& live,
                      const std::string& revert, const std::vector<std::string>& unswitched) {
  namespace rf = recordfolder;
  auto& log = platform::log::getLogger("orvik");
  if (!Aws::bucketNamed(data)) return;  // no bucket, no copy there
  const std::string name = std::filesystem::path(relative).filename().string();
  const std::string source = Aws::bucketSource(data, account, relative);
  std::optional<std::string> copy;
  std::string unread;  // why the copy there cannot be read
  try {
    copy = Aws::bucketRecord(data, account, relative);
  } catch (const platform::ValueError& e) {
    unread = e.what();  // past a record's bound
  } catch (const std::exception& e) {
    // The bucket refuses (gone, access denied, the role not assumed): said as a refused
    // delete is, and the walk goes on.
    const std::string key = source.substr(source.find('/') + 1);
    log.error("  **Error** failed to delete " + rf::shown(key) + " in S3 bucket " +
              rf::shown(source.substr(0, source.size() - key.size() - 1)) + ": " +
              tfhead::inMessage(e.what()));
    return;
  }
  // The copy this run found, whatever marks a revert added to it here since.
  if (unread.empty() && (!copy || sameButForMarks(found, *copy))) {
    Aws::deleteBucketObj(data, account, relative);
    return;
  }
  // Another copy: the note of what a run elsewhere changed, never deleted for this run's.
  std::vector<std::string> ours, named;
  platform::Json record;
  try {
    if (!unread.empty()) throw std::runtime_error(unread);
    record = recordOf(*copy, source);
    named = rf::networksIn(rf::Cloud::Aws, name, record);
    for (const auto& network : named)
      if (std::binary_search(networks.begin(), networks.end(), network)) ours.push_back(network);
  } catch (const std::exception& e) {
    // No tool reads it, so none would revert with it: named, kept, and no way printed.
    log.warning("  **Alert** the bucket's copy " + rf::shown(source) +
                " differs from the record this run used and cannot be read (" +
                tfhead::inMessage(e.what()) +
                "): it is kept as it is; what its undo would change cannot be told");
    return;
  }
  if (revert.empty()) {
    // A clean-up that finished every network it names ends that copy too: no later run may undo
    // a finished migration with it. Any other it keeps: undoing it is not its step.
    // Nor with an earlier state of the record it used (the same switch's, as both say when it
    // was written) whose other networks a revert here finished since: back on their original
    // tables, and out of the record.
    std::vector<std::string> back;
    bool ends = !named.empty();
    for (const auto& network : named)
      if (!std::binary_search(networks.begin(), networks.end(), network)) {
        ends = ends && std::binary_search(unswitched.begin(), unswitched.end(), network);
        back.push_back(network);
      }
    if (ends && !back.empty()) {
      try {
        const platform::Json used = recordOf(found.value_or(""), "the record used");
        const std::int64_t written = rf::writtenIn(used);
        const std::vector<std::string> usedNames = rf::networksIn(rf::Cloud::Aws, name, used);
        ends = written != 0 && written == rf::writtenIn(record) &&
               std::none_of(back.begin(), back.end(), [&](const std::string& network) {
                 return std::binary_search(usedNames.begin(), usedNames.end(), network);
               });
      } catch (const std::exception&) {
        ends = false;  // what cannot be told is kept
      }
    }
    if (ends) {
      log.info("- The bucket's copy " + rf::shown(source) + " names only " +
               rf::networkList(named) + ", whose migration this run finished" +
               (back.empty() ? std::string()
                             : " or whose revert from this folder finished (" +
                                   rf::networkList(back) + ")"));
      Aws::deleteBucketObj(data, account, relative);
      return;
    }
    log.warning("  **Alert** the bucket's copy " + rf::shown(source) +
                " differs from the record this run used and is kept as it is (" +
                copySummary(name, *copy, "", source) + ")");
    return;
  }
  bool undoes = !ours.empty();
  if (undoes && live) {
    try {
      undoes = !live(name, {record, 0}, {}).empty();
    } catch (const std::exception&) {
      // the cloud cannot tell: taken as still changing
    }
  }
  const std::string kept = "the bucket's copy " + rf::shown(source) +
                           " differs from the record this run used and is kept (" +
                           copySummary(name, *copy, "", source) + ")";
  if (!undoes) {
    log.warning("  **Alert** " + kept + ": its undo would change nothing " +
                (ours.empty() ? "of this YAML file's networks" : "in the cloud now"));
    return;
  }
  log.error("  **Error** " + kept + ": its undo would still change " + rf::networkList(ours) +
            ". Revert with it (" + withFlag(revert, "--s3download") + ").");
}

platform::log::Logger& startLogging(platform::Json& accounts_data) {
  platform::Json& logConfig = Common::initLogLocation(accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  return platform::log::getLogger("orvik");
}

platform::Json readRecordFile(const std::string& path) {
  // Read with the same bound as the search that chose it: a planted file of any size costs no
  // more memory than a real record.
  platform::Json record = recordfolder::readRecord(path);
  if (record.is_null()) throw std::runtime_error("cannot open \"" + path + "\"");
  return record;
}

bool reportStrayRecords(recordfolder::Cloud cloud, const platform::Json& data,
                        const std::string& typed, const std::string& root,
                        const std::string& scopeId, const std::string& own, bool dryRun,
                        const recordfolder::LiveNetworks& live) {
  using recordfolder::shellWord;
  using recordfolder::shown;
  const bool aws = cloud == recordfolder::Cloud::Aws;
  const std::string scopeWord = aws ? "account " : "subscription ";
  const std::string kind = aws ? "VPC" : "VNet";
  const std::string self = yamlIdentity(typed);
  auto namedFor = [&](const std::string& id) {
    return recordfolder::ownerOf(cloud, typed, data, id, bucketYamlSource()).networks;
  };
  const std::vector<std::string> mine = namedFor(scopeId);
  std::vector<std::string> cuts;
  const std::vector<recordfolder::StrayRecord> strays =
      recordfolder::strayRecords(cloud, root, "revert.json", self, namedFor, {}, &cuts);
  auto& log = platform::log::getLogger("orvik");
  const int level = dryRun ? platform::log::WARNING : platform::log::ERROR;
  const std::string label = dryRun ? "**Alert** " : "**Error** ";
  const std::string here = scopeWord + shown(scopeId);
  bool named = false;
  for (const auto& stray : strays) {
    std::vector<std::string> ours;
    for (const auto& network : stray.networks)
      if (std::binary_search(mine.begin(), mine.end(), network)) ours.push_back(network);
    // The run of the scope that names its networks judges it; one that cannot be read, any run
    // that has no record of its own. One in a copy beside the folder of a scope the file names
    // (<id>.bak) is named by the search of that scope, with the way that uses it.
    const std::size_t dot = stray.scopeId.find('.');
    if (dot != std::string::npos && dot > 0 && !namedFor(stray.scopeId.substr(0, dot)).empty())
      continue;
    if (stray.fault.empty() ? ours.empty() : !own.empty()) continue;
    const std::string intro = shown(stray.path) + " is a record of this YAML file (its " +
                              recordfolder::kOwnerFile + " names it) under " + scopeWord +
                              shown(stray.scopeId);
    if (!stray.fault.empty()) {
      named = true;
      log.log(level, label + intro + ", but it cannot be read (" + shown(stray.fault) +
                         ") and this file names no " + kind + " under " + scopeWord +
                         shown(stray.scopeId) +
                         ": no run of this file reverts it. Mend it and name its " + kind +
                         "s under " + scopeWord + shown(stray.scopeId) + " in " + shown(self) +
                         " again, or remove it where it is no longer a record (rm " +
                         shellWord(stray.path) + "), then run again.");
      continue;
    }
    // Asked of the cloud where this file names them, beside the record this run uses.
    std::vector<std::string> changed;
    std::string unknown;
    try {
      recordfolder::Elsewhere e;
      e.record = "revert.json";
      e.path = stray.path;
      changed = live(e, ours, own.empty() ? std::vector<std::string>{} : std::vector{own});
    } catch (const std::exception& ex) {
      changed = ours;
      unknown = ex.what();
    }
    const std::string what = intro + " and names " + recordfolder::networkList(ours) +
                             ", which this file names under " + here;
    if (changed.empty()) {
      log.warning("  **Alert** " + what +
                  ": undoing it would change nothing there now, a stale copy, not used");
      continue;
    }
    named = true;
    log.log(level, label + what +
                       (unknown.empty() ? ", where undoing it would still change something"
                                        : ", where whether undoing it would still change "
                                          "something cannot be told (" +
                                              shown(unknown) + ")") +
                       ": no run of this file uses a record in the folder of another " +
                       scopeWord.substr(0, scopeWord.size() - 1) +
                       ", and whose switch it records there (this file's, a copy, or one "
                       "made before the file was edited) cannot be told here; nothing of it is "
                       "done.");
  }
  if (own.empty() && !cuts.empty()) {
    std::string left;
    for (const auto& cut : cuts) left += (left.empty() ? "" : ", ") + shown(cut);
    log.warning("  **Alert** the search below " + shown(root) +
                " for records of this YAML file left out " + left +
                " (too deep, too many entries, or not readable): a record there is not named");
  }
  return named;
}

std::string noRecordLeft(recordfolder::Cloud cloud, bool one) {
  const bool aws = cloud == recordfolder::Cloud::Aws;
  return std::string("Where no copy of ") + (one ? "its" : "their") + " record is left (" +
         (aws ? "an account" : "a subscription") +
         " folder put back from a backup taken before the switch removes the switch's record), "
         "no revert can undo " +
         (one ? "it" : "them") +
         ": put back by hand what the switch changed, as the README's Troubleshooting entry \"A "
         "switch whose record is gone\" tells (" +
         (aws ? "each subnet, and the main association, on a replacement table onto the table "
                "that table's Org_RT tag names; the TGW static routes and propagations, the "
                "advertised cidrs and SNAT as they were before the switch"
              : "each subnet onto the table it had before the switch, for one on a copy tagged "
                "Org_RT the table the tag names; gateway-route propagation, use_remote_gateways "
                "of its peerings, its hub connections and the lock as they were before the "
                "switch") +
         "), then run again";
}

std::string switchedAdvice(recordfolder::Cloud cloud, const std::string& root,
                           const std::string& network, const std::string& revertCommand,
                           const std::string& fromBucket) {
  using recordfolder::shellWord;
  using recordfolder::shown;
  std::string uses;
  // Each record keeps of what it names only this network: the search costs one record's reading.
  const std::vector<std::string> asked{network};
  for (const auto& found :
       recordfolder::recordsBelow(cloud, root, "revert.json", {}, nullptr, &asked)) {
    if (!std::binary_search(found.networks.begin(), found.networks.end(), network)) continue;
    // Where no owner.json names the file, no command can be printed whole: the words say which.
    std::string with =
        "no owner.json there names the YAML file whose record it is: revert it "
        "with that file";
    try {
      const platform::Json owner = recordfolder::readOwner(found.folder);
      if (owner.is_object())
        with = revertCommand + " --yaml_file " + shellWord(owner["yaml_file"].get<std::string>());
    } catch (const std::exception&) {
      // no file named
    }
    uses += (uses.empty() ? "" : "; ") + shown(found.folder + "/revert.json") + ": " + with;
  }
  if (!uses.empty()) return "Revert it first with the record that names it (" + uses + ")";
  // The bucket's copy first: its revert brings it down and needs no other step.
  std::string text = "No revert.json below " + shown(root) + " names it: ";
  if (!fromBucket.empty())
    text +=
        "where the state bucket the YAML file names holds its record (a backup put back, "
        "another machine that ran the switch), revert with the bucket's copy (" +
        fromBucket + "); ";
  return text + "where it was switched from another output folder or machine, revert it there. " +
         noRecordLeft(cloud, true);
}

RecordNames revertRecordNames(recordfolder::Cloud cloud, const platform::Json& record,
                              const std::string& path, const std::string& scope) {
  if (!recordfolder::networksIn(cloud, "revert.json", record).empty()) return RecordNames::Networks;
  std::string held;
  for (const auto& [key, section] : record.items()) {
    // Who wrote it and when, not what it holds.
    if (key == recordfolder::kWriterField || key == recordfolder::kWrittenField) continue;
    if (section.is_object() ? !section.empty() : !section.is_null())
      held += (held.empty() ? "" : ", ") + recordfolder::shown(key);
  }
  if (held.empty()) return RecordNames::Nothing;
  const bool aws = cloud == recordfolder::Cloud::Aws;
  platform::log::getLogger("orvik").error(
      "**Error** " + recordfolder::shown(path) + " names no " + (aws ? "VPC" : "VNet") +
      ", so no revert can act on what it holds (" + held + "); nothing reverted for " + scope +
      ", the file is kept. Where nothing in it is left to put back by hand, remove it (rm " +
      recordfolder::shellWord(path) + "), then run again.");
  return RecordNames::NoNetwork;
}

std::string commandLineText(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A word with a control character (a file name with a newline) is written as the shell
    // reads it back: the line stays one line. Any other word is shown as it was given.
    const bool plain = platform::escapeNonPrintable(args[i]) == args[i];
    line += (i ? " " : "") + (plain ? args[i] : recordfolder::shellWord(args[i]));
  }
  return line;
}

void logCommandLine(const std::string& command, const std::vector<std::string>& args) {
  Common::logCommandOptions(commandLineText(command, args));
}

std::string withFlag(const std::string& command, const std::string& flag) {
  const std::string word = " " + flag;
  if (command.ends_with(word) || command.find(word + " ") != std::string::npos) return command;
  return command + word;
}

std::string join(const platform::Json& list, const std::string& separator) {
  std::string out;
  bool first = true;
  for (const auto& entry : list) {
    if (!first) out += separator;
    out += platform::str(entry);
    first = false;
  }
  return out;
}

std::string exitStatusEpilog(const std::string& early) {
  return "Exit status: 0 when the run logged no error, 40 when it logged an ERROR (the run "
         "verdict), 1 when " +
         early + ", 2 when the command line is not understood, " + kSignalStatus;
}

std::string lockingToolEpilog(const std::string& early) {
  return "Every run, a dry run or report-only run too, takes the lock of the folder it works in: "
         "while another run holds it, the work there is refused with an ERROR naming the locked "
         "folder; a run that writes nothing there makes no folder. " +
         exitStatusEpilog(early);
}

std::optional<std::string> yamlFileFault(const std::string& path, const std::string& missing) {
  if (path.empty()) return missing;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "YAML File " + path + " is a folder";
  if (!std::filesystem::is_regular_file(path, ec)) return "YAML File " + path + " does not exist";
  return std::nullopt;
}

bool yamlFileRefused(const std::string& path, const std::string& missing) {
  const auto fault = yamlFileFault(path, missing);
  if (!fault) return false;
  // A missing file is said on standard output, as the tools always have; a folder given for the
  // file is a fault of the command line, said on standard error.
  std::error_code ec;
  (std::filesystem::is_directory(path, ec) ? std::cerr : platform::sys::out()) << *fault << "\n";
  return true;
}

std::optional<std::string> inputYaml(const platform::cli::Args& args) {
  std::string input_file;
  if (auto s3 = args.get("s3_yaml_download")) {
    if (!Aws::downloadS3Yaml(*s3)) {
      platform::sys::out() << "Failed to download YAML File from S3 using the yaml info: " << *s3
                           << "\n";
      return std::nullopt;
    }
    input_file = Aws::kYamlDownloadPath;
    bucketSourceText() = Aws::downloadedYamlSource(*s3);
    bucketSpecText() = *s3;
  } else {
    input_file = args.value("yaml_file");
  }
  if (yamlFileRefused(input_file,
                      "Missing input yaml! Please use --s3_yaml_download to download from S3  or "
                      "--yaml_file to specify the local filename")) {
    return std::nullopt;
  }
  return input_file;
}

}  // namespace orvik::toolstart
