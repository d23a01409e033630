#include "platform/net/ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/value/errors.h"

namespace platform::net::ip_test {
namespace {

// Expected texts and messages are what the dynamic platform's address module gives.
TEST(IpNetworkParse, CanonicalFormsAndErrors) {
  const struct {
    const char* text;
    const char* strict;     // str() or the ValueError text
    const char* nonStrict;  // str() or the ValueError text
  } cases[] = {
      {"10.0.0.0/16", "10.0.0.0/16", "10.0.0.0/16"},
      {"10.0.0.1", "10.0.0.1/32", "10.0.0.1/32"},
      {"10.0.0.1/24", "10.0.0.1/24 has host bits set", "10.0.0.0/24"},
      {"10.0.0.0/255.255.0.0", "10.0.0.0/16", "10.0.0.0/16"},
      {"10.0.0.0/0.0.255.255", "10.0.0.0/16", "10.0.0.0/16"},
      {"10.0.0.0/024", "10.0.0.0/24", "10.0.0.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/33", "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"10.0.0.0/255.0.255.0",
       "'10.0.0.0/255.0.255.0' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"10.0.0.0/", "'10.0.0.0/' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"10.0.0.0/+8", "'10.0.0.0/+8' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"10.0.0.0/8/8", "'10.0.0.0/8/8' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"01.2.3.4", "'01.2.3.4' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"1.2.3", "'1.2.3' does not appear to be an IPv4 or IPv6 network", nullptr},
      {" 1.2.3.4", "' 1.2.3.4' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"", "'' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"foo", "'foo' does not appear to be an IPv4 or IPv6 network", nullptr},
      // IPv6: lower case, the longest zero run (leftmost on ties, two groups or more) as "::"
      {"2001:DB8:0:0:0:0:0:0/32", "2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1/128", "2001:db8:0:1::1/128"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1/128", "1:0:0:1::1/128"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4/128", "1::2:0:0:3:4/128"},
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8/128", "1:2:3:4:5:6:0:8/128"},
      {"0:0:1::", "0:0:1::/128", "0:0:1::/128"},
      {"0001:0db8::", "1:db8::/128", "1:db8::/128"},
      {"::", "::/128", "::/128"},
      {"::/0", "::/0", "::/0"},
      {"::ffff:1.2.3.4", "::ffff:102:304/128", "::ffff:102:304/128"},
      {"1:2:3:4:5:6:7:8/64", "1:2:3:4:5:6:7:8/64 has host bits set", "1:2:3:4::/64"},
      {"::/129", "'::/129' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"::1/ffff::", "'::1/ffff::' does not appear to be an IPv4 or IPv6 network", nullptr},
      {"1:2:3:4:5:6:7:8:9", "'1:2:3:4:5:6:7:8:9' does not appear to be an IPv4 or IPv6 network",
       nullptr},
      {"12345::", "'12345::' does not appear to be an IPv4 or IPv6 network", nullptr},
  };
  const auto attempt = [](const char* text, bool strict) {
    try {
      return IpNetwork::parse(text, strict).str();
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attempt(c.text, true), c.strict) << c.text;
    EXPECT_EQ(attempt(c.text, false), c.nonStrict ? c.nonStrict : c.strict) << c.text;
  }
}

TEST(IpNetworkParse, EmbeddedNulIsRejected) {
  EXPECT_THROW(IpNetwork::parse(std::string_view("10.0.0.0\0/8", 11)), ValueError);
  EXPECT_THROW(IpAddress::parse(std::string_view("10.0.0.1\0x", 10)), ValueError);
}

TEST(IpAddress, ParseOrderAndText) {
  EXPECT_EQ(IpAddress::parse("FE80::1").str(), "fe80::1");
  EXPECT_EQ(IpAddress::parse("255.255.255.255").toInt(), 0xFFFFFFFFu);
  EXPECT_EQ(IpAddress::fromInt(6, 1).str(), "::1");
  EXPECT_THROW(IpAddress::fromInt(4, uint128(1) << 32), ValueError);
  try {
    IpAddress::parse("10.0.0.0/8");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'10.0.0.0/8' does not appear to be an IPv4 or IPv6 address");
  }
  // Ordered by value, IPv4 before IPv6.
  std::vector<IpAddress> v = {IpAddress::parse("::1"), IpAddress::parse("10.0.0.2"),
                              IpAddress::parse("9.255.255.255"), IpAddress::parse("10.0.0.10")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> texts;
  for (const auto& a : v) texts.push_back(a.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"9.255.255.255", "10.0.0.2", "10.0.0.10", "::1"}));
}

TEST(IpNetwork, AddressesAndSizes) {
  const IpNetwork n = IpNetwork::parse("172.16.0.0/12");
  EXPECT_EQ(n.version(), 4);
  EXPECT_EQ(n.prefixLength(), 12);
  EXPECT_EQ(n.networkAddress().str(), "172.16.0.0");
  EXPECT_EQ(n.broadcastAddress().str(), "172.31.255.255");
  EXPECT_EQ(n.netmask().str(), "255.240.0.0");
  EXPECT_EQ(n.hostmask().str(), "0.15.255.255");
  EXPECT_EQ(toString(n.numAddresses()), "1048576");
  EXPECT_TRUE(n.contains(IpAddress::parse("172.20.1.1")));
  EXPECT_FALSE(n.contains(IpAddress::parse("172.32.0.0")));
  EXPECT_FALSE(n.contains(IpAddress::parse("::ac10:1")));

  const IpNetwork v6 = IpNetwork::parse("2001:db8::/32");
  EXPECT_EQ(v6.broadcastAddress().str(), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(toString(v6.numAddresses()), "79228162514264337593543950336");
  EXPECT_EQ(toString(IpNetwork::parse("::/1").numAddresses()),
            "170141183460469231731687303715884105728");
}

TEST(IpNetwork, ContainmentAndOverlap) {
  const struct {
    const char* a;
    const char* b;
    bool subnet, supernet, overlaps;
  } cases[] = {
      {"10.1.2.0/24", "10.1.0.0/16", true, false, true},
      {"10.1.0.0/16", "10.1.2.0/24", false, true, true},
      {"10.1.0.0/16", "10.1.0.0/16", true, true, true},
      {"10.1.0.0/16", "10.2.0.0/16", false, false, false},
      {"10.0.0.0/8", "0.0.0.0/0", true, false, true},
      {"10.0.0.255/32", "10.0.0.0/24", true, false, true},
      {"2001:db8:1::/48", "2001:db8::/32", true, false, true},
      {"2001:db8::/32", "2001:db9::/32", false, false, false},
  };
  for (const auto& c : cases) {
    const IpNetwork a = IpNetwork::parse(c.a), b = IpNetwork::parse(c.b);
    EXPECT_EQ(a.subnetOf(b), c.subnet) << c.a << " " << c.b;
    EXPECT_EQ(a.supernetOf(b), c.supernet) << c.a << " " << c.b;
    EXPECT_EQ(a.overlaps(b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(b.overlaps(a), c.overlaps) << c.a << " " << c.b;
  }
  const IpNetwork v4 = IpNetwork::parse("10.0.0.0/8"), v6 = IpNetwork::parse("::/0");
  EXPECT_FALSE(v4.overlaps(v6));
  try {
    v4.subnetOf(v6);
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "10.0.0.0/8 and ::/0 are not of the same version");
  }
  EXPECT_THROW(v6.supernetOf(v4), TypeError);
}

TEST(IpNetwork, SubnetsAreLazyAndOrdered) {
  const auto texts = [](const SubnetRange& r) {
    std::vector<std::string> out;
    for (const IpNetwork& n : r) out.push_back(n.str());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(IpNetwork::parse("10.0.0.0/24").subnets()), (V{"10.0.0.0/25", "10.0.0.128/25"}));
  EXPECT_EQ(texts(IpNetwork::parse("10.0.0.0/24").subnets(26)),
            (V{"10.0.0.0/26", "10.0.0.64/26", "10.0.0.128/26", "10.0.0.192/26"}));
  EXPECT_EQ(texts(IpNetwork::parse("10.0.0.0/24").subnets(24)), (V{"10.0.0.0/24"}));
  EXPECT_EQ(texts(IpNetwork::parse("10.0.0.7/32").subnets()), (V{"10.0.0.7/32"}));
  EXPECT_EQ(texts(IpNetwork::parse("2001:db8::/32").subnets()),
            (V{"2001:db8::/33", "2001:db8:8000::/33"}));
  EXPECT_EQ(texts(IpNetwork::parse("0.0.0.0/0").subnets(1)), (V{"0.0.0.0/1", "128.0.0.0/1"}));

  // A huge split is cheap to start and refuses to be collected whole.
  const SubnetRange big = IpNetwork::parse("10.0.0.0/8").subnets(32);
  EXPECT_EQ(toString(big.size()), "16777216");
  auto it = big.begin();
  ++it;
  EXPECT_EQ((*it).str(), "10.0.0.1/32");
  EXPECT_THROW(big.toVector(), ValueError);
  EXPECT_EQ(IpNetwork::parse("10.0.0.0/8").subnets(10).toVector().back().str(), "10.192.0.0/10");
  const SubnetRange all = IpNetwork::parse("::/0").subnets(128);
  EXPECT_EQ(all.size(), ~uint128(0));
  EXPECT_EQ((*all.begin()).str(), "::/128");

  try {
    IpNetwork::parse("10.0.0.0/24").subnets(23);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "new prefix must be longer");
  }
  try {
    IpNetwork::parse("10.0.0.0/24").subnets(33);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "prefix length diff 33 is invalid for netblock 10.0.0.0/24");
  }
}

TEST(IpNetwork, Supernets) {
  EXPECT_EQ(IpNetwork::parse("10.1.2.0/24").supernet().str(), "10.1.2.0/23");
  EXPECT_EQ(IpNetwork::parse("10.1.3.0/24").supernet().str(), "10.1.2.0/23");
  EXPECT_EQ(IpNetwork::parse("10.1.3.0/24").supernet(8).str(), "10.0.0.0/8");
  EXPECT_EQ(IpNetwork::parse("0.0.0.0/0").supernet().str(), "0.0.0.0/0");
  EXPECT_EQ(IpNetwork::parse("2001:db8:8000::/33").supernet(16).str(), "2001::/16");
  EXPECT_THROW(IpNetwork::parse("10.1.3.0/24").supernet(25), ValueError);
  EXPECT_THROW(IpNetwork::parse("10.1.3.0/24").supernet(-1), ValueError);
}

TEST(IpNetwork, PrivateRanges) {
  const struct {
    const char* text;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.0/8", true},      {"172.16.0.0/12", true},  {"172.32.0.0/16", false},
      {"192.168.1.0/24", true},  {"8.8.8.0/24", false},    {"100.64.0.0/10", false},
      {"127.0.0.1", true},       {"169.254.0.0/16", true}, {"10.0.0.0/7", false},
      {"fd00::/8", true},        {"fe80::/64", true},      {"2600::/16", false},
      {"::ffff:10.0.0.1", true}, {"2001:db8::/32", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpNetwork::parse(c.text).isPrivate(), c.isPrivate) << c.text;
  }
  EXPECT_TRUE(IpAddress::parse("::ffff:192.168.0.1").isPrivate());
  EXPECT_FALSE(IpAddress::parse("::ffff:8.8.8.8").isPrivate());
}

TEST(IpNetwork, OrderingAndEquality) {
  std::vector<IpNetwork> v;
  for (const char* t : {"10.0.0.0/16", "::/0", "10.0.0.0/8", "9.0.0.0/8", "10.0.0.0/8"}) {
    v.push_back(IpNetwork::parse(t));
  }
  std::sort(v.begin(), v.end());
  std::vector<std::string> texts;
  for (const auto& n : v) texts.push_back(n.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16",
                                             "::/0"}));
  EXPECT_EQ(IpNetwork::parse("10.0.0.1/8", false), IpNetwork::parse("10.0.0.0/8"));
  EXPECT_NE(IpNetwork::parse("10.0.0.0/8"), IpNetwork::parse("10.0.0.0/9"));
}

}  // namespace
}  // namespace platform::net::ip_test
