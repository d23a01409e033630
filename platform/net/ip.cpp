/*
 * Holds an address as a version plus a 128-bit integer, so IPv4 and IPv6 share one set of mask,
 * shift and compare operations, and the version only selects the width, 32 or 128 bits. Text goes
 * through inet_pton into that integer, and network text also yields a prefix length. The IpNetwork
 * constructor clears or refuses host bits, and the containment and range tests rely on the stored
 * address being the lowest of its network. Splitting a network builds a SubnetRange of first
 * subnet, shift and last index, from which iterators compute a subnet at each dereference.
 * Iterators point back at their range, so it must outlive them.
 */
#include "platform/net/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::net {
namespace {

// Serves both as the IPv6 mask and as the saturated answer for a count of 2^128, which the type
// cannot hold.
constexpr uint128 kAllOnes128 = ~uint128(0);

uint128 allOnes(int version) { return version == 4 ? uint128(0xFFFFFFFFu) : kAllOnes128; }
int maxPrefix(int version) { return version == 4 ? 32 : 128; }

uint128 netmaskBits(int version, int prefix) {
  // For IPv6, prefix 0 would shift a 128-bit value by 128, which is undefined. The mask below
  // drops what an IPv4 shift pushes above bit 31: /24 gives 0xFFFFFFFF00, cut to 0xFFFFFF00.
  if (prefix == 0) return 0;
  return (allOnes(version) << (maxPrefix(version) - prefix)) & allOnes(version);
}

std::string textRepr(std::string_view text) { return repr(Json(std::string(text))); }

[[noreturn]] void badAddress(std::string_view text) {
  throw ValueError(textRepr(text) + " does not appear to be an IPv4 or IPv6 address");
}

[[noreturn]] void badNetwork(std::string_view text) {
  throw ValueError(textRepr(text) + " does not appear to be an IPv4 or IPv6 network");
}

// Parses with the C library; v4 accepts only the dotted quad without leading zeros.
bool parseAddress(int family, std::string_view text, int& version, uint128& value) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string z(text);
  if (family == AF_INET) {
    std::array<unsigned char, 4> b{};
    if (inet_pton(AF_INET, z.c_str(), b.data()) != 1) return false;
    version = 4;
    value = (uint128(b[0]) << 24) | (uint128(b[1]) << 16) | (uint128(b[2]) << 8) | b[3];
    return true;
  }
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, z.c_str(), b.data()) != 1) return false;
  version = 6;
  value = 0;
  for (unsigned char byte : b) value = (value << 8) | byte;
  return true;
}

// The prefix length of a contiguous netmask (ones then zeros), or -1.
int prefixFromMask(int version, uint128 mask) {
  const int max = maxPrefix(version);
  int zeros = 0;
  while (zeros < max && ((mask >> zeros) & 1) == 0) ++zeros;
  const int prefix = max - zeros;
  return mask == netmaskBits(version, prefix) ? prefix : -1;
}

// A prefix-length text: ASCII digits only, at most `max`; -1 otherwise.
int prefixFromDigits(std::string_view text, int max) {
  if (text.empty()) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // Testing inside the loop keeps value at or below max before the next multiplication, so a
    // long run of digits cannot overflow the int.
    if (value > max) return -1;
  }
  return value;
}

std::string formatV6(uint128 value) {
  std::array<unsigned, 8> groups{};
  for (int i = 7; i >= 0; --i) {
    groups[static_cast<size_t>(i)] = static_cast<unsigned>(value & 0xFFFF);
    value >>= 16;
  }
  // The longest run of zero groups, the leftmost of equal runs, if it spans two or more.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of equal runs: 1:0:0:2:0:0:3:4 is written
    // 1::2:0:0:3:4.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  // A lone zero group is written as "0"; with -1 the loop below never meets a run to shorten.
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step of the run. For 2001:db8::1 the run starts at 2
      // with length 5, so i becomes 6 and then 7, the final group.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const unsigned g = groups[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g >> shift) & 0xF;
      // Leading zeros are skipped, but the last digit is written regardless, so a zero group
      // outside the run still gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

// Both tables are built on the first call, whichever version is asked for, and kept for the life
// of the process. Entries go through the strict parse, so one with host bits set would throw
// there.
const std::vector<IpNetwork>& privateNetworks(int version) {
  static const auto build = [](std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> nets;
    for (const char* t : texts) nets.push_back(IpNetwork::parse(t));
    return nets;
  };
  static const std::vector<IpNetwork> v4 =
      build({"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
             "192.0.0.0/29", "192.0.0.170/31", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15",
             "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32"});
  static const std::vector<IpNetwork> v6 =
      build({"::1/128", "::/128", "::ffff:0:0/96", "100::/64", "2001::/23", "2001:2::/48",
             "2001:db8::/32", "2001:10::/28", "fc00::/7", "fe80::/10"});
  return version == 4 ? v4 : v6;
}

}  // namespace

