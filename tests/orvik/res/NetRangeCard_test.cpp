/*
 * Checks a plain holder of two CIDR lists and a flag: what a new record contains, that setters
 * replace whole lists, and that the getter gives access to the stored list.
 */
#include "orvik/res/NetRangeCard.h"

#include <gtest/gtest.h>

namespace orvik::res::NetRangeCard_test {
namespace {

TEST(NetRangeCard, NewRecordIsEmptyAndNotAll) {
  NetRangeCard card;
  EXPECT_EQ(card.getVpcCidrs(), platform::Json::array());
  EXPECT_EQ(card.getVpcCidrsForSnat(), platform::Json::array());
  EXPECT_FALSE(card.isAllCidrsInVpc());
}

TEST(NetRangeCard, StoresListsUnchangedAndLastSetWins) {
  NetRangeCard card;
  card.setVpcCidrs({"10.2.0.0/16", "10.1.0.0/16", "10.2.0.0/16"});
  card.setVpcCidrsForSnat({"10.9.0.0/16"});
  card.setVpcCidrsForSnat({"10.1.0.0/16"});
  card.setAllVpcCidrs(true);
  EXPECT_EQ(card.getVpcCidrs(), platform::Json({"10.2.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(card.getVpcCidrsForSnat(), platform::Json({"10.1.0.0/16"}));
  EXPECT_TRUE(card.isAllCidrsInVpc());
  // The getter hands out the stored list itself.
  card.getVpcCidrs().push_back("10.3.0.0/16");
  // Three entries plus the one pushed through the getter make four; a returned copy would leave
  // three.
  EXPECT_EQ(card.vpc_cidr.size(), 4u);
}

}  // namespace
}  // namespace orvik::res::NetRangeCard_test

