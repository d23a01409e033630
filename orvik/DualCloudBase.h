// Configuration, folder, logging and naming helpers of the cross-cloud (Azure) side: the class
// `Common`, a namespace of class-level operations. It reads the YAML file through the Azure-side
// loader, installs the extra log level DETAIL (15) and points the run's log files into the
// output folder. The getters, validators, banners and the credential prompt behave as those of
// orvik::Common (basekit.h), which they share.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvik/basekit.h"
#include "platform/value/json.h"

namespace platform::log {
class Logger;
}

namespace orvik::DualCloudBase {

// The installation bases searched, in order, for the data folder, built as orvik::BASE_PATHS()
// on first use; tests may change it.
std::vector<std::filesystem::path>& BASE_PATHS();

// <base>/migration/orvik_suite; touches nothing on disk.
std::filesystem::path _data_path_from_base(const std::filesystem::path& base_path);

// A name asked of addLoggingLevel is taken already.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logging at DETAIL (15) once initLogLocation (or addLoggingLevel) installed it: through a
// logger when it is enabled for 15, or through the root logger.
void detail(platform::log::Logger& logger, const std::string& message);
void detail(const std::string& message);
// One DETAIL record of several lines (platform::log::Logger::logLines).
void detailLines(platform::log::Logger& logger, const std::vector<std::string>& lines);

class Common {
 public:
  Common() = delete;

  static constexpr int VPC_NAME_MAX_LENGTH = 50;
  static constexpr const char* DEFAULT_MODULE_SOURCE = "../module_aws_brownfield_spoke_vpc";

  // The whole YAML document as a nested dictionary; loader errors propagate.
  static platform::Json convert_yaml_to_json(const std::string& file_path);

  // Installs a named level and a log method of that name (the level name in lower case when
  // `methodName` is empty or not given). AttributeError, with nothing installed, when the level
  // name or the method name is taken: "<name> already defined in logging module" or
  // "<method> already defined in logger class".
  static void addLoggingLevel(const std::string& levelName, int levelNum,
                              const std::optional<std::string>& methodName = std::nullopt);
  // The level number of an installed method name ("detail" -> 15); nullopt when none.
  static std::optional<int> methodLevel(const std::string& methodName);
  // Logs through `logger` at the level of an installed method, when the logger is enabled for
  // it. platform::KeyError naming the method when it was never installed.
  static void log(platform::log::Logger& logger, const std::string& methodName,
                  const std::string& message);

  // Installs DETAIL (15), points the two log files into <terraform_output>/log (made with its
  // parents when missing) and lets DETAIL records reach orvik.log. Returns the process-wide
  // logging configuration, not yet applied. A second call in the process fails on DETAIL.
  static platform::Json& initLogLocation(const platform::Json& accounts_data);
  // Installs DETAIL unless this class installed it already (the Azure tools' log set-up, which
  // may run after another set-up in the same process).
  static void ensureDetailLevel();
  // pointLogFiles of orvik::Common, and DETAIL records let through to orvik.log.
  static platform::Json& pointLogFilesWithDetail(const std::string& logFolder);

  static std::filesystem::path get_data_path();

  // Shared with orvik::Common.
  static void logCommandOptions(const std::string& command);
  static platform::Json getLabel(const platform::Json& accounts_data);
  static platform::Json getSubnetTags(const platform::Json& yamlObj);
  static platform::Json getRouteTableTags(const platform::Json& yamlObj);
  static platform::Json getTerraformModuleSrcAttribute(const platform::Json& accounts_data);
  static bool getReGenerateCommonTf(const platform::Json& accounts_data);
  static void validateBoolean(const std::string& scope, const std::string& name,
                              const platform::Json& input);
  static void validateString(const std::string& scope, const std::string& name,
                             const platform::Json& input);
  static platform::Json getSpokeGatewayName(const VpcMap& vpcsInRegionObj,
                                            const std::string& vpcId, int VPC_NAME_MAX_LENGTH);
  static platform::Json getTransitGatewayName(const VpcMap& vpcsInRegionObj,
                                              const std::string& vpcId);
  static platform::Json getSpokeGatewayTags(const VpcMap& vpcsInRegionObj,
                                            const std::string& vpcId);
  // Records the folder and the tag in the Azure-side run state (orvik::arm::res::Globals).
  static void setupTargetFolder(const platform::Json& accounts_data, const std::string& input_file,
                                const std::string& target_location);
  static platform::Json getTmpFolderId(const platform::Json& data, const std::string& yamlFileName);
  static platform::Json getAllowVpcCidr(const platform::Json& yamlObj);
  static std::pair<std::string, std::string> getCtrlCredential(
      const std::optional<std::string>& ctrl_user);
  static bool isBeforeSwitchTraffic(const std::string& fname);
  static platform::Json getCleanupResources(const platform::Json& accounts_data);

  // Tests only: forgets the levels and methods addLoggingLevel installed.
  static void forgetAddedLevelsForTests();
};

}  // namespace orvik::DualCloudBase
