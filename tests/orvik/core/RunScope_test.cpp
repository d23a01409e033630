/*
 * Checks the store of layered settings that one process-wide object holds: VPC over account over
 * global. Look-ups start at the layer asked for and go down until a layer holds the key, and the
 * tests fix what counts as held, what a missing key or an unset layer throws, and which setters
 * share the caller's data. Most tests fill the layers through setLayers and then read through the
 * three getters. As the object is shared by the whole process, the fixture resets it around each
 * test.
 */
#include "orvik/core/RunScope.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace RunScope_test {

namespace {

using orvik::core::RunScope;
using orvik::core::RunScopeLayerUnset;
using platform::Json;

class RunScopeTest : public testing::Test {
 protected:
  void SetUp() override { scope.resetForTests(); }
  void TearDown() override { scope.resetForTests(); }

  // Sets the three layers from the given dictionaries.
  void setLayers(const Json& config, const Json& account, const Json& vpc) {
    // Look-ups see only what is under "config"; the "aws" part is there as a neighbour. The tree
    // is a member so that a test can change it after it was set.
    tree = {{"config", config}, {"aws", {{"region", "x"}}}};
    scope.setGlobalContext(tree);
    *account_ = account;
    *vpc_ = vpc;
    // The dictionaries are filled before they are handed over, because they start as null and the
    // setters refuse what is not an object. Later writes through account_ and vpc_ reach the
    // scope.
    scope.setAccountContext(account_);
    scope.setVpcContext(vpc_);
  }

