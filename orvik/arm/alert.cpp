/*
 * Holds the alert settings in one table shared by the whole process and tests single VNets against
 * it, logging a warning when a test hits. The defaults leave both checks off, so setupAlerts has
 * to run first for the YAML's values to count. It stores values as given; a limit of the wrong
 * type therefore fails only when alertVnetNameLength reads it.
 */
#include "orvik/arm/alert.h"

#include <cctype>

#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

namespace {

using platform::Json;

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.alert"); }

Json defaults() {
  Json t = Json::object();
  t[Alert::VNET_NAME_LENGTH_ALERT] = 0;
  t[Alert::VNET_PEERING] = false;
  t[Alert::VCPU_LIMIT] = false;
  return t;
}

// A limit as a number: booleans count as 1 and 0; anything else cannot be compared.
double numeric(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return value.get<double>();
  throw platform::TypeError("'>' not supported between instances of '" +
                            std::string(value.type_name()) + "' and 'int'");
}

// Counts UTF-8 characters, not bytes: continuation bytes have the bit pattern 10xxxxxx and are
// skipped, so "é" (0xC3 0xA9) counts as 1.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Json Alert::AlertTable = defaults();

void Alert::resetForTests() { AlertTable = defaults(); }

void Alert::setupAlerts(const Json& yamlObj) {
  auto& log = logger();
  if (!yamlObj.is_object()) throw platform::TypeError("the configuration is not a map");
  if (!yamlObj.contains("alert")) {
    log.warning("  **Alert** 'alert'");
    return;
  }
  const Json& section = yamlObj["alert"];
  if (section.is_null()) return;
  if (!section.is_object()) throw platform::TypeError("the alert section is not a map");
  // Settings the section does not name keep their present value, and unknown names are stored as
  // well. Of two keys that differ only in case, the one visited later wins.
  for (const auto& [key, value] : section.items()) {
    std::string lowered = key;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    AlertTable[lowered] = value;
  }
}

void Alert::alertVnetNameLength(const Json& vnetObj) {
  const Json& limit = AlertTable[VNET_NAME_LENGTH_ALERT];
  // A limit of true counts as 1 here, so the check is on and a name of two characters already
  // warns.
  if (!(numeric(limit) > 0)) return;
  const Json& name = platform::item(vnetObj, "name");
  if (!name.is_string()) throw platform::TypeError("the VNet name is not text");
  // The limit itself is still allowed: with 10, a name of 10 characters passes and one of 11
  // warns.
  if (static_cast<double>(characters(name.get<std::string>())) > numeric(limit))
    logger().warning("  **Alert** vnet name " + name.get<std::string>() + " has more than " +
                     (limit.is_boolean() ? std::string(limit.get<bool>() ? "1" : "0")
                                         : platform::str(limit)) +
                     " chars");
}

void Alert::alertVnetPeering(const Json& vnetObj) {
  const Json& flag = AlertTable[VNET_PEERING];
  // The number 1 switches the check on just as true does; other values, the text "true" among
  // them, leave it off without an error.
  const bool on = (flag.is_boolean() && flag.get<bool>()) || (flag.is_number() && flag.get<double>() == 1.0);
  if (!on) return;
  // The Resource Manager leaves an empty list out; a value that is there must be a list.
  const Json& props = vnetObj.value("properties", Json::object());
  if (!props.is_object() || !props.contains("virtualNetworkPeerings")) return;
  const Json* peerings = &props["virtualNetworkPeerings"];
  if (!peerings->is_array()) throw platform::TypeError("the VNet's peerings are not a list");
  if (!peerings->empty())
    logger().warning("  **Alert** vnet peering found in " +
                     platform::str(platform::item(vnetObj, "name")));
}

}  // namespace orvik::arm
