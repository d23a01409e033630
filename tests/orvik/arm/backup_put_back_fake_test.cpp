// A backup of the subscription folder taken while a VNet is switched (cp -a beside it, or a tar
// file), or of its record folder alone, put back in place after the full revert (the output
// folder moved too), once other hands changed the VNet: a subnet put on another table, a
// peering's use_remote_gateways turned off, the hub connection changed or deleted, a table's
// propagation turned off, or the next migration's pre-stage run. As processes against the fake
// Resource Manager: where nothing the record would put back beyond the subnets differs from what
// stands, the forward asks for the revert, which, run as printed, takes the VNet file out of the
// switch where still in it, changes nothing in Azure and says what it left as found; where
// something differs, no mark says that a revert of it began, so the forward names it in an
// Alert with two ways, and the one run as printed ends the road: as found, with the VNet as the
// other hands left it; as recorded, with it as before the switch. The forward and the revert
// after it then end there. And two files naming one VNet: the old record of one put back after
// the other's switch and revert, a subnet moved by hand between: its revert leaves that subnet
// where it is, named in what it left as found. The same road from an output folder moved and
// from a copy of it on another path; a VNet whose only moved subnet is the spoke gateway's; a
// start table in another resource group; subnets moved back by other hands while the rest of the
// switch stands, where the revert and the forward end 40 with the two ways as their last line; a
// switch that stands on tables its record names, whoever made the associations; an earlier
// switch's backup put back over the next switch on a copy made anew, which no way leaves as
// found; ways that name a VNet no record of the run names; a lock other hands set since; and a
// copy kept beside while the pre-stage is reverted, which both tools call stale.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/arm/netmodel.h"
#include "orvik/arm/res/RunScope.h"
#include "tests/orvik/arm/azure_world.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tf_advice.h"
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
  // The output folder moved to `to`, and the YAML files edited to name it.
  void moveOutput(const std::string& to) {
    sh("mv " + out + " " + to);
    for (const char* folder : {"e", "f"}) {
      std::string yaml = readFile(dir.file(std::string(folder) + "/azure.yaml"));
      yaml.replace(yaml.find(dir.file(out)), dir.file(out).size(), dir.file(to));
      dir.write(std::string(folder) + "/azure.yaml", yaml);
    }
    out = to;
  }
  // Runs every command `r` prints after `lead`, as printed, up to the first of `ends` (the ")"
  // that closes it; an Alert's way ends at ";" or the line's end): a tool of this suite from the
  // build, anything else in bash.
  // `mayStop`: a tool's run may end 40 with an ERROR last, its hand step still to do.
  void runPrinted(const ToolResult& r, const std::string& lead, const char* ends = ")",
                  bool mayStop = false) {
    for (std::size_t at = r.err.find(lead); at != std::string::npos;
         at = r.err.find(lead, at + 1)) {
      const std::size_t from = at + lead.size();
      const std::string command = r.err.substr(from, r.err.find_first_of(ends, from) - from);
      SCOPED_TRACE(command);
      if (command.starts_with("orvik.")) {
        const std::size_t space = command.find(' ');
        const ToolResult used = runTool(dir, command.substr(0, space), command.substr(space + 1));
        if (mayStop && used.status == 40) {
          EXPECT_NE(lastLine(used.err).find("**Error**"), std::string::npos) << used.err;
        } else {
          EXPECT_EQ(used.status, 0) << used.err;
          EXPECT_EQ(used.err.find("**Error**"), std::string::npos) << used.err;
        }
        last = used;
      } else {
        sh(command);
      }
    }
  }
  // The switch, a copy taken by `copy` (a shell command), then the full revert, which ends at
  // `start`.
  void switchCopiedReverted(const std::string& copy, const Json& start) {
    ASSERT_EQ(run(kSwitch, "").status, 0);
    sh(copy);
    ASSERT_EQ(run(kSwitch, " --revert").status, 0);
    ASSERT_EQ(w.state(), start);
  }
  // The second switch, the first switch's copy put back by `putBack` (a shell command) over its
  // record, and the revert: it ends 40, an ERROR last.
  ToolResult revertOverTheLaterSwitch(const std::string& putBack) {
    const ToolResult second = run(kSwitch, "");
    EXPECT_EQ(second.status, 0) << second.err;
    sh(putBack);
    const ToolResult back = run(kSwitch, " --revert");
    EXPECT_EQ(back.status, 40) << back.err;
    EXPECT_NE(lastLine(back.err).find("**Error**"), std::string::npos) << back.err;
    return back;
  }
  // The ways of a revert's ERROR `left` (a line ending "then revert again (<command>)") done as
  // printed, in order: `subnet` (its `range`) put by hand on `table` ("": none), a way printed
  // before the VNet file's edit by hand, and the revert run as printed; where that run still
  // finds the file not as its record says (40, an ERROR last, `subnet` left where the hand put
  // it), the file edited as that run's hand step words it and the revert run as printed there.
  // The road ends at `end`, the VNet file as before the switch, no record left.
  void wayDone(const ToolResult& back, const std::string& left, const std::string& subnet,
               const std::string& range, const std::string& table, const Json& end) {
    const std::string tfStep = "set switch_traffic = false in it";
    if (back.err.find(tfStep) != std::string::npos)
      EXPECT_LT(back.err.find(left), back.err.find(tfStep)) << back.err;
    putSubnet(w.az, alpha, subnet, range, table);
    runPrinted(back, left.substr(0, left.rfind('(') + 1), ")", true);
    if (last.status == 40) {
      EXPECT_EQ(tableOf(subnet), table) << last.err;
      const std::size_t step = last.err.find(tfStep);
      ASSERT_NE(step, std::string::npos) << last.err;
      dir.write(out + "/sub-a/alpha.tf", followTfAdvice(vnetFile(), last.err));
      ToolResult edit = last;
      edit.err = last.err.substr(step, last.err.find('\n', step) - step) + "\n";
      runPrinted(edit, "then revert again (");
    }
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(w.state(), end);
    EXPECT_EQ(vnetFile(), kVnetFile);
    EXPECT_TRUE(records().empty());
  }
  // The switch records below the output folder.
  std::vector<std::string> records() const {
    std::vector<std::string> found;
    for (const auto& file : testsupport::filesUnder(dir.file(out)))
      if (file.ends_with("revert.json")) found.push_back(dir.file(out + "/" + file));
    return found;
  }
  std::string vnetFile(const std::string& name = "alpha") const {
    return readFile(dir.file(out + "/sub-a/" + name + ".tf"));
  }
  std::string tableOf(const std::string& subnet) const {
    const Json s = *w.az.resource(alpha + "/subnets/" + subnet);
    return s["properties"].contains("routeTable")
               ? s["properties"]["routeTable"]["id"].get<std::string>()
               : "";
  }

  // The last line a run logged.
  static std::string lastLine(const std::string& err) {
    const std::string text = err.ends_with("\n") ? err.substr(0, err.size() - 1) : err;
    return text.substr(text.rfind('\n') + 1);
  }
  // The ERROR a run that keeps the record of `vnet` it cannot tell ends with, naming both ways.
  static std::string untoldEnd(const std::string& vnet, char file = 'e') {
    const std::string revert =
        std::string(kSwitch) + " --revert --yaml_file " + std::string(1, file) + "/azure.yaml";
    return "**Error** " + vnet +
           " (subscription sub-a) is left as it is and its record is kept: whether what the "
           "record would put back is wanted cannot be told (the Alert above names what "
           "differs). To leave what stands as it is: " +
           revert + " --as_found " + vnet + "; to put back what is named here: " + revert +
           " --as_recorded " + vnet;
  }
  // Runs a way of that ERROR, the last line of `r`, as printed: leave as found, or as recorded.
  void runUntoldWay(const ToolResult& r, bool asFound) {
    ToolResult end = r;
    end.err = lastLine(r.err) + "\n";
    runPrinted(
        end,
        asFound ? "To leave what stands as it is: " : "to put back what is named here: ", ";\n");
  }

  ToolResult last;          // the last printed tool command's run
  std::string out = "out";  // the output folder, below the test folder
};

// The subscription folder copied beside it or into a tar file, or the record folder alone
// (tmp), each put back in place; Moved: the subscription folder copied beside it, put back, and
// the output folder then moved (terraform_output edited to match).
enum class Backup { CpBeside, Tar, RecordFolder, Moved };
enum class Hands {
  Subnet,
  PeeringFlag,
  HubConnection,
  HubConnectionDeleted,
  Propagation,
  PreStage
};
// The way the forward prints: the revert ("Please revert first"), or an Alert's two ways.
enum class Way { Revert, AsFound, AsRecorded };