  RunScope& scope = RunScope::instance();
  Json tree;
  std::shared_ptr<Json> account_ = std::make_shared<Json>();
  std::shared_ptr<Json> vpc_ = std::make_shared<Json>();
};

// The "unset: " mark keeps an unset layer from passing for a missing key where a test compares the
// text. Other exception types go through to the test.
std::string fatalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RunScopeLayerUnset& e) {
    return std::string("unset: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A layer holds a key even when its value is null, 0, false or empty, and the search ends there.
// For "zero" the VPC layer has no entry, so the account's 0 is returned and the global 1 is not
// reached.
TEST_F(RunScopeTest, LookUpsFallThroughAndHeldNullHides) {
  setLayers({{"krvn_cidr", "10.9.0.0/16"}, {"g", "global"}, {"both", "global"}, {"zero", 1}},
            {{"krvn_cidr", "10.8.0.0/16"}, {"both", "account"}, {"zero", 0}},
            {{"krvn_cidr", nullptr}, {"flag", false}, {"empty", ""}});
  const std::vector<std::pair<std::string, Json>> vpcLookUps = {
      {"krvn_cidr", nullptr},  // held as null by the VPC layer: hides the account's range
      {"g", "global"},         // only the global layer holds it
      {"both", "account"},     // account wins over global
      {"zero", 0},
      {"flag", false},
      {"empty", ""},
  };
  for (const auto& [key, expected] : vpcLookUps)
    EXPECT_EQ(scope.getVpcContext(key), expected) << key;
  // Starting one layer lower passes by the VPC layer's null, so the account's own range shows
  // again.
  EXPECT_EQ(scope.getAccountContext("krvn_cidr"), "10.8.0.0/16");
  EXPECT_EQ(scope.getGlobalContext("krvn_cidr"), "10.9.0.0/16");
  EXPECT_EQ(scope.getAccountContext("g"), "global");
  EXPECT_EQ(scope.getGlobalContext("both"), "global");
  // The search goes down only: a key held by the VPC layer alone is missing for an account
  // look-up.
  EXPECT_EQ(fatalOf([&] { scope.getAccountContext("flag"); }),
            "**Fatal: key flag not found in context**");
}

TEST_F(RunScopeTest, MissingKeyIsAPlainErrorWithTheExactText) {
  setLayers({{"a", 1}}, Json::object(), Json::object());
  // The empty text is a key like the others; its message has two spaces in a row after "key".
  for (const std::string key : {"krvn_cidrs", "", "a b"}) {
    try {
      scope.getVpcContext(key);
      ADD_FAILURE() << key;
    } catch (const std::exception& e) {
      // typeid on the caught reference gives the thrown type itself, so a class derived from
      // std::runtime_error would fail here, though a catch of the base would accept it.
      EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << key;
      EXPECT_EQ(std::string(e.what()), "**Fatal: key " + key + " not found in context**");
    }
  }
}

TEST_F(RunScopeTest, AccountAndVpcLayersAreTheCallersDictionariesGlobalIsACopy) {
  setLayers({{"a", 1}}, Json::object(), Json::object());
  (*vpc_)["late"] = "vpc";
  (*account_)["acct_late"] = 7;
  tree["config"]["global_late"] = true;
  EXPECT_EQ(scope.getVpcContext("late"), "vpc");
  EXPECT_EQ(scope.getVpcContext("acct_late"), 7);
  EXPECT_EQ(fatalOf([&] { scope.getGlobalContext("global_late"); }),
            "**Fatal: key global_late not found in context**");

  // The pointer form: the caller's own dictionary, e.g. an entry of the tree it holds.
  Json entry = {{"vpc_id", "vpc-1"}};
  // The scope keeps the address of this local and does not own it, so the dictionary must live as
  // long as look-ups are made.
  scope.setVpcContext(&entry);
  entry["krvn_cidr"] = "10.0.0.0/24";
  EXPECT_EQ(scope.getVpcContext("krvn_cidr"), "10.0.0.0/24");
  EXPECT_EQ(&scope.getVpcContext("vpc_id"), &entry["vpc_id"]);  // returned as stored
}

TEST_F(RunScopeTest, UnsetLayerFailsWithoutFallingThrough) {
  scope.setGlobalContext({{"config", {{"k", 1}}}});
  EXPECT_THROW(scope.getVpcContext("k"), RunScopeLayerUnset);
  EXPECT_THROW(scope.getAccountContext("k"), RunScopeLayerUnset);
  scope.resetForTests();
  EXPECT_THROW(scope.getGlobalContext("k"), RunScopeLayerUnset);
}

TEST_F(RunScopeTest, BadSettersKeepTheLayer) {
  setLayers({{"k", "global"}}, {{"k", "account"}}, {{"k", "vpc"}});
  EXPECT_THROW(scope.setGlobalContext({{"terraform", Json::object()}}), platform::KeyError);
  try {
    scope.setGlobalContext(Json::object());
  } catch (const platform::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'config'");
  }
  // A missing "config" is a KeyError, but one that is present and not an object is a TypeError.
  EXPECT_THROW(scope.setGlobalContext({{"config", nullptr}}), platform::TypeError);
  EXPECT_THROW(scope.setGlobalContext(Json::array()), platform::TypeError);
  EXPECT_THROW(scope.setAccountContext(std::make_shared<Json>(nullptr)), platform::TypeError);
  EXPECT_THROW(scope.setAccountContext(static_cast<Json*>(nullptr)), platform::TypeError);
  EXPECT_THROW(scope.setVpcContext(std::make_shared<Json>(Json::array({1}))), platform::TypeError);
  EXPECT_THROW(scope.setVpcContext(std::shared_ptr<Json>()), platform::TypeError);
  // Each layer still answers with its own value, so a refused setter must not have cleared or
  // replaced anything.
  EXPECT_EQ(scope.getGlobalContext("k"), "global");
  EXPECT_EQ(scope.getAccountContext("k"), "account");
  EXPECT_EQ(scope.getVpcContext("k"), "vpc");
}

TEST_F(RunScopeTest, OneInstanceAndDryRunOnlySwitchesOn) {
  EXPECT_EQ(&RunScope::instance(), &scope);
  EXPECT_FALSE(RunScope::instance().isDryRun());
  scope.setDryRun();
  EXPECT_TRUE(RunScope::instance().isDryRun());
  // A second call leaves the switch on, so it is not a toggle.
  RunScope::instance().setDryRun();
  EXPECT_TRUE(scope.isDryRun());
}

}  // namespace

}  // namespace RunScope_test
