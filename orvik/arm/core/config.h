// The Azure-side YAML loader: reads the file whole; dump_to_dict hands out the plain tree.
//
// Three kinds of document pass through it, told apart by the top-level `label`: "AZURE" (the
// migration document: account_info[] with subscription_id, vnets[] of vnet_name and krvn_cidr,
// vwan), "MGMT_VNET_CIDR" (vnet_cidr[] account records with arm_subscription_id,
// arm_directory_id, arm_application_id, arm_application_secret_env, vwan and a vnets map) and
// the stage document (controller_ip, acc_name, aws_region, transit_gw, zorrel_az1, zorrel_az2,
// spoke_routes, zorrel_mode), which has no label. The loader checks no kind: the readers take
// the keys they need with platform::item, so a missing key is a KeyError naming it.
#pragma once

#include <filesystem>

#include "platform/value/json.h"

namespace orvik::arm::core::config {

// The loaded document; only dump_to_dict reads it.
class Config {
 public:
  explicit Config(platform::Json tree) : tree_(std::move(tree)) {}
  const platform::Json& tree() const { return tree_; }

 private:
  platform::Json tree_;
};

// A file that cannot be read or parsed raises the YAML loader's error; a document that is not a
// map at its top level raises platform::ValueError naming the file. Ids, names and secret
// variable names written unquoted keep their text (a VNet named 0123 is not the number 83, a
// subscription id is never a number).
Config load_from_yaml(const std::filesystem::path& path);

// The document as nested maps and lists in the file's key order.
platform::Json dump_to_dict(const Config& document);

}  // namespace orvik::arm::core::config
