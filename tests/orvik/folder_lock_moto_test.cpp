// The account folder's lock as the AWS tools take it in runs that write nothing: a dry run, the
// report-only clean-up and discovery's inventory. Each takes the lock of the folder it reads, is
// refused while another run holds it, and makes no folder when there is none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvik/toolstart.h"
#include "tests/orvik/cutover_run_fixture.h"

namespace orvik::folder_lock_moto_test {
namespace {

// Every file below `folder` but the logs, with its content.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& name : testsupport::filesUnder(folder)) {
    if (!name.starts_with("log/")) out[name] = testsupport::readFile(folder + "/" + name);
  }
  return out;
}

struct Row {
  std::string tool;
  std::string args;
  std::string held;  // the tool's own words for a locked account
  int status;        // of the run with no folder
  // The clean-up writes its report (<vpc id>.res) in the folder in every run: it makes the
  // folder and holds its lock.
  bool reports = false;
};

TEST_F(CutoverRunMoto, RunsThatWriteNothingTakeTheLockAndMakeNoFolder) {
  buildNetwork();
  writeTf("false");
  // A lock tells nothing of who holds it: every tool says "another run".
  const std::string locked = "another run works on account " + kAccount;
  const std::vector<Row> rows{
      {"orvik.cutover_run", "--dry_run", locked, 0},
      {"orvik.cutover_run", "--revert --dry_run", locked, 0},
      {"orvik.cleanup", "", locked, 0, true},  // report-only
      {"orvik.cleanup", "--dry_run", locked, 0, true},
      // The fixture's controller has no transit gateway: an ERROR after the lock.
      {"orvik.purge_link_paths", "--dry_run", locked, 40},
      {"orvik.survey_run", "--dry_run", locked, 0},
      {"orvik.survey_run", "--discovery_only", locked, 0},
  };
  const std::string tmp = accountDir() + "/tmp";
  for (const Row& row : rows) {
    const std::string command = row.tool + " " + row.args;
    const bool reportOnly = row.tool == "orvik.cleanup" && row.args.empty();
    const std::string yaml = writeYaml(std::string("cleanup:\n  report_only: ") +
                                       (reportOnly ? "true" : "false") + "\n");
    const std::string args = "--yaml_file " + yaml + " " + row.args;

    // Another run holds the account's folder: refused before anything is asked of the account.
    dir.write("out/" + kAccount + "/tmp/revert.json", "{}");
    const auto before = filesBelow(dir.file("out"));
    {
      toolstart::FolderLock other;
      ASSERT_EQ(other.acquire(tmp, false), toolstart::FolderLock::Outcome::kLocked);
      proxy().clear();
      const size_t asked = ctrl.requests().size();
      env.set("AWS_ENDPOINT_URL", proxy().url());
      Result r = test::runTool(dir, row.tool, args);
      env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
      EXPECT_EQ(r.status, 40) << command << "\n" << r.err;
      EXPECT_NE(r.err.find("**Error** " + row.held + " (" + tmp + " is locked), account skipped"),
                std::string::npos)
          << command << "\n"
          << r.err;
      for (const auto& action : proxy().actions()) EXPECT_EQ(action, "AssumeRole") << command;
      const auto requests = ctrl.requests();
      for (size_t i = asked; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].action() == "login" || requests[i].action() == "get_api_token")
            << command << ": " << requests[i].action();
      }
      EXPECT_EQ(filesBelow(dir.file("out")), before) << command;
    }

    // No folder and no lock held: the run goes on past the lock and makes no folder.
    fs::remove_all(tmp);
    const auto start = filesBelow(dir.file("out"));
    Result r = test::runTool(dir, row.tool, args);
    EXPECT_EQ(r.status, row.status) << command << "\n" << r.err;
    EXPECT_EQ(r.err.find("lock"), std::string::npos) << command << "\n" << r.err;
    EXPECT_EQ(fs::exists(tmp), row.reports) << command;
    auto after = filesBelow(dir.file("out"));
    if (row.reports) std::erase_if(after, [](const auto& f) { return f.first.ends_with(".res"); });
    EXPECT_EQ(after, start) << command;
  }
}

// A clean-up that changes nothing (report-only, a dry run) writes its reports in the file's
// record folder and nothing else: the folder is not named this file's (no owner.json).
TEST_F(CutoverRunMoto, CleanUpsThatChangeNothingWriteOnlyTheirReports) {
  buildNetwork();
  writeTf("false");
  // The subnets on `table`: a clean-up reports only a VPC a switch moved onto its new tables.
  auto place = [&](const std::string& table) {
    const platform::Json tables = ec2->call("DescribeRouteTables", platform::Json::object());
    for (const auto& t : tables["RouteTables"])
      for (const auto& a : t.value("Associations", platform::Json::array()))
        if (a.contains("SubnetId"))
          ec2->call("ReplaceRouteTableAssociation",
                    {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", table}});
  };
  place(fresh);
  for (const bool reportOnly : {true, false}) {
    SCOPED_TRACE(reportOnly ? "report only" : "--dry_run");
    fs::remove_all(accountDir() + "/tmp");
    std::string text = testsupport::readFile(writeYaml(std::string("cleanup:\n  report_only: ") +
                                                       (reportOnly ? "true" : "false") + "\n"));
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    const std::string yaml = dir.write("discovery.yaml", text);
    const auto start = filesBelow(dir.file("out"));
    Result r = test::runTool(dir, "orvik.cleanup",
                             "--yaml_file " + yaml + (reportOnly ? "" : " --dry_run"));
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = filesBelow(dir.file("out"));
    EXPECT_EQ(after.count(kAccount + "/tmp/tmp-discovery-yaml/" + vpc + ".res"), 1u);
    std::erase_if(after, [](const auto& f) { return f.first.ends_with(".res"); });
    EXPECT_EQ(after, start);
  }
  // A folder that holds only those reports is the file's to take: its switch goes there.
  place(orig);
  Result fwd = test::runTool(dir, "orvik.cutover_run", "--yaml_file discovery.yaml");
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_TRUE(fs::exists(accountDir() + "/tmp/tmp-discovery-yaml/revert.json")) << fwd.err;
}

}  // namespace
}  // namespace orvik::folder_lock_moto_test
