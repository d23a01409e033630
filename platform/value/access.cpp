/*
 * Names a JSON value's kind in Python's terms and looks up object members strictly. The const and
 * mutable lookups share one template, which checks the kind first and then the key, so a caller
 * gets a reference into the map or an exception.
 */
#include "platform/value/access.h"

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform {

std::string kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "value";
  }
}

namespace {
template <typename J>
J& itemOf(J& map, const std::string& key) {
  if (!map.is_object()) {
    throw TypeError("'" + kindName(map) + "' object is not subscriptable by '" + key + "'");
  }
  // find leaves the map unchanged; operator[] on a mutable object would insert a null member for a
  // missing key.
  auto it = map.find(key);
  if (it == map.end()) throw KeyError(key);
  return *it;
}
}  // namespace

const Json& item(const Json& map, const std::string& key) { return itemOf(map, key); }
Json& item(Json& map, const std::string& key) { return itemOf(map, key); }

}  // namespace platform
