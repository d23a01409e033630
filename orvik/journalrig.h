// The one logging configuration of every tool.
#pragma once

#include "platform/value/json_fwd.h"

namespace orvik::journalrig {

// The process-wide table in the dictionary-configuration schema, built on first use. Callers
// adjust it in place (log file names, console level) and then pass it to
// platform::log::configure once. Using it also makes the FaultTally handler class known to the
// logging facility, so that applying the table can create it.
platform::Json& logging_config();

}  // namespace orvik::journalrig
