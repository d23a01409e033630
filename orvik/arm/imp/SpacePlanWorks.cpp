/*
 * Turns a parsed configuration into the account list, logging table and subscription map that an
 * address-space run asks for. The cluster variant hands over the list it finds in the document,
 * while the migration variant joins each account entry with the credential record of its
 * subscription and renames the fields. Logging set-up and subscription maps are delegated to
 * Common, and the input is read through const references.
 */
#include "orvik/arm/imp/SpacePlanWorks.h"

#include "orvik/arm/basekit.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::imp {

namespace {

using basekit::Common;
using platform::Json;

// Checked before looping, because a range-for over a Json object would silently walk its values.
// The result refers into the caller's document.
const Json& listAt(const Json& object, const std::string& key) {
  const Json& value = platform::item(object, key);
  if (!value.is_array()) throw platform::TypeError("'" + key + "' is not a list");
  return value;
}

}  // namespace

Json ClusterVnetCidrMgmt::getAccountList(const Json& accounts_data) {
  return platform::item(accounts_data, "vnet_cidr");
}

Json& ClusterVnetCidrMgmt::intLogLocation(const Json& accounts_data) {
  return Common::intLogLocationMgmtVnetCidr(accounts_data);
}

Json ClusterVnetCidrMgmt::getVnetCidrSubscriptionInfo(const Json& accounts_data) {
  return Common::getVnetCidrSubscriptionInfo(accounts_data);
}

Json MigrateVnetCidrMgmt::getAccountList(const Json& accounts_data) {
  const Json subscriptionMap = Common::getAzureSubscriptionInfo(accounts_data);
  Json accounts = Json::array();
  for (const auto& entry : listAt(accounts_data, "account_info")) {
    const Json& subscriptionId = platform::item(entry, "subscription_id");
    // The lookup key is text, while the record keeps the id as the file gave it.
    const Json cred = Common::getSubscription(subscriptionMap, platform::str(subscriptionId));
    Json record = Json::object();
    record["arm_subscription_id"] = subscriptionId;
    record["arm_directory_id"] = platform::item(cred, "dir_id");
    record["arm_application_id"] = platform::item(cred, "app_id");
    record["arm_application_secret_env"] = platform::item(cred, "secret_env");
    record["vwan"] = platform::item(entry, "vwan");
    // The list becomes a map: {vnet_name: "hub", krvn_cidr: "r1"} turns into "hub": "r1", and a
    // repeated name keeps its last ranges.
    Json vnets = Json::object();
    for (const auto& v : listAt(entry, "vnets"))
      vnets[platform::str(platform::item(v, "vnet_name"))] = platform::item(v, "krvn_cidr");
    record["vnets"] = std::move(vnets);
    accounts.push_back(std::move(record));
  }
  return accounts;
}

Json& MigrateVnetCidrMgmt::intLogLocation(const Json& accounts_data) {
  return Common::initLogLocation(accounts_data);
}

Json MigrateVnetCidrMgmt::getVnetCidrSubscriptionInfo(const Json& accounts_data) {
  return Common::getAzureSubscriptionInfo(accounts_data);
}

}  // namespace orvik::arm::imp
