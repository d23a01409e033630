// Each tool's exit status on its failure paths, as a process: a command line it does not
// understand, a YAML file that is missing, a folder or refused by the check, a sign-in that
// fails (the controller's, AWS's role or Azure's), and a run that logs an ERROR. The controller
// and AWS are a port that closes every connection; Azure is the fake, which knows one principal
// and no VNet. And the Azure dry runs beside another run's folder lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/toolstart.h"
#include "tests/fakes/connection_counter.h"
#include "tests/fakes/fake_azure.h"
#include "tests/orvik/config_files.h"
#include "tests/support/env_support.h"
#include "tests/support/readme_table.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::test::exit_status_fake_test {
namespace {

// What ends each way, by tool: 1 a stop before (or instead of) the run's work, 2 a command line
// the tool does not understand, 40 a run that logged an ERROR (the Azure discovery logs a
// refused sign-in and goes on with the next subscription).
enum Path { Usage, Missing, Folder, Refused, SignIn, Error };

struct Row {
  std::string tool;
  Path path;
  int status;
};

const std::vector<Row> kStatuses{
    {"orvik.survey_run", Usage, 2},         {"orvik.survey_run", Missing, 1},
    {"orvik.survey_run", Folder, 1},        {"orvik.survey_run", Refused, 1},
    {"orvik.survey_run", SignIn, 1},        {"orvik.cutover_run", Usage, 2},
    {"orvik.cutover_run", Missing, 1},      {"orvik.cutover_run", Folder, 1},
    {"orvik.cutover_run", Refused, 1},      {"orvik.cleanup", Folder, 1},
    {"orvik.cutover_run", SignIn, 1},       {"orvik.cleanup", Usage, 2},
    {"orvik.cleanup", Missing, 1},          {"orvik.cleanup", Refused, 1},
    {"orvik.cleanup", SignIn, 1},           {"orvik.purge_link_paths", Usage, 2},
    {"orvik.purge_link_paths", Missing, 1}, {"orvik.purge_link_paths", Folder, 1},
    {"orvik.purge_link_paths", Refused, 1}, {"orvik.purge_link_paths", SignIn, 1},
    {"orvik.planaid", Usage, 2},            {"orvik.planaid", Missing, 1},
    {"orvik.planaid", Folder, 1},           {"orvik.planaid", Refused, 1},
    {"orvik.drop_path", Usage, 2},          {"orvik.drop_path", SignIn, 1},
    {"orvik.grow_endpoint_paths", Usage, 2}, {"orvik.grow_endpoint_paths", SignIn, 1},
    {"orvik.arm.survey_run", Usage, 2},     {"orvik.arm.survey_run", Missing, 1},
    {"orvik.arm.survey_run", Folder, 1},    {"orvik.arm.survey_run", Refused, 1},
    {"orvik.arm.survey_run", SignIn, 40},    {"orvik.arm.survey_run", Error, 40},
    {"orvik.arm.cutover_run", Usage, 2},    {"orvik.arm.cutover_run", Missing, 1},
    {"orvik.arm.cutover_run", Folder, 1},   {"orvik.arm.cutover_run", Refused, 1},
    {"orvik.arm.cutover_run", SignIn, 1},   {"orvik.arm.cutover_run", Error, 40},
    {"orvik.arm.preflight", Usage, 2},      {"orvik.arm.preflight", Missing, 1},
    {"orvik.arm.preflight", Folder, 1},     {"orvik.arm.preflight", Refused, 1},
    {"orvik.arm.preflight", SignIn, 1},
    {"orvik.arm.spacekeeper", Usage, 2},    {"orvik.arm.spacekeeper", Missing, 1},
    {"orvik.arm.spacekeeper", Folder, 1},   {"orvik.arm.spacekeeper", Refused, 1},
    {"orvik.arm.spacekeeper", SignIn, 1},   {"orvik.arm.spacekeeper", Error, 40},
};

class ExitStatus : public ::testing::Test {
 protected:
  ConnectionCounter port;
  FakeAzure az;
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;

