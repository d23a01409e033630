// The edit by hand that a revert's ERROR advises where it cannot find in a network's .tf what
// its switch put there, done as an operator would follow it: "set switch_traffic = false in it
// [and delete the blocks the switch appended to it (resource "<type>" "<name>", ...) [and the
// blocks a switch appended to it that no record names (...)], each through its closing "}" line
// and the empty line after it], then revert again".
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

// `tf` edited as the first such advice in `log` says; a test failure when there is none. A block
// the file ends inside goes to the file's end.
inline std::string followTfAdvice(std::string tf, const std::string& log) {
  const std::string set = "set switch_traffic = false in it";
  const std::size_t at = log.find(set);
  EXPECT_NE(at, std::string::npos) << log;
  if (at == std::string::npos) return tf;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const std::string close = ", each through its closing \"}\" line and the empty line after it";
  std::vector<std::string> headers;
  if (line.compare(set.size(), 12, " and delete ") == 0 && line.find(close) != std::string::npos) {
    // Each list in parentheses (a name's own are escaped): the switch's blocks, and those of a
    // switch no record names.
    const std::string lists = line.substr(set.size(), line.find(close) - set.size());
    for (std::size_t open = lists.find('('); open != std::string::npos;
         open = lists.find('(', open + 1)) {
      std::string list = lists.substr(open + 1, lists.find(')', open) - open - 1);
      for (std::size_t next; !list.empty();
           list = next == std::string::npos ? "" : list.substr(next + 2)) {
        next = list.find(", resource ");
        headers.push_back(list.substr(0, next));
      }
    }
  }
  for (const std::string& header : headers) {
    // The header's words as Terraform reads them: any blanks between them (or line ends, where
    // a comment ends its line), a quoted label's own text as named.
    std::string words;
    bool quoted = false;
    for (char c : header) {
      if (c == '"') quoted = !quoted;
      if (c == ' ' && !quoted)
        words += "[ \\t\\n]+";
      else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
        words += std::string("\\") + c;
      else
        words += c;
    }
    std::smatch found;
    std::size_t start = std::string::npos;
    if (std::regex_search(tf, found, std::regex("\n" + words + "[ \\t]*\\{\n")))
      start = found.position(0);
    if (start == std::string::npos && tf.ends_with(header)) start = tf.size() - header.size() - 1;
    if (start == std::string::npos &&
        std::regex_search(tf, found, std::regex("\n" + words + "[ \\t]*\\{")))
      start = found.position(0);
    EXPECT_NE(start, std::string::npos) << header << "\n" << tf;
    if (start == std::string::npos) continue;
    std::size_t end = tf.find("\n}\n", start + 1);
    end = end == std::string::npos ? tf.size() : end + 3;
    if (end < tf.size() && tf[end] == '\n') ++end;
    tf.erase(start + 1, end - (start + 1));
  }
  return std::regex_replace(tf, std::regex("(\\n[ \\t]*switch_traffic[ \\t]*=[ \\t]*)[^ \\t\\n]+"),
                            "$1false");
}

// `text` as an editor on another system saves it: each line feed written CR LF.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

}  // namespace orvik::test
