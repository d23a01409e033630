// Paths change while networks do not: a switched VPC's record stays its file's when the file is
// copied, moved with a new file put at its old path, or its owner.json names something odd, set
// aside, or too large to read; and it comes down whole from the state bucket on a machine that
// has no account folder. Each row switches the VPC with cfgA/discovery.yaml, changes what the
// row names, then runs what an operator would: every refusal ends 40 with the network as the
// switch left it, its advice is run as it is written, and the file's revert then restores the
// network exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"

namespace orvik::networks_decide_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

struct Step {
  std::string yaml;   // the file the run is given, relative to the working folder
  std::string args;   // "--revert", "" (a forward switch)
  int status;         // what it ends with
  std::string says;   // part of its output
  std::string lead;   // where a refusal's advice begins ("" none) ...
  std::string until;  // ... and ends
  std::string tool = "orvik.cutover_run";
  std::string never = "";  // what its output never holds
};

struct Row {
  const char* name;
  // Changes the world after cfgA/discovery.yaml switched (`folder`: its record folder).
  std::function<void(testsupport::TempDir& dir, const std::string& folder)> change;
  std::vector<Step> steps;  // then cfgA/discovery.yaml (or `last`) reverts: 0, all restored
  const char* last = "cfgA/discovery.yaml";
  // Undoes `change` by hand before that revert, where the advice asks for an edit.
  std::function<void(testsupport::TempDir& dir)> mend = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The file's text naming another VPC instead of the switched one.
std::string namingOther(std::string text, const std::string& vpc) {
  text.replace(text.find("vpc_id: " + vpc), 8 + vpc.size(), "vpc_id: vpc-0other");
  return text;
}

void setOwner(const std::string& folder, const std::string& yaml,
              const std::vector<std::string>& networks) {
  std::ofstream(folder + "/owner.json", std::ios::trunc)
      << Json{{"yaml_file", yaml}, {"networks", networks}}.dump();
}

// Filled in by the fixture: the switched VPC and the files' absolute paths.
std::string gVpc, gFileA;

const std::vector<Row> kRows = {
    {"CopyIsRefusedAndItsAdviceRevertsWithTheOriginal",
     [](testsupport::TempDir& dir, const std::string&) {
       fs::create_directories(dir.file("cfgC"));
       fs::copy_file(dir.file("cfgA/discovery.yaml"), dir.file("cfgC/discovery.yaml"));
     },
     {{"cfgC/discovery.yaml", "", 40, "would still undo a change there; it is the record of ", "",
       ""},
      {"cfgC/discovery.yaml", "--revert", 40,
       "would still undo a change there; it is the record of ", "Revert it with that file (",
       ")"}},
     nullptr},
    {"NewFileAtAMovedFilesPathLeavesItsRecord",
     [](testsupport::TempDir& dir, const std::string&) {
       fs::rename(dir.file("cfgA"), dir.file("cfgA2"));
       std::string text =
           namingOther(testsupport::readFile(dir.file("cfgA2/discovery.yaml")), gVpc);
       text.insert(text.find("account_info:"), "cleanup:\n  report_only: false\n  resources: []\n");
       dir.write("cfgA/discovery.yaml", text);
     },
     {{"cfgA/discovery.yaml", "--revert", 0, "nothing to revert for this account (no record", "", ""},
      {"cfgA/discovery.yaml", "", 0, "", "", "", "orvik.cleanup"}},
     "cfgA2/discovery.yaml"},
    {"OwnerNamingAFifo",
     [](testsupport::TempDir& dir, const std::string& folder) {
       ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
       setOwner(folder, dir.file("fifo"), {gVpc});
     },
     {}},
    {"OwnerNamingAFileOfOtherNetworks",
     [](testsupport::TempDir& dir, const std::string& folder) {
       setOwner(folder,
                dir.write("other.yaml",
                          namingOther(testsupport::readFile(dir.file("cfgA/discovery.yaml")),
                                      gVpc)),
                {gVpc});
     },
     {}},
    {"OwnerNamingAGoneFileOfOtherNetworks",
     [](testsupport::TempDir& dir, const std::string& folder) {
       setOwner(folder, dir.file("gone/discovery.yaml"), {"vpc-0other"});
     },
     {}},
    {"OwnerRelativeName",
     [](testsupport::TempDir&, const std::string& folder) {
       setOwner(folder, "cfgA/discovery.yaml", {gVpc});
     },
     {}},
    {"UnreadableOwnerIsRemovedAsAdvised",
     [](testsupport::TempDir&, const std::string& folder) {
       std::ofstream(folder + "/owner.json", std::ios::trunc) << "[]";
     },
     {{"cfgA/discovery.yaml", "--revert", 40, "is no owner record",
       "records name decide (", ")"}}},
    {"SetAsideRecordIsMovedBackAsAdvised",
     [](testsupport::TempDir& dir, const std::string& folder) {
       fs::create_directories(dir.file("out/" + kAccount + "/set-aside"));
       fs::rename(folder, dir.file("out/" + kAccount + "/set-aside/1"));
     },
     {{"cfgA/discovery.yaml", "--revert", 40, "would still undo a change there",
       "Where it is this YAML file's record, use it (", ")"}}},
    // A copy of the file's record folder in another account's folder: asked of the account the
    // file names the VPC under, beside the record the revert uses, it is a stale copy (an Alert,
    // no command), and the revert restores the VPC with 0.
    {"ACopyInAnotherAccountsFolderIsStale",
     [](testsupport::TempDir& dir, const std::string& folder) {
       fs::create_directories(dir.file("out/999999999999/tmp"));
       fs::copy(folder, dir.file("out/999999999999/tmp/tmp-discovery-yaml"),
                fs::copy_options::recursive);
     },
     {{"cfgA/discovery.yaml", "--revert --dry_run", 0,
       ", which this file names under account " + kAccount +
           ": undoing it would change nothing there now, a stale copy, not used",
       "", "", "orvik.cutover_run", "**Error**"}}},
    // The only record moved into another account's folder: the tool cannot tell whose switch
    // it records there, says so at ERROR and prints no command; moved back by hand, the revert
    // restores the VPC.
    {"TheOnlyRecordInAnotherAccountsFolder",
     [](testsupport::TempDir& dir, const std::string& folder) {
       fs::create_directories(dir.file("out/999999999999/tmp"));
       fs::rename(folder, dir.file("out/999999999999/tmp/tmp-discovery-yaml"));
     },
     {{"cfgA/discovery.yaml", "--revert", 40,
       ", where undoing it would still change something: no run of this file uses a record in "
       "the folder of another account, and whose switch it records there (this file's, a copy, "
       "or one made before the file was edited) cannot be told here; nothing of it is done.",
       "", "", "orvik.cutover_run", "rm "}},
     "cfgA/discovery.yaml",
     [](testsupport::TempDir& dir) {
       fs::remove_all(dir.file("out/" + kAccount + "/tmp/tmp-discovery-yaml"));
       fs::rename(dir.file("out/999999999999/tmp/tmp-discovery-yaml"),
                  dir.file("out/" + kAccount + "/tmp/tmp-discovery-yaml"));
     }},
    {"SharedEarlierFolderRevertsByItsRevertRecord",
     [](testsupport::TempDir&, const std::string& folder) {
       fs::remove(folder + "/owner.json");
       std::ofstream(folder + "/discovery.json")
           << Json{{"vpcs", {{gVpc, Json::object()}, {"vpc-0other", Json::object()}}}}.dump();
     },
     {}},
    // The file edited to list the switched VPC under another account: the revert there names
    // the record under the account it was switched in (never "nothing to revert", 0, nor a
    // record of its own there); the file named back as advised, the revert restores it.
    {"FileEditedToListTheVpcUnderAnotherAccount",
     [](testsupport::TempDir& dir, const std::string&) {
       std::string text = testsupport::readFile(dir.file("cfgA/discovery.yaml"));
       text.replace(text.find(kAccount), kAccount.size(), "999999999999");
       dir.write("cfgA/discovery.yaml", text);
     },
     {{"cfgA/discovery.yaml", "--revert", 40,
       "tmp/tmp-discovery-yaml/revert.json is a record of this YAML file (its owner.json names "
       "it) under account " + kAccount + " and names ", "", "", "orvik.cutover_run",
       " names only "},
      {"cfgA/discovery.yaml", "--revert --dry_run", 0, "/revert.json is a record of this YAML", "",
       ""}},
     "cfgA/discovery.yaml",
     [](testsupport::TempDir& dir) {
       std::string text = testsupport::readFile(dir.file("cfgA/discovery.yaml"));
       text.replace(text.find("999999999999"), 12, kAccount);
       dir.write("cfgA/discovery.yaml", text);
     }},
};

class NetworksDecide : public CutoverRunMoto, public testing::WithParamInterface<Row> {};

TEST_P(NetworksDecide, ASwitchedVpcsRecordIsFoundByItsFileAndUsedByNoOther) {
  buildNetwork();
  writeTf("false");
  gVpc = vpc;
  const std::string text = testsupport::readFile(writeYamlId());
  gFileA = dir.write("cfgA/discovery.yaml", text);
  const Json before = state();
  ASSERT_EQ(run("--yaml_file cfgA/discovery.yaml").status, 0);
  const Json switched = state();
  const std::string folder = accountDir() + "/tmp/tmp-discovery-yaml";
  GetParam().change(dir, folder);
  if (HasFatalFailure()) return;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.yaml + " " + step.args);
    Result r = test::runTool(dir, step.tool, "--yaml_file " + step.yaml + " " + step.args);
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_NE(r.err.find(step.says), std::string::npos) << r.err;
    if (!step.never.empty()) EXPECT_EQ(r.err.find(step.never), std::string::npos) << r.err;
    EXPECT_EQ(state(), switched);
    if (step.lead.empty()) continue;
    const std::size_t at = r.err.find(step.lead);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t from = at + step.lead.size();
    const std::string advice = r.err.substr(from, r.err.find(step.until, from) - from);
    if (advice.starts_with("orvik.cutover_run ")) {
      // The tool's own command, as written, from the working folder.
      Result used = run(advice.substr(18));
      EXPECT_EQ(used.status, 0) << advice << "\n" << used.err;
      EXPECT_EQ(state(), before);
      return;
    }
    ASSERT_EQ(std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str()), 0) << advice;
  }
  if (GetParam().mend) GetParam().mend(dir);
  Result back = run("--yaml_file " + std::string(GetParam().last) + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetworksDecide, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// An owner.json of 2 GiB (sparse) is a file that cannot be read: the revert is refused at no cost
// in memory, and the advice (remove it) lets the next revert restore everything.
TEST_F(CutoverRunMoto, AHugeOwnerFileIsRefusedInBoundedMemory) {
  const auto [yaml, before, switched] = switchOnce();
  if (HasFailure()) return;
  const std::string owner = accountDir() + "/tmp/tmp-discovery-yaml/owner.json";
  fs::resize_file(owner, std::uintmax_t(2) << 30);
  long peakKb = 0;
  Result r =
      test::runToolMeasured(dir, "orvik.cutover_run", "--yaml_file " + yaml + " --revert", peakKb);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_NE(r.err.find("is larger than 1048576 bytes"), std::string::npos) << r.err;
  EXPECT_LT(peakKb, 64 * 1024);
  EXPECT_EQ(state(), switched);
  ASSERT_NE(r.err.find("(rm " + owner + ")"), std::string::npos) << r.err;
  fs::remove(owner);
  Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
}

// Another file's revert.json naming 1 000 000 VPCs (36 MB) costs a run about what reading it
// takes: the search holds of it only the networks it needs, not the whole record.
TEST_F(CutoverRunMoto, AHugeRecordElsewhereCostsOneReading) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  const std::string folder = accountDir() + "/tmp/tmp-other-yaml";
  fs::create_directories(folder);
  {
    std::ofstream out(folder + "/revert.json");
    out << "{\"vpcid-tf-size\": {";
    for (int i = 0; i < 1000000; ++i)
      out << (i ? ", " : "") << "\"aws-us-east-1-vpc-" << std::hex << (0x10000000 + i)
          << std::dec << ".tf\": 1";
    out << "}, \"static\": {}, \"propagated\": {}, \"gw_adv_cidr\": {}}";
  }
  long peakKb = 0;
  Result r =
      test::runToolMeasured(dir, "orvik.cutover_run", "--yaml_file " + yaml + " --revert", peakKb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("nothing to revert"), std::string::npos) << r.err;
  EXPECT_LT(peakKb, 96 * 1024);
}

