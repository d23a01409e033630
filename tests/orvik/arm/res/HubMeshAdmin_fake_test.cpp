// Hub connections against the fake Resource Manager: hub names from peerings, the look-up of a
// VNet's connections (checked for every hub peering before anything is deleted, hub names
// matched exactly), their removal and their re-creation from the stored form.
#include <gtest/gtest.h>

#include "orvik/arm/res/HubMeshAdmin.h"
#include "platform/sys/sys.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/log_lines.h"

namespace orvik::test::HubMeshAdmin_fake_test {
namespace {

using arm::res::HubMeshAdmin;
using arm::res::RunScope;

// GUID tail of the peering VNet names below: HV_, the hub name, an underscore, then this text.
const std::string kGuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

TEST(HubMeshAdmin, HubNameFromPeeringVnetId) {
  auto id = [](const std::string& name) { return vnetId("s", "g", name); };
  EXPECT_EQ(HubMeshAdmin::getVHubNameFromPeering(id("HV_hub-east_" + kGuid)), "hub-east");
  // Hub names may hold underscores themselves: of HV_a_b_ plus the GUID, just the leading HV_ and
  // the last underscore with the GUID are cut, which leaves a_b.
  EXPECT_EQ(HubMeshAdmin::getVHubNameFromPeering(id("HV_a_b_" + kGuid)), "a_b");
  // Each of these breaks one part of the pattern: a tail that is no GUID, a lower-case prefix, no
  // pattern at all, an empty hub name, and a GUID with an underscore where a dash belongs. They
  // give no value, so such a peering doesn't count as one to a hub.
  for (const std::string& name :
       std::vector<std::string>{"HV_hub_1234", "hv_hub_" + kGuid, "app", "HV__" + kGuid,
                                "HV_hub_aaaaaaaa_bbbb-cccc-dddd-eeeeeeeeeeee"})
    EXPECT_FALSE(HubMeshAdmin::getVHubNameFromPeering(id(name))) << name;
  // An id too short to hold a VNet name throws instead of passing for a peering without a hub.
  EXPECT_THROW(HubMeshAdmin::getVHubNameFromPeering("/subscriptions/s"), std::out_of_range);
}

class HubFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  LogLines log{"orvik.arm.res.HubMeshAdmin"};
  // The hub as the YAML names it. It has to agree with the hub that SwitchWorld connects app to,
  // or the look-up ends the run.
  Json vwan = {
      {"vwan", {{"subscription_id", "sub-h"}, {"resource_group", "rg-hub"}, {"vhub", "hub-east"}}}};

  Json appVnet() { return *w.az.resource(w.app); }  // without its peerings: GET shows them
  // Reads app through the client, so that the result carries the peerings from which
  // deleteVHubConnection takes the hub names.
  Json readApp() {
    auto client = platform::azure::NetworkClient(
        RunScope().generateAzureCredential("sub-a")->getCSC(), "sub-a");
    return client.virtualNetworksGet("rg1", "app");
  }
};

TEST_F(HubFake, DeleteThenRestoreGivesBackTheConnectionAndItsPeering) {
  w.peeredAndConnected();
  const Json before = w.state();
  const Json vnet = readApp();
  Json found = HubMeshAdmin::deleteVHubConnection(vnet, vwan);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  EXPECT_FALSE(w.az.resource(w.app + "/virtualNetworkPeerings/RemoteVnetToHubPeering_hub-east"));
  // The trip through text stands for a definition that is written to disk and read back before the
  // restore. The etag must be gone from it, since it names a version of a resource that the delete
  // has removed.
  Json stored = Json::parse(HubMeshAdmin::getSerialize(found).dump());
  EXPECT_FALSE(stored[0].contains("etag"));
  // The result lists the names of connections that could not be created, so empty means success.
  EXPECT_TRUE(HubMeshAdmin::restoreVhcConnection(vnet, vwan, stored).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Lookup virtual HUB connection to vnet app (rg1 in sub-a)",
                             "INFO   delete connection conn-app in hub-east (rg-hub in sub-h)",
                             "INFO - Restore virtual HUB connection to vnet app (rg1 in sub-a)",
                             "INFO   create connection conn-app to hub-east (rg-hub in sub-h)"}));
}

