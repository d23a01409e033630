/*
 * Pins down the template engine from compiling a text to rendering it against a JSON context. Most
 * tests are tables of template text and expected output run through render, which takes the text,
 * the context and optional settings in one call. Others build a Template first, to show that
 * syntax errors appear before any context exists and that one compiled object serves several
 * contexts. The error tests check exception type, message, template name and line. The last group
 * loads templates by name from a temporary folder that its fixture builds and removes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tmpl/tmpl.h"
#include "platform/value/json.h"

namespace platform::tmpl::template_test {
namespace {

// One table row. For output tests expected is the complete rendering; the type error test uses it
// as a fragment to look for in the exception's message.
struct Case {
  const char* text;
  const char* expected;
};

// The writers' settings: trim_blocks and lstrip_blocks on, final newline dropped.
TEST(Whitespace, TrimAndLstripBlocksAsTheStandardEngine) {
  const Json ctx = {{"xs", {1, 2}}, {"a", "A"}};
  const Case cases[] = {
      // a block tag alone on an indented line leaves neither its indentation nor its newline
      {"items:\n    {% for x in xs %}\n  - {{ x }}\n    {% endfor %}\ndone",
       "items:\n  - 1\n  - 2\ndone"},
      {"{% if true %}\n  yes\n{% endif %}\n", "  yes\n"},
      {"\t {% if true %}\nx\n\t{% endif %}\n", "x\n"},
      // trim_blocks removes one newline only
      {"{% if true %}\n\nx{% endif %}", "\nx"},
      // lstrip only where the tag starts its line: not after text or a print on that line
      {"a {% if true %}b{% endif %}", "a b"},
      {"{{ a }}  {% if true %}x{% endif %}", "A  x"},
      // a tag that ended without a newline does not start a line for the next one
      {"{% if true %}  {% if true %}x{% endif %}{% endif %}", "  x"},
      // a trimmed newline does
      {"{% if true %}\n  {% if true %}\nx\n  {% endif %}\n{% endif %}\n", "x\n"},
      // print tags are never stripped
      {"  {{ a }}\n", "  A"},
      // comments are stripped and trimmed like blocks
      {"  {# note #}\nx", "x"},
      {"a{# multi\nline #}b", "ab"},
      // '-' strips all whitespace, newlines included, on its side
      {"a  \n  {%- if true -%}  \n  b  {%- endif %}\nc", "abc"},
      {"{{ a -}}  \n  b", "Ab"},
      {"x\n\n{{- a }}", "xA"},
      {"x  {#- c -#}  y", "xy"},
      // '+' switches lstrip / trim off for that tag
      {"  {%+ if true %}x{% endif %}", "  x"},
      {"{% if true +%}\nx{% endif %}", "\nx"},
      // final newline: exactly one is dropped; CR LF and CR become LF
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\rb", "a\nb"},
      {"{% for x in xs %}{{ x }}\n{% endfor %}\n", "1\n2\n"},
      {"", ""},
  };
  // The template text is added to the failure message because the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(render(c.text, ctx), c.expected) << c.text;
}

// Each block changes one setting from its default and renders the same text, so a difference in
// output comes from that setting alone.
TEST(Whitespace, OptionsSwitchTheRulesOff) {
  const Json ctx = {{"xs", {1, 2}}};
  const std::string text = "items:\n    {% for x in xs %}\n  - {{ x }}\n    {% endfor %}\ndone\n";
  RenderOptions noLstrip;
  // The indentation before the for tag is now kept once, ahead of the loop, while the four spaces
  // before endfor belong to the body and repeat. They add to the item's own two, which gives six
  // before each dash.
  noLstrip.lstripBlocks = false;
  EXPECT_EQ(render(text, ctx, noLstrip), "items:\n      - 1\n      - 2\n    done");
  RenderOptions noTrim;
  // The newline after the for tag now opens each pass and the one after endfor follows the loop,
  // hence the blank lines. The indentation of the tags is still removed.
  noTrim.trimBlocks = false;
  EXPECT_EQ(render(text, ctx, noTrim), "items:\n\n  - 1\n\n  - 2\n\ndone");
  RenderOptions keep;
  // Only the newline at the very end changes; those after block tags are still trimmed.
  keep.keepTrailingNewline = true;
  EXPECT_EQ(render(text, ctx, keep), "items:\n  - 1\n  - 2\ndone\n");
}

TEST(Render, HclListsAndMapsFromLoops) {
  const Json data = {{"cidrs", {"10.0.0.0/16", "10.1.0.0/16"}},
                     {"tags", {{"env", "prod"}, {"team", "net"}}},
                     {"empty", Json::array()}};
  // The empty line inside the loop is needed: trimming removes the newline right after endif, so
  // without a second one the items would run together on one line. The comma is left out on the
  // last pass through loop.last.
  const std::string list =
      "cidrs = [\n"
      "{% for c in data.cidrs %}\n"
      "  \"{{ c }}\"{% if not loop.last %},{% endif %}\n"
      "\n"
      "{% endfor %}\n"
      "]\n";
  EXPECT_EQ(render(list, {{"data", data}}), "cidrs = [\n  \"10.0.0.0/16\",\n  \"10.1.0.0/16\"\n]");
  // An inline if without else gives an empty result when its condition is false, so the last item
  // has no separator. This is not treated as an undefined value, which would raise an error.
  const std::string inlineIf =
      "[{% for c in data.cidrs %}\"{{ c }}\"{{ ', ' if not loop.last }}{% endfor %}]";
  EXPECT_EQ(render(inlineIf, {{"data", data}}), "[\"10.0.0.0/16\", \"10.1.0.0/16\"]");
  // The else part of a for runs only when there was nothing to iterate, so none must not appear
  // here. Both tags and the else line vanish with their indentation, leaving only the four spaces
  // of the body.
  const std::string tags =
      "tags = {\n"
      "  {% for k, v in data.tags.items() %}\n"
      "    {{ k }} = \"{{ v }}\"\n"
      "  {% else %}\n"
      "    none\n"
      "  {% endfor %}\n"
      "}\n";
  EXPECT_EQ(render(tags, {{"data", data}}), "tags = {\n    env = \"prod\"\n    team = \"net\"\n}");
  const std::string empty = "{% for x in data.empty %}{{ x }}{% else %}nothing{% endfor %}";
  EXPECT_EQ(render(empty, {{"data", data}}), "nothing");
}

TEST(Render, LoopVariablesNestingAndScopes) {
  const Json ctx = {{"rows", {{"a", "b"}, {"c"}}}, {"m", {{"x", 1}, {"y", 2}}}};
  // In the first row the fields print without separators: for 7 of three items, index 1, index0 0,
  // revindex 3 and revindex0 2 give 1032, then first, last and length. In the filtered loop only 3
  // and 4 remain, so length is 2 and the output is 32 followed by 42. Setting a variable to a
  // missing key is allowed, and testing it with is defined gives False; the error comes only when
  // such a value is used.
  const Case cases[] = {
      {"{% for x in [7, 8, 9] %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}"
       "{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}",
       "1032TrueFalse3;2121FalseFalse3;3210FalseTrue3;"},
      // the inner loop's `loop` hides the outer one inside it only
      {"{% for r in rows %}{% for c in r %}{{ loop.index }}{{ c }}{% endfor %}/{{ loop.index }}"
       "{% if not loop.last %}|{% endif %}{% endfor %}",
       "1a2b/1|1c/2"},
      {"{% for k in m %}{{ k }}{% endfor %}", "xy"},
      {"{% for k in m.keys() %}{{ k }}{% endfor %}{% for v in m.values() %}{{ v }}{% endfor %}",
       "xy12"},
      // the loop's own filter runs before counting
      {"{% for x in [1, 2, 3, 4] if x > 2 %}{{ x }}{{ loop.length }}{% endfor %}", "3242"},
      {"{% for x in 'ab' %}{{ x }}.{% endfor %}", "a.b."},
      // set in a loop stays in the loop; set in an if does not
      {"{% set v = 1 %}{% for i in [1] %}{% set v = 2 %}{{ v }}{% endfor %}{{ v }}", "21"},
      {"{% if true %}{% set v = 3 %}{% endif %}{{ v }}", "3"},
      {"{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
      {"{% set u = m.nope %}{{ u is defined }}", "False"},
      {"{% if m.x == 2 %}a{% elif m.y == 2 %}b{% else %}c{% endif %}", "b"},
      {"{% if m.x == 3 %}a{% elif m.y == 3 %}b{% else %}c{% endif %}", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, ctx), c.expected) << c.text;
}

TEST(Render, ValuesPrintAsThePlatformPrintsThem) {
  const Json ctx = {{"d", {{"a", 1}, {"b", {true, nullptr}}}},
                    {"f", 1.0},
                    {"s", "it's"},
                    {"big", 10000000000000000.0}};
  // A string printed by itself appears bare, but inside a list or map it is quoted, with double
  // quotes when it contains an apostrophe. A whole float keeps its .0 and switches to exponent
  // form at 1e+16. Adjacent string literals are joined.
  const Case cases[] = {
      {"{{ true }} {{ False }} {{ none }} {{ 1.0 }} {{ f }} {{ big }}",
       "True False None 1.0 1.0 1e+16"},
      {"{{ d }}", "{'a': 1, 'b': [True, None]}"},
      {"{{ [1, 'a', s] }}", "[1, 'a', \"it's\"]"},
      {"{{ s }}", "it's"},
      {"{{ 'a' 'b' }}{{ \"\\t|\\n|\\u00e9\" }}", "ab\t|\n|\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, ctx), c.expected) << c.text;
}

TEST(Render, ExpressionsFollowThePlatformsOperators) {
  const Json ctx = {{"d", {{"k", "v"}, {"list", {10, 20, 30}}, {"zero", 0}, {"n", nullptr}}},
                    {"name", "Vnet.One"}};
  // Integer division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4 and -7
  // % 3 is 2. A single slash gives a float even for 4 / 2. Chained comparisons hold only if each
  // link does, so 3 > 2 > 2 is False. The words and and or return an operand, not a truth value:
  // d.k and d.zero prints 0. With in, a map is searched by key, a list by element and a string by
  // substring.
  const Case cases[] = {
      {"{{ d.list[0] }} {{ d['list'].1 }} {{ d.list[-1] }} {{ d['k'] }} {{ name[0] }}",
       "10 20 30 v V"},
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }}",
       "3 -4 1 2 3.5 2.0 1024"},
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -d.zero }} {{ 1 + 0.5 }} {{ 'ab' * 2 }}",
       "7 9 0 1.5 abab"},
      {"{{ 'a' ~ 1 ~ none }} {{ 'x' + 'y' }} {{ [1] + [2] }}", "a1None xy [1, 2]"},
      {"{{ 1 == 1.0 }} {{ true == 1 }} {{ 'a' != 'b' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}",
       "True True True True False"},
      {"{{ 'k' in d }} {{ 'v' in d }} {{ 20 in d.list }} {{ 'et.O' in name }} {{ 5 not in d.list "
       "}}",
       "True False True True True"},
      {"{{ d.zero or 'fallback' }} {{ d.k and d.zero }} {{ not d.n }} {{ not d.list }}",
       "fallback 0 True False"},
      {"{{ 'y' if d.zero else 'n' }} {{ 'y' if d.k else 'n' }}", "n y"},
      {"{{ d.get('k') }} {{ d.get('missing') }} {{ d.get('missing', 'dflt') }}", "v None dflt"},
      {"{{ d.missing is defined }} {{ d.k is defined }} {{ d.missing is not defined }} "
       "{{ d.n is none }} {{ d.k is string }} {{ d.zero is number }} {{ d is mapping }}",
       "False True True True True True True"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, ctx), c.expected) << c.text;
}

TEST(Render, Filters) {
  const Json ctx = {{"xs", {"a", "b", 3}},
                    {"m", {{"z", "<&>"}, {"a", "it's"}}},
                    {"name", " Vnet.One "},
                    {"empty", ""}};
  const Case cases[] = {
      {"{{ xs|join(', ') }}|{{ xs|join }}|{{ xs|join(d='-') }}", "a, b, 3|ab3|a-b-3"},
      {"{{ xs|length }} {{ m|count }} {{ name|length }}", "3 2 10"},
      {"{{ name|trim|lower }}|{{ name|upper }}|{{ name|trim|replace('.', '_') }}",
       "vnet.one| VNET.ONE |Vnet_One"},
      {"{{ 'aaa'|replace('a', 'b', 2) }} {{ 'ab'|replace('', '-') }}", "bba -a-b-"},
      {"{{ missing|default('x') }} {{ empty|default('x') }} {{ empty|default('x', true) }}|"
       "{{ m.nope|d(1) }}",
       "x  x|1"},
      {"{{ xs|first }}{{ xs|last }} {{ 3|string ~ 'x' }}", "a3 3x"},
      {"{{ m|tojson }}", "{\"a\": \"it\\u0027s\", \"z\": \"\\u003c\\u0026\\u003e\"}"},
      {"{{ xs|tojson(indent=2) }}", "[\n  \"a\",\n  \"b\",\n  3\n]"},
      {"{{ -1|string }}", "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, ctx), c.expected) << c.text;
}

// Strict: a missing name, key or element is never printed as empty.
TEST(Errors, UndefinedValuesNameTheMissingKeyAndWhere) {
  const Json ctx = {{"data", {{"vnet_name", "v1"}, {"list", {1}}}}};
  RenderOptions opt;
  opt.name = "vnet_id.tf";
  // key is what the exception must report as missing, with a list index given as text. In a chain
  // the first missing link is named: data.region.sub reports region, not sub. Using the value in a
  // comparison, a concatenation, a filter or a membership test raises just as printing it does,
  // and so does printing a variable that was set from it.
  const struct {
    const char* text;
    const char* key;
    const char* message;
  } cases[] = {
      {"a\n{{ missing }}", "missing", "'missing' is undefined (template \"vnet_id.tf\", line 2)"},
      {"{{ data.region }}", "region",
       "'dict object' has no attribute 'region' (template \"vnet_id.tf\", line 1)"},
      {"{{ data['region'] }}", "region", "'dict object' has no attribute 'region'"},
      {"{{ data.list[3] }}", "3", "'list object' has no element 3"},
      {"{{ data.vnet_name.x }}", "x", "'str object' has no attribute 'x'"},
      {"{{ data.region.sub }}", "region", "'dict object' has no attribute 'region'"},
      {"x\n\n{% if data.flag %}{% endif %}", "flag", "line 3"},
      {"{% for x in data.nets %}{% endfor %}", "nets", "has no attribute 'nets'"},
      {"{{ data.region == none }}", "region", "no attribute 'region'"},
      {"{{ data.region ~ 'x' }}", "region", "no attribute 'region'"},
      {"{{ data.region|join }}", "region", "no attribute 'region'"},
      {"{{ 'a' in data.nets }}", "nets", "no attribute 'nets'"},
      {"{% set u = data.region %}\n{{ u }}", "region", "no attribute 'region'"},
      {"{{ data.list.items() }}", "items", "'list object' has no attribute 'items'"},
  };
  for (const auto& c : cases) {
    try {
      render(c.text, ctx, opt);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), c.key) << c.text;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // The error is caught through its base, then checked for the derived type, so handlers for
      // either KeyError or UndefinedError keep working.
      EXPECT_NE(dynamic_cast<const UndefinedError*>(&e), nullptr);
    }
  }
  // The same context and settings render normally when the key exists, so the errors above come
  // from the lookups.
  EXPECT_EQ(render("{{ data.vnet_name }}", ctx, opt), "v1");
}

TEST(Errors, WrongKindsAreTypeErrorsWithTheLine) {
  const Json ctx = {{"data", {{"n", 5}, {"s", "x"}}}};
  // No template name is set here, so the position in the message is the line alone.
  const Case cases[] = {
      {"{% for x in data.n %}{% endfor %}", "'int' object is not iterable (line 1)"},
      {"\n{{ data.s + 1 }}", "unsupported operand type(s) for +: 'str' and 'int' (line 2)"},
      {"{{ data.s < 1 }}", "'<' not supported between instances of 'str' and 'int'"},
      {"{{ data.n|length }}", "object of type 'int' has no len()"},
      // `d.items` is the method in the standard engine, never the key
      {"{{ data.items }}", "'items' is a method of dict objects"},
  };
  for (const auto& c : cases) {
    try {
      render(c.text, ctx);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // Dividing by zero and unpacking one element into two names are faults of value, not of kind, so
  // they raise ValueError. A context that is no object is refused even for a text without tags.
  EXPECT_THROW(render("{{ 1 // 0 }}", ctx), ValueError);
  EXPECT_THROW(render("{% set a, b = [1] %}", ctx), ValueError);
  EXPECT_THROW(render("x", Json::array()), TypeError);
}

TEST(Errors, SyntaxErrorsCarryNameAndLine) {
  RenderOptions opt;
  opt.name = "main.tf";
  const struct {
    const char* text;
    int line;
    const char* message;
  } cases[] = {
      {"a\n{% if x %}\nb", 3, "unexpected end of template; expected 'elif', 'else' or 'endif'"},
      {"{% for x in xs %}{% endif %}", 1, "unexpected tag 'endif'; expected 'else' or 'endfor'"},
      {"\n\n{% endfor %}", 3, "unknown tag 'endfor'"},
      {"{% include 'x' %}", 1, "unknown tag 'include'"},
      {"{{ x", 1, "unexpected end of template; expected '}}'"},
      {"a\n{{ x + }}", 2, "expected an expression, got end of print statement"},
      {"{{ x|nosuch }}", 1, "no filter named 'nosuch'"},
      {"{{ x is even }}", 1, "no test named 'even'"},
      {"{{ x|join(1, 2) }}", 1, "too many arguments for filter 'join'"},
      {"{{ x.upper() }}", 1,
       "only the dict methods items(), keys(), values() and get() can be called"},
      {"{# open", 1, "missing end of comment tag"},
      {"{{ 'open }}", 1, "unterminated string"},
      {"{{ x) }}", 1, "unexpected ')'"},
      {"{% for x xs %}{% endfor %}", 1, "expected 'in', got 'xs'"},
  };
  for (const auto& c : cases) {
    try {
      // Constructing is enough to raise the error; no context is supplied, so templates can be
      // checked before their data is available.
      Template t(c.text, opt);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const TemplateSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_EQ(e.name(), "main.tf");
      // what() must be exactly message() followed by the name and line, so code that needs the
      // parts can use the accessors instead of splitting the text.
      EXPECT_EQ(std::string(e.what()), std::string(c.message) + " (template \"main.tf\", line " +
                                           std::to_string(c.line) + ")");
    }
  }
  // A syntax error can also be caught as a ValueError.
  EXPECT_THROW(Template("{% if %}"), ValueError);
}

TEST(Template, CompiledOnceRenderedWithEachContext) {
  // The object is const and rendered repeatedly, so one rendering must leave nothing behind for
  // the next. An empty list gives z- with no trace of the earlier 12.
  const Template t("{{ data.a }}-{% for x in data.xs %}{{ x }}{% endfor %}");
  EXPECT_EQ(t.render({{"data", {{"a", 1}, {"xs", {1, 2}}}}}), "1-12");
  EXPECT_EQ(t.render({{"data", {{"a", "z"}, {"xs", Json::array()}}}}), "z-");
  // The missing data key matters only at rendering, after the same template has compiled and
  // worked.
  EXPECT_THROW(t.render(Json::object()), UndefinedError);
}

// Gives each test its own folder of templates, built in SetUp and deleted in TearDown. The folder
// holds one valid template in a subfolder and one that does not compile, so tests can tell a file
// that is missing from one that is broken.
class LoadTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so the tests of this fixture do not share a
    // folder within a run.
    dir_ = std::filesystem::temp_directory_path() /
           ("tmpl_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Both levels must exist before write is called, because opening an output file does not
    // create its parent folders.
    std::filesystem::create_directories(dir_ / "vnet_template" / "module");
    // CR LF line ends are written on purpose; the rendered text is expected with plain LF.
    write("vnet_template/module/main.tf",
          "name = \"{{ data.name }}\"\r\n{% if data.on %}\r\n  on\r\n{% endif %}\r\n");
    // An if without a condition cannot compile, so reaching this file gives a syntax error and not
    // a not-found error.
    write("vnet_template/bad.tf", "{% if %}");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // rel is taken relative to dir_. The stream is a temporary, so the file is flushed and closed
  // when the statement ends and can be read at once.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadTemplate, ReadsByNameFromTheFolder) {
  // Parent steps in the folder argument are accepted; the next test shows that they are refused in
  // the template name.
  const std::string folder = (dir_ / "vnet_template").string() + "/../vnet_template";
  const Template t = loadTemplate(folder, "module/main.tf");
  // The template keeps the name it was asked for, without the folder, and error messages repeat
  // that name.
  EXPECT_EQ(t.name(), "module/main.tf");
  // The newline at the end belongs to the body line inside the if; the one after endif does not
  // reach the output.
  EXPECT_EQ(t.render({{"data", {{"name", "n"}, {"on", true}}}}), "name = \"n\"\n  on\n");
  try {
    t.render({{"data", {{"name", "n"}}}});
    ADD_FAILURE();
  } catch (const UndefinedError& e) {
    EXPECT_NE(std::string(e.what()).find("(template \"module/main.tf\", line 2)"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(LoadTemplate, MissingOrEscapingNamesAreNotFound) {
  const std::string folder = (dir_ / "vnet_template").string();
  // The names cover an absent file, a folder, a path that steps out and back in, and an empty
  // name. The third points at a file that exists, so it must be refused for its form and not for
  // being absent.
  for (const std::string name : {"nosuch.tf", "module", "../vnet_template/bad.tf", ""}) {
    try {
      loadTemplate(folder, name);
      ADD_FAILURE() << name;
    } catch (const TemplateNotFound& e) {
      EXPECT_EQ(e.name(), name);
      // The message is the requested name alone, without the folder or an explanation.
      EXPECT_EQ(std::string(e.what()), name);
    }
  }
  // A file that exists but does not compile must surface as a syntax error under its name, not be
  // reported as not found.
  try {
    loadTemplate(folder, "bad.tf");
    ADD_FAILURE();
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.name(), "bad.tf");
  }
}

}  // namespace
}  // namespace platform::tmpl::template_test
