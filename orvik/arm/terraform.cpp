/*
 * Writes the Terraform files and import scripts of an account folder and keeps the record from
 * which a traffic switch is reverted. Paths are built from two shared folders, `base` for the
 * account's files and `tmp` for the record, undo scripts and script copies, so a target-folder
 * setter has to run before the methods that use them. A switch records a file's coming size and
 * digest, then edits the file, then appends association blocks; a revert finds the file's entry in
 * that record and hands it to tfhead. Some methods check DryRun themselves, while the others write
 * whenever they are called.
 */
#include "orvik/arm/terraform.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "orvik/recordshape.h"
#include "orvik/tfhead.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace fs = std::filesystem;
using platform::Json;

namespace orvik::arm {

namespace {

platform::log::Logger& terraformLog() { return platform::log::getLogger("orvik.arm.terraform"); }

constexpr const char* kSubnetImport = "terraform-import-subnets.sh";
// Kept without ".sh", because undoName puts an optional tag between this stem and the suffix.
constexpr const char* kSubnetUndo = "terraform-undo-import-subnets";
constexpr const char* kAssocImport = "terraform-import-associations.sh";
constexpr const char* kAssocUndo = "terraform-undo-import-associations.sh";

// The link itself is looked at first, so a dangling link counts as existing. A lookup that fails
// counts as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

// Throws where there is no text to return, so a caller cannot mistake an unreadable file for an
// empty one and write that emptiness back.
std::string readWhole(const std::string& path) {
  std::optional<std::string> text = platform::readRegularFile(path);
  if (!text) {
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  return std::move(*text);
}

// Replaces (append false) or extends the file with the text, in one write.
void writeFile(const std::string& path, const std::string& text, bool append = false) {
  platform::writeRegularFile(path, text, append);
}

void removeIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A file that is already gone is a success here; any other failure throws, so callers can rely
  // on the path being free afterwards.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("cannot remove", path, ec);
  }
}

// A cloud name that becomes part of a file name: refused when it could leave the folder.
std::string pathPart(const Json& value, bool mayBeEmpty = false) {
  std::string text = platform::str(value);
  // Two dots are refused anywhere in the text, so "a..b" fails while "a.b" passes. An empty name
  // passes only when the caller allows it, as undoName does for its tag.
  if ((text.empty() && !mayBeEmpty) || text.find('/') != std::string::npos ||
      text.find("..") != std::string::npos || text.find('\0') != std::string::npos) {
    throw platform::ValueError("invalid name for a file of the account folder: " +
                               platform::repr(Json(text)));
  }
  return text;
}

const std::string& tmpDir() {
  // `tmp` is optional and empty until a target-folder setter has run; throwing here keeps a path
  // from being built on an unset folder.
  if (!Terraform::tmp) {
    throw std::runtime_error("the temporary folder of the Terraform writer is not set");
  }
  return *Terraform::tmp;
}

// The values sit under the single name "data", so a template reaches them as members of `data`.
// substituteFile differs: there the keys of the mapping are handed over directly.
std::string render(const std::string& file, const Json& data) {
  Json context = Json::object();
  context["data"] = data;
  return Terraform::loadTemplate(file).render(context);
}

std::string substituteFile(const std::string& file, const Json& mapping) {
  return platform::tmpl::substitute(platform::tmpl::readText(Terraform::OrvikPath() + "/" + file),
                                    mapping);
}

// No tag gives "terraform-undo-import-subnets.sh" and the tag "a" gives
// "terraform-undo-import-subnets-a.sh". An empty tag still adds its dash,
// "terraform-undo-import-subnets-.sh", so it names a different file from no tag at all.
std::string undoName(const std::optional<std::string>& tag) {
  return std::string(kSubnetUndo) + (tag ? "-" + pathPart(*tag, true) : "") + ".sh";
}

std::string revertPath() { return tmpDir() + "/revert.json"; }

const Json& sizeMap(const Json& revertInfo) { return platform::item(revertInfo, "vnetid-tf-size"); }

// Beside each size: the digest of the first <size> bytes of the file the switch left, the bytes
// of each association block it appended (recorded before it is appended), and the line end it
// wrote before them where the file ended inside a line.
constexpr const char* kHeads = "vnetid-tf-head";
constexpr const char* kBlocks = "vnetid-tf-blocks";
constexpr const char* kLineEnds = "vnetid-tf-line-end";
// The resource type of the blocks a switch appends, the same type createSubnetAssociationTf puts
// in its import address. Every call that undoes or compares a switched file passes this list, so a
// new kind of appended block has to be added here too.
const std::vector<std::string_view> kBlockTypes = {"azurerm_subnet_route_table_association"};

}  // namespace

// ---------------------------------------------------------------- frame

const std::string& Terraform::OrvikPath() {
  // Worked out on the first call and kept for the life of the process, so a data path changed
  // later has no effect here.
  static const std::string path = (basekit::Common::get_data_path() / "vnet_template").string();
  return path;
}

