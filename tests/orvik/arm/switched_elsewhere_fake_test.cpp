// A VNet switched by one YAML file (a/azure.yaml), met by the runs of its copies: c/azure.yaml
// (the same text: it shares the output folder) and d/azure.yaml (its own output folder, as on a
// second machine). As processes against the fake Resource Manager: a copy's switch refuses the
// switched VNet before any change, a copy's discovery leaves the switched VNet's file as it is,
// a revert takes out of the VNet's file only what its switch put in (the operator's lines kept;
// where not found as the switch left it, an error whose advice works as printed; entries naming
// no file of the folder dropped), and a pre-stage revert waits for the switch's revert. Each row
// ends with the estate and the VNet file as before the first switch, and no record left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/arm/terraform.h"
#include "tests/orvik/arm/azure_world.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tf_advice.h"
#include "tests/support/tool_run.h"

namespace orvik::test::switched_elsewhere_fake_test {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

constexpr const char* kSurvey = "orvik.arm.survey_run";
constexpr const char* kSwitch = "orvik.arm.cutover_run";
constexpr const char* kPreflight = "orvik.arm.preflight";

// One step of a row: a tool run for a file ('A' the original, 'C' its copy sharing the output,
// 'D' its copy with its own output) ending with `status` and printing `says` ({tf}: the path of
// the VNet's file, {record}: A's switch record), or, with `act`, a change made by hand.
// `changesNothing`: no request that changes anything, the estate and every file below the
// output folders (but the logs) as they were.
struct Step {
  char file = 0;
  const char* tool = "";
  std::string args = "";
  int status = 0;
  std::string says = "";
  bool changesNothing = false;
  bool keepsTf = false;  // the VNet's file in out/ as it was
  const char* act = nullptr;
};

class SwitchedElsewhere : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string app = vnetId("sub-a", "rg1", "app");
  const std::string hub = netId("sub-a", "rg-hub", "virtualHubs/hub-east");
  Json start;
  std::string surveyed;  // app.tf as A's discovery wrote it

  std::string yaml(char file) const {
    return std::string(1, char(file - 'A' + 'a')) + "/azure.yaml";
  }
  std::string tf() const { return dir.file("out/sub-a/app.tf"); }

  void SetUp() override {
    w.putHub(hub);
    w.putVnet(app, "10.1.0.0/16");
    for (const char* t : {"app-main-1", "app-main-2", "rt-orig"})
      w.putRouteTable(rtId("sub-a", "rg1", t), false);
    w.putRouteTable(rtId("sub-a", "rg1", "korvane-rt-orig"), false, {{"Org_RT", "org_rt-orig"}});
    putSubnet(w.az, app, "s1", "10.1.1.0/24", "");
    putSubnet(w.az, app, "s2", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-orig"));
    w.putConnection(hub, "conn-app", app);
    for (char file : {'A', 'C', 'D'})
      dir.write(yaml(file),
                "label: AZURE\n"
                "terraform:\n  tmp_folder_id: YAML_ID\n  terraform_output: " +
                    dir.file(file == 'D' ? "out-d" : "out") +
                    "\n"
                    "config:\n  default_route_table: rt\n  ctrl_private_ip: 10.0.0.10\n"
                    "account_info:\n"
                    "  - subscription_id: sub-a\n"
                    "    arm_directory_id: tenant-1\n    arm_application_id: app-1\n"
                    "    arm_application_secret_env: ORVIK_TEST_ARM_SECRET\n"
                    "    vwan: {subscription_id: sub-a, resource_group: rg-hub, vhub: hub-east}\n"
                    "    vnets:\n      - vnet_name: app\n");
    start = w.state();
  }

  // Every file below the output folders but the logs, with its bytes (paths from dir).
  Json outputFiles() const {
    Json out = Json::object();
    for (const std::string root : {"out", "out-d"})
      for (const auto& file : testsupport::filesUnder(dir.file(root)))
        if (!file.starts_with("log/")) out[root + "/" + file] = dir.read(root + "/" + file);
    return out;
  }
  // The switch records below the output folders.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    const Json files = outputFiles();
    for (const auto& [file, text] : files.items())
      if (file.ends_with("revert.json")) out.push_back(dir.file(file));
    return out;
  }
  std::string filled(std::string text) const {
    auto put = [&](const std::string& name, const std::string& value) {
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    };
    put("{tf}", tf());
    const auto found = records();
    put("{record}", found.empty() ? "?" : found.front());
    return text;
  }

  static constexpr const char* kAgain = "# written again\n";
  static constexpr const char* kMine =
      "resource \"azurerm_resource_group\" \"mine\" {\n  name = \"mine\"\n}\n";
  std::string lastErr;  // what the last tool run logged

