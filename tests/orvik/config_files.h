// Configuration files in tests: loaded as the tools load them, and varied one piece at a time.
#pragma once

#include <stdexcept>
#include <string>

#include "orvik/DualCloudBase.h"
#include "orvik/basekit.h"
#include "platform/value/json.h"
#include "tests/support/sys_support.h"

namespace orvik::test {

// An AWS "discovery.yaml", as the AWS tools load it.
inline platform::Json awsTree(const std::string& yaml) {
  testsupport::TempDir dir;
  return Common::convert_yaml_to_json(dir.write("discovery.yaml", yaml));
}
// An Azure document ("AZURE", "MGMT_VNET_CIDR" or the stage document), as the Azure tools load it.
inline platform::Json armTree(const std::string& yaml) {
  testsupport::TempDir dir;
  return DualCloudBase::Common::convert_yaml_to_json(dir.write("doc.yaml", yaml));
}

// `text` with the first `from` replaced by `to`; a base file without `from` is a broken test.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in the base file");
  return text.replace(at, from.size(), to);
}

}  // namespace orvik::test
