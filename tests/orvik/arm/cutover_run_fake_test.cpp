// The Azure switch-traffic command end to end, as a process against the fake Resource Manager:
// a switch and its revert give back the fake's state (subnet associations, route tables,
// propagation, peerings, hub connections, locks) and the VNet file exactly; a dry run changes
// nothing; a failed restore keeps the record for the next revert.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/earlier_switch.h"
#include "tests/support/tool_run.h"

namespace orvik::test::cutover_run_fake_test {
namespace {

namespace fs = std::filesystem;

const std::string kVnetFile =
    "module \"app\" {\n  source = \"./module_azure_brownfield_spoke_vnet\"\n"
    "  switch_traffic          = false\n}\n";

class CutoverRunFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;

  void SetUp() override {
    const std::string a = w.app;
    w.peeredAndConnected();
    w.putRouteTable(rtId("sub-a", "rg1", "rt-orig"), false);
    w.putRouteTable(rtId("sub-a", "rg1", "rt-new"), false, {{"Org_RT", "org_rt-orig"}});
    w.putRouteTable(rtId("sub-a", "rg1", "app-main-1"), false);
    w.putRouteTable(rtId("sub-a", "rg1", "app-main-2"), false);
    w.putRouteTable(rtId("sub-a", "rg1", "app-rt"), false);
    w.putSubnet(a, "GatewaySubnet", "10.1.0.0/27");
    w.putSubnet(a, "s1", "10.1.1.0/24");
    w.putSubnet(a, "s2", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-orig"));
    w.putSubnet(a, "s3", "10.1.3.0/24", rtId("sub-a", "rg1", "app-rt"));
    w.az.putResource(w.lock, {{"properties", {{"level", "ReadOnly"}, {"notes", "frozen"}}}});
    dir.write("out/sub-a/app.tf", kVnetFile);
    const std::string cred =
        "    arm_directory_id: tenant-1\n    arm_application_id: app-1\n"
        "    arm_application_secret_env: ORVIK_TEST_ARM_SECRET\n";
    dir.write("azure.yaml",
              "label: AZURE\n"
              "terraform:\n  tmp_folder_id: null\n  terraform_output: " +
                  dir.file("out") +
                  "\n"
                  "config:\n  default_route_table: rt\n"
                  "account_info:\n"
                  "  - subscription_id: sub-a\n" +
                  cred +
                  "    vwan: {subscription_id: sub-h, resource_group: rg-hub, vhub: hub-east}\n"
                  "    vnets:\n      - vnet_name: app\n"
                  "  - subscription_id: sub-h\n" +
                  cred + "    vnets: []\n");
  }

  ToolResult run(const std::string& extra = "") {
    return runTool(dir, "orvik.arm.cutover_run", "--yaml_file azure.yaml " + extra);
  }
  std::string routeTableOf(const std::string& subnet) {
    Json s = *w.az.resource(w.app + "/subnets/" + subnet);
    return s["properties"].contains("routeTable")
               ? s["properties"]["routeTable"]["id"].get<std::string>().substr(
                     s["properties"]["routeTable"]["id"].get<std::string>().rfind('/') + 1)
               : "";
  }
  bool propagationOff(const std::string& table) {
    return (*w.az.resource(
               rtId("sub-a", "rg1", table)))["properties"]["disableBgpRoutePropagation"] == true;
  }
  std::string revertFile() const { return dir.file("out/sub-a/tmp/revert.json"); }
};

TEST_F(CutoverRunFake, SwitchThenRevertGivesBackTheStateExactly) {
  const Json before = w.state();
  ToolResult fwd = run();
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_EQ(routeTableOf("s1"), "app-main-1");
  EXPECT_EQ(routeTableOf("s2"), "rt-new");
  EXPECT_EQ(routeTableOf("s3"), "app-main-2");
  EXPECT_EQ(routeTableOf("GatewaySubnet"), "");
  for (const char* t : {"app-main-1", "app-main-2", "rt-new"}) EXPECT_TRUE(propagationOff(t)) << t;
  EXPECT_FALSE(propagationOff("rt-orig"));
  EXPECT_EQ((*w.az.resource(
                w.app + "/virtualNetworkPeerings/app-to-far"))["properties"]["useRemoteGateways"],
            false);
  EXPECT_FALSE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  EXPECT_TRUE(w.az.resource(w.lock));  // lifted for the change and put back
  Json record = Json::parse(testsupport::readFile(revertFile()));
  EXPECT_EQ(record["vhc_list"][w.app][0]["name"], "conn-app");
  EXPECT_EQ(record["peering_prop"][w.app][0]["localPeeringName"], "app-to-far");
  EXPECT_EQ(record["rtb_prop"][w.app].size(), 3u);
  // Kept after it was put back: a copy of the record knows what stood at the switch.
  EXPECT_EQ(record["vnet_lock"][w.app]["name"], "app-lock") << record.dump(2);
  const std::string tf = dir.read("out/sub-a/app.tf");
  EXPECT_NE(tf.find("switch_traffic          = true"), std::string::npos);
  EXPECT_NE(tf.find("azurerm_subnet_route_table_association"), std::string::npos);

  // A second switch is refused while the record is there.
  EXPECT_EQ(run().status, 40);

  ToolResult back = run("--revert");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(dir.read("out/sub-a/app.tf"), kVnetFile);
  // No record, and none of the association scripts or their copies.
  EXPECT_EQ(testsupport::filesUnder(dir.file("out/sub-a")), std::set<std::string>{"app.tf"});
}

// A VNet file whose last line, a comment, has no line end, switched by an earlier version: it wrote
// its first block's header right after that line (Terraform reads the header as part of the
// comment, the block's lines after it alone) and recorded no line end; its record and file are
// made here as that version left them. The revert cuts the block from its header on and gives the
// file back byte for byte.
TEST_F(CutoverRunFake, AnEarlierSwitchJoinedToALastCommentLineIsRevertedByteForByte) {
  const std::string original = kVnetFile + "# end";
  dir.write("out/sub-a/app.tf", original);
  const Json before = w.state();
  ASSERT_EQ(run().status, 0);
  test::asEarlierSwitch(revertFile(), "vnetid-tf", dir.file("out/sub-a/app.tf"));
  ASSERT_NE(dir.read("out/sub-a/app.tf").find("# endresource "), std::string::npos);
  ToolResult back = run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(dir.read("out/sub-a/app.tf"), original);
  EXPECT_EQ(testsupport::filesUnder(dir.file("out/sub-a")), std::set<std::string>{"app.tf"});
}

// A subnet on a table that has no copy at all (one the operator did not stage) stays there with
// a warning, and the switch still ends with 0.
TEST_F(CutoverRunFake, ASubnetOnATableWithoutACopyIsSkippedWithAWarning) {
  w.putRouteTable(rtId("sub-a", "rg1", "rt-lonely"), false);
  w.putSubnet(w.app, "s4", "10.1.4.0/24", rtId("sub-a", "rg1", "rt-lonely"));
  const Json before = w.state();
  ToolResult fwd = run();
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_NE(fwd.err.find("**Alert** s4 associated to rt-lonely not copied -- skipped"),
            std::string::npos)
      << fwd.err;
  EXPECT_EQ(routeTableOf("s4"), "rt-lonely");
  EXPECT_EQ(routeTableOf("s2"), "rt-new");
  ToolResult back = run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(w.state(), before);
}

// A run killed between two of its file writes, constructed as the kill leaves the files (with
// the hidden temporary of a write cut short): a switch that recorded the VNet but had not yet
// switched its file, and a revert that had put the file back but not yet saved the record. The
// next revert finishes, cuts no file twice (a second cut took the final line feed), and leaves
// of the subscription folder only what was there before: none of the tool's stale temporaries,
// and the one that is not the tool's.
TEST_F(CutoverRunFake, ARevertAfterAKillBetweenTwoFileWritesFinishesTheJob) {
  const Json before = w.state();
  for (const bool switched : {false, true}) {
    if (!switched) {
      const Json record = {
          {"vnetid-tf-size", {{dir.file("out/sub-a/app.tf"), kVnetFile.size() - 1}}},
          {"gw_adv_cidr", Json::object()},
          {"peering_prop", Json::object()},
          {"vhc_list", Json::object()},
          {"vnets", {{w.app, "app"}}}};
      dir.write("out/sub-a/tmp/revert.json", record.dump(2));
    } else {
      ASSERT_EQ(run().status, 0);
      dir.write("out/sub-a/app.tf", kVnetFile);
    }
    dir.write("out/sub-a/tmp/.revert.json.tmp.Kx81Qz", "{\"vnetid");
    dir.write("out/sub-a/.app.tf.tmp.Zq0aB1", "module");
    dir.write("out/sub-a/.notes.txt.tmp.Ab12Cd", "not the tool's");
    ToolResult back = run("--revert");
    EXPECT_EQ(back.status, 0) << switched << back.err;
    EXPECT_EQ(w.state(), before) << switched;
    EXPECT_EQ(dir.read("out/sub-a/app.tf"), kVnetFile) << switched;
    EXPECT_EQ(testsupport::filesUnder(dir.file("out/sub-a")),
              (std::set<std::string>{"app.tf", ".notes.txt.tmp.Ab12Cd"}))
        << switched;
  }
}

TEST_F(CutoverRunFake, DryRunChangesNothing) {
  const Json before = w.state();
  w.az.clearRequests();
  ToolResult r = run("--dry_run");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(dir.read("out/sub-a/app.tf"), kVnetFile);
  EXPECT_FALSE(fs::exists(revertFile()));
  EXPECT_NE(r.err.find("  switch s2 from rt-orig to rt-new"), std::string::npos);
}

TEST_F(CutoverRunFake, FailedRestoreKeepsTheRecordForTheNextRevert) {
  const Json before = w.state();
  ASSERT_EQ(run().status, 0);
  w.az.failNext("PUT", "/hubVirtualNetworkConnections/conn-app", 409, "Conflict", "busy");
  ToolResult first = run("--revert");
  EXPECT_EQ(first.status, 40);
  Json record = Json::parse(testsupport::readFile(revertFile()));
  EXPECT_EQ(record["vhc_list"][w.app].size(), 1u);
  EXPECT_FALSE(record["peering_prop"].contains(w.app));  // restored: not repeated
  ToolResult second = run("--revert");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_FALSE(fs::exists(revertFile()));
}

// A record that cannot be read stays as it is, with an ERROR naming the file and why, and so
// does the switched state. The rows: a member nested past the readers' bound before the real
// content, and one so deep that the library's parser alone would overflow the stack copying it.
TEST_F(CutoverRunFake, AnUnreadableRecordIsKeptAndNothingIsReverted) {
  ASSERT_EQ(run().status, 0);
  const Json switched = w.state();
  const std::string real = testsupport::readFile(revertFile());
  for (int depth : {600, 60000}) {
    SCOPED_TRACE(depth);
    const std::string record =
        "{\"pad\": " + std::string(depth, '[') + std::string(depth, ']') + "," + real.substr(1);
    dir.write("out/sub-a/tmp/revert.json", record);
    ToolResult r = run("--revert");
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** revert.json of subscription sub-a cannot be read (Invalid "
                         "JSON in \"" +
                         revertFile() + "\": nested deeper than 512 levels"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testsupport::readFile(revertFile()), record);
    EXPECT_EQ(w.state(), switched);
  }
}

// A record that lacks a member its revert reads, or holds one of another kind, is refused before
// the first change: one ERROR naming the file and the member, 40, no request that changes
// anything, the switched estate and every file of the subscription folder as they were. The
// record as the switch wrote it then gives the estate back.
TEST_F(CutoverRunFake, ARecordLackingAMemberOrHoldingOneOfAnotherKindChangesNothing) {
  const Json before = w.state();
  ASSERT_EQ(run().status, 0);
  const Json switched = w.state();
  const std::string written = testsupport::readFile(revertFile());
  const Json record = Json::parse(written);
  const std::string app = w.app;
  const std::string s2 = app + "/subnets/s2";
  ASSERT_TRUE(record["subnet_assoc"][app].contains(s2));
  const struct {
    std::string why;
    std::function<void(Json&)> spoil;
  } rows[] = {
      {"member 'vnets' missing", [](Json& r) { r.erase("vnets"); }},
      {"member 'vnetid-tf-size' missing", [](Json& r) { r.erase("vnetid-tf-size"); }},
      {"member 'peering_prop' missing", [](Json& r) { r.erase("peering_prop"); }},
      {"member 'vhc_list' missing", [](Json& r) { r.erase("vhc_list"); }},
      {"member 'rtb_prop' has an entry of the wrong kind: ['" + app + "'] is text, not a list",
       [&](Json& r) { r["rtb_prop"][app] = "app-main-1"; }},
      {"member 'subnet_assoc' has an entry of the wrong kind: ['" + app + "']['" + s2 +
           "'] is 7, not text or null",
       [&](Json& r) { r["subnet_assoc"][app][s2] = 7; }},
  };
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& name : testsupport::filesUnder(dir.file("out/sub-a")))
      out[name] = dir.read("out/sub-a/" + name);
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Json spoiled = record;
    row.spoil(spoiled);
    dir.write("out/sub-a/tmp/revert.json", spoiled.dump(2));
    const auto kept = files();
    w.az.clearRequests();
    ToolResult r = run("--revert");
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** revert.json of subscription sub-a cannot be read (\"" +
                         revertFile() + "\" is no switch record: " + row.why +
                         "), nothing reverted for this subscription; the file is kept."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(w.changes().empty());
    EXPECT_EQ(w.state(), switched);
    EXPECT_EQ(files(), kept);
  }

