/*
 * Checks the process-wide settings held behind the static calls of Globals: account and temporary
 * paths, endpoint types, the dry-run flag and the provider text. These values outlive a single
 * test, so a test sets what it reads, and the check of untouched defaults runs in a child process.
 * Paths are expected to be built by joining text.
 */
#include "orvik/res/Globals.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"

namespace Globals_test {

namespace {

using orvik::res::Globals;

TEST(Globals, DefaultsBeforeAnySetter) {
  // A fresh process, so that no other test's setter has run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, so its checks are folded into one result: 0 when the
  // getters show empty or false values and the lookup throws KeyError, otherwise 1.
  EXPECT_EXIT(
      {
        const bool fresh = Globals::getTmpPath().empty() && Globals::getRelativeTmpPath().empty() &&
                           Globals::getAccountPath().empty() && Globals::getKrvProvider().empty() &&
                           !Globals::getDryRun();
        bool noEndpoints = false;
        try {
          Globals::getEndPointType("vpce-1");
        } catch (const platform::KeyError&) {
          noEndpoints = true;
        }
        std::exit(fresh && noEndpoints ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Globals, SetupAccountPathJoinsTextOnly) {
  struct Case {
    std::string target;
    std::optional<std::string> tag;
    std::string tmp;
    std::string relative;
  };
  // One after the other: each call replaces all three entries of the one before.
  const std::vector<Case> cases = {
      {"out/acct1", std::nullopt, "out/acct1/tmp", "tmp"},
      {"out/acct1", "vpc-0a1b2c3d", "out/acct1/tmp/tmp-vpc-0a1b2c3d", "tmp/tmp-vpc-0a1b2c3d"},
      {"out/acct2", "", "out/acct2/tmp/tmp-", "tmp/tmp-"},    // an empty tag is not absent
      {"out/acct3/", std::nullopt, "out/acct3//tmp", "tmp"},  // nothing is normalised
      {"/no/such/folder", "t", "/no/such/folder/tmp/tmp-t", "tmp/tmp-t"},
  };
  for (const auto& c : cases) {
    Globals::setupAccountPath(c.target, c.tag);
    EXPECT_EQ(Globals::getAccountPath(), c.target);
    EXPECT_EQ(Globals::getTmpPath(), c.tmp);
    EXPECT_EQ(Globals::getRelativeTmpPath(), c.relative);
  }
}

TEST(Globals, EndPointTypeMapIsReplacedPerRegion) {
  Globals::setEndPointTypeMap({{"vpce-1", "GatewayLoadBalancer"}, {"vpce-2", "Interface"}});
  EXPECT_EQ(Globals::getEndPointType("vpce-1"), "GatewayLoadBalancer");
  Globals::setEndPointTypeMap({{"vpce-3", "Gateway"}});
  EXPECT_EQ(Globals::getEndPointType("vpce-3"), "Gateway");
  try {
    // Written as try and catch because the message is checked too: it is the missing key in single
    // quotes. A lookup that returns normally reaches ADD_FAILURE.
    Globals::getEndPointType("vpce-1");
    ADD_FAILURE() << "an endpoint of the earlier region was still known";
  } catch (const platform::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'vpce-1'");
  }
  // An empty map is a valid replacement and leaves no endpoint known, so a region without
  // endpoints cannot inherit old ones.
  Globals::setEndPointTypeMap({});
  EXPECT_THROW(Globals::getEndPointType("vpce-3"), platform::KeyError);
}

TEST(Globals, DryRunAndProviderKeepTheLastValue) {
  Globals::setDryRun(true);
  EXPECT_TRUE(Globals::getDryRun());
  Globals::setDryRun(false);
  EXPECT_FALSE(Globals::getDryRun());
  Globals::setKrvProvider("2.21.0");
  Globals::setKrvProvider("~> 3.0");
  EXPECT_EQ(Globals::getKrvProvider(), "~> 3.0");
}

}  // namespace

}  // namespace Globals_test
