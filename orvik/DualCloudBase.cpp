/*
 * Puts a cross-cloud face on orvik::Common: most methods hand their arguments on unchanged, so a
 * change there reaches both sides. What differs is the YAML loading, the data folder search, the
 * optional temporary folder tag and the run state that the target folder is recorded in. Added log
 * levels live in two process-wide maps, which addLoggingLevel fills and methodLevel reads for log
 * and detailLines. DETAIL must therefore be installed, by initLogLocation or ensureDetailLevel,
 * before the first detail message, or that call throws KeyError.
 */
#include "orvik/DualCloudBase.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "orvik/arm/core/config.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/journalrig.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::DualCloudBase {

namespace fs = std::filesystem;
using platform::Json;
using Base = ::orvik::Common;

namespace {

// What the logging facility and its logger class already offer under a name; an added level
// must not shadow any of them.
const std::set<std::string>& builtinFacilityNames() {
  // The comparison is case-sensitive, which is why both DEBUG and debug are listed. Neither DETAIL
  // nor detail appears in this set or the next, so that level can be installed.
  static const std::set<std::string> names{
      "NOTSET",      "DEBUG",        "INFO",         "WARN",          "WARNING",
      "ERROR",       "CRITICAL",     "FATAL",        "debug",         "info",
      "warn",        "warning",      "error",        "exception",     "critical",
      "fatal",       "log",          "getLogger",    "basicConfig",   "disable",
      "shutdown",    "addLevelName", "getLevelName", "makeLogRecord", "captureWarnings",
      "root",        "Logger",       "Handler",      "Formatter",     "StreamHandler",
      "FileHandler", "Filter",       "LogRecord",    "config",        "handlers"};
  return names;
}
const std::set<std::string>& builtinLoggerNames() {
  // Matters for names the facility set lacks: a method called setLevel passes the facility test
  // and is refused by this one, while info is already refused by the first.
  static const std::set<std::string> names{
      "debug",     "info",         "warn",        "warning",    "error",
      "exception", "critical",     "fatal",       "log",        "setLevel",
      "isEnabledFor", "getEffectiveLevel", "addHandler", "removeHandler", "handle",
      "filter",    "findCaller",   "makeRecord",  "getChild",   "hasHandlers",
      "name",      "level",        "parent",      "propagate",  "handlers",
      "disabled",  "manager"};
  return names;
}

// Added level names (-> number) and method names (-> number).
std::map<std::string, int>& addedLevels() {
  static std::map<std::string, int> levels;
  return levels;
}
std::map<std::string, int>& addedMethods() {
  // This is the map that methodLevel looks in; the level names above serve only to detect a name
  // that is taken.
  static std::map<std::string, int> methods;
  return methods;
}

bool facilityHas(const std::string& name) {
  return builtinFacilityNames().count(name) || addedLevels().count(name) ||
         addedMethods().count(name);
}
bool loggerClassHas(const std::string& name) {
  return builtinLoggerNames().count(name) || addedMethods().count(name);
}

}  // namespace

std::vector<fs::path>& BASE_PATHS() {
  // Copied once, on first use: later changes to orvik::BASE_PATHS() do not show here, and changes
  // made through this reference do not reach it.
  static std::vector<fs::path> bases = ::orvik::BASE_PATHS();
  return bases;
}

fs::path _data_path_from_base(const fs::path& base_path) {
  return base_path / "migration" / "orvik_suite";
}

void detail(platform::log::Logger& logger, const std::string& message) {
  Common::log(logger, "detail", message);
}
void detail(const std::string& message) { Common::log(platform::log::getLogger(), "detail", message); }
void detailLines(platform::log::Logger& logger, const std::vector<std::string>& lines) {
  const std::optional<int> level = Common::methodLevel("detail");
  // Thrown whether or not the logger would have written the lines. Unlike Common::log, this
  // function makes no isEnabledFor test of its own before calling the logger.
  if (!level) throw platform::KeyError("detail");
  logger.logLines(*level, lines);
}

Json Common::convert_yaml_to_json(const std::string& file_path) {
  return arm::core::config::dump_to_dict(arm::core::config::load_from_yaml(fs::path(file_path)));
}

