#include "platform/value/yaml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform {
namespace {

constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }

template <typename Pred>
size_t skipWhile(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

template <typename Pred>
bool allOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

size_t skipSign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0; }

// One or more ":" [0-5]?[0-9] groups from i; i ends after the last group.
bool matchSexagesimalGroups(std::string_view s, size_t& i) {
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    const size_t j = i + 1;
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && isDigit(s[j + 1])) {
      i = j + 2;
    } else if (j < s.size() && isDigit(s[j])) {
      i = j + 1;
    } else {
      return false;
    }
    ++groups;
  }
  return groups > 0;
}

bool isNullForm(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolForm(std::string_view s) {
  static const std::map<std::string_view, bool> kForms = {
      {"yes", true},    {"Yes", true},    {"YES", true},  {"no", false},  {"No", false},
      {"NO", false},    {"true", true},   {"True", true}, {"TRUE", true}, {"false", false},
      {"False", false}, {"FALSE", false}, {"on", true},   {"On", true},   {"ON", true},
      {"off", false},   {"Off", false},   {"OFF", false}};
  const auto it = kForms.find(s);
  if (it == kForms.end()) return std::nullopt;
  return it->second;
}

bool isIntForm(std::string_view s) {
  const std::string_view r = s.substr(skipSign(s));
  if (r.empty()) return false;
  if (r.starts_with("0b")) {
    return r.size() > 2 &&
           allOf(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (r.starts_with("0x")) {
    return r.size() > 2 && allOf(r.substr(2), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == '_';
           });
  }
  if (r[0] == '0') {
    return allOf(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (!isDigit(r[0])) return false;
  size_t i = skipWhile(r, 1, isDigitOrUnderscore);
  if (i == r.size()) return true;
  return matchSexagesimalGroups(r, i) && i == r.size();
}

bool isFloatForm(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  const size_t sign = skipSign(s);
  const std::string_view r = s.substr(sign);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  const auto exponentToEnd = [&](size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    if (i + 1 >= s.size() || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
    return i + 2 < s.size() && allOf(s.substr(i + 2), isDigit);
  };
  if (s[0] == '.') {  // .5, unsigned only
    return s.size() > 1 && isDigit(s[1]) && exponentToEnd(skipWhile(s, 2, isDigitOrUnderscore));
  }
  if (r.empty() || !isDigit(r[0])) return false;
  size_t i = skipWhile(s, sign + 1, isDigitOrUnderscore);
  if (i < s.size() && s[i] == '.') return exponentToEnd(skipWhile(s, i + 1, isDigitOrUnderscore));
  if (!matchSexagesimalGroups(s, i) || i >= s.size() || s[i] != '.') return false;
  return skipWhile(s, i + 1, isDigitOrUnderscore) == s.size();
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

__extension__ typedef unsigned __int128 Wide;

// Digits in a base into `value`; false on a bad digit, no digits or a value beyond 64 bits.
bool accumulate(std::string_view digits, int base, Wide& value) {
  if (digits.empty()) return false;
  for (char c : digits) {
    int d = 0;
    if (isDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > std::numeric_limits<uint64_t>::max()) return false;
  }
  return true;
}

// The int a text denotes in any of the int forms; nullopt when it denotes none or does not fit
// 64 bits.
std::optional<Json> constructInt(std::string_view text) {
  const std::string v = withoutUnderscores(text);
  const bool negative = !v.empty() && v[0] == '-';
  const std::string_view r = std::string_view(v).substr(skipSign(v));
  Wide magnitude = 0;
  bool ok = false;
  if (r.starts_with("0b")) {
    ok = accumulate(r.substr(2), 2, magnitude);
  } else if (r.starts_with("0x")) {
    ok = accumulate(r.substr(2), 16, magnitude);
  } else if (r.find(':') != std::string_view::npos) {
    ok = true;
    size_t start = 0;
    while (ok) {
      const size_t end = r.find(':', start);
      Wide part = 0;
      ok = accumulate(r.substr(start, end - start), 10, part);
      magnitude = magnitude * 60 + part;
      ok = ok && magnitude <= std::numeric_limits<uint64_t>::max();
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } else if (r.size() > 1 && r[0] == '0') {
    ok = accumulate(r, 8, magnitude);
  } else {
    ok = accumulate(r, 10, magnitude);
  }
  if (!ok) return std::nullopt;
  if (negative && magnitude != 0) {
    if (magnitude > Wide(1) << 63) return std::nullopt;
    return Json(static_cast<int64_t>(-static_cast<int64_t>(magnitude - 1) - 1));
  }
  if (magnitude <= static_cast<Wide>(std::numeric_limits<int64_t>::max())) {
    return Json(static_cast<int64_t>(magnitude));
  }
  return Json(static_cast<uint64_t>(magnitude));
}

std::optional<double> parseDouble(std::string_view s) {
  double d = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ptr != s.data() + s.size() && res.ec != std::errc::result_out_of_range) {
    return std::nullopt;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow reads as infinity, underflow as zero.
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc()) return std::nullopt;
  return d;
}

std::optional<double> constructFloat(std::string_view text) {
  std::string v = withoutUnderscores(text);
  std::transform(v.begin(), v.end(), v.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const double sign = !v.empty() && v[0] == '-' ? -1.0 : 1.0;
  const std::string_view r = std::string_view(v).substr(skipSign(v));
  if (r == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (r == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (r.empty() || r[0] == '+' || r[0] == '-') return std::nullopt;
  if (r.find(':') == std::string_view::npos) {
    const auto d = parseDouble(r);
    if (!d) return std::nullopt;
    return sign * *d;
  }
  // Sexagesimal: the parts from the right, each weighted 60 times the one after it.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t end; (end = r.find(':', start)) != std::string_view::npos; start = end + 1) {
    parts.push_back(r.substr(start, end - start));
  }
  parts.push_back(r.substr(start));
  double value = 0;
  double base = 1;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const auto d = parseDouble(*it);
    if (!d) return std::nullopt;
    value += *d * base;
    base *= 60;
  }
  return sign * value;
}

struct ScalarError {
  std::string reason;
};

// The value of a scalar with an explicit standard tag (the part after "tag:yaml.org,2002:").
Json constructTagged(std::string_view kind, const std::string& text) {
  if (kind == "str" || kind == "timestamp" || kind == "binary") return text;
  if (kind == "null") return nullptr;
  if (kind == "bool") {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (lower == "yes" || lower == "true" || lower == "on") return true;
    if (lower == "no" || lower == "false" || lower == "off") return false;
    throw ScalarError{"invalid boolean " + repr(Json(text))};
  }
  if (kind == "int") {
    if (auto v = constructInt(text)) return *v;
    throw ScalarError{"invalid int " + repr(Json(text))};
  }
  if (kind == "float") {
    if (auto v = constructFloat(text)) return *v;
    throw ScalarError{"invalid float " + repr(Json(text))};
  }
  throw ScalarError{"could not determine a constructor for the tag 'tag:yaml.org,2002:" +
                    std::string(kind) + "'"};
}

Json resolve(std::string_view text) {
  if (isNullForm(text)) return nullptr;
  if (auto b = boolForm(text)) return *b;
  if (isIntForm(text)) {
    // Every text of the int forms is an int, except a prefix with no digits (0x_); one too
    // big for 64 bits stays text rather than losing digits.
    const std::string digits = withoutUnderscores(text.substr(skipSign(text)));
    if (digits == "0b" || digits == "0x") throw ScalarError{"invalid int " + repr(Json(text))};
    if (auto v = constructInt(text)) return *v;
    return std::string(text);
  }
  if (isFloatForm(text)) {
    if (auto v = constructFloat(text)) return *v;
  }
  return std::string(text);
}

// Where a byte of the text sits, 0-based as the parser's marks count: lines end at "\n", columns
// count characters.
YAML::Mark markAt(std::string_view text, size_t at) {
  YAML::Mark mark;
  mark.pos = static_cast<int>(at);
  const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = (at == 0 || lineStart == std::string_view::npos) ? 0 : lineStart + 1;
  mark.line = static_cast<int>(std::count(text.begin(), text.begin() + from, '\n'));
  // UTF-8 continuation bytes do not start a character.
  mark.column = static_cast<int>(std::count_if(text.begin() + from, text.begin() + at, [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
  return mark;
}

std::string hexByte(unsigned char b) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// The first byte of `text` that a YAML file may not hold, with what is wrong with it: a byte
// that is not UTF-8, or a character outside YAML's printable set (a NUL, a control character).
// A text that starts with a UTF-16 byte-order mark is left to the parser, which decodes it.
std::optional<std::pair<size_t, std::string>> badCharacter(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      if (b == 0) return std::pair{i, std::string("a NUL byte (0x00); a YAML file holds text only")};
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
        return std::pair{i, "the control character " + hexByte(b) + ", which YAML does not allow"};
      }
      ++i;
      continue;
    }
    // The length and the smallest code point of a sequence led by this byte.
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    uint32_t code = length == 4 ? b & 0x07u : length == 3 ? b & 0x0Fu : b & 0x1Fu;
    bool valid = length != 0 && b <= 0xF4 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    if (!valid || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::pair{i, "the byte " + hexByte(b) +
                              " is not UTF-8 text; save the file in the UTF-8 encoding"};
    }
    if ((code >= 0x80 && code <= 0x9F && code != 0x85) || code == 0xFFFE || code == 0xFFFF) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      return std::pair{i, std::string("the control character ") + hex +
                              ", which YAML does not allow"};
    }
    i += length;
  }
  return std::nullopt;
}

// A tab among the blanks that start a line: YAML indents with spaces only, and the parser's own
// words for it ("illegal map value", "end of map not found") do not say so. Looked for only once
// the parser has failed, on the lines up to the one it failed on; the last such line is named.
std::optional<size_t> tabIndent(std::string_view text, int lastLine) {
  std::optional<size_t> found;
  size_t start = 0;
  for (int line = 0; line <= lastLine && start < text.size(); ++line) {
    const size_t end = std::min(text.find('\n', start), text.size());
    for (size_t i = start; i < end && (text[i] == ' ' || text[i] == '\t'); ++i) {
      if (text[i] == '\t') {
        found = i;
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

// How much a node holds: nodes (scalars and collections) and the bytes of their text.
struct Size {
  uint64_t nodes = 1;
  uint64_t bytes = 0;
};

class JsonBuilder : public YAML::EventHandler {
 public:
  JsonBuilder(const YamlOptions& options, std::string sourceName)
      : options_(options), sourceName_(std::move(sourceName)) {}

  Json takeRoot() { return std::move(root_); }
  int documents() const { return documents_; }
  const YAML::Mark& lastDocumentMark() const { return documentMark_; }

  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& reason) const {
    throw ValueError(errorText(sourceName_, mark, reason));
  }

  static std::string errorText(const std::string& source, const YAML::Mark& mark,
                               const std::string& reason) {
    std::string text = "YAML error in \"" + source + "\"";
    if (!mark.is_null()) {
      text +=
          ", line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    }
    return text + ": " + reason;
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    ++documents_;
    documentMark_ = mark;
    anchors_.clear();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    place(mark, Json(nullptr), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail(mark, "an alias refers to a node that is not complete");
    const Anchored& node = it->second;
    countCopy(mark, node.size);
    if (node.plainText) {
      // A plain scalar reads here as if written here: kept as text under a key that keeps it.
      try {
        placePlain(mark, *node.plainText, YAML::NullAnchor);
      } catch (const ScalarError& e) {
        fail(mark, e.reason);
      }
      return;
    }
    place(mark, node.value, YAML::NullAnchor, node.size);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    try {
      if (tag == "?") {
        if (expectingKey() && value == "<<") {
          stack_.back().pendingMerge = true;
          stack_.back().expectingKey = false;
          return;
        }
        placePlain(mark, value, anchor);
      } else if (tag == "!" || tag.empty()) {
        place(mark, Json(value), anchor, Size{1, value.size()});
      } else if (std::string_view(tag).starts_with(kStdTag)) {
        const std::string_view kind = std::string_view(tag).substr(kStdTag.size());
        if (kind == "merge" && expectingKey()) {
          stack_.back().pendingMerge = true;
          stack_.back().expectingKey = false;
          return;
        }
        place(mark, constructTagged(kind, value), anchor, Size{1, value.size()});
      } else {
        fail(mark, "could not determine a constructor for the tag '" + tag + "'");
      }
    } catch (const ScalarError& e) {
      fail(mark, e.reason);
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, false);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  static constexpr uint64_t kMaxAliasNodes = 100000;
  // Below the parser's own recursion guard (500), so that this plain message comes first.
  static constexpr size_t kMaxDepth = 256;
  static constexpr uint64_t kMaxAliasBytes = uint64_t(64) << 20;

  struct Anchored {
    Json value;
    Size size;
    std::optional<std::string> plainText;  // the source text of a plain scalar
  };

  struct Frame {
    Size size;
    // The part of `size` that the anchor table already holds a copy of: the anchored nodes
    // inside this one.
    Size anchored{0, 0};
    bool isMap = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    Json items = Json::array();  // a sequence's items
    // A mapping's entries: merged ones first, then its own, so that its own keys win and the
    // merged keys come first, as the merge-key type defines.
    std::vector<std::pair<std::string, Json>> merged, own;
    bool expectingKey = true;
    bool pendingMerge = false;
    std::string pendingKey;
    YAML::Mark pendingKeyMark;
    std::map<std::string, int> ownKeyLines;  // the line of each key of its own, 0-based
  };

  // Each alias copies its node; an anchor copies its node into the table aliases copy from,
  // which for content no anchor holds yet costs no more than the document itself. What is copied
  // again (an alias, the anchored nodes inside an anchored node) is counted, and the copies
  // together are bounded, so that a small file of nested anchors or aliases cannot grow without
  // end.
  void countCopy(const YAML::Mark& mark, const Size& size) {
    expanded_.nodes += size.nodes;
    expanded_.bytes += size.bytes;
    if (expanded_.nodes > kMaxAliasNodes || expanded_.bytes > kMaxAliasBytes) {
      fail(mark, "aliases expand the document beyond " + std::to_string(kMaxAliasNodes) +
                     " nodes or " + std::to_string(kMaxAliasBytes >> 20) + " MiB");
    }
  }

  // A plain scalar with its implicit type, or its text under a key that keeps text.
  void placePlain(const YAML::Mark& mark, const std::string& value, YAML::anchor_t anchor) {
    Json resolved;
    try {
      resolved = resolve(value);
    } catch (const ScalarError&) {
      if (expectingKey() || !keepsText()) throw;
      resolved = value;  // a number form that denotes none, under a key kept as text
    }
    if (!expectingKey() && !resolved.is_null() && !resolved.is_string() && keepsText()) {
      resolved = value;
    }
    place(mark, std::move(resolved), anchor, Size{1, value.size()}, &value);
  }

  bool expectingKey() const {
    return !stack_.empty() && stack_.back().isMap && stack_.back().expectingKey;
  }

  // The key a mapping's current value sits under, or the index of a sequence's next item.
  static std::string childName(const Frame& f) {
    return f.isMap ? f.pendingKey : std::to_string(f.items.size());
  }

  bool keepsText() const {
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    const std::string* key = nullptr;
    if (top.isMap) {
      key = &top.pendingKey;
    } else if (stack_.size() >= 2 && stack_[stack_.size() - 2].isMap) {
      key = &stack_[stack_.size() - 2].pendingKey;
    }
    if (key && options_.textKeys.count(*key)) return true;
    if (!options_.keepText) return false;
    std::vector<std::string> path;
    path.reserve(stack_.size());
    for (const Frame& f : stack_) path.push_back(childName(f));
    return options_.keepText(path);
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool isMap) {
    if (expectingKey()) fail(mark, "found unhashable key");
    // No configuration nests deeper than a few levels; a deeper one is a broken or hostile file.
    if (stack_.size() >= kMaxDepth) {
      fail(mark, "the document nests deeper than " + std::to_string(kMaxDepth) +
                     " levels of lists and maps");
    }
    const std::string expected = std::string(kStdTag) + (isMap ? "map" : "seq");
    if (!tag.empty() && tag != "?" && tag != "!" && tag != expected) {
      fail(mark, "could not determine a constructor for the tag '" + tag + "'");
    }
    Frame f;
    f.isMap = isMap;
    f.anchor = anchor;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json value;
    if (f.isMap) {
      value = Json::object();
      for (auto* entries : {&f.merged, &f.own}) {
        for (auto& [key, item] : *entries) value[key] = std::move(item);
      }
    } else {
      value = std::move(f.items);
    }
    place(f.mark, std::move(value), f.anchor, f.size, nullptr, f.anchored);
  }

  void merge(Frame& f, const YAML::Mark& mark, const Json& value) {
    const auto addMapping = [&](const Json& m) {
      if (!m.is_object()) fail(mark, "expected a mapping for merging");
      for (auto it = m.begin(); it != m.end(); ++it) f.merged.emplace_back(it.key(), *it);
    };
    if (value.is_object()) {
      addMapping(value);
    } else if (value.is_array()) {
      // Earlier mappings of the list win over later ones.
      for (auto it = value.rbegin(); it != value.rend(); ++it) addMapping(*it);
    } else {
      fail(mark, "expected a mapping or list of mappings for merging");
    }
  }

  // Puts a finished node where the parser is: as the root, a sequence item, a mapping key or
  // a mapping value.
  // `anchored` is the part of `size` that the anchor table holds already.
  void place(const YAML::Mark& mark, Json value, YAML::anchor_t anchor, Size size = Size{},
             const std::string* plainText = nullptr, Size anchored = Size{0, 0}) {
    if (anchor != YAML::NullAnchor) {
      countCopy(mark, anchored);
      anchors_[anchor] = Anchored{value, size,
                                  plainText ? std::optional<std::string>(*plainText) : std::nullopt};
      anchored = size;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    top.size.nodes += size.nodes;
    top.size.bytes += size.bytes;
    top.anchored.nodes += anchored.nodes;
    top.anchored.bytes += anchored.bytes;
    if (!top.isMap) {
      top.items.push_back(std::move(value));
    } else if (top.expectingKey) {
      if (value.is_array() || value.is_object()) fail(mark, "found unhashable key");
      top.pendingKey = str(value);
      top.pendingKeyMark = mark;
      top.expectingKey = false;
    } else {
      if (top.pendingMerge) {
        merge(top, mark, value);
      } else {
        // A key given twice is a mistake the file's author cannot see: one value would be
        // dropped without a word.
        const auto [first, fresh] = top.ownKeyLines.emplace(top.pendingKey, top.pendingKeyMark.line);
        if (!fresh) {
          fail(top.pendingKeyMark, "the key '" + top.pendingKey + "' is given twice, on lines " +
                                       std::to_string(first->second + 1) + " and " +
                                       std::to_string(top.pendingKeyMark.line + 1));
        }
        top.own.emplace_back(std::move(top.pendingKey), std::move(value));
      }
      top.pendingMerge = false;
      top.pendingKey.clear();
      top.expectingKey = true;
    }
  }

  const YamlOptions& options_;
  std::string sourceName_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  Size expanded_{0, 0};
  Json root_;
  int documents_ = 0;
  YAML::Mark documentMark_;
};

}  // namespace

Json resolvePlainScalar(std::string_view text) {
  try {
    return resolve(text);
  } catch (const ScalarError& e) {
    throw ValueError(e.reason);
  }
}

Json loadYaml(std::string_view text, const YamlOptions& options, const std::string& sourceName) {
  if (const auto bad = badCharacter(text)) {
    throw ValueError(JsonBuilder::errorText(sourceName, markAt(text, bad->first), bad->second));
  }
  std::istringstream in{std::string(text)};
  JsonBuilder builder(options, sourceName);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return nullptr;
    Json root = builder.takeRoot();
    if (parser.HandleNextDocument(builder)) {
      builder.fail(builder.lastDocumentMark(),
                   "expected a single document in the stream but found another document");
    }
    return root;
  } catch (const YAML::Exception& e) {
    if (!e.mark.is_null()) {
      if (const auto tab = tabIndent(text, e.mark.line)) {
        throw ValueError(JsonBuilder::errorText(
            sourceName, markAt(text, *tab), "a tab in the indentation; YAML indents with spaces"));
      }
    }
    throw ValueError(JsonBuilder::errorText(sourceName, e.mark, e.msg));
  } catch (const std::bad_alloc&) {
    throw ValueError(JsonBuilder::errorText(sourceName, YAML::Mark::null_mark(),
                                            "out of memory while loading"));
  }
}

Json loadYamlFile(const std::string& path, const YamlOptions& options) {
  const int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  // A configuration file is a few KiB: one far larger is refused before it is read whole, since
  // parsing a broken one takes seconds and memory many times its size.
  const auto tooLarge = [&] {
    ::close(fd);
    return ValueError(JsonBuilder::errorText(path, YAML::Mark::null_mark(),
                                             "the file is larger than " +
                                                 std::to_string(kMaxYamlFileBytes >> 20) +
                                                 " MiB, the bound of a configuration file"));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxYamlFileBytes) {
    throw tooLarge();
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      if (content.size() > kMaxYamlFileBytes) throw tooLarge();  // it grew while read
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
  }
  ::close(fd);
  return loadYaml(content, options, path);
}

}  // namespace platform
