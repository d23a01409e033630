/*
 * Checks the collection that takes in subnets for one VPC, decides from the route tables whether
 * each is public or private, and names it from that kind and a running count. The route table
 * store must therefore hold its tables, main table and associations before a subnet is added.
 * Rendering adds nothing of its own: it passes through the subnets in the order they were added.
 */
#include "orvik/subnets.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"

namespace orvik::subnets_test {
namespace {

using platform::Json;

std::shared_ptr<Subnet> subnet(const std::string& id) {
  return std::make_shared<Subnet>(Json{{"SubnetId", id},
                                       {"VpcId", "vpc-1"},
                                       {"CidrBlock", "10.0.0.0/24"},
                                       {"AvailabilityZone", "us-east-1a"}},
                                  Json{{"region", "us-east-1"}});
}

// rtb-pub routes to an internet gateway; rtb-main and rtb-priv do not.
std::shared_ptr<RouteTables> store() {
  auto tables = std::make_shared<RouteTables>("vpc-1");
  auto pub = std::make_shared<RouteTable>("rtb-pub", Json::array());
  pub->add(Route({{"DestinationCidrBlock", "0.0.0.0/0"}, {"State", "active"}}, "igw-1"));
  tables->add(pub);
  tables->add(std::make_shared<RouteTable>("rtb-priv", Json::array()));
  tables->add(std::make_shared<RouteTable>("rtb-main", Json::array()));
  tables->setMainRouteTable("rtb-main");
  tables->addSubnetRtbAssociation("subnet-b", "rtb-pub");
  tables->addSubnetRtbAssociation("subnet-d", "rtb-pub");
  // This id is associated but no table of that name is added, which gives the tests a subnet whose
  // table cannot be found.
  tables->addSubnetRtbAssociation("subnet-e", "rtb-gone");
  return tables;
}

TEST(Subnets, NamesEachKindFromOneInOrderOfAddition) {
  Subnets subnets("vpc-1", store());
  // Subnets a and c have no association and fall back to rtb-main, so they are private; b and d
  // sit on rtb-pub. The two counters run separately, so c is private-2 although it is added third.
  for (const char* id : {"subnet-a", "subnet-b", "subnet-c", "subnet-d"}) subnets.add(subnet(id));
  EXPECT_EQ(subnets.getResourceNames().dump(),
            R"({"subnet-a":"vpc-1-private-1","subnet-b":"vpc-1-public-1",)"
            R"("subnet-c":"vpc-1-private-2","subnet-d":"vpc-1-public-2"})");
  EXPECT_TRUE(subnets.subnets[1]->isPublic());
  EXPECT_FALSE(subnets.subnets[0]->isPublic());
}

TEST(Subnets, RefusedSubnetLeavesTheStoreAsItWas) {
  auto tables = store();
  Subnets subnets("vpc-1", tables);
  subnets.add(subnet("subnet-a"));
  const auto orphan = subnet("subnet-e");
  // The association wins over the main table even when its table is missing: subnet-e resolves to
  // rtb-gone and is refused, not treated as private. The refusal comes before the subnet is
  // renamed, counted or listed, so the next private subnet gets number 2 with no gap.
  EXPECT_THROW(subnets.add(orphan), platform::ValueError);
  EXPECT_EQ(orphan->getResourceName(), "subnet-e");
  EXPECT_EQ(subnets.privateCount, 1);
  EXPECT_EQ(subnets.subnets.size(), 1u);
  subnets.add(subnet("subnet-c"));
  EXPECT_EQ(subnets.subnets.back()->getResourceName(), "vpc-1-private-2");

  // Without an association or a main table no id can be resolved at all, which is refused in the
  // same way.
  Subnets noMain("vpc-1", std::make_shared<RouteTables>("vpc-1"));
  EXPECT_THROW(noMain.add(subnet("subnet-a")), platform::ValueError);
}

TEST(Subnets, SameRecordTwiceIsListedTwiceAndNamedOnce) {
  Subnets subnets("vpc-1", store());
  const auto a = subnet("subnet-a");
  subnets.add(a);
  // Both list entries are the same shared object, so the second add renames it from private-1 to
  // private-2. The names map is keyed by subnet id and ends with one entry holding the later name.
  subnets.add(a);
  EXPECT_EQ(subnets.privateCount, 2);
  EXPECT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.getResourceNames().dump(), R"({"subnet-a":"vpc-1-private-2"})");
}

TEST(Subnets, RenderingsAreTheSubnetsOwnInOrder) {
  Subnets subnets("vpc-1", store());
  // One stream serves all three renderings, so a header or blank line from an empty collection
  // would be caught whichever call wrote it.
  std::ostringstream none;
  subnets.toHcl(none);
  subnets.toTfImport(none);
  subnets.toUndoTfImport(none);
  EXPECT_EQ(none.str(), "");

  // Adding b before a tells order of addition apart from order by id.
  subnets.add(subnet("subnet-b"));
  subnets.add(subnet("subnet-a"));
  std::ostringstream imports, undo, hcl, expectedHcl;
  subnets.toTfImport(imports, 3);
  subnets.toUndoTfImport(undo);
  EXPECT_EQ(imports.str(),
            "terraform import aws_subnet.vpc-1-public-1 subnet-b\n"
            "terraform import aws_subnet.vpc-1-private-1 subnet-a\n");
  EXPECT_EQ(undo.str(),
            "terraform state rm aws_subnet.vpc-1-public-1\n"
            "terraform state rm aws_subnet.vpc-1-private-1\n");
  subnets.toHcl(hcl, 2);
  // Joining the subnets' own blocks at the same indent gives the expected text, so a wrapper or
  // separator added by the collection would fail the comparison.
  for (const auto& s : subnets.subnets) s->toHcl(expectedHcl, 2);
  EXPECT_EQ(hcl.str(), expectedHcl.str());
}

}  // namespace
}  // namespace orvik::subnets_test
