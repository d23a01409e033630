/*
 * Pins down the text forms of a Json value and the way back from text. Values are parsed from JSON
 * literals, or built in C++ where JSON text cannot express them, such as NaN, then passed through
 * repr, str, the truth and equality tests or dumpsPy, and the resulting strings are compared
 * exactly. The loadsPy cases check both directions: what is read can be written back, and what is
 * refused raises ValueError naming the source. The tests share no state; the last one reads the
 * source tree on disk instead of calling the functions.
 */
#include "platform/value/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/paths.h"

namespace platform::text_test {
namespace {

// Expected texts are what the dynamic platform prints for the same values.
TEST(Repr, StringsQuoteAndEscapeAsThePlatform) {
  // Single quotes are the default. Double quotes are used only when the text holds a single quote
  // and no double one, so it's becomes "it's", while a text with both keeps single quotes and
  // escapes the inner one.
  const struct {
    const char* text;
    const char* repr;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\nbs\\", "'tab\\tnl\\nbs\\\\'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "'\xc3\xa9\xf0\x9f\x98\x80'"},  // printable non-ASCII stays
      {"\xc2\xa0\xe2\x80\xa8", "'\\xa0\\u2028'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr(Json(c.text)), c.repr) << c.text;
    EXPECT_EQ(str(Json(c.text)), c.text);
  }
}

// The rows sit on both sides of the switch to exponent form: 1e15 is written out with a trailing
// .0 but 1e16 is not, and 0.0001 stays positional while 0.00001 becomes 1e-05, with an exponent of
// at least two digits.
TEST(Repr, FloatsAsTheShortestRoundTrip) {
  const struct {
    double value;
    const char* repr;
  } cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text rather than numbers is what lets the nan row match, since NaN is unequal to
  // itself, and what tells -0.0 from 0.0.
  for (const auto& c : cases) EXPECT_EQ(repr(Json(c.value)), c.repr);
}

TEST(Repr, ContainersAndScalars) {
  const Json v = Json::parse(R"(["a", null, true, 1.5, {"k": [1, -2]}, [], {}])");
  EXPECT_EQ(repr(v), "['a', None, True, 1.5, {'k': [1, -2]}, [], {}]");
  EXPECT_EQ(str(v), repr(v));
  EXPECT_EQ(str(Json(false)), "False");
  EXPECT_EQ(str(Json(nullptr)), "None");
  // The largest unsigned 64-bit value; passing through a signed integer would print -1.
  EXPECT_EQ(str(Json(18446744073709551615ULL)), "18446744073709551615");
  Json ordered;
  ordered["z"] = "it's";
  ordered["a"] = 1;
  EXPECT_EQ(repr(ordered), "{'z': \"it's\", 'a': 1}");
}

TEST(Truthy, FollowsThePlatformRules) {
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(Json::parse(falsy))) << falsy;
  }
  // Text is judged by its length and containers by their size, not by content, so "0", "False" and
  // [0] all count as true.
  for (const char* truthyText :
       {"true", "1", "-1", "0.5", "\"0\"", "\"False\"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(truthy(Json::parse(truthyText))) << truthyText;
  }
  // JSON has no literal for NaN, so this value is built directly instead of joining the parsed
  // list.
  EXPECT_TRUE(truthy(Json(std::nan(""))));
}

// Configuration flags compare as `== True` / `== False` do: only booleans and 1 / 0.
TEST(EqualsTrue, OnlyBooleansAndOneOrZero) {
  struct Row {
    const char* json;
    bool isTrue, isFalse;
  };
  // The row for 2 separates this from truthy: 2 is truthy, yet equals neither True nor False.
  for (const Row& r : std::vector<Row>{{"true", true, false},
                                       {"false", false, true},
                                       {"1", true, false},
                                       {"1.0", true, false},
                                       {"0", false, true},
                                       {"-0.0", false, true},
                                       {"2", false, false},
                                       {"\"true\"", false, false},
                                       {"\"false\"", false, false},
                                       {"null", false, false},
                                       {"[1]", false, false},
                                       {"18446744073709551615", false, false}}) {
    EXPECT_EQ(equalsTrue(Json::parse(r.json)), r.isTrue) << r.json;
    EXPECT_EQ(equalsFalse(Json::parse(r.json)), r.isFalse) << r.json;
  }
}

TEST(DumpsPy, MatchesTheStandardWriterByteForByte) {
  const Json v = Json::parse(R"({"b": [1, 2.5, {"x": null, "y": []}, {}],
    "a": "\u00e9\u007f\ud83d\ude00\"\\\n\u0001", "c": {"z": true, "k": 1e-7}})");
  EXPECT_EQ(
      dumpsPy(v),
      R"({"b": [1, 2.5, {"x": null, "y": []}, {}], "a": "\u00e9\u007f\ud83d\ude00\"\\\n\u0001", "c": {"z": true, "k": 1e-07}})");
  // An indent of -1 keeps everything on one line; the third argument sorts the keys at every
  // level, so k also moves before z inside c.
  EXPECT_EQ(
      dumpsPy(v, -1, true),
      R"({"a": "\u00e9\u007f\ud83d\ude00\"\\\n\u0001", "b": [1, 2.5, {"x": null, "y": []}, {}], "c": {"k": 1e-07, "z": true}})");
  EXPECT_EQ(dumpsPy(v, 2), R"({
  "b": [
    1,
    2.5,
    {
      "x": null,
      "y": []
    },
    {}
  ],
  "a": "\u00e9\u007f\ud83d\ude00\"\\\n\u0001",
  "c": {
    "z": true,
    "k": 1e-07
  }
})");
  // Indent 0 still breaks lines, just without leading spaces, unlike -1; empty containers stay
  // closed up as {}.
  EXPECT_EQ(dumpsPy(Json::parse(R"({"a": [1, {}]})"), 0), "{\n\"a\": [\n1,\n{}\n]\n}");
}

