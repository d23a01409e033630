// The pre-stage tool as a process against the fake Resource Manager: the default route table
// made and attached to the subnets without one, the revert that takes back exactly that, dry
// runs, what the tool did not make (a table of the same name in another group, subnets already
// on the default table) left as it was, and a look-up that fails for another reason than
// absence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::preflight_fake_test {
namespace {

class Preflight : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string other = vnetId("sub-a", "rg1", "other");
  const std::string table = rtId("sub-a", "rg1", "app-default-rt");
  const std::string own = rtId("sub-a", "rg1", "rt-own");

  void SetUp() override {
    w.putVnet(w.app, "10.1.0.0/16");
    w.putVnet(other, "10.5.0.0/16");
    w.putRouteTable(own, false);
    w.putSubnet(w.app, "web", "10.1.1.0/24");
    w.putSubnet(w.app, "db", "10.1.2.0/24", own);
    w.putSubnet(w.app, "GatewaySubnet", "10.1.255.0/27");
    w.putSubnet(w.app, "files", "10.1.3.0/24", "",
                Json::array({{{"name", "n"}, {"properties", {{"serviceName", "Microsoft.Netapp/volumes"}}}}}));
    w.putSubnet(w.app, "korvane-spoke-gw", "10.1.4.0/28", own);
    w.putSubnet(other, "x", "10.5.1.0/24");
    dir.write("discovery.yaml",
              "label: AZURE\n"
              "terraform:\n"
              "  terraform_output: " + dir.file("out") + "\n"
              "config:\n"
              "  ctrl_private_ip: 10.0.0.10\n"
              "  default_route_table: default-rt\n"
              "account_info:\n"
              "  - subscription_id: sub-a\n"
              "    arm_directory_id: " + std::string(kTenant) + "\n"
              "    arm_application_id: " + std::string(kApp) + "\n"
              "    arm_application_secret_env: " + std::string(kSecretEnv) + "\n"
              "    vnets:\n"
              "      - vnet_name: app\n"
              "      - vnet_name: missing\n");
  }
  static ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  ToolResult run(const std::string& args) {
    return runTool(dir, "orvik.arm.preflight", "--yaml_file discovery.yaml " + args);
  }
  // Subnet name -> its route table id ("" for none), for both VNets.
  Json tables() {
    Json out = Json::object();
    const std::pair<std::string, const char*> subnets[] = {
        {w.app, "web"},   {w.app, "db"}, {w.app, "GatewaySubnet"}, {w.app, "files"},
        {w.app, "korvane-spoke-gw"}, {other, "x"}};
    for (const auto& [vnet, name] : subnets) {
      const Json props = (*w.az.resource(vnet + "/subnets/" + name))["properties"];
      out[name] = props.contains("routeTable") ? props["routeTable"]["id"] : Json("");
    }
    return out;
  }
};

TEST_F(Preflight, ForwardAttachesTheDefaultTableAndRevertTakesBackExactlyThat) {
  const Json whole = w.state();
  const Json before = tables();
  ToolResult r = run("");
  ASSERT_EQ(r.status, 0) << r.err;
  auto made = w.az.resource(table);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["location"], "westus");
  EXPECT_EQ((*made)["tags"], Json({{"name", "app-default-rt"},
                                   {"Korvane-Created-Resource", "Do-Not-Delete-Korvane-Created-Resource"}}));
  EXPECT_EQ((*made)["properties"]["disableBgpRoutePropagation"], false);
  Json expected = before;
  expected["web"] = table;
  EXPECT_EQ(tables(), expected);
  for (const char* line : {"- Create app-default-rt", "  Associate web to app-default-rt",
                           "  Found Azure GatewaySubnet -- skipped",
                           "  files delegated to Microsoft.Netapp/volumes -- skipped"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line;

  // A second forward run finds the table, changes nothing and writes nothing.
  const std::string record = dir.file("out/sub-a/prestage-record.json");
  const std::string recorded = testsupport::readFile(record);
  const ino_t written = inodeOf(record);
  w.az.clearRequests();
  r = run("");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("- Found app-default-rt"), std::string::npos);
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(inodeOf(record), written);
  EXPECT_EQ(testsupport::readFile(record), recorded);

  EXPECT_TRUE(std::filesystem::exists(dir.file("out/sub-a/prestage-record.json")));
  r = run("--revert");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(w.az.resource(table));
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(w.state(), whole);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/sub-a/prestage-record.json")));
  EXPECT_NE(r.err.find("  Re-associate web from app-default-rt to None"), std::string::npos);
  EXPECT_NE(r.err.find("  Spoke gw subnet korvane-spoke-gw -- skipped"), std::string::npos);
}

