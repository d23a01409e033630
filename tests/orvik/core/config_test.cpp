/*
 * Checks how a discovery YAML file becomes the settings tree: the text goes through
 * load_from_yaml, and dump_to_dict gives the JSON that the tests look into. The loader does more
 * than parse, since it keeps ids and versions as text, adds keys that were left out and refuses
 * files whose top level is not a mapping. Some tests read the shared fixture file, others write a
 * few lines of YAML through loadText. The CIDRList test stands apart and converts JSON values
 * directly.
 */
#include "orvik/core/config.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/sys_support.h"

namespace config_test {

namespace {

using orvik::core::config::CIDRList;
using orvik::core::config::dump_to_dict;
using orvik::core::config::load_from_yaml;
using platform::Json;

// The folder lives until the returned tree is built, so the file is there for the whole load.
// Errors of the loader pass through, which the tests of malformed text rely on.
Json loadText(const std::string& yaml) {
  testsupport::TempDir dir;
  return dump_to_dict(load_from_yaml(dir.write("discovery.yaml", yaml), false));
}

// Read as numbers, 1.10 would turn into 1.1 and an account id would lose its leading zero, so
// these keys must come out as text.
TEST(ConfigLoader, FixtureKeepsIdsAndVersionsAsWritten) {
  Json tree = dump_to_dict(load_from_yaml(std::string(ORVIK_TEST_DATA) + "/discovery.yaml", false));
  const Json& account = tree["account_info"][0];
  EXPECT_EQ(account["account_id"], "012345670123");
  EXPECT_EQ(tree["aws"]["s3"]["account"], "001122334455");
  EXPECT_EQ(tree["tgw"]["tgw_account"], "099887766554");
  EXPECT_EQ(account["regions"][0]["diy_tgw_account"], "012300000000");
  EXPECT_EQ(tree["terraform"]["terraform_version"], "1.10");
  EXPECT_EQ(tree["terraform"]["korvane_provider"], "3.1");
  EXPECT_EQ(tree["terraform"]["aws_provider"], "~> 5.0");
  // Other scalars keep their YAML 1.1 typing.
  EXPECT_EQ(tree["config"]["configure_spoke_gw_hs"], true);
  EXPECT_EQ(tree["switch_traffic"]["delete_tgw_route_delay"], 10);
  EXPECT_EQ(account["regions"][0]["vpcs"][0]["max_tvo_performance"], 10);
  EXPECT_EQ(tree["config"]["add_vpc_cidr"], true);
}

TEST(ConfigLoader, VpcEntryGetsEveryRequiredKeyAsNull) {
  Json tree = dump_to_dict(load_from_yaml(std::string(ORVIK_TEST_DATA) + "/discovery.yaml", false));
  const Json& sparse = tree["account_info"][0]["regions"][0]["vpcs"][1];
  Json expected = Json::object();
  // The order of insertion is the order expected: the entry's own vpc_id first, then the added
  // keys as requiredVpcKeys lists them.
  expected["vpc_id"] = "vpc-0b1b2c3d4e5f60709";
  for (const auto& key : orvik::core::config::requiredVpcKeys()) expected[key] = nullptr;
  EXPECT_EQ(sparse.dump(), expected.dump());  // order included
  // A full entry is left alone.
  const Json& full = tree["account_info"][0]["regions"][0]["vpcs"][0];
  // The filling must not move the keys already written or replace their values with null.
  EXPECT_EQ(full.begin().key(), "vpc_id");
  EXPECT_EQ(full["krvn_cidr"], "10.200.0.0/24");
}

TEST(ConfigLoader, ScalarsOfTheChosenKeys) {
  struct Case {
    std::string yaml;
    Json expected;
  };
  // Text is kept digit for digit, so 1.0 does not shrink to 1, but ~ stays null and does not
  // become the text "~". The last row shows the contrast: under another key, 012 is octal, 1 * 8 +
  // 2 = 10.
  const Case cases[] = {
      {"account_id: 012345670123", "012345670123"},
      {"account_id: 12345", "12345"},
      {"account_id: '012'", "012"},
      {"account_id: ~", nullptr},
      {"terraform_version: 1.0", "1.0"},
      {"terraform_version: 1.3", "1.3"},
      {"terraform_version: 1", "1"},
      {"terraform_version: \">= 1.5\"", ">= 1.5"},
      {"other: 012", 10},  // leading-0 octal elsewhere, as YAML 1.1 reads it
  };
  for (const auto& c : cases) {
    Json tree = loadText("config: {}\naccount_info:\n  - " + c.yaml + "\n");
    const Json& entry = tree["account_info"][0];
    // The row's key is the only one written in the entry, so its value is read by position,
    // whatever the key is called.
    EXPECT_EQ(entry.begin().value(), c.expected) << c.yaml;
  }
  // The same treatment has to reach keys outside account_info, at the depth of terraform and of
  // aws.s3.
  Json tree = loadText("terraform:\n  terraform_version: 1.10\n  aws_provider: 4.67\n");
  EXPECT_EQ(tree["terraform"]["terraform_version"], "1.10");
  EXPECT_EQ(tree["terraform"]["aws_provider"], "4.67");
  tree = loadText("aws:\n  s3:\n    account: 000111222333\n    region: us-east-1\n");
  EXPECT_EQ(tree["aws"]["s3"]["account"], "000111222333");
}

// The default fills only an absent key. The difference counts later: the range check runs on false
// but skips krvn_cidr when add_vpc_cidr is null.
TEST(ConfigLoader, AddVpcCidrDefaultsToFalse) {
  Json tree = loadText("config:\n  import_resources: false\n");
  EXPECT_EQ(tree["config"]["add_vpc_cidr"], false);
  tree = loadText("config:\n  add_vpc_cidr: null\n");
  EXPECT_TRUE(tree["config"]["add_vpc_cidr"].is_null());  // written, so kept
}

TEST(ConfigLoader, MalformedFilesFail) {
  EXPECT_THROW(loadText("- a\n- b\n"), platform::ValueError);
  EXPECT_THROW(loadText(""), platform::ValueError);
  EXPECT_THROW(loadText("config: [unclosed\n"), platform::ValueError);
  // Only the failure is fixed for a file that does not exist; the type of the error is left open.
  EXPECT_ANY_THROW(load_from_yaml("/nonexistent/discovery.yaml", false));
  // Shapes the readers report themselves pass through untouched.
  Json tree = loadText("account_info: none\n");
  EXPECT_EQ(tree["account_info"], "none");
}

TEST(ConfigLoader, KeepsTheDiscoveryOnlyFlag) {
  testsupport::TempDir dir;
  auto path = dir.write("d.yaml", "config: {}\n");
  // The flag comes from the caller and not from the file: one file gives both answers.
  EXPECT_TRUE(load_from_yaml(path, true).discoveryOnly());
  EXPECT_FALSE(load_from_yaml(path, false).discoveryOnly());
}

// Null means an empty list, but a lone text is refused and not taken as a list of one, and each
// entry must itself be text.
TEST(CIDRList, FromConfigurationValues) {
  EXPECT_EQ(CIDRList::fromJson(Json::array({"10.0.0.0/8", "::/0"})).cidrs(),
            (std::vector<std::string>{"10.0.0.0/8", "::/0"}));
  EXPECT_TRUE(CIDRList::fromJson(nullptr).empty());
  EXPECT_THROW(CIDRList::fromJson("10.0.0.0/8"), platform::TypeError);
  EXPECT_THROW(CIDRList::fromJson(Json::array({1})), platform::TypeError);
  EXPECT_EQ(CIDRList({"10.0.0.0/8"}).toJson(), Json::array({"10.0.0.0/8"}));
}

}  // namespace

}  // namespace config_test
