/*
 * Holds both ends of one peering and renders them as a one-entry object. The route tables of a
 * side stay an empty object until its setter has run, so the setters come before toDict().
 */
#include "orvik/res/LinkNetCard.h"

namespace orvik::res {

// The parameters run side by side (local, then remote) while the members are grouped by kind. All
// seven are strings, so swapped arguments still compile.
AccountPeeringInfo::AccountPeeringInfo(std::string pcxId_, std::string localAccountId_,
                                       std::string localVpcId_, std::string localRegion_,
                                       std::string remoteAccountId_, std::string remoteVpcId_,
                                       std::string remoteRegion_)
    : pcxId(std::move(pcxId_)),
      localAccountId(std::move(localAccountId_)),
      remoteAccountId(std::move(remoteAccountId_)),
      localVpcId(std::move(localVpcId_)),
      remoteVpcId(std::move(remoteVpcId_)),
      localRegion(std::move(localRegion_)),
      remoteRegion(std::move(remoteRegion_)) {}

platform::Json AccountPeeringInfo::toDict() const {
  platform::Json value = platform::Json::object();
  value["pcxId"] = pcxId;
  value["localAccountId"] = localAccountId;
  value["localRegion"] = localRegion;
  value["localVpcId"] = localVpcId;
  value["remoteAccountId"] = remoteAccountId;
  value["remoteRegion"] = remoteRegion;
  value["remoteVpcId"] = remoteVpcId;
  value["localRouteTables"] = localRouteTables;
  value["remoteRouteTables"] = remoteRouteTables;
  platform::Json result = platform::Json::object();
  // Account "111" with peering "pcx-1" gives the key "111_pcx-1".
  result[localAccountId + "_" + pcxId] = std::move(value);
  return result;
}

}  // namespace orvik::res
