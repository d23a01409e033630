// The Jinja2-syntax subset: a lexer that applies the whitespace rules exactly as the standard
// engine's lexer does, a recursive-descent parser with the engine's operator precedence, and a
// tree-walking renderer over platform::Json values.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/tmpl/tmpl.h"
#include "platform/value/access.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::tmpl {

namespace {

std::string location(const std::string& name, int line) {
  if (name.empty()) return " (line " + std::to_string(line) + ")";
  return " (template \"" + name + "\", line " + std::to_string(line) + ")";
}

}  // namespace

// The base class receives the message with the location appended, while message_ keeps the bare
// text and name_ and line_ hold the location in parts.
TemplateSyntaxError::TemplateSyntaxError(const std::string& message, const std::string& name,
                                         int line)
    : ValueError(message + location(name, line)), message_(message), name_(name), line_(line) {}

// The KeyError base gets the bare key; the readable text is kept apart in message_.
// Renderer::failUndefined has already added the location to it.
UndefinedError::UndefinedError(const std::string& key, const std::string& message)
    : KeyError(key), message_(message) {}

namespace {

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End };

// Delimiter tokens and End carry empty text. A string token has its escapes already decoded, and a
// number token has lost its underscores, so the parser can convert it directly.
struct Token {
  Tok type;
  std::string text;  // data text, name, decoded string, number text or operator
  int line;
};

// Tests single ASCII bytes, the control characters 0x1c to 0x1f among them. Bytes of multi-byte
// UTF-8 characters are 0x80 or above, so stripping cannot cut such a character apart.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= 0x1c && c <= 0x1f);
}

std::string_view rstripSpace(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && isSpace(s[e - 1])) --e;
  return s.substr(0, e);
}

// Counts '\n' alone, which suffices because the Lexer constructor has already folded "\r\n" and
// '\r' into it.
int countNewlines(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Switches between plain text and tag bodies while moving pos_ forward through src_. Three fields
// must stay in step: pos_ is the next unread byte, line_ grows with each newline passed, and
// lineStarting_ tells whether the text at pos_ begins a line, which lstrip_blocks needs to know.
// run moves tokens_ out at its end, so a Lexer serves for one run.
class Lexer {
 public:
  Lexer(std::string_view text, const RenderOptions& options) : opt_(options) {
    // Line ends become "\n"; one final line end goes unless kept.
    src_.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        src_ += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        src_ += text[i];
      }
    }
    // Runs after the folding, so a final "\r\n" goes as a whole. One line end goes at most:
    // "a\n\n" keeps its first newline.
    if (!opt_.keepTrailingNewline && !src_.empty() && src_.back() == '\n') src_.pop_back();
  }

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      size_t tag = findTag();
      // With no tag left, the rest is one data token. Whitespace control does not touch it here,
      // since it was applied when the previous tag closed.
      if (tag == std::string::npos) {
        emit(Tok::Data, src_.substr(pos_), line_);
        break;
      }
      // findTag returns a position only when one of the three kinds follows the brace, so tag + 1
      // is in range.
      const char kind = src_[tag + 1];  // '%', '{' or '#'
      char sign = 0;
      if (tag + 2 < src_.size() && (src_[tag + 2] == '-' || src_[tag + 2] == '+')) {
        sign = src_[tag + 2];
      }
      std::string_view text(src_.data() + pos_, tag - pos_);
      // Counted before any stripping: the removed newlines still belong to the source, and later
      // tokens would otherwise report lines that are too low.
      const int textLines = countNewlines(text);
      // '-' strips all whitespace before the tag, over several lines if need be. '+' switches
      // lstrip_blocks off for this tag, and a variable tag is exempt from lstrip_blocks by its
      // kind.
      if (sign == '-') {
        text = rstripSpace(text);
      } else if (sign != '+' && opt_.lstripBlocks && kind != '{') {
        // Blanks between the last line start and the tag go when nothing else is there.
        const size_t nl = text.rfind('\n');
        const size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
        // A newline in the text proves that the tail starts a line. Without one, the text began
        // where the last tag ended, and lineStarting_ decides: in "{% a %}  {% b %}" the two
        // blanks stay, while "x\n  {% b %}" is cut to "x\n".
        if (lineStart > 0 || lineStarting_) {
          const std::string_view tail = text.substr(lineStart);
          if (!tail.empty() && std::all_of(tail.begin(), tail.end(), isSpace)) {
            text = text.substr(0, lineStart);
          }
        }
      }
      // Stripping may leave nothing, and then no token is written. The token gets the line on
      // which the text starts, which is why line_ moves on only afterwards.
      if (!text.empty()) emit(Tok::Data, std::string(text), line_);
      line_ += textLines;
      // The sign counts as part of the tag, so "{{-3}}" strips the text before it and prints 3,
      // not -3.
      pos_ = tag + 2 + (sign ? 1 : 0);
      if (kind == '#') {
        comment();
      } else {
        tagBody(kind == '{');
      }
    }
    // The parser relies on this last token: it stops there instead of running past the end of the
    // list.
    tokens_.push_back({Tok::End, "", line_});
    return std::move(tokens_);
  }

 private:
  void emit(Tok type, std::string text, int line) {
    tokens_.push_back({type, std::move(text), line});
  }

  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message, opt_.name, line);
  }

  // A brace that opens no tag stays text. The search goes on one byte later, so in "{ {{ x }}" the
  // second brace is found.
  size_t findTag() const {
    for (size_t i = src_.find('{', pos_); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '%' || src_[i + 1] == '{' || src_[i + 1] == '#')) {
        return i;
      }
    }
    return std::string::npos;
  }

  // compare shortens the range at the end of src_, so too little remaining text simply fails to
  // match.
  bool at(std::string_view s) const { return src_.compare(pos_, s.size(), s) == 0; }

  // After "-%}", "-}}" or "-#}": every whitespace character goes.
  void skipSpace() {
    while (pos_ < src_.size() && isSpace(src_[pos_])) {
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  // The closing of a block or comment tag: "+%}" keeps what follows, "-%}" strips all
  // whitespace, "%}" drops one newline under trim_blocks.
  bool closeBlockLike(char closer) {
    const std::string plain{closer, '}'};
    // The sign counts only when the closer follows it directly; otherwise false is returned with
    // pos_ unmoved, and tagBody reads the character as an operator.
    if ((src_[pos_] == '+' || src_[pos_] == '-') && src_.compare(pos_ + 1, 2, plain) == 0) {
      const bool strip = src_[pos_] == '-';
      pos_ += 3;
      if (strip) skipSpace();
    } else if (src_.compare(pos_, 2, plain) == 0) {
      pos_ += 2;
      // Exactly one newline goes, and it must follow the tag directly: "%} \n" keeps both the
      // blank and the newline.
      if (opt_.trimBlocks && pos_ < src_.size() && src_[pos_] == '\n') {
        ++pos_;
        ++line_;
      }
    } else {
      return false;
    }
    // Looks at the last byte consumed: a newline taken by trimming or stripping means that the
    // next text begins a line. pos_ is at least 2 here, as a closer has just been passed.
    lineStarting_ = src_[pos_ - 1] == '\n';
    return true;
  }

  // Tries the closer at every byte, so comments do not nest and quotes inside them mean nothing.
  // No token is written. The starting line is kept for the error, since by the time the end is
  // missed line_ is on the last line.
  void comment() {
    const int start = line_;
    while (pos_ < src_.size()) {
      if (closeBlockLike('#')) return;
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
    }
    fail("missing end of comment tag", start);
  }

  // Reads tokens until the tag closes, with pos_ just after the opening delimiter and its sign.
  // Whitespace separates tokens and is dropped; newlines are still counted.
  void tagBody(bool variable) {
    emit(variable ? Tok::VarBegin : Tok::BlockBegin, "", line_);
    lineStarting_ = false;
    std::vector<char> brackets;
    while (true) {
      if (pos_ >= src_.size()) {
        fail(std::string("unexpected end of template; expected '") + (variable ? "}}" : "%}") + "'",
             line_);
      }
      // The closer is looked for only outside brackets. Within them '}' goes to op, which matches
      // it against the bracket that is open, so "{{ (a }}" fails there with "unexpected '}'".
      if (brackets.empty()) {
        if (variable) {
          if (at("-}}") || at("}}")) {
            const bool strip = src_[pos_] == '-';
            pos_ += strip ? 3 : 2;
            if (strip) skipSpace();
            lineStarting_ = src_[pos_ - 1] == '\n';
            emit(Tok::VarEnd, "", line_);
            return;
          }
        } else {
          // Saved first because closeBlockLike may move line_ past stripped or trimmed newlines,
          // and the token belongs to the line where the tag ends.
          const int line = line_;
          if (closeBlockLike('%')) {
            emit(Tok::BlockEnd, "", line);
            return;
          }
        }
      }
      const char c = src_[pos_];
      if (isSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        number();
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t e = pos_ + 1;
        while (e < src_.size() &&
               (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_'))
          ++e;
        emit(Tok::Name, src_.substr(pos_, e - pos_), line_);
        pos_ = e;
      } else if (c == '\'' || c == '"') {
        quoted(c);
      } else {
        op(brackets);
      }
    }
  }

  // Returns the end of a digit run that starts at p, or p itself when there is none. An underscore
  // is taken only between digits: "1_000" is read whole, "1_" stops after the 1.
  size_t digits(size_t p) const {
    // (\d+_)*\d+
    size_t e = p;
    while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
      ++e;
      if (e + 1 < src_.size() && src_[e] == '_' &&
          std::isdigit(static_cast<unsigned char>(src_[e + 1])))
        ++e;
    }
    return e;
  }

  // Called with a digit at pos_. Signs are not part of the number; the parser turns them into
  // unary operators.
  void number() {
    size_t e = digits(pos_);
    bool isFloat = false;
    const bool afterDot = pos_ > 0 && src_[pos_ - 1] == '.';  // `a.0` is an item, not a float
    // In "a.0.1" the 0 follows a dot, so it stays an Int and the parser sees two item accesses.
    // Without the test "0.1" would become one float.
    if (!afterDot) {
      if (e + 1 < src_.size() && src_[e] == '.' &&
          std::isdigit(static_cast<unsigned char>(src_[e + 1]))) {
        e = digits(e + 1);
        isFloat = true;
      }
      // An exponent needs at least one digit. "1e5" is a float, while "1e" gives the integer 1 and
      // then the name e.
      if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
        size_t x = e + 1;
        if (x < src_.size() && (src_[x] == '+' || src_[x] == '-')) ++x;
        if (x < src_.size() && std::isdigit(static_cast<unsigned char>(src_[x]))) {
          e = digits(x);
          isFloat = true;
        }
      }
    }
    // The underscores go because std::stoll and std::stod would stop reading at the first one.
    std::string text;
    for (size_t i = pos_; i < e; ++i) {
      if (src_[i] != '_') text += src_[i];
    }
    emit(isFloat ? Tok::Float : Tok::Int, text, line_);
    pos_ = e;
  }

  // Writes one code point as UTF-8, the length chosen by its size. U+00E9 takes two bytes: 0xC0 |
  // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A quoted string with the platform's backslash escapes.
  void quoted(char quote) {
    // Kept because a string may span lines: line_ follows the newlines inside it, while the token
    // and the unterminated-string error name the line of the opening quote.
    const int start = line_;
    std::string value;
    size_t p = pos_ + 1;
    // Demands exactly `count` hex digits and does not move p, so each caller advances by the same
    // number. "\x4" before a closing quote fails, because the quote is no hex digit.
    auto hex = [&](size_t from, int count) -> uint32_t {
      if (from + count > src_.size()) fail("truncated escape in string", line_);
      uint32_t v = 0;
      for (int k = 0; k < count; ++k) {
        const char h = src_[from + k];
        if (!std::isxdigit(static_cast<unsigned char>(h)))
          fail("truncated escape in string", line_);
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                               ? h - '0'
                                               : (std::tolower(h) - 'a' + 10));
      }
      return v;
    };
    while (true) {
      if (p >= src_.size()) fail("unterminated string", start);
      const char c = src_[p];
      // An escaped quote does not reach this test: the escape branch below consumes the backslash
      // and the character after it together.
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        ++p;
        continue;
      }
      if (p + 1 >= src_.size()) fail("unterminated string", start);
      const char e = src_[p + 1];
      p += 2;
      switch (e) {
        // A backslash at the end of a line joins the two lines: nothing is added to the value, but
        // the line is counted.
        case '\n':
          ++line_;
          break;
        case '\\':
          value += '\\';
          break;
        case '\'':
          value += '\'';
          break;
        case '"':
          value += '"';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'v':
          value += '\v';
          break;
        case 'x':
          appendUtf8(value, hex(p, 2));
          p += 2;
          break;
        case 'u':
          appendUtf8(value, hex(p, 4));
          p += 4;
          break;
        case 'U':
          appendUtf8(value, hex(p, 8));
          p += 8;
          break;
        default:
          // An escape that is not listed keeps its backslash, so "\d" stays two characters.
          value += '\\';
          value += e;
          break;
      }
    }
    emit(Tok::String, value, start);
    pos_ = p + 1;
  }

  // Two-character operators are tried first; otherwise "//" would come out as two divisions and
  // "<=" as '<' and '='.
  void op(std::vector<char>& brackets) {
    static const char* const kTwo[] = {"//", "**", "==", "!=", ">=", "<="};
    for (const char* o : kTwo) {
      if (at(o)) {
        emit(Tok::Op, o, line_);
        pos_ += 2;
        return;
      }
    }
    const char c = src_[pos_];
    // '!' is missing from the list, so it is valid only within "!=". A lone '=' is let through for
    // set tags and named arguments.
    if (std::string_view("+-/*%~[](){}=.:|,;<>").find(c) == std::string_view::npos) {
      fail(std::string("unexpected character '") + c + "'", line_);
    }
    if (c == '(' || c == '[' || c == '{') {
      // The stack stores the closer it expects, not the opener, so a mismatch such as "(]" shows
      // up in one comparison. While the stack is not empty, tagBody does not look for the end of
      // the tag.
      brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets.empty() || brackets.back() != c)
        fail(std::string("unexpected '") + c + "'", line_);
      brackets.pop_back();
    }
    emit(Tok::Op, std::string(1, c), line_);
    ++pos_;
  }

  RenderOptions opt_;
  std::string src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool lineStarting_ = true;
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------------------------------------
// Values

