/*
 * Reports on a spoke record that its user has filled in: whether it holds a gateway, which problem
 * to log, and the text behind a field name.
 */
#include "orvik/res/LeafCard.h"

#include "platform/log/log.h"

namespace orvik::res {

Spoke::Spoke() : logger(&platform::log::getLogger("orvik.res.LeafCard")) {}

bool Spoke::isDefined() const { return !private_ip.empty() || !transit_name.empty(); }

void Spoke::checkStatus() const {
  // The address is tested first, so a record without address and transit logs only the missing
  // address.
  if (private_ip.empty()) {
    logger->error("  **Error** spoke " + gw_name + " private_ip not found");
  } else if (transit_name.empty()) {
    logger->error("  **Error** spoke " + gw_name + " is not attached to a transit");
  } else {
    logger->info("  found " + transit_name);
  }
}

std::optional<std::string> Spoke::field(const std::string& name) const {
  if (name == "transit_name") return transit_name;
  if (name == "private_ip") return private_ip;
  if (name == "gw_name") return gw_name;
  return std::nullopt;
}

}  // namespace orvik::res
