#include "platform/value/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::yaml_test {
namespace {

using ::testing::HasSubstr;

struct ScalarCase {
  const char* yaml;      // the value as written after "k: "
  const char* expected;  // repr of the loaded value: quotes mark text, 1 vs 1.0 marks int/float
};

// Each row was checked against the reference loader of the configuration files.
TEST(YamlScalars, ResolveAsYaml11) {
  const ScalarCase cases[] = {
      // booleans: three case forms of six words, nothing else
      {"yes", "True"},
      {"Yes", "True"},
      {"YES", "True"},
      {"yEs", "'yEs'"},
      {"y", "'y'"},
      {"NO", "False"},
      {"on", "True"},
      {"ON", "True"},
      {"oN", "'oN'"},
      {"Off", "False"},
      {"true", "True"},
      {"TRUE", "True"},
      {"tRue", "'tRue'"},
      {"False", "False"},
      // null forms
      {"~", "None"},
      {"null", "None"},
      {"Null", "None"},
      {"NULL", "None"},
      {"nUll", "'nUll'"},
      {"", "None"},
      // ints
      {"0", "0"},
      {"-0", "0"},
      {"+12", "12"},
      {"-17", "-17"},
      {"1_000", "1000"},
      {"012", "10"},
      {"-012", "-10"},
      {"0o12", "'0o12'"},
      {"09", "'09'"},
      {"012345670123", "1402433619"},
      {"0123456789", "'0123456789'"},
      {"0x1F", "31"},
      {"+0x1f", "31"},
      {"0X1F", "'0X1F'"},
      {"0b101", "5"},
      {"-0b11", "-3"},
      {"0b2", "'0b2'"},
      {"1:30", "90"},
      {"190:20:30", "685230"},
      {"1:60", "'1:60'"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "'18446744073709551616'"},  // beyond 64 bits: kept as text
      // floats: an exponent needs a dot and a sign
      {"1.5", "1.5"},
      {"-1.5", "-1.5"},
      {"1.10", "1.1"},
      {"1e3", "'1e3'"},
      {"1.0e3", "'1.0e3'"},
      {"1.0e+3", "1000.0"},
      {"1.e+3", "1000.0"},
      {"-1.5e-3", "-0.0015"},
      {".5", "0.5"},
      {"+.5", "'+.5'"},
      {"1.", "1.0"},
      {"0.", "0.0"},
      {"1_0.5", "10.5"},
      {"190:20:30.15", "685230.15"},
      {"1.0e+999", "inf"},
      {".inf", "inf"},
      {"-.inf", "-inf"},
      {"+.INF", "inf"},
      {".Inf", "inf"},
      {".NaN", "nan"},
      {".nan", "nan"},
      {".Nan", "'.Nan'"},
      // quoted scalars are text whatever they look like; explicit tags win
      {"'12'", "'12'"},
      {"\"yes\"", "'yes'"},
      {"\"~\"", "'~'"},
      {"''", "''"},
      {"!!str 12", "'12'"},
      {"!!int \"0x10\"", "16"},
      {"!!float 1", "1.0"},
      // other text
      {"abc", "'abc'"},
      {"1.2.3", "'1.2.3'"},
      {"10.0.0.0/16", "'10.0.0.0/16'"},
      {"2001-12-14", "'2001-12-14'"},
  };
  for (const auto& c : cases) {
    const Json doc = loadYaml(std::string("k: ") + c.yaml);
    EXPECT_EQ(repr(doc.at("k")), c.expected) << "k: " << c.yaml;
  }
}

TEST(YamlScalars, PlainScalarResolverMatchesTheLoader) {
  EXPECT_EQ(resolvePlainScalar("0x10"), Json(16));
  EXPECT_EQ(resolvePlainScalar("off"), Json(false));
  EXPECT_TRUE(resolvePlainScalar("").is_null());
  EXPECT_THROW(resolvePlainScalar("0x_"), ValueError);
}

TEST(YamlDocument, KeepsKeyOrderAndStructure) {
  const Json doc = loadYaml(R"(
zeta: 1
alpha:
  - a
  - {y: 2, x: [1, 'b']}
mid: |
  line one
  line two
)");
  EXPECT_EQ(dumpsPy(doc), R"({"zeta": 1, "alpha": ["a", {"y": 2, "x": [1, "b"]}], )"
                          R"("mid": "line one\nline two\n"})");
}

TEST(YamlDocument, MappingKeysBecomeText) {
  const Json doc = loadYaml("1: a\nyes: b\n~: c\n0x10: d\n'quoted': e\n1.50: f\n");
  EXPECT_EQ(dumpsPy(doc), R"({"1": "a", "True": "b", "None": "c", "16": "d", "quoted": "e", )"
                          R"("1.5": "f"})");
}

TEST(YamlDocument, AnchorsAliasesAndMergeKeys) {
  const Json doc = loadYaml(R"(
base: &base {region: eu-west-1, size: small}
extra: &extra {size: large, ha: on}
one:
  name: vpc1
  <<: *base
  size: medium
two:
  <<: [*extra, *base]
list: [*base, &n 5, *n]
)");
  // Merged keys come first; the mapping's own keys win; earlier merge sources win.
  EXPECT_EQ(dumpsPy(doc["one"]), R"({"region": "eu-west-1", "size": "medium", "name": "vpc1"})");
  EXPECT_EQ(dumpsPy(doc["two"]), R"({"region": "eu-west-1", "size": "large", "ha": true})");
  EXPECT_EQ(dumpsPy(doc["list"]), R"([{"region": "eu-west-1", "size": "small"}, 5, 5])");
}

TEST(YamlDocument, EmptyStreamIsNull) {
  EXPECT_TRUE(loadYaml("").is_null());
  EXPECT_TRUE(loadYaml("# only a comment\n").is_null());
}

TEST(YamlSourceText, NamedKeysKeepThePlainText) {
  const std::string text = R"(
account_info:
  - account_id: 012345670123
    other_id: 012345670123
    terraform_version: 1.10
    flag: yes
    role_name: admin
    account_ids: [0123, 1.50]
  - account_id:
    terraform_version: '1.2'
    nested: {account_id: 0x10}
)";
  YamlOptions options;
  options.textKeys = {"account_id", "terraform_version", "account_ids", "flag"};
  const Json doc = loadYaml(text, options);
  const Json& first = doc["account_info"][0];
  EXPECT_EQ(first["account_id"], Json("012345670123"));
  EXPECT_EQ(first["other_id"], Json(1402433619));  // not named: resolved as usual
  EXPECT_EQ(first["terraform_version"], Json("1.10"));
  EXPECT_EQ(first["flag"], Json("yes"));
  EXPECT_EQ(first["role_name"], Json("admin"));
  EXPECT_EQ(first["account_ids"], Json::parse(R"(["0123", "1.50"])"));
  const Json& second = doc["account_info"][1];
  EXPECT_TRUE(second["account_id"].is_null());  // the empty value stays absent
  EXPECT_EQ(second["terraform_version"], Json("1.2"));
  EXPECT_EQ(second["nested"]["account_id"], Json("0x10"));

