// Shared by the netbench tests: a logger that keeps "LEVEL message" lines, harness settings and
// a scripted remote shell.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "orvik/arm/lib/netbench.h"
#include "platform/log/log.h"
#include "tests/support/log_support.h"

namespace netbench_test {

namespace nb = orvik::arm::lib::netbench;
using platform::Json;

// Takes over a named logger for the object's lifetime. The constructor swaps its handlers for one
// capture handler, and the destructor takes only that handler off again; the level and the
// propagation setting stay as set here.
class CapturedLogger {
 public:
  explicit CapturedLogger(const std::string& name = "netbench.test")
      : logger_(platform::log::getLogger(name)),
        handler_(std::make_shared<orvik::test::CaptureHandler>()) {
    // The format fixes the "LEVEL message" shape that has(), count() and at() compare against, so
    // changing it breaks all expected lines.
    handler_->setFormatter(std::make_shared<platform::log::Formatter>("%(levelname)s %(message)s"));
    logger_.clearHandlers();
    logger_.addHandler(handler_);
    logger_.setLevel(platform::log::DEBUG);
    // Without this, each line would also go to the handlers of parent loggers.
    logger_.setPropagate(false);
  }
  ~CapturedLogger() { logger_.removeHandler(handler_); }

  platform::log::Logger& operator*() { return logger_; }
  const std::vector<std::string>& lines() const { return handler_->lines; }
  void clear() { handler_->lines.clear(); }
  bool has(const std::string& line) const {
    return std::find(lines().begin(), lines().end(), line) != lines().end();
  }
  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(lines().begin(), lines().end(), line));
  }
  // Picks the lines of one level and cuts the prefix: for "ERROR", the line "ERROR gone" gives
  // "gone". The space is part of the match, so a level never matches the start of a longer word.
  std::vector<std::string> at(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(level + " ", 0) == 0) out.push_back(l.substr(level.size() + 1));
    return out;
  }

 private:
  platform::log::Logger& logger_;
  std::shared_ptr<orvik::test::CaptureHandler> handler_;
};

// A remote shell that records its calls and answers as told.
class ScriptedShell : public nb::RemoteShell {
 public:
  struct Session : nb::SshSession {};
  std::string knownHosts;
  bool loginWorks = true;
  // Kept as Json, not bool, so that a test can answer with null and see whether it comes back as
  // null.
  Json verdict = true;
  bool pingThrows = false;
  std::vector<nb::SshLogin> logins;
  std::vector<std::pair<std::string, std::optional<int>>> pings;  // address, retry
  int closes = 0;

  std::string known_hosts_file() const override { return knownHosts; }
  nb::SshClient launch_ssh_client(platform::log::Logger&, const nb::SshLogin& login) override {
    // Recorded before the outcome is chosen, so refused logins count as attempts too.
    logins.push_back(login);
    return loginWorks ? std::make_shared<Session>() : nullptr;
  }
  Json ping_aws_user_instance(platform::log::Logger&, const nb::SshClient&,
                              const std::string& instanceIp, const std::string&,
                              std::optional<int> retry) override {
    // Recorded before the throw, so a ping that raises still leaves its address and retry.
    pings.emplace_back(instanceIp, retry);
    if (pingThrows) throw std::runtime_error("connection reset");
    return verdict;
  }
  void close_ssh_client(platform::log::Logger&, const nb::SshClient&) override { ++closes; }
};

}  // namespace netbench_test
