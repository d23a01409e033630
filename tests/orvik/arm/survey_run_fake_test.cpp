// The Azure discovery run as a process against the fake Resource Manager: two subscriptions,
// delegated subnets, service endpoints, route tables toward an appliance and the internet, a
// VNet whose name starts with a digit, and names the account folder cannot take.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/orvik/arm/azure_world.h"
#include "tests/support/env_support.h"
#include "tests/support/log_support.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::arm::survey_run_fake_test {
namespace {

namespace fs = std::filesystem;
using namespace orvik::test;
using platform::Json;
using testsupport::readFile;

// Each test gets its own fake service, environment and temporary directory. The tool runs as a
// separate process, so these tests judge it by exit status, streams and files. Members are
// destroyed in reverse order of declaration, which keeps the fake alive until the directory and
// the environment are gone.
class SurveyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    az.addPrincipal("tenant-a", "app-a", "secret-a-value");
    az.addPrincipal("tenant-b", "app-b", "secret-b-value");
    buildAzureWorld(az);
    az.setPageSize(2);  // every listing comes in pages
    env.set("AZURE_AUTHORITY_HOST", az.url())
        .set("AZURE_RESOURCE_MANAGER_URL", az.url())
        .set("AZURE_CA_BUNDLE", az.caFile())
        .set("SECRET_A", "secret-a-value")
        .set("SECRET_B", "secret-b-value");
  }

  // extraVnet lands at the end of sub-a's vnets list, before the sub-b entry. A caller must pass
  // whole lines with the six-space indent and a final newline, or the YAML would no longer have
  // the intended shape.
  std::string yaml(const std::string& extraVnet = "") {
    return "label: AZURE\n"
           "terraform:\n"
           "  terraform_output: " +
           dir.file("out") +
           "\n"
           "  regenerate_common_tf: true\n"
           "config:\n"
           "  route_table_tags:\n"
           "    - key: Owner\n"
           "      value: migration\n"
           "account_info:\n"
           "  - subscription_id: sub-a\n"
           "    arm_directory_id: tenant-a\n"
           "    arm_application_id: app-a\n"
           "    arm_application_secret_env: SECRET_A\n"
           "    vnets:\n"
           "      - vnet_name: vnet-app\n"
           "      - vnet_name: 1legacy.net\n" +
           extraVnet +
           "  - subscription_id: sub-b\n"
           "    arm_directory_id: tenant-b\n"
           "    arm_application_id: app-b\n"
           "    arm_application_secret_env: SECRET_B\n"
           "    vnets:\n"
           "      - vnet_name: vnet-b\n";
  }

  ToolResult run(const std::string& args) { return runTool(dir, "orvik.arm.survey_run", args); }
  std::string out(const std::string& path) const { return readFile(dir.file("out/" + path)); }

  FakeAzure az;
  testsupport::ScopedEnv env;
  testsupport::TempDir dir;
};

