// A fake Azure for tests: one HTTPS server on 127.0.0.1 that is both the identity platform's
// token endpoint and a small in-memory Resource Manager, and a second HTTPS server for the
// classic Service Management interface that demands a client certificate.
//
//   FakeAzure az;                                   // listening once constructed
//   az.addPrincipal("tenant", "app", "secret");
//   az.putResource("/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/"
//                  "virtualNetworks/v", {{"location", "westus"}});
//   az.setLro(FakeAzure::Lro::AsyncOperation, 2);   // PUT/DELETE/POST end after 2 polls
//   az.failNext("GET", "/virtualNetworks/v", 503, "ServerBusy", "busy", 1, "7");
//   ... ArmOptions.endpoint = az.url(), authority host = az.url(), caBundle = az.caFile() ...
//   az.requests()                                   // every request, in arrival order
//
// Resource Manager: PUT stores the body under its path (id, name, type and
// properties.provisioningState filled in), GET answers a resource or, for a collection path, the
// resources directly below it ({"value": [...], "nextLink"} pages of pageSize), and a
// subscription-wide listing (/subscriptions/S/providers/NS/type) gathers that type from every
// resource group. DELETE removes (a route table that a subnet names is refused with 400
// InUseRouteTableCannotBeDeleted, as the service does). Errors come as
// {"error": {"code", "message"}}; a request without a token the fake issued gets 401.
// As the service does: a VNet shows its subnets and peerings, a route table the subnets that
// name it; a peering PUT with syncRemoteAddressSpace=true takes the remote VNet's address space;
// a hub connection brings a peering on its VNet to the hub's VNet "HV_<hub>_<guid>" (and takes
// it away when deleted); a ReadOnly lock at or above a resource refuses its changes and a
// CanNotDelete lock its deletion (409 ScopeLocked, naming the locked scopes, not the locks), and
// a lock's own PUT and DELETE are never long-running; a lock listing of a resource or group
// shows the locks at, above and below it; Resource Graph answers the hub-by-name (== or
// contains) and gateway-by-subnet queries.
// Classic: GET/PUT of /<sub>/services/networking/media hold the network configuration; other
// paths answer what classicReply scripted, else a ResourceNotFound error.
// The state is guarded by one mutex; the accessors return copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/json.h"

namespace orvik::test {

class FakeAzure {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string path;   // decoded path
    std::string query;  // raw query, "" when none
    std::string body;
    Fields headers;
    Fields form;                                        // decoded form fields of a token request
    std::string header(const std::string& name) const;  // case-insensitive, "" when absent
    std::string formField(const std::string& name) const;
  };

  // How PUT, DELETE and POST actions end.
  enum class Lro {
    None,               // at once: 200/201 with the resource, 200 for DELETE
    AsyncOperation,     // 201/202 with Azure-AsyncOperation; the status URL ends the operation
    Location,           // Location (PUT: 201/200 with the resource "Updating", else 202); the
                        // URL answers 202 until the end
    ProvisioningState,  // 201 with provisioningState "Updating" until enough GETs
  };

  struct Canned {
    int status = 200;
    std::string body;
    Fields headers;
  };

  FakeAzure();
  ~FakeAzure();
  FakeAzure(const FakeAzure&) = delete;
  FakeAzure& operator=(const FakeAzure&) = delete;

  // "https://127.0.0.1:<port>": authority host and Resource Manager endpoint at once.
  std::string url() const;
  // "https://127.0.0.1:<port>" of the classic interface.
  std::string classicUrl() const;
  std::string caFile() const;      // PEM of the CA that signed both servers and the client
  std::string clientCert() const;  // a client certificate the classic server accepts
  std::string clientKey() const;
  std::string clientPem() const;  // certificate and key in one file
  // A certificate and key from another CA, which the classic server refuses.
  std::string strangerPem() const;

  // ---- identity ----
  void addPrincipal(const std::string& tenant, const std::string& clientId,
                    const std::string& secret, int expiresIn = 3599);
  int tokensIssued() const;
  std::string lastToken() const;
  // Tokens issued so far stop being accepted (as after their expiry).
  void revokeTokens();

  // ---- Resource Manager ----
  void putResource(const std::string& id, platform::Json resource);
  std::optional<platform::Json> resource(const std::string& id) const;
  // Takes a resource away, as another hand's DELETE does (a lock lifted).
  void removeResource(const std::string& id);
  // Every stored resource by its id, as stored (without what a GET derives).
  platform::Json snapshot() const;
  void setPageSize(int size);
  // The mode and how many polls answer "in progress" before the end; Retry-After text sent
  // with every LRO answer ("" for none).
  void setLro(Lro mode, int pendingPolls = 1, const std::string& retryAfter = "1");
  // The next long-running operation ends in failure with this error.
  void failNextOperation(const std::string& code, const std::string& message);
  // The long-running operation of the next request of this method whose path contains
  // `pathPart` ends in failure with this error, though the change has been made: an applied
  // change whose answer was lost. Needs an Lro mode other than None.
  void failOperationOf(const std::string& method, const std::string& pathPart,
                       const std::string& code, const std::string& message);
  // The next `times` requests of this method whose path contains `pathPart` get this error
  // (with Retry-After when given) instead of being served; `times` < 0: every such request.
  void failNext(const std::string& method, const std::string& pathPart, int status,
                const std::string& code, const std::string& message, int times = 1,
                const std::string& retryAfter = "");
  // The next request of this method whose path contains `pathPart` is served, its change
  // applied, and then answered with `status` instead, as when the answer is lost on its way
  // back (a proxy's 502). Every repetition of that same request that follows it directly (the
  // client's retries) gets the same failure without being served again. The failure carries
  // "Retry-After: 0", so that a client's retries cost no time.
  void loseAnswerNext(const std::string& method, const std::string& pathPart, int status = 502);
  // When the hook of onNext runs.
  enum class At {
    BeforeApplied,  // before the request is served; it is then not served, and answered 503
    AfterApplied,   // once the request is served, before its answer is sent
  };
  // Runs `hook` once, for the next request of this method whose path contains `pathPart`, at
  // that moment of it. The fake's state is not locked while the hook runs, so that it may
  // stop the client (kill the process that sent the request) or run another client against
  // the fake; the request goes on once the hook returns.
  void onNext(const std::string& method, const std::string& pathPart, At at,
              std::function<void()> hook);
  // A fixed answer for every request of this method and exact path.
  void reply(const std::string& method, const std::string& path, Canned answer);
  // The rows that POST /providers/Microsoft.ResourceGraph/resources answers (whatever the
  // query), `pageSize` at a time (options.$top lowers it), chained by "$skipToken". Until it is
  // called, the hub and gateway queries are answered from the stored resources.
  void setGraphRows(platform::Json rows, int pageSize = 1000);
  // Requests below /subscriptions/<s>/ that name this provider namespace are refused with 409
  // MissingSubscriptionRegistration until POST /subscriptions/<s>/providers/<ns>/register; the
  // provider then reads "Registering" for `pendingPolls` GETs, then "Registered".
  void requireRegistration(const std::string& providerNamespace, int pendingPolls = 0);

  // ---- classic ----
  // nullopt: the subscription has no network configuration (ResourceNotFound).
  void setNetworkConfiguration(std::optional<std::string> xml);
  std::optional<std::string> networkConfiguration() const;
  // Answers for this method and path below the subscription ("/services/hostedservices"), used
  // in order; the last one stays.
  void classicReply(const std::string& method, const std::string& path,
                    std::vector<Canned> answers);

  std::vector<Request> requests() const;
  std::vector<Request> classicRequests() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::test
