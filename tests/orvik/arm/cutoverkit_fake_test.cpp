// The Azure switch-traffic library against the fake Resource Manager: each change and its
// restore give the fake's state back exactly, dry runs change nothing, and failures are logged
// where they happen.
#include "orvik/arm/cutoverkit.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/log_lines.h"

namespace orvik::test {
namespace {

using arm::SwitchTraffic;
using arm::res::RunScope;

class SwitchFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  LogLines log{"orvik.arm.cutoverkit"};
  void TearDown() override { SwitchTraffic::DryRun = false; }

  std::shared_ptr<arm::res::AzureCredential> cred(const std::string& sub) {
    return RunScope().generateAzureCredential(sub);
  }
  platform::azure::NetworkClient client(const std::string& sub) {
    return arm::netmodel::networkClient(cred(sub));
  }
  Json readApp() { return client("sub-a").virtualNetworksGet("rg1", "app"); }
  std::vector<std::string> linesAt(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.rfind(level + " ", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(SwitchFake, PeeringsDeletedOnBothEndsAndRecreatedExactly) {
  w.peeredAndConnected();
  w.putVnet(vnetId("sub-a", "rg1", "ctl"), "10.5.0.0/16");
  w.putPeering(w.app, "krv-peer", vnetId("sub-a", "rg1", "ctl"), false, false);
  const Json before = w.state();
  auto local = client("sub-a");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp(), &local, std::string("krv-"));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["remoteSubscriptionId"], "sub-b");
  EXPECT_EQ(pairs[0]["remotePeering"]["allow_gateway_transit"], true);
  EXPECT_FALSE(w.az.resource(w.app + "/virtualNetworkPeerings/app-to-far"));
  EXPECT_FALSE(w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"));
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/krv-peer"));
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/RemoteVnetToHubPeering_hub-east"));
  // Stored and read back, as the tool keeps it.
  EXPECT_TRUE(SwitchTraffic::addPeerings(Json::parse(pairs.dump())).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(linesAt("ERROR").empty());
}

TEST_F(SwitchFake, FailedLocalDeleteStillDeletesTheRemoteEndAndKeepsThePair) {
  w.peeredAndConnected();
  w.az.failNext("DELETE", "/app-to-far", 409, "Conflict", "busy");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp());
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/app-to-far"));
  EXPECT_FALSE(w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"));
  EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>{
                                  "ERROR   **Error** Failed to delete peering app-to-far -(Conflict) busy"});
}

TEST_F(SwitchFake, UseRemoteGatewaysOffAndBack) {
  w.peeredAndConnected();
  const Json before = w.state();
  Json records = SwitchTraffic::disableUseRemoteGwInPeering("sub-a", client("sub-a"), readApp());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["localPeering"]["use_remote_gateways"], true);
  EXPECT_EQ((*w.az.resource(w.app + "/virtualNetworkPeerings/app-to-far"))["properties"]
                ["useRemoteGateways"],
            false);
  EXPECT_TRUE(SwitchTraffic::restoreUseRemoteGwInPeering(client("sub-a"), records).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(log.lines().back(), "INFO   set use_remote_gateways to True in app-to-far");
}

TEST_F(SwitchFake, DryRunOfEveryChangeSendsNothing) {
  w.peeredAndConnected();
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-1"), false);
  w.az.putResource(w.lock, {{"properties", {{"level", "ReadOnly"}}}});
  SwitchTraffic::setDryRun();
  const Json before = w.state();
  auto nc = client("sub-a");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp(), &nc);
  SwitchTraffic::addPeerings(pairs);
  Json records = SwitchTraffic::disableUseRemoteGwInPeering("sub-a", nc, readApp());
  SwitchTraffic::restoreUseRemoteGwInPeering(nc, records);
  Json props = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      false, nc, readApp(), Json::array({"app-main-1:rg1"}), Json::object(), true);
  SwitchTraffic::restoreRouteTablePropagationInVnet(nc, props);
  Json lock = SwitchTraffic::deleteVnetLock(cred("sub-a"), readApp());
  SwitchTraffic::restoreVnetLock(cred("sub-a"), readApp(), lock);
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(props.size(), 1u);
  EXPECT_EQ(lock["name"], "app-lock");
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(SwitchFake, PropagationOfStagedAndMappedTablesAndItsRestore) {
  w.putVnet(w.app, "10.1.0.0/16");
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-1"), false);
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-2"), true);  // already off: no record
  w.putRouteTable(rtId("sub-a", "rg1", "rt-new"), false);
  const Json before = w.state();
  auto nc = client("sub-a");
  Json map = {{"rt-orig", "rt-new"}, {"rt-x", "rt-missing"}};
  Json props = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      false, nc, readApp(), Json::array({"app-main-1:rg1", "app-main-2:rg1"}), map, true);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], Json({{"vnet", "app"},
                            {"resource_group", "rg1"},
                            {"route_table_name", "app-main-1"},
                            {"disable_bgp_route_propagation", false}}));
  EXPECT_EQ(props[1]["route_table_name"], "rt-new");
  EXPECT_EQ(linesAt("INFO").back(), "INFO   **Alert** rt-missing not found");
  EXPECT_TRUE(SwitchTraffic::restoreRouteTablePropagationInVnet(nc, props).empty());
  EXPECT_EQ(w.state(), before);
}

