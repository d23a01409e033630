// Two machines share one state bucket: machine 1 keeps the record of its own switch, machine 2
// reverted that switch from the bucket and switched again, removing two TGW static routes. What
// machine 1's runs with the bucket then do: the bucket's newer record is never deleted or written
// over, the cloud tells which copy would still undo something, and the whole state (subnets, TGW
// static routes, the controller, the .tf, the bucket's copy of the record) ends where it began.
// Also: a dry run with --s3download, the maintenance tool's words, the file here mended where the
// bucket's copy comes down, a finished migration's copy ended by the clean-up, the peering-route
// record after the clean-up, and a large object coming down in bounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "orvik/basekit.h"
#include "orvik/recordfolder.h"
#include "platform/aws/client.h"
#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/support/ec2_reply.h"
#include "tests/support/tool_run.h"

namespace orvik::bucket_copies_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

class BucketCopies : public CutoverRunMoto {
 protected:
  void SetUp() override {
    CutoverRunMoto::SetUp();
    s3 = std::make_unique<platform::aws::Client>("s3", "us-east-1",
                                                 platform::aws::defaultCredentials());
  }

  std::string key() const { return "orvik/" + kAccount + "/tmp/revert.json"; }
  // The bucket's copy of the record, "" when there is none.
  std::string bucketRecord() {
    const Json listed = s3->call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", key()}});
    const Json objects = listed.value("Contents", Json::array());
    if (std::none_of(objects.begin(), objects.end(),
                     [&](const Json& o) { return o.value("Key", "") == key(); }))
      return "";  // none, or only a copy set aside beside it
    return s3->call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key()}})["Body"];
  }
  // Everything the runs change, the bucket's copy of the record included.
  Json whole() {
    Json out = state();
    out["bucket record"] = bucketRecord();
    return out;
  }

  // Machine 1's record of its switch kept here while machine 2 reverted from the bucket, had
  // Terraform make the new table anew and switched again: the record here names the old table.
  // `before` is the state before machine 2's switch.
  void replacedTable() {
    buildNetwork();
    writeTf("false");
    std::string text = testsupport::readFile(writeYaml());
    text.replace(text.find("import_resources: false"), 23, "import_resources: true");
    yaml = dir.write("discovery.yaml", withStateBucket(text, *s3));
    const Json names = {
        {"subnetResourceNames", {{vpc, {{subnets[0], "app_one"}, {subnets[1], "app_two"}}}}}};
    dir.write("out/" + kAccount + "/tmp/discovery.json", names.dump());
    ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
    const std::string machine1 = dir.file("machine1");
    fs::copy(accountDir(), machine1, fs::copy_options::recursive);
    fs::remove_all(accountDir());
    ASSERT_EQ(run("--yaml_file " + yaml + " --revert --s3download --s3backup").status, 0);
    ec2->call("DeleteRouteTable", {{"RouteTableId", fresh}});
    fresh = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags",
              {{"Resources", {fresh}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig}}})}});
    before = whole();
    ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
    fs::remove_all(accountDir());
    fs::rename(machine1, accountDir());
  }

  // The two machines' runs up to machine 1's revert with the bucket: machine 1's record of its
  // switch kept aside in `older`, machine 2's in the bucket; `before` and `switched` the
  // states then.
  void twoMachines() {
    buildNetwork();
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "192.168.0.0/16"},
                                            {"TransitGatewayRouteTableId", tgwRt},
                                            {"TransitGatewayAttachmentId", attachment}});
    writeTf("false");
    yaml = dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), *s3));
    before = whole();
    ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
    const std::string machine1 = dir.file("machine1");
    fs::copy(accountDir(), machine1, fs::copy_options::recursive);
    older = testsupport::readFile(revertPath());
    // Machine 2 starts from the bucket alone.
    fs::remove_all(accountDir());
    Result back = run("--yaml_file " + yaml + " --revert --s3download --s3backup");
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(whole(), before);
    Result again = run("--yaml_file " + yaml + " --rm_static_route --s3backup");
    ASSERT_EQ(again.status, 0) << again.err;
    newer = bucketRecord();
    ASSERT_EQ(Json::parse(newer)["static"].begin()->size(), 2u) << newer;
    switched = whole();
    ASSERT_TRUE(switched["static"].empty());
    // Machine 1 again, with its folder as it left it: its record says it was written before
    // machine 2's.
    fs::remove_all(accountDir());
    fs::rename(machine1, accountDir());
    ASSERT_LT(Json::parse(older)["written_ns"].get<std::int64_t>(),
              Json::parse(newer)["written_ns"].get<std::int64_t>());
  }

  // The network with the file naming the state bucket and a deleting clean-up (of `resources`
  // besides the original tables).
  void withCleanUp(const std::string& resources = "[]") {
    buildNetwork();
    writeTf("false");
    std::string text = withStateBucket(testsupport::readFile(writeYaml()), *s3);
    text.insert(text.find("account_info:"), "cleanup:\n  report_only: false\n  resources: " +
                                                resources + "\n  vpc_cidrs: []\n");
    yaml = dir.write("discovery.yaml", text);
  }

  std::unique_ptr<platform::aws::Client> s3;
  std::string yaml, older, newer;
  Json before, switched;
};

// Machine 1's revert with the bucket: both copies hold the same switch, and only the bucket's
// would put back the two TGW routes machine 2 removed, so the copy here is stale beside it. A dry
// run refuses nothing and brings nothing down; the maintenance tool keeps what is here and says
// so in its own words; the revert brings the bucket's copy down in place of the one here, which
// is kept aside, and ends at the start.
TEST_F(BucketCopies, AStaleCopyHereGivesWayToTheLiveOneAndADryRunRefusesNothing) {
  twoMachines();
  if (HasFatalFailure()) return;
  s3->call("PutObject", {{"Bucket", "orvik-state"},
                         {"Key", "orvik/" + kAccount + "/extra.txt"},
                         {"Body", "only in the bucket"}});
  Result dry = run("--yaml_file " + yaml + " --revert --s3download --dry_run");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("**Alert** " + revertPath() +
                         " is kept as it is here: the bucket's "
                         "copy orvik-state/" +
                         key() + " differs from it"),
            std::string::npos)
      << dry.err;
  EXPECT_NE(dry.err.find(": a dry run works from what is here"), std::string::npos) << dry.err;
  EXPECT_EQ(whole(), switched);
  EXPECT_EQ(testsupport::readFile(revertPath()), older);
  EXPECT_FALSE(fs::exists(accountDir() + "/extra.txt"));

  const test::ToolResult planaid = test::runTool(dir, "orvik.planaid", yaml + " --s3download");
  EXPECT_EQ(planaid.status, 0) << planaid.err;
  EXPECT_NE(planaid.err.find("What is here is kept and the rest of the account folder comes "
                             "down; this tool works on it as it is."),
            std::string::npos)
      << planaid.err;
  EXPECT_EQ(planaid.err.find("without --s3download"), std::string::npos) << planaid.err;
  EXPECT_EQ(testsupport::readFile(revertPath()), older);
  EXPECT_TRUE(fs::exists(accountDir() + "/extra.txt"));

  Result back = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find(" (here: " + std::to_string(older.size()) + " bytes of "),
            std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("its undo would change nothing in the cloud now that the bucket's "
                          "copy's would not: that copy is brought down in its place, what was "
                          "here is kept as " +
                          revertPath() + ".stale"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), before);
  EXPECT_EQ(testsupport::readFile(revertPath() + ".stale"), older);
}

