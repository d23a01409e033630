// The two address-space plans: ClusterVnetCidrMgmt reads a "MGMT_VNET_CIDR" file (its
// vnet_cidr list is the account list), MigrateVnetCidrMgmt an "AZURE" file (the account list
// built from account_info and the credential records). Neither catches anything: a missing key
// is a platform::KeyError naming it, a list of the wrong kind a platform::TypeError.
#pragma once

#include "orvik/arm/inf/SpacePlanContract.h"

namespace orvik::arm::imp {

class ClusterVnetCidrMgmt : public inf::SpacePlanContract {
 public:
  platform::Json getAccountList(const platform::Json& accounts_data) override;
  platform::Json& intLogLocation(const platform::Json& accounts_data) override;
  platform::Json getVnetCidrSubscriptionInfo(const platform::Json& accounts_data) override;
};

class MigrateVnetCidrMgmt : public inf::SpacePlanContract {
 public:
  platform::Json getAccountList(const platform::Json& accounts_data) override;
  platform::Json& intLogLocation(const platform::Json& accounts_data) override;
  platform::Json getVnetCidrSubscriptionInfo(const platform::Json& accounts_data) override;
};

}  // namespace orvik::arm::imp