  // Without options the same document loads with numbers.
  EXPECT_EQ(loadYaml(text)["account_info"][0]["terraform_version"], Json(1.1));
}

// An alias reads as its plain scalar would where the alias stands.
TEST(YamlSourceText, AliasesKeepThePlainTextWhereTheKeyAsksForIt) {
  YamlOptions options;
  options.textKeys = {"account_id"};
  const struct {
    const char* text;
    const char* expected;  // dumpsPy of the document
  } cases[] = {
      {"ids: {main: &main 012345670123}\naccount_id: *main\n",
       R"({"ids": {"main": 1402433619}, "account_id": "012345670123"})"},
      {"account_id: &main 012345670123\nother: *main\n",
       R"({"account_id": "012345670123", "other": 1402433619})"},
      {"account_id: &q '0123'\nother: *q\n", R"({"account_id": "0123", "other": "0123"})"},
      {"v: &v 1.10\naccount_id: [*v, *v]\n", R"({"v": 1.1, "account_id": ["1.10", "1.10"]})"},
      {"n: &n ~\naccount_id: *n\n", R"({"n": null, "account_id": null})"},
      {"k: &k yes\n*k : 1\n", R"({"k": true, "True": 1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpsPy(loadYaml(c.text, options)), c.expected) << c.text;
  }
}

// Nested aliases ("billion laughs") are refused once their copies pass the bound, with an
// error naming the file, instead of exhausting memory; ordinary use of aliases stays well below,
// and an anchored node counts no more than the same node without its anchor.
TEST(YamlErrors, AliasExpansionIsBounded) {
  std::string laughs = "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [*" + p + ", *" + p + ", *" + p + ", *" + p +
              ", *" + p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + "]\n";
  }
  std::string wide = "s: &s " + std::string(1 << 20, 'x') + "\nl: [";
  for (int i = 0; i < 70; ++i) wide += "*s, ";
  wide += "*s]\n";
  // Anchors without one alias: each anchored node is copied for the aliases that may follow, so
  // 240 nested anchors around 500 items copy the inner items again, 120,000 nodes.
  std::string anchors;
  for (int i = 0; i < 240; ++i) anchors += "&a" + std::to_string(i) + " [";
  for (int i = 0; i < 500; ++i) anchors += "x, ";
  anchors += "x" + std::string(240, ']') + "\n";
  const auto items = [](int n) {
    std::string list = "[x";
    for (int i = 1; i < n; ++i) list += ", x";
    return list + "]";
  };
  const struct {
    std::string name, text;
    bool refused;
    std::size_t items;  // of the list under "b", when loaded
  } cases[] = {
      {"nested aliases", laughs, true, 0},
      {"a long text copied 71 times", wide, true, 0},
      {"nested anchors", anchors, true, 0},
      {"an anchored list of 100,001 items, no alias", "b: &b " + items(100001) + "\n", false,
       100001},
      {"a 60,000-item anchor used once", "a: &a " + items(60000) + "\nb: *a\n", false, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Json doc = loadYaml(c.text, {}, "discovery.yaml");
      EXPECT_FALSE(c.refused) << "no error";
      if (!c.refused) EXPECT_EQ(doc["b"].size(), c.items);
    } catch (const ValueError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("YAML error in \"discovery.yaml\", line "));
      EXPECT_THAT(e.what(), HasSubstr("aliases expand the document beyond 100000 nodes or 64 MiB"));
    }
  }
  std::string many = "base: &b {region: eu-west-1, size: small, tags: [a, b, c]}\nvpcs:\n";
  for (int i = 0; i < 2000; ++i) many += "  - {<<: *b, id: " + std::to_string(i) + "}\n";
  EXPECT_EQ(loadYaml(many)["vpcs"].size(), 2000u);
}

