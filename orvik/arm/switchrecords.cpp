#include "orvik/arm/switchrecords.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik::arm::switchrecords {

namespace {

namespace fs = std::filesystem;

void readRecord(const std::string& path, Listing& out) {
  try {
    std::optional<platform::RegularFile> file =
        platform::RegularFile::open(path, platform::Links::refuse);
    if (!file) return;  // gone since it was listed
    if (file->size() > kMaxRecordBytes) {
      out.unreadable.push_back(path + ": larger than " + std::to_string(kMaxRecordBytes) +
                               " bytes");
      return;
    }
    const std::string text = file->read(static_cast<std::size_t>(kMaxRecordBytes) + 1);
    if (text.size() > kMaxRecordBytes) {
      out.unreadable.push_back(path + ": larger than " + std::to_string(kMaxRecordBytes) +
                               " bytes");
      return;
    }
    platform::Json data = platform::loadsPy(text, path);
    if (!data.is_object()) {
      out.unreadable.push_back(path + ": holds no JSON object");
      return;
    }
    out.records.push_back({path, std::move(data)});
  } catch (const std::exception& e) {
    out.unreadable.push_back(path + ": " + e.what());
  }
}

// `depth`: the folder's level below tmp or set-aside (0 for those folders themselves).
void walk(const fs::path& folder, int depth, Listing& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    out.unreadable.push_back(folder.string() + ": " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code kind;
    const fs::file_status status = it->symlink_status(kind);
    if (kind) {
      out.unreadable.push_back(path.string() + ": " + kind.message());
      continue;
    }
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (depth + 1 > kMaxDepth) {
        out.unreadable.push_back(path.string() + ": deeper than " + std::to_string(kMaxDepth) +
                                 " levels, not searched");
        continue;
      }
      walk(path, depth + 1, out);
    } else if (path.filename() == "revert.json") {
      readRecord(path.string(), out);
    }
  }
  if (ec) out.unreadable.push_back(folder.string() + ": " + ec.message());
}

}  // namespace

Listing list(const std::string& subscriptionFolder) {
  Listing out;
  for (const char* below : {"tmp", "set-aside"}) {
    const fs::path folder = fs::path(subscriptionFolder) / below;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) continue;  // missing, or a link: not followed
    walk(folder, 0, out);
  }
  return out;
}

}  // namespace orvik::arm::switchrecords
