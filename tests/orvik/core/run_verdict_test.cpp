#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "orvik/core/FaultTally.h"
#include "orvik/core/RunVerdict.h"
#include "orvik/journalrig.h"
#include "platform/log/log.h"
#include "platform/value/json.h"
#include "tests/support/log_support.h"
#include "tests/support/sys_support.h"

namespace run_verdict_test {

namespace {

namespace log = platform::log;
using orvik::core::RunVerdict;

// The tools' table with its files in a temporary folder; the verdict starts clean for each test
// (the process keeps one verdict, and nothing in the system resets it).
class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::resetForTests();
    RunVerdict::get().setStatus(0);
    table_ = orvik::journalrig::logging_config();  // a copy: the shared table stays as it is
    table_["handlers"]["logConsoleHandler"]["filename"] = dir_.file("orvik.log");
    table_["handlers"]["alertHandler"]["filename"] = dir_.file("orvik.alert.log");
  }
  void TearDown() override {
    log::resetForTests();
    RunVerdict::get().setStatus(0);
  }

  testsupport::TempDir dir_;
  platform::Json table_;
};

TEST_F(VerdictTest, OnlyErrorsAndAboveOnTheOrvikTreeReachingTheTallySet40) {
  struct Case {
    std::string what;
    bool narrowed;  // "orvik" keeps only the console handler
    std::vector<std::pair<std::string, int>> records;
    int expected;
  };
  const std::vector<Case> cases{
      {"info and warning", false, {{"orvik", log::INFO}, {"orvik.basekit", log::WARNING}}, 0},
      {"one error", false, {{"orvik.basekit", log::ERROR}}, 40},
      {"many errors", false, {{"orvik", log::ERROR}, {"orvik.x", log::ERROR}}, 40},
      {"critical is 40, not 50", false, {{"orvik.basekit", log::CRITICAL}}, 40},
      {"error outside the tree", false, {{"elsewhere", log::ERROR}, {"orvikish", log::ERROR}}, 0},
      {"narrowed handler list", true, {{"orvik.basekit", log::ERROR}}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.narrowed) table_["loggers"]["orvik"]["handlers"] = {"consoleHandler"};
    log::configure(table_);
    orvik::test::CaptureCerr console;
    for (const auto& [logger, level] : c.records) log::getLogger(logger).log(level, c.what);
    EXPECT_EQ(RunVerdict::get().getStatus(), c.expected) << c.what;
    if (c.narrowed) {
      EXPECT_EQ(console.str(), c.what + "\n");  // shown, not tallied
    }
  }
}

TEST_F(VerdictTest, TheVerdictIsOneValueThatLaterLookUpsKeepAndSetStatusStoresUnchecked) {
  log::configure(table_);
  log::getLogger("orvik").error("failed");
  EXPECT_EQ(&RunVerdict::get(), &RunVerdict::instance());
  EXPECT_EQ(RunVerdict::instance().getStatus(), 40);
  log::getLogger("orvik").warning("later");
  EXPECT_EQ(RunVerdict::get().getStatus(), 40);
  RunVerdict::get().setStatus(7);
  EXPECT_EQ(RunVerdict::get().getStatus(), 7);
}

TEST_F(VerdictTest, TheTallyIgnoresTheRecordAndTheTableGivesItsThreshold) {
  orvik::core::FaultTally tally;  // level NOTSET: even DEBUG reaches emit
  tally.handle(log::Record{"x", log::DEBUG, "", {}});
  EXPECT_EQ(RunVerdict::get().getStatus(), 40);

  RunVerdict::get().setStatus(0);
  table_["handlers"]["faultTally"]["extra"] = 1;
  try {
    log::configure(table_);
    FAIL() << "FaultTally took an option";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to configure handler 'faultTally': unexpected option 'extra'");
  }
}

// Where lines follow the last ERROR, the run's last line says it once more; where an ERROR is last
// already, or none was logged, nothing is added.
TEST_F(VerdictTest, ARunEndingFortyEndsWithAnError) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, std::string>> lines;
    std::string last;  // the console's last line after closingStatus
  };
  const std::vector<Case> cases{
      {"no error", {{log::WARNING, "**Alert** a"}}, "**Alert** a"},
      {"an error last", {{log::INFO, "- a"}, {log::ERROR, "**Error** b"}}, "**Error** b"},
      {"one error, then lines",
       {{log::ERROR, "  **Error** b failed"}, {log::INFO, "- Upload"}},
       "**Error** the run ends 40 for the ERROR above: b failed"},
      {"two errors, then an alert",
       {{log::ERROR, "**Error** a"}, {log::ERROR, "**Error** c"}, {log::WARNING, "**Alert** d"}},
       "**Error** the run ends 40 for the 2 ERRORs above, the last: c"},
      {"a debug line after the error shows nothing",
       {{log::ERROR, "**Error** e"}, {log::DEBUG, "x"}},
       "**Error** e"},
  };
  for (const auto& c : cases) {
    SetUp();
    log::configure(table_);
    orvik::test::CaptureCerr console;
    for (const auto& [level, text] : c.lines) log::getLogger("orvik").log(level, text);
    const int status = orvik::core::closingStatus();
    std::string out = console.str();
    out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.last) << c.what;
    EXPECT_EQ(status, c.what == "no error" ? 0 : 40) << c.what;
  }
}

}  // namespace

}  // namespace run_verdict_test
