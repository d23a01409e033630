// IPv4 and IPv6 addresses and networks, with the parsing, text forms, ordering and arithmetic of
// the dynamic platform's address module (the forms that configuration files and messages use).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// Wide enough for an IPv6 address and for the size of any network but ::/0.
__extension__ typedef unsigned __int128 uint128;

// Decimal text of a 128-bit count or address value.
std::string toString(uint128 value);

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0

  // "10.0.0.1", "2001:DB8::1", "::ffff:1.2.3.4". IPv4 octets are decimal without leading zeros;
  // zone ids (fe80::1%eth0) are not accepted. Anything else throws ValueError
  // "'<text>' does not appear to be an IPv4 or IPv6 address".
  static IpAddress parse(std::string_view text);
  // The address with this number (version 4 or 6); ValueError when it does not fit.
  static IpAddress fromInt(int version, uint128 value);

  int version() const { return version_; }
  int maxPrefixLength() const { return version_ == 4 ? 32 : 128; }
  uint128 toInt() const { return value_; }

  // Canonical text: dotted quad; IPv6 in lower case, leading zeros dropped, the longest run of
  // two or more zero groups (the leftmost of equal runs) written as "::".
  std::string str() const;

  // In one of the special-purpose ranges of the address registries (RFC 1918, loopback,
  // link-local, documentation, ...). An IPv4-mapped IPv6 address answers as its IPv4 address.
  bool isPrivate() const;

  // Same version: by value. IPv4 orders before IPv6 (the platform refuses to compare across
  // versions; a total order lets mixed lists be sorted and used as keys).
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b);

 private:
  IpAddress(int version, uint128 value) : version_(version), value_(value) {}
  int version_ = 4;
  uint128 value_ = 0;
  friend class IpNetwork;
};

class SubnetRange;

class IpNetwork {
 public:
  IpNetwork() = default;  // 0.0.0.0/32

  // An address and a prefix length; strict refuses host bits ("10.0.0.1/24 has host bits set"),
  // non-strict clears them. ValueError also for a prefix length out of range.
  IpNetwork(const IpAddress& address, int prefixLength, bool strict = true);

  // "10.0.0.0/16", "10.0.0.0/255.255.0.0" or hostmask "10.0.0.0/0.0.255.255" (IPv4),
  // "2001:db8::/32"; a text without "/" is a /32 or /128 network. Host bits set throws
  // ValueError "<address>/<prefix> has host bits set" when strict and are cleared otherwise;
  // any other malformed text throws ValueError "'<text>' does not appear to be an IPv4 or IPv6
  // network".
  static IpNetwork parse(std::string_view text, bool strict = true);

  int version() const { return address_.version(); }
  int prefixLength() const { return prefix_; }
  int maxPrefixLength() const { return address_.maxPrefixLength(); }
  IpAddress networkAddress() const { return address_; }
  IpAddress broadcastAddress() const;  // the last address
  IpAddress netmask() const;
  IpAddress hostmask() const;
  // Number of addresses; ::/0 holds 2^128, which saturates to the largest uint128.
  uint128 numAddresses() const;

  bool contains(const IpAddress& address) const;  // false for the other version
  // Whether this network lies inside `other` (equal networks lie inside each other). Networks
  // of different versions throw TypeError "<a> and <b> are not of the same version".
  bool subnetOf(const IpNetwork& other) const;
  bool supernetOf(const IpNetwork& other) const;
  // Whether the two share an address; false across versions.
  bool overlaps(const IpNetwork& other) const;

  // The networks of prefix length newPrefix (default: one longer) that make up this one, in
  // address order, produced lazily. A single-address network yields itself. ValueError "new
  // prefix must be longer" when newPrefix is shorter than the prefix, "prefix length diff <n>
  // is invalid for netblock <net>" when it exceeds the maximum.
  SubnetRange subnets() const;
  SubnetRange subnets(int newPrefix) const;

  // The network of prefix length newPrefix (default: one shorter) that holds this one; /0
  // returns itself. ValueError "new prefix must be shorter" when newPrefix is longer than the
  // prefix, or when it is negative.
  IpNetwork supernet() const;
  IpNetwork supernet(int newPrefix) const;

  // Both the first and the last address lie in one special-purpose range (see IpAddress).
  bool isPrivate() const;

  std::string str() const;  // "<network address>/<prefix length>"

  // By version (IPv4 first), network address, then prefix length.
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
  friend std::strong_ordering operator<=>(const IpNetwork& a, const IpNetwork& b);

 private:
  IpAddress address_;
  int prefix_ = 32;
};

std::ostream& operator<<(std::ostream& out, const IpAddress& address);
std::ostream& operator<<(std::ostream& out, const IpNetwork& network);

// The subnets of a network with one prefix length, walked lazily, so that a /8 split into /32s
// costs nothing until it is iterated. toVector refuses more than `limit` networks.
class SubnetRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = IpNetwork;
    using difference_type = std::ptrdiff_t;
    using pointer = const IpNetwork*;
    using reference = IpNetwork;

    iterator() = default;
    IpNetwork operator*() const;
    iterator& operator++();
    iterator operator++(int);
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.done_ == b.done_ && (a.done_ || a.index_ == b.index_);
    }

   private:
    friend class SubnetRange;
    const SubnetRange* range_ = nullptr;
    uint128 index_ = 0;
    bool done_ = true;
  };

  iterator begin() const;
  iterator end() const { return iterator(); }
  // The number of subnets; 2^128 (::/0 into /128) saturates to the largest uint128.
  uint128 size() const;
  std::vector<IpNetwork> toVector(std::size_t limit = 1u << 20) const;

 private:
  friend class IpNetwork;
  SubnetRange(IpNetwork first, int shift, uint128 lastIndex)
      : first_(first), shift_(shift), lastIndex_(lastIndex) {}
  IpNetwork first_;  // the first subnet
  int shift_ = 0;    // log2 of the distance between two subnets
  uint128 lastIndex_ = 0;
};

}  // namespace platform::net
