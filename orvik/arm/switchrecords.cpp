/*
 * Gathers the switch records of a subscription folder and of its sibling copies for a caller that
 * must know what they still rely on. It first collects the root folders, then finds record paths
 * below each root, and last reads from each found record just the part that concerns the VNets
 * asked about. A record that cannot be read, or a folder the search had to cut, becomes a line in
 * `unreadable` and the listing goes on.
 */
#include "orvik/arm/switchrecords.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "orvik/arm/cutoverkit.h"
#include "orvik/recordfolder.h"

namespace orvik::arm::switchrecords {

Listing list(const std::string& subscriptionFolder, const std::set<std::string>& vnets) {
  Listing out;
  std::vector<std::string> cuts;
  const std::vector<std::string> asked(vnets.begin(), vnets.end());
  const recordfolder::RecordPart part = SwitchTraffic::livePart(vnets);
  // The subscription folder, and each copy of it beside it (<sub>.bak, <sub>.old): a record
  // there is one an operator may put back, and its revert still needs what it undoes.
  std::vector<std::string> roots = {subscriptionFolder};
  const std::filesystem::path folder(subscriptionFolder);
  // For a folder "sub1" the prefix is "sub1.", so "sub1.bak" matches and "sub10" does not. A path
  // ending in a slash has no file name, which leaves "." alone, and the length test below then
  // takes no siblings.
  const std::string prefix = folder.filename().string() + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator
           it(folder.parent_path().empty() ? "." : folder.parent_path(), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (prefix.size() > 1 && name.size() > prefix.size() && name.starts_with(prefix) &&
        it->symlink_status(ec).type() == std::filesystem::file_type::directory)
      roots.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting the copies keeps the result stable, with the
  // subscription folder itself still first.
  std::sort(roots.begin() + 1, roots.end());
  std::vector<recordfolder::FoundRecord> all;
  for (const std::string& root : roots)
    for (auto& record : recordfolder::recordsBelow(recordfolder::Cloud::Azure, root, "revert.json",
                                                   recordfolder::Bounds{kMaxDepth}, &cuts, &asked))
      all.push_back(std::move(record));
  for (const recordfolder::FoundRecord& found : all) {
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
