// A backup of the account folder (cp -a, tar), or of its record folder alone, taken after the
// switch and put back in place after the full revert, with other hands at work between the two:
// nothing of its switch stands and its record does not say that a revert of it began. Where its
// undo would change something now (a TGW static route, a propagation, the advertised cidrs), the
// forward names it in an Alert with its two ways instead of asking for a revert first, and ends 40
// with an ERROR naming both as its last line; the way that leaves what stands, run as printed,
// changes nothing that other hands changed, takes the .tf out of the switch and sets the record
// aside. Where it would change nothing (a subnet on another table), the forward asks for a revert
// first, and that revert, run as printed, takes the .tf out of the switch and ends the record. The
// forward and the revert after it leave the same state. Also: a copy of the record older than the
// switch that stands says what it would put back beyond the subnets before its printed way uses
// it; used, it undoes the switch that stands (its subnets sit on the tables it names, whoever's
// associations hold them), saying first what it puts back beyond the subnets. An earlier switch's
// backup put back over the next switch's record: the plain revert, or the forward's printed way,
// undoes that switch from the backup's record and ends at the start; with the staging made anew
// between the switches (cp -a, tar of tmp, or the records kept in git), the backup's record reads
// reverted while the VPC stands on the new tables: no way that would end that only record is
// printed, --as_found is refused, and the printed way ends at the start. A forward over a VPC
// that cannot tell and one whose undo would change nothing says one thing. A backup taken while a
// stopped revert stood marked, put back after that revert finished: the marked revert leaves what
// other hands changed since (a TGW route, the advertised cidrs), names it, and ends 0. A copy
// beside the account folder whose undo would put back a route others deleted after the revert is
// no stale copy: its printed ways end the road; nor is a copy beside of an earlier switch (with
// association blocks or without) while the VPC stands on replacement tables made anew with no
// record here, whose printed ways end at the start. A backup taken before the switch, put back
// after it: the switch's record is gone; the revert and the forward name the bucket's copy and the
// way back by hand, which, done as written, ends the road.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/orvik/trial_fixture.h"
#include "tests/support/tool_run.h"
#include "tests/support/trial_account.h"

namespace orvik::backup_put_back_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// The backup: the account folder by cp -a or tar, or its tmp folder alone (the record, not the
// .tf) by cp -a.
enum class Backup { CpAccount, TarAccount, CpTmp };
// What other hands change after the revert, before the backup is put back.
enum class Hand { SubnetMoved, StaticRouteDeleted, PropagationDisabled, AdvertisementChanged };

class BackupPutBack : public CutoverRunMoto {
 protected:
  // Every run goes through the proxy, which answers the propagation reads the emulator lacks.
  void SetUp() override {
    CutoverRunMoto::SetUp();
    env.set("AWS_ENDPOINT_URL", proxy().url());
  }
  void byHand(Hand hand) {
    switch (hand) {
      case Hand::SubnetMoved: {
        other = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
        const Json tables = ec2->call("DescribeRouteTables", {{"RouteTableIds", {orig}}});
        for (const auto& a : tables["RouteTables"][0]["Associations"])
          if (a.value("SubnetId", "") == subnets[1])
            ec2->call("ReplaceRouteTableAssociation",
                      {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", other}});
        break;
      }
      case Hand::StaticRouteDeleted:
        ec2->call("DeleteTransitGatewayRoute", {{"TransitGatewayRouteTableId", tgwRt},
                                                {"DestinationCidrBlock", "172.16.0.0/12"}});
        break;
      case Hand::PropagationDisabled:
        raw("Action=DisableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" +
            tgwRt + "&TransitGatewayAttachmentId=" + attachment);
        break;
      case Hand::AdvertisementChanged:
        ctrl.removeGateway(kGw);
        ctrl.addSpokeGateway(kGw, vpc, {"10.7.0.0/16"});
        break;
    }
  }
  // `text` with the ids of this network in place of @vpc, @subnet (the second one), @orig,
  // @fresh, @other (the table a subnet was moved to by hand), @att and @rt (of the TGW).
  std::string expand(std::string text) const {
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"@vpc", vpc},     {"@subnet", subnets[1]}, {"@orig", orig}, {"@fresh", fresh},
        {"@other", other}, {"@att", attachment},    {"@rt", tgwRt}};
    for (const auto& [mark, id] : ids)
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), id);
    return text;
  }

  // The switches append association blocks (import_resources), named after discovery.json.
  void writeBlocks() {
    std::string text = testsupport::readFile(yaml);
    text.replace(text.find("import_resources: false"), 23, "import_resources: true");
    yaml = dir.write("discovery.yaml", text);
    dir.write(
        "out/" + kAccount + "/tmp/discovery.json",
        Json{{"subnetResourceNames", {{vpc, {{subnets[0], "one"}, {subnets[1], "two"}}}}}}.dump());
  }

  std::string forwardArgs() const {
    return "--yaml_file " + yaml + " --rm_static_route --rm_propagated_route";
  }
  // The ERROR that ends a run which keeps a record it cannot tell, as far as its ways.
  std::string cannotTellEnd() const {
    return expand("**Error** @vpc (account " + kAccount +
                  ") is left as it is and its record is kept: whether what the record would put "
                  "back is wanted cannot be told (the Alert above names what differs). To leave "
                  "what stands as it is: orvik.cutover_run --revert --yaml_file " +
                  yaml + " --as_found @vpc; to put back what is named here: ");
  }
  // The two ways the "cannot tell" Alert of `r` prints: leave what stands, put back what it names.
  static std::pair<std::string, std::string> waysOf(const Result& r) {
    const std::string found = "To leave what stands as it is: ", recorded =
                                                                     "; to put back what "
                                                                     "is named here: ";
    const std::size_t at = r.err.find(found), to = r.err.find(recorded, at);
    EXPECT_NE(to, std::string::npos) << r.err;
    if (to == std::string::npos) return {};
    const std::size_t from = to + recorded.size();
    return {r.err.substr(at + found.size(), to - at - found.size()),
            r.err.substr(from, r.err.find('\n', from) - from)};
  }

  std::string yaml, other;
};

