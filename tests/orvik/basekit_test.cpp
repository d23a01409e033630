/*
 * Checks how the functions of Common turn a discovery tree into option sets, role ARNs, clients,
 * folders, log banners and per-VPC settings, without sending a request to AWS. The usual path is a
 * small JSON tree passed to one function, after which the test compares the returned value, the
 * lines a LogLines object caught from the "orvik" logger and, where the function edits its input,
 * the tree itself. Many tests run a table of cases through one loop. Base paths, environment
 * variables, the logging configuration and the run state in Globals are process-wide, so the tests
 * that replace the base paths or the logging configuration save them and put them back.
 */
#include "orvik/basekit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/core/config.h"
#include "orvik/journalrig.h"
#include "orvik/res/Globals.h"
#include "platform/aws/client.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/env_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/log_support.h"
#include "tests/support/paths.h"
#include "tests/support/sys_support.h"

namespace basekit_test {

namespace {

using orvik::Common;
using orvik::VpcMap;
using platform::Json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// ORVIK_TEST_DATA is a macro the build has to define as a string literal naming the test data
// folder.
const std::string kFixture = std::string(ORVIK_TEST_DATA) + "/discovery.yaml";

// Loads the file again on each call, so a test may let functions rewrite its tree, as
// readGlobalConfigOption does with the SNAT policies, without affecting another test.
Json fixture() { return Common::convert_yaml_to_json(kFixture); }

// `base` with the entries of the JSON text set in it (existing keys keep their place).
Json merged(Json base, const char* entries) {
  // Kept in a named variable because the loop walks its items. Before C++23 a temporary inside the
  // range expression would be destroyed before the first pass.
  const Json add = Json::parse(entries);
  // New keys go to the end in the order of the text. The callers compare dump() output, so that
  // order is part of the expectation.
  for (const auto& [k, v] : add.items()) base[k] = v;
  return base;
}

// An empty optional removes the variable, while an optional holding "" sets it to the empty
// string. The credential tests need that difference.
void setOrUnset(testsupport::ScopedEnv& env, const std::string& name,
                const std::optional<std::string>& value) {
  if (value) {
    env.set(name, *value);
  } else {
    env.unset(name);
  }
}

// A VPC map over a region entry holding the given VPC entries (kept alive by the fixture).
struct Region {
  // Declared before map, and it has to live as long: map refers to the VPC objects inside this
  // entry, so changes made through a getter show up here.
  Json entry;
  VpcMap map;
  explicit Region(Json vpcs) : entry({{"region", "us-east-1"}, {"vpcs", std::move(vpcs)}}) {
    map = Common::getVpcsInRegion(entry);
  }
};

// ------------------------------------------------------------------ data folder and loading

class DataPath : public ::testing::Test {
 protected:
  // BASE_PATHS() hands out a reference to the process-wide list. The copy taken here is the
  // default list, which DevelopmentTreeIsTheLastBase also inspects.
  void SetUp() override { saved_ = orvik::BASE_PATHS(); }
  // Runs after a failed assertion as well, so replaced base paths do not leak into later tests.
  void TearDown() override { orvik::BASE_PATHS() = saved_; }
  std::vector<fs::path> saved_;
  testsupport::TempDir dir_;
};

TEST_F(DataPath, FirstBaseHoldingTheFolderWins) {
  const fs::path user = dir_.path() + "/user", prefix = dir_.path() + "/prefix",
                 dev = dir_.path() + "/dev";
  orvik::BASE_PATHS() = {user, prefix, dev};
  // Only the last base has the folder at first, so the search must pass over two bases without it.
  // Once all three have it, the answer moves to the first.
  fs::create_directories(dev / "migration/orvik_suite");
  EXPECT_EQ(Common::get_data_path(), dev / "migration/orvik_suite");
  fs::create_directories(prefix / "migration/orvik_suite");
  fs::create_directories(user / "migration/orvik_suite");
  EXPECT_EQ(Common::get_data_path(), user / "migration/orvik_suite");
  // Any kind of entry counts.
  orvik::BASE_PATHS() = {dir_.path() + "/plain"};
  // This creates an empty regular file where the folder would be, and it is accepted, so the
  // lookup tests for existence and not for a directory.
  dir_.write("plain/migration/orvik_suite", "");
  EXPECT_EQ(Common::get_data_path(), fs::path(dir_.path()) / "plain/migration/orvik_suite");
}

TEST_F(DataPath, NoBaseHoldingItIsAnError) {
  // One absolute base that was never created and one relative base, which is resolved against the
  // working directory. Neither may end the search early with a different error.
  orvik::BASE_PATHS() = {dir_.path() + "/a", "relative/nowhere"};
  try {
    Common::get_data_path();
    FAIL() << "expected an error";
  } catch (const orvik::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Orvik suite data directory could not be found.");
  }
}

TEST_F(DataPath, DevelopmentTreeIsTheLastBase) {
  // Text and path give the same folder, and nothing is touched on disk.
  EXPECT_EQ(orvik::_data_path_from_base("/x/y"), fs::path("/x/y/migration/orvik_suite"));
  // The function merely appends migration/orvik_suite to the base, so it also works for /x/y,
  // which need not exist.
  EXPECT_EQ(orvik::_data_path_from_base(fs::path("/x/y")), fs::path("/x/y/migration/orvik_suite"));
  ASSERT_EQ(saved_.size(), 3u);
  // canonical() resolves symbolic links and needs an existing path, so the default base is
  // expected in that resolved form. A source tree reached through a link would not match its
  // unresolved spelling.
  EXPECT_EQ(saved_.back(), fs::canonical(ORVIK_SOURCE_ROOT));
  EXPECT_TRUE(fs::is_directory(orvik::_data_path_from_base(saved_.back())));
}

TEST(ConvertYaml, ReturnsTheLoadersTree) {
  Json tree = Common::convert_yaml_to_json(kFixture);
  // The conversion must equal loading followed by dumping, so the two routes cannot drift apart.
  EXPECT_EQ(tree, orvik::core::config::dump_to_dict(
                      orvik::core::config::load_from_yaml(kFixture, false)));
  // Keys keep the order of the YAML file. A map sorted by name would begin with account_info
  // instead.
  EXPECT_EQ(tree.begin().key(), "label");
  EXPECT_THROW(Common::convert_yaml_to_json("/nonexistent.yaml"), std::exception);
}

// ------------------------------------------------------------------ option sets from the fixture

TEST(OptionSets, GlobalAccountAndVpcLevelsFromTheFixture) {
  // Follows one tree through the three levels: the account set starts as a copy of the global set,
  // and a VPC set as a copy of the account set, so a lower level overrides what it sets and
  // inherits the rest. The log is caught from the start because the whole pass has to stay silent.
  orvik::test::LogLines log("orvik");
  Json tree = fixture();
  Json global = Json::object();
  // These two entries are put in by the caller before readGlobalConfigOption runs, so they come
  // first in the expected text.
  global["allow_vpc_cidrs"] = Common::getAllowVpcCidr(tree);
  global["template_type"] = "combined";
  Common::readGlobalConfigOption(tree, global);
  // Comparing dump() instead of the values pins the key order too; passing the expected text
  // through parse and dump removes its layout. The versions carry quotes inside the value, and
  // terraform_version stays 1.10, which a number would have shortened to 1.1.
  EXPECT_EQ(global.dump(), Json::parse(R"({
    "allow_vpc_cidrs": ["10.0.0.0/8", "172.16.0.0/12"], "template_type": "combined",
    "configure_gw_name": true, "configure_spoke_advertisement": false, "add_vpc_cidr": true,
    "enable_spoke_egress": false, "filter_vgw_routes": false, "filter_tgw_routes": true,
    "configure_gw_lb_ep": false, "configure_transit_gw_egress": false,
    "configure_spoke_gw_hs": true,
    "snat_policies": [
      {"src_ip": "10.1.0.0/16", "protocol": "all", "connection": "None",
       "apply_route_entry": "true"},
      {"src_ip": "10.2.0.0/16", "protocol": "tcp", "apply_route_entry": "false"}],
    "import_resources": true, "tf_controller_access": {"mode": "ENV"}, "tf_cloud": null,
    "module_name": "spoke", "terraform_version": "\"1.10\"", "korvane_provider": "\"3.1\"",
    "aws_provider": "\"~> 5.0\"", "cleanup_vpc_cidrs": ["100.64.0.0/16"]})")
                               .dump());
  // The policies were normalised in the tree itself.
  EXPECT_EQ(tree["config"]["snat_policies"][1]["apply_route_entry"], "false");

  // A reference into the tree, so tree must stay alive and keep its account list unchanged while
  // it is in use.
  const Json& accountEntry = tree["account_info"][0];
  Json account = global;
  Common::readAccountOption(accountEntry, account);
  // enable_spoke_egress was false globally and turns true in its old place, while the other
  // entries are new and follow at the end. The boolean-like tvo and spoke_ha are stored as the
  // texts "false" and "true".
  Json expectedAccount = merged(global, R"({"onboard_account": true, "account_name": "finance",
        "enable_spoke_egress": true, "tvo": "false", "max_tvo_performance": null,
        "spoke_ha": "true", "spoke_gw_size": "t3.small"})");
  EXPECT_EQ(account.dump(), expectedAccount.dump());
  // The leading zero survives, which requires the YAML loader to have kept the account id as text.
  EXPECT_EQ(Common::get_role_arn(accountEntry), "arn:aws:iam::012345670123:role/korvane-role-app");

