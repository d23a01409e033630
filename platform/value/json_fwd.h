// The one value type of the system: an insertion-ordered JSON tree whose objects find a member
// through a hash index. Headers include this file; sources that touch values include
// "platform/value/json.h".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/value/indexed_map.h"

namespace platform {
using Json = nlohmann::basic_json<json_object::IndexedMap>;
}  // namespace platform
