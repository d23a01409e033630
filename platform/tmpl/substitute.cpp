/*
 * Fills $name and ${name} placeholders in a text from a JSON mapping, and reads text files with
 * their line ends turned into "\n". substitute copies the stretches between dollar signs and
 * decides at each dollar which accepted form follows; when none does, position scans the text up
 * to that dollar to name its line and column. readText reports a failed open or read as
 * std::system_error carrying the path.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/tmpl/tmpl.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::tmpl {
namespace {

bool isIdStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdChar(char c) { return isIdStart(c) || (c >= '0' && c <= '9'); }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Position of the character at `at` as "line L, col C", both from 1. Lines break where the
// platform's splitlines breaks them; columns count characters, not bytes.
std::string position(std::string_view text, size_t at) {
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t next = 0;
    // "\r\n" must count as one break, so it is tried before the lone '\r'. The look-ahead stops
    // short of `at`.
    if (c == '\r' && i + 1 < at && text[i + 1] == '\n') {
      next = i + 2;
    } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      next = i + 1;
    } else if (c == 0xC2 && i + 1 < at && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      next = i + 2;
    } else if (c == 0xE2 && i + 2 < at && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      next = i + 3;
    }
    if (next) {
      ++line;
      lineStart = next;
      // The loop's own ++i then lands on the first byte after the break.
      i = next - 1;
    }
  }
  int col = 0;
  // Runs up to and including `at`, so the first column is 1. In "é$" the dollar is byte 2 but
  // column 2, as the second byte of é is not counted.
  for (size_t i = lineStart; i <= at && i < text.size(); ++i) {
    if (!isContinuation(text[i])) ++col;
  }
  return "line " + std::to_string(line) + ", col " + std::to_string(col);
}

}  // namespace

std::string substitute(std::string_view text, const Json& mapping) {
  if (!mapping.is_object()) throw TypeError("substitution mapping must be a dict");
  auto lookup = [&](std::string_view name) {
    const auto it = mapping.find(std::string(name));
    if (it == mapping.end()) throw KeyError(std::string(name));
    return str(*it);
  };
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    const size_t p = dollar + 1;
    // Both dollars are consumed, so "$$name" gives "$name" without a lookup.
    if (p < n && text[p] == '$') {
      out += '$';
      i = p + 1;
      continue;
    }
    if (p < n && isIdStart(text[p])) {
      size_t e = p + 1;
      while (e < n && isIdChar(text[e])) ++e;
      out += lookup(text.substr(p, e - p));
      i = e;
      continue;
    }
    // A name that is not closed by '}' at once, as in "${a-b}", falls through to the error below.
    if (p + 1 < n && text[p] == '{' && isIdStart(text[p + 1])) {
      size_t e = p + 2;
      while (e < n && isIdChar(text[e])) ++e;
      if (e < n && text[e] == '}') {
        out += lookup(text.substr(p + 1, e - p - 1));
        i = e + 1;
        continue;
      }
    }
    throw ValueError("Invalid placeholder in string: " + position(text, dollar));
  }
  return out;
}

std::string readText(const std::string& path) {
  std::error_code ec;
  // Tested first because on POSIX systems a directory can be opened for reading and fail only at
  // the first read.
  if (std::filesystem::is_directory(path, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text += bytes[i];
    }
  }
  return text;
}

}  // namespace platform::tmpl
