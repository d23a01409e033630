// The trial's sample account in the AWS emulator and a fake controller that knows its two spoke
// gateways, with the sample configuration filled in: the set-up of the tests that run the tools
// as processes on the trial.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"
#include "tests/support/trial_account.h"

namespace orvik::test {

class TrialFixture : public testing::Test {
 protected:
  void SetUp() override {
    moto();
    resetMoto();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
    trial = buildTrialAccount(*ec2);
    ctrl.addUser("admin", "trial");
    ctrl.addSpokeGateway("trial-spoke-a", trial.vpcA);
    ctrl.addSpokeGateway("trial-spoke-b", trial.vpcB);
    env.set("korvane_controller_user", "admin")
        .set("korvane_controller_password", "trial")
        .set("korvane_controller_ca_bundle", ctrl.caFile());
    yaml = trialYaml(trial, dir.file("out"), ctrl.address());
  }

  // The tool with the current `yaml` as its configuration.
  ToolResult run(const std::string& tool, const std::string& args) {
    dir.write("discovery.yaml", yaml);
    return runTool(dir, tool, "--yaml_file discovery.yaml " + args);
  }
  std::string account() const { return dir.file("out/" + trial.account); }
  std::string vpcFile(const std::string& vpc) const {
    return account() + "/aws-us-east-1-" + vpc + ".tf";
  }

  std::unique_ptr<platform::aws::Client> ec2;
  TrialAccount trial;
  FakeController ctrl;
  testsupport::ScopedEnv env;
  testsupport::TempDir dir;
  std::string yaml;
};

}  // namespace orvik::test