void Common::addLoggingLevel(const std::string& levelName, int levelNum,
                             const std::optional<std::string>& methodName) {
  std::string method = methodName.value_or("");
  if (method.empty()) {
    method = levelName;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // Every test before the first change, so a refusal installs nothing.
  if (facilityHas(levelName)) {
    // A second installation of the same level ends here, because addedLevels() already holds its
    // name.
    throw AttributeError(levelName + " already defined in logging module");
  }
  if (facilityHas(method)) throw AttributeError(method + " already defined in logging module");
  if (loggerClassHas(method)) throw AttributeError(method + " already defined in logger class");
  // Registered with the logging library first, so if that throws, both maps stay as they were and
  // the names remain free.
  platform::log::addLevel(levelNum, levelName);
  addedLevels()[levelName] = levelNum;
  addedMethods()[method] = levelNum;
}

std::optional<int> Common::methodLevel(const std::string& methodName) {
  auto it = addedMethods().find(methodName);
  if (it == addedMethods().end()) return std::nullopt;
  return it->second;
}

void Common::log(platform::log::Logger& logger, const std::string& methodName,
                 const std::string& message) {
  std::optional<int> level = methodLevel(methodName);
  // The lookup comes before the enabled test, so a forgotten installation shows even when the
  // logger would drop the message.
  if (!level) throw platform::KeyError(methodName);
  if (logger.isEnabledFor(*level)) logger.log(*level, message);
}

Json& Common::initLogLocation(const Json& accounts_data) {
  // Throws on a second call, before the log files are pointed anywhere; ensureDetailLevel is the
  // variant that may be repeated.
  addLoggingLevel("DETAIL", platform::log::INFO - 5);
  return pointLogFilesWithDetail(
      platform::str(
          platform::item(platform::item(accounts_data, "terraform"), "terraform_output")) +
      "/log");
}

void Common::ensureDetailLevel() {
  // An absent method compares unequal to the number, so it is installed. If detail exists at
  // another number, say 12, the call below throws AttributeError because the name is taken.
  if (methodLevel("detail") != platform::log::INFO - 5) {
    addLoggingLevel("DETAIL", platform::log::INFO - 5);
  }
}

Json& Common::pointLogFilesWithDetail(const std::string& logFolder) {
  Json& config = Base::pointLogFiles(logFolder);
  // Edits the configuration through the reference that Base returned, so the change stays in that
  // object. The level itself is not installed here; callers do that separately.
  config["handlers"]["logConsoleHandler"]["level"] = platform::log::INFO - 5;
  return config;
}

fs::path Common::get_data_path() {
  for (const auto& base : BASE_PATHS()) {
    fs::path candidate = _data_path_from_base(base);
    std::error_code ec;
    // With the error_code overload, a base that cannot be examined counts as missing and the
    // search moves on instead of throwing. The first existing candidate wins, so the order of
    // BASE_PATHS() matters.
    if (fs::exists(candidate, ec)) return candidate;
  }
  throw FileNotFoundError("Orvik suite data directory could not be found.");
}

void Common::logCommandOptions(const std::string& command) { Base::logCommandOptions(command); }
Json Common::getLabel(const Json& accounts_data) { return Base::getLabel(accounts_data); }
Json Common::getSubnetTags(const Json& yamlObj) { return Base::getSubnetTags(yamlObj); }
Json Common::getRouteTableTags(const Json& yamlObj) { return Base::getRouteTableTags(yamlObj); }
Json Common::getTerraformModuleSrcAttribute(const Json& accounts_data) {
  return Base::getTerraformModuleSrcAttribute(accounts_data);
}
bool Common::getReGenerateCommonTf(const Json& accounts_data) {
  return Base::getReGenerateCommonTf(accounts_data);
}
void Common::validateBoolean(const std::string& scope, const std::string& name,
                             const Json& input) {
  Base::validateBoolean(scope, name, input);
}
void Common::validateString(const std::string& scope, const std::string& name, const Json& input) {
  Base::validateString(scope, name, input);
}
// The parameter hides the class constant of the same name, so the caller's limit is the one passed
// on, not 50.
Json Common::getSpokeGatewayName(const VpcMap& vpcsInRegionObj, const std::string& vpcId,
                                 int VPC_NAME_MAX_LENGTH) {
  return Base::getSpokeGatewayName(vpcsInRegionObj, vpcId, VPC_NAME_MAX_LENGTH);
}
Json Common::getTransitGatewayName(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  return Base::getTransitGatewayName(vpcsInRegionObj, vpcId);
}
Json Common::getSpokeGatewayTags(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  return Base::getSpokeGatewayTags(vpcsInRegionObj, vpcId);
}
void Common::setupTargetFolder(const Json& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
  Json tag = getTmpFolderId(accounts_data, input_file);
  std::optional<std::string> tagText;
  // A null tag must stay nullopt rather than become text, so that setupAccountPath can tell that
  // no tag was given.
  if (!tag.is_null()) tagText = platform::str(tag);
  arm::res::Globals::setupAccountPath(target_location, tagText);
}
Json Common::getTmpFolderId(const Json& data, const std::string& yamlFileName) {
  // An Azure document may leave the tag out: the temporary folder is then plain `tmp`.
  const Json& terraform = data.is_object() ? data.value("terraform", Json()) : Json();
  // Null also covers a document that is not an object and a terraform entry that is missing or not
  // an object. Base is asked only when the key is present.
  if (!terraform.is_object() || !terraform.contains("tmp_folder_id")) return nullptr;
  return Base::getTmpFolderId(data, yamlFileName);
}
Json Common::getAllowVpcCidr(const Json& yamlObj) { return Base::getAllowVpcCidr(yamlObj); }
std::pair<std::string, std::string> Common::getCtrlCredential(
    const std::optional<std::string>& ctrl_user) {
  return Base::getCtrlCredential(ctrl_user);
}
bool Common::isBeforeSwitchTraffic(const std::string& fname) {
  return Base::isBeforeSwitchTraffic(fname);
}
Json Common::getCleanupResources(const Json& accounts_data) {
  return Base::getCleanupResources(accounts_data);
}

// Clears only the two maps here; nothing is undone in platform::log, so installing DETAIL again
// registers the same number and name there once more.
void Common::forgetAddedLevelsForTests() {
  addedLevels().clear();
  addedMethods().clear();
}

}  // namespace orvik::DualCloudBase
