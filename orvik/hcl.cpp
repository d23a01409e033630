#include "orvik/hcl.h"

#include <cstdio>
#include <ostream>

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
