// Roads of runs on the trial for the record-folder rows: file a names VPC A (or A and B), file
// b VPC B (or A and B), their records kept per file or shared in tmp/. Each step runs a tool for
// a file, or the advice an earlier step's output gave, copied from that output and run as
// printed (in bash, or the tool's own command as written), or a change by hand; after each, what
// it said and which VPCs are switched are checked; at the end the whole routing state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/recordfolder.h"
#include "platform/value/json.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::test {

using platform::Json;

struct Step {
  std::string file;  // "a" or "b": the run's YAML file is <file>/dy.yaml
  // "orvik.cutover_run", "orvik.cleanup", "bash" (the advice copied first and not yet run), or
  // "do" (`check` is a change made by hand)
  std::string tool;
  std::string args;
  int status;
  std::vector<std::string> says;  // parts of its output ("@A", "@B", "@a": the ids, a's path)
  char a, b;                      // then: 's' switched, 'o' at its start, '-' not looked at
  std::string lead = "";          // the advice this step's output gives, to run later ...
  std::string until = "";         // ... up to here
  std::function<void()> check = [] {};
  std::string then = "";  // a second command the same output gives after this, up to `until`
  std::vector<std::string> never = {};  // what its output must not say
};

class EachNetwork : public TrialFixture {
 protected:
  // The trial's file naming `vpcs` ("A", "B", "AB"), records kept per file unless `shared`,
  // a clean-up that deletes unless `reportOnly`.
  std::string fileOf(const std::string& vpcs, bool shared, bool reportOnly) const {
    std::string text = yaml;
    if (!shared) text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    if (!reportOnly) {
      text.replace(text.find("report_only: true"), 17, "report_only: false");
      text.replace(text.find("resources: [NAT, TGW_ATTACHMENT]"), 32, "resources: []");
    }
    const auto a = text.find("          - vpc_id: '" + trial.vpcA + "'");
    const auto b = text.find("          - vpc_id: '" + trial.vpcB + "'");
    if (vpcs == "A") return text.substr(0, b);
    if (vpcs == "B") return text.erase(a, b - a);
    return text;
  }

  // The files made after this keep their records in the state bucket orvik-state too.
  void stateBucket() {
    platform::aws::Client("s3", "us-east-1", platform::aws::defaultCredentials())
        .call("CreateBucket", {{"Bucket", "orvik-state"}});
    yaml.insert(yaml.find("account_info:"), "aws:\n  s3:\n    name: orvik-state\n    account: '" +
                                                 trial.account +
                                                 "'\n    role_name: state-role\n    region: "
                                                 "us-east-1\n");
  }

