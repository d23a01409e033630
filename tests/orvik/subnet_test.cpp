/*
 * Checks one subnet built from an AWS subnet record and its region entry, and the three texts it
 * writes: a Terraform resource block, the import command, and the command that takes it out of
 * state again. The resource name starts as the subnet id and can be replaced before rendering; all
 * three outputs use it, which ties the block to the commands.
 */
#include "orvik/subnet.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"

namespace orvik::subnet_test {
namespace {

using platform::Json;

const Json kRegion = {{"region", "us-east-1"}, {"vpcs", Json::array()}};

// The tags cover three cases: a value with quotes that must be escaped, an aws: key that is
// missing from the rendered block, and env, which the test overrides later.
const Json kWeb = Json::parse(R"({
  "SubnetId": "subnet-0a1", "VpcId": "vpc-1", "CidrBlock": "10.0.1.0/24",
  "AvailabilityZone": "us-east-1a", "MapPublicIpOnLaunch": true,
  "Ipv6CidrBlockAssociationSet": [{"Ipv6CidrBlock": "2001:db8:1::/64"}],
  "Tags": [{"Key": "Name", "Value": "web \"a\""}, {"Key": "aws:cloudformation:stack-id",
           "Value": "x"}, {"Key": "env", "Value": "prod"}]})");

TEST(Subnet, HclBlockAtTwoIndents) {
  Subnet subnet(kWeb, kRegion);
  // Added tags merge by key: env takes the new value in its old place, while n is appended and its
  // number 2 is written as the string "2". The ${ in the value becomes $${, which Terraform reads
  // as literal text and not as an interpolation.
  subnet.addAdditonalTags(
      Json::parse(R"([{"Key":"env","Value":"${stage}"},{"Key":"n","Value":2}])"));
  subnet.setPublic();
  subnet.setResourceName("vpc-1-public-1");
  for (int ident : {0, 2}) {
    const std::string s(ident, ' ');
    std::ostringstream out;
    subnet.toHcl(out, ident);
    // clang-format off
    EXPECT_EQ(out.str(), s + "resource \"aws_subnet\" \"vpc-1-public-1\" {\n" +
                             s + "  vpc_id = \"vpc-1\"\n" +
                             s + "  cidr_block = \"10.0.1.0/24\"\n" +
                             s + "  ipv6_cidr_block = \"2001:db8:1::/64\"\n" +
                             s + "  availability_zone = \"us-east-1a\"\n" +
                             s + "  map_public_ip_on_launch = true\n" +
                             s + "  tags = {\n" +
                             s + "    \"Name\" = \"web \\\"a\\\"\"\n" +
                             s + "    \"env\" = \"$${stage}\"\n" +
                             s + "    \"n\" = \"2\"\n" +
                             s + "  }\n" +
                             s + "  provider = aws.spoke_us_east_1\n" +
                             s + "}\n\n");
    // clang-format on
  }
}

// Absent optional fields differ in effect: no IPv6 association drops the ipv6_cidr_block line, no
// MapPublicIpOnLaunch is written as false, and no tags still gives an empty tags block. The
// provider alias comes from the region with dashes turned into underscores, eu-west-2 giving
// spoke_eu_west_2.
TEST(Subnet, MinimalSubnetHcl) {
  const Subnet subnet(Json::parse(R"({"SubnetId":"subnet-2","VpcId":"vpc-1",
    "CidrBlock":"10.0.2.0/24","AvailabilityZone":"eu-west-2b"})"),
                      Json{{"region", "eu-west-2"}});
  std::ostringstream out;
  subnet.toHcl(out);
  EXPECT_EQ(out.str(),
            "resource \"aws_subnet\" \"subnet-2\" {\n  vpc_id = \"vpc-1\"\n"
            "  cidr_block = \"10.0.2.0/24\"\n  availability_zone = \"eu-west-2b\"\n"
            "  map_public_ip_on_launch = false\n  tags = {\n  }\n"
            "  provider = aws.spoke_eu_west_2\n}\n\n");
  EXPECT_FALSE(subnet.isPublic());
}

TEST(Subnet, ImportAndUndoLines) {
  Subnet subnet(kWeb, kRegion);
  subnet.setResourceName("vpc-1-private-2");
  // The indent is accepted but has no effect here, since these lines are shell commands and not
  // nested HCL.
  for (int ident : {0, 6}) {
    std::ostringstream imports, undo;
    subnet.toTfImport(imports, ident);
    subnet.toUndoTfImport(undo, ident);
    EXPECT_EQ(imports.str(), "terraform import aws_subnet.vpc-1-private-2 subnet-0a1\n");
    EXPECT_EQ(undo.str(), "terraform state rm aws_subnet.vpc-1-private-2\n");
  }
  // A space would split the address into two shell arguments, so the whole address is put in
  // single quotes; a plain name stays unquoted.
  subnet.setResourceName("x y");
  std::ostringstream quoted;
  subnet.toUndoTfImport(quoted);
  EXPECT_EQ(quoted.str(), "terraform state rm 'aws_subnet.x y'\n");
}

TEST(Subnet, RequiredParts) {
  EXPECT_THROW(Subnet(Json{{"VpcId", "vpc-1"}}, kRegion), platform::KeyError);
  EXPECT_THROW(Subnet(Json{{"SubnetId", "subnet-1"}, {"VpcId", "vpc-1"}}, Json::object()),
               platform::KeyError);
  // An id and a VPC id are enough to construct a subnet, even without a CIDR or zone, so the first
  // throw above comes from the missing SubnetId alone.
  Subnet subnet(Json{{"SubnetId", "subnet-1"}, {"VpcId", "vpc-1"}}, kRegion);
  EXPECT_EQ(subnet.getResourceName(), "subnet-1");
  EXPECT_THROW(subnet.addAdditonalTags(Json::parse(R"([{"Value":"v"}])")), platform::KeyError);
}

}  // namespace
}  // namespace orvik::subnet_test
