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

  void unsearchedRecordRoad(const std::string& hide, const std::string& lead);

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

// Files sharing tmp/ (tmp_folder_id null): a switched VPC A, its record tmp/revert.json (as this
// version writes it, and as an earlier one did). b (VPC B) neither deletes it with its clean-up,
// nor takes it as its own for a revert, nor writes over it with a forward, nor removes the import
// script a's switch wrote. b's forward names the way to a
// record folder of its own; taken as printed, b switches and reverts VPC B there, and a's revert
// then restores VPC A.
TEST_F(EachNetwork, ASharedFolderKeepsEachFilesRecord) {
  prepare("A", "B", true, "a");
  if (HasFatalFailure()) return;
  const std::string script = account() + "/terraform-import-associations.sh";
  const std::string record = account() + "/tmp/revert.json";
  std::string written, recorded;
  auto kept = [&] { EXPECT_EQ(testsupport::readFile(script), written); };
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o', "", "",
       [&] {
         written = testsupport::readFile(script);
         // As an earlier version wrote it, without its writer: the VPCs it names tell.
         recorded = testsupport::readFile(record);
         Json earlier = Json::parse(recorded);
         earlier.erase("yaml_file");
         dir.write("out/" + trial.account + "/tmp/revert.json", earlier.dump(2));
       }},
      {"b", kSwitch, "--revert", 0,
       {"@acc/tmp/revert.json names only @A, which this YAML file does not name"}, 's', 'o', "",
       "",
       [&] {
         kept();
         dir.write("out/" + trial.account + "/tmp/revert.json", recorded);
       }},
      {"b", "orvik.cleanup", "", 0, {"@acc/tmp/revert.json is kept: it is the record of @a"}, 's',
       'o', "", "", kept},
      {"b",
       kSwitch,
       "--revert",
       0,
       {"@acc/tmp/revert.json is the record of @a, whose switch wrote it: left as it is; nothing "
        "to revert"},
       's',
       'o',
       "",
       "",
       kept},
      {"b",
       kSwitch,
       "",
       40,
       {"**Error** @B not switched (account ", "@acc/tmp/revert.json is the record of @a",
        "(terraform: tmp_folder_id: YAML_ID)"},
       's',
       'o',
       "and discover into it (",
       ")",
       [&] {
         kept();
         dir.write("b/dy.yaml", fileOf("B", false, false));  // the setting the words name
         // VPC B's new tables, for b's switch in a folder of its own; B's start has them.
         Json discovered = Json::parse(testsupport::readFile(account() + "/tmp/discovery.json"));
         for (auto& [key, section] : discovered.items())
           if (section.is_object()) section.erase(trial.vpcA);
         test::applyReplacementTables(*ec2, discovered);
         start["route_tables"][trial.vpcB] =
             test::routingSnapshot(*ec2, trial)["route_tables"][trial.vpcB];
       }},
      {"", "bash", "", 0, {}, 's', 'o', "", "", kept},
      {"b", kSwitch, "", 0, {}, 's', 's', "", "", kept},
      {"b", kSwitch, "--revert", 0, {}, 's', 'o', "", "", kept},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
  });
}

// Files sharing tmp/, a naming VPC A and b naming both: a's switch names a in its record. b's
// forward, revert and clean-up leave VPC A, a's record and a's file as a's switch left them
// (each naming a as the record's writer), b's revert prints a's revert, which run as printed
// restores VPC A, and b's revert then has nothing to revert.
TEST_F(EachNetwork, ASharedFolderRecordIsUsedOnlyByTheFileThatWroteIt) {
  prepare("A", "AB", true, "a");
  if (HasFatalFailure()) return;
  const std::string record = account() + "/tmp/revert.json";
  // What a's switch left: the routing of both VPCs, its record and VPC A's file.
  auto aState = [&] {
    return Json{{"routing", test::routingSnapshot(*ec2, trial)},
                {"record", fs::exists(record) ? testsupport::readFile(record) : ""},
                {"tf", testsupport::readFile(vpcFile(trial.vpcA))}};
  };
  Json switchedState;
  auto untouched = [&] { EXPECT_EQ(aState(), switchedState); };
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o', "", "",
       [&] {
         switchedState = aState();
         EXPECT_EQ(Json::parse(testsupport::readFile(record))["yaml_file"],
                   fs::canonical(dir.file("a/dy.yaml")).string());
       }},
      {"b",
       kSwitch,
       "",
       40,
       {"**Error** @A left as it is (account ", "it is the record of @a, which names it too",
        "**Error** @B not switched (account "},
       's',
       'o',
       "",
       "",
       untouched},
      {"b",
       kSwitch,
       "--revert",
       40,
       {"**Error** @A left as it is (account "},
       's',
       'o',
       "Revert it with that file (",
       ")",
       untouched},
      {"b",
       "orvik.cleanup",
       "",
       40,
       {"@A left as it is", "@acc/tmp/revert.json is kept: it is the record of @a"},
       's',
       'o',
       "",
       "",
       untouched},
      {"", "bash", "", 0, {}, 'o', 'o', "", "", [&] { EXPECT_FALSE(fs::exists(record)); }},
      {"b", kSwitch, "--revert", 0, {"nothing to revert"}, 'o', 'o'},
  });
}

// a's record moved where no revert searches for it (by `hide`): the revert finds no record while
// VPC A is switched, and says so (40) with the command that brings the record where the search
// finds it (printed after `lead`); run as printed, with the ways the next runs print, the revert
// restores VPC A.
void EachNetwork::unsearchedRecordRoad(const std::string& hide, const std::string& lead) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a",
       kSwitch,
       "--revert",
       40,
       {"**Error** @A switched (account ", "are not searched"},
       's',
       'o',
       lead,
       ")"},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 40, {"**Error** @A left as it is"}, 's', 'o', "use it (", ")"},
      {"", "bash", "", 0, {}, 's', 'o'},
      {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
      {"a", kSwitch, "--revert", 0, {"nothing to revert"}, 'o', 'o'},
  },
       expand(hide));
}

TEST_F(EachNetwork, ARecordInTerraformsFolderIsPointedAt) {
  unsearchedRecordRoad("mkdir -p @acc/.terraform && mv @acc/tmp/tmp-tmp_* @acc/.terraform/x",
                       "move its folder out of @acc/.terraform (");
}

TEST_F(EachNetwork, ARecordBehindALinkIsPointedAt) {
  const std::string outside = dir.file("outside");
  unsearchedRecordRoad("mv @acc/tmp/tmp-tmp_* " + outside + " && ln -s " + outside + " @acc/kept",
                       "put that folder in its place (");
}

// Another file's record that cannot be read holds back only what a run would still change: a
// revert whose own record names every VPC of its file restores them and ends 0.
TEST_F(EachNetwork, AnUnreadableRecordElsewhereNeverFailsARevertThatRestoredAll) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o', "", "",
       [&] { dir.write("out/" + trial.account + "/old/revert.json", "{\"vpcid-tf-size\": "); }},
      {"a",
       kSwitch,
       "--revert",
       0,
       {"**Alert** @acc/old/revert.json cannot be read ("},
       'o',
       'o'},
  });
}

}  // namespace
}  // namespace orvik::each_network_moto_test
