// Start-up steps every AWS-side tool takes in the same way once it has its configuration tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/json_fwd.h"

namespace platform::cli {
class Args;
}

namespace orvik::toolstart {

// The configuration file of a run: the S3 copy (--s3_yaml_download, fetched to
// /tmp/discovery.yaml) wins over --yaml_file. Prints why and gives nothing when there is none,
// the download failed or the file does not exist (the tool then ends with 1).
std::optional<std::string> inputYaml(const platform::cli::Args& args);

// Points the two log files into <terraform_output>/log, sets the console to INFO, applies the
// logging table and returns logger "orvik".
platform::log::Logger& startLogging(platform::Json& accounts_data);

// Logs "<command> <arguments…>" under the command-line banner.
void logCommandLine(const std::string& command, const std::vector<std::string>& args);

}  // namespace orvik::toolstart
