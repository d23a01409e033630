#include "orvik/arm/res/RunScope.h"

#include <cstdlib>

#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm::res {

RunScope& RunScope::instance() {
  static RunScope scope;
  return scope;
}

void RunScope::setSubscriptionMap(const platform::Json& subscriptionMap) { map_ = subscriptionMap; }

std::shared_ptr<AzureCredential> RunScope::generateAzureCredential(
    const std::string& subscriptionId) {
  if (!map_.is_object() || !map_.contains(subscriptionId)) return nullptr;
  const platform::Json& record = map_.at(subscriptionId);
  const char* secret = std::getenv(platform::str(platform::item(record, "secret_env")).c_str());
  auto credential = std::make_shared<platform::azure::ClientSecretCredential>(
      platform::str(platform::item(record, "dir_id")),
      platform::str(platform::item(record, "app_id")), secret ? secret : "");
  return std::make_shared<AzureCredential>(credential, subscriptionId);
}

void RunScope::resetForTests() {
  dryRun_ = false;
  map_ = platform::Json::object();
}

}  // namespace orvik::arm::res
