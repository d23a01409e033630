/*
 * Reads one route entry into plain texts at construction and derives the rendered values from them
 * on demand. The stored target keeps its "glb-" mark; toDict() and toHcl() both go through
 * targetId() and targetType(), so they agree on the id without it.
 */
#include "orvik/route.h"

#include <ostream>

#include "orvik/hcl.h"

namespace orvik {

namespace {
std::string textOf(const platform::Json& entry, const char* key) {
  // Absent and null members both become empty text, which the constructor takes as a sign to try
  // the next kind of destination.
  if (!entry.is_object() || !entry.contains(key)) return "";
  const auto& value = entry.at(key);
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

Route::Route(const platform::Json& route, std::string target_) : target(std::move(target_)) {
  // The first kind with a text wins. When none has one, dest and destKind both stay empty, so an
  // empty destKind alone does not prove an IPv4 destination.
  for (const char* kind : {"", "ipv6", "prefix_list"}) {
    dest = textOf(route, destParam(kind).c_str());
    if (!dest.empty()) {
      destKind = kind;
      break;
    }
  }
  origin = textOf(route, "Origin");
  state = textOf(route, "State");
}

std::string Route::destParam(const std::string& kind) {
  if (kind == "ipv6") return "DestinationIpv6CidrBlock";
  if (kind == "prefix_list") return "DestinationPrefixListId";
  return "DestinationCidrBlock";
}

std::string Route::targetId() const {
  return std::string_view(target).starts_with("glb-") ? target.substr(4) : target;
}

std::string Route::targetType() const {
  // The mark is removed before the prefix tests: "glb-vpce-1" becomes "vpce-1" and gives
  // vpc_endpoint_id.
  const std::string id = targetId();
  if (std::string_view(id).starts_with("tgw-")) return "transit_gateway_id";
  if (std::string_view(id).starts_with("pcx-")) return "vpc_peering_connection_id";
  if (std::string_view(id).starts_with("nat-")) return "nat_gateway_id";
  if (std::string_view(id).starts_with("eni-")) return "network_interface_id";
  if (std::string_view(id).starts_with("vpce-")) return "vpc_endpoint_id";
  return "gateway_id";
}

platform::Json Route::toDict() const {
  platform::Json dict = platform::Json::object();
  dict["destination"] = dest;
  dict["target"] = targetId();
  dict["target_type"] = targetType();
  return dict;
}

void Route::toHcl(std::ostream& outfile, const std::string& key, int ident) const {
  // A negative indent counts as zero, since converted to a string length it would be huge.
  const std::string s(ident > 0 ? ident : 0, ' ');
  writeText(outfile, s + key + " = {\n");
  writeText(outfile, s + "  destination = " + hclString(dest) + "\n");
  writeText(outfile, s + "  target = " + hclString(targetId()) + "\n");
  writeText(outfile, s + "  target_type = " + hclString(targetType()) + "\n");
  writeText(outfile, s + "}\n");
}

}  // namespace orvik
