/*
 * Runs the chain of getKrvnRangeChecker on a subnet against ranges held in the run's layered
 * settings, and compares what it logs and throws with a table. An overlap is not a failure of the
 * call: the chain logs an ERROR and returns, and it throws only when a setting is missing or a
 * range cannot be used. The fixture therefore watches two channels, the exception turned into text
 * by check() and the log records collected by the capture handler and cut down to ranges by
 * reported(). Both the settings and the logger outlive a test, so the fixture resets the one and
 * detaches from the other. The last two tests set the layers themselves, to show which layer
 * answers and when it is read.
 */
#include "orvik/core/KrvnRangeChecker.h"

#include <gtest/gtest.h>

#include "orvik/core/RunScope.h"
#include "platform/log/log.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_support.h"

namespace KrvnRangeChecker_test {

namespace {

using orvik::core::KrvnCidrValidation;
using orvik::core::RunScope;
using platform::Json;
using platform::net::IpNetwork;

class KrvnRangeCheckerTest : public testing::Test {
 protected:
  void SetUp() override {
    RunScope::instance().resetForTests();
    // The format puts level and logger name before the message, so reported() checks those two
    // along with the text.
    capture->setFormatter(
        std::make_shared<platform::log::Formatter>("%(levelname)s %(name)s:%(message)s"));
    logger.addHandler(capture);
  }
  void TearDown() override {
    // The logger is found by name and outlives the fixture; a handler left on it would still be
    // attached when the next test adds its own.
    logger.removeHandler(capture);
    RunScope::instance().resetForTests();
  }

