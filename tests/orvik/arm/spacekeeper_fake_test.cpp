// The VNet address-space tool as a process against the fake Resource Manager: "app" peered with
// "far" in another subscription and connected to hub "hub-east"; ranges added and removed from a
// MGMT_VNET_CIDR file and from an AZURE file, dry run, and the files it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::spacekeeper_fake_test {
namespace {

// Starts each test with app peered and connected to the hub, then runs the tool as its own
// process, so results are read from its exit status, its output, the files in dir and the fake's
// resources.
class Spacekeeper : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;

  void SetUp() override { w.peeredAndConnected(); }
  // The indent is a parameter because the same keys sit at different depths in YAML. The secret
  // itself isn't written, just the name of the environment variable that holds it.
  static std::string credentials(const std::string& indent) {
    return indent + "arm_directory_id: " + kTenant + "\n" + indent + "arm_application_id: " + kApp +
           "\n" + indent + "arm_application_secret_env: " + kSecretEnv + "\n";
  }
  static std::string vwan(const std::string& indent) {
    return indent + "vwan:\n" + indent + "  subscription_id: sub-h\n" + indent +
           "  resource_group: rg-hub\n" + indent + "  vhub: hub-east\n";
  }
  // app's ranges with a blank after the comma, as a discovery.yaml's krvn_cidr takes them.
  void mgmtFile() {
    // The entries for sub-b and sub-h list no VNets; they supply the credentials for the far end
    // of the peering and for the hub. The VNet missing stands before app, so the tests also show
    // that an unknown VNet doesn't keep the next one from being handled.
    dir.write("mgmt.yaml", "label: MGMT_VNET_CIDR\n"
                           "vnet_cidr:\n"
                           "  - arm_subscription_id: sub-b\n" +
                               credentials("    ") + vwan("    ") + "    vnets:\n" +
                               "  - arm_subscription_id: sub-h\n" + credentials("    ") +
                               vwan("    ") + "    vnets:\n" +
                               "  - arm_subscription_id: sub-a\n" + credentials("    ") +
                               vwan("    ") +
                               "    vnets:\n"
                               "      missing: 10.7.0.0/24\n"
                               "      app: 10.9.0.0/24, 10.8.0.0/24\n");
  }
  ToolResult run(const std::string& args) { return runTool(dir, "orvik.arm.spacekeeper", args); }
  Json prefixes(const std::string& id) {
    return (*w.az.resource(id))["properties"]["addressSpace"]["addressPrefixes"];
  }
  // The ranges of app as the far VNet's peering has them recorded, or null if the peering holds
  // none. They go stale when app changes and the peering isn't synced.
  Json farSpace() {
    return (*w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"))["properties"].value(
        "remoteAddressSpace", Json());
  }
};

TEST_F(Spacekeeper, MgmtFileAddsThenRemovesTheRangesWithPeeringAndHubKeptInStep) {
  mgmtFile();
  ToolResult r = run("mgmt.yaml");
  // 40 reports the VNet that was not found; the ranges of app are added all the same, as the
  // checks below show.
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_NE(r.err.find("**Error** vnet missing not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("orvik.arm.spacekeeper mgmt.yaml"), std::string::npos);
  // New ranges go after the existing one, in the order of the file and without the blank that
  // follows the comma there.
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16", "10.9.0.0/24", "10.8.0.0/24"}));
  EXPECT_EQ(farSpace()["addressPrefixes"], prefixes(w.app));
  EXPECT_TRUE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  EXPECT_NE(dir.read("log/orvik.log").find("- to add cidr 10.8.0.0/24"), std::string::npos);

  r = run("--delete mgmt.yaml");
  EXPECT_EQ(r.status, 40);
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16"}));
  EXPECT_EQ(farSpace()["addressPrefixes"], Json({"10.1.0.0/16"}));
  EXPECT_TRUE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
}

TEST_F(Spacekeeper, AzureFileAddsTheSpokeRangeAndDryRunChangesNothing) {
  dir.write("azure.yaml", "label: AZURE\n"
                          "terraform:\n"
                          "  terraform_output: " + dir.file("out") + "\n"
                          "account_info:\n"
                          "  - subscription_id: sub-a\n" +
                              credentials("    ") + vwan("    ") +
                              "    vnets:\n"
                              "      - vnet_name: app\n"
                              "        krvn_cidr: 10.9.0.0/24\n" +
                              // The far end's and the hub's subscriptions, without VNets.
                              "  - subscription_id: sub-b\n" + credentials("    ") + vwan("    ") +
                              "    vnets: []\n"
                              "  - subscription_id: sub-h\n" + credentials("    ") + vwan("    ") +
                              "    vnets: []\n");
  // The peering joins chosen subnets only, and its far end shows app's space as the service does.
  for (const auto& [id, local, remote] :
       {std::tuple{w.app + "/virtualNetworkPeerings/app-to-far", "web", "db"},
        std::tuple{w.far + "/virtualNetworkPeerings/far-to-app", "db", "web"}}) {
    // Each side is read, changed and put back whole, so its other properties survive.
    Json peering = *w.az.resource(id);
    Json& props = peering["properties"];
    props["peerCompleteVnets"] = false;
    props["localSubnetNames"] = Json::array({local});
    props["remoteSubnetNames"] = Json::array({remote});
    // Each side records the ranges of the opposite VNet, hence the choice by id. With the value
    // present from the start, a sync after the add and another after the delete can end exactly
    // where the test began.
    props["remoteAddressSpace"] = {
        {"addressPrefixes", prefixes(id == w.app + "/virtualNetworkPeerings/app-to-far" ? w.far
                                                                                        : w.app)}};
    w.az.putResource(id, peering);
  }
  // Taken after the peerings were edited, since it is the state that both the dry run and the
  // final delete are measured against.
  const Json before = w.state();
  ToolResult r = run("--dry_run azure.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- to add cidr 10.9.0.0/24"), std::string::npos);
  EXPECT_EQ(w.state(), before);
  // changes() lists what the tool requested; the putResource calls above are not among them.
  EXPECT_TRUE(w.changes().empty());

  r = run("azure.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16", "10.9.0.0/24"}));
  EXPECT_EQ(farSpace()["addressPrefixes"], prefixes(w.app));
  r = run("--delete azure.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16"}));
  // Compares the whole world, not just the ranges: the subnet names and peerCompleteVnets set
  // above must have come through both updates of the peering, and the hub connection must be back
  // as it was.
  EXPECT_EQ(w.state(), before);
}