struct Row {
  const char* name;
  Backup backup;
  Hand hand;
  // What differs from the record now, as the forward's Alert names it ("" where nothing does:
  // the forward asks for a revert first).
  std::string differs;
  std::vector<std::string> says;  // what the printed way logs
  // The backup as an earlier version wrote it: no moves recorded.
  bool earlier = false;
  // A second VPC of the file, switched with it, whose undo would change nothing: the forward
  // says one thing, the ways, which end it too.
  bool beside = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class EachHand : public BackupPutBack, public testing::WithParamInterface<Row> {};

TEST_P(EachHand, ThePrintedRevertChangesNothingOtherHandsChanged) {
  const Row& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  OtherVpc two;
  std::string twoTf;
  if (row.beside) {
    two = otherVpc(*ec2);
    ctrl.addSpokeGateway("spoke-two", two.id, {"10.1.0.0/16"});
    twoTf = dir.write("out/" + kAccount + "/aws-us-east-1-" + two.id + ".tf",
                      "switch_traffic = false\n");
  }
  yaml = writeYaml("", "",
                   row.beside ? "          - vpc_id: " + two.id +
                                    "\n            spoke_gw_name: spoke-two\n"
                                    "            krvn_cidr: 10.201.0.0/24\n"
                              : "");
  const Json start = state();
  const Result first = run(forwardArgs());
  ASSERT_EQ(first.status, 0) << first.err;
  const Json switched = state();
  ASSERT_NE(switched, start);
  const std::string acc = "out/" + kAccount;
  const std::string taken = row.backup == Backup::CpAccount ? "cp -a " + acc + " acc.bak"
                            : row.backup == Backup::TarAccount
                                ? "tar -cf acc.tar -C out " + kAccount
                                : "cp -a " + acc + "/tmp tmp.bak";
  ASSERT_EQ(bash(taken).status, 0);
  Result back = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(state(), start);

  byHand(row.hand);
  const Json others = state();
  ASSERT_NE(others, start);
  const std::string putBack = row.backup == Backup::CpAccount
                                  ? "rm -rf " + acc + " && cp -a acc.bak " + acc
                              : row.backup == Backup::TarAccount
                                  ? "tar -xf acc.tar -C out"
                                  : "rm -rf " + acc + "/tmp && cp -a tmp.bak " + acc + "/tmp";
  ASSERT_EQ(bash(putBack).status, 0);
  ASSERT_EQ(testsupport::readFile(tfPath()),
            (row.backup == Backup::CpTmp ? start : switched)["tf"]);
  if (row.earlier) {
    Json record = Json::parse(testsupport::readFile(revertPath()));
    ASSERT_TRUE(record.contains("moved")) << record;
    record.erase("moved");
    dir.write(acc + "/tmp/revert.json", record.dump(2));
  }

  // The forward names what differs and the two ways, or the revert first, and changes nothing;
  // the way that leaves what stands, or that revert, as printed, leaves what others changed.
  const Json atPutBack = state();
  Result fwd = run(forwardArgs());
  std::string way;
  if (row.differs.empty()) {
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    way = printed(fwd, "Please revert first (");
  } else {
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    EXPECT_TRUE(lastLine(fwd).starts_with(cannotTellEnd())) << lastLine(fwd);
    const std::string alert = expand(
        "**Alert** @vpc: nothing of its switch stands in the cloud and its record does not say "
        "that a revert of it began, so whether what the record would put back is wanted cannot "
        "be told; its record differs from what stands now in: " +
        row.differs +
        ". Nothing of it is changed and its record is kept. To leave what stands as "
        "it is: ");
    EXPECT_NE(fwd.err.find(alert), std::string::npos) << alert << "\n" << fwd.err;
    EXPECT_EQ(fwd.err.find("Please revert first"), std::string::npos) << fwd.err;
    way = waysOf(fwd).first;
    EXPECT_TRUE(dir.read("out/log/orvik.alert.log").find(alert) != std::string::npos);
  }
  EXPECT_EQ(state(), atPutBack);
  ASSERT_TRUE(way.starts_with("orvik.cutover_run --revert ")) << way;
  back = bash(way);
  EXPECT_EQ(back.status, 0) << back.err;
  for (const auto& said : row.says)
    EXPECT_NE(back.err.find(expand(said)), std::string::npos) << expand(said) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));
  // Left as found, its record is set aside, not lost.
  EXPECT_EQ(fs::exists(revertPath() + ".stale"), !row.differs.empty());
  if (row.beside) {
    EXPECT_EQ(placement(nullptr, two.id),
              (std::map<std::string, std::string>{{two.subnet, two.orig}}));
    EXPECT_EQ(testsupport::readFile(twoTf), "switch_traffic = false\n");
  }

  // The road goes on from there: switched again, reverted again, to what others left.
  fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const std::string kLeft = "so that record was never reverted from this folder";
const std::string kRouteMissing = "TGW static route 172.16.0.0/12 toward @att missing from @rt";
const std::string kAsFound =
    "- @vpc left as found, as --as_found asks: nothing of it changes in the cloud or on the "
    "controller, and its record differed from what stands now in: " +
    kRouteMissing;

