#include "orvik/arm/recordfile.h"

#include <filesystem>

#include "orvik/arm/io.h"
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
    fs::remove(path, ec);
    if (ec) throw fs::filesystem_error("cannot remove", path, ec);
    return;
  }
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  ArmIO::storeJsonInfo(path, data);
}

}  // namespace orvik::arm
