/*
 * Fills the process-wide Azure paths from one target folder and tag, or clears all the run state.
 */
#include "orvik/arm/res/Globals.h"

#include "orvik/res/Globals.h"

namespace orvik::arm::res {

void Globals::setupAccountPath(const std::string& target_location,
                               const std::optional<std::string>& tag) {
  orvik::res::AccountPaths paths = orvik::res::accountPaths(target_location, tag);
  accountPath = paths.account;
  tmpPath = paths.tmp;
  relativeTmpPath = paths.relativeTmp;
  tag_ = tag;
}

// Statics outlast a single test, so a new member needs its reset here too.
void Globals::resetForTests() {
  accountPath.clear();
  tmpPath.clear();
  relativeTmpPath.clear();
  tag_.reset();
  dryRun = false;
  yaml = platform::Json::object();
  CID.clear();
  api_ep_url.clear();
}

}  // namespace orvik::arm::res
