// Role assumption and the client factories against the AWS emulator.
#include <gtest/gtest.h>

#include <string>

#include "orvik/basekit.h"
#include "platform/aws/client.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

namespace basekit_moto_test {

namespace {

using orvik::Common;
using platform::Json;

// The account a client's credentials belong to, as STS sees them.
std::string accountOf(const platform::aws::Client& client) {
  platform::aws::Client sts("sts", "us-east-1", client.credentials());
  return sts.call("GetCallerIdentity")["Account"].get<std::string>();
}

class BasekitMoto : public ::testing::Test {
 protected:
  void SetUp() override { orvik::test::moto(); }
  testsupport::RecordingSleeper sleeper_;  // retries never wait for real
};

TEST_F(BasekitMoto, AssumedRoleCredentialsReachTheAccount) {
  orvik::test::LogLines log("orvik");
  Json creds = Common::get_temp_creds_for_account(
      Common::get_role_arn({{"account_id", "012345670123"}, {"role_name", "korvane-role-app"}}));
  for (const char* key : {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"}) {
    EXPECT_TRUE(creds.contains(key)) << key;
  }
  auto ec2 = Common::get_ec2_resource_handler("eu-west-1", creds);
  EXPECT_EQ(ec2.region, "eu-west-1");
  EXPECT_EQ(accountOf(*ec2.client), "012345670123");
  EXPECT_TRUE(ec2.client->call("DescribeVpcs").contains("Vpcs"));

  // One role assumed with the credentials of another.
  Json chained =
      Common::get_temp_creds_for_account("arn:aws:iam::000011112222:role/next", "eu-west-1", creds);
  EXPECT_NE(chained["AccessKeyId"], creds["AccessKeyId"]);
  EXPECT_EQ(accountOf(*Common::get_sq_client_handler("eu-west-1", chained)), "000011112222");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(BasekitMoto, FactoriesMakeWorkingClients) {
  Json creds = Common::get_temp_creds_for_account("arn:aws:iam::123456789012:role/r");
  auto s3 = Common::get_s3_resource_handler("us-east-1", creds);
  EXPECT_TRUE(s3.client->call("ListBuckets").contains("Buckets"));
  EXPECT_TRUE(Common::get_elbv2_client("us-east-1", creds)
                  ->call("DescribeLoadBalancers")
                  .contains("LoadBalancers"));
  EXPECT_TRUE(Common::get_iam_client(creds)->call("ListPolicies").contains("Policies"));
  // The emulator answers Direct Connect with a server error: only the client's making here.
  EXPECT_EQ(Common::get_dc_client_handler("us-east-1", creds)->service(), "directconnect");
}

TEST_F(BasekitMoto, DiyClientBelongsToTheTransitGatewayOwner) {
  Json creds = Common::get_temp_creds_for_account("arn:aws:iam::111111111111:role/app");
  auto given = Common::get_ec2_resource_handler("us-east-1", creds).client;
  // Account ids written as numbers in a hand-made tree still join as their digits.
  Json tree = Json::parse(R"({"tgw": {"tgw_account": 222222222222, "tgw_role": "tgw"}})");
  Json region = Json::parse(R"({"region": "us-east-1"})");
  auto global = Common::getDiyEc2Client(given, region, tree);
  EXPECT_NE(global, given);
  EXPECT_EQ(global->region(), "us-east-1");
  EXPECT_EQ(accountOf(*global), "222222222222");

  region["diy_tgw_account"] = "033333333333";
  region["diy_tgw_role"] = "diy";
  EXPECT_EQ(accountOf(*Common::getDiyEc2Client(given, region, tree)), "033333333333");
  tree["tgw"]["tgw_account"] = nullptr;
  EXPECT_EQ(accountOf(*Common::getDiyEc2Client(given, region, tree)), "033333333333");
}

}  // namespace

}  // namespace basekit_moto_test
