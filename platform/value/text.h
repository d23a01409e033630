// Text forms of values as the tools show them: the printed forms of the dynamic platform
// (`repr`, `str`, truthiness) and its standard JSON writer, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "platform/value/json_fwd.h"

namespace platform {

// Printed form: 'text' (double quotes when the text holds ' and no "), True/False/None, ints,
// floats as 1.0 / 1e+20 / inf / nan, lists ['a', 1], dicts {'k': 1} in insertion order.
// Non-printable characters are escaped (\n, \x01, \xa0, \u2028, ...); printable non-ASCII stays.
std::string repr(const Json& value);

// Like repr, except that a string is its bare text.
std::string str(const Json& value);

// The text with the characters repr would escape escaped the same way (\n, \x1b, \u2028, bytes
// that are not UTF-8 as \xff), without quotes; printable text, backslashes included, unchanged.
// For outside text in a log line: it cannot start a line of its own.
std::string escapeNonPrintable(std::string_view text);

// The text with what would start a line, move the cursor, colour or reorder the text around it
// escaped as escapeNonPrintable escapes it: C0 and C1 controls (\n, \r, \t, \x1b, \x85), DEL,
// the line and paragraph separators and the bidirectional controls (\u2028, \u202e, \u2066,
// \u200f, \u061c), and bytes that are not UTF-8 (\xff). Everything else, non-ASCII letters,
// blanks and backslashes included, stays as it is: the rule of every log and report line.
std::string escapeControls(std::string_view text);

// ASCII case changes (no locale): for names, methods and keywords.
std::string asciiLower(std::string text);
std::string asciiUpper(std::string text);

// The text form of a list of texts, as repr gives it: "['a', 'b']".
std::string reprList(const std::vector<std::string>& items);

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i. A byte that
// does not start a well-formed sequence (overlong, surrogate, truncated) yields -1 and
// advances by one byte.
int32_t nextCodePoint(std::string_view text, size_t& i);

// False for null, false, 0, 0.0, "", [] and {}; true otherwise (NaN is true).
bool truthy(const Json& value);

// `value == True` and `value == False` of the dynamic platform: only booleans and the numbers 1
// and 0 compare equal (the text "true" does not), as configuration flags are read.
bool equalsTrue(const Json& value);
bool equalsFalse(const Json& value);

// The shortest text that reads back as the same double, as the platform prints floats:
// 0.1, 1.0, 1e+16, 1e-05, -0.0, inf, -inf, nan.
std::string floatRepr(double value);

// The standard JSON text with default settings: ", " and ": " separators on one line when
// indent < 0; with indent >= 0 one item per line, "," at line ends, nested levels indented by
// `indent` blanks, empty containers as [] and {}. Non-ASCII is written as \uXXXX (surrogate
// pairs above U+FFFF), floats as floatRepr. Bytes that are not UTF-8 are written as \ufffd.
// sortKeys orders object keys by code point. An infinite or NaN float throws ValueError: no
// JSON reader takes it back.
std::string dumpsPy(const Json& value, int indent = -1, bool sortKeys = false);

// The deepest nesting of arrays and objects (or XML elements) the readers of outside text
// accept: far beyond any real document, well inside what the recursive writers, copies and
// walks of a value can take on the stack.
constexpr int kMaxNestingDepth = 512;

// Parses standard JSON text. Throws ValueError naming the position on malformed text, on a
// number beyond the double range and on nesting deeper than kMaxNestingDepth; with a
// sourceName the text names it too.
Json loadsPy(std::string_view text, const std::string& sourceName = "");

}  // namespace platform
