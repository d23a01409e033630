// A backup of file a's records taken during a first trial of A's migration that was then fully
// reverted, and a later migration of B, A's peer, whose peering step removes the routes toward
// the peering on both sides: the backup is an earlier trial's, never this trial's step. Typed
// again, run as a second trial (switch and its revert) or along the README's road (switch,
// peering step, both reverts), a's runs leave the routes as B's migration left them, name the
// backup stale with its rm and leave b's records as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/peering_roads/peering_roads.h"

namespace orvik::earlier_trial_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

using test::kPeering;
using test::kSwitch;
using test::PeeringRoads;

struct Chain {
  const char* name;
  bool ownFolders;  // each file its own output folder, else one output folder, a folder per file
  bool tmpBak;      // the backup is tmp copied to tmp.bak, else the account folder to <id>.bak
  bool bCleanedUp;  // B's migration ends with its clean-up
};

class Trials : public PeeringRoads {};

class AnEarlierTrial : public Trials, public testing::WithParamInterface<Chain> {};

TEST_P(AnEarlierTrial, IsNotThisTrialsStep) {
  const Chain c = GetParam();
  const auto folders = twoFiles(c.ownFolders);
  const std::string aAccount = folders.first, bFolder = folders.second;
  if (HasFatalFailure()) return;

  // A's first trial, with a backup taken after its peering step, fully reverted.
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(run("a", kPeering).status, 0);
  ASSERT_EQ(towardPeering(), Json::object());
  const std::string backup = c.tmpBak ? aAccount + "/tmp.bak" : aAccount + ".bak";
  ASSERT_EQ(std::system(("cp -a " + (c.tmpBak ? aAccount + "/tmp" : aAccount) + " " + backup)
                            .c_str()),
            0);
  std::string copy;
  for (const auto& [path, bytes] : files(backup))
    if (fs::path(path).filename() == "peer-route-revert.json") copy = path;
  ASSERT_FALSE(copy.empty());
  const test::ToolResult peeringBack = run("a", kPeering, "--revert");
  ASSERT_EQ(peeringBack.status, 0) << peeringBack.err;
  // Its every route stands again: the copy is named stale with its rm (left here, as an
  // operator who keeps backups does).
  EXPECT_NE(peeringBack.err.find("(remove it: rm " + copy + ")"), std::string::npos)
      << peeringBack.err;
  ASSERT_EQ(run("a", kSwitch, "--revert").status, 0);
  ASSERT_EQ(test::routingSnapshot(*ec2, trial), start);

  // B's migration: its peering step removes the routes toward the peering on both sides.
  ASSERT_EQ(run("b", kSwitch).status, 0);
  ASSERT_EQ(run("b", kPeering).status, 0);
  if (c.bCleanedUp) ASSERT_EQ(run("b", "orvik.cleanup").status, 0);
  ASSERT_EQ(towardPeering(), Json::object());
  const Json end = test::routingSnapshot(*ec2, trial);
  const std::map<std::string, std::string> bRecords = files(bFolder);

  // What a's runs never say of it: no way that puts B's step back.
  const std::vector<std::string> never = {"Bring it here", "use it (", "kept in",
                                          "Please revert first", "create-route", "**Error**"};
  const auto clear = [&](const test::ToolResult& r, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& word : never) EXPECT_EQ(r.err.find(word), std::string::npos) << word << "\n" << r.err;
  };
  const auto asBLeftThem = [&] {
    EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
    EXPECT_EQ(files(bFolder), bRecords);
  };

  // A's switch revert typed again: it names the backup's record stale with its rm (with no
  // switch record in use, B's step is what tells).
  const test::ToolResult again = run("a", kSwitch, "--revert");
  clear(again, "a's switch revert typed again");
  EXPECT_NE(again.err.find(copy + ", a copy of this YAML file's peering-route record, holds no "
                                  "route to put back but those another migration's step removed"),
            std::string::npos)
      << again.err;
  asBLeftThem();
  // A's second trial: its switch and its revert.
  ASSERT_EQ(run("a", kSwitch).status, 0);
  clear(run("a", kSwitch, "--revert"), "a's second switch reverted");
  asBLeftThem();
  // A's third, the README's road: switch, peering step, the peering revert, the switch revert.
  ASSERT_EQ(run("a", kSwitch).status, 0);
  clear(run("a", kPeering), "a's peering step");
  clear(run("a", kPeering, "--revert"), "a's peering revert");
  clear(run("a", kSwitch, "--revert"), "a's switch revert");
  asBLeftThem();
  // The rm it printed, run as printed: the copy goes, and a's revert still ends 0.
  EXPECT_EQ(test::runPrinted(dir, test::printedCommand(again, "step of this trial: a stale copy, "
                                                             "not used (remove it: "))
                .status,
            0);
  EXPECT_FALSE(fs::exists(copy));
  clear(run("a", kSwitch, "--revert"), "a's switch revert once the copy is gone");
  asBLeftThem();
}
INSTANTIATE_TEST_SUITE_P(
    Backups, AnEarlierTrial,
    testing::Values(Chain{"OneFolderAccountCopy", false, false, false},
                    Chain{"OneFolderTmpCopyBCleanedUp", false, true, true},
                    Chain{"OwnFoldersAccountCopyBCleanedUp", true, false, true},
                    Chain{"OwnFoldersTmpCopy", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A's first trial switched and took its peering step on a first machine, and was finished on a
// second one from the state bucket (--s3download): its records stay on the first. Then B's
// migration; then A's second trial on the first machine, its switch and revert, then the
// README's road: the peering-route record left there holds nothing but B's step, and is set
// aside; every run ends 0 with the routes as B's migration left them.
// The peering-route revert typed first on the first machine sets its record aside in the same
// way (`peeringFirst`).
class LeftOnAFirstMachine : public Trials, public testing::WithParamInterface<bool> {};

TEST_P(LeftOnAFirstMachine, IsSetAsideAsAnEarlierTrials) {
  const bool peeringFirst = GetParam();
  stateBucket();
  ownOutputFolders();
  if (HasFatalFailure()) return;
  const std::string out = dir.file("out-a"), aside = dir.file("machine1");
  const std::string aTmp = out + "/" + trial.account + "/tmp";
  ASSERT_EQ(run("a", kSwitch, "--s3backup").status, 0);
  ASSERT_EQ(run("a", kPeering, "--s3backup").status, 0);
  ASSERT_EQ(std::system(("mv " + out + " " + aside).c_str()), 0);
  for (const std::string& tool : {kPeering, kSwitch}) {
    const test::ToolResult r = run("a", tool, "--revert --s3download --s3backup");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(test::routingSnapshot(*ec2, trial), start);
  ASSERT_EQ(std::system(("rm -rf " + out + " && mv " + aside + " " + out).c_str()), 0);
  ASSERT_TRUE(fs::exists(aTmp + "/peer-route-revert.json"));

  ASSERT_EQ(run("b", kSwitch).status, 0);
  ASSERT_EQ(run("b", kPeering).status, 0);
  const Json end = test::routingSnapshot(*ec2, trial);
  const std::string bFolder = dir.file("out-b/" + trial.account);
  const std::map<std::string, std::string> bRecords = files(bFolder);

  const auto clear = [&](const test::ToolResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* word : {"Bring it here", "use it (", "kept in", "Please revert first",
                             "create-route", "**Error**"})
      EXPECT_EQ(r.err.find(word), std::string::npos) << word << "\n" << r.err;
  };
  // The switch record left here comes first, as the forward says; its revert, run as printed,
  // leaves A as found and sets the peering-route record beside it aside.
  test::ToolResult first;
  if (peeringFirst) {
    first = run("a", kPeering, "--revert");
  } else {
    const test::ToolResult refused = run("a", kSwitch);
    EXPECT_EQ(refused.status, 40) << refused.err;
    first = test::runPrinted(dir, test::printedCommand(refused, "Please revert first ("));
  }
  clear(first);
  EXPECT_NE(
      first.err.find(aTmp + "/peer-route-revert.json (this YAML file's peering-route "
                            "record) holds no route to put back but those another migration's "
                            "step removed"),
      std::string::npos)
      << first.err;
  EXPECT_FALSE(fs::exists(aTmp + "/peer-route-revert.json"));
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
  if (peeringFirst) {
    const test::ToolResult refused = run("a", kSwitch);
    EXPECT_EQ(refused.status, 40) << refused.err;
    clear(test::runPrinted(dir, test::printedCommand(refused, "Please revert first (")));
  }
  clear(run("a", kSwitch));
  clear(run("a", kSwitch, "--revert"));
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
  clear(run("a", kSwitch));
  clear(run("a", kPeering));
  clear(run("a", kPeering, "--revert"));
  clear(run("a", kSwitch, "--revert"));
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), end);
  EXPECT_EQ(files(bFolder), bRecords);
}

INSTANTIATE_TEST_SUITE_P(FinishedOnASecondMachine, LeftOnAFirstMachine, testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "PeeringRevertFirst" : "SwitchFirst");
                         });

