// Refusals of the record-folder search whose way out is a command: each row lays out the account's
// tmp folder as a damaged file or an earlier run left it, runs the switch, copies the command from
// the refusal, runs it by bash as printed, and runs the switch again to the end: the VPC switched
// as intended and reverted to its start, no refusal again, and what a run says of a folder set
// aside true.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"

namespace orvik::advice_rows_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// What a row starts from: the file's record folder (tmp-discovery-yaml), the folder its second
// name gives (tmp-<flat path>), the file's path as owner.json names it, its VPC, and its record
// as its switch wrote it.
struct Ground {
  testsupport::TempDir& dir;
  std::string account, own, flat, self, vpc, record;
};

struct Step {
  // The switch's options; "bash": the advice found last; "sh <line>": the edit the words of the
  // advice name, as a shell line.
  std::string args;
  int status;                     // what it ends with
  std::vector<std::string> says;  // parts of its output ("@acc", "@own", "@flat", "@dir", "@self")
  char state;                     // then: 's' switched, 'o' at its start
  std::string lead = "";          // where the command this step's output gives begins ...
  std::string until = "";         // ... and where it ends
  std::function<void(const Ground&)> check = nullptr;  // then
};

struct Row {
  const char* name;
  bool switched;  // the file's switch is in place when `lay` runs (else reverted)
  std::function<void(const Ground&)> lay;
  std::vector<Step> steps;
  std::function<void(const Ground&)> check = [](const Ground&) {};  // at the end
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void setOwner(const std::string& folder, const std::string& yaml,
              const std::vector<std::string>& networks) {
  fs::create_directories(folder);
  std::ofstream(folder + "/owner.json", std::ios::trunc)
      << Json{{"yaml_file", yaml}, {"networks", networks}}.dump();
}
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

const std::vector<Row> kRows = {
    // The record in two folders of the file: its current one (owner.json names it) and a copy
    // where an earlier version named the folder after the flat path. The current one is kept;
    // the copy, moved out as printed, is a stale copy once the revert restored the VPC.
    {"TwoFoldersTheOwnedOneKept",
     true,
     [](const Ground& g) { write(g.flat + "/revert.json", g.record); },
     {{"--revert",
       40,
       {"**Error** revert.json found in 2 folders that are each this YAML file's: ",
        "Keep @own, whose owner.json names this YAML file, and move every other one out of "
        "@acc/tmp ("},
       's',
       "move every other one out of @acc/tmp (",
       ")"},
      {"bash", 0, {}, 's'},
      {"--revert", 0, {}, 'o'},
      {"", 0, {"/set-aside/1/revert.json names ", "a stale copy, not used"}, 's'},
      {"--revert", 0, {}, 'o'}},
     [](const Ground& g) { EXPECT_FALSE(fs::exists(g.flat)); }},
    // The file's record folder set aside while switched: the forward holds the VPC back, and
    // with nothing left to switch it makes no folder and no owner.json; the record used as
    // printed, the revert restores the VPC.
    {"EveryNetworkHeldMakesNothing",
     true,
     [](const Ground& g) {
       fs::create_directories(g.account + "/set-aside");
       fs::rename(g.own, g.account + "/set-aside/1");
     },
     {{"",
       40,
       {"left as it is (account ", "@acc/set-aside/1/revert.json would still undo a change there"},
       's',
       "use it (",
       ")",
       [](const Ground& g) {
         EXPECT_FALSE(fs::exists(g.own));
         EXPECT_FALSE(fs::exists(g.flat));
       }},
      {"bash", 0, {}, 's'},
      {"--revert", 0, {}, 'o'},
      {"", 0, {}, 's'},
      {"--revert", 0, {}, 'o'}}},
    // Another file's record in the folder files share (tmp_folder_id null): the forward is
    // refused, and its way (a folder of the file's own) needs no other step here, as the switch
    // reads no discovery without import_resources.
    {"SharedFolderHoldsAnotherFilesRecord",
     false,
     [](const Ground& g) {
       std::string text = testsupport::readFile(g.self);
       text.replace(text.find("tmp_folder_id: YAML_ID"), 22, "tmp_folder_id: null");
       write(g.self, text);
       write(g.account + "/tmp/revert.json",
             R"({"vpcid-tf-size": {"aws-us-east-1-vpc-0other.tf": 1}})");
     },
     {{"",
       40,
       {"@acc/tmp/revert.json holds a record of vpc-0other, which ",
        "Give this YAML file a record folder of its own (terraform: tmp_folder_id: YAML_ID), "
        "then run again."},
       'o'},
      {"sh sed -i 's/tmp_folder_id: null/tmp_folder_id: YAML_ID/' @self", 0, {}, 'o'},
      {"", 0, {}, 's'},
      {"--revert", 0, {}, 'o'}},
     [](const Ground& g) {
       EXPECT_NE(testsupport::readFile(g.account + "/tmp/revert.json").find("vpc-0other"),
                 std::string::npos);
     }},
    // The switch's owner.json cut short: the revert cannot tell whose the record is; removed as
    // advised, the record's networks decide and the revert uses it.
    {"OwnOwnerCutShort",
     true,
     [](const Ground& g) {
       const std::string text = testsupport::readFile(g.own + "/owner.json");
       write(g.own + "/owner.json", text.substr(0, text.size() / 2));
     },
     {{"--revert",
       40,
       {"**Error** @own may hold this YAML file's records, but ",
        ": whose they are cannot be told; account "},
       's',
       "so that the networks its records name decide (",
       ")"},
      {"bash", 0, {}, 's'},
      {"--revert", 0, {}, 'o'},
      {"", 0, {}, 's'},
      {"--revert", 0, {}, 'o'}},
     [](const Ground& g) {
       EXPECT_EQ(Json::parse(testsupport::readFile(g.own + "/owner.json"))["yaml_file"], g.self);
     }},
    // An earlier version's folder of the file's other name, no owner.json, its revert.json cut
    // short, the VPC at its start: removed as advised (set aside, it would still be searched),
    // the switch goes on.
    {"EarlierRecordCutShort",
     false,
     [](const Ground& g) {
       write(g.flat + "/revert.json", g.record.substr(0, g.record.size() / 2));
     },
     {{"",
       40,
       {"**Error** @flat may hold this YAML file's records, but ",
        ": whose they are cannot be told; account "},
       'o',
       "or remove it where it is no record (",
       ")"},
      {"bash", 0, {}, 'o'},
      {"", 0, {}, 's'},
      {"--revert", 0, {}, 'o'}},
     [](const Ground& g) {
       EXPECT_FALSE(fs::exists(g.flat + "/revert.json"));
       EXPECT_FALSE(fs::exists(g.account + "/set-aside"));
     }},
    // Both names taken: tmp-discovery-yaml by another existing file of the same name, the flat
    // one by this file's records of a VPC it no longer names. The flat one set aside as advised,
    // the switch records there.
    {"BothNamesTaken",
     false,
     [](const Ground& g) {
       fs::remove_all(g.own);
       std::string other = testsupport::readFile(g.self);
       other.replace(other.find("vpc_id: " + g.vpc), 8 + g.vpc.size(), "vpc_id: vpc-0other");
       const std::string otherFile = g.dir.write("other/discovery.yaml", other);
       write(g.own + "/revert.json", R"({"vpcid-tf-size": {"aws-us-east-1-vpc-0other.tf": 1}})");
       setOwner(g.own, otherFile, {"vpc-0other"});
       write(g.flat + "/revert.json", R"({"vpcid-tf-size": {"aws-us-east-1-vpc-0old.tf": 1}})");
       setOwner(g.flat, g.self, {"vpc-0old"});
     },
     {{"",
       40,
       {"**Error** @own holds the records of @dir/other/discovery.yaml, and @flat holds records "
        "of networks this YAML file no longer names: this YAML file has no record folder left"},
       'o',
       "to free @flat: ",
       "), then run again"},
      {"bash", 0, {}, 'o'},
      {"",
       0,
       {"**Alert** @own holds the records of @dir/other/discovery.yaml: this YAML file's "
        "records go to @flat"},
       's'},
      {"--revert", 0, {}, 'o'}},
     [](const Ground& g) {
       // The other file's folder and the set-aside one as they were; the file's own records
       // where the switch said.
       EXPECT_EQ(Json::parse(testsupport::readFile(g.own + "/owner.json"))["networks"],
                 Json::array({"vpc-0other"}));
       EXPECT_TRUE(fs::exists(g.own + "/revert.json"));
       EXPECT_EQ(
           Json::parse(testsupport::readFile(g.account + "/set-aside/1/owner.json"))["networks"],
           Json::array({"vpc-0old"}));
       EXPECT_TRUE(fs::exists(g.account + "/set-aside/1/revert.json"));
       EXPECT_EQ(Json::parse(testsupport::readFile(g.flat + "/owner.json"))["yaml_file"], g.self);
     }},
};

class AdviceRows : public CutoverRunMoto, public testing::WithParamInterface<Row> {};

TEST_P(AdviceRows, TheCommandRunAsPrintedEndsTheRoad) {
  const auto [yaml, before, switched] = switchOnce();
  if (HasFailure()) return;
  const std::string self = fs::canonical(yaml).string();
  const Ground g{dir,
                 accountDir(),
                 accountDir() + "/tmp/tmp-discovery-yaml",
                 accountDir() + "/tmp/tmp-" + dashed(self.substr(1), true),
                 self,
                 vpc,
                 testsupport::readFile(recordPath())};
  if (!GetParam().switched) ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  GetParam().lay(g);
  if (HasFatalFailure()) return;
  auto expand = [&](std::string text) {
    const std::pair<std::string, std::string> words[] = {{"@acc", g.account},
                                                         {"@own", g.own},
                                                         {"@flat", g.flat},
                                                         {"@self", g.self},
                                                         {"@dir", g.dir.path()}};
    for (const auto& [word, value] : words)
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.replace(at, word.size(), value);
    return text;
  };
  std::string advice;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.args);
    Result r;
    if (step.args == "bash") {
      ASSERT_FALSE(advice.empty());
      r.status = std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str());
    } else if (step.args.starts_with("sh ")) {
      const std::string line = expand(step.args.substr(3)) + "\n";
      r.status = std::system(("bash " + dir.write("edit.sh", line)).c_str());
    } else {
      r = run("--yaml_file " + yaml + " " + step.args);
    }
    EXPECT_EQ(r.status, step.status) << advice << r.err;
    for (const auto& part : step.says)
      EXPECT_NE(r.err.find(expand(part)), std::string::npos) << expand(part) << "\n" << r.err;
    EXPECT_EQ(state(), step.state == 's' ? switched : before);
    if (step.check) step.check(g);
    if (step.lead.empty()) continue;
    const std::size_t at = r.err.find(expand(step.lead));
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t from = at + expand(step.lead).size();
    advice = r.err.substr(from, r.err.find(step.until, from) - from);
  }
  GetParam().check(g);
}

INSTANTIATE_TEST_SUITE_P(Rows, AdviceRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvik::advice_rows_moto_test