TEST_F(SurveyRun, WritesEverySubscriptionFolderThatParses) {
  dir.write("discovery.yaml", yaml());
  const ToolResult r = run("--yaml_file discovery.yaml");
  ASSERT_EQ(r.status, 0) << r.err << readFile(dir.file("out/log/orvik.log"));

  // File names keep the VNet's own spelling, dot and leading digit included; the labels inside the
  // files are what gets rewritten.
  for (const char* f :
       {"sub-a/discovery.yaml", "sub-a/variables.tf", "sub-a/providers.tf", "sub-a/versions.tf",
        "sub-a/main.tf", "sub-a/terraform.tfvars", "sub-a/module_arm_brownfield_spoke_vnet/main.tf",
        "sub-a/module_arm_brownfield_spoke_vnet/versions.tf", "sub-a/vnet-app.tf",
        "sub-a/vnet-app.auto.tfvars", "sub-a/aws-westeurope-vnet-app.auto.tfvars.json",
        "sub-a/1legacy.net.tf", "sub-a/1legacy.net.auto.tfvars",
        "sub-a/terraform-import-subnets.sh", "sub-a/tmp/terraform-undo-import-subnets.sh",
        "sub-b/vnet-b.tf", "sub-b/vnet-b.auto.tfvars"}) {
    EXPECT_TRUE(fs::exists(dir.file("out/" + std::string(f)))) << f;
  }
  EXPECT_EQ(hclErrors(terraformFilesBelow(dir.file("out"))), "");
  EXPECT_EQ(bashErrors(shellFilesBelow(dir.file("out"))), "");

  const std::string app = out("sub-a/vnet-app.tf");
  // The tag value holds quotes and a ${ sequence. In HCL the quotes need a backslash and $${
  // stands for a literal ${, without which Terraform would try to evaluate team.
  EXPECT_NE(app.find("    \"owner\" = \"net \\\"ops\\\" $${team}\"\n"), std::string::npos);
  EXPECT_NE(app.find("  dns_servers         = [\"10.10.0.4\"]\n"), std::string::npos);
  EXPECT_NE(app.find("    name = \"pg\"\n    service_delegation {\n"
                     "      name = \"Microsoft.DBforPostgreSQL/flexibleServers\"\n"),
            std::string::npos);
  EXPECT_NE(
      app.find(
          "  service_endpoints = [\n    \"Microsoft.Storage\",\n    \"Microsoft.KeyVault\"\n  ]\n"),
      std::string::npos);
  EXPECT_NE(app.find("  provider = azurerm.sub_sub-a\n"), std::string::npos);
  const std::string tfvars = out("sub-a/vnet-app.auto.tfvars");
  EXPECT_NE(tfvars.find("target = \"10.10.0.4\"\n        type = \"VirtualAppliance\"\n"
                        "        name = \"to-nva\""),
            std::string::npos);
  EXPECT_NE(tfvars.find("type = \"Internet\"\n        name = \"web-out\""), std::string::npos);
  EXPECT_EQ(tfvars.find("branch"), std::string::npos);
  EXPECT_NE(tfvars.find("\"Owner\" = \"migration\""), std::string::npos);

  // A Terraform identifier cannot begin with a digit or hold a dot, so 1legacy.net becomes
  // _1legacy_net. Module, resource, variable and import lines must agree on that label, or
  // references between the files would break.
  const std::string legacy = out("sub-a/1legacy.net.tf");
  EXPECT_NE(legacy.find("module \"_1legacy_net\" {"), std::string::npos);
  EXPECT_NE(legacy.find("resource \"azurerm_virtual_network\" \"_1legacy_net\" {"),
            std::string::npos);
  EXPECT_NE(legacy.find("resource \"azurerm_subnet\" \"_1legacy_net_app_1\" {"), std::string::npos);
  // The first and last positions are equal when the declaration is not repeated. The double
  // underscore is the end of the prefix route_tables_ followed by the label's own underscore.
  EXPECT_EQ(out("sub-a/variables.tf").find("variable \"route_tables__1legacy_net\" {}"),
            out("sub-a/variables.tf").rfind("variable \"route_tables__1legacy_net\" {}"));
  // A route toward a virtual network gateway has no next-hop address, so its target is written as
  // the word None.
  EXPECT_NE(out("sub-a/1legacy.net.auto.tfvars")
                .find("      route_1 = {\n        destination = \"10.50.0.0/16\"\n"
                      "        target = \"None\"\n        type = \"VirtualNetworkGateway\"\n"),
            std::string::npos);
  // The import line pairs the rewritten label with the untouched Azure id: _1legacy_net on the
  // left, 1legacy.net at the end of the path.
  const std::string imports = out("sub-a/terraform-import-subnets.sh");
  EXPECT_NE(imports.find("terraform import azurerm_virtual_network._1legacy_net " +
                         armVnet("sub-a", "rg-2", "1legacy.net") + "\n"),
            std::string::npos);
  EXPECT_NE(imports.find("terraform import azurerm_subnet.vnet-app_GatewaySubnet "),
            std::string::npos);
  EXPECT_NE(out("sub-b/vnet-b.auto.tfvars").find("\"cost center\" = \"a&b\""), std::string::npos);

  // No secret reaches a log.
  for (const auto& log : {dir.file("out/log/orvik.log"), dir.file("out/log/orvik.alert.log")}) {
    // The prefix secret- matches both secret values from SetUp, while the variable names SECRET_A
    // and SECRET_B may appear, as the search is case-sensitive.
    EXPECT_EQ(readFile(log).find("secret-"), std::string::npos);
  }
  EXPECT_EQ(r.err.find("secret-"), std::string::npos);

  // A second run keeps one declaration per VNet.
  ASSERT_EQ(run("--yaml_file discovery.yaml").status, 0);
  // variables.tf is shared by the VNets of sub-a, so a second run that merely appended would
  // declare the variable twice, which Terraform rejects.
  EXPECT_EQ(out("sub-a/variables.tf").find("route_tables_vnet-app"),
            out("sub-a/variables.tf").rfind("route_tables_vnet-app"));
  EXPECT_EQ(hclErrors(terraformFilesBelow(dir.file("out"))), "");
}

