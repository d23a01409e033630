// The classic Azure answers on any bytes: both XML readers (the dictionary form and the record
// form) give a value or their error, and whatever the dictionary reader accepts the writers
// write (XML back, and JSON for the log).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/azure/classic.h"
#include "platform/azure/xml_dict.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const platform::Json doc = platform::azure::xmlToDict(text);
    const platform::Json copy = doc;
    (void)platform::dumpsPy(copy, 2);
    try {
      (void)platform::azure::dictToXml(copy);
    } catch (const platform::ValueError&) {
      // a name the writer cannot write as an element (not an XML name) is refused
    }
  } catch (const platform::ValueError&) {
  }
  try {
    const platform::Json record = platform::azure::xmlToRecord(text);
    (void)platform::dumpsPy(record);
  } catch (const platform::azure::AzureError&) {
  }
  return 0;
}
