/*
 * Sends requests to Azure Resource Manager with a bearer token, collects paged listings and
 * follows long-running operations to their end. Arm::send runs the process-wide request check,
 * sends through sendPlain and, when the subscription lacks a provider, registers it and sends once
 * more; request, list and begin build on it. begin hands the first answer to a Poller, whose
 * constructor decides whether work is still pending and whose result() polls until it ends. Error
 * answers become ArmError, while unreadable bodies, refused URLs and exceeded limits become
 * AzureError.
 */
#include "platform/azure/arm.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/text.h"

namespace platform::azure {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isAbsolute(const std::string& path) {
  std::string l = lower(path.substr(0, 8));
  return l.rfind("https://", 0) == 0 || l.rfind("http://", 0) == 0;
}

// Scheme, host (lower case, IPv6 without brackets) and port (the scheme's default filled in)
// of an absolute URL; all empty when it cannot be read.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin(const std::string& url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return {};
  Origin o;
  o.scheme = lower(url.substr(0, schemeEnd));
  size_t start = schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // user:password@ never counts as part of the host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string hostPart = authority;
  // The colons inside the brackets belong to the address: "[::1]:8443" gives host "::1" and port
  // "8443". Text other than a port after the bracket makes the URL unreadable.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return {};
    o.host = lower(authority.substr(1, close - 1));
    hostPart = authority.substr(close + 1);
    if (!hostPart.empty() && hostPart[0] != ':') return {};
    o.port = hostPart.empty() ? "" : hostPart.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    o.host = lower(authority.substr(0, colon));
    o.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  // "0443" is port 443 as well.
  size_t digits = o.port.find_first_not_of('0');
  if (o.port.find_first_not_of("0123456789") != std::string::npos) return {};
  // Leading zeros go; a port of zeros alone, or the missing port of a scheme other than http and
  // https, becomes "0".
  o.port = digits == std::string::npos ? "0" : o.port.substr(digits);
  if (o.host.empty()) return {};
  return o;
}

// Both spellings of cancelled are accepted, in any case. Other values, the empty string included,
// count as not finished, so a Poller keeps waiting on them.
bool terminalState(const std::string& state) {
  std::string l = lower(state);
  return l == "succeeded" || l == "failed" || l == "canceled" || l == "cancelled";
}

bool succeededState(const std::string& state) { return lower(state) == "succeeded"; }

Json parseBody(const http::Response& response, const std::string& what) {
  // A blank body is a null result and not a parse error, because answers such as 202 and 204 often
  // carry none.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
  try {
    return loadsPy(response.body);
  } catch (const std::exception& e) {
    throw AzureError("Unreadable answer (HTTP " + std::to_string(response.status) + ") to " +
                     what + ": " + e.what());
  }
}

// Gives "" for a missing or null member and for a value that is not an object, so callers need not
// test the shape first. Other types come back as their JSON text: the number 42 as "42".
std::string textAt(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "";
  const Json& v = object[key];
  return v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
}

std::string provisioningState(const Json& resource) {
  if (!resource.is_object() || !resource.contains("properties")) return "";
  return textAt(resource["properties"], "provisioningState");
}

// The error of a finished operation: its "error" member, else a generic one.
ArmError operationError(const Json& status, const std::string& state, const std::string& what) {
  Json err = status.is_object() && status.contains("error") && status["error"].is_object()
                 ? status["error"]
                 : Json::object();
  if (textAt(err, "code").empty())
    err["code"] = lower(state) == "failed" ? "OperationFailed" : "OperationCanceled";
  if (textAt(err, "message").empty())
    err["message"] = "The operation " + what + " ended in state " + state + ".";
  // The status is a fixed 200, because the operation's state tells of the failure and not the HTTP
  // status of an answer.
  return ArmError::fromError(200, err);
}

