// The Azure-side YAML loader: reads the file whole; dump_to_dict hands out the plain tree.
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

// A file that cannot be read or parsed raises the YAML loader's error. Subscription and account
// ids keep the text they were written with.
Config load_from_yaml(const std::filesystem::path& path);

// The document as nested maps and lists in the file's key order.
platform::Json dump_to_dict(const Config& document);

}  // namespace orvik::arm::core::config
