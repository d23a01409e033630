// What the VNet address-space tool asks of a configuration file, whatever its kind: the logging
// set-up of the run, the subscription map and the account list in the MGMT_VNET_CIDR shape
// ({arm_subscription_id, arm_directory_id, arm_application_id, arm_application_secret_env,
// vwan, vnets: VNet name -> ranges text}).
#pragma once

#include "platform/value/json.h"

namespace orvik::arm::inf {

class SpacePlanContract {
 public:
  virtual ~SpacePlanContract() = default;
  virtual platform::Json getAccountList(const platform::Json& accounts_data) = 0;
  // The process-wide logging table, its files pointed at the run's log folder, not applied.
  virtual platform::Json& intLogLocation(const platform::Json& accounts_data) = 0;
  virtual platform::Json getVnetCidrSubscriptionInfo(const platform::Json& accounts_data) = 0;
};

}  // namespace orvik::arm::inf
