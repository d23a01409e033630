// The README's table of the tools and each tool's own section against the tools themselves: the
// table names every tool the build makes and no other, each section documents exactly the options
// its tool's --help prints, and the exit statuses of each row are those its --help names; the
// table of exit statuses says what the tools' --help says; the permission tables are the code's
// own (which the process tests hold complete: a tool run by them refuses a request outside it);
// Troubleshooting indexes every ERROR the sources can log by its fixed words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/permissions.h"
#include "platform/value/json.h"
#include "tests/support/paths.h"
#include "tests/support/readme_table.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::readme_tools_test {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;
using platform::Json;

using testsupport::readme::quoted;
using testsupport::readme::statusList;
using testsupport::readme::table;
using testsupport::readme::toolTable;

std::vector<std::string> readmeLines() { return testsupport::readme::lines(); }

// The section "### `<tool>`..." up to the next heading of its level or above.
std::string section(const std::vector<std::string>& lines, const std::string& tool) {
  std::string text;
  int found = 0;
  bool inside = false;
  for (const auto& line : lines) {
    if (line.starts_with("## ") || line.starts_with("### ")) {
      inside = line.starts_with("### `" + tool + "`");
      found += inside ? 1 : 0;
      continue;
    }
    if (inside) text += line + "\n";
  }
  EXPECT_EQ(found, 1) << "README sections headed ### `" << tool << "`";
  return text;
}

// The options a text names: --long ones anywhere, -x ones standing alone (in backticks, in a
// synopsis's brackets or before a comma). --help is left out: every tool has it.
Names optionsNamed(const std::string& text) {
  static const std::regex option(R"((?:^|[^\w-])(--[a-z][a-z0-9_]*|-[a-z])(?=[\s`\],|).;:]|$))");
  Names out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    if (name != "--help" && name != "-h") out.insert(name);
  }
  return out;
}

struct Help {
  Names options;
  std::set<int> statuses;
  std::string exit;  // the closing "Exit status: ..." sentence
};

// The options a tool's --help lists (the lines under "options:") and the statuses its closing
// "Exit status:" sentence names ("<n> when ...").
Help help(const std::string& tool) {
  testsupport::TempDir dir;
  const test::ToolResult r = test::runTool(dir, tool, "--help");
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  Help out;
  std::stringstream lines(r.out);
  bool inOptions = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "options:") {
      inOptions = true;
    } else if (line.empty()) {
      inOptions = false;
    } else if (inOptions && line.starts_with("  -")) {
      // "  -f, --force     force ..." or "  --yaml_file YAML_FILE": the names come before the
      // gap that opens the description.
      const auto names = optionsNamed(line.substr(2, line.find("  ", 2) - 2));
      out.options.insert(names.begin(), names.end());
    }
  }
  const auto exit = r.out.find("Exit status:");
  EXPECT_NE(exit, std::string::npos) << tool << ": " << r.out;
  if (exit == std::string::npos) return out;
  const std::string sentence = r.out.substr(exit);
  out.exit = sentence;
  static const std::regex status(R"((?:^|[ ,])(\d+) when )");
  for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), status);
       it != std::sregex_iterator(); ++it) {
    out.statuses.insert(std::stoi((*it)[1]));
  }
  return out;
}

TEST(ReadmeTools, TheTableListsEveryToolTheBuildMakesAndNoOther) {
  const auto rows = toolTable(readmeLines());
  Names built;
  for (const auto& main : fs::directory_iterator(std::string(ORVIK_SOURCE_ROOT) + "/tools")) {
    if (main.path().extension() == ".cpp") built.insert(main.path().stem().string());
  }
  Names listed;
  for (const auto& [tool, row] : rows) {
    listed.insert(tool);
    EXPECT_TRUE(row.cloud == "AWS" || row.cloud == "Azure") << tool << ": cloud " << row.cloud;
    EXPECT_TRUE(fs::is_regular_file(test::toolsDir() + "/" + tool)) << tool << " is not built";
  }
  EXPECT_EQ(listed, built);
}

TEST(ReadmeTools, EachSectionDocumentsTheOptionsAndStatusesTheToolsHelpPrints) {
  const auto lines = readmeLines();
  const auto rows = toolTable(lines);
  ASSERT_FALSE(rows.empty());
  for (const auto& [tool, row] : rows) {
    SCOPED_TRACE(tool);
    const Help printed = help(tool);
    EXPECT_EQ(optionsNamed(section(lines, tool)), printed.options);
    const std::set<int> documented = statusList(row.statuses);
    EXPECT_FALSE(documented.empty()) << "exit statuses cell: " << row.statuses;
    EXPECT_EQ(documented, printed.statuses);
  }
}

