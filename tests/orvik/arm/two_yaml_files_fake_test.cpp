// Two YAML files of one name in two folders (envA/azure.yaml names VNet vnet-a, envB/azure.yaml
// names vnet-b), one subscription, one terraform_output, tmp_folder_id YAML_ID: the Azure
// discovery, switch and pre-stage of each, as processes against the fake Resource Manager, in
// interleavings. No run of one file touches what the other file's runs wrote or changed: its
// record folder, the account-level scripts it wrote, its VNet's Terraform file and its VNet's
// resources. Each interleaving ends with both VNets as they were and no record left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/toolstart.h"
#include "tests/orvik/arm/azure_world.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::two_yaml_files_fake_test {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

constexpr const char* kSurvey = "orvik.arm.survey_run";
constexpr const char* kSwitch = "orvik.arm.cutover_run";
constexpr const char* kPreflight = "orvik.arm.preflight";
// Not a tool: the step that leaves a file's record folder as the version before owner.json
// left it (named after the resolved path, flat, and no owner.json).
constexpr const char* kEarlierVersion = "earlier version";

const char* const kScripts[] = {"terraform-import-subnets.sh", "terraform-import-associations.sh"};

// Every file below `root` with its bytes ({} when there is no such folder).
Json filesBelow(const std::string& root) {
  Json out = Json::object();
  for (const auto& file : testsupport::filesUnder(root)) out[file] = readFile(root + "/" + file);
  return out;
}

// Every folder below `root`.
std::set<std::string> foldersBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_directory()) out.insert(entry.path().string());
  return out;
}

// One step of an interleaving: a run of `tool` for `file` that ends with `status` and prints
// `says` when given, which may name {folder} and {yaml} (this file's record folder and
// resolved path) and {other}, {otherYaml} (the other file's). `held`: the file whose record
// folder another process holds locked meanwhile.
struct Step {
  char file;
  const char* tool;
  std::string args = "";
  int status = 0;
  std::string says = "";
  char held = 0;
};

class TwoYamlFiles : public ::testing::Test {
 protected:
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string hub = netId("sub-a", "rg-hub", "virtualHubs/hub-east");
  std::map<char, std::string> folder;    // each file's record folder, once it has one
  std::map<std::string, char> writer;    // account-level script -> the file whose run wrote it
  std::map<char, std::string> tfBefore;  // each VNet's file before its first switch
  Json start;

  static std::string vnet(char file) { return std::string("vnet-") + char(file - 'A' + 'a'); }
  static char other(char file) { return file == 'A' ? 'B' : 'A'; }
  std::string typed(char file) const { return std::string("env") + file + "/azure.yaml"; }
  std::string yaml(char file) const { return fs::canonical(dir.file(typed(file))).string(); }
  std::string account() const { return dir.file("out/sub-a"); }
  std::string tf(char file) const { return account() + "/" + vnet(file) + ".tf"; }

  // Whether each VNet carries a ReadOnly lock (the switch lifts it; the pre-stage does not).
  virtual bool lockedVnets() const { return true; }

  void SetUp() override {
    w.putHub(hub);
    for (char file : {'A', 'B'}) {
      const std::string v = vnet(file);
      const std::string id = vnetId("sub-a", "rg1", v);
      w.putVnet(id, file == 'A' ? "10.1.0.0/16" : "10.2.0.0/16");
      for (const std::string& t : {v + "-main-1", v + "-main-2", v + "-rt", "rt-" + v})
        w.putRouteTable(rtId("sub-a", "rg1", t), false);
      w.putRouteTable(rtId("sub-a", "rg1", "rt-" + v + "-new"), false, {{"Org_RT", "org_rt-" + v}});
      const std::string net = file == 'A' ? "10.1." : "10.2.";
      putSubnet(w.az, id, "s1", net + "1.0/24", "");
      putSubnet(w.az, id, "s2", net + "2.0/24", rtId("sub-a", "rg1", "rt-" + v));
      putSubnet(w.az, id, "s3", net + "3.0/24", rtId("sub-a", "rg1", v + "-rt"));
      w.putConnection(hub, "conn-" + v, id);
      dir.write("out/sub-a/" + v + ".tf",
                "module \"" + v +
                    "\" {\n  source = \"./module_azure_brownfield_spoke_vnet\"\n"
                    "  switch_traffic          = false\n}\n");
      if (lockedVnets())
        w.az.putResource(
            "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Network/"
            "virtualNetworks/" +
                v + "/providers/Microsoft.Authorization/locks/" + v + "-lock",
            {{"properties", {{"level", "ReadOnly"}, {"notes", "frozen"}}}});
      dir.write(typed(file),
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
                    "    vnets:\n      - vnet_name: " +
                    v + "\n");
    }
    start = w.state();
  }