// Machine 2 replaced the route table the switch moves subnets to (Terraform made it anew) before
// it switched again: the record here names the old table, so the bucket's copy comes down, and
// the VPC's file here, switched by the record kept aside, is taken out of its switch with that
// record's own entries. The revert then ends at the start, the file as before the first switch.
TEST_F(BucketCopies, TheFileHereIsMendedFromTheCopyKeptAside) {
  replacedTable();
  Result back = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("that copy is brought down in its place, what was here is kept as " +
                          revertPath() + ".stale"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), before);
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
}

// The same met by a forward with the bucket: it mends the file as it sets the copy aside, is
// refused for the record it brought down, and its "revert first", run as printed, ends at the
// start.
TEST_F(BucketCopies, AForwardWithTheBucketMendsTheFileAndItsRevertEndsAtTheStart) {
  replacedTable();
  const Json switched = whole();
  Result fwd = run("--yaml_file " + yaml + " --s3download");
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  Json now = whole();
  now.erase("tf");
  Json then = switched;
  then.erase("tf");
  EXPECT_EQ(now, then);
  Result back = bash(printed(fwd, "Please revert first ("));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(whole(), before);
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
}

// Machine 1 switched with the bucket; machine 2, with no account folder, runs the deleting
// clean-up: the migration is finished, so the bucket's copy of the record goes with it. The
// forward and the revert that later bring the account folder down find no record: no TGW route
// comes back, nothing of the controller changes.
TEST_F(BucketCopies, ADeletingCleanUpOnASecondMachineEndsTheBucketsCopy) {
  withCleanUp();
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup --rm_static_route").status, 0);
  ASSERT_NE(bucketRecord(), "");
  fs::remove_all(accountDir());
  const Result cleanup = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
  EXPECT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_NE(cleanup.err.find("- The bucket's copy orvik-state/" + key() + " names only " + vpc +
                             ", whose migration this run finished"),
            std::string::npos)
      << cleanup.err;
  EXPECT_EQ(bucketRecord(), "");
  Result forward = run("--yaml_file " + yaml + " --s3download");
  EXPECT_EQ(forward.status, 40) << forward.err;
  EXPECT_NE(forward.err.find("Most likely this VPC has been migrated and orvik.cleanup has been "
                             "done"),
            std::string::npos)
      << forward.err;
  const Json cleaned = whole();
  EXPECT_TRUE(cleaned["static"].empty());
  Result back = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("revert.json NOT found for account " + kAccount), std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), cleaned);
}

// A finished migration's record put back where the run reads it (a backup restored in place
// after the deleting clean-up, machine 1's own record once machine 2's clean-up ran, a stale copy
// the bucket kept) would undo nothing: the revert or forward says so, changes nothing (subnets,
// TGW routes, the controller, the .tf) and sets the record aside, ending the bucket's copy of
// those bytes; the same run again finds no record, and still changes nothing.
struct FinishedRow {
  const char* name;
  std::string backup, restore;   // bash, from the working folder ("@acc": the account folder)
  std::string resources = "[]";  // what the clean-up deletes besides the original tables
  std::string args = "--revert";
  bool fromBucket = false;  // the record is put back as the bucket's copy, nothing here
};
void PrintTo(const FinishedRow& row, std::ostream* os) { *os << row.name; }

class FinishedRecord : public BucketCopies, public testing::WithParamInterface<FinishedRow> {};

TEST_P(FinishedRecord, ChangesNothingAndIsSetAside) {
  const FinishedRow& row = GetParam();
  auto words = [&](std::string text) {
    for (auto at = text.find("@acc"); at != std::string::npos; at = text.find("@acc"))
      text.replace(at, 4, "out/" + kAccount);
    return text;
  };
  withCleanUp(row.resources);
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup --rm_static_route").status, 0);
  const std::string record = testsupport::readFile(revertPath());
  ASSERT_EQ(bash(words(row.backup)).status, 0);
  const Result cleanup = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
  ASSERT_EQ(cleanup.status, 0) << cleanup.err;
  ASSERT_EQ(bash(words(row.restore)).status, 0);
  const Json cleaned = whole();
  if (row.fromBucket)
    s3->call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key()}, {"Body", record}});
  ASSERT_EQ(row.fromBucket, !fs::exists(revertPath()));

  Result first = run("--yaml_file " + yaml + " " + row.args);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("**Alert** " + revertPath() + " names " + vpc +
                           ", but undoing it would change nothing there now"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find(revertPath() + " names nothing left to undo: set aside as " +
                           revertPath() + ".stale"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find("**Error**"), std::string::npos) << first.err;
  EXPECT_EQ(whole(), cleaned);
  EXPECT_EQ(testsupport::readFile(revertPath() + ".stale"), record);
  EXPECT_FALSE(fs::exists(revertPath()));

  // Run again, nothing holds it: a revert finds nothing to revert, a forward meets the switched
  // file of a finished migration.
  const bool forward = row.args.find("--revert") == std::string::npos;
  Result again = run("--yaml_file " + yaml + " " + row.args);
  EXPECT_EQ(again.status, forward ? 40 : 0) << again.err;
  EXPECT_NE(again.err.find(forward ? "Most likely this VPC has been migrated and orvik.cleanup "
                                     "has been done"
                                   : "revert.json NOT found for account " + kAccount),
            std::string::npos)
      << again.err;
  EXPECT_EQ(whole(), cleaned);
}