platform::tmpl::Template Terraform::loadTemplate(const std::string& file) {
  platform::tmpl::RenderOptions options;
  options.trimBlocks = true;
  options.lstripBlocks = true;
  return platform::tmpl::loadTemplate(OrvikPath() + "/../vnet_template", file, options);
}

// Sets the same two folders as setSwitchTrafficTargetFolder, but also creates the temporary one.
// After the other setter it may be missing, which is why the methods that store JSON create it
// themselves.
void Terraform::setDiscoveryTargetFolder() {
  setSwitchTrafficTargetFolder();
  if (!exists(*tmp)) fs::create_directories(*tmp);
}

void Terraform::setSwitchTrafficTargetFolder() {
  base = res::Globals::getAccountPath();
  tmp = res::Globals::getTmpPath();
}

void Terraform::copyYaml(const std::string& folder, const std::string& yaml) {
  if (!exists(folder)) fs::create_directories(folder);
  // A path that does not start with a slash is taken from the current working directory.
  const std::string source = !yaml.empty() && yaml[0] == '/' ? yaml : "./" + yaml;
  const std::string target = folder + "/discovery.yaml";
  std::error_code ec;
  // Refuses to copy a file onto itself, also when the two paths differ but lead to the same file
  // through a link. When the target does not exist yet the comparison yields false and the copy
  // goes ahead.
  if (fs::equivalent(source, target, ec)) {
    throw fs::filesystem_error("source and destination are the same file", source, target,
                               std::make_error_code(std::errc::file_exists));
  }
  writeFile(target, readWhole(source));
}

// ---------------------------------------------------------------- VNet files

void Terraform::generateVnetTf(const Json& data) {
  const std::string text = render("vnet_id.tf", data);
  const std::string name = pathPart(platform::item(data, "vnet_name"));
  // Replaces the whole VNet file, so this belongs before subnetsToHcl and generateVnetResourceTf,
  // which append to the same <name>.tf; whatever they had added earlier is lost here.
  writeFile(base + "/" + name + ".tf", text + "\n\n");
}

// Builds the resource block completely in memory and appends it in one write at the end. The kind
// checks on the tags and DNS servers come before that, so a VNet they reject leaves its file as it
// was.
void Terraform::generateVnetResourceTf(const Json& data) {
  const std::string name = pathPart(platform::item(data, "vnet_name"));
  const std::string region = platform::str(platform::item(data, "region"));
  const std::string group = platform::str(platform::item(data, "resource_group"));
  const std::string cidr = platform::str(platform::item(data, "vnet_cidr"));
  const Json& tags = platform::item(data, "tags");
  const Json& dns = platform::item(data, "dns_servers");
  const std::string provider = platform::str(platform::item(data, "provider"));
  if (!tags.is_object())
    throw platform::TypeError("tags must be a map, not " + platform::kindName(tags));
  if (!dns.is_array()) {
    throw platform::TypeError("dns_servers must be a list, not " + platform::kindName(dns));
  }
  // Pads the key to 20 characters so the equals signs line up: "name" has 4 and gets 16 spaces.
  // The length test keeps the unsigned subtraction from wrapping round on a key longer than 20.
  auto attribute = [](const std::string& key, const std::string& value) {
    return "  " + key + std::string(key.size() < 20 ? 20 - key.size() : 0, ' ') + "= " + value +
           "\n";
  };
  std::string text =
      "resource \"azurerm_virtual_network\" " + hclString(terraformLabel(name)) + " {\n";
  text += attribute("location", hclString(region));
  text += attribute("name", hclString(name));
  text += attribute("resource_group_name", hclString(group));
  // The address space goes in unquoted, unlike the values around it, so `vnet_cidr` must already
  // be an HCL expression, such as a bracketed list of quoted ranges.
  text += attribute("address_space", cidr);
  // Without servers the attribute is left out altogether instead of being written as an empty
  // list.
  if (!dns.empty()) {
    std::string servers;
    for (const auto& server : dns)
      servers += (servers.empty() ? "" : ",") + hclString(platform::str(server));
    text += attribute("dns_servers", "[" + servers + "]");
  }
  if (tags.empty()) {
    text += attribute("tags", "{}");
  } else {
    text += attribute("tags", "{");
    for (const auto& [key, value] : tags.items()) {
      text += "    " + hclString(key) + " = " + hclString(platform::str(value)) + "\n";
    }
    text += "  }\n";
  }
  // Makes Terraform leave tag differences out of its plans, so tags changed outside Terraform are
  // not set back to the ones written above.
  text += "  lifecycle {\n    ignore_changes = [tags]\n  }\n";
  text += attribute("provider", "azurerm." + provider);
  text += "}\n\n";
  writeFile(base + "/" + name + ".tf", text, true);
}

