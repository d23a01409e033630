/*
 * Turns values of the JSON tree into text and JSON text into values. One decoder reads UTF-8 for
 * the writers here: the printed form, the log escapes and the JSON output all step through strings
 * with nextCodePoint and differ only in what they do with each code point. The writers append to
 * one output string passed down the recursion, and the public functions create that string and
 * return it. Floats of both forms go through floatRepr. In the other direction a nesting check
 * runs over the raw text before the parser sees it, and the parser's exceptions are turned into
 * ValueError.
 */
#include "platform/value/text.h"

#include <cctype>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, padded with zeros: value 0xA with 2 digits
// gives "0a". Bits above that width are dropped, so the caller picks a width that holds the value.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

// The caller must keep i < text.size(). Every path moves i forward, so loops over it end. After a
// failure only the lead byte is consumed, and the bytes behind it are tried again on their own: a
// text ending in E2 82 gives -1 twice.
int32_t nextCodePoint(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  // The lead byte's high bits give the length, its low bits the first part of the code point.
  // `min` is the smallest value that needs this length and serves to reject overlong forms below.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > text.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bits can still encode a forbidden value: C0 80 decodes to 0, which is below min
  // 0x80, and ED A0 80 decodes to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return static_cast<int32_t>(cp);
}

namespace {

// Characters the printed form escapes although they are not ASCII: controls, separators
// and format characters, private use and non-characters. A close approximation of the
// platform's Unicode table that covers every character likely to appear in our data.
bool isPrintable(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNonPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x180E, 0x180E},   {0x1680, 0x1680},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}};
  for (const auto& r : kNonPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// What would start a line, move the cursor, colour or reorder the text around it: the C0 and
// C1 controls and DEL, the line and paragraph separators and the bidirectional controls.
bool movesText(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x61C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The printed form's escapes of `text`; with quote '\0' neither quotes nor backslashes are
// escaped. With `onlyMoving`, of the characters the printed form escapes only those that move
// text are, in the same form.
void escapeInto(std::string& out, std::string_view text, char quote, bool onlyMoving = false) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // Advances i past the sequence, so from here on text[start..i) is the source form of this one
    // character; the branches that keep a character copy that range.
    const int32_t cp = nextCodePoint(text, i);
    if (cp < 0) {
      // Not UTF-8: show the raw byte the way an undecodable byte is escaped.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[start]), 2);
    } else if (onlyMoving && !movesText(static_cast<uint32_t>(cp))) {
      // Characters that movesText accepts fall through instead. All of them are below 0x20, 0x7F
      // or in the isPrintable table, so one of the escape branches below takes each.
      out.append(text.substr(start, i - start));
    } else if (quote != '\0' && (cp == quote || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<uint32_t>(cp), 2);
    } else if (cp < 0x7F || isPrintable(static_cast<uint32_t>(cp))) {
      out.append(text.substr(start, i - start));
    } else if (cp <= 0xFF) {
      out += "\\x";
      appendHex(out, static_cast<uint32_t>(cp), 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      appendHex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint32_t>(cp), 8);
    }
  }
}

// A text holding both kinds of quote is put in single quotes, and the single quotes inside it get
// a backslash. A text with only double quotes needs no escapes for them.
void reprString(std::string& out, std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  out += quote;
  escapeInto(out, text, quote);
  out += quote;
}

