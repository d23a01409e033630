/*
 * Exercises how a Tgw settles on an id: its constructor logs a start line, calls the injected
 * lookup, compares the result with the configured diy_tgw_id and logs one verdict, after which
 * getId() returns what was discovered. The lookup is a plain callable, so the tests hand it an id,
 * no id or an exception without calling EC2.
 */
#include "orvik/res/tgw.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "tests/support/log_lines.h"

namespace orvik::res::tgw_test {
namespace {

using platform::Json;

Tgw::TgwLookup finds(std::optional<std::string> id) {
  return [id] { return id; };
}

TEST(Tgw, ReportsTheOutcomeAndKeepsTheDiscoveredId) {
  struct Case {
    std::optional<std::string> found;
    Json regionObj;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt,
       {{"region", "us-east-1"}, {"diy_tgw_id", "tgw-1"}},
       "WARNING   **Alert** no TGW found for VPCs in us-east-1"},
      {"tgw-1", {{"diy_tgw_id", nullptr}}, "INFO   no given tgw, discovered tgw-1"},
      {"tgw-1",
       {{"diy_tgw_id", "tgw-1"}},
       "INFO   given tgwId tgw-1 matches the one discovered tgw-1"},
      {"tgw-1",
       {{"diy_tgw_id", "TGW-1"}},
       "WARNING   **Alert** given TGW-1 does not match the one discovered tgw-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogLines log("orvik.res.tgw");
    const Tgw tgw(finds(c.found), c.regionObj);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - Discover TGW", c.line}));
    // The discovered id is kept even when the configured one differs: TGW-1 against tgw-1 logs the
    // alert and still yields tgw-1.
    EXPECT_EQ(tgw.getId(), c.found);
    tgw.tgwRouteCheck();
  }
}

TEST(Tgw, AbsentConfiguredIdCountsAsNoneAndAbsentRegionIsALookupError) {
  test::LogLines lines("orvik.res.tgw");
  Tgw tgw(finds("tgw-1"), Json{{"region", "us-east-1"}});
  EXPECT_EQ(tgw.getId(), std::optional<std::string>("tgw-1"));
  EXPECT_EQ(lines.lines(), std::vector<std::string>(
                               {"INFO - Discover TGW", "INFO   no given tgw, discovered tgw-1"}));
  // The region is read for the "no TGW found" text, so its absence throws when the lookup is
  // empty; the cases above without a region pass because an id was found.
  EXPECT_THROW(Tgw(finds(std::nullopt), Json{{"diy_tgw_id", "tgw-1"}}), platform::KeyError);
}

TEST(Tgw, LookupErrorsReachTheCaller) {
  const Tgw::TgwLookup failing = []() -> std::optional<std::string> {
    throw std::runtime_error("UnauthorizedOperation");
  };
  EXPECT_THROW(Tgw(failing, Json{{"diy_tgw_id", nullptr}}), std::runtime_error);
}

}  // namespace
}  // namespace orvik::res::tgw_test
