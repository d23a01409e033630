// The Azure side's run state: account output folder, temporary folder, dry-run flag and what
// the switch library reads of the controller and the current VNet. One copy per process, read
// through the class; never instantiated.
#pragma once

#include <optional>
#include <string>

#include "platform/value/json.h"

namespace orvik::arm::res {

class Globals {
 public:
  Globals() = delete;

  // accountPath = target; tmpPath = target + "/tmp" (no tag) or target + "/tmp/tmp-" + tag,
  // as on the AWS side (orvik::res::accountPaths). Nothing is created on disk.
  static void setupAccountPath(const std::string& target_location,
                               const std::optional<std::string>& tag);
  static const std::string& getAccountPath() { return accountPath; }
  static const std::string& getTmpPath() { return tmpPath; }
  // "tmp" or "tmp/tmp-<tag>": the temporary folder relative to the account folder.
  static const std::string& getRelativeTmpPath() { return relativeTmpPath; }
  // The tag of the last setupAccountPath (nullopt: none).
  static const std::optional<std::string>& getTag() { return tag_; }

  static void setDryRun(bool value = true) { dryRun = value; }
  static bool getDryRun() { return dryRun; }

  // The current VNet's options (configure_gw_name, domain, spoke_gw_name); read them with
  // platform::item so that a missing key is a KeyError naming it.
  static inline platform::Json yaml = platform::Json::object();
  // The controller session id; never logged.
  static inline std::string CID;
  // The controller API endpoint, "https://<controller>/v1/api".
  static inline std::string api_ep_url;

  // Back to the state of a new process: for tests only.
  static void resetForTests();

 private:
  static inline std::string accountPath;
  static inline std::string tmpPath;
  static inline std::string relativeTmpPath;
  static inline std::optional<std::string> tag_;
  static inline bool dryRun = false;
};

}  // namespace orvik::arm::res
