/*
 * Checks the record of one peering between a local and a remote VPC. Values go in through the
 * constructor, route tables are added per side through setters, and toDict renders the whole as
 * one entry whose key joins the local account id and the peering id. The exact text is compared,
 * so the order of the fields matters as well.
 */
#include "orvik/res/LinkNetCard.h"

#include <gtest/gtest.h>

namespace orvik::res::LinkNetCard_test {
namespace {

// Both sides get different values, so a swapped argument or getter shows up. The constructor takes
// account, VPC, region, while the rendered record lists account, region, VPC.
AccountPeeringInfo sample() {
  return AccountPeeringInfo("pcx-1", "111122223333", "vpc-l", "us-east-1", "444455556666", "vpc-r",
                            "eu-west-1");
}

TEST(AccountPeeringInfo, NewRecordRendersIdentityAndEmptyMapsInRevertFileOrder) {
  EXPECT_EQ(sample().toDict().dump(),
            R"({"111122223333_pcx-1":{"pcxId":"pcx-1","localAccountId":"111122223333",)"
            R"("localRegion":"us-east-1","localVpcId":"vpc-l","remoteAccountId":"444455556666",)"
            R"("remoteRegion":"eu-west-1","remoteVpcId":"vpc-r","localRouteTables":{},)"
            R"("remoteRouteTables":{}}})");
}

TEST(AccountPeeringInfo, GettersReturnTheConstructorValuesByRole) {
  const auto info = sample();
  EXPECT_EQ(info.getPcxId(), "pcx-1");
  EXPECT_EQ(info.getLocalAccountId(), "111122223333");
  EXPECT_EQ(info.getLocalVpcId(), "vpc-l");
  EXPECT_EQ(info.getLocalRegion(), "us-east-1");
  EXPECT_EQ(info.getRemoteAccountId(), "444455556666");
  EXPECT_EQ(info.getRemoteVpcId(), "vpc-r");
  EXPECT_EQ(info.getRemoteRegion(), "eu-west-1");
}

TEST(AccountPeeringInfo, SettersReplaceOneSideWholeAndLeaveTheOther) {
  auto info = sample();
  info.setLocalPeeringRouteTables(
      platform::Json::parse(R"({"route_tables_vpc-l":{"org_rtb-1":{}}})"));
  info.setLocalPeeringRouteTables(
      platform::Json::parse(R"({"route_tables_vpc-l":{"org_rtb-2":{"routes":{"route_1":)"
                            R"({"destination":"10.2.0.0/16","target":"pcx-1"}}}}})"));
  // The second set leaves only org_rtb-2: the maps are not merged, even under the same
  // route_tables_vpc-l key.
  const auto value = info.toDict()["111122223333_pcx-1"];
  EXPECT_EQ(value["localRouteTables"].dump(),
            R"({"route_tables_vpc-l":{"org_rtb-2":{"routes":{"route_1":)"
            R"({"destination":"10.2.0.0/16","target":"pcx-1"}}}}})");
  EXPECT_EQ(value["remoteRouteTables"], platform::Json::object());
}

TEST(AccountPeeringInfo, SameAccountPeeringKeysOnTheLocalAccount) {
  // With account 111 on both sides there is still one entry, 111_pcx-9, not one per side.
  AccountPeeringInfo info("pcx-9", "111", "vpc-a", "us-east-1", "111", "vpc-b", "us-east-1");
  const auto dict = info.toDict();
  ASSERT_EQ(dict.size(), 1u);
  EXPECT_TRUE(dict.contains("111_pcx-9"));
}

}  // namespace
}  // namespace orvik::res::LinkNetCard_test