void Terraform::subnetsToHcl(const std::string& vnetName, const SubnetWriter& subnets) {
  const std::string path = base + "/" + pathPart(vnetName) + ".tf";
  // The subnets are rendered into memory first, so an exception on the way leaves the VNet file
  // without half a block.
  std::ostringstream text;
  subnets.toHcl(text);
  writeFile(path, text.str(), true);
}

void Terraform::routeTablesToHcl(const std::string& vnetName, const RouteTables& routeTables) {
  // With no route tables nothing is written, and a values file from an earlier run stays as it is.
  if (routeTables.getRouteTableCount() == 0) return;
  const std::string path = base + "/" + pathPart(vnetName) + ".auto.tfvars";
  std::ostringstream text;
  routeTables.toHcl(text);
  writeFile(path, text.str());
}

void Terraform::routeTablesToDict(const std::string& region, const std::string& vpcId,
                                  const RouteTables& routeTables) {
  // Region "r1" and VPC "v1" give "aws-r1-v1.auto.tfvars.json"; Terraform loads files with that
  // ending without being told to. Both parts are checked on their own, so neither can bring in a
  // slash.
  const std::string path =
      base + "/aws-" + pathPart(region) + "-" + pathPart(vpcId) + ".auto.tfvars.json";
  platform::sys::atomicWrite(path, platform::dumpsPy(routeTables.toDict(), 2));
}

// ---------------------------------------------------------------- account root files

const std::vector<std::string>& Terraform::accountFileNames() {
  // Holds both names of the values file, though generateTfVars leaves just one of the two in
  // place.
  static const std::vector<std::string> names = {
      "variables.tf",          "main.tf",        "providers.tf", "versions.tf", "terraform.tfvars",
      "terraform.auto.tfvars", "discovery.yaml", kSubnetImport,  kAssocImport};
  return names;
}

void Terraform::initAccountFolder(const Json& YAML) {
  // Replaces variables.tf, dropping any line updateVariablesTf appended before, so those calls
  // have to come after this one.
  writeFile(base + "/variables.tf", render("variables.tf", YAML) + "\n");
  // When main.tf is not asked for, an existing one is neither rewritten nor removed.
  if (!platform::truthy(platform::item(YAML, "isMainTfRequired"))) return;
  writeFile(base + "/main.tf", render("main.tf", YAML));
}

bool Terraform::isAllCommonFilesExist(const std::string& folder, bool isMainTfRequired,
                                      const Json& tfCloud) {
  // Asking the question also moves the shared `base` to this folder, whatever the answer, so later
  // writes go there. `tmp` is not changed with it.
  base = folder;
  if (isMainTfRequired && !exists(folder + "/main.tf")) return false;
  // The same choice as in generateTfVars: a null Terraform Cloud setting means terraform.tfvars,
  // any other value means terraform.auto.tfvars.
  const char* values = tfCloud.is_null() ? "terraform.tfvars" : "terraform.auto.tfvars";
  for (const char* name : {"variables.tf", "versions.tf", "providers.tf", values}) {
    if (!exists(folder + "/" + name)) return false;
  }
  return true;
}

void Terraform::generateProviderTf(const Json& YAML) {
  writeFile(base + "/providers.tf", render("providers.tf", YAML) + "\n");
}

void Terraform::generateVersionTf(const Json& data) {
  writeFile(base + "/versions.tf", render("versions.tf", data));
}

void Terraform::updateVariablesTf(const std::string& name) {
  // Appends without looking for an existing declaration. Terraform refuses a variable declared
  // twice, so each name may be passed once after the file was last replaced.
  writeFile(base + "/variables.tf", "variable " + hclString(name) + " {}\n", true);
}

void Terraform::generateTfVars(const Json& data) {
  if (DryRun) return;
  // Rendering comes before the removal below, so a template that fails leaves the old values file
  // in place.
  const std::string text = render("terraform.tfvars", data);
  const bool local = platform::item(data, "tf_cloud").is_null();
  // The other values file has to go: Terraform loads both names, and terraform.auto.tfvars
  // overrides terraform.tfvars, so a leftover could win over or add to the values written here.
  removeIfPresent(base + (local ? "/terraform.auto.tfvars" : "/terraform.tfvars"));
  writeFile(base + (local ? "/terraform.tfvars" : "/terraform.auto.tfvars"), text);
}

void Terraform::generateOnboardAccountTf(bool isGenerate) {
  Json mapping = Json::object();
  mapping["count"] = isGenerate ? 1 : 0;
  const std::string text = substituteFile("main.tf", mapping);
  // This is the same main.tf that initAccountFolder can write, and each replaces the file, so the
  // later call decides what it holds.
  writeFile(base + "/main.tf", text);
}

// ---------------------------------------------------------------- spoke module folder

