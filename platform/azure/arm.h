// The Azure Resource Manager REST interface: one request with a bearer token, retries of
// throttling, server errors and transport failures, long-running operations and paging.
// Objects stay ARM JSON as the service sends them ({"id", "name", "properties": {...}}).
//
//   auto cred = std::make_shared<ClientSecretCredential>(tenant, clientId, secret);
//   Arm arm(cred);
//   Json vnet = arm.request("GET", "/subscriptions/<s>/resourceGroups/<g>/providers/"
//                           "Microsoft.Network/virtualNetworks/<v>", "2023-09-01");
//   Json all = arm.list("/subscriptions/<s>/providers/Microsoft.Network/virtualNetworks", v);
//   arm.begin("PUT", path, v, body).result();   // waits through sys::sleepFor
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/azure/credential.h"
#include "platform/http/http.h"
#include "platform/value/json.h"

namespace platform::azure {

struct ArmOptions {
  ConnectionOptions connection;
  // Empty: AZURE_RESOURCE_MANAGER_URL, else https://management.azure.com.
  std::string endpoint;
  // Empty: resourceManagerScope(endpoint), the audience following the endpoint.
  std::string scope;
  // Wait between two polls of a long-running operation when the service names none.
  double defaultPollSeconds = 5.0;
  // Polls after which a long-running operation that has not ended is given up (AzureError).
  int maxPolls = 2000;
  // A request refused with 409 MissingSubscriptionRegistration registers the resource provider
  // named in the refusal, waits for the registration (polls this far apart, at most this many)
  // and is sent once more.
  double registrationPollSeconds = 10.0;
  int maxRegistrationPolls = 60;
};

// An error answer of the Resource Manager, or a long-running operation that ended in failure.
// what(): "(<code>) <message>", or "HTTP <status> <reason>" when the body held no error, followed
// by " Details: (<code>) <message>; ..." for the error's details, nested ones in order.
class ArmError : public AzureError {
 public:
  ArmError(int status, std::string code, std::string message, std::string requestId = "",
           Json details = Json());
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& requestId() const { return requestId_; }
  // The error's "details" as the service sent them (null when none).
  const Json& details() const { return *details_; }
  // The error from an answer: {"error": {"code", "message", "details"}} (or the bare form).
  static ArmError fromResponse(const http::Response& response);
  // The same from an "error" object (of an answer or of a finished operation).
  static ArmError fromError(int status, const Json& error, const std::string& requestId = "");

 private:
  int status_;
  std::string code_;
  std::string message_;
  std::string requestId_;
  std::shared_ptr<const Json> details_;
};

class Arm;

// A started long-running operation. The request that starts it has been answered when the
// Poller exists; result() follows the operation to its end.
class Poller {
 public:
  // The answer to the starting request (null when it had no body).
  const Json& initial() const { return initial_; }
  int initialStatus() const { return initialStatus_; }
  bool done() const { return done_; }
  // Waits for the end: through Azure-AsyncOperation, else Location, else the resource's
  // properties.provisioningState, sleeping Retry-After (or the default) between polls. Returns
  // the final resource for PUT/PATCH, the operation's result for POST, null for DELETE. Throws
  // ArmError when the operation failed or was canceled. A second call returns the same value.
  Json result();
  // "<METHOD> <path>: <status>" for log lines; no token, no query.
  std::string describe() const;

 private:
  friend class Arm;
  Poller(std::shared_ptr<const Arm> arm, std::string method, std::string url,
         std::string apiVersion, const http::Response& initial);
  std::shared_ptr<const Arm> arm_;
  std::string method_;
  std::string url_;
  std::string apiVersion_;
  int initialStatus_ = 0;
  Json initial_;
  std::string asyncUrl_;
  std::string locationUrl_;
  bool viaLocation_ = false;  // the operation is followed through locationUrl_
  std::string retryAfter_;
  bool done_ = false;
  std::string state_ = "InProgress";
  Json final_;
};

class Arm {
 public:
  Arm(std::shared_ptr<TokenCredential> credential, ArmOptions options = {});

  const std::string& endpoint() const { return endpoint_; }
  const ArmOptions& options() const { return options_; }
  const std::shared_ptr<TokenCredential>& credential() const { return credential_; }