struct Row {
  const char* name;
  Backup backup;
  Hands hands;
  Way way;
  std::string found;  // what the printed way says it left as found ("" for none)
  // A pre-stage revert tried first: it waits for the switch's revert, which takes the file out.
  bool preStageRevertFirst = false;
};

// --as_found refused where the switch stands, naming the plain revert.
const std::string kStandsRefused =
    "**Error** --as_found alpha: subnets of it sit on the tables its switch put them on, and the "
    "revert without --as_found undoes it (orvik.arm.cutover_run --revert --yaml_file "
    "e/azure.yaml); nothing of it is changed";
const std::string kBeside =
    "peering alpha-to-far (use_remote_gateways true before the switch), hub connection "
    "conn-alpha to hub-east, gateway-route propagation of alpha-main-1, alpha-main-2 and "
    "rt-alpha-new (enabled before the switch)";
const std::string kFlagOff = "use_remote_gateways of peering alpha-to-far off";
const std::string kHubMissing = "hub connection conn-alpha missing";

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BackupPutBackRows : public BackupPutBack, public ::testing::WithParamInterface<Row> {};

TEST_P(BackupPutBackRows, ChangesNothingTheOtherHandsChanged) {
  const Row& row = GetParam();
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  if (row.backup == Backup::CpBeside || row.backup == Backup::Moved)
    sh("cp -a out/sub-a out/sub-a.bak");
  else if (row.backup == Backup::Tar)
    sh("tar -cf sub-a.tar -C out sub-a");
  else
    sh("cp -a out/sub-a/tmp out/sub-a/tmp.bak");
  const ToolResult back = run(kSwitch, " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(w.state(), start);

  const std::string connection = hub + "/hubVirtualNetworkConnections/conn-alpha";
  switch (row.hands) {
    case Hands::Subnet:
      putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-other"));
      break;
    case Hands::PeeringFlag:
      w.putPeering(alpha, "alpha-to-far", far, false, false);
      break;
    case Hands::HubConnection: {
      Json changed = *w.az.resource(connection);
      changed["properties"]["enableInternetSecurity"] = false;
      w.az.putResource(connection, changed);
      break;
    }
    case Hands::HubConnectionDeleted:
      arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
          .hubVirtualNetworkConnectionsBeginDelete("rg-hub", "hub-east", "conn-alpha")
          .result();
      break;
    case Hands::Propagation:
      w.putRouteTable(rtId("sub-a", "rg1", "alpha-main-1"), true);
      break;
    case Hands::PreStage: {
      const ToolResult staged = run(kPreflight, "");
      ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
      ASSERT_EQ(tableOf("s-svc"), rtId("sub-a", "rg1", "alpha-rt"));
      break;
    }
  }
  const Json theirs = w.state();
  ASSERT_NE(theirs, start);

  if (row.backup == Backup::CpBeside || row.backup == Backup::Moved)
    sh("rm -rf out/sub-a && cp -a out/sub-a.bak out/sub-a");
  else if (row.backup == Backup::Tar)
    sh("tar -xf sub-a.tar -C out");
  else
    sh("rm -rf out/sub-a/tmp && mv out/sub-a/tmp.bak out/sub-a/tmp");
  if (row.backup == Backup::Moved) moveOutput("moved-out");
  // A whole folder put back holds the switched file; the record folder alone does not.
  const bool fileSwitched = row.backup != Backup::RecordFolder;
  ASSERT_EQ(vnetFile() == kVnetFile, !fileSwitched);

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

  // The forward asks for the revert, or names the two ways; the way run as printed ends the road
  // with the VNet as the other hands left it, or (as recorded) as before the switch.
  const ToolResult refused = run(kSwitch, "");
  EXPECT_EQ(refused.status, 40) << refused.err;
  w.az.clearRequests();
  const std::string left = "  vnet alpha: ";
  if (row.way == Way::Revert) {
    runPrinted(refused, "Please revert first (");
    EXPECT_NE(last.err.find(
                  left +
                  (fileSwitched
                       ? "no subnet sits where its switch put one, yet alpha.tf still holds that "
                         "switch: this record was not reverted from this folder (a copy put back "
                         "after its revert, or its subnets moved back by other hands). Only the "
                         "file is taken out of the switch"
                       : "no subnet sits where its switch put one, and its record does not say "
                         "that a revert of it began (a copy of the record put back after its "
                         "revert, or its subnets moved back by other hands); what it would put "
                         "back beyond the subnets stands as recorded, so nothing of it is changed "
                         "and it leaves the record") +
                  "; left as found, to compare with the record: " + row.found + "\n"),
              std::string::npos)
        << last.err;
  } else {
    EXPECT_NE(refused.err.find("**Alert** alpha: nothing of its switch stands in the cloud and its "
                               "record does not say that a revert of it began, so whether what "
                               "the record would put back is wanted cannot be told; its record "
                               "differs from what stands now in: " +
                               row.found +
                               ". Nothing of it is changed and its record is kept. To leave what "
                               "stands as it is: "),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Please revert first"), std::string::npos) << refused.err;
    EXPECT_EQ(lastLine(refused.err), untoldEnd("alpha")) << refused.err;
    EXPECT_EQ(w.state(), theirs);
    EXPECT_FALSE(records().empty());
    runUntoldWay(refused, row.way == Way::AsFound);
    if (row.way == Way::AsFound)
      EXPECT_NE(last.err.find(left +
                              "left as found, as --as_found asks: nothing of it is changed "
                              "in Azure, alpha.tf is taken out of the switch where still "
                              "in it, and it leaves the record; left as found, to compare "
                              "with the record: " +
                              kBeside + "\n"),
                std::string::npos)
          << last.err;
  }
  const Json end = row.way == Way::AsRecorded ? start : theirs;
  if (row.way != Way::AsRecorded) EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(w.state(), end);
  EXPECT_EQ(vnetFile(), kVnetFile);
  const auto kept = records();
  EXPECT_TRUE(kept.empty() || (fileSwitched && kept.size() == 1 &&
                               kept[0].find("/sub-a.bak/") != std::string::npos));

  // The next switch and its revert start from there, and end there; a copy beside, stale, is
  // named with its removal, run as printed.
  const ToolResult again = run(kSwitch, "");
  EXPECT_EQ(again.status, 0) << again.err;
  runPrinted(again, "(remove it: ");
  const ToolResult back2 = run(kSwitch, " --revert");
  EXPECT_EQ(back2.status, 0) << back2.err;
  EXPECT_EQ(back2.err.find("**Error**"), std::string::npos) << back2.err;
  EXPECT_EQ(w.state(), end);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BackupPutBackRows,
    ::testing::Values(
        Row{"SubnetMovedCpBeside", Backup::CpBeside, Hands::Subnet, Way::Revert,
            "s-own on rt-other (rt-alpha before the switch), " + kBeside},
        Row{"PeeringFlagTar", Backup::Tar, Hands::PeeringFlag, Way::AsFound, kFlagOff},
        Row{"HubConnectionCpBeside", Backup::CpBeside, Hands::HubConnection, Way::Revert, kBeside},
        Row{"HubConnectionDeletedCpBesideAsRecorded", Backup::CpBeside, Hands::HubConnectionDeleted,
            Way::AsRecorded, kHubMissing},
        Row{"PropagationTarAsFound", Backup::Tar, Hands::Propagation, Way::AsFound,
            "propagation of alpha-main-1 off"},
        Row{"PreStageTar", Backup::Tar, Hands::PreStage, Way::Revert,
            "s-svc on alpha-rt (None before the switch), " + kBeside, true},
        Row{"PreStageCpBeside", Backup::CpBeside, Hands::PreStage, Way::Revert,
            "s-svc on alpha-rt (None before the switch), " + kBeside},
        // The record folder alone: its file is out of the switch, and no mark says that a
        // revert of it began.
        Row{"RecordFolderSubnetMoved", Backup::RecordFolder, Hands::Subnet, Way::Revert,
            "s-own on rt-other (rt-alpha before the switch), " + kBeside},
        Row{"RecordFolderPeeringFlagAsFound", Backup::RecordFolder, Hands::PeeringFlag,
            Way::AsFound, kFlagOff},
        Row{"RecordFolderPeeringFlagAsRecorded", Backup::RecordFolder, Hands::PeeringFlag,
            Way::AsRecorded, kFlagOff},
        Row{"RecordFolderHubConnectionDeletedAsFound", Backup::RecordFolder,
            Hands::HubConnectionDeleted, Way::AsFound, kHubMissing},
        // The record's file entries name the folder before the move: read by their names.
        Row{"MovedPeeringFlagAsFound", Backup::Moved, Hands::PeeringFlag, Way::AsFound, kFlagOff},
        Row{"MovedSubnetMoved", Backup::Moved, Hands::Subnet, Way::Revert,
            "s-own on rt-other (rt-alpha before the switch), " + kBeside}),
    [](const auto& info) { return std::string(info.param.name); });

// Two files naming alpha (e/ and f/, one output folder): F's record kept, F reverted, E's switch
// and revert, s-own put on rt-other by hand, F's old record put back. Nothing it would put back
// beyond the subnets differs from what stands: F's revert leaves s-own there, naming it with its
// table and its start in what it left as found, and ends the record; the rest of alpha stays as
// it was.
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
  EXPECT_NE(back.err.find("left as found, to compare with the record: s-own on rt-other (rt-alpha "
                          "before the switch), " +
                          kBeside + "\n"),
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

// A subnet put on another table by hand while the rest of the switch stands: --as_found refuses
// the VNet; the revert moves the others back and leaves it there, named in an Alert with its
// table and its start.
TEST_F(BackupPutBack, ASubnetMovedElsewhereWhileSwitchedStaysWithAnAlert) {
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-other"));
  // Its switch stands: --as_found refuses it, and nothing of it changes.
  const Json moved = w.state();
  const ToolResult refused = run(kSwitch, " --revert --as_found alpha");
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_NE(refused.err.find(kStandsRefused), std::string::npos) << refused.err;
  EXPECT_EQ(w.state(), moved);
  runPrinted(refused, "undoes it (");
  const ToolResult& back = last;
  EXPECT_NE(back.err.find("  **Alert** s-own sits on rt-other, not on a table its switch put it "
                          "on, and was on rt-alpha before the switch: left where it is (moved by "
                          "other hands since)"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(tableOf("s-own"), rtId("sub-a", "rg1", "rt-other"));
  putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-alpha"));
  EXPECT_EQ(w.state(), start);
  EXPECT_TRUE(records().empty());
}

// The switch stopped before it could put alpha's lock back (its PUT refused): the record keeps
// the lock it lifted. Other hands then lock alpha their own way. The revert (which marks alpha
// first) puts back everything else, and the lock as it stands, named in an Alert, not the one
// its record holds.
TEST_F(BackupPutBack, ALockOtherHandsSetSinceTheSwitchIsPutBackAsItStands) {
  const Json start = w.state();
  const std::string locks =
      "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Network/virtualNetworks/"
      "alpha/providers/Microsoft.Authorization/locks/";
  w.az.failNext("PUT", "locks/alpha-lock", 409, "Conflict", "refused");
  const ToolResult forward = run(kSwitch, "");
  ASSERT_EQ(forward.status, 40) << forward.err;
  ASSERT_FALSE(w.az.resource(locks + "alpha-lock"));
  w.az.putResource(locks + "their-lock",
                   {{"properties", {{"level", "CanNotDelete"}, {"notes", "theirs"}}}});

  const ToolResult back = run(kSwitch, " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("  **Alert** lock their-lock of vnet alpha is not as its switch left it "
                          "(it lifted lock alpha-lock): set by other hands since, it is put back "
                          "as it stands, and the recorded lock is not"),
            std::string::npos)
      << back.err;
  EXPECT_FALSE(w.az.resource(locks + "alpha-lock"));
  const auto theirs = w.az.resource(locks + "their-lock");
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["properties"]["notes"], "theirs");
  // All else as at the start.
  auto withoutLocks = [](Json state) {
    for (auto it = state.begin(); it != state.end();)
      it = it.key().find("/locks/") == std::string::npos ? std::next(it) : state.erase(it);
    return state;
  };
  EXPECT_EQ(withoutLocks(w.state()), withoutLocks(start));
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

// A copy of the subscription folder, of tmp or a tar of it, taken after the switch (which put
// alpha's lock back); a run stopped by Ctrl-C or kill -9 once it lifted the lock (a revert after
// the delete, or after its first subnet moved back; the next switch after the delete, over the
// first's revert); the copy put back. The copy knows the lock: the revert puts it back with
// every subnet (0), or, where nothing of the switch stands and no mark says a revert began,
// names it as missing among the two ways (40), and the way as recorded puts it back.
enum class StopAt { LockDelete, FirstSubnet };  // the request after which the run stops
struct StoppedLockRow {
  const char* name;
  std::string copy, putBack;  // shell commands, in the test folder
  StopAt stopAt;
  int signal;
  bool secondSwitch;  // the stopped run is the next switch, after the first one's full revert
};
void PrintTo(const StoppedLockRow& row, std::ostream* os) { *os << row.name; }
class StoppedWithTheLockLifted : public BackupPutBack,
                                 public ::testing::WithParamInterface<StoppedLockRow> {};

TEST_P(StoppedWithTheLockLifted, ACopyPutBackKnowsTheLock) {
  const StoppedLockRow& row = GetParam();
  const Json start = w.state();
  const std::string lock =
      "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Network/virtualNetworks/"
      "alpha/providers/Microsoft.Authorization/locks/alpha-lock";
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_TRUE(w.az.resource(lock));
  sh(row.copy);
  if (row.secondSwitch) ASSERT_EQ(run(kSwitch, " --revert").status, 0);
  ToolProcess cut;
  const bool atLock = row.stopAt == StopAt::LockDelete;
  w.az.onNext(atLock ? "DELETE" : "PUT",
              atLock ? "locks/alpha-lock" : "/virtualNetworks/alpha/subnets/",
              FakeAzure::At::AfterApplied, [&] { cut.kill(row.signal); });
  cut.start(dir, dir.path(), kSwitch,
            std::string("--yaml_file e/azure.yaml") + (row.secondSwitch ? "" : " --revert"));
  cut.wait();
  ASSERT_TRUE(cut.killed());
  ASSERT_FALSE(w.az.resource(lock));
  sh(row.putBack);

  const ToolResult back = run(kSwitch, " --revert");
  if (row.secondSwitch) {
    EXPECT_EQ(back.status, 40) << back.err;
    EXPECT_NE(back.err.find("its record differs from what stands now in: lock alpha-lock "
                            "missing. Nothing of it is changed and its record is kept."),
              std::string::npos)
        << back.err;
    EXPECT_EQ(lastLine(back.err), untoldEnd("alpha")) << back.err;
    EXPECT_FALSE(w.az.resource(lock));
    runUntoldWay(back, false);
  } else {
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
    EXPECT_NE(back.err.find("- Restore vnet lock alpha-lock in alpha"), std::string::npos)
        << back.err;
  }
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoppedWithTheLockLifted,
    ::testing::Values(
        StoppedLockRow{"TmpCopyRevertCtrlCAtTheFirstSubnet", "cp -a out/sub-a/tmp tmp.bak",
                       "rm -rf out/sub-a/tmp && mv tmp.bak out/sub-a/tmp", StopAt::FirstSubnet,
                       SIGINT, false},
        StoppedLockRow{"SubscriptionFolderCopyRevertKilledAtTheFirstSubnet",
                       "cp -a out/sub-a sub-a.bak", "rm -rf out/sub-a && mv sub-a.bak out/sub-a",
                       StopAt::FirstSubnet, SIGKILL, false},
        StoppedLockRow{"TarRevertKilledAtTheLockDelete", "tar -cf sub-a.tar -C out sub-a",
                       "rm -rf out/sub-a && tar -xf sub-a.tar -C out", StopAt::LockDelete, SIGKILL,
                       false},
        StoppedLockRow{
            "TmpCopyOverTheNextSwitchCtrlCAtTheLockDelete", "cp -a out/sub-a/tmp tmp.bak",
            "rm -rf out/sub-a/tmp && mv tmp.bak out/sub-a/tmp", StopAt::LockDelete, SIGINT, true},
        StoppedLockRow{"SubscriptionFolderCopyOverTheNextSwitchKilledAtTheLockDelete",
                       "cp -a out/sub-a sub-a.bak", "rm -rf out/sub-a && mv sub-a.bak out/sub-a",
                       StopAt::LockDelete, SIGKILL, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A subnet on a table the switch record names as a replacement, whoever made the association,
// is a switch that stands: Terraform's apply of the switch's association blocks (the ids spelled
// as the provider spells them), or other hands moving s-own from the table its block names onto
// another of the switch's tables (alpha-main-1) and s-svc back to its start. --as_found is
// refused and no Alert says that nothing of it stands; the plain revert puts everything back and
// ends at the start.
class StandingSwitch : public BackupPutBack, public ::testing::WithParamInterface<bool> {};

TEST_P(StandingSwitch, IsRevertedAndNeverLeftAsFound) {
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_EQ(tableOf("s-svc"), rtId("sub-a", "rg1", "alpha-main-1"));
  if (GetParam()) {
    // Terraform's apply: each association made again on the same table, its id as the
    // provider writes it.
    const std::string terraform =
        "/subscriptions/sub-a/resourceGroups/RG1/providers/"
        "Microsoft.Network/routeTables/";
    putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", terraform + "rt-alpha-new");
    putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", terraform + "alpha-main-1");
  } else {
    putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "alpha-main-1"));
    putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", "");
  }
  const Json moved = w.state();
  for (const char* args : {" --revert --as_found alpha", ""}) {
    const ToolResult r = run(kSwitch, args);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(r.err.find("nothing of its switch stands"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--as_found alpha;"), std::string::npos) << r.err;
    EXPECT_EQ(w.state(), moved);
  }
  const ToolResult refused = run(kSwitch, " --revert --as_found alpha");
  EXPECT_NE(refused.err.find(kStandsRefused), std::string::npos) << refused.err;
  runPrinted(refused, "undoes it (");
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(MadeBy, StandingSwitch, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TerraformsApply" : "OtherHandsOntoAnotherOfItsTables");
});

// The subnets moved back by other hands while the peering's flag, the hub connection and the
// propagation stay switched. Nothing says that a revert began, so the revert, and the forward,
// change nothing, keep the record, name what differs in an Alert (orvik.alert.log) and end 40
// with an ERROR, their last line, that names both ways; each way, run as printed from that line,
// ends the road: as found, with the VNet as the other hands left it; as recorded, at the start.
struct ToldRow {
  const char* name;
  const char* args;  // the run that meets the record: the revert or the forward
  Way way;
};
void PrintTo(const ToldRow& row, std::ostream* os) { *os << row.name; }
class ToldRows : public BackupPutBack, public ::testing::WithParamInterface<ToldRow> {};

TEST_P(ToldRows, EndFortyWithBothWaysLastAndEachEndsTheRoad) {
  const ToldRow& row = GetParam();
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", rtId("sub-a", "rg1", "rt-alpha"));
  putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", "");
  const Json theirs = w.state();
  const std::string record = readFile(records().at(0));
  w.az.clearRequests();
  const ToolResult told = run(kSwitch, row.args);
  EXPECT_EQ(told.status, 40) << told.err;
  const std::string alert =
      "**Alert** alpha: nothing of its switch stands in the cloud and its record does not say "
      "that a revert of it began, so whether what the record would put back is wanted cannot be "
      "told; its record differs from what stands now in: use_remote_gateways of peering "
      "alpha-to-far off, hub connection conn-alpha missing, propagation of alpha-main-1 off, "
      "propagation of alpha-main-2 off, propagation of rt-alpha-new off. Nothing of it is "
      "changed and its record is kept. To leave what stands as it is: orvik.arm.cutover_run "
      "--revert --yaml_file e/azure.yaml --as_found alpha; to put back what is named here: "
      "orvik.arm.cutover_run --revert --yaml_file e/azure.yaml --as_recorded alpha\n";
  EXPECT_NE(told.err.find(alert), std::string::npos) << told.err;
  EXPECT_NE(readFile(dir.file("out/log/orvik.alert.log")).find(alert), std::string::npos);
  // The one ERROR is the last line: the record kept, and both ways.
  EXPECT_EQ(lastLine(told.err), untoldEnd("alpha")) << told.err;
  EXPECT_EQ(told.err.find("**Error**"), told.err.rfind("**Error**")) << told.err;
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(w.state(), theirs);
  EXPECT_EQ(readFile(records().at(0)), record);
  // Neither way runs without --revert.
  EXPECT_EQ(run(kSwitch, " --as_found alpha").status, 2);

  runUntoldWay(told, row.way == Way::AsFound);
  EXPECT_EQ(last.err.find("cannot be told"), std::string::npos) << last.err;
  const Json end = row.way == Way::AsFound ? theirs : start;
  EXPECT_EQ(w.state(), end);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
  // The next switch and its revert start from there and end there.
  for (const char* args : {"", " --revert"}) {
    const ToolResult again = run(kSwitch, args);
    EXPECT_EQ(again.status, 0) << again.err;
  }
  EXPECT_EQ(w.state(), end);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ToldRows,
                         ::testing::Values(ToldRow{"RevertAsRecorded", " --revert",
                                                   Way::AsRecorded},
                                           ToldRow{"RevertAsFound", " --revert", Way::AsFound},
                                           ToldRow{"ForwardAsRecorded", "", Way::AsRecorded},
                                           ToldRow{"ForwardAsFound", "", Way::AsFound}),
                         [](const auto& info) { return std::string(info.param.name); });

// A backup of the subscription folder taken at a first switch, put back over the record of a
// second switch made after the staging was made anew (the copy deleted, another made for the same
// table): the backup's record names the copy that is gone, so nothing of its switch stands while
// alpha sits on the new copy. The revert cannot tell and names only the way that puts back what
// the record holds; --as_found, typed, is refused and changes nothing; the printed way, run as
// printed, moves alpha's subnets off the new copy to their start and ends with no record, and so
// do the next switch and its revert.
TEST_F(BackupPutBack, ABackupOverASwitchOnACopyMadeAnewIsNeverLeftAsFound) {
  putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-alpha"));
  ASSERT_EQ(run(kSwitch, "").status, 0);
  sh("cp -a out/sub-a sub-a.bak");
  ASSERT_EQ(run(kSwitch, " --revert").status, 0);
  arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
      .routeTablesBeginDelete("rg1", "rt-alpha-new")
      .result();
  w.putRouteTable(rtId("sub-a", "rg1", "rt-alpha-next"), false, {{"Org_RT", "org_rt-alpha"}});
  const Json staged = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_EQ(tableOf("s-own"), rtId("sub-a", "rg1", "rt-alpha-next"));
  sh("rm -rf out/sub-a && cp -a sub-a.bak out/sub-a");
  const Json second = w.state();

  const ToolResult told = run(kSwitch, " --revert");
  EXPECT_EQ(told.status, 40) << told.err;
  const std::string stands =
      "it sits on replacement route tables its record does not name (s-own on rt-alpha-next, "
      "s-svc on rt-alpha-next), so leaving it as it stands would leave it switched with no record";
  const std::string way =
      "To put back what is named here: orvik.arm.cutover_run --revert --yaml_file e/azure.yaml "
      "--as_recorded alpha";
  EXPECT_EQ(lastLine(told.err),
            "**Error** alpha (subscription sub-a) is left as it is and its record is kept: whether "
            "what the record would put back is wanted cannot be told (the Alert above names what "
            "differs), and " +
                stands + ". " + way)
      << told.err;
  EXPECT_NE(told.err.find("its record differs from what stands now in: s-own on the replacement "
                          "table rt-alpha-next, s-svc on the replacement table rt-alpha-next, "),
            std::string::npos)
      << told.err;
  EXPECT_EQ(told.err.find("--as_found"), std::string::npos) << told.err;
  EXPECT_EQ(w.state(), second);

  w.az.clearRequests();
  const ToolResult refused = run(kSwitch, " --revert --as_found alpha");
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_EQ(lastLine(refused.err),
            "**Error** --as_found alpha: " + stands + "; nothing of it is changed. " + way)
      << refused.err;
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(w.state(), second);

  // As staged anew, but for the propagation of the new copy, which the second switch turned
  // off and only its lost record held.
  ToolResult printed = refused;
  printed.err = lastLine(refused.err) + "\n";
  runPrinted(printed, "To put back what is named here: ", "\n");
  Json end = staged;
  end[rtId("sub-a", "rg1", "rt-alpha-next")]["properties"]["disableBgpRoutePropagation"] = true;
  EXPECT_EQ(w.state(), end);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
  for (const char* args : {"", " --revert"}) {
    const ToolResult again = run(kSwitch, args);
    EXPECT_EQ(again.status, 0) << again.err;
  }
  EXPECT_EQ(w.state(), end);
  EXPECT_TRUE(records().empty());
}

// The first switch's copy (of tmp, of the subscription folder, or of tmp over a switch on a copy
// made anew under another name) put back over the record of a second switch, made after the full
// revert and after others added s-new without a route table: the second switch moved s-new to
// alpha-main-2 (and appended its block to alpha.tf), the copy keeps no start for it. The revert
// never guesses one (the default table alpha-rt stands, which s-new never had): it puts back what
// its record names, leaves s-new where it is and keeps the record (40, an ERROR last). A block no
// record names that puts a subnet on a replacement table keeps the file as it is, named in the
// edit by hand. Each hand step done as worded and the revert run as printed end the road.
struct LaterSubnetRow {
  const char* name;
  const char* copy;     // taken after the first switch
  const char* putBack;  // after the second switch
  bool tmpOnly;         // the file holds the second switch's blocks
  bool copyAnew;        // rt-alpha-new deleted, rt-alpha-next made before the second switch
};
void PrintTo(const LaterSubnetRow& row, std::ostream* os) { *os << row.name; }
class LaterSubnetRows : public BackupPutBack,
                        public ::testing::WithParamInterface<LaterSubnetRow> {};

TEST_P(LaterSubnetRows, AreNeverMovedToAGuessedTableAndEndWithTheHandSteps) {
  const LaterSubnetRow& row = GetParam();
  w.putRouteTable(rtId("sub-a", "rg1", "alpha-rt"), false);
  ASSERT_NO_FATAL_FAILURE(switchCopiedReverted(row.copy, w.state()));
  putSubnet(w.az, alpha, "s-new", "10.1.3.0/24", "");
  if (row.copyAnew) {
    arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
        .routeTablesBeginDelete("rg1", "rt-alpha-new")
        .result();
    w.putRouteTable(rtId("sub-a", "rg1", "rt-alpha-next"), false, {{"Org_RT", "org_rt-alpha"}});
  }
  Json end = w.state();
  const ToolResult back = revertOverTheLaterSwitch(row.putBack);
  const std::string revert = std::string(kSwitch) + " --revert --yaml_file e/azure.yaml";
  const std::string left =
      "  **Error** s-new sits on alpha-main-2, a route table a switch moves subnets to, and this "
      "record keeps no start for it (another switch moved it there, one whose record is not this "
      "one): it is left where it is and the record is kept. Revert with the record of the switch "
      "that moved it, where a copy of it is kept, or put it back by hand on the route table it had "
      "before that switch (one that had none: take it off alpha-main-2), then revert again (" +
      revert + ")\n";
  EXPECT_NE(back.err.find(left), std::string::npos) << back.err;
  EXPECT_EQ(tableOf("s-new"), rtId("sub-a", "rg1", "alpha-main-2"));
  EXPECT_EQ(tableOf("s-own"), rtId("sub-a", "rg1", "rt-alpha"));
  EXPECT_EQ(tableOf("s-svc"), "");
  EXPECT_EQ(records().size(), 1u);
  const std::string unrecorded =
      "the blocks a switch appended to it that no record names (resource "
      "\"azurerm_subnet_route_table_association\" \"" +
      std::string(row.copyAnew ? "alpha_s-own_rt-alpha-next\", resource "
                                 "\"azurerm_subnet_route_table_association\" \""
                               : "") +
      "alpha_s-new_alpha-main-2\"), each through its closing \"}\" line and the empty line after "
      "it, then revert again (" +
      revert + ")";
  EXPECT_EQ(back.err.find(unrecorded) != std::string::npos, row.tmpOnly) << back.err;

  // As worded: the file's blocks, and s-new taken off alpha-main-2; then the revert as printed.
  // Where the copy was made anew, the propagation the second switch turned off on it stays: only
  // its lost record held it.
  if (row.copyAnew)
    end[rtId("sub-a", "rg1", "rt-alpha-next")]["properties"]["disableBgpRoutePropagation"] = true;
  wayDone(back, left, "s-new", "10.1.3.0/24", "", end);
}

// A tar round trip of tmp puts back the same bytes as cp -a of it; so does cp -a of the
// subscription folder as its tar round trip.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaterSubnetRows,
    ::testing::Values(LaterSubnetRow{"TmpCopy", "cp -a out/sub-a/tmp tmp.bak",
                                     "rm -rf out/sub-a/tmp && cp -a tmp.bak out/sub-a/tmp", true,
                                     false},
                      LaterSubnetRow{"SubscriptionFolderTar", "tar -cf sub-a.tar -C out sub-a",
                                     "rm -rf out/sub-a && tar -xf sub-a.tar -C out", false, false},
                      LaterSubnetRow{"TmpCopyOverACopyMadeAnew", "cp -a out/sub-a/tmp tmp.bak",
                                     "rm -rf out/sub-a/tmp && cp -a tmp.bak out/sub-a/tmp", true,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first switch's copy put back over the record of a second switch, made after the full
// revert and after others moved s-own off rt-alpha, its start in the copy: onto rt-other (the
// second switch moved it to rt-other's copy, whose Org_RT tag names rt-other), off any table or
// onto the default table alpha-rt (the second switch moved it to alpha-main-1; a copy of tmp
// alone leaves that switch's block of the move in alpha.tf, which tells it from other hands
// moving s-own between the switch's tables). The copy's revert never undoes the others' move:
// it leaves s-own, names it with the way and keeps the record (40, an ERROR last), the subnet's
// way printed before the file's edit by hand, which deletes that block. Every way done as
// printed, in order (s-own by hand where it was before the second switch, the revert again; the
// file's blocks as the hand step words them, the revert again) ends the road as the others left
// it.
struct LaterSwitchRow {
  const char* name;
  const char* copy;     // taken after the first switch
  const char* putBack;  // after the second switch
  const char* theirs;   // where others put s-own: rt-other, the default table, or "" (none)
};
void PrintTo(const LaterSwitchRow& row, std::ostream* os) { *os << row.name; }
class LaterSwitchRows : public BackupPutBack,
                        public ::testing::WithParamInterface<LaterSwitchRow> {};

TEST_P(LaterSwitchRows, LeaveWhatTheLaterSwitchMovedWithTheWayBack) {
  const LaterSwitchRow& row = GetParam();
  const bool copied = std::string(row.theirs) == "rt-other";
  w.putRouteTable(rtId("sub-a", "rg1", "rt-other-new"), false, {{"Org_RT", "org_rt-other"}});
  w.putRouteTable(rtId("sub-a", "rg1", "alpha-rt"), false);
  ASSERT_NO_FATAL_FAILURE(switchCopiedReverted(row.copy, w.state()));
  const std::string theirs = *row.theirs ? rtId("sub-a", "rg1", row.theirs) : "";
  putSubnet(w.az, alpha, "s-own", "10.1.1.0/24", theirs);
  Json end = w.state();
  const ToolResult back = revertOverTheLaterSwitch(row.putBack);
  const std::string on = copied ? "rt-other-new" : "alpha-main-1";
  const std::string revert = std::string(kSwitch) + " --revert --yaml_file e/azure.yaml";
  const std::string left =
      "  **Error** s-own sits on " + on + ", a route table a switch moves subnets to, and " +
      (copied ? "its Org_RT tag names rt-other as the table it had before, while this "
                "record has it on rt-alpha before its switch"
              : "only subnets that had no route table or the default one, while this record has "
                "it on rt-alpha before its switch") +
      " (another switch moved it there, one whose record is not this one): it is left where it "
      "is and the record is kept. Revert with the record of the switch that moved it, where a "
      "copy of it is kept, or put it back by hand on " +
      (copied ? "rt-other, the route table it had before that switch"
              : "the route table it had before that switch (one that had none: take it off " +
                    on + ")") +
      ", then revert again (" + revert + ")\n";
  EXPECT_NE(back.err.find(left), std::string::npos) << back.err;
  EXPECT_EQ(tableOf("s-own"), rtId("sub-a", "rg1", on));
  EXPECT_EQ(tableOf("s-svc"), "");
  EXPECT_EQ(records().size(), 1u);

  // As worded, in the order printed: s-own where it was before the second switch, the revert
  // again; the file's blocks where the hand step names them, the revert again. The propagation
  // the second switch turned off on rt-other-new stays: only its lost record held it.
  if (copied)
    end[rtId("sub-a", "rg1", "rt-other-new")]["properties"]["disableBgpRoutePropagation"] = true;
  wayDone(back, left, "s-own", "10.1.1.0/24", theirs, end);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LaterSwitchRows,
    ::testing::Values(
        LaterSwitchRow{"SubscriptionFolderCopy", "cp -a out/sub-a out/sub-a.bak",
                       "rm -rf out/sub-a && mv out/sub-a.bak out/sub-a", "rt-other"},
        LaterSwitchRow{"TmpTarOffItsTable", "tar -cf tmp.tar -C out/sub-a tmp",
                       "rm -rf out/sub-a/tmp && tar -xf tmp.tar -C out/sub-a", ""},
        LaterSwitchRow{"TmpCopyOntoTheDefaultTable", "cp -a out/sub-a/tmp tmp.bak",
                       "rm -rf out/sub-a/tmp && cp -a tmp.bak out/sub-a/tmp", "alpha-rt"},
        LaterSwitchRow{"TmpCopy", "cp -a out/sub-a/tmp tmp.bak",
                       "rm -rf out/sub-a/tmp && cp -a tmp.bak out/sub-a/tmp", "rt-other"}),
    [](const auto& info) { return std::string(info.param.name); });

// alpha.tf holding, before the switch, the operator's association block in the switch's own
// shape (s-svc onto alpha-main-2): it lies in the head the switch recorded, so no revert names
// it for removal. The revert takes out only the switch's blocks; with one of them changed by
// hand, the revert names that one alone, and the edit done as worded and the revert run again
// end with the operator's block where it was. A comment line written at the top while switched
// (the recorded head no longer matches) leaves it the operator's as well: it stood before the
// first block the switch appended.
enum class WhileSwitched { Nothing, SwitchBlockChanged, HeadEdited };
class OperatorsBlockInTheHead : public BackupPutBack,
                                public ::testing::WithParamInterface<WhileSwitched> {};

TEST_P(OperatorsBlockInTheHead, IsNeverNamedForRemoval) {
  const std::string mine =
      "resource \"azurerm_subnet_route_table_association\" \"alpha_s-svc_alpha-main-2\" {\n"
      "  subnet_id      = azurerm_subnet.alpha_s-svc.id\n"
      "  route_table_id = module.alpha.azurerm_route_table_korvane_managed_main[1].id\n"
      "  provider       = azurerm.sub-a\n}\n";
  std::string tf = kVnetFile + "\n" + mine;
  dir.write("out/sub-a/alpha.tf", tf);
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_NE(vnetFile().find("\"alpha_s-own_rt-alpha-new\""), std::string::npos) << vnetFile();
  if (GetParam() == WhileSwitched::HeadEdited) {
    const std::string note = "# the team's own association below stays\n";
    dir.write("out/sub-a/alpha.tf", note + vnetFile());
    tf = note + tf;
  }
  if (GetParam() == WhileSwitched::SwitchBlockChanged) {
    // The switch's block of s-own changed by hand: the revert leaves the file, naming it.
    std::string changed = vnetFile();
    const std::string own = "azurerm_subnet.alpha_s-own.id\n";
    changed.insert(changed.find(own) + own.size(), "  # mine now\n");
    dir.write("out/sub-a/alpha.tf", changed);
    const ToolResult left = run(kSwitch, " --revert");
    EXPECT_EQ(left.status, 40) << left.err;
    EXPECT_NE(lastLine(left.err).find("**Error**"), std::string::npos) << left.err;
    EXPECT_NE(left.err.find("delete the blocks the switch appended to it (resource "
                            "\"azurerm_subnet_route_table_association\" "
                            "\"alpha_s-own_rt-alpha-new\", resource "
                            "\"azurerm_subnet_route_table_association\" "
                            "\"alpha_s-svc_alpha-main-1\"), each"),
              std::string::npos)
        << left.err;
    EXPECT_EQ(left.err.find("alpha_s-svc_alpha-main-2"), std::string::npos) << left.err;
    dir.write("out/sub-a/alpha.tf", followTfAdvice(vnetFile(), left.err));
  }
  const ToolResult back = run(kSwitch, " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(), tf);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(Revert, OperatorsBlockInTheHead,
                         ::testing::Values(WhileSwitched::Nothing,
                                           WhileSwitched::SwitchBlockChanged,
                                           WhileSwitched::HeadEdited),
                         [](const auto& info) {
                           return std::string(info.param == WhileSwitched::Nothing
                                                  ? "AsTheSwitchLeftIt"
                                              : info.param == WhileSwitched::SwitchBlockChanged
                                                  ? "AfterASwitchBlockChangedByHand"
                                                  : "AfterAHeadEditedWhileSwitched");
                         });

// A record of an earlier version keeps no starts at all: its revert moves a subnet off a staged
// main table to the default table (where the pre-stage had put it) and one off a copy to the table
// its Org_RT tag names, and ends the road.
TEST_F(BackupPutBack, AnEarlierVersionsRecordWithoutStartsKeepsItsFallback) {
  w.putRouteTable(rtId("sub-a", "rg1", "alpha-rt"), false);
  putSubnet(w.az, alpha, "s-svc", "10.1.2.0/24", rtId("sub-a", "rg1", "alpha-rt"));
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_EQ(tableOf("s-svc"), rtId("sub-a", "rg1", "alpha-main-1"));
  ASSERT_EQ(records().size(), 1u);
  Json record = Json::parse(readFile(records()[0]));
  for (const char* key : {"subnet_assoc", "written_ns", "reverting"})
    ASSERT_EQ(record.erase(key), 1u) << key;
  dir.write(records()[0].substr(dir.path().size() + 1), record.dump(2));

  const ToolResult back = run(kSwitch, " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("re-associate s-svc from alpha-main-1 to alpha-rt"), std::string::npos)
      << back.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

// A copy of tmp taken while a revert was stopped (alpha's lock could not be lifted: the record
// names alpha alone, beta reverted), that revert finished, both VNets switched again, the copy put
// back. The revert puts alpha back from the copy and names beta, switched with no record here,
// with the hand way (40, an ERROR last); done as the README says, the next run ends 0 at the start.
TEST_F(BackupPutBack, AVnetSwitchedWithNoRecordIsNamedBesideTheRecordsOwn) {
  const std::string beta = vnetId("sub-a", "rg1", "beta");
  w.putVnet(beta, "10.3.0.0/16");
  for (const char* t : {"beta-main-1", "beta-main-2"})
    w.putRouteTable(rtId("sub-a", "rg1", t), false);
  putSubnet(w.az, beta, "b-svc", "10.3.1.0/24", "");
  std::string tf = kVnetFile;
  tf.replace(tf.find("alpha"), 5, "beta");
  dir.write("out/sub-a/beta.tf", tf);
  dir.write("e/azure.yaml", readFile(dir.file("e/azure.yaml")) + "      - vnet_name: beta\n");
  const Json start = w.state();

  ASSERT_EQ(run(kSwitch, "").status, 0);
  w.az.failNext("DELETE", "locks/alpha-lock", 409, "Conflict", "refused");
  ASSERT_EQ(run(kSwitch, " --revert").status, 40);
  ASSERT_EQ(Json::parse(readFile(records().at(0)))["vnets"], Json({{alpha, "alpha"}}));
  sh("cp -a out/sub-a/tmp tmp.bak");
  ASSERT_EQ(run(kSwitch, " --revert").status, 0);
  ASSERT_EQ(w.state(), start);
  ASSERT_EQ(run(kSwitch, "").status, 0);
  sh("rm -rf out/sub-a/tmp && cp -a tmp.bak out/sub-a/tmp");

  const ToolResult back = run(kSwitch, " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(lastLine(back.err).find("**Error**"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("**Error** beta switched (subscription sub-a): its subnets sit on the "
                          "route tables the switch moves them to, yet no record that the revert "
                          "of "),
            std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("as the README's Troubleshooting entry \"A switch whose record is gone\" "
                          "tells"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(tableOf("s-own"), rtId("sub-a", "rg1", "rt-alpha"));
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());

  // As the README says: b-svc onto the table it had (none), the propagation of beta's tables as
  // it was, and beta.tf out of the switch (switch_traffic = false, its blocks deleted).
  putSubnet(w.az, beta, "b-svc", "10.3.1.0/24", "");
  for (const char* t : {"beta-main-1", "beta-main-2"})
    w.putRouteTable(rtId("sub-a", "rg1", t), false);
  std::string edited = vnetFile("beta");
  edited.erase(edited.find("resource \"azurerm_subnet_route_table_association\""));
  dir.write("out/sub-a/beta.tf", followTfAdvice(edited, "set switch_traffic = false in it"));
  EXPECT_EQ(vnetFile("beta"), tf);
  const ToolResult again = run(kSwitch, " --revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("**Error**"), std::string::npos) << again.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_TRUE(records().empty());
}

// A way naming a VNet no record of the run names (a typo, another file's VNet switched beside
// the file's own, a VNet of the file never switched): the revert stops before it changes
// anything, in Azure or in the files; the plain revert then ends the road.
const std::string kNotInTheFile =
    " names no VNet so, and no switch record this run reverts names it; nothing is changed in any "
    "VNet (name a VNet of the file, or leave the option out)";
const std::string kInNoRecord =
    " names it, but no switch record below its subscription folder does; nothing is changed in "
    "any VNet (name a VNet whose record the revert reads, or leave the option out)";
struct MisnamedRow {
  const char* name;
  const char* option;
  const char* vnet;  // gamma: named by the file, switched by none
  std::string says;  // after "**Error** <option> <vnet>: e/azure.yaml"
};
void PrintTo(const MisnamedRow& row, std::ostream* os) { *os << row.name; }
class MisnamedRows : public BackupPutBack, public ::testing::WithParamInterface<MisnamedRow> {};

TEST_P(MisnamedRows, StopTheRunBeforeAnyChange) {
  const MisnamedRow& row = GetParam();
  // beta: another file's VNet (b/), peered with far, switched by that file.
  const std::string beta = vnetId("sub-a", "rg1", "beta");
  w.putVnet(beta, "10.3.0.0/16");
  for (const char* t : {"beta-main-1", "beta-main-2"})
    w.putRouteTable(rtId("sub-a", "rg1", t), false);
  w.putPeering(beta, "beta-to-far", far, true, false);
  w.putPeering(far, "far-to-beta", beta, false, true);
  std::string tf = kVnetFile;
  tf.replace(tf.find("alpha"), 5, "beta");
  dir.write("out/sub-a/beta.tf", tf);
  std::string yaml = readFile(dir.file("e/azure.yaml"));
  yaml.replace(yaml.find("vnet_name: alpha"), 16, "vnet_name: beta");
  dir.write("b/azure.yaml", yaml);
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  ASSERT_EQ(run(kSwitch, "", 'b').status, 0);
  const Json switched = w.state();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& file : testsupport::filesUnder(dir.file(out)))
    if (!file.starts_with("log/")) files.emplace_back(file, readFile(dir.file(out + "/" + file)));
  ASSERT_EQ(records().size(), 2u);
  if (row.vnet == std::string("gamma"))
    dir.write("e/azure.yaml", readFile(dir.file("e/azure.yaml")) + "      - vnet_name: gamma\n");

  w.az.clearRequests();
  const ToolResult refused = run(kSwitch, " --revert " + std::string(row.option) + " " + row.vnet);
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_NE(refused.err.find("**Error** " + std::string(row.option) + " " + row.vnet +
                             ": e/azure.yaml" + row.says),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(w.state(), switched);
  std::vector<std::pair<std::string, std::string>> now;
  for (const auto& file : testsupport::filesUnder(dir.file(out)))
    if (!file.starts_with("log/")) now.emplace_back(file, readFile(dir.file(out + "/" + file)));
  EXPECT_EQ(now, files);

  for (const char file : {'e', 'b'}) {
    const ToolResult back = run(kSwitch, " --revert", file);
    EXPECT_EQ(back.status, 0) << back.err;
  }
  EXPECT_EQ(w.state(), start);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MisnamedRows,
    ::testing::Values(
        MisnamedRow{"TypoAsFound", "--as_found", "alpah", kNotInTheFile},
        MisnamedRow{"TypoAsRecorded", "--as_recorded", "alpah", kNotInTheFile},
        MisnamedRow{"AnotherFilesVnetAsFound", "--as_found", "beta", kNotInTheFile},
        MisnamedRow{"AnotherFilesVnetAsRecorded", "--as_recorded", "beta", kNotInTheFile},
        MisnamedRow{"AVnetOfTheFileNeverSwitched", "--as_found", "gamma", kInNoRecord}),
    [](const auto& info) { return std::string(info.param.name); });

// The pre-stage, the switch, a copy of the switch's record kept (the subscription folder beside
// it, or tmp as tmp.bak), the full revert, then other hands turn the peering's
// use_remote_gateways off. The switch's revert calls the copy stale, and so does the pre-stage
// revert, which does not wait on it: it ends its record, the VNet as at the start but for what
// the other hands changed. The copy beside is kept; the tmp.bak copy's rm, run as printed by the
// pre-stage revert, ends the road.
struct StaleCopyRow {
  const char* name;
  const char* copy;  // how the copy is kept
  const char* at;    // where its record lies, below the test folder
  bool removed;      // the pre-stage revert's rm run as printed
};
void PrintTo(const StaleCopyRow& row, std::ostream* os) { *os << row.name; }
class StaleCopyRows : public BackupPutBack, public ::testing::WithParamInterface<StaleCopyRow> {};

TEST_P(StaleCopyRows, HoldBackNoPreStageRevert) {
  const StaleCopyRow& row = GetParam();
  const Json start = w.state();
  ASSERT_EQ(run(kPreflight, "").status, 0);
  ASSERT_EQ(run(kSwitch, "").status, 0);
  sh(row.copy);
  ASSERT_EQ(run(kSwitch, " --revert").status, 0);
  w.putPeering(alpha, "alpha-to-far", far, false, false);
  ASSERT_EQ(records().size(), 1u);
  const std::string copy = records()[0];
  ASSERT_NE(copy.find(row.at), std::string::npos) << copy;

  const ToolResult staged = run(kPreflight, " --revert");
  EXPECT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(staged.err.find("**Error**"), std::string::npos) << staged.err;
  const std::string stale = "**Alert** switch record " + copy +
                            " would move no subnet back any more, and the switch's revert calls "
                            "it a stale copy (it lies in a folder no run uses, and undoing it "
                            "would change nothing of alpha there now): it is not waited for, and "
                            "can be removed (rm ";
  EXPECT_NE(staged.err.find(stale), std::string::npos) << staged.err;
  // The switch's revert calls the same copy stale: neither waits on it.
  const ToolResult back = run(kSwitch, " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find(copy + " names alpha, but undoing it would change nothing there now: "
                                 "a stale copy, not used (remove it: rm "),
            std::string::npos)
      << back.err;
  if (row.removed) {
    runPrinted(staged, "can be removed (");
    EXPECT_TRUE(records().empty());
  } else {
    EXPECT_EQ(records(), std::vector<std::string>{copy});
  }
  // The pre-stage's table and record are gone, and the peering stays as the other hands left it.
  EXPECT_FALSE(w.az.resource(rtId("sub-a", "rg1", "alpha-rt")));
  EXPECT_FALSE(fs::exists(dir.file(out + "/sub-a/prestage-record.json")));
  EXPECT_EQ(vnetFile(), kVnetFile);
  // The road ends there: neither tool run again changes anything or waits on the copy.
  const Json end = w.state();
  for (const char* tool : {kSwitch, kPreflight}) {
    const ToolResult again = run(tool, " --revert");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("**Error**"), std::string::npos) << again.err;
  }
  EXPECT_EQ(w.state(), end);
  EXPECT_NE(w.state(), start);
  w.putPeering(alpha, "alpha-to-far", far, true, false);
  EXPECT_EQ(w.state(), start);
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleCopyRows,
                         ::testing::Values(StaleCopyRow{"SubscriptionFolderBesideKept",
                                                        "cp -a out/sub-a out/sub-a.bak",
                                                        "/out/sub-a.bak/tmp/", false},
                                           StaleCopyRow{"TmpBakRemovedAsPrinted",
                                                        "cp -a out/sub-a/tmp out/sub-a/tmp.bak",
                                                        "/out/sub-a/tmp.bak/", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Item 4: a VNet whose only moved subnet is the spoke gateway's (beside GatewaySubnet): the
// switch moves it to gw-main-1; with its record away, a second switch finds it switched and
// records nothing; the revert puts it back and ends the road.
TEST_F(BackupPutBack, AGatewayOnlyVnetIsSwitchedAndRevertedWhole) {
  const std::string gw = vnetId("sub-a", "rg1", "gw");
  w.putVnet(gw, "10.4.0.0/16");
  for (const char* t : {"gw-main-1", "gw-main-2"}) w.putRouteTable(rtId("sub-a", "rg1", t), false);
  putSubnet(w.az, gw, "GatewaySubnet", "10.4.0.0/27", "");
  putSubnet(w.az, gw, "gw-korvane-spoke", "10.4.1.0/28", "");
  w.putPeering(gw, "gw-to-far", far, true, false);
  w.putPeering(far, "far-to-gw", gw, false, true);
  w.putConnection(hub, "conn-gw", gw);
  std::string tf = kVnetFile;
  tf.replace(tf.find("alpha"), 5, "gw");
  dir.write("out/sub-a/gw.tf", tf);
  std::string yaml = readFile(dir.file("e/azure.yaml"));
  yaml.replace(yaml.find("vnet_name: alpha"), 16, "vnet_name: gw");
  dir.write("g/azure.yaml", yaml);
  const Json start = w.state();

  ASSERT_EQ(run(kSwitch, "", 'g').status, 0);
  const Json spoke = *w.az.resource(gw + "/subnets/gw-korvane-spoke");
  EXPECT_EQ(spoke["properties"]["routeTable"]["id"], rtId("sub-a", "rg1", "gw-main-1"));
  ASSERT_EQ(records().size(), 1u);
  const std::string record = records()[0];
  sh("mv " + record + " " + dir.file("away.json"));
  const Json switched = w.state();
  const ToolResult again = run(kSwitch, "", 'g');
  EXPECT_EQ(again.status, 40) << again.err;
  EXPECT_NE(again.err.find("**Error** vnet gw is already switched: gw-korvane-spoke on gw-main-1"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(w.state(), switched);
  EXPECT_TRUE(records().empty());
  sh("mv " + dir.file("away.json") + " " + record);

  const ToolResult back = run(kSwitch, " --revert", 'g');
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("left as found"), std::string::npos) << back.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile("gw"), tf);
  EXPECT_TRUE(records().empty());
}

// Item 6: the VNet 7core.net_v2 in rg-y with c-web on rg-x/rt-shared (copied in rg-y as
// korvane-rt-shared), with and without a same-named rt-shared in a third group: the revert moves
// c-web back to its very start table, read from its record, and ends the road.
class StartInAnotherGroup : public BackupPutBack, public ::testing::WithParamInterface<bool> {};

TEST_P(StartInAnotherGroup, IsWhereTheRevertPutsTheSubnetBack) {
  const std::string name = "7core.net_v2";
  const std::string net = vnetId("sub-a", "rg-y", name);
  w.putVnet(net, "10.5.0.0/16");
  for (const std::string& t : {name + "-main-1", name + "-main-2"})
    w.putRouteTable(rtId("sub-a", "rg-y", t), false);
  w.putRouteTable(rtId("sub-a", "rg-x", "rt-shared"), false);
  if (GetParam()) w.putRouteTable(rtId("sub-a", "rg-z", "rt-shared"), false);
  w.putRouteTable(rtId("sub-a", "rg-y", "korvane-rt-shared"), false, {{"Org_RT", "org_rt-shared"}});
  putSubnet(w.az, net, "c-web", "10.5.1.0/24", rtId("sub-a", "rg-x", "rt-shared"));
  std::string tf = kVnetFile;
  tf.replace(tf.find("\"alpha\""), 7, "\"_7core_net_v2\"");
  dir.write("out/sub-a/" + name + ".tf", tf);
  std::string yaml = readFile(dir.file("e/azure.yaml"));
  yaml.replace(yaml.find("vnet_name: alpha"), 16, "vnet_name: '" + name + "'");
  dir.write("c/azure.yaml", yaml);
  const Json start = w.state();

  ASSERT_EQ(run(kSwitch, "", 'c').status, 0);
  const Json web = *w.az.resource(net + "/subnets/c-web");
  EXPECT_EQ(web["properties"]["routeTable"]["id"], rtId("sub-a", "rg-y", "korvane-rt-shared"));
  const ToolResult back = run(kSwitch, " --revert", 'c');
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("not on a table its switch put it on"), std::string::npos) << back.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(name), tf);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(ThirdGroup, StartInAnotherGroup, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WithASameNamedTable" : "Alone");
});

// A record of an earlier version names each file by its absolute path. The output folder moved
// (terraform_output edited to match), or the whole test folder copied to another path (a second
// machine): a revert there takes out every block the switch wrote and ends the road; a forward
// and a revert there do the same.
class FolderElsewhere : public BackupPutBack, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderElsewhere, RevertForwardRevertEndAtTheStart) {
  const Json start = w.state();
  ASSERT_EQ(run(kSwitch, "").status, 0);
  testsupport::TempDir second;
  const testsupport::TempDir* at = &dir;
  if (GetParam()) {
    moveOutput("out-moved");
  } else {
    // Another machine: the folder and the files at another path, none of them at the first.
    sh("cp -a . " + second.path() + " && rm -r e f");
    std::string yaml = readFile(second.file("e/azure.yaml"));
    yaml.replace(yaml.find(dir.file("out")), dir.file("out").size(), second.file("out"));
    second.write("e/azure.yaml", yaml);
    at = &second;
  }
  const std::string file = at->file(out + "/sub-a/alpha.tf");
  auto revert = [&](const std::string& args) {
    return runTool(*at, kSwitch, "--yaml_file e/azure.yaml" + args);
  };
  for (const char* args : {" --revert", "", " --revert"}) {
    SCOPED_TRACE(args);
    const ToolResult r = revert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("dropped from the record"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("only its switch_traffic is set to false"), std::string::npos) << r.err;
    if (std::string(args).empty()) continue;
    EXPECT_EQ(w.state(), start);
    EXPECT_EQ(readFile(file), kVnetFile);
  }
  for (const auto& f : testsupport::filesUnder(at->file(out)))
    EXPECT_FALSE(f.ends_with("revert.json")) << f;
}

INSTANTIATE_TEST_SUITE_P(Elsewhere, FolderElsewhere, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OutputFolderMoved" : "SecondMachine");
});

// Records of earlier versions have no marks. One whose revert stopped after it took the file's
// entries out of the record (its peering's restore refused) shows that its revert began: the
// revert finishes it (--as_found is refused for it). One put back from before its revert, whose
// peering's flag other hands then turned off, cannot be told: an Alert, and the "as found" way.
TEST_F(BackupPutBack, AnEarlierVersionsRecordIsFinishedOnlyWhereItShowsItsRevertBegan) {
  const Json start = w.state();
  auto earlier = [&](const std::string& path) {
    Json record = Json::parse(readFile(path));
    record.erase("reverting");
    dir.write(path.substr(dir.path().size() + 1), record.dump(2));
  };
  ASSERT_EQ(run(kSwitch, "").status, 0);
  w.az.failNext("PUT", "virtualNetworkPeerings/alpha-to-far", 409, "Conflict", "refused");
  ASSERT_EQ(run(kSwitch, " --revert").status, 40);
  ASSERT_EQ(records().size(), 1u);
  earlier(records()[0]);
  // Its file's entries are out of the record, as that version's revert took them out first.
  ASSERT_TRUE(Json::parse(readFile(records()[0]))["vnetid-tf-size"].empty());
  const ToolResult refused = run(kSwitch, " --revert --as_found alpha");
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_NE(refused.err.find("**Error** --as_found alpha: its record says that a revert of it "
                             "began, and the revert without --as_found finishes it "
                             "(orvik.arm.cutover_run --revert --yaml_file e/azure.yaml); nothing "
                             "of it is changed"),
            std::string::npos)
      << refused.err;
  runPrinted(refused, "finishes it (");
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());

  ASSERT_EQ(run(kSwitch, "").status, 0);
  sh("cp -a out/sub-a/tmp out/sub-a/tmp.bak");
  ASSERT_EQ(run(kSwitch, " --revert").status, 0);
  w.putPeering(alpha, "alpha-to-far", far, false, false);
  const Json theirs = w.state();
  sh("rm -rf out/sub-a/tmp && mv out/sub-a/tmp.bak out/sub-a/tmp");
  earlier(records().at(0));
  const ToolResult told = run(kSwitch, " --revert");
  EXPECT_EQ(told.status, 40) << told.err;
  EXPECT_EQ(lastLine(told.err), untoldEnd("alpha")) << told.err;
  EXPECT_NE(told.err.find("its record differs from what stands now in: use_remote_gateways of "
                          "peering alpha-to-far off."),
            std::string::npos)
      << told.err;
  EXPECT_EQ(w.state(), theirs);
  runUntoldWay(told, true);
  EXPECT_EQ(w.state(), theirs);
  EXPECT_EQ(vnetFile(), kVnetFile);
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace orvik::test::backup_put_back_fake_test
