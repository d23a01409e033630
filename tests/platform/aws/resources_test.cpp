// The resource views through a scripted transport: which calls a walk makes (and when), the
// parameters it sends, and the SDK's attribute names and shapes it gives back.
#include "platform/aws/resources.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"

namespace platform::aws::resources_test {
namespace {

using orvik::test::awsAnswer;
using orvik::test::ScriptedTransport;

// Builds one item of a DescribeRouteTables answer with three unlike routes (IPv4, IPv6 only,
// peering) and two associations, one for a subnet and one main without a subnetId. The subnet
// association takes its name from the id after its first four characters, so "rtb-a" gives
// "rtbassoc-a"; an id shorter than four characters makes substr throw.
std::string routeTable(const std::string& id, const std::string& extra = "") {
  return "<item><routeTableId>" + id +
         "</routeTableId><vpcId>vpc-1</vpcId><routeSet>"
         "<item><destinationCidrBlock>10.0.0.0/16</destinationCidrBlock><gatewayId>local</"
         "gatewayId>"
         "<state>active</state></item>"
         "<item><destinationIpv6CidrBlock>2600:1f18::/56</destinationIpv6CidrBlock>"
         "<gatewayId>local</gatewayId></item>"
         "<item><destinationCidrBlock>172.16.0.0/12</destinationCidrBlock>"
         "<vpcPeeringConnectionId>pcx-9</vpcPeeringConnectionId></item></routeSet>"
         "<associationSet><item><routeTableAssociationId>rtbassoc-" +
         id.substr(4) + "</routeTableAssociationId><routeTableId>" + id +
         "</routeTableId>"
         "<subnetId>subnet-1</subnetId><main>false</main></item>"
         "<item><routeTableAssociationId>rtbassoc-main</routeTableAssociationId>"
         "<routeTableId>" +
         id +
         "</routeTableId><main>true</main></item></associationSet>"
         "<tagSet><item><key>Org_RT</key><value>org_" +
         id + "</value></item></tagSet>" + extra + "</item>";
}

// An empty `next` leaves the nextToken element out altogether, which is how the last page is told
// from the others.
std::string describeRouteTables(const std::string& items, const std::string& next = "") {
  return "<DescribeRouteTablesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
         "<requestId>r</requestId><routeTableSet>" +
         items + "</routeTableSet>" + (next.empty() ? "" : "<nextToken>" + next + "</nextToken>") +
         "</DescribeRouteTablesResponse>";
}

// Matches a whole form parameter: the added "&" on both sides keep "VpcId.1=vpc-1" from matching
// inside "VpcId.1=vpc-12", and also let the first and last parameters match. `part` is compared
// with the raw body, so it must be written URL-encoded.
bool has(const std::string& body, const std::string& part) {
  return ("&" + body + "&").find("&" + part + "&") != std::string::npos;
}

// The client and the test hold the same transport: a test sets `answers` on it, acts through
// `ec2`, then reads what was sent from `requests`.
class ResourcesTest : public testing::Test {
 protected:
  // Declared before `ec2`, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  Ec2Resource ec2{orvik::test::scriptedClient("ec2", transport)};
  orvik::test::RecordedSleeps sleeps;
};

TEST_F(ResourcesTest, VpcRouteTablesReadEveryPageWithTheVpcFilterFirst) {
  // The first page carries token t2 and the second carries none, so a full walk takes exactly two
  // requests.
  transport->answers = {awsAnswer(200, describeRouteTables(routeTable("rtb-a"), "t2")),
                        awsAnswer(200, describeRouteTables(routeTable("rtb-b")))};
  Vpc vpc = ec2.vpc("vpc-1");
  // The caller's filter is added to the one the VPC view sets for itself, which keeps position 1
  // and pushes the caller's to position 2.
  auto tables =
      vpc.route_tables().filter({{"Filters", {{{"Name", "tag-key"}, {"Values", {"Org_RT"}}}}}});

  // Checked before `tables` is touched: the walk is already complete when filter() returns. It is
  // an ASSERT because the lines below index both requests.
  ASSERT_EQ(transport->requests.size(), 2u);  // the VPC itself was never described
  // The token does not stand in for the filters; both requests must carry the full set.
  for (const auto& r : transport->requests) {
    EXPECT_TRUE(has(r.body, "Action=DescribeRouteTables")) << r.body;
    EXPECT_TRUE(has(r.body, "Filter.1.Name=vpc-id")) << r.body;
    EXPECT_TRUE(has(r.body, "Filter.1.Value.1=vpc-1")) << r.body;
    EXPECT_TRUE(has(r.body, "Filter.2.Name=tag-key")) << r.body;
  }
  EXPECT_FALSE(has(transport->requests[0].body, "NextToken=t2"));
  EXPECT_TRUE(has(transport->requests[1].body, "NextToken=t2"));

  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].id(), "rtb-a");
  EXPECT_EQ(tables[1].id(), "rtb-b");
  const RouteTable& t = tables[0];
  // The id is part of the tag value, so "org_rtb-a" also shows that the first table kept its own
  // tags and not those of the second page.
  EXPECT_EQ(t.tags(), Json::parse(R"([{"Key":"Org_RT","Value":"org_rtb-a"}])"));
  // The XML text "false" has become a boolean, and the element names have become the capitalized
  // member names.
  EXPECT_EQ(t.associations_attribute()[0],
            Json::parse(R"({"Main":false,"RouteTableAssociationId":"rtbassoc-a",
                            "RouteTableId":"rtb-a","SubnetId":"subnet-1"})"));
  // The main association has no subnetId element; the member is then missing, not present as null.
  EXPECT_FALSE(t.associations_attribute()[1].contains("SubnetId"));
  auto routes = t.routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].destination_cidr_block(), "10.0.0.0/16");
  // The second route has an IPv6 destination only, so the accessor for the IPv4 block gives null.
  EXPECT_EQ(routes[1].destination_cidr_block(), nullptr);
  EXPECT_EQ(routes[2].vpc_peering_connection_id(), "pcx-9");
  // The route items in the answer hold no table id, so the route has it from the table it was read
  // from.
  EXPECT_EQ(routes[2].route_table_id(), "rtb-a");
  auto assocs = t.associations();
  EXPECT_EQ(assocs[1].main(), true);
  EXPECT_EQ(assocs[0].subnet_id(), "subnet-1");
  EXPECT_EQ(transport->requests.size(), 2u);  // listed objects need no further call
}

