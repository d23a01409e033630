// The address-space plans: an AZURE tree turned into the MGMT_VNET_CIDR account list, the
// MGMT_VNET_CIDR list taken as it is, and the errors of malformed trees.
#include "orvik/arm/imp/SpacePlanWorks.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "platform/value/errors.h"

namespace orvik::arm::imp::SpacePlanWorks_test {
namespace {

using platform::Json;

// Checked while compiling: should the contract lose its last pure virtual method, the build stops
// here before a test runs.
static_assert(std::is_abstract_v<inf::SpacePlanContract>);

// Splices accountInfo in as raw JSON text, so a caller passes a complete value with its own
// brackets: azure("[]") parses as an AZURE tree whose account_info is an empty array.
Json azure(const std::string& accountInfo) {
  return Json::parse(R"({"label": "AZURE", "account_info": )" + accountInfo + "}");
}

// v2 stands twice on purpose, to show which value survives, and v1 holds two CIDRs in one string,
// to show that the string is not split.
const char* kEntry = R"({"subscription_id": "s1", "arm_directory_id": "t1",
  "arm_application_id": "a1", "arm_application_secret_env": "SECRET_1",
  "vwan": {"subscription_id": "h", "resource_group": "g", "vhub": "hub"},
  "vnets": [{"vnet_name": "v2", "krvn_cidr": "10.2.0.0/24"},
            {"vnet_name": "v1", "krvn_cidr": "12.1.1.0/24,14.1.1.0/24"},
            {"vnet_name": "v2", "krvn_cidr": "10.3.0.0/24"}]})";

TEST(SpacePlanWorks, AzureTreeBecomesOneRecordPerEntryInOrder) {
  const std::string emptyVnets = R"({"subscription_id": "s1", "arm_directory_id": "t1",
    "arm_application_id": "a1", "arm_application_secret_env": "SECRET_1", "vwan": null,
    "vnets": []})";
  // A null vwan passes here because the key is present; the malformed-tree test shows that leaving
  // the key out is an error.
  const Json list = MigrateVnetCidrMgmt().getAccountList(
      azure("[" + std::string(kEntry) + "," + emptyVnets + "]"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            Json::parse(R"({"arm_subscription_id": "s1", "arm_directory_id": "t1",
              "arm_application_id": "a1", "arm_application_secret_env": "SECRET_1",
              "vwan": {"subscription_id": "h", "resource_group": "g", "vhub": "hub"},
              "vnets": {"v2": "10.3.0.0/24", "v1": "12.1.1.0/24,14.1.1.0/24"}})")
                .dump());
  EXPECT_EQ(list[1]["vnets"], Json::object());
  EXPECT_EQ(MigrateVnetCidrMgmt().getAccountList(azure("[]")), Json::array());
}

TEST(SpacePlanWorks, MgmtListIsTakenAsItIs) {
  const Json tree = Json::parse(R"({"label": "MGMT_VNET_CIDR",
    "vnet_cidr": [{"arm_subscription_id": "s1", "vnets": {"v": "10.0.0.0/24"}}]})");
  EXPECT_EQ(ClusterVnetCidrMgmt().getAccountList(tree), tree["vnet_cidr"]);
  // A tree without vnet_cidr raises KeyError instead of passing for an empty list.
  EXPECT_THROW(ClusterVnetCidrMgmt().getAccountList(Json::object()), platform::KeyError);
}

TEST(SpacePlanWorks, MalformedAzureTreesAreErrors) {
  auto without = [](const std::string& key) {
    Json entry = Json::parse(kEntry);
    entry.erase(key);
    return "[" + entry.dump() + "]";
  };
  EXPECT_THROW(MigrateVnetCidrMgmt().getAccountList(Json::parse(R"({"label": "AZURE"})")),
               platform::KeyError);
  for (const char* key : {"vwan", "vnets"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(MigrateVnetCidrMgmt().getAccountList(azure(without(key))), platform::KeyError);
  }
  Json entry = Json::parse(kEntry);
  // This vnet has a name but no krvn_cidr.
  entry["vnets"] = Json::array({{{"vnet_name", "v"}}});
  EXPECT_THROW(MigrateVnetCidrMgmt().getAccountList(azure("[" + entry.dump() + "]")),
               platform::KeyError);
  // A value of the wrong kind gives TypeError, kept apart from the KeyError of a missing key.
  entry["vnets"] = "v";
  EXPECT_THROW(MigrateVnetCidrMgmt().getAccountList(azure("[" + entry.dump() + "]")),
               platform::TypeError);
}

}  // namespace
}  // namespace orvik::arm::imp::SpacePlanWorks_test
