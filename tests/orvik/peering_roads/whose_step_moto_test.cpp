// Whose step a gone route toward the peering of A and B is, where a peering-route record of file a
// lies with no switch record of its own trial beside it: kept by the switch revert run first and
// caught in a backup, left on a second machine, orphaned by a printed rm, or beside a switch
// record that reads reverted. Another migration's record, or the far VPC standing switched by
// that migration, says the routes are B's: a's runs end 0 and leave them as B's migration left
// them. Where no other migration claims them, a's own routes come back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/peering_roads/peering_roads.h"

namespace orvik::whose_step_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

using test::kPeering;
using test::kSwitch;
using test::PeeringRoads;

// What a's runs never say once B's migration removed the routes: no way that puts them back.
const std::vector<std::string> kNever = {"Bring it here",       "use it (",     "kept in",
                                         "Please revert first", "create-route", "**Error**"};

class WhoseStep : public PeeringRoads {
 protected:
  void clear(const test::ToolResult& r, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& word : kNever)
      EXPECT_EQ(r.err.find(word), std::string::npos) << word << "\n" << r.err;
  }
  // B's migration: its switch and peering step remove the routes toward the peering on both
  // sides. The end state, and b's records, are kept to compare with.
  void migrateB(const std::string& bFolder) {
    ASSERT_EQ(run("b", kSwitch).status, 0);
    ASSERT_EQ(run("b", kPeering).status, 0);
    ASSERT_EQ(towardPeering(), Json::object());
    end = test::routingSnapshot(*ec2, trial);
    bRecords = files(bFolder);
    bAt = bFolder;
  }
  void asBLeftThem() {
    EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
    EXPECT_EQ(files(bAt), bRecords);
  }
  // a's second trial (its switch and revert) and its third on the README's road.
  void laterTrials() {
    ASSERT_EQ(run("a", kSwitch).status, 0);
    clear(run("a", kSwitch, "--revert"), "a's second switch reverted");
    asBLeftThem();
    ASSERT_EQ(run("a", kSwitch).status, 0);
    clear(run("a", kPeering), "a's peering step");
    clear(run("a", kPeering, "--revert"), "a's peering revert");
    clear(run("a", kSwitch, "--revert"), "a's switch revert");
    asBLeftThem();
  }
  // a's first trial (switch, peering step), `copy` run then, fully reverted; B's migration.
  void copiedFirstTrialThenB(const std::function<std::string()>& copy) {
    prepare("A", "B", false, "ab");
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("a", kSwitch).status, 0);
    ASSERT_EQ(run("a", kPeering).status, 0);
    ASSERT_EQ(std::system(copy().c_str()), 0);
    ASSERT_EQ(run("a", kPeering, "--revert").status, 0);
    ASSERT_EQ(run("a", kSwitch, "--revert").status, 0);
    ASSERT_EQ(test::routingSnapshot(*ec2, trial), start);
    migrateB(fs::path(recordOf("b")).parent_path().string());
  }
  Json end;
  std::map<std::string, std::string> bRecords;
  std::string bAt;
};

struct Kept {
  const char* name;
  bool ownFolders;  // each file its own output folder (no run of a sees b's records)
  bool tmpBak;      // the backup is tmp copied to tmp.bak, else the account folder to <id>.bak
};

class AKeptRecord : public WhoseStep, public testing::WithParamInterface<Kept> {};