const Row kRows[] = {
    {"ASubnetMovedToAnotherTable",
     Backup::CpAccount,
     Hand::SubnetMoved,
     "",
     {kLeft,
      "left as found (TGW static route 172.16.0.0/12 toward @att in @rt, TGW static route "
      "192.168.0.0/16 toward @att in @rt, propagation of @att into @rt, advertised cidrs "
      "of spoke-east set to 10.9.0.0/16, SNAT of spoke-east turned off); its .tf is taken "
      "out of the switch and it leaves the record",
      "**Alert** @subnet of @vpc sits on @other, not on @fresh, where its switch put it: "
      "it is left where it is (its start table is @orig)"}},
    {"AStaticRouteDeleted",
     Backup::TarAccount,
     Hand::StaticRouteDeleted,
     kRouteMissing,
     {kAsFound + "; its .tf is taken out of the switch and it leaves the record"}},
    {"APropagationDisabled",
     Backup::CpAccount,
     Hand::PropagationDisabled,
     "propagation of @att into @rt disabled",
     {"- @vpc left as found, as --as_found asks"}},
    {"TheAdvertisedCidrsChangedOnTheController",
     Backup::TarAccount,
     Hand::AdvertisementChanged,
     // The gateway made anew on the controller says nothing of SNAT.
     "advertised cidrs of spoke-east are 10.7.0.0/16, not 10.9.0.0/16, SNAT of spoke-east, whose "
     "state cannot be read (the controller's answer does not say)",
     {"- @vpc left as found, as --as_found asks"}},
    {"ABackupOfTheRecordAloneAStaticRouteDeleted",
     Backup::CpTmp,
     Hand::StaticRouteDeleted,
     kRouteMissing,
     {kAsFound + "; it leaves the record"}},
    {"AnEarlierVersionsBackupAStaticRouteDeleted",
     Backup::CpAccount,
     Hand::StaticRouteDeleted,
     kRouteMissing,
     {kAsFound + "; its .tf is taken out of the switch and it leaves the record"},
     true},
    {"AStaticRouteDeletedBesideAVpcWhoseUndoChangesNothing",
     Backup::TarAccount,
     Hand::StaticRouteDeleted,
     kRouteMissing,
     {kAsFound + "; its .tf is taken out of the switch and it leaves the record", kLeft},
     false,
     true},
};
INSTANTIATE_TEST_SUITE_P(Rows, EachHand, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The live record removed by hand, an older copy of it (a backup of tmp taken at an earlier
// switch) left: the revert holds the VPC back and, before the way that uses the copy, says what
// the copy would put back beyond the subnets. Taken as printed, the copy still reads as switched
// (its subnets sit on the table it names, by the later switch's associations): the revert undoes
// that switch, says first what it puts back beyond the subnets, and puts back nothing of the later
// switch it never knew (the propagation that switch turned off).
TEST_F(BackupPutBack, AnOlderCopySaysWhatItPutsBackBeforeItIsUsed) {
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const Json start = state();
  const std::string acc = "out/" + kAccount;
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
  ASSERT_EQ(bash("cp -a " + acc + "/tmp " + acc + "/tmp.bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  ASSERT_EQ(state(), start);
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_propagated_route").status, 0);
  fs::remove(revertPath());
  const Json switched = state();

  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  const std::string says =
      dir.file(acc + "/tmp.bak/revert.json") +
      expand(
          " would still undo a change there, and this run does not use it. Beyond the "
          "subnets, undoing it puts back TGW static route 172.16.0.0/12 toward @att in @rt, "
          "TGW static route 192.168.0.0/16 toward @att in @rt, advertised cidrs of spoke-east "
          "set to 10.9.0.0/16, SNAT of spoke-east turned off: compare that with what stands "
          "before you use it. Where it is this YAML file's record, use it (");
  EXPECT_NE(back.err.find(says), std::string::npos) << says << "\n" << back.err;
  EXPECT_EQ(state(), switched);

  ASSERT_EQ(bash(printed(back, "use it (")).status, 0);
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("cannot be told"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find(expand("**Alert** @vpc: subnet-")), std::string::npos) << back.err;
  for (const auto& subnet : subnets)
    EXPECT_NE(back.err.find(expand(subnet + " on @fresh (rtbassoc-")), std::string::npos)
        << back.err;
  const std::string beyond = expand(
      " are held by an association its record's moves did not make: another switch of @vpc moved "
      "them there (this record may be an earlier switch's, put back over the later one's). Its "
      "switch is undone from this record all the same; beyond the subnets it puts back TGW static "
      "route 172.16.0.0/12 toward @att in @rt, TGW static route 192.168.0.0/16 toward @att in @rt, "
      "advertised cidrs of spoke-east set to 10.9.0.0/16, SNAT of spoke-east turned off, which the "
      "later switch may have recorded otherwise\n");
  EXPECT_NE(back.err.find(beyond), std::string::npos) << beyond << "\n" << back.err;
  Json expected = start;
  expected["propagating"] = switched["propagating"];
  EXPECT_EQ(state(), expected);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// A copy of the account folder beside it (cp -a <id> <id>.bak) taken while switched, the switch
// reverted, then a TGW static route the copy records deleted by other hands: undoing the copy
// would put that route back, and no record a run uses would, so it is no stale copy and never
// offered for removal. The forward leaves the VPC and offers to use it; used as printed, the
// forward names what differs with its two ways, and the way that leaves what stands, run as
// printed, sets it aside; the forward and its revert then run as before, the route left deleted.
TEST_F(BackupPutBack, ACopyBesideWhoseUndoPutsBackARouteOthersDeletedIsNotStale) {
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const std::string acc = "out/" + kAccount;
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash("cp -a " + acc + " " + acc + ".bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  byHand(Hand::StaticRouteDeleted);
  const Json others = state();

  Result fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_EQ(fwd.err.find("stale copy"), std::string::npos) << fwd.err;
  EXPECT_NE(fwd.err.find(expand("**Error** @vpc left as it is (account " + kAccount + "): ") +
                         dir.file(acc + ".bak/tmp/revert.json") +
                         " would still undo a change there, and this run does not use it."),
            std::string::npos)
      << fwd.err;
  EXPECT_EQ(state(), others);
  ASSERT_EQ(bash(printed(fwd, "use it (")).status, 0);
  fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_TRUE(lastLine(fwd).starts_with(cannotTellEnd())) << lastLine(fwd);
  EXPECT_NE(fwd.err.find(expand(kRouteMissing)), std::string::npos) << fwd.err;
  EXPECT_EQ(state(), others);
  const Result found = bash(waysOf(fwd).first);
  EXPECT_EQ(found.status, 0) << found.err;
  fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  const Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// The same copy beside, of a first switch with or without association blocks, reverted; the
// staging made anew, a second switch that leaves the TGW routes, and the account folder put back
// from a backup taken before it: the VPC stands on the new replacement table and no record here
// names it. The copy's own tables are gone, yet undoing it would move the VPC back: it is no
// stale copy, and nothing offers to remove it. Used as printed, the revert cannot tell and names
// the one way that puts back what it holds, which, run as printed, ends at the start.
struct EarlierRow {
  const char* name;
  bool blocks;  // the first switch wrote association blocks (import_resources)
};
void PrintTo(const EarlierRow& row, std::ostream* os) { *os << row.name; }
class CopyOfAnEarlierSwitch : public BackupPutBack,
                              public testing::WithParamInterface<EarlierRow> {};

TEST_P(CopyOfAnEarlierSwitch, UndoingItWouldMoveBackTheVpcThatStandsWithNoRecordHere) {
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const std::string acc = "out/" + kAccount, copy = dir.file(acc + ".bak/tmp/revert.json");
  if (GetParam().blocks) writeBlocks();
  const Json start = state();
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash("cp -a " + acc + " " + acc + ".bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  ec2->call("DeleteRouteTable", {{"RouteTableId", fresh}});
  fresh = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateTags", {{"Resources", {fresh}},
                           {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig}}})}});
  ASSERT_EQ(bash("cp -a " + acc + " kept.bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  ASSERT_EQ(bash("rm -rf " + acc + " && cp -a kept.bak " + acc).status, 0);
  const Json second = state();
  for (const auto& subnet : subnets) ASSERT_EQ(second["placement"][subnet], fresh);

  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_EQ(back.err.find("stale copy"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find(copy + " would still undo a change there, and this run does not use it."),
            std::string::npos)
      << back.err;
  EXPECT_EQ(state(), second);
  ASSERT_EQ(bash(printed(back, "use it (")).status, 0);
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_EQ(back.err.find("--as_found"), std::string::npos) << back.err;
  EXPECT_EQ(state(), second);
  const std::string line = lastLine(back), lead = "To put back what is named here: ";
  ASSERT_NE(line.find(lead), std::string::npos) << back.err;
  back = bash(line.substr(line.find(lead) + lead.size()));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const EarlierRow kEarlier[] = {{"WithoutBlocks", false}, {"WithBlocks", true}};
INSTANTIATE_TEST_SUITE_P(Rows, CopyOfAnEarlierSwitch, testing::ValuesIn(kEarlier),
                         [](const testing::TestParamInfo<EarlierRow>& info) {
                           return std::string(info.param.name);
                         });

// Subnets moved back by other hands while the rest of the switch stands: the revert changes
// nothing, keeps the record and names each difference in an Alert (in orvik.alert.log) with its
// two ways, and ends 40 with an ERROR naming both as its last line; its way that puts back what it
// names, run as printed, ends at the start.
TEST_F(BackupPutBack, SubnetsMovedBackByOtherHandsThenThePrintedWayEndsAtTheStart) {
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const Json start = state();
  ASSERT_EQ(run(forwardArgs()).status, 0);
  const Json onFresh = ec2->call("DescribeRouteTables", {{"RouteTableIds", {fresh}}});
  for (const auto& a : onFresh["RouteTables"][0]["Associations"])
    ec2->call("ReplaceRouteTableAssociation",
              {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", orig}});
  const Json moved = state();
  ASSERT_EQ(moved["placement"], start["placement"]);

  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_TRUE(lastLine(back).starts_with(cannotTellEnd())) << lastLine(back);
  const std::string alert = expand(
      "**Alert** @vpc: nothing of its switch stands in the cloud and its record does not say that "
      "a revert of it began, so whether what the record would put back is wanted cannot be told; "
      "its record differs from what stands now in: TGW static route 172.16.0.0/12 toward @att "
      "missing from @rt, TGW static route 192.168.0.0/16 toward @att missing from @rt, "
      "propagation of @att into @rt disabled, advertised cidrs of spoke-east are 10.0.0.0/16, not "
      "10.9.0.0/16, SNAT of spoke-east on. Nothing of it is changed and its record is kept. To "
      "leave what stands as it is: orvik.cutover_run --revert --yaml_file " +
      yaml +
      " --as_found @vpc; to put back what is named here: orvik.cutover_run --revert "
      "--yaml_file " +
      yaml + " --as_recorded @vpc\n");
  EXPECT_NE(back.err.find(alert), std::string::npos) << alert << "\n" << back.err;
  EXPECT_NE(dir.read("out/log/orvik.alert.log").find(alert), std::string::npos);
  EXPECT_EQ(state(), moved);
  EXPECT_TRUE(fs::exists(revertPath()));

  back = bash(waysOf(back).second);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// A backup (cp -a or tar, of the account folder or of its tmp folder) taken at a first switch,
// put back over the record of a second switch of the same VPC, with or without a TGW route or the
// advertised cidrs changed by other hands between the switches: the subnets sit on the tables the
// backup's record names, by the second switch's associations, so its switch stands. The forward
// asks for a revert first; that revert, run as printed, says in an Alert what it puts back beyond
// the subnets, which the second switch may have recorded otherwise, undoes the switch from the
// backup's record and ends at the start, with no record left: never switched without one.
enum class Between { Nothing, RouteDeleted, AdvertisementChanged };
enum class Kept { CpAccount, TarAccount, CpTmp, TarTmp, Git };
struct OverRow {
  const char* name;
  Kept kept;
  Between between;
};
void PrintTo(const OverRow& row, std::ostream* os) { *os << row.name; }
class OverTheNextSwitch : public BackupPutBack, public testing::WithParamInterface<OverRow> {};

TEST_P(OverTheNextSwitch, ThePrintedRevertUndoesItFromTheBackupAndEndsAtTheStart) {
  const OverRow& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const Json start = state();
  const std::string acc = "out/" + kAccount;
  const bool whole = row.kept == Kept::CpAccount || row.kept == Kept::TarAccount;
  const std::string from = whole ? acc : acc + "/tmp";
  const bool tar = row.kept == Kept::TarAccount || row.kept == Kept::TarTmp;
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash(tar ? "tar -cf kept.tar " + from : "cp -a " + from + " kept.bak").status, 0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  ASSERT_EQ(state(), start);
  if (row.between == Between::RouteDeleted)
    ec2->call("DeleteTransitGatewayRoute",
              {{"TransitGatewayRouteTableId", tgwRt}, {"DestinationCidrBlock", "192.168.0.0/16"}});
  if (row.between == Between::AdvertisementChanged) {
    ctrl.removeGateway(kGw);
    ctrl.addSpokeGateway(kGw, vpc, {"10.7.0.0/16"});
  }
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash("rm -rf " + from + " && " + (tar ? "tar -xf kept.tar" : "cp -a kept.bak " + from))
                .status,
            0);
  const Json second = state();
  ASSERT_NE(second, start);

  Result fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_EQ(fwd.err.find("cannot be told"), std::string::npos) << fwd.err;
  EXPECT_EQ(state(), second);
  const std::string way = printed(fwd, "Please revert first (");
  ASSERT_EQ(way, "orvik.cutover_run --revert --yaml_file " + yaml);
  Result back = bash(way);
  EXPECT_EQ(back.status, 0) << back.err;
  const std::string says = expand(
      " are held by an association its record's moves did not make: another switch of @vpc moved "
      "them there (this record may be an earlier switch's, put back over the later one's). Its "
      "switch is undone from this record all the same; beyond the subnets it puts back TGW static "
      "route 172.16.0.0/12 toward @att in @rt, TGW static route 192.168.0.0/16 toward @att in @rt, "
      "propagation of @att into @rt, advertised cidrs of spoke-east set to 10.9.0.0/16, SNAT of "
      "spoke-east turned off, which the later switch may have recorded otherwise\n");
  EXPECT_NE(back.err.find(says), std::string::npos) << says << "\n" << back.err;
  EXPECT_NE(dir.read("out/log/orvik.alert.log").find(says), std::string::npos);
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_FALSE(fs::exists(revertPath() + ".stale"));
}

const OverRow kOver[] = {
    {"CpOfTheAccountFolder", Kept::CpAccount, Between::Nothing},
    {"TarOfTheAccountFolderARouteDeletedBetween", Kept::TarAccount, Between::RouteDeleted},
    {"CpOfTmpTheAdvertisementChangedBetween", Kept::CpTmp, Between::AdvertisementChanged},
    {"TarOfTmpARouteDeletedBetween", Kept::TarTmp, Between::RouteDeleted},
    {"CpOfTheAccountFolderTheAdvertisementChangedBetween", Kept::CpAccount,
     Between::AdvertisementChanged},
};
INSTANTIATE_TEST_SUITE_P(Rows, OverTheNextSwitch, testing::ValuesIn(kOver),
                         [](const testing::TestParamInfo<OverRow>& info) {
                           return std::string(info.param.name);
                         });

// The same road with the staging made anew between the switches (a migration tried again: the
// first replacement table deleted, a new one tagged for the same original): the backup's record
// names the table that is gone, so nothing of its switch stands, while the VPC sits on the new
// replacement table. The revert (or the forward) cannot tell, and offers no way that would end
// the only record there: its ERROR names only the way that puts back what the record holds.
// --as_found, typed as the way that leaves what stands, is refused and changes nothing; the
// printed way, run as printed, ends at the start with no record left (where only tmp came back
// over association blocks, once the .tf hand step it asks for first is done), and so do the next
// switch and its revert.
struct AnewRow {
  const char* name;
  Kept kept;
  bool forward;         // the forward meets the backup's record, not the revert
  bool blocks = false;  // the switches append association blocks (import_resources)
};
void PrintTo(const AnewRow& row, std::ostream* os) { *os << row.name; }
class StagedAnew : public BackupPutBack, public testing::WithParamInterface<AnewRow> {};

TEST_P(StagedAnew, NoWayLeavesTheVpcSwitchedWithNoRecord) {
  const AnewRow& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const std::string acc = "out/" + kAccount;
  if (row.blocks) writeBlocks();
  const Json start = state();
  const std::string from = row.kept == Kept::TarTmp ? acc + "/tmp" : acc;
  ASSERT_EQ(run(forwardArgs()).status, 0);
  const std::string git = "git -C " + acc + " -c user.name=o -c user.email=o@o ";
  ASSERT_EQ(bash(row.kept == Kept::Git
                     ? git + "init -q && " + git + "add -A && " + git + "commit -qm switched"
                 : row.kept == Kept::TarTmp ? "tar -cf kept.tar " + from
                                            : "cp -a " + from + " kept.bak")
                .status,
            0);
  ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  ASSERT_EQ(state(), start);
  ec2->call("DeleteRouteTable", {{"RouteTableId", fresh}});
  fresh = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateTags", {{"Resources", {fresh}},
                           {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + orig}}})}});
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash(row.kept == Kept::Git      ? git + "checkout -- ."
                 : row.kept == Kept::TarTmp ? "rm -rf " + from + " && tar -xf kept.tar"
                                            : "rm -rf " + from + " && cp -a kept.bak " + from)
                .status,
            0);
  const Json second = state();
  for (const auto& subnet : subnets) ASSERT_EQ(second["placement"][subnet], fresh);
  const std::string record = testsupport::readFile(revertPath());

  const Result told = run(row.forward ? forwardArgs() : "--yaml_file " + yaml + " --revert");
  EXPECT_EQ(told.status, 40) << told.err;
  const auto [low, high] = std::minmax(subnets[0], subnets[1]);
  const std::string stands = expand(
      "it sits on replacement route tables its record does not name (" + low + " on @fresh, " +
      high + " on @fresh), so leaving it as it stands would leave it switched with no record");
  const std::string way =
      "To put back what is named here: orvik.cutover_run --revert --yaml_file " + yaml +
      expand(" --as_recorded @vpc");
  EXPECT_EQ(lastLine(told),
            expand("**Error** @vpc (account " + kAccount +
                   ") is left as it is and its record is kept: whether what the record would put "
                   "back is wanted cannot be told (the Alert above names what differs), and ") +
                stands + ". " + way)
      << told.err;
  EXPECT_NE(told.err.find(expand("its record differs from what stands now in: " + low +
                                 " on the replacement table @fresh, " + high +
                                 " on the replacement table @fresh, ")),
            std::string::npos)
      << told.err;
  EXPECT_EQ(told.err.find("--as_found"), std::string::npos) << told.err;
  EXPECT_EQ(told.err.find("Please revert first"), std::string::npos) << told.err;
  EXPECT_EQ(state(), second);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  // The way that would leave it as it stands, typed: refused, nothing of it changed.
  const Result leave = run("--yaml_file " + yaml + " --revert --as_found " + vpc);
  EXPECT_EQ(leave.status, 40) << leave.err;
  EXPECT_EQ(lastLine(leave),
            expand("**Error** --as_found @vpc: ") + stands + "; nothing of it is changed. " + way)
      << leave.err;
  EXPECT_EQ(state(), second);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);
  EXPECT_FALSE(fs::exists(revertPath() + ".stale"));

  // The printed way, run as printed, then the next switch and its revert: at the start.
  const std::string line = lastLine(leave), lead = "To put back what is named here: ";
  Result back = bash(line.substr(line.find(lead) + lead.size()));
  if (row.blocks && row.kept == Kept::TarTmp) {
    // Only tmp came back: the .tf holds the later switch's blocks, which the earlier record does
    // not tell. The way asks for the hand step first; done as worded, the revert it names ends.
    EXPECT_EQ(back.status, 40) << back.err;
    EXPECT_NE(back.err.find(".tf is not as the switch left it"), std::string::npos) << back.err;
    writeTf("false");
    back = bash(printed(back, ", then revert again ("));
  }
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
  for (const std::string& args : {forwardArgs(), "--yaml_file " + yaml + " --revert"}) {
    const Result again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
  }
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_FALSE(fs::exists(revertPath() + ".stale"));
}