// A hub connection the update took down and the hub refused to re-create is an ERROR naming its
// definition, stays recorded, and comes back with the next run (which has no range to add).
TEST_F(Spacekeeper, RefusedReCreateOfAHubConnectionIsRecordedAndDoneNextRun) {
  mgmtFile();
  const Json connection = *w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app");
  // Fails one PUT, the re-creation that follows the address change. The next run's PUT goes
  // through.
  w.az.failNext("PUT", "/hubVirtualNetworkConnections/conn-app", 409,
                "AnotherOperationInProgress", "hub busy");
  ToolResult r = run("mgmt.yaml");
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("hub connection conn-app of vnet app not re-created, kept for the next run"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  // The new ranges stay on the VNet although the hub refused; the update isn't rolled back.
  EXPECT_EQ(prefixes(w.app), Json({"10.1.0.0/16", "10.9.0.0/24", "10.8.0.0/24"}));
  const std::string record = dir.file("vnet-hub-connections.json");
  ASSERT_TRUE(std::filesystem::exists(record));
  // The record maps a VNet id to the list of its connections still to be created.
  EXPECT_EQ(Json::parse(testsupport::readFile(record))[w.app][0]["name"], "conn-app");

  // The ranges are already there, so for app this run has just the recorded connection left to do.
  r = run("mgmt.yaml");
  EXPECT_EQ(r.status, 40);  // only the missing VNet
  auto back = w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["properties"]["remoteVirtualNetwork"],
            connection["properties"]["remoteVirtualNetwork"]);
  // The record goes once its last connection is back; left in place, it would have a later run
  // create the connection again.
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(Spacekeeper, FilesOfAnotherKindEndWithOneBeforeAnyLogging) {
  // Writing a file below it is what makes folder a directory.
  dir.write("folder/x", "");
  struct Case {
    std::string content;  // "" : no file, the folder given instead
    std::string out;
    std::string err = "";
  };
  const std::string alert = "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml\n";
  // The label has to match exactly: lower case, a trailing blank, a number and a missing label all
  // get the same alert.
  for (const Case& c : {Case{"", "", "YAML File folder is a folder\n"},
                        Case{"label: azure\n", alert}, Case{"label: 'AZURE '\n", alert},
                        Case{"label: 7\n", alert}, Case{"vnet_cidr: []\n", alert}}) {
    SCOPED_TRACE(c.content);
    std::string arg = "folder";
    if (!c.content.empty()) arg = dir.write("k.yaml", c.content);
    ToolResult r = run(arg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // Standard error is compared just for the folder case, which is the one that states a text for
    // it.
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
  }
  // Not one of the refused runs above may have created the log folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file("log")));
  // An unknown option ends with 2, which sets a wrong command line apart from an unusable file,
  // which ends with 1.
  EXPECT_EQ(run("--bogus x.yaml").status, 2);
}

}  // namespace
}  // namespace orvik::test::spacekeeper_fake_test
