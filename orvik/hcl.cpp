#include "orvik/hcl.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "platform/sys/sys.h"
#include "platform/value/files.h"

namespace orvik {

std::string hclString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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

std::string terraformLabel(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) out += '_';
  for (char c : name) {
    const bool kept = letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += kept ? c : '_';
  }
  return out;
}

namespace {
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
  bool safe = !text.empty();
  for (char c : text) safe = safe && shellSafe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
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
  if (!out) throw std::ios_base::failure("write to the output file failed");
}

}  // namespace orvik

namespace orvik {

bool isTerraformIdentifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

std::size_t switchTrafficValueAt(std::string_view line, std::string_view blanks) {
  constexpr std::string_view name = "switch_traffic";
  std::size_t pos = line.find_first_not_of(blanks);
  if (pos == std::string_view::npos || line.substr(pos, name.size()) != name) {
    return std::string_view::npos;
  }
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
    const std::size_t stop = end == std::string_view::npos ? content.size() : end + 1;
    std::string one(content.substr(pos, stop - pos));
    const std::size_t at = switchTrafficValueAt(one, " \t");
    if (at != std::string::npos) {
      for (std::string_view old : {"true", "false"}) {
        const std::size_t after = at + old.size();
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
  record(switched.size());
  if (write) platform::sys::atomicWrite(path, switched);
}

}  // namespace orvik
