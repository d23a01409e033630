// Gateway naming of the switch-traffic library: the region code and the name deduced from the
// gateway's range, and the ranges it refuses.
#include "orvik/cutoverkit.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace orvik::cutoverkit_test {
namespace {

using platform::Json;

TEST(SwitchTrafficNaming, DeducesTheNameFromRegionAndRange) {
  struct Case {
    const char* region;
    Json cidr;
    const char* name;
  } cases[] = {
      {"us-east-1", "10.1.2.0/24", "aws-use1-0a010200-gw"},
      {"us-west-2", "10.0.5.9/28", "aws-usw2-0a000509-gw"},  // octets below 16 keep their zero
      {"ap-southeast-2", "192.168.255.0/24", "aws-apse2-c0a8ff00-gw"},
      {"ap-south-1", "172.16.0.0", "aws-aps1-ac100000-gw"},  // no prefix: the address alone
      {"us-gov-west-1", "10.0.0.0/8", "aws-usgw1-0a000000-gw"},
      {"eu-central-2", "10.0.0.0/16", "aws-euc2-0a000000-gw"},
      {"eu-west-1", " 10.2.0.0/24 ", "aws-euw1-0a020000-gw"},  // blanks the check forgave
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr(c.region, c.cidr), c.name) << c.region;
  }
}

TEST(SwitchTrafficNaming, RefusesWhatIsNoRegionOrNoIpv4Range) {
  const std::pair<const char*, Json> bad[] = {
      {"us-east-1", nullptr},         {"us-east-1", "10.1.2/24"},
      {"us-east-1", "10.1.2.256/24"}, {"us-east-1", "10.a.2.0/24"},
      {"us-east-1", "2001:db8::/32"}, {"useast1", "10.0.0.0/16"},
      {"us-east-x", "10.0.0.0/16"},   {"", "10.0.0.0/16"},
  };
  for (const auto& [region, cidr] : bad) {
    EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr(region, cidr), platform::ValueError)
        << region << " " << cidr.dump();
  }
}

}  // namespace
}  // namespace orvik::cutoverkit_test
