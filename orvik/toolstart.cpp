#include "orvik/toolstart.h"

#include <fstream>
#include <sstream>

#include "orvik/basekit.h"
#include "platform/value/json.h"

namespace orvik::toolstart {

platform::log::Logger& startLogging(platform::Json& accounts_data) {
  platform::Json& logConfig = Common::initLogLocation(accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  return platform::log::getLogger("orvik");
}

bool isJsonObjectFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    return file.good() && platform::Json::parse(text.str()).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

void logCommandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command + " ";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  Common::logCommandOptions(line);
}

}  // namespace orvik::toolstart
