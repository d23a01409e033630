#pragma once

#include <nlohmann/json.hpp>

#include "platform/value/json_fwd.h"

// Compiled once, in json_instance.cpp: the members of the value type are the bulk of what every
// source would otherwise compile again.
extern template class nlohmann::basic_json<platform::json_object::IndexedMap>;

namespace platform {
// Reads standard JSON text event by event into `events`, as loadsPy reads it (the same nesting
// bound and errors, ValueError naming `sourceName`), without building the value: for records
// whose few members of interest are picked as they pass.
void scanPy(std::string_view text, nlohmann::json_sax<Json>& events,
            const std::string& sourceName = "");
}  // namespace platform
