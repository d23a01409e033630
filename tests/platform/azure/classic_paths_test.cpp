// What the classic client puts on the wire, through a recording transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/azure/classic.h"
#include "tests/support/sys_support.h"

namespace classic_paths_test {

namespace {

using namespace platform::azure;

// Checks the URLs and HTTP version the client asks for without opening a connection. Recorder
// stands in for the transport, stores each request's URL and HTTP/1.1 flag in matching order, and
// answers with the same 202, so one test can make several calls and compare the full lists
// afterwards.
class Recorder : public platform::http::Transport {
 public:
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options& options) override {
    urls.push_back(request.url);
    http11.push_back(options.http11Only);
    platform::http::Response r;
    r.status = 202;
    r.reason = "Accepted";
    r.headers = {{"x-ms-request-id", "r-1"}};
    return r;
  }
  std::vector<std::string> urls;
  std::vector<bool> http11;
};

TEST(ClassicPaths, NamesArePercentEncodedAndHttp11IsSpoken) {
  testsupport::TempDir dir;
  // Shared ownership lets the test read the recordings while the client's options also hold the
  // transport.
  auto recorder = std::make_shared<Recorder>();
  ServiceManagementOptions o;
  o.endpoint = "https://sm.example";
  o.connection.transport = recorder;
  ServiceManagement sms("sub/1", dir.write("m.pem", "-----BEGIN CERTIFICATE-----\n"), o);
  // Slashes inside a name become %2F while dots and hyphens stay, so ip-a/../b remains one path
  // segment and cannot climb to another resource.
  sms.deleteReservedIpAddress("ip-a/../b---10-0-0-4");
  sms.getRole("svc 1", "dep?x", "role#1");
  sms.deleteHostedService("../other");
  EXPECT_EQ(
      recorder->urls,
      (std::vector<std::string>{
          "https://sm.example/sub%2F1/services/networking/reservedips/ip-a%2F..%2Fb---10-0-0-4",
          "https://sm.example/sub%2F1/services/hostedservices/svc%201/deployments/dep%3Fx/"
          "roles/role%231",
          "https://sm.example/sub%2F1/services/hostedservices/..%2Fother"}));
  EXPECT_EQ(recorder->http11, std::vector<bool>(3, true));
}

}  // namespace

}  // namespace classic_paths_test
