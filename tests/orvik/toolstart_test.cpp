// What every tool does before it understands its command line: the exit-status sentence that
// closes its "--help", and no file left behind for "--help" or a refused command line. And what
// the folder lock finds at each kind of path, and how a VPC's tables are read.
#include "orvik/toolstart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ec2_reply.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::toolstart_test {
namespace {

namespace fs = std::filesystem;

// Runs the tool in the empty folder dir/work; its output is kept beside that folder.
test::ToolResult runInEmptyFolder(const testsupport::TempDir& dir, const std::string& tool,
                                  const std::string& args) {
  fs::create_directories(dir.file("work"));
  return test::runToolIn(dir, dir.file("work"), tool, args);
}

TEST(ToolHelp, EveryToolNamesItsExitStatusesAndLeavesNoFile) {
  int tools = 0;
  for (const auto& entry : fs::directory_iterator(ORVIK_TOOLS_DIR)) {
    const std::string tool = entry.path().filename().string();
    if (tool.rfind("orvik.", 0) != 0) continue;
    ++tools;
    SCOPED_TRACE(tool);
    testsupport::TempDir dir;
    const test::ToolResult refused = runInEmptyFolder(dir, tool, "--no_such_option");
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("usage: "), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(dir.file("work")));

    const test::ToolResult r = runInEmptyFolder(dir, tool, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.file("work")));
    // The address-range tool prints instead of logging, so it has no run verdict.
    const std::string opening =
        tool == "orvik.arm.grow_krvn_range"
            ? "Exit status: 0 when done or when there is nothing to do, 1 when "
            : "Exit status: 0 when the run logged no error, 40 when it logged an ERROR (the run "
              "verdict), 1 when ";
    EXPECT_NE(r.out.find(opening), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 when the command line is not understood"), std::string::npos)
        << r.out;
  }
  EXPECT_GE(tools, 14);
}

// Only a folder this process holds is "locked"; a run that writes makes a missing folder, one
// that writes nothing finds nothing to lock; a path that is no folder is never taken for one.
// The advice for a network found switched names each record of it with the revert that uses it:
// a whole command where owner.json names the file, words (never a placeholder to fill in) where
// nothing does.
TEST(SwitchedAdvice, ACommandOnlyWhereTheRecordsFileIsNamed) {
  testsupport::TempDir dir;
  const std::string record = R"({"vnets": {"/s/1/vnets/app": "app"}})";
  dir.write("out/sub/tmp/tmp-a-yaml/revert.json", record);
  dir.write("out/sub/tmp/tmp-a-yaml/owner.json",
            R"({"yaml_file": "/w/a.yaml", "networks": ["app"]})");
  dir.write("out/sub/set-aside/1/revert.json", record);
  const std::string advice =
      toolstart::switchedAdvice(recordfolder::Cloud::Azure, dir.file("out"), "app",
                                "orvik.arm.cutover_run --revert");
  EXPECT_NE(advice.find("tmp-a-yaml/revert.json: orvik.arm.cutover_run --revert --yaml_file "
                        "/w/a.yaml"),
            std::string::npos)
      << advice;
  EXPECT_NE(advice.find("set-aside/1/revert.json: no owner.json there names the YAML file whose "
                        "record it is: revert it with that file"),
            std::string::npos)
      << advice;
  EXPECT_EQ(advice.find('<'), std::string::npos) << advice;
}

