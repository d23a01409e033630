/*
 * Checks how a provider version is read from free text and compared with another one. The
 * constructor parses the text and logs one line, either the version found or an error, and falls
 * back to 0.0.0 on failure. lessThan then compares the held version with a second text and logs
 * its own line, so the tests open the log capture before or after construction depending on which
 * line they want.
 */
#include "orvik/res/KorvanePluginRelease.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "tests/support/log_lines.h"

namespace orvik::res::KorvanePluginRelease_test {
namespace {

TEST(KorvanePluginRelease, ReadsTheLeadingVersion) {
  struct Case {
    std::string text;
    std::string line;
  };
  // Leading signs and blanks are skipped, then numbers joined by dots are read: ">= 02.010" gives
  // 2 and 10, so leading zeros vanish. Reading stops at the hyphen of "2.21.0-prerelease", but a
  // dot with no digit after it, as in "7.", fails the whole text. A leading letter also fails,
  // accented or not. The "\xff" literal is split because the hex escape would otherwise take in
  // the following 2.
  const Case cases[] = {
      {"2.21.0", "INFO - Provider version 2.21.0"},
      {"~> 2.21.0", "INFO - Provider version 2.21.0"},
      {"\"2.21.0\"", "INFO - Provider version 2.21.0"},
      {">= 02.010", "INFO - Provider version 2.10"},
      {"2.21.0-prerelease", "INFO - Provider version 2.21.0"},
      {"3", "INFO - Provider version 3"},
      // Punctuation, blanks and signs beyond ASCII are skipped like their ASCII kin.
      {"\u201c2.21.0\u201d", "INFO - Provider version 2.21.0"},
      {"\u00a02.21.0", "INFO - Provider version 2.21.0"},
      {"\u2265 2.21.0", "INFO - Provider version 2.21.0"},
      {"\u3000\u00ab 2.21", "INFO - Provider version 2.21"},
      {"\u00e92.21.0", "ERROR - Failed to parse Korvane provider version \u00e92.21.0"},
      {"\xff"
       "2.21.0",
       "ERROR - Failed to parse Korvane provider version \\xff2.21.0"},
      {"v2.21.0", "ERROR - Failed to parse Korvane provider version v2.21.0"},
      {"", "ERROR - Failed to parse Korvane provider version "},
      {"7.", "ERROR - Failed to parse Korvane provider version 7."},
      {"7..1", "ERROR - Failed to parse Korvane provider version 7..1"},
      {"99999999999999999999999",
       "ERROR - Failed to parse Korvane provider version "
       "99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::LogLines log("orvik");
    const KorvanePluginRelease release(c.text);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    if (c.line.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(release.version().str(), "0.0.0");
    }
  }
}

TEST(KorvanePluginRelease, ComparesNumericallyFromTheLeft) {
  struct Case {
    std::string held, other;
    bool less;
  };
  // Parts compare as numbers, so 2.9 is below 2.10 although text order says otherwise. Missing
  // parts count as zero, which makes 3 equal to 3.0.0.
  const Case cases[] = {
      {"2.9", "2.10", true},         {"2.10", "2.9", false}, {"3", "3.0.0", false},
      {"2.0", "2.0.0", false},       {"x", "0.0.1", true},   {"x", "0.0.0", false},
      {"~> 2.21.0", "2.21.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + " < " + c.other);
    const KorvanePluginRelease release(c.held);
    test::LogLines log("orvik");
    EXPECT_EQ(release.lessThan(c.other), c.less);
    ASSERT_EQ(log.lines().size(), 1u);
  }
}

TEST(KorvanePluginRelease, ComparisonLinesAndNote) {
  const KorvanePluginRelease release("2.9");
  test::LogLines log("orvik");
  EXPECT_TRUE(release.lessThan("2.10", "upgrade the provider"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO - Compare Korvane provider version 2.9 < 2.10 is True",
                                      "INFO   upgrade the provider"}));
  // A malformed argument throws, unlike malformed constructor text, which is logged and replaced
  // by 0.0.0.
  EXPECT_THROW(release.lessThan("2..1"), platform::ValueError);
}

}  // namespace
}  // namespace orvik::res::KorvanePluginRelease_test