// Strings inside a container are quoted even when the caller is str(), which treats only a string
// at the top level as bare text: str of ["a"] is ['a'].
void reprValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64 range, such as
      // 18446744073709551615, would come out negative through int64_t.
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += floatRepr(value.get<double>());
      return;
    case Json::value_t::string:
      reprString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        reprValue(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        reprString(out, key);
        out += ": ";
        reprValue(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      // append returns `out` itself, so the quoted text follows directly after the prefix.
      reprString(out.append("b"),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case Json::value_t::discarded:
      out += "<discarded>";
      return;
  }
}

void dumpString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const int32_t cp = nextCodePoint(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0) {
          out += "\\ufffd";
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(cp), 4);
        } else {
          // Splits a code point above U+FFFF into a surrogate pair. For U+1F600, v is 0xF600: the
          // top ten bits 0x3D give D83D, the low ten 0x200 give DE00.
          const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
          out += "\\u";
          appendHex(out, 0xD800 + (v >> 10), 4);
          out += "\\u";
          appendHex(out, 0xDC00 + (v & 0x3FF), 4);
        }
    }
  }
  out += '"';
}

// The readers (JSON, XML, YAML) stop at 512 levels or sooner: anything they accept is written; a
// value built deeper is refused rather than run off the stack, also in a build whose frames are
// large (the sanitizers').
constexpr int kMaxWriteDepth = 1024;

// `depth` is the level of `value` itself, 0 for the root, and scalars count too: in [[1]] the
// number is written at depth 2. It drives both the recursion bound and the indentation.
void dumpValue(std::string& out, const Json& value, int indent, bool sortKeys, int depth) {
  if (depth > kMaxWriteDepth)
    throw ValueError("cannot write JSON nested deeper than " + std::to_string(kMaxWriteDepth) +
                     " levels");
  // Call only with indent >= 0: a negative indent cast to size_t would ask for a huge run of
  // blanks.
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
  };
  // When indenting, the line break follows the comma, so a blank there would trail at the end of
  // the line.
  const char* itemSep = indent < 0 ? ", " : ",";
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Integers look the same in both text forms.
      reprValue(out, value);
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Infinity and NaN are no JSON: no reader of our files (nor loadsPy) would take them.
      if (!std::isfinite(d))
        throw ValueError("Out of range float values are not JSON compliant: " + floatRepr(d));
      out += floatRepr(d);
      return;
    }
    case Json::value_t::string:
      dumpString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += itemSep;
        first = false;
        if (indent >= 0) newline(depth + 1);
        dumpValue(out, item, indent, sortKeys, depth + 1);
      }
      // The closing bracket goes back to the container's own level: with indent 2, [1] becomes
      // "[", then "  1" on its own line, then "]" at column 0.
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // Pointers into `value`, so sorting moves neither keys nor members. They stay valid because
      // nothing changes the tree while it is written.
      std::vector<std::pair<const std::string*, const Json*>> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &*it);
      if (sortKeys) {
        // std::string compares bytes as unsigned, and for UTF-8 keys that order is the same as
        // code point order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += itemSep;
        first = false;
        if (indent >= 0) newline(depth + 1);
        dumpString(out, *key);
        out += ": ";
        dumpValue(out, *item, indent, sortKeys, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw TypeError("Object of type bytes is not JSON serializable");
  }
}

}  // namespace

std::string floatRepr(double value) {
  // NaN and infinity have to leave first: to_chars writes them without an exponent, and the code
  // below relies on finding an 'e'.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+16", then laid out as the
  // platform does: positional for 1e-4 <= |x| < 1e16, exponent form outside.
  char buf[64];
  // A double needs at most 17 significant digits in shortest form, so with sign, point and
  // exponent it fits well within the buffer and res.ec needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars does not accept a leading '+', which to_chars writes for exponents of zero and up.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  // Position of the decimal point counted from the start of `digits`: 1234.5 is 1.2345e+03, so
  // digits is "12345" and decpt is 4. Zero is 0e+00, with decpt 1, and comes out as 0.0.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  // Appends only: GCC 12 misreports "literal" + std::string temporaries at -O3 (-Wrestrict).
  const auto n = static_cast<size_t>(ndigits);
  // 1e16 has decpt 17 and takes this branch, 1e15 has 16 and does not; at the other end 1e-05 has
  // -4 and is in, 0.0001 has -3 and is out.
  if (decpt > 16 || decpt < -3) {
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1, std::string::npos);
    out += exponent < 0 ? "e-" : "e+";
    const int absExp = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 1e-05, not 1e-5.
    if (absExp < 10) out += '0';
    out += std::to_string(absExp);
  } else if (decpt <= 0) {
    // 0.00012 has digits "12" and decpt -3: three zeros go between the point and the digits.
    out.append("0.").append(static_cast<size_t>(-decpt), '0').append(digits);
  } else if (decpt >= ndigits) {
    // 1500 has digits "15" and decpt 4: two zeros fill up to the point, and ".0" keeps the text
    // recognisable as a float.
    out.append(digits).append(static_cast<size_t>(decpt - ndigits), '0').append(".0");
  } else {
    const auto point = static_cast<size_t>(decpt);
    out.append(digits, 0, point).append(".").append(digits, point, std::string::npos);
  }
  return out;
}

