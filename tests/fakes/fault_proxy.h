// A plain-HTTP proxy on 127.0.0.1 in front of the AWS emulator, for fault injection in tool
// runs: every request is passed on unchanged, except that a query-protocol request (EC2, STS)
// whose Action was chosen is answered with a service error instead, on its chosen occurrence.
// A tool reaches it through AWS_ENDPOINT_URL = url().
//
// The emulator has no GetTransitGatewayAttachmentPropagations: the proxy answers it from the
// emulator's route tables and their propagations (each found one reads "enabled").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/loopback_server.h"

namespace orvik::test {

class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream);  // the emulator, "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }

  // Answers the nth request of `action` (1 = the next one) with HTTP 400 and this code, which
  // no client retries.
  void failNth(const std::string& action, int nth, const std::string& code = "InjectedFault");
  void clear();
  // The Action of every query request so far, in order.
  std::vector<std::string> actions() const;

  // Route-table ids of the emulator into which `attachment` propagates.
  static std::vector<std::string> propagatingTables(const std::string& upstream,
                                                    const std::string& attachment);

 private:
  std::string upstream_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> faults_;  // action -> (countdown, code)
  std::vector<std::string> actions_;
};

}  // namespace orvik::test
