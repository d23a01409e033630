// Two configuration files on one account and one terraform_output (tmp_folder_id YAML_ID), each
// naming one VPC of the trial, through every tool that keeps a record below <account>/tmp:
// discovery, the switch and its revert, the peering-route tool both ways and a real clean-up. In
// each interleaving one file's switch (in one, its deleted peering routes too) stays in place
// while the other file goes its road, then the first file reverts. Every run ends 0. While one
// file runs, the other's record folder, its VPC's Terraform files and the account scripts its
// runs wrote stay byte for byte as they were, and so does its network; each revert brings its
// file's network back to where it started, and at the end the peering's routes are as they were.
// Then a record folder that is a link: refused until its advice is followed.
//
// ctest shards: 4
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::record_owner_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

enum class Step {
  Survey,   // orvik.survey_run (the first one of a file is followed by its terraform apply)
  Switch,   // orvik.cutover_run --rm_static_route
  Revert,   // orvik.cutover_run --revert
  Unroute,  // orvik.purge_link_paths
  Reroute,  // orvik.purge_link_paths --revert
  CleanUp,  // orvik.cleanup, deleting
  Earlier,  // not a tool: the folder becomes what the first release left (see below)
};

const char* stepName(Step step) {
  switch (step) {
    case Step::Survey:
      return "survey";
    case Step::Switch:
      return "switch";
    case Step::Revert:
      return "revert";
    case Step::Unroute:
      return "unroute";
    case Step::Reroute:
      return "reroute";
    case Step::CleanUp:
      return "cleanup";
    case Step::Earlier:
      return "earlier";
  }
  return "?";
}

// One file's steps, run while the other file waits.
struct Turn {
  int file;  // 0: the file of VPC A, 1: the file of VPC B
  std::vector<Step> steps;
};

struct Row {
  const char* name;
  const char* paths[2];  // the YAML files as typed, relative to the working folder
  std::vector<Turn> turns;
  bool sanitized = false;  // the tools of the sanitizer build
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Step> kRoad = {Step::Survey,  Step::Switch,  Step::Revert, Step::Switch,
                                 Step::Unroute, Step::Reroute, Step::CleanUp};

const std::vector<Row> kRows = {
    {"SameNameAHolds",
     {"cfgA/discovery.yaml", "cfgB/discovery.yaml"},
     {{0, {Step::Survey, Step::Switch}}, {1, kRoad}, {0, {Step::Revert}}}},
    {"SameNameBHolds",
     {"cfgA/discovery.yaml", "cfgB/discovery.yaml"},
     {{1, {Step::Survey, Step::Switch}}, {0, kRoad}, {1, {Step::Revert}}}},
    {"ProdBesideAHolds",
     {"cfg/prod_discovery.yaml", "cfg/discovery.yaml"},
     {{0, {Step::Survey, Step::Switch}}, {1, kRoad}, {0, {Step::Revert}}}},
    {"ProdBesideBHolds",
     {"cfg/prod_discovery.yaml", "cfg/discovery.yaml"},
     {{1, {Step::Survey, Step::Switch}}, {0, kRoad}, {1, {Step::Revert}}}},
    // A's switch as the first release left it, then B's whole road beside it.
    {"EarlierNestedAHolds",
     {"envA/dy.yaml", "envB/dy.yaml"},
     {{0, {Step::Survey, Step::Switch, Step::Earlier}}, {1, kRoad}, {0, {Step::Revert}}}},
    // B's switch beside A's earlier folder; A reverts from that folder and goes on there.
    {"EarlierNestedBHolds",
     {"envA/dy.yaml", "envB/dy.yaml"},
     {{0, {Step::Survey, Step::Switch, Step::Earlier}},
      {1, {Step::Survey, Step::Switch}},
      {0, {Step::Revert, Step::Survey, Step::Switch, Step::Unroute, Step::Reroute, Step::CleanUp}},
      {1, {Step::Revert}}},
     true},
    // A's routes to the peering deleted and recorded while B's peering-route tool runs, its
    // revert first: B has no record of its own to revert.
    {"ProdBesideAHoldsPeering",
     {"cfg/prod_discovery.yaml", "cfg/discovery.yaml"},
     {{0, {Step::Survey, Step::Switch, Step::Unroute}},
      {1, {Step::Survey, Step::Reroute, Step::Switch, Step::Unroute, Step::Reroute, Step::Revert}},
      {0, {Step::Reroute, Step::Revert}}}},
};

class RecordOwner : public test::TrialFixture, public testing::WithParamInterface<Row> {
 protected:
  struct File {
    std::string typed, vpc, key;    // key: "a" or "b", as the trial names its objects
    std::string folder;             // its record folder, once it has one
    std::set<std::string> scripts;  // the account folder's scripts its runs wrote
    bool applied = false;           // its replacement route tables exist
    std::set<std::string> replacements;
    bool cleaned = false;
    Json start;  // its network once the replacement tables exist
  };

