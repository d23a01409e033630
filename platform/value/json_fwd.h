// The one value type of the system: an insertion-ordered JSON tree. Headers include this file;
// sources that touch values include "platform/value/json.h".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace platform {
using Json = nlohmann::ordered_json;
}  // namespace platform
