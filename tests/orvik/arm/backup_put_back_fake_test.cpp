// A backup of the subscription folder taken while a VNet is switched (cp -a beside it, or a tar
// file), put back in place after the full revert, once other hands changed the VNet: a subnet
// put on another table, a peering's use_remote_gateways turned off, the hub connection changed,
// or the next migration's pre-stage run. As processes against the fake Resource Manager: the
// forward asks for the revert, which, run as printed, takes the VNet file out of the switch,
// changes nothing in Azure and says what it left as found; the forward and the revert after it
// then end with the VNet as the other hands left it, never undone. And two files naming one
// VNet: the old record of one put back after the other's switch and revert, a subnet moved by
// hand between: its revert leaves that subnet where it is, with an Alert.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/orvik/arm/azure_world.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::backup_put_back_fake_test {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

constexpr const char* kSwitch = "orvik.arm.cutover_run";
constexpr const char* kPreflight = "orvik.arm.preflight";

const std::string kVnetFile =
    "module \"alpha\" {\n  source = \"./module_azure_brownfield_spoke_vnet\"\n"
    "  switch_traffic          = false\n}\n";

// VNet alpha (sub-a/rg1): s-own on rt-alpha (copied as rt-alpha-new), s-svc without a table;
// peered with far using its gateways, connected to hub-east, locked. rt-other is a table no
// switch knows. The lock keeps alpha from deletion (the pre-stage writes its subnets).
class BackupPutBack : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string alpha = vnetId("sub-a", "rg1", "alpha");
  const std::string far = vnetId("sub-a", "rg2", "far");
  const std::string hub = netId("sub-a", "rg-hub", "virtualHubs/hub-east");

  void SetUp() override {
    w.putVnet(alpha, "10.1.0.0/16");
    w.putVnet(far, "10.2.0.0/16");
    for (const char* t : {"rt-alpha", "alpha-main-1", "alpha-main-2", "rt-other"})
      w.putRouteTable(rtId("sub-a", "rg1", t), false);
    w.putRouteTable(rtId("sub-a", "rg1", "rt-alpha-new"), false, {{"Org_RT", "org_rt-alpha"}});
    putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-alpha"));
    putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", "");
    w.putPeering(alpha, "alpha-to-far", far, true, false);
    w.putPeering(far, "far-to-alpha", alpha, false, true);
    w.putHub(hub);
    w.putConnection(hub, "conn-alpha", alpha);
    w.az.putResource(
        "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Network/"
        "virtualNetworks/alpha/providers/Microsoft.Authorization/locks/alpha-lock",
        {{"properties", {{"level", "CanNotDelete"}, {"notes", "kept"}}}});
    dir.write("out/sub-a/alpha.tf", kVnetFile);
    for (const char* folder : {"e", "f"})
      dir.write(std::string(folder) + "/azure.yaml",
                "label: AZURE\n"
                "terraform:\n  tmp_folder_id: YAML_ID\n  terraform_output: " +
                    dir.file("out") +
                    "\n"
                    "config:\n  default_route_table: rt\n  ctrl_private_ip: 10.0.0.10\n"
                    "account_info:\n"
                    "  - subscription_id: sub-a\n"
                    "    arm_directory_id: tenant-1\n    arm_application_id: app-1\n"
                    "    arm_application_secret_env: ORVIK_TEST_ARM_SECRET\n"
                    "    vwan: {subscription_id: sub-a, resource_group: rg-hub, vhub: hub-east}\n"
                    "    vnets:\n      - vnet_name: alpha\n");
  }

  ToolResult run(const std::string& tool, const std::string& args, char file = 'e') {
    return runTool(dir, tool, "--yaml_file " + std::string(1, file) + "/azure.yaml" + args);
  }
  void sh(const std::string& command) {
    ASSERT_EQ(std::system(("cd " + dir.path() + " && " + command).c_str()), 0) << command;
  }
  // Runs every command `r` prints in parentheses after `lead`, as printed: a tool of this suite
  // from the build, anything else in bash.
  void runPrinted(const ToolResult& r, const std::string& lead) {
    for (std::size_t at = r.err.find(lead); at != std::string::npos;
         at = r.err.find(lead, at + 1)) {
      const std::size_t from = at + lead.size();
      const std::string command = r.err.substr(from, r.err.find(')', from) - from);
      SCOPED_TRACE(command);
      if (command.starts_with("orvik.")) {
        const std::size_t space = command.find(' ');
        const ToolResult used = runTool(dir, command.substr(0, space), command.substr(space + 1));
        EXPECT_EQ(used.status, 0) << used.err;
        EXPECT_EQ(used.err.find("**Error**"), std::string::npos) << used.err;
        last = used;
      } else {
        sh(command);
      }
    }
  }
  // The switch records below the output folder.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& file : testsupport::filesUnder(dir.file("out")))
      if (file.ends_with("revert.json")) out.push_back(dir.file("out/" + file));
    return out;
  }
  std::string tableOf(const std::string& subnet) const {
    const Json s = *w.az.resource(alpha + "/subnets/" + subnet);
    return s["properties"].contains("routeTable")
               ? s["properties"]["routeTable"]["id"].get<std::string>()
               : "";
  }

  ToolResult last;  // the last printed tool command's run
};

