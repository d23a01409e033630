// Each network on its own, on the trial: file a names VPC A, file b names VPC A and VPC B (records
// kept per file, or shared in tmp/ where a row says so). A record outside the run's folder holds
// back only the VPCs it would still switch back, as the cloud tells (their subnets on the
// replacement tables): the run leaves those (ERROR, 40) and goes on with the others; a copy whose
// undo would change nothing is named with the command that removes it and never stops a run.
// Each row is a road of runs; every advice a row copies from the output is run as printed, and
// the road ends with both VPCs at their start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "platform/value/json.h"
#include "tests/orvik/record_owner/road.h"

namespace orvik::each_network_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

using test::EachNetwork;
using test::Step;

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
       {"@acc/tmp/revert.json is the record of @a, whose switch wrote it",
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
// refused: it reports, naming the record and the VPC a deleting one would leave, and VPC B, never
// switched, which it reports nothing of.
TEST_F(EachNetwork, AReportOnlyCleanUpReports) {
  prepare("A", "AB", false, "b", true);
  if (HasFatalFailure()) return;
  road({
      {"a", kSwitch, "", 0, {}, 's', 'o'},
      {"b",
       "orvik.cleanup",
       "",
       0,
       {"**Alert** @A would be left as it is", "it is the record of @a",
        "**Alert** @B is not switched: its subnets sit on its original route tables "},
       's',
       'o',
       "",
       "",
       [] {},
       "",
       {"- Process us-east-1/@B"}},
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
// version writes it, and as an earlier one did). b (VPC B, never switched: its clean-up deletes
// nothing of it, an ERROR) neither deletes that record with its clean-up,
// nor takes it as its own for a revert, nor writes over it with a forward, nor removes the import
// script a's switch wrote; a's revert then restores VPC A.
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
      {"b", "orvik.cleanup", "", 40,
       {"@acc/tmp/revert.json is kept: it is the record of @a", "**Error** @B is not switched"},
       's', 'o', "", "", kept},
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
       {"**Error** @B not switched (account ", "@acc/tmp/revert.json is the record of @a"},
       's',
       'o',
       "",
       "",
       kept},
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

// Files sharing tmp/, a naming both VPCs and b naming VPC B: a's switch record as an earlier
// version wrote it (no writer) names VPC A beside VPC B, so only a file that names both uses it.
// b's forward, clean-up and revert each leave the account as it is (40), naming the record and
// VPC A; the revert's way, b naming VPC A too and its command run as printed, restores both.
TEST_F(EachNetwork, AnEarlierSharedRecordIsUsedOnlyByAFileThatNamesAllItsVpcs) {
  prepare("AB", "B", true, "ab");
  if (HasFatalFailure()) return;
  const std::string record = account() + "/tmp/revert.json";
  std::string kept;
  auto untouched = [&] { EXPECT_EQ(testsupport::readFile(record), kept); };
  const std::string names = "**Error** @acc/tmp/revert.json names @A, which ";
  const std::string beside =
      " does not name, beside @B, which it names, and no YAML file as its writer (an earlier "
      "version wrote it): such a record is used only by a YAML file that names every network it "
      "names, so this run neither uses nor writes over it; account ";
  road({
      {"a",
       kSwitch,
       "",
       0,
       {},
       's',
       's',
       "",
       "",
       [&] {
         Json earlier = Json::parse(testsupport::readFile(record));
         earlier.erase("yaml_file");
         kept = earlier.dump(2);
         dir.write("out/" + trial.account + "/tmp/revert.json", kept);
       }},
      {"b",
       kSwitch,
       "",
       40,
       {names, beside, "Give this YAML file a record folder of its own"},
       's',
       's',
       "",
       "",
       untouched},
      {"b", "orvik.cleanup", "", 40, {names, beside}, 's', 's', "", "", untouched},
      {"b",
       kSwitch,
       "--revert",
       40,
       {names, beside},
       's',
       's',
       "or this one once it names @A too (",
       ")",
       untouched},
      {"b",
       "do",
       "",
       0,
       {},
       's',
       's',
       "",
       "",
       [&] { dir.write("b/dy.yaml", fileOf("AB", true, false)); }},
      {"", "bash", "", 0, {}, 'o', 'o'},
      {"b", kSwitch, "--revert", 0, {"nothing to revert"}, 'o', 'o'},
  });
}

// a's record moved where no revert searches for it (by `hide`): the revert finds no record while
// VPC A is switched, and says so (40) with the command that brings the record where the search
// finds it (printed after `lead`); run as printed, with the ways the next runs print, the revert
// restores VPC A.
class UnsearchedRecord : public EachNetwork {
 protected:
  void roadOf(const std::string& hide, const std::string& lead);
};

void UnsearchedRecord::roadOf(const std::string& hide, const std::string& lead) {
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

TEST_F(UnsearchedRecord, InTerraformsFolderIsPointedAt) {
  roadOf("mkdir -p @acc/.terraform && mv @acc/tmp/tmp-tmp_* @acc/.terraform/x",
         "move its folder out of @acc/.terraform (");
}

TEST_F(UnsearchedRecord, BehindALinkIsPointedAt) {
  const std::string outside = dir.file("outside");
  roadOf("mv @acc/tmp/tmp-tmp_* " + outside + " && ln -s " + outside + " @acc/kept",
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

// a switches VPC A, its record kept, a reverts; b switches VPC A and VPC B; a's old record is put
// back in a's folder, its file's time as the copy gives it (older: cp -a, tar; newer: cp -r, git
// checkout; or that of b's record). b's record says it is the later: b's revert first restores
// both VPCs, and a's old record then undoes nothing and ends; a's revert first finds its switch
// standing (its subnets on the tables it names, by b's switch's associations) and b's record, the
// later, holding the same switch: it changes nothing and sets its record aside, and b's revert
// restores both.
struct PutBack {
  const char* name;
  const char* time;  // "older", "newer", "same"
  bool liveFirst;
};
void PrintTo(const PutBack& p, std::ostream* os) { *os << p.name; }

class PutBackRoad : public EachNetwork {
 protected:
  std::string recordA, kept;
  fs::file_time_type keptTime;
  std::vector<Step> upToThePutBack(const std::string& time) {
    return {
        {"a",
         kSwitch,
         "",
         0,
         {},
         's',
         'o',
         "",
         "",
         [&] {
           recordA = recordOf("a");
           kept = testsupport::readFile(recordA);
           keptTime = fs::last_write_time(recordA);
         }},
        {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
        {"b",
         kSwitch,
         "",
         0,
         {},
         's',
         's',
         "",
         "",
         [&, time] {
           dir.write(recordA.substr(dir.path().size() + 1), kept);
           const std::string recordB = recordOf("b");
           if (time == "older") fs::last_write_time(recordA, keptTime);
           if (time == "newer")
             fs::last_write_time(recordA, fs::last_write_time(recordB) + std::chrono::hours(1));
           if (time == "same") fs::last_write_time(recordA, fs::last_write_time(recordB));
         }},
    };
  }
};
class OldRecordBack : public PutBackRoad, public ::testing::WithParamInterface<PutBack> {};

TEST_P(OldRecordBack, TheRecordWrittenLaterIsTheLiveOne) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  std::vector<Step> steps = upToThePutBack(GetParam().time);
  const Step live = {"b", kSwitch, "--revert", 0, {}, 'o', 'o', "", "", [] {}, "", {"**Error**"}};
  if (GetParam().liveFirst) {
    steps.push_back(live);
    steps.push_back({"a", kSwitch, "--revert", 0, {}, 'o', 'o', "", "", [] {}, "", {"**Error**"}});
  } else {
    steps.push_back({"a",
                     kSwitch,
                     "--revert",
                     0,
                     {"written later, holds the same switch and is the live record: @A is left "
                      "as it is (account "},
                     's',
                     's',
                     "",
                     "",
                     [] {},
                     "",
                     {"**Error**"}});
    steps.push_back(live);
  }
  road(steps);
}

INSTANTIATE_TEST_SUITE_P(Times, OldRecordBack,
                         ::testing::Values(PutBack{"OlderLiveFirst", "older", true},
                                           PutBack{"OlderOldFirst", "older", false},
                                           PutBack{"NewerLiveFirst", "newer", true},
                                           PutBack{"NewerOldFirst", "newer", false},
                                           PutBack{"SameLiveFirst", "same", true},
                                           PutBack{"SameOldFirst", "same", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same with records of an earlier version, neither saying when it was written: b's revert
// restores VPC B and leaves VPC A, both records kept, and prints the move that sets a's aside;
// run as printed, b's revert restores VPC A.
TEST_F(PutBackRoad, TwoRecordsOfAnEarlierVersionAreUntold) {
  prepare("A", "AB", false);
  if (HasFatalFailure()) return;
  std::vector<Step> steps = upToThePutBack("older");
  steps.push_back({"", "do", "", 0, {}, 's', 's', "", "", [&] {
                     for (const std::string& path : {recordA, recordOf("b")}) {
                       Json record = Json::parse(testsupport::readFile(path));
                       ASSERT_EQ(record.erase("written_ns"), 1u) << path;
                       dir.write(path.substr(dir.path().size() + 1), record.dump(2));
                     }
                   }});
  steps.push_back({"b",
                   kSwitch,
                   "--revert",
                   40,
                   {"**Error** @A left as it is (account ",
                    "which was written later cannot be told (neither says when it was written, "
                    "or both say the same time): nothing of it is changed and both are kept."},
                   's',
                   'o',
                   "Where this one is the live record, set the other aside (",
                   ")"});
  steps.push_back({"", "bash", "", 0, {}, 's', 'o'});
  steps.push_back({"b", kSwitch, "--revert", 0, {}, 'o', 'o', "", "", [] {}, "", {"**Error**"}});
  road(steps);
}

}  // namespace
}  // namespace orvik::each_network_moto_test