// Which trial a peering-route record is of, by the switch record beside it and the one a run
// uses: beside that one (here), this trial's while it stands; elsewhere, this trial's with the
// same time and a switch that stands, an earlier one's with another time; nothing else proves
// either (a switch that no longer stands, no time to compare, no switch record in use).
TEST(PeeringTrial, TheSwitchRecordBesideItTells) {
  using T = toolstart::PeeringTrial;
  using S = std::optional<toolstart::SwitchTrial>;
  const S none, standing{{7, true}}, ended{{7, false}}, other{{5, true}}, untimed{{0, true}};
  struct Case {
    S beside, live;
    bool here;
    T is;
  } cases[] = {
      {none, standing, false, T::Unknown},  // nothing beside it: its own undo decides
      {standing, standing, true, T::Current},
      {ended, ended, true, T::Unknown},  // this file's revert run first, or a trial ended
      {standing, standing, false, T::Current},
      {other, standing, false, T::Earlier},  // a copy of an earlier trial's folder
      {ended, ended, false, T::Unknown},
      {untimed, standing, false, T::Unknown},  // an earlier version's copy: no time to compare
      {standing, untimed, false, T::Unknown},  // the record in use has no time to compare
      {standing, none, false, T::Unknown},     // no switch record in use to compare with
      {ended, none, false, T::Unknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(toolstart::peeringTrial(c.beside, c.live, c.here), c.is)
        << (c.beside ? c.beside->written : -1) << " " << (c.live ? c.live->written : -1) << " "
        << c.here;
}

TEST(FolderLock, SaysWhatItFoundAtThePath) {
  using Outcome = toolstart::FolderLock::Outcome;
  testsupport::TempDir dir;
  dir.write("file", "x");
  fs::create_directories(dir.file("held"));
  fs::create_symlink(dir.file("file"), dir.file("to-file"));
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  fs::create_symlink(dir.file("held"), dir.file("to-held"));
  toolstart::FolderLock other;
  ASSERT_EQ(other.acquire(dir.file("held"), false), Outcome::kLocked);
  struct Row {
    std::string path;
    bool create;
    Outcome outcome;
    std::string fault;
    bool folderAfter;
  };
  const std::vector<Row> rows{
      {"missing/tmp", false, Outcome::kNoFolder, "", false},
      {"made/tmp", true, Outcome::kLocked, "", true},
      {"held", false, Outcome::kHeld, "", true},
      {"to-held", true, Outcome::kHeld, "", true},  // a link to a folder locks that folder
      {"file", true, Outcome::kUnusable, "is not a folder", false},
      {"to-file", false, Outcome::kUnusable, "is not a folder", false},
      {"dangling", true, Outcome::kUnusable, "is not a folder", false},
      {"file/tmp", true, Outcome::kUnusable, "cannot be created (Not a directory)", false},
  };
  for (const Row& row : rows) {
    toolstart::FolderLock lock;
    EXPECT_EQ(lock.acquire(dir.file(row.path), row.create), row.outcome) << row.path;
    EXPECT_EQ(lock.fault(), row.fault) << row.path;
    EXPECT_EQ(fs::is_directory(dir.file(row.path)), row.folderAfter) << row.path;
  }
  EXPECT_FALSE(fs::exists(dir.file("missing")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("nowhere"))));
  // The lock goes with its holder.
  {
    toolstart::FolderLock made;
    EXPECT_EQ(made.acquire(dir.file("made/tmp"), false), Outcome::kLocked);
  }
}

// A listing of the VPC's route tables that leaves the original out (an answer that missed it
// once): the original is asked for by its id before it counts as gone, and only "not found"
// makes it gone; any other answer (none of that id, a malformed id, a refusal) cannot tell, which
// throws naming the VPC, the table and the answer.
TEST(VpcNow, AnOriginalTheListingLeavesOutIsAskedForByItsId) {
  // The scripted EC2 answering the request by id with `byId`: "found", "empty", or that error
  // code.
  class ById : public test::Ec2Script {
   public:
    explicit ById(std::string byId) : byId_(std::move(byId)) {}
    platform::http::Response send(const platform::http::Request& request,
                                  const platform::http::Options& options) override {
      const test::Ec2Form form = test::parseEc2Form(request.body);
      if (test::formValue(form, "RouteTableId.1") != "rtb-orig" || byId_ == "found" ||
          byId_ == "empty")
        return test::Ec2Script::send(request, options);
      calls.emplace_back("DescribeRouteTables", form);
      platform::http::Response r;
      r.status = 400;
      r.body = "<Response><Errors><Error><Code>" + byId_ +
               "</Code><Message>no</Message></Error></Errors><RequestID>r</RequestID></Response>";
      return r;
    }

   private:
    std::string byId_;
  };
  const platform::Json fresh = {
      {"RouteTableId", "rtb-fresh"},
      {"VpcId", "vpc-1"},
      {"Associations", {{{"SubnetId", "subnet-1"}, {"RouteTableId", "rtb-fresh"}}}},
      {"Tags", {{{"Key", "Org_RT"}, {"Value", "org_rtb-orig"}}}}};
  const platform::Json orig = {{"RouteTableId", "rtb-orig"}, {"VpcId", "vpc-1"}};
  struct Case {
    const char* byId;
    const char* original;  // what the replacement's tag leads back to; "" gone, nullptr untold
    const char* answer;    // how the untold answer is named
  };
  for (const Case& c :
       {Case{"found", "rtb-orig", ""}, Case{"InvalidRouteTableID.NotFound", "", ""},
        Case{"empty", nullptr, ": no table of that id"},
        Case{"InvalidRouteTableID.Malformed", nullptr, "\\x28InvalidRouteTableID.Malformed\\x29"},
        Case{"UnauthorizedOperation", nullptr, "\\x28UnauthorizedOperation\\x29"}}) {
    SCOPED_TRACE(c.byId);
    auto script = std::make_shared<ById>(c.byId);
    script->on("DescribeRouteTables", [&](const test::Ec2Form& form) {
      if (test::formValue(form, "RouteTableId.1").empty())
        return platform::Json{{"RouteTables", {fresh}}};
      return std::string(c.byId) == "empty" ? platform::Json{{"RouteTables", platform::Json::array()}}
                                            : platform::Json{{"RouteTables", {orig}}};
    });
    platform::aws::Client client = test::ec2ScriptClient(script);
    if (!c.original) {
      try {
        toolstart::vpcNow(client, "vpc-1", "");
        ADD_FAILURE() << "told";
      } catch (const toolstart::CannotTell& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("the route table rtb-orig, which the Org_RT tag of rtb-fresh "
                                     "in vpc-1 names, is missing from the VPC's listing"))
            << text;
        EXPECT_NE(text.find(c.answer), std::string::npos) << text;
      }
    } else {
      const toolstart::VpcNow now = toolstart::vpcNow(client, "vpc-1", "");
      EXPECT_EQ(now.placed.at("subnet-1"), "rtb-fresh");
      EXPECT_EQ(now.original.at("rtb-fresh"), c.original);
      EXPECT_EQ(now.named.at("rtb-fresh"), "rtb-orig");
      // The original found by its id is read with the listed tables.
      EXPECT_EQ(now.tables.size(), std::string(c.original).empty() ? 1u : 2u);
    }
    EXPECT_EQ(script->formsOf("DescribeRouteTables").size(), 2u);
  }
}

}  // namespace
}  // namespace orvik::toolstart_test
