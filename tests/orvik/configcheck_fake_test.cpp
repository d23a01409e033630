// The tools as processes on broken configuration files: each ends with status 1 and names every
// fault of its file on standard error, and makes no connection at all: the controller, AWS and
// Azure (sign-in and Resource Manager) are one loopback port that counts the connections it
// gets. Without the check each of these runs would have logged in, called the cloud or changed
// something first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/connection_counter.h"
#include "tests/orvik/config_files.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::test::configcheck_fake_test {
namespace {

using ::testing::HasSubstr;

// Each test gets its own fixture, so its own port, folder and environment. SetUp builds three
// sound base texts, a test breaks one or more pieces of them through replaced(), and
// expectRefused() runs the tool on the result. A base text must stay free of faults of its own, or
// a case could be refused for the wrong reason.
class ConfigFaults : public ::testing::Test {
 protected:
  // Its address goes both into the environment and into controller_ip of the aws and stage texts,
  // so whichever of the two a tool follows, it ends at this counter. Declared first, it is
  // destroyed last, after the environment and the folder.
  ConnectionCounter port;
  // Holds the password input and each broken file; the terraform_output paths in the texts point
  // into it too.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;

  // Filled in SetUp and not as constants, because they contain the port's address or paths in the
  // folder. Tests change copies: replaced() takes its text by value, so one case never alters the
  // base of the next.
  std::string aws, azure, stage;

  void SetUp() override {
    const std::string url = "https://" + port.address();
    // The AZURE_ identifiers are the same sub-a, tenant-1 and app-1 that the azure text gives its
    // account. ORVIK_TEST_ARM_SECRET is the variable named there by arm_application_secret_env, so
    // keep the two names equal; otherwise the base file would refer to a variable this fixture
    // does not set.
    testsupport::setToolEnvironment(env, url)
        .set("AZURE_AUTHORITY_HOST", url)
        .set("AZURE_RESOURCE_MANAGER_URL", url)
        .set("AZURE_SUBSCRIPTION_ID", "sub-a")
        .set("AZURE_TENANT_ID", "tenant-1")
        .set("AZURE_CLIENT_ID", "app-1")
        .set("AZURE_CLIENT_SECRET", "secret")
        .set("ORVIK_TEST_ARM_SECRET", "secret");
    dir.write("rt.json", R"({"sub-a": [{"name": "rt-new", "resource_group": "rg1",
        "location": "westus", "routes": []}]})");
    // Handed to each run as its input in expectRefused, so a tool that reads a password from there
    // finds one line.
    dir.write("pw", "pw-1\n");
    aws = "config: {import_resources: true}\n"
          "terraform:\n  terraform_output: " + dir.file("out") + "\n"
          "  tmp_folder_id: null\n  tf_cloud: null\n  module_name: spoke\n"
          "  terraform_version: 1.10\n  korvane_provider: 3.1\n  aws_provider: 5.0\n"
          "korvane: {controller_ip: '" + port.address() + "', tf_controller_access: null}\n"
          "tgw: {tgw_by_region: {us-east-1: tgw-1}}\n"
          "switch_traffic: {delete_tgw_route_delay: 0}\n"
          "cleanup: {report_only: true, vpc_cidrs: [10.1.0.0/16]}\n"
          "account_info:\n"
          "  - account_id: '123456789012'\n    role_name: role\n    account_name: acc\n"
          "    tvo: false\n    max_tvo_performance: null\n    spoke_ha: false\n"
          "    spoke_gw_size: t3.small\n"
          "    regions:\n      - region: us-east-1\n        vpcs:\n"
          "          - {vpc_id: vpc-1, krvn_cidr: 10.200.0.0/24, krvn_cidrs: [],\n"
          "             transit_gw_name: transit-1}\n";
    // Two VNets, so that a fault can be put on the second and be expected at vnets[1], behind a
    // sound first one. The line "vwan: null" is the piece that one case swaps for a map lacking
    // its subscription_id.
    azure = "label: AZURE\n"
            "config: {check_gateway_existence: false, ctrl_private_ip: null,\n"
            "         default_route_table: rt}\n"
            "terraform: {terraform_output: " + dir.file("out") + "}\n"
            "account_info:\n"
            "  - subscription_id: sub-a\n    arm_directory_id: tenant-1\n"
            "    arm_application_id: app-1\n    arm_application_secret_env: ORVIK_TEST_ARM_SECRET\n"
            "    vwan: null\n"
            "    vnets:\n      - {vnet_name: app, krvn_cidr: 10.9.0.0/24}\n"
            "      - {vnet_name: far, krvn_cidr: 10.9.1.0/24}\n";
    // A flat document: unlike the azure text it has no label and no account list, so its faults
    // are named by the bare key, as in "s.yaml: spoke_routes: ...".
    stage = "controller_ip: '" + port.address() + "'\nacc_name: acc\naws_region: West US\n"
            "transit_gw: transit-1\nzorrel_az1: null\nzorrel_az2: null\nzorrel_mode: false\n"
            "spoke_routes: [10.10.0.0/16]\n";
  }

  // One run of one tool. The file name appears twice, in `file` for writing it and inside `args`
  // for the tool, and the two must agree; the expected lines begin with that name as well.
  struct Case {
    std::string tool;
    std::string args;
    std::string file;
    std::string yaml;
    // Must hold at least one entry, because the message of the connection check takes front(). An
    // entry ending in a newline also pins the end of the message; one without it, such as the
    // krvn_cidr case with /33, leaves the rest of the wording open.
    std::vector<std::string> lines;  // on standard error
    // Set just by the case with the wrong label, where the tool prints its alert on standard
    // output besides the fault on standard error.
    std::string out = "";            // on standard output
  };

  // The checks are EXPECT ones, so a failing case does not keep the later ones from running.
  void expectRefused(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Many cases share a name such as d.yaml, so each file is written right before its own run
      // and takes the place of the previous one.
      dir.write(c.file, c.yaml);
      const ToolResult r = runToolWithInput(dir, c.tool, c.args, dir.file("pw"));
      EXPECT_EQ(r.status, 1) << c.tool << "\n" << r.out << r.err;
      // Looks for each expected line anywhere in the output: neither their order nor the absence
      // of further lines is checked.
      for (const auto& line : c.lines) EXPECT_THAT(r.err, HasSubstr(line)) << c.tool;
      EXPECT_THAT(r.out, HasSubstr(c.out)) << c.tool;
      // Nothing here resets the counter between cases, so when several tools are reported, begin
      // with the first one.
      EXPECT_EQ(port.connections(), 0) << c.tool << " " << c.lines.front();
    }
  }
};

