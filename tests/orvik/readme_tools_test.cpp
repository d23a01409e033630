// The README's table of the tools and each tool's own section against the tools themselves: the
// table names every tool the build makes and no other, each section documents exactly the options
// its tool's --help prints, and the exit statuses of each row are those its --help names; the
// table of exit statuses says what the tools' --help says; the permission tables are the code's
// own (which the process tests hold complete: a tool run by them refuses a request outside it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/permissions.h"
#include "tests/support/paths.h"
#include "tests/support/readme_table.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::readme_tools_test {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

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

// The README's permission tables, row by row, are the code's tables: what each tool's
// credentials need of AWS and its service principal of Azure.
TEST(ReadmeTools, ThePermissionTablesAreTheCodesTables) {
  const auto lines = readmeLines();
  using Grants = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
  Grants readmeAws, codeAws;
  for (const auto& row : table(lines, "| tool | credentials | AWS actions |")) {
    ASSERT_EQ(row.size(), 3u);
    const auto tool = quoted(row[0]);
    ASSERT_EQ(tool.size(), 1u) << row[0];
    readmeAws[tool[0]][row[1]] = quoted(row[2]);
  }
  std::map<std::string, std::vector<std::string>> readmeAzure, codeAzure;
  for (const auto& row : table(lines, "| tool | Azure operations |")) {
    ASSERT_EQ(row.size(), 2u);
    const auto tool = quoted(row[0]);
    ASSERT_EQ(tool.size(), 1u) << row[0];
    readmeAzure[tool[0]] = quoted(row[1]);
  }
  std::string expected;  // the tables as the README should have them, shown on a difference
  for (const auto& tool : permissions::table()) {
    for (const auto& grant : tool.aws) {
      codeAws[tool.tool][permissions::roleName(grant.role)] = grant.actions;
      std::string cell;
      for (const auto& a : grant.actions) cell += (cell.empty() ? "`" : ", `") + a + "`";
      expected +=
          "| `" + tool.tool + "` | " + permissions::roleName(grant.role) + " | " + cell + " |\n";
    }
    if (!tool.azure.empty()) codeAzure[tool.tool] = tool.azure;
  }
  for (const auto& tool : permissions::table()) {
    if (tool.azure.empty()) continue;
    std::string cell;
    for (const auto& a : tool.azure) cell += (cell.empty() ? "`" : ", `") + a + "`";
    expected += "| `" + tool.tool + "` | " + cell + " |\n";
  }
  EXPECT_EQ(readmeAws, codeAws) << expected;
  EXPECT_EQ(readmeAzure, codeAzure) << expected;
  // Every tool of the tools table has its permissions listed.
  for (const auto& [tool, row] : toolTable(lines)) {
    EXPECT_TRUE(codeAws.contains(tool) || codeAzure.contains(tool)) << tool;
  }
}

}  // namespace
}  // namespace orvik::readme_tools_test
