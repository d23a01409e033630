// The Azure stage tool as a process against the fake Resource Manager and the fake controller:
// route tables of "rt.json", a spoke subnet per VNet and one gateway request per VNet; the
// revert that takes back what the forward run made; login, input and credential failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/fake_controller.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::stage_fake_test {
namespace {

// Runs the stage tool on a small Azure estate and judges each run by its exit status, its output,
// orvik.log and what the two fakes hold afterwards. SetUp gives every test the same start, and a
// test then alters one part of it and calls run(). A forward run and its revert must share dir,
// because the record of what was made is kept there between them. An undo is checked by comparing
// w.state() from before the first run with the state at the end, so a leftover or a lost resource
// both show.
class Stage : public ::testing::Test {
 protected:
  SwitchWorld w;
  FakeController ctrl;
  testsupport::TempDir dir;
  // In another group than app, which the log lists under rg1, so the tool has to find VNets across
  // the whole subscription.
  const std::string second = vnetId("sub-a", "rg2", "second");
  const std::string rtNew = rtId("sub-a", "rg1", "rt-new");
  const std::string rtKeep = rtId("sub-a", "rg1", "rt-keep");

  void SetUp() override {
    w.env.set("AZURE_SUBSCRIPTION_ID", "sub-a")
        .set("AZURE_TENANT_ID", kTenant)
        .set("AZURE_CLIENT_ID", kApp)
        .set("AZURE_CLIENT_SECRET", kSecret)
        .set("korvane_controller_ca_bundle", ctrl.caFile());
    ctrl.addUser("admin", "pw-1");
    // The credential has to list sub-a for gateways to be deployed; a later test puts another id
    // at this path and gets an alert instead.
    w.az.putResource("/subscriptions/sub-a", {{"subscriptionId", "sub-a"}, {"state", "Enabled"}});
    w.putVnet(w.app, "10.1.0.0/16");
    w.putSubnet(w.app, "web", "10.1.0.0/28");
    w.putVnet(second, "10.2.0.0/24");
    // This table exists before the run and has a tag that rt.json does not list, so a stage that
    // rewrote it would show in its tags.
    w.putRouteTable(rtKeep, false, Json{{"team", "net"}});
    dir.write("stage.yaml", "controller_ip: " + ctrl.address() +
                                "\n"
                                "acc_name: azure-acc\n"
                                "aws_region: West US\n"
                                "transit_gw: transit-1\n"
                                "zorrel_az1: [10.9.0.0/28, az1]\n"
                                "zorrel_az2: [10.9.0.16/28, az2]\n"
                                "spoke_routes: [10.10.0.0/16, 10.20.0.0/16]\n"
                                "zorrel_mode: false\n"
                                "spoke_gw_size: Standard_B2ms\n");
    // One table to create and one to find. The top-level keys do not choose the subscription:
    // rt-keep stands under "other key" and is still looked up in sub-a.
    dir.write("rt.json", R"({"sub-a": [{"name": "rt-new", "resource_group": "rg1",
        "location": "westus", "tags": {"team": "web"},
        "routes": [{"name": "to-nva", "address_prefix": "10.50.0.0/16",
                    "next_hop_type": "VirtualAppliance", "next_hop_ip_address": "10.1.0.4"}]}],
      "other key": [{"name": "rt-keep", "resource_group": "rg1", "location": "westus"}]})");
    // Must match the password given to addUser; the newline ends the answer to the prompt.
    dir.write("pw", "pw-1\n");
  }
  ToolResult run(const std::string& args) {
    // The pw file is handed to every run, also to one that asks for no password. A test that needs
    // another answer rewrites the file first.
    return runToolWithInput(dir, "orvik.stage", args, dir.file("pw"));
  }
  // Gives the subnet's prefix, or a null Json when there is no such subnet, so that a missing
  // subnet fails the comparison instead of dereferencing an empty optional.
  Json spokeSubnet(const std::string& vnet) {
    auto s = w.az.resource(vnet + "/subnets/korvane-spoke-gw");
    return s ? (*s)["properties"]["addressPrefix"] : Json();
  }
};