  // A named copy, because the map built from it refers to its VPC entries and the advertisement
  // list is sorted in place. Here that sorting touches the copy and not the tree.
  Json region = accountEntry["regions"][0];
  VpcMap vpcs = Common::getVpcsInRegion(region);
  ASSERT_EQ(vpcs.size(), 2u);
  Json vpc = account;
  Common::readVpcOption(vpcs, "vpc-0a1b2c3d4e5f60708", vpc);
  Json expectedVpc = merged(account, R"({"spoke_gw_name": "finance-east-spoke",
        "transit_gw_name": "transit-east", "transit_gw_egress_name": "transit-egress-east",
        "spoke_advertisement": "10.10.0.0/16,10.2.0.0/16",
        "spoke_routes": "10.2.0.0/16,10.10.0.0/16", "domain": "Prod", "inspection": "east-west",
        "spoke_gw_tags": "{\"Name\"= \"gw-1\", \"env\"= \"a:b\"}", "encrypt": "true",
        "encrypt_key": "alias/orvik", "enable_spoke_egress": false, "spoke_gw_size": "t3.large",
        "tvo": "true", "krvn_cidr": "10.200.0.0/24", "krvn_cidrs": ["10.201.0.0/24"],
        "eips": ["eipalloc-0123"], "max_tvo_performance": "10", "spoke_ha": "false",
        "retain_peerings": ["pcx-0123"], "retain_peering_cidrs": ["10.50.0.0/16"]})");
  EXPECT_EQ(vpc.dump(), expectedVpc.dump());

  // The sparse VPC keeps the account's overrides and has no krvn_cidr.
  Json sparse = account;
  Common::readVpcOption(vpcs, "vpc-0b1b2c3d4e5f60709", sparse);
  // Settings the VPC does not give are written as null instead of being left out, with two
  // exceptions: spoke_gw_tags becomes an empty object and krvn_cidr gets no entry. Code that reads
  // the set can therefore look up the null ones without checking that they exist.
  Json expectedSparse = merged(account, R"({"spoke_gw_name": null, "transit_gw_name": null,
        "transit_gw_egress_name": null, "spoke_advertisement": null, "spoke_routes": null,
        "domain": null, "inspection": null, "spoke_gw_tags": {}, "encrypt": null,
        "encrypt_key": null, "krvn_cidrs": null, "eips": null, "retain_peerings": null,
        "retain_peering_cidrs": null})");
  EXPECT_EQ(sparse.dump(), expectedSparse.dump());
  EXPECT_EQ(log.lines(), Lines{});
}

// ------------------------------------------------------------------ global options

Json minimalTree() {
  // Gives none of the optional boolean settings, so their defaults show. The three versions come
  // as an integer, a float and a text to exercise the conversion.
  return Json::parse(R"({
    "config": {"import_resources": false},
    "korvane": {"tf_controller_access": null},
    "terraform": {"tf_cloud": false, "module_name": "m", "terraform_version": 1,
                  "korvane_provider": 1.3, "aws_provider": ">= 4.0"}})");
}

TEST(GlobalOptions, DefaultsChecksAndWrappedVersions) {
  orvik::test::LogLines log("orvik");
  Json tree = minimalTree();
  // The two starting entries separate the two behaviours: a key the function does not own is kept,
  // and one it reads is overwritten.
  Json options = {{"allow_vpc_cidrs", "kept"}, {"module_name", "replaced"}};
  Common::readGlobalConfigOption(tree, options);
  EXPECT_EQ(log.lines(), Lines{});
  // Each listed option is absent from the tree, so it must come out as false, and without a log
  // line, since the default itself passes the boolean check.
  for (const auto& [name, type] : Common::GLOBAL_ATTRIBUTE_LIST) {
    EXPECT_EQ(type, "boolean");
    EXPECT_EQ(options[name], false) << name;
  }
  EXPECT_EQ(options["allow_vpc_cidrs"], "kept");
  EXPECT_EQ(options["module_name"], "m");
  // The version becomes text with quotes inside the value: the integer 1 gives the three
  // characters "1".
  EXPECT_EQ(options["terraform_version"], "\"1\"");
  EXPECT_EQ(options["korvane_provider"], "\"1.3\"");
  EXPECT_EQ(options["aws_provider"], "\">= 4.0\"");
  EXPECT_TRUE(options["snat_policies"].is_null());
  EXPECT_TRUE(options["cleanup_vpc_cidrs"].is_null());

  // A bad value is reported and nothing more: the call does not throw, and the text or null is
  // still stored as it came. The log order follows the order in which the options are read.
  tree["config"]["configure_gw_name"] = "yes please";
  tree["config"]["filter_tgw_routes"] = nullptr;
  Common::readGlobalConfigOption(tree, options);
  EXPECT_EQ(
      log.lines(),
      (Lines{"ERROR Invalid Global option configure_gw_name. Valid input is True or False.",
             "ERROR Invalid Global option filter_tgw_routes. Valid input is True or False."}));
  EXPECT_EQ(options["configure_gw_name"], "yes please");
  EXPECT_TRUE(options["filter_tgw_routes"].is_null());
}

TEST(GlobalOptions, MissingRequiredKeyNamesIt) {
  Json tree = minimalTree();
  tree["terraform"].erase("aws_provider");
  Json options = Json::object();
  try {
    Common::readGlobalConfigOption(tree, options);
    FAIL();
  } catch (const platform::KeyError& e) {
    EXPECT_EQ(e.key(), "aws_provider");
  }
  // The set is filled step by step, so a failure leaves it half done: korvane_provider was stored
  // before the missing key was reached, and cleanup_vpc_cidrs comes after it. A caller must not
  // use the set after the exception.
  EXPECT_EQ(options["korvane_provider"], "\"1.3\"");
  EXPECT_FALSE(options.contains("cleanup_vpc_cidrs"));
  tree = minimalTree();
  // The same holds for the config section: import_resources has no default, unlike the boolean
  // options beside it.
  tree["config"].erase("import_resources");
  EXPECT_THROW(Common::readGlobalConfigOption(tree, options), platform::KeyError);
}

TEST(GlobalOptions, ValueChecks) {
  orvik::test::LogLines log("orvik");
  Common::validateBoolean("account", "x", true);
  // An empty text is still a string, so this call and the one before it must log nothing.
  Common::validateString("Global", "y", "");
  // Truthiness does not count: 1, the text "True", null and an empty list are all rejected, with
  // one line each, which gives the four equal messages expected below.
  for (const Json& bad : {Json(1), Json("True"), Json(nullptr), Json::array()}) {
    Common::validateBoolean("account", "x", bad);
  }
  Common::validateString("Global", "y", 3);
  const std::string boolMessage = "ERROR Invalid account option x. Valid input is True or False.";
  EXPECT_EQ(log.lines(), (Lines{boolMessage, boolMessage, boolMessage, boolMessage,
                                "ERROR Invalid Global option y. Valid input is a string"}));
}

// ------------------------------------------------------------------ account and VPC options

TEST(AccountOptions, Cases) {
  // One account entry and what reading it into an empty set must produce. Expected sets are
  // compared as dumped text, so their key order matters.
  struct Case {
    const char* name;
    const char* entry;
    const char* expected;  // the option set written into an empty one
    Lines log;
  };
  // The rules behind the rows: a name is trimmed, and a blank one is replaced by "aws-" plus the
  // account id, so "   " with 1234 gives aws-1234. Booleans become lower-case text, and so does
  // "YES". A null tvo becomes "none", but a null max_tvo_performance stays null.
  // enable_spoke_egress is written only if the entry has it; onboard_account defaults to false and
  // passes unchecked, even as "text".
  const Case cases[] = {
      {"plain",
       R"({"account_id": "012", "account_name": " a ", "tvo": true,
          "max_tvo_performance": "High", "spoke_ha": "YES", "spoke_gw_size": "t3"})",
       R"({"onboard_account": false, "account_name": "a", "tvo": "true",
          "max_tvo_performance": "high", "spoke_ha": "yes", "spoke_gw_size": "t3"})",
       {}},
      {"blank name",
       R"({"account_id": 1234, "account_name": "   ", "onboard_account": "text",
          "tvo": null, "max_tvo_performance": 5, "spoke_ha": false, "spoke_gw_size": null})",
       R"({"onboard_account": "text", "account_name": "aws-1234", "tvo": "none",
          "max_tvo_performance": "5", "spoke_ha": "false", "spoke_gw_size": null})",
       {}},
      {"name not text",
       R"({"account_name": 7, "enable_spoke_egress": "no", "tvo": false,
          "max_tvo_performance": null, "spoke_ha": true, "spoke_gw_size": "x"})",
       R"({"onboard_account": false, "account_name": 7, "enable_spoke_egress": "no",
          "tvo": "false", "max_tvo_performance": null, "spoke_ha": "true", "spoke_gw_size": "x"})",
       {"ERROR **Error** account_name must be a string",
        "ERROR Invalid account option enable_spoke_egress. Valid input is True or False."}},
      {"no name",
       R"({"enable_spoke_egress": false, "tvo": "True", "max_tvo_performance": null,
          "spoke_ha": "True", "spoke_gw_size": "x"})",
       R"({"onboard_account": false, "enable_spoke_egress": false, "tvo": "true",
          "max_tvo_performance": null, "spoke_ha": "true", "spoke_gw_size": "x"})",
       {"ERROR **Error** missing account_name attribute"}},
  };
  // A new log and a new option set per row, so neither lines nor keys carry over from the row
  // before.
  for (const auto& c : cases) {
    orvik::test::LogLines log("orvik");
    Json options = Json::object();
    Common::readAccountOption(Json::parse(c.entry), options);
    EXPECT_EQ(options.dump(), Json::parse(c.expected).dump()) << c.name;
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
  Json options = Json::object();
  // Unlike the name, whose absence is just logged, the performance, HA and size settings are
  // missing here and end the call with an exception.
  EXPECT_THROW(
      Common::readAccountOption(Json::parse(R"({"account_name": "a", "tvo": true})"), options),
      platform::KeyError);
  // The other settings are present, so the failure comes from the blank name: its replacement
  // needs account_id, which this entry lacks.
  EXPECT_THROW(Common::readAccountOption(
                   Json::parse(R"({"account_name": "", "tvo": 1, "max_tvo_performance": null,
                                   "spoke_ha": 1, "spoke_gw_size": 1})"),
                   options),
               platform::KeyError);
}

