// The fake Resource Manager speaks the real protocol: the Azure SDK for Python (run with
// /usr/bin/python3) signs in against it, lists, reads, creates (a polled long-running
// operation), deletes, queries Resource Graph page by page, lists and deletes a lock, and reads back what
// the fake holds. The same operations through platform/azure, against a second fake seeded the
// same way, send the same requests: method, path, api-version, paging and body shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/azure/arm.h"
#include "platform/azure/clients.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_azure.h"
#include "tests/support/env_support.h"
#include "tests/support/paths.h"
#include "tests/support/sys_support.h"

namespace sdk_parity_fake_test {

namespace {

using platform::Json;
using namespace platform::azure;
using orvik::test::FakeAzure;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kClient = "app-1";
constexpr const char* kSecret = "s3cr3t-Value~42";
const std::string kSub = "sub-1";
const std::string kNetwork = "/subscriptions/sub-1/resourceGroups/g1/providers/Microsoft.Network";
const std::string kRemote =
    "/subscriptions/sub-2/resourceGroups/g9/providers/Microsoft.Network/virtualNetworks/hub";
const std::string kQuery = "Resources | where type =~ 'microsoft.network/virtualnetworkgateways'";

// The same resources in each fake: five VNets in pages of two, a peering, a route table, a
// lock, and three Resource Graph rows in pages of two.
void seed(FakeAzure& az, FakeAzure::Lro mode) {
  az.addPrincipal(kTenant, kClient, kSecret);
  az.setPageSize(2);
  for (auto [rg, name] :
       {std::pair{"g1", "v1"}, {"g2", "v2"}, {"g1", "v3"}, {"g2", "v4"}, {"g3", "v5"}})
    az.putResource("/subscriptions/sub-1/resourceGroups/" + std::string(rg) +
                       "/providers/Microsoft.Network/virtualNetworks/" + name,
                   {{"location", "westus"},
                    {"properties", {{"addressSpace", {{"addressPrefixes", {"10.0.0.0/16"}}}}}}});
  az.putResource(kNetwork + "/virtualNetworks/v1/virtualNetworkPeerings/p1",
                 {{"properties",
                   {{"remoteVirtualNetwork", {{"id", kRemote}}},
                    {"allowForwardedTraffic", false},
                    {"peeringState", "Connected"}}}});
  az.putResource(kNetwork + "/routeTables/rt1", {{"location", "westus"}});
  az.putResource(kNetwork + "/virtualNetworks/v1/providers/Microsoft.Authorization/locks/lk",
                 {{"properties", {{"level", "CanNotDelete"}}}});
  az.setGraphRows(Json::array({{{"name", "gw-1"}, {"properties_gatewayType", "Vpn"}},
                               {{"name", "gw-2"}, {"properties_gatewayType", "ExpressRoute"}},
                               {{"name", "gw-3"}, {"properties_gatewayType", "Vpn"}}}),
                  2);
  // Long-running operations answer in the mode asked and with no Retry-After.
  az.setLro(mode, 1, "");
}

// One request as compared: method, path, api-version, the rest of the query, body shape.
struct Seen {
  std::string method, path, apiVersion, query, shape;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.method << " " << s.path << " api-version=" << s.apiVersion << " [" << s.query
            << "] " << s.shape;
}

// Keys and kinds of a JSON body, without the values, keys sorted (null for an empty body).
nlohmann::json shapeOf(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = shapeOf(v);
    return out;
  }
  if (value.is_array())
    return value.empty() ? nlohmann::json::array() : nlohmann::json::array({shapeOf(value[0])});
  return value.type_name();
}

// The SDK's query model writes two options with the values the service assumes when they are
// missing; platform/azure leaves them out.
void dropDefaultGraphOptions(Json& body) {
  if (!body.is_object() || !body.contains("options")) return;
  Json& options = body["options"];
  if (options.value("allowPartialScopes", Json()) == false) options.erase("allowPartialScopes");
  if (options.value("authorizationScopeFilter", Json()) == "AtScopeAndBelow")
    options.erase("authorizationScopeFilter");
}

// The Resource Manager reads "a//b" as "a/b".
std::string singleSlashes(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

std::vector<Seen> armTraffic(const FakeAzure& az) {
  std::vector<Seen> out;
  for (const auto& r : az.requests()) {
    if (r.path.find("/oauth2/") != std::string::npos ||
        r.path.find("/.well-known/") != std::string::npos)
      continue;
    Seen s{r.method, singleSlashes(r.path), "", "", "null"};
    // The same place in the query may carry another operation id: compare the parameters.
    std::string rest;
    std::stringstream query(r.query);
    for (std::string param; std::getline(query, param, '&');) {
      if (param.rfind("api-version=", 0) == 0)
        s.apiVersion = param.substr(12);
      else
        rest += (rest.empty() ? "" : "&") + param;
    }
    s.query = rest;
    if (!r.body.empty()) {
      Json body = Json::parse(r.body);
      dropDefaultGraphOptions(body);
      s.shape = shapeOf(body).dump();
    }
    out.push_back(s);
  }
  return out;
}

// The two ways the service follows a long-running operation: each answer must pass the SDK's
// own checks of status and body.
class SdkParityFakeTest : public ::testing::TestWithParam<FakeAzure::Lro> {};

TEST_P(SdkParityFakeTest, TheSdkAndPlatformAzureSendTheSameRequests) {
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import azure.mgmt.network' 2>/dev/null").c_str()) !=
      0)
    GTEST_FAIL() << "python3-azure is not installed (scripts/setup.sh installs it)";

  // ---- the SDK ----
  FakeAzure sdkSide;
  seed(sdkSide, GetParam());
  testsupport::TempDir dir;
  Json settings = {{"url", sdkSide.url()},
                   {"tenant", kTenant},
                   {"client", kClient},
                   {"secret", kSecret},
                   {"subscription", kSub},
                   {"resource_group", "g1"},
                   {"vnet", "v1"},
                   {"peering", "p1"},
                   {"new_peering", "p2"},
                   {"remote_vnet", kRemote},
                   {"route_table", "rt1"},
                   {"lock", "lk"},
                   {"query", kQuery},
                   {"api_versions",
                    {{"network", kNetworkApiVersion},
                     {"locks", kLocksApiVersion},
                     {"graph", kResourceGraphApiVersion}}}};
  const std::string settingsFile = dir.write("settings.json", settings.dump());
  testsupport::ScopedEnv env;
  env.set("REQUESTS_CA_BUNDLE", sdkSide.caFile())
      .set("NO_PROXY", "*")
      .unset("HTTPS_PROXY")
      .unset("https_proxy")
      .unset("AZURE_AUTHORITY_HOST");
  const std::string command = std::string(python) + " " + ORVIK_SOURCE_ROOT +
                              "/tests/fakes/azure_sdk_client.py " + settingsFile + " " +
                              dir.file("results.json") + " > " + dir.file("sdk.log") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testsupport::readFile(dir.file("sdk.log"));
  Json sdk = Json::parse(testsupport::readFile(dir.file("results.json")));

  // What the SDK read back is what the fake holds.
  EXPECT_EQ(sdk["vnets"], (Json{"v1", "v2", "v3", "v4", "v5"}));
  EXPECT_EQ(sdk["peering"],
            (Json{{"name", "p1"}, {"remote", kRemote}, {"allow_forwarded_traffic", false}}));
  EXPECT_EQ(sdk["created"],
            (Json{{"name", "p2"}, {"provisioning_state", "Succeeded"}, {"remote", kRemote}}));
  auto created = sdkSide.resource(kNetwork + "/virtualNetworks/v1/virtualNetworkPeerings/p2");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["properties"]["allowForwardedTraffic"], true);
  EXPECT_FALSE(sdkSide.resource(kNetwork + "/routeTables/rt1"));
  EXPECT_EQ(sdk["graph_rows"].size(), 3u);
  EXPECT_EQ(sdk["graph_rows"][2]["name"], "gw-3");
  EXPECT_EQ(sdk["locks"], (Json{{{"name", "lk"}, {"level", "CanNotDelete"}}}));
  EXPECT_FALSE(sdkSide.resource(kNetwork + "/virtualNetworks/v1/providers/Microsoft.Authorization/locks/lk"));