std::string toString(uint128 value) {
  // The loop below produces no digits for zero. For other values it collects them from the lowest
  // up, hence the reversed copy at the end.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// ---- IpAddress ----

IpAddress IpAddress::parse(std::string_view text) {
  int version = 0;
  uint128 value = 0;
  if (!parseAddress(AF_INET, text, version, value) &&
      !parseAddress(AF_INET6, text, version, value)) {
    badAddress(text);
  }
  return IpAddress(version, value);
}

IpAddress IpAddress::fromInt(int version, uint128 value) {
  // This must precede the range check, because allOnes() treats anything but 4 as IPv6.
  if (version != 4 && version != 6)
    throw ValueError(std::to_string(version) + " is not a valid IP version");
  if (value > allOnes(version)) {
    throw ValueError(toString(value) + " does not appear to be an IPv" + std::to_string(version) +
                     " address");
  }
  return IpAddress(version, value);
}

std::string IpAddress::str() const {
  if (version_ == 6) return formatV6(value_);
  const auto v = static_cast<uint32_t>(value_);
  // inet_ntop reads the bytes in network order, whatever the byte order of the host.
  const uint32_t be = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &be, buf, sizeof buf);
  return buf;
}

bool IpAddress::isPrivate() const {
  if (version_ == 6 && (value_ >> 32) == 0xFFFF) {
    return IpAddress(4, value_ & 0xFFFFFFFFu).isPrivate();
  }
  const auto& nets = privateNetworks(version_);
  return std::any_of(nets.begin(), nets.end(),
                     [&](const IpNetwork& n) { return n.contains(*this); });
}

std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
  if (a.version_ != b.version_) return a.version_ <=> b.version_;
  if (a.value_ != b.value_)
    return a.value_ < b.value_ ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// ---- IpNetwork ----

IpNetwork::IpNetwork(const IpAddress& address, int prefixLength, bool strict) {
  // The range check comes first because netmaskBits() would otherwise shift by a negative count,
  // as for /33 on IPv4.
  if (prefixLength < 0 || prefixLength > address.maxPrefixLength()) {
    throw ValueError(textRepr(std::to_string(prefixLength)) + " is not a valid netmask");
  }
  const uint128 mask = netmaskBits(address.version(), prefixLength);
  if ((address.toInt() & ~mask) != 0) {
    if (strict) {
      throw ValueError(address.str() + "/" + std::to_string(prefixLength) + " has host bits set");
    }
  }
  // Establishes the invariant that address_ has no host bits; contains() compares against it
  // directly.
  address_ = IpAddress(address.version(), address.toInt() & mask);
  prefix_ = prefixLength;
}

IpNetwork IpNetwork::parse(std::string_view text, bool strict) {
  const size_t slash = text.find('/');
  const std::string_view addrText = text.substr(0, slash);
  const bool hasMask = slash != std::string_view::npos;
  const std::string_view maskText = hasMask ? text.substr(slash + 1) : std::string_view();
  if (hasMask && maskText.find('/') != std::string_view::npos) badNetwork(text);

  int version = 0;
  uint128 value = 0;
  int prefix = -1;
  if (parseAddress(AF_INET, addrText, version, value)) {
    // Digits are tried before a dotted mask. Without a "/" the prefix is already 32, so the mask
    // branch is skipped.
    prefix = hasMask ? prefixFromDigits(maskText, 32) : 32;
    int maskVersion = 0;
    uint128 mask = 0;
    if (prefix < 0 && parseAddress(AF_INET, maskText, maskVersion, mask)) {
      // A netmask (ones then zeros) or else a hostmask (zeros then ones).
      prefix = prefixFromMask(4, mask);
      if (prefix < 0) prefix = prefixFromMask(4, mask ^ allOnes(4));
    }
  } else if (parseAddress(AF_INET6, addrText, version, value)) {
    prefix = hasMask ? prefixFromDigits(maskText, 128) : 128;
  }
  // Reached with -1 both when neither family accepts the address and when the part after "/" is
  // unusable.
  if (prefix < 0) badNetwork(text);
  return IpNetwork(IpAddress(version, value), prefix, strict);
}

IpAddress IpNetwork::broadcastAddress() const {
  return IpAddress(version(), address_.toInt() | hostmask().toInt());
}

IpAddress IpNetwork::netmask() const {
  return IpAddress(version(), netmaskBits(version(), prefix_));
}

IpAddress IpNetwork::hostmask() const {
  return IpAddress(version(), allOnes(version()) ^ netmaskBits(version(), prefix_));
}

uint128 IpNetwork::numAddresses() const {
  const uint128 host = hostmask().toInt();
  // For ::/0 the sum would wrap to 0.
  return host == kAllOnes128 ? kAllOnes128 : host + 1;
}