// Builds a VPC entry that readVpcOption accepts: the required keys are present as null, and the
// overrides are applied last so that they win. Taking the key list from the configuration module
// keeps the helper in step with it.
Json vpcEntry(const std::string& id, Json overrides = Json::object()) {
  Json entry = {{"vpc_id", id}};
  for (const auto& key : orvik::core::config::requiredVpcKeys()) entry[key] = nullptr;
  for (const auto& [k, v] : overrides.items()) entry[k] = v;
  return entry;
}

TEST(VpcOptions, OverridesAndTheTvoCheck) {
  // This account contradicts itself on purpose: max_tvo_performance is set while tvo is false. A
  // VPC that leaves tvo alone inherits the conflict.
  Json account = Json::parse(R"({"enable_spoke_egress": true, "tvo": "false",
      "max_tvo_performance": "high", "spoke_ha": "true", "spoke_gw_size": "t3.small"})");
  // vpc-1 tries values that look empty, "" and false, while vpc-2 gives real overrides and turns
  // tvo on.
  Region region(
      Json::array({vpcEntry("vpc-1", {{"spoke_gw_size", ""}, {"enable_spoke_egress", false}}),
                   vpcEntry("vpc-2", {{"tvo", true},
                                      {"spoke_gw_size", "t3.large"},
                                      {"spoke_ha", "No"},
                                      {"krvn_cidr", "10.9.0.0/24"}})}));
  orvik::test::LogLines log("orvik");
  Json first = account;
  Common::readVpcOption(region.map, "vpc-1", first);
  // An empty text does not replace the account's size, but on the next line a false does replace
  // the account's true. So the override test cannot be a plain check for an empty-looking value.
  EXPECT_EQ(first["spoke_gw_size"], "t3.small");
  EXPECT_EQ(first["enable_spoke_egress"], false);
  EXPECT_FALSE(first.contains("krvn_cidr"));
  // tvo false at the account with max_tvo_performance set: every such VPC is reported.
  EXPECT_EQ(log.lines(),
            Lines{"ERROR   **Error** max_tvo_performance can only be set when tvo is set to True"});
  // Cleared so that the next assertion sees only what reading vpc-2 logs.
  log.clear();
  Json second = account;
  Common::readVpcOption(region.map, "vpc-2", second);
  // With its own tvo set to true, vpc-2 resolves the conflict inherited from the account, so the
  // check is made on the merged values and not on the account's.
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_EQ(second["tvo"], "true");
  EXPECT_EQ(second["spoke_gw_size"], "t3.large");
  EXPECT_EQ(second["spoke_ha"], "no");
  EXPECT_EQ(second["krvn_cidr"], "10.9.0.0/24");
  // vpc-2 gives no value of its own here, so the account's true remains.
  EXPECT_EQ(second["enable_spoke_egress"], true);

  Json options = account;
  EXPECT_THROW(Common::readVpcOption(region.map, "vpc-unknown", options), platform::KeyError);
  // An entry with nothing but its id, built without vpcEntry so that the required keys are really
  // absent and not null.
  Region missing(Json::array({Json{{"vpc_id", "vpc-3"}}}));
  try {
    Common::readVpcOption(missing.map, "vpc-3", options);
    FAIL();
  } catch (const platform::KeyError& e) {
    // transit_gw_name is missing from this entry as well, but its getter answers null for that.
    // transit_gw_egress_name is read strictly and is the key the error names.
    EXPECT_EQ(e.key(), "transit_gw_egress_name");
  }
}

// ------------------------------------------------------------------ roles and credentials

TEST(Roles, ArnsAreJoinedAsText) {
  EXPECT_EQ(Common::get_role_arn({{"account_id", "012345670123"}, {"role_name", "r"}}),
            "arn:aws:iam::012345670123:role/r");
  // A numeric id and its text give the same ARN. This works for 123, but an id with a leading zero
  // has to be text, since a number cannot carry the zero.
  EXPECT_EQ(Common::get_role_arn({{"account_id", 123}, {"role_name", "r"}}),
            Common::get_role_arn({{"account_id", "123"}, {"role_name", "r"}}));
  EXPECT_EQ(Common::get_default_role_arn("0123"), "arn:aws:iam::0123:role/korvane-role-app");
  EXPECT_EQ(Common::get_default_role_arn(42), "arn:aws:iam::42:role/korvane-role-app");
  try {
    Common::get_role_arn(Json::object());
    FAIL();
  } catch (const platform::KeyError& e) {
    // Both keys are missing, so the error also shows that account_id is looked up before
    // role_name.
    EXPECT_EQ(e.key(), "account_id");
  }
}

// No fake STS is running in this test. The failure has to come from reading the credentials map,
// before a client could send something.
TEST(Roles, CredentialsMapWithoutKeysFailsBeforeAnyRequest) {
  orvik::test::LogLines log("orvik");
  EXPECT_THROW(
      Common::get_temp_creds_for_account("arn:aws:iam::1:role/r", "us-east-1", Json::object()),
      platform::KeyError);
  // The log line holds just the key in single quotes, since that is the message of the KeyError.
  // The exception is logged and then still reaches the caller.
  EXPECT_EQ(log.lines(), Lines{"ERROR **Error** 'AccessKeyId'"});
}

TEST(Clients, FactoriesNeedTheThreeKeys) {
  // SessionToken is left out first: long-term keys without a token are not enough for these
  // factories, which expect the map an assumed role returns.
  Json creds = {{"AccessKeyId", "AKIDEXAMPLE"}, {"SecretAccessKey", "secret"}};
  EXPECT_THROW(Common::get_ec2_resource_handler("us-east-1", creds), platform::KeyError);
  EXPECT_THROW(Common::get_iam_client(creds), platform::KeyError);
  creds["SessionToken"] = "token";
  auto a = Common::get_dc_client_handler("eu-west-1", creds);
  auto b = Common::get_dc_client_handler("eu-west-1", creds);
  // Two calls with equal arguments give two separate clients, so nothing is cached and a caller
  // holding one is not affected by another.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->service(), "directconnect");
  EXPECT_EQ(a->region(), "eu-west-1");
  EXPECT_EQ(a->credentials().sessionToken, "token");
  EXPECT_EQ(Common::get_ec2_resource_handler("eu-west-1", creds).client->service(), "ec2");
  EXPECT_EQ(Common::get_s3_resource_handler("eu-west-1", creds).client->service(), "s3");
  // Creating a client sends no request, so made-up credentials are enough to check the service
  // name each factory picks.
  EXPECT_EQ(Common::get_sq_client_handler("eu-west-1", creds)->service(), "service-quotas");
  EXPECT_EQ(Common::get_elbv2_client("eu-west-1", creds)->service(), "elbv2");
  EXPECT_EQ(Common::get_iam_client(creds)->service(), "iam");
}

// A role is assumed only if account and role are both present and not null. The four trees and
// four regions each break that condition in a different way, and in all 16 pairs the very pointer
// passed in must come back, with no STS call.
TEST(Clients, DiyClientIsTheGivenOneWithoutAnOwnerAccount) {
  auto given = std::make_shared<platform::aws::Client>(
      "ec2", "us-east-1", platform::aws::Credentials{"AKIDEXAMPLE", "secret", ""});
  const Json trees[] = {
      Json::object(),
      Json::parse(R"({"tgw": null})"),
      Json::parse(R"({"tgw": {"tgw_account": null, "tgw_role": "r"}})"),
      Json::parse(R"({"tgw": {"tgw_account": "1", "tgw_role": null}})"),
  };
  const Json regions[] = {
      Json::parse(R"({"region": "us-east-1"})"),
      Json::parse(R"({"region": "us-east-1", "diy_tgw_account": "1"})"),
      Json::parse(R"({"region": "us-east-1", "diy_tgw_account": null, "diy_tgw_role": "r"})"),
      Json::parse(R"({"region": "us-east-1", "diy_tgw_account": "1", "diy_tgw_role": null})"),
  };
  for (const auto& tree : trees) {
    for (const auto& region : regions) {
      EXPECT_EQ(Common::getDiyEc2Client(given, region, tree), given) << tree << region;
    }
  }
  // A tgw section that is a list is an error, whereas a null or missing section simply means that
  // there is no owner.
  EXPECT_THROW(Common::getDiyEc2Client(given, regions[0], Json::parse(R"({"tgw": [1]})")),
               platform::TypeError);
}

// ------------------------------------------------------------------ controller credentials

