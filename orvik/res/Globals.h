// The AWS side's run state shared by libraries and tools: the account folder being worked on
// and its temporary folder, a dry-run flag, the controller's Terraform provider version and the
// VPC-endpoint types of the region examined last. One copy per process, read through the class;
// never instantiated.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvik::res {

// An account's output folder and the temporary folder derived from it and the run's tag:
// tmp = target + "/tmp" (no tag) or target + "/tmp/tmp-" + tag; relativeTmp = "tmp" or
// "tmp/tmp-" + tag. Texts are joined as they are. The AWS and the Azure run state share it.
struct AccountPaths {
  std::string account;
  std::string tmp;
  std::string relativeTmp;
};
AccountPaths accountPaths(const std::string& target, const std::optional<std::string>& tag);

class Globals {
 public:
  Globals() = delete;

  // accountPath = target; tmpPath = target + "/tmp" (no tag) or target + "/tmp/tmp-" + tag;
  // relativeTmpPath = "tmp" or "tmp/tmp-" + tag. Texts are joined as they are: nothing is
  // normalised and nothing is created on disk. An empty tag is a tag.
  static void setupAccountPath(const std::string& target, const std::optional<std::string>& tag);
  static const std::string& getAccountPath() { return accountPath; }
  static const std::string& getTmpPath() { return tmpPath; }
  static const std::string& getRelativeTmpPath() { return relativeTmpPath; }

  static void setDryRun(bool value) { dryRun = value; }
  static bool getDryRun() { return dryRun; }

  static void setKrvProvider(const std::string& ver) { krvProviderVer = ver; }
  static const std::string& getKrvProvider() { return krvProviderVer; }

  // Replaces the whole map (endpoint id -> VpcEndpointType); nothing of the previous one stays.
  static void setEndPointTypeMap(std::map<std::string, std::string> epdict) {
    endpointTypeMap = std::move(epdict);
  }
  // platform::KeyError naming the id when it is not in the map.
  static const std::string& getEndPointType(const std::string& epid);

 private:
  static inline std::string tmpPath;
  static inline std::string relativeTmpPath;
  static inline std::string accountPath;
  static inline std::string krvProviderVer;
  static inline std::map<std::string, std::string> endpointTypeMap;
  static inline bool dryRun = false;
};

}  // namespace orvik::res