// The table of exit statuses (`| status | meaning | the tools' particular cases |`): its statuses
// are those the tools' --help names, the meaning of 0, 40 and 2 is what --help says of them, and
// the early stop (1) names each tool's own cases.
TEST(ReadmeTools, TheExitStatusTableSaysWhatHelpSays) {
  const auto lines = readmeLines();
  const auto tools = toolTable(lines);
  const auto rows = table(lines, "| status | meaning | the tools' particular cases |");
  std::map<int, std::vector<std::string>> byStatus;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u) << "a row of the exit status table has not three cells";
    byStatus[std::stoi(row[0])] = row;
  }
  std::set<int> helped;
  const Help survey = help("orvik.survey_run");
  for (const auto& [tool, row] : tools) {
    const Help printed = help(tool);
    helped.insert(printed.statuses.begin(), printed.statuses.end());
    EXPECT_NE(byStatus[1][2].find("`" + tool + "`"), std::string::npos)
        << tool << " is not named among the cases of status 1";
  }
  std::set<int> documented;
  for (const auto& [status, row] : byStatus) documented.insert(status);
  EXPECT_EQ(documented, helped);
  // --help words the run as "it" once it has been named: "40 when it logged an ERROR".
  for (int status : {0, 40, 2}) {
    const std::string meaning = byStatus[status][1];
    const std::string when = std::to_string(status) + " when ";
    const bool said = survey.exit.find(when + meaning) != std::string::npos ||
                      (meaning.starts_with("the run ") &&
                       survey.exit.find(when + "it " + meaning.substr(8)) != std::string::npos);
    EXPECT_TRUE(said) << "status " << status << ": " << meaning << "\n" << survey.exit;
  }
}

// The README's cell of resources: "`arn`, `arn`: which".
std::string resourcesCell(const permissions::AwsGrant& grant) {
  std::string cell;
  for (const auto& r : grant.resources) cell += (cell.empty() ? "`" : ", `") + r + "`";
  return cell + ": " + grant.which;
}

std::string listCell(const std::vector<std::string>& items) {
  std::string cell;
  for (const auto& a : items) cell += (cell.empty() ? "`" : ", `") + a + "`";
  return cell;
}

// The README's permission tables, row by row, are the code's tables: what each tool's
// credentials need of AWS and on which resources, what its service principal needs of Azure and
// where, and what its controller user calls.
TEST(ReadmeTools, ThePermissionTablesAreTheCodesTables) {
  const auto lines = readmeLines();
  using Rows = std::vector<std::vector<std::string>>;
  Rows readmeAws, codeAws, readmeAzure, codeAzure, readmeController, codeController;
  for (auto row : table(lines, "| tool | credentials | AWS actions | resources |")) {
    ASSERT_EQ(row.size(), 4u);
    readmeAws.push_back(row);
  }
  for (auto row : table(lines, "| tool | Azure operations | applies to |")) {
    ASSERT_EQ(row.size(), 3u);
    readmeAzure.push_back(row);
  }
  for (auto row : table(lines, "| tool | controller actions |")) {
    ASSERT_EQ(row.size(), 2u);
    readmeController.push_back(row);
  }
  std::string expected;  // the tables as the README should have them, shown on a difference
  auto add = [&](Rows& rows, const std::vector<std::string>& row) {
    rows.push_back(row);
    for (const auto& cell : row) expected += "| " + cell + " ";
    expected += "|\n";
  };
  std::set<std::string> listed;
  for (const auto& tool : permissions::table()) {
    for (const auto& grant : tool.aws) {
      add(codeAws, {"`" + tool.tool + "`", permissions::roleName(grant.role),
                    listCell(grant.actions), resourcesCell(grant)});
    }
    if (!tool.aws.empty()) listed.insert(tool.tool);
  }
  for (const auto& tool : permissions::table()) {
    for (const auto& grant : tool.azure)
      add(codeAzure, {"`" + tool.tool + "`", listCell(grant.operations), grant.which});
    if (!tool.azure.empty()) listed.insert(tool.tool);
  }
  for (const auto& tool : permissions::table()) {
    if (tool.controller.empty()) continue;
    add(codeController, {"`" + tool.tool + "`", listCell(tool.controller)});
  }
  EXPECT_EQ(readmeAws, codeAws) << expected;
  EXPECT_EQ(readmeAzure, codeAzure) << expected;
  EXPECT_EQ(readmeController, codeController) << expected;
  // Every tool of the tools table has its permissions listed.
  for (const auto& [tool, row] : toolTable(lines)) EXPECT_TRUE(listed.contains(tool)) << tool;
}