// On a machine with no account folder, --s3download brings each record folder down whole: the
// folder of the second file of one name (tmp-<flat path>, as tmp-discovery-yaml is another
// file's) and the folders of both earlier versions, each with a file whose key comes before the
// record's. The revert then restores the network.
TEST_F(CutoverRunMoto, EveryFileOfTheFilesFolderComesDownFromTheBucket) {
  buildNetwork();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYamlId()), s3));
  const std::string prefix = "orvik/" + kAccount + "/tmp/";
  const std::string flat = "tmp-" + dashed(fs::canonical(yaml).string().substr(1), true);
  // tmp-discovery-yaml is another file's, naming another VPC.
  const std::string other =
      dir.write("other/discovery.yaml", namingOther(testsupport::readFile(yaml), vpc));
  const std::string taken = accountDir() + "/tmp/tmp-discovery-yaml";
  dir.write("out/" + kAccount + "/tmp/tmp-discovery-yaml/revert.json",
            R"({"vpcid-tf-size": {"aws-us-east-1-vpc-0other.tf": 1}})");
  setOwner(taken, other, {"vpc-0other"});
  const Json before = state();
  for (const std::string& form :
       std::vector<std::string>{flat, "tmp-/tmp/discovery-yaml", "tmp-tmp_discovery-yaml"}) {
    SCOPED_TRACE(form);
    Result fwd = run("--yaml_file " + yaml + " --s3backup");
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    const std::string folder = accountDir() + "/tmp/" + flat;
    ASSERT_TRUE(fs::exists(folder + "/revert.json"));
    // What each form holds in the bucket: the record, and a file whose key sorts first.
    for (const auto& o : s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", prefix + flat + "/"}})
                             .value("Contents", Json::array()))
      s3.call("DeleteObject", {{"Bucket", "orvik-state"}, {"Key", o["Key"]}});
    for (const char* file : {"a-first.res", "revert.json", "owner.json"}) {
      if (form != flat && std::string(file) == "owner.json") continue;  // earlier versions
      const std::string path = folder + "/" + file;
      s3.call("PutObject", {{"Bucket", "orvik-state"},
                            {"Key", prefix + form + "/" + file},
                            {"Body", fs::exists(path) ? testsupport::readFile(path) : "report"}});
    }
    fs::remove_all(accountDir());
    Result back = run("--yaml_file ./discovery.yaml --revert --s3download --s3backup");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err.find("not brought down"), std::string::npos) << back.err;
    EXPECT_TRUE(fs::exists(accountDir() + "/tmp/" + form + "/a-first.res"));
    EXPECT_EQ(state(), before);
    // The next form starts from the bucket's tmp-discovery-yaml as another file's.
    ASSERT_TRUE(fs::exists(taken + "/owner.json"));
    for (const auto& o : s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", prefix + form + "/"}})
                             .value("Contents", Json::array()))
      s3.call("DeleteObject", {{"Bucket", "orvik-state"}, {"Key", o["Key"]}});
    fs::remove_all(accountDir() + "/tmp/" + form);
  }
}