TEST(CtrlCredential, Sources) {
  // The environment values and the option are optional so that a row can tell "not set" from "set
  // but empty"; prompted says whether a password must be asked for.
  struct Case {
    const char* name;
    std::optional<std::string> envUser, envPassword, option;
    std::pair<std::string, std::string> expected;
    bool prompted;
  };
  // A non-empty option wins over the environment, and its password is then always typed, even when
  // one is set: "operator" comes with "typed" and not with "pw". An empty option counts as none
  // given. An empty user variable, however, counts as set and is returned as it is.
  const Case cases[] = {
      {"environment", "admin", "pw", std::nullopt, {"admin", "pw"}, false},
      {"option wins", "admin", "pw", "operator", {"operator", "typed"}, true},
      {"option alone", std::nullopt, std::nullopt, "operator", {"operator", "typed"}, true},
      {"empty option", "admin", "pw", "", {"admin", "pw"}, false},
      {"empty user", "", "pw", std::nullopt, {"", "pw"}, false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env;
    setOrUnset(env, "korvane_controller_user", c.envUser);
    setOrUnset(env, "korvane_controller_password", c.envPassword);
    // Replaces the terminal prompt with the fixed answer "typed" and records the prompt text, so
    // the test cannot block waiting for input.
    testsupport::ScopedPasswordAnswer answer("typed");
    orvik::test::LogLines log("orvik");
    EXPECT_EQ(Common::getCtrlCredential(c.option), c.expected) << c.name;
    EXPECT_EQ(answer.prompts(), c.prompted ? Lines{"Korvane Controller Password:"} : Lines{})
        << c.name;
    EXPECT_EQ(log.lines(), Lines{}) << c.name;  // the password never reaches the log
  }
}

TEST(CtrlCredential, MissingCredentialsEndTheRunWithStatus1) {
  // User missing, password missing, both missing. The two variables are required together, and the
  // message is the same even when only the password is absent.
  for (auto [user, password] : {std::pair<const char*, const char*>{nullptr, "pw"},
                                {"admin", nullptr},
                                {nullptr, nullptr}}) {
    testsupport::ScopedEnv env;
    setOrUnset(env, "korvane_controller_user",
               user ? std::optional<std::string>(user) : std::nullopt);
    setOrUnset(env, "korvane_controller_password",
               password ? std::optional<std::string>(password) : std::nullopt);
    orvik::test::LogLines log("orvik");
    // The end of the run is an exception carrying the status, not a call that stops the process,
    // so the test can catch it and go on.
    try {
      Common::getCtrlCredential(std::nullopt);
      FAIL();
    } catch (const platform::sys::Exit& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(log.lines(), Lines{"ERROR Missing Korvane controller username: --ctrl_user <user>"});
  }
}

// ------------------------------------------------------------------ S3 settings

TEST(S3Settings, ReadOrderAndWarnings) {
  // The four values are Json and not text because null is a possible answer and an account may be
  // a number.
  struct Case {
    const char* tree;
    Json account, region, role, name;
    int warnings;
  };
  // In the second row only role_name and name are missing, yet the account comes back null while
  // the region is kept. The region is thus read before the failure, and the account is not picked
  // up after it. A null value that is present, as in the last row, is no failure and gives no
  // warning.
  const Case cases[] = {
      {R"({"aws": {"s3": {"account": "0123", "region": "r", "role_name": "x", "name": "b"}}})",
       "0123", "r", "x", "b", 0},
      {R"({"aws": {"s3": {"account": "0123", "region": "r"}}})", nullptr, "r", nullptr, nullptr, 2},
      {R"({})", nullptr, nullptr, nullptr, nullptr, 2},
      {R"({"aws": null})", nullptr, nullptr, nullptr, nullptr, 2},
      {R"({"aws": {"s3": {"account": 5, "region": null, "role_name": "x", "name": null}}})", 5,
       nullptr, "x", nullptr, 0},
  };
  for (const auto& c : cases) {
    orvik::test::LogLines log("orvik");
    Json tree = Json::parse(c.tree);
    // Called before getS3BucketName because the expected lines are in that order, one warning from
    // each function.
    auto info = Common::getS3BucketInfo(tree);
    EXPECT_EQ(info.s3AccountNo, c.account) << c.tree;
    EXPECT_EQ(info.s3Region, c.region) << c.tree;
    EXPECT_EQ(info.s3RoleName, c.role) << c.tree;
    EXPECT_EQ(Common::getS3BucketName(tree), c.name) << c.tree;
    Lines expected;
    // Used as a yes or no: the rows that warn do so in both functions, so the two lines are
    // expected together.
    if (c.warnings) {
      expected = {"WARNING   **Alert** Failed to read S3 attribute(s) in yaml",
                  "WARNING   **Alert** Failed to read S3 name attribute in yaml"};
    }
    EXPECT_EQ(log.lines(), expected) << c.tree;
  }
}

// ------------------------------------------------------------------ folders and logs

TEST(Folders, TmpFolderId) {
  // Two accounts with one VPC each, so that taking the first VPC of the first region of the first
  // account can be told from taking the last.
  Json tree = Json::parse(R"({"terraform": {"tmp_folder_id": "VPC_ID"},
      "account_info": [{"regions": [{"vpcs": [{"vpc_id": "vpc-first"}]}]},
                       {"regions": [{"vpcs": [{"vpc_id": "vpc-second"}]}]}]})");
  EXPECT_EQ(Common::getTmpFolderId(tree, "x.yaml"), "vpc-first");
  tree["terraform"]["tmp_folder_id"] = "YAML_ID";
  // The name of the file the path leads to, however the path is spelt; the state bucket's copy
  // (there or not) gives its own name.
  testsupport::TempDir dir;
  // One real file, then a link to its folder and a link to the file under another name. The
  // spellings below all lead to dy.yaml, so they must give one folder id; otherwise the same
  // configuration could end up with several temporary folders.
  const std::string file = dir.write("cfg/dy.yaml", "");
  fs::create_directory_symlink(dir.file("cfg"), dir.file("linked"));
  fs::create_symlink(file, dir.file("other.name.yaml"));
  const std::string relative = fs::relative(file).string();
  for (const std::string& spelling :
       {file, relative, "./" + relative, dir.file("cfg/../cfg/./dy.yaml"),
        dir.file("linked/dy.yaml"), dir.file("other.name.yaml")}) {
    EXPECT_EQ(Common::getTmpFolderId(tree, spelling), "dy-yaml") << spelling;
  }
  // The folder part is dropped and dots become dashes, for a file that may not exist as well:
  // my.site.yaml gives my-site-yaml.
  EXPECT_EQ(Common::getTmpFolderId(tree, "/tmp/discovery.yaml"), "discovery-yaml");
  EXPECT_EQ(Common::getTmpFolderId(tree, "gone/my.site.yaml"), "my-site-yaml");
  // "tmp-<tag>" within the bound; a longer name keeps a head cut between characters, and a
  // digest of the whole name tells names of one head apart.
  const std::string fits(196, 'a');
  // With the four characters of "tmp-" in front, 196 makes exactly 200, the longest folder name
  // that is left unshortened.
  EXPECT_EQ(Common::yamlFolderTag(fits), fits);
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // two bytes each
  // The first name is one byte over the limit. The other two are built on 200 bytes of two-byte
  // characters and differ only at the very end.
  for (const std::string& name : {fits + "b", wide + ".yaml", wide + "-yaml2"}) {
    SCOPED_TRACE(name.size());
    const std::string tag = Common::yamlFolderTag(name);
    EXPECT_LE(4 + tag.size(), 200u);
    ASSERT_GT(tag.size(), 17u);
    // The last 17 characters are the digest part, which may hold just dashes and lower-case hex
    // digits. That leaves at most 200 - 4 - 17 = 179 bytes for the head.
    const std::string head = tag.substr(0, tag.size() - 17);
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    EXPECT_TRUE(dashed.starts_with(head)) << tag;
    EXPECT_EQ(tag.substr(head.size()).find_first_not_of("-0123456789abcdef"), std::string::npos);
    // Each of these characters takes two bytes, so an odd head length would mean that one was
    // split, leaving invalid UTF-8 in a folder name. With 179 bytes available the head can be 178
    // at most.
    if (name.starts_with("\xc3")) EXPECT_EQ(head.size() % 2, 0u) << "a character cut in two";
  }
  // With dots turned into dashes the two names begin alike for more than 200 bytes, so the
  // shortened heads cannot tell them apart and the digest has to.
  EXPECT_NE(Common::yamlFolderTag(wide + ".yaml"), Common::yamlFolderTag(wide + "-yaml2"));
  // The setting is matched exactly: lower-case vpc_id is not VPC_ID. Unknown values, including
  // null and a number, give a null id and no error.
  for (const Json& other : {Json("vpc_id"), Json(""), Json(nullptr), Json(3)}) {
    tree["terraform"]["tmp_folder_id"] = other;
    EXPECT_TRUE(Common::getTmpFolderId(tree, "x.yaml").is_null()) << other;
  }
  tree["terraform"]["tmp_folder_id"] = "VPC_ID";
  // The first region now has no VPC. The search does not move on to the second account, so
  // vpc-second is not used and the call fails.
  tree["account_info"][0]["regions"][0]["vpcs"] = Json::array();
  EXPECT_ANY_THROW(Common::getTmpFolderId(tree, "x.yaml"));
  EXPECT_THROW(Common::getTmpFolderId(Json::object(), "x.yaml"), platform::KeyError);
}

TEST(Folders, SetupTargetFolderFillsTheRunState) {
  Json tree = Json::parse(R"({"terraform": {"tmp_folder_id": "YAML_ID"}})");
  // The id from the tree and the account folder are joined into <folder>/tmp/tmp-<id>. The result
  // goes to Globals, where other code reads it, and the relative form drops the account folder.
  Common::setupTargetFolder(tree, "/tmp/discovery.yaml", "out/0123");
  EXPECT_EQ(orvik::res::Globals::getTmpPath(), "out/0123/tmp/tmp-discovery-yaml");
  EXPECT_EQ(orvik::res::Globals::getRelativeTmpPath(), "tmp/tmp-discovery-yaml");
  // "none" is neither of the two known settings, so the id is null and the path ends at tmp with
  // no subfolder. It also replaces the path stored by the call before.
  tree["terraform"]["tmp_folder_id"] = "none";
  Common::setupTargetFolder(tree, "d.yaml", "out/0456");
  EXPECT_EQ(orvik::res::Globals::getTmpPath(), "out/0456/tmp");
}

TEST(Folders, InitLogLocationMakesTheFolderAndPointsTheFiles) {
  testsupport::TempDir dir;
  // A reference to the process-wide logging configuration, which initLogLocation edits in place.
  // The copy on the next line is what allows it to be restored.
  Json& config = orvik::journalrig::logging_config();
  const Json saved = config;
  const Json consoleLevel = config["handlers"]["consoleHandler"]["level"];
  Json tree = {{"terraform", {{"terraform_output", dir.path() + "/out/run1"}}}};
  Json& result = Common::initLogLocation(tree);
  // The function must return the shared object itself; edits to a returned copy would never reach
  // the logging setup.
  EXPECT_EQ(&result, &config);
  // Neither out nor run1 existed, so the missing parent folders are created along with log.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/out/run1/log"));
  EXPECT_EQ(config["handlers"]["logConsoleHandler"]["filename"],
            dir.path() + "/out/run1/log/orvik.log");
  EXPECT_EQ(config["handlers"]["alertHandler"]["filename"],
            dir.path() + "/out/run1/log/orvik.alert.log");
  EXPECT_EQ(config["handlers"]["consoleHandler"]["level"], consoleLevel);
  // Again with the folder in place.
  EXPECT_NO_THROW(Common::initLogLocation(tree));
  // Put back before the last call, which fails on the missing terraform section.
  config = saved;
  EXPECT_THROW(Common::initLogLocation(Json::object()), platform::KeyError);
}

TEST(Folders, ResourceReportFollowsTheLastVpc) {
  testsupport::TempDir dir;
  // The resource files go below the account path stored in Globals, so this has to run before the
  // first initResourceLogger call.
  orvik::res::Globals::setupAccountPath(dir.path() + "/0123", std::string("vpc-a"));
  const std::string tmp = dir.path() + "/0123/tmp/tmp-vpc-a";
  orvik::test::LogLines main("orvik");
  auto& first = Common::initResourceLogger(Json::object(), "0123", "vpc-1", "a");
  EXPECT_EQ(first.name(), "res");
  // Written straight after the call for vpc-1 because the logger has one target at a time: the
  // next initResourceLogger call points the same "res" logger at another file.
  first.info("one");
  auto& second = Common::initResourceLogger(Json::object(), "0123", "vpc-2", "a");
  second.info("two");
  // Sent while vpc-2.res is the current target, which is why its absence is checked in that file
  // further down.
  platform::log::getLogger("res").debug("below INFO");
  Common::initResourceLogger(Json::object(), "0123", "vpc-1", "a").info("three");
  const std::string a = orvik::test::fileText(tmp + "/vpc-1.res");
  const std::string b = orvik::test::fileText(tmp + "/vpc-2.res");
  EXPECT_NE(a.find(" - one\n"), std::string::npos) << a;
  EXPECT_NE(a.find(" - three\n"), std::string::npos) << a;  // appended
  EXPECT_EQ(a.find("two"), std::string::npos);
  EXPECT_NE(b.find(" - two\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("below"), std::string::npos);
  // After three calls there is still one handler, so the old one is replaced and not added to.
  // Otherwise "two" would also have landed in vpc-1.res.
  EXPECT_EQ(second.handlers().size(), 1u);
  // Without this the records would also travel up to the parent loggers and show up in their
  // output.
  EXPECT_FALSE(second.propagate());
  EXPECT_EQ(main.lines(), Lines{});
}

// ------------------------------------------------------------------ banners

TEST(Banners, TextsByteForByte) {
  orvik::test::LogLines log("orvik");
  // The rule lines are 45 characters wide, and the character tells the level of the banner: hashes
  // for the command, pluses for an account, equals signs for a region, dashes for a VPC.
  const std::string hashes(45, '#'), pluses(45, '+'), equals(45, '='), dashes(45, '-');
  Common::logCommandOptions("orvik.cutover_run --dry_run");
  EXPECT_EQ(log.lines(), (Lines{"WARNING ", "WARNING " + hashes, "WARNING ",
                                "WARNING orvik.cutover_run --dry_run", "WARNING ",
                                "WARNING " + hashes, "WARNING "}));
  log.clear();
  // The account id is a number here and is printed as plain digits. Command and account banners go
  // out as WARNING, region and VPC banners as INFO, so a higher log level keeps the first two.
  Common::logAccountHeader({{"account_id", 12345}, {"role_name", "korvane-role-app"}});
  EXPECT_EQ(log.lines(),
            (Lines{"WARNING ", "WARNING " + pluses, "WARNING ", "WARNING     Account ID :  12345",
                   "WARNING     Role       :  korvane-role-app", "WARNING ", "WARNING " + pluses,
                   "WARNING "}));
  log.clear();
  Common::logRegionHeader({{"region", "us-east-1"}});
  EXPECT_EQ(log.lines(),
            (Lines{"INFO ", "INFO " + equals, "INFO ", "INFO     Region     :  us-east-1", "INFO ",
                   "INFO " + equals, "INFO "}));
  log.clear();
  // The Name tag is not the first one, so it has to be found by its key. One of the two ranges is
  // disassociated and must be missing from the CIDRs line.
  Json vpc = Json::parse(R"({"VpcId": "vpc-1",
      "Tags": [{"Key": "env", "Value": "x"}, {"Key": "Name", "Value": "web"}],
      "CidrBlockAssociationSet": [
        {"CidrBlock": "10.0.0.0/16", "CidrBlockState": {"State": "associated"}},
        {"CidrBlock": "10.1.0.0/16", "CidrBlockState": {"State": "disassociated"}}]})");
  EXPECT_EQ(Common::logVpcHeader(vpc), "web");
  EXPECT_EQ(log.lines(), (Lines{"INFO ", "INFO " + dashes, "INFO ", "INFO     Vpc Name : web",
                                "INFO     Vpc ID   : vpc-1", "INFO     CIDRs    : ['10.0.0.0/16']",
                                "INFO ", "INFO " + dashes, "INFO "}));
  log.clear();
  Common::logVgwRemovalHeader();
  EXPECT_EQ(log.lines(), (Lines{"INFO ", "INFO " + dashes, "INFO ", "INFO     Delete VGWs", "INFO ",
                                "INFO " + dashes, "INFO "}));
}

// A Name tag is anyone's text: it is shown escaped, so it cannot forge a log line of its own;
// the name handed back stays as the tag has it.
TEST(Banners, VpcNameTagIsShownEscaped) {
  // The struct pairs the raw tag with the text expected in the log. Line breaks and other control
  // characters become visible escapes, U+2028 and the invalid UTF-8 byte 0xff among them, so a
  // newline turns into a backslash and an n. Printable text stays as it is, accents and
  // backslashes included.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"web", "web"},
      {"caf\u00e9 \u2013 prod", "caf\u00e9 \u2013 prod"},
      {"a\\b", "a\\b"},
      {"web\nERROR **Error** forged", "web\\nERROR **Error** forged"},
      {"x\r\ty", "x\\r\\ty"},
      {"bell\x07\x1b[31m", "bell\\x07\\x1b[31m"},
      {"line\u2028sep", "line\\u2028sep"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvik::test::LogLines log("orvik");
    Json vpc = {{"VpcId", "vpc-1"}, {"Tags", Json::array({{{"Key", "Name"}, {"Value", c.name}}})}};
    EXPECT_EQ(Common::logVpcHeader(vpc), c.name);
    // A VPC banner is nine records long. A tag that managed to break its line would change that
    // count or the text of the fourth record.
    ASSERT_EQ(log.lines().size(), 9u);
    EXPECT_EQ(log.lines()[3], "INFO     Vpc Name : " + c.shown);
  }
}

TEST(Banners, VpcNameLineAndFailures) {
  orvik::test::LogLines log("orvik");
  EXPECT_EQ(Common::logVpcHeader({{"VpcId", "vpc-1"}}), "");
  // Without a Name tag the line ends at the colon, while an empty Name tag, tested next, leaves a
  // space after it. The returned name is "" in both cases.
  EXPECT_EQ(log.lines()[3], "INFO     Vpc Name :");
  EXPECT_EQ(log.lines()[5], "INFO     CIDRs    : []");
  log.clear();
  EXPECT_EQ(Common::logVpcHeader(
                Json::parse(R"({"VpcId": "vpc-1", "Tags": [{"Key": "Name", "Value": ""}]})")),
            "");
  EXPECT_EQ(log.lines()[3], "INFO     Vpc Name : ");
  log.clear();
  // Everything is read before the first record.
  EXPECT_THROW(Common::logVpcHeader(Json::parse(R"({"VpcId": "v", "Tags": [{"Value": "x"}]})")),
               platform::KeyError);
  EXPECT_EQ(log.lines(), Lines{});
  // The account banner goes record by record.
  EXPECT_THROW(Common::logAccountHeader({{"account_id", "1"}}), platform::KeyError);
  // The opening blank, the rule, a second blank and the account id were already out when role_name
  // turned out to be missing.
  EXPECT_EQ(log.lines().size(), 4u);
}

// ------------------------------------------------------------------ switch-traffic marker

TEST(SwitchTrafficMarker, FirstAttributeLineDecides) {
  // A file's content and whether it counts as being before the traffic switch.
  struct Case {
    const char* content;
    bool expected;
  };
  // The first line that begins with switch_traffic decides and later ones are not read, so
  // switch_traffic_mode = 1 already settles the answer as false. The value need only start with
  // lower-case false: falsey counts, False and a quoted "false" do not. Leading spaces are
  // allowed, a comment line is skipped, and a line indented by a tab gives false but is not
  // reported as a missing attribute.
  const Case cases[] = {
      {"module \"x\" {\n  switch_traffic = false\n}\n", true},
      {"  switch_traffic=false\n", true},
      {"switch_traffic = true\n", false},
      {"switch_traffic = False\n", false},
      {"switch_traffic = \"false\"\n", false},
      {"\tswitch_traffic = false\n", false},
      {"switch_traffic_mode = 1\nswitch_traffic = false\n", false},
      {"switch_traffic = false # comment\n", true},
      {"switch_traffic = falsey\n", true},
      {"# switch_traffic = true\nswitch_traffic = false\n", true},
      {"switch_traffic = false\r\nswitch_traffic = true\r\n", true},
      {"switch_traffic = true\nswitch_traffic = false\n", false},
  };
  testsupport::TempDir dir;
  orvik::test::LogLines log("orvik");
  for (const auto& c : cases) {
    // The same file is overwritten for each row, so the answer must come from its current content.
    EXPECT_EQ(Common::isBeforeSwitchTraffic(dir.write("a.tf", c.content)), c.expected) << c.content;
  }
  EXPECT_EQ(log.lines(), Lines{});
  // No matching line also answers false, but it logs an error naming the file, so the log is what
  // separates this case from a line that says true.
  const std::string none = dir.write("none.tf", "resource {}\n");
  EXPECT_FALSE(Common::isBeforeSwitchTraffic(none));
  EXPECT_EQ(log.lines(), Lines{"ERROR   **Error** switch_traffic attribute is missing in " + none});
  log.clear();
  // A file that cannot be read is no file without the line: the reason, and nothing logged.
  const std::string fifo = dir.path() + "/fifo.tf";
  // Opening a FIFO for reading blocks until a writer appears. The file type must be checked first,
  // or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each path with the reason that must appear in the message: absent, a folder, a FIFO, and a
  // regular file whose read fails.
  const std::pair<std::string, std::string> unreadable[] = {
      {dir.path() + "/missing.tf", "No such file or directory"},
      {dir.path(), "\"" + dir.path() + "\" is a folder, not a regular file"},
      {fifo, "\"" + fifo + "\" is a FIFO, not a regular file"},
      // A regular file whose read fails: this process's memory from address 0.
      {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error"},
  };
  // These raise instead of returning false, since false would tell the caller that the traffic has
  // already been switched.
  for (const auto& [path, why] : unreadable) {
    try {
      Common::isBeforeSwitchTraffic(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "the switch_traffic line of " + path + " cannot be read (" + why + ")");
    }
  }
  EXPECT_EQ(log.lines(), Lines{});
  // Long lines are read in linear time, with the same rules.
  const std::string blanks(100000, ' ');
  // Three runs of 100000 blanks around the name and the equals sign. A pattern that retries from
  // each blank would need time in the square of that length.
  EXPECT_TRUE(Common::isBeforeSwitchTraffic(
      dir.write("a.tf", blanks + "switch_traffic" + blanks + "=" + blanks + "false\n")));
  // The same length with a value that is not false, because a failed match is where backtracking
  // costs most.
  EXPECT_FALSE(Common::isBeforeSwitchTraffic(
      dir.write("a.tf", blanks + "switch_traffic = " + blanks + "x\n")));
}

// ------------------------------------------------------------------ address ranges and tags

TEST(RangeSettings, AllowVpcCidr) {
  struct Case {
    const char* tree;
    const char* expected;
    bool logsError;
  };
  const Case cases[] = {
      {R"({})", R"(["0.0.0.0/0"])", false},
      {R"({"config": null})", R"(["0.0.0.0/0"])", false},
      {R"({"config": {"allow_vpc_cidrs": null}})", R"(["0.0.0.0/0"])", false},
      {R"({"config": {"allow_vpc_cidrs": []}})", R"([])", false},
      {R"({"config": {"allow_vpc_cidrs": ["10.0.0.0/16", "172.16.0.0/12", "10.0.0.5",
          "2001:db8::/32"]}})",
       R"(["10.0.0.0/16", "172.16.0.0/12", "10.0.0.5/32", "2001:db8::/32"])", false},
      {R"({"config": {"allow_vpc_cidrs": ["10.0.0.0/16", "not-a-range"]}})", R"(["0.0.0.0/0"])",
       true},
      {R"({"config": {"allow_vpc_cidrs": ["10.0.0.1/8"]}})", R"(["0.0.0.0/0"])", true},
      {R"({"config": {"allow_vpc_cidrs": "10.0.0.0/8"}})", R"(["0.0.0.0/0"])", true},
  };
  for (const auto& c : cases) {
    orvik::test::LogLines log("orvik");
    EXPECT_EQ(Common::getAllowVpcCidr(Json::parse(c.tree)), Json::parse(c.expected)) << c.tree;
    EXPECT_EQ(log.lines().size(), c.logsError ? 1u : 0u) << c.tree;
  }
  orvik::test::LogLines log("orvik");
  // Repeats one failing row to pin the full text, since the loop above only counts lines.
  Common::getAllowVpcCidr(Json::parse(R"({"config": {"allow_vpc_cidrs": ["10.0.0.1/8"]}})"));
  EXPECT_EQ(log.lines(),
            Lines{"ERROR **Error** allow_vpc_cidrs entry '10.0.0.1/8' is not an address range; "
                  "every VPC range is allowed (0.0.0.0/0)"});
}