void Terraform::generateModuleFolder(const std::string& folder, const Json& data) {
  // The module name must be a single path part, which keeps the module folder directly below
  // `folder`.
  const std::string module = folder + "/" + pathPart(platform::item(data, "module_name"));
  if (!exists(module)) fs::create_directories(module);
  writeFile(module + "/main.tf", render("module_arm_brownfield_spoke_vnet/main.tf", data) + "\n");
  writeFile(module + "/variables.tf",
            render("module_arm_brownfield_spoke_vnet/variables.tf", data) + "\n");
}

void Terraform::generateModuleVersionsTf(const std::string& folder, const Json& data) {
  // Creates no folder, unlike generateModuleFolder, so it counts on the module folder being there
  // already.
  const std::string module = folder + "/" + pathPart(platform::item(data, "module_name"));
  const std::string text = substituteFile("module_arm_brownfield_spoke_vnet/versions.tf", data);
  writeFile(module + "/versions.tf", text);
}

// ---------------------------------------------------------------- subnet scripts

void Terraform::subnetsToTfImport(const Json& vnet, const SubnetWriter& subnets) {
  std::ostringstream text;
  // The VNet's own import line comes first and the subnets' lines follow, collected so that they
  // reach the script together.
  text << "terraform import "
       << shellQuote("azurerm_virtual_network." +
                     terraformLabel(platform::str(platform::item(vnet, "name"))))
       << " " << shellQuote(platform::str(platform::item(vnet, "id"))) << "\n";
  subnets.toTfImport(text);
  // SubnetScriptOwn holds what takeSubnetScript last decided about the account folder's script, so
  // that decision has to be made before lines are added.
  recordfolder::appendAccountScript(base + "/" + kSubnetImport, tmpDir() + "/" + kSubnetImport,
                                    text.str(), SubnetScriptOwn);
}

void Terraform::undoSubnetsToTfImport(const Json& vnet, const SubnetWriter& subnets,
                                      const std::optional<std::string>& tag) {
  const std::string script = tmpDir() + "/" + undoName(tag);
  std::ostringstream text;
  // `terraform state rm` makes Terraform forget the resource without destroying it in Azure, which
  // is what undoing an import needs.
  text << "terraform state rm "
       << shellQuote("azurerm_virtual_network." +
                     terraformLabel(platform::str(platform::item(vnet, "name"))))
       << "\n";
  subnets.toUndoTfimport(text);
  // Appends, so several VNets can share one undo script. Lines of an earlier run stay in it until
  // deleteUndoSubnetsTfImport is called with the same tag.
  writeFile(script, text.str(), true);
}

// Another file's script stays; the copy of this run's lines then starts afresh instead.
void Terraform::deleteTfImport() {
  removeIfPresent((SubnetScriptOwn ? base : tmpDir()) + "/" + kSubnetImport);
  // The note of who wrote the script goes together with the script; when only the temporary copy
  // was removed, the note still describes a script that stands.
  if (SubnetScriptOwn) orvik::recordfolder::forgetScriptWriter(base + "/" + kSubnetImport);
}

namespace {
// Decides whether the account folder's script belongs to this run and leaves the answer in the
// caller's flag, which the later append and delete calls read. A script of another writer is
// logged as a warning, not an error. `tmp` is used without a check, so a target-folder setter must
// have run.
bool takeScript(const std::string& name, bool& own) {
  own =
      recordfolder::accountScriptIsOwn(Terraform::base + "/" + name, *Terraform::tmp + "/" + name);
  if (!own) {
    terraformLog().warning(recordfolder::foreignScriptNote(Terraform::base + "/" + name,
                                                           *Terraform::tmp + "/" + name));
  }
  return own;
}
}  // namespace

bool Terraform::takeSubnetScript() { return takeScript(kSubnetImport, SubnetScriptOwn); }
bool Terraform::takeAssocScript() { return takeScript(kAssocImport, AssocScriptOwn); }

void Terraform::deleteUndoSubnetsTfImport(const std::optional<std::string>& tag) {
  removeIfPresent(tmpDir() + "/" + undoName(tag));
}

// ---------------------------------------------------------------- revert record and JSON files

Json Terraform::defaultRevertInfo() {
  // The size map has to be present even when empty, since storeFileSize and switchOnRecorded look
  // it up before adding to it. A record holding just these empty maps counts as having nothing to
  // put back.
  Json record = Json::object();
  for (const char* key : {"vnetid-tf-size", "gw_adv_cidr", "peering_prop", "vhc_list"}) {
    record[key] = Json::object();
  }
  return record;
}