// A trial fully reverted with a copy of the account folder beside it taken after its peering
// step: the peering-route revert, which puts every route back, names the copy stale with its
// rm; run as printed, it goes, and the switch's revert then ends the road at the start.
TEST_F(Trials, ACopyOfAFinishedStepIsNamedStale) {
  dir.write("a/dy.yaml", fileOf("A", true, true));
  ASSERT_EQ(run("a", "orvik.survey_run").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json begin = test::routingSnapshot(*ec2, trial);
  ASSERT_EQ(run("a", kSwitch).status, 0);
  ASSERT_EQ(run("a", kPeering).status, 0);
  const std::string copy = account() + ".bak";
  ASSERT_EQ(std::system(("cp -a " + account() + " " + copy).c_str()), 0);
  const test::ToolResult back = run("a", kPeering, "--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  const std::string rm = test::printedCommand(back, "(remove it: ");
  EXPECT_EQ(rm, "rm " + copy + "/tmp/peer-route-revert.json");
  EXPECT_EQ(test::runPrinted(dir, rm).status, 0);
  EXPECT_FALSE(fs::exists(copy + "/tmp/peer-route-revert.json"));
  const test::ToolResult done = run("a", kSwitch, "--revert");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), begin);
}

}  // namespace
}  // namespace orvik::earlier_trial_moto_test
