// Start-up steps every AWS-side tool takes in the same way once it has its configuration tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/json_fwd.h"

namespace platform::cli {
class Args;
}

namespace orvik::toolstart {

// The configuration file of a run: the S3 copy (--s3_yaml_download, fetched to
// /tmp/discovery.yaml) wins over --yaml_file. Prints why and gives nothing when there is none,
// the download failed or the file does not exist (the tool then ends with 1).
std::optional<std::string> inputYaml(const platform::cli::Args& args);

// What the tools say when no path of the YAML file was given.
inline constexpr const char* kNoYamlOption =
    "Missing input yaml! Please use --yaml_file to specify the local filename";
inline constexpr const char* kNoYamlPositional =
    "Missing input yaml! Please name the YAML file on the command line";

// Why `path` cannot be read as the YAML file, or nothing when it names a regular file:
// `missing` for an empty path, "YAML File <path> is a folder", else "YAML File <path> does not
// exist".
std::optional<std::string> yamlFileFault(const std::string& path, const std::string& missing);
// Prints the fault of `path`, if any (a folder on standard error, else on standard output), and
// says whether there was one.
bool yamlFileRefused(const std::string& path, const std::string& missing);

// Points the two log files into <terraform_output>/log, sets the console to INFO, applies the
// logging table and returns logger "orvik".
platform::log::Logger& startLogging(platform::Json& accounts_data);

// The revert record in `path`, a JSON object, read through the bounded reader. Throws an error
// naming the file and why when it cannot be read, is no JSON, is nested too deep or is not an
// object. A revert works from the value this returns and nothing else: a record taken as empty
// would be deleted, the only copy of what the switch changed.
platform::Json readRecordFile(const std::string& path);

// Logs "<command> <arguments…>" under the command-line banner.
void logCommandLine(const std::string& command, const std::vector<std::string>& args);

// The closing sentence of a tool's "--help": its exit statuses. `early` says when it stops
// with status 1.
std::string exitStatusEpilog(const std::string& early);

// An exclusive lock on an account's temporary folder for as long as the account is worked on,
// so that two runs on one account never interleave their changes and their writes of one
// revert.json. The kernel drops it when the process ends, however it ends.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // False when another process holds the folder; true when locked, or when there is nothing
  // to lock (the folder is missing and `create` is false, as in a dry run).
  bool acquire(const std::string& folder, bool create);

 private:
  int fd_ = -1;
};

// Takes `lock` on an AWS account's temporary folder for the rest of the account's work. False,
// after "**Error** another run works on account <id> (<folder> is locked), account skipped",
// when another run holds it: the caller leaves the account alone. `create` as for acquire.
bool lockAccount(FolderLock& lock, const std::string& folder, const std::string& accountId,
                 bool create);

// The text forms of a list's items joined by `separator`, as the run logs show option lists.
std::string join(const platform::Json& list, const std::string& separator);

}  // namespace orvik::toolstart