void Terraform::checkRevertInfo(const Json& revertInfo) {
  namespace rs = orvik::recordshape;
  // A record that names no VNet is taken as finished and removed: right only for one that
  // holds nothing else to put back either (the default record).
  bool holdsChanges = false;
  // Any of these sections that is not an empty object makes "vnets" required. The default record
  // has only empty ones and passes without it, while a record holding one lock under "vnet_lock"
  // but no "vnets" is refused. A section of the wrong kind, such as a list, counts as holding
  // changes as well.
  for (const char* key :
       {"vnetid-tf-size", "subnet_assoc", "rtb_prop", "peering_prop", "vhc_list", "vnet_lock"}) {
    if (revertInfo.is_object() && revertInfo.contains(key))
      holdsChanges |= !(revertInfo[key].is_object() && revertInfo[key].empty());
  }
  // Each section but the sizes is by VNet id. The sections a VNet's switch adds as it goes
  // (subnets, propagation, lock) are missing from a record whose switch stopped before them.
  const rs::Shape propagation = rs::mapWith({{"resource_group", rs::text()},
                                             {"route_table_name", rs::text()},
                                             {"disable_bgp_route_propagation", rs::boolean()}});
  const rs::Shape peering =
      rs::mapWith({{"localRgName", rs::text()},
                   {"localVnetName", rs::text()},
                   {"localPeeringName", rs::text()},
                   {"localPeering", rs::mapWith({{"use_remote_gateways", rs::boolean()}})}});
  const rs::Shape connection = rs::mapWith({{"id", rs::text()}, {"name", rs::text()}});
  const rs::Shape one = rs::mapWith({{"name", rs::text()}, {"properties", rs::mapWith({}), false}});
  // One lock alone (as earlier versions recorded it), or a list of the locks lifted.
  const rs::Shape lock = [one, list = rs::listOf(one)](const Json& value, const std::string& at) {
    if (value.is_array())
      list(value, at);
    else
      one(value, at);
  };
  // A trailing false marks a section that may be missing. The sizes, peerings and hub connections
  // carry none and are therefore required, which fits defaultRevertInfo, where they are always
  // created.
  rs::check(revertInfo, revertPath(), "switch",
            {{"vnets", rs::mapOf(rs::text()), holdsChanges},
             {"vnetid-tf-size", rs::mapOf(rs::count())},
             {"vnetid-tf-head", rs::mapOf(rs::text()), false},
             // An entry of another kind holds back its own file only (tfhead::unswitch).
             {kBlocks, rs::mapOf(rs::anyKind()), false},
             {kLineEnds, rs::mapOf(rs::lineEnd()), false},
             {"subnet_assoc", rs::mapOf(rs::mapOf(rs::textOrNull())), false},
             {"rtb_prop", rs::mapOf(rs::listOf(propagation)), false},
             {"peering_prop", rs::mapOf(rs::listOf(peering))},
             {"vhc_list", rs::mapOf(rs::listOf(connection))},
             {"vnet_lock", rs::mapOf(lock), false},
             {"reverting", rs::mapOf(rs::boolean()), false}});
}

void Terraform::storeRevertInfo(const Json& stInfo) {
  // A run that changes nothing of the record writes nothing to it.
  if (DryRun || orvik::recordfolder::holdsAlready(revertPath(), stInfo)) return;
  // setSwitchTrafficTargetFolder only names the folder, so the first record of a switch may find
  // it missing.
  if (!exists(tmpDir())) fs::create_directories(tmpDir());
  const std::string body = platform::dumpsPy(stInfo, 2);
  DualCloudBase::detailLines(terraformLog(), platform::log::linesOf("- revert.json\n" + body));
  // The new record replaces the old one in a single step, so an interrupted write leaves the
  // previous record readable for a revert.
  platform::sys::atomicWrite(revertPath(), body);
}

// A missing record and one that does not parse both come back as the default record; the second is
// also logged as an alert. A caller that must tell a fresh start from an existing file asks
// isRevertInfoExist, which looks at the path and not at the content.
Json Terraform::readRevertInfo() {
  const std::optional<std::string> content =
      platform::readRegularFile(revertPath(), platform::Links::refuse);
  if (content) {
    try {
      return platform::loadsPy(*content);
    } catch (const std::exception& e) {
      terraformLog().error("**Alert** incorrect revert.json format - " +
                           tfhead::inMessage(e.what()));
    }
  }
  return defaultRevertInfo();
}

