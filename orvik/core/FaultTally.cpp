/*
 * Counts the records that reach the handler and keeps the last message in one process-wide tally,
 * while the status itself lives in RunVerdict. Building a handler clears the tally but not the
 * verdict. closingStatus reads both, so it belongs after the run's last work.
 */
#include "orvik/core/FaultTally.h"

#include <memory>
#include <string>

#include "orvik/core/RunVerdict.h"
#include "platform/value/json.h"

namespace orvik::core {

namespace {
struct Faults {
  std::size_t count = 0;
  std::string last;
};
Faults& faults() {
  static Faults f;
  return f;
}
}  // namespace

FaultTally::FaultTally() { faults() = Faults{}; }

void FaultTally::emit(const platform::log::Record& record) {
  RunVerdict::get().setStatus(platform::log::ERROR);
  ++faults().count;
  faults().last = record.message;
}

void registerFaultTally() {
  platform::log::registerHandlerClass(kFaultTallyClass, [](const platform::Json& options) {
    platform::log::checkHandlerOptions(options, {});
    return std::make_shared<FaultTally>();
  });
}

int closingStatus() {
  const Faults& f = faults();
  // The verdict can be 40 with a count of 0, when a handler was built anew after an ERROR; there
  // is then no message to quote.
  if (RunVerdict::get().getStatus() == platform::log::ERROR && f.count > 0 &&
      platform::log::lastHandledLevel() < platform::log::ERROR) {
    std::string why = f.last;
    // "  **Error** existing subnet" becomes "existing subnet", so the mark is not said twice.
    why.erase(0, why.find_first_not_of(' '));
    const std::string mark = "**Error** ";
    if (why.compare(0, mark.size(), mark) == 0) why.erase(0, mark.size());
    platform::log::getLogger("orvik").error(
        "**Error** the run ends 40 for " +
        (f.count == 1 ? std::string("the ERROR above: ")
                      : "the " + std::to_string(f.count) + " ERRORs above, the last: ") +
        why);
  }
  return RunVerdict::get().getStatus();
}

}  // namespace orvik::core