  void SetUp() override {
    az.addPrincipal("tenant-1", "app-1", "secret");
    const std::string closed = "https://" + port.address();
    testsupport::setToolEnvironment(env, closed)
        .set("AZURE_AUTHORITY_HOST", az.url())
        .set("AZURE_RESOURCE_MANAGER_URL", az.url())
        .set("AZURE_CA_BUNDLE", az.caFile())
        .set("RIGHT_SECRET", "secret")
        .set("WRONG_SECRET", "not-the-secret");
    dir.write("rt.json", "{}");
    std::filesystem::create_directory(dir.file("folder.yaml"));
    const std::string aws =
        "config: {import_resources: true}\n"
        "terraform:\n  terraform_output: " + dir.file("out") + "\n"
        "  tmp_folder_id: null\n  tf_cloud: null\n  module_name: spoke\n"
        "  terraform_version: 1.10\n  korvane_provider: 3.1\n  aws_provider: 5.0\n"
        "korvane: {controller_ip: '" + port.address() + "', tf_controller_access: null}\n"
        "cleanup: {report_only: true}\n"
        "account_info:\n"
        "  - account_id: '123456789012'\n    role_name: role\n    account_name: acc\n"
        "    tvo: false\n    max_tvo_performance: null\n    spoke_ha: false\n"
        "    spoke_gw_size: t3.small\n"
        "    regions:\n      - region: us-east-1\n        vpcs:\n"
        "          - {vpc_id: vpc-1, krvn_cidr: 10.200.0.0/24, krvn_cidrs: [],\n"
        "             transit_gw_name: transit-1}\n";
    dir.write("aws.yaml", aws);
    dir.write("aws-refused.yaml", replaced(aws, "account_id: '123456789012'", "account_id: null"));
    const std::string azure =
        "label: AZURE\n"
        "config: {check_gateway_existence: false, ctrl_private_ip: 10.0.0.1,\n"
        "         default_route_table: rt}\n"
        "terraform: {terraform_output: " + dir.file("out") + "}\n"
        "account_info:\n"
        "  - subscription_id: sub-a\n    arm_directory_id: tenant-1\n"
        "    arm_application_id: app-1\n    arm_application_secret_env: RIGHT_SECRET\n"
        "    vwan: null\n"
        "    vnets:\n      - {vnet_name: app, krvn_cidr: 10.9.0.0/24}\n";
    dir.write("azure.yaml", azure);
    dir.write("azure-refused.yaml", replaced(azure, "vnet_name: app", "vnet_name: [app]"));
    dir.write("azure-wrong.yaml", replaced(azure, "RIGHT_SECRET", "WRONG_SECRET"));
  }

