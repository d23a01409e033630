// A fake network controller for tests: HTTPS on 127.0.0.1 with a certificate made for the run,
// the REST actions of the controller client answered from a small in-memory state, scripted
// failures per action, and a record of every request in arrival order.
//
//   FakeController ctrl;                       // listening once constructed
//   ctrl.addUser("admin", "pw");
//   ctrl.addSpokeGateway("spoke-1", "vpc-1", {"10.0.0.0/16"});
//   ctrl.failNext("list_accounts", FakeController::status(500), 2);
//   ... point the client at ctrl.address(), trust ctrl.caFile() ...
//   ctrl.requests()[0].params                  // [("action", "login"), ...] in order
//
// Replies follow the controller's envelope: {"return": true, "results": ...} or
// {"return": false, "reason": "..."}. A request whose action needs a session and carries no
// valid CID is refused. The state is guarded by one mutex; the accessors return copies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/json.h"

namespace orvik::test {

class FakeController {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;  // "GET" / "POST"
    std::string path;    // "/v1/api" or "/v2/api"
    std::string query;   // raw query string, "" when none
    std::string body;    // raw body
    Fields params;       // query (GET) or form (POST) fields, decoded, in order
    Fields headers;      // as received
    bool hasParam(const std::string& name) const;
    std::string param(const std::string& name) const;   // "" when absent
    std::string header(const std::string& name) const;  // case-insensitive, "" when absent
    std::string action() const { return param("action"); }
  };

  // One scripted answer. status 200 with `body` sent as is; `hang` holds the request open
  // until the controller stops or `release()` is called, then drops the connection.
  struct Canned {
    int status = 200;
    std::string body;
    bool hang = false;
    double delaySeconds = 0;  // with status 0: the usual answer from the state, this late
    bool lose = false;        // with status 0: the change made, the connection then dropped
  };
  static Canned status(int code);                   // that status, small JSON body
  static Canned refuse(const std::string& reason);  // {"return": false, "reason"}
  static Canned reply(const platform::Json& body);  // 200 with that JSON
  static Canned notJson();                          // 200 with an HTML page
  static Canned hang();
  // The usual answer, after that long or at release(), whichever comes first.
  static Canned slow(double seconds);
  // The action carried out, then the connection dropped after the status line: the client
  // never gets the answer.
  static Canned lost();

  FakeController();
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // "127.0.0.1:<port>": what the tools take as the controller address.
  std::string address() const;
  std::string v1() const { return "https://" + address() + "/v1/api"; }
  std::string v2() const { return "https://" + address() + "/v2/api"; }
  // PEM of the CA that signed the controller's certificate (not in the system store).
  std::string caFile() const;

  // ---- scripted answers: checked before the state; `times` < 0 means every time ----
  // `action` "*" stands for every action that has no script of its own (a controller cut off).
  void failNext(const std::string& action, Canned answer, int times = 1);
  void failAlways(const std::string& action, Canned answer) { failNext(action, answer, -1); }
  void clearFailures();
  // The next request of `action` answered from the state runs `hook` once the state has
  // changed and before the answer goes out (a test kills the client there: applied, answer
  // never delivered).
  void onceApplied(const std::string& action, std::function<void()> hook);
  void release();  // lets every hanging or slow request go

  // ---- state ----
  void addUser(const std::string& username, const std::string& password);
  // With a token, get_api_token answers it and the v2 login demands it as X-Access-Key.
  void setApiToken(std::optional<std::string> token);
  std::string issuedCid() const;  // the session id of the latest successful login
  // Session checks on: actions need the CID of a login. Off: any CID is accepted.
  void requireSession(bool on);

  void addAccount(const platform::Json& account);  // entry of results.account_list
  // A spoke gateway (with `include_cidr_list`); an HA gateway appears as "<name>-hagw".
  void addSpokeGateway(const std::string& name, const std::string& vpcId,
                       const std::vector<std::string>& advertised = {});
  void removeGateway(const std::string& name);  // as if deleted on the controller
  void setSnat(const std::string& name, bool on);  // its "snat", as get_gateway_info answers it
  void addTransitGateway(const std::string& name, const std::string& vpcId,
                         const std::string& accountName = "acc");
  void addTgwAttachment(const std::string& vpcId, const std::string& tgwName);
  // Routes that the gateway has received (route check: get_transit_or_spoke_gateway_details).
  void addReceivedRoute(const std::string& gateway, const std::string& cidr);

  platform::Json gateways() const;                        // every gateway object, in creation order
  platform::Json gateway(const std::string& name) const;  // null when unknown
  platform::Json attachments() const;                     // [{"name": vpc id, "tgw_name": ...}]
  platform::Json securityDomains() const;                 // {"<tgw>": ["domain", ...]}

  // ---- the record ----
  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& action) const;
  std::vector<std::string> actions() const;  // the action of each request, in order
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::test
