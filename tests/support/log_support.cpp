/*
 * Gives tests two ways to look at logging: handlers caught while a configuration is built, and the
 * text of log files. The factory registered here stores each handler it makes in a map shared by
 * the process, where capturedHandler() finds it by id.
 */
#include "tests/support/log_support.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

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
    // A later handler with the same id replaces the earlier one here, and a missing id is filed
    // under "".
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

std::string forgedLogLines(const std::string& logText) {
  static const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  std::string forged;
  std::istringstream lines(logText);
  for (std::string line; std::getline(lines, line);) {
    // A line like "2024-01-02 03:04:05,678 INFO x" passes, while "INFO x" or an empty line is
    // reported.
    if (!std::regex_search(line, time) || line.find_first_of("\r\x1b") != std::string::npos ||
        line.find("\u202e") != std::string::npos)
      forged += line + "\n";
  }
  return forged;
}

}  // namespace orvik::test
