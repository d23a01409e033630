#include "orvik/arm/res/RunScope.h"

#include <cstdlib>

#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::arm::res {

namespace {
struct State {
  bool dryRun = false;
  platform::Json map = platform::Json::object();
};
State& state() {
  static State s;
  return s;
}
}  // namespace

void RunScope::setSubscriptionMap(const platform::Json& subscriptionMap) {
  state().map = subscriptionMap;
}
void RunScope::setDryRun() { state().dryRun = true; }
bool RunScope::isDryRun() const { return state().dryRun; }

std::shared_ptr<AzureCredential> RunScope::generateAzureCredential(
    const std::string& subscriptionId) {
  const platform::Json& map = state().map;
  if (!map.is_object() || !map.contains(subscriptionId)) return nullptr;
  const platform::Json& record = map.at(subscriptionId);
  const char* secret = std::getenv(platform::str(platform::item(record, "secret_env")).c_str());
  auto credential = std::make_shared<platform::azure::ClientSecretCredential>(
      platform::str(platform::item(record, "dir_id")),
      platform::str(platform::item(record, "app_id")), secret ? secret : "");
  return std::make_shared<AzureCredential>(subscriptionId, credential);
}

void RunScope::resetForTests() { state() = State(); }

}  // namespace orvik::arm::res
