/*
 * Turns an ARM route record into a Route and writes it out as a dictionary or an HCL block. Both
 * output methods read through field(), so they throw at the first unset field. toHcl also needs
 * the id, which a route table sets when it accepts the route.
 */
#include "orvik/arm/route.h"

#include <ostream>

#include "orvik/hcl.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

using platform::Json;

namespace orvik::arm {

const Json& Route::field(const std::optional<Json>& value, const char* fieldName) {
  if (!value) throw platform::KeyError(fieldName);
  return *value;
}

Route::Route(const Json& route) {
  const Json& props = platform::item(route, "properties");
  // A missing address is stored as null, which still counts as set, so field() returns it instead
  // of throwing.
  target = props.contains("nextHopIpAddress") ? props["nextHopIpAddress"] : Json(nullptr);
  dest = platform::item(props, "addressPrefix");
  type = platform::item(props, "nextHopType");
  name = platform::item(route, "name");
}

Route Route::DefaultNoneRoute() {
  Route r;
  r.target = nullptr;
  r.dest = "0.0.0.0/0";
  r.type = "None";
  r.name = "Default";
  return r;
}

const Json& Route::getDest() const { return field(dest, "dest"); }

Json Route::toDict() const {
  Json d = Json::object();
  d["destination"] = field(dest, "dest");
  d["target"] = field(target, "target");
  d["type"] = field(type, "type");
  d["name"] = field(name, "name");
  return d;
}

void Route::toHcl(std::ostream& outfile, int ident) const {
  const std::string s(ident > 0 ? ident : 0, ' ');
  // Read before the first write, so a route without an id throws and leaves the stream untouched.
  const std::string key = platform::str(field(id, "id"));
  writeText(outfile, s + key + " = {\n");
  auto line = [&](const char* label, const std::optional<Json>& value, const char* fieldName) {
    writeText(outfile, s + "  " + label + " = " + hclString(platform::str(field(value, fieldName))) +
                           "\n");
  };
  line("destination", dest, "dest");
  line("target", target, "target");
  line("type", type, "type");
  line("name", name, "name");
  writeText(outfile, s + "}\n");
}

}  // namespace orvik::arm