TEST(YamlSourceText, PathCallbackSeesKeysAndIndexes) {
  std::vector<std::vector<std::string>> asked;
  YamlOptions options;
  options.keepText = [&](const std::vector<std::string>& path) {
    asked.push_back(path);
    return path.size() == 3 && path[2] == "id";
  };
  const Json doc = loadYaml("top:\n  - id: 010\n    n: 7\n    s: text\n", options);
  EXPECT_EQ(doc["top"][0]["id"], Json("010"));
  EXPECT_EQ(doc["top"][0]["n"], Json(7));
  // Asked only for scalars that would become numbers or booleans.
  const std::vector<std::vector<std::string>> expected = {{"top", "0", "id"}, {"top", "0", "n"}};
  EXPECT_EQ(asked, expected);
}

TEST(YamlErrors, NameTheLineAndColumn) {
  const struct {
    const char* text;
    const char* part;
  } cases[] = {
      {"a: 1\nb: [1, 2\nc: 3\n", "line "},
      {"a: 1\n  b: 2\n", "line 2"},
      {"a: 1\n---\nb: 2\n", "single document"},
      {"a: !custom 1\n", "line 1, column 4: could not determine a constructor for the tag"},
      {"a: 0x_\n", "line 1, column 4: invalid int"},
      {"a: !!bool maybe\n", "invalid boolean 'maybe'"},
      {"? [a, b]\n: 1\n", "unhashable key"},
      {"a: {<<: 1}\n", "merging"},
      // A key given twice, also as another spelling of the same key; merged keys may be
      // overridden, and the same key in two mappings is no repeat.
      {"a: 1\nb:\n  size: null\n  c: 2\n  size: t3.small\n",
       "line 5, column 3: the key 'size' is given twice, on lines 3 and 5"},
      {"1: a\n'1': b\n", "the key '1' is given twice, on lines 1 and 2"},
  };
  for (const auto& c : cases) {
    try {
      loadYaml(c.text, {}, "conf.yaml");
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("YAML error in \"conf.yaml\"")) << c.text;
      EXPECT_THAT(e.what(), HasSubstr(c.part)) << c.text;
    }
  }
}

