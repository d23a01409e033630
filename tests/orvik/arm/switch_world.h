// A small Azure estate in the fake Resource Manager for the hub, VNet-manager and switch tests:
// spoke VNet "app" (sub-a/rg1) peered with "far" in another subscription (sub-b/rg2) and
// connected to hub "hub-east" (sub-h/rg-hub); route tables and subnets for the switch. The
// environment points the Azure clients at the fake; the run context knows the three
// subscriptions, all served by one service principal.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvik/arm/res/RunScope.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_azure.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::test {

using platform::Json;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kApp = "app-1";
constexpr const char* kSecret = "s3cr3t-Value~42";
constexpr const char* kSecretEnv = "ORVIK_TEST_ARM_SECRET";

inline std::string rgId(const std::string& sub, const std::string& rg) {
  return "/subscriptions/" + sub + "/resourceGroups/" + rg;
}
inline std::string netId(const std::string& sub, const std::string& rg, const std::string& rest) {
  return rgId(sub, rg) + "/providers/Microsoft.Network/" + rest;
}
inline std::string vnetId(const std::string& sub, const std::string& rg, const std::string& name) {
  return netId(sub, rg, "virtualNetworks/" + name);
}
inline std::string rtId(const std::string& sub, const std::string& rg, const std::string& name) {
  return netId(sub, rg, "routeTables/" + name);
}

struct SwitchWorld {
  FakeAzure az;
  testsupport::ScopedEnv env;
  testsupport::RecordingSleeper sleeper;

  const std::string app = vnetId("sub-a", "rg1", "app");
  const std::string far = vnetId("sub-b", "rg2", "far");
  const std::string hub = netId("sub-h", "rg-hub", "virtualHubs/hub-east");
  // Lock ids as the lock API writes them ("resourcegroups").
  const std::string lock =
      "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Network/"
      "virtualNetworks/app/providers/Microsoft.Authorization/locks/app-lock";

  static Json subscriptionMap() {
    Json record = {{"dir_id", kTenant}, {"app_id", kApp}, {"secret_env", kSecretEnv}};
    return {{"sub-a", record}, {"sub-b", record}, {"sub-h", record}};
  }

  SwitchWorld() {
    az.addPrincipal(kTenant, kApp, kSecret);
    env.set("AZURE_AUTHORITY_HOST", az.url())
        .set("AZURE_RESOURCE_MANAGER_URL", az.url())
        .set("AZURE_CA_BUNDLE", az.caFile())
        .set(kSecretEnv, kSecret);
    arm::res::RunScope::resetForTests();
    arm::res::RunScope().setSubscriptionMap(subscriptionMap());
  }
  ~SwitchWorld() { arm::res::RunScope::resetForTests(); }

  void putVnet(const std::string& id, const std::string& prefix) {
    az.putResource(id, {{"location", "westus"},
                        {"properties", {{"addressSpace", {{"addressPrefixes", {prefix}}}}}}});
  }
  void putPeering(const std::string& from, const std::string& name, const std::string& to,
                  bool useRemoteGateways, bool allowGatewayTransit) {
    az.putResource(from + "/virtualNetworkPeerings/" + name,
                   {{"properties",
                     {{"allowVirtualNetworkAccess", true},
                      {"allowForwardedTraffic", false},
                      {"allowGatewayTransit", allowGatewayTransit},
                      {"useRemoteGateways", useRemoteGateways},
                      {"remoteVirtualNetwork", {{"id", to}}}}}});
  }
  void putHub(const std::string& hubId) { az.putResource(hubId, {{"location", "westus"}}); }
  void putConnection(const std::string& hubId, const std::string& name, const std::string& vnet) {
    az.putResource(
        hubId + "/hubVirtualNetworkConnections/" + name,
        {{"properties",
          {{"remoteVirtualNetwork", {{"id", vnet}}}, {"enableInternetSecurity", true}}}});
  }
  void putRouteTable(const std::string& id, bool disablePropagation, const Json& tags = Json()) {
    Json rt = {{"location", "westus"},
               {"properties", {{"disableBgpRoutePropagation", disablePropagation}}}};
    if (!tags.is_null()) rt["tags"] = tags;
    az.putResource(id, rt);
  }
  void putSubnet(const std::string& vnet, const std::string& name, const std::string& prefix,
                 const std::string& routeTable = "", const Json& delegations = Json::array()) {
    Json props = {{"addressPrefix", prefix}, {"delegations", delegations}};
    if (!routeTable.empty()) props["routeTable"] = {{"id", routeTable}};
    az.putResource(vnet + "/subnets/" + name, {{"properties", props}});
  }

  // app (10.1.0.0/16) <-> far (10.2.0.0/16, other subscription), app connected to hub-east.
  void peeredAndConnected() {
    putVnet(app, "10.1.0.0/16");
    putVnet(far, "10.2.0.0/16");
    putPeering(app, "app-to-far", far, true, false);
    putPeering(far, "far-to-app", app, false, true);
    putHub(hub);
    putConnection(hub, "conn-app", app);
  }

  // The stored state without what the service sets by itself, keys sorted (a resource
  // re-created comes last in the store and writes its members in another order).
  Json state() const {
    Json all = az.snapshot();
    for (auto& [id, r] : all.items()) {
      if (r.contains("properties") && r["properties"].is_object())
        r["properties"].erase("provisioningState");
    }
    return Json::parse(nlohmann::json::parse(all.dump()).dump());
  }

  std::vector<FakeAzure::Request> changes() const {
    std::vector<FakeAzure::Request> out;
    for (const auto& r : az.requests())
      if (r.method != "GET" && r.path.find("/oauth2/") == std::string::npos &&
          r.path.find("Microsoft.ResourceGraph") == std::string::npos)
        out.push_back(r);
    return out;
  }
};

// A fault at one change of a forward run: refused, or made with its answer lost.
struct FaultCase {
  const char* method;
  const char* path;  // a part of the request path
  bool lost;
};

// The forward run meets the fault and ends with 1; the undo run after it ends with 0 and gives
// back the whole state from before.
inline void expectUndoneAfterFault(SwitchWorld& w, const FaultCase& c,
                                   const std::function<ToolResult()>& forward,
                                   const std::function<ToolResult()>& undo) {
  w.az.setLro(FakeAzure::Lro::AsyncOperation, 0, "");
  const Json before = w.state();
  if (c.lost)
    w.az.failOperationOf(c.method, c.path, "InjectedFault", "answer lost");
  else
    w.az.failNext(c.method, c.path, 400, "InjectedFault", "refused");
  ToolResult r = forward();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.lost ? "answer lost" : "refused"), std::string::npos) << r.err;
  r = undo();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.state(), before);
}

}  // namespace orvik::test
