/*
 * Collects the routes and tags of one route table and writes them as a dictionary or HCL. add() is
 * the way in for a route: it updates the table's flags, asks isFilterRoute when filtering is on,
 * then numbers and stores the route. Filters and copy_quad_zero_route affect only routes added
 * after they are set. Both output methods need the region and throw without it.
 */
#include "orvik/arm/routetable.h"

#include <ostream>

#include "orvik/arm/basekit.h"
#include "orvik/hcl.h"
#include "orvik/surveykit.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

using orvik::arm::res::TableEditReply;
using platform::Json;
using platform::net::IpNetwork;

namespace orvik::arm {

namespace {

std::string strip(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

const std::string& textOf(const Json& value, const char* what) {
  if (!value.is_string()) {
    throw platform::TypeError(std::string(what) + " must be text, not " +
                              platform::kindName(value));
  }
  return value.get_ref<const std::string&>();
}

}  // namespace

// A given Name tag gets the prefix in front of its value; without one, the name is the last
// segment of the id. For example, "/a/b/rt1" gives the prefix followed by "rt1", and an id without
// a slash is used whole.
RouteTable::RouteTable(std::string rtId, const Json& givenTags, bool filter)
    : id(std::move(rtId)), isFilter(filter) {
  bool named = false;
  if (!givenTags.is_null()) {
    if (!givenTags.is_object()) {
      throw platform::TypeError("route table tags must be a map, not " +
                                platform::kindName(givenTags));
    }
    for (const auto& [key, value] : givenTags.items()) {
      if (key == "Name") {
        tags["Name"] = "korvane-" + platform::str(value);
        named = true;
      } else {
        tags[key] = value;
      }
    }
  }
  if (!named) {
    const size_t slash = id.rfind('/');
    tags["Name"] = "korvane-" + (slash == std::string::npos ? id : id.substr(slash + 1));
  }
  // Parsed once here for the containment test in isRfc1918; isFilterRoute still uses the text
  // forms for its exact comparison.
  for (const auto& cidr : rfcCidrs) rfcCidrNetworks.push_back(IpNetwork::parse(cidr));
}

// Reads the three fields first, so an unset one throws before the table changes. The route is
// shared, not copied: its id is written into the caller's object, and later edits to it show in
// the output.
TableEditReply RouteTable::add(const std::shared_ptr<Route>& route) {
  const Json& dest = Route::field(route->dest, "dest");
  const Json& target = Route::field(route->target, "target");
  const Json& type = Route::field(route->type, "type");
  // Runs ahead of the filter, so a route that is then rejected can still clear publicTable.
  checkQuadZeroNoneRoute(dest, target, type);
  if (isFilter) {
    TableEditReply reply = isFilterRoute(dest, target, type);
    if (reply.getStatus() == TableEditReply::REJECT) return reply;
  }
  // Counted only after acceptance, so rejected routes leave no gaps: accept, reject, accept gives
  // route_1 and route_2.
  ++count;
  const std::string key = "route_" + std::to_string(count);
  route->id = key;
  routes.emplace_back(key, route);
  return TableEditReply(TableEditReply::ACCEPT);
}

void RouteTable::setMain(bool isMain) {
  if (!isMain) {
    main = "False";
    return;
  }
  main = "True";
  // The bare prefix is the name of a table whose id is empty or ends in a slash. Calling
  // setMain(false) later does not undo the rename.
  if (tags.contains("Name") && tags["Name"] == "korvane-") tags["Name"] = "korvane-main";
}

bool RouteTable::_is_subnet_of(const IpNetwork& a, const IpNetwork& b) {
  return orvik::SurveyKit::_is_subnet_of(a, b);
}

bool RouteTable::isRfc1918(const IpNetwork& ipn) const {
  for (const auto& range : rfcCidrNetworks) {
    if (_is_subnet_of(ipn, range)) return true;
  }
  return false;
}

void RouteTable::checkQuadZeroNoneRoute(const Json& dest, const Json& target, const Json&) {
  if (strip(textOf(dest, "dest")) == "0.0.0.0/0" && target.is_null()) publicTable = false;
}

// The tests run in order and the first that matches decides. hasRfc1918 may be set on the way, and
// it stays set even if a later test rejects the route.
TableEditReply RouteTable::isFilterRoute(const Json& dest, const Json& target, const Json& type) {
  const std::string& destText = textOf(dest, "dest");
  IpNetwork network;
  try {
    network = IpNetwork::parse(destText);
  } catch (const platform::ValueError&) {
    // A destination that does not parse as a network, such as a service tag, cannot be compared
    // with ranges, so it is accepted at once.
    return TableEditReply(TableEditReply::ACCEPT);
  }
  for (const auto& rfc : rfcCidrs) {
    if (destText == rfc) {
      hasRfc1918 = true;
      return TableEditReply(TableEditReply::REJECT, "RFC1918 route");
    }
  }
  if (!(target.is_string() && target == "local") && isRfc1918(network)) hasRfc1918 = true;
  for (const auto& filter : ipv4Cidrs) {
    if (_is_subnet_of(network, filter)) {
      return TableEditReply(TableEditReply::REJECT, "Filter CIDR " + filter.str());
    }
  }
  // rfind with position 0 is a prefix test, so a type that merely begins with "VirtualAppliance"
  // matches too.
  if (!copy_quad_zero_route && destText == "0.0.0.0/0" &&
      textOf(type, "type").rfind("VirtualAppliance", 0) == 0) {
    return TableEditReply(TableEditReply::REJECT, "0.0.0.0/0 with nexthop VirtualAppliance");
  }
  return TableEditReply(TableEditReply::ACCEPT);
}

// A CIDR that fails to parse throws, and the ones before it in the list stay added.
void RouteTable::addFilters(const std::vector<std::string>& cidrs) {
  for (const auto& cidr : cidrs) ipv4Cidrs.push_back(IpNetwork::parse(cidr));
}

void RouteTable::addAdditonalTags(const Json& extra) {
  for (const auto& tag : extra) {
    const Json& key = platform::item(tag, "Key");
    const Json& value = platform::item(tag, "Value");
    // Replaces a tag with the same key, so the last duplicate wins. A "Name" given here is stored
    // as it is, without the constructor's prefix.
    tags[platform::str(key)] = value;
  }
}

const std::string& RouteTable::getRegion() const {
  if (!region) throw platform::KeyError("region");
  return *region;
}

Json RouteTable::toDict() const {
  Json d = Json::object();
  d["Main"] = main;
  d["ctrl_managed"] = ctrl_managed;
  d["region"] = getRegion();
  d["disable_bgp_propagation"] = disableBgpPropagation;
  Json r = Json::object();
  for (const auto& [key, route] : routes) r[key] = route->toDict();
  d["routes"] = std::move(r);
  d["tags"] = tags;
  return d;
}

void RouteTable::toHcl(std::ostream& outfile, int ident) const {
  const std::string s(ident > 0 ? ident : 0, ' ');
  auto quoted = [](bool v) { return std::string(v ? "\"True\"" : "\"False\""); };
  writeText(outfile, s + hclString("org_" + id) + " = {\n");
  writeText(outfile, s + "  Main = " + hclString(main) + "\n");
  writeText(outfile, s + "  ctrl_managed = " + quoted(ctrl_managed) + "\n");
  // The region is translated through the REGION map, unlike in toDict, which gives it unchanged. A
  // region missing from the map throws after the lines above have been written.
  writeText(outfile,
            s + "  region = " +
                hclString(platform::str(platform::item(basekit::Common::REGION, getRegion()))) +
                "\n");
  writeText(outfile,
            s + "  disable_bgp_propagation = " + (disableBgpPropagation ? "true" : "false") + "\n");
  writeText(outfile, s + "  routes = {\n");
  // Four blanks deeper, because each route block sits inside "routes", which is itself indented by
  // two. The route prints its own id as the key, so it must have gone through add().
  for (const auto& [key, route] : routes) route->toHcl(outfile, ident + 4);
  writeText(outfile, s + "  }\n");
  writeText(outfile, s + "  tags = {\n");
  for (const auto& [key, value] : tags.items()) {
    writeText(outfile,
              s + "    " + hclString(key) + " = " + hclString(platform::str(value)) + "\n");
  }
  writeText(outfile, s + "  }\n");
  writeText(outfile, s + "}\n");
}

}  // namespace orvik::arm