  // <endpoint><path>?api-version=<v> ("&" when the path has a query). `path` may be an absolute
  // URL on the endpoint's host (nextLink, operation URLs); one on another host is refused, so
  // the token only ever goes to the Resource Manager. An empty apiVersion, or a URL that
  // already names one, adds none.
  std::string url(const std::string& path, const std::string& apiVersion) const;

  // One request with retries; the parsed body (null when empty). Throws ArmError on an error
  // status, AzureError on an unreadable body, http::TransportError when unreachable.
  Json request(const std::string& method, const std::string& path, const std::string& apiVersion,
               const std::optional<Json>& body = std::nullopt) const;

  // Every item of a collection: the "value" arrays of the first page and of every nextLink.
  Json list(const std::string& path, const std::string& apiVersion) const;

  const std::string& scope() const { return scope_; }

  // Starts a long-running operation (the starting request is retried like request()).
  Poller begin(const std::string& method, const std::string& path, const std::string& apiVersion,
               const std::optional<Json>& body = std::nullopt) const;

  // The answer as it came, whatever its status, after one attempt (retry false) or with the
  // retries of request(). `extraHeaders` go after Authorization; a body is sent as given. A
  // 409 MissingSubscriptionRegistration registers the provider and sends the request again.
  http::Response send(const std::string& method, const std::string& path,
                      const std::string& apiVersion, const std::optional<std::string>& body,
                      const http::Headers& extraHeaders = {}, bool retry = true) const;

  // The bearer token for the scope (cached by the credential).
  std::string accessToken() const;

 private:
  friend class Poller;
  // send() without the provider registration nor the request check.
  http::Response sendPlain(const std::string& method, const std::string& path,
                           const std::string& apiVersion, const std::optional<std::string>& body,
                           const http::Headers& extraHeaders = {}, bool retry = true) const;
  // A GET of an operation's status or result, or of the resource it changes, at a URL the
  // service named: checked like any request (the service may name another provider's path),
  // without the provider registration.
  http::Response poll(const std::string& statusUrl) const;
  // After a 409 MissingSubscriptionRegistration: registers the provider it names; true when
  // the registration ended and the request is worth sending again.
  bool registerProvider(const std::string& requestUrl, const http::Response& refusal) const;

  std::shared_ptr<TokenCredential> credential_;
  ArmOptions options_;
  std::string endpoint_;
  std::string scope_;
};

// The Resource Manager operation a request asks for, as role definitions name it:
// "Microsoft.<Provider>/<type>[/<child type>...]/<read|write|delete|action>" from the method and
// the path (the last "providers/<namespace>" of it; paths without one are Microsoft.Resources).
// GET .../providers/Microsoft.Network/virtualNetworks/v/subnets asks for
// "Microsoft.Network/virtualNetworks/subnets/read", PUT .../virtualNetworks/v for
// ".../virtualNetworks/write", POST .../providers/Microsoft.Network/register for
// "Microsoft.Network/register/action", GET /subscriptions/s/providers/Microsoft.Network (its
// registration) for "Microsoft.Resources/subscriptions/providers/read", GET /subscriptions for
// "Microsoft.Resources/subscriptions/read", GET .../providers/Microsoft.Network/locations/l/
// operations/o (an operation's status) for "Microsoft.Network/locations/operations/read"; a
// Resource Graph query (POST
// /providers/Microsoft.ResourceGraph/resources) for "Microsoft.ResourceGraph/resources/read".
std::string armOperation(const std::string& method, const std::string& url);

// A check of every request an Arm is about to send, the polls of a long-running operation and of
// a provider's registration included: given armOperation of it, it returns why the request is
// refused, or "" to let it go. A refused request is never sent: the process ends
// (sys::endRefusedCall). No check is installed by default.
using RequestCheck = std::function<std::string(const std::string& operation)>;
void setRequestCheck(RequestCheck check);

// Convenience: an Arm made from a service principal, shared by the typed clients.
std::shared_ptr<Arm> makeArm(const std::string& tenantId, const std::string& clientId,
                             const std::string& clientSecret, ArmOptions options = {},
                             const std::string& authorityHost = "");

}  // namespace platform::azure