  void SetUp() override {
    TrialFixture::SetUp();
    // The peering-route tool tells the peerings to the transit gateways' VPCs apart.
    ctrl.addTransitGateway(test::kTrialTransit, test::kTrialTransitVpc);
    const Row& row = GetParam();
    for (int i : {0, 1}) {
      files[i].typed = row.paths[i];
      files[i].vpc = i == 0 ? trial.vpcA : trial.vpcB;
      files[i].key = i == 0 ? "a" : "b";
      dir.write(files[i].typed, yamlOf(i));
    }
  }

  // The trial's file with only the VPC of `which`, records kept per file, and a clean-up that
  // deletes. No resource kind is listed: in the cloud it then deletes only the file's VPC's
  // original route tables that the switch replaced (Org_RT) and its tables that no subnet, main
  // or gateway association holds (none here), and locally the switch's record (revert.json).
  std::string yamlOf(int which) const {
    std::string text = yaml;
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace("tmp_folder_id: null", "tmp_folder_id: YAML_ID");
    replace("report_only: true", "report_only: false");
    replace("resources: [NAT, TGW_ATTACHMENT]", "resources: []");
    const std::string entryA = "          - vpc_id: '" + trial.vpcA + "'";
    const std::string entryB = "          - vpc_id: '" + trial.vpcB + "'";
    const auto a = text.find(entryA), b = text.find(entryB);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b);
    if (which == 0) return text.substr(0, b);  // B's entry ends the file
    return text.erase(a, b - a);
  }

  static std::string tool(Step step) {
    switch (step) {
      case Step::Survey:
        return "orvik.survey_run";
      case Step::Switch:
      case Step::Revert:
        return "orvik.cutover_run";
      case Step::Unroute:
      case Step::Reroute:
        return "orvik.purge_link_paths";
      default:
        return "orvik.cleanup";
    }
  }
  static std::string flags(Step step) {
    if (step == Step::Switch) return " --rm_static_route";
    if (step == Step::Revert || step == Step::Reroute) return " --revert";
    return "";
  }

  // The file's part of the routing state: its VPC's route tables, the transit gateway's static
  // routes and propagations of its attachment, what its spoke gateway advertises. The routes to
  // the peering between the two VPCs are left out: they are both files', as the peering-route
  // tool of either file deletes and restores both ends (peering() holds them).
  Json network(const File& f) {
    const Json all = test::routingSnapshot(*ec2, trial);
    const std::string attachment = trial.ids["tgw_attach_" + f.key];
    Json tables = all["route_tables"][f.vpc];
    for (auto& [id, table] : tables.items()) {
      Json kept = Json::array();
      for (const auto& r : table["routes"])
        if (r.get<std::string>().find(pcx()) == std::string::npos) kept.push_back(r);
      table["routes"] = kept;
    }
    Json out = {{"route_tables", tables},
                {"tgw_static_routes", Json::array()},
                {"tgw_propagations", Json::array()},
                {"advertised", ctrl.gateway("trial-spoke-" + f.key)["include_cidr_list"]}};
    for (const auto& r : all["tgw_static_routes"])
      if (r.get<std::string>().find(attachment) != std::string::npos)
        out["tgw_static_routes"].push_back(r);
    for (const auto& p : all["tgw_propagations"])
      if (p.get<std::string>().starts_with(attachment)) out["tgw_propagations"].push_back(p);
    return out;
  }

