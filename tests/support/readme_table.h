// The README's one table of the tools (`| tool | cloud | what it does | takes | writes | exit
// statuses |`), read for the tests that hold it to the tools: their --help and what they do.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/paths.h"

namespace testsupport::readme {

inline const char* const kTableHeader =
    "| tool | cloud | what it does | takes | writes | exit statuses |";

inline std::vector<std::string> lines() {
  std::ifstream in(std::string(ORVIK_SOURCE_ROOT) + "/README.md");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct ToolRow {
  std::string cloud;
  std::string statuses;
};

// The rows of the one tool table, by tool name. A row whose tool cell is not one name in
// backticks, or that names a tool twice, fails the test.
inline std::map<std::string, ToolRow> toolTable(const std::vector<std::string>& text) {
  std::map<std::string, ToolRow> rows;
  size_t at = 0;
  while (at < text.size() && text[at] != kTableHeader) ++at;
  if (at == text.size()) {
    ADD_FAILURE() << "README has no line " << kTableHeader;
    return rows;
  }
  for (at += 2; at < text.size() && text[at].starts_with("|"); ++at) {
    std::vector<std::string> cells;
    std::stringstream split(text[at].substr(1));
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
    std::smatch tool;
    static const std::regex toolCell(R"( `(orvik\.[a-z_.]+)` )");
    if (cells.size() != 6 || !std::regex_match(cells[0], tool, toolCell)) {
      ADD_FAILURE() << "not a row of six cells with a tool name in backticks: " << text[at];
      continue;
    }
    const std::string cloud = cells[1].substr(1, cells[1].size() - 2);
    const std::string statuses = cells[5].substr(1, cells[5].size() - 2);
    if (!rows.emplace(tool[1], ToolRow{cloud, statuses}).second) {
      ADD_FAILURE() << tool[1] << " has two rows";
    }
  }
  return rows;
}

// The rows of the table under the line `header` (a header row of `| a | b | ... |`), each as its
// cells with the blanks around them cut; none (and a test failure) when no line is `header`.
inline std::vector<std::vector<std::string>> table(const std::vector<std::string>& text,
                                                   const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size() && text[at] != header) ++at;
  if (at == text.size()) {
    ADD_FAILURE() << "README has no line " << header;
    return rows;
  }
  for (at += 2; at < text.size() && text[at].starts_with("|"); ++at) {
    std::vector<std::string> cells;
    std::stringstream split(text[at].substr(1));
    for (std::string cell; std::getline(split, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      const size_t last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    rows.push_back(cells);
  }
  return rows;
}

// The words in backticks of a cell ("`a`, `b`" -> {a, b}).
inline std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t open = cell.find('`'); open != std::string::npos;) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(cell.substr(open + 1, close - open - 1));
    open = cell.find('`', close + 1);
  }
  return out;
}

// "0, 1, 2, 40" as numbers; empty when the cell is not numbers joined by ", ".
inline std::set<int> statusList(const std::string& cell) {
  static const std::regex list(R"(\d+(, \d+)*)");
  if (!std::regex_match(cell, list)) return {};
  std::set<int> out;
  std::stringstream split(cell);
  for (std::string n; std::getline(split, n, ',');) out.insert(std::stoi(n));
  return out;
}

}  // namespace testsupport::readme
