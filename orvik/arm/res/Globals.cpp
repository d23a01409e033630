#include "orvik/arm/res/Globals.h"

namespace orvik::arm::res {

void Globals::setupAccountPath(const std::string& target_location,
                               const std::optional<std::string>& tag) {
  accountPath = target_location;
  tmpPath = tag ? target_location + "/tmp/tmp-" + *tag : target_location + "/tmp";
  tag_ = tag;
}

}  // namespace orvik::arm::res
