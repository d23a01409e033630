#include "orvik/_planaid.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvik/aws.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/res/Globals.h"
#include "orvik/toolstart.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_planaid {

namespace {

using platform::item;
using platform::Json;
using platform::str;
namespace fs = std::filesystem;

constexpr const char* kCommand = "orvik.planaid";

platform::log::Logger& logger() { return platform::log::getLogger("orvik"); }

// A list the walk iterates; anything else fails as iterating it would.
const Json& listAt(const Json& map, const std::string& key) {
  const Json& value = item(map, key);
  if (!value.is_array()) {
    throw platform::TypeError("'" + platform::kindName(value) + "' object is not iterable");
  }
  return value;
}

// Only "*" is special: any run of characters, the empty run included; letters match in case.
bool wildcardMatch(const std::string& pattern, const std::string& name) {
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The names in `folder` matching `pattern`, in the folder's own listing order. A folder that is
// missing or cannot be listed has none.
std::vector<std::string> matchingNames(const fs::path& folder, const std::string& pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (wildcardMatch(pattern, name)) names.push_back(name);
  }
  return names;
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void renameFile(const std::string& from, const std::string& to) { fs::rename(from, to); }

void refuseOverwrite(const std::string& from, const std::string& to) {
  logger().error("  **Error** " + to + " already exists: " + from +
                 " is not renamed onto it, both files are kept");
}

// Renames `from` to `to` unless `to` exists: then an ERROR names both and both stay. A dry run
// makes only the check. True when the rename was made (or would be).
bool moveFile(const std::string& from, const std::string& to, bool dryRun) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    refuseOverwrite(from, to);
    return false;
  }
  if (dryRun) return true;
  // The kernel refuses to replace a file that appeared since the check.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  if (err == EEXIST) {
    refuseOverwrite(from, to);
    return false;
  }
  if (err != EINVAL && err != ENOSYS) {
    throw fs::filesystem_error("cannot rename", fs::path(from), fs::path(to),
                               std::error_code(err, std::generic_category()));
  }
  renameFile(from, to);  // a file system without the no-replace rename: checked above
  return true;
}

// Deletes a file, never a folder.
void deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    throw fs::filesystem_error("cannot delete", fs::path(path),
                               std::error_code(errno, std::generic_category()));
  }
}

enum class Action { kPreDestroy, kRestore, kPostDestroy };