// A value during rendering: a JSON tree (borrowed from the context or owned), or undefined with
// the message and key that using it will report.
struct Value {
  // Null marks an undefined value, and then the three fields below describe it. For a defined
  // value they stay empty and unread.
  std::shared_ptr<const Json> json;
  std::string undefinedKey;
  std::string undefinedMessage;
  int line = 0;

  bool defined() const { return json != nullptr; }
};

Value owned(Json j) { return Value{std::make_shared<const Json>(std::move(j)), {}, {}, 0}; }
// The result points at the part but shares ownership of the parent's whole tree, so nothing is
// copied and the part remains valid after the parent Value is gone.
Value within(const Value& parent, const Json& part) {
  return Value{std::shared_ptr<const Json>(parent.json, &part), {}, {}, 0};
}
// Creating an undefined value raises nothing. It carries the line where it arose, so an error
// raised later still names the place of the missing key.
Value undefinedValue(std::string key, std::string message, int line) {
  return Value{nullptr, std::move(key), std::move(message), line};
}

// Names the object in "has no attribute" messages. Null gets the bare word None, other kinds their
// name and " object".
std::string objectRepr(const Json& j) {
  return j.is_null() ? "None" : platform::kindName(j) + " object";
}

// Booleans count as integers, as they do in Python, so true + 1 is 2 and a list indexed with true
// gives its second element.
bool isIntegral(const Json& j) { return j.is_boolean() || j.is_number_integer(); }
bool isNumeric(const Json& j) { return j.is_boolean() || j.is_number(); }

long double toLongDouble(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  // Unsigned is tested first because is_number_integer is true for unsigned numbers too, and
  // reading a large one as int64_t would change it.
  if (j.is_number_unsigned()) return static_cast<long double>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<long double>(j.get<int64_t>());
  return static_cast<long double>(j.get<double>());
}

int64_t toInt(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  return j.get<int64_t>();
}

