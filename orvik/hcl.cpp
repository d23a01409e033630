/*
 * Writes and reads small pieces of Terraform text, quotes words for a shell and flips the
 * switch_traffic setting in a file. hclString and hclStringAt are counterparts: the one escapes a
 * text, the other undoes the escapes while moving the caller's position forward. The variables
 * reader builds on hclStringAt and hclIdentifierAt, going back and forth between members and
 * values for nested objects and throwing a ValueError with the line number at the first thing it
 * cannot take. The switch is flipped line by line on the raw text, without that reader, so the
 * rest of the file stays as it was.
 */
#include "orvik/hcl.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"

namespace orvik {

std::string hclString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubling the character keeps Terraform from starting a template. The brace itself is written
    // by the next turn, so a${b becomes a$${b, while a $ or % with no brace after it stays single.
    const bool introducer = (c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{';
    if (introducer) {
      out += c;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Works byte by byte, so a two-byte character turns into two underscores. Different names can meet
// in one label: "a.b" and "a_b" both give "a_b", and callers that need distinct labels have to see
// to it themselves.
std::string terraformLabel(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(name.size() + 1);
  // Put in front of the first character, not in its place: "10.1-a" gives "_10_1-a", and an empty
  // name gives "_".
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) out += '_';
  for (char c : name) {
    const bool kept = letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += kept ? c : '_';
  }
  return out;
}

namespace {
// A list of what may stay unquoted, so a character nobody thought of leads to quoting.
bool shellSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string shellQuote(std::string_view text) {
  // An empty text has to be quoted as '' or the shell would see no argument at all.
  bool safe = !text.empty();
  for (char c : text) safe = safe && shellSafe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void writeText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Tests the stream right after the write and also throws if it had failed earlier. Data still
  // buffered can fail later, at the flush or close, which is left to the caller.
  if (!out) throw std::ios_base::failure("write to the output file failed");
}

}  // namespace orvik

namespace orvik {

// Takes ASCII only, and accepts whatever terraformLabel returns.
bool isTerraformIdentifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Moves `i` past the identifier; where none begins, `i` stays and the result is empty. Bytes from
// 0x80 up are taken as letters, so this admits more than isTerraformIdentifier. The result is a
// view into `text` and must not outlive it.
std::string_view hclIdentifierAt(std::string_view text, std::size_t& i) {
  auto part = [&](std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    return std::isalnum(c) || c >= 0x80 || c == '_' || c == '-';
  };
  const std::size_t from = i;
  if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-')
    return {};
  while (i < text.size() && part(i)) ++i;
  return text.substr(from, i - from);
}

// Expects `i` just after the opening quote and leaves it just after the closing one. On failure
// `i` stays at the character that was refused.
std::optional<std::string> hclStringAt(std::string_view text, std::size_t& i) {
  std::string out;
  // Reading past the end gives '\0', which spares the look-ahead tests below a bounds check of
  // their own.
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\n') return std::nullopt;
    // An unescaped introducer starts a template, whose value cannot be known from the text alone.
    if ((c == '$' || c == '%') && at(i + 1) == '{') return std::nullopt;
    if ((c == '$' || c == '%') && at(i + 1) == c && at(i + 2) == '{') {
      out += c;
      out += '{';
      i += 3;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const char e = at(i + 1);
    const std::size_t simple = std::string_view("nrt\"\\").find(e);
    if (e != '\0' && simple != std::string_view::npos) {
      // The two strings run in parallel: 't' is found at index 2, where the second one holds the
      // tab.
      out += "\n\r\t\"\\"[simple];
      i += 2;
      continue;
    }
    const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > text.size()) return std::nullopt;
    std::uint32_t code = 0;
    for (std::size_t k = i + 2; k < i + 2 + digits; ++k) {
      const char d = text[k];
      if (!std::isxdigit(static_cast<unsigned char>(d))) return std::nullopt;
      code = code * 16 + static_cast<std::uint32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    // Has to come before the append, as U8_APPEND_UNSAFE does not check its code point; surrogates
    // and values above 0x10FFFF have no UTF-8 form.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    char utf8[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(utf8, length, code);
    out.append(utf8, static_cast<std::size_t>(length));
    i += 2 + digits;
  }
  return std::nullopt;
}

namespace {

// Reads the values of a variables file; see hclValues.
class ValuesReader {
 public:
  // Keeps only a view, so the text must live as long as the reader.
  explicit ValuesReader(std::string_view text) : t_(text) {}
  platform::Json file() {
    platform::Json out = platform::Json::object();
    // The file is read as an object without braces: '\0' as the closer means that the end of the
    // text ends it, and that commas and ":" are not accepted.
    members(out, 0, '\0');
    return out;
  }

 private:
  // Bounds the recursion between value() and members(), so deep nesting ends in an error and not
  // in an exhausted stack.
  static constexpr int kDepth = 32;
  [[noreturn]] void fail(const std::string& what) const {
    throw platform::ValueError("line " + std::to_string(line_) + ": " + what);
  }
  // Past blanks and comments, and line ends too where `lines`.
  void gap(bool lines) {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // The line end is left in place because it ends an entry; the next gap(true) then takes
        // and counts it.
        if (!lines) return;
        ++line_;
        ++i_;
      } else if (c == '#' || t_.substr(i_, 2) == "//") {
        // Stops at the line end without taking it, so it is still counted; min turns npos into the
        // end of the text.
        i_ = std::min(t_.find('\n', i_), t_.size());
      } else if (t_.substr(i_, 2) == "/*") {
        const std::size_t end = t_.find("*/", i_ + 2);
        if (end == std::string_view::npos) fail("a comment is not closed");
        line_ += static_cast<int>(std::count(t_.begin() + static_cast<std::ptrdiff_t>(i_),
                                             t_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        i_ = end + 2;
      } else {
        return;
      }
    }
  }
  // The members of an object through its closing brace, or of the file (`close` '\0').
  void members(platform::Json& out, int depth, char close) {
    while (true) {
      gap(true);
      if (i_ >= t_.size()) {
        if (close) fail("an object is not closed");
        return;
      }
      if (close && t_[i_] == close) {
        ++i_;
        return;
      }
      if (close && t_[i_] == ',') {
        ++i_;
        continue;
      }
      const std::string key = name();
      gap(false);
      if (i_ >= t_.size() || !(t_[i_] == '=' || (close && t_[i_] == ':')))
        fail("no \"=\" after a name");
      ++i_;
      gap(false);
      // A name given twice keeps its last value.
      out[key] = value(depth);
      gap(false);
      // What follows a value must be a line end or, within an object, a comma or the closing
      // brace, so "a = 1 b = 2" is refused.
      if (i_ < t_.size() && t_[i_] != '\n' && !(close && (t_[i_] == ',' || t_[i_] == close)))
        fail("more than one value on a line");
    }
  }
  std::string name() {
    // Relies on members() having checked that a character is left.
    if (t_[i_] == '"') {
      ++i_;
      std::optional<std::string> text = hclStringAt(t_, i_);
      if (!text) fail("a quoted name Terraform refuses");
      return *text;
    }
    const std::string_view word = hclIdentifierAt(t_, i_);
    if (word.empty()) fail("no name where a name begins");
    return std::string(word);
  }
  platform::Json value(int depth) {
    if (i_ >= t_.size()) fail("no value after \"=\"");
    if (t_[i_] == '{') {
      if (depth >= kDepth) fail("objects nested deeper than " + std::to_string(kDepth));
      ++i_;
      platform::Json object = platform::Json::object();
      members(object, depth + 1, '}');
      return object;
    }
    if (t_[i_] == '"') {
      ++i_;
      std::optional<std::string> text = hclStringAt(t_, i_);
      if (!text) fail("a string Terraform refuses, or a template");
      return *text;
    }
    const std::size_t from = i_;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.' ||
                              t_[i_] == '_' || t_[i_] == '-' || t_[i_] == '+'))
      ++i_;
    const std::string_view word = t_.substr(from, i_ - from);
    if (word == "true") return true;
    if (word == "false") return false;
    if (word == "null") return platform::Json();
    const bool number = !word.empty() &&
                        (std::isdigit(static_cast<unsigned char>(word[0])) ||
                         (word.size() > 1 && word[0] == '-' &&
                          std::isdigit(static_cast<unsigned char>(word[1])))) &&
                        std::all_of(word.begin(), word.end(), [](char c) {
                          return std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                                 c == '-' || c == '+' || c == 'e' || c == 'E';
                        });
    if (!number) fail("a value that is no object, string, number, true, false or null");
    // Numbers stay text as written, so 1.50 is not rounded or reformatted; callers cannot tell 5
    // from "5".
    return std::string(word);
  }

  std::string_view t_;
  std::size_t i_ = 0;
  int line_ = 1;
};

}  // namespace

platform::Json hclValues(std::string_view text) { return ValuesReader(text).file(); }

// Gives npos when the line does not assign switch_traffic, and the line's size when nothing
// follows the "=". For "  switch_traffic = true" the result is 19.
std::size_t switchTrafficValueAt(std::string_view line, std::string_view blanks) {
  constexpr std::string_view name = "switch_traffic";
  std::size_t pos = line.find_first_not_of(blanks);
  if (pos == std::string_view::npos || line.substr(pos, name.size()) != name) {
    return std::string_view::npos;
  }
  // The next character that is no blank must be "=", which rules out longer names such as
  // switch_traffic_old.
  pos = line.find_first_not_of(blanks, pos + name.size());
  if (pos == std::string_view::npos || line[pos] != '=') return std::string_view::npos;
  pos = line.find_first_not_of(blanks, pos + 1);
  return pos == std::string_view::npos ? line.size() : pos;
}

std::string withSwitchTraffic(std::string_view content, bool value) {
  const std::string_view want = value ? "true" : "false";
  std::string result;
  result.reserve(content.size() + 8);
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t end = content.find('\n', pos);
    // The line end belongs to the piece, so it is copied unchanged, and a last line without one
    // stays without.
    const std::size_t stop = end == std::string_view::npos ? content.size() : end + 1;
    std::string one(content.substr(pos, stop - pos));
    const std::size_t at = switchTrafficValueAt(one, " \t");
    if (at != std::string::npos) {
      for (std::string_view old : {"true", "false"}) {
        const std::size_t after = at + old.size();
        // Looks at the character after the match so that a longer word such as "true_x" is left
        // alone.
        const bool word =
            after < one.size() &&
            (std::isalnum(static_cast<unsigned char>(one[after])) || one[after] == '_');
        if (one.compare(at, old.size(), old) == 0 && !word) {
          one = one.substr(0, at) + std::string(want) + one.substr(after);
          break;
        }
      }
    }
    result += one;
    pos = stop;
  }
  return result;
}

void switchOnRecordedFirst(const std::string& path,
                           const std::function<void(std::uintmax_t size)>& record, bool write) {
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  const std::string switched = withSwitchTraffic(*content, true);
  // Recorded before the write: if `record` throws, the file is untouched. It gets the size of the
  // new content, also when `write` is false.
  record(switched.size());
  if (write) platform::sys::atomicWrite(path, switched);
}

}  // namespace orvik
