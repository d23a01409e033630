// The VNet manager against the fake Resource Manager: the REST calls, the address-range update
// with its hub-connection guard and the peering re-sync, on a VNet with a hub connection and a
// peering into another subscription.
#include <gtest/gtest.h>

#include "orvik/arm/netwarden.h"
#include "platform/value/errors.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/log_lines.h"

namespace orvik::test::netwarden_fake_test {
namespace {

using arm::VnetManager;
using arm::res::RunScope;

// Goes through the real parser, so the manager sees the flag as it would from a command line. With
// --delete the listed ranges are removed, without it they are added.
platform::cli::Args args(bool remove) {
  platform::cli::Parser parser("t", "t");
  parser.flag("--delete");
  return parser.parse(remove ? std::vector<std::string>{"--delete"} : std::vector<std::string>{});
}

// The manager runs against the fake Azure held in w, and the tests look at three things: the
// stored resources, the recorded changes and the log lines. The VNet is in sub-a, its peer in
// sub-b and the hub in sub-h, so an update has to work across three subscriptions.
class NetwardenFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  LogLines log{"orvik.arm.netwarden"};
  LogLines hubLog{"orvik.arm.res.HubMeshAdmin"};
  Json yaml = {
      {"vwan", {{"subscription_id", "sub-h"}, {"resource_group", "rg-hub"}, {"vhub", "hub-east"}}}};

  // The flag is static, so a dry run left on would make later tests change nothing.
  void TearDown() override { VnetManager::DryRun = false; }
  std::shared_ptr<arm::res::AzureCredential> cred(const std::string& sub) {
    return RunScope().generateAzureCredential(sub);
  }
  // Reads the VNet again on each call, so an update that follows another one starts from the
  // current address space.
  Json readApp() {
    auto vnet = VnetManager::getVnet("app", arm::netmodel::networkClient(cred("sub-a")));
    EXPECT_TRUE(vnet);
    return *vnet;
  }
  // Looks into the fake directly, not through the manager, so a wrong read there cannot hide a
  // wrong write. The resource must exist, since the result is dereferenced unchecked.
  Json prefixes(const std::string& id) {
    return (*w.az.resource(id))["properties"]["addressSpace"]["addressPrefixes"];
  }
};

TEST_F(NetwardenFake, AddRangeTakesHubDownSyncsTheFarPeeringAndRestoresTheHub) {
  w.peeredAndConnected();
  Json pairs = VnetManager::updateVnetCidr(args(false), "10.1.0.0/24,10.9.0.0/24", yaml, readApp());
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16", "10.9.0.0/24"}));
  // The far end, in its own subscription, now knows the new space; the hub peering was left out.
  Json farEnd = *w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app");
  EXPECT_EQ(farEnd["properties"]["remoteAddressSpace"]["addressPrefixes"],
            Json({"10.1.0.0/16", "10.9.0.0/24"}));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0]["remoteSubscriptionId"], "sub-b");
  EXPECT_EQ(pairs[0]["remotePeeringName"], "far-to-app");
  EXPECT_EQ(pairs[0]["localPeering"]["use_remote_gateways"], true);
  EXPECT_TRUE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/RemoteVnetToHubPeering_hub-east"));
  // Order of the changes: hub connection down, VNet, far peering synced, hub connection up.
  std::vector<std::string> order;
  // Keeps the method and the last path segment, for example "PUT /app". The list is compared
  // whole, so an extra write or a changed order fails as well.
  for (const auto& r : w.changes())
    order.push_back(r.method + " " + r.path.substr(r.path.rfind('/')));
  EXPECT_EQ(order, (std::vector<std::string>{"DELETE /conn-app", "PUT /app", "PUT /far-to-app",
                                             "PUT /conn-app"}));
  for (const auto& r : w.changes()) {
    if (r.path.find("far-to-app") != std::string::npos) {
      // This query flag belongs to the sync of the far peering, so the check is limited to that
      // request.
      EXPECT_EQ(r.query, "syncRemoteAddressSpace=true&api-version=2021-02-01");
    }
  }
  EXPECT_EQ(log.lines()[2], "INFO - to add cidr 10.9.0.0/24");
}

TEST_F(NetwardenFake, NothingToChangeTouchesNoHubAndNoVnet) {
  w.peeredAndConnected();
  const Json before = w.state();
  EXPECT_TRUE(VnetManager::updateVnetCidr(args(false), "10.1.2.0/24", yaml, readApp()).empty());
  EXPECT_TRUE(VnetManager::updateVnetCidr(args(true), "10.7.0.0/16", yaml, readApp()).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(hubLog.lines().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO   10.1.2.0/24 already existed in app",
                                                   "INFO   10.7.0.0/16 not found in app"}));
}