const FinishedRow kFinished[] = {
    {"CpBackupThenRevert", "cp -a @acc/tmp @acc/tmp.bak",
     "rm -rf @acc/tmp && mv @acc/tmp.bak @acc/tmp"},
    {"CpBackupThenForward", "cp -a @acc/tmp @acc/tmp.bak",
     "rm -rf @acc/tmp && mv @acc/tmp.bak @acc/tmp", "[]", "--s3backup"},
    {"TarBackupThenRevert", "tar -C out -cf acc.tar " + kAccount,
     "rm -rf @acc && tar -C out -xf acc.tar"},
    {"CopyOfTheWorkingFolderThenForward", "cp -a out out.copy", "rm -rf out && mv out.copy out",
     "[]", ""},
    {"SecondMachineThenRevert", "cp -a @acc machine1 && rm -rf @acc",
     "rm -rf @acc && mv machine1 @acc"},
    {"SecondMachineWithoutTheAttachmentThenRevert", "cp -a @acc machine1 && rm -rf @acc",
     "rm -rf @acc && mv machine1 @acc", "[TGW_ATTACHMENT]"},
    {"SecondMachineWithoutTheAttachmentThenForward", "cp -a @acc machine1 && rm -rf @acc",
     "rm -rf @acc && mv machine1 @acc", "[TGW_ATTACHMENT]", ""},
    {"StaleBucketCopyThenRevert", "true", "true", "[]", "--revert --s3download", true},
    {"StaleBucketCopyThenForward", "true", "true", "[]", "--s3download", true},
};
INSTANTIATE_TEST_SUITE_P(Rows, FinishedRecord, testing::ValuesIn(kFinished),
                         [](const testing::TestParamInfo<FinishedRow>& info) {
                           return std::string(info.param.name);
                         });

// One reading of the VPC for its record, as the revert meets each state: the VPC's two subnets
// on two original tables, each with its replacement. Every row runs the commands the revert
// prints and the revert after them, and compares the whole state (subnet tables, TGW routes and
// propagations, the controller, the .tf bytes, the records here and in the bucket). Between,
// whoever deleted the table (a killed clean-up, a hand, after a report-only clean-up whose report
// says only what it would delete), the way printed is the clean-up that finishes the migration,
// after setting report_only false where the file's clean-up only reports; the way back is the
// hand's: the subnet put on a table that stands, then the revert.
enum class Reading {
  Switched,
  Finished,
  Reverted,
  BetweenByCleanUp,
  BetweenByHand,
  BetweenByHandReportOnly,
  BetweenByHandBackByHand
};
struct StateRow {
  const char* name;
  Reading reading;
};
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

class SwitchStates : public BucketCopies, public testing::WithParamInterface<StateRow> {
 protected:
  // The second subnet moved onto a second original table, with its own replacement.
  void secondOriginal() {
    orig2 = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    fresh2 = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags",
              {{"Resources", {fresh2}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig2}}})}});
    const Json tables = ec2->call("DescribeRouteTables", {{"RouteTableIds", {orig}}});
    for (const auto& a : tables["RouteTables"][0]["Associations"])
      if (a.value("SubnetId", "") == subnets[1])
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", orig2}});
    ASSERT_EQ(placement()[subnets[1]], orig2);
  }
  std::string orig2, fresh2;
};

