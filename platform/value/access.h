// Reading a member of a mapping the way the dynamic platform's subscript does: a missing key is
// a KeyError naming it, a value that is no mapping a TypeError naming its kind.
#pragma once

#include <string>

#include "platform/value/json_fwd.h"

namespace platform {

// The Python type name of a value's kind: "NoneType", "bool", "int", "float", "str", "list",
// "dict".
std::string kindName(const Json& value);

const Json& item(const Json& map, const std::string& key);
Json& item(Json& map, const std::string& key);

}  // namespace platform