  void act(const std::string& what) {
    const auto found = records();
    if (what == std::string("earlier record") || what == std::string("junk entries"))
      ASSERT_EQ(found.size(), 1u);
    const std::string text = readFile(tf());
    if (what == "rewrite") {
      // Written over since the switch, as a discovery of a copy would: the flag still true,
      // another head, another length.
      dir.write("out/sub-a/app.tf", kAgain + text);
    } else if (what == "back") {
      ASSERT_TRUE(text.starts_with(kAgain));
      dir.write("out/sub-a/app.tf", text.substr(std::string(kAgain).size()));
    } else if (what == "earlier record") {
      // As the version before this one wrote it: the head's digest, not the blocks.
      Json record = Json::parse(readFile(found.front()));
      ASSERT_TRUE(record.contains("vnetid-tf-blocks"));
      record.erase("vnetid-tf-blocks");
      std::string relative = found.front().substr(dir.path().size() + 1);
      dir.write(relative, record.dump(2));
    } else if (what == "operator lines") {
      // Added before, between and after the switch's association blocks.
      const auto first = text.find("resource \"azurerm_subnet_route_table_association\"");
      const auto second =
          text.find("resource \"azurerm_subnet_route_table_association\"", first + 1);
      ASSERT_NE(second, std::string::npos) << text;
      dir.write("out/sub-a/app.tf",
                kAgain + text.substr(0, second) + kMine + text.substr(second) + "# after\n");
    } else if (what == "operator lines kept") {
      EXPECT_EQ(text, kAgain + surveyed + kMine + "# after\n");
      dir.write("out/sub-a/app.tf", surveyed);
    } else if (what == "edit a block") {
      const auto block = text.find("resource \"azurerm_subnet_route_table_association\"");
      ASSERT_NE(block, std::string::npos) << text;
      dir.write("out/sub-a/app.tf", text.substr(0, text.find('\n', block) + 1) + "  # mine\n" +
                                        text.substr(text.find('\n', block) + 1));
    } else if (what == "follow the advice") {
      const std::string edited = followTfAdvice(text, lastErr);
      EXPECT_EQ(edited.find("route_table_association"), std::string::npos) << edited;
      EXPECT_EQ(edited.find(orvik::arm::Terraform::kSwitchTrue), std::string::npos) << edited;
      dir.write("out/sub-a/app.tf", edited);
    } else if (what == "flag false by hand") {
      ASSERT_NE(text.find(orvik::arm::Terraform::kSwitchTrue), std::string::npos);
      std::string edited = text;
      dir.write("out/sub-a/app.tf",
                edited.replace(edited.find(orvik::arm::Terraform::kSwitchTrue),
                               std::string(orvik::arm::Terraform::kSwitchTrue).size(),
                               orvik::arm::Terraform::kSwitchFalse));
    } else if (what == "nothing outside touched") {
      EXPECT_EQ(dir.read("x.tf"), "kept as it is\n");
      EXPECT_EQ(dir.read("out/x.tf"), "kept as it is\n");
      fs::remove(dir.file("out/x.tf"));
    } else if (what == "junk entries") {
      Json record = Json::parse(readFile(found.front()));
      record["vnetid-tf-size"]["../x.tf"] = 3;
      record["vnetid-tf-size"][dir.file("out/sub-a/../x.tf")] = 4;
      record["vnetid-tf-head"]["../x.tf"] = "00";
      dir.write(found.front().substr(dir.path().size() + 1), record.dump(2));
      dir.write("x.tf", "kept as it is\n");
      dir.write("out/x.tf", "kept as it is\n");
    } else {
      FAIL() << what;
    }
  }

