/*
 * Turns a configuration file into a checked document tree: load_from_yaml parses the file, refuses
 * anything but a map at the top, and wraps the tree in a Config that dump_to_dict later copies
 * out.
 */
#include "orvik/arm/core/config.h"

#include "platform/value/errors.h"
#include "platform/value/yaml.h"

namespace orvik::arm::core::config {

Config load_from_yaml(const std::filesystem::path& path) {
  platform::YamlOptions options;
  // A further key whose ids or names may look like numbers has to be listed here to keep its text.
  options.textKeys = {// credential records and subscriptions
                      "subscription_id", "arm_subscription_id", "arm_directory_id",
                      "arm_application_id", "arm_application_secret_env",
                      // VNets, hubs and the stage document's names
                      "vnet_name", "resource_group", "vhub", "acc_name", "transit_gw", "aws_region",
                      "zorrel_az1", "zorrel_az2", "default_route_table", "spoke_gw_name"};
  platform::Json tree = platform::loadYamlFile(path.string(), options);
  if (!tree.is_object()) {
    throw platform::ValueError("the configuration file " + path.string() +
                               " must hold a map at its top level");
  }
  return Config(std::move(tree));
}

platform::Json dump_to_dict(const Config& document) { return document.tree(); }

}  // namespace orvik::arm::core::config