  // The command line of a row: the tool's own way of naming its file, or its positionals.
  std::string args(const Row& row) const {
    const bool arm = row.tool.starts_with("orvik.arm.");
    const std::string good = arm ? "azure.yaml" : "aws.yaml";
    std::string file;
    switch (row.path) {
      case Usage:
        return "--no_such_option";
      case Missing:
        file = "missing.yaml";
        break;
      case Folder:
        file = "folder.yaml";
        break;
      case Refused:
        file = arm ? "azure-refused.yaml" : "aws-refused.yaml";
        break;
      case SignIn:
        file = arm ? "azure-wrong.yaml" : good;
        break;
      case Error:
        file = good;
        break;
    }
    if (row.tool == "orvik.drop_path") return "123456789012 role us-east-1 vpc-1 10.1.0.0/16";
    if (row.tool == "orvik.grow_endpoint_paths") {
      return "us-east-1 arn:aws:iam::123456789012:role/role vpce-1 rtb-1";
    }
    if (row.tool == "orvik.planaid") return "--restore " + file;
    if (row.tool == "orvik.arm.spacekeeper") return file;
    return "--yaml_file " + file;
  }
};

TEST_F(ExitStatus, EachToolEndsAsDocumentedOnEachFailurePath) {
  const auto readme = testsupport::readme::toolTable(testsupport::readme::lines());
  for (const Row& row : kStatuses) {
    const std::string command = row.tool + " " + args(row);
    const ToolResult r = runToolWithInput(dir, row.tool, args(row), "/dev/null");
    EXPECT_EQ(r.status, row.status) << command << "\n" << r.out << r.err;
    // The status is one the README's table of the tools gives this tool.
    const auto documented = readme.find(row.tool);
    ASSERT_NE(documented, readme.end()) << row.tool << " is not in the README's tool table";
    EXPECT_EQ(testsupport::readme::statusList(documented->second.statuses).count(r.status), 1u)
        << command << " ended with " << r.status << ", the README gives "
        << documented->second.statuses;
    // A key the tool could not find is a fault of the check, never a bare "'key'" at the end.
    EXPECT_THAT(r.err, ::testing::Not(::testing::ContainsRegex("(^|\n)'[a-z_]+'\n")))
        << command;
    if (row.path == Folder) {
      EXPECT_THAT(r.err, ::testing::HasSubstr("YAML File folder.yaml is a folder\n")) << command;
      EXPECT_EQ(r.out.find("does not exist"), std::string::npos) << command;
    }
  }
}

// A dry run takes the lock of the folder it reads, as every run does: while another run holds
// it, the run is refused (40) before it asks Azure anything and writes nothing; with no folder
// there it goes on past the lock and makes none.
TEST_F(ExitStatus, AzureDryRunsTakeTheFolderLockAndMakeNoFolder) {
  struct Row {
    std::string tool;
    std::string args;
    std::string folder;  // the locked one, below dir
    std::string held;    // the tool's words for it
  };
  const std::string sub = "another run works on subscription sub-a";
  const std::vector<Row> rows{
      {"orvik.arm.cutover_run", "--yaml_file azure.yaml --dry_run", "out/sub-a/tmp", sub},
      {"orvik.arm.cutover_run", "--yaml_file azure.yaml --revert --dry_run", "out/sub-a/tmp", sub},
      {"orvik.arm.survey_run", "--yaml_file azure.yaml --dry_run", "out/sub-a/tmp", sub},
      {"orvik.arm.preflight", "--yaml_file azure.yaml --dry_run", "out/sub-a/tmp", sub},
      {"orvik.arm.preflight", "--yaml_file azure.yaml --revert --dry_run", "out/sub-a/tmp", sub},
      // Its records' folder holds the logs as well: it is always there.
      {"orvik.arm.spacekeeper", "--dry_run azure.yaml", "out",
       "another run works on vnet-hub-connections.json and vnet-peering-sync.json"},
  };
  for (const Row& row : rows) {
    const std::string command = row.tool + " " + row.args;
    const std::string folder = dir.file(row.folder);
    std::filesystem::create_directories(folder);
    const auto before = testsupport::filesUnder(dir.file("out/sub-a"));
    {
      toolstart::FolderLock other;
      ASSERT_EQ(other.acquire(folder, false), toolstart::FolderLock::Outcome::kLocked);
      az.clearRequests();
      const ToolResult r = runToolWithInput(dir, row.tool, row.args, "/dev/null");
      EXPECT_EQ(r.status, 40) << command << "\n" << r.err;
      EXPECT_NE(r.err.find("**Error** " + row.held + " ("), std::string::npos) << command << "\n"
                                                                               << r.err;
      EXPECT_NE(r.err.find(folder + " is locked)"), std::string::npos) << command << "\n" << r.err;
      // Discovery lists the subscription's VNets and route tables before it names the folder.
      const bool lists = row.tool == "orvik.arm.survey_run";
      for (const auto& request : az.requests()) {
        if (lists && request.method == "GET" &&
            (request.path.ends_with("/virtualNetworks") || request.path.ends_with("/routeTables")))
          continue;
        EXPECT_EQ(request.path.find("/subscriptions/"), std::string::npos)
            << command << ": " << request.method << " " << request.path;
      }
      EXPECT_EQ(testsupport::filesUnder(dir.file("out/sub-a")), before) << command;
    }
    if (row.folder == "out") continue;
    std::filesystem::remove_all(dir.file("out/sub-a"));
    const ToolResult r = runToolWithInput(dir, row.tool, row.args, "/dev/null");
    EXPECT_EQ(r.err.find("lock"), std::string::npos) << command << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/sub-a"))) << command << "\n" << r.err;
  }
  EXPECT_EQ(port.connections(), 0);
}

}  // namespace
}  // namespace orvik::test::exit_status_fake_test
