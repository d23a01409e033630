// The Resource Manager and classic clients over the real transport against a peer that dies
// once it has read a change: the change reaches it once, although a read (and the token
// request) left a connection open that libcurl would otherwise reuse and silently retry on.
// And a token answer nested past the readers' bound is a refused sign-in, not a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/azure/arm.h"
#include "platform/azure/classic.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/fakes/hangup_server.h"
#include "tests/support/sys_support.h"

namespace platform::azure::resend_fake_test {
namespace {

using orvik::test::HangUpServer;

// Returning nullopt makes the peer hang up without an answer. The token path is tested before the
// method, because a token request is a POST and would otherwise be dropped as a change, so no
// sign-in would succeed.
std::optional<HangUpServer::Answer> answerReadsDropChanges(const HangUpServer::Seen& s) {
  if (s.target.find("/oauth2/") != std::string::npos)
    return HangUpServer::Answer{200, "application/json",
                                R"({"access_token": "t", "expires_in": 3600})"};
  if (s.method != "GET") return std::nullopt;
  if (s.target.find("/locations") != std::string::npos)
    return HangUpServer::Answer{
        200, "application/xml",
        R"(<Locations xmlns="http://schemas.microsoft.com/windowsazure"></Locations>)"};
  return HangUpServer::Answer{200, "application/json", R"({"name": "vnet"})"};
}

class ResendFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables, and a proxy would stand between the client and
    // the loopback peer. They are unset for the whole process and not put back.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
  }
  ConnectionOptions connection() const {
    ConnectionOptions c;
    c.transport = http::curlTransport();
    return c;
  }
  // gtest builds a new fixture for each test, so the peer's counts start from nothing in each.
  HangUpServer peer{answerReadsDropChanges};
};

TEST_F(ResendFake, ResourceManagerPutAndPostReachAPeerThatHangsUpOnce) {
  ArmOptions o;
  o.endpoint = peer.url();
  o.connection = connection();
  // The peer is both the endpoint and the sign-in authority, so the token request goes to it too.
  auto arm = makeArm("tenant-1", "app-1", "secret", o, peer.url());
  const std::string vnet =
      "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v";
  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // The read has to come before the change: it leaves the open connection on which a silent
    // retry could happen. Without it a count of one would prove little.
    EXPECT_EQ(arm->request("GET", vnet, "2023-05-01")["name"], "vnet");
    EXPECT_THROW(arm->begin(method, vnet, "2023-05-01", Json{{"location", "x"}}),
                 http::TransportError);
    EXPECT_EQ(peer.count(method, vnet), 1);
  }
}

TEST_F(ResendFake, ClassicCreateHostedServiceReachesAPeerThatHangsUpOnce) {
  testsupport::TempDir dir;
  const std::string cert = dir.path() + "/management.pem";
  std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  ServiceManagementOptions o;
  o.endpoint = peer.url();
  o.connection = connection();
  ServiceManagement sms("sub-1", cert, o);
  // Called only for the connection it leaves open, as the GET does in the test above.
  sms.listLocations();
  EXPECT_THROW(sms.createHostedService("svc", "label", "", "West Europe"), http::TransportError);
  EXPECT_EQ(peer.count("POST", "/sub-1/services/hostedservices"), 1);
}

TEST_F(ResendFake, ATokenAnswerNestedTooDeepIsARefusedSignIn) {
  // A valid token follows the nested value, so a reader that merely skipped the nesting would sign
  // in and reach the ADD_FAILURE.
  HangUpServer authority([](const HangUpServer::Seen&) -> std::optional<HangUpServer::Answer> {
    return HangUpServer::Answer{200, "application/json",
                                "{\"x\": " + std::string(60000, '[') + std::string(60000, ']') +
                                    ", \"access_token\": \"t\", \"expires_in\": 3600}"};
  });
  ArmOptions o;
  o.endpoint = peer.url();
  o.connection = connection();
  auto arm = makeArm("tenant-1", "app-1", "secret", o, authority.url());
  try {
    arm->accessToken();
    ADD_FAILURE() << "no error";
  } catch (const AzureError& e) {
    // The object is level 1, so the 512th bracket opens level 513. Six bytes precede the first
    // bracket, which puts that one at offset 6 + 511 = 517.
    EXPECT_EQ(std::string(e.what()),
              "Token request to " + authority.url() +
                  "/tenant-1/oauth2/v2.0/token failed: HTTP 200 (Invalid JSON: nested deeper "
                  "than 512 levels at byte 517)");
  }
}

}  // namespace
}  // namespace platform::azure::resend_fake_test