  void play(const Step& step) {
    if (step.act) {
      SCOPED_TRACE(step.act);
      act(step.act);
      return;
    }
    SCOPED_TRACE(std::string(1, step.file) + ": " + step.tool + " " + step.args);
    const Json before = w.state();
    const Json files = outputFiles();
    w.az.clearRequests();
    const ToolResult r =
        runTool(dir, step.tool,
                "--yaml_file " + yaml(step.file) + (step.args.empty() ? "" : " " + step.args));
    EXPECT_EQ(r.status, step.status) << r.err;
    lastErr = r.err;
    if (!step.says.empty())
      EXPECT_NE(r.err.find(filled(step.says)), std::string::npos) << filled(step.says) << "\n"
                                                                  << r.err;
    if (step.keepsTf) EXPECT_EQ(readFile(tf()), files.value("out/sub-a/app.tf", ""));
    if (step.changesNothing) {
      EXPECT_TRUE(w.changes().empty());
      EXPECT_EQ(w.state(), before);
      // A run may make its own record folder (owner.json), nothing else.
      Json now = outputFiles();
      for (const auto& [file, text] : now.items())
        if (!files.contains(file)) EXPECT_TRUE(file.ends_with("/owner.json")) << file;
      for (const auto& [file, text] : files.items())
        EXPECT_EQ(now.value(file, Json()), text) << file;
    }
    if (step.file == 'A' && step.tool == std::string(kSurvey)) surveyed = readFile(tf());
  }
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SwitchedElsewhereRows : public SwitchedElsewhere,
                              public ::testing::WithParamInterface<Row> {};

TEST_P(SwitchedElsewhereRows, EndsWithTheEstateAsBefore) {
  for (const Step& step : GetParam().steps) {
    play(step);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(w.state(), start);
  EXPECT_EQ(readFile(tf()), surveyed);
  EXPECT_TRUE(records().empty());
  const std::string prestage = dir.file("out/sub-a/prestage-record.json");
  if (fs::exists(prestage)) EXPECT_EQ(Json::parse(readFile(prestage)), Json::object());
}

const std::string kAlreadySwitched =
    "**Error** vnet app is already switched: s1 on app-main-1, s2 on korvane-rt-orig, the tables "
    "the switch moves subnets to. Revert it first with the YAML file whose switch it is "
    "(orvik.arm.cutover_run --revert)";
const std::string kLeftAsItIs =
    "**Alert** {tf} reads switch_traffic = true: vnet app is switched, its files are left as they "
    "are (revert its switch first to write them anew)";
const std::string kNotTheFile = "**Error** {tf} is not as the switch left it (";
const std::string kDropped =
    "its entry '../x.tf' of \"vnetid-tf-size\" names no network file of its folder, so no revert "
    "can act on it: nothing done with it, and it is dropped from the record";
// A copy's pre-stage revert leaves the VNets the original's run staged to the original.
const std::string kStagedByAnother =
    "which names it too: revert it with that file (orvik.arm.preflight --revert --yaml_file ";
const std::string kSwitchFirst =
    "**Error** vnet app: the switch record {record} still returns its subnets to app-rt, which "
    "this revert would delete: revert the switch first (orvik.arm.cutover_run --revert with the "
    "YAML file whose record it is), then orvik.arm.preflight --revert again; nothing reverted "
    "for vnet app";

INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchedElsewhereRows,
    ::testing::Values(
        // The copy with its own output discovers the switched VNet, then its switch is refused
        // before any change and records nothing.
        Row{"CopyWithItsOwnOutput",
            {{'A', kSurvey},
             {'A', kSwitch},
             {'D', kSurvey},
             {'D', kSwitch, "", 40, kAlreadySwitched, true},
             {'A', kSwitch, "--revert"}}},
        // The copy sharing the output: its discovery leaves the switched VNet's file (and the
        // original's revert then restores it).
        Row{"CopySharingTheOutput",
            {{'A', kSurvey},
             {'A', kSwitch},
             {'C', kSurvey, "", 0, kLeftAsItIs, false, true},
             {'A', kSwitch, "--revert"}}},
        // A file written over since the switch, under an earlier version's record (no blocks
        // in it), is left as it is; put back, the next revert restores it.
        Row{"RewrittenVnetFile",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "rewrite"},
             {.act = "earlier record"},
             {'A', kSwitch, "--revert", 40, kNotTheFile, false, true},
             {.act = "back"},
             {'A', kSwitch, "--revert"}}},
        // The revert takes out only the switch's lines: the operator's stay where they are.
        Row{"OperatorLinesKept",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "operator lines"},
             {'A', kSwitch, "--revert"},
             {.act = "operator lines kept"}}},
        // A block of the switch edited: the file and its entry stay, the VNet is reverted; the
        // advice, followed as written, leaves no line of the switch and the next revert ends.
        Row{"EditedBlock",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "edit a block"},
             {'A', kSwitch, "--revert", 40, kNotTheFile, false, true},
             {.act = "follow the advice"},
             {'A', kSwitch, "--revert"}}},
        // Under an earlier version's record, a head changed: the same road.
        Row{"EarlierRecordHeadChanged",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "earlier record"},
             {.act = "rewrite"},
             {'A', kSwitch, "--revert", 40, kNotTheFile, false, true},
             {.act = "follow the advice"},
             {.act = "back"},
             {'A', kSwitch, "--revert"}}},
        // Only the flag set back by hand: the revert takes the blocks out, for this version's
        // record and for an earlier one's.
        Row{"FlagSetFalseByHand",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "flag false by hand"},
             {'A', kSwitch, "--revert"},
             {'A', kSwitch},
             {.act = "earlier record"},
             {.act = "flag false by hand"},
             {'A', kSwitch, "--revert"}}},
        // Record entries that name no file of the folder: nothing outside touched, each named
        // once and dropped; the next switch and revert run as ever.
        Row{"EntriesNamingNoVnetFile",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "junk entries"},
             {'A', kSwitch, "--revert", 40, kDropped},
             {.act = "nothing outside touched"},
             {'A', kSwitch},
             {'A', kSwitch, "--revert"}}},
        // A pre-stage revert before the switch's revert, from the copy and from the original:
        // refused, the pre-stage table kept; in order, both reverts succeed.
        Row{"PreStageRevertBeforeTheSwitchRevert",
            {{'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {'C', kPreflight, "--revert", 40, kStagedByAnother, true},
             {'A', kPreflight, "--revert", 40, kSwitchFirst, true},
             {'A', kSwitch, "--revert"},
             {'C', kPreflight, "--revert", 40, kStagedByAnother, true},
             {'A', kPreflight, "--revert"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::test::switched_elsewhere_fake_test