const AnewRow kAnew[] = {
    {"CpOfTheAccountFolder", Kept::CpAccount, false},
    {"TarOfTmpMetByTheForward", Kept::TarTmp, true},
    {"RecordsKeptInGit", Kept::Git, false},
    {"TarOfTmpWithBlocks", Kept::TarTmp, false, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, StagedAnew, testing::ValuesIn(kAnew),
                         [](const testing::TestParamInfo<AnewRow>& info) {
                           return std::string(info.param.name);
                         });

// A backup of the account folder taken while a stopped revert stood marked (killed once its
// first TGW route was put back), put back after that revert finished, with other hands at work
// between: the marked revert finishes as it began, but puts back only what stands as its switch
// left it. What others changed since (a TGW static route toward another attachment or a
// blackhole, the advertised cidrs) is left and named in an Alert; what stands as before the
// switch is done. It ends 0 with the record gone, and nothing others changed is undone.
enum class Route { OtherAttachment, Blackhole };
struct MarkedRow {
  const char* name;
  Route route;
  bool advertisement;  // the advertised cidrs changed too
  std::vector<std::string> says;
};
void PrintTo(const MarkedRow& row, std::ostream* os) { *os << row.name; }
class MarkedBackup : public BackupPutBack, public testing::WithParamInterface<MarkedRow> {};

TEST_P(MarkedBackup, TheFinishedRevertPutBackLeavesWhatOthersChangedSince) {
  const MarkedRow& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  const Json start = state();
  ASSERT_EQ(run(forwardArgs()).status, 0);
  {
    test::ToolProcess tool;
    proxy().onNth("CreateTransitGatewayRoute", 1, test::FaultProxy::At::AfterApplied,
                  [&] { tool.kill(); });
    tool.start(dir, dir.path(), "orvik.cutover_run", "--yaml_file " + yaml + " --revert");
    const Result killed = tool.wait();
    ASSERT_TRUE(tool.killed()) << killed.err;
    proxy().clear();
  }
  const std::string acc = "out/" + kAccount;
  ASSERT_TRUE(Json::parse(testsupport::readFile(revertPath())).contains("reverting"));
  ASSERT_EQ(bash("cp -a " + acc + " acc.bak").status, 0);
  Result back = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_EQ(state(), start);

  // Other hands: the route toward another attachment of the transit gateway, or a blackhole;
  // the gateway's advertisement.
  const OtherVpc peer = otherVpc(*ec2);
  other = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw +
                       "&VpcId=" + peer.id + "&SubnetIds.1=" + peer.subnet),
                   "transitGatewayAttachmentId");
  ec2->call("DeleteTransitGatewayRoute",
            {{"TransitGatewayRouteTableId", tgwRt}, {"DestinationCidrBlock", "172.16.0.0/12"}});
  Json route = {{"DestinationCidrBlock", "172.16.0.0/12"}, {"TransitGatewayRouteTableId", tgwRt}};
  if (row.route == Route::OtherAttachment)
    route["TransitGatewayAttachmentId"] = other;
  else
    route["Blackhole"] = true;
  ec2->call("CreateTransitGatewayRoute", route);
  if (row.advertisement) byHand(Hand::AdvertisementChanged);
  const Json others = state();
  ASSERT_EQ(bash("rm -rf " + acc + " && cp -a acc.bak " + acc).status, 0);

  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  for (const auto& said : row.says)
    EXPECT_NE(back.err.find(expand(said)), std::string::npos) << expand(said) << "\n" << back.err;
  EXPECT_EQ(back.err.find("**Error**"), std::string::npos) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));
  const Json found = ec2->call(
      "SearchTransitGatewayRoutes",
      {{"TransitGatewayRouteTableId", tgwRt},
       {"Filters",
        Json::array({{{"Name", "route-search.exact-match"}, {"Values", {"172.16.0.0/12"}}}})}});
  ASSERT_EQ(found["Routes"].size(), 1u) << found;
  EXPECT_EQ(found["Routes"][0].value("State", ""),
            row.route == Route::Blackhole ? "blackhole" : "active");
}