TEST(RangeSettings, ExpectedPrefixesDestinationsAndFilters) {
  orvik::test::LogLines log("orvik");
  EXPECT_EQ(Common::getExpectVpcPrefixes(Json::object()), Json::array());
  EXPECT_EQ(Common::getExpectDestCidrs(Json::object()), Json::array());
  Json tree = Json::parse(R"({"alert": {"expect_vpc_prefixes": ["10.0.0.0/8", "fd00::/8"],
      "expect_dest_cidrs": ["bogus"]}})");
  // The two lists are treated differently: VPC prefixes are checked as ranges, while destination
  // entries are handed back unread, so "bogus" passes.
  EXPECT_EQ(Common::getExpectVpcPrefixes(tree), Json::parse(R"(["10.0.0.0/8", "fd00::/8"])"));
  EXPECT_EQ(Common::getExpectDestCidrs(tree), Json::parse(R"(["bogus"])"));
  // A null list is returned as null, unlike a missing one, which gives an empty list. Callers must
  // be ready for both.
  tree["alert"]["expect_dest_cidrs"] = nullptr;
  EXPECT_TRUE(Common::getExpectDestCidrs(tree).is_null());
  EXPECT_EQ(log.lines(), Lines{});
  // One entry that is not a range empties the whole list. Here the fallback is to expect nothing,
  // the opposite of allow_vpc_cidrs, where it is to allow everything.
  tree["alert"]["expect_vpc_prefixes"] = Json::array({"10.0.0.0/8", 7});
  EXPECT_EQ(Common::getExpectVpcPrefixes(tree), Json::array());
  EXPECT_EQ(log.lines(), Lines{"WARNING   **Alert** expect_vpc_prefixes entry 7 is not an "
                               "address range; no VPC range is expected"});

  EXPECT_EQ(Common::getFilterCidrs(Json::object()), Json::array());
  // The value is passed on as it stands, null included; only a missing key is replaced by an empty
  // list.
  EXPECT_EQ(Common::getFilterCidrs({{"filter_cidrs", nullptr}}), Json(nullptr));
  EXPECT_EQ(Common::getFilterCidrs({{"filter_cidrs", {"x"}}}), Json::array({"x"}));

  // A missing section or key gives false, a value that is present is returned without a check, and
  // a null section is an error.
  EXPECT_EQ(Common::getFilterAttachmentSubnetFlag(Json::object()), false);
  EXPECT_EQ(Common::getFilterAttachmentSubnetFlag({{"config", Json::object()}}), false);
  EXPECT_EQ(Common::getFilterAttachmentSubnetFlag(
                {{"config", {{"filter_tgw_attachment_subnet", "yes"}}}}),
            "yes");
  EXPECT_THROW(Common::getFilterAttachmentSubnetFlag({{"config", nullptr}}), platform::TypeError);
}

