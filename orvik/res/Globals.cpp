#include "orvik/res/Globals.h"

#include "platform/value/errors.h"

namespace orvik::res {

void Globals::setupAccountPath(const std::string& target, const std::optional<std::string>& tag) {
  accountPath = target;
  if (!tag) {
    tmpPath = target + "/tmp";
    relativeTmpPath = "tmp";
  } else {
    tmpPath = target + "/tmp/tmp-" + *tag;
    relativeTmpPath = "tmp/tmp-" + *tag;
  }
}

const std::string& Globals::getEndPointType(const std::string& epid) {
  auto it = endpointTypeMap.find(epid);
  if (it == endpointTypeMap.end()) throw platform::KeyError(epid);
  return it->second;
}

}  // namespace orvik::res
