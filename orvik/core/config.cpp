#include "orvik/core/config.h"

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "platform/value/yaml.h"

namespace orvik::core::config {

using platform::Json;

namespace {

// Written unquoted in the files, but texts: an account id such as 012345670123 is not the
// number 12345670123, and a version 1.10 is not 1.1.
platform::YamlOptions yamlOptions() {
  platform::YamlOptions options;
  options.textKeys = {"account_id",        "tgw_account",      "diy_tgw_account",
                      "terraform_version", "korvane_provider", "aws_provider"};
  options.keepText = [](const std::vector<std::string>& path) {
    return path.size() == 3 && path[0] == "aws" && path[1] == "s3" && path[2] == "account";
  };
  return options;
}

// Adds each required key that a VPC entry leaves out, as null.
void completeVpc(Json& vpc) {
  if (!vpc.is_object()) return;
  for (const auto& key : requiredVpcKeys()) {
    if (!vpc.contains(key)) vpc[key] = nullptr;
  }
}

// Walks account_info -> regions -> vpcs; parts of another kind are left for the readers.
void completeAccounts(Json& tree) {
  auto it = tree.find("account_info");
  if (it == tree.end() || !it->is_array()) return;
  for (auto& account : *it) {
    if (!account.is_object()) continue;
    auto regions = account.find("regions");
    if (regions == account.end() || !regions->is_array()) continue;
    for (auto& region : *regions) {
      if (!region.is_object()) continue;
      auto vpcs = region.find("vpcs");
      if (vpcs == region.end() || !vpcs->is_array()) continue;
      for (auto& vpc : *vpcs) completeVpc(vpc);
    }
  }
}

}  // namespace

const std::vector<std::string>& requiredVpcKeys() {
  static const std::vector<std::string> keys{
      "transit_gw_egress_name",
      "encrypt_key",
      "enable_spoke_egress",
      "spoke_gw_size",
      "tvo",
      "krvn_cidr",
      "krvn_cidrs",
      "eips",
      "max_tvo_performance",
      "spoke_ha",
      "retain_peerings",
      "retain_peering_cidrs",
  };
  return keys;
}

Config load_from_yaml(const std::filesystem::path& path, bool discovery_only) {
  Json tree = platform::loadYamlFile(path.string(), yamlOptions());
  if (!tree.is_object()) {
    throw platform::ValueError("the configuration file " + path.string() +
                               " must hold a map at its top level");
  }
  return Config(completed(std::move(tree)), discovery_only);
}

Json completed(Json tree) {
  // The global layer of the run context answers add_vpc_cidr even when the file is silent.
  if (auto config = tree.find("config"); config != tree.end() && config->is_object()) {
    if (!config->contains("add_vpc_cidr")) (*config)["add_vpc_cidr"] = false;
  }
  completeAccounts(tree);
  return tree;
}

Json dump_to_dict(const Config& config) { return config.tree(); }

CIDRList CIDRList::fromJson(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    throw platform::TypeError("expected a list of CIDR texts, got " + platform::repr(value));
  }
  std::vector<std::string> cidrs;
  for (const auto& item : value) {
    if (!item.is_string()) {
      throw platform::TypeError("expected a CIDR text, got " + platform::repr(item));
    }
    cidrs.push_back(item.get<std::string>());
  }
  return CIDRList(std::move(cidrs));
}

Json CIDRList::toJson() const { return Json(cidrs_); }

}  // namespace orvik::core::config