// The sample AWS policy holds, statement by statement, what the code's tables grant each role
// (its statements' Sids begin with the role: "AccountRole..."), and the sample Azure role
// definition the operations of every Azure tool.
TEST(ReadmeTools, TheSamplePolicyAndRoleAreTheCodesTables) {
  using permissions::Role;
  const std::string samples = std::string(ORVIK_SOURCE_ROOT) + "/scripts/samples/";
  const auto sidPrefix = [](Role role) {
    std::string out;
    bool upper = true;
    for (char c : permissions::roleName(role)) {
      if (c == ' ' || c == '-') {
        upper = true;
      } else {
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
      }
    }
    return out;
  };
  const std::vector<Role> roles{Role::Caller, Role::Account, Role::Peer, Role::TransitGateway,
                                Role::Bucket};
  using Grant = std::tuple<std::string, std::string, std::string>;  // Sid prefix, action, resource
  std::set<Grant> code, sample;
  std::set<std::string> codeAzure, sampleAzure;
  for (const auto& tool : permissions::table()) {
    for (const auto& grant : tool.aws)
      for (const auto& action : grant.actions)
        for (const auto& resource : grant.resources)
          code.emplace(sidPrefix(grant.role), action, resource);
    for (const auto& operation : permissions::azureOperations(tool)) codeAzure.insert(operation);
  }

  const Json policy = Json::parse(testsupport::readFile(samples + "aws-iam-policy.json"));
  EXPECT_EQ(policy.at("Version"), "2012-10-17");
  std::set<std::string> sids;
  for (const auto& statement : policy.at("Statement")) {
    const std::string sid = statement.at("Sid");
    EXPECT_TRUE(std::all_of(sid.begin(), sid.end(), [](unsigned char c) {
      return std::isalnum(c);
    })) << sid;
    EXPECT_TRUE(sids.insert(sid).second) << "two statements " << sid;
    EXPECT_EQ(statement.at("Effect"), "Allow") << sid;
    const auto role = std::find_if(roles.begin(), roles.end(),
                                   [&](Role r) { return sid.starts_with(sidPrefix(r)); });
    ASSERT_NE(role, roles.end()) << sid << " names no role";
    auto list = [](const Json& value) {
      return value.is_array() ? value.get<std::vector<std::string>>()
                              : std::vector<std::string>{value.get<std::string>()};
    };
    for (const auto& action : list(statement.at("Action")))
      for (const auto& resource : list(statement.at("Resource")))
        sample.emplace(sidPrefix(*role), action, resource);
  }
  std::string missing, extra;
  for (const auto& [sid, action, resource] : code)
    if (!sample.contains({sid, action, resource}))
      missing += sid + " " + action + " " + resource + "\n";
  for (const auto& [sid, action, resource] : sample)
    if (!code.contains({sid, action, resource}))
      extra += sid + " " + action + " " + resource + "\n";
  EXPECT_EQ(missing, "") << "the sample policy lacks these";
  EXPECT_EQ(extra, "") << "the sample policy grants these beyond the tables";

  const Json role = Json::parse(testsupport::readFile(samples + "azure-role.json"));
  for (const auto& operation : role.at("Actions")) sampleAzure.insert(operation);
  EXPECT_EQ(sampleAzure, codeAzure);
  EXPECT_EQ(role.at("NotActions"), Json::array());
  EXPECT_EQ(role.at("IsCustom"), true);
  EXPECT_FALSE(role.at("AssignableScopes").empty());
}

