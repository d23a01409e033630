// VNet alerts (class Alert of orvik.arm.alert): the `alert` section of the configuration merged
// into one process-wide table, and two checks on a VNet that only log WARNINGs on
// "orvik.arm.alert": a name longer than vnet_name_length (0 or less: off) and, with
// vnet_peering equal to true, any peering.
#pragma once

#include "platform/value/json.h"

namespace orvik::arm {

class Alert {
 public:
  Alert() = delete;

  static constexpr const char* VNET_NAME_LENGTH_ALERT = "vnet_name_length";
  static constexpr const char* VNET_PEERING = "vnet_peering";
  static constexpr const char* VCPU_LIMIT = "vcpu_limit";

  // Setting name -> the value as the YAML gave it; starts with the defaults.
  static platform::Json AlertTable;

  // Merges yamlObj["alert"] into the table (keys lower-cased). No section: WARNING
  // "  **Alert** 'alert'"; a null one: nothing. A section that is not a map, or a yamlObj that is
  // not a map, is a platform::TypeError.
  static void setupAlerts(const platform::Json& yamlObj);
  // platform::TypeError when the limit is neither a number nor a boolean.
  static void alertVnetNameLength(const platform::Json& vnetObj);
  static void alertVnetPeering(const platform::Json& vnetObj);

  static void resetForTests();
};

}  // namespace orvik::arm