  // ---- platform/azure ----
  FakeAzure ourSide;
  seed(ourSide, GetParam());
  testsupport::RecordingSleeper sleeper;
  ArmOptions options;
  options.endpoint = ourSide.url();
  options.connection.http.caBundle = ourSide.caFile();
  auto arm = makeArm(kTenant, kClient, kSecret, options, ourSide.url());
  NetworkClient network(arm, kSub);
  std::vector<std::string> names;
  for (const auto& v : network.virtualNetworksListAll()) names.push_back(v["name"]);
  EXPECT_EQ(Json(names), sdk["vnets"]);
  Json peering = network.virtualNetworkPeeringsGet("g1", "v1", "p1");
  EXPECT_EQ(peering["properties"]["remoteVirtualNetwork"]["id"], kRemote);
  Json body = {{"properties",
                {{"remoteVirtualNetwork", {{"id", kRemote}}},
                 {"allowVirtualNetworkAccess", true},
                 {"allowForwardedTraffic", true},
                 {"allowGatewayTransit", false},
                 {"useRemoteGateways", false}}}};
  EXPECT_EQ(network.virtualNetworkPeeringsBeginCreateOrUpdate("g1", "v1", "p2", body)
                .result()["properties"]["provisioningState"],
            "Succeeded");
  network.routeTablesBeginDelete("g1", "rt1").result();
  Json rows = ResourceGraphClient(arm).resources(Json::array({kSub}), kQuery)["data"];
  EXPECT_EQ(rows, sdk["graph_rows"]);
  Json locks = LockClient(arm, kSub).listAtResourceLevel("g1", "Microsoft.Network", "",
                                                         "virtualNetworks", "v1");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["name"], "lk");
  LockClient(arm, kSub).deleteAtResourceLevel("g1", "Microsoft.Network", "", "virtualNetworks",
                                               "v1", "lk");
  // The PUT and the DELETE each: a first poll at once, then the default wait (no Retry-After)
  // before the poll that finds them done.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{5, 5}));

  // ---- the request logs ----
  std::vector<Seen> theirs = armTraffic(sdkSide);
  std::vector<Seen> ours = armTraffic(ourSide);
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    EXPECT_EQ(ours[i], theirs[i]) << "request " << i;
  EXPECT_EQ(ours.size(), theirs.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, SdkParityFakeTest,
                         ::testing::Values(FakeAzure::Lro::AsyncOperation,
                                           FakeAzure::Lro::Location),
                         [](const auto& info) {
                           return info.param == FakeAzure::Lro::Location ? "Location"
                                                                         : "AsyncOperation";
                         });

}  // namespace

}  // namespace sdk_parity_fake_test