const std::string kRouteLeft =
    "  **Alert** TGW static route 172.16.0.0/12 in @rt is toward @other, not removed as its "
    "switch left it: it is left as it is (its revert would put it back toward @att)";
const MarkedRow kMarked[] = {
    {"ARouteTowardAnotherAttachmentAndTheAdvertisement",
     Route::OtherAttachment,
     true,
     {kRouteLeft,
      "  **Alert** advertised cidrs of spoke-east are 10.7.0.0/16, not 10.0.0.0/16 as its switch "
      "left them: they are left as they are (its revert would set 10.9.0.0/16)",
      "  route 192.168.0.0/16 is toward @att already"}},
    {"ABlackholeRoute",
     Route::Blackhole,
     false,
     {"  **Alert** TGW static route 172.16.0.0/12 in @rt is toward a blackhole, not removed as "
      "its switch left it: it is left as it is (its revert would put it back toward @att)",
      "- spoke-east advertises 10.9.0.0/16 already, as before its switch"}},
};
INSTANTIATE_TEST_SUITE_P(Rows, MarkedBackup, testing::ValuesIn(kMarked),
                         [](const testing::TestParamInfo<MarkedRow>& info) {
                           return std::string(info.param.name);
                         });

// A backup of the account folder taken before the switch (cp -a), put back after it: the
// switch's record is gone, here and in the state bucket. The revert and the forward each end 40,
// nothing changed, naming (after the revert with the bucket's copy where the file names a bucket,
// which, run as printed, finds no copy and says the rest again) that a folder put back from
// before the switch removes its record, and the README's way back by hand. Those hand steps done
// as the README writes them, the revert finds nothing to revert, and the forward and its revert
// run from there to the start.
struct GoneRow {
  const char* name;
  bool bucket;  // the file names a state bucket (the forward did not back up to it)
};
void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }
class RecordGone : public BackupPutBack, public testing::WithParamInterface<GoneRow> {
 protected:
  // The README's way back by hand: each subnet (and the main association) on a replacement table
  // onto the table its Org_RT tag names; the TGW static routes and the propagation, the
  // advertised cidrs and SNAT as they were before the switch.
  void backByHand() {
    const Json tables =
        ec2->call("DescribeRouteTables",
                  {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    for (const auto& t : tables["RouteTables"])
      for (const auto& tag : t.value("Tags", Json::array()))
        if (tag.value("Key", "") == "Org_RT")
          for (const auto& a : t.value("Associations", Json::array()))
            ec2->call("ReplaceRouteTableAssociation",
                      {{"AssociationId", a["RouteTableAssociationId"]},
                       {"RouteTableId", tag["Value"].get<std::string>().substr(4)}});
    for (const char* cidr : {"172.16.0.0/12", "192.168.0.0/16"})
      ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", cidr},
                                              {"TransitGatewayRouteTableId", tgwRt},
                                              {"TransitGatewayAttachmentId", attachment}});
    raw("Action=EnableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" + tgwRt +
        "&TransitGatewayAttachmentId=" + attachment);
    ctrl.removeGateway(kGw);
    ctrl.addSpokeGateway(kGw, vpc, {"10.9.0.0/16"});
    ctrl.setSnat(kGw, false);
  }
};

