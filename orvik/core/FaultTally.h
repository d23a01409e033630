// A log handler that turns the run's verdict to 40 (the ERROR level's number) for every record
// that reaches it. The logging configuration attaches it to logger "orvik" at level ERROR.
#pragma once

#include "platform/log/log.h"

namespace orvik::core {

class FaultTally : public platform::log::Handler {
 public:
  // The ERRORs closingStatus names are counted from here: a logging configuration makes the
  // run's tally anew.
  FaultTally();
  // Sets the verdict and keeps the record's message for closingStatus; writes nothing.
  void emit(const platform::log::Record& record) override;
};

// The dotted class path that a logging configuration names the handler by.
inline constexpr const char* kFaultTallyClass = "orvik.core.FaultTally.FaultTally";

// Makes kFaultTallyClass known to platform::log::configure (idempotent). It takes no options.
void registerFaultTally();

// The exit status of a tool that ends with the run's verdict. Where the run logged an ERROR and
// lines followed it, its last ERROR is said once more on logger "orvik", so that the run's last
// line is an ERROR that says why it ends 40.
int closingStatus();

}  // namespace orvik::core
