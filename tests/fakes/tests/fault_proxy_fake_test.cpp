// The fault proxy going out of scope while one of its handlers still serves a request: the
// request is finished, and answered, before the proxy's state goes. Run under the sanitizers, a
// proxy that let its state go first aborts with a heap-use-after-free here.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/fault_proxy.h"
#include "tests/fakes/loopback_server.h"

namespace orvik::test {
namespace {

// True while a socket listens on 127.0.0.1:port (read from the kernel's table, so that asking
// opens no connection to the server under test).
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(FaultProxyScope, ARequestHeldByAHookIsAnsweredBeforeTheProxyGoes) {
  const std::string emulatorAnswer = "<DescribeSubnetsResponse><item>a</item><item>b</item>"
                                     "</DescribeSubnetsResponse>";
  LoopbackServer upstream;
  upstream.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(emulatorAnswer, "text/xml");
  });
  upstream.start();

  std::promise<void> held;
  std::thread client;
  int status = 0;
  std::string body;
  {
    FaultProxy proxy(upstream.url());
    // State that the held request reads and writes once its hook returns: a rule it is checked
    // against and the record of answers.
    proxy.refuse({"Action=RunInstances"}, 403, FaultProxy::ec2Error("Refused", "not here"));
    httplib::Client first(proxy.url());
    ASSERT_EQ(first.Post("/", "Action=DescribeVpcs", "application/x-www-form-urlencoded")->status,
              200);
    ASSERT_EQ(proxy.answered().size(), 1u);

    const int port = portOf(proxy.url());
    proxy.onNth("DescribeSubnets", 1, [&held, port] {
      held.set_value();
      // The proxy stops listening only once its destructor has begun: the request goes on
      // from the middle of it.
      while (listening(port)) std::this_thread::yield();
    });
    client = std::thread([&status, &body, url = proxy.url()] {
      httplib::Client c(url);
      if (auto res = c.Post("/", "Action=DescribeSubnets", "application/x-www-form-urlencoded")) {
        status = res->status;
        body = res->body;
      }
    });
    held.get_future().wait();
  }
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, emulatorAnswer);
}

}  // namespace
}  // namespace orvik::test