TEST_P(RecordGone, TheWordsNameTheWayBackByHandWhichEndsTheRoad) {
  const GoneRow& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
  if (row.bucket) {
    platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
    yaml = dir.write("discovery.yaml", withStateBucket(testsupport::readFile(yaml), s3));
  }
  const Json start = state();
  const std::string acc = "out/" + kAccount;
  ASSERT_EQ(bash("cp -a " + acc + " acc.bak").status, 0);
  ASSERT_EQ(run(forwardArgs()).status, 0);
  ASSERT_EQ(bash("rm -rf " + acc + " && cp -a acc.bak " + acc).status, 0);
  const Json putBack = state();
  ASSERT_NE(putBack, start);

  const std::string gone =
      "Where it was switched from another output folder or machine, revert it there. Where no "
      "copy of its record is left (an account folder put back from a backup taken before the "
      "switch removes the switch's record), no revert can undo it: put back by hand what the "
      "switch changed, as the README's Troubleshooting entry \"A switch whose record is gone\" "
      "tells (each subnet, and the main association, on a replacement table onto the table that "
      "table's Org_RT tag names; the TGW static routes and propagations, the advertised cidrs and "
      "SNAT as they were before the switch), then run again";
  const std::string fromBucket = "revert with the bucket's copy (orvik.cutover_run --yaml_file " +
                                 yaml + " --revert --s3download)";
  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_TRUE(lastLine(back).starts_with(expand("**Error** @vpc switched (account " + kAccount)))
      << lastLine(back);
  EXPECT_TRUE(lastLine(back).ends_with(
      "are not searched. " +
      (row.bucket ? "Where the state bucket the YAML file names holds its record (a backup put "
                    "back, another machine that ran the switch), " +
                        fromBucket + ". "
                  : std::string()) +
      gone + "."))
      << lastLine(back);
  EXPECT_EQ(state(), putBack);
  if (row.bucket) {
    // The bucket holds no copy: the revert with it says the rest again.
    back = bash(printed(back, "revert with the bucket's copy ("));
    EXPECT_EQ(back.status, 40) << back.err;
    EXPECT_TRUE(lastLine(back).ends_with("are not searched. " + gone + ".")) << lastLine(back);
    EXPECT_EQ(state(), putBack);
  }
  Result fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_NE(fwd.err.find(expand("**Error** @vpc is already switched: its subnets sit on @fresh, ") +
                         "the route tables the switch moves them to. No revert.json below " +
                         dir.file("out") + " names it: " +
                         (row.bucket ? "where the state bucket the YAML file names holds its "
                                       "record (a backup put back, another machine that ran the "
                                       "switch), " +
                                           fromBucket + "; w"
                                     : std::string("w")) +
                         gone.substr(1) + expand("; @vpc skipped\n")),
            std::string::npos)
      << fwd.err;
  EXPECT_EQ(state(), putBack);

  backByHand();
  EXPECT_EQ(state(), start);
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("nothing to revert"), std::string::npos) << back.err;
  fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const GoneRow kGone[] = {{"NoStateBucket", false}, {"AStateBucketWithoutACopy", true}};
