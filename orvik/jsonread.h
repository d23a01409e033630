// Small readers of values that several modules share.
#pragma once

#include <string>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik {

// The member `key` of a mapping; a KeyError naming the key when it is missing or `obj` is no
// mapping at all.
inline const platform::Json& needKey(const platform::Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) throw platform::KeyError(key);
  return obj[key];
}

// The text form (str) of the member `key`, which must be there.
inline std::string needText(const platform::Json& obj, const std::string& key) {
  return platform::str(needKey(obj, key));
}

// A value as text: "" for null, a text as it is, anything else in its JSON form.
inline std::string plainText(const platform::Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A text as it is, anything else (null included) in its JSON form.
inline std::string jsonOrText(const platform::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace orvik
