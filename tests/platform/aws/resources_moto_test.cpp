// The resource walks and file transfers the tools use, against the AWS emulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/aws/credentials.h"
#include "platform/aws/resources.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"
#include "tests/support/moto_support.h"

namespace platform::aws::resources_moto_test {
namespace {

namespace fs = std::filesystem;

// The emulator is requested once for the whole suite, but its state is reset before each test, so
// the counts below don't depend on which tests ran earlier.
class ResourcesMotoTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { orvik::test::moto(); }
  void SetUp() override { orvik::test::resetMoto(); }

  orvik::test::RecordedSleeps sleeps;
};

TEST_F(ResourcesMotoTest, Ec2WalkOfVpcsRouteTablesRoutesAndAssociations) {
  Ec2Resource ec2("eu-west-2", defaultCredentials());
  Client& c = ec2.client();
  // The extra braces matter: a list of key and value pairs becomes a JSON object, and one more
  // pair of braces around it makes an array with that one object, which TagSpecifications and Tags
  // require.
  std::string vpcId = c.call(
      "CreateVpc", {{"CidrBlock", "10.4.0.0/16"},
                    {"TagSpecifications",
                     {{{"ResourceType", "vpc"},
                       {"Tags", {{{"Key", "Name"}, {"Value", "spoke-4"}}}}}}}})["Vpc"]["VpcId"];
  std::string subnetId = c.call(
      "CreateSubnet", {{"VpcId", vpcId}, {"CidrBlock", "10.4.1.0/24"}})["Subnet"]["SubnetId"];
  std::string rtbId = c.call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
  // This second table gets no subnet yet; it is the target when the association is moved further
  // down.
  std::string newRtbId =
      c.call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
  c.call("AssociateRouteTable", {{"RouteTableId", rtbId}, {"SubnetId", subnetId}});
  // Together with the local route that each table starts with, these two make the three routes
  // expected below.
  for (const char* cidr : {"10.50.0.0/16", "10.51.0.0/16"}) {
    c.call("CreateRoute", {{"RouteTableId", rtbId},
                           {"DestinationCidrBlock", cidr},
                           {"TransitGatewayId", "tgw-0123456789abcdef0"}});
  }

  // Every VPC of the region, the default one included, each already described.
  auto vpcs = ec2.vpcs().all();
  auto found =
      std::find_if(vpcs.begin(), vpcs.end(), [&](const Vpc& v) { return v.id() == vpcId; });
  // An assertion, because the lines after it dereference the iterator.
  ASSERT_NE(found, vpcs.end());
  EXPECT_EQ(found->tags(), Json::parse(R"([{"Key":"Name","Value":"spoke-4"}])"));
  EXPECT_EQ(found->cidr_block_association_set()[0]["CidrBlockState"]["State"], "associated");
  auto byFilter =
      ec2.vpcs().filter({{"Filters", {{{"Name", "tag:Name"}, {"Values", {"spoke-4"}}}}}});
  ASSERT_EQ(byFilter.size(), 1u);
  EXPECT_EQ(byFilter[0].id(), vpcId);

  // A VPC by id: its tables (the main one and the two made here), their routes and associations.
  Vpc vpc = ec2.vpc(vpcId);
  EXPECT_EQ(vpc.cidr_block(), "10.4.0.0/16");
  auto tables = vpc.route_tables().all();
  ASSERT_EQ(tables.size(), 3u);
  auto table = *std::find_if(tables.begin(), tables.end(),
                             [&](const RouteTable& t) { return t.id() == rtbId; });
  // Only the subnet association made above belongs to this table; the VPC's main association sits
  // on the main table.
  ASSERT_EQ(table.associations_attribute().size(), 1u);
  EXPECT_EQ(table.associations_attribute()[0]["SubnetId"], subnetId);
  auto routes = table.routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].gateway_id(), "local");
  EXPECT_EQ(routes[1].destination_cidr_block(), "10.50.0.0/16");
  EXPECT_EQ(routes[1].origin(), "CreateRoute");

  // Deletes one route through the object from the walk and the other through an object built from
  // table id and destination, so both ways are covered.
  routes[1].delete_();
  ec2.route(rtbId, "10.51.0.0/16").delete_();
  // The table was described before the deletions, so it is loaded again before its routes are
  // counted. Only the local route for the VPC's own range should be left.
  table.load();
  ASSERT_EQ(table.routes().size(), 1u);
  EXPECT_EQ(table.routes()[0].destination_cidr_block(), "10.4.0.0/16");

  RouteTableAssociation moved = table.associations()[0].replace_subnet(newRtbId);
  EXPECT_EQ(moved.route_table_id(), newRtbId);  // described from the new table
  EXPECT_EQ(moved.subnet_id(), subnetId);
  // Asks through a new object, because the one held in table still has the associations from its
  // last load.
  EXPECT_EQ(ec2.route_table(rtbId).associations().size(), 0u);
  moved.delete_();
  // With nothing associated the attribute is an empty array, not null.
  EXPECT_EQ(ec2.route_table(newRtbId).associations_attribute(), Json::array());

  auto subnets = vpc.subnets().filter({{"SubnetIds", {subnetId}}});
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0].cidr_block(), "10.4.1.0/24");
  EXPECT_EQ(subnets[0].ipv6_cidr_block_association_set(), Json::array());
  // A zone name is the region followed by a suffix, so only the beginning is compared.
  EXPECT_TRUE(subnets[0].availability_zone().get<std::string>().rfind("eu-west-2", 0) == 0);
  // Launching an instance in the subnet creates the network interface that the next lines look
  // for.
  c.call("RunInstances",
         {{"ImageId", "ami-12345678"}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", subnetId}});
  auto interfaces = subnets[0].network_interfaces().all();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].interface_type(), "interface");
  EXPECT_EQ(vpc.accepted_vpc_peering_connections().all().size(), 0u);
  EXPECT_EQ(vpc.requested_vpc_peering_connections().all().size(), 0u);
}