TEST(RangeSettings, TagLists) {
  orvik::test::LogLines log("orvik");
  // One list with complete entries and one whose second entry has no value.
  Json tree = Json::parse(R"({"config": {
      "subnet_tags": [{"key": "Name", "value": "web", "extra": 1}, {"key": "Env", "value": 3}],
      "route_table_tags": [{"key": "Name", "value": "rt"}, {"key": "only"}]}})");
  // The lower-case key and value become Key and Value, the spelling AWS uses for tags. Extra
  // fields are dropped, and the number 3 is not turned into text.
  EXPECT_EQ(Common::getSubnetTags(tree),
            Json::parse(R"([{"Key": "Name", "Value": "web"}, {"Key": "Env", "Value": 3}])"));
  EXPECT_EQ(log.lines(), Lines{});
  // The incomplete entry costs the whole list, so the valid Name tag is not returned either. The
  // warning shows the offending entry.
  EXPECT_EQ(Common::getRouteTableTags(tree), Json::array());
  EXPECT_EQ(log.lines(), Lines{"WARNING   **Alert** route_table_tags entry {'key': 'only'} "
                               "needs a key and a value; no route table tags are added"});
  log.clear();
  EXPECT_EQ(Common::getSubnetTags(Json::object()), Json::array());
  EXPECT_EQ(Common::getRouteTableTags({{"config", {{"route_table_tags", nullptr}}}}),
            Json::array());
  EXPECT_EQ(log.lines(), Lines{});
}

// ------------------------------------------------------------------ TGW, clean-up, Terraform

