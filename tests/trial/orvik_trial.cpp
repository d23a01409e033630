// The trial's helper program (scripts/demo.sh). Test code: it stands in for the controller and
// for the operator's Terraform run, and builds the sample account in the AWS emulator that the
// AWS_ENDPOINT_URL environment variable names.
//
//   orvik_trial controller <folder> <gateway>=<vpc id>...   fake controller until SIGINT/SIGTERM,
//                       with these spoke gateways and the transit gateway the sample file names;
//                       writes <folder>/controller (address) and <folder>/controller-ca.pem
//   orvik_trial account <state.json>                   builds the sample account, keeps its ids
//   orvik_trial yaml <state.json> <output folder> <controller address>   the sample discovery.yaml
//   orvik_trial apply <state.json> <discovery.json>    the replacement route tables
//   orvik_trial snapshot <state.json> <snapshot.json>  the routing state
//   orvik_trial changes <before.json> <after.json>     what changed between two snapshots
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/sys_support.h"
#include "tests/support/trial_account.h"

namespace {

using orvik::test::TrialAccount;
using platform::Json;

platform::aws::Client ec2() {
  return platform::aws::Client("ec2", "us-east-1", platform::aws::defaultCredentials());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

Json readJson(const std::string& path) { return Json::parse(testsupport::readFile(path)); }

TrialAccount loadState(const std::string& path) {
  Json state = readJson(path);
  TrialAccount t;
  t.account = state.at("account");
  t.vpcA = state.at("vpc_a");
  t.vpcB = state.at("vpc_b");
  t.tgw = state.at("tgw");
  t.tgwRouteTable = state.at("tgw_rtb");
  t.ids = state;
  return t;
}

int controller(const std::vector<std::string>& args) {
  if (args.empty()) throw std::runtime_error("controller <folder> <gateway>=<vpc id>...");
  // Block the stop signals before the server threads start, so that sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  orvik::test::FakeController ctrl;
  const char* user = std::getenv("korvane_controller_user");
  const char* password = std::getenv("korvane_controller_password");
  if (!user || !password) throw std::runtime_error("korvane_controller_user/password not set");
  ctrl.addUser(user, password);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected <gateway>=<vpc id>");
    ctrl.addSpokeGateway(args[i].substr(0, eq), args[i].substr(eq + 1), {});
  }
  // The peering-route tool asks for it, to keep the peerings to its VPC.
  ctrl.addTransitGateway(orvik::test::kTrialTransit, orvik::test::kTrialTransitVpc);
  std::filesystem::copy_file(ctrl.caFile(), args[0] + "/controller-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  writeFile(args[0] + "/controller", ctrl.address());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) throw std::runtime_error("usage: see the head of tests/trial/orvik_trial.cpp");
  const std::string& cmd = a[0];
  const std::vector<std::string> rest(a.begin() + 1, a.end());
  if (cmd == "controller") return controller(rest);
  auto client = ec2();
  if (cmd == "account" && rest.size() == 1) {
    TrialAccount t = orvik::test::buildTrialAccount(client);
    Json state = t.ids;
    state["account"] = t.account;
    writeFile(rest[0], state.dump(2));
    return 0;
  }
  if (cmd == "yaml" && rest.size() == 3) {
    std::cout << orvik::test::trialYaml(loadState(rest[0]), rest[1], rest[2]);
    return 0;
  }
  if (cmd == "apply" && rest.size() == 2) {
    Json made = orvik::test::applyReplacementTables(client, readJson(rest[1]));
    for (const auto& [original, fresh] : made.items()) {
      std::cout << "  " << original << " -> " << fresh.get<std::string>() << "\n";
    }
    return 0;
  }
  if (cmd == "snapshot" && rest.size() == 2) {
    writeFile(rest[1], orvik::test::routingSnapshot(client, loadState(rest[0])).dump(2));
    return 0;
  }
  if (cmd == "changes" && rest.size() == 2) {
    std::cout << orvik::test::describeChanges(readJson(rest[0]), readJson(rest[1]));
    return 0;
  }
  throw std::runtime_error("unknown command or arguments: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "orvik_trial: " << e.what() << "\n";
    return 1;
  }
}