// The numeric case comes before the type test because Json stores signed, unsigned and floating
// numbers as different types: 1, 1.0 and true are equal. Other kinds must match in type, and lists
// and mappings are compared in depth.
bool pyEqual(const Json& a, const Json& b) {
  if (isNumeric(a) && isNumeric(b)) return toLongDouble(a) == toLongDouble(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!pyEqual(a[i], b[i])) return false;
      }
      return true;
    case Json::value_t::object:
      if (a.size() != b.size()) return false;
      // The sizes are equal, so finding each key of a in b proves that both have the same keys.
      // Their order does not matter.
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !pyEqual(it.value(), *other)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes, which is one per character: "é" has two
// bytes and counts 1.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts before each byte that is not a continuation byte, so each piece is one character as its own
// UTF-8 string. Indexing, iteration and replacing an empty text are built on it.
std::vector<std::string> splitCodePoints(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t e = i + 1;
    while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
    out.emplace_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Syntax tree

class Renderer;

// eval is const and keeps what changes in the Renderer, so one parsed tree can be rendered again.
// It may return an undefined value without raising; the code that uses the value raises through
// Renderer::use.
struct Expr {
  int line = 0;
  virtual ~Expr() = default;
  virtual Value eval(Renderer& r) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

}  // namespace

// The statements live outside the anonymous namespace: the program that the header names holds
// them.
namespace detail {
// render appends to the Renderer's output and may change its scopes. Like the expressions, a
// statement holds only what was parsed.
struct Node {
  int line = 0;
  virtual ~Node() = default;
  virtual void render(Renderer& r) const = 0;
};
using Body = std::vector<std::unique_ptr<Node>>;

// The parsed template: its name serves the error messages, its body is the top level of the
// statement tree.
struct Program {
  std::string name;
  Body body;
};
}  // namespace detail

namespace {

using detail::Body;
using detail::Node;

// ---------------------------------------------------------------------------------------------
// Renderer state and the operations on values

class Renderer {
 public:
  // The context is borrowed: a shared_ptr with no owner points at the caller's object, so it is
  // neither copied nor freed. The caller must keep it alive until run returns.
  Renderer(const detail::Program& program, const Json& context)
      : program_(program),
        context_{std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &context), {}, {}, 0} {
    // The bottom scope receives what top-level set tags assign. It must exist before rendering, as
    // assign writes to scopes_.back().
    scopes_.emplace_back();
  }

  // Moves the output out, so a Renderer serves for one run.
  std::string run() {
    renderBody(program_.body);
    return std::move(out_);
  }

  void renderBody(const Body& body) {
    for (const auto& node : body) node->render(*this);
  }

  std::string& out() { return out_; }

  // Throws TypeError unless the caller picks another class, such as ValueError for overflow and
  // division by zero.
  template <class E = TypeError>
  [[noreturn]] void fail(const std::string& message, int line) const {
    throw E(message + location(program_.name, line));
  }

  // Uses the line stored in the value, where the missing name or key was read, not the line of the
  // operation that tripped over it.
  [[noreturn]] void failUndefined(const Value& v) const {
    throw UndefinedError(v.undefinedKey, v.undefinedMessage + location(program_.name, v.line));
  }

  // The JSON of a value that is about to be used: undefined is an error.
  const Json& use(const Value& v) const {
    // The reference points into the tree that v shares, so it lasts only while some Value keeps
    // that tree alive.
    if (!v.defined()) failUndefined(v);
    return *v.json;
  }

  bool truthy(const Value& v) const { return platform::truthy(use(v)); }

  // Searches from the innermost scope outwards and then the context, so an assigned name hides a
  // context key of the same name. A name found nowhere gives an undefined value, which lets `is
  // defined` and the default filter deal with it.
  Value lookup(const std::string& name, int line) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      const auto found = it->find(name);
      if (found != it->end()) return found->second;
    }
    if (context_.json->is_object()) {
      const auto found = context_.json->find(name);
      if (found != context_.json->end()) return within(context_, *found);
    }
    return undefinedValue(name, "'" + name + "' is undefined", line);
  }

  // Writes to the innermost scope only: a variable of that name in an outer scope is hidden until
  // popScope, not changed.
  void assign(const std::string& name, Value v) { scopes_.back()[name] = std::move(v); }
  void pushScope() { scopes_.emplace_back(); }
  void popScope() { scopes_.pop_back(); }

  // Item access as the engine does it: `a.b` and `a['b']` read a mapping's key, `a[0]` and `a.0`
  // a list's or a string's element (negative counts from the end).
  Value item(const Value& base, const Json& key, int line) const {
    // An undefined base raises here, so in a.b.c a missing b is reported when c is read. A missing
    // last step merely gives an undefined value.
    const Json& obj = use(base);
    if (obj.is_object() && key.is_string()) {
      const auto found = obj.find(key.get_ref<const std::string&>());
      if (found != obj.end()) return within(base, *found);
    } else if ((obj.is_array() || obj.is_string()) && isIntegral(key)) {
      const int64_t size = static_cast<int64_t>(
          obj.is_array() ? obj.size() : codePoints(obj.get_ref<const std::string&>()));
      int64_t index = toInt(key);
      // With 3 elements, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and fails the range
      // test below. Strings count characters, not bytes.
      if (index < 0) index += size;
      if (index >= 0 && index < size) {
        // A list element is shared with its list; a character has no Json of its own and must be
        // built.
        if (obj.is_array()) return within(base, obj[static_cast<size_t>(index)]);
        return owned(
            splitCodePoints(obj.get_ref<const std::string&>())[static_cast<size_t>(index)]);
      }
    }
    // Reached for a missing key, an index out of range and a key that does not suit the object. A
    // string key is reported as an attribute, another key as an element in its repr form.
    if (key.is_string()) {
      const std::string& k = key.get_ref<const std::string&>();
      return undefinedValue(k, "'" + objectRepr(obj) + "' has no attribute '" + k + "'", line);
    }
    const std::string k = platform::repr(key);
    return undefinedValue(k, "'" + objectRepr(obj) + "' has no element " + k, line);
  }

  // The items that a for loop or a filter walks: list elements, mapping keys, characters.
  std::vector<Value> iterate(const Value& v, int line) const {
    // Returns a fixed list, so a loop is not affected by what its body assigns. List elements
    // share the tree of v; mapping keys and characters are new strings.
    const Json& j = use(v);
    std::vector<Value> items;
    if (j.is_array()) {
      for (const auto& e : j) items.push_back(within(v, e));
    } else if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) items.push_back(owned(it.key()));
    } else if (j.is_string()) {
      for (auto& c : splitCodePoints(j.get_ref<const std::string&>()))
        items.push_back(owned(std::move(c)));
    } else {
      fail("'" + platform::kindName(j) + "' object is not iterable", line);
    }
    return items;
  }

  // Counts characters for a string, elements for a list and keys for a mapping. Other kinds raise
  // TypeError, null among them.
  size_t length(const Value& v, int line) const {
    const Json& j = use(v);
    if (j.is_string()) return codePoints(j.get_ref<const std::string&>());
    if (j.is_array() || j.is_object()) return j.size();
    fail("object of type '" + platform::kindName(j) + "' has no len()", line);
  }

  bool contains(const Value& container, const Value& needle, int line) const {
    const Json& c = use(container);
    const Json& n = use(needle);
    // A needle that is not a string cannot be a key, so the answer is false, not an error. In a
    // string container the same needle raises TypeError.
    if (c.is_object()) return n.is_string() && c.contains(n.get_ref<const std::string&>());
    if (c.is_array()) {
      // Elements are compared with pyEqual, so 1 is found in [1.0], and lists and mappings match
      // by content.
      return std::any_of(c.begin(), c.end(), [&](const Json& e) { return pyEqual(e, n); });
    }
    if (c.is_string()) {
      if (!n.is_string())
        fail("'in <string>' requires string as left operand, not " + platform::kindName(n), line);
      return c.get_ref<const std::string&>().find(n.get_ref<const std::string&>()) !=
             std::string::npos;
    }
    fail("argument of type '" + platform::kindName(c) + "' is not iterable", line);
  }

  // -1, 0, 1 for the ordering operators; TypeError for kinds that do not order.
  int compare(const Json& a, const Json& b, const std::string& op, int line) const {
    if (isNumeric(a) && isNumeric(b)) {
      const long double x = toLongDouble(a), y = toLongDouble(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_string() && b.is_string()) {
      // Strings are ordered by their bytes, which for UTF-8 is also the order of the code points.
      const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_array() && b.is_array()) {
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The first unequal pair decides: [1, 9] sorts before [2, 0]. If that pair has no order,
        // the error names the kinds of the two elements, not of the lists. When no pair differs,
        // the shorter list is smaller.
        if (!pyEqual(a[i], b[i])) return compare(a[i], b[i], op, line);
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    fail("'" + op + "' not supported between instances of '" + platform::kindName(a) + "' and '" +
             platform::kindName(b) + "'",
         line);
  }

 private:
  const detail::Program& program_;
  Value context_;
  std::vector<std::unordered_map<std::string, Value>> scopes_;
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Expressions

struct Literal : Expr {
  // Built once by the parser. Each evaluation returns a Value that shares this Json, so loops do
  // not copy the constant.
  Value value;
  Value eval(Renderer&) const override { return value; }
};

struct ListLiteral : Expr {
  std::vector<ExprPtr> items;
  Value eval(Renderer& r) const override {
    Json list = Json::array();
    // Elements are copied into the new list, and an undefined one raises here instead of being
    // stored.
    for (const auto& e : items) list.push_back(r.use(e->eval(r)));
    return owned(std::move(list));
  }
};

struct NameExpr : Expr {
  std::string name;
  // Does not raise for an unknown name; the undefined value goes on to whatever encloses the
  // expression.
  Value eval(Renderer& r) const override { return r.lookup(name, line); }
};

// Names of the mapping methods: `d.items` means the method, not a key of that name, so reading
// it as an attribute would silently differ from the standard engine; it is refused instead.
bool isDictMethod(const std::string& name) {
  static const char* const kMethods[] = {"items",   "keys",  "values",  "get",
                                         "pop",     "copy",  "update",  "setdefault",
                                         "popitem", "clear", "fromkeys"};
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return name == m; });
}

