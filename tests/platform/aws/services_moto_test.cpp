// Round trips of the operations the tools use, per service, against the AWS emulator: the
// requests we build are accepted and the answers read back in the SDK's shapes.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/aws/client.h"
#include "platform/aws/codec.h"
#include "platform/aws/credentials.h"
#include "platform/aws/model.h"
#include "platform/aws/s3_transfer.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"
#include "tests/support/moto_support.h"

namespace platform::aws::services_moto_test {
namespace {

// One entry of an EC2 "Filters" list. Values is built as an array even for one value, since EC2
// takes a list there.
Json filter(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Values", Json::array({value})}};
}

// The tests count what they find (route tables, reservations, open uploads), so each starts with a
// reset and creates whatever it needs itself.
class ServicesMotoTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { orvik::test::moto(); }
  void SetUp() override { orvik::test::resetMoto(); }

  // Region and credentials are fixed when a client is made, so a test that works in two regions
  // makes two clients.
  static Client client(const std::string& service, const std::string& region = "us-east-1") {
    return Client(service, region, defaultCredentials());
  }

  // The code of the ServiceError that `call` raises; "" when it raises none.
  template <class Fn>
  static std::string errorCode(Fn call, int* status = nullptr) {
    // Only a ServiceError is turned into a code; any other exception goes on and fails the test.
    // `status` is written only when an error was caught, so the caller must give it a starting
    // value.
    try {
      call();
    } catch (const ServiceError& e) {
      if (status) *status = e.httpStatus();
      return e.code();
    }
    return "";
  }

  orvik::test::RecordedSleeps sleeps;
};

TEST_F(ServicesMotoTest, Ec2RouteTablesAssociationsAndRoutes) {
  Client ec2 = client("ec2", "eu-central-1");
  std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  std::string subnet = ec2.call(
      "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.1.1.0/24"}})["Subnet"]["SubnetId"];
  // The operation name is given in snake case here and as CreateRouteTable for the next table; the
  // client takes both.
  std::string original =
      ec2.call("create_route_table", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  std::string target = ec2.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  // Only the first table gets the tag. Both tables lie in the same VPC, so the tag is what sets
  // them apart in the query below.
  ec2.call("CreateTags", {{"Resources", {original}},
                          {"Tags", {{{"Key", "Org_RT"}, {"Value", "org_" + original}}}}});
  std::string association = ec2.call(
      "AssociateRouteTable", {{"RouteTableId", original}, {"SubnetId", subnet}})["AssociationId"];
  // No such gateway is created here; the route only has to come back in the listing and be
  // deletable.
  ec2.call("CreateRoute", {{"RouteTableId", original},
                           {"DestinationCidrBlock", "10.99.0.0/16"},
                           {"TransitGatewayId", "tgw-0123456789abcdef0"}});

  // A table must match both filters. The VPC filter alone would let the second table through as
  // well.
  Json tagged =
      ec2.call("DescribeRouteTables",
               {{"Filters", {filter("vpc-id", vpc), filter("tag:Org_RT", "org_" + original)}}});
  ASSERT_EQ(tagged["RouteTables"].size(), 1u);
  const Json& table = tagged["RouteTables"][0];
  EXPECT_EQ(table["RouteTableId"], original);
  EXPECT_EQ(table["Associations"][0]["SubnetId"], subnet);
  EXPECT_EQ(table["Associations"][0]["Main"], false);
  // The local route that comes with each table, and the one created above after it.
  ASSERT_EQ(table["Routes"].size(), 2u);
  // value() gives "" when the member is missing, so a missing member shows as a failed comparison.
  EXPECT_EQ(table["Routes"][1].value("DestinationCidrBlock", ""), "10.99.0.0/16");
  EXPECT_EQ(table["Routes"][1].value("Origin", ""), "CreateRoute");
  EXPECT_EQ(tagged["ResponseMetadata"]["HTTPStatusCode"], 200);

  // Replacing makes a new association with a new id; the old id must not be used afterwards.
  Json replaced = ec2.call("ReplaceRouteTableAssociation",
                           {{"AssociationId", association}, {"RouteTableId", target}});
  EXPECT_NE(replaced["NewAssociationId"], association);
  // Asked from the subnet's side: it belongs to exactly one table, and that is now the target.
  Json bySubnet =
      ec2.call("DescribeRouteTables", {{"Filters", {filter("association.subnet-id", subnet)}}});
  ASSERT_EQ(bySubnet["RouteTables"].size(), 1u);
  EXPECT_EQ(bySubnet["RouteTables"][0]["RouteTableId"], target);

  ec2.call("DeleteRoute", {{"RouteTableId", original}, {"DestinationCidrBlock", "10.99.0.0/16"}});
  Json after = ec2.call("DescribeRouteTables", {{"RouteTableIds", {original}}});
  ASSERT_EQ(after["RouteTables"][0]["Routes"].size(), 1u);
  // Deleting by destination took away only the created route; the local one is still there.
  EXPECT_EQ(after["RouteTables"][0]["Routes"][0]["GatewayId"], "local");
}