// The walk the three actions share; they differ in patterns, messages and changes only.
void tagWalk(Action action, const Json& account, const std::string& target_location,
             const std::optional<std::string>& vpcId, bool force) {
  auto& log = logger();
  const std::string accountId = str(item(account, "account_id"));
  std::string header, pattern, suffix, tfvarsSuffix, closing;
  switch (action) {
    case Action::kPreDestroy:
      header = "- Tag VPC TF files in " + accountId + " for terraform destroy";
      pattern = "aws-*.tf";
      suffix = ".tf";
      tfvarsSuffix = ".auto.tfvars";
      closing = "  Nothing to tag";
      break;
    case Action::kRestore:
      header = "- Un-tag VPC TF files in " + accountId;
      pattern = "aws-*.tf.destroy";
      suffix = ".tf.destroy";
      tfvarsSuffix = ".auto.tfvars.destroy";
      closing = "  Nothing to un-tag";
      break;
    case Action::kPostDestroy:
      header = "- Remove the tagged VPC TF files in " + accountId;
      pattern = "aws-*.tf.destroy";
      suffix = ".tf.destroy";
      tfvarsSuffix = ".auto.tfvars.destroy";
      closing = "  Nothing to remove";
      break;
  }
  log.info(header);
  const std::vector<std::string> vpcs = listVpcs(account, vpcId);

  std::vector<std::string> fnameList;
  for (const auto& name : matchingNames(target_location, pattern)) {
    fnameList.push_back(target_location + "/" + name);
  }

  bool atLeastOnce = false;
  for (const auto& fname : fnameList) {
    const std::string stem = removeprefix(removesuffix(fname, suffix), target_location + "/");
    if (std::find(vpcs.begin(), vpcs.end(), stem) == vpcs.end()) continue;
    const std::string tfvarsName = target_location + "/" + stem + tfvarsSuffix;
    switch (action) {
      case Action::kPreDestroy:
        if (!force && !isBeforeSwitchTraffic(fname)) {
          log.error("  **Error** switch_traffic is true in " + fname);
          continue;
        }
        log.info("  " + stem + ".tf to " + stem + ".tf.destroy");
        if (!moveFile(fname, fname + ".destroy", res::Globals::getDryRun())) continue;
        atLeastOnce = true;
        if (isRegularFile(tfvarsName)) {
          log.info("  " + stem + ".auto.tfvars to " + stem + ".auto.tfvars.destroy");
          moveFile(tfvarsName, tfvarsName + ".destroy", res::Globals::getDryRun());
        }
        break;
      case Action::kRestore:
        log.info("  " + stem + ".tf.destroy to " + stem + ".tf");
        if (!moveFile(fname, target_location + "/" + stem + ".tf", res::Globals::getDryRun()))
          continue;
        atLeastOnce = true;
        // Here the message belongs to the change: a dry run logs neither, but still finds a
        // file that the change would overwrite.
        if (isRegularFile(tfvarsName)) {
          const std::string untagged = target_location + "/" + stem + ".auto.tfvars";
          if (res::Globals::getDryRun()) {
            moveFile(tfvarsName, untagged, true);
          } else {
            log.info("  " + stem + ".auto.tfvars.destroy to " + stem + ".auto.tfvars");
            moveFile(tfvarsName, untagged, false);
          }
        }
        break;
      case Action::kPostDestroy:
        log.info("  remove " + stem + ".tf.destroy");
        if (!res::Globals::getDryRun()) deleteFile(fname);
        atLeastOnce = true;
        if (isRegularFile(tfvarsName)) {
          log.info("  remove " + stem + ".auto.tfvars.destroy");
          if (!res::Globals::getDryRun()) deleteFile(tfvarsName);
        }
        break;
    }
  }
  if (!atLeastOnce) log.info(closing);
}

// An igw_id line: blanks, then "igw_id"; it becomes "#igw_id" and the rest of the line.
std::string commentIgwId(const std::string& line) {
  std::size_t blanks = 0;
  while (blanks < line.size() && line[blanks] == ' ') ++blanks;
  if (line.compare(blanks, 6, "igw_id") != 0) return line;
  return "#" + line.substr(blanks);
}

