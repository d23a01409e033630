// One active VPC peering seen from a VPC under migration: both ends, and the routes toward the
// peering that were taken out of the route tables on each side. Its dictionary form is one
// entry of the peering-route revert file.
#pragma once

#include <string>

#include "platform/value/json.h"

namespace orvik::res {

class AccountPeeringInfo {
 public:
  AccountPeeringInfo(std::string pcxId, std::string localAccountId, std::string localVpcId,
                     std::string localRegion, std::string remoteAccountId, std::string remoteVpcId,
                     std::string remoteRegion);

  const std::string& getPcxId() const { return pcxId; }
  const std::string& getRemoteVpcId() const { return remoteVpcId; }
  const std::string& getRemoteRegion() const { return remoteRegion; }
  const std::string& getRemoteAccountId() const { return remoteAccountId; }
  const std::string& getLocalVpcId() const { return localVpcId; }
  const std::string& getLocalRegion() const { return localRegion; }
  const std::string& getLocalAccountId() const { return localAccountId; }

  // Each replaces the side's map whole (the route-dictionary form of the side's route tables).
  void setLocalPeeringRouteTables(platform::Json rtb) { localRouteTables = std::move(rtb); }
  void setRemotePeeringRouteTables(platform::Json rtb) { remoteRouteTables = std::move(rtb); }

  // {"<localAccountId>_<pcxId>": {pcxId, localAccountId, localRegion, localVpcId,
  // remoteAccountId, remoteRegion, remoteVpcId, localRouteTables, remoteRouteTables}}; the
  // key order is the order of the revert file.
  platform::Json toDict() const;

  std::string pcxId;
  std::string localAccountId;
  std::string remoteAccountId;
  std::string localVpcId;
  std::string remoteVpcId;
  std::string localRegion;
  std::string remoteRegion;
  platform::Json localRouteTables = platform::Json::object();
  platform::Json remoteRouteTables = platform::Json::object();
};

}  // namespace orvik::res
