// Spoke-gateway deployment (class DeployKit of orvik.arm.deploykit): for one subscription, list
// every VNet, log them as a table and ask the controller for a spoke gateway in each, through
// Korvane::create_spoke_gw. Logs on "orvik" at INFO; keeps nothing; catches nothing.
//
// From the stage configuration (`accounts_data`, read per VNet just before its request):
// acc_name, aws_region, transit_gw, zorrel_az1, zorrel_az2, spoke_routes (list of ranges, sent
// joined with ","), zorrel_mode; and, when present, spoke_gw_size (the gateway size; empty
// otherwise). The gateway is named "<VNet name>-spoke-gw" (SPOKE_GW_SUFFIX).
// A gateway the controller knows already (get_gateway_info) in the same VNet, with the same
// size where both are known, is the goal reached: INFO, and only what is missing of it (its HA
// gateway "<gateway>-hagw" and the custom routes) is asked for. One in another VNet or of
// another size is an ERROR and left as it is.
// With zorrel_mode off, the gateway and its HA gateway go into the VNet's spoke subnet
// (arm_utils::SPOKE_SUBNET_NAME); a VNet without one is a platform::ValueError naming it,
// before its request.
#pragma once

#include <string>

#include "orvik/arm/lib/arm_utils.h"
#include "platform/value/json.h"

namespace orvik::arm {

class DeployKit {
 public:
  DeployKit() = delete;

  static constexpr int COLUMN_WIDTH = 25;
  static constexpr const char* SPOKE_GW_SUFFIX = "-spoke-gw";
  static constexpr const char* HA_GW_SUFFIX = "-hagw";

  // `api_url`: "https://<controller>/v1/" ("api" is appended). Nothing happens when
  // _check_cred_id(subscription_id, credentials) is false.
  static void deploy_spoke_gw_in_vnet(const std::string& subscription_id,
                                      const lib::arm_utils::Credential& credentials,
                                      const platform::Json& accounts_data,
                                      const std::string& api_url, const std::string& CID);
};

}  // namespace orvik::arm