TEST_F(ResourcesTest, ObjectMadeFromAnIdDescribesItselfOnceOnFirstUse) {
  // One answer for the whole first half. It has neither a tagSet nor a dhcpOptionsId, which the
  // null checks below rely on.
  transport->answers = {awsAnswer(
      200,
      "<DescribeVpcsResponse><requestId>r</requestId><vpcSet><item><vpcId>vpc-1</vpcId>"
      "<cidrBlock>10.0.0.0/16</cidrBlock><cidrBlockAssociationSet><item><cidrBlock>10.0.0.0/16"
      "</cidrBlock><associationId>a1</associationId><cidrBlockState><state>associated</state>"
      "</cidrBlockState></item></cidrBlockAssociationSet><isDefault>false</isDefault>"
      "</item></vpcSet></DescribeVpcsResponse>")};
  Vpc vpc = ec2.vpc("vpc-1");
  EXPECT_EQ(vpc.id(), "vpc-1");
  // Neither making the object nor asking for its id needs AWS.
  EXPECT_TRUE(transport->requests.empty());

  // The first attribute the id alone cannot give, so this read is the one that sends DescribeVpcs.
  EXPECT_EQ(vpc.cidr_block_association_set(),
            Json::parse(R"([{"AssociationId":"a1","CidrBlock":"10.0.0.0/16",
                             "CidrBlockState":{"State":"associated"}}])"));
  EXPECT_EQ(vpc.tags(), nullptr);  // no tags: no value, as the SDK gives
  EXPECT_EQ(vpc.is_default(), false);
  EXPECT_EQ(vpc.attribute("cidr_block"), "10.0.0.0/16");
  // A member the answer left out reads as null and does not cause a second describe.
  EXPECT_EQ(vpc.attribute("dhcp_options_id"), nullptr);
  // Five attribute reads so far, two of them for missing values, and still one request.
  ASSERT_EQ(transport->requests.size(), 1u);
  // The object asks for itself by id, not through a filter.
  EXPECT_TRUE(has(transport->requests[0].body, "VpcId.1=vpc-1"));

  // A copy shares what was loaded.
  Vpc copy = vpc;
  EXPECT_EQ(copy.cidr_block(), "10.0.0.0/16");
  EXPECT_EQ(transport->requests.size(), 1u);

  // A successful answer with an empty list means the VPC is not there; reading an attribute then
  // throws instead of giving null.
  transport->answers = {awsAnswer(200, "<DescribeVpcsResponse><vpcSet/></DescribeVpcsResponse>")};
  EXPECT_THROW(ec2.vpc("vpc-gone").cidr_block(), ValueError);
  // Here the service itself refuses the id, so the error is a ServiceError carrying the service's
  // code, unlike the ValueError above.
  transport->answers = {awsAnswer(
      400,
      "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>The vpc ID "
      "'vpc-x' does not exist</Message></Error></Errors><RequestID>q</RequestID></Response>")};
  try {
    ec2.vpc("vpc-x").tags();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "InvalidVpcID.NotFound");
  }
}