TEST_F(ResourcesMotoTest, UnknownVpcHasNoRouteTablesButCannotBeDescribed) {
  Ec2Resource ec2("eu-west-2", defaultCredentials());
  // Creating the object succeeds for an id that doesn't exist. Listing its route tables merely
  // finds none, while reading an attribute needs the VPC's description and so raises the service's
  // error.
  Vpc vpc = ec2.vpc("vpc-0123456789abcdef0");
  EXPECT_TRUE(vpc.route_tables().all().empty());
  try {
    vpc.tags();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "InvalidVpcID.NotFound");
  }
}

TEST_F(ResourcesMotoTest, S3BucketFilesGoUpAndComeBack) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/s3moto.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string small = "key: value\n";
  // The size is two full parts plus 12345 bytes, so a part size of kMinPartSize gives exactly
  // three parts, the last one short.
  std::string big(2 * kMinPartSize + 12345, '\0');
  // A changing pattern makes parts that are swapped or shifted visible, which a constant fill
  // would hide. Byte 1, for example, is 7919 >> 3 = 989, of which the low eight bits, 221, are
  // kept.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // Each stream is a temporary that closes at the end of its statement, so the data is on disk
  // before the upload reads it.
  std::ofstream(dir + "/discovery.yaml", std::ios::binary) << small;
  std::ofstream(dir + "/big.bin", std::ios::binary) << big;

  S3Resource s3("ap-southeast-2", defaultCredentials());
  S3Bucket bucket = s3.bucket("orvik-files");
  bucket.create();
  TransferConfig config;
  // Threshold and part size are both set to the minimum so that the big file is sent in parts
  // while staying as small as possible.
  config.multipartThreshold = kMinPartSize;
  config.multipartChunksize = kMinPartSize;
  bucket.upload_file(dir + "/discovery.yaml", "orvik/111/discovery.yaml");
  bucket.upload_file(dir + "/big.bin", "orvik/111/tmp/big.bin", Json::object(), config);
  // Lies outside the prefix used below, so a listing that ignored its filter would return three
  // objects.
  bucket.upload_file(dir + "/discovery.yaml", "elsewhere/discovery.yaml");

  Json head =
      s3.client().call("HeadObject", {{"Bucket", "orvik-files"}, {"Key", "orvik/111/tmp/big.bin"}});
  EXPECT_NE(head["ETag"].get<std::string>().find("-3"), std::string::npos);  // three parts
  // No upload may remain open once the parts have been joined.
  EXPECT_EQ(s3.client()
                .call("ListMultipartUploads", {{"Bucket", "orvik-files"}})
                .value("Uploads", Json::array())
                .size(),
            0u);

  // Listings come back in key order, and "discovery.yaml" sorts before "tmp/", which is why the
  // positions can be relied on.
  auto objects = bucket.objects().filter({{"Prefix", "orvik/111/"}});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].key(), "orvik/111/discovery.yaml");
  EXPECT_EQ(objects[1].size(), big.size());

  objects[1].download_file(dir + "/big.copy");
  bucket.download_file("orvik/111/discovery.yaml", dir + "/discovery.copy");
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings in full on a
  // mismatch.
  EXPECT_TRUE(read(dir + "/big.copy") == big);
  EXPECT_EQ(read(dir + "/discovery.copy"), small);

  objects[0].delete_();
  // The two left are big.bin and the file outside the prefix.
  EXPECT_EQ(bucket.objects().all().size(), 2u);
  try {
    bucket.download_file("orvik/111/discovery.yaml", dir + "/discovery.copy");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
  // The failed download was aimed at an existing file, which must keep its earlier content and not
  // be emptied or replaced by the error body.
  EXPECT_EQ(read(dir + "/discovery.copy"), small);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::aws::resources_moto_test
