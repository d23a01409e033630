// The address-range tool as a process against the fake Resource Manager: VNet "app" peered with
// "far" (another subscription) and "near" (same subscription); the range added and removed with
// every peering taken down and put back on both ends, and the failure paths.
#include <gtest/gtest.h>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::grow_krvn_range_fake_test {
namespace {

class GrowKrvnRange : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string near = vnetId("sub-a", "rg3", "near");

  void SetUp() override {
    w.env.set("ARM_TENANT_ID", kTenant).set("ARM_CLIENT_ID", kApp).set("ARM_CLIENT_SECRET", kSecret);
    w.putVnet(w.app, "10.1.0.0/16");
    w.putVnet(w.far, "10.2.0.0/16");
    w.putVnet(near, "10.3.0.0/16");
    w.putPeering(w.app, "app-to-far", w.far, true, false);
    w.putPeering(w.far, "far-to-app", w.app, false, true);
    w.putPeering(w.app, "app-to-near", near, false, false);
    w.putPeering(near, "near-to-app", w.app, false, false);
    // app and near are peered between chosen subnets only.
    subnetLevel(w.app + "/virtualNetworkPeerings/app-to-near", "web", "db");
    subnetLevel(near + "/virtualNetworkPeerings/near-to-app", "db", "web");
  }
  void subnetLevel(const std::string& id, const char* local, const char* remote) {
    Json peering = *w.az.resource(id);
    Json& props = peering["properties"];
    props["peerCompleteVnets"] = false;
    props["localSubnetNames"] = Json::array({local});
    props["remoteSubnetNames"] = Json::array({remote});
    props["doNotVerifyRemoteGateways"] = true;
    w.az.putResource(id, peering);
  }
  ToolResult run(const std::string& args) {
    return runTool(dir, "orvik.arm.grow_krvn_range", args);
  }
  Json prefixes() { return (*w.az.resource(w.app))["properties"]["addressSpace"]["addressPrefixes"]; }
  // Both ends of both peerings, as stored, without what the service sets itself.
  Json peerings() {
    Json out = Json::object();
    for (const std::string& id :
         {w.app + "/virtualNetworkPeerings/app-to-far", w.far + "/virtualNetworkPeerings/far-to-app",
          w.app + "/virtualNetworkPeerings/app-to-near", near + "/virtualNetworkPeerings/near-to-app"}) {
      auto r = w.az.resource(id);
      if (!r) continue;
      (*r)["properties"].erase("provisioningState");
      out[id] = (*r)["properties"];
    }
    // Keys sorted: an end put back writes its members in another order.
    return Json::parse(nlohmann::json::parse(out.dump()).dump());
  }
  struct Fault {
    const char* method;
    const char* path;
    bool lost;  // made, with its answer lost; else refused
  };
  void peeringsBackAfterEach(const std::vector<Fault>& faults);
  int deletes() {
    int n = 0;
    for (const auto& r : w.changes()) n += r.method == "DELETE";
    return n;
  }
};

TEST_F(GrowKrvnRange, AddThenDeleteTakesEveryPeeringDownAndBackOnBothEnds) {
  const Json whole = w.state();
  const Json before = peerings();
  ASSERT_EQ(before.size(), 4u);
  ToolResult r = run("sub-a app 10.9.0.0/24");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(prefixes(), Json({"10.1.0.0/16", "10.9.0.0/24"}));
  EXPECT_EQ(peerings(), before);
  for (const char* line :
       {"- found app\n", "  found remote peering name: far-to-app\n",
        "- delete peering app-to-far\n- delete peering far-to-app\n",
        "- delete peering app-to-near\n- delete peering near-to-app\n- add cidr 10.9.0.0/24\n"
        "- add peering app-to-far\n- add peering far-to-app\n- add peering app-to-near\n"
        "- add peering near-to-app\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // Both far ends were found before the first deletion.
  EXPECT_LT(r.out.find("found remote peering name: near-to-app"), r.out.find("- delete peering"));

  r = run("--delete sub-a app 10.9.0.0/24");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(prefixes(), Json({"10.1.0.0/16"}));
  EXPECT_EQ(peerings(), before);
  EXPECT_EQ(w.state(), whole);

  w.az.clearRequests();
  r = run("--delete sub-a app 10.9.0.0/24");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "- found app\n  10.9.0.0/24 not found in app\n");
  r = run("sub-a app 10.1.0.0/16");
  EXPECT_EQ(r.out, "- found app\n  10.1.0.0/16 already existed in app\n");
  r = run("sub-a nowhere 10.9.0.0/24");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(GrowKrvnRange, CredentialFailuresEndWithOneAndAnError) {
  const char* message = "Failed to get Azure account credential from environment variables";
  w.env.unset("ARM_CLIENT_SECRET");
  ToolResult r = run("sub-a app 10.9.0.0/24");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_NE(dir.read("orvik.log").find(message), std::string::npos);

  w.env.set("ARM_CLIENT_SECRET", "wrong");
  r = run("sub-a app 10.9.0.0/24");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrong"), std::string::npos);
  EXPECT_EQ(prefixes(), Json({"10.1.0.0/16"}));

  r = run("sub-a app");
  EXPECT_EQ(r.status, 2);
}

TEST_F(GrowKrvnRange, AFarEndThatCannotBeFoundChangesNothing) {
  // near's peering leads elsewhere: app-to-near has no far end.
  w.putPeering(near, "near-to-app", w.far, false, false);
  const Json before = peerings();
  ToolResult r = run("sub-a app 10.9.0.0/24");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  failed to found remote peering info"), std::string::npos);
  EXPECT_NE(r.err.find("**Error** the far end of peering app-to-near of app was not found"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(deletes(), 0);
  EXPECT_EQ(peerings(), before);
  EXPECT_EQ(prefixes(), Json({"10.1.0.0/16"}));
}

// Each fault strikes one run (which adds the range, or takes it away again once an earlier run
// left it added): the run ends with 1 and every peering end is back as it was.
void GrowKrvnRange::peeringsBackAfterEach(const std::vector<Fault>& faults) {
  w.az.setLro(FakeAzure::Lro::AsyncOperation, 0, "");
  const Json before = peerings();
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(f.method) + " " + f.path);
    if (f.lost)
      w.az.failOperationOf(f.method, f.path, "InvalidRequest", "refused here");
    else
      w.az.failNext(f.method, f.path, 400, "InvalidRequest", "refused here");
    ToolResult r = run(prefixes().size() == 1 ? "sub-a app 10.9.0.0/24"
                                              : "--delete sub-a app 10.9.0.0/24");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("refused here"), std::string::npos) << r.err;
    EXPECT_EQ(peerings(), before);
  }
}

TEST_F(GrowKrvnRange, ARefusedStepPutsTheDeletedPeeringsBack) {
  peeringsBackAfterEach({{"PUT", "/virtualNetworks/app", false},
                         {"DELETE", "near-to-app", false},
                         {"PUT", "/virtualNetworkPeerings/far-to-app", false}});
}

TEST_F(GrowKrvnRange, AStepMadeWithItsAnswerLostPutsTheDeletedPeeringsBack) {
  peeringsBackAfterEach({{"DELETE", "app-to-far", true},
                         {"DELETE", "near-to-app", true},
                         {"PUT", "/virtualNetworkPeerings/app-to-near", true}});
}

}  // namespace
}  // namespace orvik::test::grow_krvn_range_fake_test