TEST(TgwSettings, TgwOfARegion) {
  Json tree = Json::parse(R"({"tgw": {"tgw_by_region": {"us-east-1": "tgw-1"}}})");
  struct Case {
    const char* region;
    Json expected;
  };
  // A diy_tgw_id in the region entry wins over the map just by being there. The third row shows
  // it: its null gives null, although the map has tgw-1 for us-east-1.
  const Case cases[] = {
      {R"({"region": "us-east-1"})", "tgw-1"},
      {R"({"region": "us-east-1", "diy_tgw_id": "tgw-2"})", "tgw-2"},
      {R"({"region": "us-east-1", "diy_tgw_id": null})", nullptr},
      {R"({"region": "eu-west-1"})", nullptr},
  };
  for (const auto& c : cases) {
    orvik::test::LogLines log("orvik");
    EXPECT_EQ(Common::getTgwInGivenRegion(Json::parse(c.region), tree, "0123"), c.expected);
    Json region = Json::parse(c.region);
    Lines expected;
    // Both ways of ending without a TGW give the same warning, with the account passed in and the
    // region's name.
    if (c.expected.is_null()) {
      expected = {"WARNING **Alert** missing tgw info for 0123 in " +
                  region["region"].get<std::string>()};
    }
    EXPECT_EQ(log.lines(), expected) << c.region;
  }
  EXPECT_EQ(Common::getTgwByRegion(Json::object()), Json::object());
  EXPECT_EQ(Common::getTgwByRegion({{"tgw", {{"tgw_by_region", nullptr}}}}), Json::object());
  EXPECT_THROW(Common::getTgwByRegion({{"tgw", nullptr}}), platform::TypeError);
  orvik::test::LogLines log("orvik");
  // The region name is needed for the lookup, and its absence raises before a warning can be
  // written.
  EXPECT_THROW(Common::getTgwInGivenRegion(Json::object(), tree, "0123"), platform::KeyError);
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(TgwSettings, SingleSettings) {
  // Managed TGW, delay, S3 back end.
  EXPECT_EQ(Common::getManagedTgwFlag(Json::object()), false);
  // Returned without a type check, so a caller may receive text where it expects a boolean.
  EXPECT_EQ(Common::getManagedTgwFlag({{"managed_tgw", "text"}}), "text");
  // On by default: the S3 back end has to be switched off explicitly. A null terraform section is
  // an error and not the default.
  EXPECT_EQ(Common::getEnableS3Backend(Json::object()), true);
  EXPECT_EQ(Common::getEnableS3Backend({{"terraform", {{"enable_s3_backend", false}}}}), false);
  EXPECT_THROW(Common::getEnableS3Backend({{"terraform", nullptr}}), platform::TypeError);

  struct Delay {
    Json value;
    long long expected;
  };
  // Whole numbers are taken from text as well, with blanks around them ignored, and a fraction
  // given as a number is cut off: 2.9 gives 2, not 3.
  for (const auto& d : {Delay{10, 10}, Delay{"15", 15}, Delay{" 7 ", 7}, Delay{2.9, 2}}) {
    EXPECT_EQ(
        Common::getTgwDeleteRouteDelay({{"switch_traffic", {{"delete_tgw_route_delay", d.value}}}}),
        d.expected);
  }
  EXPECT_EQ(Common::getTgwDeleteRouteDelay(Json::object()), 5);
  EXPECT_EQ(Common::getTgwDeleteRouteDelay({{"switch_traffic", Json::object()}}), 5);
  // Text is read more strictly than a number: "1.5" is refused although 2.9 is accepted. Negative
  // delays are refused in both forms, and null does not fall back to the default of 5.
  for (const Json& bad : {Json("abc"), Json(nullptr), Json("1.5"), Json(-3), Json("-1")}) {
    EXPECT_ANY_THROW(
        Common::getTgwDeleteRouteDelay({{"switch_traffic", {{"delete_tgw_route_delay", bad}}}}))
        << bad;
  }

  // Clean-up lists.
  EXPECT_TRUE(Common::getVpcCidrs(Json::object()).is_null());
  // An empty list counts as no list and gives null, so callers have one case to check for.
  EXPECT_TRUE(Common::getVpcCidrs({{"cleanup", {{"vpc_cidrs", Json::array()}}}}).is_null());
  EXPECT_EQ(Common::getVpcCidrs({{"cleanup", {{"vpc_cidrs", {"10.0.0.0/8"}}}}}),
            Json::array({"10.0.0.0/8"}));
  // Null is an error for the CIDR list and for its section, while getCleanupResources below
  // answers null for a null section.
  EXPECT_ANY_THROW(Common::getVpcCidrs({{"cleanup", {{"vpc_cidrs", nullptr}}}}));
  EXPECT_ANY_THROW(Common::getVpcCidrs({{"cleanup", nullptr}}));
  EXPECT_TRUE(Common::getCleanupResources({{"cleanup", Json::object()}}).is_null());
  EXPECT_TRUE(Common::getCleanupResources({{"cleanup", nullptr}}).is_null());
  EXPECT_EQ(Common::getCleanupResources({{"cleanup", {{"resources", {"VGW"}}}}}),
            Json::array({"VGW"}));
  // The answer is the same with no tree and with the full fixture.
  EXPECT_EQ(Common::getTemplateFormat(), "combined");
  EXPECT_EQ(Common::getTemplateFormat(fixture()), "combined");
}

TEST(TgwSettings, TerraformSettingsAndLabel) {
  orvik::test::LogLines log("orvik");
  // The source in use is logged in both cases, with different wording for the default and for a
  // configured value.
  EXPECT_EQ(Common::getTerraformModuleSrcAttribute(Json::object()),
            "../module_aws_brownfield_spoke_vpc");
  EXPECT_EQ(Common::getTerraformModuleSrcAttribute({{"terraform", {{"module_source", "../m"}}}}),
            "../m");
  EXPECT_EQ(log.lines(),
            (Lines{"INFO - Default module source \"../module_aws_brownfield_spoke_vpc\"",
                   "INFO - Module source \"../m\""}));
  log.clear();
  struct Regen {
    Json terraform;
    bool expected;
    bool warns;
  };
  // Only a real boolean false turns regeneration off. The text "false" and the number 0 are
  // reported and then treated as true, so a mistyped setting leads to regeneration.
  for (const auto& r :
       {Regen{{{"regenerate_common_tf", false}}, false, false}, Regen{Json::object(), true, false},
        Regen{{{"regenerate_common_tf", "false"}}, true, true},
        Regen{{{"regenerate_common_tf", 0}}, true, true}}) {
    EXPECT_EQ(Common::getReGenerateCommonTf({{"terraform", r.terraform}}), r.expected);
    EXPECT_EQ(log.lines().size(), r.warns ? 1u : 0u) << r.terraform;
    log.clear();
  }
  Common::getReGenerateCommonTf({{"terraform", {{"regenerate_common_tf", "false"}}}});
  EXPECT_EQ(log.lines(), Lines{"WARNING **Alert** expect True or False input for "
                               "regenerate_common_tf, but got \"false\" instead."});
  log.clear();
  // A missing label is logged and a null one is not, although both return null. Hence one line
  // after the three calls.
  EXPECT_TRUE(Common::getLabel(Json::object()).is_null());
  EXPECT_TRUE(Common::getLabel({{"label", nullptr}}).is_null());
  EXPECT_EQ(Common::getLabel({{"label", "L"}}), "L");
  EXPECT_EQ(log.lines(), Lines{"INFO **alert** attribute \"label\" missing"});
}

TEST(TgwSettings, VpcMapKeepsTheTreesEntries) {
  // The id "a" occurs twice, so the map ends with two entries: the key keeps its first position
  // and the later object, with n = 2, takes over.
  Json region = Json::parse(R"({"vpcs": [{"vpc_id": "a", "n": 1}, {"vpc_id": "b"},
                                         {"vpc_id": "a", "n": 2}]})");
  VpcMap map = Common::getVpcsInRegion(region);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries()[0].first, "a");
  EXPECT_EQ(map.at("a")["n"], 2);
  // A write through the map reaches the region entry, so the map refers to the tree and the region
  // must outlive it.
  map.at("b")["changed"] = true;
  EXPECT_EQ(region["vpcs"][1]["changed"], true);
  Json noVpcs = Json::object();
  EXPECT_THROW(Common::getVpcsInRegion(noVpcs), platform::KeyError);
  // An entry without a vpc_id has no key to be stored under, so the map is refused as a whole.
  Json noId = Json::parse(R"({"vpcs": [{"n": 1}]})");
  EXPECT_THROW(Common::getVpcsInRegion(noId), platform::KeyError);
}

// ------------------------------------------------------------------ per-VPC settings