// Bytes a YAML file cannot hold, tabs in the indentation and nesting without end are named in
// plain words with their place, not in the parser's terms ("illegal map value", "bad file").
TEST(YamlErrors, SayWhatIsWrongWithTheText) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string deepBlock;
  for (int i = 0; i < 300; ++i) deepBlock += std::string(2 * i, ' ') + "k:\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"name: caf\xE9\n",
       "line 1, column 10: the byte 0xE9 is not UTF-8 text; save the file in the UTF-8 encoding"},
      {"a: 1\nname: x\xC3\xA9\xC3\n", "line 2, column 9: the byte 0xC3 is not UTF-8"},
      {"a: \xC0\xAF\n", "line 1, column 4: the byte 0xC0 is not UTF-8"},        // an overlong "/"
      {"a: \xED\xA0\x80\n", "line 1, column 4: the byte 0xED is not UTF-8"},    // a surrogate
      {std::string("a: 1\nb: x\0y\n", 12), "line 2, column 5: a NUL byte (0x00)"},
      {"a: \x01\n", "line 1, column 4: the control character 0x01, which YAML does not allow"},
      {"a: \xC2\x9B\n", "line 1, column 4: the control character U+009B"},
      {"config:\n  a: 1\n\tb: 2\n",
       "line 3, column 1: a tab in the indentation; YAML indents with spaces"},
      {"config:\n\timport_resources: true\n", "line 2, column 1: a tab in the indentation"},
      {"a:\n  b: 1\n  c:\n  \t d: 2\n", "line 4, column 3: a tab in the indentation"},
      {deep, "line 1, column 257: the document nests deeper than 256 levels of lists and maps"},
      {deepBlock, "line 257, column 513: the document nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    try {
      loadYaml(c.text, {}, "conf.yaml");
      ADD_FAILURE() << "no error for: " << c.text.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("YAML error in \"conf.yaml\", " + c.error))
          << c.text.substr(0, 40);
    }
  }
  // What YAML allows stays allowed: UTF-8 text with a byte-order mark, tabs inside a line and in
  // a block scalar, CR LF line ends.
  const Json doc = loadYaml("\xEF\xBB\xBFname: caf\xC3\xA9 \xF0\x9F\x8C\x8D\r\nsep:\t1\n"
                            "text: |\n  a\n  \tb\n");
  EXPECT_EQ(doc, Json({{"name", "caf\xC3\xA9 \xF0\x9F\x8C\x8D"}, {"sep", 1}, {"text", "a\n\tb\n"}}));
}

TEST(YamlFile, LoadsAFileAndReportsAMissingOne) {
  char path[] = "/tmp/yaml_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "account_id: 012345670123\nname: x\n";
  YamlOptions options;
  options.textKeys = {"account_id"};
  EXPECT_EQ(dumpsPy(loadYamlFile(path, options)), R"({"account_id": "012345670123", "name": "x"})");
  std::ofstream(path) << "a: [\n";
  try {
    loadYamlFile(path);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(std::string("YAML error in \"") + path + "\", line "));
  }
  // Larger than a configuration file can be: refused before it is read (the file is sparse).
  std::filesystem::resize_file(path, kMaxYamlFileBytes + 1);
  try {
    loadYamlFile(path);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(),
              std::string("YAML error in \"") + path +
                  "\": the file is larger than 16 MiB, the bound of a configuration file");
  }
  std::remove(path);
  EXPECT_THROW(loadYamlFile(path), std::system_error);
  // A folder is not silently empty, and a FIFO is refused, not waited on.
  ASSERT_EQ(mkfifo(path, 0600), 0);
  for (const std::string& name : {std::string("/tmp"), std::string(path)}) {
    try {
      loadYamlFile(name);
      ADD_FAILURE() << "no error for " << name;
    } catch (const NotRegularFile& e) {
      EXPECT_THAT(e.what(), HasSubstr("\"" + name + "\" is a "));
    }
  }
  std::remove(path);
}

}  // namespace
}  // namespace platform::yaml_test