  // Runs the chain for the subnet with the VPC layer given and empty account and global layers,
  // so that a key the chain should not read would fail as missing. Returns "" or the error.
  std::string check(const Json& vpc, const std::string& subnet = "10.0.1.0/24") {
    RunScope& scope = RunScope::instance();
    scope.setGlobalContext({{"config", Json::object()}});
    scope.setAccountContext(std::make_shared<Json>(Json::object()));
    // The layer gets its own copy of the row's settings, so nothing done through the scope can
    // alter the table of cases.
    scope.setVpcContext(std::make_shared<Json>(vpc));
    try {
      KrvnCidrValidation::getKrvnRangeChecker()->validate(IpNetwork::parse(subnet));
    } catch (const platform::ValueError&) {
      // The wording of a ValueError is dropped: a row fixes only that a range was refused, while
      // other errors are compared by their exact text.
      return "invalid range";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The ranges named by the overlap records, in order.
  std::vector<std::string> reported() const {
    // The prefix holds the default subnet of check(), so records for another subnet would not
    // match it.
    const std::string prefix =
        "ERROR orvik.core.KrvnRangeChecker:  **Error** existing subnet cidr 10.0.1.0/24 overlaps "
        "krvn_cidr ";
    std::vector<std::string> ranges;
    for (const auto& line : capture->lines) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test.
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      ranges.push_back(line.substr(prefix.size()));
    }
    return ranges;
  }

  platform::log::Logger& logger = platform::log::getLogger("orvik.core.KrvnRangeChecker");
  std::shared_ptr<orvik::test::CaptureHandler> capture =
      std::make_shared<orvik::test::CaptureHandler>();
};

// The rows fix how add_vpc_cidr is compared: 0 and 0.0 count as false and let the check run, while
// null and the text "false" do not and skip it. The flag matters only for krvn_cidr; the list is
// checked whether the flag is true or absent.
TEST_F(KrvnRangeCheckerTest, ChecksTheSingleRangeOrTheListAndLogsEachOverlap) {
  using V = std::vector<std::string>;
  // records and error are independent: a list with a bad second entry still logs the overlap of
  // its first one before it throws.
  struct Case {
    const char* name;
    Json vpc;
    V records;
    std::string error;
  };
  // A held null is not a missing key: a null krvn_cidr sends the check on to krvn_cidrs, while a
  // missing one is an error.
  const Json null = nullptr;
  const std::vector<Case> cases = {
      {"krvn_cidr overlaps",
       {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", false}},
       {"10.0.0.0/16"},
       ""},
      // krvn_cidrs is held by no layer: reading it would fail.
      {"add_vpc_cidr true skips", {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", true}}, {}, ""},
      {"list not consulted while krvn_cidr set",
       {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", false}, {"krvn_cidrs", {"10.0.0.0/8"}}},
       {"10.0.0.0/16"},
       ""},
      {"same range", {{"krvn_cidr", "10.0.1.0/24"}, {"add_vpc_cidr", false}}, {"10.0.1.0/24"}, ""},
      {"range just below", {{"krvn_cidr", "10.0.0.0/24"}, {"add_vpc_cidr", false}}, {}, ""},
      {"inside the subnet",
       {{"krvn_cidr", "10.0.1.128/25"}, {"add_vpc_cidr", false}},
       {"10.0.1.128/25"},
       ""},
      {"bare address", {{"krvn_cidr", "10.0.1.7"}, {"add_vpc_cidr", false}}, {"10.0.1.7"}, ""},
      {"IPv6 range", {{"krvn_cidr", "2001:db8::/32"}, {"add_vpc_cidr", false}}, {}, ""},
      // A gateway pair: each range on its own.
      {"pair, one range overlaps",
       {{"krvn_cidr", "10.0.1.0/28,10.9.0.0/28"}, {"add_vpc_cidr", false}},
       {"10.0.1.0/28"},
       ""},
      {"pair, both overlap",
       {{"krvn_cidr", "10.0.1.0/28, 10.0.1.16/28"}, {"add_vpc_cidr", false}},
       {"10.0.1.0/28", "10.0.1.16/28"},
       ""},
      {"pair with a bad part", {{"krvn_cidr", "10.0.1.0/28,nope"}}, {}, "invalid range"},
      {"three ranges",
       {{"krvn_cidr", "10.9.0.0/28,10.9.0.16/28,10.9.0.32/28"}, {"add_vpc_cidr", false}},
       {},
       "invalid range"},
      {"add_vpc_cidr 0", {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", 0}}, {"10.0.0.0/16"}, ""},
      {"add_vpc_cidr 0.0",
       {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", 0.0}},
       {"10.0.0.0/16"},
       ""},
      {"add_vpc_cidr null", {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", null}}, {}, ""},
      {"add_vpc_cidr text", {{"krvn_cidr", "10.0.0.0/16"}, {"add_vpc_cidr", "false"}}, {}, ""},
      // add_vpc_cidr is held by no layer: the range is parsed before it is read.
      {"host bits set", {{"krvn_cidr", "10.0.0.1/16"}}, {}, "invalid range"},
      {"empty text", {{"krvn_cidr", ""}}, {}, "invalid range"},
      {"not a text", {{"krvn_cidr", 10}}, {}, "invalid range"},
      {"list in order, add_vpc_cidr not read",
       {{"krvn_cidr", null}, {"krvn_cidrs", {"10.0.0.0/16", "192.168.0.0/16", "10.0.0.0/8"}}},
       {"10.0.0.0/16", "10.0.0.0/8"},
       ""},
      {"list with add_vpc_cidr true",
       {{"krvn_cidr", null}, {"add_vpc_cidr", true}, {"krvn_cidrs", {"10.0.0.0/16", "10.0.0.0/8"}}},
       {"10.0.0.0/16", "10.0.0.0/8"},
       ""},
      {"list across versions",
       {{"krvn_cidr", null}, {"krvn_cidrs", {"2001:db8::/32", "10.0.1.0/26"}}},
       {"10.0.1.0/26"},
       ""},
      {"empty list", {{"krvn_cidr", null}, {"krvn_cidrs", Json::array()}}, {}, ""},
      {"null list", {{"krvn_cidr", null}, {"krvn_cidrs", null}}, {}, ""},
      {"invalid entry stops the list",
       {{"krvn_cidr", null}, {"krvn_cidrs", {"10.0.0.0/16", "10.0.0.0/33", "10.0.0.0/8"}}},
       {"10.0.0.0/16"},
       "invalid range"},
      {"krvn_cidr held by no layer",
       Json::object(),
       {},
       "**Fatal: key krvn_cidr not found in context**"},
      {"krvn_cidrs held by no layer",
       {{"krvn_cidr", null}},
       {},
       "**Fatal: key krvn_cidrs not found in context**"},
  };
  for (const auto& c : cases) {
    // The handler keeps its lines from row to row; without this, each row would also see the
    // records of the rows before it.
    capture->lines.clear();
    EXPECT_EQ(check(c.vpc), c.error) << c.name;
    EXPECT_EQ(reported(), c.records) << c.name;
  }
}

TEST_F(KrvnRangeCheckerTest, SettingsComeThroughTheVpcLookUp) {
  RunScope& scope = RunScope::instance();
  scope.setGlobalContext(
      {{"config",
        {{"krvn_cidr", "10.0.0.0/8"}, {"add_vpc_cidr", false}, {"krvn_cidrs", nullptr}}}});
  auto account = std::make_shared<Json>(Json{{"krvn_cidr", "10.0.0.0/16"}});
  scope.setAccountContext(account);
  auto vpc = std::make_shared<Json>(Json::object());
  scope.setVpcContext(vpc);
  // The chain is fetched before the VPC dictionary changes and used again after it, so the second
  // record proves that settings are read at each validate and not kept from the first.
  auto* chain = KrvnCidrValidation::getKrvnRangeChecker();
  chain->validate(IpNetwork::parse("10.0.1.0/24"));
  (*vpc)["krvn_cidr"] = "10.0.1.0/24";  // the caller's dictionary: the change shows
  chain->validate(IpNetwork::parse("10.0.1.0/24"));
  EXPECT_EQ(reported(), (std::vector<std::string>{"10.0.0.0/16", "10.0.1.0/24"}));
  EXPECT_EQ(KrvnCidrValidation::getKrvnRangeChecker(), chain);
}

// Only the global layer is set, and it does hold krvn_cidr: a VPC layer that was never set is an
// error and not an empty layer to fall through.
TEST_F(KrvnRangeCheckerTest, UnsetVpcLayerFails) {
  RunScope::instance().setGlobalContext({{"config", {{"krvn_cidr", "10.0.0.0/16"}}}});
  EXPECT_THROW(KrvnCidrValidation::getKrvnRangeChecker()->validate(IpNetwork::parse("10.0.1.0/24")),
               orvik::core::RunScopeLayerUnset);
}

}  // namespace

}  // namespace KrvnRangeChecker_test
