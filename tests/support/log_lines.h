// Captures the records of one logger as "LEVEL message" lines while in scope. The logger is
// opened to every level and kept from propagating, and both are restored afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/log_support.h"

namespace orvik::test {

class LogLines {
 public:
  explicit LogLines(const std::string& loggerName)
      : logger_(platform::log::getLogger(loggerName)),
        handler_(std::make_shared<CaptureHandler>()),
        level_(logger_.level()),
        propagate_(logger_.propagate()) {
    handler_->setFormatter(std::make_shared<platform::log::Formatter>("%(levelname)s %(message)s"));
    logger_.setLevel(platform::log::DEBUG);
    logger_.setPropagate(false);
    logger_.addHandler(handler_);
  }
  ~LogLines() {
    logger_.removeHandler(handler_);
    logger_.setLevel(level_);
    logger_.setPropagate(propagate_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const std::vector<std::string>& lines() const { return handler_->lines; }
  void clear() { handler_->lines.clear(); }

 private:
  platform::log::Logger& logger_;
  std::shared_ptr<CaptureHandler> handler_;
  int level_;
  bool propagate_;
};

}  // namespace orvik::test
