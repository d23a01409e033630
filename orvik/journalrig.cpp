/*
 * Builds the tools' logging table as one JSON value whose loggers name their handlers and whose
 * handlers name their formatters, so a renamed key must change wherever it is used. The first call
 * registers the tally's handler class and then builds; later calls return the same object, with
 * any edits callers made.
 */
#include "orvik/journalrig.h"

#include "orvik/core/FaultTally.h"
#include "platform/log/log.h"
#include "platform/value/json.h"

namespace orvik::journalrig {

namespace {

platform::Json build() {
  using platform::Json;
  namespace log = platform::log;
  Json table = Json::object();
  table["version"] = 1;
  table["formatters"] = Json::object();
  table["formatters"]["simpleTime"] = {{"format", "%(asctime)s %(message)s"}};
  table["formatters"]["simple"] = {{"format", "%(message)s"}};

  Json handlers = Json::object();
  handlers["consoleHandler"] = {
      {"class", "logging.StreamHandler"}, {"level", log::WARNING}, {"formatter", "simple"}};
  handlers["logConsoleHandler"] = {{"class", "logging.FileHandler"},
                                   {"level", log::INFO},
                                   {"formatter", "simpleTime"},
                                   {"filename", "orvik.log"},
                                   {"mode", "a"}};
  handlers["alertHandler"] = {{"class", "logging.FileHandler"},
                              {"level", log::WARNING},
                              {"formatter", "simpleTime"},
                              {"filename", "orvik.alert.log"},
                              {"mode", "a"}};
  handlers["faultTally"] = {{"class", core::kFaultTallyClass}, {"level", log::ERROR}};
  table["handlers"] = std::move(handlers);

  table["root"] = {{"handlers", Json::array({"consoleHandler"})}, {"level", log::CRITICAL}};
  table["loggers"] = Json::object();
  // The logger lets everything through and each handler's level decides: an INFO record reaches
  // only orvik.log, a WARNING also the console and orvik.alert.log, an ERROR the tally too.
  // Propagation is off because root holds the same console handler and would print records twice.
  table["loggers"]["orvik"] = {{"handlers", Json::array({"consoleHandler", "logConsoleHandler",
                                                         "alertHandler", "faultTally"})},
                               {"level", log::DEBUG},
                               {"propagate", 0}};
  return table;
}

}  // namespace

platform::Json& logging_config() {
  // Initialised once even under concurrent first calls; later edits are not synchronised.
  static platform::Json table = [] {
    core::registerFaultTally();
    return build();
  }();
  return table;
}

}  // namespace orvik::journalrig