// " Details: (c1) m1; (c2) m2" for the details of an error, depth first; "" without any.
void appendDetails(const Json& details, std::string& out, int depth = 0) {
  // The depth limit bounds the recursion on deeply nested details; levels 0 to 8 are written.
  if (!details.is_array() || depth > 8) return;
  for (const auto& d : details) {
    if (!d.is_object()) continue;
    // The nested calls append to the same string, so the lead-in appears once and later entries at
    // any level get the separator.
    out += out.empty() ? " Details: " : "; ";
    std::string code = textAt(d, "code");
    out += (code.empty() ? "" : "(" + code + ") ") + textAt(d, "message");
    if (d.contains("details")) appendDetails(d["details"], out, depth + 1);
  }
}

std::string detailsText(const Json& details) {
  std::string out;
  appendDetails(details, out);
  return out;
}

// The text between the last two single quotes of a message ("... namespace 'Microsoft.Network'.").
std::string lastQuoted(const std::string& message) {
  size_t close = message.rfind('\'');
  // A quote at position 0 has no partner. Going on would wrap close - 1 around to npos, and the
  // search would find the same quote again.
  if (close == std::string::npos || close == 0) return "";
  size_t open = message.rfind('\'', close - 1);
  if (open == std::string::npos) return "";
  return message.substr(open + 1, close - open - 1);
}

// "<scheme>://<host>/subscriptions/<id>/" of a request URL, or "" when it names no subscription.
std::string subscriptionPrefix(const std::string& url) {
  std::string l = lower(url);
  size_t at = l.find("/subscriptions/");
  if (at == std::string::npos) return "";
  // 15 is the length of "/subscriptions/". Lowering keeps the length, so the position found in the
  // lowered copy also holds in the original, from which the result is cut.
  size_t idStart = at + 15;
  size_t idEnd = url.find_first_of("/?#", idStart);
  // The id must be non-empty and followed by a slash. A URL that ends with the id or goes on with
  // a query names nothing inside the subscription and gives "".
  if (idEnd == std::string::npos || idEnd == idStart || url[idEnd] != '/') return "";
  return url.substr(0, idEnd + 1);
}

// Created on first use, so setting a check during static initialisation works. The Arm objects of
// the process share it.
RequestCheck& requestCheck() {
  static RequestCheck check;
  return check;
}

void checkRequest(const std::string& method, const std::string& url) {
  if (!requestCheck()) return;
  // The check sees the operation's name, not the URL, and answers with the reason for a refusal;
  // an empty answer lets the request go on.
  const std::string refused = requestCheck()(armOperation(method, url));
  if (!refused.empty()) sys::endRefusedCall(refused);
}

}  // namespace

// Derives the operation name from the method and path by keeping the resource types and dropping
// their names. PUT on
// /subscriptions/s/resourceGroups/g/providers/Microsoft.Network/virtualNetworks/v/subnets/n gives
// "Microsoft.Network/virtualNetworks/subnets/write".
std::string armOperation(const std::string& method, const std::string& url) {
  std::string path = url;
  if (isAbsolute(path)) {
    const size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) segments.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  // The scope in front of the last provider namespace (subscription, group, parent resource)
  // is where the operation applies, not what it is.
  std::string provider = "Microsoft.Resources";
  // Without a providers segment the whole path counts, so GET /subscriptions/s/resourceGroups/g
  // gives "Microsoft.Resources/subscriptions/resourceGroups/read".
  size_t from = 0;
  // Running on to the end lets the last namespace win, so a role assignment on a virtual machine
  // is named after Microsoft.Authorization. The bound makes sure that a segment follows
  // "providers".
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (lower(segments[i]) == "providers") {
      provider = segments[i + 1];
      from = i + 2;
    }
  }
  // GET /subscriptions/<id>/providers/<namespace> reads the provider's registration, which the
  // subscription's own provider list answers.
  if (segments.size() == 4 && lower(segments[0]) == "subscriptions" &&
      lower(segments[2]) == "providers" && (method == "GET" || method == "HEAD")) {
    return "Microsoft.Resources/subscriptions/providers/read";
  }
  std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(from),
                                segments.end());
  std::string verb = method == "GET" || method == "HEAD"    ? "read"
                     : method == "PUT" || method == "PATCH" ? "write"
                     : method == "DELETE"                   ? "delete"
                                                            : "action";
  // After the namespace a path alternates type and name, so an odd count on a POST means that the
  // last segment is an action: virtualMachines/vm/start gives "virtualMachines/start/action".
  if (method == "POST" && rest.size() % 2 == 1) {
    // A Resource Graph query is a POST that only reads, so it is named as a read.
    if (lower(provider) == "microsoft.resourcegraph" && rest.size() == 1 &&
        rest[0] == "resources") {
      return provider + "/resources/read";
    }
    verb = rest.back() + "/action";
    rest.pop_back();
  }
  std::string out = provider;
  // A step of two takes the types at even positions and skips the names between them; a collection
  // path simply ends on a type.
  for (size_t i = 0; i < rest.size(); i += 2) out += "/" + rest[i];
  return out + "/" + verb;
}

