// The Azure helpers against the fake Resource Manager: which credential serves a subscription,
// route-table descriptions, the spoke subnet's free range, and the spoke-gateway deployment of
// one subscription (DeployKit) against the fake controller.
#include "orvik/arm/lib/arm_utils.h"

#include <gtest/gtest.h>

#include "orvik/arm/deploykit.h"
#include "platform/value/errors.h"
#include "tests/fakes/fake_controller.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/log_lines.h"

namespace orvik::test::arm_utils_fake_test {
namespace {

namespace utils = arm::lib::arm_utils;

class ArmUtilsFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  // Members are initialised in declaration order, so w exists before this credential is made and
  // must stay declared above it.
  utils::Credential cred = utils::get_ad_sp_credential(kTenant, kApp, kSecret);
  void SetUp() override {
    // Registers sub-a so that the credential can list it. The tests use sub-z, which is not
    // registered, as the subscription it does not serve.
    w.az.putResource("/subscriptions/sub-a", {{"subscriptionId", "sub-a"}});
  }
};

TEST_F(ArmUtilsFake, CredentialServesOnlyTheSubscriptionsItCanList) {
  EXPECT_TRUE(utils::_check_cred_id("sub-a", cred));
  EXPECT_FALSE(utils::_check_cred_id("sub-z", cred));
  // A wrong secret still gives a credential object; the check then answers false instead of
  // throwing.
  EXPECT_FALSE(utils::_check_cred_id("sub-a", utils::get_ad_sp_credential(kTenant, kApp, "wrong")));
  EXPECT_FALSE(utils::_check_cred_id("sub-a", nullptr));
  EXPECT_EQ(utils::get_ad_cs_credential(kTenant, std::nullopt, kSecret), nullptr);
  EXPECT_EQ(utils::get_ad_cs_credential(kTenant, kApp, ""), nullptr);
  // A null credential is merely "no" to the check above, but an error for a call that needs it to
  // fetch something.
  EXPECT_THROW(utils::get_all_vnets("sub-a", nullptr), platform::ValueError);
}

TEST_F(ArmUtilsFake, MalformedRouteTableDescriptionsChangeNothing) {
  const Json before = w.state();
  EXPECT_THROW(utils::create_route_tables("sub-a", cred, Json::object()), platform::TypeError);
  EXPECT_THROW(utils::create_route_tables("sub-a", cred, Json::parse(R"([{"name": "t"}])")),
               platform::KeyError);
  // Here the gap sits inside a route while the table's own fields are complete. The unchanged
  // state below shows that no table is created before its routes prove readable.
  EXPECT_THROW(utils::create_route_tables(
                   "sub-a", cred,
                   Json::parse(R"([{"name": "t", "resource_group": "rg1", "location": "westus",
                                    "routes": [{"name": "r", "address_prefix": "10.0.0.0/8"}]}])")),
               platform::KeyError);
  EXPECT_EQ(w.state(), before);
}

TEST_F(ArmUtilsFake, SpokeSubnetTakesTheFirstFreeRangeOrNamesTheFullVnet) {
  // The /26 spans .0 to .63. Subnet a takes .0 to .15 and b takes .32 to .63, so the only free /28
  // starts at .16.
  w.putVnet(w.app, "10.1.0.0/26");
  w.putSubnet(w.app, "a", "10.1.0.0/28");
  w.putSubnet(w.app, "b", "10.1.0.32/27");
  // Read before the spoke subnet exists and passed to all the calls for this VNet. The second
  // create must therefore find the subnet in Resource Manager, as this copy does not show it.
  const Json vnet = *w.az.resource(w.app);
  utils::create_spoke_subnet("sub-a", cred, vnet);
  EXPECT_EQ((*w.az.resource(w.app + "/subnets/korvane-spoke-gw"))["properties"]["addressPrefix"],
            "10.1.0.16/28");
  // Present already: left as it is.
  w.az.clearRequests();
  utils::create_spoke_subnet("sub-a", cred, vnet);
  EXPECT_TRUE(w.changes().empty());

  // One subnet fills the whole VNet, so no /28 is left and the error has to name the VNet.
  w.putVnet(w.far, "10.2.0.0/28");
  w.putSubnet(w.far, "all", "10.2.0.0/28");
  try {
    utils::create_spoke_subnet("sub-b", cred, *w.az.resource(w.far));
    ADD_FAILURE() << "no error for a full VNet";
  } catch (const platform::ValueError& e) {
    EXPECT_STREQ(e.what(), "no free /28 range for the spoke subnet in VNet far");
  }
  utils::delete_spoke_subnet("sub-b", cred, *w.az.resource(w.far));  // none there: passed over
  utils::delete_spoke_subnet("sub-a", cred, vnet);
  EXPECT_FALSE(w.az.resource(w.app + "/subnets/korvane-spoke-gw"));
}

// Joins the fake Resource Manager with the fake controller. The base setup registers sub-a; this
// one adds the VNet to deploy into, and the tests vary config before they call deploy.
class DeployKitFake : public ArmUtilsFake {
 protected:
  FakeController ctrl;
  testsupport::CaptureOut out;
  Json config = Json::parse(R"({"acc_name": "acc", "aws_region": "West US",
    "transit_gw": "transit-1", "zorrel_az1": ["10.9.0.0/28", "az1"],
    "zorrel_az2": ["10.9.0.16/28", "az2"], "spoke_routes": [], "zorrel_mode": true})");
  void SetUp() override {
    ArmUtilsFake::SetUp();
    // The deployment calls the controller over HTTPS, and its certificate is trusted only through
    // this CA bundle.
    w.env.set("korvane_controller_ca_bundle", ctrl.caFile());
    // deploy passes the made-up id "cid-1", which no login issued.
    ctrl.requireSession(false);
    w.putVnet(w.app, "10.1.0.0/16");
  }
  void deploy(const std::string& sub) {
    arm::DeployKit::deploy_spoke_gw_in_vnet(sub, cred, config, "https://" + ctrl.address() + "/v1/",
                                            "cid-1");
  }
};

TEST_F(DeployKitFake, ZorrelSubnetsAndNoCustomRoutesWithAnEmptyList) {
  deploy("sub-a");
  // The controller is asked first whether the gateway is there already.
  EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_gateway_info", "create_spoke_gw",
                                                      "enable_spoke_ha"}));
  const Json gw = ctrl.gateway("app-spoke-gw");
  // Built from the zorrel_az1 pair and the region: the range, "~~", then "West US" and "az1" with
  // nothing between them.
  EXPECT_EQ(gw["public_subnet"], "10.9.0.0/28~~West USaz1");
  EXPECT_EQ(gw["gw_size"], "");
  EXPECT_EQ(gw["zorrel_mode"], "on");
}

TEST_F(DeployKitFake, UnknownSubscriptionOrMissingKeySendsNothing) {
  LogLines log("orvik");
  // A subscription the credential does not serve is skipped silently, with neither an exception
  // nor a log line.
  deploy("sub-z");
  EXPECT_TRUE(log.lines().empty());
  config.erase("transit_gw");
  EXPECT_THROW(deploy("sub-a"), platform::KeyError);
  EXPECT_TRUE(ctrl.requests().empty());
  // Puts the key back, so that the missing spoke subnet is the only cause left for the next error.
  config["transit_gw"] = "t";
  config["zorrel_mode"] = false;
  EXPECT_THROW(deploy("sub-a"), platform::ValueError);  // no spoke subnet to put the gateway in
  EXPECT_TRUE(ctrl.requests().empty());
}

}  // namespace
}  // namespace orvik::test::arm_utils_fake_test