INSTANTIATE_TEST_SUITE_P(Rows, RecordGone, testing::ValuesIn(kGone),
                         [](const testing::TestParamInfo<GoneRow>& info) {
                           return std::string(info.param.name);
                         });

// The peering-route tool's record gone while the routes it took away stay deleted, with no state
// bucket: the account folder copied after the switch (cp -a; a tar round trip gives the same
// bytes, and nothing the tools read differs) put back after that tool, or a second working folder
// (machine 2) whose discovery came after it. No revert ends 0 with those routes gone: the
// peering-route revert names each route gone (its table, destination and peering) with the way by
// hand, or, where the VPCs stand switched with no record here, the machine where the tools ran;
// the switch's revert puts back what its record names and then names the peering-route revert.
// Each way, run as printed, ends at the start, and the revert after it ends 0. Before the
// peering-route tool ever ran, its revert ends 0 and changes nothing.
class PeeringRecordGone : public test::TrialFixture, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TrialFixture::SetUp();
    ctrl.addTransitGateway(test::kTrialTransit, test::kTrialTransitVpc);
    // The way by hand runs the AWS command-line interface: its stand-in sends to the emulator.
    env.set("PATH", std::string(ORVIK_SOURCE_ROOT) + "/tests/fakes/aws_cli:" + std::getenv("PATH"));
  }
  Json routing() { return test::routingSnapshot(*ec2, trial); }
  // The command `r` prints after `lead`, run as printed.
  test::ToolResult runPrinted(const test::ToolResult& r, const std::string& lead) {
    dir.write("discovery.yaml", yaml);
    return test::runPrinted(dir, test::printedCommand(r, lead));
  }
  std::string id(const char* name) const { return trial.ids[name].get<std::string>(); }
};