TEST(DumpsPy, SpecialFloatsControlsAndBadBytes) {
  EXPECT_EQ(dumpsPy(Json::array({1e16, -0.0, 1.7976931348623157e308})),
            "[1e+16, -0.0, 1.7976931348623157e+308]");
  // What loadsPy would refuse is never written.
  for (double d : {std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(dumpsPy(Json{{"k", Json::array({d})}}, 2), ValueError) << d;
  }
  EXPECT_EQ(dumpsPy(Json("\b\f\r\t\x1f")), R"("\b\f\r\t\u001f")");
  // The literal is split because a hex escape takes every hex digit that follows, so the b would
  // become part of \xff. The lone 0xff byte is not valid UTF-8 and comes out as U+FFFD.
  EXPECT_EQ(dumpsPy(Json("a\xff"
                         "b")),
            R"("a\ufffdb")");
  EXPECT_EQ(dumpsPy(Json(-5)), "-5");
}

TEST(LoadsPy, ParsesAndReportsErrors) {
  EXPECT_EQ(dumpsPy(loadsPy(R"({"b": 1, "a": [true]})")), R"({"b": 1, "a": [true]})");
  const struct {
    const char* text;
    const char* part;
  } bad[] = {{"{\"a\": }", "parse error"},
             {"[1e999]", "number overflow"},
             {"{\"size\": -1e400}", "number overflow"},
             {"[Infinity]", "parse error"}};
  for (const auto& c : bad) {
    try {
      loadsPy(c.text, "/acct/tmp/revert.json");
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      const std::string text = e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(text.rfind("Invalid JSON in \"/acct/tmp/revert.json\": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.part), std::string::npos) << text;
    }
  }
  EXPECT_THROW(loadsPy("[1e999]"), ValueError);
}

// Nesting: a record with a member nested 300,000 deep (as a hostile copy in the state bucket
// could hold) is refused when read, naming the file; anything read at the limit is written
// back; a value built deeper than any reader accepts is refused by the writer, not a crash.
TEST(LoadsPy, NestingIsBoundedAndWhatIsReadIsWritten) {
  // The object itself is one level, so the result nests depth + 1 deep.
  const auto nested = [](int depth, const std::string& leaf) {
    return "{\"vpcs\": " + std::string(depth, '[') + leaf + std::string(depth, ']') + "}";
  };
  // A deep member followed by a sibling: the library's parser copies the deep member when the
  // sibling is added, which alone would overflow the stack.
  for (const std::string& text :
       {nested(300000, "1"), "{\"a\": " + std::string(60000, '[') + std::string(60000, ']') +
                                 ", \"vpcid-tf-size\": {}}"}) {
    try {
      loadsPy(text, "/acct/tmp/revert.json");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Invalid JSON in \"/acct/tmp/revert.json\": nested deeper than 512 ", 0),
                0u)
          << what;
    }
  }
  // Brackets inside texts are text, not nesting.
  EXPECT_EQ(loadsPy("[\"" + std::string(100000, '[') + "\\\"\"]")[0].get<std::string>().size(),
            100001u);

  // With the enclosing object, kMaxNestingDepth - 1 lists land exactly on the limit, the deepest
  // input still accepted.
  const Json deepest = loadsPy(nested(kMaxNestingDepth - 1, "\"x\""));
  const Json copy = deepest;
  EXPECT_EQ(loadsPy(dumpsPy(copy, 2)), deepest);

  // Built from the inside out by moving, so no step copies the nested value, which would recurse
  // through all its levels.
  Json built = Json::array();
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(built));
    built = std::move(outer);
  }
  EXPECT_THROW(dumpsPy(built), ValueError);
}

// loadsPy is the one way outside text (records, answers, tokens, headers) becomes a value: no
// other source of the system calls the library's parsers, which know no depth bound.
TEST(LoadsPy, IsTheOnlyReaderOfJsonText) {
  namespace fs = std::filesystem;
  const fs::path root = ORVIK_SOURCE_ROOT;
  // The entries are in lower case because each line is lowered before the search; "json::parse"
  // therefore also finds Json::parse. The last one, a quote followed by _json, finds the literal
  // suffix.
  const std::vector<std::string> calls = {"json::parse",  "sax_parse",   "from_cbor",   "from_bson",
                                          "from_msgpack", "from_ubjson", "from_bjdata", "\"_json"};
  std::vector<std::string> found;
  // The tests folder is not scanned, so the direct Json::parse calls above do not count. A folder
  // missing from the tree makes the iterator throw, so a renamed one cannot pass unnoticed.
  for (const char* dir : {"platform", "orvik", "tools", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      if (rel == "platform/value/text.cpp") continue;  // the reader itself
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::string lower = line;
        // tolower is undefined for negative values other than EOF, which non-ASCII bytes would be
        // where char is signed.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& call : calls)
          if (lower.find(call) != std::string::npos)
            found.push_back(rel + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace platform::text_test
