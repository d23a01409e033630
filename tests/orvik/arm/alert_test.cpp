// VNet alerts: the alert section merged into the table, and the two checks on VNets.
#include "orvik/arm/alert.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "tests/support/log_lines.h"

namespace orvik::arm::alert_test {
namespace {

using platform::Json;
using Lines = std::vector<std::string>;

// Checks how Alert merges its settings and when its two VNet checks warn, judged by the captured
// log lines. This helper builds the VNet JSON, with peerings named p0, p1 and so on, and the
// fixture's check() feeds it to both checks. Settings belong to Alert itself and carry over
// between set-ups within a test, so the fixture resets them around each test.
Json vnet(const std::string& name, int peerings) {
  Json list = Json::array();
  for (int i = 0; i < peerings; ++i) list.push_back({{"name", "p" + std::to_string(i)}});
  return {{"name", name}, {"properties", {{"virtualNetworkPeerings", list}}}};
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override { Alert::resetForTests(); }
  void TearDown() override { Alert::resetForTests(); }
  // Clearing first drops lines logged by set-up. The name check runs before the peering check,
  // which fixes the order of the expected warnings.
  Lines check(const Json& v) {
    log.clear();
    Alert::alertVnetNameLength(v);
    Alert::alertVnetPeering(v);
    return log.lines();
  }
  test::LogLines log{"orvik.arm.alert"};
};

TEST_F(AlertTest, DefaultsAndEmptySectionsCheckNothing) {
  EXPECT_TRUE(check(vnet(std::string(300, 'n'), 3)).empty());
  Alert::setupAlerts(Json::parse(R"({"alert": null})"));
  Alert::setupAlerts(Json::parse(R"({"alert": {}})"));
  // Read straight from the log, because check() would clear it: a null or empty section is silent,
  // while the missing key below logs one warning.
  EXPECT_TRUE(log.lines().empty());
  Alert::setupAlerts(Json::parse(R"({"label": "AZURE"})"));
  EXPECT_EQ(log.lines(), Lines{"WARNING   **Alert** 'alert'"});
  EXPECT_TRUE(check(vnet(std::string(300, 'n'), 3)).empty());
}

// The limit is inclusive: with 10, a name of 10 characters passes and one of 11 warns. The
// accented name has 5 ASCII and 5 two-byte characters, so 10 characters in 15 bytes. The
// upper-case key sets the limit all the same.
TEST_F(AlertTest, NameLengthAndPeeringWarnings) {
  Alert::setupAlerts(Json::parse(R"({"alert": {"VNET_NAME_LENGTH": 10, "vnet_peering": true,
                                                "vcpu_limit": 4, "expect_vpc_prefixes": ["x"]}})"));
  EXPECT_TRUE(check(vnet("abcdefghij", 0)).empty());
  EXPECT_EQ(check(vnet("abcdefghijk", 1)),
            (Lines{"WARNING   **Alert** vnet name abcdefghijk has more than 10 chars",
                   "WARNING   **Alert** vnet peering found in abcdefghijk"}));
  // Counted in characters, not bytes.
  EXPECT_TRUE(check(vnet("vnet-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0)).empty());
  // A second set-up keeps what it does not name.
  Alert::setupAlerts(Json::parse(R"({"alert": {"vnet_peering": false}})"));
  EXPECT_EQ(check(vnet("abcdefghijk", 1)),
            Lines{"WARNING   **Alert** vnet name abcdefghijk has more than 10 chars"});
}

TEST_F(AlertTest, PeeringFlagIsEqualityWithTrue) {
  struct Case {
    const char* value;
    bool on;
  };
  // Settings persist between rounds, so 2 after 1.0 also shows that a non-matching value switches
  // the warning off again.
  for (const Case& c : {Case{"1", true}, Case{"1.0", true}, Case{"2", false},
                        Case{"\"true\"", false}, Case{"null", false}, Case{"true", true}}) {
    SCOPED_TRACE(c.value);
    Alert::setupAlerts(Json::parse(std::string(R"({"alert": {"vnet_peering": )") + c.value + "}}"));
    EXPECT_EQ(check(vnet("v", 1)).size(), c.on ? 1u : 0u);
  }
}

TEST_F(AlertTest, MalformedValuesFailAtSetUpOrAtTheCheck) {
  EXPECT_THROW(Alert::setupAlerts(Json::parse(R"({"alert": [1]})")), platform::TypeError);
  EXPECT_THROW(Alert::setupAlerts(Json::array()), platform::TypeError);
  // A string limit passes set-up and throws only once a name is compared with it.
  Alert::setupAlerts(Json::parse(R"({"alert": {"vnet_name_length": "10"}})"));
  EXPECT_THROW(Alert::alertVnetNameLength(vnet("v", 0)), platform::TypeError);
  // A limit of true counts as 1, so the two characters of "vv" exceed it.
  Alert::setupAlerts(Json::parse(R"({"alert": {"vnet_name_length": true}})"));
  EXPECT_EQ(check(vnet("vv", 0)), Lines{"WARNING   **Alert** vnet name vv has more than 1 chars"});
}

}  // namespace
}  // namespace orvik::arm::alert_test
