// The configuration layouts: what the check reports for broken files, that the shipped samples
// pass it for every tool, that the README's key tables say what the layouts say, and that the
// defaults the layouts document are the ones the readers take.
#include "orvik/configcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/basekit.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "tests/orvik/config_files.h"
#include "tests/support/paths.h"
#include "tests/support/sys_support.h"

namespace orvik::configcheck::configcheck_test {
namespace {

using platform::Json;
using ::testing::HasSubstr;

using test::armTree;
using test::awsTree;
using test::replaced;

// A discovery.yaml every AWS tool takes; the cases below break one part of it.
const std::string kAws = R"(config:
  import_resources: true
terraform:
  terraform_output: /out
  tmp_folder_id: null
  tf_cloud: null
  module_name: spoke
  terraform_version: 1.10
  korvane_provider: 3.1
  aws_provider: "~> 5.0"
korvane:
  controller_ip: 10.0.0.1
  tf_controller_access: {mode: ENV}
cleanup: {report_only: true}
account_info:
  - account_id: 012345670123
    role_name: role
    account_name: acc
    tvo: false
    max_tvo_performance: null
    spoke_ha: false
    spoke_gw_size: t3.small
    regions:
      - region: us-east-1
        vpcs:
          - vpc_id: vpc-1
            krvn_cidr: 10.200.0.0/24
            krvn_cidrs: []
)";

const std::string kAzure = R"(label: AZURE
config:
  check_gateway_existence: false
  ctrl_private_ip: 10.0.0.4
  default_route_table: rt
terraform:
  terraform_output: /out
account_info:
  - subscription_id: sub-a
    arm_directory_id: tenant
    arm_application_id: app
    arm_application_secret_env: SECRET
    vwan: {subscription_id: sub-h, resource_group: rg-hub, vhub: hub}
    vnets:
      - vnet_name: app
        krvn_cidr: 10.9.0.0/24
      - vnet_name: db
        krvn_cidr: 10.9.1.0/24
)";

