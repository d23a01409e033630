// The Azure run context against the fake Azure: credentials made from the subscription map with
// the secret from the environment, shared sign-ins and tokens, and what is never shown.
#include <gtest/gtest.h>

#include <string>

#include "orvik/arm/basekit.h"
#include "orvik/arm/res/RunScope.h"
#include "platform/azure/clients.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_azure.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"

namespace RunScope_fake_test {

namespace {

using orvik::arm::res::MissingSecretError;
using orvik::arm::res::RunScope;
using orvik::test::FakeAzure;
using platform::Json;

// Exercises RunScope against a fake Azure server: credentials come from a subscription map, sign
// in once per principal and fail clearly when the map or the environment is incomplete. Each call
// builds a new RunScope temporary, so whatever one call sets and the next one reads is shared
// process state. The fixture therefore resets that state before and after each test. The tests set
// a map, ask for a credential, call Azure clients with it and then read the fake's request log and
// token count.
class RunScopeFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunScope::resetForTests();
    az.addPrincipal("tenant-a", "app-a", "secret-of-a");
    // The first three variables send sign-ins and management calls to the fake and name its CA
    // file. The two unset calls keep values from the developer's own shell out of the tests.
    env.set("AZURE_AUTHORITY_HOST", az.url())
        .set("AZURE_RESOURCE_MANAGER_URL", az.url())
        .set("AZURE_CA_BUNDLE", az.caFile())
        .set("SECRET_A", "secret-of-a")
        .unset("SECRET_UNSET")
        .unset("AZURE_RESOURCE_MANAGER_AUDIENCE");
  }
  void TearDown() override { RunScope::resetForTests(); }

  FakeAzure az;
  testsupport::ScopedEnv env;
  testsupport::RecordingSleeper sleeper;
};

TEST_F(RunScopeFakeTest, CredentialPerSubscriptionFromTheMapWithTheSecretFromTheEnvironment) {
  const std::string vnet =
      "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.Network/virtualNetworks/v1";
  az.putResource(vnet, Json::object());
  // One record serves both subscription ids, so they share tenant and application; the token count
  // of 1 at the end depends on that.
  Json record = {{"dir_id", "tenant-a"}, {"app_id", "app-a"}, {"secret_env", "SECRET_A"}};
  RunScope().setSubscriptionMap({{"sub-1", record}, {"sub-2", record}});

  // An id missing from the map yields null, not an exception.
  EXPECT_EQ(RunScope().generateAzureCredential("sub-9"), nullptr);
  auto cred = RunScope().generateAzureCredential("sub-1");
  ASSERT_NE(cred, nullptr);
  EXPECT_EQ(cred->getSubId(), "sub-1");
  EXPECT_EQ(RunScope().generateAzureCredential("sub-1"), cred) << "made once per subscription";

  platform::azure::NetworkClient client(cred->getCSC(), cred->getSubId());
  Json all = client.virtualNetworksListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], vnet);
  // The first request the fake received is the sign-in, carrying the value of SECRET_A, not the
  // variable's name.
  EXPECT_EQ(az.requests().front().formField("client_secret"), "secret-of-a");

  // The REST calls read the same token from the service-principal credential.
  Json token = cred->getSPC()->token();
  EXPECT_EQ(token["access_token"], az.lastToken());
  EXPECT_EQ(az.requests().back().header("Authorization"),
            "Bearer " + token["access_token"].get<std::string>());

  // Another subscription of the same principal signs in no second time.
  auto other = RunScope().generateAzureCredential("sub-2");
  platform::azure::NetworkClient(other->getCSC(), other->getSubId()).virtualNetworksListAll();
  platform::azure::LockClient(other->getSPC(), other->getSubId())
      .listAtResourceLevel("g", "Microsoft.Network", "", "virtualNetworks", "v1");
  EXPECT_EQ(az.tokensIssued(), 1);

  // A new map makes new credentials.
  RunScope().setSubscriptionMap({{"sub-1", record}});
  // Replacing the map drops credentials already made: sub-1 gets a new object, and sub-2, served a
  // moment ago, is now unknown.
  EXPECT_NE(RunScope().generateAzureCredential("sub-1"), cred);
  EXPECT_EQ(RunScope().generateAzureCredential("sub-2"), nullptr);
}

TEST_F(RunScopeFakeTest, UnsetSecretVariableOrIncompleteRecordIsNamed) {
  // Each record has a single fault: sub-1 is complete but its variable is unset, while sub-2 has a
  // set variable but no app_id. Setting the map accepts both; the errors come when a credential is
  // requested.
  RunScope().setSubscriptionMap(
      {{"sub-1", {{"dir_id", "tenant-a"}, {"app_id", "app-a"}, {"secret_env", "SECRET_UNSET"}}},
       {"sub-2", {{"dir_id", "tenant-a"}, {"secret_env", "SECRET_A"}}}});
  try {
    RunScope().generateAzureCredential("sub-1");
    FAIL() << "no error";
  } catch (const MissingSecretError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The environment variable SECRET_UNSET that holds the secret of application app-a "
              "(subscription sub-1) is not set");
  }
  try {
    RunScope().generateAzureCredential("sub-2");
    FAIL() << "no error";
  } catch (const platform::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'app_id'");
  }
  // Both failures happen before any sign-in reaches the fake.
  EXPECT_EQ(az.tokensIssued(), 0);
}

TEST_F(RunScopeFakeTest, DryRunFlagIsProcessWide) {
  EXPECT_FALSE(RunScope().isDryRun());
  // Set through one temporary and read through another, so the flag cannot live in the instance.
  RunScope().setDryRun();
  EXPECT_TRUE(RunScope().isDryRun());
}

}  // namespace

}  // namespace RunScope_fake_test
