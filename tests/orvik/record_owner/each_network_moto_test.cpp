// Each network on its own, on the trial: file a names VPC A, file b names VPC A and VPC B (records
// kept per file, or shared in tmp/ where a row says so). A record outside the run's folder holds
// back only the VPCs it would still switch back, as the cloud tells (their subnets on the
// replacement tables): the run leaves those (ERROR, 40) and goes on with the others; a copy whose
// undo would change nothing is named with the command that removes it and never stops a run.
// Each row is a road of runs; every advice a row copies from the output is run as printed, and
// the road ends with both VPCs at their start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::each_network_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

struct Step {
  std::string file;  // "a" or "b": the run's YAML file is <file>/dy.yaml
  std::string tool;  // "orvik.cutover_run", "orvik.cleanup", or "bash" (the advice found last)
  std::string args;
  int status;
  std::vector<std::string> says;  // parts of its output ("@A", "@B", "@a": the ids, a's path)
  char a, b;                      // then: 's' switched, 'o' at its start, '-' not looked at
  std::string lead = "";          // the advice this step's output gives, to run later ...
  std::string until = "";         // ... up to here
  std::function<void()> check = [] {};
};

class EachNetwork : public test::TrialFixture {
 protected:
  // The trial's file naming `vpcs` ("A", "B", "AB"), records kept per file unless `shared`,
  // a clean-up that deletes unless `reportOnly`.
  std::string fileOf(const std::string& vpcs, bool shared, bool reportOnly) const {
    std::string text = yaml;
    if (!shared) text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    if (!reportOnly) {
      text.replace(text.find("report_only: true"), 17, "report_only: false");
      text.replace(text.find("resources: [NAT, TGW_ATTACHMENT]"), 32, "resources: []");
    }
    const auto a = text.find("          - vpc_id: '" + trial.vpcA + "'");
    const auto b = text.find("          - vpc_id: '" + trial.vpcB + "'");
    if (vpcs == "A") return text.substr(0, b);
    if (vpcs == "B") return text.erase(a, b - a);
    return text;
  }

  // Whether a subnet of `vpc` sits on a replacement table (tagged Org_RT).
  bool switched(const std::string& vpc) {
    const Json tables = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}})["RouteTables"];
    for (const auto& t : tables) {
      bool replacement = false;
      for (const auto& tag : t.value("Tags", Json::array()))
        replacement = replacement || tag["Key"] == "Org_RT";
      for (const auto& a : t.value("Associations", Json::array()))
        if (replacement && a.contains("SubnetId")) return true;
    }
    return false;
  }

  // The files a (naming `aVpcs`) and b (`bVpcs`), each discovered, b first; the replacement
  // tables applied as the discovery of `applied` ("a" or "b") lists them.
  void prepare(const std::string& aVpcs, const std::string& bVpcs, bool shared,
               const std::string& applied = "b", bool bReportOnly = false) {
    dir.write("b/dy.yaml", fileOf(bVpcs, shared, bReportOnly));
    ASSERT_EQ(test::runTool(dir, "orvik.survey_run", "--yaml_file b/dy.yaml").status, 0);
    auto apply = [&](const std::string& file) {
      std::string discovered = account() + "/tmp/discovery.json";
      for (const auto& e : fs::recursive_directory_iterator(account() + "/tmp")) {
        if (shared || e.path().filename() != "owner.json") continue;
        if (testsupport::readFile(e.path().string()).find(file + "/dy.yaml") != std::string::npos)
          discovered = e.path().parent_path().string() + "/discovery.json";
      }
      Json found = Json::parse(testsupport::readFile(discovered));
      // A folder files share holds what both discovered: only the file's own VPCs are applied.
      const std::string other = file == "a" ? trial.vpcB : trial.vpcA;
      if (shared)
        for (auto& [key, section] : found.items())
          if (section.is_object()) section.erase(other);
      test::applyReplacementTables(*ec2, found);
    };
    if (applied == "b") apply("b");
    dir.write("a/dy.yaml", fileOf(aVpcs, shared, false));
    ASSERT_EQ(test::runTool(dir, "orvik.survey_run", "--yaml_file a/dy.yaml").status, 0);
    if (applied == "a") apply("a");
    start = test::routingSnapshot(*ec2, trial);
  }

  // The replacement tables of `vpc` made anew (as Terraform does when it replaces them): the
  // old ones deleted, a new one tagged for each original; the start is then the VPC with those.
  void renewReplacementTables(const std::string& vpc) {
    const Json tables = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}},
                                  {{"Name", "tag-key"}, {"Values", {"Org_RT"}}}})}})["RouteTables"];
    ASSERT_FALSE(tables.empty());
    for (const auto& t : tables) {
      ec2->call("DeleteRouteTable", {{"RouteTableId", t["RouteTableId"]}});
      const std::string id =
          ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
      ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", t["Tags"]}});
    }
    start = test::routingSnapshot(*ec2, trial);
  }

  // The record of file `file` (its folder's owner.json names it).
  std::string recordOf(const std::string& file) const {
    for (const auto& e : fs::recursive_directory_iterator(account() + "/tmp"))
      if (e.path().filename() == "owner.json" &&
          testsupport::readFile(e.path().string()).find(file + "/dy.yaml") != std::string::npos)
        return e.path().parent_path().string() + "/revert.json";
    ADD_FAILURE() << "no record folder of " << file;
    return "";
  }

  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> words[] = {
        {"@acc", account()}, {"@A", trial.vpcA}, {"@B", trial.vpcB},
        {"@a", fs::canonical(dir.file("a/dy.yaml"))}};
    for (const auto& [word, value] : words)
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.replace(at, word.size(), value);
    return text;
  }

  // The steps in turn; `advice`: what a first "bash" step runs.
  void road(const std::vector<Step>& steps, std::string advice = "") {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.file + " " + step.tool + " " + step.args);
      test::ToolResult r;
      if (step.tool == "bash" && advice.starts_with("orvik.")) {
        // The tool's own command, as written, from the working folder.
        const std::size_t space = advice.find(' ');
        r = test::runTool(dir, advice.substr(0, space), advice.substr(space + 1));
      } else if (step.tool == "bash") {
        ASSERT_FALSE(advice.empty());
        r.status = std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str());
      } else {
        r = test::runTool(dir, step.tool, "--yaml_file " + step.file + "/dy.yaml " + step.args);
      }
      EXPECT_EQ(r.status, step.status) << advice << r.err;
      for (const auto& part : step.says)
        EXPECT_NE(r.err.find(expand(part)), std::string::npos) << expand(part) << "\n" << r.err;
      if (step.a != '-') EXPECT_EQ(switched(trial.vpcA), step.a == 's');
      if (step.b != '-') EXPECT_EQ(switched(trial.vpcB), step.b == 's');
      step.check();
      if (step.lead.empty()) continue;
      const std::size_t at = r.err.find(expand(step.lead));
      ASSERT_NE(at, std::string::npos) << r.err;
      const std::size_t from = at + expand(step.lead).size();
      advice = r.err.substr(from, r.err.find(step.until, from) - from);
    }
    EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
  }

  Json start;
};

