#pragma once
// The ground of an emulator test of an AWS tool: the emulator, reset for each test; an EC2 client
// on it; a fake controller with the user admin/pw, named to the tools through the environment
// they read; a folder of the test's own.

#include <gtest/gtest.h>

#include <memory>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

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

  testsupport::TempDir dir;
  FakeController ctrl;
  testsupport::ScopedEnv env;
  std::unique_ptr<platform::aws::Client> ec2;
};

}  // namespace orvik::test
