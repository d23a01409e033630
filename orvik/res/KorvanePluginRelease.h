// One version of the controller's Terraform provider, read from a constraint text such as
// `~> 2.21.0` or `"2.21.0"`, and compared with other versions.
#pragma once

#include <string>

#include "platform/sys/version.h"

namespace platform::log {
class Logger;
}

namespace orvik::res {

class KorvanePluginRelease {
 public:
  // Skips leading characters that are not letters, digits or "_", then reads digits and
  // dot-separated digit groups; the rest (a "-suffix", a closing quote) is ignored. Logs
  // "- Provider version <v>" at INFO. A text without a version there, or whose number has an
  // empty component ("7.", "7..1"), holds 0.0.0 and logs
  // "- Failed to parse Korvane provider version <text>" at ERROR.
  explicit KorvanePluginRelease(const std::string& verString);

  // Whether the held version is strictly older than `verString`, a plain version text (e.g.
  // 2.21.0); an invalid text raises ValueError. Logs the comparison at INFO, then `mesg`
  // (indented by two blanks) when it is not empty.
  bool lessThan(const std::string& verString, const std::string& mesg = "") const;

  const platform::sys::Version& version() const { return verObj; }

  platform::log::Logger* logger;
  platform::sys::Version verObj;
};

}  // namespace orvik::res
