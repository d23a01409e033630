// Text forms of values as the tools show them: the printed forms of the dynamic platform
// (`repr`, `str`, truthiness) and its standard JSON writer, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/json_fwd.h"

namespace platform {

// Printed form: 'text' (double quotes when the text holds ' and no "), True/False/None, ints,
// floats as 1.0 / 1e+20 / inf / nan, lists ['a', 1], dicts {'k': 1} in insertion order.
// Non-printable characters are escaped (\n, \x01, \xa0, \u2028, ...); printable non-ASCII stays.
std::string repr(const Json& value);

// Like repr, except that a string is its bare text.
std::string str(const Json& value);

// False for null, false, 0, 0.0, "", [] and {}; true otherwise (NaN is true).
bool truthy(const Json& value);

// The shortest text that reads back as the same double, as the platform prints floats:
// 0.1, 1.0, 1e+16, 1e-05, -0.0, inf, -inf, nan.
std::string floatRepr(double value);

// The standard JSON text with default settings: ", " and ": " separators on one line when
// indent < 0; with indent >= 0 one item per line, "," at line ends, nested levels indented by
// `indent` blanks, empty containers as [] and {}. Non-ASCII is written as \uXXXX (surrogate
// pairs above U+FFFF), floats as floatRepr, Infinity / -Infinity / NaN. Bytes that are not
// UTF-8 are written as \ufffd. sortKeys orders object keys by code point.
std::string dumpsPy(const Json& value, int indent = -1, bool sortKeys = false);

// Parses standard JSON text (not the Infinity / NaN words). Throws ValueError naming the
// position on malformed text.
Json loadsPy(std::string_view text);

}  // namespace platform