// If a piece to replace is no longer in the base text, replaced() throws while the list of cases
// is being built, so the test fails before a single tool has run instead of passing on an unbroken
// file.
TEST_F(ConfigFaults, AwsToolsRefuseTheirBrokenFileBeforeAnyConnection) {
  // Places count from 0. In the case with repeated VPCs, the base has vpc-1 at vpcs[0] and the
  // appended lines add vpc-2 at [1] and vpc-1 again at [2]; a second region then lists vpc-2 once
  // more. Hence one fault at regions[0].vpcs[2] and one at regions[1].vpcs[0], which shows that
  // repeats are found across regions too. Cases with two broken pieces expect both faults from one
  // run, so the check may not stop at the first.
  expectRefused({
      {"orvik.cutover_run", "--yaml_file d.yaml", "d.yaml",
       replaced(replaced(aws, "    tvo: false\n", ""), "krvn_cidrs: []", "krvn_cidrs: 10.1.0.0/24"),
       {"d.yaml: account_info[0]: missing key 'tvo'\n",
        "d.yaml: account_info[0].regions[0].vpcs[0].krvn_cidrs: expected list of CIDR texts, got "
        "'10.1.0.0/24'\n"}},
      {"orvik.cleanup", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "cleanup: {report_only: true, vpc_cidrs: [10.1.0.0/16]}\n", ""),
       {"d.yaml: top level: Cleanup section in YAML File does not exist\n"}},
      {"orvik.purge_link_paths", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "    account_name: acc\n", ""),
       {"d.yaml: account_info[0]: missing account_name attribute\n"}},
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.200.0.0/33"),
       {"d.yaml: account_info[0].regions[0].vpcs[0].krvn_cidr: "}},
      {"orvik.planaid", "d.yaml --restore", "d.yaml",
       replaced(aws, "account_id: '123456789012'", "account_id: null"),
       {"d.yaml: account_info[0].account_id: expected text, got None\n"}},
      {"orvik.cutover_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "    spoke_gw_size: t3.small\n",
                "    spoke_gw_size: null\n    spoke_gw_size: t3.small\n"),
       {"YAML error in \"d.yaml\", line 22, column 5: the key 'spoke_gw_size' is given twice, "
        "on lines 21 and 22\n"}},
      // A clean-up section must say whether to delete: false deletes.
      {"orvik.cleanup", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "cleanup: {report_only: true,", "cleanup: {"),
       {"d.yaml: cleanup: missing key 'report_only'\n"}},
      // Null where a list, or a map, is read: the readers would stop after the login.
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "vpc_cidrs: [10.1.0.0/16]", "vpc_cidrs: null"),
       {"d.yaml: cleanup.vpc_cidrs: expected list of CIDR texts, got None\n"}},
      {"orvik.cutover_run", "--yaml_file d.yaml", "d.yaml",
       replaced(replaced(aws, "vpc_cidrs: [10.1.0.0/16]", "vpc_cidrs: null"),
                "switch_traffic: {delete_tgw_route_delay: 0}", "switch_traffic: null"),
       {"d.yaml: switch_traffic: expected map, got None\n",
        "d.yaml: cleanup.vpc_cidrs: expected list of CIDR texts, got None\n"}},
      // An unknown key is only named; the null tgw section stops the run.
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       replaced(replaced(aws, "tgw: {tgw_by_region: {us-east-1: tgw-1}}", "tgw: null"),
                "config: {import_resources: true}", "config: {import_resources: true, "
                                                    "alow_vpc_cidrs: [10.0.0.0/8]}"),
       {"WARNING d.yaml: config: unknown key 'alow_vpc_cidrs', not read\n",
        "d.yaml: tgw: expected map, got None\n"}},
      {"orvik.purge_link_paths", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "tgw: {tgw_by_region: {us-east-1: tgw-1}}", "tgw: null"),
       {"d.yaml: tgw: expected map, got None\n"}},
      // Keys a tool needs only in some files, each named with why.
      {"orvik.purge_link_paths", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "transit_gw_name: transit-1", "transit_gw_name: null"),
       {"d.yaml: account_info[0].regions[0].vpcs[0].transit_gw_name: expected text, got None\n"}},
      {"orvik.cleanup", "--yaml_file d.yaml", "d.yaml",
       replaced(replaced(replaced(aws, "transit_gw_name: transit-1", "spoke_gw_name: gw-1"),
                         "report_only: true,", "report_only: true, resources: [PEERING],"),
                "config: {", "config: {configure_gw_name: true, "),
       {"d.yaml: account_info[0].regions[0].vpcs[0]: missing key 'transit_gw_name' (needed when "
        "cleanup.resources holds PEERING and config.configure_gw_name is true)\n"}},
      {"orvik.cutover_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null"),
       {"d.yaml: account_info[0].regions[0].vpcs[0].krvn_cidr: expected CIDR text, got None "
        "(needed when config.configure_gw_name is not true)\n"}},
      {"orvik.cutover_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "config: {", "config: {configure_gw_name: true, "),
       {"d.yaml: account_info[0].regions[0].vpcs[0]: missing key 'spoke_gw_name' (needed when "
        "config.configure_gw_name is true)\n"}},
      {"orvik.cleanup", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "report_only: true,", "report_only: true, resources: [NATGW, VGW, vgw],"),
       {"d.yaml: cleanup.resources[0]: unknown resource 'NATGW', expected one of VGW, "
        "TGW_ATTACHMENT, NAT, INTERNAL_LB, PEERING\n"}},
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "max_tvo_performance: null", "max_tvo_performance: 2"),
       {"d.yaml: account_info[0].regions[0].vpcs[0]: max_tvo_performance can only be set when "
        "tvo is set to True (tvo False of the account, max_tvo_performance 2 of the account)\n"}},
      // A VPC listed twice would be discovered, imported and switched twice.
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       aws + "          - {vpc_id: vpc-2, krvn_cidr: 10.200.1.0/24, krvn_cidrs: []}\n"
             "          - {vpc_id: vpc-1, krvn_cidr: 10.200.2.0/24, krvn_cidrs: []}\n"
             "      - region: us-west-2\n        vpcs:\n"
             "          - {vpc_id: vpc-2, krvn_cidr: 10.200.3.0/24, krvn_cidrs: []}\n",
       {"d.yaml: account_info[0].regions[0].vpcs[2].vpc_id: 'vpc-1' is listed twice, also at "
        "account_info[0].regions[0].vpcs[0]\n",
        "d.yaml: account_info[0].regions[1].vpcs[0].vpc_id: 'vpc-2' is listed twice, also at "
        "account_info[0].regions[0].vpcs[1]\n"}},
      // Bytes a YAML file cannot hold, named with their place.
      {"orvik.survey_run", "--yaml_file d.yaml", "d.yaml",
       replaced(aws, "account_name: acc", "account_name: caf\xE9"),
       {"YAML error in \"d.yaml\", line 17, column 22: the byte 0xE9 is not UTF-8 text"}},
  });
}

