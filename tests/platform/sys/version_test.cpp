/*
 * Feeds tables of version strings to Version and compares the outcome with known answers. One
 * table fixes the total order, one lists spellings that must be equal, one gives the normalised
 * text and one lists inputs that must be refused. A last test reads a single version apart, field
 * by field. Texts reach the class through its constructor or through parse, and a refusal shows as
 * a ValueError quoting the input.
 */
#include "platform/sys/version.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"

namespace version_test {

namespace {

using platform::sys::Version;

// The position in the table is the expected rank, so a new entry must go exactly where it sorts.
// Numeric local segments rank above words (1.0+abc.7 before 1.0+5), and an epoch outranks the
// whole release (2.10 before 1!0.1).
TEST(Version, OrdersReleasesPreDevPostAndLocal) {
  // Strictly increasing.
  const std::vector<std::string> ordered = {
      "1.0.dev456",    "1.0a1",         "1.0a2.dev456", "1.0a12.dev456",
      "1.0a12",        "1.0b1.dev456",  "1.0b2",        "1.0b2.post345.dev456",
      "1.0b2.post345", "1.0rc1.dev456", "1.0rc1",       "1.0",
      "1.0+abc.5",     "1.0+abc.7",     "1.0+5",        "1.0.post456.dev34",
      "1.0.post456",   "1.0.15",        "1.1.dev1",     "2.9",
      "2.10",          "1!0.1"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    // j also runs over i and the entries before it, so each pair is compared in both directions
    // and each version with itself.
    for (size_t j = 0; j < ordered.size(); ++j) {
      const Version a(ordered[i]), b(ordered[j]);
      EXPECT_EQ(a < b, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(a == b, i == j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(a >= b, i >= j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(Version, EqualSpellings) {
  const std::vector<std::pair<std::string, std::string>> same = {{"1.0", "1"},
                                                                 {"2.0", "2.0.0"},
                                                                 {"v1.0", "1.0"},
                                                                 {" 1.0\n", "1.0"},
                                                                 {"0!1.0", "1.0"},
                                                                 {"1.0a", "1.0a0"},
                                                                 {"1.0alpha0", "1.0a0"},
                                                                 {"1.0-ALPHA.0", "1.0a0"},
                                                                 {"1.0c1", "1.0rc1"},
                                                                 {"1.0pre1", "1.0rc1"},
                                                                 {"1.0-1", "1.0.post1"},
                                                                 {"1.0r1", "1.0.post1"},
                                                                 {"1.0rev", "1.0.post0"},
                                                                 {"1.0-dev", "1.0.dev0"},
                                                                 {"1.0+A-1", "1.0+a.1"}};
  for (const auto& [a, b] : same) EXPECT_EQ(Version(a), Version(b)) << a << " vs " << b;
}

TEST(Version, NormalisedText) {
  // str() keeps the zeros of the release: 2!1.0.post gives 2!1.0.post0, although 1.0 and 1 compare
  // equal. Equal versions can therefore print differently.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0-ALPHA.1", "1.0a1"},
      {"1.0c1", "1.0rc1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.dev", "1.0.dev0"},
      {"v01.002", "1.2"},
      {"1.0+Ubuntu-01", "1.0+ubuntu.1"},
      {"0!1", "1"},
      {"2!1.0.post", "2!1.0.post0"},
      {"7.0.1", "7.0.1"},
      {"1.0rc2.post3.dev4", "1.0rc2.post3.dev4"}};
  for (const auto& [text, normal] : cases) EXPECT_EQ(Version::parse(text).str(), normal) << text;
}

TEST(Version, RefusesInvalidTexts) {
  // The last text exceeds 64 bits and must be refused, not wrapped. A space inside, as in 1.0
  // beta, is refused although surrounding whitespace is accepted.
  for (const std::string text : {"", "1.", "1..0", "7.", "a", "1.0+", "1.0+a..b", "1.0-", "~1.0",
                                 "1.0 beta", ".1", "1.0.x", "99999999999999999999999"}) {
    try {
      Version::parse(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const platform::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid version: '" + text + "'");
    }
  }
}

TEST(Version, Parts) {
  const Version v("3!2.10rc4.post5.dev6+x");
  EXPECT_EQ(v.epoch(), 3u);
  EXPECT_EQ(v.release(), (std::vector<std::uint64_t>{2, 10}));
  EXPECT_EQ(v.major(), 2u);
  EXPECT_EQ(v.minor(), 10u);
  // The release holds two numbers, so the absent third reads as 0.
  EXPECT_EQ(v.micro(), 0u);
  EXPECT_EQ(v.pre(), std::make_optional(std::make_pair(std::string("rc"), std::uint64_t{4})));
  EXPECT_EQ(v.post(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(v.dev(), std::optional<std::uint64_t>(6));
  EXPECT_EQ(v.local(), "x");
  EXPECT_TRUE(v.isPrerelease());
  // A post-release alone does not count as a prerelease, while a dev part does.
  EXPECT_FALSE(Version("1.0.post1").isPrerelease());
  EXPECT_TRUE(Version("1.0.dev1").isPrerelease());
}

}  // namespace

}  // namespace version_test