// A VNet that is not there and a subscription whose secret is missing are errors of their own:
// the rest is written and the run ends with the verdict.
// An operator's edit of the subscription's import script does not take it from the file whose
// run wrote it: that file's next discovery removes it and writes it again, whole.
TEST_F(SurveyRun, AnEditedImportScriptIsRebuiltByTheFileThatWroteIt) {
  dir.write("discovery.yaml", yaml());
  ASSERT_EQ(run("--yaml_file discovery.yaml").status, 0);
  const std::string written = out("sub-a/terraform-import-subnets.sh");
  ASSERT_NE(written.find("terraform import"), std::string::npos);
  dir.write("out/sub-a/terraform-import-subnets.sh", written + "# edited by hand\n");
  const ToolResult r = run("--yaml_file discovery.yaml");
  EXPECT_EQ(r.status, 0) << r.err;
  // Equality with the first content shows both that the edit is gone and that the imports were not
  // appended a second time.
  EXPECT_EQ(out("sub-a/terraform-import-subnets.sh"), written);
  EXPECT_EQ(out("sub-a/tmp/terraform-import-subnets.sh"), written);
  EXPECT_EQ(r.err.find("another YAML file's run wrote"), std::string::npos) << r.err;
}

TEST_F(SurveyRun, FailuresEndWithTheVerdictAndTheRestIsWritten) {
  // A name that would forge a line, erase one and reorder the text: escaped in the one line.
  dir.write("discovery.yaml",
            yaml("      - vnet_name: no-such-vnet\n"
                 "      - vnet_name: \"ghost\\nERROR **Error** forged\\e[2K\\r\\u202e\"\n"));
  // With SECRET_B gone, sub-b fails as a whole, while the two unknown VNets cost sub-a just those
  // entries.
  env.unset("SECRET_B");
  const ToolResult r = run("--yaml_file discovery.yaml");
  // Status 40 stands for a run that went through to its end but met errors, unlike 1, which the
  // dry-run test expects when there is no YAML to work on.
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("**Error** VNet no-such-vnet not found in subscription sub-a"),
            std::string::npos);
  const std::string ghost =
      "**Error** VNet ghost\\nERROR **Error** forged\\x1b[2K\\r\\u202e not found in subscription "
      "sub-a\n";
  EXPECT_NE(r.err.find(ghost), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\nERROR **Error** forged"), std::string::npos) << r.err;
  for (const char* log : {"out/log/orvik.log", "out/log/orvik.alert.log"}) {
    const std::string text = readFile(dir.file(log));
    EXPECT_NE(text.find(ghost), std::string::npos) << log << "\n" << text;
    EXPECT_EQ(forgedLogLines(text), "") << log;
  }
  EXPECT_NE(r.err.find("**Error** subscription sub-b: "), std::string::npos);
  EXPECT_NE(r.err.find("SECRET_B"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("out/sub-a/vnet-app.tf")));
  EXPECT_TRUE(fs::exists(dir.file("out/sub-a/1legacy.net.tf")));
  EXPECT_FALSE(fs::exists(dir.file("out/sub-b")));
}