enum class Backup { CpBeside, Tar };
enum class Hands { Subnet, PeeringFlag, HubConnection, PreStage };

struct Row {
  const char* name;
  Backup backup;
  Hands hands;
  std::string found;  // what the printed revert says it left as found
  // A pre-stage revert tried first: it waits for the switch's revert, which takes the file out.
  bool preStageRevertFirst = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BackupPutBackRows : public BackupPutBack, public ::testing::WithParamInterface<Row> {};

TEST_P(BackupPutBackRows, ChangesNothingTheOtherHandsChanged) {
  const Row& row = GetParam();
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  if (row.backup == Backup::CpBeside)
    sh("cp -a out/sub-a out/sub-a.bak");
  else
    sh("tar -cf sub-a.tar -C out sub-a");
  const ToolResult back = run(kSwitch, " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(w.state(), start);

  switch (row.hands) {
    case Hands::Subnet:
      putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-other"));
      break;
    case Hands::PeeringFlag:
      w.putPeering(alpha, "alpha-to-far", far, false, false);
      break;
    case Hands::HubConnection: {
      Json connection = *w.az.resource(hub + "/hubVirtualNetworkConnections/conn-alpha");
      connection["properties"]["enableInternetSecurity"] = false;
      w.az.putResource(hub + "/hubVirtualNetworkConnections/conn-alpha", connection);
      break;
    }
    case Hands::PreStage: {
      const ToolResult staged = run(kPreflight, "");
      ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
      ASSERT_EQ(tableOf("s-svc"), rtId("sub-a", "rg1", "alpha-rt"));
      break;
    }
  }
  const Json theirs = w.state();
  ASSERT_NE(theirs, start);

  if (row.backup == Backup::CpBeside)
    sh("rm -rf out/sub-a && cp -a out/sub-a.bak out/sub-a");
  else
    sh("tar -xf sub-a.tar -C out");
  ASSERT_NE(readFile(dir.file("out/sub-a/alpha.tf")), kVnetFile);

  if (row.preStageRevertFirst) {
    w.az.clearRequests();
    const ToolResult waits = run(kPreflight, " --revert");
    EXPECT_EQ(waits.status, 40) << waits.err;
    EXPECT_NE(waits.err.find("would still undo its switch (alpha.tf still holds its switch, which "
                             "its revert takes out): revert the switch first (" +
                             std::string(kSwitch) + " --revert --yaml_file "),
              std::string::npos)
        << waits.err;
    EXPECT_TRUE(w.changes().empty());
  }

  // The forward asks for the revert; run as printed, it takes the file out of the switch, sends
  // no change and says what it left as found.
  const ToolResult refused = run(kSwitch, "");
  EXPECT_EQ(refused.status, 40) << refused.err;
  w.az.clearRequests();
  runPrinted(refused, "Please revert first (");
  EXPECT_NE(last.err.find("  vnet alpha: no subnet sits where its switch put one, yet alpha.tf "
                          "still holds that switch: this record was not reverted from this "
                          "folder (a copy put back after its revert, or its subnets moved back "
                          "by other hands). Only the file is taken out of the switch; left as "
                          "found, to compare with the record: " +
                          row.found + "\n"),
            std::string::npos)
      << last.err;
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(w.state(), theirs);
  EXPECT_EQ(readFile(dir.file("out/sub-a/alpha.tf")), kVnetFile);
  const auto left = records();
  EXPECT_TRUE(left.empty() || (row.backup == Backup::CpBeside && left.size() == 1 &&
                               left[0].find("/sub-a.bak/") != std::string::npos));

  // The next switch and its revert start from what the other hands left, and end there; a copy
  // beside, stale, is named with its removal, run as printed.
  const ToolResult again = run(kSwitch, "");
  EXPECT_EQ(again.status, 0) << again.err;
  runPrinted(again, "(remove it: ");
  const ToolResult end = run(kSwitch, " --revert");
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err.find("**Error**"), std::string::npos) << end.err;
  EXPECT_EQ(w.state(), theirs);
  EXPECT_EQ(readFile(dir.file("out/sub-a/alpha.tf")), kVnetFile);
  EXPECT_TRUE(records().empty());
}

const std::string kBeside =
    "peering alpha-to-far (use_remote_gateways true before the switch), hub connection "
    "conn-alpha to hub-east, gateway-route propagation of alpha-main-1, alpha-main-2 and "
    "rt-alpha-new (enabled before the switch)";

INSTANTIATE_TEST_SUITE_P(
    Rows, BackupPutBackRows,
    ::testing::Values(Row{"SubnetMovedCpBeside", Backup::CpBeside, Hands::Subnet,
                          "s-own on rt-other (rt-alpha before the switch), " + kBeside},
                      Row{"PeeringFlagTar", Backup::Tar, Hands::PeeringFlag, kBeside},
                      Row{"HubConnectionCpBeside", Backup::CpBeside, Hands::HubConnection, kBeside},
                      Row{"PreStageTar", Backup::Tar, Hands::PreStage,
                          "s-svc on alpha-rt (None before the switch), " + kBeside, true},
                      Row{"PreStageCpBeside", Backup::CpBeside, Hands::PreStage,
                          "s-svc on alpha-rt (None before the switch), " + kBeside}),
    [](const auto& info) { return std::string(info.param.name); });

// Two files naming alpha (e/ and f/, one output folder): F's record kept, F reverted, E's switch
// and revert, s-own put on rt-other by hand, F's old record put back. F's revert leaves s-own
// there with an Alert naming it, its table and its start, and ends the record; the rest of alpha
// stays as it was.
TEST_F(BackupPutBack, AnOldRecordOfAnotherFileLeavesASubnetMovedByHand) {
  ASSERT_EQ(run(kSwitch, "", 'f').status, 0);
  ASSERT_EQ(records().size(), 1u);
  const std::string recordOfF = records()[0];
  const std::string kept = readFile(recordOfF);
  ASSERT_EQ(run(kSwitch, " --revert", 'f').status, 0);
  ASSERT_EQ(run(kSwitch, "", 'e').status, 0);
  ASSERT_EQ(run(kSwitch, " --revert", 'e').status, 0);
  putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-other"));
  const Json theirs = w.state();
  dir.write(recordOfF.substr(dir.path().size() + 1), kept);

  const ToolResult back = run(kSwitch, " --revert", 'f');
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("  **Alert** s-own sits on rt-other, not on a table its switch put it "
                          "on, and was on rt-alpha before the switch: left where it is (moved by "
                          "other hands since)"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("re-associate s-own"), std::string::npos) << back.err;
  EXPECT_EQ(w.state(), theirs);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(readFile(dir.file("out/sub-a/alpha.tf")), kVnetFile);
}

// A VNet without subnets: its switch moves none, so its record holds no association block and
// no subnet tells whether it was reverted; its revert puts back what the switch changed (the
// peering's flag, the hub connection) as recorded.
TEST_F(BackupPutBack, TheRevertOfASwitchThatMovedNoSubnetPutsBackWhatItRecorded) {
  const std::string bare = vnetId("sub-a", "rg1", "bare");
  w.putVnet(bare, "10.3.0.0/16");
  for (const char* t : {"bare-main-1", "bare-main-2"})
    w.putRouteTable(rtId("sub-a", "rg1", t), false);
  w.putPeering(bare, "bare-to-far", far, true, false);
  w.putPeering(far, "far-to-bare", bare, false, true);
  w.putConnection(hub, "conn-bare", bare);
  std::string tf = kVnetFile;
  tf.replace(tf.find("alpha"), 5, "bare");
  dir.write("out/sub-a/bare.tf", tf);
  std::string yaml = readFile(dir.file("e/azure.yaml"));
  yaml.replace(yaml.find("vnet_name: alpha"), 16, "vnet_name: bare");
  dir.write("b/azure.yaml", yaml);
  const Json start = w.state();

  const ToolResult forward = run(kSwitch, "", 'b');
  ASSERT_EQ(forward.status, 0) << forward.err;
  ASSERT_NE(w.state(), start);
  const ToolResult back = run(kSwitch, " --revert", 'b');
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("left as found"), std::string::npos) << back.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(readFile(dir.file("out/sub-a/bare.tf")), tf);
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace orvik::test::backup_put_back_fake_test
