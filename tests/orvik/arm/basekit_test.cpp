// The Azure-side configuration helpers: the three kinds of document through the loader and the
// readers (missing keys named), the log set-up with DETAIL, the banners, ids and regions.
#include "orvik/arm/basekit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/journalrig.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace basekit_test {

namespace {

namespace fs = std::filesystem;
using orvik::arm::basekit::Common;
using platform::Json;
using Lines = std::vector<std::string>;

// Both accounts are needed, because the missing-key cases damage entry 0 in some rows and entry 1
// in others. The ids 0123, 0456 and 0777 are left unquoted on purpose: a reader that took them for
// numbers would lose the leading zero.
const char* kAzureYaml =
    "label: AZURE\n"
    "terraform:\n"
    "  terraform_output: OUT\n"
    "config:\n"
    "  allow_vpc_cidrs: [10.0.0.0/8]\n"
    "  ctrl_private_ip: 10.9.0.4\n"
    "  default_route_table: default-rt\n"
    "  check_gateway_existence: true\n"
    "account_info:\n"
    "  - subscription_id: 0123\n"
    "    arm_directory_id: tenant-a\n"
    "    arm_application_id: 0456\n"
    "    arm_application_secret_env: SECRET_A\n"
    "    vwan: {subscription_id: hub-sub, resource_group: hub-rg, vhub: hub1}\n"
    "    vnets:\n"
    "      - vnet_name: 0777\n"
    "        krvn_cidr: 10.1.0.0/24\n"
    "  - subscription_id: sub-b\n"
    "    arm_directory_id: tenant-b\n"
    "    arm_application_id: app-b\n"
    "    arm_application_secret_env: SECRET_B\n"
    "    vwan: {subscription_id: hub-sub, resource_group: hub-rg, vhub: hub1}\n"
    "    vnets: []\n";

// Here vnets is a map from name to CIDR, not a list as in the Azure document. One entry holds a
// single CIDR and the other a list, so both shapes go through getSubscriptionVnets.
const char* kMgmtYaml =
    "label: MGMT_VNET_CIDR\n"
    "vnet_cidr:\n"
    "  - arm_subscription_id: sub-m\n"
    "    arm_directory_id: tenant-m\n"
    "    arm_application_id: app-m\n"
    "    arm_application_secret_env: ARM_CLIENT_SECRET\n"
    "    vwan: {subscription_id: s, resource_group: g, vhub: h}\n"
    "    vnets:\n"
    "      vnet-a: 12.1.1.0/24\n"
    "      vnet-b: [12.1.1.0/24, 14.1.1.0/24]\n";

// This document carries no label, which is what makes expectYamlType report "missing" for it
// further down.
const char* kStageYaml =
    "controller_ip: 10.0.0.5\n"
    "acc_name: azure-acc\n"
    "aws_region: eastus\n"
    "transit_gw: transit-1\n"
    "zorrel_az1: 1\n"
    "zorrel_az2: 2\n"
    "spoke_routes: [10.0.0.0/8, 172.16.0.0/12]\n"
    "zorrel_mode: true\n";

// Added log levels and the logging configuration outlive a single test, so the fixture clears the
// levels on both sides of each test and puts the configuration back afterwards. Tests that set up
// logging belong on this fixture.
class ArmBasekitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::DualCloudBase::Common::forgetAddedLevelsForTests();
    saved_ = orvik::journalrig::logging_config();
  }
  void TearDown() override {
    orvik::DualCloudBase::Common::forgetAddedLevelsForTests();
    // The assignment goes through the returned reference, so the shared configuration itself gets
    // the saved tree back.
    orvik::journalrig::logging_config() = saved_;
    platform::log::resetForTests();
  }
  // Sends the text through a real file, so the loader is tested along with the readers. The name
  // doc.yaml matters: the test of a refused document looks for it in the error message.
  Json load(const std::string& text) {
    return Common::convert_yaml_to_json(dir.write("doc.yaml", text));
  }
  testsupport::TempDir dir;
  Json saved_;
};

