// Shared set-up of the controller-client tests: a fake controller whose CA the client trusts
// through the environment, a recording sleeper, captured stdout and captured client log lines.
// Every test ends with the check that the session id never reached the log or stdout.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvik/arm/korvane.h"
#include "platform/value/errors.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace orvik::test {

using arm::Ec2Resource;
using arm::Korvane;
using arm::KorvaneResponse;
using Fields = FakeController::Fields;

class KorvaneFake : public ::testing::Test {
 protected:
  // Long enough to look like a session id, and easy to spot anywhere.
  static constexpr const char* kCid = "SESSION-7f3a9c1e5b";

  void SetUp() override {
    ::setenv("korvane_controller_ca_bundle", ctrl.caFile().c_str(), 1);
    ::unsetenv("korvane_controller_tls_verify");
    // Far above what a loopback request takes on a loaded machine: a test that means a limit
    // to run out sets its own.
    Korvane::setTimeouts(60, 600);
    ctrl.requireSession(false);
  }

  void TearDown() override {
    const std::string secret = cid.empty() ? kCid : cid;
    for (const std::string& line : log.lines())
      EXPECT_EQ(line.find(secret), std::string::npos) << "session id logged: " << line;
    EXPECT_EQ(out.str().find(secret), std::string::npos) << "session id printed";
    ::unsetenv("korvane_controller_ca_bundle");
    ::unsetenv("korvane_controller_tls_verify");
  }

  // Log lines at one level ("INFO", "ERROR", ...), without the level word.
  std::vector<std::string> linesAt(const std::string& level) const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines())
      if (line.rfind(level + " ", 0) == 0) found.push_back(line.substr(level.size() + 1));
    return found;
  }

  // The four INFO lines of one transport wait with the given prefix.
  static std::vector<std::string> waitLines(const std::string& prefix, int i) {
    return {prefix + "START: Wait until retry", prefix + "    i == " + std::to_string(i),
            prefix + "    Wait for: " + std::to_string(1 << i) + " second(s) until next retry",
            prefix + "ENDED: Wait until retry  \n\n"};
  }

  FakeController ctrl;
  testsupport::RecordingSleeper sleeper;
  testsupport::CaptureOut out;
  LogLines log{"orvik.arm.korvane"};
  std::string cid;  // set by tests that log in for real
};

}  // namespace orvik::test
