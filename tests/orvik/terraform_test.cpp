// The AWS-side Terraform writer: revert record, switch-traffic edits with size record and
// cut-back, association blocks and scripts, dry run.
#include "orvik/terraform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/terraform.h"
#include "orvik/hcl.h"
#include "orvik/pairkit.h"
#include "orvik/res/Globals.h"
#include "orvik/toolstart.h"
#include "platform/aws/sigv4.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"
#include "tests/support/tf_advice.h"

namespace orvik::terraform_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// Fixture whose tests run the writer on a real folder, acct, inside a temporary directory, and
// judge it by the files it leaves and the lines it logs. The writer is driven through static
// calls, so its account path, dry-run flag and RecordBlock hook outlive a single test; what a test
// changes there has to be set back before the next one runs.
class TerraformTest : public testing::Test {
 protected:
  // Globals gets the account path first, since Terraform::setupAccountPath takes no argument and
  // has to find the path there. The folder itself is made last; acct/tmp is not made here, so a
  // test that puts links into it must create it.
  void SetUp() override {
    Terraform::DryRun = false;
    res::Globals::setupAccountPath(dir.file("acct"), std::nullopt);
    Terraform::setupAccountPath();
    fs::create_directories(dir.file("acct"));
  }
  // DryRun is static: left on by a dry-run test, it would turn the writes of later tests in the
  // same process into no-ops.
  void TearDown() override { Terraform::DryRun = false; }

  testsupport::TempDir dir;
  // Collects what the logger "orvik.terraform" writes, as level and message in one string, for
  // example "INFO - Remove <path>". Tests that look at the last line, or expect none, call clear()
  // first so that set-up steps do not count.
  test::LogLines lines{"orvik.terraform"};
};

