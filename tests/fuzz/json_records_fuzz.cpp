// The JSON record files (revert and info records) on any bytes: loadsPy gives a value or a
// ValueError, and whatever it reads, dumpsPy writes back so that loadsPy reads the same value.
// The reader that keeps only a part of a record (records elsewhere) reads what loadsPy reads, and
// refuses what it refuses: keeping every member it gives the object sections whole, keeping none
// each of them empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/recordfolder.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Json record;
  const orvik::recordfolder::RecordPart all, none{[](const std::string&, const std::string&) {
                                                    return false;
                                                  },
                                                  {}};
  try {
    record = platform::loadsPy(text, "revert.json");
  } catch (const platform::ValueError&) {
    try {
      orvik::recordfolder::recordTextPart(std::string(text), "revert.json", all);
    } catch (const platform::ValueError&) {
      return 0;
    }
    __builtin_trap();
  }
  platform::Json whole, empty;
  try {
    whole = orvik::recordfolder::recordTextPart(std::string(text), "revert.json", all);
    empty = orvik::recordfolder::recordTextPart(std::string(text), "revert.json", none);
  } catch (const platform::ValueError&) {
    if (record.is_object()) __builtin_trap();
  }
  if (record.is_object()) {
    platform::Json sections = platform::Json::object(), bare = platform::Json::object();
    for (const auto& [key, value] : record.items())
      if (value.is_object()) {
        sections[key] = value;
        bare[key] = platform::Json::object();
      }
    if (whole != sections || empty != bare) __builtin_trap();
  }
  for (int indent : {-1, 2}) {
    const std::string written = platform::dumpsPy(record, indent);
    if (platform::loadsPy(written) != record) __builtin_trap();
  }
  return 0;
}
