/*
 * Keeps the run's settings and credentials in one process-wide State that the RunScope methods
 * read and change. generateAzureCredential finds a subscription's record in the map, takes the
 * secret from the environment and wraps a sign-in, shared by subscriptions of the same principal,
 * in an AzureCredential that it remembers. setSubscriptionMap has to come first, because a
 * subscription that is not in the map gets null.
 */
#include "orvik/arm/res/RunScope.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm::res {

using platform::Json;
namespace azure = platform::azure;

namespace {

struct State {
  Json subscriptionMap = Json::object();
  bool dryRun = false;
  std::map<std::string, std::shared_ptr<AzureCredential>> credentials;  // by subscription
  // One sign-in per service principal (directory, application, secret), shared by the
  // subscriptions it serves, so that its tokens are fetched once.
  std::map<std::string, std::shared_ptr<azure::TokenCredential>> signIns;
};

// Built on the first call, so it is ready even if a static initialiser elsewhere uses RunScope.
State& state() {
  static State s;
  return s;
}

}  // namespace

ServicePrincipalCredential::ServicePrincipalCredential(
    std::shared_ptr<azure::TokenCredential> signIn, std::string scope)
    : signIn_(std::move(signIn)), scope_(std::move(scope)) {}

azure::AccessToken ServicePrincipalCredential::getToken(const std::string& scope) {
  return signIn_->getToken(scope);
}

Json ServicePrincipalCredential::token() {
  azure::AccessToken token = signIn_->getToken(scope_);
  Json out = Json::object();
  out["token_type"] = "Bearer";
  out["access_token"] = token.token;
  // The cast drops fractions of a second, so the reported expiry is not later than the real one.
  out["expires_on"] =
      std::chrono::duration_cast<std::chrono::seconds>(token.expiresOn.time_since_epoch()).count();
  return out;
}

// signIn is copied into csc_, not moved, because spc_ is built from it afterwards. Both then fetch
// tokens through the same sign-in object.
AzureCredential::AzureCredential(std::string subscriptionId,
                                 std::shared_ptr<azure::TokenCredential> signIn)
    : subscriptionId_(std::move(subscriptionId)),
      csc_(signIn),
      spc_(std::make_shared<ServicePrincipalCredential>(
          signIn, azure::resourceManagerScope(azure::resourceManagerUrl()))) {}

void RunScope::setSubscriptionMap(const Json& subscriptionMap) {
  state().subscriptionMap = subscriptionMap;
  // generateAzureCredential looks here before it reads the map, so old entries would hide the new
  // records. signIns can stay: their key is the principal and its secret, not the subscription.
  state().credentials.clear();
}

void RunScope::setDryRun() { state().dryRun = true; }

bool RunScope::isDryRun() const { return state().dryRun; }

std::shared_ptr<AzureCredential> RunScope::generateAzureCredential(
    const std::string& subscriptionId) {
  State& s = state();
  if (auto known = s.credentials.find(subscriptionId); known != s.credentials.end()) {
    return known->second;
  }
  if (!s.subscriptionMap.is_object() || !s.subscriptionMap.contains(subscriptionId)) {
    return nullptr;
  }
  const Json& record = s.subscriptionMap.at(subscriptionId);
  const std::string tenant = platform::str(platform::item(record, "dir_id"));
  const std::string client = platform::str(platform::item(record, "app_id"));
  const std::string secretEnv = platform::str(platform::item(record, "secret_env"));
  const char* secret = secretEnv.empty() ? nullptr : std::getenv(secretEnv.c_str());
  // A variable that is set but empty counts as unset.
  if (!secret || !*secret) {
    throw MissingSecretError("The environment variable " + secretEnv +
                             " that holds the secret of application " + client + " (subscription " +
                             subscriptionId + ") is not set");
  }
  // The line feeds keep "ab" + "c" apart from "a" + "bc". With the secret in the key, a changed
  // secret gets its own sign-in.
  const std::string key = tenant + '\n' + client + '\n' + secret;
  auto& signIn = s.signIns[key];
  if (!signIn) signIn = std::make_shared<azure::ClientSecretCredential>(tenant, client, secret);
  auto credential = std::make_shared<AzureCredential>(subscriptionId, signIn);
  s.credentials[subscriptionId] = credential;
  return credential;
}

void RunScope::resetForTests() {
  State& s = state();
  s.subscriptionMap = Json::object();
  s.dryRun = false;
  s.credentials.clear();
  s.signIns.clear();
}

}  // namespace orvik::arm::res