void Terraform::deleteRevertInfo() {
  const std::string path = revertPath();
  terraformLog().info("- Remove " + orvik::recordfolder::shown(path));
  if (DryRun) return;
  // Stricter than removeIfPresent: a record that is not there is an error here, because a caller
  // finishing a revert expects to have one. A dry run has already returned after the log line.
  if (!fs::remove(path)) {
    throw fs::filesystem_error("cannot remove", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

bool Terraform::isRevertInfoExist() { return exists(revertPath()); }

// Does not look at DryRun, so that decision lies with the caller. The name is joined to the folder
// unchecked and has to be a plain file name.
void Terraform::storeJsonInfo(const std::string& fname, const Json& info) {
  if (!exists(tmpDir())) fs::create_directories(tmpDir());
  const std::string body = platform::dumpsPy(info, 2);
  platform::sys::atomicWrite(tmpDir() + "/" + fname, body);
}

Json Terraform::readJsonInfo(const std::string& fname) {
  const std::string path = tmpDir() + "/" + fname;
  const std::optional<std::string> text = platform::readRegularFile(path, platform::Links::refuse);
  if (!text) return Json::object();
  // Text that does not parse throws to the caller, with the path passed along to the parser,
  // whereas a missing file gave an empty object above. readRevertInfo handles the first case
  // differently and falls back to a default.
  return platform::loadsPy(*text, path);
}

// ---------------------------------------------------------------- switch-traffic edits

void Terraform::updateSwitchTraffic(const Json& data) {
  const std::string name = pathPart(platform::item(data, "vnet_name"));
  const std::string path = base + "/" + name + ".tf";
  const bool on = platform::truthy(platform::item(data, "switch_traffic"));
  terraformLog().info(std::string("- Set switch_traffic to ") + (on ? "true" : "false") + " in " +
                      orvik::recordfolder::shown(path));
  // The return comes after the log line, so a dry run still tells which file would be changed and
  // how.
  if (DryRun) return;
  // A new file beside the old one, renamed over it: an interrupted edit never leaves a cut
  // file, and no fixed temporary name can be planted as a link.
  platform::sys::atomicWrite(path, withSwitchTraffic(readWhole(path), on));
}

// Notes the file's current size in the record held in memory; nothing reaches the disk until the
// caller passes the record to storeRevertInfo. A file that does not exist yet is recorded as 0
// and, outside a dry run, created empty.
void Terraform::storeFileSize(const std::string& filename, Json& revertInfo) {
  const std::string path = base + "/" + filename;
  std::uintmax_t size = 0;
  if (exists(path)) {
    size = fs::file_size(path);
  } else if (!DryRun) {
    writeFile(path, "", true);  // recorded as 0: the revert removes it
  }
  Json& sizes = platform::item(revertInfo, "vnetid-tf-size");
  // The key is the full path, which fileKey later looks for first. A second call for the same file
  // replaces the earlier size.
  sizes[path] = size;
  terraformLog().info("- Store " + orvik::recordfolder::shown(path) + " size " +
                      std::to_string(size) + " in revert info");
}

// Switches a VNet file on in a fixed order: work out the new text, store the record, then write
// the file. A stop between the last two steps leaves a record of an edit that was not made, not an
// edit without a record. In a dry run the caller's record still changes in memory, but neither
// file is written.
void Terraform::switchOnRecorded(const std::string& vnetName, Json& revertInfo) {
  const std::string path = base + "/" + pathPart(Json(vnetName)) + ".tf";
  Json& sizes = platform::item(revertInfo, "vnetid-tf-size");
  // What the file will hold once switched is known before it is written: its size and the
  // digest of those bytes (the head a revert keeps) are recorded first.
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  const std::string switched = withSwitchTraffic(*content, true);
  // The size is that of the text after the edit, since the revert measures the switched file. If
  // the edit turns "false" into "true", for instance, a file of 500 bytes is recorded as 499.
  sizes[path] = switched.size();
  if (!revertInfo.contains(kHeads) || !revertInfo[kHeads].is_object())
    revertInfo[kHeads] = Json::object();
  revertInfo[kHeads][path] = orvik::tfhead::digestOf(switched);
  // Present, if empty, where this version switched: the blocks are then known exactly.
  if (!revertInfo.contains(kBlocks) || !revertInfo[kBlocks].is_object())
    revertInfo[kBlocks] = Json::object();
  // Starts an empty list even where an earlier switch left one, because those blocks do not
  // describe the file as it is about to be written.
  revertInfo[kBlocks][path] = Json::array();
  // A line end recorded by an earlier switch belonged to that switch's blocks, so it is dropped
  // together with them.
  if (revertInfo.contains(kLineEnds) && revertInfo[kLineEnds].is_object())
    revertInfo[kLineEnds].erase(path);
  terraformLog().info("- Store " + orvik::recordfolder::shown(path) + " size " +
                      std::to_string(switched.size()) + " in revert info");
  storeRevertInfo(revertInfo);
  terraformLog().info("- Set switch_traffic to true in " + orvik::recordfolder::shown(path));
  if (!DryRun) platform::sys::atomicWrite(path, switched);
}

// With a base of "/a/sub1", the key "/old/x/../sub1/v1.tf" is read as "/old/sub1/v1.tf" and
// accepted, while "/old/sub2/v1.tf" is not. The base goes through the same normalising, so a slash
// at its end makes no difference.
bool Terraform::isVnetFileKey(const std::string& key) {
  if (key.find('\0') != std::string::npos) return false;
  // <a subscription folder of this one's name>/<name>.tf, read as the path leads ("." and ".."
  // taken as they go), wherever that folder lies.
  const fs::path file = fs::path(key).lexically_normal();
  const std::string name = file.filename().string();
  // The length test rules out a file called just ".tf", which has no VNet name in front of its
  // ending.
  return name.size() > 3 && name.ends_with(".tf") &&
         file.parent_path().filename() ==
             fs::path(base + "/" + name).lexically_normal().parent_path().filename();
}

std::optional<std::string> Terraform::fileKey(const Json& revertInfo, const std::string& fileName,
                                              const std::string& map) {
  const Json& entries = revertInfo.is_object() ? revertInfo.value(map, Json()) : Json();
  if (!entries.is_object()) return std::nullopt;
  const std::string path = base + "/" + fileName;
  // The exact path wins over a match by name, so an entry for this very file is preferred to one
  // from another place.
  if (entries.contains(path)) return path;
  // Finds the entry of a folder that was moved after the switch: with a base of "/new/sub1", the
  // file "v1.tf" matches the recorded key "/old/sub1/v1.tf". The first match is taken. A key
  // without a slash is compared whole, since npos + 1 is 0, but then fails the folder check.
  for (const auto& [key, entry] : entries.items())
    if (key.substr(key.rfind('/') + 1) == fileName && isVnetFileKey(key)) return key;
  return std::nullopt;
}

// Takes one of two ways. A file with a usable entry in the record is handed to tfhead with its
// size, digest, blocks and line end. Without one, at most the switch_traffic value is put back,
// and only after the check for unrecorded subnet moves has passed; if it does not, the file is
// left alone and the result is false.
bool Terraform::revertFile(const std::string& filename, const Json& revertInfo,
                           const std::string& again, const orvik::tfhead::SwitchMove& unrecorded) {
  const std::string path = base + "/" + filename;
  const std::optional<std::string> key = fileKey(revertInfo, filename);
  const std::optional<orvik::tfhead::Switched> switched =
      key ? orvik::tfhead::recorded(sizeMap(revertInfo), revertInfo.value(kHeads, Json()),
                                    revertInfo.value(kBlocks, Json()),
                                    revertInfo.value(kLineEnds, Json()), *key)
          : std::nullopt;
  if (switched)
    return orvik::tfhead::revertFile(terraformLog(), path, *switched, kBlockTypes, DryRun, again,
                                     unrecorded);
  if (!orvik::tfhead::noUnrecordedMoves(terraformLog(), path, kBlockTypes, unrecorded, again))
    return false;
  terraformLog().warning("  **Alert** no size of " + orvik::recordfolder::shown(path) +
                         " in revert info: only its switch_traffic is set to false");
  const std::optional<std::string> content = platform::readRegularFile(path);
  // A file that cannot be read or is already off needs no edit and still counts as reverted. The
  // name passed on loses its last three characters, "v1.tf" becoming "v1", because
  // updateSwitchTraffic adds the ending itself.
  if (content && *content != withSwitchTraffic(*content, false))
    updateSwitchTraffic(
        {{"vnet_name", filename.substr(0, filename.size() - 3)}, {"switch_traffic", false}});
  return true;
}

// True when the record lists at least one appended block for the VNet's file and the file's
// switch_traffic is still on. Anything that cannot be established, including a bad name or an
// unreadable file, gives false, so false alone does not prove that the switch was undone.
bool Terraform::switchStands(const std::string& vnetName, const Json& revertInfo) {
  try {
    const std::string name = pathPart(Json(vnetName)) + ".tf";
    const std::string path = base + "/" + name;
    const std::optional<std::string> key = fileKey(revertInfo, name);
    if (!key) return false;
    // A switch that moved no subnet (a VNet without one, a switch stopped before its first
    // move) leaves its subnets nothing to tell.
    const Json& blocks = revertInfo.value(kBlocks, Json());
    if (!blocks.is_object() || !blocks.contains(*key) || !blocks.at(*key).is_array() ||
        blocks.at(*key).empty())
      return false;
    const std::optional<std::string> content =
        platform::readRegularFile(path, platform::Links::refuse);
    // Setting the value to false is used as the test: if that changes the text, the value was not
    // false before.
    return content && *content != withSwitchTraffic(*content, false);
  } catch (const std::exception&) {
    return false;
  }
}

// True when the file shows that its recorded switch has been undone. This is not the opposite of
// switchStands: both are false when the file cannot be read or the record has no entry for it.
bool Terraform::switchTakenOut(const std::string& vnetName, const Json& revertInfo) {
  try {
    const std::string name = pathPart(Json(vnetName)) + ".tf";
    const std::optional<std::string> content =
        platform::readRegularFile(base + "/" + name, platform::Links::refuse);
    if (!content || *content != withSwitchTraffic(*content, false)) return false;
    // The record's entry for a file of that name, wherever the record's folder was then.
    const std::optional<std::string> key = fileKey(revertInfo, name);
    const std::optional<orvik::tfhead::Switched> switched =
        key ? orvik::tfhead::recorded(sizeMap(revertInfo), revertInfo.value(kHeads, Json()),
                                      revertInfo.value(kBlocks, Json()),
                                      revertInfo.value(kLineEnds, Json()), *key)
            : std::nullopt;
    if (!switched) return false;
    const orvik::tfhead::Unswitched out = orvik::tfhead::unswitch(*content, *switched, kBlockTypes);
    // Undoing the switch once more must give back the same text. If tfhead would still cut
    // something, an appended block for example, the switch is not fully out; no text at all means
    // it could not tell.
    return out.text && *out.text == *content;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------- subnet association files

void Terraform::deleteSubnetAssociationTf() {
  // When the account folder's script belongs to another writer it stays, and so does the note of
  // who wrote it. takeAssocScript sets the flag and so has to run first.
  if (DryRun || !AssocScriptOwn) return;
  removeIfPresent(base + "/" + kAssocImport);
  orvik::recordfolder::forgetScriptWriter(base + "/" + kAssocImport);
}

void Terraform::deleteUndoSubnetAssociationTf() {
  if (DryRun) return;
  removeIfPresent(tmpDir() + "/" + kAssocUndo);
}

void Terraform::deleteTmpSubnetAssociationTf() {
  if (DryRun) return;
  // Only this run's copy in the temporary folder is removed, so ownership of the account folder's
  // script plays no part here.
  removeIfPresent(tmpDir() + "/" + kAssocImport);
}

// ---------------------------------------------------------------- leftovers

void Terraform::removeStaleTemporaries(const std::string& filename) {
  if (DryRun) return;
  // An empty name means the files in the temporary folder, the revert record and the copy of the
  // association script; otherwise it is one file of the account folder. What gets removed are
  // temporaries left beside these paths, not the files themselves.
  const std::vector<std::string> owned =
      filename.empty() ? std::vector<std::string>{revertPath(), tmpDir() + "/" + kAssocImport}
                       : std::vector<std::string>{base + "/" + pathPart(Json(filename))};
  for (const auto& path : owned) {
    for (const auto& stale : platform::sys::removeStaleTemporaries(path))
      terraformLog().info("- Remove stale " + orvik::recordfolder::shown(stale));
  }
}

// Makes three additions for one subnet: the association block in the VNet file, the import command
// for it, and the command that undoes the import. The shared flag and the RecordBlock hook must be
// set up beforehand if ownership and recording are to be respected.
void Terraform::createSubnetAssociationTf(const Json& data) {
  if (DryRun) return;
  const std::string block = substituteFile("subnet-associations.tf", data);
  const std::string name = pathPart(platform::item(data, "vnet_name"));
  const std::string path = base + "/" + name + ".tf";
  orvik::tfhead::appendBlock(path, block + "\n", [&](std::string_view lineEnd) {
    // The hook gets exactly the text that is appended, final newline included, along with the line
    // end put before it. A revert recognises blocks by these bytes, so both places must keep
    // building the same string.
    if (RecordBlock) RecordBlock(path, std::string(lineEnd), block + "\n");
  });
  // The script's words are shell-quoted here, whole: an id holding a quote stays one word.
  Json words = data;
  words["import_address"] = shellQuote("azurerm_subnet_route_table_association." +
                                       platform::str(platform::item(data, "rname")));
  words["import_id"] = shellQuote(platform::str(platform::item(data, "subnet_id")));
  // Uses the copy with the quoted words, while the block above was filled from the plain data,
  // where shell quotes would not belong.
  const std::string importText = substituteFile("terraform-import-associations.sh", words);
  recordfolder::appendAccountScript(base + "/" + kAssocImport, tmpDir() + "/" + kAssocImport,
                                    importText + "\n", AssocScriptOwn);
  const std::string rname = platform::str(platform::item(data, "rname"));
  // Added to the temporary folder only, one line for each association: the rname "r1" yields a
  // command for azurerm_subnet_route_table_association.r1. deleteUndoSubnetAssociationTf clears
  // the script for a new start.
  writeFile(
      tmpDir() + "/" + kAssocUndo,
      "terraform state rm " + shellQuote("azurerm_subnet_route_table_association." + rname) + "\n",
      true);
}

void Terraform::createMainRtbAssociationTf(const Json& data) {
  if (DryRun) return;
  const std::string text = substituteFile("main-rtb-associations.tf", data);
  const std::string vpcId = pathPart(platform::item(data, "vpc_id"));
  const std::string region = pathPart(platform::item(data, "region"));
  // Appends to the VPC's file, so a repeated call for the same VPC adds its text again instead of
  // replacing it. Both name parts have been checked before anything is written.
  writeFile(base + "/aws-" + region + "-" + vpcId + ".tf", text + "\n", true);
}

}  // namespace orvik::arm