  std::string pcx() const { return trial.ids["pcx"]; }
  // The routes to the peering between the two VPCs, by route table.
  Json peering() {
    const Json all = test::routingSnapshot(*ec2, trial);
    Json out = Json::object();
    for (const auto& [vpc, tables] : all["route_tables"].items()) {
      for (const auto& [id, table] : tables.items()) {
        out[id] = Json::array();
        for (const auto& r : table["routes"])
          if (r.get<std::string>().find(pcx()) != std::string::npos) out[id].push_back(r);
      }
    }
    return out;
  }
  // Each route table there now has the routes to the peering it had then (a clean-up deletes
  // tables).
  static void samePeering(const Json& then, const Json& now) {
    for (const auto& [id, routes] : now.items())
      EXPECT_EQ(routes, then.value(id, Json::array())) << id;
  }

  // The folder below <account>/tmp whose owner.json names the file; else the one it had.
  std::string folderOf(const File& f) const {
    const std::string self = fs::canonical(dir.file(f.typed)).string();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(account() + "/tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "owner.json") continue;
      const Json owner = Json::parse(testsupport::readFile(it->path().string()));
      if (owner["yaml_file"] == self) return it->path().parent_path().string();
    }
    return f.folder;
  }

  // What the file's runs wrote and another file's run may not change: every file of its record
  // folder, its VPC's Terraform files, the account scripts it wrote.
  std::map<std::string, std::string> ownBytes(const File& f) const {
    std::map<std::string, std::string> out;
    if (!f.folder.empty() && fs::exists(f.folder)) {
      for (const auto& e : fs::recursive_directory_iterator(f.folder)) {
        if (e.is_regular_file()) out[e.path().string()] = testsupport::readFile(e.path().string());
      }
    }
    std::set<std::string> paths = f.scripts;
    for (const char* suffix : {".tf", ".auto.tfvars"})
      paths.insert(account() + "/aws-us-east-1-" + f.vpc + suffix);
    for (const auto& path : paths)
      out[path] = fs::exists(path) ? testsupport::readFile(path) : "(none)";
    return out;
  }
  // The account folder's scripts and their bytes.
  std::map<std::string, std::string> accountScripts() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(account(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".sh")
        out[it->path().string()] = testsupport::readFile(it->path().string());
    }
    return out;
  }

  // What the first release left of the file's records: the folder named after the path as
  // typed ("." written "-", the slash kept: nested), without owner.json.
  void makeEarlier(File& f) {
    std::string tag = f.typed;
    std::replace(tag.begin(), tag.end(), '.', '-');
    const std::string earlier = account() + "/tmp/tmp-" + tag;
    fs::create_directories(fs::path(earlier).parent_path());
    fs::rename(f.folder, earlier);
    fs::remove(earlier + "/owner.json");
    f.folder = earlier;
  }

  void apply(File& f, Step step) {
    SCOPED_TRACE(f.typed + " " + stepName(step));
    if (step == Step::Earlier) {
      makeEarlier(f);
      return;
    }
    const auto scriptsBefore = accountScripts();
    test::ToolResult r = test::runTool(dir, tool(step), "--yaml_file " + f.typed + flags(step));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    f.folder = folderOf(f);
    ASSERT_FALSE(f.folder.empty());
    for (const auto& [path, bytes] : accountScripts()) {
      auto it = scriptsBefore.find(path);
      if (it == scriptsBefore.end() || it->second != bytes) f.scripts.insert(path);
    }
    if (step == Step::Survey && !f.applied) {
      // The operator's terraform apply: the replacement route tables of the file's VPC.
      const Json made = test::applyReplacementTables(
          *ec2, Json::parse(testsupport::readFile(f.folder + "/discovery.json")));
      for (const auto& [original, fresh] : made.items()) f.replacements.insert(fresh);
      f.applied = true;
      f.start = network(f);
    }
    if (step == Step::Revert) EXPECT_EQ(network(f), f.start);
    if (step == Step::CleanUp) {
      f.cleaned = true;
      EXPECT_FALSE(fs::exists(f.folder + "/revert.json"));
      // The originals are gone; the replacements, which every association now uses, are left.
      const Json now = network(f);
      std::set<std::string> tables;
      for (const auto& [id, table] : now["route_tables"].items()) tables.insert(id);
      EXPECT_EQ(tables, f.replacements);
    }
  }

  File files[2];
};