struct GetAttr : Expr {
  ExprPtr base;
  std::string name;
  Value eval(Renderer& r) const override {
    const Value b = base->eval(r);
    // The test applies to mappings only. Other bases go on to item, which gives an undefined value
    // for the name.
    if (r.use(b).is_object() && isDictMethod(name)) {
      r.fail("'" + name + "' is a method of dict objects; read the key as ['" + name + "']", line);
    }
    return r.item(b, Json(name), line);
  }
};

struct GetItem : Expr {
  ExprPtr base;
  ExprPtr key;
  Value eval(Renderer& r) const override {
    const Value b = base->eval(r);
    // Checks the base before the key is evaluated, so when both are undefined the error names the
    // base.
    r.use(b);
    return r.item(b, r.use(key->eval(r)), line);
  }
};

// Calls items, keys, values or get on a mapping. The parser admits no other names and has checked
// the number of arguments, so eval tests neither.
struct MethodCall : Expr {
  ExprPtr base;
  std::string name;
  std::vector<ExprPtr> args;
  Value eval(Renderer& r) const override {
    const Value b = base->eval(r);
    const Json& obj = r.use(b);
    if (!obj.is_object()) {
      // Raises at once instead of returning an undefined value: the method is being called, so
      // there is no later use that could report it.
      r.failUndefined(
          undefinedValue(name, "'" + objectRepr(obj) + "' has no attribute '" + name + "'", line));
    }
    if (name == "get") {
      const Json& key = r.use(args[0]->eval(r));
      if (key.is_string()) {
        const auto found = obj.find(key.get_ref<const std::string&>());
        if (found != obj.end()) return within(b, *found);
      }
      // The fallback is evaluated only when the key is missing, and may itself be undefined.
      // Without one the result is null, which counts as defined.
      return args.size() > 1 ? args[1]->eval(r) : owned(nullptr);
    }
    Json result = Json::array();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (name == "items") {
        // Each entry becomes a list of two, which unpack can spread over two loop targets.
        // Json::array is needed because a braced list that starts with a string could otherwise be
        // read as a mapping entry.
        result.push_back(Json::array({it.key(), it.value()}));
      } else if (name == "keys") {
        result.push_back(it.key());
      } else {
        result.push_back(it.value());
      }
    }
    return owned(std::move(result));
  }
};

struct NotExpr : Expr {
  ExprPtr operand;
  Value eval(Renderer& r) const override { return owned(!r.truthy(operand->eval(r))); }
};

// Returns one of the operands, not a boolean: `0 or 'x'` gives 'x' and `0 and 'x'` gives 0. The
// right side is evaluated only if the left does not decide, and is returned unchecked, so it may
// be undefined.
struct AndOr : Expr {
  bool isAnd = true;
  ExprPtr left, right;
  Value eval(Renderer& r) const override {
    Value a = left->eval(r);
    const bool t = r.truthy(a);
    if (isAnd ? !t : t) return a;
    return right->eval(r);
  }
};

struct CondExpr : Expr {
  ExprPtr test, yes, no;
  Value eval(Renderer& r) const override {
    // Only the chosen branch is evaluated, so the other may hold names that do not exist. An
    // undefined test raises.
    if (r.truthy(test->eval(r))) return yes->eval(r);
    // Without an else branch the standard engine prints nothing; that is no missing key.
    if (no) return no->eval(r);
    return owned("");
  }
};

// Holds a whole chain: `1 < x < 5` is one node with two ops, and x is evaluated once. The chain
// stops at the first false link, leaving later operands unevaluated.
struct Compare : Expr {
  ExprPtr first;
  std::vector<std::pair<std::string, ExprPtr>> ops;
  Value eval(Renderer& r) const override {
    Value left = first->eval(r);
    for (const auto& [op, expr] : ops) {
      Value right = expr->eval(r);
      bool ok;
      if (op == "in" || op == "not in") {
        // The container is on the right. Comparing the result with (op == "in") turns it round for
        // "not in"; the equality branch does the same for "!=".
        ok = r.contains(right, left, line) == (op == "in");
      } else if (op == "==" || op == "!=") {
        ok = pyEqual(r.use(left), r.use(right)) == (op == "==");
      } else {
        const int c = r.compare(r.use(left), r.use(right), op, line);
        ok = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
      }
      if (!ok) return owned(false);
      // The right operand of this link becomes the left one of the next.
      left = std::move(right);
    }
    return owned(true);
  }
};

// C++ division cuts towards zero, so the quotient is lowered by one when there is a remainder and
// the signs differ: -7 / 2 gives -3 with remainder -1, and the result is -4. Callers must exclude
// a zero divisor and INT64_MIN / -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Binary : Expr {
  std::string op;
  ExprPtr left, right;

  Value eval(Renderer& r) const override {
    // Both sides are evaluated before either is checked. av and bv hold the trees that the
    // references a and b point into.
    const Value av = left->eval(r), bv = right->eval(r);
    const Json& a = r.use(av);
    const Json& b = r.use(bv);
    // Comes before the numeric case, so `1 ~ 2` is the text "12", not a calculation.
    if (op == "~") return owned(str(a) + str(b));
    if (isNumeric(a) && isNumeric(b)) return owned(numeric(r, a, b));
    if (op == "+" && a.is_string() && b.is_string()) {
      return owned(a.get_ref<const std::string&>() + b.get_ref<const std::string&>());
    }
    if (op == "+" && a.is_array() && b.is_array()) {
      // Copies the left list first, as it may belong to the context, which rendering must not
      // change.
      Json sum = a;
      for (const auto& e : b) sum.push_back(e);
      return owned(std::move(sum));
    }
    if (op == "*" && (isIntegral(a) || isIntegral(b)) &&
        (a.is_string() || a.is_array() || b.is_string() || b.is_array())) {
      // Two numbers were handled above, so exactly one side is the count and the other the
      // sequence; `3 * 'ab'` and `'ab' * 3` agree. A count of zero or less leaves the result
      // empty.
      const Json& seq = isIntegral(a) ? b : a;
      const int64_t times = toInt(isIntegral(a) ? a : b);
      Json result = seq.is_string() ? Json("") : Json::array();
      for (int64_t i = 0; i < times; ++i) {
        if (seq.is_string()) {
          result.get_ref<std::string&>() += seq.get_ref<const std::string&>();
        } else {
          for (const auto& e : seq) result.push_back(e);
        }
      }
      return owned(std::move(result));
    }
    r.fail("unsupported operand type(s) for " + op + ": '" + platform::kindName(a) + "' and '" +
               platform::kindName(b) + "'",
           line);
  }

  // Integers stay integers, and leaving the 64-bit range is an error. "/" and a negative exponent
  // use doubles, so 6 / 2 is 3.0 and 2 ** -1 is 0.5.
  Json numeric(Renderer& r, const Json& a, const Json& b) const {
    if (isIntegral(a) && isIntegral(b) && op != "/") {
      const int64_t x = toInt(a), y = toInt(b);
      int64_t z = 0;
      if (op == "+" || op == "-" || op == "*") {
        const bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &z)
                              : op == "-" ? __builtin_sub_overflow(x, y, &z)
                                          : __builtin_mul_overflow(x, y, &z);
        if (overflow) r.fail<ValueError>("integer overflow", line);
        return z;
      }
      if (op == "//" || op == "%") {
        if (y == 0) r.fail<ValueError>("integer division or modulo by zero", line);
        // The quotient would be 2^63, one more than int64_t can hold, and the division itself is
        // undefined in C++. The remainder is refused with it, since it is derived from the same
        // quotient.
        if (x == INT64_MIN && y == -1) r.fail<ValueError>("integer overflow", line);
        const int64_t q = floorDiv(x, y);
        // The remainder follows the floored quotient and takes the sign of the divisor: for -7 %
        // 2, q is -4 and -7 - (-4 * 2) is 1.
        return op == "//" ? q : x - q * y;
      }
      if (op == "**" && y >= 0) {
        int64_t result = 1;
        for (int64_t i = 0; i < y; ++i) {
          if (__builtin_mul_overflow(result, x, &result))
            r.fail<ValueError>("integer overflow", line);
        }
        return result;
      }
    }
    const double x = static_cast<double>(toLongDouble(a)), y = static_cast<double>(toLongDouble(b));
    if (op == "+") return x + y;
    if (op == "-") return x - y;
    if (op == "*") return x * y;
    if (op == "**") return std::pow(x, y);
    // Past the returns above, the operators left are "/", "//" and "%", and each of them divides
    // by y.
    if (y == 0) r.fail<ValueError>("float division by zero", line);
    if (op == "/") return x / y;
    if (op == "//") return std::floor(x / y);
    double m = std::fmod(x, y);
    // fmod keeps the sign of x, so the result is moved to the sign of y: -7.5 % 2 gives -1.5
    // first, then 0.5. This matches the integer case.
    if (m != 0 && ((m < 0) != (y < 0))) m += y;
    return m;
  }
};