TEST_F(ResourcesTest, RouteDeleteNamesItsTableAndDestination) {
  // Two answers serve four requests: the describe takes the first, and the three deletes all get
  // the second.
  transport->answers = {
      awsAnswer(200, describeRouteTables(routeTable("rtb-a"))),
      awsAnswer(200, "<DeleteRouteResponse><return>true</return></DeleteRouteResponse>")};
  auto routes = ec2.route_table("rtb-a").routes();
  // The peering route has an IPv4 destination; the argument given here must reach this one request
  // only.
  routes[2].delete_({{"DryRun", true}});
  // This route has no IPv4 block, so the delete has to name its IPv6 block under the other
  // parameter.
  routes[1].delete_();
  ec2.route("rtb-z", "192.168.0.0/16").delete_();

  ASSERT_EQ(transport->requests.size(), 4u);
  const std::string& peering = transport->requests[1].body;
  EXPECT_TRUE(has(peering, "Action=DeleteRoute"));
  EXPECT_TRUE(has(peering, "RouteTableId=rtb-a"));
  // The slash of the CIDR block is encoded in the form body, hence %2F.
  EXPECT_TRUE(has(peering, "DestinationCidrBlock=172.16.0.0%2F12"));
  EXPECT_TRUE(has(peering, "DryRun=true"));
  // Colons are encoded too, so 2600:1f18::/56 is sent as 2600%3A1f18%3A%3A%2F56.
  EXPECT_TRUE(has(transport->requests[2].body, "DestinationIpv6CidrBlock=2600%3A1f18%3A%3A%2F56"));
  // DryRun from the earlier delete must not stick to later ones.
  EXPECT_FALSE(has(transport->requests[2].body, "DryRun=true"));
  // Known by its identifiers: deleted without being described.
  EXPECT_TRUE(has(transport->requests[3].body, "RouteTableId=rtb-z"));
  EXPECT_TRUE(has(transport->requests[3].body, "DestinationCidrBlock=192.168.0.0%2F16"));

  // AWS reports a dry run that would have succeeded as an error with status 412. The route passes
  // it on as a ServiceError, so a caller must catch it and look at the code.
  transport->answers = {
      awsAnswer(412,
                "<Response><Errors><Error><Code>DryRunOperation</Code><Message>Request would have "
                "succeeded, but DryRun flag is set.</Message></Error></Errors></Response>")};
  try {
    routes[0].delete_({{"DryRun", true}});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "DryRunOperation");
  }
}