// What writeCommented makes of `content`.
std::string commentedText(const std::string& content) {
  std::string out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string::npos;
    out += commentIgwId(content.substr(start, last ? std::string::npos : end - start));
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string readText(const std::string& path) {
  return platform::readRegularFile(path).value_or("");
}

// Rewrites `target` from `backup` line by line (line ends kept as read), commenting igw_id lines.
void writeCommented(const std::string& backup, const std::string& target) {
  const std::optional<std::string> content = platform::readRegularFile(backup);
  if (!content) {
    throw fs::filesystem_error("cannot open", fs::path(backup),
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::istringstream in(*content);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw fs::filesystem_error("cannot create", fs::path(target),
                               std::error_code(errno, std::generic_category()));
  }
  std::string line;
  while (std::getline(in, line)) {
    out << commentIgwId(line);
    if (!in.eof()) out << '\n';
    if (!out) {
      throw fs::filesystem_error("cannot write", fs::path(target),
                                 std::error_code(errno, std::generic_category()));
    }
  }
  if (in.bad()) {
    throw fs::filesystem_error("cannot read", fs::path(backup),
                               std::error_code(errno, std::generic_category()));
  }
  out.close();
  if (!out) {
    throw fs::filesystem_error("cannot write", fs::path(target),
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

platform::cli::Parser parser() {
  platform::cli::Parser p("A helper tool for managing account folder", kCommand);
  p.positional("file_path", "", "yaml_file_path")
      .flag("--dry_run", "Dry run planaid logic and show what will be done")
      .flag("--restore", "Unmarked the destroyed <vpc-id>.tf files")
      .flag("--pre_destroy", "Marked the <vpc-id>.tf files to be destroyed")
      .flag("--post_destroy", "Remove the backed out <vpc-id>.tf and <vpc-id>.auto.tfvars files")
      .option("--vpc", "Back-out a specific vpc")
      .flag("--s3download", "Download the archived account folder from S3")
      .flag("-f,--force", "force pre_destory")
      .epilog(toolstart::exitStatusEpilog("the YAML file does not exist") +
              " Without --s3download, exactly one of --pre_destroy, --post_destroy and "
              "--restore is needed; otherwise the usage is shown and the status is 1.");
  return p;
}

void usage() {
  auto& log = logger();
  log.error("usage:");
  // The tool is started by its command name alone: nothing stands in front of it.
  for (const char* line : {"orvik.planaid --pre_destroy discovery.yaml",
                           "orvik.planaid --pre_destroy <discovery>.yaml --vpc <vpc-id>",
                           "orvik.planaid --post_destroy discovery.yaml",
                           "orvik.planaid --post_destroy <discovery>.yaml --vpc <vpc-id>",
                           "orvik.planaid --restore discovery.yaml",
                           "orvik.planaid --restore discovery.yaml --vpc <vpc-id>",
                           "orvik.planaid --s3download discovery.yaml"}) {
    log.error(std::string("  ") + line);
  }
  // The command line picks no single action: the run stops before its work, with the usage.
  throw platform::sys::Exit{1};
}

std::vector<std::string> listVpcs(const Json& account, const std::optional<std::string>& vpcId) {
  std::vector<std::string> vpcs;
  for (const auto& regionEntry : listAt(account, "regions")) {
    for (const auto& vpc : listAt(regionEntry, "vpcs")) {
      if (!vpcId) {
        vpcs.push_back("aws-" + str(item(regionEntry, "region")) + "-" + str(item(vpc, "vpc_id")));
        continue;
      }
      const Json& id = item(vpc, "vpc_id");
      if (id.is_string() && id.get<std::string>() == *vpcId) {
        vpcs.push_back("aws-" + str(item(regionEntry, "region")) + "-" + *vpcId);
        return vpcs;
      }
    }
  }
  return vpcs;
}

std::string removeprefix(const std::string& str, const std::string& prefix) {
  if (str.compare(0, prefix.size(), prefix) == 0) return str.substr(prefix.size());
  return str;
}

std::string removesuffix(const std::string& str, const std::string& suffix) {
  if (str.size() >= suffix.size() &&
      str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return str.substr(0, str.size() - suffix.size());
  }
  return str;
}

bool isBeforeSwitchTraffic(const std::string& fname) {
  return Common::isBeforeSwitchTraffic(fname);
}

void pre_destroy(const Json& account, const std::string& target_location,
                 const platform::cli::Args& args) {
  tagWalk(Action::kPreDestroy, account, target_location, args.get("vpc"), args.flag("force"));
}

void restore(const Json& account, const std::string& target_location,
             const std::optional<std::string>& vpcId) {
  tagWalk(Action::kRestore, account, target_location, vpcId, false);
}

void post_destory(const Json& account, const std::string& target_location,
                  const std::optional<std::string>& vpcId) {
  tagWalk(Action::kPostDestroy, account, target_location, vpcId, false);
}

void cigwid() {
  auto& log = logger();
  for (const auto& name : matchingNames(".", "aws-*.tf")) {
    const std::string backup = name + ".igwid";
    std::error_code ec;
    if (fs::exists(backup, ec)) {
      log.info(name + ".igwid already exists");
      continue;
    }
    log.info(name + " -> " + backup);
    if (res::Globals::getDryRun()) continue;
    // The file itself becomes the backup, so its earlier content survives any later failure.
    renameFile(name, backup);
    writeCommented(backup, name);
  }
}

void rigwid() {
  auto& log = logger();
  for (const auto& name : matchingNames(".", "aws-*.tf.igwid")) {
    const std::string original = removesuffix(name, ".igwid");
    log.info(name + " -> " + original);
    // The backup replaces only the commented copy cigwid made; a file edited since then (or
    // one cigwid never made) is someone's work and stays.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(original, ec)) &&
        (!isRegularFile(original) || readText(original) != commentedText(readText(name)))) {
      refuseOverwrite(name, original);
      continue;
    }
    if (res::Globals::getDryRun()) continue;
    renameFile(name, original);
  }
}

int main(const std::vector<std::string>& argv) {
  const platform::cli::Args args = parser().parse(argv);

  const std::string file_path = args.value("file_path");
  if (toolstart::yamlFileRefused(file_path, toolstart::kNoYamlPositional)) return 1;
  Json accounts_data = Common::convert_yaml_to_json(file_path, false);
  configcheck::enforce(configcheck::awsLayout(), file_path, accounts_data, {kCommand});

  toolstart::startLogging(accounts_data);
  auto& log = logger();

  toolstart::logCommandLine(kCommand, argv);

  if (args.flag("s3download")) {
    const std::string target_folder =
        str(item(item(accounts_data, "terraform"), "terraform_output"));
    for (const auto& account : listAt(accounts_data, "account_info")) {
      // What is here may hold what was done since the bucket's copy: never written over.
      const std::string accountId = str(item(account, "account_id"));
      const std::string folder = target_folder + "/" + accountId;
      // What comes down (and the leftovers of a download killed earlier, which go first) is
      // written under the account folder's lock, as every run that writes there holds it.
      toolstart::FolderLock lock;
      if (!toolstart::lockAccount(lock, folder, accountId, true)) continue;
      // This tool asks no cloud: where the bucket's copy of a record differs, it says so and
      // works on what is here.
      toolstart::BucketDownload::Run here;
      here.account = folder;
      here.networks =
          recordfolder::ownerOf(recordfolder::Cloud::Aws, file_path, accounts_data, accountId)
              .networks;
      toolstart::BucketDownload choice(std::move(here));
      Aws::downloadAllFiles(accounts_data, folder, std::ref(choice));
    }
    return core::closingStatus();
  }

  const bool doRestore = args.flag("restore");
  const bool doPreDestroy = args.flag("pre_destroy");
  const bool doPostDestroy = args.flag("post_destroy");
  std::vector<std::string> chosen;
  if (doPreDestroy) chosen.push_back("--pre_destroy");
  if (doPostDestroy) chosen.push_back("--post_destroy");
  if (doRestore) chosen.push_back("--restore");
  if (chosen.empty()) {
    log.error("Pick an option: --pre_destroy, --post_destroy, or --restore");
    usage();
  }
  if (chosen.size() > 1) {
    std::string given;
    for (const auto& option : chosen) given += (given.empty() ? "" : " and ") + option;
    log.error("Pick only one option of --pre_destroy, --post_destroy, or --restore, not " + given);
    usage();
  }
  res::Globals::setDryRun(args.flag("dry_run"));

  const std::string target_folder = str(item(item(accounts_data, "terraform"), "terraform_output"));
  const std::optional<std::string> vpcId = args.get("vpc");
  for (const auto& account : listAt(accounts_data, "account_info")) {
    const std::string target_location = target_folder + "/" + str(item(account, "account_id"));
    if (doPostDestroy) {
      post_destory(account, target_location, vpcId);
    } else if (doPreDestroy) {
      pre_destroy(account, target_location, args);
    } else {
      restore(account, target_location, vpcId);
    }
  }
  return core::closingStatus();
}

}  // namespace orvik::_planaid