struct Unary : Expr {
  bool negate = true;
  ExprPtr operand;
  Value eval(Renderer& r) const override {
    const Value v = operand->eval(r);
    const Json& j = r.use(v);
    if (!isNumeric(j))
      r.fail(std::string("bad operand type for unary ") + (negate ? "-" : "+") + ": '" +
                 platform::kindName(j) + "'",
             line);
    // A plus sign returns a number as it is but turns a boolean into 1 or 0.
    if (!negate) return j.is_boolean() ? owned(toInt(j)) : v;
    if (isIntegral(j)) {
      // INT64_MIN has no positive counterpart in 64 bits.
      if (toInt(j) == INT64_MIN) r.fail<ValueError>("integer overflow", line);
      return owned(-toInt(j));
    }
    return owned(-j.get<double>());
  }
};

// ---------------------------------------------------------------------------------------------
// Filters and tests

using FilterFn =
    std::function<Value(Renderer&, const Value& input, const std::vector<Value>& args, int line)>;

// Describes one filter to the parser and to FilterExpr. params fixes the order in which fn
// receives its arguments; the first `required` of them must be given, and defaults holds one value
// for each of the others.
struct FilterSpec {
  std::vector<std::string> params;  // after the input
  size_t required;
  std::vector<Json> defaults;  // for params[required..]
  FilterFn fn;
};

// Works byte by byte; in the C locale letters outside ASCII stay as they are. upperAscii does the
// same.
std::string lowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upperAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The table is built on first use and not changed afterwards. FilterExpr nodes keep pointers to
// its entries, so those must stay in place for as long as the program runs.
const std::map<std::string, FilterSpec>& filters() {
  static const std::map<std::string, FilterSpec> table = [] {
    std::map<std::string, FilterSpec> t;
    FilterSpec dflt{{"default_value", "boolean"},
                    0,
                    {"", false},
                    [](Renderer& r, const Value& in, const std::vector<Value>& a, int) {
                      // Tests defined() before anything else, which is why an undefined input does
                      // not raise here. With the second argument true, falsy input is replaced as
                      // well: `''|default('n', true)` gives 'n', `''|default('n')` the empty
                      // string.
                      if (!in.defined() || (r.truthy(a[1]) && !r.truthy(in))) return a[0];
                      return in;
                    }};
    t["default"] = dflt;
    t["d"] = dflt;
    t["join"] = {
        {"d"}, 0, {""}, [](Renderer& r, const Value& in, const std::vector<Value>& a, int line) {
          std::string out;
          // Text for the separator and each item comes from str, so numbers can be joined too: [1,
          // 2]|join('-') gives "1-2".
          const std::string sep = str(r.use(a[0]));
          bool first = true;
          for (const auto& item : r.iterate(in, line)) {
            if (!first) out += sep;
            first = false;
            out += str(r.use(item));
          }
          return owned(out);
        }};
    FilterSpec len{
        {}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int line) {
          return owned(static_cast<int64_t>(r.length(in, line)));
        }};
    t["length"] = len;
    t["count"] = len;
    t["lower"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int) {
                    return owned(lowerAscii(str(r.use(in))));
                  }};
    t["upper"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int) {
                    return owned(upperAscii(str(r.use(in))));
                  }};
    t["trim"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int) {
                   const std::string s = str(r.use(in));
                   size_t b = 0, e = s.size();
                   while (b < e && isSpace(s[b])) ++b;
                   while (e > b && isSpace(s[e - 1])) --e;
                   return owned(s.substr(b, e - b));
                 }};
    t["string"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int) {
                     return owned(str(r.use(in)));
                   }};
    t["first"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int line) {
                    auto items = r.iterate(in, line);
                    // An empty input gives an undefined value, not an error, so
                    // `xs|first|default('none')` works. The last filter behaves alike.
                    if (items.empty())
                      return undefinedValue("first", "no first item, sequence was empty", line);
                    return items.front();
                  }};
    t["last"] = {{}, 0, {}, [](Renderer& r, const Value& in, const std::vector<Value>&, int line) {
                   auto items = r.iterate(in, line);
                   if (items.empty())
                     return undefinedValue("last", "no last item, sequence was empty", line);
                   return items.back();
                 }};
    t["replace"] = {{"old", "new", "count"},
                    2,
                    {nullptr},
                    [](Renderer& r, const Value& in, const std::vector<Value>& a, int line) {
                      const std::string s = str(r.use(in));
                      const std::string from = str(r.use(a[0])), to = str(r.use(a[1]));
                      const Json& countJson = r.use(a[2]);
                      if (!countJson.is_null() && !isIntegral(countJson))
                        r.fail("replace count must be an integer", line);
                      // -1 means no limit: left is only compared with 0, and counting down from a
                      // negative number does not reach it. A negative count given by the template
                      // works the same way.
                      int64_t left = countJson.is_null() ? -1 : toInt(countJson);
                      std::string out;
                      if (from.empty()) {
                        // An empty search text matches before each character and at the end: 'ab'
                        // with '-' becomes "-a-b-", and with a count of 2 "-a-b".
                        for (const auto& c : splitCodePoints(s)) {
                          if (left != 0) out += to, --left;
                          out += c;
                        }
                        if (left != 0) out += to;
                        return owned(out);
                      }
                      size_t p = 0;
                      while (left != 0) {
                        const size_t f = s.find(from, p);
                        if (f == std::string::npos) break;
                        out.append(s, p, f - p);
                        out += to;
                        // Goes on after the match, so matches do not overlap and inserted text is
                        // not searched again: replacing 'aa' with 'b' in 'aaa' gives "ba".
                        p = f + from.size();
                        --left;
                      }
                      out.append(s, p);
                      return owned(out);
                    }};
    // As the standard filter: sorted keys, then <, >, & and ' escaped for HTML.
    t["tojson"] = {{"indent"},
                   0,
                   {nullptr},
                   [](Renderer& r, const Value& in, const std::vector<Value>& a, int line) {
                     const Json& indent = r.use(a[0]);
                     if (!indent.is_null() && !isIntegral(indent))
                       r.fail("tojson indent must be an integer", line);
                     const std::string text = dumpsPy(
                         r.use(in), indent.is_null() ? -1 : static_cast<int>(toInt(indent)), true);
                     std::string out;
                     for (char c : text) {
                       if (c == '<')
                         out += "\\u003c";
                       else if (c == '>')
                         out += "\\u003e";
                       else if (c == '&')
                         out += "\\u0026";
                       else if (c == '\'')
                         out += "\\u0027";
                       else
                         out += c;
                     }
                     return owned(out);
                   }};
    return t;
  }();
  return table;
}

// Calls one filter with its arguments in the order of spec->params. The input is handed over
// unchecked, so the filter decides what an undefined one means: default accepts it, while the
// others raise through Renderer::use.
struct FilterExpr : Expr {
  ExprPtr input;
  const FilterSpec* spec = nullptr;
  std::vector<ExprPtr> args;  // bound to spec->params; null where the default applies
  Value eval(Renderer& r) const override {
    const Value in = input->eval(r);
    std::vector<Value> values;
    for (size_t i = 0; i < spec->params.size(); ++i) {
      if (i < args.size() && args[i]) {
        values.push_back(args[i]->eval(r));
      } else {
        // defaults starts at the first optional parameter. For replace, required is 2, so
        // parameter 2, the count, takes defaults[0].
        values.push_back(owned(spec->defaults[i - spec->required]));
      }
    }
    return spec->fn(r, in, values, line);
  }
};

