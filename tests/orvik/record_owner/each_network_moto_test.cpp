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
  // tables applied as the discovery of `applied` ("a", "b" or both, "ab") lists them.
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
    if (applied.find('b') != std::string::npos) apply("b");
    dir.write("a/dy.yaml", fileOf(aVpcs, shared, false));
    ASSERT_EQ(test::runTool(dir, "orvik.survey_run", "--yaml_file a/dy.yaml").status, 0);
    if (applied.find('a') != std::string::npos) apply("a");
    start = test::routingSnapshot(*ec2, trial);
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
        "Take @A out of ", " (its switch is that file's, kept by its record); with that edit"},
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

// b's forward leaves VPC A to a's switch and switches VPC B; its one way, done (VPC A taken out
// of b), ends b's road: nothing is left to run again (a run again would be refused for b's own
// record, whose advice undoes b's switch). Each file then reverts its own VPC.
TEST_F(EachNetwork, TheForwardsWayOutEndsTheRoad) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"b",
       kSwitch,
       "",
       40,
       {"(its switch is that file's, kept by its record); with that edit this file's road ends "
        "here: this run works on each of its other networks, and nothing is left to run again.\n"},
       's',
       's',
       "",
       "",
       [&] { dir.write("b/dy.yaml", fileOf("B", false, false)); }},
      {"b", kSwitch, "--revert", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  });
}

// Files sharing tmp/ where a's record names VPC A: b's forward is refused, and its way (a record
// folder of its own, its discovery run there as printed) lets b switch VPC B; then each file
// reverts its own VPC.
TEST_F(EachNetwork, AFolderOfItsOwnAsAdvisedLetsTheFileSwitch) {
  prepare("A", "B", true, "ab");
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"b",
       kSwitch,
       "",
       40,
       {"@acc/tmp/revert.json holds a record of @A, which ",
        "Give this YAML file a record folder of its own (terraform: tmp_folder_id: YAML_ID), run "
        "its discovery ("},
       's',
       'o',
       "run its discovery (",
       ")",
       [&] { dir.write("b/dy.yaml", fileOf("B", false, false)); }},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"b", kSwitch, "", 0, {}, 's', 's'},
      {"b", kSwitch, "--revert", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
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