const std::string kSwitch = "orvik.cutover_run";

// A switched VPC A; b's forward switches VPC B and leaves VPC A, naming a's record and never
// advising to revert a's switch; b's revert restores VPC B and names a's revert, which, run as
// printed, restores VPC A; b's revert then has nothing left.
TEST_F(EachNetwork, ASharedNetworkIsLeftAndTheOthersGoOn) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"b", kSwitch, "--dry_run", 0, {"**Alert** @A would be left as it is"}, 's', 'o'},
      {"b",
       kSwitch,
       "",
       40,
       {"**Error** @A left as it is (account ", "; it is the record of @a, which names it too",
        "Take @A out of ", " (its switch is that file's, kept by its record), then run again"},
       's',
       's'},
      {"b", "orvik.cleanup", "--dry_run", 0, {"@A would be left as it is"}, 's', 's'},
      {"b",
       kSwitch,
       "--revert",
       40,
       {"@A left as it is"},
       's',
       'o',
       "Revert it with that file (",
       ")"},
      {"", "bash", "", 0, {}, 'o', 'o'},
      {"b", kSwitch, "--revert", 0, {"nothing to revert"}, 'o', 'o'},
  });
}

// A copy of the account's tmp folder taken while switched (cp -a tmp tmp.bak) is used by no run:
// once the revert restored VPC A it is a stale copy, named with the rm that removes it, and the
// file switches and reverts as before; run as printed, the rm ends the Alert.
TEST_F(EachNetwork, AStaleCopyNeverStopsARun) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
      {"a",
       kSwitch,
       "",
       0,
       {"**Alert** @acc/tmp.bak/", "/revert.json names @A, but undoing it would change nothing"},
       's',
       'o',
       "a stale copy, not used (remove it: ",
       ")"},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
      {"", "bash", "", 0, {}, 'o', 'o'},
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  },
       "cp -a " + account() + "/tmp " + account() + "/tmp.bak");
}