TEST_F(ResourcesTest, AssociationMovesToAnotherTable) {
  transport->answers = {awsAnswer(200, describeRouteTables(routeTable("rtb-a"))),
                        awsAnswer(200,
                                  "<ReplaceRouteTableAssociationResponse><newAssociationId>"
                                  "rtbassoc-new</newAssociationId>"
                                  "</ReplaceRouteTableAssociationResponse>")};
  // The first association of rtb-a is rtbassoc-a. The replacement gets a new id from AWS, so the
  // caller must go on with the returned object.
  RouteTableAssociation moved = ec2.route_table("rtb-a").associations()[0].replace_subnet("rtb-b");
  EXPECT_EQ(moved.id(), "rtbassoc-new");
  const std::string& body = transport->requests[1].body;
  EXPECT_TRUE(has(body, "Action=ReplaceRouteTableAssociation"));
  EXPECT_TRUE(has(body, "AssociationId=rtbassoc-a"));
  // RouteTableId is the table moved to; the table moved from is not what the call names.
  EXPECT_TRUE(has(body, "RouteTableId=rtb-b"));
}

// An underscore goes before each new word, but a digit or a run of capitals does not split one:
// "Ipv6CidrBlock..." starts "ipv6_cidr_block", and "ResourceARNs" gives "resource_arns".
TEST(ResourceNames, MemberNamesBecomeTheSdkAttributeNames) {
  for (auto [member, attribute] : std::vector<std::pair<std::string, std::string>>{
           {"CidrBlockAssociationSet", "cidr_block_association_set"},
           {"Ipv6CidrBlockAssociationSet", "ipv6_cidr_block_association_set"},
           {"VpcId", "vpc_id"},
           {"DhcpOptionsId", "dhcp_options_id"},
           {"TagSet", "tag_set"},
           {"ResourceARNs", "resource_arns"},
           {"Main", "main"}}) {
    EXPECT_EQ(sdkAttributeName(member), attribute);
  }
}

TEST(S3Resource, BucketObjectsFollowTheContinuationWithThePrefix) {
  auto transport = std::make_shared<ScriptedTransport>();
  // Makes a listing page with one object; an empty `next` makes it the last page, with IsTruncated
  // false and no token.
  auto page = [](const std::string& key, const std::string& next) {
    return awsAnswer(
        200, "<ListBucketResult><Name>bkt</Name><Prefix>orvik/</Prefix><Contents><Key>" + key +
                 "</Key><Size>3</Size><ETag>\"e\"</ETag></Contents>" +
                 (next.empty() ? "<IsTruncated>false</IsTruncated>"
                               : "<IsTruncated>true</IsTruncated>"
                                 "<NextContinuationToken>" +
                                     next + "</NextContinuationToken>") +
                 "</ListBucketResult>");
  };
  transport->answers = {page("orvik/a", "c2"), page("orvik/b", "")};
  S3Resource s3(orvik::test::scriptedClient("s3", transport));
  auto objects = s3.bucket("bkt").objects().filter({{"Prefix", "orvik/"}});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1].key(), "orvik/b");
  // The Contents entries hold no bucket name, yet each listed object knows its bucket.
  EXPECT_EQ(objects[1].bucket_name(), "bkt");
  // Size is text in the XML and must come back as a number.
  EXPECT_EQ(objects[0].size(), 3);
  ASSERT_EQ(transport->requests.size(), 2u);
  // ListObjectsV2 takes its parameters in the query string, so the checks read the URL here and
  // not the body.
  EXPECT_NE(transport->requests[0].url.find("prefix=orvik%2F"), std::string::npos);
  EXPECT_NE(transport->requests[1].url.find("continuation-token=c2"), std::string::npos);
}

}  // namespace
}  // namespace platform::aws::resources_test
