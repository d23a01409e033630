/*
 * Finds files by extension and hands them to real parsers run through a shell: node with the
 * checker script for Terraform, bash for scripts. Each command is one string with its file paths
 * quoted, and its exit status decides the result. The two error functions turn success into an
 * empty string and failure into the parser's text, while hclBlocks reads the output as one line of
 * JSON per file and throws when the lines and files do not match up.
 */
#include "tests/support/syntax_check.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/value/json.h"
#include "tests/support/paths.h"

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

// A missing folder gives an empty list, the same as a folder without matches. Extensions are
// compared exactly, dot included.
std::vector<std::string> filesBelow(const std::string& dir, const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) out.push_back(e.path().string());
  }
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes them, adds \' and reopens them: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a command: its combined output, and its exit status (-1 where it did not exit).
std::string run(const std::string& cmd, int& status) {
  std::string out;
  status = -1;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "cannot run: " + cmd;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Output is read to its end first, since a child blocked on a full pipe would never exit and
  // pclose waits for it.
  const int raw = pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Runs a command and returns its combined output, or a line naming the failure status.
std::string runChecker(const std::string& cmd) {
  int status = 0;
  std::string out = run(cmd, status);
  // Output of a successful run, such as warnings, is dropped so that "" means success.
  if (status == 0) return "";
  if (out.empty()) out = "checker failed with status " + std::to_string(status) + ": " + cmd;
  return out;
}

}  // namespace

std::vector<std::string> terraformFilesBelow(const std::string& dir) {
  return filesBelow(dir, {".tf", ".tfvars"});
}

std::vector<std::string> shellFilesBelow(const std::string& dir) { return filesBelow(dir, {".sh"}); }

std::string hclErrors(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  std::string cmd = "node " + quote(std::string(ORVIK_SOURCE_ROOT) + "/tests/hcl/check.js");
  for (const auto& f : files) cmd += " " + quote(f);
  return runChecker(cmd);
}

std::vector<std::optional<std::vector<std::string>>> hclBlocks(
    const std::vector<std::string>& files, const std::vector<std::string>& types) {
  std::string cmd = "node " + quote(std::string(ORVIK_SOURCE_ROOT) + "/tests/hcl/check.js") +
                    " --blocks ";
  // Types are joined by commas without quoting, so they must be plain words: {a, b} becomes a,b.
  for (std::size_t i = 0; i < types.size(); ++i) cmd += (i ? "," : "") + types[i];
  for (const auto& f : files) cmd += " " + quote(f);
  int status = 0;
  const std::string lines = run(cmd, status);
  std::vector<std::optional<std::vector<std::string>>> out;
  for (std::size_t at = 0; status == 0 && at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    // On a last line without a newline, end is npos and substr cuts the oversized length to what
    // remains.
    const platform::Json blocks = platform::Json::parse(lines.substr(at, end - at));
    // A JSON null leaves the entry without a value, which differs from an empty list: a file that
    // parses but has no such block.
    out.emplace_back();
    if (!blocks.is_null()) out.back() = blocks.get<std::vector<std::string>>();
    at = end == std::string::npos ? lines.size() : end + 1;
  }
  if (out.size() != files.size()) throw std::runtime_error("the parser said: " + lines);
  return out;
}

std::string bashErrors(const std::vector<std::string>& files) {
  std::string all;
  // One bash per file, because bash takes further paths as arguments of the first script.
  for (const auto& f : files) all += runChecker("bash -n " + quote(f));
  return all;
}

}  // namespace orvik::test
