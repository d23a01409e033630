#include "orvik/terraform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "orvik/cutoverkit.h"
#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "orvik/recordshape.h"
#include "orvik/res/Globals.h"
#include "orvik/tfhead.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace fs = std::filesystem;
using platform::Json;

namespace orvik {
namespace {

platform::log::Logger& terraformLog() { return platform::log::getLogger("orvik.terraform"); }

constexpr const char* kImportScript = "terraform-import-associations.sh";
constexpr const char* kUndoScript = "terraform-undo-import-associations.sh";

std::string readWhole(const std::string& path) {
  std::optional<std::string> text = platform::readRegularFile(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  return std::move(*text);
}

void appendText(const std::string& path, const std::string& text) {
  platform::writeRegularFile(path, text, true);
}

std::string text(const Json& data, const char* key) { return platform::str(platform::item(data, key)); }

// The folders must have been taken over first: an empty one would put files at the root.
const std::string& acct() {
  if (Terraform::accountPath().empty()) {
    throw std::runtime_error("Terraform.setupAccountPath was not called");
  }
  return Terraform::accountPath();
}
const std::string& tmpDir() {
  if (Terraform::accountPath().empty() || Terraform::tmpPath().empty()) {
    throw std::runtime_error("Terraform.setupAccountPath was not called");
  }
  return Terraform::tmpPath();
}

// <acct>/aws-<region>-<vpc>.tf; a region or id that would leave the folder is refused.
std::string vpcFile(const Json& data) {
  std::string region = text(data, "region"), vpcId = text(data, "vpc_id");
  for (const std::string& part : {region, vpcId}) {
    if (part.find('/') != std::string::npos || part.find('\0') != std::string::npos ||
        part.find("..") != std::string::npos) {
      throw platform::ValueError("invalid name for a Terraform file: " + platform::repr(part));
    }
  }
  return acct() + "/" + Terraform::vpcFileName(region, vpcId);
}

std::string revertPath() { return tmpDir() + "/revert.json"; }

// What a switch appends to a VPC's file: each block's bytes, recorded under kBlocks first, and
// the line end it writes before them where the file ends inside a line, under kLineEnds.
constexpr const char* kBlocks = "vpcid-tf-blocks";
constexpr const char* kLineEnds = "vpcid-tf-line-end";
const std::vector<std::string_view> kBlockTypes = {"aws_route_table_association",
                                                   "aws_main_route_table_association"};

// Appends a block to the VPC's file on lines of its own, recorded first (RecordBlock) so that a
// revert takes out these very bytes.
void appendBlock(const std::string& path, const std::string& text) {
  const std::string fname = path.substr(acct().size() + 1);
  tfhead::appendBlock(path, text, [&](std::string_view lineEnd) {
    if (Terraform::RecordBlock) Terraform::RecordBlock(fname, std::string(lineEnd), text);
  });
}

}  // namespace

std::string Terraform::terraformTemplateExist(const std::string&) { return "combined"; }

void Terraform::setupAccountPath() {
  base = res::Globals::getAccountPath();
  tmp = res::Globals::getTmpPath();
}

// ---------------------------------------------------------------- revert record

Json Terraform::defaultRevertInfo() {
  Json r = Json::object();
  for (const char* k :
       {"vpcid-tf-size", "vpcid-tf-head", kBlocks, "static", "propagated", "gw_adv_cidr"}) {
    r[k] = Json::object();
  }
  return r;
}

void Terraform::checkRevertInfo(const Json& revertInfo) {
  namespace rs = recordshape;
  const rs::Shape cidrs = rs::listOf(rs::text());
  // A propagation as EC2 reported it; a record without the attachment it was read from has
  // the revert take every attachment of the VPC.
  const rs::Shape propagation = rs::mapWith({{"TransitGatewayRouteTableId", rs::text()},
                                             {"State", rs::text()},
                                             {"TransitGatewayAttachmentId", rs::text(), false}});
  rs::check(revertInfo, revertPath(), "switch",
            {{"vpcid-tf-size", rs::mapOf(rs::count())},
             {"static", rs::mapOf(cidrs)},
             {"propagated", rs::mapOf(rs::listOf(propagation))},
             {"gw_adv_cidr", rs::mapOf(cidrs)},
             // Only once a forward run turned SNAT on, and absent from the oldest records.
             {"snat", rs::mapOf(rs::text()), false},
             // Absent from records of earlier versions.
             {"vpcid-tf-head", rs::mapOf(rs::text()), false},
             // Absent from records of earlier versions: per gateway, the advertised cidrs the
             // switch set, and the SNAT mode it found on before it applied custom policies.
             {"gw_adv_cidr_set", rs::mapOf(cidrs), false},
             {"snat_found", rs::mapOf(rs::text()), false},
             // Absent from records of earlier versions: per gateway, what the switch found on
             // each spoke it applied custom policies on.
             {"snat_spokes", rs::mapOf(rs::mapOf(rs::text())), false},
             // Absent from records of earlier versions: each block a switch appended. An entry
             // of another kind holds back its own file only (tfhead::unswitch), never the
             // rest of the record.
             {kBlocks, rs::mapOf(rs::anyKind()), false},
             // Only where a switch of this version wrote a line end before its blocks.
             {kLineEnds, rs::mapOf(rs::lineEnd()), false},
             // Absent from records of earlier versions: the moves a forward made, per VPC, and
             // the associations they made (toolstart::kMovedSection).
             {"moved", rs::mapOf(rs::mapOf(rs::text())), false},
             // Absent from records of earlier versions: per VPC, the routes toward its peerings
             // as the switch found them (PairKit::SWITCH_SECTION); only tools that name routes
             // read it, each member as it can.
             {"peering_routes", rs::mapOf(rs::anyKind()), false},
             // Only while a revert that began on a VPC has not finished it.
             {"reverting", rs::mapOf(rs::boolean()), false}});
  // Each gateway's spokes as the switch names them (the gateway, its HA spoke): the revert
  // sends SNAT changes to each name, so no other is this record's to change.
  if (!revertInfo.contains("snat_spokes")) return;
  for (const auto& [gw, spokes] : revertInfo.at("snat_spokes").items()) {
    if (spokes.empty()) throw DamagedSpokes(gw, "names no spoke");
    for (const auto& [spoke, was] : spokes.items())
      if (!SwitchTraffic::spokeOf(gw, spoke))
        throw DamagedSpokes(gw, "names " + tfhead::inMessage(platform::repr(Json(spoke))) +
                                    ", not " + tfhead::inMessage(gw) + " or its HA spoke " +
                                    tfhead::inMessage(SwitchTraffic::haSpokeName(gw)));
  }
}

bool Terraform::isRevertInfoExist() {
  // A link in the record's place is a record that cannot be read, not an absent one.
  std::error_code ec;
  return fs::exists(fs::symlink_status(revertPath(), ec));
}

Json Terraform::readRevertInfo() {
  std::optional<std::string> content =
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

void Terraform::storeRevertInfo(const Json& revertInfo) {
  // A run that changes nothing of the record writes nothing to it.
  if (DryRun || recordfolder::holdsAlready(revertPath(), revertInfo)) return;
  std::string body = platform::dumpsPy(revertInfo, 2);
  fs::create_directories(tmpDir());
  terraformLog().logLines(platform::log::DEBUG, platform::log::linesOf("- revert.json\n" + body));
  platform::sys::atomicWrite(revertPath(), body);
}

void Terraform::deleteRevertInfo() {
  terraformLog().info("- Remove " + recordfolder::shown(revertPath()));
  if (DryRun) return;
  fs::remove(revertPath());  // the record may be absent: the clean-up tool calls this always
}

// ---------------------------------------------------------------- JSON info files

void Terraform::storeJsonInfo(const std::string& fname, const Json& info) {
  std::string body = platform::dumpsPy(info, 2);
  fs::create_directories(tmpDir());
  platform::sys::atomicWrite(tmpDir() + "/" + fname, body);
}

Json Terraform::readJsonInfo(const std::string& fname) {
  std::string path = tmpDir() + "/" + fname;
  // What this run stored, though it may not be at the path yet (platform::sys::WriteBatch).
  std::optional<std::string> text = platform::sys::readBack(path, platform::Links::refuse);
  if (!text) return Json::object();
  return platform::loadsPy(*text, path);
}

Json Terraform::readDiscoveryInfo() { return readJsonInfo("discovery.json"); }

// ---------------------------------------------------------------- switch-traffic edits

void Terraform::updateSwitchTraffic(const Json& data) {
  std::string path = vpcFile(data);
  bool value = platform::truthy(platform::item(data, "switch_traffic"));
  terraformLog().info(std::string("- Set switch_traffic to ") + (value ? "true" : "false") + " in " +
                path);
  if (DryRun) return;
  platform::sys::atomicWrite(path, withSwitchTraffic(readWhole(path), value));
}

void Terraform::storeFileSize(const std::string& fname, Json& revertInfo) {
  std::string path = acct() + "/" + fname;
  std::error_code ec;
  std::uintmax_t size = 0;
  if (fs::exists(path, ec)) {
    size = fs::file_size(path);
  } else if (!DryRun) {
    appendText(path, "");
  }
  if (!revertInfo.is_object() || !revertInfo.contains("vpcid-tf-size")) {
    throw platform::KeyError("vpcid-tf-size");
  }
  revertInfo["vpcid-tf-size"][fname] = size;
  terraformLog().info("- Store " + recordfolder::shown(path) + " size " + std::to_string(size) +
                      " in revert info");
}

void Terraform::switchOnRecorded(const Json& data, Json& revertInfo) {
  const std::string path = vpcFile(data);
  const std::string fname = path.substr(acct().size() + 1);
  if (!revertInfo.is_object() || !revertInfo.contains("vpcid-tf-size")) {
    throw platform::KeyError("vpcid-tf-size");
  }
  // The head is the file as it is about to be written: its size and digest go into the record
  // (a version before the blocks were recorded finds them after it), and an empty list of the
  // blocks this version appends (RecordBlock fills it).
  const std::string switched = withSwitchTraffic(readWhole(path), true);
  switchOnRecordedFirst(
      path,
      [&](std::uintmax_t size) {
        if (size != switched.size()) throw std::runtime_error(path + " changed while read");
        revertInfo["vpcid-tf-size"][fname] = size;
        revertInfo["vpcid-tf-head"][fname] = tfhead::digestOf(switched);
        // Present, if empty, where this version switched: the blocks are then known exactly.
        if (!revertInfo.contains(kBlocks) || !revertInfo[kBlocks].is_object())
          revertInfo[kBlocks] = Json::object();
        revertInfo[kBlocks][fname] = Json::array();
        if (revertInfo.contains(kLineEnds) && revertInfo[kLineEnds].is_object())
          revertInfo[kLineEnds].erase(fname);
        terraformLog().info("- Store " + recordfolder::shown(path) + " size " + std::to_string(size) + " in revert info");
        storeRevertInfo(revertInfo);
        terraformLog().info("- Set switch_traffic to true in " + recordfolder::shown(path));
      },
      !DryRun);
}

bool Terraform::revertFile(const std::string& fname, const Json& revertInfo,
                           const std::string& again) {
  const std::optional<tfhead::Switched> switched = tfhead::recorded(
      platform::item(revertInfo, "vpcid-tf-size"), revertInfo.value("vpcid-tf-head", Json()),
      revertInfo.value(kBlocks, Json()), revertInfo.value(kLineEnds, Json()), fname);
  if (!switched) return true;
  const std::string path = acct() + "/" + fname;
  // orvik.planaid --pre_destroy sets the file aside under this name, switch and all, and its
  // --restore brings it back: the switch comes out of it as out of the file itself.
  const std::string aside = path + ".destroy";
  std::error_code ec;
  const bool setAside = fs::is_regular_file(fs::symlink_status(aside, ec));
  bool done = true;
  if (!setAside || fs::exists(fs::symlink_status(path, ec)))
    done = tfhead::revertFile(terraformLog(), path, *switched, kBlockTypes, DryRun, again);
  if (setAside)
    done = tfhead::revertFile(terraformLog(), aside, *switched, kBlockTypes, DryRun, again) && done;
  return done;
}

std::optional<bool> Terraform::switchedNow(const std::string& fname) {
  const std::string path = acct() + "/" + fname;
  for (const std::string& file : {path, path + ".destroy"}) {
    std::optional<std::string> content;
    try {
      content = platform::readRegularFile(file, platform::Links::refuse);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (content) return tfhead::inSwitch(*content);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- association files

void Terraform::createSubnetAssociationTf(const Json& data) {
  if (DryRun) return;
  std::string rname = text(data, "rname");
  std::string block = "resource \"aws_route_table_association\" " + hclString(rname) + " {\n" +
                      "  provider       = " + text(data, "provider") + "\n" +
                      "  subnet_id      = " + text(data, "subnet_id_ref") + "\n" +
                      "  route_table_id = " + text(data, "route_table_id_ref") + "\n}\n";
  std::string file = vpcFile(data);
  std::string address = "aws_route_table_association." + rname;
  std::string importLine =
      "terraform import " + shellQuote(address) + " " +
      shellQuote(text(data, "subnet_id") + "/" + text(data, "route_table_id")) + "\n";
  appendBlock(file, block + "\n");
  bool doImport = !data.contains("import_resources") || platform::truthy(data["import_resources"]);
  if (!doImport) return;
  recordfolder::appendAccountScript(acct() + "/" + kImportScript, tmpDir() + "/" + kImportScript,
                                    importLine, AccountScriptOwn);
  appendText(tmpDir() + "/" + kUndoScript, "terraform state rm " + shellQuote(address) + "\n");
}

void Terraform::createMainRtbAssociationTf(const Json& data) {
  if (DryRun) return;
  std::string block = "resource \"aws_main_route_table_association\" " +
                      hclString(text(data, "rname")) + " {\n" +
                      "  provider       = " + text(data, "provider") + "\n" +
                      "  vpc_id         = " + hclString(text(data, "vpc_id")) + "\n" +
                      "  route_table_id = " + text(data, "route_table_id_ref") + "\n}\n";
  appendBlock(vpcFile(data), block + "\n");
}

bool Terraform::takeAccountScript() {
  AccountScriptOwn = recordfolder::accountScriptIsOwn(acct() + "/" + kImportScript,
                                                      tmpDir() + "/" + kImportScript);
  if (!AccountScriptOwn) {
    terraformLog().warning(recordfolder::foreignScriptNote(acct() + "/" + kImportScript,
                                                           tmpDir() + "/" + kImportScript));
  }
  return AccountScriptOwn;
}

// Another file's script stays as it is.
void Terraform::deleteSubnetAssociationTf() {
  if (DryRun || !AccountScriptOwn) return;
  fs::remove(acct() + "/" + kImportScript);
  recordfolder::forgetScriptWriter(acct() + "/" + kImportScript);
}

void Terraform::deleteTmpSubnetAssociationTf() {
  if (DryRun) return;
  fs::remove(tmpDir() + "/" + kImportScript);
}

void Terraform::deleteUndoSubnetAssociationTf() {
  if (DryRun) return;
  fs::remove(tmpDir() + "/" + kUndoScript);
}

// ---------------------------------------------------------------- leftovers

void Terraform::removeStaleTemporaries(const std::string& fname) {
  if (DryRun) return;
  std::vector<std::string> owned;
  if (fname.empty()) {
    owned = {revertPath(), tmpDir() + "/" + kImportScript};
  } else {
    owned = {acct() + "/" + fname, acct() + "/" + fname + ".destroy"};  // the revert writes both
  }
  for (const auto& path : owned) {
    for (const auto& stale : platform::sys::removeStaleTemporaries(path))
      terraformLog().info("- Remove stale " + recordfolder::shown(stale));
  }
}

}  // namespace orvik