// Takes one record through its whole life: absent, default, stored, read back, deleted. The form
// on disk is checked as well as the values, so a change of the serializer shows here even if the
// reading side still copes with it.
TEST_F(TerraformTest, RevertRecordRoundTripsAndIsWrittenInOnePiece) {
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  Json fresh = Terraform::readRevertInfo();
  // With no file there, reading gives the default record and does not fail, so callers can fill in
  // members without asking first whether a record exists.
  EXPECT_EQ(fresh, Terraform::defaultRevertInfo());
  EXPECT_EQ(platform::dumpsPy(fresh),
            R"({"vpcid-tf-size": {}, "vpcid-tf-head": {}, "vpcid-tf-blocks": {}, "static": {}, )"
            R"("propagated": {}, "gw_adv_cidr": {}})");

  Json record = fresh;
  record["vpcid-tf-size"]["aws-us-east-1-vpc-1.tf"] = 1200;
  record["static"]["k-tgw-attach-1-tgw-rtb-1"] = Json::array({"10.0.0.0/16"});
  record["gw_adv_cidr"]["gw-\xc3\xa9"] = Json::array();
  Terraform::storeRevertInfo(record);
  ASSERT_TRUE(Terraform::isRevertInfoExist());
  std::string text = dir.read("acct/tmp/revert.json");
  // A line break right after the brace means the record is written indented, one member to a line;
  // the last character is the closing brace, with no line end after it.
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);  // plain ASCII on disk
  EXPECT_NE(text.back(), '\n');
  Json back = Terraform::readRevertInfo();
  EXPECT_EQ(back, record);
  // Members come back in the order they were written. Sorted by name, gw_adv_cidr would come
  // first.
  EXPECT_EQ(back.begin().key(), "vpcid-tf-size");
  // The size is a byte count, so it has to come back as 1200 and not as 1200.0; the switch record
  // check further down refuses a size such as 12.5.
  EXPECT_TRUE(back["vpcid-tf-size"]["aws-us-east-1-vpc-1.tf"].is_number_integer());
  // No temporary file is left beside the record.
  int files = 0;
  // Adding the bool counts regular files, so 1 means that revert.json is alone in the folder.
  for (auto& e : fs::directory_iterator(dir.file("acct/tmp"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  Terraform::deleteRevertInfo();
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  EXPECT_NO_THROW(Terraform::deleteRevertInfo());  // absent: no error (clean-up calls it always)
}

// The checks the switches' reverts run on their whole record first take every record a forward
// run writes and name the member and the entry of one they could not use (a key holding a line
// break escaped). AWS: the default record, the oldest form (a propagation read without its
// attachment, no SNAT), one with SNAT in both modes. Azure: the default record (it names no
// VNet and holds nothing), one of a switch stopped before the VNet's lock was lifted (no
// subnets, propagation or lock recorded), a whole one; a record that holds a VNet's changes but
// names no VNet would be taken as finished and removed.
TEST_F(TerraformTest, TheSwitchRevertChecksTakeEveryWrittenRecordAndNameWhatTheyCannotUse) {
  // The size 0 of the second file is a valid entry: it stands for a file that did not exist before
  // the switch. The record has no head, blocks or line-end member, and the check must take it
  // without them.
  const Json oldest = {
      {"vpcid-tf-size", {{"aws-us-east-1-vpc-1.tf", 1200}, {"aws-us-east-1-vpc-2.tf", 0}}},
      {"static", {{"k-tgw-attach-1-tgw-rtb-1", {"10.0.0.0/16", "10.1.0.0/16"}}}},
      {"propagated",
       {{"k", Json::array({{{"TransitGatewayRouteTableId", "tgw-rtb-1"}, {"State", "enabled"}}})}}},
      {"gw_adv_cidr", {{"gw", Json::array()}}}};
  Json withSnat = oldest;
  withSnat["snat"] = {{"gw", "single_ip"}, {"gw-2", "customized_snat"}};
  withSnat["propagated"]["k"][0]["TransitGatewayAttachmentId"] = "tgw-attach-1";
  // Starts from a record known to be taken and replaces one member, so a refusal can come from
  // that member alone. The member may also be a new one, as with vpcid-tf-line-end.
  auto aws = [&](const std::string& member, const Json& value) {
    Json r = withSnat;
    r[member] = value;
    return r;
  };

  // The Azure side keeps its own static account path, here the folder s1. The check functions are
  // handed the record alone, so the path in their message comes from this set-up, and the expected
  // text is built for s1 or acct to match.
  arm::res::Globals::setupAccountPath(dir.file("s1"), std::nullopt);
  arm::Terraform::setSwitchTrafficTargetFolder();
  const std::string vnet = "/subscriptions/s1/resourceGroups/rg-a/providers/x/virtualNetworks/v1";
  Json stopped = arm::Terraform::defaultRevertInfo();
  stopped["vnetid-tf-size"][dir.file("s1/v1.tf")] = 120;
  stopped["vnets"] = {{vnet, "v1"}};
  Json whole = stopped;  // as this version writes it: with the digest of each file's head
  whole["vnetid-tf-head"][dir.file("s1/v1.tf")] = std::string(64, 'a');
  // A null beside a route table id: a subnet with no route table recorded is a valid entry and
  // must not be refused as "not text".
  whole["subnet_assoc"][vnet] = {{vnet + "/subnets/a", nullptr},
                                 {vnet + "/subnets/b", "/subscriptions/s1/x/routeTables/rt"}};
  whole["rtb_prop"][vnet] = Json::array({{{"vnet", "v1"},
                                          {"resource_group", "rg-a"},
                                          {"route_table_name", "rt"},
                                          {"disable_bgp_route_propagation", false}}});
  whole["peering_prop"][vnet] =
      Json::array({{{"localSubscriptionId", "s1"},
                    {"localRgName", "rg-a"},
                    {"localVnetName", "v1"},
                    {"localPeeringName", "p1"},
                    {"localPeering", {{"name", "p1"}, {"use_remote_gateways", true}}}}});
  whole["vhc_list"][vnet] = Json::array({{{"id", "/x/hubVirtualNetworkConnections/c1"},
                                          {"name", "c1"},
                                          {"properties", Json::object()}}});
  // One lock written as a plain map. The rows below put the same map into a list with a second
  // one, and both forms have to be taken.
  whole["vnet_lock"][vnet] = {
      {"id", "/x/locks/l1"}, {"name", "l1"}, {"properties", {{"level", "ReadOnly"}}}};
  // The Azure counterpart of aws(): it copies the whole record and lets the row spoil one place in
  // it. A function is passed instead of a value because some rows erase a key deep inside the
  // record.
  auto azure = [&](const std::function<void(Json&)>& spoil) {
    Json r = whole;
    spoil(r);
    return r;
  };
  const std::string entry = "['" + vnet + "']";

  const bool onAws = false, onAzure = true;
  // Each row is a record and the exact reason for refusing it. The reasons spell out the way to
  // the bad entry: ['k'][0] is the first item of the list under key k, and a line break in a key
  // shows as \n, so the message stays on one line.
  const struct {
    bool azure;
    Json record;
    std::string why;  // "" when the record is taken
  } rows[] = {
      {onAws, Terraform::defaultRevertInfo(), ""},
      {onAws, oldest, ""},
      {onAws, withSnat, ""},
      {onAws, aws("vpcid-tf-size", {{"f.tf", -1}}),
       "member 'vpcid-tf-size' has an entry of the wrong kind: ['f.tf'] is -1, not a whole "
       "number of 0 or more"},
      {onAws, aws("vpcid-tf-size", {{"f.tf", 12.5}}),
       "member 'vpcid-tf-size' has an entry of the wrong kind: ['f.tf'] is 12.5, not a whole "
       "number of 0 or more"},
      {onAws, aws("static", {{"a\nb", {5}}}),
       "member 'static' has an entry of the wrong kind: ['a\\nb'][0] is 5, not text"},
      {onAws, aws("propagated", {{"k", {"tgw-rtb-1"}}}),
       "member 'propagated' has an entry of the wrong kind: ['k'][0] is text, not a map"},
      {onAws, aws("gw_adv_cidr", {{"gw", "10.0.0.0/8"}}),
       "member 'gw_adv_cidr' has an entry of the wrong kind: ['gw'] is text, not a list"},
      {onAws, aws("gw_adv_cidr", Json::array()), "member 'gw_adv_cidr' is a list, not a map"},
      {onAws, aws("snat", {{"gw", true}}),
       "member 'snat' has an entry of the wrong kind: ['gw'] is true, not text"},
      // An entry of blocks of another kind holds back its own file only: the revert names it.
      {onAws, aws("vpcid-tf-blocks", {{"f.tf", "x"}}), ""},
      {onAws, aws("vpcid-tf-blocks", Json::array()),
       "member 'vpcid-tf-blocks' is a list, not a map"},
      {onAws, aws("vpcid-tf-line-end", {{"f.tf", "\r\n"}}), ""},
      {onAws, aws("vpcid-tf-line-end", {{"f.tf", "}\n"}}),
       "member 'vpcid-tf-line-end' has an entry of the wrong kind: ['f.tf'] is text, not a line "
       "end (\"\\n\" or \"\\r\\n\")"},
      {onAzure, arm::Terraform::defaultRevertInfo(), ""},
      {onAzure, stopped, ""},
      {onAzure, whole, ""},
      {onAzure, azure([](Json& r) { r.erase("vnets"); }), "member 'vnets' missing"},
      {onAzure, azure([](Json& r) { r["vnetid-tf-head"]["f.tf"] = 5; }),
       "member 'vnetid-tf-head' has an entry of the wrong kind: ['f.tf'] is 5, not text"},
      {onAzure, azure([](Json& r) {
         // A map where a list of blocks belongs is still taken, as on the AWS side: a bad blocks
         // entry concerns one file and must not stop the revert of the rest.
         r["vnetid-tf-blocks"]["f.tf"] = {{"a", 1}};
       }),
       ""},
      {onAzure, azure([](Json& r) { r["vnetid-tf-line-end"]["f.tf"] = 1; }),
       "member 'vnetid-tf-line-end' has an entry of the wrong kind: ['f.tf'] is 1, not a line "
       "end (\"\\n\" or \"\\r\\n\")"},
      {onAzure, azure([&](Json& r) { r["vnets"][vnet] = 1; }),
       "member 'vnets' has an entry of the wrong kind: " + entry + " is 1, not text"},
      {onAzure, azure([&](Json& r) { r["vnet_lock"][vnet].erase("name"); }),
       "member 'vnet_lock' has an entry of the wrong kind: " + entry + " lacks 'name'"},
      // Several locks of a VNet in a list; one alone, as earlier versions wrote it (above).
      {onAzure, azure([&](Json& r) {
         // The second lock has a name but no id and the record is still taken, so the check asks
         // for the name and not for the id.
         r["vnet_lock"][vnet] = Json::array({r["vnet_lock"][vnet], {{"name", "l2"}}});
       }),
       ""},
      {onAzure, azure([&](Json& r) {
         // The reverse case, an id without a name, is refused. The reason ends in [1], the second
         // lock's place in the list; a lone lock that lacks its name is reported without an index.
         r["vnet_lock"][vnet] = Json::array({r["vnet_lock"][vnet], {{"id", "/x/locks/l2"}}});
       }),
       "member 'vnet_lock' has an entry of the wrong kind: " + entry + "[1] lacks 'name'"},
      {onAzure, azure([&](Json& r) {
         r["peering_prop"][vnet][0]["localPeering"].erase("use_remote_gateways");
       }),
       "member 'peering_prop' has an entry of the wrong kind: " + entry +
           "[0]['localPeering'] lacks 'use_remote_gateways'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record.dump());
    // Both checks have the same signature, so the row's flag picks the function and one loop
    // serves both clouds.
    auto check = row.azure ? arm::Terraform::checkRevertInfo : Terraform::checkRevertInfo;
    if (row.why.empty()) {
      EXPECT_NO_THROW(check(row.record));
      continue;
    }
    const std::string path = dir.file(row.azure ? "s1/tmp/revert.json" : "acct/tmp/revert.json");
    // Caught by hand and not with EXPECT_THROW, because the whole message is compared: the path of
    // the record, then the row's reason. ADD_FAILURE is reached when the check returns normally
    // and so took a bad record.
    try {
      check(row.record);
      ADD_FAILURE() << "taken";
    } catch (const platform::ValueError& e) {
      EXPECT_EQ(e.what(), "\"" + path + "\" is no switch record: " + row.why);
    }
  }
}

// A record that does not parse is logged and replaced by the default in memory, while the file
// stays. Reading must not write the default over it, as the broken text may still tell what the
// switch changed.
TEST_F(TerraformTest, BrokenRevertRecordGivesDefaultAndStays) {
  dir.write("acct/tmp/revert.json", "{not json");
  EXPECT_EQ(Terraform::readRevertInfo(), Terraform::defaultRevertInfo());
  ASSERT_EQ(lines.lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line is left open, since it comes
  // after the fixed words of the alert.
  EXPECT_EQ(lines.lines()[0].rfind("ERROR **Alert** incorrect revert.json format - ", 0), 0u);
  EXPECT_EQ(dir.read("acct/tmp/revert.json"), "{not json");
}

// Runs the writing and removing calls in dry run over files that are already there, then shows
// that the files are untouched and what was logged. A new call that writes needs its own look at
// the flag and a place in this test.
TEST_F(TerraformTest, DryRunWritesAndRemovesNothing) {
  // The record and the script must exist beforehand: if they were missing, a delete that ignored
  // the dry run would leave no trace to find.
  dir.write("acct/tmp/revert.json", "{}");
  const std::string head = "  switch_traffic          = false\n";
  const std::string tf = head + "resource \"aws_route_table_association\" \"a\" {}\n";
  dir.write("acct/aws-us-east-1-vpc-1.tf", tf);
  dir.write("acct/terraform-import-associations.sh", "x\n");
  Terraform::setDryRun();
  Terraform::storeRevertInfo(Terraform::defaultRevertInfo());
  Terraform::deleteRevertInfo();
  Terraform::updateSwitchTraffic(
      {{"vpc_id", "vpc-1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
  // The data is an empty object, so in dry run these calls must get by without the region, names
  // and ids that a real run reads from it.
  Terraform::createSubnetAssociationTf(Json::object());
  Terraform::createMainRtbAssociationTf(Json::object());
  Terraform::deleteSubnetAssociationTf();
  Terraform::deleteUndoSubnetAssociationTf();
  Json rec = Terraform::defaultRevertInfo();
  // The size ends the head right before the association resource, so the revert has something to
  // cut and the unchanged file proves that it held back. It still returns true, as a real revert
  // of this file would succeed.
  rec["vpcid-tf-size"]["aws-us-east-1-vpc-1.tf"] = head.size();
  EXPECT_TRUE(Terraform::revertFile("aws-us-east-1-vpc-1.tf", rec));
  EXPECT_EQ(dir.read("acct/tmp/revert.json"), "{}");
  EXPECT_EQ(dir.read("acct/aws-us-east-1-vpc-1.tf"), tf);
  EXPECT_TRUE(fs::exists(dir.file("acct/terraform-import-associations.sh")));
  std::string p = dir.file("acct");
  // The whole log is compared, so silence counts too: storing the record and creating or deleting
  // the association files add no line here. The last line appears because the flag in the file is
  // false already and needs no edit.
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{
                "INFO - Remove " + p + "/tmp/revert.json",
                "INFO - Set switch_traffic to true in " + p + "/aws-us-east-1-vpc-1.tf",
                "INFO - Revert " + p + "/aws-us-east-1-vpc-1.tf",
                "INFO   aws-us-east-1-vpc-1.tf already reads switch_traffic = false"}));
}

// Follows one file through switch and revert in the order a run needs: set the flag, record the
// size, append blocks. Recorded before the flag edit, the size would be one byte too large;
// recorded after the blocks, it would no longer mark where they begin.
TEST_F(TerraformTest, SwitchFlagSizeRecordAndCutBackRestoreTheFileByteForByte) {
  const std::string original =
      "module \"vpc-1\" {\n  source = \"x\"\n  switch_traffic          = false\n"
      "  # switch_traffic = false\n  other = 1\n}\n";
  dir.write("acct/aws-us-east-1-vpc-1.tf", original);
  const std::string fname = "aws-us-east-1-vpc-1.tf";
  Json rec = Terraform::defaultRevertInfo();

  // Forward: flag true, size recorded, blocks appended.
  Terraform::updateSwitchTraffic(
      {{"vpc_id", "vpc-1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
  std::string switched = dir.read("acct/" + fname);
  // The run of blanks before the equals sign is kept. The flag is edited in place, which is what
  // lets the revert give back the same bytes.
  EXPECT_NE(switched.find("  switch_traffic          = true\n"), std::string::npos);
  EXPECT_NE(switched.find("  # switch_traffic = false\n"), std::string::npos);  // comment kept
  // One byte shorter, because "true" has four letters and "false" five. The commented-out flag
  // keeps its "false"; had it been changed too, the difference would be two.
  EXPECT_EQ(switched.size(), original.size() - 1);
  Terraform::storeFileSize(fname, rec);
  EXPECT_EQ(rec["vpcid-tf-size"][fname], switched.size());
  // No RecordBlock hook is set here, so the record gets no text of this block. The revert below
  // has to work from what storeFileSize noted about the file before the block was added.
  Terraform::createMainRtbAssociationTf({{"region", "us-east-1"},
                                         {"rname", "vpc-1_rtb-2"},
                                         {"vpc_id", "vpc-1"},
                                         {"route_table_id", "rtb-2"},
                                         {"route_table_id_ref", "module.vpc-1.x[\"org_rtb-1\"].id"},
                                         {"provider", "aws.spoke_us_east_1"},
                                         {"import_resources", true}});
  EXPECT_GT(dir.read("acct/" + fname).size(), switched.size());

  // The record survives the file; the revert takes the block out and flips the flag.
  Terraform::storeRevertInfo(rec);
  // The revert is given the record as read from disk, not the one in memory, so the size has to
  // survive the JSON round trip to be of use.
  Json loaded = Terraform::readRevertInfo();
  EXPECT_TRUE(Terraform::revertFile(fname, loaded));
  EXPECT_EQ(dir.read("acct/" + fname), original);

  // A line of 100,000 blanks around the flag is rewritten in linear time; "falsey" is no flag.
  const std::string blanks(100000, ' ');
  // The second line has a value that merely begins with "false". It must come out unchanged, so
  // the match has to end where the word ends.
  const std::string wide =
      "switch_traffic" + blanks + "=" + blanks + "false\nswitch_traffic = falsey\n";
  dir.write("acct/" + fname, wide);
  Terraform::updateSwitchTraffic(
      {{"vpc_id", "vpc-1"}, {"region", "us-east-1"}, {"switch_traffic", true}});
  EXPECT_EQ(dir.read("acct/" + fname),
            "switch_traffic" + blanks + "=" + blanks + "true\nswitch_traffic = falsey\n");
  dir.write("acct/" + fname, original);

  // A switched file that shrank below its record is left alone, with an ERROR.
  dir.write("acct/" + fname, switched);
  lines.clear();
  Json big = Terraform::defaultRevertInfo();
  // The recorded size is far beyond the end of the file, so there is no point at which to cut. The
  // revert returns false and leaves even the flag as it was, with no half-done edit.
  big["vpcid-tf-size"][fname] = 100000;
  EXPECT_FALSE(Terraform::revertFile(fname, big));
  EXPECT_EQ(dir.read("acct/" + fname), switched);
  EXPECT_EQ(lines.lines().back().rfind("ERROR   **Error** ", 0), 0u);
  dir.write("acct/" + fname, original);

  // Size 0 (the file did not exist): the revert removes it; no record: nothing happens.
  Json rec2 = Terraform::defaultRevertInfo();
  // A missing file is recorded as size 0. It needs an entry of its own, because a file without an
  // entry is passed over by the revert, as the last lines of this test show.
  Terraform::storeFileSize("new.tf", rec2);
  EXPECT_EQ(rec2["vpcid-tf-size"]["new.tf"], 0);
  // Besides the block the file holds nothing but a blank line. With size 0 and no blocks recorded,
  // the revert removes the file instead of leaving an empty one.
  dir.write("acct/new.tf", "resource \"aws_route_table_association\" \"a\" {\n  x = 1\n}\n\n");
  Terraform::revertFile("new.tf", rec2);
  EXPECT_FALSE(fs::exists(dir.file("acct/new.tf")));
  lines.clear();
  Terraform::revertFile(fname, Terraform::defaultRevertInfo());
  EXPECT_TRUE(lines.lines().empty());
}

// A revert takes out of a file exactly what its switch put in, wherever the operator added
// lines since; where it cannot find that as the switch left it, the file stays as it is with an
// ERROR whose advice, followed as written, leaves a file the next revert ends with. Records of
// earlier versions (no blocks: the head the switch recorded tells where they start) too.
TEST_F(TerraformTest, ARevertTakesOutExactlyWhatTheSwitchPutIn) {
  const std::string fname = "aws-us-east-1-vpc-1.tf";
  const std::string original = "module \"vpc-1\" {\n  switch_traffic          = false\n}\n\n";
  const std::string mine = "resource \"aws_route_table_association\" \"mine\" {\n  x = 1\n}\n";
  // n counts from 0, so blockAt(s, 1) is the second block. The search finds any resource whose
  // type starts with aws_, the operator's included, so places must be measured in the file as
  // switched, before anything is inserted. The file must hold n + 1 such blocks, or the result is
  // npos and an insert there throws.
  auto blockAt = [](const std::string& s, int n) {  // where the n-th association block starts
    std::size_t at = s.find("resource \"aws_");
    while (n-- > 0) at = s.find("resource \"aws_", at + 1);
    return at;
  };
  // Takes the text by value and returns the changed copy, so calls can be nested while the offsets
  // are still measured in the untouched original.
  auto insert = [](std::string s, std::size_t at, const std::string& text) {
    return s.insert(at, text);
  };
  // The difference is which members are left in the record. kThis keeps blocks and head, kDigest
  // loses the blocks, and kOldest loses the head as well and has the size alone to go by.
  enum Era { kThis, kDigest, kOldest };  // which record: this version's, or an earlier one's
  struct Row {
    const char* name;
    Era era;
    // Given the file as the switch left it, returns what the operator made of it before the
    // revert.
    std::function<std::string(const std::string&)> afterwards;  // the file at the revert
    // A null function stands for a refusal: revertFile must return false, leave the file alone and
    // log an error that contains why.
    std::function<std::string()> expected;                      // after it; empty: refused
    // The record's entry of blocks spoilt (given the switched file); the refusal's words.
    std::function<void(Json& blocks, const std::string&)> spoil = nullptr;
    std::string why = "is not as the switch left it (";
  };
  const auto same = [](const std::string& s) { return s; };
  const std::string kept =
      " is left unchanged and stays in revert.json, as its record does not "
      "tell the switch's lines in it (";
  const std::string eip = "resource \"aws_eip\" \"mine\" {\n  domain = \"vpc\"\n}\n";
  const std::string anew = "# written anew\nmodule \"vpc-1\" {\n  switch_traffic = true\n}\n";
  const std::vector<Row> rows = {
      {"as switched", kThis, [](const std::string& s) { return s; }, [&] { return original; }},
      {"lines added before, between and after", kThis,
       [&](const std::string& s) {
         // The later place is filled first. An insert at the second block does not move the first
         // one, so blockAt(s, 0), measured in s, still holds. The other way round, the second
         // offset would be too small by the length of "# mid\n".
         return "# top\n" + insert(insert(s, blockAt(s, 1), mine), blockAt(s, 0), "# mid\n") +
                "# end\n";
       },
       [&] { return "# top\n" + original + "# mid\n" + mine + "# end\n"; }},
      {"flag set false by hand, blocks left", kThis,
       [&](const std::string& s) { return withSwitchTraffic(s, false); }, [&] { return original; }},
      {"a block deleted by hand", kThis,
       [&](const std::string& s) { return s.substr(0, blockAt(s, 1)); }, [&] { return original; }},
      {"written anew, no block", kThis, [&](const std::string&) { return anew; },
       [&] { return withSwitchTraffic(anew, false); }},
      {"a block edited", kThis,
       [&](const std::string& s) { return insert(s, s.find("  provider"), "  # mine\n"); },
       nullptr},
      {"its flag line replaced", kThis,
       [&](const std::string& s) {
         // The first "true" in the file is the flag's, as the module comes before the blocks. With
         // var.on there the line reads neither true nor false, so the switch's edit cannot be
         // found and undone.
         std::string t = s;
         return t.replace(t.find("true"), 4, "var.on");
       },
       nullptr},
      {"earlier record, lines before, between and after the blocks", kDigest,
       [&](const std::string& s) {
         // These lines go in after the head, at the first and second block and at the end, so the
         // head still matches its digest and the blocks can be cut from around them. In the row
         // "head edited" two characters in front of the head are enough for a refusal.
         return insert(insert(s, blockAt(s, 1), "# mid\n"), blockAt(s, 0), "# top\n") + "# end\n";
       },
       [&] { return original + "# top\n# mid\n# end\n"; }},
      {"earlier record, flag set false by hand", kDigest,
       [&](const std::string& s) { return withSwitchTraffic(s, false); }, [&] { return original; }},
      {"earlier record, head edited", kDigest, [&](const std::string& s) { return "# " + s; },
       nullptr},
      {"earliest record, blocks after", kOldest, [](const std::string& s) { return s; },
       [&] { return original; }},
      {"earliest record, written anew", kOldest,
       [&](const std::string&) { return anew + mine + "x\n"; }, nullptr},
      {"a block relabelled", kThis,
       [&](const std::string& s) {
         // The text replaced is 14 characters long and its first occurrence is the second block's
         // label. The rest of the block is as written, so the error can name both the old and the
         // new label.
         std::string t = s;
         return t.replace(t.find("subnet-2_rtb-2"), 14, "app");
       },
       nullptr, nullptr,
       "its block resource \"aws_route_table_association\" \"subnet-2_rtb-2\" is in it "
       "relabelled as resource \"aws_route_table_association\" \"app\""},
      // Entries not as the switch wrote them: nothing is cut, the file is never removed.
      {"an entry cut short", kThis, same, nullptr,
       [](Json& b, const std::string&) {
         // Leaves the first two lines of the block, with no closing brace. That text does occur in
         // the file, yet cutting it would leave the rest of the block behind, so an entry has to
         // be one whole block before it is used.
         const std::string first = b[0];
         b[0] = first.substr(0, first.find("  subnet_id"));
       },
       kept + "block 1 of the 2 recorded for it, 'resource \"aws_route_table_association\" "},
      {"no block recorded, none appended (a switch stopped before its first)", kThis,
       [&](const std::string& s) { return s.substr(0, blockAt(s, 0)); }, [&] { return original; },
       [](Json& b, const std::string&) { b = Json::array(); }},
      {"an entry emptied", kThis, same, nullptr,
       [](Json& b, const std::string&) { b = Json::array(); },
       kept + "no block is recorded for it (an empty list), yet it holds association blocks)"},
      {"an entry of the operator's lines", kThis, [&](const std::string& s) { return s + eip; },
       nullptr, [&](Json& b, const std::string&) { b.push_back(eip); },
       kept +
           "block 3 of the 3 recorded for it, 'resource \"aws_eip\" \"mine\" {\\n  "
           "domain = \"vpc\"\\n}\\n' (" +
           std::to_string(eip.size()) + " bytes), is not one whole association block)"},
      {"an entry of the whole file", kThis, same, nullptr,
       [](Json& b, const std::string& file) { b = Json::array({file}); },
       kept + "block 1 of the 1"},
      {"an entry of another kind", kThis, same, nullptr,
       [](Json& b, const std::string&) { b = "x"; },
       kept + "the blocks recorded for it are 'x', not a list of blocks)"},
      {"an entry holding a number", kThis, same, nullptr,
       [](Json& b, const std::string&) { b = Json::array({5}); },
       kept + "the blocks recorded for it are a list holding 5, not a list of blocks)"},
  };
  // Each row runs a real switch to get its file and record, ages or spoils the record, edits the
  // file as the operator would, and then reverts. File and record are made anew per row, so the
  // rows do not depend on their order.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("acct/" + fname, original);
    Json rec = Terraform::defaultRevertInfo();
    // The hook stands in for the run's own record keeping: it is called with the file name, a line
    // end and the block's text. The line end is ignored because this original already ends with
    // one.
    Terraform::RecordBlock = [&](const std::string& name, const std::string&,
                                 const std::string& block) {
      rec["vpcid-tf-blocks"][name].push_back(block);
    };
    // Sets the flag and notes the file's size and head in rec in one step. It has to come before
    // the blocks, since the older records are read on the footing that the head ends where the
    // blocks begin.
    Terraform::switchOnRecorded({{"vpc_id", "vpc-1"}, {"region", "us-east-1"}}, rec);
    for (const char* subnet : {"subnet-1", "subnet-2"})
      Terraform::createSubnetAssociationTf({{"region", "us-east-1"},
                                            {"vpc_id", "vpc-1"},
                                            {"rname", std::string(subnet) + "_rtb-2"},
                                            {"subnet_id_ref", "aws_subnet.s.id"},
                                            {"route_table_id_ref", "module.vpc-1.t.id"},
                                            {"subnet_id", subnet},
                                            {"route_table_id", "rtb-2"},
                                            {"provider", "aws.spoke"},
                                            {"import_resources", false}});
    // The hook holds a reference to this row's rec, which is gone at the end of the loop body.
    // Left set, the next block written would call into a dead object.
    Terraform::RecordBlock = nullptr;
    // An assertion, not an expectation: the rows below index and spoil these entries, which makes
    // no sense unless both blocks were recorded.
    ASSERT_EQ(rec["vpcid-tf-blocks"][fname].size(), 2u);
    if (row.era != kThis) rec.erase("vpcid-tf-blocks");
    if (row.era == kOldest) rec.erase("vpcid-tf-head");
    if (row.spoil) {
      // Runs before the operator's edit, so a spoiler that copies the whole file into the record
      // gets the file as switched.
      row.spoil(rec["vpcid-tf-blocks"][fname], dir.read("acct/" + fname));
      rec["vpcid-tf-size"][fname] = 0;  // a size of 0 deletes no file with blocks recorded
    }
    // Must pass for the spoiled rows too. A blocks entry of the wrong kind is left for revertFile
    // to refuse for its own file, so the check before the revert may not reject it.
    EXPECT_NO_THROW(Terraform::checkRevertInfo(rec));
    const std::string now = row.afterwards(dir.read("acct/" + fname));
    dir.write("acct/" + fname, now);
    lines.clear();
    // The return value tells whether the file is finished: true after a revert, false after a
    // refusal, in which case its entry has to stay in the record.
    EXPECT_EQ(Terraform::revertFile(fname, rec), row.expected != nullptr);
    if (row.expected) {
      EXPECT_EQ(dir.read("acct/" + fname), row.expected());
      continue;
    }
    // A refusal must not touch the file, not even its flag; half a revert would leave a state that
    // neither the record nor the operator could account for.
    EXPECT_EQ(dir.read("acct/" + fname), now);
    const std::string error = lines.lines().back();
    EXPECT_EQ(error.rfind("ERROR   **Error** " + dir.file("acct/" + fname) + " ", 0), 0u) << error;
    EXPECT_NE(error.find(row.why), std::string::npos) << error;
    // The advice, followed as written, leaves no line of the switch; the next revert ends.
    const std::string edited = test::followTfAdvice(now, error);
    // The search text has the wide spacing of the switch's own flag line, so the "switch_traffic =
    // true" of the operator's rewritten module does not match it. The ending _rtb-2 in the next
    // check is shared by the labels of both appended blocks.
    EXPECT_EQ(edited.find("switch_traffic          = true"), std::string::npos) << edited;
    EXPECT_EQ(edited.find("_rtb-2"), std::string::npos) << edited;
    dir.write("acct/" + fname, edited);
    // With the same record, the next revert finds nothing left to take out. It returns true and
    // leaves the edited text as it is, so following the advice once is enough to finish.
    EXPECT_TRUE(Terraform::revertFile(fname, rec));
    EXPECT_EQ(dir.read("acct/" + fname), edited);
  }
}

// A file whose last line has no line end: the switch writes one of the file's kind before its
// first block, handed to RecordBlock with that block before either is written, and the revert
// takes it out with the blocks, giving the file back byte for byte (and a second revert leaves
// it so). A line the operator added after the blocks keeps it; a file that ends with a line end
// gets none.
TEST_F(TerraformTest, TheLineEndWrittenBeforeTheBlocksIsRecordedAndTakenOutWithThem) {
  // Line ends matter here to the byte. Without one before the first block, "resource" would start
  // on the file's last line, directly behind a closing brace or inside the comment "# end".
  const std::string fname = "aws-us-east-1-vpc-1.tf";
  const std::string module = "module \"vpc-1\" {\n  switch_traffic = false\n}";
  const struct {
    // lineEnd is what the switch has to add: none if the file ends with one, otherwise the kind
    // the file uses, \r\n in the third row. after is what the operator appends before the revert.
    std::string original, lineEnd, after = "", reverted = "";  // reverted "": the original
  } rows[] = {
      {module + "\n# end", "\n"},
      {module, "\n"},
      {"module \"vpc-1\" {\r\n  switch_traffic = false\r\n}", "\r\n"},
      {module + "\n", ""},
      {module + "\n# end", "\n", "# mine\n", module + "\n# end\n# mine\n"},
  };
  for (const auto& row : rows) {
    // repr shows the line ends escaped, so rows that differ in nothing else can be told apart in a
    // failure.
    SCOPED_TRACE(platform::repr(Json(row.original + row.after)));
    dir.write("acct/" + fname, row.original);
    Json rec = Terraform::defaultRevertInfo();
    std::vector<std::string> seen;  // the file as each call of RecordBlock found it
    Terraform::RecordBlock = [&](const std::string& name, const std::string& lineEnd,
                                 const std::string& block) {
      // Reading the file inside the hook shows the order of writes: what the hook sees is what
      // would be on disk if the run stopped right there.
      seen.push_back(dir.read("acct/" + name));
      // The line end comes with the first block alone. Storing an empty one for the second would
      // overwrite it, and the check takes no values but \n and \r\n.
      if (!lineEnd.empty()) rec["vpcid-tf-line-end"][name] = lineEnd;
      rec["vpcid-tf-blocks"][name].push_back(block);
    };
    Terraform::switchOnRecorded({{"vpc_id", "vpc-1"}, {"region", "us-east-1"}}, rec);
    // Taken after the flag edit and before any block, so it is the original with "true" in place
    // of "false", still without a line end where the original had none.
    const std::string head = dir.read("acct/" + fname);
    Terraform::createSubnetAssociationTf({{"region", "us-east-1"},
                                          {"vpc_id", "vpc-1"},
                                          {"rname", "subnet-1_rtb-2"},
                                          {"subnet_id_ref", "aws_subnet.s.id"},
                                          {"route_table_id_ref", "module.vpc-1.t.id"},
                                          {"subnet_id", "subnet-1"},
                                          {"route_table_id", "rtb-2"},
                                          {"provider", "aws.spoke"},
                                          {"import_resources", false}});
    // The main association goes through the same hook as the subnet one, hence two recorded
    // blocks. As the second block it must not bring another line end.
    Terraform::createMainRtbAssociationTf({{"region", "us-east-1"},
                                           {"rname", "vpc-1_rtb-2"},
                                           {"vpc_id", "vpc-1"},
                                           {"route_table_id", "rtb-2"},
                                           {"route_table_id_ref", "module.vpc-1.t.id"},
                                           {"provider", "aws.spoke"}});
    Terraform::RecordBlock = nullptr;
    ASSERT_EQ(rec["vpcid-tf-blocks"][fname].size(), 2u);
    const std::string first = rec["vpcid-tf-blocks"][fname][0];
    const std::string second = rec["vpcid-tf-blocks"][fname][1];
    // The first call finds the bare head, so neither line end nor block was written yet; the
    // second finds the first block complete but not the second. A run stopped between the two
    // steps thus has a record of more than is in the file, never of less.
    EXPECT_EQ(seen, (std::vector<std::string>{head, head + row.lineEnd + first}));
    EXPECT_EQ(dir.read("acct/" + fname), head + row.lineEnd + first + second);
    // The member is not in the default record and stays absent if no line end was added, so both
    // lookups need a default; an absent entry then compares equal to the row's empty lineEnd.
    EXPECT_EQ(rec.value("vpcid-tf-line-end", Json::object()).value(fname, ""), row.lineEnd);
    Terraform::storeRevertInfo(rec);
    const Json loaded = Terraform::readRevertInfo();
    EXPECT_NO_THROW(Terraform::checkRevertInfo(loaded));
    // In the last row the operator's "# mine" follows the blocks. Once they are cut, the added
    // line end is what keeps "# end" and "# mine" on separate lines, so it has to stay there.
    dir.write("acct/" + fname, dir.read("acct/" + fname) + row.after);
    // The second pass uses the same record on a file already reverted. The record still names a
    // line end, so the revert must see that it is gone and not take one that belongs to the file,
    // such as the one after "# mine" in the last row.
    for (int revert = 1; revert <= 2; ++revert) {
      EXPECT_TRUE(Terraform::revertFile(fname, loaded)) << revert;
      EXPECT_EQ(dir.read("acct/" + fname), row.reverted.empty() ? row.original : row.reverted)
          << revert;
    }
  }
}

// Pins the exact text of the blocks and scripts. The account has no .tf file at the start, so the
// first call creates it and the later ones append, in call order and with a blank line after each
// block.
TEST_F(TerraformTest, AssociationBlocksScriptsAndTheirRemoval) {
  Json data{
      {"region", "us-east-1"},
      {"vpc_id", "vpc-1"},
      {"rname", "subnet-1_rtb-2"},
      {"subnet_id_ref", "aws_subnet.app_a.id"},
      {"route_table_id_ref", "module.vpc-1.aws_route_table_korvane_managed[\"org_rtb-1\"].id"},
      {"subnet_id", "subnet-1"},
      {"route_table_id", "rtb-2"},
      {"provider", "aws.spoke_us_east_1"},
      {"import_resources", true}};
  Terraform::createSubnetAssociationTf(data);
  data["rname"] = "subnet-2_rtb-2";
  data["subnet_id"] = "subnet-2";
  data["subnet_id_ref"] = "aws_subnet.app_b.id";
  Terraform::createSubnetAssociationTf(data);
  // import_resources is true here as well, yet the script below has lines for the two subnets
  // alone: the main association adds none.
  Terraform::createMainRtbAssociationTf({{"region", "us-east-1"},
                                         {"rname", "vpc-1_rtb-2"},
                                         {"vpc_id", "vpc-1"},
                                         {"route_table_id", "rtb-2"},
                                         {"route_table_id_ref", "module.vpc-1.r[\"org_rtb-1\"].id"},
                                         {"provider", "aws.spoke_us_east_1"},
                                         {"import_resources", true}});

  EXPECT_EQ(dir.read("acct/aws-us-east-1-vpc-1.tf"),
            "resource \"aws_route_table_association\" \"subnet-1_rtb-2\" {\n"
            "  provider       = aws.spoke_us_east_1\n"
            "  subnet_id      = aws_subnet.app_a.id\n"
            "  route_table_id = module.vpc-1.aws_route_table_korvane_managed[\"org_rtb-1\"].id\n"
            "}\n\n"
            "resource \"aws_route_table_association\" \"subnet-2_rtb-2\" {\n"
            "  provider       = aws.spoke_us_east_1\n"
            "  subnet_id      = aws_subnet.app_b.id\n"
            "  route_table_id = module.vpc-1.aws_route_table_korvane_managed[\"org_rtb-1\"].id\n"
            "}\n\n"
            "resource \"aws_main_route_table_association\" \"vpc-1_rtb-2\" {\n"
            "  provider       = aws.spoke_us_east_1\n"
            "  vpc_id         = \"vpc-1\"\n"
            "  route_table_id = module.vpc-1.r[\"org_rtb-1\"].id\n"
            "}\n\n");
  // The id to import is the subnet id, a slash and the route table id, as in subnet-1/rtb-2. It is
  // built from the real ids, while the block itself uses the references.
  const std::string script =
      "terraform import aws_route_table_association.subnet-1_rtb-2 subnet-1/rtb-2\n"
      "terraform import aws_route_table_association.subnet-2_rtb-2 subnet-2/rtb-2\n";
  // The import script is written twice, to the account folder and to tmp, and the two copies have
  // separate fates at the revert.
  EXPECT_EQ(dir.read("acct/terraform-import-associations.sh"), script);
  EXPECT_EQ(dir.read("acct/tmp/terraform-import-associations.sh"), script);
  EXPECT_EQ(dir.read("acct/tmp/terraform-undo-import-associations.sh"),
            "terraform state rm aws_route_table_association.subnet-1_rtb-2\n"
            "terraform state rm aws_route_table_association.subnet-2_rtb-2\n");

  // Removes the copy in the account folder and leaves the one in tmp. The undo script has a delete
  // call of its own, so a caller can still use it after this step.
  Terraform::deleteSubnetAssociationTf();
  EXPECT_FALSE(fs::exists(dir.file("acct/terraform-import-associations.sh")));
  EXPECT_TRUE(fs::exists(dir.file("acct/tmp/terraform-import-associations.sh")));
  Terraform::deleteUndoSubnetAssociationTf();
  EXPECT_FALSE(fs::exists(dir.file("acct/tmp/terraform-undo-import-associations.sh")));
  // The script is gone already; a repeated delete must not fail, so that a clean-up can be run
  // again.
  EXPECT_NO_THROW(Terraform::deleteSubnetAssociationTf());
}

// The same kind of value needs a different treatment in each place it ends up: shell quoting in
// the script, HCL escaping inside a string, and a refusal where it would change the path of the
// file.
TEST_F(TerraformTest, CloudValuesAreQuotedInScriptsAndStrings) {
  Terraform::createSubnetAssociationTf({{"region", "r"},
                                        {"vpc_id", "vpc-1"},
                                        {"rname", "a;rm -rf x"},
                                        {"subnet_id_ref", "aws_subnet.s.id"},
                                        {"route_table_id_ref", "m.id"},
                                        {"subnet_id", "subnet-'1"},
                                        {"route_table_id", "rtb-2"},
                                        {"provider", "aws.p"},
                                        {"import_resources", true}});
  // The address is quoted as a whole, so the semicolon and blanks do not split the command. Within
  // single quotes a quote is written as '\'': close, an escaped quote, open again; subnet-'1
  // becomes 'subnet-'\''1/rtb-2'.
  EXPECT_EQ(dir.read("acct/terraform-import-associations.sh"),
            "terraform import 'aws_route_table_association.a;rm -rf x' 'subnet-'\\''1/rtb-2'\n");
  // Neither route_table_id nor import_resources is given, and the block is written all the same,
  // so both may be left out for a main association.
  Terraform::createMainRtbAssociationTf({{"region", "r"},
                                         {"rname", "m"},
                                         {"vpc_id", "vpc-\"${x}"},
                                         {"route_table_id_ref", "m.id"},
                                         {"provider", "aws.p"}});
  // In an HCL string a quote becomes \" and ${ becomes $${, which Terraform reads as plain text
  // and not as an expression. The file name carries the id as it is, without this escaping.
  EXPECT_NE(dir.read("acct/aws-r-vpc-\"${x}.tf").find("vpc_id         = \"vpc-\\\"$${x}\""),
            std::string::npos);
  // The id is part of the file name, so its slashes would lead out of the account folder. It is
  // refused with a ValueError and not altered, as a changed id would name the wrong file.
  EXPECT_THROW(Terraform::createMainRtbAssociationTf({{"region", "r"},
                                                      {"rname", "m"},
                                                      {"vpc_id", "../../x"},
                                                      {"route_table_id_ref", "m.id"},
                                                      {"provider", "aws.p"}}),
               platform::ValueError);
}

// A missing discovery file reads as an empty object. storeJsonInfo takes a bare file name and puts
// it in tmp, so readDiscoveryInfo finds what is stored under exactly this name.
TEST_F(TerraformTest, JsonInfoAndDiscoveryInfoLiveInTheTemporaryFolder) {
  EXPECT_EQ(Terraform::readDiscoveryInfo(), Json::object());
  Json info{{"subnetResourceNames", {{"vpc-1", {{"subnet-1", "vpc-1-private-1"}}}}}};
  Terraform::storeJsonInfo("discovery.json", info);
  EXPECT_EQ(Terraform::readDiscoveryInfo(), info);
  EXPECT_TRUE(fs::exists(dir.file("acct/tmp/discovery.json")));
}

// A record in the working folder that is a symbolic link is read through no reader of the
// tools: each refuses it, naming it, and leaves the link and what it points to as they were.
TEST_F(TerraformTest, ARecordThatIsALinkIsRefusedAndKept) {
  // The target is valid JSON on purpose: a reader that followed the link would succeed, and the
  // test would then report "read through the link".
  const std::string elsewhere = dir.write("elsewhere.json", R"({"static": {}})");
  const std::string tmp = dir.file("acct/tmp");
  fs::create_directories(tmp);
  // The readers belong to different tools and look for different names in the same tmp folder. A
  // new reader of a record there should get a row.
  const struct {
    std::string name;
    std::function<void()> read;
  } readers[] = {
      {"revert.json", [&] { toolstart::readRecordFile(tmp + "/revert.json"); }},
      {"revert.json", [] { Terraform::readRevertInfo(); }},
      {"discovery.json", [] { Terraform::readDiscoveryInfo(); }},
      {"peer-route-revert.json", [] { PairKit::readRevertInfo(); }},
      {"prestage-record.json", [&] { arm::RecordFile(tmp + "/prestage-record.json"); }},
  };
  for (const auto& reader : readers) {
    const std::string path = tmp + "/" + reader.name;
    SCOPED_TRACE(path);
    fs::create_symlink(elsewhere, path);
    try {
      reader.read();
      ADD_FAILURE() << "read through the link";
    } catch (const platform::NotRegularFile& e) {
      EXPECT_EQ(e.what(), "\"" + path + "\" is a symbolic link, not a regular file");
    }
    EXPECT_TRUE(fs::is_symlink(path));
    // Takes away the link and not its target. It is needed between rows because revert.json comes
    // up twice and create_symlink fails on a name already in use.
    fs::remove(path);
  }
  // A dangling link is a record that cannot be read too, not a missing one.
  fs::create_symlink(dir.file("none"), tmp + "/revert.json");
  EXPECT_TRUE(Terraform::isRevertInfoExist());
  EXPECT_EQ(dir.read("elsewhere.json"), R"({"static": {}})");
}

// Uses no fixture, as SetUp would set an account. The path is static and may still be that of an
// earlier test, so it is reset first, in the same order as in SetUp: Globals, then Terraform.
TEST(TerraformNoAccount, OperationsRefuseBeforeTheAccountIsSet) {
  res::Globals::setupAccountPath("", std::nullopt);
  Terraform::setupAccountPath();
  EXPECT_THROW(Terraform::storeRevertInfo(Json::object()), std::runtime_error);
  EXPECT_THROW(Terraform::deleteSubnetAssociationTf(), std::runtime_error);
}

}  // namespace
}  // namespace orvik::terraform_test