TEST(VpcSettings, PlainGetters) {
  using Getter = Json (*)(const VpcMap&, const std::string&);
  // The getters share one signature, so a row can name the function, the key it reads and its
  // answers for a given and for an absent value.
  struct Case {
    const char* name;
    Getter get;
    const char* key;
    Json value;     // stored under key; absent when discarded
    Json expected;  // for the value
    Json missing;   // for a missing or null key
  };
  const Json list = Json::array({"10.2.0.0/16", "10.10.0.0/16"});
  // Domain keeps its case, while inspection and encrypt are turned into lower-case text, booleans
  // included. A list becomes comma-separated text, an empty one "", and a list holding a non-text
  // item or a plain text in place of a list gives null. For an absent value, account name and
  // krvn_cidr answer "" and the others null.
  const Case cases[] = {
      {"account", Common::getAccountName, "account_name", "acct", "acct", ""},
      {"transit", Common::getTransitGatewayName, "transit_gw_name", "t", "t", nullptr},
      {"domain", Common::getSecurityDomain, "domain", "Prod", "Prod", nullptr},
      {"inspection bool", Common::getInspection, "inspection", true, "true", nullptr},
      {"inspection text", Common::getInspection, "inspection", "East-West", "east-west", nullptr},
      {"encrypt", Common::get_encrypt, "encrypt", false, "false", nullptr},
      {"routes", Common::getSpokeRoutes, "spoke_routes", list, "10.2.0.0/16,10.10.0.0/16", nullptr},
      {"routes empty", Common::getSpokeRoutes, "spoke_routes", Json::array(), "", nullptr},
      {"routes not text", Common::getSpokeRoutes, "spoke_routes", Json::array({"a", 1}), nullptr,
       nullptr},
      {"routes single text", Common::getSpokeRoutes, "spoke_routes", "10.0.0.0/8", nullptr,
       nullptr},
      {"advertisement", Common::getSpokeAdvertisement, "spoke_advertisement", list,
       "10.10.0.0/16,10.2.0.0/16", nullptr},
      {"advertisement empty", Common::getSpokeAdvertisement, "spoke_advertisement", Json::array(),
       "", nullptr},
      {"advertisement text", Common::getSpokeAdvertisement, "spoke_advertisement", "10.0.0.0/8",
       nullptr, nullptr},
      {"krvn", Common::getKrvnCidr, "krvn_cidr", "10.9.0.0/24", "10.9.0.0/24", ""},
  };
  for (const auto& c : cases) {
    // Three regions per row: the value given, the key set to null and the key absent. The last two
    // must be indistinguishable to the caller, but an unknown VPC id still raises.
    Region present(Json::array({Json{{"vpc_id", "v"}, {c.key, c.value}}}));
    Region null(Json::array({Json{{"vpc_id", "v"}, {c.key, nullptr}}}));
    Region missing(Json::array({Json{{"vpc_id", "v"}}}));
    EXPECT_EQ(c.get(present.map, "v"), c.expected) << c.name;
    EXPECT_EQ(c.get(null.map, "v"), c.missing) << c.name;
    EXPECT_EQ(c.get(missing.map, "v"), c.missing) << c.name;
    EXPECT_THROW(c.get(missing.map, "other"), platform::KeyError) << c.name;
  }
  // The advertisement list is sorted in the tree itself; the routes list is not.
  Region region(
      Json::array({Json{{"vpc_id", "v"}, {"spoke_advertisement", list}, {"spoke_routes", list}}}));
  Common::getSpokeAdvertisement(region.map, "v");
  Common::getSpokeRoutes(region.map, "v");
  // The order is that of text, not of addresses: 10.10 sorts before 10.2 because 1 comes before 2.
  // Code that reads this list from the tree later sees the sorted order.
  EXPECT_EQ(region.entry["vpcs"][0]["spoke_advertisement"],
            Json::array({"10.10.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(region.entry["vpcs"][0]["spoke_routes"], list);
  // Only the gateway range and the zones answer an empty map without a lookup.
  VpcMap empty;
  // An empty map is answered at once by these two, with "" and an empty list; other getters look
  // the id up and raise.
  EXPECT_EQ(Common::getKrvnCidr(empty, "any"), "");
  EXPECT_EQ(Common::getZorrelAz(empty, "any"), Json::array());
  EXPECT_THROW(Common::getAccountName(empty, "any"), platform::KeyError);
}

TEST(VpcSettings, SpokeGatewayName) {
  orvik::test::LogLines log("orvik");
  // Exactly at the limit used below. The limit is inclusive, so 50 characters pass and 51 do not.
  const std::string fifty(50, 'n');
  Region region(Json::array({Json{{"vpc_id", "a"}, {"spoke_gw_name", fifty}},
                             Json{{"vpc_id", "b"}, {"spoke_gw_name", fifty + "n"}},
                             Json{{"vpc_id", "c"}, {"spoke_gw_name", nullptr}},
                             Json{{"vpc_id", "d"}, {"spoke_gw_name", Json::array({"x"})}},
                             Json{{"vpc_id", "e"}, {"spoke_gw_name", 12}}}));
  EXPECT_EQ(Common::getSpokeGatewayName(region.map, "a", 50), fifty);
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_TRUE(Common::getSpokeGatewayName(region.map, "b", 50).is_null());
  // The same name fails under a smaller limit, so the bound comes from the argument. The message
  // states the limit plus one: 20 is reported as "shorter than 21".
  EXPECT_TRUE(Common::getSpokeGatewayName(region.map, "a", 20).is_null());
  const std::string tooLong =
      "WARNING   **Alert** Please modify the provided spoke gateway name in discovery.yaml. "
      "Spoke gateway name has to be shorter than ";
  EXPECT_EQ(log.lines(), (Lines{tooLong + "51 characters.", tooLong + "21 characters."}));
  log.clear();
  // A null name means that none was given and is silent. Only a name of the wrong type, tested
  // next, is worth a warning.
  EXPECT_TRUE(Common::getSpokeGatewayName(region.map, "c", 50).is_null());
  EXPECT_EQ(log.lines(), Lines{});
  // A name that is not text is answered, not raised.
  EXPECT_TRUE(Common::getSpokeGatewayName(region.map, "d", 50).is_null());
  EXPECT_TRUE(Common::getSpokeGatewayName(region.map, "e", 50).is_null());
  const std::string failed = "WARNING   **Alert** Failed to read spoke_gw_name attribute in yaml";
  EXPECT_EQ(log.lines(), (Lines{failed, failed}));
}

TEST(VpcSettings, SpokeGatewayTags) {
  struct Case {
    const char* tags;
    Json expected;
  };
  const Case cases[] = {
      {R"([{"key": "Name", "value": "gw-1"}, {"key": "env", "value": "a:b"}])",
       R"({"Name"= "gw-1", "env"= "a:b"})"},
      {R"([{"key": "arn", "value": "arn:aws:iam::1:role/x"}, {"key": "n", "value": 3},
           {"key": 7, "value": true}, {"key": "arn", "value": "again"}])",
       R"({"arn"= "again", "n"= 3, "7"= true})"},
      {R"([{"key": "ü", "value": null}])", R"({"\u00fc"= null})"},
      {R"([])", "{}"},
      {R"(null)", Json::object()},
      {R"([{"key": "Name"}])", Json::object()},
      {R"(["text"])", Json::object()},
      {R"([{"key": [1], "value": 1}])", Json::object()},
  };
  orvik::test::LogLines log("orvik");
  for (const auto& c : cases) {
    Region region(Json::array({Json{{"vpc_id", "v"}, {"spoke_gw_tags", Json::parse(c.tags)}}}));
    EXPECT_EQ(Common::getSpokeGatewayTags(region.map, "v"), c.expected) << c.tags;
  }
  Region missing(Json::array({Json{{"vpc_id", "v"}}}));
  // A missing key is handled like null, and the next line shows that even the malformed lists
  // above went unreported.
  EXPECT_EQ(Common::getSpokeGatewayTags(missing.map, "v"), Json::object());
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(VpcSettings, Zones) {
  // A zone setting is a pair whose second item is the zone. The four entries give a complete VPC,
  // one with a list of three, one without the second zone and one with a number in place of the
  // list.
  Region region(Json::array({
      Json::parse(R"({"vpc_id": "a", "spoke_gw_az1": ["s1", "us-east-1a"],
                      "spoke_gw_az2": ["s2", "us-east-1b"]})"),
      Json::parse(R"({"vpc_id": "b", "spoke_gw_az1": ["s1", "x", "y"],
                      "spoke_gw_az2": ["s2", "us-east-1b"]})"),
      Json::parse(R"({"vpc_id": "c", "spoke_gw_az1": ["s1", "us-east-1a"]})"),
      Json::parse(R"({"vpc_id": "d", "spoke_gw_az1": 5, "spoke_gw_az2": ["s", "z"]})"),
  }));
  EXPECT_EQ(Common::getZorrelAz(region.map, "a"), Json::array({"us-east-1a", "us-east-1b"}));
  // A list of the wrong length discards both zones, the good one too, so the answer is either two
  // zones or none.
  EXPECT_EQ(Common::getZorrelAz(region.map, "b"), Json::array());
  EXPECT_EQ(Common::getZorrelAz(region.map, "c"), Json::array());
  // A value that is not a list at all raises instead of giving an empty answer.
  EXPECT_THROW(Common::getZorrelAz(region.map, "d"), platform::TypeError);
  EXPECT_THROW(Common::getZorrelAz(region.map, "zz"), platform::KeyError);
}

// ------------------------------------------------------------------ halves and SNAT policies

TEST(Halves, SplitsEveryRangeOrNone) {
  using V = std::vector<std::string>;
  struct Case {
    Json input;
    V expected;
  };
  const Case cases[] = {
      {Json::array({"10.0.0.0/16", "192.168.1.0/24"}),
       {"10.0.0.0/17", "10.0.128.0/17", "192.168.1.0/25", "192.168.1.128/25"}},
      {Json::array(), {}},
      {Json::array({"10.0.0.1/24"}), {}},
      {Json::array({"10.0.0.5/32"}), {"10.0.0.5/32"}},
      {Json::array({"10.0.0.5"}), {"10.0.0.5/32"}},
      {Json::array({"2001:db8::/32"}), {"2001:db8::/33", "2001:db8:8000::/33"}},
      {Json::array({"0.0.0.0/0"}), {"0.0.0.0/1", "128.0.0.0/1"}},
      {Json::array({"10.0.0.0/16", "no range"}), {}},
      {Json::array({"10.0.0.0/16", 5}), {}},
      {Json("10.0.0.0/16"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::getCidrSplitLst(c.input), c.expected) << c.input;
}

TEST(SnatPolicies, NormalisedInTheTree) {
  orvik::test::LogLines log("orvik");
  // One policy for each form of the flag: boolean, text in two spellings, null and absent.
  Json config = Json::parse(R"({"snat_policies": [{"apply_route_entry": true},
      {"apply_route_entry": "False"}, {"apply_route_entry": "Yes"}, {"apply_route_entry": null},
      {"protocol": "tcp"}]})");
  Json result = Common::getSnatPolicies(config);
  // Null becomes the text "none", but a missing flag becomes "false" and is added at the end of
  // the policy.
  EXPECT_EQ(result, Json::parse(R"([{"apply_route_entry": "true"},
      {"apply_route_entry": "false"}, {"apply_route_entry": "yes"},
      {"apply_route_entry": "none"}, {"protocol": "tcp", "apply_route_entry": "false"}])"));
  // The returned list and the one in the tree agree, so a later reader of the tree gets the
  // normalised texts and a second call finds nothing new to convert.
  EXPECT_EQ(config["snat_policies"], result);
  EXPECT_EQ(log.lines(), Lines{});

  // No policies, null policies and data that is not an object are taken as nothing configured:
  // null, and no log line.
  for (const char* silent : {R"({})", R"({"snat_policies": null})", R"([1])"}) {
    Json data = Json::parse(silent);
    EXPECT_TRUE(Common::getSnatPolicies(data).is_null()) << silent;
  }
  Json emptyList = Json::parse(R"({"snat_policies": []})");
  // An empty list is a valid setting and comes back as a list, not as null.
  EXPECT_EQ(Common::getSnatPolicies(emptyList), Json::array());
  EXPECT_EQ(log.lines(), Lines{});

  // An object in place of the list is the one wrong shape here that is logged as an error.
  Json notList = Json::parse(R"({"snat_policies": {"apply_route_entry": true}})");
  EXPECT_TRUE(Common::getSnatPolicies(notList).is_null());
  EXPECT_EQ(log.lines(), Lines{"ERROR **Error** snat_policies is NOT a list of dictionary"});
  log.clear();

  Json partly = Json::parse(R"({"snat_policies": [{"apply_route_entry": "TRUE"}, "text"]})");
  EXPECT_TRUE(Common::getSnatPolicies(partly).is_null());
  // Policies are rewritten one after the other, so the first was already changed when the text
  // entry stopped the pass. Null therefore does not mean that the tree was left untouched.
  EXPECT_EQ(partly["snat_policies"][0]["apply_route_entry"], "true");
  EXPECT_EQ(log.lines(), Lines{});
}

}  // namespace

}  // namespace basekit_test
