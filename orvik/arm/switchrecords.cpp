#include "orvik/arm/switchrecords.h"

#include <exception>

#include "orvik/arm/cutoverkit.h"
#include "orvik/recordfolder.h"

namespace orvik::arm::switchrecords {

Listing list(const std::string& subscriptionFolder, const std::set<std::string>& vnets) {
  Listing out;
  std::vector<std::string> cuts;
  const std::vector<std::string> asked(vnets.begin(), vnets.end());
  const recordfolder::RecordPart part = SwitchTraffic::livePart(vnets);
  for (const recordfolder::FoundRecord& found :
       recordfolder::recordsBelow(recordfolder::Cloud::Azure, subscriptionFolder, "revert.json",
                                  recordfolder::Bounds{kMaxDepth}, &cuts, &asked)) {
    const std::string path = found.folder + "/revert.json";
    if (!found.fault.empty()) {
      out.unreadable.push_back(path + ": " + found.fault);
      continue;
    }
    try {
      platform::Json data = recordfolder::readRecordPart(path, part);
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