// Expects a name that knownTest has accepted: whatever is not matched above the last line is
// treated as sequence or iterable. TestExpr handles defined and undefined itself.
bool runTest(const std::string& name, const Json& j) {
  if (name == "none") return j.is_null();
  if (name == "true") return j.is_boolean() && j.get<bool>();
  if (name == "false") return j.is_boolean() && !j.get<bool>();
  if (name == "boolean") return j.is_boolean();
  if (name == "string") return j.is_string();
  if (name == "number") return isNumeric(j);
  if (name == "mapping") return j.is_object();
  return j.is_string() || j.is_array() || j.is_object();  // sequence, iterable
}

// Lets the parser refuse an unknown test before rendering starts. A new test must be added here
// and in runTest, or it would be taken for a sequence test.
bool knownTest(const std::string& name) {
  static const char* const kTests[] = {"defined", "undefined", "none",    "true",
                                       "false",   "boolean",   "string",  "number",
                                       "mapping", "sequence",  "iterable"};
  return std::any_of(std::begin(kTests), std::end(kTests),
                     [&](const char* t) { return name == t; });
}

struct TestExpr : Expr {
  ExprPtr input;
  std::string name;
  bool negate = false;
  Value eval(Renderer& r) const override {
    const Value v = input->eval(r);
    bool result;
    if (name == "defined" || name == "undefined") {
      // Looks at the value without Renderer::use, which would raise for the very case being asked
      // about.
      result = v.defined() == (name == "defined");
    } else {
      result = runTest(name, r.use(v));
    }
    return owned(result != negate);
  }
};

// ---------------------------------------------------------------------------------------------
// Statements

struct TextNode : Node {
  std::string text;
  void render(Renderer& r) const override { r.out() += text; }
};

struct OutputNode : Node {
  ExprPtr expr;
  // An undefined value is an error when printed, not empty text. Null is defined and goes to str.
  void render(Renderer& r) const override { r.out() += str(r.use(expr->eval(r))); }
};

// The first true condition wins, and later ones are not evaluated. No scope is opened, so a set
// inside a branch stays visible after endif.
struct IfNode : Node {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
  void render(Renderer& r) const override {
    for (const auto& [cond, body] : branches) {
      if (r.truthy(cond->eval(r))) {
        r.renderBody(body);
        return;
      }
    }
    r.renderBody(otherwise);
  }
};

// Binds loop or set targets in the innermost scope. One target takes the value whole; several need
// a value that iterates to exactly as many parts, so 'ab' fills two targets with 'a' and 'b'.
void unpack(Renderer& r, const std::vector<std::string>& targets, const Value& v, int line) {
  if (targets.size() == 1) {
    r.assign(targets[0], v);
    return;
  }
  const auto parts = r.iterate(v, line);
  if (parts.size() != targets.size()) {
    r.fail<ValueError>(
        parts.size() < targets.size()
            ? "not enough values to unpack (expected " + std::to_string(targets.size()) + ", got " +
                  std::to_string(parts.size()) + ")"
            : "too many values to unpack (expected " + std::to_string(targets.size()) + ")",
        line);
  }
  for (size_t i = 0; i < targets.size(); ++i) r.assign(targets[i], parts[i]);
}

// Works out its items once, drops those that the filter rejects, and then renders the body with a
// fresh scope per item. A variable set in the body is therefore gone at the next pass.
struct ForNode : Node {
  std::vector<std::string> targets;
  ExprPtr iter;
  ExprPtr filter;  // `for x in xs if cond`
  Body body;
  Body otherwise;
  void render(Renderer& r) const override {
    std::vector<Value> items = r.iterate(iter->eval(r), line);
    if (filter) {
      std::vector<Value> kept;
      // The filter runs over all items before the first pass. Only then are the final count and
      // the loop values known, and the filter itself cannot see this loop's `loop`.
      for (auto& item : items) {
        r.pushScope();
        try {
          unpack(r, targets, item, line);
          const bool keep = r.truthy(filter->eval(r));
          r.popScope();
          if (keep) kept.push_back(std::move(item));
        } catch (...) {
          // Keeps pushes and pops paired when the condition raises.
          r.popScope();
          throw;
        }
      }
      items = std::move(kept);
    }
    // Covers an empty sequence as well as one whose items were all filtered out.
    if (items.empty()) {
      r.renderBody(otherwise);
      return;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < n; ++i) {
      r.pushScope();
      try {
        unpack(r, targets, items[static_cast<size_t>(i)], line);
        // Set after the targets, so it replaces a target that is itself called loop. The counts
        // cover the kept items: for [10, 20, 30] with `if x > 10`, n is 2, and the pass for 20 has
        // index 1, revindex 2 and revindex0 1.
        r.assign("loop", owned(Json{{"index", i + 1},
                                    {"index0", i},
                                    {"revindex", n - i},
                                    {"revindex0", n - i - 1},
                                    {"first", i == 0},
                                    {"last", i == n - 1},
                                    {"length", n}}));
        r.renderBody(body);
      } catch (...) {
        r.popScope();
        throw;
      }
      r.popScope();
    }
  }
};