TEST_P(PeeringRecordGone, EveryRevertNamesWhatStandsAndItsWaysEndAtTheStart) {
  const bool secondMachine = GetParam();
  ASSERT_EQ(run("orvik.survey_run", "").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json start = routing();
  ASSERT_EQ(run("orvik.cutover_run", "--rm_static_route").status, 0);
  const Json switched = routing();
  const std::string nothing = "**Alert** peer-route-revert.json NOT found for account " +
                              trial.account + ", nothing to revert for this account";
  const std::string acc = account(), pcx = id("pcx");
  if (!secondMachine) {
    const test::ToolResult never = run("orvik.purge_link_paths", "--revert");
    EXPECT_EQ(never.status, 0) << never.err;
    EXPECT_NE(never.err.find(nothing), std::string::npos) << never.err;
    EXPECT_EQ(routing(), switched);
    ASSERT_EQ(test::runPrinted(dir, "cp -a " + acc + " acc.bak").status, 0);
  }
  ASSERT_EQ(run("orvik.purge_link_paths", "").status, 0);
  const Json unrouted = routing();
  ASSERT_EQ(unrouted.dump().find(pcx), std::string::npos);

  if (secondMachine) {
    fs::rename(acc, dir.file("machine1"));
    ASSERT_EQ(run("orvik.survey_run", "").status, 0);
    const test::ToolResult typed = run("orvik.purge_link_paths", "--revert");
    EXPECT_EQ(typed.status, 40) << typed.err;
    const std::string vpcs =
        std::min(trial.vpcA, trial.vpcB) + ", " + std::max(trial.vpcA, trial.vpcB);
    EXPECT_TRUE(lastLine(typed).starts_with(
        "**Error** peer-route-revert.json NOT found for account " + trial.account + ", yet " +
        vpcs + " stand switched with no record of the switch here: no record below " + acc +
        " would undo that, and nothing is reverted for this account. Where this YAML file's "
        "orvik.purge_link_paths ran in another output folder or on another machine, revert "
        "there (orvik.purge_link_paths --revert --yaml_file discovery.yaml); where another "
        "file's did, run that file's peering-route revert where its output folder is, only where "
        "its migration is rolled back too. Of the switch of "))
        << typed.err;
    EXPECT_EQ(routing(), unrouted);
    // Machine 1's reverts, the printed one first, end at the start; machine 2's then ends 0.
    fs::rename(acc, dir.file("machine2"));
    fs::rename(dir.file("machine1"), acc);
    const test::ToolResult there = runPrinted(typed, "revert there (");
    EXPECT_EQ(there.status, 0) << there.err;
    const test::ToolResult back = run("orvik.cutover_run", "--revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(routing(), start);
    fs::rename(acc, dir.file("machine1"));
    fs::rename(dir.file("machine2"), acc);
    const test::ToolResult after = run("orvik.purge_link_paths", "--revert");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find(nothing), std::string::npos) << after.err;
    EXPECT_EQ(routing(), start);
    return;
  }

  // The copy put back: the peering-route revert names the routes and the way by hand; the switch's
  // revert, typed next, puts the subnets back and keeps the routes its record held as the file's
  // peering-route record, naming its revert; that revert, run as printed, puts them back, and the
  // road ends at the start.
  ASSERT_EQ(test::runPrinted(dir, "rm -rf " + acc + " && cp -a acc.bak " + acc).status, 0);
  const std::string gone = "10.1.0.0/16 to " + pcx + " in " + id("rtb_a_private") + " of " +
                           trial.vpcA + ", 10.0.0.0/16 to " + pcx + " in " + id("rtb_b_main") +
                           " of " + trial.vpcB;
  const std::string hand =
      "aws ec2 create-route --region us-east-1 --route-table-id " + id("rtb_a_private") +
      " --destination-cidr-block 10.1.0.0/16 --vpc-peering-connection-id " + pcx +
      "; aws ec2 create-route --region us-east-1 --route-table-id " + id("rtb_b_main") +
      " --destination-cidr-block 10.0.0.0/16 --vpc-peering-connection-id " + pcx;
  const std::string named =
      "**Error** peer-route-revert.json NOT found for account " + trial.account +
      ", yet the routes toward active peerings that stood at this YAML file's switch (or, with "
      "no record of it, that discovery saw) are gone from their tables: " +
      gone + ": no record below " + acc +
      " would undo that, and nothing is reverted for this account. Where this YAML file's "
      "orvik.purge_link_paths ran in another output folder or on another machine, revert there "
      "(orvik.purge_link_paths --revert --yaml_file discovery.yaml); where another file's did, "
      "run that file's peering-route revert where its output folder is, only where its migration "
      "is rolled back too. Where no copy of its record is left (an account "
      "folder put back from a copy taken before orvik.purge_link_paths ran), put each route back "
      "by hand, as the README's Troubleshooting entry \"A peering-route record that is gone\" "
      "tells (" +
      hand + "), then run this revert again.";
  const test::ToolResult dry = run("orvik.purge_link_paths", "--revert --dry_run");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("**Alert**" + named.substr(named.find(' '))), std::string::npos)
      << dry.err;
  const test::ToolResult typed = run("orvik.purge_link_paths", "--revert");
  EXPECT_EQ(typed.status, 40) << typed.err;
  EXPECT_EQ(lastLine(typed), named);
  EXPECT_EQ(routing(), unrouted);
  const test::ToolResult back = run("orvik.cutover_run", "--revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_EQ(lastLine(back),
            "**Error** the routes toward active peerings that stood at this YAML file's switch "
            "are gone from their tables: " +
                gone + " (account " + trial.account + "). They are kept in " + acc +
                "/tmp/peer-route-revert.json, this YAML file's peering-route record (the switch "
                "record that held them ends with this revert): its revert puts them back "
                "(orvik.purge_link_paths --revert --yaml_file discovery.yaml)");
  const test::ToolResult printed = runPrinted(back, "its revert puts them back (");
  EXPECT_EQ(printed.status, 0) << printed.err;
  const test::ToolResult again = run("orvik.purge_link_paths", "--revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(nothing), std::string::npos) << again.err;
  EXPECT_EQ(routing(), start);
}
INSTANTIATE_TEST_SUITE_P(Roads, PeeringRecordGone, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SecondMachineWithoutBucket"
                                                         : "CopyPutBackAfterThePeeringTool");
                         });
}  // namespace
}  // namespace orvik::backup_put_back_moto_test
