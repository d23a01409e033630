#include "orvik/toolstart.h"

#include "orvik/basekit.h"
#include "platform/value/json.h"

namespace orvik::toolstart {

platform::log::Logger& startLogging(platform::Json& accounts_data) {
  platform::Json& logConfig = Common::initLogLocation(accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  return platform::log::getLogger("orvik");
}

void logCommandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command + " ";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  Common::logCommandOptions(line);
}

std::string exitStatusEpilog(const std::string& early) {
  return "Exit status: 0 when the run logged no error, 40 when it logged an ERROR (the run "
         "verdict), 1 when " +
         early + ", 2 when the command line is not understood.";
}

}  // namespace orvik::toolstart
