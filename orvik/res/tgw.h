// Finds the transit gateway of one account's region and checks it against the one that the
// configuration names for the region (`diy_tgw_id`). The check only reports: a missing or
// different gateway is logged at WARNING and stops nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/value/json.h"

namespace platform::log {
class Logger;
}
namespace platform::aws {
class Client;
}

namespace orvik::res {

class Tgw {
 public:
  // The region's transit-gateway query: the id of the first gateway that EC2
  // DescribeTransitGateways lists, or nothing. In production it is Aws::getTgwId on the
  // account's EC2 client for the region.
  using TgwLookup = std::function<std::optional<std::string>()>;

  // Runs the check. `regionObj` is the region entry of the configuration: `region` is read when
  // no gateway is found, `diy_tgw_id` (required, may be null) when one is. A missing key is a
  // KeyError; errors of the lookup reach the caller.
  Tgw(const TgwLookup& lookup, const platform::Json& regionObj);
  // The same check with Aws::getTgwId on the account's EC2 client of the region.
  Tgw(platform::aws::Client& ec2_client, const platform::Json& regionObj);

  // The discovered id (never the configured one), or nothing.
  const std::optional<std::string>& getId() const { return tgwId; }
  void tgwRouteCheck() const {}

  platform::log::Logger* logger;
  std::optional<std::string> tgwId;
};

}  // namespace orvik::res
