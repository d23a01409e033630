// A VPC switched once, on the trial with two files that name it: the original (cfgA) and a copy
// beside it (cfgC), each with records of its own (tmp_folder_id YAML_ID), sharing the Terraform
// output. One road, a row per step: a forward of the copy before its discovery, or whose
// discovery.json lacks the VPC, is refused before its first change; so is a forward of the VPC
// once its subnets sit on the replacement tables (its record set aside, its file as discovery
// wrote it); the copy's discovery leaves the switched VPC's file as it is; the original's revert
// leaves a file whose head changed since the switch as it is (40) and keeps its part of the
// record, and cuts it back once the head is what the switch left. Refusals change nothing: the
// routing, the gateway's advertised ranges, the VPC's file and every record stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::switched_once_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

class SwitchedOnce : public test::TrialFixture {
 protected:
  // The trial's file naming only VPC A (or B), records kept per file.
  std::string fileOf(const std::string& vpc) const {
    std::string text = yaml;
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    const auto a = text.find("          - vpc_id: '" + trial.vpcA + "'");
    const auto b = text.find("          - vpc_id: '" + trial.vpcB + "'");
    return vpc == trial.vpcA ? text.substr(0, b) : text.erase(a, b - a);
  }

  // Every file of that name below the account's tmp folder, with its bytes.
  std::map<std::string, std::string> below(const std::string& name) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(account() + "/tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == name)
        out[it->path().string()] = testsupport::readFile(it->path().string());
    }
    return out;
  }

  // What a switch or a revert of VPC A changes.
  Json state() {
    Json records = Json::object();
    for (const auto& [path, bytes] : below("revert.json")) records[path] = bytes;
    return {{"routing", test::routingSnapshot(*ec2, trial)},
            {"advertised", ctrl.gateway("trial-spoke-a")["include_cidr_list"]},
            {"tf", testsupport::readFile(vpcFile(trial.vpcA))},
            {"records", records}};
  }

  test::ToolResult runFile(const std::string& file, const std::string& tool,
                           const std::string& args) {
    return test::runTool(dir, tool, "--yaml_file " + file + "/dy.yaml" + args);
  }
};

TEST_F(SwitchedOnce, ChecksBeforeTheFirstChange) {
  dir.write("cfgA/dy.yaml", fileOf(trial.vpcA));
  dir.write("cfgC/dy.yaml", fileOf(trial.vpcA));
  ASSERT_EQ(runFile("cfgA", "orvik.survey_run", "").status, 0);
  ASSERT_EQ(below("discovery.json").size(), 1u);
  test::applyReplacementTables(*ec2, Json::parse(below("discovery.json").begin()->second));
  const Json start = state();
  const std::string tf = vpcFile(trial.vpcA);
  auto writeTf = [&](const std::string& text) {
    dir.write("out/" + trial.account + "/aws-us-east-1-" + trial.vpcA + ".tf", text);
  };
  std::string switched, record;  // A's file and record once switched
  std::string edited;            // A's file with its head changed

  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* file;
    const char* tool;
    const char* args;
    int status;
    std::string text;
    bool unchanged;               // state() as before the run
    std::function<void()> after;  // further checks
  };
  const std::vector<Row> rows = {
      {"copy's forward before its discovery", [] {}, "cfgC", "orvik.cutover_run",
       " --rm_static_route", 40,
       "/discovery.json NOT found for account " + trial.account + " (" + trial.vpcA + ")", true,
       [] {}},
      {"copy's forward, its discovery.json without the VPC",
       [&] {
         dir.write("cfgC/dy.yaml", fileOf(trial.vpcB));
         ASSERT_EQ(runFile("cfgC", "orvik.survey_run", "").status, 0);
         dir.write("cfgC/dy.yaml", fileOf(trial.vpcA));
       },
       "cfgC", "orvik.cutover_run", " --rm_static_route", 40,
       "/discovery.json does not name the subnets of " + trial.vpcA, true, [] {}},
      {"forward of the VPC on its replacement tables, its record set aside",
       [&] {
         ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
         switched = testsupport::readFile(tf);
         ASSERT_EQ(below("revert.json").size(), 1u);
         record = below("revert.json").begin()->first;
         fs::rename(record, dir.file("aside.json"));
         writeTf(start["tf"].get<std::string>());
       },
       "cfgA", "orvik.cutover_run", " --rm_static_route", 40,
       trial.vpcA + " is already switched: its subnets sit on ", true,
       [&] {
         fs::rename(dir.file("aside.json"), record);
         writeTf(switched);
       }},
      {"copy's discovery over the switched VPC", [] {}, "cfgC", "orvik.survey_run", "", 0,
       "**Alert** " + tf + " is left as it is: " + trial.vpcA +
           " is switched (revert it first to rewrite it)",
       true,
       [&] {
         for (const auto& [path, bytes] : below("discovery.json")) {
           if (path.find("cfgC") == std::string::npos) continue;
           EXPECT_FALSE(Json::parse(bytes)["subnetResourceNames"].contains(trial.vpcA)) << path;
         }
       }},
      {"revert over a changed head",
       [&] {
         edited = "# edited\n" + switched;
         writeTf(edited);
       },
       "cfgA", "orvik.cutover_run", " --revert", 40,
       "**Error** " + tf + " has changed since the switch", false,
       [&] {
         EXPECT_EQ(testsupport::readFile(tf), edited);
         EXPECT_TRUE(Json::parse(testsupport::readFile(record))["vpcid-tf-size"].contains(
             fs::path(tf).filename().string()));
         EXPECT_EQ(state()["routing"], start["routing"]);
       }},
      {"revert once the head is put back", [&] { writeTf(switched); }, "cfgA", "orvik.cutover_run",
       " --revert", 0, "", false, [&] { EXPECT_EQ(state(), start); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    if (HasFatalFailure()) return;
    const Json before = state();
    ctrl.clearRequests();
    const test::ToolResult r = runFile(row.file, row.tool, row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
    if (row.unchanged) {
      EXPECT_EQ(state(), before);
      EXPECT_TRUE(ctrl.requests("edit_gateway_advertised_cidr").empty());
    }
    row.after();
  }
}

}  // namespace
}  // namespace orvik::switched_once_moto_test