// A SNAT policy key the controller does not take would stop the switch half-way through its
// VPCs: every AWS tool refuses the file, naming the key and the keys a policy has.
TEST_F(ConfigFaults, AwsToolsRefuseASnatPolicyKeyNoPolicyHas) {
  // Just src_cidr is wrong here; new_src_ip is among the keys a policy has.
  const std::string yaml =
      replaced(aws, "config: {import_resources: true}",
               "config: {import_resources: true, enable_spoke_egress: true,\n"
               "         snat_policies: [{src_cidr: 10.1.0.0/16, new_src_ip: $private_ip}]}");
  // Pins the complete key list in its printed order, so a change to the policy keys has to be made
  // here too. Contrast the unknown key directly under config in the test above, which gets a
  // warning.
  const std::string line =
      "d.yaml: config.snat_policies[0]: unknown key 'src_cidr', expected one of connection, "
      "dst_ip, dst_port, exclude_rtb, interface, mark, new_src_ip, new_src_port, protocol, "
      "src_ip, src_port, apply_route_entry\n";
  std::vector<Case> cases;
  // These four take the file through --yaml_file; orvik.planaid takes it as a plain argument and
  // is therefore added on its own below.
  for (const char* tool :
       {"orvik.cutover_run", "orvik.survey_run", "orvik.cleanup", "orvik.purge_link_paths"})
    cases.push_back({tool, "--yaml_file d.yaml", "d.yaml", yaml, {line}});
  cases.push_back({"orvik.planaid", "d.yaml --restore", "d.yaml", yaml, {line}});
  expectRefused(cases);
}

