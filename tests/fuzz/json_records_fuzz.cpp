// The JSON record files (revert and info records) on any bytes: loadsPy gives a value or a
// ValueError, and whatever it reads, dumpsPy writes back so that loadsPy reads the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Json record;
  try {
    record = platform::loadsPy(text, "revert.json");
  } catch (const platform::ValueError&) {
    return 0;
  }
  for (int indent : {-1, 2}) {
    const std::string written = platform::dumpsPy(record, indent);
    if (platform::loadsPy(written) != record) __builtin_trap();
  }
  return 0;
}
