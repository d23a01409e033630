/*
 * Tests the steps of a VNet discovery one at a time, without the command-line tool around them.
 * Functions over resource ids and JSON are checked on literals. The fixture then fills the fake
 * Resource Manager, and its tests list the VNets, pick one by name and turn its subnets and route
 * tables into records that must render to valid HCL. Routes left out of a copy are checked by
 * exact log lines.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "orvik/arm/surveykit.h"
#include "platform/azure/arm.h"
#include "platform/azure/clients.h"
#include "platform/value/errors.h"
#include "tests/orvik/arm/azure_world.h"
#include "tests/support/env_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::arm::surveykit_fake_test {
namespace {

using platform::Json;
using namespace orvik::test;

class ArmSurveyKit : public ::testing::Test {
 protected:
  void SetUp() override {
    az.addPrincipal("tenant-a", "app-a", "secret-a");
    buildAzureWorld(az);
    env.set("AZURE_AUTHORITY_HOST", az.url())
        .set("AZURE_RESOURCE_MANAGER_URL", az.url())
        .set("AZURE_CA_BUNDLE", az.caFile());
    credential =
        std::make_shared<platform::azure::ClientSecretCredential>("tenant-a", "app-a", "secret-a");
    client = std::make_unique<platform::azure::NetworkClient>(credential, "sub-a");
  }

  // Members are destroyed in reverse order, so the client goes before its credential and the fake
  // service goes last.
  FakeAzure az;
  testsupport::ScopedEnv env;
  std::shared_ptr<platform::azure::TokenCredential> credential;
  std::unique_ptr<platform::azure::NetworkClient> client;
};

TEST(ArmSurveyKitIds, PositionsAndRouteTableUse) {
  const std::string peering = armVnet("s1", "g1", "v1") + "/virtualNetworkPeerings/p1";
  EXPECT_EQ(SurveyKit::idPart(peering, SurveyKit::SUB_I), "s1");
  EXPECT_EQ(SurveyKit::idPart(peering, SurveyKit::RG_I), "g1");
  EXPECT_EQ(SurveyKit::idPart(peering, SurveyKit::VNET_I), "v1");
  EXPECT_EQ(SurveyKit::idPart(peering, SurveyKit::PEER_I), "p1");
  // An id too short for the asked position raises KeyError; it does not yield an empty part that a
  // caller could take for a name.
  EXPECT_THROW(SurveyKit::idPart("/subscriptions/s1", SurveyKit::VNET_I), platform::KeyError);

  const Json vnet = {{"id", armVnet("s1", "g1", "app")}};
  // Azure ids are case-insensitive, so S1, G1 and APP have to match s1, g1 and app.
  const Json used = {
      {"properties", {{"subnets", {{{"id", armVnet("S1", "G1", "APP") + "/subnets/a"}}}}}}};
  // app2 begins with app: comparing ids as bare prefixes would count this table as used in the
  // wrong VNet.
  const Json other = {
      {"properties", {{"subnets", {{{"id", armVnet("s1", "g1", "app2") + "/subnets/a"}}}}}}};
  EXPECT_TRUE(SurveyKit::isRouteTableUsedInVnet(used, vnet));
  EXPECT_FALSE(SurveyKit::isRouteTableUsedInVnet(other, vnet));
  EXPECT_FALSE(SurveyKit::isRouteTableUsedInVnet(Json{{"properties", Json::object()}}, vnet));
  EXPECT_EQ(SurveyKit::list_subnets(Json{{"properties", {{"subnets", {1, 2}}}}}).size(), 2u);
  EXPECT_EQ(SurveyKit::list_subnets(Json::object()), Json::array());
  // Without an alias the subscription id is used behind sub_, which also covers ids that begin
  // with a digit. A given alias replaces it, with the dot turned into an underscore.
  EXPECT_EQ(SurveyKit::providerAlias(Json{{"dir_id", "t"}}, "0a1b-2c"), "sub_0a1b-2c");
  EXPECT_EQ(SurveyKit::providerAlias(Json{{"alias", "prod.east"}}, "0a1b-2c"), "prod_east");
}

TEST_F(ArmSurveyKit, TokenAndSpokeGateway) {
  const std::string token = SurveyKit::getAccessToken("tenant-a", "app-a", "secret-a");
  EXPECT_EQ(token, az.lastToken());
  const Json vnets = client->virtualNetworksListAll();
  const Json app = SurveyKit::findVnets(vnets, "vnet-app");
  ASSERT_EQ(app.size(), 1u);
  const res::AzureCredential azure("sub-a", credential);
  EXPECT_TRUE(SurveyKit::discoverSpokeGw(azure, app[0]));
  const Json legacy = SurveyKit::findVnets(vnets, "1legacy.net");
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_FALSE(SurveyKit::discoverSpokeGw(azure, legacy[0]));
  EXPECT_TRUE(SurveyKit::findVnets(vnets, "none").empty());
}

TEST_F(ArmSurveyKit, RecordsOfOneVnet) {
  LogLines log("orvik.arm.surveykit");
  const Json vnet = SurveyKit::findVnets(client->virtualNetworksListAll(), "vnet-app")[0];
  const Json subnets = client->subnetsList("rg-app", "vnet-app");
  const Subnets records =
      SurveyKit::discoverSubnets(subnets, "sub_a", Json::array({{{"Key", "k"}, {"Value", "v"}}}));
  ASSERT_EQ(records.items.size(), 4u);
  EXPECT_EQ(records.items[0].provider, "sub_a");
  EXPECT_EQ(records.items[0].tags["k"], "v");

  const Json options = {{"filter_cidrs", {"10.30.0.0/16"}},
                        {"copy_quad_zero_route", false},
                        {"route_table_tags", {{{"Key", "Owner"}, {"Value", "migration"}}}}};
  const auto tables =
      SurveyKit::discoverRouteTables(vnet, subnets, client->routeTablesListAll(), options);
  ASSERT_EQ(tables->getRouteTableCount(), 2);
  const auto web = tables->tables[0];
  EXPECT_EQ(web->getId(), armTable("sub-a", "rg-app", "rt-web"));
  EXPECT_EQ(web->routes.size(), 2u);
  EXPECT_FALSE(web->isPublic());
  EXPECT_TRUE(web->hasRfc1918Route());
  // The copy keeps the source's own tag, gains a Name built from korvane- and the table's name,
  // and takes the configured tag last.
  EXPECT_EQ(web->tags.dump(), R"({"team":"web","Name":"korvane-rt-web","Owner":"migration"})");
  // The three routes logged for rt-db are dropped, yet the table itself stays, empty.
  EXPECT_TRUE(tables->tables[1]->routes.empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO   route branch 192.168.0.0/16 of rt-web not copied: RFC1918 route",
                "INFO   route default-nva 0.0.0.0/0 of rt-db not copied: 0.0.0.0/0 with nexthop "
                "VirtualAppliance",
                "WARNING   **Alert** route v6 2001:db8::/32 of rt-db not copied: 2001:db8::/32 and "
                "10.0.0.0/8 are not of the same version",
                "INFO   route peer 10.30.0.0/16 of rt-db not copied: Filter CIDR 10.30.0.0/16"}));

  testsupport::TempDir dir;
  std::ostringstream hcl, tfvars;
  records.toHcl(hcl);
  tables->toHcl(tfvars);
  EXPECT_EQ(hclErrors({dir.write("vnet.tf", hcl.str()), dir.write("v.auto.tfvars", tfvars.str())}),
            "");

  // A subnet whose route table the listing lacks keeps no table, with an ERROR.
  log.clear();
  // The log was cleared so that the two lines counted here belong to this call alone. A missing
  // table is reported and does not raise.
  const auto none = SurveyKit::discoverRouteTables(vnet, subnets, Json::array(), options);
  EXPECT_EQ(none->getRouteTableCount(), 0);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("ERROR   **Error** route table ", 0), 0u);
}

}  // namespace
}  // namespace orvik::arm::surveykit_fake_test
