/*
 * Loads and stores the JSON records of pending changes, and sets up the locking of the folder that
 * holds them. A RecordFile is a copy in memory: edits made through data() reach the disk only with
 * store(). The two free functions prepare what toolstart needs to lock a folder and to point the
 * process-wide state at it.
 */
#include "orvik/arm/recordfile.h"

#include <filesystem>

#include "orvik/arm/io.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/terraform.h"
#include "orvik/tfhead.h"
#include "platform/log/log.h"
#include "platform/value/errors.h"

namespace orvik::arm {

namespace fs = std::filesystem;

RecordFile::RecordFile(std::string path) : path_(std::move(path)) {
  data_ = ArmIO::readJsonInfo(path_);
  if (!data_.is_object()) throw platform::ValueError(path_ + " does not hold a record (a map)");
}

void RecordFile::put(const std::string& path, const platform::Json& data) {
  if (data.empty()) {
    std::error_code ec;
    // A file that is already gone is no error for fs::remove, so storing an empty record twice
    // works; real failures are thrown.
    fs::remove(path, ec);
    if (ec) throw fs::filesystem_error("cannot remove", path, ec);
    return;
  }
  // A bare file name has an empty parent path, for which there is no folder to make.
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  ArmIO::storeJsonInfo(path, data);
}

std::optional<RecordFile> RecordFile::openBeforeChanges(const std::string& path) {
  try {
    return RecordFile(path);
  } catch (const std::exception& e) {
    platform::log::getLogger("orvik").error("**Error** record file " + recordfolder::shown(path) +
                                            " cannot be read (" + tfhead::inMessage(e.what()) +
                                            "): nothing changed, the file is kept");
    return std::nullopt;
  }
}

bool lockRecordFolder(toolstart::FolderLock& lock, const std::string& folder,
                      const std::string& work, bool create) {
  // The tidied path serves only the message; the lock is taken on the folder as given.
  std::error_code ec;
  std::string shown = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) shown = folder;
  // "/data/acc/" is shown as "/data/acc", while the root "/" keeps its slash.
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return toolstart::takeFolderLock(lock, folder, create,
                                   "**Error** another run works on " + work + " (" +
                                       recordfolder::shown(shown) + " is locked): nothing changed");
}

toolstart::RecordFolderRun subscriptionRecordRun(const std::string& yamlFileName,
                                                 const std::string& subscriptionId,
                                                 const std::string& target_location,
                                                 std::vector<std::string> records, bool writes,
                                                 const std::string& another) {
  toolstart::RecordFolderRun run;
  run.cloud = recordfolder::Cloud::Azure;
  run.typed = yamlFileName;
  run.scopeId = subscriptionId;
  run.account = target_location;
  run.configured = res::Globals::getTmpPath();
  run.records = std::move(records);
  run.scope = "subscription " + subscriptionId;
  run.writes = writes;
  // Both callbacks capture copies, because they outlive this function's reference parameters.
  run.held = [another, subscriptionId](const std::string& folder) {
    return another + " works on subscription " + subscriptionId + " (" +
           recordfolder::shown(folder) + " is locked), subscription skipped";
  };
  run.pointAt = [target_location](const std::optional<std::string>& tag) {
    // The account path is set first, as the Terraform call below is given no path of its own.
    res::Globals::setupAccountPath(target_location, tag);
    Terraform::setSwitchTrafficTargetFolder();
  };
  return run;
}

}  // namespace orvik::arm