bool IpNetwork::contains(const IpAddress& address) const {
  return address.version() == version() &&
         (address.toInt() & netmaskBits(version(), prefix_)) == address_.toInt();
}

bool IpNetwork::subnetOf(const IpNetwork& other) const {
  if (version() != other.version()) {
    throw TypeError(str() + " and " + other.str() + " are not of the same version");
  }
  return other.networkAddress() <= networkAddress() &&
         other.broadcastAddress() >= broadcastAddress();
}

bool IpNetwork::supernetOf(const IpNetwork& other) const { return other.subnetOf(*this); }

bool IpNetwork::overlaps(const IpNetwork& other) const {
  // Two prefix networks are either nested or disjoint, so testing the end addresses suffices.
  // contains() is false across versions, so nothing throws here.
  return other.contains(networkAddress()) || other.contains(broadcastAddress()) ||
         contains(other.networkAddress()) || contains(other.broadcastAddress());
}

SubnetRange IpNetwork::subnets() const { return subnets(prefix_ + 1); }

SubnetRange IpNetwork::subnets(int newPrefix) const {
  const int max = maxPrefixLength();
  // Must stay ahead of the range checks: subnets() without an argument passes prefix_ + 1, which
  // is 33 for an IPv4 /32.
  if (prefix_ == max) return SubnetRange(*this, 0, 0);
  if (newPrefix < prefix_) throw ValueError("new prefix must be longer");
  if (newPrefix > max) {
    throw ValueError("prefix length diff " + std::to_string(newPrefix) +
                     " is invalid for netblock " + str());
  }
  const int diff = newPrefix - prefix_;
  const uint128 lastIndex = diff == 128 ? kAllOnes128 : (uint128(1) << diff) - 1;
  return SubnetRange(IpNetwork(address_, newPrefix, false), max - newPrefix, lastIndex);
}

IpNetwork IpNetwork::supernet() const { return supernet(prefix_ - 1); }

IpNetwork IpNetwork::supernet(int newPrefix) const {
  // Comes first because supernet() passes -1 for a /0 network.
  if (prefix_ == 0) return *this;
  if (newPrefix > prefix_) throw ValueError("new prefix must be shorter");
  if (newPrefix < 0) {
    throw ValueError("current prefixlen is " + std::to_string(prefix_) +
                     ", cannot have a prefixlen_diff of " + std::to_string(prefix_ - newPrefix));
  }
  return IpNetwork(address_, newPrefix, false);
}

bool IpNetwork::isPrivate() const {
  const auto& nets = privateNetworks(version());
  const IpAddress last = broadcastAddress();
  return std::any_of(nets.begin(), nets.end(),
                     [&](const IpNetwork& n) { return n.contains(address_) && n.contains(last); });
}

std::string IpNetwork::str() const { return address_.str() + "/" + std::to_string(prefix_); }

std::strong_ordering operator<=>(const IpNetwork& a, const IpNetwork& b) {
  if (const auto c = a.address_ <=> b.address_; c != 0) return c;
  return a.prefix_ <=> b.prefix_;
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address) {
  return out << address.str();
}

std::ostream& operator<<(std::ostream& out, const IpNetwork& network) {
  return out << network.str();
}

// ---- SubnetRange ----

IpNetwork SubnetRange::iterator::operator*() const {
  const IpAddress first = range_->first_.networkAddress();
  const uint128 offset = range_->shift_ < 128 ? index_ << range_->shift_ : 0;
  return IpNetwork(IpAddress::fromInt(first.version(), first.toInt() + offset),
                   range_->first_.prefixLength());
}

SubnetRange::iterator& SubnetRange::iterator::operator++() {
  // The end is a flag and not an index one past the last, because that index would wrap to 0 after
  // 2^128 subnets.
  if (index_ == range_->lastIndex_) {
    done_ = true;
  } else {
    ++index_;
  }
  return *this;
}

SubnetRange::iterator SubnetRange::iterator::operator++(int) {
  iterator before = *this;
  ++*this;
  return before;
}

SubnetRange::iterator SubnetRange::begin() const {
  iterator it;
  it.range_ = this;
  it.done_ = false;
  return it;
}

uint128 SubnetRange::size() const {
  return lastIndex_ == kAllOnes128 ? kAllOnes128 : lastIndex_ + 1;
}

std::vector<IpNetwork> SubnetRange::toVector(std::size_t limit) const {
  // Comparing the last index with the limit avoids the count, which may not fit. A /8 into /32s
  // has last index 16777215, above the default limit of 1048576, and throws before any allocation
  // for the networks.
  if (lastIndex_ >= limit) {
    throw ValueError("a split into " + toString(size()) + " networks exceeds the limit of " +
                     std::to_string(limit));
  }
  return std::vector<IpNetwork>(begin(), end());
}

}  // namespace platform::net