TEST_P(SwitchStates, TheRevertActsOnWhatTheCloudShows) {
  withCleanUp();
  secondOriginal();
  if (HasFatalFailure()) return;
  before = whole();
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup --rm_static_route").status, 0);
  const std::string record = testsupport::readFile(revertPath());
  const std::string revert = "--yaml_file " + yaml + " --revert";
  switch (GetParam().reading) {
    case Reading::Switched: {
      Result back = run(revert);
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(whole(), before);
      EXPECT_FALSE(fs::exists(revertPath()));
      break;
    }
    case Reading::Finished: {
      ASSERT_EQ(test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml).status, 0);
      dir.write("out/" + kAccount + "/tmp/revert.json", record);
      const Json cleaned = whole();
      Result back = run(revert);
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_NE(back.err.find("undoing it would change nothing there now"), std::string::npos)
          << back.err;
      EXPECT_EQ(whole(), cleaned);
      EXPECT_EQ(testsupport::readFile(revertPath() + ".stale"), record);
      EXPECT_FALSE(fs::exists(revertPath()));
      break;
    }
    case Reading::Reverted: {
      // A backup of the switched folder put back after the revert: the cloud is at the start, the
      // .tf and the record are not; the revert takes the .tf out of the switch and ends the record.
      ASSERT_EQ(bash("cp -a out/" + kAccount + " acc.bak").status, 0);
      ASSERT_EQ(run(revert).status, 0);
      ASSERT_EQ(bash("rm -rf out/" + kAccount + " && mv acc.bak out/" + kAccount).status, 0);
      ASSERT_NE(testsupport::readFile(tfPath()), tfText);
      Result back = run(revert);
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(whole(), before);
      EXPECT_FALSE(fs::exists(revertPath()));
      break;
    }
    case Reading::BetweenByHand:
    case Reading::BetweenByHandReportOnly:
    case Reading::BetweenByHandBackByHand:
    case Reading::BetweenByCleanUp: {
      const Reading reading = GetParam().reading;
      if (reading == Reading::BetweenByHandReportOnly) {
        // The file's clean-up only reports: its report names what it would delete, and nothing
        // it says is taken for a deletion.
        std::string text = testsupport::readFile(yaml);
        text.replace(text.find("report_only: false"), 18, "report_only: true");
        dir.write("discovery.yaml", text);
        const Result report = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
        ASSERT_EQ(report.status, 0) << report.err;
        const std::string res = testsupport::readFile(accountDir() + "/tmp/" + vpc + ".res");
        EXPECT_NE(res.find("  would delete rt: " + orig2), std::string::npos) << res;
        EXPECT_EQ(res.find("deleted"), std::string::npos) << res;
      }
      if (reading != Reading::BetweenByCleanUp) {
        ec2->call("DeleteRouteTable", {{"RouteTableId", orig2}});
      } else {
        // Killed once its first original table is deleted.
        test::FaultProxy proxy(test::moto().endpoint);
        test::ToolProcess tool;
        proxy.onNth("DeleteRouteTable", 1, test::FaultProxy::At::AfterApplied,
                    [&] { tool.kill(); });
        testsupport::ScopedEnv through;
        through.set("AWS_ENDPOINT_URL_EC2", proxy.url());
        tool.start(dir, dir.path(), "orvik.cleanup", "--yaml_file " + yaml);
        tool.wait();
        ASSERT_TRUE(tool.killed());
        // The clean-up keeps the record until its deletions are done.
        ASSERT_TRUE(fs::exists(revertPath()));
      }
      const Json between = whole();
      Result back = run(revert);
      EXPECT_EQ(back.status, 40) << back.err;
      EXPECT_NE(back.err.find("**Error** " + vpc + " left as it is (account " + kAccount + ")"),
                std::string::npos)
          << back.err;
      EXPECT_EQ(back.err.find("outside the tools"), std::string::npos) << back.err;
      EXPECT_EQ(whole(), between);
      // The record as it was, but for the mark that a revert of the VPC began.
      Json marked = Json::parse(record);
      marked["reverting"][kAccount + "-us-east-1-" + vpc] = true;
      EXPECT_EQ(Json::parse(testsupport::readFile(revertPath())), marked);
      if (reading == Reading::BetweenByHandBackByHand) {
        // Back by hand: the subnet whose table is gone onto one that stands, then the revert.
        EXPECT_NE(back.err.find("to go back instead, put the subnets on route tables that stand "
                                "by hand, then revert again."),
                  std::string::npos)
            << back.err;
        const Json tables = ec2->call("DescribeRouteTables", {{"RouteTableIds", {fresh2}}});
        for (const auto& a : tables["RouteTables"][0]["Associations"])
          ec2->call("ReplaceRouteTableAssociation",
                    {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", orig}});
        Result after = run(revert);
        EXPECT_EQ(after.status, 0) << after.err;
        Json end = whole(), start = before;
        EXPECT_EQ(placement(),
                  (std::map<std::string, std::string>{{subnets[0], orig}, {subnets[1], orig}}));
        for (Json* j : {&end, &start}) j->erase("placement");
        EXPECT_EQ(end, start);
        EXPECT_FALSE(fs::exists(revertPath()));
        break;
      }
      std::string lead = "To finish the migration, run the clean-up (";
      if (reading == Reading::BetweenByHandReportOnly) {
        // What the words say to set first, set as they say.
        lead = "To finish the migration, set report_only: false in the cleanup section of " + yaml +
               ", then run the clean-up (";
        EXPECT_NE(back.err.find(lead), std::string::npos) << back.err;
        std::string text = testsupport::readFile(yaml);
        text.replace(text.find("report_only: true"), 17, "report_only: false");
        dir.write("discovery.yaml", text);
      }
      Result finish = bash(printed(back, lead));
      EXPECT_EQ(finish.status, 0) << finish.err;
      const Json finished = whole();
      EXPECT_EQ(placement(),
                (std::map<std::string, std::string>{{subnets[0], fresh}, {subnets[1], fresh2}}));
      for (const auto& table : {orig, orig2})
        EXPECT_THROW(ec2->call("DescribeRouteTables", {{"RouteTableIds", {table}}}),
                     std::exception);
      Result after = run(revert);
      EXPECT_EQ(after.status, 0) << after.err;
      EXPECT_EQ(after.err.find("**Error**"), std::string::npos) << after.err;
      EXPECT_EQ(whole(), finished);
      break;
    }
  }
}

const StateRow kStates[] = {
    {"Switched", Reading::Switched},
    {"Finished", Reading::Finished},
    {"RevertedWithAnAfterSwitchBackupPutBack", Reading::Reverted},
    {"BetweenByAKilledCleanUp", Reading::BetweenByCleanUp},
    {"BetweenByAHandDeletion", Reading::BetweenByHand},
    {"BetweenByAHandDeletionAfterAReportOnlyCleanUp", Reading::BetweenByHandReportOnly},
    {"BetweenByAHandDeletionThenBackByHand", Reading::BetweenByHandBackByHand},
};
INSTANTIATE_TEST_SUITE_P(Rows, SwitchStates, testing::ValuesIn(kStates),
                         [](const testing::TestParamInfo<StateRow>& info) {
                           return std::string(info.param.name);
                         });

// The README's road with a peering: the VPC peered with b (which stays), the peering's routes in
// the VPC's original table, in its replacement and in b's table. The switch, the peering-route
// tool and the deleting clean-up, each with the state bucket. The peering-route tool run again as
// it was finds the record of a finished migration: it keeps it, says what it still puts back,
// removes what came back since (a route added by hand in b's table is merged in, one already
// recorded stays recorded once) and ends 0; where it found nothing new, not a byte changes, here
// or in the bucket. The revert it prints, run as printed, puts back the routes whose tables stand,
// names the one whose table the clean-up deleted and ends the record here and in the bucket; the
// forward after it removes the routes anew. In one row b's put-back is refused once: the record
// is kept whole (40) and the revert run again finishes. In another the clean-up's file names
// PEERING: the clean-up deletes the peering and ends 0, its routes are done (the forward has
// nothing to put back), and the revert, with AWS's answer to a route toward a deleted peering,
// sends none, sets the record aside and ends its copy in the bucket.
struct PeeringRow {
  const char* name;
  bool refusePutBack;
  const char* byHand;  // a route to the peering added in b's table after the clean-up, or ""
  bool deletesPeering = false;  // the clean-up's resources hold PEERING
};
void PrintTo(const PeeringRow& row, std::ostream* os) { *os << row.name; }

class PeeringAfterCleanUp : public BucketCopies, public testing::WithParamInterface<PeeringRow> {};

TEST_P(PeeringAfterCleanUp, TheRevertPutsBackWhatStandsAndEndsTheRecord) {
  const bool deletesPeering = GetParam().deletesPeering;
  withCleanUp(deletesPeering ? "[PEERING]" : "[]");
  const std::string byHand = GetParam().byHand;
  const std::string b = ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  const std::string transit =
      ec2->call("CreateVpc", {{"CidrBlock", "10.8.0.0/16"}})["Vpc"]["VpcId"];
  ctrl.addTransitGateway("transit-east", transit);
  const std::string pcx =
      firstTag(raw("Action=CreateVpcPeeringConnection&VpcId=" + vpc + "&PeerVpcId=" + b),
               "vpcPeeringConnectionId");
  raw("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + pcx);
  const std::string tb =
      ec2->call("CreateRouteTable", {{"VpcId", b}})["RouteTable"]["RouteTableId"];
  auto route = [&](const std::string& table, const std::string& cidr) {
    ec2->call(
        "CreateRoute",
        {{"RouteTableId", table}, {"DestinationCidrBlock", cidr}, {"VpcPeeringConnectionId", pcx}});
  };
  route(orig, "10.1.0.0/16");
  route(fresh, "10.1.0.0/16");
  route(tb, "10.0.0.0/16");
  const std::string record = accountDir() + "/tmp/peer-route-revert.json";
  const std::string recordKey = "orvik/" + kAccount + "/tmp/peer-route-revert.json";
  // The peering's routes in every table of both VPCs, and the record here (with when it was
  // written) and in the bucket.
  auto peering = [&] {
    Json out;
    const Json tables =
        ec2->call("DescribeRouteTables",
                  {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc, b}}}})}});
    for (const auto& t : tables["RouteTables"]) {
      std::vector<std::string> routes;
      for (const auto& r : t["Routes"])
        if (r.value("VpcPeeringConnectionId", "") == pcx)
          routes.push_back(r.value("DestinationCidrBlock", ""));
      std::sort(routes.begin(), routes.end());
      out["routes"][t["RouteTableId"].get<std::string>()] = routes;
    }
    out["record"] = fs::exists(record) ? testsupport::readFile(record) : "";
    // A record written again with the same bytes is written all the same.
    if (fs::exists(record)) out["written"] = fs::last_write_time(record).time_since_epoch().count();
    out["bucket"] = "";
    const Json listed =
        s3->call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", recordKey}});
    for (const auto& object : listed.value("Contents", Json::array()))
      if (object.value("Key", "") == recordKey)
        out["bucket"] =
            s3->call("GetObject", {{"Bucket", "orvik-state"}, {"Key", recordKey}})["Body"];
    return out;
  };
  // The routes a record holds, "<table key> <destination>", each as often as it is recorded.
  auto recorded = [](const Json& text) {
    const Json parsed = Json::parse(text.get<std::string>());
    std::vector<std::string> out;
    for (const auto& [key, entry] : parsed.items())
      for (const char* side : {"localRouteTables", "remoteRouteTables"})
        for (const auto& [vpcKey, tables] : entry[side].items())
          for (const auto& [tableKey, table] : tables.items()) {
            const Json routes = table.value("routes", Json::object());
            for (const auto& [routeKey, held] : routes.items())
              out.push_back(tableKey + " " + held["destination"].get<std::string>());
          }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto purge = [&](const std::string& args) {
    return test::runTool(dir, "orvik.purge_link_paths", args);
  };
  Json start = peering();

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  const Result unrouted = purge("--yaml_file " + yaml + " --s3backup");
  ASSERT_EQ(unrouted.status, 0) << unrouted.err;
  const Result cleanup = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
  ASSERT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_EQ(cleanup.err.find("  Delete peering " + pcx) != std::string::npos, deletesPeering)
      << cleanup.err;
  const Json cleaned = peering();
  ASSERT_FALSE(cleaned["routes"].contains(orig));
  ASSERT_EQ(cleaned["routes"][fresh], Json::array());
  ASSERT_EQ(cleaned["routes"][tb], Json::array());
  ASSERT_EQ(cleaned["bucket"], cleaned["record"]);
  std::vector<std::string> recordedNow = recorded(cleaned["record"]);
  ASSERT_EQ(recordedNow.size(), 3u) << cleaned["record"];
  const bool recordedBefore = byHand == "10.0.0.0/16";
  if (!byHand.empty()) {
    route(tb, byHand);
    if (!recordedBefore) recordedNow.push_back("org_" + tb + " " + byHand);
    std::sort(recordedNow.begin(), recordedNow.end());
  }

  Result again = purge("--yaml_file " + yaml + " --s3backup");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("**Error**"), std::string::npos) << again.err;
  const Json kept = peering();
  EXPECT_EQ(kept["routes"], cleaned["routes"]);
  EXPECT_EQ(recorded(kept["record"]), recordedNow);
  EXPECT_EQ(kept["bucket"], kept["record"]);
  if (byHand.empty() || recordedBefore) EXPECT_EQ(kept, cleaned);
  const std::string left =
      deletesPeering ? "nothing"
                     : "10.1.0.0/16 to " + pcx + " in " + fresh +
                           (recordedBefore ? "" : ", 10.0.0.0/16 to " + pcx + " in " + tb);
  const std::string gone = orig + (deletesPeering ? ", " + pcx : "");
  const std::string revert =
      printed(again, "- " + record + " is kept, the record of a finished migration in account " +
                         kAccount + " (" + gone + " gone); still to put back: " + left + " (");
  // The revert keeps the bucket in step as the run that printed it does.
  EXPECT_EQ(revert, "orvik.purge_link_paths --revert --yaml_file " + yaml + " --s3backup");
  if (GetParam().refusePutBack) {
    proxy().refuse({"Action=CreateRoute", tb}, 400,
                   test::FaultProxy::ec2Error("UnauthorizedOperation", "not now"));
    env.set("AWS_ENDPOINT_URL", proxy().url());
    const Result refused = bash(revert);
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(refused.status, 40) << refused.err;
    // The role and the action are named, and the record is kept with the way that ends it.
    EXPECT_NE(refused.err.find("  **Error** An error occurred \\x28UnauthorizedOperation\\x29 "
                               "when calling the CreateRoute operation: not now: grant the action "
                               "ec2:CreateRoute to the role arn:aws:iam::" +
                               kAccount + ":role/korvane-role-app\n"),
              std::string::npos)
        << refused.err;
    const std::string lead = "**Error** " + record +
                             " is kept with the routes that could not be put back (the ERRORs "
                             "above say why): mend what they name, then revert again (";
    EXPECT_EQ(printed(refused, lead), revert);
    EXPECT_EQ(refused.err.find("delete"), std::string::npos) << refused.err;
    Json partly = kept;
    partly["routes"][fresh] = Json::array({"10.1.0.0/16"});
    EXPECT_EQ(peering(), partly);
  }
  if (deletesPeering) {
    proxy().refuse(
        {"Action=CreateRoute", pcx}, 400,
        test::FaultProxy::ec2Error("InvalidVpcPeeringConnectionID.NotFound",
                                   "The vpcPeeringConnection ID '" + pcx + "' does not exist"));
    env.set("AWS_ENDPOINT_URL", proxy().url());
  }
  const Result back = bash(revert);
  env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  EXPECT_EQ(back.status, 0) << back.err;
  if (deletesPeering) {
    // Nothing of it is left to put back: set aside, here and in the bucket, and no route sent.
    EXPECT_NE(
        back.err.find(record + " names nothing left to undo: set aside as " + record + ".stale"),
        std::string::npos)
        << back.err;
    EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
    const Json ended = peering();
    EXPECT_EQ(ended["routes"], kept["routes"]);
    EXPECT_EQ(ended["record"], "");
    EXPECT_EQ(ended["bucket"], "");
    const Result anew = purge("--yaml_file " + yaml);
    EXPECT_EQ(anew.status, 0) << anew.err;
    EXPECT_EQ(peering()["routes"], kept["routes"]);
    return;
  }
  EXPECT_NE(back.err.find("10.1.0.0/16 to " + pcx + " not put back: " + orig + " is gone"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
  start["routes"].erase(orig);
  if (!recordedBefore && !byHand.empty())
    start["routes"][tb] = Json::array({"10.0.0.0/16", byHand});
  EXPECT_EQ(peering(), start);

  const Result anew = purge("--yaml_file " + yaml);
  EXPECT_EQ(anew.status, 0) << anew.err;
  const Json removed = peering();
  EXPECT_EQ(removed["routes"][fresh], Json::array());
  EXPECT_EQ(removed["routes"][tb], Json::array());
  EXPECT_NE(removed["record"], "");
}

const PeeringRow kPeering[] = {{"EveryRouteGoesBack", false, ""},
                               {"ARefusedPutBackIsKept", true, ""},
                               {"ARouteAddedByHandIsRecordedToo", false, "10.0.3.0/24"},
                               {"TheRecordedRouteByHandIsRecordedOnce", false, "10.0.0.0/16"},
                               {"TheCleanUpDeletesThePeering", false, "", true}};
INSTANTIATE_TEST_SUITE_P(Rows, PeeringAfterCleanUp, testing::ValuesIn(kPeering),
                         [](const testing::TestParamInfo<PeeringRow>& info) {
                           return std::string(info.param.name);
                         });

// The README's road with a peering to VPC d of an account the YAML file names nowhere, beside one
// to b of the file's own account, each with routes in the VPC's original table, in its
// replacement and in the peer's table: the switch, the peering-route tool (d's routes removed
// through the peer role of d's account) and the deleting clean-up. The peering-route tool run
// again keeps the record, names every route it still puts back, d's included, and ends 0; the
// revert it prints, run as printed, puts them back, d's in the account the peering joins, and
// ends 0, and the forward runs again. Where the clean-up's file names PEERING it deletes both
// peerings: nothing is left to put back, and the revert printed sets the record aside, 0. The
// file never names d's account.
class FarPeerOnTheRoad : public BucketCopies, public testing::WithParamInterface<bool> {};

TEST_P(FarPeerOnTheRoad, ThePeersRoutesGoBackOrAreDone) {
  const bool deletesPeering = GetParam();
  withCleanUp(deletesPeering ? "[PEERING]" : "[]");
  const std::string farAccount = "111122223333";
  ASSERT_EQ(testsupport::readFile(yaml).find(farAccount), std::string::npos);
  ctrl.addTransitGateway("transit-east",
                         ec2->call("CreateVpc", {{"CidrBlock", "10.8.0.0/16"}})["Vpc"]["VpcId"]);
  const std::string b = ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  const std::string ab =
      firstTag(raw("Action=CreateVpcPeeringConnection&VpcId=" + vpc + "&PeerVpcId=" + b),
               "vpcPeeringConnectionId");
  raw("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + ab);
  const std::string tb =
      ec2->call("CreateRouteTable", {{"VpcId", b}})["RouteTable"]["RouteTableId"];
  auto far = Common::get_ec2_resource_handler(
                 "us-west-2",
                 Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(farAccount))))
                 .client;
  const std::string d = far->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  const std::string ad =
      firstTag(raw("Action=CreateVpcPeeringConnection&VpcId=" + vpc + "&PeerVpcId=" + d +
                   "&PeerOwnerId=" + farAccount + "&PeerRegion=us-west-2"),
               "vpcPeeringConnectionId");
  test::rawEc2(*far, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + ad);
  const std::string td =
      far->call("CreateRouteTable", {{"VpcId", d}})["RouteTable"]["RouteTableId"];
  auto route = [](platform::aws::Client& client, const std::string& table, const std::string& cidr,
                  const std::string& pcx) {
    client.call(
        "CreateRoute",
        {{"RouteTableId", table}, {"DestinationCidrBlock", cidr}, {"VpcPeeringConnectionId", pcx}});
  };
  for (const std::string& table : {orig, fresh}) {
    route(*ec2, table, "10.1.0.0/16", ab);
    route(*ec2, table, "10.3.0.0/16", ad);
  }
  route(*ec2, tb, "10.0.0.0/16", ab);
  route(*far, td, "10.0.0.0/16", ad);
  // The peerings' routes in the tables that stand after the clean-up.
  auto peered = [&] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [client, table] :
         {std::pair{ec2.get(), fresh}, std::pair{ec2.get(), tb}, std::pair{far.get(), td}}) {
      const Json found = client->call("DescribeRouteTables", {{"RouteTableIds", {table}}});
      for (const auto& r : found["RouteTables"][0]["Routes"])
        if (r.contains("VpcPeeringConnectionId"))
          out[table].push_back(r.value("DestinationCidrBlock", "") + ">" +
                               r["VpcPeeringConnectionId"].get<std::string>());
      std::sort(out[table].begin(), out[table].end());
    }
    return out;
  };
  const auto start = peered();
  const std::map<std::string, std::vector<std::string>> none = {{fresh, {}}, {tb, {}}, {td, {}}};
  auto purge = [&](const std::string& args) {
    return test::runTool(dir, "orvik.purge_link_paths", args);
  };

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  const Result unrouted = purge("--yaml_file " + yaml + " --s3backup");
  ASSERT_EQ(unrouted.status, 0) << unrouted.err;
  EXPECT_EQ(peered(), none) << unrouted.err;
  const Result cleanup = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
  ASSERT_EQ(cleanup.status, 0) << cleanup.err;

  const Result again = purge("--yaml_file " + yaml + " --s3backup");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("**Error**"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("does not name"), std::string::npos) << again.err;
  const std::string lead = "; still to put back: ";
  ASSERT_NE(again.err.find(lead), std::string::npos) << again.err;
  const std::size_t from = again.err.find(lead) + lead.size();
  const std::string left = again.err.substr(from, again.err.find(" (orvik.", from) - from);
  if (deletesPeering) {
    EXPECT_EQ(left, "nothing");
  } else {
    for (const std::string& route :
         {"10.1.0.0/16 to " + ab + " in " + fresh, "10.3.0.0/16 to " + ad + " in " + fresh,
          "10.0.0.0/16 to " + ab + " in " + tb, "10.0.0.0/16 to " + ad + " in " + td})
      EXPECT_NE(left.find(route), std::string::npos) << left;
  }
  const Result back = bash(printed(again, left + " ("));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
  EXPECT_EQ(peered(), deletesPeering ? none : start);
  // What is gone is named as what it is.
  const std::string record = accountDir() + "/tmp/peer-route-revert.json";
  if (deletesPeering)
    EXPECT_NE(back.err.find("**Alert** " + record + " names " + vpc +
                            ", but undoing it would change nothing there now (route table " + orig +
                            " and peerings " + std::min(ab, ad) + ", " + std::max(ab, ad) +
                            " are gone, as a clean-up that finished the migration leaves them): " +
                            vpc + " is left as it is (account " + kAccount + ")"),
              std::string::npos)
        << back.err;
  EXPECT_FALSE(fs::exists(record));

  const Result anew = purge("--yaml_file " + yaml);
  EXPECT_EQ(anew.status, 0) << anew.err;
  EXPECT_EQ(peered(), none);
}
INSTANTIATE_TEST_SUITE_P(Rows, FarPeerOnTheRoad, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheCleanUpDeletesThePeerings"
                                                         : "ThePeeringsStay");
                         });