// a backs up its record folder and reverts; the replacement tables are made anew; b (naming VPC
// A too) switches VPC A onto them. a's old backup records other tables than those VPC A's
// subnets sit on now: a stale copy, named with its rm, never offered for use, while b's record
// holds VPC A back from a's revert, whose advice (b's revert), run as printed, ends the road.
TEST_F(EachNetwork, AnOldBackupIsStaleOnceAnotherFileSwitchesOntoOtherTables) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o', "", "",
       [&] { renewReplacementTables(trial.vpcA); }},
      {"b", kSwitch, "", 0, {}, 's', 's'},
      {"a",
       kSwitch,
       "--revert",
       40,
       {"@acc/tmp.bak/", "/revert.json names @A, but undoing it would change nothing",
        "**Error** @A left as it is", "it is the record of"},
       's',
       's',
       "a stale copy, not used (remove it: ",
       ")"},
      {"", "bash", "", 0, {}, 's', 's'},
      {"b", kSwitch, "--revert", 0, {}, 'o', 'o'},
      {"a", kSwitch, "--revert", 0, {"nothing to revert"}, 'o', 'o'},
  },
       "cp -a " + account() + "/tmp " + account() + "/tmp.bak");
}

// A planted copy of a's record whose association blocks name tables that do not exist, while
// a's own switch of VPC A is live: the plant is stale (VPC A's subnets are not on its tables),
// named with its rm, which run as printed ends it; a's record alone holds VPC A from b.
TEST_F(EachNetwork, APlantNamingInventedTablesIsStale) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  const std::string plant = account() + "/planted/revert.json";
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o', "", "",
       [&] {
         const std::string text = testsupport::readFile(recordOf("a"));
         ASSERT_NE(text.find("vpcid-tf-blocks"), std::string::npos) << text;
         fs::create_directories(account() + "/planted");
         dir.write(plant.substr(dir.path().size() + 1),
                   std::regex_replace(text, std::regex("_rtb-[0-9a-f]+"), "_rtb-0badc0ffee0000001"));
       }},
      {"b",
       kSwitch,
       "--dry_run",
       0,
       {"**Alert** @A would be left as it is",
        "@acc/planted/revert.json names @A, but undoing it would change nothing"},
       's',
       'o',
       "planted/revert.json names " + trial.vpcA +
           ", but undoing it would change nothing there now: a stale copy, not used (remove it: ",
       ")"},
      {"", "bash", "", 0, {}, 's', 'o', "", "", [&] { EXPECT_FALSE(fs::exists(plant)); }},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  });
}

// A report-only clean-up of b while a's record still switches VPC A changes nothing and is not
// refused: it reports, naming the record and the VPC a deleting one would leave.
TEST_F(EachNetwork, AReportOnlyCleanUpReports) {
  prepare("A", "AB", false, "b", true);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"b",
       "orvik.cleanup",
       "",
       0,
       {"**Alert** @A would be left as it is", "it is the record of @a", "- Process us-east-1/@B"},
       's',
       'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  });
}

// A record set aside (moved out of tmp/) while VPC A is switched holds VPC A back from a's
// forward; its advice, run as printed, makes it a's record again, and a's revert restores VPC A.
TEST_F(EachNetwork, ASetAsideRecordIsUsedAsAdvised) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a",
       kSwitch,
       "",
       40,
       {"**Error** @A left as it is", "@acc/set-aside/1/revert.json would still undo a change"},
       's',
       'o',
       "use it (",
       ")"},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  },
       "mkdir -p " + account() + "/set-aside && mv " + account() + "/tmp/tmp-tmp_* " + account() +
           "/set-aside/1");
}

// Files sharing tmp/ (tmp_folder_id null): a switched VPC A, its record tmp/revert.json. b (VPC B)
// neither deletes it with its clean-up, nor takes it as its own for a revert, nor writes over it
// with a forward, nor removes the import script a's switch wrote; a's revert then restores VPC A.
TEST_F(EachNetwork, ASharedFolderKeepsEachFilesRecord) {
  prepare("A", "B", true, "a");
  if (HasFatalFailure()) return;
  const std::string script = account() + "/terraform-import-associations.sh";
  std::string written;
  auto kept = [&] { EXPECT_EQ(testsupport::readFile(script), written); };
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o', "", "", [&] { written = testsupport::readFile(script); }},
      {"b", "orvik.cleanup", "", 0, {"@acc/tmp/revert.json is kept: it names @A"}, 's', 'o', "",
       "", kept},
      {"b",
       kSwitch,
       "--revert",
       0,
       {"@acc/tmp/revert.json names only @A, which this YAML file does not name"},
       's',
       'o',
       "",
       "",
       kept},
      {"b",
       kSwitch,
       "",
       40,
       {"@acc/tmp/revert.json holds a record of @A, which ", "(terraform: tmp_folder_id: YAML_ID)"},
       's',
       'o',
       "",
       "",
       kept},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  });
}

}  // namespace
}  // namespace orvik::each_network_moto_test