// A VNet whose own files would take an account file's name, and names that meet in one
// Terraform label (two VNets, two subnets, the copies of two route tables): the later one is an
// error naming both and is not written; what is written still parses.
TEST_F(SurveyRun, NamesThatWouldMeetInOneFileOrLabelAreRefused) {
  auto vnet = [&](const std::string& name, const std::string& prefix) {
    const std::string id = armVnet("sub-a", "rg-x", name);
    az.putResource(id, {{"location", "westeurope"},
                        {"properties", {{"addressSpace", {{"addressPrefixes", {prefix}}}}}}});
    return id;
  };
  // A VNet named terraform would need terraform.auto.tfvars, a name the account already uses, so
  // this clash is over a file and not a label.
  vnet("terraform", "10.70.0.0/24");
  // Dots turn into underscores in labels, so app.net and app_net both give app_net. The one listed
  // first in the YAML keeps it and is written.
  vnet("app.net", "10.71.0.0/24");
  vnet("app_net", "10.72.0.0/24");
  const std::string twins = vnet("twins", "10.73.0.0/24");
  // Here the clash is inside one VNet: s.1 and s_1 both give twins_s_1. Neither subnet can be left
  // out of its VNet's files, so twins is skipped whole.
  putSubnet(az, twins, "s.1", "10.73.0.0/26", "");
  putSubnet(az, twins, "s_1", "10.73.0.64/26", "");
  const std::string tables = vnet("tables", "10.74.0.0/24");
  // The copies carry the prefix korvane-, and korvane-rt.x and korvane-rt_x both reduce to the
  // label korvane-rt_x. The source tables themselves have distinct ids, so the clash arises only
  // through the copies.
  const std::string dotted = armTable("sub-a", "rg-x", "rt.x");
  const std::string plain = armTable("sub-a", "rg-x", "rt_x");
  putSubnet(az, tables, "a", "10.74.0.0/26", dotted);
  putSubnet(az, tables, "b", "10.74.0.64/26", plain);
  putTable(az, dotted, "westeurope", Json::array(), {tables + "/subnets/a"});
  putTable(az, plain, "westeurope", Json::array(), {tables + "/subnets/b"});
  dir.write("discovery.yaml", yaml("      - vnet_name: terraform\n"
                                   "      - vnet_name: app.net\n"
                                   "      - vnet_name: app_net\n"
                                   "      - vnet_name: twins\n"
                                   "      - vnet_name: tables\n"));
  const ToolResult r = run("--yaml_file discovery.yaml");
  EXPECT_EQ(r.status, 40);
  for (const std::string& line :
       {std::string("**Error** VNet terraform would overwrite the account file "
                    "terraform.auto.tfvars, skipped"),
        std::string("**Error** VNets app.net and app_net meet in the Terraform label app_net: "
                    "VNet app_net skipped"),
        std::string("**Error** subnets twins/s.1 and twins/s_1 meet in the Terraform label "
                    "twins_s_1: VNet twins skipped"),
        "**Error** the copies of route tables " + dotted + " and " + plain +
            " meet in the Terraform label korvane-rt_x: VNet tables skipped"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  for (const char* f : {"terraform.tf", "terraform.auto.tfvars", "app_net.tf", "twins.tf",
                        "tables.tf", "tables.auto.tfvars"})
    EXPECT_FALSE(fs::exists(dir.file(std::string("out/sub-a/") + f))) << f;
  EXPECT_TRUE(fs::exists(dir.file("out/sub-a/app.net.tf")));
  EXPECT_TRUE(fs::exists(dir.file("out/sub-a/vnet-app.tf")));
  EXPECT_EQ(hclErrors(terraformFilesBelow(dir.file("out"))), "");
  EXPECT_EQ(bashErrors(shellFilesBelow(dir.file("out"))), "");
}

TEST_F(SurveyRun, DryRunWritesNoFileAndMissingYamlEndsWithOne) {
  dir.write("discovery.yaml", yaml());
  const ToolResult r = run("--yaml_file discovery.yaml --dry_run");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("out/sub-a")));
  EXPECT_FALSE(fs::exists(dir.file("out/sub-b")));
  // The file name holds westeurope, which no line of the YAML contains, so a dry run still has to
  // query the VNet before it can report what it leaves unwritten.
  EXPECT_NE(r.err.find("- Dry run: vnet-app.tf, vnet-app.auto.tfvars and "
                       "aws-westeurope-vnet-app.auto.tfvars.json not written"),
            std::string::npos);

  const ToolResult missing = run("--yaml_file nothing.yaml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "YAML File nothing.yaml does not exist\n");
  const ToolResult none = run("--dry_run");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Missing input yaml! Please use --yaml_file to specify the local filename\n");
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  // Keys are paths relative to root, so two snapshots compare equal whatever order the iterator
  // visits the files in. The bytes are the values, which makes changed content as visible as a
  // missing file. Hidden files are included; empty folders are not.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      out[fs::relative(entry.path(), root).string()] = readFile(entry.path().string());
  }
  return out;
}

