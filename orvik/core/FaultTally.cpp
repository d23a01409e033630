#include "orvik/core/FaultTally.h"

#include <memory>

#include "orvik/core/RunVerdict.h"
#include "platform/value/json.h"

namespace orvik::core {

void FaultTally::emit(const platform::log::Record&) {
  RunVerdict::get().setStatus(platform::log::ERROR);
}

void registerFaultTally() {
  platform::log::registerHandlerClass(kFaultTallyClass, [](const platform::Json& options) {
    platform::log::checkHandlerOptions(options, {});
    return std::make_shared<FaultTally>();
  });
}

}  // namespace orvik::core