// Replaces the check for all Arm objects at once; an empty function turns checking off.
void setRequestCheck(RequestCheck check) { requestCheck() = std::move(check); }

// The base class is built before the members, so the text is composed while the strings and
// details are still intact. With a code it reads "(code) message", without one "HTTP 500: reason".
ArmError::ArmError(int status, std::string code, std::string message, std::string requestId,
                   Json details)
    : AzureError((code.empty()
                      ? "HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message)
                      : "(" + code + ") " + message) +
                 detailsText(details)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)),
      details_(std::make_shared<const Json>(std::move(details))) {}

ArmError ArmError::fromError(int status, const Json& error, const std::string& requestId) {
  return ArmError(status, textAt(error, "code"), textAt(error, "message"), requestId,
                  error.is_object() && error.contains("details") ? error["details"] : Json());
}

ArmError ArmError::fromResponse(const http::Response& response) {
  std::string requestId = response.header("x-ms-request-id");
  Json body;
  // A body that cannot be parsed, such as a proxy's HTML page, is ignored here, so the caller
  // still gets an error with the status and reason and not a parse failure.
  try {
    if (!response.body.empty()) body = loadsPy(response.body);
  } catch (const std::exception&) {
  }
  // Points into body, so body must stay alive and unchanged until the error is built. Both the
  // wrapped form {"error": {...}} and a bare object with a code are understood.
  const Json* err = nullptr;
  if (body.is_object() && body.contains("error") && body["error"].is_object())
    err = &body["error"];
  else if (body.is_object() && body.contains("code"))
    err = &body;
  if (err) return fromError(response.status, *err, requestId);
  return ArmError(response.status, "", response.reason, requestId);
}

// scope_ is computed from endpoint_ and options_, and endpoint_ from options_, so the class must
// declare them in the order options_, endpoint_, scope_.
Arm::Arm(std::shared_ptr<TokenCredential> credential, ArmOptions options)
    : credential_(std::move(credential)),
      options_(std::move(options)),
      endpoint_(resourceManagerUrl(options_.endpoint)),
      scope_(options_.scope.empty() ? resourceManagerScope(endpoint_) : options_.scope) {}

// Applying this to its own result changes nothing, which lets callers pass a finished URL through
// it again.
std::string Arm::url(const std::string& path, const std::string& apiVersion) const {
  std::string out;
  if (isAbsolute(path)) {
    // Absolute URLs come from next links and polling headers in answers. The token goes out only
    // when scheme, host and port match the endpoint's.
    if (origin(path) != origin(endpoint_))
      throw AzureError("Refusing to send the Resource Manager token to " + http::urlForLog(path));
    out = path;
  } else {
    out = endpoint_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  }
  // A link that already carries a version keeps it. Otherwise "subscriptions?x=1" with version v
  // ends in "?x=1&api-version=v".
  if (!apiVersion.empty() && out.find("api-version=") == std::string::npos)
    out += (out.find('?') == std::string::npos ? "?" : "&") + std::string("api-version=") +
           http::urlEncode(apiVersion);
  return out;
}

std::string Arm::accessToken() const { return credential_->getToken(scope_).token; }

