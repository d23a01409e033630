// The README's table of the tools and each tool's own section against the tools themselves: the
// table names every tool the build makes and no other, each section documents exactly the options
// its tool's --help prints, and the exit statuses of each row are those its --help names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/readme_table.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::readme_tools_test {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

using testsupport::readme::statusList;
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

}  // namespace
}  // namespace orvik::readme_tools_test
