// One resolved SNAT policy: twelve named fields. Eleven keep the value given unchanged;
// `apply_route_entry` becomes a boolean, true only for the exact text "true".
#pragma once

#include <array>
#include <string>

#include "platform/value/json.h"

namespace orvik::res {

class XlatRule {
 public:
  // The field names, in the order of the record and of getPolicyInDict().
  static const std::array<std::string, 12> FIELDS;

  // Every field at its default: empty text, and apply_route_entry false.
  XlatRule();
  // The fields given by name (a map from field name to value); the others keep their
  // defaults. A name outside FIELDS is a TypeError, as an unexpected keyword argument is.
  explicit XlatRule(const platform::Json& named);

  // The stored value of a field; KeyError for a name outside FIELDS.
  const platform::Json& get(const std::string& name) const;
  bool applyRouteEntry() const { return values_.at("apply_route_entry").get<bool>(); }

  // A copy of the twelve fields, in FIELDS order; apply_route_entry as a boolean.
  platform::Json getPolicyInDict() const { return values_; }

 private:
  void set(const std::string& name, const platform::Json& value);
  platform::Json values_;
};

}  // namespace orvik::res