std::string repr(const Json& value) {
  std::string out;
  reprValue(out, value);
  return out;
}

std::string str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

// Not the opposite of equalsFalse: for 2, null or any text both return false.
bool equalsTrue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // An unsigned value beyond the long long range turns negative in the conversion and so cannot be
  // mistaken for 1.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 1;
  return value.is_number_float() && value.get<double>() == 1.0;
}

bool equalsFalse(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 0;
  return value.is_number_float() && value.get<double>() == 0.0;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN compares unequal, so it is true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::string escapeNonPrintable(std::string_view text) {
  std::string out;
  // A lower bound, as no escape is shorter than the bytes it replaces; the string grows when
  // something is escaped.
  out.reserve(text.size());
  escapeInto(out, text, '\0');
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text, '\0', true);
  return out;
}

std::string dumpsPy(const Json& value, int indent, bool sortKeys) {
  std::string out;
  // If dumpValue throws midway, the partial text is lost with `out` and the caller never sees it.
  dumpValue(out, value, indent, sortKeys, 0);
  return out;
}

namespace {

// The parser itself keeps its own stack, but everything done with the value afterwards
// (copies, writers, walks) recurses: a reader refuses what those could not take.
void checkNesting(std::string_view text, const std::string& where) {
  // Only counts brackets outside strings and does not validate: mismatched or missing ones pass
  // here and are left for the parser to report.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so that \" does not end the string and brackets
      // behind it are not counted. On a trailing backslash i passes the end, which the loop
      // condition handles.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 512th open level still passes, the 513th throws.
      if (++depth > kMaxNestingDepth)
        throw ValueError("Invalid JSON" + where + ": nested deeper than " +
                         std::to_string(kMaxNestingDepth) + " levels at byte " +
                         std::to_string(i));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

Json loadsPy(std::string_view text, const std::string& sourceName) {
  // Starts with a blank so that it can be set straight after "Invalid JSON", and is empty when
  // there is no name.
  const std::string where = sourceName.empty() ? "" : " in \"" + sourceName + "\"";
  checkNesting(text, where);
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Malformed text, and numbers beyond the double range (1e999) alike.
    throw ValueError("Invalid JSON" + where + ": " + e.what());
  }
}

void scanPy(std::string_view text, nlohmann::json_sax<Json>& events,
            const std::string& sourceName) {
  const std::string where = sourceName.empty() ? "" : " in \"" + sourceName + "\"";
  checkNesting(text, where);
  try {
    // Events are delivered while the text is being read, so `events` may already have received
    // members when malformed text further on makes this throw.
    Json::sax_parse(text, &events);
  } catch (const Json::exception& e) {
    throw ValueError("Invalid JSON" + where + ": " + e.what());
  }
}

std::string asciiLower(std::string text) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which bytes from 0x80 up would be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string asciiUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Goes through a Json array so that each item gets its quotes and escapes by the same rules as a
// list inside any other value; an empty vector gives [].
std::string reprList(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return repr(list);
}

}  // namespace platform