TEST_F(ArmBasekitTest, AzureDocumentReadsSubscriptionsCredentialsAndOptions) {
  Json tree = load(kAzureYaml);
  // Ids and names written unquoted keep their text.
  EXPECT_EQ(tree["account_info"][0]["subscription_id"], "0123");
  EXPECT_EQ(tree["account_info"][0]["vnets"][0]["vnet_name"], "0777");

  // The account list becomes a map keyed by subscription id, and the credential keys are shortened
  // on the way, for example arm_directory_id to dir_id. The secret entry holds the name of an
  // environment variable, not the secret.
  Json map = Common::getAzureSubscriptionInfo(tree);
  EXPECT_EQ(
      map,
      (Json{{"0123", {{"dir_id", "tenant-a"}, {"app_id", "0456"}, {"secret_env", "SECRET_A"}}},
            {"sub-b", {{"dir_id", "tenant-b"}, {"app_id", "app-b"}, {"secret_env", "SECRET_B"}}}}));
  EXPECT_EQ(Common::getSubscription(map, "sub-b")["dir_id"], "tenant-b");
  // An unknown subscription gives null instead of an error, so a caller has to test the result
  // before using it.
  EXPECT_TRUE(Common::getSubscription(map, "nope").is_null());

  Json options = {{"allow_vnet_cidrs", Common::getAllowVpcCidr(tree)},
                  {"ctrl_private_ip", Common::getControllerPrivateIp(tree)},
                  {"default_route_table", Common::getPreStageDefaultRouteTable(tree)}};
  // The reader adds its flag to the object it is given and leaves the three values already there
  // alone.
  Common::readGlobalConfigOption(tree, options);
  EXPECT_EQ(options, (Json{{"allow_vnet_cidrs", {"10.0.0.0/8"}},
                           {"ctrl_private_ip", "10.9.0.4"},
                           {"default_route_table", "default-rt"},
                           {"check_gateway_existence", true}}));

  // Absent flag: false; a flag of the wrong kind is logged and copied.
  orvik::test::LogLines log("orvik.basekit");
  // options still holds true from the call above, so the false expected next shows that an absent
  // flag overwrites the old value and does not just leave it.
  tree["config"].erase("check_gateway_existence");
  Common::readGlobalConfigOption(tree, options);
  EXPECT_EQ(options["check_gateway_existence"], false);
  tree["config"]["check_gateway_existence"] = "yes please";
  Common::readGlobalConfigOption(tree, options);
  EXPECT_EQ(options["check_gateway_existence"], "yes please");
  // The capture covers both calls, so this single line also shows that the absent flag logged
  // nothing.
  EXPECT_EQ(log.lines(), (Lines{"ERROR Invalid Global option check_gateway_existence. Valid input "
                                "is True or False."}));
}