// A's first trial in the README's other order: the switch revert first keeps the routes in a's
// peering-route record and ends its switch record; a backup is taken then; the peering-route
// revert puts everything back. B's migration follows. The backup's record, with no switch record
// beside it, is no step of a's once B's record or B standing switched says whose the routes are.
TEST_P(AKeptRecord, IsNotAheadOfAnotherMigrations) {
  const Kept k = GetParam();
  const auto folders = twoFiles(k.ownFolders);
  const std::string aAccount = folders.first, bFolder = folders.second;
  if (HasFatalFailure()) return;
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(run("a", kPeering).status, 0);
  const test::ToolResult kept = run("a", kSwitch, "--revert");
  ASSERT_EQ(kept.status, 40) << kept.err;
  ASSERT_NE(kept.err.find("They are kept in "), std::string::npos) << kept.err;
  const std::string backup = k.tmpBak ? aAccount + "/tmp.bak" : aAccount + ".bak";
  ASSERT_EQ(
      std::system(("cp -a " + (k.tmpBak ? aAccount + "/tmp" : aAccount) + " " + backup).c_str()),
      0);
  const test::ToolResult back = run("a", kPeering, "--revert");
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(test::routingSnapshot(*ec2, trial), start);

  migrateB(bFolder);
  if (HasFatalFailure()) return;
  clear(run("a", kSwitch, "--revert"), "a's switch revert typed again");
  asBLeftThem();
  clear(run("a", kPeering, "--revert"), "a's peering revert typed again");
  asBLeftThem();
  laterTrials();
}
INSTANTIATE_TEST_SUITE_P(SwitchRevertFirst, AKeptRecord,
                         testing::Values(Kept{"OneFolderAccountCopy", false, false},
                                         Kept{"OneFolderTmpCopy", false, true},
                                         Kept{"OwnFoldersAccountCopy", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same with no backup: a's first trial switched and took its peering step on a first machine
// (--s3backup); a second machine ran the switch revert first from the state bucket, keeping the
// routes in its own folder; the first machine's peering-route revert, beside a switch record that
// now reads reverted, puts every route back. B's migration; then a's second trial on the second
// machine, whose kept record has no switch record beside it.
TEST_F(WhoseStep, ASecondMachinesKeptRecordIsNotAheadOfAnotherMigrations) {
  stateBucket();
  ownOutputFolders();
  if (HasFatalFailure()) return;
  const std::string out = dir.file("out-a"), first = dir.file("machine1"),
                    second = dir.file("machine2");
  ASSERT_EQ(run("a", kSwitch, "--s3backup").status, 0);
  ASSERT_EQ(run("a", kPeering, "--s3backup").status, 0);
  ASSERT_EQ(std::system(("mv " + out + " " + first).c_str()), 0);
  const test::ToolResult kept = run("a", kSwitch, "--revert --s3download --s3backup");
  ASSERT_EQ(kept.status, 40) << kept.err;
  ASSERT_EQ(std::system(("mv " + out + " " + second + " && mv " + first + " " + out).c_str()), 0);
  // The first machine's record is of this trial, beside the switch the second machine reverted.
  const test::ToolResult back =
      test::runPrinted(dir, test::printedCommand(kept, "its revert puts them back ("));
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(test::routingSnapshot(*ec2, trial), start);

  migrateB(dir.file("out-b/" + trial.account));
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::system(("mv " + out + " " + first + " && mv " + second + " " + out).c_str()), 0);
  const test::ToolResult forward = run("a", kSwitch, "--s3backup");
  if (forward.status != 0) {
    // The record kept there comes first, as the forward says: its revert, run as printed.
    EXPECT_EQ(forward.status, 40) << forward.err;
    clear(test::runPrinted(dir, test::printedCommand(forward, "Please revert first (")),
          "the revert the forward printed");
    asBLeftThem();
    ASSERT_EQ(run("a", kSwitch, "--s3backup").status, 0);
  }
  clear(run("a", kSwitch, "--revert --s3backup"), "a's second switch reverted");
  asBLeftThem();
  clear(run("a", kPeering, "--revert --s3backup"), "a's peering revert typed again");
  asBLeftThem();
}

// A backup taken after the first trial's peering step, the trial fully reverted, B's migration:
// a's second switch names the backup's switch record stale; its rm, run as printed, leaves no
// peering-route record of that trial to read as this trial's step.
TEST_F(WhoseStep, ThePrintedRmOfAnEarlierSwitchRecordLeavesNoHalf) {
  copiedFirstTrialThenB([&] { return "cp -a " + account() + " " + account() + ".bak"; });
  if (HasFatalFailure()) return;

  const test::ToolResult second = run("a", kSwitch);
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string rm = test::printedCommand(second, "a stale copy, not used (remove it: ");
  ASSERT_FALSE(rm.empty()) << second.err;
  // Both files of the copy's folder go in the one step.
  const std::string folder = fs::path(rm.substr(rm.rfind(' ') + 1)).parent_path().string();
  EXPECT_EQ(test::runPrinted(dir, rm).status, 0);
  EXPECT_FALSE(fs::exists(folder + "/revert.json")) << rm;
  EXPECT_FALSE(fs::exists(folder + "/peer-route-revert.json")) << rm;
  clear(run("a", kSwitch, "--revert"), "a's second switch reverted");
  asBLeftThem();
  laterTrials();
}

// This trial's own step, with no other migration: the switch revert run first keeps the routes,
// then the account folder is put back from a backup taken after the peering step (its switch
// record now reads reverted). The switch revert typed again names the record's routes (40); the
// peering-route revert the ERROR named puts every route back.
TEST_F(WhoseStep, ThisTrialsOwnRoutesComeBackBesideARevertedSwitch) {
  prepare("A", "B", false, "ab");
  if (HasFatalFailure()) return;
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(run("a", kPeering).status, 0);
  ASSERT_EQ(std::system(("cp -a " + account() + " " + dir.file("copy")).c_str()), 0);
  const test::ToolResult kept = run("a", kSwitch, "--revert");
  ASSERT_EQ(kept.status, 40) << kept.err;
  ASSERT_EQ(
      std::system(
          ("rm -rf " + account() + " && cp -a " + dir.file("copy") + " " + account()).c_str()),
      0);
  // The switch revert typed again first: it leaves A as found, and names the routes the record
  // here still holds, with its revert.
  const test::ToolResult typed = run("a", kSwitch, "--revert");
  EXPECT_EQ(typed.status, 40) << typed.err;
  EXPECT_NE(typed.err.find("this YAML file's peering-route record, holds are gone from their "
                           "tables: "),
            std::string::npos)
      << typed.err;
  EXPECT_EQ(test::printedCommand(typed, "its revert puts them back ("),
            test::printedCommand(kept, "its revert puts them back ("));
  const test::ToolResult back =
      test::runPrinted(dir, test::printedCommand(kept, "its revert puts them back ("));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("set aside"), std::string::npos) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
  const test::ToolResult again = run("a", kSwitch, "--revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}

// The first trial's copy of a's record folder, taken after its peering step, put back over the
// second trial's folder after B's migration: the copy's switch record reads as standing (the
// second trial switched the same tables), so its peering-route record reads as this trial's;
// b's record, which holds the routes, still comes first: the peering-route revert leaves them
// as B's migration left them, and the switch revert ends the road.
TEST_F(WhoseStep, AnEarlierTrialsFolderPutBackIsNotAheadOfAnotherMigrations) {
  std::string aFolder;
  copiedFirstTrialThenB([&] {
    aFolder = fs::path(recordOf("a")).parent_path().string();
    return "cp -a " + aFolder + " " + dir.file("trial1");
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(std::system(
                ("rm -rf " + aFolder + " && cp -a " + dir.file("trial1") + " " + aFolder).c_str()),
            0);
  clear(run("a", kPeering, "--revert"), "a's peering revert with the first trial's folder");
  EXPECT_EQ(towardPeering(), Json::object());
  EXPECT_EQ(files(bAt), bRecords);
  clear(run("a", kSwitch, "--revert"), "a's switch revert");
  asBLeftThem();
}

// The switch revert run first keeps this trial's routes in the record here and ends its switch
// record; a new switch typed then would write its record beside that one, which would then read
// as the new trial's step: it is refused with the peering-route revert first, which, run as
// printed, puts every route back; the switch then goes on.
TEST_F(WhoseStep, ANewSwitchWaitsForTheRoutesThisFileKept) {
  prepare("A", "B", false, "ab");
  if (HasFatalFailure()) return;
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(run("a", kPeering).status, 0);
  ASSERT_EQ(run("a", kSwitch, "--revert").status, 40);
  // A dry run says the same as an Alert, and changes nothing.
  const std::string record =
      fs::path(recordOf("a")).parent_path().string() + "/peer-route-revert.json";
  const std::string bytes = testsupport::readFile(record);
  const test::ToolResult dry = run("a", kSwitch, "--dry_run");
  EXPECT_NE(dry.err.find("**Alert** " + record +
                         ", this YAML file's peering-route record, holds routes toward peerings "
                         "that are gone"),
            std::string::npos)
      << dry.err;
  EXPECT_FALSE(switched(trial.vpcA));
  EXPECT_EQ(testsupport::readFile(record), bytes);
  const test::ToolResult refused = run("a", kSwitch);
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_FALSE(switched(trial.vpcA));
  const test::ToolResult back =
      test::runPrinted(dir, test::printedCommand(refused, "Please revert first ("));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
  EXPECT_EQ(run("a", kSwitch).status, 0);
  EXPECT_EQ(run("a", kSwitch, "--revert").status, 0);
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}

}  // namespace
}  // namespace orvik::whose_step_moto_test
