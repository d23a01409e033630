#include "tests/support/log_support.h"

#include <fstream>
#include <map>

#include "platform/value/json.h"

namespace orvik::test {

namespace {
std::map<std::string, std::shared_ptr<CaptureHandler>>& instances() {
  static std::map<std::string, std::shared_ptr<CaptureHandler>> map;
  return map;
}
}  // namespace

void registerCaptureHandler() {
  platform::log::registerHandlerClass("test.CaptureHandler", [](const platform::Json& options) {
    platform::log::checkHandlerOptions(options, {"id"});
    auto handler = std::make_shared<CaptureHandler>();
    instances()[options.value("id", std::string())] = handler;
    return handler;
  });
}

std::shared_ptr<CaptureHandler> capturedHandler(const std::string& id) {
  auto it = instances().find(id);
  return it == instances().end() ? nullptr : it->second;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvik::test
