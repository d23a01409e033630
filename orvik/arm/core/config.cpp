#include "orvik/arm/core/config.h"

#include "platform/value/yaml.h"

namespace orvik::arm::core::config {

Config load_from_yaml(const std::filesystem::path& path) {
  platform::YamlOptions options;
  // Ids written unquoted must not turn into numbers.
  options.textKeys = {"account_id", "subscription_id", "arm_subscription_id", "sub_id", "app_id",
                      "arm_directory_id", "arm_application_id"};
  return Config(platform::loadYamlFile(path.string(), options));
}

platform::Json dump_to_dict(const Config& document) { return document.tree(); }

}  // namespace orvik::arm::core::config