// Assigns in the innermost scope: at the top level the name lasts to the end, within a for loop to
// the end of the pass.
struct SetNode : Node {
  std::vector<std::string> targets;
  ExprPtr value;
  void render(Renderer& r) const override {
    // An undefined value may be assigned; using the name later reports it.
    unpack(r, targets, value->eval(r), line);
  }
};

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // The token list must end with Tok::End, as Lexer::run leaves it; peek and next rely on there
  // being at least that one token.
  Parser(std::vector<Token> tokens, std::string name)
      : toks_(std::move(tokens)), name_(std::move(name)) {}

  // With no end tags, parseBody stops only at the end of the template, and a stray endif is
  // reported as an unknown tag.
  Body parseTemplate() {
    std::string end;
    Body body = parseBody({}, end);
    return body;
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  // Looking past the end gives the End token again.
  const Token& peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  // Returns a copy and does not step beyond End, so cur stays valid however often next is called.
  Token next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }

  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message, name_, line);
  }

  // The wording for "got ..." in error messages. Tags, strings and numbers are named by kind,
  // names and operators by their own text.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::VarEnd:
        return "end of print statement";
      case Tok::BlockEnd:
        return "end of statement block";
      case Tok::End:
        return "end of template";
      case Tok::String:
        return "string";
      case Tok::Int:
      case Tok::Float:
        return "number";
      default:
        return "'" + t.text + "'";
    }
  }

  [[noreturn]] void unexpected(const std::string& expected) const {
    fail("expected " + expected + ", got " + describe(cur()), cur().line);
  }

  bool isOp(const char* op) const { return cur().type == Tok::Op && cur().text == op; }
  bool isName(const char* name) const { return cur().type == Tok::Name && cur().text == name; }
  void expectOp(const char* op) {
    if (!isOp(op)) unexpected(std::string("'") + op + "'");
    next();
  }
  void expectBlockEnd() {
    if (cur().type != Tok::BlockEnd) unexpected("end of statement block");
    next();
  }
  std::string expectName() {
    if (cur().type != Tok::Name) unexpected("a name");
    return next().text;
  }

  // Statements up to one of `endTags`; `end` receives the tag found (its name is consumed).
  Body parseBody(const std::vector<std::string>& endTags, std::string& end) {
    Body body;
    while (true) {
      // The reference stays good across next(), which moves pos_ but leaves toks_ as it is.
      const Token& t = cur();
      if (t.type == Tok::End) {
        if (endTags.empty()) return body;
        // The file ended inside an open block. The message lists the tags that could have closed
        // it.
        fail("unexpected end of template; expected " + join(endTags), t.line);
      }
      if (t.type == Tok::Data) {
        auto n = std::make_unique<TextNode>();
        n->line = t.line;
        n->text = t.text;
        body.push_back(std::move(n));
        next();
      } else if (t.type == Tok::VarBegin) {
        next();
        auto n = std::make_unique<OutputNode>();
        n->line = t.line;
        n->expr = expression();
        if (cur().type != Tok::VarEnd) unexpected("end of print statement");
        next();
        body.push_back(std::move(n));
      } else {  // BlockBegin
        next();
        const Token tag = cur();
        if (tag.type != Tok::Name) unexpected("a statement name");
        // Checked before the statement names. The rest of the tag is left to the caller, since
        // elif has a condition to read while else and endif must close at once.
        if (std::find(endTags.begin(), endTags.end(), tag.text) != endTags.end()) {
          next();
          end = tag.text;
          return body;
        }
        next();
        if (tag.text == "if") {
          body.push_back(parseIf(tag.line));
        } else if (tag.text == "for") {
          body.push_back(parseFor(tag.line));
        } else if (tag.text == "set") {
          body.push_back(parseSet(tag.line));
        } else if (endTags.empty()) {
          fail("unknown tag '" + tag.text + "'", tag.line);
        } else {
          // Tags are checked against the innermost open block only, so an endif inside a for is
          // reported with 'else' or 'endfor' as the expected tags.
          fail("unexpected tag '" + tag.text + "'; expected " + join(endTags), tag.line);
        }
      }
    }
  }

  static std::string join(const std::vector<std::string>& tags) {
    std::string out;
    for (size_t i = 0; i < tags.size(); ++i) {
      // Three tags read "'elif', 'else' or 'endif'", two read "'else' or 'endfor'".
      if (i) out += i + 1 == tags.size() ? " or " : ", ";
      out += "'" + tags[i] + "'";
    }
    return out;
  }

  // Starts after the word if. Each round closes the tag that holds cond, reads the body and stores
  // the two together; an elif supplies the next cond and goes round again. After an else only
  // endif is accepted, so a later elif is an error.
  std::unique_ptr<Node> parseIf(int line) {
    auto n = std::make_unique<IfNode>();
    n->line = line;
    ExprPtr cond = expression();
    while (true) {
      expectBlockEnd();
      std::string end;
      Body body = parseBody({"elif", "else", "endif"}, end);
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (end == "elif") {
        cond = expression();
        continue;
      }
      if (end == "else") {
        expectBlockEnd();
        n->otherwise = parseBody({"endif"}, end);
      }
      expectBlockEnd();
      return n;
    }
  }

  // Reads `k, v` or `(k, v)`. A trailing comma is allowed only within parentheses, where the
  // closing one marks the end.
  std::vector<std::string> targets() {
    std::vector<std::string> names;
    const bool paren = isOp("(");
    if (paren) next();
    names.push_back(expectName());
    while (isOp(",")) {
      next();
      if (paren && isOp(")")) break;
      names.push_back(expectName());
    }
    if (paren) expectOp(")");
    return names;
  }

  std::unique_ptr<Node> parseFor(int line) {
    auto n = std::make_unique<ForNode>();
    n->line = line;
    n->targets = targets();
    if (!isName("in")) unexpected("'in'");
    next();
    // Parsed without the conditional form; otherwise in `for x in xs if x` the `if` would be read
    // as part of the iterated expression and no filter would be left.
    n->iter = expression(false);
    if (isName("if")) {
      next();
      n->filter = expression();
    }
    expectBlockEnd();
    std::string end;
    n->body = parseBody({"else", "endfor"}, end);
    if (end == "else") {
      expectBlockEnd();
      n->otherwise = parseBody({"endfor"}, end);
    }
    expectBlockEnd();
    return n;
  }

  std::unique_ptr<Node> parseSet(int line) {
    auto n = std::make_unique<SetNode>();
    n->line = line;
    n->targets = targets();
    expectOp("=");
    n->value = expression();
    expectBlockEnd();
    return n;
  }

  // --- expressions, in the engine's precedence order ---

  template <class T>
  std::unique_ptr<T> make(int line) {
    // Sets the line on each new node, as runtime errors take their line number from there.
    auto e = std::make_unique<T>();
    e->line = line;
    return e;
  }

  // The entry to the precedence ladder. Each level calls the next tighter one for its operands:
  // condition, or, and, not, comparison, + and -, ~, * and its kin, **, sign.
  ExprPtr expression(bool withCondexpr = true) { return withCondexpr ? condexpr() : orExpr(); }

  // The value comes before its test, so it is parsed first and then moved into the node. The else
  // part calls condexpr again, so `a if t else b if u else c` nests to the right.
  ExprPtr condexpr() {
    ExprPtr e = orExpr();
    while (isName("if")) {
      auto c = make<CondExpr>(cur().line);
      next();
      c->test = orExpr();
      c->yes = std::move(e);
      if (isName("else")) {
        next();
        c->no = condexpr();
      }
      e = std::move(c);
    }
    return e;
  }

  // The tree built so far becomes the left operand of each new node, so a chain groups from the
  // left. andExpr works the same way and is called for the operands, so `and` binds tighter.
  ExprPtr orExpr() {
    ExprPtr e = andExpr();
    while (isName("or")) {
      auto n = make<AndOr>(cur().line);
      next();
      n->isAnd = false;
      n->left = std::move(e);
      n->right = andExpr();
      e = std::move(n);
    }
    return e;
  }

  ExprPtr andExpr() {
    ExprPtr e = notExpr();
    while (isName("and")) {
      auto n = make<AndOr>(cur().line);
      next();
      n->left = std::move(e);
      n->right = notExpr();
      e = std::move(n);
    }
    return e;
  }

  // Sits above the comparisons, so `not a == b` means not (a == b). The recursion allows `not not
  // x`.
  ExprPtr notExpr() {
    if (isName("not")) {
      auto n = make<NotExpr>(cur().line);
      next();
      n->operand = notExpr();
      return n;
    }
    return compare();
  }

  // Collects a whole chain in one node, as `a < b < c` must not be read as (a < b) < c. Without an
  // operator the operand is returned unwrapped.
  ExprPtr compare() {
    const int line = cur().line;
    ExprPtr e = math1();
    std::vector<std::pair<std::string, ExprPtr>> ops;
    while (true) {
      std::string op;
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
           cur().text == ">" || cur().text == ">=")) {
        op = next().text;
      } else if (isName("in")) {
        next();
        op = "in";
      } else if (isName("not") && peek().type == Tok::Name && peek().text == "in") {
        next();
        next();
        op = "not in";
      } else {
        break;
      }
      ops.emplace_back(op, math1());
    }
    if (ops.empty()) return e;
    auto c = make<Compare>(line);
    c->first = std::move(e);
    c->ops = std::move(ops);
    return c;
  }

  // Takes ownership of both operands. The line is that of the operator, which is what a type error
  // will name.
  ExprPtr binary(ExprPtr left, std::string op, ExprPtr right, int line) {
    auto b = make<Binary>(line);
    b->op = std::move(op);
    b->left = std::move(left);
    b->right = std::move(right);
    return b;
  }

  // Loops instead of recursing, so 5 - 2 - 1 is (5 - 2) - 1.
  ExprPtr math1() {
    ExprPtr e = concat();
    while (isOp("+") || isOp("-")) {
      const Token t = next();
      e = binary(std::move(e), t.text, concat(), t.line);
    }
    return e;
  }

  // Binds tighter than + but looser than *: `'a' ~ 2 * 3` gives "a6", while `1 + 2 ~ 3` would add
  // 1 to the text "23" and fails.
  ExprPtr concat() {
    ExprPtr e = math2();
    while (isOp("~")) {
      const Token t = next();
      e = binary(std::move(e), "~", math2(), t.line);
    }
    return e;
  }

  ExprPtr math2() {
    ExprPtr e = power();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token t = next();
      e = binary(std::move(e), t.text, power(), t.line);
    }
    return e;
  }

  // Groups from the left, unlike Python: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. The sign belongs to
  // the operand, so -1 ** 2 is 1.
  ExprPtr power() {
    ExprPtr e = unary();
    while (isOp("**")) {
      const Token t = next();
      e = binary(std::move(e), "**", unary(), t.line);
    }
    return e;
  }

  // Attribute and item access bind tighter than the sign, filters looser: `-a.b|string` negates
  // a.b and then converts the result. The inner call passes false so that the filter is left for
  // the outermost sign.
  ExprPtr unary(bool withFilter = true) {
    ExprPtr e;
    if (isOp("-") || isOp("+")) {
      auto u = make<Unary>(cur().line);
      u->negate = next().text == "-";
      u->operand = unary(false);
      e = std::move(u);
    } else {
      e = primary();
    }
    e = postfix(std::move(e));
    if (withFilter) e = filterExpr(std::move(e));
    return e;
  }

  ExprPtr literal(Json value, int line) {
    auto l = make<Literal>(line);
    l->value = owned(std::move(value));
    return l;
  }

  int64_t intLiteral(const Token& t) const {
    try {
      // The lexer hands over digits only, so std::stoll reads the whole text; a value above the
      // 64-bit signed range becomes a syntax error.
      return static_cast<int64_t>(std::stoll(t.text));
    } catch (const std::out_of_range&) {
      fail("integer literal out of range", t.line);
    }
  }

  ExprPtr primary() {
    const Token t = cur();
    switch (t.type) {
      case Tok::Name: {
        next();
        // These words are constants in both spellings, so a context key with such a name cannot be
        // read as a bare name.
        if (t.text == "true" || t.text == "True") return literal(true, t.line);
        if (t.text == "false" || t.text == "False") return literal(false, t.line);
        if (t.text == "none" || t.text == "None") return literal(nullptr, t.line);
        auto n = make<NameExpr>(t.line);
        n->name = t.text;
        return n;
      }
      case Tok::String: {
        std::string s;
        while (cur().type == Tok::String) s += next().text;  // adjacent strings join
        return literal(s, t.line);
      }
      case Tok::Int:
        next();
        return literal(intLiteral(t), t.line);
      case Tok::Float:
        next();
        return literal(std::stod(t.text), t.line);
      case Tok::Op:
        if (t.text == "(") {
          next();
          ExprPtr first = expression();
          // Parentheses around one expression only group it. A comma makes a list: (1) is 1, while
          // (1,) is a list with one element. Tuples and lists share ListLiteral.
          if (!isOp(",")) {
            expectOp(")");
            return first;
          }
          auto list = make<ListLiteral>(t.line);
          list->items.push_back(std::move(first));
          while (isOp(",")) {
            next();
            if (isOp(")")) break;
            list->items.push_back(expression());
          }
          expectOp(")");
          return list;
        }
        if (t.text == "[") {
          next();
          auto list = make<ListLiteral>(t.line);
          // Accepts an empty list and a comma after the last element. If neither a comma nor the
          // bracket follows an element, expectOp reports it.
          while (!isOp("]")) {
            list->items.push_back(expression());
            if (!isOp(",")) break;
            next();
          }
          expectOp("]");
          return list;
        }
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  // Wraps e once for each access, so a.b[0] becomes an item access whose base is the attribute
  // access.
  ExprPtr postfix(ExprPtr e) {
    while (true) {
      if (isOp(".")) {
        const int line = next().line;
        if (cur().type == Tok::Name) {
          const std::string name = next().text;
          // A parenthesis right after the name decides between a method call and reading a key.
          if (isOp("(")) {
            e = methodCall(std::move(e), name, line);
          } else {
            auto g = make<GetAttr>(line);
            g->base = std::move(e);
            g->name = name;
            e = std::move(g);
          }
        } else if (cur().type == Tok::Int) {
          auto g = make<GetItem>(line);
          g->base = std::move(e);
          // `a.0` becomes the same node as `a[0]`. It works because the lexer does not read digits
          // after a dot as a float.
          g->key = literal(intLiteral(next()), line);
          e = std::move(g);
        } else {
          unexpected("a name or number after '.'");
        }
      } else if (isOp("[")) {
        const int line = next().line;
        auto g = make<GetItem>(line);
        g->base = std::move(e);
        g->key = expression();
        expectOp("]");
        e = std::move(g);
      } else if (isOp("(")) {
        fail("only the dict methods items(), keys(), values() and get() can be called", cur().line);
      } else {
        return e;
      }
    }
  }

  // Arguments in parentheses: positional ones, then name=value ones.
  void arguments(std::vector<ExprPtr>& positional,
                 std::vector<std::pair<std::string, ExprPtr>>& named) {
    expectOp("(");
    while (!isOp(")")) {
      // Needs two tokens to tell `name=value` from an expression that starts with a name; "==" is
      // a different operator token and does not match.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string key = next().text;
        next();
        named.emplace_back(std::move(key), expression());
      } else {
        if (!named.empty()) fail("positional argument after a named one", cur().line);
        positional.push_back(expression());
      }
      // A comma before the closing parenthesis is accepted, as the loop test then sees ")".
      if (!isOp(",")) break;
      next();
    }
    expectOp(")");
  }

  ExprPtr methodCall(ExprPtr base, const std::string& name, int line) {
    if (name != "items" && name != "keys" && name != "values" && name != "get") {
      fail("only the dict methods items(), keys(), values() and get() can be called", line);
    }
    auto m = make<MethodCall>(line);
    m->base = std::move(base);
    m->name = name;
    std::vector<std::pair<std::string, ExprPtr>> named;
    arguments(m->args, named);
    // get takes a key and an optional fallback, the others nothing. MethodCall::eval indexes args
    // on the strength of this check.
    const size_t min = name == "get" ? 1 : 0, max = name == "get" ? 2 : 0;
    if (!named.empty() || m->args.size() < min || m->args.size() > max) {
      fail("wrong arguments for " + name + "()", line);
    }
    return m;
  }

  // Reads filters and `is` tests in one loop, each wrapping the result so far, so `x|trim|upper`
  // trims first. Names and arguments are checked here, which makes a misspelt filter a syntax
  // error even in a branch that would not be rendered.
  ExprPtr filterExpr(ExprPtr e) {
    while (true) {
      if (isOp("|")) {
        const int line = next().line;
        const std::string name = expectName();
        const auto found = filters().find(name);
        if (found == filters().end()) fail("no filter named '" + name + "'", line);
        const FilterSpec& spec = found->second;
        auto f = make<FilterExpr>(line);
        f->input = std::move(e);
        f->spec = &spec;
        std::vector<ExprPtr> positional;
        std::vector<std::pair<std::string, ExprPtr>> named;
        if (isOp("(")) arguments(positional, named);
        if (positional.size() > spec.params.size())
          fail("too many arguments for filter '" + name + "'", line);
        // One slot per parameter, null until filled. For `s|replace('a', new='b')` slots 0 and 1
        // are set and slot 2 stays null, so eval takes the default count.
        f->args.resize(spec.params.size());
        for (size_t i = 0; i < positional.size(); ++i) f->args[i] = std::move(positional[i]);
        for (auto& [key, value] : named) {
          const auto p = std::find(spec.params.begin(), spec.params.end(), key);
          if (p == spec.params.end())
            fail("filter '" + name + "' has no argument '" + key + "'", line);
          auto& slot = f->args[static_cast<size_t>(p - spec.params.begin())];
          // A slot may already be filled by a positional argument or by an earlier one of the same
          // name.
          if (slot) fail("argument '" + key + "' of filter '" + name + "' given twice", line);
          slot = std::move(value);
        }
        for (size_t i = 0; i < spec.required; ++i) {
          if (!f->args[i])
            fail("filter '" + name + "' needs the argument '" + spec.params[i] + "'", line);
        }
        e = std::move(f);
      } else if (isName("is")) {
        const int line = next().line;
        auto t = make<TestExpr>(line);
        if (isName("not")) {
          next();
          // Takes the `not` of `is not`, so the negation belongs to the test and not to the
          // operand.
          t->negate = true;
        }
        t->name = expectName();
        if (!knownTest(t->name)) fail("no test named '" + t->name + "'", line);
        t->input = std::move(e);
        e = std::move(t);
      } else if (isOp("(")) {
        fail("only the dict methods items(), keys(), values() and get() can be called", cur().line);
      } else {
        return e;
      }
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  std::string name_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Template::Template(std::string_view text, RenderOptions options) {
  auto program = std::make_shared<detail::Program>();
  program->name = options.name;
  // The whole text is lexed before parsing begins, so a lexical error late in the template is
  // reported ahead of a grammar error earlier in it.
  Parser parser(Lexer(text, options).run(), options.name);
  program->body = parser.parseTemplate();
  program_ = std::move(program);
}

std::string Template::render(const Json& context) const {
  // Static because the Renderer borrows its context instead of copying it. A null context is
  // rendered as an empty mapping.
  static const Json kEmpty = Json::object();
  if (!context.is_null() && !context.is_object()) {
    throw TypeError("template context must be a dict, not " + platform::kindName(context));
  }
  // A new Renderer per call keeps scopes and output apart, while the parsed program is shared and
  // only read.
  return Renderer(*program_, context.is_null() ? kEmpty : context).run();
}

const std::string& Template::name() const { return program_->name; }

std::string render(std::string_view text, const Json& context, const RenderOptions& options) {
  // Parses anew at each call; a caller that renders one text repeatedly saves that work by keeping
  // a Template.
  return Template(text, options).render(context);
}

Template loadTemplate(const std::string& folder, const std::string& name, RenderOptions options) {
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const std::string piece =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Pieces between slashes are compared whole: "a/../b" is refused, whereas "a..b" is a single
    // ordinary piece.
    if (piece == "..") throw TemplateNotFound(name);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string path = folder + "/" + name;
  std::error_code ec;
  // With the error code form a failed lookup does not throw; it counts as no regular file, so
  // missing paths and directories end the same way.
  if (!std::filesystem::is_regular_file(path, ec)) throw TemplateNotFound(name);
  std::string text;
  try {
    text = readText(path);
  } catch (const std::system_error&) {
    // A file that exists but cannot be read is reported as not found, so the caller has one
    // exception for both cases. Syntax errors arise later and pass through unchanged.
    throw TemplateNotFound(name);
  }
  // Error messages then show the name that was asked for, unless the caller chose one.
  if (options.name.empty()) options.name = name;
  return Template(text, std::move(options));
}

}  // namespace platform::tmpl
