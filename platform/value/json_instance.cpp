// The one instantiation of the value type: every other translation unit sees it declared extern
// (platform/value/json.h) and links against this one instead of compiling its members again.
#include "platform/value/json.h"

template class nlohmann::basic_json<platform::json_object::IndexedMap>;