http::Response Arm::send(const std::string& method, const std::string& path,
                         const std::string& apiVersion, const std::optional<std::string>& body,
                         const http::Headers& extraHeaders, bool retry) const {
  // Comes before anything is sent, so a refused operation causes no traffic at all.
  checkRequest(method, url(path, apiVersion));
  http::Response resp = sendPlain(method, path, apiVersion, body, extraHeaders, retry);
  // Registration is tried only for this one error code. If it does not succeed, the 409 is
  // returned as it came; if it does, the request goes out a second time and that answer stands,
  // whatever it is.
  if (resp.status == 409 &&
      ArmError::fromResponse(resp).code() == "MissingSubscriptionRegistration" &&
      registerProvider(url(path, apiVersion), resp))
    resp = sendPlain(method, path, apiVersion, body, extraHeaders, retry);
  return resp;
}

// Does neither the check nor the registration. registerProvider relies on that: going through send
// would let a refused registration start another one.
http::Response Arm::sendPlain(const std::string& method, const std::string& path,
                              const std::string& apiVersion, const std::optional<std::string>& body,
                              const http::Headers& extraHeaders, bool retry) const {
  const ConnectionOptions& conn = options_.connection;
  http::Request req;
  req.method = method;
  req.url = url(path, apiVersion);
  if (body) req.body = *body;
  http::Options httpOptions = effectiveHttpOptions(conn.http);
  // A fresh token per attempt: a long backoff may outlast the cached one.
  return sendWithRetries(conn, std::move(req), httpOptions, retry, [&](http::Request& r) {
    // Assigns the whole header list instead of appending to it, so a repeated attempt does not
    // carry the previous attempt's token as well.
    r.headers = {{"Authorization", "Bearer " + accessToken()}, {"Accept", "application/json"}};
    for (const auto& h : extraHeaders) r.headers.push_back(h);
  });
}

http::Response Arm::poll(const std::string& statusUrl) const {
  // Status URLs are checked like other requests. The empty version leaves the URL as the service
  // gave it, and sendPlain still compares its origin with the endpoint's.
  checkRequest("GET", statusUrl);
  return sendPlain("GET", statusUrl, "", std::nullopt);
}

// Takes the subscription from the URL and the namespace from the last quoted text of the refusal.
// False leaves the original refusal to the caller; an error while polling the registration is
// thrown instead.
bool Arm::registerProvider(const std::string& requestUrl, const http::Response& refusal) const {
  const std::string prefix = subscriptionPrefix(requestUrl);
  const std::string provider = lastQuoted(ArmError::fromResponse(refusal).message());
  if (prefix.empty() || provider.empty()) return false;
  auto& logger = log::getLogger(kLoggerName);
  const std::string providerPath = prefix + "providers/" + http::urlEncode(provider);
  logger.warning("The subscription is not registered for " + provider + "; registering it");
  checkRequest("POST", providerPath + "/register");
  http::Response resp = sendPlain("POST", providerPath + "/register", "2016-02-01", std::nullopt);
  if (resp.status != 200) {
    logger.error("Registering " + provider + " failed: HTTP " + std::to_string(resp.status));
    return false;
  }
  Json info = parseBody(resp, "the registration of " + provider);
  // Waits only while the state is "registering". Another state ends the loop and counts as success
  // here, and the repeated request then shows whether the registration was enough.
  for (int poll = 0; lower(textAt(info, "registrationState")) == "registering"; ++poll) {
    // Tested before the sleep, so a limit of 3 allows three polls and then gives up without a
    // further wait.
    if (poll >= options_.maxRegistrationPolls) {
      logger.error("The registration of " + provider + " did not end in time");
      return false;
    }
    sys::sleepFor(options_.registrationPollSeconds);
    checkRequest("GET", providerPath);
    resp = sendPlain("GET", providerPath, "2016-02-01", std::nullopt);
    if (resp.status >= 400) throw ArmError::fromResponse(resp);
    info = parseBody(resp, "the registration of " + provider);
  }
  return true;
}

