// The discovery command as a process against the AWS emulator and the fake controller: the runs
// that write nothing (dry run, discovery only), a VPC the region does not hold (named by its
// place, the other VPC still written), and configurations whose layout is broken (exit 1).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/orvik/trial_fixture.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class SurveyRunMoto : public test::TrialFixture {
 protected:
  test::ToolResult run(const std::string& args) {
    return TrialFixture::run("orvik.survey_run", args);
  }
};

TEST_F(SurveyRunMoto, DryRunAndDiscoveryOnlyWriteNothing) {
  for (const char* mode : {"--dry_run", "--discovery_only"}) {
    SCOPED_TRACE(mode);
    test::ToolResult r = run(mode);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(account()));
    EXPECT_NE(r.err.find("- Subnet import summary for " + trial.vpcA), std::string::npos);
  }
  // Discovery only needs no gateway ranges.
  replaceOnce(yaml, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null");
  EXPECT_EQ(run("--discovery_only").status, 0);
}

TEST_F(SurveyRunMoto, AVpcTheRegionDoesNotHoldIsNamedByItsPlaceAndTheOthersGoOn) {
  replaceOnce(yaml, "vpc_id: '" + trial.vpcB + "'", "vpc_id: vpc-00000000000000000");
  const test::ToolResult r = run("");
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("**Error** account_info[0].regions[0].vpcs[1]: vpc-00000000000000000 not "
                       "found in us-east-1"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(account() + "/aws-us-east-1-" + trial.vpcA + ".tf"));
}

TEST_F(SurveyRunMoto, SwitchedVpcFilesAreKept) {
  ASSERT_EQ(run("").status, 0);
  const std::string file = account() + "/aws-us-east-1-" + trial.vpcA + ".tf";
  std::string text = testsupport::readFile(file);
  replaceOnce(text, "switch_traffic          = false", "switch_traffic          = true");
  text += "resource \"aws_route_table_association\" \"moved\" {}\n";
  dir.write("out/" + trial.account + "/aws-us-east-1-" + trial.vpcA + ".tf", text);

  test::ToolResult r = run("");
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("**Error** " + trial.vpcA + " has been switched"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(file), text);
  EXPECT_NE(testsupport::readFile(account() + "/variables.tf")
                .find("variable \"route_tables_" + trial.vpcA + "\" {}"),
            std::string::npos);
}

TEST_F(SurveyRunMoto, BrokenLayoutStopsWithOne) {
  const std::string good = yaml;
  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {"- vpc_id: '" + trial.vpcB + "'", "- vpc_name: " + trial.vpcB,
       "account_info[0].regions[0].vpcs[1]: missing key 'vpc_id'"},
      {"- region: us-east-1", "- zone: us-east-1",
       "account_info[0].regions[0]: missing key 'region'"},
      {"role_name: orvik-trial-role", "role: orvik-trial-role",
       "account_info[0]: missing key 'role_name'"},
      // A VPC without its gateway range: nothing is discovered, not even the other VPC.
      {"krvn_cidr: 10.200.0.0/24", "krvn_cidr: null",
       "account_info[0].regions[0].vpcs[0].krvn_cidr: expected CIDR text, got None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    yaml = good;
    replaceOnce(yaml, c.from, c.to);
    test::ToolResult r = run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("discovery.yaml: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(account()));
  }
}

}  // namespace
}  // namespace orvik