  dir.write("out/sub-a/tmp/revert.json", written);
  ToolResult back = run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(dir.read("out/sub-a/app.tf"), kVnetFile);
}

TEST_F(CutoverRunFake, DryRevertChangesNothingAndKeepsTheRecord) {
  ASSERT_EQ(run().status, 0);
  const Json switched = w.state();
  const std::string record = testsupport::readFile(revertFile());
  const std::string tf = dir.read("out/sub-a/app.tf");
  w.az.clearRequests();
  ToolResult r = run("--revert --dry_run");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.state(), switched);
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(testsupport::readFile(revertFile()), record);
  EXPECT_EQ(dir.read("out/sub-a/app.tf"), tf);
}

TEST_F(CutoverRunFake, HubOtherThanConfiguredStopsWithTheLockBackAndTheRecordKept) {
  const std::string other = netId("sub-h", "rg-hub", "virtualHubs/hub-west");
  w.putHub(other);
  w.putConnection(other, "conn-west", w.app);
  const Json before = w.state();
  ToolResult fwd = run();
  EXPECT_EQ(fwd.status, 1);
  EXPECT_NE(fwd.err.find("is connected to hub-west, not hub-east given in YAML"),
            std::string::npos);
  EXPECT_TRUE(w.az.resource(w.lock));
  EXPECT_TRUE(w.az.resource(w.hub + "/hubVirtualNetworkConnections/conn-app"));
  ToolResult back = run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  // Everything of the estate as it was; hub-west's connection stayed throughout.
  const Json after = w.state();
  for (const auto& [id, resource] : before.items())
    EXPECT_EQ(after.value(id, Json()), resource) << id;
}