TEST_F(SwitchFake, VnetLockRemovedAtItsOwnScopeOnlyAndPutBack) {
  w.putVnet(w.app, "10.1.0.0/16");
  w.putSubnet(w.app, "s1", "10.1.1.0/24");
  w.az.putResource(rgId("sub-a", "rg1") + "/providers/Microsoft.Authorization/locks/rg-lock",
                   {{"properties", {{"level", "CanNotDelete"}}}});
  w.az.putResource(w.lock, {{"properties", {{"level", "ReadOnly"}, {"notes", "keep"}}}});
  const Json before = w.state();
  auto nc = client("sub-a");
  // The lock refuses changes to the VNet's subnets.
  Json subnet = nc.subnetsGet("rg1", "app", "s1");
  EXPECT_THROW(nc.subnetsBeginCreateOrUpdate("rg1", "app", "s1", subnet).result(),
               platform::azure::ArmError);
  Json lock = SwitchTraffic::deleteVnetLock(cred("sub-a"), readApp());
  EXPECT_EQ(lock["name"], "app-lock");
  EXPECT_EQ(lock["properties"]["notes"], "keep");
  EXPECT_FALSE(w.az.resource(w.lock));
  EXPECT_TRUE(w.az.resource(rgId("sub-a", "rg1") + "/providers/Microsoft.Authorization/locks/rg-lock"));
  nc.subnetsBeginCreateOrUpdate("rg1", "app", "s1", subnet).result();
  SwitchTraffic::restoreVnetLock(cred("sub-a"), readApp(), Json::parse(lock.dump()));
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(linesAt("WARNING").size(), 1u);
}

TEST_F(SwitchFake, GatewayOfAVnetFoundByTypeThroughResourceGraph) {
  const std::string odd = vnetId("sub-a", "rg1", "o'dd");
  w.putVnet(odd, "10.4.0.0/16");
  Json vnet = *w.az.resource(odd);
  EXPECT_FALSE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::VPN));
  w.az.putResource(netId("sub-a", "rg1", "virtualNetworkGateways/gw"),
                   {{"properties",
                     {{"gatewayType", "Vpn"},
                      {"ipConfigurations",
                       {{{"properties", {{"subnet", {{"id", odd + "/subnets/GatewaySubnet"}}}}}}}}}}});
  EXPECT_TRUE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::VPN));
  EXPECT_FALSE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::ER));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - vnet o'dd has no VNG",
                                                   "INFO - vnet o'dd has VNG - Vpn",
                                                   "INFO - vnet o'dd has VNG but NOT type ExpressRoute"}));
}

TEST(SwitchTraffic, NamesPrefixesAndMainTables) {
  EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.0.5.9/28"), "azu-use-0a000509-gw");
  EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("westus2"), "azu-usw2-transit-gw");
  EXPECT_THROW(SwitchTraffic::deduceTransitNameWithRegion("EastUS"), platform::KeyError);
  EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.1.2/24"), std::out_of_range);
  EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.x.2.0/24"), platform::ValueError);
  EXPECT_EQ(SwitchTraffic::deduceGwName({{"v-1", "mine"}}, "v", "net", "1"), "mine");
  EXPECT_EQ(SwitchTraffic::deduceGwName(Json::object(), "v", "net", "1"), "net-1-gw");
  EXPECT_EQ(SwitchTraffic::region().size(), 10u);

  Json vnet = {{"id", vnetId("s", "rg1", "app")},
               {"name", "app"},
               {"properties", {{"addressSpace", {{"addressPrefixes", {"10.2.0.0/16", "192.168.0.0/24"}}}}}}};
  EXPECT_EQ(SwitchTraffic::discoverVpcCidr(vnet, {{"allow_vnet_cidrs", {"10.0.0.0/8"}}}),
            Json({"10.2.0.0/16"}));
  EXPECT_TRUE(SwitchTraffic::discoverVpcCidr(vnet, {{"allow_vnet_cidrs", Json::array()}}).empty());
  EXPECT_THROW(SwitchTraffic::isExpectedVpcPrefix("10.1.0.5/16", Json({"10.0.0.0/8"})),
               platform::ValueError);
  for (const auto& [rg, name, main] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"rg1", "app-main-1", true},
                                                               {"rg1", "app-main-2", true},
                                                               {"rg2", "app-main-1", false},
                                                               {"RG1", "app-main-1", false},
                                                               {"rg1", "App-main-1", false},
                                                               {"rg1", "app-main-10", false}})
    EXPECT_EQ(SwitchTraffic::isMainRtb(vnet, {{"id", rtId("s", rg, name)}, {"name", name}}), main)
        << rg << " " << name;
}

}  // namespace
}  // namespace orvik::test
