// A log handler that turns the run's verdict to 40 (the ERROR level's number) for every record
// that reaches it. The logging configuration attaches it to logger "orvik" at level ERROR.
#pragma once

#include "platform/log/log.h"

namespace orvik::core {

class FaultTally : public platform::log::Handler {
 public:
  // Looks at nothing of the record and writes nothing.
  void emit(const platform::log::Record& record) override;
};

// The dotted class path that a logging configuration names the handler by.
inline constexpr const char* kFaultTallyClass = "orvik.core.FaultTally.FaultTally";

// Makes kFaultTallyClass known to platform::log::configure (idempotent). It takes no options.
void registerFaultTally();

}  // namespace orvik::core
