// The YAML loader on any bytes: a document or a ValueError naming the source, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const platform::YamlOptions options = [] {
    platform::YamlOptions o;
    o.textKeys = {"account_id", "terraform_version"};
    return o;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const platform::Json doc = platform::loadYaml(text, options, "fuzz.yaml");
    (void)doc.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
  } catch (const platform::ValueError& e) {
    if (std::string_view(e.what()).find("\"fuzz.yaml\"") == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
