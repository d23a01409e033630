#pragma once

#include <nlohmann/json.hpp>

#include "platform/value/json_fwd.h"

// Compiled once, in json_instance.cpp: the members of the value type are the bulk of what every
// source would otherwise compile again.
extern template class nlohmann::basic_json<platform::json_object::IndexedMap>;