  // The resources of the file's VNet (its subnets, tables, lock and hub connection).
  Json resourcesOf(char file, const Json& state) const {
    Json out = Json::object();
    for (const auto& [id, r] : state.items())
      if (id.find(vnet(file)) != std::string::npos) out[id] = r;
    return out;
  }
  // What the file's runs wrote or changed: a run of the other file leaves all of it as it is.
  Json ownedBy(char file) const {
    Json scripts = Json::object();
    for (const auto& [script, by] : writer)
      if (by == file) scripts[script] = readFile(account() + "/" + script);
    return {{"folder", folder.count(file) ? filesBelow(folder.at(file)) : Json::object()},
            {"scripts", scripts},
            {"tf", fs::exists(tf(file)) ? readFile(tf(file)) : ""},
            {"resources", resourcesOf(file, w.state())}};
  }

  // The folder whose owner.json names the file, if any.
  std::optional<std::string> ownedFolder(char file) const {
    const std::string tmp = account() + "/tmp";
    if (!fs::exists(tmp)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      const std::string owner = entry.path().string() + "/owner.json";
      if (fs::exists(owner) && Json::parse(readFile(owner))["yaml_file"] == yaml(file))
        return entry.path().string();
    }
    return std::nullopt;
  }

  std::string filled(std::string text, char file) const {
    auto put = [&](const std::string& name, const std::string& value) {
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    };
    put("{folder}", folder.count(file) ? folder.at(file) : "?");
    put("{other}", folder.count(other(file)) ? folder.at(other(file)) : "?");
    put("{yaml}", yaml(file));
    put("{otherYaml}", yaml(other(file)));
    put("{typed}", typed(file));
    return text;
  }

  // The file's record folder as the version before owner.json left it: named after the
  // resolved path, flat, with no owner.json.
  void asEarlierVersionLeftIt(char file) {
    std::string flat = yaml(file).substr(1);
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::replace(flat.begin(), flat.end(), '.', '-');
    const std::string earlier = account() + "/tmp/tmp-" + flat;
    if (folder.at(file) != earlier) fs::rename(folder.at(file), earlier);
    ASSERT_TRUE(fs::remove(earlier + "/owner.json"));
    folder[file] = earlier;
  }

  ToolResult run(char file, const std::string& tool, const std::string& args) {
    return runTool(dir, tool, "--yaml_file " + typed(file) + (args.empty() ? "" : " " + args));
  }

  // Runs the step (the tool's result, or none for the earlier version's step), checking that
  // nothing of the other file changes.
  ToolResult play(const Step& step) {
    const std::string what = std::string(1, step.file) + ": " + step.tool + " " + step.args;
    SCOPED_TRACE(what);
    const Json untouched = ownedBy(other(step.file));
    ToolResult r;
    if (step.tool == std::string(kEarlierVersion)) {
      asEarlierVersionLeftIt(step.file);
    } else {
      if (step.tool == std::string(kSwitch) && !tfBefore.count(step.file) &&
          step.args.find("--revert") == std::string::npos)
        tfBefore[step.file] = readFile(tf(step.file));
      std::map<std::string, std::optional<std::string>> scripts;
      for (const char* s : kScripts)
        scripts[s] = fs::exists(account() + "/" + s) ? std::optional(readFile(account() + "/" + s))
                                                     : std::nullopt;
      std::optional<toolstart::FolderLock> lock;
      if (step.held) {
        lock.emplace();
        EXPECT_EQ(lock->acquire(folder.at(step.held), false),
                  toolstart::FolderLock::Outcome::kLocked);
      }
      r = run(step.file, step.tool, step.args);
      lock.reset();
      if (auto owned = ownedFolder(step.file)) folder[step.file] = *owned;
      EXPECT_EQ(r.status, step.status) << r.err;
      if (!step.says.empty())
        EXPECT_NE(r.err.find(filled(step.says, step.file)), std::string::npos)
            << filled(step.says, step.file) << "\n"
            << r.err;
      for (const auto& [script, before] : scripts) {
        const std::string path = account() + "/" + script;
        const auto now = fs::exists(path) ? std::optional(readFile(path)) : std::nullopt;
        if (now == before) continue;
        if (now)
          writer[script] = step.file;
        else
          writer.erase(script);
      }
    }
    EXPECT_EQ(ownedBy(other(step.file)), untouched) << "a run of the other file changed these";
    return r;
  }

  // Both VNets as at the start, their files as before their switch, and no record left.
  void expectBothAtTheirStart() {
    EXPECT_EQ(w.state(), start);
    for (const auto& [file, text] : tfBefore) EXPECT_EQ(readFile(tf(file)), text) << file;
    for (const auto& file : testsupport::filesUnder(account() + "/tmp"))
      EXPECT_FALSE(file.ends_with("revert.json")) << file;
    EXPECT_FALSE(fs::exists(account() + "/terraform-import-associations.sh"));
  }
};

struct Interleaving {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Interleaving& row, std::ostream* os) { *os << row.name; }

class TwoYamlFilesInterleaved : public TwoYamlFiles,
                                public ::testing::WithParamInterface<Interleaving> {};