TEST_F(ServicesMotoTest, Ec2DescribeWithFiltersAcrossPages) {
  Client ec2 = client("ec2", "eu-central-1");
  std::string vpc = ec2.call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  std::string subnet = ec2.call(
      "CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", "10.2.1.0/24"}})["Subnet"]["SubnetId"];
  std::string other = ec2.call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  std::string otherSubnet = ec2.call(
      "CreateSubnet", {{"VpcId", other}, {"CidrBlock", "10.3.1.0/24"}})["Subnet"]["SubnetId"];
  // One call for each instance, because each RunInstances makes one reservation, and reservations
  // are what the pages below are counted in.
  for (int i = 0; i < 7; ++i) {
    ec2.call("RunInstances",
             {{"ImageId", "ami-12345678"}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", subnet}});
  }
  // An eighth instance in the other VPC, which must not turn up in the filtered results.
  ec2.call(
      "RunInstances",
      {{"ImageId", "ami-12345678"}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", otherSubnet}});

  // With seven matching reservations and five to a page, the walk gives pages of five and two.
  Json params = {{"MaxResults", 5}, {"Filters", {filter("vpc-id", vpc)}}};
  auto pages = ec2.paginate("DescribeInstances", params);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["Reservations"].size(), 5u);
  // The first page still shows the token that led to the second.
  EXPECT_TRUE(pages[0].contains("NextToken"));
  // The same walk joined into one result: the lists of both pages become one list of seven.
  Json all = ec2.paginateAll("DescribeInstances", params);
  ASSERT_EQ(all["Reservations"].size(), 7u);
  // The filter has to hold on the second page too, so all seven are checked.
  for (const auto& r : all["Reservations"]) {
    EXPECT_EQ(r["Instances"][0]["VpcId"], vpc);
    EXPECT_EQ(r["Instances"][0]["SubnetId"], subnet);
  }
}

TEST_F(ServicesMotoTest, DryRunAnswersDryRunOperationAsAServiceError) {
  Client ec2 = client("ec2");
  // Stays 0 if the call raises nothing, so the status check below would fail as well.
  int status = 0;
  EXPECT_EQ(errorCode(
                [&] {
                  ec2.call("DescribeVpcs", {{"DryRun", true}});
                },
                &status),
            "DryRunOperation");
  // EC2 answers a permitted dry run with 412 Precondition Failed, so even success arrives as an
  // exception.
  EXPECT_EQ(status, 412);
}

TEST_F(ServicesMotoTest, S3BucketOutsideUsEast1WithObjectsSettingsAndMultipart) {
  Client s3 = client("s3", "us-east-1");
  // The client is in us-east-1 and the bucket in eu-west-1, so the region must come from the
  // argument and not from the client.
  createBucket(s3, "orvik-state", "eu-west-1");
  // From here on the calls go through a client of the bucket's own region.
  Client eu = client("s3", "eu-west-1");
  EXPECT_EQ(eu.call("GetBucketLocation", {{"Bucket", "orvik-state"}})["LocationConstraint"],
            "eu-west-1");
  EXPECT_EQ(headBucket(eu, "orvik-state")["ResponseMetadata"]["HTTPStatusCode"], 200);

  // Three keys under orvik/1/ and one outside it; each body is the key and a "!", so the content
  // can be told from the name.
  for (const char* key : {"orvik/1/a.tf", "orvik/1/b.tf", "orvik/1/tmp/c.res", "other/d"}) {
    eu.call("PutObject",
            {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", std::string(key) + "!"}});
  }
  // Three keys match the prefix, so a page size of two gives one full page and one with a single
  // key.
  Json params = {{"Bucket", "orvik-state"}, {"Prefix", "orvik/1/"}, {"MaxKeys", 2}};
  Json first = eu.call("ListObjectsV2", params);
  EXPECT_EQ(first["IsTruncated"], true);
  ASSERT_TRUE(first.contains("NextContinuationToken"));
  // Added to the same parameters, so the prefix and the page size also hold for the second page.
  params["ContinuationToken"] = first["NextContinuationToken"];
  Json second = eu.call("ListObjectsV2", params);
  EXPECT_EQ(second["IsTruncated"], false);
  std::vector<std::string> keys;
  for (const Json* page : {&first, &second}) {
    for (const auto& o : (*page)["Contents"]) keys.push_back(o["Key"]);
  }
  // S3 lists keys in byte order, so the two pages joined are sorted, and "other/d" is missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"orvik/1/a.tf", "orvik/1/b.tf", "orvik/1/tmp/c.res"}));
  // "orvik/1/a.tf" has 12 characters, and the "!" makes 13.
  EXPECT_EQ(first["Contents"][0]["Size"], 13);

  Json object = eu.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", "orvik/1/b.tf"}});
  EXPECT_EQ(object["Body"], "orvik/1/b.tf!");
  EXPECT_EQ(object["ContentLength"], 13);
  eu.call("DeleteObject", {{"Bucket", "orvik-state"}, {"Key", "orvik/1/b.tf"}});
  // HeadObject is a HEAD request and its answer has no body, so the code is the bare status and
  // not NoSuchKey.
  EXPECT_EQ(errorCode([&] {
              eu.call("HeadObject", {{"Bucket", "orvik-state"}, {"Key", "orvik/1/b.tf"}});
            }),
            "404");

  Json block = {{"BlockPublicAcls", true},
                {"IgnorePublicAcls", true},
                {"BlockPublicPolicy", true},
                {"RestrictPublicBuckets", true}};
  eu.call("PutPublicAccessBlock", {{"Bucket", "orvik-state"},
                                   {"PublicAccessBlockConfiguration", block},
                                   {"ExpectedBucketOwner", "123456789012"}});
  // Comparing the whole object shows that the four booleans survive the way to XML and back as
  // booleans.
  EXPECT_EQ(eu.call("GetPublicAccessBlock",
                    {{"Bucket", "orvik-state"}})["PublicAccessBlockConfiguration"],
            block);
  // A bucket whose versioning was never set has no Status at all, so code that reads it must allow
  // for the missing member.
  EXPECT_FALSE(eu.call("GetBucketVersioning", {{"Bucket", "orvik-state"}}).contains("Status"));
  eu.call("PutBucketVersioning",
          {{"Bucket", "orvik-state"},
           {"VersioningConfiguration", {{"MFADelete", "Disabled"}, {"Status", "Enabled"}}},
           {"ExpectedBucketOwner", "123456789012"}});
  EXPECT_EQ(eu.call("GetBucketVersioning", {{"Bucket", "orvik-state"}})["Status"], "Enabled");

  // By hand, as the transfer helper does it, with parts of the size S3 requires.
  std::string upload =
      eu.call("CreateMultipartUpload", {{"Bucket", "orvik-state"}, {"Key", "big"}})["UploadId"];
  Json parts = Json::array();
  // Part 1 is kMinPartSize times "b" and part 2 is ten times "c". S3 lets only the last part be
  // smaller than the minimum.
  for (int n : {1, 2}) {
    std::string body(n == 1 ? kMinPartSize : 10, static_cast<char>('a' + n));
    Json part = eu.call("UploadPart", {{"Bucket", "orvik-state"},
                                       {"Key", "big"},
                                       {"UploadId", upload},
                                       {"PartNumber", n},
                                       {"Body", body}});
    // The ETag of each part must be given back just as S3 returned it, together with its number
    // and in ascending order.
    parts.push_back({{"ETag", part["ETag"]}, {"PartNumber", n}});
  }
  // Asked before the upload is completed, while it still counts as open.
  EXPECT_EQ(eu.call("ListMultipartUploads", {{"Bucket", "orvik-state"}})["Uploads"].size(), 1u);
  eu.call("CompleteMultipartUpload", {{"Bucket", "orvik-state"},
                                      {"Key", "big"},
                                      {"UploadId", upload},
                                      {"MultipartUpload", {{"Parts", parts}}}});
  Json head = eu.call("HeadObject", {{"Bucket", "orvik-state"}, {"Key", "big"}});
  // The sizes of the two parts added up.
  EXPECT_EQ(head["ContentLength"], kMinPartSize + 10);
  // The ETag of a multipart object ends in a dash and the number of parts, so it is not the MD5 of
  // the content.
  EXPECT_NE(head["ETag"].get<std::string>().find("-2"), std::string::npos);
}

TEST_F(ServicesMotoTest, StsAssumedRoleCredentialsMakeAWorkingClient) {
  Client sts = client("sts");
  Json assumed = sts.call("AssumeRole", {{"RoleArn", "arn:aws:iam::123456789012:role/korvane-role"},
                                         {"RoleSessionName", "orvik"}});
  Credentials creds = credentialsFromResult(assumed);
  // Temporary credentials work only together with their session token; without it AWS refuses the
  // key.
  EXPECT_FALSE(creds.sessionToken.empty());
  // Makes sure these are really other credentials, so that the identity check below cannot pass
  // with the default ones.
  EXPECT_NE(creds.accessKeyId, defaultCredentials().accessKeyId);
  // withCredentials gives a client for the same service that signs with the role's credentials.
  Json me = sts.withCredentials(creds).call("GetCallerIdentity");
  // The identity is the session, made of the role name and the RoleSessionName given above, and
  // not the role's own ARN.
  EXPECT_EQ(me["Arn"], "arn:aws:sts::123456789012:assumed-role/korvane-role/orvik");
  // Any service reached with them.
  Client ec2 = Client("ec2", "eu-west-1", creds);
  EXPECT_TRUE(ec2.call("DescribeVpcs")["Vpcs"].is_array());
}

TEST_F(ServicesMotoTest, IamPolicyVersions) {
  Client iam = client("iam");
  // The inner braces make Statement an array with one object in it; the second version is built by
  // adding to that array.
  Json v1 = {
      {"Version", "2012-10-17"},
      {"Statement",
       {{{"Sid", "A"}, {"Effect", "Allow"}, {"Action", "ec2:Describe*"}, {"Resource", "*"}}}}};
  // IAM takes the document as a string, so the JSON is written out as text first.
  std::string arn = iam.call("CreatePolicy", {{"PolicyName", "korvane-app-policy"},
                                              {"PolicyDocument", v1.dump()}})["Policy"]["Arn"];
  Json v2 = v1;
  v2["Statement"].push_back(
      {{"Sid", "B"}, {"Effect", "Allow"}, {"Action", "s3:GetObject"}, {"Resource", "*"}});
  // SetAsDefault makes v2 the version in force in the same call; otherwise v1 would stay the
  // default.
  Json created =
      iam.call("CreatePolicyVersion",
               {{"PolicyArn", arn}, {"PolicyDocument", v2.dump()}, {"SetAsDefault", true}});
  EXPECT_EQ(created["PolicyVersion"]["VersionId"], "v2");
  EXPECT_EQ(iam.call("GetPolicy", {{"PolicyArn", arn}})["Policy"]["DefaultVersionId"], "v2");

  Json versions = iam.paginateAll("ListPolicyVersions", {{"PolicyArn", arn}});
  ASSERT_EQ(versions["Versions"].size(), 2u);
  // Here the document comes back as JSON and not as text, so it can be compared with v2 without
  // regard to spacing or the order of members.
  Json document = iam.call("GetPolicyVersion",
                           {{"PolicyArn", arn}, {"VersionId", "v2"}})["PolicyVersion"]["Document"];
  // IAM sends the document as URL-encoded JSON text; the client hands it out decoded.
  EXPECT_EQ(document, v2);

  // IAM refuses to delete the version in force; another version has to be made the default first.
  EXPECT_EQ(errorCode([&] {
              iam.call("DeletePolicyVersion", {{"PolicyArn", arn}, {"VersionId", "v2"}});
            }),
            "DeleteConflict");
  // v1 has not been the default since v2 was created, so it can go.
  iam.call("DeletePolicyVersion", {{"PolicyArn", arn}, {"VersionId", "v1"}});
  versions = iam.call("ListPolicyVersions", {{"PolicyArn", arn}});
  ASSERT_EQ(versions["Versions"].size(), 1u);
  EXPECT_EQ(versions["Versions"][0]["VersionId"], "v2");
  // The one version left must still be the default.
  EXPECT_EQ(versions["Versions"][0]["IsDefaultVersion"], true);
}

TEST_F(ServicesMotoTest, Elbv2AndServiceQuotasDescribe) {
  Json lbs = client("elbv2", "eu-west-1").call("DescribeLoadBalancers");
  // An empty result must come back as an empty list and not as a missing member, so that callers
  // can loop over it without a check.
  EXPECT_EQ(lbs["LoadBalancers"], Json::array());
  Json groups = client("elbv2", "eu-west-1").call("DescribeTargetGroups");
  EXPECT_EQ(groups["TargetGroups"], Json::array());

  Json quota = client("service-quotas", "eu-west-1")
                   .call("GetServiceQuota", {{"ServiceCode", "vpc"}, {"QuotaCode", "L-F678F1CE"}});
  EXPECT_EQ(quota["Quota"]["QuotaCode"], "L-F678F1CE");
  // Only the type is checked, since the figure is the emulator's own; what counts is that the
  // value is read as a number and not as text.
  EXPECT_TRUE(quota["Quota"]["Value"].is_number());
  EXPECT_TRUE(quota["Quota"]["QuotaName"].is_string());
}

TEST_F(ServicesMotoTest, UnknownResourcesGiveTheServiceErrorCode) {
  // `code` is what the ServiceError must carry for this call.
  struct Case {
    std::string service, operation;
    Json params;
    std::string code;
  };
  // The services send their errors in different formats, EC2, S3, IAM and ELB as XML and Service
  // Quotas as JSON, and all must end up in the same exception. HeadBucket gives "404" where
  // GetObject gives NoSuchBucket, because an answer to HEAD has no body to take a code from.
  const std::vector<Case> cases = {
      {"ec2", "DescribeVpcs", {{"VpcIds", {"vpc-0123456789abcdef0"}}}, "InvalidVpcID.NotFound"},
      {"ec2",
       "DeleteRoute",
       {{"RouteTableId", "rtb-0123456789abcdef0"}, {"DestinationCidrBlock", "10.0.0.0/8"}},
       "InvalidRouteTableID.NotFound"},
      {"s3", "GetObject", {{"Bucket", "no-such-bucket"}, {"Key", "k"}}, "NoSuchBucket"},
      {"s3", "HeadBucket", {{"Bucket", "no-such-bucket"}}, "404"},
      {"iam",
       "GetPolicy",
       {{"PolicyArn", "arn:aws:iam::123456789012:policy/none"}},
       "NoSuchEntity"},
      {"elbv2",
       "DescribeListeners",
       {{"LoadBalancerArn",
         "arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/app/x/1"}},
       "LoadBalancerNotFound"},
      {"service-quotas",
       "GetServiceQuota",
       {{"ServiceCode", "nope"}, {"QuotaCode", "L-00000000"}},
       "NoSuchResourceException"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, as all cases share the same checks.
    SCOPED_TRACE(c.service + " " + c.operation);
    Client cl = client(c.service);
    try {
      cl.call(c.operation, c.params);
      // ADD_FAILURE and not FAIL, which would leave the test and skip the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), c.code);
      // The error must carry the operation's name as the service model spells it.
      EXPECT_EQ(e.operation(), cl.model().operation(c.operation).name);
      // rfind with position 0 looks for the text at the very start only, so this is a "starts
      // with" check. The rest of the message is the emulator's wording and is left open.
      EXPECT_EQ(std::string(e.what()).rfind("An error occurred (" + c.code + ") when calling the " +
                                                e.operation() + " operation: ",
                                            0),
                0u)
          << e.what();
    }
  }
}

// What the emulator cannot show; each is covered by the scripted-transport tests instead.
TEST_F(ServicesMotoTest, CasesTheEmulatorDoesNotSupport) {
  struct Gap {
    const char* what;
    const char* reason;
  };
  const Gap gaps[] = {
      {"directconnect DescribeVirtualInterfaces",
       "the emulator answers HTTP 500: it implements connections and LAGs only"},
      {"service-quotas GetServiceQuota ec2/L-0263D0A3 (Elastic IPs)",
       "the emulator knows the default quotas of service code 'vpc' only and answers "
       "NoSuchResourceException; the round trip reads vpc/L-F678F1CE"},
      {"DryRun on DeleteRoute and ReplaceRouteTableAssociation",
       "the emulator ignores DryRun there and makes the change; DryRun is shown on DescribeVpcs"},
      {"MaxResults paging of DescribeVpcs/DescribeRouteTables/DescribeSubnets",
       "the emulator returns everything in one page; paging is shown on DescribeInstances"},
      {"HeadBucket answering 403", "the emulator does not check ExpectedBucketOwner"},
      {"S3 region redirect (301 with x-amz-bucket-region)",
       "the emulator serves every region at one endpoint and never redirects"},
  };
  // The first gap is probed, so the list is revisited when the emulator learns the operation.
  int status = 0;
  std::string code =
      errorCode([] { client("directconnect").call("DescribeVirtualInterfaces"); }, &status);
  // An EXPECT, so the list is still put together and reported when the probe no longer gives 500.
  EXPECT_EQ(status, 500) << "the emulator now supports DescribeVirtualInterfaces (code '" << code
                         << "'): move it to the round trips";
  std::string listed;
  for (const Gap& g : gaps) listed += std::string("\n  ") + g.what + ": " + g.reason;
  // Ends the test as skipped with the list in its output, so the gaps show up in each run. A
  // failed probe still counts: googletest reports the test as failed then, not as skipped.
  GTEST_SKIP() << "not supported by the emulator:" << listed;
}

}  // namespace
}  // namespace platform::aws::services_moto_test
