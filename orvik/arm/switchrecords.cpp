#include "orvik/arm/switchrecords.h"

#include <exception>

#include "orvik/recordfolder.h"

namespace orvik::arm::switchrecords {

Listing list(const std::string& subscriptionFolder) {
  Listing out;
  std::vector<std::string> cuts;
  for (const recordfolder::FoundRecord& found :
       recordfolder::recordsBelow(recordfolder::Cloud::Azure, subscriptionFolder, "revert.json",
                                  recordfolder::Bounds{kMaxDepth}, &cuts)) {
    const std::string path = found.folder + "/revert.json";
    if (!found.fault.empty()) {
      out.unreadable.push_back(path + ": " + found.fault);
      continue;
    }
    try {
      platform::Json data = recordfolder::readRecord(path);
      if (data.is_object()) out.records.push_back({path, std::move(data)});
    } catch (const std::exception& e) {
      out.unreadable.push_back(path + ": " + e.what());
    }
  }
  for (const std::string& cut : cuts)
    out.unreadable.push_back(cut + ": past " + std::to_string(kMaxDepth) +
                             " levels of folders, or not readable: not searched");
  return out;
}

}  // namespace orvik::arm::switchrecords