TEST_F(ArmBasekitTest, MissingKeysAreLookupErrorsNamingTheKey) {
  // One row is one lost key: damage removes it from a good tree, read calls the reader that needs
  // it, and key is the name the error must carry.
  struct Case {
    const char* name;
    std::function<void(Json&)> damage;
    std::function<void(const Json&)> read;
    std::string key;
  };
  auto subscriptions = [](const Json& t) { Common::getAzureSubscriptionInfo(t); };
  const std::vector<Case> cases{
      {"account_info", [](Json& t) { t.erase("account_info"); }, subscriptions, "account_info"},
      {"subscription_id", [](Json& t) { t["account_info"][1].erase("subscription_id"); },
       subscriptions, "subscription_id"},
      {"directory", [](Json& t) { t["account_info"][0].erase("arm_directory_id"); }, subscriptions,
       "arm_directory_id"},
      {"secret_env", [](Json& t) { t["account_info"][1].erase("arm_application_secret_env"); },
       subscriptions, "arm_application_secret_env"},
      {"ctrl_private_ip", [](Json& t) { t["config"].erase("ctrl_private_ip"); },
       [](const Json& t) { Common::getControllerPrivateIp(t); }, "ctrl_private_ip"},
      {"default_route_table", [](Json& t) { t["config"].erase("default_route_table"); },
       [](const Json& t) { Common::getPreStageDefaultRouteTable(t); }, "default_route_table"},
      {"config", [](Json& t) { t.erase("config"); },
       [](const Json& t) {
         // The reader writes into its second argument, so the row needs an object of its own to
         // pass, even though the call is expected to throw.
         Json o = Json::object();
         Common::readGlobalConfigOption(t, o);
       },
       "config"},
      {"terraform_output", [](Json& t) { t["terraform"].erase("terraform_output"); },
       [](const Json& t) { Common::initLogLocation(t); }, "terraform_output"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each row keeps the damage of one row from hiding that of the next.
    Json tree = load(kAzureYaml);
    // This has to come before the damage. The terraform_output row erases this very key, and
    // setting it afterwards would put it back, so no error would be raised.
    tree["terraform"]["terraform_output"] = dir.path();
    c.damage(tree);
    try {
      c.read(tree);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test at the first one.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const platform::KeyError& e) {
      // The message is the bare key in single quotes, so the config row expects exactly 'config'.
      EXPECT_EQ(std::string(e.what()), "'" + c.key + "'") << c.name;
    }
  }
  Json mgmt = load(kMgmtYaml);
  mgmt["vnet_cidr"][0].erase("arm_application_id");
  EXPECT_THROW(Common::getVnetCidrSubscriptionInfo(mgmt), platform::KeyError);
  // The Azure document has no vnet_cidr section, so giving it to the management reader fails as a
  // missing key.
  EXPECT_THROW(Common::getVnetCidrSubscriptionInfo(load(kAzureYaml)), platform::KeyError);
  EXPECT_THROW(Common::getSubscriptionVnets(Json::object()), platform::KeyError);
}

TEST_F(ArmBasekitTest, MgmtVnetCidrAndStageDocuments) {
  Json mgmt = load(kMgmtYaml);
  EXPECT_EQ(
      Common::getVnetCidrSubscriptionInfo(mgmt),
      (Json{{"sub-m",
             {{"dir_id", "tenant-m"}, {"app_id", "app-m"}, {"secret_env", "ARM_CLIENT_SECRET"}}}}));
  EXPECT_EQ(Common::getSubscriptionVnets(mgmt["vnet_cidr"][0]),
            (Json{{"vnet-a", "12.1.1.0/24"}, {"vnet-b", "12.1.1.0/24,14.1.1.0/24"}}));
  // A vnets key that is present but null counts as no VNets, whereas an absent key is a KeyError.
  // A list, the shape the Azure document uses, is a TypeError.
  EXPECT_EQ(Common::getSubscriptionVnets({{"vnets", nullptr}}), Json::object());
  EXPECT_THROW(Common::getSubscriptionVnets({{"vnets", {"a"}}}), platform::TypeError);

  Json stage = load(kStageYaml);
  EXPECT_FALSE(stage.contains("label"));
  EXPECT_EQ(platform::item(stage, "controller_ip"), "10.0.0.5");
  // The unquoted 1 arrives as the text "1", while the unquoted true below stays a boolean. Code
  // that reads the availability zones must therefore compare strings.
  EXPECT_EQ(platform::item(stage, "zorrel_az1"), "1");
  EXPECT_EQ(platform::item(stage, "spoke_routes"), (Json{"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(platform::item(stage, "zorrel_mode"), true);
  // A document that is no map is refused with the file's name.
  try {
    load("- a\n- b\n");
    FAIL() << "no error";
  } catch (const platform::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("doc.yaml"), std::string::npos);
  }
}

TEST_F(ArmBasekitTest, LogSetUpInstallsDetailOnceForEitherKind) {
  Json azure = load(kAzureYaml);
  // The out directory does not exist yet, so the set-up has to create it together with its log
  // directory.
  azure["terraform"]["terraform_output"] = dir.path() + "/out";
  Json& config = Common::initLogLocation(azure);
  EXPECT_EQ(config["handlers"]["logConsoleHandler"]["filename"], dir.path() + "/out/log/orvik.log");
  EXPECT_EQ(config["handlers"]["alertHandler"]["filename"],
            dir.path() + "/out/log/orvik.alert.log");
  EXPECT_EQ(config["handlers"]["logConsoleHandler"]["level"], 15);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/out/log"));
  EXPECT_EQ(platform::log::levelName(15), "DETAIL");

  // The second set-up of the process (the other kind) finds DETAIL in place.
  fs::path cwd = fs::current_path();
  // The management document has no terraform section, and its log path is relative:
  // "./log/orvik.log". Moving into the temporary directory first makes the log directory appear
  // there and not wherever the tests were started.
  fs::current_path(dir.path());
  Json& again = Common::intLogLocationMgmtVnetCidr(load(kMgmtYaml));
  // The working directory belongs to the whole process, so it is put back before the checks, which
  // use absolute paths.
  fs::current_path(cwd);
  EXPECT_EQ(again["handlers"]["logConsoleHandler"]["filename"], "./log/orvik.log");
  EXPECT_TRUE(fs::is_directory(dir.path() + "/log"));

  // DETAIL records reach the logger's handlers through the cross-cloud helper.
  orvik::test::LogLines log("orvik.arm.x");
  orvik::DualCloudBase::detail(platform::log::getLogger("orvik.arm.x"), "revert data");
  EXPECT_EQ(log.lines(), (Lines{"DETAIL revert data"}));
}

TEST_F(ArmBasekitTest, ExpectYamlTypeEndsTheRunOnAnotherKind) {
  EXPECT_TRUE(Common::expectYamlType(load(kAzureYaml), "AZURE"));
  orvik::test::LogLines log("orvik.arm.basekit");
  // std::pair{...} turns the string literals into pointers, which gives both pairs the same type
  // although the literals differ in length. A wrong label is shown in quotes, an absent one as the
  // bare word missing.
  for (const auto& [text, shown] :
       {std::pair{kMgmtYaml, "'MGMT_VNET_CIDR'"}, std::pair{kStageYaml, "missing"}}) {
    try {
      Common::expectYamlType(load(text), "AZURE");
      ADD_FAILURE() << "no exit";
    } catch (const platform::sys::Exit& e) {
      EXPECT_EQ(e.status, 1);
    }
    // The capture is not cleared between the two documents, so only its last line belongs to the
    // current one.
    EXPECT_EQ(log.lines().back(),
              std::string("ERROR **Error** expecting AZURE type yaml, but the label is ") + shown);
  }
}

TEST_F(ArmBasekitTest, BannersOfSubscriptionsAndVnets) {
  orvik::test::LogLines log("orvik.arm.basekit");
  Common::logSubscription("sub-1");
  // An empty message is still captured as the level and a space, hence the entries that read
  // "WARNING " with nothing after them.
  EXPECT_EQ(log.lines(), (Lines{"WARNING ", "WARNING " + std::string(45, '+'), "WARNING ",
                                "WARNING     Subscription ID :  sub-1", "WARNING ",
                                "WARNING " + std::string(45, '+'), "WARNING "}));
  // Without this the seven lines of the subscription banner would shift the positions checked
  // below.
  log.clear();
  Common::logVnetHeader(
      {{"name", "v1"},
       {"id",
        "/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/"
        "virtualNetworks/v1"},
       {"location", "westus"},
       {"properties", {{"addressSpace", {{"addressPrefixes", {"10.1.0.0/16"}}}}}}});
  // An ASSERT, because the lines below index into the list and a shorter one would be read past
  // its end.
  ASSERT_EQ(log.lines().size(), 10u);
  EXPECT_EQ(log.lines()[3], "INFO     Vnet Name : v1");
  EXPECT_EQ(log.lines()[5], "INFO     Region    : westus");
  // The prefixes are printed as a list, with brackets and single quotes, even when there is only
  // one.
  EXPECT_EQ(log.lines()[6], "INFO     CIDRs     : ['10.1.0.0/16']");
}

TEST(ArmBasekitIds, PositionsInResourceIdsAndRegions) {
  const std::string peering =
      "/subscriptions/s1/resourceGroups/g1/providers/Microsoft.Network/virtualNetworks/v1/"
      "virtualNetworkPeerings/p1";
  const std::string vnet =
      "/subscriptions/s2/resourceGroups/g2/providers/Microsoft.Network/"
      "virtualNetworks/v2";
  // A peering id begins with the id of its VNet, so one position constant serves both kinds:
  // VNET_I finds v1 in the peering id and v2 in the plain VNet id.
  EXPECT_EQ(Common::idPart(peering, Common::SUB_I), "s1");
  EXPECT_EQ(Common::idPart(vnet, Common::SUB_I), "s2");
  EXPECT_EQ(Common::idPart(peering, Common::RG_I), "g1");
  EXPECT_EQ(Common::idPart(vnet, Common::VNET_I), "v2");
  EXPECT_EQ(Common::idPart(peering, Common::VNET_I), "v1");
  EXPECT_EQ(Common::idPart(peering, Common::PEER_I), "p1");
  // An id too short for the position raises KeyError, the same type as a missing key, and does not
  // give an empty string.
  EXPECT_THROW(Common::idPart("/subscriptions/s", Common::VNET_I), platform::KeyError);

  EXPECT_EQ(platform::item(Common::REGION, "eastus"), "East US");
  EXPECT_EQ(platform::item(Common::REGION, "westeurope"), "West Europe");
  try {
    platform::item(Common::REGION, "moon-1");
    FAIL() << "no error";
  } catch (const platform::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'moon-1'");
  }
}

TEST(ArmGlobals, AccountPathsAsOnTheAwsSide) {
  using orvik::arm::res::Globals;
  // These settings are static and shared by the process, so the steps of this test build on one
  // another and their order matters.
  Globals::setupAccountPath("/out/sub", std::string("run-1"));
  EXPECT_EQ(Globals::getAccountPath(), "/out/sub");
  EXPECT_EQ(Globals::getTmpPath(), "/out/sub/tmp/tmp-run-1");
  EXPECT_EQ(Globals::getRelativeTmpPath(), "tmp/tmp-run-1");
  // With no run id the folder is plain tmp, and the suffix from the earlier call is gone:
  // /out/sub/tmp/tmp-run-1 becomes /out/sub/tmp.
  Globals::setupAccountPath("/out/sub", std::nullopt);
  EXPECT_EQ(Globals::getTmpPath(), "/out/sub/tmp");
  Globals::setDryRun();
  EXPECT_TRUE(Globals::getDryRun());
  // The dry-run flag would otherwise stay set for later tests in the same process. After the
  // reset, yaml has no configure_gw_name either, so looking it up throws.
  Globals::resetForTests();
  EXPECT_FALSE(Globals::getDryRun());
  EXPECT_THROW(platform::item(Globals::yaml, "configure_gw_name"), platform::KeyError);
}

}  // namespace

}  // namespace basekit_test
