// Copies of a switch record whose undo would change nothing any more, on the trial, each road run
// as printed to the end: a backup of a migration the clean-up finished (its original tables
// deleted), a backup of a switch another file now holds (the same VPC on the same tables), and a
// stale record of VPC A naming TGW routes of the CIDRs a switch of VPC B removed (a route counts
// toward its attachment, and only while its VPC is switched as the record says). None is offered
// as a way to undo something; each is named as stale with the command that removes it, and no
// TGW route, propagation or table changes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/orvik/record_owner/road.h"

namespace orvik::stale_copies_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;
using test::Step;

const std::string kSwitch = "orvik.cutover_run";
const std::string kCleanUp = "orvik.cleanup";

class StaleCopies;

struct Row {
  const char* name;
  std::string a, b;  // the VPCs each file names first ("A", "B", "AB")
  std::function<std::vector<Step>(StaleCopies&)> steps;
  std::string first = "";  // what the first "bash" step runs
  bool bucket = false;     // the files name a state bucket
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class StaleCopies : public test::EachNetwork, public testing::WithParamInterface<Row> {
 public:
  // a's file anew, naming `vpcs`.
  std::function<void()> edit(const std::string& vpcs) {
    return [this, vpcs] { dir.write("a/dy.yaml", fileOf(vpcs, false, false)); };
  }
  // The routing state as it is now is where the road ends.
  std::function<void()> endsHere() {
    return [this] { end = test::routingSnapshot(*ec2, trial); };
  }
  // a's record kept, to be put back later in place of another.
  std::function<void()> keepRecord() {
    return [this] { kept = testsupport::readFile(recordOf("a")); };
  }
  std::function<void()> putKeptBack() {
    return [this] {
      dir.write(fs::relative(recordOf("a"), dir.path()).string(), kept);
      edit("AB")();
    };
  }
  // VPC A's static route 10.50.0.0/16 moved by hand onto VPC B's attachment: where the road
  // ends; a's file then names B only.
  std::function<void()> routeOntoB() {
    return [this] {
      const std::string table = trial.tgwRouteTable;
      ec2->call("DeleteTransitGatewayRoute",
                {{"TransitGatewayRouteTableId", table}, {"DestinationCidrBlock", "10.50.0.0/16"}});
      ec2->call("CreateTransitGatewayRoute",
                {{"DestinationCidrBlock", "10.50.0.0/16"},
                 {"TransitGatewayRouteTableId", table},
                 {"TransitGatewayAttachmentId", trial.ids["tgw_attach_b"]}});
      endsHere()();
      edit("B")();
    };
  }

  Json end;
  std::string kept;  // a record's bytes, kept by a step
};

const std::vector<Row> kRows = {
    // Switched with its static routes taken away, tmp/ backed up, then the deleting clean-up: its
    // original tables are gone, so the backup would put no subnet back. The clean-up names it
    // stale with its rm; the revert names it stale too and finds nothing to revert; neither
    // offers it, and no TGW route or propagation comes back.
    {"ABackupOfAFinishedMigration", "A", "AB",
     [](StaleCopies& t) -> std::vector<Step> {
       const std::string stale = "a stale copy, not used (remove it: rm ";
       return {
           {"a", kSwitch, "--rm_static_route", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kCleanUp, "", 0,
            {"**Alert** @acc/tmp.bak/tmp-tmp_",
             "/revert.json names @A, whose migration this run finished: a stale copy, no run "
             "uses it (remove it: rm @acc/tmp.bak/tmp-tmp_"},
            's', 'o', "", "", t.endsHere()},
           {"a", kSwitch, "--revert", 0,
            {"/revert.json names @A, but undoing it would change nothing there now: " + stale,
             "**Alert** revert.json NOT found for account "},
            's', 'o', "(remove it: ", ")", [] {}, "", {"**Error**", "mv -T", "use it"}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {"**Alert** revert.json NOT found for account "}, 's',
            'o', "", "", [] {}, "", {"tmp.bak"}},
       };
     },
     "cp -a @acc/tmp @acc/tmp.bak"},
    // a's backup of its switch of VPC A, a reverted, then b (naming A too) switched A onto the
    // same tables: a's forward leaves A to b's record, and the backup, holding b's switch, is a
    // stale copy: no way printed reverts b's switch. Its rm as printed, a's forward still leaves
    // A to b, whose revert ends the road at the start.
    {"ABackupOfASwitchAnotherFileHolds", "A", "A",
     [](StaleCopies&) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', '-'},
           {"", "bash", "", 0, {}, 's', '-'},
           {"a", kSwitch, "--revert", 0, {}, 'o', '-'},
           {"b", kSwitch, "", 0, {}, 's', '-'},
           {"a", kSwitch, "", 40,
            {"**Error** @A left as it is (account ", "Take @A out of @a",
             "/revert.json names @A, but undoing it would change nothing there now: a stale "
             "copy, not used (remove it: rm @acc/tmp.bak/"},
            's', '-', "(remove it: ", ")", [] {}, "", {"mv -T", "revert with it"}},
           {"", "bash", "", 0, {}, 's', '-'},
           {"a", kSwitch, "", 40, {"Take @A out of @a"}, 's', '-', "", "", [] {}, "",
            {"tmp.bak", "mv -T"}},
           {"b", kSwitch, "--revert", 0, {}, 'o', '-'},
       };
     },
     "cp -a @acc/tmp @acc/tmp.bak"},
    // A record of VPC A kept while A was switched with its routes taken away; A reverted; its
    // route then moved by hand onto B's attachment, and the switch of B (the same file naming B
    // only) took both of B's routes away, into the bucket. With the file naming both again, the
    // revert with the bucket finds the stale record of A here: A is at its start, so the route it
    // names (toward A's attachment) does not count; the bucket's record of B comes down in its
    // place and the revert ends with B's routes back toward B, A's attachment given none.
    {"AStaleRecordOfARouteAnotherSwitchRemoved", "AB", "AB",
     [](StaleCopies& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.edit("A")},
           {"a", kSwitch, "--rm_static_route", 0, {}, 's', 'o', "", "", t.keepRecord()},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.routeOntoB()},
           {"a", kSwitch, "--rm_static_route --s3backup", 0, {}, 'o', 's'},
           {"", "do", "", 0, {}, 'o', 's', "", "", t.putKeptBack()},
           {"a", kSwitch, "--revert --s3download", 0,
            {"that copy is brought down in its place, what was here is kept as "}, 'o', 'o', "",
            "", [] {}, "", {"**Error**"}},
       };
     },
     "", true},
};

TEST_P(StaleCopies, NamedStaleAndNeverUsed) {
  const Row& row = GetParam();
  if (row.bucket) {
    platform::aws::Client("s3", "us-east-1", platform::aws::defaultCredentials())
        .call("CreateBucket", {{"Bucket", "orvik-state"}});
    yaml.insert(yaml.find("account_info:"), "aws:\n  s3:\n    name: orvik-state\n    account: '" +
                                                 trial.account +
                                                 "'\n    role_name: state-role\n    region: "
                                                 "us-east-1\n");
  }
  prepare(row.a, row.b, false, "b");
  if (HasFatalFailure()) return;
  const std::vector<Step> steps = row.steps(*this);
  road(steps, expand(row.first), end);
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleCopies, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvik::stale_copies_moto_test
