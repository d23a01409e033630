// A backup of the account folder (cp -a, tar) taken after the switch and put back in place after
// the full revert, with other hands at work between the two: the forward then asks for a revert
// first, and that revert, run as printed, changes nothing that other hands changed since (a
// subnet on another table, a TGW static route, a propagation, the advertised cidrs): its record
// reads reverted while its .tf is still switched, so it takes the .tf out of the switch, ends the
// record and says what it left as it found. Where the marks cannot tell a revert that stopped (a
// backup of the record alone, its .tf out; an earlier version's record), it changes nothing
// either and an Alert names what is left. The forward and the revert after it leave the same
// state. Also: a copy of the record older than the switch that stands says what it would put back
// beyond the subnets before its printed way uses it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/support/tool_run.h"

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

  std::string forwardArgs() const {
    return "--yaml_file " + yaml + " --rm_static_route --rm_propagated_route";
  }

  std::string yaml, other;
};

struct Row {
  const char* name;
  Backup backup;
  Hand hand;
  std::vector<std::string> says;  // what the printed revert logs
  // The backup as an earlier version wrote it: no moves recorded.
  bool earlier = false;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class EachHand : public BackupPutBack, public testing::WithParamInterface<Row> {};

TEST_P(EachHand, ThePrintedRevertChangesNothingOtherHandsChanged) {
  const Row& row = GetParam();
  buildNetwork();
  writeTf("false");
  addRouteAndPropagation();
  yaml = writeYaml();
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

  // The forward names the revert first; that revert, as printed, leaves what others changed.
  Result fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  const std::string revert = printed(fwd, "Please revert first (");
  ASSERT_TRUE(revert.starts_with("orvik.cutover_run --revert ")) << revert;
  back = bash(revert);
  EXPECT_EQ(back.status, 0) << back.err;
  for (const auto& said : row.says)
    EXPECT_NE(back.err.find(expand(said)), std::string::npos) << expand(said) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));

  // The road goes on from there: switched again, reverted again, to what others left.
  fwd = run(forwardArgs());
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), others);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const std::string kLeft = "so that record was never reverted from this folder";

const Row kRows[] = {
    {"ASubnetMovedToAnotherTable",
     Backup::CpAccount,
     Hand::SubnetMoved,
     {kLeft,
      "**Alert** @subnet of @vpc sits on @other, not on @fresh, where its switch put it: "
      "it is left where it is (its start table is @orig)"}},
    {"AStaticRouteDeleted",
     Backup::TarAccount,
     Hand::StaticRouteDeleted,
     {kLeft,
      "left as found (TGW static route 172.16.0.0/12 toward @att in @rt, TGW static route "
      "192.168.0.0/16 toward @att in @rt, propagation of @att into @rt, advertised cidrs "
      "of spoke-east set to 10.9.0.0/16, SNAT of spoke-east turned off); its .tf is taken "
      "out of the switch and it leaves the record"}},
    {"APropagationDisabled", Backup::CpAccount, Hand::PropagationDisabled, {kLeft}},
    {"TheAdvertisedCidrsChangedOnTheController",
     Backup::TarAccount,
     Hand::AdvertisementChanged,
     {kLeft}},
    {"ABackupOfTheRecordAloneAStaticRouteDeleted",
     Backup::CpTmp,
     Hand::StaticRouteDeleted,
     {"**Alert** @vpc: no subnet of it sits on the route tables its record names, and whether a "
      "revert from this folder stopped part-way cannot be told (aws-us-east-1-@vpc.tf is out of "
      "the switch, yet its record does not say that a revert from this folder took it out",
      "Put back by hand what is to be put back (in the TGW route tables, on the controller); it "
      "leaves the record"}},
    {"AnEarlierVersionsBackupAStaticRouteDeleted",
     Backup::CpAccount,
     Hand::StaticRouteDeleted,
     {"**Alert** @vpc: no subnet of it sits on the route tables its record names, and whether a "
      "revert from this folder stopped part-way cannot be told (its record, of an earlier "
      "version, does not say whether its switch moved a subnet)",
      "Put back by hand what is to be put back"},
     true},
};
INSTANTIATE_TEST_SUITE_P(Rows, EachHand, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The live record removed by hand, an older copy of it (a backup of tmp taken at an earlier
// switch) left: the revert holds the VPC back and, before the way that uses the copy, says what
// the copy would put back beyond the subnets. Taken as printed, it puts back what it names and
// nothing of the later switch it never knew (the propagation that switch turned off).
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
  Json expected = start;
  expected["propagating"] = switched["propagating"];
  EXPECT_EQ(state(), expected);
  EXPECT_FALSE(fs::exists(revertPath()));
}

}  // namespace
}  // namespace orvik::backup_put_back_moto_test
