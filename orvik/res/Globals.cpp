/*
 * Derives the account folder texts and keeps them, with the endpoint types, in static members, so
 * a later setup replaces the paths for all readers.
 */
#include "orvik/res/Globals.h"

#include "platform/value/errors.h"

namespace orvik::res {

AccountPaths accountPaths(const std::string& target, const std::optional<std::string>& tag) {
  const std::string relative = tag ? "tmp/tmp-" + *tag : std::string("tmp");
  return {target, target + "/" + relative, relative};
}

void Globals::setupAccountPath(const std::string& target, const std::optional<std::string>& tag) {
  AccountPaths paths = accountPaths(target, tag);
  accountPath = paths.account;
  tmpPath = paths.tmp;
  relativeTmpPath = paths.relativeTmp;
}

const std::string& Globals::getEndPointType(const std::string& epid) {
  auto it = endpointTypeMap.find(epid);
  if (it == endpointTypeMap.end()) throw platform::KeyError(epid);
  // The reference points into the map and must not be kept across setEndPointTypeMap.
  return it->second;
}

}  // namespace orvik::res