  // Whether a subnet of `vpc` sits on a replacement table (tagged Org_RT).
  bool switched(const std::string& vpc) {
    const Json tables = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}})["RouteTables"];
    for (const auto& t : tables) {
      bool replacement = false;
      for (const auto& tag : t.value("Tags", Json::array()))
        replacement = replacement || tag["Key"] == "Org_RT";
      for (const auto& a : t.value("Associations", Json::array()))
        if (replacement && a.contains("SubnetId")) return true;
    }
    return false;
  }

  // The files a (naming `aVpcs`) and b (`bVpcs`), each discovered, b first; the replacement
  // tables applied as the discovery of `applied` ("a", "b" or both, "ab") lists them.
  void prepare(const std::string& aVpcs, const std::string& bVpcs, bool shared,
               const std::string& applied = "b", bool bReportOnly = false) {
    dir.write("b/dy.yaml", fileOf(bVpcs, shared, bReportOnly));
    ASSERT_EQ(runTool(dir, "orvik.survey_run", "--yaml_file b/dy.yaml").status, 0);
    auto apply = [&](const std::string& file) {
      std::string discovered = account() + "/tmp/discovery.json";
      for (const auto& e : std::filesystem::recursive_directory_iterator(account() + "/tmp")) {
        if (shared || e.path().filename() != "owner.json") continue;
        if (testsupport::readFile(e.path().string()).find(file + "/dy.yaml") != std::string::npos)
          discovered = e.path().parent_path().string() + "/discovery.json";
      }
      Json found = Json::parse(testsupport::readFile(discovered));
      // A folder files share holds what both discovered: only the file's own VPCs are applied.
      const std::string other = file == "a" ? trial.vpcB : trial.vpcA;
      if (shared)
        for (auto& [key, section] : found.items())
          if (section.is_object()) section.erase(other);
      applyReplacementTables(*ec2, found);
    };
    if (applied.find('b') != std::string::npos) apply("b");
    dir.write("a/dy.yaml", fileOf(aVpcs, shared, false));
    ASSERT_EQ(runTool(dir, "orvik.survey_run", "--yaml_file a/dy.yaml").status, 0);
    if (applied.find('a') != std::string::npos) apply("a");
    start = routingSnapshot(*ec2, trial);
  }

  // The replacement tables of `vpc` made anew (as Terraform does when it replaces them): the
  // old ones deleted, a new one tagged for each original; the start is then the VPC with those.
  void renewReplacementTables(const std::string& vpc) {
    const Json tables = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}},
                                  {{"Name", "tag-key"}, {"Values", {"Org_RT"}}}})}})["RouteTables"];
    ASSERT_FALSE(tables.empty());
    for (const auto& t : tables) {
      ec2->call("DeleteRouteTable", {{"RouteTableId", t["RouteTableId"]}});
      const std::string id =
          ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
      ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", t["Tags"]}});
    }
    start = routingSnapshot(*ec2, trial);
  }

  // The record of file `file` (its folder's owner.json names it).
  std::string recordOf(const std::string& file) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(account() + "/tmp"))
      if (e.path().filename() == "owner.json" &&
          testsupport::readFile(e.path().string()).find(file + "/dy.yaml") != std::string::npos)
        return e.path().parent_path().string() + "/revert.json";
    ADD_FAILURE() << "no record folder of " << file;
    return "";
  }

  // "@flat": the tag of a's folder once b's discovery took its name (tmp-@flat).
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> words[] = {
        {"@acc", account()}, {"@A", trial.vpcA}, {"@B", trial.vpcB},
        {"@flat", recordfolder::secondTag(dir.file("a/dy.yaml"))},
        {"@a", std::filesystem::canonical(dir.file("a/dy.yaml"))}};
    for (const auto& [word, value] : words)
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.replace(at, word.size(), value);
    return text;
  }

  // The steps in turn; `advice`: what a first "bash" step runs. `end`: the routing state the road
  // ends at (null: where it started).
  void road(const std::vector<Step>& steps, std::string advice = "", const Json& end = nullptr) {
    std::deque<std::string> advices;
    if (!advice.empty()) advices.push_back(advice);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.file + " " + step.tool + " " + step.args);
      ToolResult r;
      if (step.tool == "bash") {
        ASSERT_FALSE(advices.empty());
        advice = advices.front();
        advices.pop_front();
      }
      if (step.tool == "bash" && advice.starts_with("orvik.")) {
        // The tool's own command, as written, from the working folder.
        const std::size_t space = advice.find(' ');
        r = runTool(dir, advice.substr(0, space), advice.substr(space + 1));
      } else if (step.tool == "bash") {
        r.status = std::system(("bash " + dir.write("advice.sh", advice + "\n")).c_str());
      } else if (step.tool == "do") {
        r.status = 0;
      } else {
        r = runTool(dir, step.tool, "--yaml_file " + step.file + "/dy.yaml " + step.args);
      }
      EXPECT_EQ(r.status, step.status) << advice << r.err;
      for (const auto& part : step.says)
        EXPECT_NE(r.err.find(expand(part)), std::string::npos) << expand(part) << "\n" << r.err;
      for (const auto& part : step.never)
        EXPECT_EQ(r.err.find(expand(part)), std::string::npos) << expand(part) << "\n" << r.err;
      step.check();
      if (step.a != '-') EXPECT_EQ(switched(trial.vpcA), step.a == 's');
      if (step.b != '-') EXPECT_EQ(switched(trial.vpcB), step.b == 's');
      if (step.lead.empty()) continue;
      const std::size_t at = r.err.find(expand(step.lead));
      ASSERT_NE(at, std::string::npos) << r.err;
      std::size_t from = at + expand(step.lead).size();
      advices.push_back(r.err.substr(from, r.err.find(step.until, from) - from));
      if (step.then.empty()) continue;
      const std::size_t next = r.err.find(step.then, from);
      ASSERT_NE(next, std::string::npos) << r.err;
      from = next + step.then.size();
      advices.push_back(r.err.substr(from, r.err.find(step.until, from) - from));
    }
    EXPECT_EQ(routingSnapshot(*ec2, trial), end.is_null() ? start : end);
  }

  Json start;
};

}  // namespace orvik::test
