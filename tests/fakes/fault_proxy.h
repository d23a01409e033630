// A plain-HTTP proxy on 127.0.0.1 in front of the AWS emulator, for fault injection in tool
// runs: every request goes on to the emulator unchanged, except those a rule catches, which get
// the rule's answer instead. A tool reaches it through AWS_ENDPOINT_URL = url(), or one service
// through AWS_ENDPOINT_URL_<SERVICE>, the others still reaching the emulator directly.
//
//   FaultProxy proxy(test::moto().endpoint);
//   proxy.failNth("ReplaceRouteTableAssociation", 1);          // the next one fails once
//   proxy.loseNth("DeleteTransitGatewayRoute", 2);             // applied, its answer lost
//   proxy.refuse({"Action=AssumeRole", "210987654321"}, 403,
//                FaultProxy::queryError("AccessDenied", "not allowed"));
//   proxy.answer("OvertureService.DescribeVirtualInterfaces", R"({"virtualInterfaces": []})");
//
// The emulator has no GetTransitGatewayAttachmentPropagations: the proxy answers it from the
// emulator's route tables and their propagations (each found one reads "enabled").
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/loopback_server.h"

namespace orvik::test {

class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream);  // the emulator, "http://127.0.0.1:<port>"
  // Waits for the requests in progress (a hook's included) before anything they use is gone.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const { return server_.url(); }

  // Answers the nth query-protocol request of `action` (1 = the next one) with HTTP 400 and this
  // EC2 error code, which no client retries.
  void failNth(const std::string& action, int nth, const std::string& code = "InjectedFault");
  // Forwards the nth query-protocol request of `action` (1 = the next one) to the emulator, which
  // applies it, and answers HTTP 500 InternalError instead of its answer; every retry of that
  // request (the same body) gets the same 500 without reaching the emulator.
  void loseNth(const std::string& action, int nth);
  // Runs `hook` when the nth query-protocol request of `action` (1 = the next one) arrives,
  // before it goes on; nothing of the proxy is locked meanwhile, so the hook may kill the tool
  // that sent it (the request then waits for an answer that never comes) or run another tool.
  void onNth(const std::string& action, int nth, std::function<void()> hook);
  // As onNth, at a chosen moment of the request: BeforeApplied runs `hook` and never sends the
  // request on (the emulator never applies it); AfterApplied runs `hook` once the emulator has
  // applied it, before its answer goes back. With a hook that kills the tool, these are a
  // crash just before and just after the change.
  enum class At { BeforeApplied, AfterApplied };
  void onNth(const std::string& action, int nth, At at, std::function<void()> hook);
  // Forgets the failNth, loseNth and onNth rules and the recorded actions.
  void clear();
  // The Action of every query request so far, in order.
  std::vector<std::string> actions() const;
  // Every query request the emulator answered so far, as its Action and the number of items
  // ("<item>" elements) in the answer: "DescribeSubnets 12", in order.
  std::vector<std::string> answered() const;

  // Every request whose body holds each of `parts` (form-encoded, as sent) gets `status` and
  // `body` instead of the emulator's answer; `status` 0: no answer at all, the connection cut
  // once the request is read, as a client meets a peer that answers past its time limit (with
  // no wait in the test).
  void refuse(const std::vector<std::string>& parts, int status, const std::string& body);
  // A JSON-protocol request with this X-Amz-Target gets 200 and `body` (a service the emulator
  // lacks).
  void answer(const std::string& target, const std::string& body);
  // How many requests the refuse/answer rules caught so far.
  int caught() const;

  // Error bodies: the query protocol's (STS, ELBv2) and EC2's own.
  static std::string queryError(const std::string& code, const std::string& message);
  static std::string ec2Error(const std::string& code, const std::string& message);

  // Route-table ids of the emulator into which `attachment` propagates.
  static std::vector<std::string> propagatingTables(const std::string& upstream,
                                                    const std::string& attachment);

 private:
  struct Rule {
    std::vector<std::string> parts;  // body parts (refusals)
    std::string target;              // X-Amz-Target (answers)
    int status = 200;
    std::string body;
    std::string type;
  };

  std::string upstream_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> faults_;  // action -> (countdown, code)
  std::map<std::string, int> losses_;                          // action -> countdown
  std::set<std::string> lostBodies_;                           // requests whose answer is lost
  enum class HookAt { Forwarded, BeforeApplied, AfterApplied };
  struct Hook {
    int countdown;
    HookAt at;
    std::function<void()> run;
  };
  std::map<std::string, Hook> hooks_;  // by action
  std::vector<std::string> actions_;
  std::vector<std::string> answered_;
  std::vector<Rule> rules_;
  int caught_ = 0;
};

}  // namespace orvik::test
