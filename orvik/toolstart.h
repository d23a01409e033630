// Start-up steps every AWS-side tool takes in the same way once it has its configuration tree.
#pragma once

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/json_fwd.h"

namespace orvik::toolstart {

// Points the two log files into <terraform_output>/log, sets the console to INFO, applies the
// logging table and returns logger "orvik".
platform::log::Logger& startLogging(platform::Json& accounts_data);

// True when the file reads as a JSON object. A revert record that does not would be read back
// as an empty one, and the revert would then delete the only copy of what the switch changed.
bool isJsonObjectFile(const std::string& path);

// Logs "<command> <arguments…>" under the command-line banner.
void logCommandLine(const std::string& command, const std::vector<std::string>& args);

}  // namespace orvik::toolstart
