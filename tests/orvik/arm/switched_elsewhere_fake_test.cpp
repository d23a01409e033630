// A VNet switched by one YAML file (a/azure.yaml), met by the runs of its copies: c/azure.yaml
// (the same text: it shares the output folder) and d/azure.yaml (its own output folder, as on a
// second machine). As processes against the fake Resource Manager: a copy's switch refuses the
// switched VNet before any change, a copy's discovery leaves the switched VNet's file as it is,
// a revert takes out of the VNet's file only what its switch put in (the operator's lines kept;
// where not found as the switch left it, an error whose advice works as printed; entries naming
// no file of the folder dropped), and a pre-stage revert waits for the switch's revert. Each row
// ends with the estate and the VNet file as before the first switch, and no record left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "orvik/arm/netmodel.h"
#include "orvik/arm/res/RunScope.h"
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
  // A command the output gives after this text, up to its ")": run as printed, in bash.
  std::string advice = "";
  std::string never = "";  // what the output never holds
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
    put("{out-d}", dir.file("out-d"));
    put("{out}", dir.file("out"));
    put("{yamlA}", fs::canonical(dir.file(yaml('A'))).string());
    const auto found = records();
    put("{record}", found.empty() ? "?" : found.front());
    return text;
  }

  static constexpr const char* kAgain = "# written again\n";
  std::string kept;  // A's switch record as the step "keep a copy" read it
  // C's switch record, its bytes and its file's time, as the step "keep C's record" kept them.
  std::string copyOfC, keptOfC;
  fs::file_time_type timeOfC;
  // The operator's own lines, an association block of the switch's kind among them.
  static constexpr const char* kMine =
      "resource \"azurerm_resource_group\" \"mine\" {\n  name = \"mine\"\n}\n"
      "resource \"azurerm_subnet_route_table_association\" \"mine\" {\n"
      "  subnet_id      = \"s9\"\n  route_table_id = \"rt9\"\n}\n";
  std::string above;  // what an edit put above the file's lines
  // A comment closed on a block's header line; a heredoc after the blocks.
  static constexpr const char* kToHeader = "/* the switch's\nblocks */ ";
  static constexpr const char* kAfter = "locals {\n  d = <<EOF\nw\nEOF\n}\n";
  ino_t inodeOfA = 0;  // A's record file as the step "records of an earlier version" left it
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string lastErr;  // what the last tool run logged
  ToolResult last;      // the last tool run

  void act(const std::string& what) {
    if (what == "back up tmp") {
      // An operator's backup of the record folders while the VNet is switched.
      fs::copy(dir.file("out/sub-a/tmp"), dir.file("out/sub-a/tmp.bak"),
               fs::copy_options::recursive);
      return;
    }
    if (what == "backup's record in place") {
      // The record of the backup put back where the file's run reads it, the backup gone.
      fs::rename(dir.file("out/sub-a/tmp.bak/tmp-azure-yaml/revert.json"),
                 dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json"));
      fs::remove_all(dir.file("out/sub-a/tmp.bak"));
      return;
    }
    if (what == "set-aside record in place") {
      fs::rename(dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json.stale"),
                 dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json"));
      return;
    }
    if (what == "set aside") {
      // The record folder moved out of tmp/, as an advice to keep another one does.
      fs::create_directories(dir.file("out/sub-a/set-aside"));
      fs::rename(dir.file("out/sub-a/tmp/tmp-azure-yaml"), dir.file("out/sub-a/set-aside/1"));
      return;
    }
    if (what == "shared folder" || what == "own folder") {
      // A's file set to keep its records in plain tmp/ (null), or in a folder of its own.
      const bool shared = what == "shared folder";
      std::string text = readFile(dir.file(yaml('A')));
      const std::string from = shared ? "tmp_folder_id: YAML_ID" : "tmp_folder_id: null";
      const std::string to = shared ? "tmp_folder_id: null" : "tmp_folder_id: YAML_ID";
      text.replace(text.find(from), from.size(), to);
      dir.write(yaml('A'), text);
      return;
    }
    if (what == "copy subscription, lose the record") {
      fs::copy(dir.file("out/sub-a"), dir.file("out/sub-a.bak"), fs::copy_options::recursive);
      fs::remove_all(dir.file("out/sub-a/tmp/tmp-azure-yaml"));
      return;
    }
    if (what == "tmp aside") {
      fs::rename(dir.file("out/sub-a/tmp"), dir.file("out/sub-a/tmp.bak"));
      return;
    }
    if (what == "copy to sub-z" || what == "move to sub-z") {
      // The file's record folder put into another subscription's folder.
      const std::string to = dir.file("out/sub-z/tmp/tmp-azure-yaml");
      fs::create_directories(dir.file("out/sub-z/tmp"));
      if (what == "copy to sub-z")
        fs::copy(dir.file("out/sub-a/tmp/tmp-azure-yaml"), to, fs::copy_options::recursive);
      else
        fs::rename(dir.file("out/sub-a/tmp/tmp-azure-yaml"), to);
      return;
    }
    if (what == "move back from sub-z") {
      fs::create_directories(dir.file("out/sub-a/tmp/tmp-azure-yaml"));
      fs::rename(dir.file("out/sub-z/tmp/tmp-azure-yaml/revert.json"),
                 dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json"));
      fs::remove_all(dir.file("out/sub-z"));
      return;
    }
    if (what == "s2 onto rg2" || what == "s2 back from rg2") {
      // A table named as the switch's copy, in another resource group, that s2 is put on by
      // hand; then s2 back on its own table and that one deleted.
      const std::string other = rtId("sub-a", "rg2", "korvane-rt-orig");
      if (what == "s2 onto rg2") {
        w.putRouteTable(other, false);
        putSubnet(w.az, app, "s2", "10.1.2.0/24", other);
        return;
      }
      putSubnet(w.az, app, "s2", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-orig"));
      arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
          .routeTablesBeginDelete("rg2", "korvane-rt-orig")
          .result();
      return;
    }
    if (what == "s2 off its table" || what == "s2 back") {
      // A table changed by hand since a record was kept: s2 taken off it, then put back.
      putSubnet(w.az, app, "s2", "10.1.2.0/24",
                what == "s2 back" ? rtId("sub-a", "rg1", "rt-orig") : "");
      return;
    }
    if (what == "plant" || what == "plant earlier") {
      // A record no switch wrote, naming the VNet: start tables that never were, and (as this
      // version writes them) an association block moving s1 to a table that does not exist.
      Json record = {{"vnets", {{app, "app"}}},
                     {"subnet_assoc",
                      {{app,
                        {{app + "/subnets/s1", rtId("sub-a", "rg1", "rt-never")},
                         {app + "/subnets/s2", rtId("sub-a", "rg1", "rt-never-2")}}}}}};
      if (what == "plant")
        record["vnetid-tf-blocks"][tf()] = {
            "resource \"azurerm_subnet_route_table_association\" \"app_s1_rt-made-up\" {\n"
            "  subnet_id      = azurerm_subnet.app_s1.id\n"
            "  route_table_id = module.app.azurerm_route_table_korvane_managed[\"rt-made-up\"].id\n"
            "  provider       = azurerm.sub-a\n}\n"};
      dir.write("out/sub-a/planted/revert.json", record.dump(2));
      return;
    }
    if (what == "copy aside") {
      // The copy an operator kept of the record while the VNet was switched, set aside.
      ASSERT_FALSE(kept.empty());
      dir.write("out/sub-a/set-aside/1/revert.json", kept);
      return;
    }
    if (what == "peering and lock") {
      // app peered with far, using its gateways, and locked against deletion (the pre-stage
      // writes its subnets): the start of the row.
      w.putVnet(w.far, "10.2.0.0/16");
      w.putPeering(app, "app-to-far", w.far, true, false);
      w.az.putResource(w.lock, {{"properties", {{"level", "CanNotDelete"}, {"notes", "kept"}}}});
      start = w.state();
      return;
    }
    if (what == "refuse the peering's restore") {
      // Its error text carries a line feed that must never start a log line.
      w.az.failNext("PUT", "/virtualNetworkPeerings/app-to-far", 409, "Refused",
                    "refused\nFORGED line");
      return;
    }
    if (what == "copy subscription" || what == "tmp kept aside") {
      // As an operator keeps them: cp -a, the files' times kept.
      const std::string from = what == "copy subscription" ? "out/sub-a" : "out/sub-a/tmp";
      ASSERT_EQ(std::system(("cp -a " + dir.file(from) + " " + dir.file(from) + ".bak").c_str()),
                0);
      return;
    }
    if (what == "subscription backup in place") {
      fs::remove_all(dir.file("out/sub-a"));
      fs::rename(dir.file("out/sub-a.bak"), dir.file("out/sub-a"));
      return;
    }
    if (what == "remove the copy beside") {
      fs::remove_all(dir.file("out/sub-a.bak"));
      return;
    }
    if (what == "remove tmp.bak") {
      fs::remove_all(dir.file("out/sub-a/tmp.bak"));
      return;
    }
    if (what == "app marked") {
      // The revert said first, in its record, that it began on app (its hand step followed).
      ASSERT_EQ(records().size(), 1u);
      EXPECT_EQ(Json::parse(readFile(records()[0]))["reverting"], Json({{app, true}}));
      return;
    }
    if (what == "delete rt-orig" || what == "rt-orig back") {
      // s2's start table deleted by hand while s2 sits on its copy, then made again.
      if (what == "rt-orig back") return w.putRouteTable(rtId("sub-a", "rg1", "rt-orig"), false);
      arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
          .routeTablesBeginDelete("rg1", "rt-orig")
          .result();
      return;
    }
    if (what == "keep C's record") {
      for (const auto& record : records())
        if (record.find("/tmp-azure-yaml/") == std::string::npos) copyOfC = record;
      ASSERT_FALSE(copyOfC.empty());
      keptOfC = readFile(copyOfC);
      timeOfC = fs::last_write_time(copyOfC);
      return;
    }
    if (what.starts_with("C's old record back")) {
      // Put back after A's later switch, its file's time as the copy gives it: older (cp -a,
      // tar), newer (cp -r, git checkout), or that of A's record. The record says which is later.
      dir.write(copyOfC.substr(dir.path().size() + 1), keptOfC);
      const std::string ofA = dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json");
      if (what.ends_with("older")) fs::last_write_time(copyOfC, timeOfC);
      if (what.ends_with("newer"))
        fs::last_write_time(copyOfC, fs::last_write_time(ofA) + std::chrono::hours(1));
      if (what.ends_with("same time")) fs::last_write_time(copyOfC, fs::last_write_time(ofA));
      return;
    }
    if (what == "records of an earlier version") {
      // Neither record says when it was written: which is later cannot be told.
      for (const auto& record : records()) {
        Json text = Json::parse(readFile(record));
        ASSERT_EQ(text.erase("written_ns"), 1u) << record;
        dir.write(record.substr(dir.path().size() + 1), text.dump(2));
      }
      inodeOfA = inode(dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json"));
      return;
    }
    if (what == "A's record not written") {
      // The refused revert changed nothing of it, and wrote nothing to it either.
      EXPECT_EQ(inode(dir.file("out/sub-a/tmp/tmp-azure-yaml/revert.json")), inodeOfA);
      return;
    }
    if (what == "peering and hub connection by hand" || what == "peering and hub connection back") {
      // Changed by other hands after a finished revert: the peering no longer uses far's
      // gateways and the hub connection is gone; then both as they were.
      const bool back = what == "peering and hub connection back";
      w.putPeering(app, "app-to-far", w.far, back, false);
      if (back) return w.putConnection(hub, "conn-app", app);
      arm::netmodel::networkClient(arm::res::RunScope().generateAzureCredential("sub-a"))
          .hubVirtualNetworkConnectionsBeginDelete("rg-hub", "hub-east", "conn-app")
          .result();
      return;
    }
    const auto found = records();
    if (what == std::string("earlier record") || what == std::string("junk entries") ||
        what == std::string("blocks of another kind"))
      ASSERT_EQ(found.size(), 1u);
    const std::string text = readFile(tf());
    if (what == "rewrite") {
      // Written over since the switch, as a discovery of a copy would: the flag still true,
      // another head, another length.
      dir.write("out/sub-a/app.tf", kAgain + text);
    } else if (what == "back") {
      ASSERT_TRUE(text.starts_with(kAgain));
      dir.write("out/sub-a/app.tf", text.substr(std::string(kAgain).size()));
    } else if (what == "rename subscription" || what == "name back") {
      // The file edited: its VNet listed under another subscription id, then as it was.
      const bool away = what == "rename subscription";
      std::string text = readFile(dir.file(yaml('A')));
      const std::string from = away ? "subscription_id: sub-a\n" : "subscription_id: sub-z\n";
      const std::string to = away ? "subscription_id: sub-z\n" : "subscription_id: sub-a\n";
      text.replace(text.find(from), from.size(), to);
      dir.write(yaml('A'), text);
    } else if (what == "earlier record") {
      // As the version before this one wrote it: the head's digest, not the blocks.
      Json record = Json::parse(readFile(found.front()));
      ASSERT_TRUE(record.contains("vnetid-tf-blocks"));
      record.erase("vnetid-tf-blocks");
      std::string relative = found.front().substr(dir.path().size() + 1);
      dir.write(relative, record.dump(2));
    } else if (what == "keep a copy") {
      kept = readFile(found.front());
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
    } else if (what == "crlf") {
      dir.write("out/sub-a/app.tf", crlf(text));
    } else if (what == "crlf reverted") {
      EXPECT_EQ(text, crlf(surveyed));
      dir.write("out/sub-a/app.tf", surveyed);
    } else if (what == "copies above" || what == "a block twice") {
      // A copy of the first association block in a comment and in heredocs above the file's
      // lines (markers with blanks around them, of non-ASCII letters), a comment closed on the
      // first block's header line and a heredoc after them; or the block after them.
      const auto at = text.find("resource \"azurerm_subnet_route_table_association\"");
      ASSERT_NE(at, std::string::npos) << text;
      const std::string block = text.substr(at, text.find("\n}\n", at) + 4 - at);
      above = "/*\n" + block + "*/\nlocals {\n  note = <<EOF\n" + block + "EOF \n  more = <<ÉTÉ\n" +
              block + "\tÉTÉ\n}\n";
      dir.write("out/sub-a/app.tf",
                what == "a block twice"
                    ? text + block
                    : above + text.substr(0, at) + kToHeader + text.substr(at) + kAfter);
    } else if (what == "copies kept") {
      // What stood before the first block's header stays a line of its own.
      EXPECT_EQ(text, above + surveyed + kToHeader + "\n" + kAfter);
      dir.write("out/sub-a/app.tf", surveyed);
    } else if (what == "cut in the last block") {
      dir.write("out/sub-a/app.tf", text.substr(0, text.rfind("  route_table_id")));
    } else if (what == "mine for a block of the switch") {
      // The operator's lines added, and one block of the switch deleted by hand.
      const auto at = text.find("resource \"azurerm_subnet_route_table_association\"");
      ASSERT_NE(at, std::string::npos) << text;
      dir.write("out/sub-a/app.tf",
                text.substr(0, at) + text.substr(text.find("\n}\n", at) + 4) + kMine);
    } else if (what == "mine kept" || what == "as discovered") {
      EXPECT_EQ(text, surveyed + (what == "mine kept" ? kMine : ""));
      dir.write("out/sub-a/app.tf", surveyed);
    } else if (what == "entry not in the file") {
      // The record's first block relabelled, a line added: a block the file does not hold.
      Json record = Json::parse(readFile(records().front()));
      for (auto& [file, blocks] : record["vnetid-tf-blocks"].items()) {
        std::string block = blocks[0];
        const auto label = block.find("\" \"") + 3;
        block.replace(label, block.find('"', label) - label, "gone");
        blocks[0] = block.insert(block.find('\n') + 1, "  # gone\n");
      }
      dir.write(records().front().substr(dir.path().size() + 1), record.dump(2));
    } else if (what == "hostile label") {
      // A label that would forge a line, erase one, and carry a command into the advice.
      dir.write("out/sub-a/app.tf",
                text +
                    "resource \"azurerm_subnet_route_table_association\" \"x\r\x1b[2K(rm -rf "
                    "\\\"" +
                    dir.path() + "\\\")\" {\n  subnet_id = \"s9\"\n}\n");
    } else if (what == "by hand") {
      // Every association block deleted, the flag false: the file as discovered.
      dir.write("out/sub-a/app.tf", surveyed);
    } else if (what == "edit a block") {
      const auto block = text.find("resource \"azurerm_subnet_route_table_association\"");
      ASSERT_NE(block, std::string::npos) << text;
      dir.write("out/sub-a/app.tf", text.substr(0, text.find('\n', block) + 1) + "  # mine\n" +
                                        text.substr(text.find('\n', block) + 1));
    } else if (what == "follow the advice") {
      const std::string edited = followTfAdvice(text, lastErr);
      // Nothing of the switch's left (a block of it no entry names included), only the
      // operator's block.
      std::string switchs = edited;
      if (const auto at = switchs.find(kMine); at != std::string::npos)
        switchs.erase(at, std::string(kMine).size());
      EXPECT_EQ(switchs.find("route_table_association"), std::string::npos) << edited;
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
    } else if (what == "blocks of another kind") {
      // The entry of the switch's blocks a text, where a list belongs.
      Json record = Json::parse(readFile(found.front()));
      for (auto& [file, blocks] : record["vnetid-tf-blocks"].items()) blocks = "x";
      dir.write(found.front().substr(dir.path().size() + 1), record.dump(2));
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

  // A record that a revert stopped before its end leaves in A's folder: naming nothing, or
  // holding something of no VNet.
  void leaveRecord(const std::string& text) {
    std::string folder;
    for (const auto& entry : fs::directory_iterator(dir.file("out/sub-a/tmp")))
      if (fs::exists(entry.path() / "owner.json")) folder = entry.path().string();
    ASSERT_FALSE(folder.empty());
    dir.write(folder.substr(dir.path().size() + 1) + "/revert.json", text);
  }

  // Runs the command `r` gives after `lead` (up to the ")" that closes it, or the ": " that
  // says what it does) as printed.
  void runAdvice(const ToolResult& r, const std::string& lead) {
    const std::size_t at = r.err.find(lead);
    ASSERT_NE(at, std::string::npos) << lead << "\n" << r.err;
    const std::size_t from = at + lead.size();
    const std::string command = r.err.substr(from, r.err.find(')', from) - from);
    if (command.starts_with("orvik.")) {
      // A tool of this suite: run from the build, as the operator's PATH would.
      const std::size_t space = command.find(' ');
      const ToolResult used = runTool(dir, command.substr(0, space), command.substr(space + 1));
      EXPECT_EQ(used.status, 0) << command << "\n" << used.err;
      return;
    }
    dir.write("advice.sh", command + "\n");
    ASSERT_EQ(std::system(("cd " + dir.path() + " && bash advice.sh").c_str()), 0) << command;
  }

  void play(const Step& step) {
    const std::string acted = step.act ? step.act : "";
    if (acted == "cut owner") {
      const std::string owner = "out/sub-a/tmp/tmp-azure-yaml/owner.json";
      const std::string text = dir.read(owner);
      dir.write(owner, text.substr(0, text.size() / 2));
      return;
    }
    if (acted == "empty record") return leaveRecord("{}");
    if (acted == "held record")
      return leaveRecord("{\"gw_adv_cidr\": {\"gw-1\": [\"10.1.0.0/16\"]}}");
    if (acted == "remove record") {
      for (const auto& record : records()) fs::remove(record);
      return;
    }
    if (step.act) {
      SCOPED_TRACE(step.act);
      act(step.act);
      // The command the last run printed, once the edit it names is done.
      if (!step.advice.empty()) runAdvice(last, step.advice);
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
    // Nothing of a file, a record or an answer reaches a line raw.
    const std::regex controls("[\x01-\x08\x0b-\x1f\x7f]");
    EXPECT_FALSE(std::regex_search(r.out + r.err, controls)) << r.err;
    lastErr = r.err;
    last = r;
    if (!step.says.empty())
      EXPECT_NE(r.err.find(filled(step.says)), std::string::npos) << filled(step.says) << "\n"
                                                                  << r.err;
    if (!step.never.empty()) EXPECT_EQ(r.err.find(filled(step.never)), std::string::npos) << r.err;
    if (step.keepsTf) EXPECT_EQ(readFile(tf()), files.value("out/sub-a/app.tf", ""));
    if (step.changesNothing) {
      EXPECT_TRUE(w.changes().empty());
      EXPECT_EQ(w.state(), before);
      // A run may make its own record folder (owner.json), nothing else.
      Json now = outputFiles();
      for (const auto& [file, text] : now.items())
        if (!files.contains(file)) EXPECT_TRUE(file.ends_with("/owner.json")) << file;
      for (const auto& [file, text] : files.items()) {
        // A revert's record may say that its revert began (before the hand step it prints).
        if (file.ends_with("/revert.json") && now.contains(file) && step.args == "--revert") {
          Json was = Json::parse(text.get<std::string>()),
               is = Json::parse(now[file].get<std::string>());
          was.erase("reverting");
          is.erase("reverting");
          EXPECT_EQ(is, was) << file;
          continue;
        }
        EXPECT_EQ(now.value(file, Json()), text) << file;
      }
    }
    // The file as A's first discovery wrote it: a later one leaves a switched file as it is.
    if (step.file == 'A' && step.tool == std::string(kSurvey) && surveyed.empty())
      surveyed = readFile(tf());
    if (!step.advice.empty()) runAdvice(r, step.advice);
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

// D's output holds no record of the VNet: the advice says so, and where the revert lies.
const std::string kAlreadySwitched =
    "**Error** vnet app is already switched: s1 on app-main-1, s2 on korvane-rt-orig, the tables "
    "the switch moves subnets to. No revert.json below {out-d} names it: where it was switched "
    "from another output folder or machine, revert it there";
// A's file edited to name the subscription otherwise: the record under sub-a is named.
const std::string kStray =
    "**Error** {record} is a record of this YAML file (its owner.json names it) under "
    "subscription sub-a and names app, which this file names under subscription sub-z, where "
    "whether undoing it would still change something cannot be told (app lies in subscription "
    "sub-a, not in sub-z): no run of this file uses a record in the folder of another "
    "subscription, and whose switch it records there (this file's, a copy, or one made before "
    "the file was edited) cannot be told here; nothing of it is done.";
const std::string kNamesNoVnet =
    "names no VNet, so no revert can act on what it holds "
    "(gw_adv_cidr); nothing reverted for subscription sub-a, "
    "the file is kept. Where nothing in it is left to put back by "
    "hand, remove it (rm ";
const std::string kLeftAsItIs =
    "**Alert** {tf} reads switch_traffic = true: vnet app is switched, its files are left as they "
    "are (revert its switch first to write them anew)";
const std::string kNotTheFile = "**Error** {tf} is not as the switch left it (";
const std::string kLeftOpen =
    "**Error** {tf} is not as the switch left it (its block resource "
    "\"azurerm_subnet_route_table_association\" \"";
const std::string kEntryOfAnotherKind =
    "**Error** {tf} is left unchanged and stays in revert.json, as its record does not tell the "
    "switch's lines in it (the blocks recorded for it are 'x', not a list of blocks): set "
    "switch_traffic = false in it and delete the blocks the switch appended to it (resource "
    "\"azurerm_subnet_route_table_association\" \"";
const std::string kTwice =
    "**Error** {tf} is left unchanged and stays in revert.json, as its record does not tell the "
    "switch's lines in it (its block resource \"azurerm_subnet_route_table_association\" \"";
const std::string kNotInTheFile =
    "**Error** {tf} is left unchanged and stays in revert.json, as its record does not tell the "
    "switch's lines in it (its block resource \"azurerm_subnet_route_table_association\" "
    "\"gone\" is not in it as one whole top-level block, yet it holds association blocks its "
    "record does not name): set switch_traffic = false in it and delete the blocks the switch "
    "appended to it (";
const std::string kDropped =
    "its entry '../x.tf' of \"vnetid-tf-size\" names no network file of its folder, so no revert "
    "can act on it: nothing done with it, and it is dropped from the record";
// A copy's pre-stage revert leaves the VNets the original's run staged to the original.
const std::string kStagedByAnother =
    "which names it too: revert it with that file (orvik.arm.preflight --revert --yaml_file ";
const std::string kSwitchFirst =
    "**Error** vnet app: the switch record {record} would still undo its switch (subnets sit on "
    "the tables it moved them to): revert the switch first (orvik.arm.cutover_run --revert "
    "--yaml_file {yamlA}), then orvik.arm.preflight --revert again, which deletes app-rt; nothing "
    "reverted for vnet app";

const std::string kFinishedCopy =
    "**Alert** switch record {out}/sub-a/set-aside/1/revert.json would move no subnet back any "
    "more, and the switch's revert calls it a stale copy (it lies in a folder no run uses, and "
    "undoing it would change nothing of app there now): it is not waited for, and can be "
    "removed (rm ";

const std::string kStaleBackup =
    "**Alert** {out}/sub-a/tmp.bak/tmp-azure-yaml/revert.json names app, but undoing it would "
    "change nothing there now: a stale copy, not used (remove it: rm ";

// The file's record in another subscription's folder, asked of the subscription the file names
// the VNet under: a copy beside the record the revert uses is stale; the only record is named
// with what cannot be told, and no command.
const std::string kStrayCopy =
    "**Alert** {out}/sub-z/tmp/tmp-azure-yaml/revert.json is a record of this YAML file (its "
    "owner.json names it) under subscription sub-z and names app, which this file names under "
    "subscription sub-a: undoing it would change nothing there now, a stale copy, not used";
const std::string kStrayOnly =
    "**Error** {out}/sub-z/tmp/tmp-azure-yaml/revert.json is a record of this YAML file (its "
    "owner.json names it) under subscription sub-z and names app, which this file names under "
    "subscription sub-a, where undoing it would still change something: no run of this file "
    "uses a record in the folder of another subscription, and whose switch it records there "
    "(this file's, a copy, or one made before the file was edited) cannot be told here; nothing "
    "of it is done.";

// Switched with tmp_folder_id null, then given YAML_ID: the setting that wrote the record.
const std::string kSetNullBack =
    "**Error** app left as it is (subscription sub-a): {out}/sub-a/tmp/revert.json would still "
    "undo a change there, and this run does not use it. Where it is this YAML file's record, it "
    "lies where tmp_folder_id: null keeps records: set tmp_folder_id: null in {yamlA} again "
    "while that switch stands, then run again.";
// A folder files share, its record only in a backup: the record alone put back where the run
// reads it.
const std::string kPutBack =
    "Where it is this YAML file's record, use it (mkdir -p {out}/sub-a/tmp && mv -T "
    "{out}/sub-a/tmp.bak/revert.json {out}/sub-a/tmp/revert.json), then run again.";
// A copy of the subscription folder beside it, the record folder then lost: its record is the
// file's, used where the move puts it; what it puts back besides the subnets is said first.
const std::string kBesideSubnets =
    "Beyond the subnets, undoing it puts back hub connection conn-app to hub-east, gateway-route "
    "propagation of app-main-1, app-main-2 and korvane-rt-orig (enabled before the switch): "
    "compare that with what stands before you use it. ";
std::string copyBeside(const std::string& beside, const std::string& use) {
  return "**Error** app left as it is (subscription sub-a): {out}/sub-a.bak/tmp/tmp-azure-yaml/"
         "revert.json would still undo a change there, and this run does not use it. " +
         beside + "Where it is this YAML file's record, use it (" + use;
}
const std::string kCopyBeside = copyBeside(
    kBesideSubnets,
    "mkdir -p {out}/sub-a/tmp && mv -T {out}/sub-a.bak/tmp/tmp-azure-yaml {out}/sub-a/tmp/tmp-");
// The same of a revert stopped at the peering, once the pre-stage revert gave the file its
// folder anew: the peering's flag is all it puts back besides, with the lock app had at its
// switch, which the record keeps; and the record alone goes into that folder.
const std::string kPeeringCopyBeside = copyBeside(
    "Beyond the subnets, undoing it puts back peering app-to-far (use_remote_gateways "
    "true before the switch), lock app-lock: compare that with what stands before you use it. ",
    "mv -T {out}/sub-a.bak/tmp/tmp-azure-yaml/revert.json "
    "{out}/sub-a/tmp/tmp-azure-yaml/revert.json), then run again.");

const std::string kOwnerCut =
    "**Error** {out}/sub-a/tmp/tmp-azure-yaml may hold this YAML file's records, but Invalid JSON "
    "in \"{out}/sub-a/tmp/tmp-azure-yaml/owner.json\": ";

const std::string kSetAside =
    "**Error** app left as it is (subscription sub-a): {out}/sub-a/set-aside/1/revert.json would "
    "still undo a change there, and this run does not use it. " +
    kBesideSubnets +
    "Where it is this YAML file's record, use it (mkdir -p {out}/sub-a/tmp && mv -T "
    "{out}/sub-a/set-aside/1 ";

// The same once the file's discovery gave it its folder anew: the record alone goes into it.
const std::string kSetAsideInto =
    "Where it is this YAML file's record, use it (mv -T {out}/sub-a/set-aside/1/revert.json "
    "{out}/sub-a/tmp/tmp-azure-yaml/revert.json), then revert with it (orvik.arm.cutover_run "
    "--revert --yaml_file {yamlA}), then run again.";
// tmp/ moved aside, then the pre-stage revert gave the file its folder anew.
const std::string kTmpMovedInto =
    "Where it is this YAML file's record, use it (mv -T "
    "{out}/sub-a/tmp.bak/tmp-azure-yaml/revert.json {out}/sub-a/tmp/tmp-azure-yaml/revert.json), "
    "then run again.";

// tmp/ moved aside while switched (YAML_ID): the move makes the folder it lands in, as a run
// held back takes away the folders its lock made.
const std::string kTmpMoved =
    "Where it is this YAML file's record, use it (mkdir -p {out}/sub-a/tmp && mv -T "
    "{out}/sub-a/tmp.bak/tmp-azure-yaml {out}/sub-a/tmp/tmp-";

// A record elsewhere whose switch Azure does not show, named once with its rm and never used.
const std::string kStalePlant =
    "**Alert** {out}/sub-a/planted/revert.json names app, but undoing it would change nothing "
    "there now: a stale copy, not used (remove it: rm ";

// The file's own record of a switch whose undo would change nothing, set aside.
const std::string kOwnSetAside =
    "{out}/sub-a/tmp/tmp-azure-yaml/revert.json names nothing left to undo: set aside as "
    "{out}/sub-a/tmp/tmp-azure-yaml/revert.json.stale";
const std::string kNothingToRevert = "**Alert** revert.json NOT found for subscription sub-a";
// A record put back after the pre-stage revert: nothing it would put back beyond the subnets
// differs, so it is left as found (s1 never moved onto the deleted table).
const std::string kRecordLeftAsFound =
    "  vnet app: no subnet sits where its switch put one, and its record does not say that a "
    "revert of it began (a copy of the record put back after its revert, or its subnets moved "
    "back by other hands); what it would put back beyond the subnets stands as recorded, so "
    "nothing of it is changed and it leaves the record; left as found, to compare with the "
    "record: s1 on None (app-rt before the switch), hub connection conn-app to hub-east, "
    "gateway-route propagation of app-main-1, app-main-2 and korvane-rt-orig (enabled before the "
    "switch)\n";
// The same put back with its VNet file still switched: only the file comes out of the switch.
const std::string kLeftAsFound =
    "  vnet app: no subnet sits where its switch put one, yet app.tf still holds that switch: "
    "this record was not reverted from this folder (a copy put back after its revert, or its "
    "subnets moved back by other hands). Only the file is taken out of the switch; left as "
    "found, to compare with the record: s1 on None (app-rt before the switch), hub connection "
    "conn-app to hub-east, gateway-route propagation of app-main-1, app-main-2 and "
    "korvane-rt-orig (enabled before the switch)\n";
const std::string kFinishedBeside =
    "**Alert** switch record {out}/sub-a.bak/tmp/tmp-azure-yaml/revert.json would move no subnet "
    "back any more";
// s2's start table deleted by hand while switched.
const std::string kBetween =
    "**Error** vnet app is between: subnets sit on the switch's tables, while rt-orig, which its "
    "revert would put subnets back on, is gone, deleted outside the tools: nothing of app is "
    "changed and {record} is kept.";
const std::string kPeeringNotRestored =
    "**Error** use_remote_gateways of peering app-to-far not restored: ";
const std::string kPeeringLeftBeside =
    "**Error** vnet app: the switch record {out}/sub-a.bak/tmp/tmp-azure-yaml/revert.json would "
    "still undo its switch (peering app-to-far (use_remote_gateways), not put back yet): revert "
    "the switch first (orvik.arm.cutover_run --revert --yaml_file {yamlA})";
// The record only in a backup of tmp: the pre-stage revert names the switch's revert as a
// command, as for a record below tmp/.
const std::string kPeeringLeftTmpBak =
    "**Error** vnet app: the switch record {out}/sub-a/tmp.bak/tmp-azure-yaml/revert.json would "
    "still undo its switch (peering app-to-far (use_remote_gateways), not put back yet): revert "
    "the switch first (orvik.arm.cutover_run --revert --yaml_file {yamlA})";
const std::string kPeeringLeft =
    "**Error** vnet app: the switch record {record} would still undo its switch (peering "
    "app-to-far (use_remote_gateways), not put back yet): revert the switch first "
    "(orvik.arm.cutover_run --revert --yaml_file {yamlA})";

// Two files naming one VNet: A's record of A's switch holds it, while C's record is set aside.
const std::string kHeldByA =
    "**Alert** vnet app: its switch is held by {out}/sub-a/tmp/tmp-azure-yaml/revert.json, "
    "written after ";
const std::string kUntold =
    "both hold its switch, and which was written later cannot be told (neither says when it was "
    "written, or both say the same time): nothing of app is changed and both are kept. Where this "
    "one is the live record, set the other aside (mv -n ";

// C switches the VNet A names too, C's record kept, C's revert, A's switch, C's old record put
// back by `putBack`; then A's revert and C's, or C's first.
Row oldRecordBack(const char* name, const char* putBack, bool liveFirst) {
  std::vector<Step> steps = {
      {'A', kSurvey}, {'C', kSwitch},  {.act = "keep C's record"}, {'C', kSwitch, "--revert"},
      {'A', kSwitch}, {.act = putBack}};
  // A's revert undoes A's switch: never held by C's record.
  const Step live = {'A', kSwitch, "--revert", 0, "", false, false, nullptr, "", "held by"};
  if (liveFirst) {
    steps.push_back(live);
    steps.push_back({'C', kSwitch, "--revert", 0, "", false, false, nullptr, "", "**Error**"});
  } else {
    steps.push_back({'C', kSwitch, "--revert", 0, kHeldByA, false, true, nullptr, "", "**Error**"});
    steps.push_back(live);
  }
  return {name, steps};
}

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
        // Each recorded block standing once at the top level, the file saved with CR LF, or
        // copies of a block in a comment and a heredoc above: the revert cuts just the blocks.
        Row{"TfShapesCut",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "crlf"},
             {'A', kSwitch, "--revert"},
             {.act = "crlf reverted"},
             {'A', kSwitch},
             {.act = "copies above"},
             {'A', kSwitch, "--revert"},
             {.act = "copies kept"}}},
        // The file ending inside the switch's last block, or the operator's association block
        // beside a switch block deleted by hand: nothing cut, the VNet reverted, the record
        // kept; the edit the advice names (the switch's blocks alone, the one cut short too)
        // and its command end the road, the operator's lines kept.
        Row{"TfShapesRefused",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "cut in the last block"},
             {'A', kSwitch, "--revert", 40, kLeftOpen, false, true},
             {.act = "follow the advice", .advice = ", then revert again ("},
             {'A', kSwitch},
             {.act = "mine for a block of the switch"},
             {'A', kSwitch, "--revert", 40, kTwice, false, true},
             {.act = "follow the advice", .advice = ", then revert again ("},
             {.act = "mine kept"}}},
        // A block pasted twice, or an entry naming a block not in the file (beside a label that
        // would forge lines and carry a command): nothing cut, the VNet reverted, the record
        // kept; the edit and the command the advice names end the road. The switch's block that
        // the edited entry no longer names is named in the edit too, as one no record names: left
        // in the file, the next terraform apply would switch its subnet again.
        Row{"TfBlockTwice",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "a block twice"},
             {'A', kSwitch, "--revert", 40, kTwice, false, true},
             {.act = "follow the advice", .advice = ", then revert again ("}}},
        Row{"TfEntryNotInTheFile",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "entry not in the file"},
             {'A', kSwitch, "--revert", 40, kNotInTheFile, false, true},
             {.act = "follow the advice", .advice = ", then revert again ("},
             {.act = "as discovered"},
             {'A', kSwitch},
             {.act = "entry not in the file"},
             {.act = "hostile label"},
             {'A', kSwitch, "--revert", 40, kNotInTheFile, false, true},
             {.act = "by hand", .advice = ", then revert again ("}}},
        // A block of the switch edited: the file and its entry stay, the VNet is reverted; the
        // advice, followed as written, leaves no line of the switch and the next revert ends.
        Row{"EditedBlock",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "edit a block"},
             {'A', kSwitch, "--revert", 40, kNotTheFile, false, true},
             {.act = "follow the advice"},
             {'A', kSwitch, "--revert"}}},
        // The record's entry of blocks of another kind: the record is still read, the VNet
        // reverted, the file and the entry kept; the edit and the command the advice names end
        // the road.
        Row{"BlocksEntryOfAnotherKind",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "blocks of another kind"},
             {'A', kSwitch, "--revert", 40, kEntryOfAnotherKind, false, true},
             {.act = "follow the advice", .advice = ", then revert again ("}}},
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
        // refused, the pre-stage table kept; the original's advice (the switch's revert with
        // its file), run as printed, lets its next pre-stage revert succeed.
        Row{"PreStageRevertBeforeTheSwitchRevert",
            {{'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {'C', kPreflight, "--revert", 40, kStagedByAnother, true},
             {'A', kPreflight, "--revert", 40, kSwitchFirst, true, false, nullptr,
              "revert the switch first ("},
             {'C', kPreflight, "--revert", 40, kStagedByAnother, true},
             {'A', kPreflight, "--revert"}}},
        // The file edited so that its switched VNet sits under another subscription id: its
        // revert names the record under sub-a (never "nothing to revert", 0); named back as
        // advised, the revert restores it.
        Row{"VnetListedUnderAnotherSubscription",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "rename subscription"},
             {'A', kSwitch, "--revert", 40, kStray, true},
             {'A', kSwitch, "--revert --dry_run", 0, "**Alert** {record} is a record", true},
             {.act = "name back"},
             {'A', kSwitch, "--revert"}}},
        // A record that names nothing (a revert stopped before its end) is removed by the
        // revert the forward asks for; one that holds something of no VNet is refused with the
        // command that removes it, and that command ends the road.
        Row{"RecordNamingNoVnet",
            {{'A', kSurvey},
             {'A', kSwitch},
             {'A', kSwitch, "--revert"},
             {.act = "empty record"},
             {'A', kSwitch, "", 40, "Please revert first", true},
             {'A', kSwitch, "--revert"},
             {.act = "held record"},
             {'A', kSwitch, "--revert", 40, kNamesNoVnet, true},
             {.act = "remove record"},
             {'A', kSwitch},
             {'A', kSwitch, "--revert"}}},
        // A copy of the switch record kept while the VNet was switched, set aside, and the
        // switch then reverted: the copy would move nothing back, so the pre-stage revert does
        // not wait for it; it names it with the command that removes it, run as printed.
        Row{"PreStageRevertPastAFinishedCopy",
            {{'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "keep a copy"},
             {'A', kSwitch, "--revert"},
             {.act = "copy aside"},
             {'A', kPreflight, "--revert", 0, kFinishedCopy, false, false, nullptr,
              "can be removed ("}}},
        // A backup of the record folders taken while switched: the revert uses its own record;
        // the backup, whose undo would then change nothing, never stops the next switch, which
        // names it with the command that removes it, run as printed.
        Row{"ABackupOfTheRecordAfterTheRevert",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "back up tmp"},
             {'A', kSwitch, "--revert"},
             {'A', kSwitch, "", 0, kStaleBackup, false, false, nullptr, "(remove it: "},
             {'A', kSwitch, "--revert"}}},
        // A backup of the record taken while switched, put back in place after the switch's
        // and the pre-stage revert: no subnet sits on the switch's tables, so the forward asks
        // for the revert, which (no mark says its revert began, and nothing beyond the subnets
        // differs) changes nothing, says what it left as found and ends the record; the next
        // revert finds nothing.
        Row{"ARestoredRecordAfterThePreStageRevert",
            {{'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "back up tmp"},
             {'A', kSwitch, "--revert"},
             {'A', kPreflight, "--revert"},
             {.act = "backup's record in place"},
             {'A', kSwitch, "", 40, "Please revert first", true},
             {'A', kSwitch, "--revert", 0, kRecordLeftAsFound, false, true, nullptr, "",
              "**Error**"},
             {'A', kSwitch, "--revert", 0, kNothingToRevert, true}}},
        // The subscription folder kept (cp -a) while switched, put back after the switch's and
        // the pre-stage revert: its VNet file still reads switch_traffic = true with the
        // switch's blocks. The pre-stage revert finds the copy's record would undo nothing; the
        // revert of the record put back takes the file out of the switch, moves no subnet, puts
        // nothing else back, says what it left as found, and ends the record; the pre-stage
        // revert then ends its own record.
        Row{"TheSubscriptionFolderKeptWhileSwitchedPutBackAfterTheFullRevert",
            {{'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "copy subscription"},
             {'A', kSwitch, "--revert"},
             {'A', kPreflight, "--revert", 0, kFinishedBeside},
             {.act = "subscription backup in place"},
             {'A', kSwitch, "", 40, "Please revert first", true},
             {'A', kSwitch, "--revert", 0, kLeftAsFound, false, false, nullptr, "", "**Error**"},
             {'A', kPreflight, "--revert"}}},
        // A start table deleted by hand while switched: the revert and the forward change
        // nothing and keep the record, naming the table; made again, the revert ends the road.
        Row{"AStartTableDeletedByHandWhileSwitched",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "delete rt-orig"},
             {'A', kSwitch, "--revert", 40, kBetween, true},
             {.act = "app marked"},
             {'A', kSwitch, "", 40, kBetween, true, false, nullptr, "", "Please revert first"},
             {.act = "rt-orig back"},
             {'A', kSwitch, "--revert"}}},
        // The switch's revert refused at a peering's restore (its error text carrying a line
        // feed): the pre-stage revert is refused while the record would still put the peering
        // back, and names the switch's revert, which, run as printed, puts it back; the
        // pre-stage revert then ends the road, the peering's flags and the lock as at the start.
        Row{"ASwitchRevertStoppedAtAPeeringHoldsThePreStageRevert",
            {{.act = "peering and lock"},
             {'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "refuse the peering's restore"},
             {'A', kSwitch, "--revert", 40, kPeeringNotRestored, false, false, nullptr, "",
              "\nFORGED"},
             {'A', kPreflight, "--revert", 40, kPeeringLeft, true, false, nullptr,
              "revert the switch first ("},
             {'A', kPreflight, "--revert"}}},
        // The same with the record's only copy beside the subscription folder: the pre-stage
        // revert is refused as before (and names the file's folder anew); the switch's revert
        // prints the move of the copy's record into that folder, and, run as printed, the next
        // revert puts the peering back.
        Row{"ASwitchRevertStoppedAtAPeeringItsRecordOnlyInACopyBeside",
            {{.act = "peering and lock"},
             {'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "refuse the peering's restore"},
             {'A', kSwitch, "--revert", 40, kPeeringNotRestored},
             {.act = "copy subscription, lose the record"},
             {'A', kPreflight, "--revert", 40, kPeeringLeftBeside, true},
             {'A', kSwitch, "--revert", 40, kPeeringCopyBeside, true, false, nullptr, "use it ("},
             {'A', kSwitch, "--revert"},
             {'A', kPreflight, "--revert"},
             {.act = "remove the copy beside"}}},
        // The same with the record folders moved to tmp.bak: the pre-stage revert names the
        // switch's revert as a command (and names the file's folder anew); that revert, run as
        // printed, prints the move of the record into that folder, and, run as printed, the
        // next revert puts the peering back.
        Row{"ASwitchRevertStoppedAtAPeeringItsRecordOnlyInATmpBackup",
            {{.act = "peering and lock"},
             {'A', kSurvey},
             {'A', kPreflight},
             {'A', kSwitch},
             {.act = "refuse the peering's restore"},
             {'A', kSwitch, "--revert", 40, kPeeringNotRestored},
             {.act = "tmp aside"},
             {'A', kPreflight, "--revert", 40, kPeeringLeftTmpBak, true},
             {'A', kSwitch, "--revert", 40, kTmpMovedInto, true, false, nullptr, "use it ("},
             {'A', kSwitch, "--revert"},
             {'A', kPreflight, "--revert"}}},
        // Two files naming one VNet: C's record kept, then put back beside A's record of A's
        // later switch, its file older, newer or of A's time: A's record says it is the later.
        // A's revert first undoes A's switch, and C's old record then undoes nothing more and
        // ends; C's revert first leaves the VNet to A's record and sets its own aside.
        oldRecordBack("AnOldRecordPutBackOlderThenTheLiveRevertFirst", "C's old record back, older",
                      true),
        oldRecordBack("AnOldRecordPutBackOlderThenItsRevertFirst", "C's old record back, older",
                      false),
        oldRecordBack("AnOldRecordPutBackNewerThenTheLiveRevertFirst", "C's old record back, newer",
                      true),
        oldRecordBack("AnOldRecordPutBackNewerThenItsRevertFirst", "C's old record back, newer",
                      false),
        oldRecordBack("AnOldRecordPutBackAtTheSameTimeThenTheLiveRevertFirst",
                      "C's old record back, same time", true),
        oldRecordBack("AnOldRecordPutBackAtTheSameTimeThenItsRevertFirst",
                      "C's old record back, same time", false),
        // The same with records of an earlier version, neither saying when it was written: A's
        // revert changes nothing, writes nothing, and prints the move that sets C's aside; run
        // as printed, A's revert ends the road.
        Row{"TwoRecordsOfAnEarlierVersionAreUntold",
            {{'A', kSurvey},
             {'C', kSwitch},
             {.act = "keep C's record"},
             {'C', kSwitch, "--revert"},
             {'A', kSwitch},
             {.act = "C's old record back, older"},
             {.act = "records of an earlier version"},
             {'A', kSwitch, "--revert", 40, kUntold, true, true, nullptr, "set the other aside ("},
             {.act = "A's record not written"},
             {'A', kSwitch, "--revert", 0, "", false, false, nullptr, "", "**Error**"}}},
        // tmp/ copied aside (cp -a) while switched, the switch reverted, then by other hands
        // the peering no longer uses far's gateways and the hub connection deleted: the copy
        // of a revert that finished is stale, named with its rm (never a move), run as printed,
        // and the forward goes on.
        Row{"ACopyOfAFinishedRevertIsStaleWhateverOtherHandsChanged",
            {{.act = "peering and lock"},
             {'A', kSurvey},
             {'A', kSwitch},
             {.act = "tmp kept aside"},
             {'A', kSwitch, "--revert"},
             {.act = "peering and hub connection by hand"},
             {'A', kSwitch, "", 0, kStaleBackup, false, false, nullptr, "(remove it: ", "use it ("},
             {'A', kSwitch, "--revert"},
             {.act = "peering and hub connection back"}}},
        // A's record folders kept aside with cp -a (tmp.bak, a folder no run uses) while
        // switched: after A's revert the copy's switch holds nothing, and C's revert of C's
        // later switch undoes it.
        Row{"ACopyInAFolderNoRunUsesIsNoRival",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "tmp kept aside"},
             {'A', kSwitch, "--revert"},
             {'C', kSwitch},
             {'C', kSwitch, "--revert", 0, "", false, false, nullptr, "", "**Error**"},
             {.act = "remove tmp.bak"}}},
        // The same backup put back once the copy sharing the output switched the VNet again:
        // the copy's record holds that switch, so the original's revert changes nothing and
        // sets its record aside; the copy's revert ends the road.
        Row{"ARestoredRecordOfASwitchAnotherFileHolds",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "back up tmp"},
             {'A', kSwitch, "--revert"},
             {'C', kSwitch},
             {.act = "backup's record in place"},
             {'A', kSwitch, "--revert", 0, kOwnSetAside, false, true, nullptr, "", "**Error**"},
             {'C', kSwitch, "--revert"}}},
        // A backup kept while switched, the switch reverted, then s2 put by hand on a table
        // named as the copy the backup's block names, in another resource group: tables are
        // matched by id, so the backup is still stale, named with its rm, run as printed, and
        // the revert finds nothing to undo.
        Row{"ASameNamedTableInAnotherGroupLeavesABackupStale",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "back up tmp"},
             {'A', kSwitch, "--revert"},
             {.act = "s2 onto rg2"},
             {'A', kSwitch, "--revert", 0, kStaleBackup, true, false, nullptr,
              "(remove it: ", "mv -T"},
             {.act = "s2 back from rg2"}}},
        // The record folder copied into another subscription's folder: the revert restores the
        // VNet and names that copy stale (0); with the folder moved there, the revert changes
        // nothing (40) and prints no command; moved back by hand, the revert restores the VNet.
        Row{"ACopyInAnotherSubscriptionsFolderIsStale",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "copy to sub-z"},
             {'A', kSwitch, "--revert", 0, kStrayCopy},
             {.act = "remove record"}}},
        Row{"TheOnlyRecordInAnotherSubscriptionsFolder",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "move to sub-z"},
             {'A', kSwitch, "--revert", 40, kStrayOnly, true, false, nullptr, "", "rm "},
             {.act = "move back from sub-z"},
             {'A', kSwitch, "--revert"}}},
        // A backup kept while switched, then the switch reverted and s2 taken off its table by
        // hand: the backup's start is no longer s2's, but Azure does not show its switch (no
        // subnet on the tables it moved them to): stale, named with its rm, run as printed; the
        // switch goes on.
        Row{"AnOldBackupWithAChangedStart",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "back up tmp"},
             {'A', kSwitch, "--revert"},
             {.act = "s2 off its table"},
             {'A', kSwitch, "", 0, kStaleBackup, false, false, nullptr, "(remove it: "},
             {'A', kSwitch, "--revert"},
             {.act = "s2 back"}}},
        // A planted record naming start tables that never were, with an association block to a
        // table that does not exist (as this version writes records) or without one (as the
        // version before): stale, never stopping the switch.
        Row{"APlantNamingInventedTables",
            {{'A', kSurvey},
             {.act = "plant"},
             {'A', kSwitch, "", 0, kStalePlant, false, false, nullptr, "(remove it: "},
             {'A', kSwitch, "--revert"}}},
        Row{"AnEarlierPlantNamingInventedTables",
            {{'A', kSurvey},
             {.act = "plant earlier"},
             {'A', kSwitch, "", 0, kStalePlant, false, false, nullptr, "(remove it: "},
             {'A', kSwitch, "--revert"}}},
        // The file's own record folder set aside while switched: neither a switch nor a revert
        // passes it by; the revert's advice (use it), run as printed, lets the next revert
        // restore the VNet.
        Row{"TheFilesRecordSetAside",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "set aside"},
             {'A', kSwitch, "", 40, kSetAside, true},
             {'A', kSwitch, "--revert", 40, kSetAside, false, false, nullptr, "use it ("},
             {'A', kSwitch, "--revert"}}},
        // The same, then its discovery run again, which gives the file its folder anew: the
        // way puts the record alone into that folder (a second folder of the file would refuse
        // the run after it). Three commands end the road: the move as printed, the forward
        // again, and the revert it names.
        Row{"TheFilesRecordSetAsideThenDiscoveredAgain",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "set aside"},
             {'A', kSurvey},
             {'A', kSwitch, "", 40, kSetAsideInto, true, false, nullptr, "use it (", "mkdir"},
             {'A', kSwitch, "", 40, "Please revert first (", true, false, nullptr,
              "Please revert first ("}}},
        // Switched with tmp_folder_id null, then given YAML_ID: no move of tmp/ into itself,
        // no removal of the only record; set back as told, the revert restores the VNet.
        Row{"SwitchedWithNullThenGivenYamlId",
            {{.act = "shared folder"},
             {'A', kSurvey},
             {'A', kSwitch},
             {.act = "own folder"},
             {'A', kSwitch, "--revert", 40, kSetNullBack, true},
             {.act = "shared folder"},
             {'A', kSwitch, "--revert"}}},
        // A folder files share (null), its record only in a backup: the way puts it back where
        // the run reads it, never removes it; run as printed, the revert restores the VNet.
        Row{"SharedFolderRecordOnlyInABackup",
            {{.act = "shared folder"},
             {'A', kSurvey},
             {'A', kSwitch},
             {.act = "tmp aside"},
             {'A', kSwitch, "--revert", 40, kPutBack, true, false, nullptr, "use it ("},
             {'A', kSwitch, "--revert"}}},
        // The record folders moved aside while switched: the forward and the revert print the
        // move; run as printed, the next revert restores the VNet.
        Row{"TmpMovedAsideWhileSwitched",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "tmp aside"},
             {'A', kSwitch, "", 40, kTmpMoved, true},
             {'A', kSwitch, "--revert", 40, kTmpMoved, true, false, nullptr, "use it ("},
             {'A', kSwitch, "--revert"}}},
        // The subscription folder copied beside it while switched, then its record folder
        // lost: the revert and the forward both print the move that uses the copy's record (the
        // forward then its revert); run as printed, the revert restores the VNet.
        Row{"SubscriptionFolderCopiedThenItsRecordLost",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "copy subscription, lose the record"},
             {'A', kSwitch, "--revert", 40, kCopyBeside, true, false, nullptr, "", "sub-z"},
             {'A', kSwitch, "", 40, kCopyBeside, true, false, nullptr, "use it (",
              "another subscription"},
             {'A', kSwitch, "--revert"}}},
        // The switch's owner.json cut short: whose the record is cannot be told, and the revert
        // changes nothing; removed as advised, the record's VNet decides and the revert uses it.
        Row{"OwnerCutShort",
            {{'A', kSurvey},
             {'A', kSwitch},
             {.act = "cut owner"},
             {'A', kSwitch, "--revert", 40, kOwnerCut, true, false, nullptr,
              "records name decide ("},
             {'A', kSwitch, "--revert"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::test::switched_elsewhere_fake_test
