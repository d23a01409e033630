// The Azure tools' run context: one per process, reached by writing RunScope() anywhere (every
// RunScope object is a handle on the same state). It keeps the subscription map that the
// configuration helpers build (subscription id -> {"dir_id", "app_id", "secret_env"}), hands
// out one AzureCredential per subscription and holds the run's dry-run flag.
//
// A credential signs in as the record's service principal with the secret read from the
// environment variable that `secret_env` names, at the first generateAzureCredential of that
// subscription; the secret is never taken from the configuration. Authority host, Resource
// Manager endpoint and CA file come from the environment (platform/azure/credential.h).
// Subscriptions served by the same principal share one token cache; tokens are cached per scope
// until shortly before they expire.
#pragma once

#include <memory>
#include <string>

#include "platform/azure/credential.h"
#include "platform/value/json.h"

namespace orvik::arm::res {

// The service-principal credential of a subscription: a TokenCredential (management-lock
// clients take it) whose token() shows the current Resource Manager token the way the REST
// calls read it.
class ServicePrincipalCredential : public platform::azure::TokenCredential {
 public:
  ServicePrincipalCredential(std::shared_ptr<platform::azure::TokenCredential> signIn,
                             std::string scope);
  platform::azure::AccessToken getToken(const std::string& scope) override;
  // {"token_type": "Bearer", "access_token": <token>, "expires_on": <epoch seconds>} for the
  // Resource Manager scope, renewed when the cached one is about to expire.
  platform::Json token();
  const std::string& scope() const { return scope_; }

 private:
  std::shared_ptr<platform::azure::TokenCredential> signIn_;
  std::string scope_;
};

class AzureCredential {
 public:
  AzureCredential(std::string subscriptionId,
                  std::shared_ptr<platform::azure::TokenCredential> signIn);
  // What the management clients take (NetworkClient(getCSC(), getSubId()), ResourceGraphClient).
  const std::shared_ptr<platform::azure::TokenCredential>& getCSC() const { return csc_; }
  const std::shared_ptr<ServicePrincipalCredential>& getSPC() const { return spc_; }
  const std::string& getSubId() const { return subscriptionId_; }

 private:
  std::string subscriptionId_;
  std::shared_ptr<platform::azure::TokenCredential> csc_;
  std::shared_ptr<ServicePrincipalCredential> spc_;
};

// The variable that a credential record's secret_env names is not set.
class MissingSecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RunScope {
 public:
  RunScope() = default;

  // Keeps the map (a copy) and forgets the credentials made from an earlier one.
  void setSubscriptionMap(const platform::Json& subscriptionMap);
  void setDryRun();
  bool isDryRun() const;

  // The subscription's credential, the same object on every call while the map stays; null when
  // the map has no entry for it. A record without dir_id, app_id or secret_env is a
  // platform::KeyError naming the key; an unset secret variable a MissingSecretError naming the
  // variable (never a value).
  std::shared_ptr<AzureCredential> generateAzureCredential(const std::string& subscriptionId);

  // Back to the state of a new process: for tests only.
  static void resetForTests();
};

}  // namespace orvik::arm::res
