#pragma once
// The ground of an emulator test of an AWS tool: the emulator, reset for each test; an EC2 client
// on it; a fake controller with the user admin/pw, named to the tools through the environment
// they read; a folder of the test's own; a printed command run as the operator runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::test {

class MotoToolTest : public testing::Test {
 protected:
  void SetUp() override {
    moto();
    resetMoto();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
    ctrl.addUser("admin", "pw");
    env.set("korvane_controller_user", "admin")
        .set("korvane_controller_password", "pw")
        .set("korvane_controller_ca_bundle", ctrl.caFile());
  }

  // Runs `command` (one a tool printed) by bash as the operator would, in the test folder, the
  // tools on its PATH.
  ToolResult bash(const std::string& command) { return runPrinted(dir, command); }
  // The command `r` prints after `lead`, up to the ")" that closes it.
  static std::string printed(const ToolResult& r, const std::string& lead) {
    return printedCommand(r, lead);
  }

  testsupport::TempDir dir;
  FakeController ctrl;
  testsupport::ScopedEnv env;
  std::unique_ptr<platform::aws::Client> ec2;
};

}  // namespace orvik::test