TEST_P(RecordOwner, EachFileKeepsToItsOwnRecordsAndNetwork) {
  std::optional<test::SanitizedTools> sanitized;
  if (GetParam().sanitized) sanitized.emplace();
  const Json peered = peering();
  for (const Turn& turn : GetParam().turns) {
    File& self = files[turn.file];
    File& other = files[1 - turn.file];
    SCOPED_TRACE("turn of " + self.typed);
    const auto otherBytes = ownBytes(other);
    const Json otherNetwork = other.applied ? network(other) : Json();
    // Routes the other file deleted and recorded stay deleted until it restores them.
    const bool otherUnrouted = fs::exists(other.folder + "/peer-route-revert.json");
    const Json peeredBefore = peering();
    for (Step step : turn.steps) {
      apply(self, step);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(ownBytes(other), otherBytes);
    if (other.applied) EXPECT_EQ(network(other), otherNetwork);
    if (otherUnrouted) samePeering(peeredBefore, peering());
    if (!self.folder.empty() && !other.folder.empty()) {
      EXPECT_NE(self.folder, other.folder);
      EXPECT_FALSE(self.folder.starts_with(other.folder + "/"));
      EXPECT_FALSE(other.folder.starts_with(self.folder + "/"));
    }
  }
  for (const File& f : files) {
    if (!f.cleaned) EXPECT_EQ(network(f), f.start) << f.typed;
    EXPECT_FALSE(fs::exists(f.folder + "/revert.json")) << f.typed;
    EXPECT_FALSE(fs::exists(f.folder + "/peer-route-revert.json")) << f.typed;
  }
  samePeering(peered, peering());
}

INSTANTIATE_TEST_SUITE_P(Interleavings, RecordOwner, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Every entry below `folder` (links not followed) with its kind: "/" a folder, "@" a link.
std::set<std::string> entriesBelow(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status().type();
    std::string kind;
    if (type == fs::file_type::directory) kind = "/";
    if (type == fs::file_type::symlink) kind = "@";
    out.insert(fs::relative(it->path(), folder).string() + kind);
  }
  return out;
}

// A folder an earlier version named after this file (the first release's nested name of the
// path as typed, or the flat resolved path) that is a link to the real folder of the record is
// never followed: the revert names the link, ends 40 and changes nothing, not even a folder
// below tmp. The way out it names, run by bash as it is written, puts the real folder in the
// link's place, and the next revert restores everything.
TEST_F(CutoverRunMoto, ALinkedEarlierFolderStopsTheRevertUntilItsAdviceIsFollowed) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  const Json before = state();
  const std::string real = dir.file("elsewhere/record");
  for (const std::string& earlier :
       {dashed(yaml), dashed(fs::canonical(yaml).string().substr(1), true)}) {
    SCOPED_TRACE(earlier);
    fs::remove_all(accountDir() + "/tmp");
    fs::create_directories(dir.file("elsewhere"));
    ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
    const Json switched = state();
    fs::rename(accountDir() + "/tmp/tmp-discovery-yaml", real);
    fs::remove(real + "/owner.json");  // as an earlier version left it
    const std::string link = accountDir() + "/tmp/tmp-" + earlier;
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink(real, link);
    const std::set<std::string> tree = entriesBelow(accountDir());

    Result refused = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(refused.status, 40) << refused.err;
    EXPECT_NE(refused.err.find("**Error** " + link +
                               " is a link where this YAML file's record folder may be"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(state(), switched);
    EXPECT_EQ(entriesBelow(accountDir()), tree);

    const std::string lead = "To use the folder " + link + " leads to: ";
    const std::size_t at = refused.err.find(lead);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::size_t from = at + lead.size();
    const std::string advice =
        refused.err.substr(from, refused.err.find("; where it is not this file's", from) - from);
    ASSERT_EQ(std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str()), 0) << advice;
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fs::exists(real));
  }
}

}  // namespace
}  // namespace orvik::record_owner_moto_test