// The string literals of a C++ source, in order, with adjacent literals joined as the compiler
// joins them; comments and character literals are passed over. Each item is a literal's text, or
// ";" where a statement ends.
std::vector<std::string> literalsAndEnds(const std::string& text) {
  std::vector<std::string> out;
  bool joinable = false;  // the last item is a literal nothing but blanks follows yet
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (text.compare(at, 2, "//") == 0) {
      at = text.find('\n', at);
    } else if (text.compare(at, 2, "/*") == 0) {
      at = text.find("*/", at + 2);
      at = at == std::string::npos ? at : at + 2;
    } else if (c == 'R' && text.compare(at + 1, 1, "\"") == 0) {
      const size_t open = text.find('(', at);
      const std::string close =
          open == std::string::npos ? "" : ")" + text.substr(at + 2, open - at - 2) + "\"";
      const size_t end = close.empty() ? std::string::npos : text.find(close, open);
      if (end == std::string::npos) break;
      out.push_back(text.substr(open + 1, end - open - 1));
      joinable = false;
      at = end + close.size();
    } else if (c == '"' || c == '\'') {
      std::string literal;
      for (++at; at < text.size() && text[at] != c; ++at) {
        if (text[at] == '\\') ++at;
        literal += text[at];
      }
      ++at;
      if (c == '\'') continue;
      if (joinable) {
        out.back() += literal;
      } else {
        out.push_back(literal);
      }
      joinable = true;
    } else {
      if (c == ';') out.push_back(";");
      if (!std::isspace(static_cast<unsigned char>(c))) joinable = false;
      ++at;
    }
  }
  return out;
}

// The fixed words of each ERROR message in the sources below orvik/ and tools/: a literal holding
// "**Error** ", from the first word after it, or, where a value comes first (or a single word
// such as "vnet "), the first literal of the statement after it holding two words. Messages made
// wholly of values (an exception's text, a cloud's answer), and those whose mark is chosen apart
// from their words (ERROR or Alert), have none. Each is cut to its letters at both ends: "holds a
// record of" of " holds a record of".
std::map<std::string, std::string> errorFixedWords() {
  static const std::regex twoWords(R"([\w.'-]+ +[\w.'(-])");
  static const std::regex trimmed(R"([A-Za-z0-9][\s\S]*[A-Za-z0-9)])");
  std::map<std::string, std::string> out;  // fixed words -> the file that logs them
  const std::string root = ORVIK_SOURCE_ROOT;
  for (const char* folder : {"/orvik", "/tools"}) {
    for (const auto& file : fs::recursive_directory_iterator(root + folder)) {
      const auto ext = file.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const auto items = literalsAndEnds(testsupport::readFile(file.path().string()));
      for (size_t i = 0; i < items.size(); ++i) {
        const size_t mark = items[i].find("**Error** ");
        if (mark == std::string::npos) continue;
        std::string words = items[i].substr(mark + 10);
        for (size_t j = i + 1;
             !std::regex_search(words, twoWords) && j < items.size() && items[j] != ";"; ++j)
          words = items[j];
        std::smatch cut;
        if (std::regex_search(words, twoWords) && std::regex_search(words, cut, trimmed))
          out.emplace(cut[0], fs::relative(file.path(), root).string());
      }
    }
  }
  return out;
}

// Messages of the sources that are no operator's, left out of the index, each with why.
const std::map<std::string, std::string> kInternalErrors{
    {"the controller's account list is not a list",
     "a reply of a shape the controller never sends, reported as it came: nothing to mend here"},
};

// Blanks collapsed to one space, so that a line break of the README never splits words apart.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Troubleshooting holds, for every ERROR a tool can log, the message's fixed words, so that a
// search for the words an operator sees finds its entry.
TEST(ReadmeTools, TroubleshootingIndexesEveryErrorByItsFixedWords) {
  std::string index;
  bool inside = false;
  for (const auto& line : readmeLines()) {
    if (line.starts_with("## ")) inside = line == "## Troubleshooting";
    if (inside) index += line + "\n";
  }
  ASSERT_FALSE(index.empty()) << "README has no section ## Troubleshooting";
  index = oneLine(index);
  const auto messages = errorFixedWords();
  ASSERT_GT(messages.size(), 50u) << "the sources' ERROR messages were not found";
  std::string missing;
  for (const auto& [words, file] : messages) {
    if (kInternalErrors.contains(words)) continue;
    if (index.find(oneLine(words)) == std::string::npos)
      missing += "  " + words + "   (" + file + ")\n";
  }
  for (const auto& [words, why] : kInternalErrors)
    EXPECT_TRUE(messages.contains(words)) << "no longer logged (" << why << "): " << words;
  EXPECT_EQ(missing, "") << "Troubleshooting names no entry with these fixed words:\n" << missing;
}

}  // namespace
}  // namespace orvik::readme_tools_test