TEST_F(HubFake, DryRunFindsAndLogsButChangesNothing) {
  w.peeredAndConnected();
  // The flag is set on a temporary RunScope and still governs the static calls below, so it is
  // held outside the object.
  RunScope().setDryRun();
  const Json before = w.state();
  const Json vnet = readApp();
  Json found = HubMeshAdmin::deleteVHubConnection(vnet, vwan);
  HubMeshAdmin::restoreVhcConnection(vnet, vwan, HubMeshAdmin::getSerialize(found));
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(w.state(), before);
  // Equal states alone would prove little here, because a real delete followed by a real restore
  // also ends in the state from before. The empty list of changes shows that neither was sent.
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(HubFake, AnyRefusedHubPeeringStopsBeforeAnythingIsDeleted) {
  w.peeredAndConnected();
  const std::string other = netId("sub-h", "rg-hub", "virtualHubs/hub-west");
  w.putHub(other);
  // The connection to hub-east agrees with the YAML and could be deleted by itself. The one to
  // hub-west doesn't, and must be noticed before the first delete, or app would lose a connection
  // in a run that then gives up.
  w.putConnection(other, "conn-west", w.app);  // a second hub peering, to another hub
  const Json before = w.state();
  try {
    HubMeshAdmin::deleteVHubConnection(readApp(), vwan);
    FAIL() << "no exit";
  } catch (const platform::sys::Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(log.lines().back(),
            "ERROR   **Error** vnet app is connected to hub-west, not hub-east given in YAML");
}

TEST_F(HubFake, HubResourceGroupFoundByExactHubName) {
  // hub10 is listed first: a substring query would send the look-up of hub1 into its group.
  const std::string hub10 = netId("sub-a", "rg-b", "virtualHubs/hub10");
  const std::string hub1 = netId("sub-a", "rg-a", "virtualHubs/hub1");
  w.putVnet(w.app, "10.1.0.0/16");
  w.putHub(hub10);
  w.putHub(hub1);
  w.putConnection(hub1, "conn-1", w.app);
  // With an empty vwan entry neither the hub's group nor its subscription is given. The group is
  // found by the hub's name in the VNet's own subscription, sub-a.
  Json found = HubMeshAdmin::deleteVHubConnection(readApp(), {{"vwan", Json::object()}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "conn-1");
  EXPECT_FALSE(w.az.resource(hub1 + "/hubVirtualNetworkConnections/conn-1"));
}

TEST_F(HubFake, MissingConnectionEndsTheRunAndVnetWithoutHubFindsNone) {
  w.putVnet(w.app, "10.1.0.0/16");
  // No hub peering at all is a normal result, an empty list, and the run goes on.
  EXPECT_TRUE(HubMeshAdmin::deleteVHubConnection(readApp(), vwan).empty());
  EXPECT_EQ(log.lines().back(), "INFO   no virtual HUB connection found");
  // A hub peering whose connection is gone.
  w.putPeering(w.app, "to-hub", vnetId("sub-h", "RG_x", "HV_hub-east_" + kGuid), false, false);
  // The hub exists but holds no connection to app, which contradicts the peering. That ends the
  // run, unlike the case above.
  w.putHub(w.hub);
  EXPECT_THROW(HubMeshAdmin::deleteVHubConnection(readApp(), vwan), platform::sys::Exit);
  EXPECT_EQ(log.lines().back(),
            "ERROR   **Error** connected to hub-east, but cannot find the connection in sub-h");
}

TEST_F(HubFake, FailedCreateIsLoggedAndTheNextOneFollows) {
  w.peeredAndConnected();
  Json found = HubMeshAdmin::getSerialize(HubMeshAdmin::deleteVHubConnection(readApp(), vwan));
  // The same definition twice: the injected failure hits the first PUT alone, so the second one
  // creates the connection. The name is therefore reported as failed once, although the connection
  // exists at the end.
  Json twice = Json::array({found[0], found[0]});
  w.az.failNext("PUT", "/hubVirtualNetworkConnections/conn-app", 400, "Bad", "refused");
  auto failed = HubMeshAdmin::restoreVhcConnection(readApp(), vwan, twice);
  EXPECT_EQ(failed, std::vector<std::string>{"conn-app"});
  EXPECT_TRUE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  // Index 4 follows two lines of the delete, the restore's heading and the first create line. The
  // log writes the parentheses around the error code as the literal text \x28 and \x29.
  EXPECT_NE(log.lines()[4].find("ERROR   **Error** \\x28Bad\\x29 refused"), std::string::npos);
}

}  // namespace
}  // namespace orvik::test::HubMeshAdmin_fake_test