// The VPC's listing leaves its original route table out, and asked for by its id the table gets
// an answer that cannot tell whether it is gone (only "not found" does): the revert with the
// bucket leaves the switched VPC as it is with an ERROR naming it, the table and the answer, and
// keeps its record here and in the bucket, and so does the clean-up; with the answer healthy
// again the revert ends at the start.
struct UnclearRow {
  const char* name;
  int status;  // 0: no answer in time
  std::function<std::string()> body;
  std::string answer;  // as the ERROR names it
};
void PrintTo(const UnclearRow& row, std::ostream* os) { *os << row.name; }

class UnclearAnswer : public BucketCopies, public testing::WithParamInterface<UnclearRow> {};

TEST_P(UnclearAnswer, LeavesTheVpcAndItsRecordUntilTheAnswerTells) {
  const UnclearRow& row = GetParam();
  withCleanUp();
  before = whole();
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup --rm_static_route").status, 0);
  const std::string record = testsupport::readFile(revertPath());
  ASSERT_EQ(bucketRecord(), record);
  switched = whole();
  const Json tables = ec2->call(
      "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
  Json listed = Json::array();
  for (const auto& table : tables["RouteTables"])
    if (table["RouteTableId"] != orig) listed.push_back(table);
  proxy().refuse({"Action=DescribeRouteTables", "Filter.1.Value.1=" + vpc}, 200,
                 test::ec2ReplyXml("DescribeRouteTables", {{"RouteTables", listed}}));
  proxy().refuse({"Action=DescribeRouteTables", "RouteTableId.1=" + orig}, row.status, row.body());

  Result back = runVia("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("**Error** " + vpc + " left as it is (account " + kAccount +
                          "): the route table " + orig + ", which the Org_RT tag of " + fresh +
                          " in " + vpc +
                          " names, is missing from the VPC's listing, and asked "
                          "for by its id it got an answer that does not tell whether it is gone "
                          "(only \"not found\" does): " +
                          row.answer),
            std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), switched);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  // The clean-up reads the VPC the same way: it deletes nothing of it and keeps its record.
  env.set("AWS_ENDPOINT_URL", proxy().url());
  const Result cleanup = test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml);
  env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  EXPECT_EQ(cleanup.status, 40) << cleanup.err;
  EXPECT_NE(cleanup.err.find("**Error** " + vpc + " left as it is: the route table " + orig),
            std::string::npos)
      << cleanup.err;
  EXPECT_NE(cleanup.err.find("is kept: it names " + vpc + ", of which the cloud cannot tell now\n"),
            std::string::npos)
      << cleanup.err;
  EXPECT_EQ(whole(), switched);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  Result healthy = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(whole(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

std::function<std::string()> ec2Error(const char* code) {
  return [code] { return test::FaultProxy::ec2Error(code, "injected"); };
}
const UnclearRow kUnclear[] = {
    {"EmptyAnswer", 200,
     [] {
       return test::ec2ReplyXml("DescribeRouteTables", {{"RouteTables", Json::array()}});
     },
     "no table of that id"},
    {"Malformed", 400, ec2Error("InvalidRouteTableID.Malformed"),
     "An error occurred \\x28InvalidRouteTableID.Malformed\\x29"},
    {"Refused403", 403, ec2Error("UnauthorizedOperation"),
     "An error occurred \\x28UnauthorizedOperation\\x29"},
    {"ServerError500", 500, ec2Error("InternalError"), "An error occurred \\x28InternalError\\x29"},
    {"Garbage", 200, [] { return std::string("<<not an answer"); }, ""},
    {"Late", 0, [] { return std::string(); }, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, UnclearAnswer, testing::ValuesIn(kUnclear),
                         [](const testing::TestParamInfo<UnclearRow>& info) {
                           return std::string(info.param.name);
                         });

// A switch whose record is not here while the file names the state bucket that holds it: the
// revert names the one that brings it down, which, run as printed, ends at the start.
TEST_F(BucketCopies, ASwitchWithNoRecordHereNamesTheRevertFromTheBucket) {
  withCleanUp();
  before = whole();
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  fs::remove_all(accountDir() + "/tmp");
  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  const std::string command = printed(back, "revert with the bucket's copy (");
  EXPECT_EQ(command, "orvik.cutover_run --yaml_file " + yaml + " --revert --s3download");
  Result fromBucket = bash(command);
  EXPECT_EQ(fromBucket.status, 0) << fromBucket.err;
  EXPECT_EQ(whole(), before);
}

// A backup of the account folder taken after a revert, put back once the migration was switched
// again and finished: its file says "not switched", but the cloud shows the migration finished,
// so the forward switches nothing and records nothing (SNAT stays on), and the revert finds
// nothing to revert.
TEST_F(BucketCopies, AnAfterRevertBackupOfAFinishedMigrationSwitchesNothing) {
  withCleanUp();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  ASSERT_EQ(bash("cp -a out out.bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
  ASSERT_EQ(test::runTool(dir, "orvik.cleanup", "--yaml_file " + yaml).status, 0);
  ASSERT_EQ(bash("rm -rf out && mv out.bak out").status, 0);
  const Json cleaned = whole();
  ASSERT_TRUE(cleaned["snat"].get<bool>());
  Result fwd = run("--yaml_file " + yaml);
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_NE(fwd.err.find("**Error** Cannot perform orvik.cutover_run for " + vpc +
                         ": its subnets sit on replacement route tables whose original tables"),
            std::string::npos)
      << fwd.err;
  EXPECT_EQ(whole(), cleaned);
  EXPECT_FALSE(fs::exists(revertPath()));
  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("revert.json NOT found for account " + kAccount), std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), cleaned);
}

// A bucket copy of the record that this run did not find (another migration's of the account,
// whose records go to a folder of this one's name) is neither written over by the switch's
// upload nor deleted by its revert: both say so, the upload naming whose it is and sending
// nothing of the account (the other migration's files and logs there stay), and the switch and
// its revert still end where they should.
TEST_F(BucketCopies, AnotherCopyInTheBucketIsNeitherWrittenOverNorDeleted) {
  buildNetwork();
  writeTf("false");
  yaml = dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), *s3));
  const std::string other = R"({"vpcid-tf-size": {"aws-us-east-1-vpc-0other.tf": 1}})";
  s3->call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key()}, {"Body", other}});
  before = whole();
  Result fwd = run("--yaml_file " + yaml + " --s3backup");
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_NE(fwd.err.find("**Error** " + revertPath() +
                         " is not uploaded: the bucket's copy "
                         "orvik-state/" +
                         key() +
                         " differs from the record this run found and "
                         "is kept as it is"),
            std::string::npos)
      << fwd.err;
  EXPECT_NE(fwd.err.find("It names vpc-0other, which this YAML file does not name: it is the "
                         "record of another migration of this account whose records go to a "
                         "folder of this one's name (tmp, in another output folder or on another "
                         "machine), and the two share its keys in the bucket. Give this YAML file "
                         "a state bucket of its own (aws: s3: name), or run it without "
                         "--s3backup\n"),
            std::string::npos)
      << fwd.err;
  EXPECT_EQ(bucketRecord(), other);
  const Json listed = s3->call("ListObjectsV2", {{"Bucket", "orvik-state"}});
  EXPECT_EQ(listed["Contents"].size(), 1u) << listed;  // nothing of the account folder went up
  Result back = run("--yaml_file " + yaml + " --revert --s3backup");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("**Alert** the bucket's copy orvik-state/" + key() +
                          " differs from the record this run used and is kept (" +
                          std::to_string(other.size()) +
                          " bytes, naming vpc-0other): its undo "
                          "would change nothing of this YAML file's networks"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(whole(), before);
}