TEST_F(ConfigFaults, AzureToolsRefuseTheirBrokenFileBeforeAnyConnection) {
  // The quoted 'yes' is text to YAML, not a boolean, which is what the first case needs. The
  // MGMT_VNET_CIDR document is written out in full because its records sit under vnet_cidr with
  // other key names, so it cannot be made from the azure text by one replacement; its single
  // record lacks two keys and must give two faults.
  expectRefused({
      {"orvik.arm.preflight", "--yaml_file a.yaml", "a.yaml",
       replaced(replaced(azure, "default_route_table: rt", "default_route_table: null"),
                "check_gateway_existence: false", "check_gateway_existence: 'yes'"),
       {"a.yaml: config.check_gateway_existence: Invalid Global option check_gateway_existence. "
        "Valid input is True or False.\n",
        "a.yaml: config.default_route_table: expected text, got None\n"}},
      {"orvik.arm.spacekeeper", "a.yaml", "a.yaml",
       replaced(azure, "krvn_cidr: 10.9.1.0/24", "krvn_cidr: null"),
       {"a.yaml: account_info[0].vnets[1].krvn_cidr: expected CIDR texts, got None\n"}},
      // A range that is no CIDR on a later VNet: the earlier VNets are not changed either.
      {"orvik.arm.spacekeeper", "a.yaml", "a.yaml",
       replaced(azure, "krvn_cidr: 10.9.1.0/24", "krvn_cidr: 10.60.0.0/40"),
       {"a.yaml: account_info[0].vnets[1].krvn_cidr: '10.60.0.0/40' does not appear to be an "
        "IPv4 or IPv6 network\n"}},
      {"orvik.arm.spacekeeper", "m.yaml", "m.yaml",
       "label: MGMT_VNET_CIDR\nvnet_cidr:\n  - {arm_subscription_id: sub-a, vwan: null}\n",
       {"m.yaml: vnet_cidr[0]: missing key 'arm_directory_id'\n",
        "m.yaml: vnet_cidr[0]: missing key 'vnets'\n"}},
      // Another kind: the tool's own alert, and the file and label where the others name them.
      {"orvik.arm.spacekeeper", "a.yaml", "a.yaml",
       replaced(azure, "label: AZURE", "label: AWS"),
       {"a.yaml: label: expecting MGMT_VNET_CIDR or AZURE type yaml, but the label is 'AWS'\n"},
       "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml\n"},
      {"orvik.arm.cutover_run", "--yaml_file a.yaml", "a.yaml",
       replaced(azure, "vnet_name: far", "vnet_name: [far, app]"),
       {"a.yaml: account_info[0].vnets[1].vnet_name: expected text, got ['far', 'app']\n"}},
      {"orvik.arm.survey_run", "--yaml_file a.yaml", "a.yaml",
       replaced(azure, "    vwan: null\n", "    vwan: {vhub: hub-east}\n"),
       {"a.yaml: account_info[0].vwan: missing key 'subscription_id'\n"}},
      {"orvik.stage", "s.yaml --ctrl_user admin", "s.yaml",
       replaced(stage, "spoke_routes: [10.10.0.0/16]", "spoke_routes: 10.10.0.0/16"),
       {"s.yaml: spoke_routes: expected list of CIDR texts, got '10.10.0.0/16'\n"}},
  });
}

}  // namespace
}  // namespace orvik::test::configcheck_fake_test