TEST_F(NetwardenFake, RemovingKeepsOrderAndRefusesARangeThatIsNoPrefix) {
  w.peeredAndConnected();
  VnetManager::updateVnetCidr(args(false), "10.9.0.0/24,10.8.0.0/24", yaml, readApp());
  VnetManager::updateVnetCidr(args(true), "10.9.0.0/24,10.1.4.0/24", yaml, readApp());
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16", "10.8.0.0/24"}));
  bool alerted = false;
  // The log also holds the lines of the earlier add, so the warning is searched for and not
  // expected at a fixed place.
  for (const auto& l : log.lines())
    alerted |=
        l == "WARNING   **Alert** 10.1.4.0/24 is not an address prefix of app -- not removed";
  EXPECT_TRUE(alerted);
}

TEST_F(NetwardenFake, DryRunReadsEverythingAndChangesNothing) {
  w.peeredAndConnected();
  VnetManager::setDryRun();
  // The manager and the run scope each have their own dry-run switch, and both are set here.
  RunScope().setDryRun();
  const Json before = w.state();
  Json pairs = VnetManager::updateVnetCidr(args(false), "10.9.0.0/24", yaml, readApp());
  // The peering pairs come from reads, so they are still found and returned in a dry run.
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(NetwardenFake, FailedVnetReadStillRestoresTheHubConnection) {
  w.peeredAndConnected();
  const Json before = w.state();
  w.az.failNext("GET", "/virtualNetworks/app", 403, "AuthorizationFailed", "no read");
  EXPECT_THROW(VnetManager::updateVnetCidr(args(false), "10.9.0.0/24", yaml, readApp()),
               platform::ValueError);
  // The update raises, yet the whole state must match the one before. A hub connection that was
  // taken down and not put back would show here.
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR   **Error** no read"});
}

TEST_F(NetwardenFake, FailedWriteStillSyncsAndAnErrorIsNeverWrittenBackAsAPeering) {
  w.peeredAndConnected();
  // A refused write is logged and does not raise, so the run goes on to the peering sync, where
  // the second prepared failure waits.
  w.az.failNext("PUT", "/virtualNetworks/app", 400, "InvalidAddressSpace", "overlaps");
  w.az.failNext("GET", "/far-to-app", 404, "NotFound", "gone");
  // This direct look does not use up the failure prepared for the GET, as the "gone" error
  // expected below shows.
  const Json farBefore = *w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app");
  VnetManager::updateVnetCidr(args(false), "10.9.0.0/24", yaml, readApp());
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16"}));
  // The failed GET yields an error document. Writing that back would overwrite the peering, so the
  // far end must be exactly as before.
  EXPECT_EQ(*w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"), farBefore);
  std::vector<std::string> errors;
  for (const auto& l : log.lines())
    if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"ERROR   **Error** overlaps", "ERROR   **Error** gone"}));
}

TEST_F(NetwardenFake, RestCallsSendTheirHeadersAndEscapeNames) {
  // The space and the slash need escaping: a raw slash in "a/b" would add a path segment and
  // address another resource.
  w.putVnet(vnetId("sub-a", "rg 1", "a/b"), "10.3.0.0/16");
  Json doc = VnetManager::getVnetWithRest(cred("sub-a"), "rg 1", "a/b", "2021-02-01");
  EXPECT_EQ(doc["properties"]["addressSpace"]["addressPrefixes"], Json({"10.3.0.0/16"}));
  // A missing peering does not raise here. The error comes back as a document, and callers have to
  // look for its "error" key.
  Json missing = VnetManager::getVnetPeeringWithRest(cred("sub-a"), "rg1", "x", "p", "2021-02-01");
  EXPECT_TRUE(missing.contains("error"));
  std::vector<FakeAzure::Request> reqs;
  for (const auto& r : w.az.requests())
    if (r.path.find("/oauth2/") == std::string::npos) reqs.push_back(r);
  EXPECT_EQ(reqs[reqs.size() - 2].header("Content-type"), "");
  EXPECT_EQ(reqs.back().header("Content-type"), "application/json");
  EXPECT_EQ(reqs.back().query, "api-version=2021-02-01");
}

}  // namespace
}  // namespace orvik::test::netwarden_fake_test
