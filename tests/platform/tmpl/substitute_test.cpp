/*
 * Exercises substitute, which fills $name and ${name} from a JSON object, and readText, which
 * loads a file with its line ends unified. Successful substitutions are compared as whole strings.
 * Failures are told apart by type: KeyError for an absent key, ValueError for a malformed dollar
 * sign, TypeError when the values are not an object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/tmpl/tmpl.h"
#include "platform/value/json.h"

namespace platform::tmpl::substitute_test {
namespace {

TEST(Substitute, PlaceholdersAndEscapes) {
  // The key that no text uses shows that surplus values are ignored.
  const Json m = {{"count", 1}, {"name", "vnet_a"}, {"flag", true},  {"none", nullptr},
                  {"f", 1.0},   {"list", {"a"}},    {"unused", "x"}, {"_x9", "u"}};
  // Escapes are consumed from left to right: in $$$count the first two signs give one dollar and
  // the third starts a placeholder, hence $1.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"count = $count", "count = 1"},
      {"${name}_rt ${count}", "vnet_a_rt 1"},
      {"$name-$count.$flag", "vnet_a-1.True"},
      {"$$ $$count $${count} $$$count", "$ $count ${count} $1"},
      {"$none $f $list $_x9", "None 1.0 ['a'] u"},
      {"no placeholders\n", "no placeholders\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.text, m), c.expected) << c.text;
}

TEST(Substitute, MissingKeyIsAKeyErrorNamingIt) {
  const Json m = {{"name", "n"}};
  // An unbraced name takes as many name characters as it can, so $names does not fall back to
  // name. In the last text the missing key is reported before the stray dollar behind it is
  // reached.
  const struct {
    const char* text;
    const char* key;
  } cases[] = {{"$names", "names"}, {"${nam}e", "nam"}, {"$Name", "Name"}, {"$zz $", "zz"}};
  for (const auto& c : cases) {
    try {
      substitute(c.text, m);
      ADD_FAILURE() << c.text;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), c.key);
      EXPECT_EQ(std::string(e.what()), std::string("'") + c.key + "'");
    }
  }
}

TEST(Substitute, StrayDollarIsAValueErrorWithItsPosition) {
  const Json m = {{"a", "x"}};
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"$", "line 1, col 1"},
      {"a $ b", "line 1, col 3"},
      {"$1", "line 1, col 1"},
      {"${a", "line 1, col 1"},
      {"${ a}", "line 1, col 1"},
      {"${}", "line 1, col 1"},
      {"x\n\nab ${1}", "line 3, col 4"},
      {"x\r\n$-", "line 2, col 1"},
      {"\xc3\xa9\xc3\xa9$", "line 1, col 3"},  // columns count characters
      {"$\xc3\xa9", "line 1, col 1"},          // names are ASCII
      {"$a $ $zz", "line 1, col 4"},           // the first fault in the text wins
  };
  // Lines and columns count from 1 and point at the dollar sign; CR LF counts as one line end.
  for (const auto& c : cases) {
    try {
      substitute(c.text, m);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid placeholder in string: ") + c.message)
          << c.text;
    }
  }
  // The kind of the values is checked even when the text has no placeholder.
  EXPECT_THROW(substitute("x", Json::array()), TypeError);
}

TEST(ReadText, NormalisesLineEndsAndNamesAnUnreadablePath) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("tmpl_read_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Binary mode puts the CR bytes on disk unchanged, so the conversion seen below is done by
  // readText.
  std::ofstream(path, std::ios::binary) << "a\r\nb\rc\n\r\n";
  EXPECT_EQ(readText(path.string()), "a\nb\nc\n\n");
  // With the file gone, the same path now serves as the unreadable one.
  std::filesystem::remove(path);
  try {
    readText(path.string());
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
  }
  // A folder must fail like a missing file instead of reading as empty text.
  EXPECT_THROW(readText(std::filesystem::temp_directory_path().string()), std::system_error);
}

}  // namespace
}  // namespace platform::tmpl::substitute_test
