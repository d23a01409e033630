// The discovery command as a process against the AWS emulator and the fake controller: the runs
// that write nothing (dry run, discovery only), a VPC whose settings are incomplete (named by its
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
  test::ToolResult run(const std::string& args) { return TrialFixture::run("orvik.survey_run", args); }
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

TEST_F(SurveyRunMoto, IncompleteVpcIsNamedByItsPlaceAndTheOthersGoOn) {
  replaceOnce(yaml, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null");
  test::ToolResult r = run("");
  EXPECT_EQ(r.status, 40) << r.out << r.err;
  EXPECT_NE(r.err.find("**Error** account_info[0].regions[0].vpcs[0] (" + trial.vpcA +
                       "): missing 'krvn_cidr'; going on with the next VPC"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(account() + "/aws-us-east-1-" + trial.vpcA + ".tf"));
  EXPECT_TRUE(fs::exists(account() + "/aws-us-east-1-" + trial.vpcB + ".tf"));
  const std::string imports = testsupport::readFile(account() + "/terraform-import-subnets.sh");
  EXPECT_EQ(imports.find(trial.vpcA), std::string::npos);
  EXPECT_NE(imports.find(trial.vpcB), std::string::npos);

  // A VPC the region does not hold.
  replaceOnce(yaml, "vpc_id: " + trial.vpcB, "vpc_id: vpc-00000000000000000");
  r = run("");
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("**Error** account_info[0].regions[0].vpcs[1]: vpc-00000000000000000 not "
                       "found in us-east-1"),
            std::string::npos)
      << r.err;
}

TEST_F(SurveyRunMoto, BrokenLayoutStopsWithOne) {
  const std::string good = yaml;
  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {"- vpc_id: " + trial.vpcB, "- vpc_name: " + trial.vpcB,
       "account_info[0].regions[0].vpcs[1]: missing 'vpc_id'"},
      {"- region: us-east-1", "- zone: us-east-1", "account_info[0].regions[0]: missing 'region'"},
      {"role_name: orvik-trial-role", "role: orvik-trial-role",
       "account_info[0]: missing 'role_name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    yaml = good;
    replaceOnce(yaml, c.from, c.to);
    test::ToolResult r = run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(account()));
  }
}

}  // namespace
}  // namespace orvik