// An earlier version's folder (no owner.json) holding a revert.json that a stopped revert left
// naming no VPC: the revert takes the folder the forward takes and removes the record that names
// nothing (no loop of "nothing to revert", 0, and "revert first", 40); one that holds something
// of no VPC is refused with the command that removes it, and run as printed that ends the road.
TEST_F(CutoverRunMoto, AnEarlierRecordNamingNoVpcEndsTheRoad) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  const Json before = state();
  const std::string folder = accountDir() + "/tmp/tmp-discovery-yaml";
  for (const std::string record :
       {"{}", R"({"vpcid-tf-size": {}, "static": {}, "propagated": {}, "gw_adv_cidr": {}})",
        R"({"gw_adv_cidr": {"gw-1": ["10.9.0.0/16"]}})"}) {
    SCOPED_TRACE(record);
    ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
    ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
    ASSERT_EQ(state(), before);
    fs::remove(folder + "/owner.json");
    std::ofstream(folder + "/discovery.json") << Json{{"vpcs", {{vpc, Json::object()}}}}.dump();
    std::ofstream(folder + "/revert.json") << record;
    Result fwd = run("--yaml_file " + yaml);
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    EXPECT_NE(fwd.err.find("Please revert first"), std::string::npos) << fwd.err;
    Result rev = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(state(), before);
    if (record.find("gw-1") != std::string::npos) {
      EXPECT_EQ(rev.status, 40) << rev.err;
      const std::string lead = "remove it (rm ";
      const std::size_t at = rev.err.find(lead);
      ASSERT_NE(at, std::string::npos) << rev.err;
      const std::string advice =
          "rm " + rev.err.substr(at + lead.size(), rev.err.find(')', at) - at - lead.size());
      ASSERT_EQ(std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str()), 0);
    } else {
      EXPECT_EQ(rev.status, 0) << rev.err;
    }
    EXPECT_FALSE(fs::exists(folder + "/revert.json"));
    Result again = run("--yaml_file " + yaml);
    EXPECT_EQ(again.status, 0) << again.err;
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(state(), before);
  }
}

}  // namespace
}  // namespace orvik::networks_decide_moto_test
