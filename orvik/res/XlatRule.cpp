/*
 * Builds a record that holds the twelve fields from construction on. Given values pass a check of
 * their names and then replace the defaults through set(), which alone turns apply_route_entry
 * into a boolean.
 */
#include "orvik/res/XlatRule.h"

#include "platform/value/errors.h"

namespace orvik::res {

const std::array<std::string, 12> XlatRule::FIELDS = {
    "connection", "dst_ip",       "dst_port", "exclude_rtb", "interface", "mark",
    "new_src_ip", "new_src_port", "protocol", "src_ip",      "src_port",  "apply_route_entry"};

XlatRule::XlatRule() : values_(platform::Json::object()) {
  for (const auto& name : FIELDS) values_[name] = "";
  set("apply_route_entry", "false");
}

XlatRule::XlatRule(const platform::Json& named) : XlatRule() {
  if (!named.is_object()) throw platform::TypeError("XlatRule() arguments must be a mapping");
  for (const auto& [name, value] : named.items()) {
    // The delegated constructor has already created the twelve keys, so contains() tests for a
    // known field name.
    if (!values_.contains(name)) {
      throw platform::TypeError("XlatRule() got an unexpected keyword argument '" + name + "'");
    }
  }
  for (const auto& [name, value] : named.items()) set(name, value);
}

void XlatRule::set(const std::string& name, const platform::Json& value) {
  if (name == "apply_route_entry") {
    // The type is tested before the text is read; a JSON true is no string and so stores false.
    values_[name] = value.is_string() && value.get<std::string>() == "true";
  } else {
    values_[name] = value;
  }
}

const platform::Json& XlatRule::get(const std::string& name) const {
  if (!values_.contains(name)) throw platform::KeyError(name);
  return values_.at(name);
}

}  // namespace orvik::res