Json Arm::request(const std::string& method, const std::string& path, const std::string& apiVersion,
                  const std::optional<Json>& body) const {
  std::optional<std::string> text;
  http::Headers headers;
  // Without a body there is no Content-Type either. A body that is present but holds JSON null is
  // sent as the text "null".
  if (body) {
    text = body->dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  http::Response resp = send(method, path, apiVersion, text, headers);
  if (resp.status >= 400) throw ArmError::fromResponse(resp);
  return parseBody(resp, method + " " + http::urlForLog(url(path, apiVersion)));
}

Json Arm::list(const std::string& path, const std::string& apiVersion) const {
  Json items = Json::array();
  std::string next = path;
  std::string version = apiVersion;
  // A link to a page already read would loop for ever.
  std::set<std::string> followed{url(path, version)};
  for (int page = 0; !next.empty(); ++page) {
    Json body = request("GET", next, version);
    if (body.is_object() && body.contains("value") && body["value"].is_array())
      for (auto& item : body["value"]) items.push_back(std::move(item));
    // A missing or null link reads as "" and ends the loop.
    next = textAt(body, "nextLink");
    // The links are compared after url() has completed them, so a relative and an absolute form of
    // the same page count as one.
    if (!next.empty() && !followed.insert(url(next, version)).second)
      throw AzureError("The listing of " + http::urlForLog(path) +
                       " links back to a page already read");
    // Bounds a chain of links that are all new, which the test for repeated pages cannot catch.
    // The items collected so far are given up.
    if (page > 100000) throw AzureError("Too many pages listing " + http::urlForLog(path));
  }
  return items;
}

Poller Arm::begin(const std::string& method, const std::string& path, const std::string& apiVersion,
                  const std::optional<Json>& body) const {
  std::optional<std::string> text;
  http::Headers headers;
  if (body) {
    text = body->dump();
    headers.emplace_back("Content-Type", "application/json");
  }
  http::Response resp = send(method, path, apiVersion, text, headers);
  if (resp.status >= 400) throw ArmError::fromResponse(resp);
  // The Poller gets its own copy of this Arm, so it can outlive the one it was started from; the
  // copy shares the credential.
  return Poller(std::make_shared<const Arm>(*this), method, url(path, apiVersion), apiVersion,
                resp);
}

Poller::Poller(std::shared_ptr<const Arm> arm, std::string method, std::string url,
               std::string apiVersion, const http::Response& initial)
    : arm_(std::move(arm)),
      method_(std::move(method)),
      url_(std::move(url)),
      apiVersion_(std::move(apiVersion)),
      initialStatus_(initial.status) {
  initial_ = parseBody(initial, method_ + " " + http::urlForLog(url_));
  // The order of preference when polling is the Azure-AsyncOperation URL, then the Location, then
  // the resource itself.
  asyncUrl_ = initial.header("Azure-AsyncOperation");
  locationUrl_ = initial.header("Location");
  retryAfter_ = initial.header("Retry-After");
  bool putLike = method_ == "PUT" || method_ == "PATCH";
  // A Location comes with 202, or with 201 on a PUT that created the resource and goes on.
  viaLocation_ = !locationUrl_.empty() && (initialStatus_ == 202 || initialStatus_ == 201);
  // A PUT answered with provisioningState "Updating" is pending even without polling headers. A
  // DELETE answered with 204 and no headers is done at once, with a null result.
  bool pending = !asyncUrl_.empty() || viaLocation_ ||
                 (putLike && !provisioningState(initial_).empty() &&
                  !terminalState(provisioningState(initial_)));
  if (!pending) {
    done_ = true;
    state_ = "Succeeded";
    final_ = initial_;
    std::string ps = provisioningState(initial_);
    // A resource that came back already failed is done as well, but it keeps its own state so that
    // result() throws.
    if (putLike && !ps.empty() && !succeededState(ps)) {
      state_ = ps;
    }
  }
}

std::string Poller::describe() const {
  return method_ + " " + http::urlForLog(url_) + ": " + state_;
}

// Blocks until the operation ends. An outcome once reached is kept; an error while reading the
// status, or running out of polls, leaves done_ unset, so another call starts polling again with a
// fresh count.
Json Poller::result() {
  if (done_) {
    // The error document is not kept, so a repeated call after a failure builds a generic error
    // from the state alone.
    if (!succeededState(state_))
      throw operationError(Json(), state_, method_ + " " + http::urlForLog(url_));
    return final_;
  }
  const ArmOptions& options = arm_->options();
  bool putLike = method_ == "PUT" || method_ == "PATCH";
  std::string what = method_ + " " + http::urlForLog(url_);
  auto wait = [&](const std::string& retryAfter) {
    double seconds = retryAfterWait(options.connection, retryAfter);
    // A negative value means that the header gave no usable wait, and the default interval
    // applies.
    sys::sleepFor(seconds >= 0 ? seconds : options.defaultPollSeconds);
  };
  std::string retryAfter = retryAfter_;
  for (int poll = 1;; ++poll) {
    // With maxPolls at 3, polls 1 to 3 go out and the fourth round throws.
    if (poll > options.maxPolls)
      throw AzureError("The long-running operation " + what + " did not end after " +
                       std::to_string(options.maxPolls) + " polls");
    // The first poll goes out at once: many operations are over by then.
    if (poll > 1) wait(retryAfter);
    if (!asyncUrl_.empty()) {
      http::Response resp = arm_->poll(asyncUrl_);
      // A failed read of the status says nothing final about the operation, so done_ stays unset.
      if (resp.status >= 400) throw ArmError::fromResponse(resp);
      retryAfter = resp.header("Retry-After");
      Json status = parseBody(resp, "the status of " + what);
      state_ = textAt(status, "status");
      if (!terminalState(state_)) continue;
      if (!succeededState(state_)) {
        done_ = true;
        throw operationError(status, state_, what);
      }
      // The status document describes the operation and not the resource, so a PUT or PATCH reads
      // the resource once more for its result.
      if (putLike) {
        final_ = arm_->request("GET", url_, apiVersion_);
      } else if (!locationUrl_.empty()) {
        http::Response last = arm_->poll(locationUrl_);
        if (last.status >= 400) throw ArmError::fromResponse(last);
        final_ = parseBody(last, "the result of " + what);
      } else {
        // With no Location to ask, a POST finds its output in the status document's properties;
        // other methods, such as DELETE, give null.
        final_ = method_ == "POST" && status.contains("properties") ? status["properties"] : Json();
      }
      break;
    }
    if (viaLocation_) {
      http::Response resp = arm_->poll(locationUrl_);
      // Here an error status is the outcome of the operation itself, unlike at the status URL, so
      // it is recorded as final.
      if (resp.status >= 400) {
        done_ = true;
        state_ = "Failed";
        throw ArmError::fromResponse(resp);
      }
      retryAfter = resp.header("Retry-After");
      // 202 means still running; another status below 400 ends the operation.
      if (resp.status == 202) continue;
      state_ = "Succeeded";
      // The Location's last answer is the result, as the SDK takes it; a PUT whose last
      // answer has no body reads the resource.
      final_ = parseBody(resp, "the result of " + what);
      if (putLike && final_.is_null()) final_ = arm_->request("GET", url_, apiVersion_);
      break;
    }
    // The resource itself tells: its provisioningState.
    http::Response resp = arm_->poll(url_);
    if (resp.status >= 400) throw ArmError::fromResponse(resp);
    retryAfter = resp.header("Retry-After");
    Json resource = parseBody(resp, what);
    state_ = provisioningState(resource);
    // This path serves a PUT or PATCH whose first answer had an unfinished state and no polling
    // headers. The resource is read again until its state is a final one.
    if (!terminalState(state_)) continue;
    if (!succeededState(state_)) {
      done_ = true;
      throw operationError(Json(), state_, what);
    }
    final_ = std::move(resource);
    break;
  }
  // Set only after final_ has been filled, so a failure in the last read leaves the operation open
  // for another call. The state is written in one spelling, whatever case the service used.
  done_ = true;
  state_ = "Succeeded";
  return final_;
}

std::shared_ptr<Arm> makeArm(const std::string& tenantId, const std::string& clientId,
                             const std::string& clientSecret, ArmOptions options,
                             const std::string& authorityHost) {
  CredentialOptions co;
  // The credential copies the connection settings before options is moved into the Arm below, so
  // token requests and management calls use the same ones.
  co.connection = options.connection;
  co.authorityHost = authorityHost;
  auto cred = std::make_shared<ClientSecretCredential>(tenantId, clientId, clientSecret, co);
  return std::make_shared<Arm>(std::move(cred), std::move(options));
}

}  // namespace platform::azure
