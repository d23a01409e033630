/*
 * Collects the routes and tags of one AWS route table and decides which routes its replacement
 * carries. Routes enter through add(); filter ranges, option flags and egress mode come through
 * their own methods. isCopied() reads that state at the moment of rendering, so it must be set
 * before toDict() or toHcl() is called. Both renderers share this one decision, while routeDict()
 * bypasses it and lists what is held. Destinations are kept as text and parsed when a question
 * needs a network.
 */
#include "orvik/routetable.h"

#include <array>
#include <ostream>

#include "orvik/hcl.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"
#include "orvik/jsonread.h"

namespace orvik {

namespace {
using platform::Json;
using platform::net::IpNetwork;

const std::array<std::string, 3> kRfc1918 = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

const std::array<IpNetwork, 3>& rfc1918Networks() {
  // The ranges are parsed once, on the first call, and shared by later calls.
  static const std::array<IpNetwork, 3> networks = {
      IpNetwork::parse(kRfc1918[0]), IpNetwork::parse(kRfc1918[1]), IpNetwork::parse(kRfc1918[2])};
  return networks;
}


using platform::item;

// An entry without a State leaves the text empty and counts as active; "blackhole" does not.
bool active(const Route& route) { return route.state.empty() || route.state == "active"; }

// Inside any of the networks of the same IP version.
bool within(const IpNetwork& network, const std::vector<IpNetwork>& ranges) {
  for (const auto& range : ranges) {
    if (range.version() == network.version() && network.subnetOf(range)) return true;
  }
  return false;
}

// Strictly parsed; nothing for a destination that is no network (a prefix list, say).
std::optional<IpNetwork> network(const std::string& dest) {
  try {
    // Prefix-list ids and empty destinations end up here as nothing, so callers can pass over them
    // instead of handling an exception.
    return IpNetwork::parse(dest);
  } catch (const platform::ValueError&) {
    return std::nullopt;
  }
}

// The ranges are gathered in a local list, so one bad text throws before addFilters() or
// addExpectedCidrs() has appended anything.
std::vector<IpNetwork> parseRanges(const Json& cidrs) {
  std::vector<IpNetwork> ranges;
  if (cidrs.is_null()) return ranges;
  for (const auto& cidr : cidrs) {
    if (!cidr.is_string()) throw platform::ValueError(cidr.dump() + " is not a CIDR text");
    ranges.push_back(IpNetwork::parse(cidr.get<std::string>()));
  }
  return ranges;
}

bool flagOf(const Json& yamlObj, const char* key) {
  return yamlObj.is_object() && yamlObj.contains(key) && platform::truthy(yamlObj.at(key));
}
}  // namespace

RouteTable::RouteTable(std::string id_, const Json& ec2Tags) : id(std::move(id_)) {
  bool created = false;
  bool replacement = false;
  if (!ec2Tags.is_null()) {
    for (const auto& tag : ec2Tags) {
      const std::string key = plainText(item(tag, "Key"));
      const Json& value = item(tag, "Value");
      if (key == "Korvane-Created-Resource") created = true;
      if (key == "Org_RT" && std::string_view(plainText(value)).starts_with("org_")) replacement = true;
      // Tags under "aws:" are left out of the rendered set. The value is stored as given and
      // becomes text only when rendered.
      if (!std::string_view(key).starts_with("aws:")) tags[key] = value;
    }
  }
  // Decided after the loop because the two tags may come in either order.
  isSpokeRtb = created && !replacement;
}

void RouteTable::addAdditonalTags(const Json& extra) {
  if (extra.is_null()) return;
  // Assigning by key lets an additional tag override the table's own tag of that name.
  for (const auto& tag : extra) tags[plainText(item(tag, "Key"))] = item(tag, "Value");
}

void RouteTable::addFilters(const Json& cidrs) {
  for (auto& range : parseRanges(cidrs)) filters_.push_back(range);
}

void RouteTable::addExpectedCidrs(const Json& cidrs) {
  for (auto& range : parseRanges(cidrs)) expected_.push_back(range);
}

void RouteTable::setFilterVgwRoutes(const Json& yamlObj) {
  filterVgwRoutes = flagOf(yamlObj, "filter_vgw_routes");
}

void RouteTable::setFilterTgwRoutes(const Json& yamlObj) {
  filterTgwRoutes = flagOf(yamlObj, "filter_tgw_routes");
}

void RouteTable::add(const Route& route) {
  // Counting first makes the first key route_1. The key is fixed here, so rendered keys can have
  // gaps: if route_1 is "local", the copied routes start at route_2.
  ++count;
  routes.emplace_back("route_" + std::to_string(count), route);
  if (route.origin == "CreateRoute") ++staticRouteCount;
}

bool RouteTable::isRfc1918ExactMatch(const std::string& dest) const {
  for (const auto& range : kRfc1918) {
    if (dest == range) return true;
  }
  return false;
}

bool RouteTable::isInExpectedCidrRange(const std::string& dest) const {
  return within(IpNetwork::parse(dest), expected_);
}

bool RouteTable::isQuadZeroNonIgw(const std::string& dest, const std::string& target) const {
  return dest == "0.0.0.0/0" && !std::string_view(target).starts_with("igw-");
}

bool RouteTable::isRfc1918(const IpNetwork& ipn) const {
  for (const auto& range : rfc1918Networks()) {
    // The version test comes first, so an IPv6 network is not compared with these IPv4 ranges.
    if (ipn.version() == 4 && ipn.subnetOf(range)) return true;
  }
  return false;
}

bool RouteTable::isPublic() const {
  for (const auto& [key, route] : routes) {
    if (active(route) && std::string_view(route.target).starts_with("igw-")) return true;
  }
  return false;
}

bool RouteTable::hasRfc1918Route() const {
  for (const auto& [key, route] : routes) {
    // The state is not tested here, so a blackhole route counts, unlike in
    // isAccessInternalNetwork().
    if (route.target == "local") continue;
    const auto dest = network(route.dest);
    if (dest && isRfc1918(*dest)) return true;
  }
  return false;
}

bool RouteTable::isAccessInternalNetwork() const {
  for (const auto& [key, route] : routes) {
    if (route.target == "local" || !active(route)) continue;
    if (std::string_view(route.target).starts_with("tgw-") || std::string_view(route.target).starts_with("vgw-")) return true;
    const auto dest = network(route.dest);
    if (dest && isRfc1918(*dest)) return true;
  }
  return false;
}

bool RouteTable::isCopied(const Route& route) const {
  if (route.target == "local" || !active(route)) return false;
  const auto dest = network(route.dest);
  // Prefix lists fail to parse and IPv6 fails the version test, so the later rules see IPv4 only.
  if (!dest || dest->version() != 4) return false;
  if (isRfc1918ExactMatch(route.dest)) return false;
  if (within(*dest, filters_)) return false;
  // The origin is tested as well as the target, so a propagated route is recognised whatever its
  // target text is.
  if (filterVgwRoutes &&
      (std::string_view(route.target).starts_with("vgw-") || route.origin == "EnableVgwRoutePropagation")) {
    return false;
  }
  if (filterTgwRoutes && std::string_view(route.target).starts_with("tgw-")) return false;
  if (enableEgress &&
      (std::string_view(route.target).starts_with("nat-") || isQuadZeroNonIgw(route.dest, route.target))) {
    return false;
  }
  return true;
}

namespace {
Json textTags(const Json& tags) {
  Json out = Json::object();
  for (const auto& [key, value] : tags.items()) out[key] = plainText(value);
  return out;
}
}  // namespace

Json RouteTable::toDict() const {
  Json copied = Json::object();
  for (const auto& [key, route] : routes) {
    if (isCopied(route)) copied[key] = route.toDict();
  }
  Json dict = Json::object();
  dict["main"] = main;
  dict["ctrl_managed"] = ctrl_managed;
  dict["routes"] = std::move(copied);
  dict["tags"] = textTags(tags);
  return dict;
}

Json RouteTable::routeDict() const {
  Json held = Json::object();
  for (const auto& [key, route] : routes) {
    // The target is written as stored, with a "glb-" mark if it has one, whereas toDict() gives
    // the id without it.
    held[key] = Json{{"destination", route.dest}, {"target", route.target}};
    // IPv4 routes keep the two members older records have; other kinds say what they are.
    if (!route.destKind.empty()) held[key]["kind"] = route.destKind;
  }
  return Json{{"routes", std::move(held)}};
}

void RouteTable::toHcl(std::ostream& outfile, int ident) const {
  const std::string s(ident > 0 ? ident : 0, ' ');
  writeText(outfile, s + hclString("org_" + id) + " = {\n");
  writeText(outfile, s + "  main = " + (main ? "true" : "false") + "\n");
  writeText(outfile, s + "  ctrl_managed = " + (ctrl_managed ? "true" : "false") + "\n");
  writeText(outfile, s + "  routes = {\n");
  for (const auto& [key, route] : routes) {
    // The route gets the plain ident plus 4 because it builds its own indentation; passing the
    // prefix s as well would indent it twice.
    if (isCopied(route)) route.toHcl(outfile, key, ident + 4);
  }
  writeText(outfile, s + "  }\n");
  writeText(outfile, s + "  tags = {\n");
  for (const auto& [key, value] : tags.items()) {
    writeText(outfile, s + "    " + hclString(key) + " = " + hclString(plainText(value)) + "\n");
  }
  writeText(outfile, s + "  }\n");
  writeText(outfile, s + "}\n");
}

}  // namespace orvik
