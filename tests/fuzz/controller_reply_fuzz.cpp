// A controller reply on any bytes, through the real path of an action: the transport hands the
// body over, the reply is read as JSON (or refused with ValueError), and its masked copy is
// printed as the console shows it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "orvik/arm/korvane.h"
#include "platform/http/http.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"

namespace {

class Canned : public platform::http::Transport {
 public:
  std::string body;
  platform::http::Response send(const platform::http::Request&,
                                const platform::http::Options&) override {
    platform::http::Response response;
    response.status = 200;
    response.reason = "OK";
    response.body = body;
    return response;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto transport = [] {
    auto canned = std::make_shared<Canned>();
    platform::http::setDefaultTransport(canned);
    return canned;
  }();
  static std::ostringstream console;
  platform::sys::setOut(&console);
  console.str("");
  transport->body.assign(reinterpret_cast<const char*>(data), size);
  try {
    orvik::arm::Korvane::attach_vpc_to_aws_tgw(
        {.api_endpoint_url = "https://127.0.0.1:9/v1/api", .CID = "cid"});
  } catch (const platform::ValueError&) {
  }
  return 0;
}