// Each case edits kAws as text, parses it with awsTree and compares the complete fault list for
// the named tools. The same edit can be right for one tool and wrong for another: without the
// cleanup section orvik.planaid reports nothing, while orvik.cleanup reports its own message. A
// case with an empty list therefore guards against a check that asks for too much.
TEST(ConfigCheck, ReportsEveryFaultOfAFileWithItsPlace) {
  const struct {
    std::string name;
    // Edits may add keys at several levels to show which one applies. With tvo false and
    // max_tvo_performance 800 on the account, vpc-1 sets its own tvo 'True' and passes, while
    // vpc-2 has tvo null, falls back to the account's False and is the one reported, as vpcs[1].
    std::string yaml;
    // Entries are tool names, or a tool name followed by a mode that adds needs. With krvn_cidr
    // null, "orvik.survey_run" alone gives no fault; listing "orvik.survey_run without
    // --discovery_only" beside it makes the range required and the fault appears.
    Uses uses;
    // The expected texts are compared in order and in full, so an additional fault fails the case
    // as much as a lacking one. Unknown keys do not belong here: renaming vpc_id to vpc yields the
    // missing key 'vpc_id' and no entry for 'vpc'. Ids are matched as read, so the unquoted
    // 012345670123 and the quoted '012345670123' count as one account in the duplicate case.
    std::vector<std::string> faults;
  } cases[] = {
      {"sound", kAws, {"orvik.cleanup"}, {}},
      {"account keys the option sets need, and a VPC without its id",
       replaced(replaced(kAws, "    tvo: false\n", ""), "vpc_id: vpc-1", "vpc: vpc-1"),
       {"orvik.cutover_run"},
       {"account_info[0]: missing key 'tvo'",
        "account_info[0].regions[0].vpcs[0]: missing key 'vpc_id'"}},
      {"only what the tool reads is required",
       replaced(replaced(kAws, "    tvo: false\n", ""), "cleanup: {report_only: true}\n", ""),
       {"orvik.planaid"},
       {}},
      {"the clean-up tool's own message",
       replaced(kAws, "cleanup: {report_only: true}\n", ""),
       {"orvik.cleanup"},
       {"top level: Cleanup section in YAML File does not exist"}},
      {"kinds, with the readers' texts where they have one",
       replaced(replaced(replaced(kAws, "  import_resources: true\n",
                                  "  import_resources: true\n  configure_gw_name: 'yes'\n"
                                  "  allow_vpc_cidrs: 10.0.0.0/8\n"),
                         "account_name: acc", "account_name: 7"),
                "regions:\n", "enable_spoke_egress: null\n    regions:\n"),
       {"orvik.cutover_run"},
       {"config.configure_gw_name: Invalid Global option configure_gw_name. Valid input is True "
        "or False.",
        "config.allow_vpc_cidrs: expected list of CIDR texts, got '10.0.0.0/8'",
        "account_info[0].account_name: account_name must be a string",
        "account_info[0].enable_spoke_egress: Invalid account option enable_spoke_egress. Valid "
        "input is True or False."}},
      {"gateway ranges: discovery needs them, --discovery_only and the switch do not",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24\n            krvn_cidrs: []", "krvn_cidr: null"),
       {"orvik.survey_run", "orvik.survey_run without --discovery_only"},
       {"account_info[0].regions[0].vpcs[0].krvn_cidr: expected CIDR text, got None",
        "account_info[0].regions[0].vpcs[0].krvn_cidrs: expected list of CIDR texts, got None"}},
      {"--discovery_only",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null"),
       {"orvik.survey_run"},
       {}},
      // Keys a tool needs in some files only.
      {"the clean-up keeps transit peerings by name only when it removes peerings by name",
       replaced(replaced(kAws, "cleanup: {report_only: true}",
                         "cleanup: {report_only: true, "
                         "resources: [PEERING, vgw, Vgw]}"),
                "  import_resources: true\n",
                "  import_resources: true\n"
                "  configure_gw_name: false\n"),
       {"orvik.cleanup"},
       {}},
      {"a named gateway: the switch needs its name, the clean-up only to reach the gateway",
       replaced(kAws, "  import_resources: true\n",
                "  import_resources: true\n  configure_gw_name: true\n"),
       {"orvik.cleanup", "orvik.survey_run"},
       {}},
      {"a derived gateway name needs the range where the gateway is reached",
       replaced(replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null"),
                "cleanup: {report_only: true}", "managed_tgw: true\ncleanup: {report_only: true}"),
       {"orvik.cleanup"},
       {"account_info[0].regions[0].vpcs[0].krvn_cidr: expected CIDR text, got None (needed when "
        "config.configure_gw_name is not true, and managed_tgw is true or cleanup.vpc_cidrs "
        "lists a range)"}},
      {"max_tvo_performance against the tvo that applies to the VPC",
       replaced(replaced(kAws, "max_tvo_performance: null", "max_tvo_performance: 800"),
                "          - vpc_id: vpc-1\n",
                "          - vpc_id: vpc-1\n            tvo: 'True'\n"
                "          - vpc_id: vpc-2\n            tvo: null\n"),
       {"orvik.survey_run", "orvik.planaid"},
       {"account_info[0].regions[0].vpcs[1]: max_tvo_performance can only be set when tvo is set "
        "to True (tvo False of the account, max_tvo_performance 800 of the account)"}},
      {"planaid reads no option set",
       replaced(kAws, "max_tvo_performance: null", "max_tvo_performance: 800"),
       {"orvik.planaid"},
       {}},
      // The files of a VPC are kept in its account's folder, whatever the region.
      {"a VPC twice in one account folder",
       replaced(kAws, "account_id: 012345670123", "account_id: '012345670123'") +
           "  - account_id: '012345670123'\n    role_name: role\n    account_name: again\n"
           "    tvo: false\n    max_tvo_performance: null\n    spoke_ha: false\n"
           "    spoke_gw_size: t3.small\n    regions:\n      - region: eu-west-1\n"
           "        vpcs:\n          - {vpc_id: vpc-1, krvn_cidr: null, krvn_cidrs: []}\n"
           "  - account_id: '222222222222'\n    role_name: role\n    account_name: other\n"
           "    tvo: false\n    max_tvo_performance: null\n    spoke_ha: false\n"
           "    spoke_gw_size: t3.small\n    regions:\n      - region: eu-west-1\n"
           "        vpcs:\n          - {vpc_id: vpc-1, krvn_cidr: null, krvn_cidrs: []}\n",
       {"orvik.planaid"},
       {"account_info[1].regions[0].vpcs[0].vpc_id: 'vpc-1' is listed twice, also at "
        "account_info[0].regions[0].vpcs[0]"}},
      // A gateway's name derived from krvn_cidr takes one range.
      {"a pair of ranges names no gateway for the clean-up",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28,10.0.4.16/28"),
       {"orvik.cleanup"},
       {"account_info[0].regions[0].vpcs[0].krvn_cidr: '10.0.4.0/28,10.0.4.16/28' is a pair of "
        "ranges, while the spoke gateway's name is derived from one range (configure_gw_name is "
        "not true): set configure_gw_name: true and the VPC's spoke_gw_name"}},
      {"a pair of ranges where no name is derived from it",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28,10.0.4.16/28"),
       {"orvik.survey_run", "orvik.planaid"},
       {}},
      {"a pair of ranges beside a named gateway",
       replaced(replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28,10.0.4.16/28"),
                "  import_resources: true\n",
                "  import_resources: true\n  configure_gw_name: true\n"),
       {"orvik.cleanup"},
       {}},
      {"blanks around the ranges of a pair",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28 , 10.0.4.16/28"),
       {"orvik.survey_run", "orvik.survey_run without --discovery_only"},
       {}},
      // Each part would be advertised: the pair is the most a gateway takes.
      {"more ranges than a pair",
       replaced(kAws, "krvn_cidr: 10.200.0.0/24\n            krvn_cidrs: []\n",
                "krvn_cidr: 10.0.4.0/28,10.0.4.16/28,10.0.4.32/28\n            krvn_cidrs: []\n"
                "          - {vpc_id: vpc-2, krvn_cidr: '10.0.4.0/28,10.0.4.16/28,', "
                "krvn_cidrs: []}\n"),
       {"orvik.survey_run"},
       {"account_info[0].regions[0].vpcs[0].krvn_cidr: '10.0.4.0/28,10.0.4.16/28,10.0.4.32/28' "
        "joins 3 texts by \",\": krvn_cidr is one range, or the two ranges of a gateway pair",
        "account_info[0].regions[0].vpcs[1].krvn_cidr: '10.0.4.0/28,10.0.4.16/28,' joins 3 texts "
        "by \",\": krvn_cidr is one range, or the two ranges of a gateway pair"}},
      // The switch would send the policy to the controller, which takes these keys only. A key
      // is shown as values are: nothing it holds reads as a command.
      {"a SNAT policy key no policy has",
       replaced(kAws, "  import_resources: true\n",
                "  import_resources: true\n"
                "  snat_policies: [{src_cidr: 10.1.0.0/16, protocol: all}, {src_ip: 10.2.0.0/16},"
                " {\"it's $(rm -r out) (orvik.cutover_run --revert)\": all}]\n"),
       {"orvik.planaid"},
       {"config.snat_policies[0]: unknown key 'src_cidr', expected one of connection, dst_ip, "
        "dst_port, exclude_rtb, interface, mark, new_src_ip, new_src_port, protocol, src_ip, "
        "src_port, apply_route_entry",
        "config.snat_policies[2]: unknown key \"it's $\\x28rm -r out\\x29 "
        "\\x28orvik.cutover_run --revert\\x29\", expected one of connection, dst_ip, dst_port, "
        "exclude_rtb, interface, mark, new_src_ip, new_src_port, protocol, src_ip, src_port, "
        "apply_route_entry"}},
      {"a range with host bits",
       replaced(kAws, "10.200.0.0/24", "10.200.0.1/24"),
       {"orvik.cutover_run"},
       {"account_info[0].regions[0].vpcs[0].krvn_cidr: 10.200.0.1/24 has host bits set"}},
      {"containers of another kind",
       replaced(replaced(kAws, "        vpcs:\n", "        vpcs: vpc-2\n        old:\n"),
                "korvane:\n", "aws: [s3]\nkorvane:\n"),
       {"orvik.survey_run"},
       {"aws: expected map, got ['s3']",
        "account_info[0].regions[0].vpcs: expected list of maps, got 'vpc-2'"}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so one run shows all failing cases, and the streamed name
    // tells which row of the table failed.
    EXPECT_EQ(faults(awsLayout(), awsTree(c.yaml), c.uses), c.faults) << c.name;
  }
}

// The table mixes three kinds of document, so each row brings its own layout. Azure rows edit
// kAzure, while the MGMT_VNET_CIDR and stage rows write their small documents out in full. As in
// the AWS table, the tools listed decide what is required: a null default_route_table is a fault
// for orvik.arm.preflight and accepted for orvik.arm.cutover_run.
TEST(ConfigCheck, AzureDocumentsAreCheckedForWhatEachToolReads) {
  const struct {
    std::string name;
    // Holds the address of the object the layout function returns by reference, so a row does not
    // copy a layout.
    const Layout* layout;
    std::string yaml;
    // The stage rows show how modes add up. With controller_ip as the one key, "orvik.stage" and
    // "orvik.stage --ctrl_user" give no fault, which is the revert case; adding "orvik.stage
    // --ctrl_user without --revert" makes seven more keys required.
    Uses uses;
    std::vector<std::string> faults;
  } cases[] = {
      {"sound", &azureLayout(), kAzure, {"orvik.arm.preflight"}, {}},
      {"another label is the one fault", &azureLayout(),
       replaced(replaced(kAzure, "label: AZURE", "label: MGMT_VNET_CIDR"), "terraform:\n", "t:\n"),
       {"orvik.arm.survey_run"},
       {"label: expecting AZURE type yaml, but the label is 'MGMT_VNET_CIDR'"}},
      {"a null range on a later VNet, a list of names, a missing key", &azureLayout(),
       replaced(replaced(replaced(kAzure, "krvn_cidr: 10.9.1.0/24", "krvn_cidr: null"),
                         "vnet_name: app", "vnet_name: [a, b]"),
                "    arm_application_id: app\n", ""),
       {"orvik.arm.spacekeeper"},
       {"account_info[0]: missing key 'arm_application_id'",
        "account_info[0].vnets[0].vnet_name: expected text, got ['a', 'b']",
        "account_info[0].vnets[1].krvn_cidr: expected CIDR texts, got None"}},
      {"the pre-stage table suffix must be a text, the switch takes null", &azureLayout(),
       replaced(replaced(kAzure, "default_route_table: rt", "default_route_table: null"),
                "check_gateway_existence: false", "check_gateway_existence: 'yes'"),
       {"orvik.arm.preflight"},
       {"config.check_gateway_existence: Invalid Global option check_gateway_existence. Valid "
        "input is True or False.",
        "config.default_route_table: expected text, got None"}},
      {"null table suffix for the switch", &azureLayout(),
       replaced(kAzure, "default_route_table: rt", "default_route_table: null"),
       {"orvik.arm.cutover_run"},
       {}},
      {"ranges that are no CIDR, each VNet's own", &azureLayout(),
       replaced(replaced(kAzure, "krvn_cidr: 10.9.0.0/24", "krvn_cidr: 10.60.0.0/40"),
                "krvn_cidr: 10.9.1.0/24", "krvn_cidr: '10.9.1.0/24,banana'"),
       {"orvik.arm.spacekeeper"},
       {"account_info[0].vnets[0].krvn_cidr: '10.60.0.0/40' does not appear to be an IPv4 or IPv6 "
        "network",
        "account_info[0].vnets[1].krvn_cidr: 'banana' does not appear to be an IPv4 or IPv6 "
        "network"}},
      // Blanks around each range are cut, as in a discovery.yaml's krvn_cidr.
      {"blanks after the commas of range lists", &azureLayout(),
       replaced(kAzure, "krvn_cidr: 10.9.1.0/24", "krvn_cidr: '10.9.1.0/24,  10.9.2.0/24 '"),
       {"orvik.arm.spacekeeper"},
       {}},
      {"blanks after the commas of range lists", &mgmtLayout(),
       "label: MGMT_VNET_CIDR\nvnet_cidr:\n  - arm_subscription_id: s\n    arm_directory_id: d\n"
       "    arm_application_id: a\n    arm_application_secret_env: E\n    vwan: null\n"
       "    vnets: {app: '10.1.0.0/24, 10.2.0.0/24', web: ['10.3.0.0/24, 10.4.0.0/24']}\n",
       {"orvik.arm.spacekeeper"},
       {}},
      {"a trailing comma, host bits, a bad item of a list", &mgmtLayout(),
       "label: MGMT_VNET_CIDR\nvnet_cidr:\n  - arm_subscription_id: s\n    arm_directory_id: d\n"
       "    arm_application_id: a\n    arm_application_secret_env: E\n    vwan: null\n"
       "    vnets: {app: '10.1.0.0/24,', db: 10.2.0.1/24, web: [10.3.0.0/24, 10.4.0.0/99]}\n",
       {"orvik.arm.spacekeeper"},
       {"vnet_cidr[0].vnets.app: '' does not appear to be an IPv4 or IPv6 network",
        "vnet_cidr[0].vnets.db: 10.2.0.1/24 has host bits set",
        "vnet_cidr[0].vnets.web: '10.4.0.0/99' does not appear to be an IPv4 or IPv6 network"}},
      {"a list as the table suffix", &azureLayout(),
       replaced(kAzure, "default_route_table: rt", "default_route_table: [a, b]"),
       {"orvik.arm.cutover_run"},
       {"config.default_route_table: expected text, got ['a', 'b']"}},
      {"MGMT_VNET_CIDR", &mgmtLayout(),
       "label: MGMT_VNET_CIDR\nvnet_cidr:\n  - arm_subscription_id: s\n    arm_directory_id: d\n"
       "    arm_application_secret_env: E\n    vwan: null\n    vnets: {app: [10.1.0.0/24, 7]}\n",
       {"orvik.arm.spacekeeper"},
       {"vnet_cidr[0]: missing key 'arm_application_id'",
        "vnet_cidr[0].vnets.app: expected CIDR texts, got ['10.1.0.0/24', 7]"}},
      {"stage: spoke_routes not a list, before anything is made", &stageLayout(),
       "controller_ip: 10.0.0.1\nacc_name: a\naws_region: r\ntransit_gw: t\nzorrel_az1: null\n"
       "zorrel_az2: null\nzorrel_mode: false\nspoke_routes: 10.10.0.0/16\n",
       {"orvik.stage"},
       {"spoke_routes: expected list of CIDR texts, got '10.10.0.0/16'"}},
      {"stage: a deployment needs the gateway keys", &stageLayout(), "controller_ip: 10.0.0.1\n",
       {"orvik.stage", "orvik.stage --ctrl_user", "orvik.stage --ctrl_user without --revert"},
       {"top level: missing key 'acc_name'", "top level: missing key 'aws_region'",
        "top level: missing key 'transit_gw'", "top level: missing key 'zorrel_az1'",
        "top level: missing key 'zorrel_az2'", "top level: missing key 'spoke_routes'",
        "top level: missing key 'zorrel_mode'"}},
      {"stage: a revert needs only the controller", &stageLayout(), "controller_ip: 10.0.0.1\n",
       {"orvik.stage", "orvik.stage --ctrl_user"},
       {}},
  };
  for (const auto& c : cases) {
    // The layout comes from the row, and armTree parses the text for all three kinds, including
    // the stage documents.
    EXPECT_EQ(faults(*c.layout, armTree(c.yaml), c.uses), c.faults) << c.name;
  }
}

// A key the layout does not know is most likely a typo that leaves a setting at its default: it
// is named, and the file still works. Keys of a SNAT policy are the controller's: those it takes
// are not named.
TEST(ConfigCheck, UnknownKeysAreNamedNotRefused) {
  // Puts a misspelt key at three depths: in config, in cleanup and in a VPC inside the nested
  // lists. The snat_policies entry is there for the opposite reason: src_ip and protocol are keys
  // a policy may have, so they must not show up among the unknown ones.
  const Json tree = awsTree(
      replaced(replaced(replaced(kAws, "  import_resources: true\n",
                                 "  import_resources: true\n  alow_vpc_cidrs: [10.0.0.0/8]\n"
                                 "  snat_policies: [{src_ip: 10.0.0.0/8, protocol: all}]\n"),
                        "            krvn_cidrs: []\n",
                        "            krvn_cidrs: []\n            spoke_gw_nmae: gw\n"),
               "cleanup: {report_only: true}", "cleanup: {report_only: true, resource: [NAT]}"));
  const Findings found = check(awsLayout(), tree, {"orvik.cleanup"});
  // Faults and unknown keys are kept in separate lists because they have different results: faults
  // make enforce end the program, unknown keys give a warning. A misspelt key that slipped into
  // this list would stop a tool on a file that still works.
  EXPECT_EQ(found.faults, std::vector<std::string>{});
  // The order is part of the expectation: config, then cleanup, then the VPC. Each text starts
  // with the path of the map that holds the key, so a typo deep in the lists can be found by its
  // indices.
  EXPECT_EQ(found.unknownKeys,
            (std::vector<std::string>{
                "config: unknown key 'alow_vpc_cidrs', not read",
                "cleanup: unknown key 'resource', not read",
                "account_info[0].regions[0].vpcs[0]: unknown key 'spoke_gw_nmae', not read"}));

  // The capture has to begin before enforce runs, and GetCapturedStderr below ends it. That
  // enforce returns here is itself part of the test, since an Exit thrown for these keys would
  // fail it.
  testing::internal::CaptureStderr();
  enforce(awsLayout(), "d.yaml", tree, {"orvik.cleanup"});
  // A substring match is enough, as the other two unknown keys are expected to produce warnings of
  // their own in the same output.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("WARNING d.yaml: config: unknown key 'alow_vpc_cidrs', not read\n"));
}

// When there are faults, enforce writes them to stderr and then leaves by throwing
// platform::sys::Exit, which is what lets a test observe the end of a program and its status
// without ending the test process.
TEST(ConfigCheck, EnforceNamesTheFileAndEndsWithStatusOne) {
  testing::internal::CaptureStderr();
  try {
    // The document has one key, of the wrong kind. Listing the bare tool name without its modes
    // keeps the missing gateway keys out of the result, so exactly one line of output is expected.
    enforce(stageLayout(), "stage.yaml", Json{{"spoke_routes", "x"}}, {"orvik.stage"});
    // Reached when enforce returns normally. Without it the status check in the handler would be
    // skipped unnoticed.
    ADD_FAILURE() << "no exit";
  } catch (const platform::sys::Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // Compares the entire output, so a second fault or a stray warning would fail here. A fault line
  // begins with the file name and has no WARNING prefix, unlike the line for an unknown key. The
  // call stands after the handler so that the capture is ended whether or not enforce threw.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "stage.yaml: spoke_routes: expected list of CIDR texts, got 'x'\n");
}

// Each shipped sample passes the check of every tool (and mode) that reads its kind.
TEST(ConfigCheck, SamplesPassEveryToolsCheck) {
  const std::string root = ORVIK_SOURCE_ROOT;
  const struct {
    std::string file;
    const Layout* layout;
    // Chooses the reader below: AWS files go through Common, the Azure, MGMT_VNET_CIDR and stage
    // files through DualCloudBase::Common.
    bool aws;
  } samples[] = {
      {root + "/scripts/demo/discovery.yaml", &awsLayout(), true},
      {root + "/scripts/samples/azure.yaml", &azureLayout(), false},
      {root + "/scripts/samples/mgmt-vnet-cidr.yaml", &mgmtLayout(), false},
      {root + "/scripts/samples/stage.yaml", &stageLayout(), false},
  };
  for (const auto& s : samples) {
    // The samples are read from disk with convert_yaml_to_json instead of the text helpers used by
    // the tables above, so a sample that this reader cannot take fails the test as well.
    const Json tree = s.aws ? Common::convert_yaml_to_json(s.file)
                            : DualCloudBase::Common::convert_yaml_to_json(s.file);
    // A copy, because modes are appended to it below and the layout's own list of tools must stay
    // as it is for later users of the same object.
    Uses uses = s.layout->tools;
    // These modes turn on the larger sets of required keys, such as the gateway ranges for
    // discovery and the gateway keys for a stage deployment. They are added for all four samples,
    // whether or not the mode belongs to a tool of that layout. A new mode that is not in the
    // layout's tools has to be added here before the samples are checked under it.
    for (const char* mode :
         {"orvik.survey_run without --discovery_only", "orvik.stage --ctrl_user",
          "orvik.stage --ctrl_user without --revert"}) {
      uses.push_back(mode);
    }
    const Findings found = check(*s.layout, tree, uses);
    EXPECT_EQ(found.faults, std::vector<std::string>{}) << s.file;
    // Samples are held to more than a user's file is: an unknown key merely warns there, but fails
    // here, so a sample cannot show a key the layout does not have.
    EXPECT_EQ(found.unknownKeys, std::vector<std::string>{}) << s.file;
  }
}

// The README's tables of a kind: key path -> {value, default}, from the rows that follow the line
// "Keys of <title>:" up to the next such line or heading. A row may name several keys, which
// then share value and default.
std::map<std::string, std::pair<std::string, std::string>> readmeTable(const std::string& title) {
  std::ifstream in(std::string(ORVIK_SOURCE_ROOT) + "/README.md");
  std::string line;
  // Skips ahead and consumes the title line, which must match exactly, colon included. If no line
  // matches, the stream is at its end, the loop below reads nothing and the map comes back empty,
  // which the caller reports as a missing table.
  while (std::getline(in, line) && line != "Keys of " + title + ":") {
  }
  std::map<std::string, std::pair<std::string, std::string>> rows;
  // Turns a cell into the plain text the layouts use: backquotes are dropped first and outer
  // blanks after, so " `false` " becomes "false".
  const auto plain = [](std::string cell) {
    std::string out;
    for (char c : cell) {
      if (c != '`') out += c;
    }
    const auto first = out.find_first_not_of(' ');
    // A cell with nothing but blanks has no first character to start from, so it gives an empty
    // text instead of a substr call with npos, which would throw.
    return first == std::string::npos ? "" : out.substr(first, out.find_last_not_of(' ') - first + 1);
  };
  while (std::getline(in, line)) {
    // Without this stop the rows of the next kind's table would be added to this one and then be
    // reported as keys the layout does not have.
    if (line.starts_with("Keys of ") || line.starts_with("#")) break;
    // A row counts when it begins with a pipe, one blank and a backquote, so a key row in the
    // README has to keep that exact form to be seen.
    if (!line.starts_with("| `")) continue;  // text, headers and separators
    std::vector<std::string> cells;
    // Dropping the leading pipe makes the key column cells[0]. From "| `a`, `b` | text | none |"
    // the split gives " `a`, `b` ", " text " and " none "; the closing pipe adds no empty fourth
    // cell. Each pipe splits, so a cell must not contain one of its own.
    std::stringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
    // The code below indexes cells[1] and cells[2], so a shorter row has to be left out.
    // ADD_FAILURE records it and lets the function go on to the other rows, where a fatal
    // assertion could not be used because the function returns a value.
    if (cells.size() < 3) {
      ADD_FAILURE() << "short row: " << line;
      continue;
    }
    const std::string& keys = cells[0];
    // Walks over the backquoted names of the key cell. For " `a`, `b` " the first pass has open at
    // 1 and close at 3 and stores "a"; the search then resumes at 4, finds the next opening quote
    // and stores "b" with the same value and default. A path that occurs again in a later row
    // replaces the earlier entry.
    for (auto open = keys.find('`'); open != std::string::npos; open = keys.find('`', open)) {
      const auto close = keys.find('`', open + 1);
      rows[keys.substr(open + 1, close - open - 1)] = {plain(cells[1]), plain(cells[2])};
      // Moves past the closing quote, which the next search would otherwise take for an opening
      // one.
      open = close + 1;
    }
  }
  return rows;
}

// Compares in both directions. Each documented key of a layout must have a README row with the
// same value and default, and is then struck from the rows; whatever remains is a row the layout
// does not back. A key added to a layout or removed from it therefore needs the README changed
// along with it.
TEST(ConfigCheck, ReadmeKeyTablesSayWhatTheLayoutsSay) {
  for (const Layout* layout : {&awsLayout(), &azureLayout(), &mgmtLayout(), &stageLayout()}) {
    auto rows = readmeTable(layout->title);
    // An empty map means that the title was not found or that no row below it had the expected
    // form. The message gives the title line to look for, ahead of the failures that follow for
    // the single keys.
    EXPECT_FALSE(rows.empty()) << "no README table \"Keys of " << layout->title << ":\"";
    for (const auto& key : documented(*layout)) {
      const auto row = rows.find(key.path);
      if (row == rows.end()) {
        // Prints path, value and default in the column order of the table, so the lacking row can
        // be written from the message. The continue after it is needed because row is the end
        // iterator and must not be dereferenced.
        ADD_FAILURE() << layout->title << ": README lacks `" << key.path << "` | " << key.value
                      << " | " << key.fallback;
        continue;
      }
      // The README side has lost its backquotes and outer blanks in readmeTable, so the layout's
      // texts must match without them.
      EXPECT_EQ(row->second.first, key.value) << layout->title << ": value of " << key.path;
      EXPECT_EQ(row->second.second, key.fallback) << layout->title << ": default of " << key.path;
      // Comes after both comparisons because erasing invalidates row. It also means that a path
      // documented twice by a layout would be reported as lacking the second time.
      rows.erase(row);
    }
    // The rows left over were matched by no documented key, for example a key that was renamed in
    // the layout while the README kept the old name.
    for (const auto& [path, row] : rows) {
      ADD_FAILURE() << layout->title << ": README documents `" << path << "`, the layout does not";
    }
  }
}

}  // namespace
}  // namespace orvik::configcheck::configcheck_test