// Each change of the forward run fails in turn, refused or made with its answer lost: the
// revert that follows gives back the state from before.
class PreflightFault : public Preflight, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PreflightFault, TheRevertUndoesAForwardRunThatFailedThere) {
  expectUndoneAfterFault(
      w, GetParam(), [&] { return run(""); }, [&] { return run("--revert"); });
}

INSTANTIATE_TEST_SUITE_P(EachChange, PreflightFault,
                         ::testing::Values(
                             FaultCase{"PUT", "/routeTables/app-default-rt", false},
                             FaultCase{"PUT", "/routeTables/app-default-rt", true},
                             FaultCase{"PUT", "/subnets/web", false},
                             FaultCase{"PUT", "/subnets/web", true}));

TEST_F(Preflight, DryRunsChangeNothing) {
  const Json before = w.state();
  ToolResult r = run("--dry_run");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Create app-default-rt"), std::string::npos);
  EXPECT_NE(r.err.find("**Alert** failed to locate route table app-default-rt in rg1"),
            std::string::npos);
  EXPECT_NE(r.err.find("  Associate web to app-default-rt"), std::string::npos);
  EXPECT_EQ(w.state(), before);

  ASSERT_EQ(run("").status, 0);
  const Json staged = w.state();
  r = run("--revert --dry_run");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("  Re-associate web from app-default-rt to None"), std::string::npos);
  EXPECT_EQ(w.state(), staged);
}

TEST_F(Preflight, RevertUndoesOnlyWhatTheForwardRunRecorded) {
  // The default table exists already, marked like one the migration made, with a subnet on
  // it; a table of the same name in another group holds another subnet of the VNet.
  w.putRouteTable(table, false,
                  {{"Korvane-Created-Resource", "Do-Not-Delete-Korvane-Created-Resource"}});
  const std::string foreign = rtId("sub-a", "rg9", "app-default-rt");
  w.putRouteTable(foreign, false);
  w.putSubnet(w.app, "legacy", "10.1.5.0/24", table);
  w.putSubnet(w.app, "api", "10.1.6.0/24", foreign);
  const Json whole = w.state();

  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(tables()["web"], table);
  ToolResult r = run("--revert");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.state(), whole);
  EXPECT_NE(r.err.find("  legacy was on app-default-rt before the pre-stage -- kept"),
            std::string::npos);
  EXPECT_NE(r.err.find("**Alert** route table app-default-rt was not created by the pre-stage"),
            std::string::npos);

  // Nothing recorded any more: a second revert changes nothing.
  w.az.clearRequests();
  r = run("--revert");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("**Alert** no pre-stage record of VNet app -- nothing to revert"),
            std::string::npos);
  EXPECT_TRUE(w.changes().empty());
}

// A forward run with nothing to attach writes no record. A subnet it attached and other hands
// then put on another table is left there by the revert, with an Alert naming it, the table it
// is on and the pre-stage table; the record ends.
TEST_F(Preflight, WhatOtherHandsMovedIsLeftAndNothingChangedWritesNothing) {
  w.putRouteTable(table, false);
  w.putSubnet(w.app, "web", "10.1.1.0/24", own);
  ToolResult r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Found app-default-rt"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/sub-a/prestage-record.json")));

  w.putSubnet(w.app, "web", "10.1.1.0/24");
  ASSERT_EQ(run("").status, 0);
  ASSERT_EQ(tables()["web"], table);
  w.putSubnet(w.app, "web", "10.1.1.0/24", own);
  const Json moved = w.state();
  r = run("--revert");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  **Alert** web sits on rt-own, not on app-default-rt where the "
                       "pre-stage put it, and had no route table before: left where it is (moved "
                       "by other hands since)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(w.state(), moved);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/sub-a/prestage-record.json")));
}

TEST_F(Preflight, ALookUpRefusedForAnotherReasonIsAnErrorNotAbsence) {
  const Json before = w.state();
  w.az.failNext("GET", "/routeTables/app-default-rt", 403, "AuthorizationFailed", "no read here");
  ToolResult r = run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no read here"), std::string::npos) << r.err;
  EXPECT_EQ(w.state(), before);
}

TEST_F(Preflight, MissingInputEndsWithOne) {
  ToolResult r = runTool(dir, "orvik.arm.preflight", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file "
            "to specify the local filename\n");
  dir.write("out/placeholder", "");
  r = runTool(dir, "orvik.arm.preflight", "--yaml_file out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "YAML File out is a folder\n");
  r = runTool(dir, "orvik.arm.preflight", "--s3_yaml_download a,b --yaml_file discovery.yaml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed to download YAML File from S3 using the yaml info: a,b"),
            std::string::npos);
}

}  // namespace
}  // namespace orvik::test::preflight_fake_test
