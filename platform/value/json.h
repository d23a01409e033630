#pragma once

#include <nlohmann/json.hpp>

#include "platform/value/json_fwd.h"
