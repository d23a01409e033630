// The YAML loader of the AWS-side configuration file ("discovery.yaml").
//
// load_from_yaml parses the file and completes it so that every reader finds the keys it takes
// without a presence test: each VPC entry holds all its required keys (null where the file
// leaves them out) and `config.add_vpc_cidr` holds its default, false. Account ids and version
// numbers keep the text they were written with (012345670123 is an account, not a number; 1.10
// is a version, not 1.1).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/value/json.h"

namespace orvik::core::config {

// The loaded configuration; only dump_to_dict reads it.
class Config {
 public:
  Config(platform::Json tree, bool discoveryOnly)
      : tree_(std::move(tree)), discoveryOnly_(discoveryOnly) {}
  const platform::Json& tree() const { return tree_; }
  bool discoveryOnly() const { return discoveryOnly_; }

 private:
  platform::Json tree_;
  bool discoveryOnly_;
};

// Reads and completes the YAML file. A file that cannot be read or parsed raises the YAML
// loader's error; a document that is not a map at its top level raises platform::ValueError
// naming the file. Parts of the tree that are not of the expected kind (an `account_info` that
// is not a list, ...) are left as they are for the readers to report. The discovery-only flag
// is kept with the configuration; it relaxes nothing here.
Config load_from_yaml(const std::filesystem::path& path, bool discovery_only);
// The completion of load_from_yaml, on a map already parsed.
platform::Json completed(platform::Json tree);

// The configuration tree: nested maps and lists in the file's key order.
platform::Json dump_to_dict(const Config& config);

// The keys every VPC entry holds after loading, in the order they are added when missing.
const std::vector<std::string>& requiredVpcKeys();

// A list of address ranges in CIDR text, in the configured order.
class CIDRList {
 public:
  CIDRList() = default;
  explicit CIDRList(std::vector<std::string> cidrs) : cidrs_(std::move(cidrs)) {}
  // From a configuration value: a list of texts; null gives an empty list. Anything else is a
  // platform::TypeError.
  static CIDRList fromJson(const platform::Json& value);
  platform::Json toJson() const;

  const std::vector<std::string>& cidrs() const { return cidrs_; }
  bool empty() const { return cidrs_.empty(); }
  std::size_t size() const { return cidrs_.size(); }
  auto begin() const { return cidrs_.begin(); }
  auto end() const { return cidrs_.end(); }
  bool operator==(const CIDRList&) const = default;

 private:
  std::vector<std::string> cidrs_;
};

}  // namespace orvik::core::config