// Machine 2 holds no record of machine 1's switch, and a discovery of its own that differs from
// the bucket's: its dry revert with the bucket says what the revert does, and that revert, run
// as printed, ends at the start. A discovery.json is no undo record: kept as it is, never
// judged by the cloud nor set aside.
TEST_F(BucketCopies, ADryRunSaysWhatTheRunDoesAndADiscoveryIsNoUndo) {
  buildNetwork();
  writeTf("false");
  yaml = dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), *s3));
  before = whole();
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  s3->call("PutObject", {{"Bucket", "orvik-state"},
                         {"Key", "orvik/" + kAccount + "/tmp/discovery.json"},
                         {"Body", R"({"vpcs": {")" + vpc + R"(": {}}})"}});
  const Json switched = whole();
  fs::remove_all(accountDir());
  const std::string ours = R"({"vpcs": {")" + vpc + R"(": {"here": true}}})";
  const std::string discovery = dir.write("out/" + kAccount + "/tmp/discovery.json", ours);

  Result dry = run("--yaml_file " + yaml + " --revert --s3download --dry_run");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err.find("revert it there"), std::string::npos) << dry.err;
  EXPECT_EQ(testsupport::filesUnder(accountDir()), std::set<std::string>{"tmp/discovery.json"});
  // The cloud and the bucket as they were (the .tf is only in the bucket, as state() reads it).
  const std::string tf = dir.write(tfPath().substr(dir.path().size() + 1), switched["tf"]);
  EXPECT_EQ(whole(), switched);
  fs::remove(tf);
  Result back = bash(printed(dry,
                             "the run without --dry_run brings that copy down and reverts "
                             "with it ("));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("undo of each"), std::string::npos) << back.err;
  EXPECT_EQ(whole(), before);
  EXPECT_EQ(testsupport::readFile(discovery), ours);
  EXPECT_FALSE(fs::exists(discovery + ".stale"));
}