// A second discovery while the first works on sub-a is refused there and does sub-b; the first
// writes sub-a whole and removes what a killed run left beside its files, nothing else.
TEST_F(SurveyRun, OneRunPerSubscriptionFolderAndAKilledRunsLeftoversGo) {
  dir.write("discovery.yaml", yaml());
  // The leftovers are named by a dot, the final name, .tmp. and a suffix. Both final names are
  // files that the discovery itself writes, which marks them as its own.
  const std::vector<std::string> stale = {
      "out/sub-a/tmp/.terraform-import-subnets.sh.tmp.Ab12Cd",
      "out/sub-a/.aws-westeurope-vnet-app.auto.tfvars.json.tmp.x1Y2z3"};
  // The name has the same form, but revert.json is not one of the discovery's files, so it must
  // survive the cleanup.
  const std::string foreign = "out/sub-a/tmp/.revert.json.tmp.Ab12Cd";  // a switch's
  auto leave = [&] {
    fs::create_directories(dir.file("out/sub-a/tmp"));
    for (const auto& f : stale) dir.write(f, "part");
    dir.write(foreign, "part");
  };
  leave();
  testsupport::TempDir other;  // the second run's output
  ToolResult second;
  // Starting the second process from the fake's handling of a request makes the overlap certain
  // without any waiting: when the first run asks for vnet-app's subnets, it is already working on
  // sub-a.
  az.onNext("GET", "/virtualNetworks/vnet-app/subnets", FakeAzure::At::AfterApplied, [&] {
    second = runToolIn(other, dir.path(), "orvik.arm.survey_run", "--yaml_file discovery.yaml");
  });
  const ToolResult first = run("--yaml_file discovery.yaml");
  EXPECT_EQ(first.status, 0) << first.err;
  // The refusal of sub-a makes the second run end with 40, though it goes on to sub-b, as the
  // vnet-b line below shows.
  EXPECT_EQ(second.status, 40) << second.err;
  EXPECT_NE(second.err.find("**Error** another run works on subscription sub-a (" +
                            dir.file("out/sub-a/tmp") + " is locked), subscription skipped"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("- VNet vnet-b: "), std::string::npos);
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(dir.file(f))) << f;
  EXPECT_TRUE(fs::exists(dir.file(foreign)));

  // Taken after the overlap, this snapshot is compared with the result of a single undisturbed run
  // over the same leftovers. Equal maps mean that the refused run changed no file in sub-a.
  const auto together = filesBelow(dir.file("out/sub-a"));
  fs::remove_all(dir.file("out"));
  // The foreign file is part of the snapshot, so it has to be put back or the maps would differ by
  // it.
  leave();
  ASSERT_EQ(run("--yaml_file discovery.yaml").status, 0);
  EXPECT_EQ(filesBelow(dir.file("out/sub-a")), together);
}

}  // namespace
}  // namespace orvik::arm::survey_run_fake_test
