/*
 * Reads Azure Resource Manager JSON and builds the subnet and route-table records that are later
 * rendered as Terraform. Most functions work only on JSON passed in; getAccessToken() and
 * discoverSpokeGw() go to Azure. discoverRouteTables() follows each subnet's table reference into
 * the subscription's listing, sets up a record, and then offers it the routes one by one. The
 * small helpers text() and properties() turn missing or wrongly typed members into empty values,
 * so optional data needs no separate handling, while platform::item() is used where a member is
 * required.
 */
#include "orvik/arm/surveykit.h"

#include <algorithm>
#include <cctype>

#include "orvik/arm/basekit.h"
#include "orvik/hcl.h"
#include "orvik/tfhead.h"
#include "platform/azure/clients.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

using platform::Json;

namespace orvik::arm {

namespace {

platform::log::Logger& surveykitLog() { return platform::log::getLogger("orvik.arm.surveykit"); }

std::string text(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string()
             ? object[key].get<std::string>()
             : std::string();
}

// Returns a reference into the argument or to a shared empty object, so the argument must outlive
// the result.
const Json& properties(const Json& object) {
  static const Json empty = Json::object();
  return object.is_object() && object.contains("properties") && object["properties"].is_object()
             ? object["properties"]
             : empty;
}

}  // namespace

std::string SurveyKit::idPart(const std::string& id, int index) {
  return basekit::Common::idPart(id, index);
}

const std::vector<std::string>& SurveyKit::korvaneSpokeSubnetNames() {
  static const std::vector<std::string> names{"korvane-spoke", "korvane-gw", "korvane-hagw"};
  return names;
}

bool SurveyKit::isRouteTableUsedInVnet(const Json& routeTable, const Json& vnet) {
  // The closing "/subnets/" keeps VNet "app" from matching subnets of "app2", whose ids continue
  // differently after "app".
  const std::string prefix = platform::asciiLower(platform::str(platform::item(vnet, "id"))) + "/subnets/";
  const Json& props = properties(routeTable);
  if (!props.contains("subnets") || !props["subnets"].is_array()) return false;
  for (const auto& subnet : props["subnets"]) {
    // rfind with position 0 tests only the start of the text, which makes this a starts-with
    // check.
    if (platform::asciiLower(text(subnet, "id")).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string SurveyKit::getAccessToken(const std::string& tenantId, const std::string& clientId,
                                      const std::string& clientSecret) {
  platform::azure::ClientSecretCredential credential(tenantId, clientId, clientSecret);
  return credential
      .getToken(platform::azure::resourceManagerScope(platform::azure::resourceManagerUrl()))
      .token;
}

bool SurveyKit::discoverSpokeGw(const res::AzureCredential& cred, const Json& vnet) {
  const std::string id = platform::str(platform::item(vnet, "id"));
  const std::string name = platform::str(platform::item(vnet, "name"));
  platform::azure::NetworkClient client(cred.getCSC(), idPart(id, SUB_I));
  // Only the id and name of the passed VNet are used; subnets it carries are ignored in favour of
  // the fresh listing.
  for (const auto& subnet : client.subnetsList(idPart(id, RG_I), name)) {
    const std::string subnetName = text(subnet, "name");
    // The names match as substrings, so "korvane-spoke-1" counts as well.
    const bool spoke = std::any_of(
        korvaneSpokeSubnetNames().begin(), korvaneSpokeSubnetNames().end(),
        [&](const std::string& part) { return subnetName.find(part) != std::string::npos; });
    const Json& props = properties(subnet);
    // A matching name is not enough: a subnet with no IP configurations has nothing deployed in
    // it, and the search goes on.
    if (spoke && props.contains("ipConfigurations") && props["ipConfigurations"].is_array() &&
        !props["ipConfigurations"].empty()) {
      surveykitLog().info("  spoke gateway found in subnet " + subnetName + " of VNet " + name);
      return true;
    }
  }
  surveykitLog().info("  no spoke gateway found in VNet " + name);
  return false;
}

std::string SurveyKit::providerAlias(const Json& subscriptionRecord,
                                     const std::string& subscriptionId) {
  const bool named = subscriptionRecord.is_object() && subscriptionRecord.contains("alias") &&
                     subscriptionRecord["alias"].is_string();
  // Both the alias and the fallback pass through terraformLabel(), so callers get the same label
  // wherever they refer to this provider.
  return terraformLabel(named ? subscriptionRecord["alias"].get<std::string>()
                              : "sub_" + subscriptionId);
}

Json SurveyKit::list_subnets(const Json& vnet) {
  const Json& props = properties(vnet);
  return props.contains("subnets") && props["subnets"].is_array() ? props["subnets"]
                                                                  : Json::array();
}

Json SurveyKit::findVnets(const Json& vnets, const std::string& name) {
  Json found = Json::array();
  for (const auto& vnet : vnets) {
    // Names are compared exactly, including case, unlike the ids elsewhere here.
    if (text(vnet, "name") == name) found.push_back(vnet);
  }
  return found;
}

Subnets SurveyKit::discoverSubnets(const Json& subnets, const std::string& provider,
                                   const Json& subnetTags) {
  Subnets records;
  for (const auto& subnet : subnets) {
    // The constructor throws on a malformed subnet, which ends the whole call with no partial list
    // returned.
    Subnet record(subnet);
    record.setProvider(provider);
    record.addAdditonalTags(subnetTags);
    records.add(std::move(record));
  }
  return records;
}

std::shared_ptr<RouteTables> SurveyKit::discoverRouteTables(const Json& vnet, const Json& subnets,
                                                            const Json& routeTables,
                                                            const Json& options) {
  const std::string vnetName = platform::str(platform::item(vnet, "name"));
  auto tables = std::make_shared<RouteTables>(vnetName);
  std::vector<std::string> filters;
  if (options.contains("filter_cidrs") && options["filter_cidrs"].is_array()) {
    for (const auto& cidr : options["filter_cidrs"]) filters.push_back(platform::str(cidr));
  }
  const bool copyQuadZero =
      options.contains("copy_quad_zero_route") && platform::truthy(options["copy_quad_zero_route"]);
  const Json tags =
      options.contains("route_table_tags") ? options["route_table_tags"] : Json::array();

  for (const auto& subnet : subnets) {
    const Json& props = properties(subnet);
    const std::string tableId = props.contains("routeTable") ? text(props["routeTable"], "id") : "";
    // Several subnets may share a table; once its record is held, later references skip it. A
    // table that was not found is never held, so its error is logged for each subnet that names
    // it.
    if (tableId.empty() || tables->get(tableId)) continue;
    // A subnet's reference and the listing may spell the same id in different case, so both sides
    // are lowered.
    const auto found = std::find_if(routeTables.begin(), routeTables.end(), [&](const Json& t) {
      return platform::asciiLower(text(t, "id")) == platform::asciiLower(tableId);
    });
    if (found == routeTables.end()) {
      surveykitLog().error("  **Error** route table " + tableId + " of subnet " + text(subnet, "name") +
                     " not found in the subscription");
      continue;
    }
    const Json& table = *found;
    const Json& tableProps = properties(table);
    // The record takes its id from the listing, so the listing's spelling ends up in the output
    // keys, not the subnet's.
    auto record = std::make_shared<RouteTable>(platform::str(platform::item(table, "id")),
                                               table.contains("tags") ? table["tags"] : Json());
    record->setRegion(platform::str(platform::item(table, "location")));
    // This flag and the filters below must be in place before the routes are offered, because
    // add() accepts or refuses each route at once and earlier answers are not revisited.
    record->setCopyQuadZeroRoute(copyQuadZero);
    // An absent property means false here, overriding the record's own default of true.
    record->setDisableBgpPropagation(tableProps.contains("disableBgpRoutePropagation") &&
                                     platform::truthy(tableProps["disableBgpRoutePropagation"]));
    // A filter text that does not parse throws a ValueError, which is not caught here and ends the
    // discovery.
    record->addFilters(filters);
    if (tableProps.contains("routes") && tableProps["routes"].is_array()) {
      for (const auto& route : tableProps["routes"]) {
        auto r = std::make_shared<Route>(route);
        // Built before add() so that the refusal and the warning can both name the route.
        const std::string what = "  route " + platform::str(*r->name) + " " +
                                 platform::str(*r->dest) + " of " + text(table, "name");
        // Only a TypeError is confined to its route, after which the loop continues with the next
        // one. Other exceptions, such as a KeyError for a missing field, leave the function.
        try {
          const res::TableEditReply reply = record->add(r);
          if (reply.getStatus() == res::TableEditReply::REJECT) {
            surveykitLog().info(what + " not copied: " + reply.getMessage());
          }
        } catch (const platform::TypeError& e) {
          // substr(1) drops one of the two leading blanks, so the line reads "**Alert** route ..."
          // with a single blank.
          surveykitLog().warning("  **Alert**" + what.substr(1) +
                                 " not copied: " + tfhead::inMessage(e.what()));
        }
      }
    }
    record->addAdditonalTags(tags);
    // From here on tables->get() finds this id, which is what makes later subnets skip it.
    tables->add(record);
  }
  return tables;
}

}  // namespace orvik::arm
