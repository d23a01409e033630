// The Azure run context: the subscription map and a dry-run flag, one per process, and the
// credential of one subscription made from that map.
#pragma once

#include <memory>
#include <string>

#include "platform/azure/credential.h"
#include "platform/value/json.h"

namespace orvik::arm::res {

// One subscription's service principal: the token source the Resource Manager clients take
// and the subscription id.
class AzureCredential {
 public:
  AzureCredential(std::string subscriptionId,
                  std::shared_ptr<platform::azure::TokenCredential> credential)
      : credential_(std::move(credential)), subscriptionId_(std::move(subscriptionId)) {}
  const std::shared_ptr<platform::azure::TokenCredential>& getCSC() const { return credential_; }
  const std::shared_ptr<platform::azure::TokenCredential>& getSPC() const { return credential_; }
  const std::string& getSubId() const { return subscriptionId_; }

 private:
  std::shared_ptr<platform::azure::TokenCredential> credential_;
  std::string subscriptionId_;
};

// Every RunScope object is a handle on the one state of the process.
class RunScope {
 public:
  RunScope() = default;

  // Subscription id -> record with "dir_id" (tenant), "app_id" (client) and "secret_env" (the
  // environment variable holding the secret).
  void setSubscriptionMap(const platform::Json& subscriptionMap);
  void setDryRun();
  bool isDryRun() const;
  // Null when the map holds no record for the subscription.
  std::shared_ptr<AzureCredential> generateAzureCredential(const std::string& subscriptionId);

  static void resetForTests();
};

}  // namespace orvik::arm::res
