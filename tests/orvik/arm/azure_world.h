// Two subscriptions of VNets for the Azure discovery tests, put into a FakeAzure:
//   sub-a / rg-app: "vnet-app" (westeurope, 10.10.0.0/16, DNS 10.10.0.4, tags with hostile
//     characters) with subnets web (service endpoints, route table rt-web named in another
//     case), db (delegated, route table rt-db), korvane-spoke-gw (holds a gateway NIC) and
//     GatewaySubnet (no route table). rt-web: a route to a virtual appliance, a default route to
//     the internet and an RFC 1918 range; rt-db: a default route to an appliance and an IPv6
//     route.
//   sub-a / rg-2: "1legacy.net" (a name starting with a digit) with subnets default and app.1
//     (route table rt-legacy, tagged Name).
//   sub-b / rg-b: "vnet-b" (northeurope) with subnet s1 on rt-b (no routes).
#pragma once

#include <string>

#include "platform/value/json.h"
#include "tests/fakes/fake_azure.h"

namespace orvik::test {

inline std::string armGroup(const std::string& sub, const std::string& rg) {
  return "/subscriptions/" + sub + "/resourceGroups/" + rg;
}
inline std::string armVnet(const std::string& sub, const std::string& rg, const std::string& v) {
  return armGroup(sub, rg) + "/providers/Microsoft.Network/virtualNetworks/" + v;
}
inline std::string armTable(const std::string& sub, const std::string& rg, const std::string& t) {
  return armGroup(sub, rg) + "/providers/Microsoft.Network/routeTables/" + t;
}

inline platform::Json armRoute(const std::string& name, const std::string& prefix,
                               const std::string& type, const std::string& nextHop = "") {
  platform::Json props = {{"addressPrefix", prefix}, {"nextHopType", type}};
  if (!nextHop.empty()) props["nextHopIpAddress"] = nextHop;
  return {{"name", name}, {"properties", props}};
}

inline void putSubnet(FakeAzure& az, const std::string& vnetId, const std::string& name,
                      const std::string& prefix, const std::string& tableId,
                      platform::Json extra = platform::Json::object()) {
  platform::Json props = {{"addressPrefix", prefix},
                          {"delegations", platform::Json::array()},
                          {"serviceEndpoints", platform::Json::array()},
                          {"privateEndpointNetworkPolicies", "Disabled"}};
  if (!tableId.empty()) props["routeTable"] = {{"id", tableId}};
  for (const auto& [k, v] : extra.items()) props[k] = v;
  az.putResource(vnetId + "/subnets/" + name, {{"properties", props}});
}

inline void putTable(FakeAzure& az, const std::string& id, const std::string& location,
                     const platform::Json& routes, const platform::Json& subnetIds,
                     platform::Json tags = platform::Json::object()) {
  platform::Json subnets = platform::Json::array();
  for (const auto& s : subnetIds) subnets.push_back({{"id", s}});
  az.putResource(id, {{"location", location},
                      {"tags", tags},
                      {"properties",
                       {{"disableBgpRoutePropagation", false},
                        {"routes", routes},
                        {"subnets", subnets}}}});
}

inline void buildAzureWorld(FakeAzure& az) {
  using platform::Json;
  const std::string app = armVnet("sub-a", "rg-app", "vnet-app");
  az.putResource(app, {{"location", "westeurope"},
                       {"tags", {{"env", "prod"}, {"owner", "net \"ops\" ${team}"}}},
                       {"properties",
                        {{"addressSpace", {{"addressPrefixes", {"10.10.0.0/16"}}}},
                         {"dhcpOptions", {{"dnsServers", {"10.10.0.4"}}}}}}});
  const std::string rtWeb = armTable("sub-a", "rg-app", "rt-web");
  const std::string rtDb = armTable("sub-a", "rg-app", "rt-db");
  putSubnet(az, app, "web", "10.10.1.0/24", armTable("sub-a", "RG-APP", "RT-WEB"),
            {{"serviceEndpoints",
              {{{"service", "Microsoft.Storage"}}, {{"service", "microsoft.keyvault"}}}},
             {"privateEndpointNetworkPolicies", "Enabled"}});
  putSubnet(az, app, "db", "10.10.2.0/24", rtDb,
            {{"delegations",
              {{{"name", "pg"},
                {"properties",
                 {{"serviceName", "Microsoft.DBforPostgreSQL/flexibleServers"},
                  {"actions", {"Microsoft.Network/virtualNetworks/subnets/join/action"}}}}}}}});
  putSubnet(az, app, "korvane-spoke-gw", "10.10.9.0/28", "",
            {{"ipConfigurations", {{{"id", app + "/nic/ipconfig1"}}}}});
  putSubnet(az, app, "GatewaySubnet", "10.10.255.0/27", "");
  putTable(az, rtWeb, "westeurope",
           {armRoute("to-nva", "10.20.0.0/16", "VirtualAppliance", "10.10.0.4"),
            armRoute("web-out", "0.0.0.0/0", "Internet"),
            armRoute("branch", "192.168.0.0/16", "VirtualAppliance", "10.10.0.4")},
           {app + "/subnets/web"}, {{"team", "web"}});
  putTable(az, rtDb, "westeurope",
           {armRoute("default-nva", "0.0.0.0/0", "VirtualAppliance", "10.10.0.4"),
            armRoute("v6", "2001:db8::/32", "None"),
            armRoute("peer", "10.30.0.0/16", "VirtualAppliance", "10.10.0.5")},
           {app + "/subnets/db"});

  const std::string legacy = armVnet("sub-a", "rg-2", "1legacy.net");
  az.putResource(legacy,
                 {{"location", "westeurope"},
                  {"properties", {{"addressSpace", {{"addressPrefixes", {"172.16.0.0/24"}}}}}}});
  const std::string rtLegacy = armTable("sub-a", "rg-2", "rt-legacy");
  putSubnet(az, legacy, "default", "172.16.0.0/26", "");
  putSubnet(az, legacy, "app.1", "172.16.0.64/26", rtLegacy);
  putTable(az, rtLegacy, "westeurope",
           Json::array({armRoute("onprem", "10.50.0.0/16", "VirtualNetworkGateway")}),
           {legacy + "/subnets/app.1"}, {{"Name", "legacy"}});

  const std::string b = armVnet("sub-b", "rg-b", "vnet-b");
  az.putResource(b, {{"location", "northeurope"},
                     {"properties", {{"addressSpace", {{"addressPrefixes", {"10.60.0.0/16"}}}}}}});
  const std::string rtB = armTable("sub-b", "rg-b", "rt-b");
  putSubnet(az, b, "s1", "10.60.1.0/24", rtB);
  putTable(az, rtB, "northeurope", Json::array(), {b + "/subnets/s1"}, {{"cost center", "a&b"}});
}

}  // namespace orvik::test
