#include "orvik/arm/io.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "orvik/basekit.h"
#include "orvik/routetables.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik::arm {

namespace {

using platform::Json;
namespace fs = std::filesystem;

// Every write goes under the account folder; with none set the path would name a file at the
// filesystem root.
std::string underBase(const std::string& name) {
  if (ArmIO::base.empty()) throw platform::ValueError("the account folder is not set: " + name);
  return ArmIO::base + "/" + name;
}

std::string templatePath(const std::string& name) {
  return ArmIO::OrvikPath() + "/vpc_template/" + name;
}

// Read and substituted before any output is opened, so a bad template changes nothing.
std::string substituted(const std::string& name, const Json& data) {
  return platform::tmpl::substitute(platform::tmpl::readText(templatePath(name)), data);
}

// A whole file is replaced atomically: a write that fails part-way leaves the old content, never
// a torn one (the TGW route record is what a restore works from).
void replaceFile(const std::string& path, const std::string& text) {
  platform::sys::atomicWrite(path, text);
}
void appendFile(const std::string& path, const std::string& text) {
  platform::writeRegularFile(path, text, true);
}
// An addition to a file of the account folder, written as a whole new file like every other,
// onto what this run left there (see platform::sys::WriteBatch).
void appendWhole(const std::string& path, const std::string& text) {
  replaceFile(path, platform::sys::readBack(path).value_or("") + text);
}
void copyWhole(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) {
    throw fs::filesystem_error("cannot copy a file onto itself", from, to,
                               std::make_error_code(std::errc::file_exists));
  }
  std::optional<std::string> bytes = platform::sys::readBack(from);
  if (!bytes) throw std::system_error(ENOENT, std::generic_category(), from);
  replaceFile(to, *bytes);
}

std::string jsonText(const Json& value) { return platform::dumpsPy(value, 2); }

// A record or info file of the folder, nullopt when there is none: read as the plain file it is,
// never through a link (a link in its place is refused, not taken for a missing file).
std::optional<Json> readJsonFile(const std::string& path) {
  const std::optional<std::string> text = platform::readRegularFile(path, platform::Links::refuse);
  if (!text) return std::nullopt;
  return platform::loadsPy(*text, path);
}

void makeFolder(const std::string& base) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(base, ec))) return;
  if (base.empty()) throw platform::ValueError("the account folder is not set");
  fs::create_directories(base);
}

}  // namespace

const std::string& ArmIO::OrvikPath() {
  static const std::string path = Common::get_data_path().string();
  return path;
}

void ArmIO::routeTablesToHcl(const std::string& region, const std::string& vpcId,
                             const orvik::RouteTables& routeTables) {
  std::ostringstream text;
  routeTables.toHcl(text);
  replaceFile(underBase("aws-" + region + "-" + vpcId + ".auto.tfvars"), text.str());
}

void ArmIO::routeTablesToDict(const std::string& region, const std::string& vpcId,
                              const orvik::RouteTables& routeTables) {
  replaceFile(underBase("aws-" + region + "-" + vpcId + ".auto.tfvars.json"),
              jsonText(routeTables.toDict()));
}

void ArmIO::storeTgwRouteInfo(const Json& tgwRtbInfo) {
  if (DryRun) return;
  replaceFile(TGW_ROUTE_INFO, jsonText(tgwRtbInfo));
}

Json ArmIO::readTgwRouteInfo() {
  return readJsonFile(TGW_ROUTE_INFO)
      .value_or(Json{{"static", Json::object()}, {"propagated", Json::object()}});
}

void ArmIO::checkTgwRouteInfo() {
  if (DryRun) return;
  std::error_code ec;
  if (!fs::exists(TGW_ROUTE_INFO, ec)) return;
  platform::log::getLogger("orvik.arm.io")
      .info(
          "Please remove or backup the last aws-tgw-route-info.json before re-running "
          "traffic_switch.");
  throw platform::sys::Exit{1};
}

void ArmIO::storeJsonInfo(const std::string& fname, const Json& info) {
  replaceFile(fname, jsonText(info));
}

Json ArmIO::readJsonInfo(const std::string& fname) {
  return readJsonFile(fname).value_or(Json::object());
}

void ArmIO::generateVpcTf(const Json& data) {
  const std::string text = substituted("vpc_id.tf", data);
  const std::string path = underBase("aws-" + platform::str(platform::item(data, "region")) + "-" +
                                     platform::str(platform::item(data, "vpc_id")) + ".tf");
  replaceFile(path, text);
  updateVariablesTf(platform::str(platform::item(data, "route_tables")));
}

void ArmIO::generateTfVars(const Json& data) {
  const std::string text = substituted("terraform.tfvars", data);
  replaceFile(underBase("terraform.tfvars"), text);
}

void ArmIO::updateVariablesTf(const std::string& name) {
  appendWhole(underBase("variables.tf"), "variable \"" + name + "\" {}\n");
}

void ArmIO::updateProvidersTf(const Json& data) {
  const std::string text = substituted("provider.template", data);
  appendWhole(underBase("providers.tf"), "\n" + text);
}

void ArmIO::setupAccountFolder(const std::string& folder) {
  base = folder;
  makeFolder(folder);
  for (const char* name : {"versions.tf", "main.tf", "variables.tf", "providers.tf"}) {
    copyWhole(templatePath(name), folder + "/" + name);
  }
}

void ArmIO::copyYaml(const std::string& folder, const std::string& yaml) {
  base = folder;
  makeFolder(folder);
  copyWhole("./" + yaml, folder + "/discovery.yaml");
}

void ArmIO::initSwitchTrafficTf(const std::string& folder) {
  if (DryRun) return;
  base = folder;
  for (const char* name :
       {"subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh"}) {
    replaceFile(underBase(name), "");
  }
}

void ArmIO::createSubnetAssociationTf(const Json& data) {
  if (DryRun) return;
  appendFile(underBase("subnet-associations.tf"),
             "\n\n" + substituted("subnet-associations.tf", data));
  appendFile(underBase("terraform_import.sh"), "\n" + substituted("terraform_import.sh", data));
}

void ArmIO::createMainRtbAssociationTf(const Json& data) {
  if (DryRun) return;
  appendFile(underBase("main-rtb-associations.tf"),
             "\n\n" + substituted("main-rtb-associations.tf", data));
}

}  // namespace orvik::arm
