// The address ranges of one VPC, carried from the code that examines the VPC to the code that
// configures its spoke gateway. A plain holder: it checks, converts and copies nothing.
#pragma once

#include "platform/value/json.h"

namespace orvik::res {

class NetRangeCard {
 public:
  NetRangeCard() = default;

  platform::Json& getVpcCidrsForSnat() { return vpc_cidr_for_snat; }
  void setVpcCidrsForSnat(platform::Json cidrList) { vpc_cidr_for_snat = std::move(cidrList); }
  platform::Json& getVpcCidrs() { return vpc_cidr; }
  void setVpcCidrs(platform::Json cidrList) { vpc_cidr = std::move(cidrList); }
  void setAllVpcCidrs(bool isAll) { is_all_cidrs_in_vpc = isAll; }
  bool isAllCidrsInVpc() const { return is_all_cidrs_in_vpc; }

  // CIDR texts accepted for the spoke gateway, in the producer's order.
  platform::Json vpc_cidr = platform::Json::array();
  // True when every CIDR of the VPC is accepted: the gateway then advertises all of them.
  bool is_all_cidrs_in_vpc = false;
  // CIDR texts that the gateway's source NAT covers.
  platform::Json vpc_cidr_for_snat = platform::Json::array();
};

}  // namespace orvik::res