TEST_P(TwoYamlFilesInterleaved, EachRunKeepsToItsOwnFile) {
  for (const Step& step : GetParam().steps) {
    play(step);
    if (HasFatalFailure()) return;
  }
  expectBothAtTheirStart();
}

// The text `r` logs after `lead` up to the ")" that closes it.
std::string adviceIn(const ToolResult& r, const std::string& lead) {
  const std::size_t at = r.err.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t from = at + lead.size();
  return r.err.substr(from, r.err.find(')', from) - from);
}

// The way an Alert of `r` prints after `lead`, up to the ";" or line end after it.
std::string wayIn(const ToolResult& r, const std::string& lead) {
  const std::size_t at = r.err.find(lead);
  if (at == std::string::npos) return "";
  const std::size_t from = at + lead.size();
  return r.err.substr(from, r.err.find_first_of(";\n", from) - from);
}

// The line of `r` that holds `part` ("" when none).
std::string lineWith(const ToolResult& r, const std::string& part) {
  const std::size_t at = r.err.find(part);
  if (at == std::string::npos) return "";
  const std::size_t from = r.err.rfind('\n', at) + 1;
  return r.err.substr(from, r.err.find('\n', at) - from);
}

// Paths change while VNets do not. A copy of A's file, sharing the output, leaves vnet-a to A's
// switch record both ways (its forward would switch a switched VNet, its revert would say there
// is nothing to revert); the forward's advice takes the VNet out of the copy, the revert's
// reverts with A's file. A new file put at the path of A's
// moved file, naming vnet-b, neither uses nor changes A's record; the moved file reverts it.
TEST_F(TwoYamlFiles, ACopyOrANewFileAtAMovedPathNeverUsesTheRecord) {
  play({'A', kSwitch});
  const Json switched = w.state();
  fs::create_directories(dir.file("envC"));
  fs::copy_file(dir.file(typed('A')), dir.file("envC/azure.yaml"));
  std::string advice;
  const auto folders = foldersBelow(dir.path());
  for (const std::string args : {"", " --revert"}) {
    const ToolResult r = runTool(dir, kSwitch, "--yaml_file envC/azure.yaml" + args);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** vnet-a left as it is (subscription sub-a): " + folder.at('A') +
                         "/revert.json would still undo a change there; it is the record of " +
                         yaml('A') + ", which names it too. "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(w.state(), switched);
    if (args.empty()) {
      // The forward's one way out is the copy's own: it names no run of A's file. With its one
      // VNet held, the forward works on no other network and makes no folder.
      EXPECT_NE(
          r.err.find("Take vnet-a out of " + fs::canonical(dir.file("envC/azure.yaml")).string() +
                     " (its switch is that file's, kept by its record).\n"),
          std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("other networks"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("--revert"), std::string::npos) << r.err;
      EXPECT_EQ(foldersBelow(dir.path()), folders);
    } else {
      advice = adviceIn(r, "Revert it with that file (");
    }
  }
  ASSERT_TRUE(advice.starts_with(std::string(kSwitch) + " ")) << advice;
  const ToolResult used = runTool(dir, kSwitch, advice.substr(std::string(kSwitch).size() + 1));
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(w.state(), start);

  play({'A', kSwitch});
  const Json again = w.state();
  fs::rename(dir.file("envA"), dir.file("envA2"));
  fs::create_directories(dir.file("envA"));
  fs::copy_file(dir.file(typed('B')), dir.file("envA/azure.yaml"));
  const auto made = foldersBelow(dir.path());
  const ToolResult none = runTool(dir, kSwitch, "--yaml_file envA/azure.yaml --revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("nothing to revert for this subscription"), std::string::npos)
      << none.err;
  EXPECT_EQ(foldersBelow(dir.path()), made);  // finding nothing, it made no folder
  EXPECT_EQ(w.state(), again);
  const ToolResult back = runTool(dir, kSwitch, "--yaml_file envA2/azure.yaml --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(w.state(), start);
}

const std::string kTaken =
    "**Alert** {other} holds the records of {otherYaml}: this YAML file's records go to {folder}";
const std::string kRevertFirst =
    "**Error** revert.json found for subscription sub-a in {folder}, the record of {yaml}. Please "
    "revert first (orvik.arm.cutover_run --revert --yaml_file {typed})";
const std::string kNothing =
    "**Alert** revert.json NOT found for subscription sub-a, nothing to revert for this "
    "subscription (no record below ";
const std::string kEarlierFolder =
    "**Alert** {folder} is a folder an earlier version wrote without an owner, taken as this "
    "file's because ";
const std::string kLocked = "works on subscription sub-a ({folder} is locked)";

INSTANTIATE_TEST_SUITE_P(
    Rows, TwoYamlFilesInterleaved,
    ::testing::Values(
        // B's whole cycle inside A's switch; a second switch of B is refused naming B's folder
        // and file; B's switch runs while A's folder is locked.
        Interleaving{"BInsideA",
                     {{'A', kSurvey},
                      {'B', kSurvey, "", 0, kTaken},
                      {'A', kSwitch},
                      {'B', kSwitch, "", 0, "", 'A'},
                      {'B', kSwitch, "", 40, kRevertFirst},
                      {'B', kSwitch, "--revert"},
                      {'A', kSwitch, "--revert"}}},
        // Crossed: B discovers while A is switched, A reverts while B is switched.
        Interleaving{"Crossed",
                     {{'A', kSurvey},
                      {'A', kSwitch},
                      {'B', kSurvey, "", 0, kTaken},
                      {'B', kSwitch},
                      {'A', kSwitch, "--revert"},
                      {'B', kSwitch, "--revert"}}},
        // B never switched: its revert has nothing to do and says where the other record is.
        Interleaving{
            "BRevertsWithoutASwitch",
            {{'A', kSwitch}, {'B', kSwitch, "--revert", 0, kNothing}, {'A', kSwitch, "--revert"}}},
        // B first: B's folder is the one named after the file's name; A's revert is refused
        // while A's own folder is locked.
        Interleaving{"BFirst",
                     {{'B', kSwitch},
                      {'A', kSwitch, "", 0, kTaken},
                      {'A', kSwitch, "--revert", 40, kLocked, 'A'},
                      {'B', kSwitch, "--revert"},
                      {'A', kSwitch, "--revert"}}},
        // The pre-stage locks the folder of its own file: B's runs while A's is held, and
        // is refused while B's is.
        Interleaving{"PreStageLocksItsOwnFolder",
                     {{'A', kSwitch},
                      {'B', kSurvey},
                      {'B', kPreflight, "--dry_run", 0, "", 'A'},
                      {'B', kPreflight, "--dry_run", 40, kLocked, 'B'},
                      {'A', kSwitch, "--revert"}}},
        // The upgrade: B switched by the version before owner.json, A by this one; each revert
        // reverts its own file's VNet only, in either order.
        Interleaving{"UpgradeBRevertsFirst",
                     {{'B', kSurvey},
                      {'B', kSwitch},
                      {'B', kEarlierVersion},
                      {'A', kSurvey},
                      {'A', kSwitch},
                      {'B', kSwitch, "--revert", 0, kEarlierFolder},
                      {'A', kSwitch, "--revert"}}},
        Interleaving{"UpgradeARevertsFirst",
                     {{'B', kSwitch},
                      {'B', kEarlierVersion},
                      {'A', kSwitch},
                      {'A', kSwitch, "--revert"},
                      {'B', kSwitch, "--revert", 0, kEarlierFolder}}}),
    [](const auto& info) { return std::string(info.param.name); });

// B's record in both folders an earlier version may have named after B's path (as typed,
// nested; resolved, flat), neither with owner.json: B's revert is refused naming both, sends
// nothing and makes no folder; the advice, run as the message gives it, lets the next revert
// restore B. A's switch and record stay as they are throughout.
TEST_F(TwoYamlFiles, TwoEarlierFoldersOfOneFileAreRefusedUntilTheAdviceIsFollowed) {
  play({'A', kSwitch});
  play({'B', kSwitch});
  const std::string nested = account() + "/tmp/tmp-envB/azure-yaml";
  fs::create_directories(nested);
  fs::copy(folder.at('B'), nested, fs::copy_options::recursive);
  fs::remove(nested + "/owner.json");
  play({'B', kEarlierVersion});
  const std::string flat = folder.at('B');
  const auto folders = foldersBelow(dir.path());
  w.az.clearRequests();
  const ToolResult refused =
      play({'B', kSwitch, "--revert", 40,
            "**Error** revert.json found in 2 folders that are each this YAML file's: "});
  EXPECT_TRUE(w.changes().empty());
  EXPECT_EQ(foldersBelow(dir.path()), folders);
  const std::size_t at = refused.err.find("**Error** revert.json found in 2");
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string line = refused.err.substr(at, refused.err.find('\n', at) - at);
  for (const auto& path : {nested, flat}) EXPECT_NE(line.find(path), std::string::npos) << path;

  // Neither has an owner.json: ": to keep <folder> (<command>); to keep ...".
  const std::size_t keep = line.find(": to keep ");
  ASSERT_NE(keep, std::string::npos) << line;
  const std::size_t open = line.find(" (", keep);
  const std::size_t end = line.find(")", open);
  ASSERT_NE(end, std::string::npos) << line;
  const std::string kept = line.substr(keep + 10, open - keep - 10);
  EXPECT_TRUE(kept == nested || kept == flat) << kept;
  dir.write("advice.sh", line.substr(open + 2, end - open - 2) + "\n");
  ASSERT_EQ(std::system(("bash " + dir.file("advice.sh")).c_str()), 0)
      << readFile(dir.file("advice.sh"));
  folder['B'] = kept;

  play({'B', kSwitch, "--revert", 0, kEarlierFolder});
  EXPECT_EQ(resourcesOf('B', w.state()), resourcesOf('B', start));
  play({'A', kSwitch, "--revert"});
  expectBothAtTheirStart();
}

// A third file, envS/azure.yaml, names both VNets while A's switch holds vnet-a. Its dry run
// says what it would leave and changes nothing; its switch switches vnet-b and leaves vnet-a
// with an ERROR naming A's record and file (40), whose advice never reverts A's switch; its
// revert restores vnet-b and leaves vnet-a to A's, which then restores it.
TEST_F(TwoYamlFiles, AVnetTwoFilesShareIsLeftToTheFileWhoseSwitchHoldsIt) {
  play({'A', kSwitch});
  dir.write("envS/azure.yaml", readFile(dir.file(typed('B'))) + "      - vnet_name: vnet-a\n");
  const std::string shared = fs::canonical(dir.file("envS/azure.yaml")).string();
  const std::string held = "vnet-a left as it is (subscription sub-a): " + folder.at('A') +
                           "/revert.json would still undo a change there; it is the record of " +
                           yaml('A') + ", which names it too. ";
  const Json switchedA = resourcesOf('A', w.state());
  const Json startB = resourcesOf('B', w.state());
  const std::string tfB = readFile(tf('B'));

  w.az.clearRequests();
  const ToolResult dry = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --dry_run");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("**Alert** vnet-a would be left as it is (subscription sub-a): "),
            std::string::npos)
      << dry.err;
  EXPECT_TRUE(w.changes().empty());

  const ToolResult forward = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml");
  EXPECT_EQ(forward.status, 40) << forward.err;
  const std::string line = lineWith(forward, "**Error** " + held);
  EXPECT_NE(line.find("Take vnet-a out of " + shared +
                      " (its switch is that file's, kept by its record); with that edit this "
                      "file's road ends here: this run works on each of its other networks, and "
                      "nothing is left to run again."),
            std::string::npos)
      << forward.err;
  EXPECT_EQ(line.find("--revert"), std::string::npos) << line;
  EXPECT_EQ(resourcesOf('A', w.state()), switchedA);
  EXPECT_NE(resourcesOf('B', w.state()), startB);

  const ToolResult back = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("**Error** " + held +
                          "Revert it with that file (orvik.arm.cutover_run --revert --yaml_file " +
                          yaml('A') + ")"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(resourcesOf('A', w.state()), switchedA);
  EXPECT_EQ(resourcesOf('B', w.state()), startB);
  EXPECT_EQ(readFile(tf('B')), tfB);
  play({'A', kSwitch, "--revert"});
  EXPECT_EQ(w.state(), start);
}

// A's backup of its switch of vnet-a, A reverted, then a third file naming both VNets switched
// them: vnet-a sits on the very tables A's backup names, but that file's record holds that
// switch, so the backup is a stale copy, and A's forward prints no way that would revert that
// file's switch (its rm, run as printed, ends there). With vnet-a's subnets then put back by
// hand while vnet-a's file still holds that file's switch, its record reads reverted there: A's
// revert names it, never its removal, and ends 0; that file's revert ends vnet-b at its start,
// and, as nothing says that a revert of vnet-a began while its hub connection and propagation
// differ from its record, changes nothing of vnet-a, keeps the record and names the two ways in
// an Alert: the one that leaves vnet-a as the other hands left it, run as printed, takes
// vnet-a's file out of the switch and ends the record.
TEST_F(TwoYamlFiles, ABackupOfASwitchAnotherFileHoldsIsStale) {
  play({'A', kSwitch});
  fs::copy(account() + "/tmp", account() + "/tmp.bak", fs::copy_options::recursive);
  const std::string backup =
      account() + "/tmp.bak/" + fs::path(folder.at('A')).filename().string() + "/revert.json";
  play({'A', kSwitch, "--revert"});
  dir.write("envS/azure.yaml", readFile(dir.file(typed('B'))) + "      - vnet_name: vnet-a\n");
  ASSERT_EQ(runTool(dir, kSwitch, "--yaml_file envS/azure.yaml").status, 0);
  const Json switched = w.state();
  std::string theirs;
  for (const auto& entry : fs::directory_iterator(account() + "/tmp"))
    if (fs::exists(entry.path() / "revert.json")) theirs = (entry.path() / "revert.json").string();
  ASSERT_FALSE(theirs.empty());

  const ToolResult forward = run('A', kSwitch, "");
  EXPECT_EQ(forward.status, 40) << forward.err;
  EXPECT_NE(forward.err.find("**Error** vnet-a left as it is (subscription sub-a): " + theirs +
                             " would still undo a change there"),
            std::string::npos)
      << forward.err;
  EXPECT_NE(forward.err.find("**Alert** " + backup +
                             " names vnet-a, but undoing it would change nothing there now: a "
                             "stale copy, not used (remove it: rm " +
                             backup + ")"),
            std::string::npos)
      << forward.err;
  for (const std::string& never :
       {std::string("mv -T"), std::string("revert with it"), "rm " + theirs})
    EXPECT_EQ(forward.err.find(never), std::string::npos) << never << "\n" << forward.err;
  EXPECT_EQ(w.state(), switched);
  dir.write("advice.sh", adviceIn(forward, "(remove it: ") + "\n");
  ASSERT_EQ(std::system(("bash " + dir.file("advice.sh")).c_str()), 0);
  EXPECT_FALSE(fs::exists(backup));

  putSubnet(w.az, vnetId("sub-a", "rg1", "vnet-a"), "s1", "10.1.1.0/24", "");
  putSubnet(w.az, vnetId("sub-a", "rg1", "vnet-a"), "s2", "10.1.2.0/24",
            rtId("sub-a", "rg1", "rt-vnet-a"));
  putSubnet(w.az, vnetId("sub-a", "rg1", "vnet-a"), "s3", "10.1.3.0/24",
            rtId("sub-a", "rg1", "vnet-a-rt"));
  const Json byHand = w.state();
  const ToolResult back = run('A', kSwitch, "--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("**Alert** " + theirs +
                          " names vnet-a, but undoing it would change nothing there now: not "
                          "used; it names vnet-b too, and is left as it is"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("rm " + theirs), std::string::npos) << back.err;
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_EQ(w.state(), byHand);
  const ToolResult theirsBack = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --revert");
  EXPECT_EQ(theirsBack.status, 40) << theirsBack.err;
  EXPECT_NE(theirsBack.err.find(
                "**Alert** vnet-a: nothing of its switch stands in the cloud and its record does "
                "not say that a revert of it began, so whether what the record would put back is "
                "wanted cannot be told; its record differs from what stands now in: hub "
                "connection conn-vnet-a missing, propagation of vnet-a-main-1 off, propagation "
                "of vnet-a-main-2 off, propagation of rt-vnet-a-new off. Nothing of it is "
                "changed and its record is kept."),
            std::string::npos)
      << theirsBack.err;
  EXPECT_EQ(resourcesOf('A', w.state()), resourcesOf('A', byHand));
  EXPECT_EQ(resourcesOf('B', w.state()), resourcesOf('B', start));
  EXPECT_TRUE(fs::exists(theirs));
  const std::string leave = wayIn(theirsBack, "To leave what stands as it is: ");
  ASSERT_EQ(leave, "orvik.arm.cutover_run --revert --yaml_file envS/azure.yaml --as_found vnet-a");
  const ToolResult left = runTool(dir, kSwitch, leave.substr(leave.find(' ') + 1));
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_NE(left.err.find("  vnet vnet-a: left as found, as --as_found asks: nothing of it is "
                          "changed in Azure, vnet-a.tf is taken out of the switch where still in "
                          "it, and it leaves the record; left as found, to compare with the "
                          "record: hub connection conn-vnet-a to hub-east, gateway-route "
                          "propagation of vnet-a-main-1, vnet-a-main-2 and rt-vnet-a-new "
                          "(enabled before the switch)\n"),
            std::string::npos)
      << left.err;
  EXPECT_EQ(resourcesOf('A', w.state()), resourcesOf('A', byHand));
  EXPECT_EQ(resourcesOf('B', w.state()), resourcesOf('B', start));
  EXPECT_EQ(readFile(tf('A')), tfBefore.at('A'));
  for (const auto& file : testsupport::filesUnder(account() + "/tmp"))
    EXPECT_FALSE(file.ends_with("revert.json")) << file;
}

// Files sharing the record folder (tmp_folder_id null): A's switch names A in its record. A third
// file naming both VNets leaves vnet-a, A's record and vnet-a's file as A's switch left them,
// both ways (its forward switches nothing: the folder holds one record), and its revert prints
// A's revert, which, run as printed, restores vnet-a; the third file then has nothing to revert.
TEST_F(TwoYamlFiles, ASharedFolderRecordIsUsedOnlyByTheFileThatWroteIt) {
  for (char file : {'A', 'B'}) {
    std::string text = readFile(dir.file(typed(file)));
    text.replace(text.find("tmp_folder_id: YAML_ID"), 22, "tmp_folder_id: null");
    dir.write(typed(file), text);
  }
  const ToolResult a = run('A', kSwitch, "");
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string record = account() + "/tmp/revert.json";
  EXPECT_EQ(Json::parse(readFile(record))["yaml_file"], yaml('A'));
  dir.write("envS/azure.yaml", readFile(dir.file(typed('B'))) + "      - vnet_name: vnet-a\n");
  const Json switched = {
      {"state", w.state()}, {"record", readFile(record)}, {"tf", readFile(tf('A'))}};
  auto untouched = [&] {
    return Json{{"state", w.state()}, {"record", readFile(record)}, {"tf", readFile(tf('A'))}};
  };
  const std::string held = "vnet-a left as it is (subscription sub-a): " + record +
                           " would still undo a change there; it is the record of " + yaml('A') +
                           ", which names it too. ";

  const ToolResult forward = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml");
  EXPECT_EQ(forward.status, 40) << forward.err;
  EXPECT_NE(forward.err.find("**Error** " + held), std::string::npos) << forward.err;
  EXPECT_NE(forward.err.find("**Error** vnet-b not switched (subscription sub-a): " + record +
                             " is the record of " + yaml('A')),
            std::string::npos)
      << forward.err;
  EXPECT_EQ(untouched(), switched);

  const ToolResult back = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("**Error** " + held), std::string::npos) << back.err;
  EXPECT_EQ(untouched(), switched);
  const std::string advice = adviceIn(back, "Revert it with that file (");
  ASSERT_TRUE(advice.starts_with(std::string(kSwitch) + " ")) << back.err;
  const ToolResult theirs = runTool(dir, kSwitch, advice.substr(advice.find(' ') + 1));
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(w.state(), start);
  EXPECT_FALSE(fs::exists(record));

  const ToolResult again = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("nothing to revert"), std::string::npos) << again.err;
  EXPECT_EQ(w.state(), start);
}

// Files sharing the record folder: a file naming both VNets switched them, its record as an
// earlier version wrote it (no writer), so only a file that names both uses it. B's file, naming
// vnet-b only, neither uses nor changes it either way (40, naming the record and vnet-a); its
// revert's way, the file naming vnet-a too and the command run as printed, restores both.
TEST_F(TwoYamlFiles, AnEarlierSharedRecordIsUsedOnlyByAFileThatNamesAllItsVnets) {
  std::string text = readFile(dir.file(typed('B')));
  text.replace(text.find("tmp_folder_id: YAML_ID"), 22, "tmp_folder_id: null");
  dir.write(typed('B'), text);
  dir.write("envS/azure.yaml", text + "      - vnet_name: vnet-a\n");
  const ToolResult both = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml");
  ASSERT_EQ(both.status, 0) << both.err;
  const std::string record = account() + "/tmp/revert.json";
  Json earlier = Json::parse(readFile(record));
  ASSERT_TRUE(earlier.contains("yaml_file"));
  earlier.erase("yaml_file");
  dir.write("out/sub-a/tmp/revert.json", earlier.dump(2));
  const Json switched = {{"state", w.state()}, {"record", readFile(record)}};
  const std::string refused = "**Error** " + record + " names vnet-a, which " + yaml('B') +
                              " does not name, beside vnet-b, which it names, and no YAML file "
                              "as its writer (an earlier version wrote it)";
  for (const std::string args : {"", "--revert"}) {
    SCOPED_TRACE(args);
    const ToolResult r = run('B', kSwitch, args);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_EQ((Json{{"state", w.state()}, {"record", readFile(record)}}), switched);
    if (args.empty()) continue;
    const std::string advice = adviceIn(r, "or this one once it names vnet-a too (");
    ASSERT_EQ(advice, std::string(kSwitch) + " --revert --yaml_file " + typed('B')) << r.err;
    dir.write(typed('B'), text + "      - vnet_name: vnet-a\n");
    const ToolResult used = runTool(dir, kSwitch, advice.substr(advice.find(' ') + 1));
    EXPECT_EQ(used.status, 0) << used.err;
  }
  EXPECT_EQ(w.state(), start);
  EXPECT_FALSE(fs::exists(record));
}

// The same file's way out taken: vnet-a out of envS/azure.yaml ends envS's road, as its switch
// switched vnet-b; each file then reverts its own VNet.
TEST_F(TwoYamlFiles, TheVnetTakenOutAsAdvisedEndsTheRoad) {
  play({'A', kSwitch});
  const std::string onlyB = readFile(dir.file(typed('B')));
  dir.write("envS/azure.yaml", onlyB + "      - vnet_name: vnet-a\n");
  const ToolResult forward = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml");
  EXPECT_EQ(forward.status, 40) << forward.err;
  EXPECT_NE(forward.err.find("; with that edit this file's road ends here"), std::string::npos)
      << forward.err;
  const Json switchedA = resourcesOf('A', w.state());
  EXPECT_NE(resourcesOf('B', w.state()), resourcesOf('B', start));
  dir.write("envS/azure.yaml", onlyB);
  const ToolResult back = runTool(dir, kSwitch, "--yaml_file envS/azure.yaml --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(resourcesOf('A', w.state()), switchedA);
  EXPECT_EQ(resourcesOf('B', w.state()), resourcesOf('B', start));
  play({'A', kSwitch, "--revert"});
  EXPECT_EQ(w.state(), start);
}

// A's records of its two VNets in two folders that are both its own (switched while it named
// vnet-a, in a folder an earlier version named, then while it named vnet-b): its revert is
// refused. The advice that keeps one and sets the other aside, run as printed, lets the next
// revert restore the kept record's VNet, but that revert does not end 0 while the set-aside
// record's VNet is switched (its own record stands where the set-aside one would go: named, no
// command); run again, the revert prints the way (use it: the record alone into the file's
// folder), which, run as printed, lets the revert after it restore that VNet too. A switch
// meanwhile switches nothing: the set-aside record may be the file's, and a second one beside
// it would leave that advice no way to work.
TEST_F(TwoYamlFiles, ASetAsideRecordKeepsTheRevertFromEndingWhileItsVnetIsSwitched) {
  const std::string text = readFile(dir.file(typed('A')));
  play({'A', kSwitch});
  play({'A', kEarlierVersion});
  std::string onlyB = text;
  onlyB.replace(onlyB.find("vnet_name: vnet-a"), 17, "vnet_name: vnet-b");
  dir.write(typed('A'), onlyB);
  ASSERT_EQ(run('A', kSwitch, "").status, 0);
  dir.write(typed('A'), text + "      - vnet_name: vnet-b\n");
  const Json switched = w.state();

  const ToolResult refused = run('A', kSwitch, "--revert");
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_EQ(w.state(), switched);
  const std::string line = lineWith(
      refused, "**Error** revert.json found in 2 folders that are each this YAML file's: ");
  // The folder whose owner.json names the file is the one kept: one way.
  EXPECT_NE(line.find("Keep " + account() +
                      "/tmp/tmp-azure-yaml, whose owner.json names this "
                      "YAML file"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("to keep "), std::string::npos) << line;
  dir.write("advice.sh",
            adviceIn(refused, "move every other one out of " + account() + "/tmp (") + "\n");
  ASSERT_EQ(std::system(("bash " + dir.file("advice.sh")).c_str()), 0);

  const ToolResult half = run('A', kSwitch, "--revert");
  EXPECT_EQ(half.status, 40) << half.err;
  const int restored = (resourcesOf('A', w.state()) == resourcesOf('A', start)) +
                       (resourcesOf('B', w.state()) == resourcesOf('B', start));
  EXPECT_EQ(restored, 1) << half.err;
  // A switch meanwhile does not start a second record of the file beside the set-aside one.
  const Json halfway = w.state();
  const ToolResult again = run('A', kSwitch, "");
  EXPECT_EQ(again.status, 40) << again.err;
  EXPECT_NE(again.err.find("**Error** nothing switched in subscription sub-a: "), std::string::npos)
      << again.err;
  EXPECT_EQ(w.state(), halfway);
  // The record alone goes into the folder the file has (a second folder of the file would
  // refuse the revert after it), where the name is free: while the run's own record holds it,
  // that is named with no command; run again once that revert ended, the way is printed.
  const std::string own = account() + "/tmp/tmp-azure-yaml/revert.json";
  EXPECT_NE(half.err.find("No command here puts it where this file's run reads records: " + own +
                          " is there."),
            std::string::npos)
      << half.err;
  EXPECT_EQ(half.err.find("use it ("), std::string::npos) << half.err;
  const ToolResult next = run('A', kSwitch, "--revert");
  EXPECT_EQ(next.status, 40) << next.err;
  const std::string use = adviceIn(next, "Where it is this YAML file's record, use it (");
  ASSERT_EQ(use, "mv -T " + account() + "/set-aside/1/revert.json " + own) << next.err;
  dir.write("advice.sh", use + "\n");
  ASSERT_EQ(std::system(("bash " + dir.file("advice.sh")).c_str()), 0) << use;

  const ToolResult whole = run('A', kSwitch, "--revert");
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(w.state(), start);
}

// The pre-stage record lives in the subscription's folder and holds the VNets of every file: one
// pre-stage at a time reads and writes it. B's revert, started while A's revert is between its
// reads and its write of the record, is refused; no entry is lost, and B's next revert
// restores B.
class TwoYamlFilesUnlocked : public TwoYamlFiles {
 protected:
  bool lockedVnets() const override { return false; }
};

TEST_F(TwoYamlFilesUnlocked, OnePreStageAtATimeKeepsEveryFilesEntries) {
  ASSERT_EQ(run('B', kPreflight, "").status, 0);
  ASSERT_EQ(run('A', kPreflight, "").status, 0);
  const std::string record = account() + "/prestage-record.json";
  ToolResult during;
  w.az.onNext("GET", "/routeTables/vnet-a-rt", FakeAzure::At::AfterApplied,
              [&] { during = run('B', kPreflight, "--revert"); });
  ToolResult a = run('A', kPreflight, "--revert");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(during.status, 40) << during.err;
  EXPECT_NE(during.err.find("another run works on subscription sub-a (" + account() +
                            " is locked), subscription skipped"),
            std::string::npos)
      << during.err;
  ASSERT_TRUE(fs::exists(record));
  EXPECT_NE(readFile(record).find("vnet-b"), std::string::npos) << readFile(record);
  ToolResult b = run('B', kPreflight, "--revert");
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(w.state(), start);
}

}  // namespace
}  // namespace orvik::test::two_yaml_files_fake_test
