// SurveyKit against the AWS emulator: one VPC discovered end to end (route tables, subnets,
// zones, internet gateway, listings) and the account-wide name check.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvik/surveykit.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/aws/resources.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"

namespace orvik::surveykit_moto_test {
namespace {

using platform::Json;

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SurveyKitMoto : public testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
  }

  std::string raw(const std::string& form) {
    platform::http::Request r;
    r.method = "POST";
    r.url = "/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    r.body = form + "&Version=2016-11-15";
    auto resp = ec2->send(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return resp.body;
  }
  static std::string between(const std::string& xml, const std::string& tag) {
    auto start = xml.find("<" + tag + ">");
    auto end = xml.find("</" + tag + ">");
    if (start == std::string::npos || end == std::string::npos) return "";
    return xml.substr(start + tag.size() + 2, end - start - tag.size() - 2);
  }
  std::string vpcNamed(const std::string& cidr, const std::string& name) {
    std::string id = (*ec2).call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
    ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", {{{"Key", "Name"}, {"Value", name}}}}});
    return id;
  }
  std::string subnet(const std::string& vpc, const std::string& cidr, const std::string& az) {
    return ec2->call(
        "CreateSubnet",
        {{"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
  }
  std::string table(const std::string& vpc) {
    return ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  }

  std::unique_ptr<platform::aws::Client> ec2;
  test::LogLines log{"orvik.surveykit"};
};

TEST_F(SurveyKitMoto, DiscoversOneVpc) {
  std::string vpcId = vpcNamed("10.0.0.0/16", "app");
  std::string sPub = subnet(vpcId, "10.0.1.0/24", "us-east-1a");
  std::string sPriv = subnet(vpcId, "10.0.2.0/24", "us-east-1b");
  std::string sPriv2 = subnet(vpcId, "10.0.3.0/24", "us-east-1b");
  std::string sMain = subnet(vpcId, "10.0.4.0/24", "us-east-1c");
  std::string igw = between(raw("Action=CreateInternetGateway"), "internetGatewayId");
  raw("Action=AttachInternetGateway&InternetGatewayId=" + igw + "&VpcId=" + vpcId);
  std::string pub = table(vpcId);
  std::string priv = table(vpcId);
  std::string spare = table(vpcId);
  ec2->call("CreateRoute",
            {{"RouteTableId", pub}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  ec2->call("AssociateRouteTable", {{"RouteTableId", pub}, {"SubnetId", sPub}});
  ec2->call("AssociateRouteTable", {{"RouteTableId", priv}, {"SubnetId", sPriv}});
  ec2->call("AssociateRouteTable", {{"RouteTableId", priv}, {"SubnetId", sPriv2}});

  platform::aws::Vpc vpc(*ec2, vpcId);
  SurveyKit::setRegion("us-east-1");
  auto store = std::make_shared<RouteTables>(vpcId);
  SurveyKit::discoverRouteTables(
      *ec2, vpc, nullptr, *store, {},
      Json{{"route_table_tags", Json::array()}, {"enable_spoke_egress", false}});
  ASSERT_TRUE(store->getMainRouteTable());
  std::string mainId = *store->getMainRouteTable();
  EXPECT_NE(mainId, pub);
  std::vector<std::string> copied;
  for (const auto& [id, rt] : store->rTables) copied.push_back(id);
  std::sort(copied.begin(), copied.end());
  std::vector<std::string> expected = {mainId, pub, priv};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copied, expected);
  EXPECT_TRUE(store->get(pub)->isPublic());
  EXPECT_TRUE(hasLine(log.lines(), "INFO   " + spare + " has no subnet associations (skipped)"));
  EXPECT_TRUE(hasLine(log.lines(), "INFO   " + pub + " copied"));

  auto subnets = SurveyKit::discoverSubnets(*ec2, vpc, store, Json{{"region", "us-east-1"}}, {},
                                            Json{{"subnet_tags", Json::array()}}, true);
  ASSERT_EQ(subnets->subnets.size(), 4u);
  Json names = subnets->getResourceNames();
  EXPECT_EQ(names[sPub], vpcId + "-public-1");
  EXPECT_EQ(names[sMain].get<std::string>().find(vpcId + "-private-"), 0u);

  EXPECT_EQ(SurveyKit::discoverAz(*ec2, *store, vpc),
            (std::vector<std::string>{"us-east-1b", "us-east-1c"}));
  auto found = SurveyKit::checkVpcForIgw(*ec2, vpc);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->igwId, igw);
  EXPECT_FALSE(SurveyKit::discoverSpokeGw(*ec2, vpcId));
  SurveyKit::discoverIgw(*ec2);
  EXPECT_TRUE(hasLine(log.lines(), "INFO   " + igw + " in " + vpcId));
  SurveyKit::checkVpnConnection(*ec2, vpc);
  EXPECT_EQ(log.lines().back(), "INFO   no vpn connection found");
  SurveyKit::discoverEniInSubnets(vpc, {sPriv});
  EXPECT_EQ(log.lines().back(), "INFO   No ENI found");

  res::NetRangeCard card =
      SurveyKit::discoverVpcCidr(*ec2, vpc,
                                 Json{{"expect_vpc_prefixes", Json::array({"10.0.0.0/8"})},
                                      {"allow_vpc_cidrs", Json::array({"0.0.0.0/0"})},
                                      {"configure_spoke_gw_hs", false},
                                      {"cleanup_vpc_cidrs", nullptr}},
                                 true);
  EXPECT_EQ(card.getVpcCidrs(), Json::array({"10.0.0.0/16"}));
}

TEST_F(SurveyKitMoto, DuplicateNamesAcrossTheAccount) {
  std::string a = vpcNamed("10.1.0.0/16", "dup");
  std::string b = vpcNamed("10.2.0.0/16", "dup");
  std::string c = vpcNamed("10.3.0.0/16", "9bad_name");
  vpcNamed("10.4.0.0/16", std::string(50, 'a'));
  std::string longId = vpcNamed("10.5.0.0/16", std::string(51, 'b'));
  auto creds = platform::aws::defaultCredentials();
  Json account = {{"regions", Json::array({Json{{"region", "us-east-1"}, {"vpcs", nullptr}}})}};
  Json tempCreds = {{"AccessKeyId", creds.accessKeyId},
                    {"SecretAccessKey", creds.secretAccessKey},
                    {"SessionToken", creds.sessionToken}};
  Json dups = SurveyKit::checkVpcsDuplicateName(account, tempCreds);
  EXPECT_EQ(dups, (Json{{"dup", 0}}));
  const auto& l = log.lines();
  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** duplicate VPC name dup 2 times:"));
  EXPECT_TRUE(hasLine(l, "WARNING             us-east-1/" + a));
  EXPECT_TRUE(hasLine(l, "WARNING             us-east-1/" + b));
  EXPECT_TRUE(hasLine(l,
                      "WARNING   **Alert** VPC name 9bad_name must start with a letter and can "
                      "only contain alphamumeric characters and hypen (-)."));

  EXPECT_TRUE(hasLine(l, "WARNING   **Alert** VPC name " + std::string(51, 'b') +
                             " > 50 chars, in us-east-1/" + longId));
  EXPECT_EQ(std::count_if(
                l.begin(), l.end(),
                [](const std::string& x) { return x.find(" chars, in ") != std::string::npos; }),
            1);
  // A region that names one VPC checks only that one.
  log.clear();
  account["regions"][0]["vpcs"] = Json::array({Json{{"vpc_id", c}}});
  EXPECT_EQ(SurveyKit::checkVpcsDuplicateName(account, tempCreds), Json::object());
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace orvik::surveykit_moto_test