TEST_F(CutoverRunFake, VnetWithoutItsTerraformFileIsLeftAlone) {
  std::filesystem::remove(dir.file("out/sub-a/app.tf"));
  const Json before = w.state();
  ToolResult r = run();
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("app.tf not found, vnet app skipped"), std::string::npos);
  EXPECT_EQ(w.state(), before);

  // One whose switch line cannot be read (a FIFO in its place): the reason, and the same end.
  const std::string tf = dir.file("out/sub-a/app.tf");
  ASSERT_EQ(mkfifo(tf.c_str(), 0600), 0);
  ToolResult fifo = run();
  EXPECT_EQ(fifo.status, 40) << fifo.err;
  EXPECT_NE(fifo.err.find("**Error** the switch_traffic line of " + tf + " cannot be read (\"" +
                          tf + "\" is a FIFO, not a regular file), vnet app skipped"),
            std::string::npos)
      << fifo.err;
  EXPECT_EQ(w.state(), before);
}

// With tmp_folder_id YAML_ID a record that an earlier version left in the folder it named after
// the path as typed ("./azure.yaml", the absolute path: nested) or after the resolved absolute
// path (flat) is found whatever this run's spelling, said so, and reverted; a record in a
// folder of another name is named by the revert that finds none.
TEST_F(CutoverRunFake, ARecordUnderAnEarlierFolderNameIsReverted) {
  std::string text = dir.read("azure.yaml");
  text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
  const std::string yaml = dir.write("azure.yaml", text);
  auto dashed = [](std::string path, bool flat) {
    std::replace(path.begin(), path.end(), '.', '-');
    if (flat) std::replace(path.begin(), path.end(), '/', '_');
    return path;
  };
  const std::string tmp = dir.file("out/sub-a/tmp/");
  const Json before = w.state();
  const struct {
    std::string earlier;  // the folder (after tmp/tmp-) the record is moved to
    std::string back;     // the revert's spelling of the path
  } rows[] = {{"-/azure-yaml", "azure.yaml"},
              {dashed(yaml, false), "./azure.yaml"},
              {dashed(fs::canonical(yaml).string().substr(1), true), yaml}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.earlier);
    ASSERT_EQ(run().status, 0);
    fs::create_directories(tmp + "tmp-" + row.earlier);
    fs::rename(tmp + "tmp-azure-yaml/revert.json", tmp + "tmp-" + row.earlier + "/revert.json");
    ToolResult back =
        runTool(dir, "orvik.arm.cutover_run", "--yaml_file " + row.back + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("**Alert** " + tmp + "tmp-" + row.earlier +
                            " is a folder an earlier version wrote without an owner, taken as "
                            "this file's because "),
              std::string::npos)
        << back.err;
    EXPECT_NE(back.err.find(": this run uses that folder (the current name is " + tmp +
                            "tmp-azure-yaml)"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(w.state(), before);
    EXPECT_EQ(dir.read("out/sub-a/app.tf"), kVnetFile);
    for (const auto& file : testsupport::filesUnder(tmp))
      EXPECT_FALSE(file.ends_with("revert.json")) << file;
  }

  dir.write("out/sub-a/tmp/tmp-other-yaml/revert.json", "{}");
  ToolResult none = run("--revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("**Alert** revert.json NOT found for subscription sub-a, nothing to "
                          "revert for this subscription (no record below " +
                          dir.file("out/sub-a") + " would undo a change of a VNet of this YAML file)."),
            std::string::npos)
      << none.err;
  EXPECT_EQ(w.state(), before);
}

}  // namespace
}  // namespace orvik::test::cutover_run_fake_test