TEST_F(Stage, StagesEveryVnetThenRevertTakesBackWhatItMade) {
  const Json before = w.state();
  ToolResult r = run("stage.yaml --ctrl_user admin");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto made = w.az.resource(rtNew);
  ASSERT_TRUE(made);
  // The tags from rt.json are kept and the tool's own mark is added to them.
  EXPECT_EQ((*made)["tags"],
            Json({{"team", "web"}, {"Korvane-Created-Resource", "Do-Not-Delete-Korvane-Created-Resource"}}));
  EXPECT_EQ((*made)["properties"]["routes"][0]["properties"]["nextHopIpAddress"], "10.1.0.4");
  EXPECT_EQ((*w.az.resource(rtKeep))["tags"], Json({{"team", "net"}}));
  EXPECT_EQ(spokeSubnet(w.app), "10.1.0.16/28");
  EXPECT_EQ(spokeSubnet(second), "10.2.0.0/28");

  // One gateway and its HA gateway per VNet, named after it, in its spoke subnet.
  EXPECT_EQ(ctrl.requests("create_spoke_gw").size(), 2u);
  const Json gw = ctrl.gateway("app-spoke-gw");
  ASSERT_FALSE(gw.is_null());
  EXPECT_EQ(gw["vpc_id"], w.app);
  EXPECT_EQ(gw["gw_size"], "Standard_B2ms");
  EXPECT_EQ(gw["public_subnet"], "10.1.0.16/28");
  EXPECT_EQ(gw["account_name"], "azure-acc");
  EXPECT_EQ(gw["custom_routes"], Json({"10.10.0.0/16", "10.20.0.0/16"}));
  EXPECT_FALSE(ctrl.gateway("second-spoke-gw-hagw").is_null());
  const std::string log = dir.read("orvik.log");
  // Neither the password nor the session id the controller issued may appear in the output, the
  // error stream or the log.
  for (const std::string& secret : {std::string("pw-1"), ctrl.issuedCid()}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
  EXPECT_NE(log.find("orvik.stage stage.yaml --ctrl_user admin"), std::string::npos);
  EXPECT_NE(log.find("- Create rt-new"), std::string::npos);
  EXPECT_NE(log.find("- Found rt-keep"), std::string::npos);
  // Matched with their exact padding, so a change to the column widths of the VNet table breaks
  // these lines.
  for (const std::string& line :
       {std::string("- Detected 2 vnets\n"), "  " + std::string(63, '.') + "\n",
        std::string("  Vnet name                Vnet cidr                rg\n"),
        std::string("  app                      10.1.0.0/16              rg1\n")})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // A second run finds everything in place: the goal reached, no error, nothing sent again.
  ctrl.clearRequests();
  // Taken after the first run: the second must leave exactly this state, not the one from before
  // staging.
  const Json staged = w.state();
  r = run("stage.yaml --ctrl_user admin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("orvik.log").find("ERROR"), std::string::npos);
  EXPECT_NE(dir.read("orvik.log").find(
                "- Spoke gateway app-spoke-gw and its HA gateway exist already in app"),
            std::string::npos);
  EXPECT_TRUE(ctrl.requests("create_spoke_gw").empty());
  EXPECT_TRUE(ctrl.requests("enable_spoke_ha").empty());
  EXPECT_EQ(w.state(), staged);

  ctrl.clearRequests();
  // Run without --ctrl_user: the revert sends the controller nothing, so it takes back the Azure
  // changes only and the gateways stay.
  r = run("stage.yaml --revert");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ctrl.requests().empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage-record.json")));
}

TEST_F(Stage, RevertKeepsASpokeSubnetThatWasThereBefore) {
  w.putSubnet(second, "korvane-spoke-gw", "10.2.0.64/28");
  const Json before = w.state();
  ASSERT_EQ(run("stage.yaml").status, 0);
  EXPECT_EQ(spokeSubnet(w.app), "10.1.0.16/28");
  EXPECT_EQ(spokeSubnet(second), "10.2.0.64/28");
  ToolResult r = run("stage.yaml --revert");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_NE(dir.read("orvik.log").find(
                "spoke subnet korvane-spoke-gw in second was not created by staging -- kept"),
            std::string::npos);
}

// A table tagged as made by a migration that this subscription's record does not hold (made by
// another run, or there before) is kept, and the revert says so and how to delete it by hand.
TEST_F(Stage, RevertKeepsATaggedTableItsRecordDoesNotHold) {
  w.putRouteTable(rtNew, false,
                  {{"Korvane-Created-Resource", "Do-Not-Delete-Korvane-Created-Resource"}});
  const Json before = w.state();
  ASSERT_EQ(run("stage.yaml").status, 0);
  ToolResult r = run("stage.yaml --revert");
  ASSERT_EQ(r.status, 0) << r.err;
  // Also covers the table's content: a route or a team tag that the forward run added from rt.json
  // and the revert left would show here.
  EXPECT_EQ(w.state(), before);
  EXPECT_NE(r.err.find("**Alert** route table rt-new is tagged as created by a migration but is "
                       "not in this run's record -- kept; once no migration needs it, delete it "
                       "by hand: az network route-table delete --ids " +
                       rtNew),
            std::string::npos)
      << r.err;
}

// Each change of the forward run fails in turn, refused or made with its answer lost: the
// revert that follows gives back the state from before.
class StageFault : public Stage, public ::testing::WithParamInterface<FaultCase> {};

// No controller user is given, so the runs change only Azure and each fault hits a route table or
// a subnet.
TEST_P(StageFault, TheRevertUndoesAForwardRunThatFailedThere) {
  expectUndoneAfterFault(
      w, GetParam(), [&] { return run("stage.yaml"); }, [&] { return run("stage.yaml --revert"); });
}

// Three changes, each in both ways of failing, make six cases. rt-keep has no row because it is
// found, not created. A new change in the forward run needs its own pair here.
INSTANTIATE_TEST_SUITE_P(EachChange, StageFault,
                         ::testing::Values(
                             FaultCase{"PUT", "/routeTables/rt-new", false},
                             FaultCase{"PUT", "/routeTables/rt-new", true},
                             FaultCase{"PUT", "/virtualNetworks/app/subnets/korvane-spoke-gw", false},
                             FaultCase{"PUT", "/virtualNetworks/app/subnets/korvane-spoke-gw", true},
                             FaultCase{"PUT", "/virtualNetworks/second/subnets/korvane-spoke-gw", false},
                             FaultCase{"PUT", "/virtualNetworks/second/subnets/korvane-spoke-gw", true}));

TEST_F(Stage, AGatewayOfThatNameElsewhereIsAnErrorAndLeftAlone) {
  // Same name as the gateway meant for app, but in another VNet, so the name alone must not count
  // as already deployed.
  ctrl.addSpokeGateway("app-spoke-gw", "elsewhere");
  ToolResult r = run("stage.yaml --ctrl_user admin");
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_NE(dir.read("orvik.log").find(
                "**Error** spoke gateway app-spoke-gw exists already but it is in elsewhere"),
            std::string::npos);
  EXPECT_EQ(ctrl.gateway("app-spoke-gw")["vpc_id"], "elsewhere");
  EXPECT_TRUE(ctrl.gateway("app-spoke-gw-hagw").is_null());
  // The error is confined to app: the run goes on to second and reports the failure through its
  // exit status.
  EXPECT_FALSE(ctrl.gateway("second-spoke-gw").is_null());
}

TEST_F(Stage, WithoutAControllerUserNothingIsDeployed) {
  ToolResult r = run("stage.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("**Alert** no --ctrl_user given: spoke gateways are not deployed"),
            std::string::npos);
  EXPECT_TRUE(ctrl.requests().empty());
  // Only the gateways are left out; the spoke subnets are still made and the run ends with 0.
  EXPECT_EQ(spokeSubnet(w.app), "10.1.0.16/28");
}

// The README's sample rt.json is one the stage reads: each of its tables is made, with its
// routes, in the subscription AZURE_SUBSCRIPTION_ID names (the member's name only heads the log).
TEST_F(Stage, TheSampleRtJsonIsOneTheStageReads) {
  dir.write("rt.json",
            testsupport::readFile(std::string(ORVIK_SOURCE_ROOT) + "/scripts/samples/rt.json"));
  ToolResult r = run("stage.yaml");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto app = w.az.resource(rtId("sub-a", "rg-app", "rt-app-spoke"));
  ASSERT_TRUE(app) << r.err;
  const Json& routes = (*app)["properties"]["routes"];
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["properties"]["nextHopIpAddress"], "10.0.0.4");
  EXPECT_EQ(routes[1]["properties"]["nextHopType"], "Internet");
  EXPECT_EQ((*app)["tags"]["migrated-by"], "orvik");
  EXPECT_TRUE(w.az.resource(rtId("sub-a", "rg-db", "rt-db-spoke")));
}

TEST_F(Stage, ASubscriptionTheCredentialCannotListGetsNoGatewayAndAnAlert) {
  w.az.putResource("/subscriptions/sub-a", {{"subscriptionId", "sub-other"}});
  ToolResult r = run("stage.yaml --ctrl_user admin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("**Alert** the credential does not reach subscription sub-a"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ctrl.requests("create_spoke_gw").empty());
}

TEST_F(Stage, FailuresStopTheRunBeforeAnythingChanges) {
  const Json before = w.state();
  // message is looked for in orvik.log, while prompted says whether the error stream must show the
  // password prompt.
  struct Case {
    std::string name, args, password, message;
    int status;
    bool prompted;
  };
  for (const Case& c :
       {Case{"refused login", "stage.yaml --ctrl_user admin", "wrong\n", "Check your password", 1,
             true},
        Case{"missing YAML", "none.yaml", "", "YAML File none.yaml does not exist", 1, false},
        // The file and the record are checked before the prompt: no password is asked for a run
        // that cannot start.
        Case{"missing YAML with a user", "none.yaml --ctrl_user admin", "pw-1\n",
             "YAML File none.yaml does not exist", 1, false},
        Case{"damaged record with a user", "stage.yaml --ctrl_user admin", "pw-1\n",
             "**Error** record file stage-record.json cannot be read", 40, false},
        Case{"folder as YAML", ". --revert", "", "YAML File . is a folder", 1, false}}) {
    SCOPED_TRACE(c.name);
    dir.write("pw", c.password);
    // The status picks out the damaged-record case, so any new case that expects 40 would get this
    // file too. The file stays for the folder case after it, which still ends with 1: the YAML
    // path is checked before the record.
    if (c.status == 40) dir.write("stage-record.json", "{\"sub-a\": [");
    ToolResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // The search is case-sensitive: "Password" is the prompt, and the lower-case word in "Check
    // your password" does not count as one.
    EXPECT_EQ(r.err.find("Password") != std::string::npos, c.prompted) << r.err;
    EXPECT_NE(dir.read("orvik.log").find(c.message), std::string::npos);
    // For the refused login this shows that the login comes before the first route table or subnet
    // is made.
    EXPECT_EQ(w.state(), before);
  }
  EXPECT_EQ(ctrl.requests("create_spoke_gw").size(), 0u);
  // The damaged record is kept byte for byte, neither repaired nor replaced.
  EXPECT_EQ(dir.read("stage-record.json"), "{\"sub-a\": [");
  // Removed so that the next run can fail only for its missing credential, not for the record.
  std::filesystem::remove(dir.file("stage-record.json"));

  w.env.unset("AZURE_CLIENT_SECRET");
  ToolResult r = run("stage.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("AZURE_CLIENT_SECRET must all be set"), std::string::npos) << r.err;
  EXPECT_EQ(w.state(), before);
}

TEST_F(Stage, ARefusedRouteTableLookUpIsAnError) {
  // rt-new does not exist yet, so a refusal taken for "not found" would lead the tool to create
  // it. The unchanged state below shows that it stops instead.
  w.az.failNext("GET", "/routeTables/rt-new", 403, "AuthorizationFailed", "no read here");
  const Json before = w.state();
  ToolResult r = run("stage.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no read here"), std::string::npos) << r.err;
  EXPECT_EQ(w.state(), before);
}

}  // namespace
}  // namespace orvik::test::stage_fake_test
