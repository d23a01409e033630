// One user-defined route of an Azure route table, made from the route as the Resource Manager
// gives it ({"name", "properties": {"addressPrefix", "nextHopType", "nextHopIpAddress"}}).
// A field is set or unset; a set field may hold the absent value (a route without next-hop
// address has `target` null). Reading an unset field is a platform::KeyError naming it.
//
// HCL block (at `ident` blanks; values as escaped HCL strings, the absent value as "None"):
//   route_1 = {
//     destination = "0.0.0.0/0"
//     target = "None"
//     type = "None"
//     name = "Default"
//   }
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "platform/value/json.h"

namespace orvik::arm {

class Route {
 public:
  // Every field unset.
  Route() = default;
  // From an ARM route: properties.nextHopIpAddress (absent: null) into `target`, then
  // properties.addressPrefix, properties.nextHopType and name, each required.
  explicit Route(const platform::Json& route);

  // target none, dest "0.0.0.0/0", type "None", name "Default"; id unset.
  static Route DefaultNoneRoute();

  const platform::Json& getDest() const;
  // {"destination", "target", "type", "name"}
  platform::Json toDict() const;
  void toHcl(std::ostream& outfile, int ident) const;

  std::optional<platform::Json> dest;
  std::optional<platform::Json> target;
  std::optional<platform::Json> type;
  std::optional<platform::Json> name;
  // The key a route table gave the route when it accepted it ("route_<n>").
  std::optional<platform::Json> id;

  // The field's value; KeyError naming it when unset.
  static const platform::Json& field(const std::optional<platform::Json>& value,
                                     const char* fieldName);
};

}  // namespace orvik::arm