// A bucket copy that cannot be read (larger than any record): the revert with the bucket is
// refused naming it, and the revert it prints restores the VPC and ends 0, naming the copy,
// which is kept; it never takes the place of a stale copy here. What a download killed earlier
// left beside the files it brings down goes.
TEST_F(BucketCopies, ACopyThatCannotBeReadIsKeptAndTheWayOutEndsTheRoad) {
  buildNetwork();
  writeTf("false");
  yaml = dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), *s3));
  const Json start = state();
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route --s3backup").status, 0);
  const std::string record = testsupport::readFile(revertPath());
  s3->call("PutObject", {{"Bucket", "orvik-state"},
                         {"Key", key()},
                         {"Body", std::string(recordfolder::kRecordBound + 1, ' ')}});
  const std::string leftover = dir.write("out/" + kAccount + "/tmp/.revert.json.tmp.Kx81Qz", "{");
  const std::string notOurs = dir.write("out/" + kAccount + "/tmp/.notes.txt.tmp.Ab12Cd", "");
  Result refused = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_NE(refused.err.find("that copy cannot be read ("), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(notOurs));

  Result fromHere = bash(printed(refused, "Revert with what is here first ("));
  EXPECT_EQ(fromHere.status, 0) << fromHere.err;
  EXPECT_NE(fromHere.err.find("**Alert** the bucket's copy orvik-state/" + key() +
                              " differs from the record this run used and cannot be read ("),
            std::string::npos)
      << fromHere.err;
  EXPECT_EQ(state(), start);
  const Json head = s3->call("HeadObject", {{"Bucket", "orvik-state"}, {"Key", key()}});
  EXPECT_EQ(head["ContentLength"], recordfolder::kRecordBound + 1);

  // A stale copy of the record here beside that copy: what the bucket's would do cannot be told,
  // so it is not brought down in its place; the way printed ends at the start.
  dir.write(revertPath().substr(dir.path().size() + 1), record);
  Result untold = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(untold.status, 40) << untold.err;
  EXPECT_NE(untold.err.find("cannot be told ("), std::string::npos) << untold.err;
  EXPECT_TRUE(testsupport::readFile(revertPath()) == record);  // not the bucket's large object
  EXPECT_FALSE(fs::exists(revertPath() + ".stale"));
  Result stale = bash(printed(untold, "Revert with what is here first ("));
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath())) << stale.err;
}

// A bucket object comes down as it arrives: the tool's memory does not grow with the object.
TEST_F(BucketCopies, ALargeObjectComesDownInBoundedMemory) {
  const std::string body(32 << 20, 'x');
  vpc = "vpc-0large";
  tgw = "tgw-0large";
  const std::string text = withStateBucket(testsupport::readFile(writeYaml()), *s3);
  dir.write("discovery.yaml", text);
  s3->call("PutObject",
           {{"Bucket", "orvik-state"}, {"Key", "orvik/" + kAccount + "/big.bin"}, {"Body", body}});
  long peakKb = 0;
  const Result r = test::runToolMeasured(dir, "orvik.planaid",
                                         dir.file("discovery.yaml") + " --s3download", peakKb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(accountDir() + "/big.bin"), body.size());
  // Held whole, the object alone would take 32 MiB, and about three times that on its way.
  EXPECT_LT(peakKb, 24 * 1024) << r.err;
}

}  // namespace
}  // namespace orvik::bucket_copies_moto_test
