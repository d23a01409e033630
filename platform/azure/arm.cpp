#include "platform/azure/arm.h"

#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/sys/sys.h"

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

// scheme://host[:port] in lower case.
std::string origin(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return lower(url.substr(0, end));
}


bool terminalState(const std::string& state) {
  std::string l = lower(state);
  return l == "succeeded" || l == "failed" || l == "canceled" || l == "cancelled";
}

bool succeededState(const std::string& state) { return lower(state) == "succeeded"; }

Json parseBody(const http::Response& response, const std::string& what) {
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
  try {
    return Json::parse(response.body);
  } catch (const std::exception&) {
    throw AzureError("Unreadable answer (HTTP " + std::to_string(response.status) + ") to " + what);
  }
}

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
  const Json& err = status.is_object() && status.contains("error") ? status["error"] : Json();
  std::string code = textAt(err, "code");
  std::string message = textAt(err, "message");
  if (code.empty()) code = lower(state) == "failed" ? "OperationFailed" : "OperationCanceled";
  if (message.empty()) message = "The operation " + what + " ended in state " + state + ".";
  return ArmError(200, code, message);
}

}  // namespace

ArmError::ArmError(int status, std::string code, std::string message, std::string requestId)
    : AzureError(code.empty()
                     ? "HTTP " + std::to_string(status) + (message.empty() ? "" : ": " + message)
                     : "(" + code + ") " + message),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)) {}

ArmError ArmError::fromResponse(const http::Response& response) {
  std::string requestId = response.header("x-ms-request-id");
  Json body;
  try {
    if (!response.body.empty()) body = Json::parse(response.body);
  } catch (const std::exception&) {
  }
  const Json* err = nullptr;
  if (body.is_object() && body.contains("error") && body["error"].is_object())
    err = &body["error"];
  else if (body.is_object() && body.contains("code"))
    err = &body;
  if (err)
    return ArmError(response.status, textAt(*err, "code"), textAt(*err, "message"), requestId);
  return ArmError(response.status, "", response.reason, requestId);
}

Arm::Arm(std::shared_ptr<TokenCredential> credential, ArmOptions options)
    : credential_(std::move(credential)),
      options_(std::move(options)),
      endpoint_(resourceManagerUrl(options_.endpoint)) {}

std::string Arm::url(const std::string& path, const std::string& apiVersion) const {
  std::string out;
  if (isAbsolute(path)) {
    if (origin(path) != origin(endpoint_))
      throw AzureError("Refusing to send the Resource Manager token to " + http::urlForLog(path));
    out = path;
  } else {
    out = endpoint_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  }
  if (!apiVersion.empty() && out.find("api-version=") == std::string::npos)
    out += (out.find('?') == std::string::npos ? "?" : "&") + std::string("api-version=") +
           http::urlEncode(apiVersion);
  return out;
}

std::string Arm::accessToken() const { return credential_->getToken(options_.scope).token; }

http::Response Arm::send(const std::string& method, const std::string& path,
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
    r.headers = {{"Authorization", "Bearer " + accessToken()}, {"Accept", "application/json"}};
    for (const auto& h : extraHeaders) r.headers.push_back(h);
  });
}

Json Arm::request(const std::string& method, const std::string& path, const std::string& apiVersion,
                  const std::optional<Json>& body) const {
  std::optional<std::string> text;
  http::Headers headers;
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
  for (int page = 0; !next.empty(); ++page) {
    Json body = request("GET", next, version);
    if (body.is_object() && body.contains("value") && body["value"].is_array())
      for (auto& item : body["value"]) items.push_back(std::move(item));
    next = textAt(body, "nextLink");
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
  asyncUrl_ = initial.header("Azure-AsyncOperation");
  locationUrl_ = initial.header("Location");
  retryAfter_ = initial.header("Retry-After");
  bool putLike = method_ == "PUT" || method_ == "PATCH";
  bool pending = !asyncUrl_.empty() || (!locationUrl_.empty() && initialStatus_ == 202) ||
                 (putLike && !provisioningState(initial_).empty() &&
                  !terminalState(provisioningState(initial_)));
  if (!pending) {
    done_ = true;
    state_ = "Succeeded";
    final_ = initial_;
    std::string ps = provisioningState(initial_);
    if (putLike && !ps.empty() && !succeededState(ps)) {
      state_ = ps;
    }
  }
}

std::string Poller::describe() const {
  return method_ + " " + http::urlForLog(url_) + ": " + state_;
}

Json Poller::result() {
  if (done_) {
    if (!succeededState(state_))
      throw operationError(Json(), state_, method_ + " " + http::urlForLog(url_));
    return final_;
  }
  const ArmOptions& options = arm_->options();
  bool putLike = method_ == "PUT" || method_ == "PATCH";
  std::string what = method_ + " " + http::urlForLog(url_);
  auto wait = [&](const std::string& retryAfter) {
    auto now =
        options.connection.clock ? options.connection.clock() : std::chrono::system_clock::now();
    double seconds = parseRetryAfter(retryAfter, now);
    sys::sleepFor(seconds >= 0 ? seconds : options.defaultPollSeconds);
  };
  std::string retryAfter = retryAfter_;
  for (int poll = 1;; ++poll) {
    if (poll > options.maxPolls)
      throw AzureError("The long-running operation " + what + " did not end after " +
                       std::to_string(options.maxPolls) + " polls");
    wait(retryAfter);
    if (!asyncUrl_.empty()) {
      http::Response resp = arm_->send("GET", asyncUrl_, "", std::nullopt);
      if (resp.status >= 400) throw ArmError::fromResponse(resp);
      retryAfter = resp.header("Retry-After");
      Json status = parseBody(resp, "the status of " + what);
      state_ = textAt(status, "status");
      if (!terminalState(state_)) continue;
      if (!succeededState(state_)) {
        done_ = true;
        throw operationError(status, state_, what);
      }
      if (putLike) {
        final_ = arm_->request("GET", url_, apiVersion_);
      } else if (!locationUrl_.empty()) {
        final_ = arm_->request("GET", locationUrl_, "");
      } else {
        final_ = method_ == "POST" && status.contains("properties") ? status["properties"] : Json();
      }
      break;
    }
    if (!locationUrl_.empty() && initialStatus_ == 202) {
      http::Response resp = arm_->send("GET", locationUrl_, "", std::nullopt);
      if (resp.status >= 400) {
        done_ = true;
        state_ = "Failed";
        throw ArmError::fromResponse(resp);
      }
      retryAfter = resp.header("Retry-After");
      if (resp.status == 202) continue;
      state_ = "Succeeded";
      final_ = putLike ? arm_->request("GET", url_, apiVersion_)
                       : parseBody(resp, "the result of " + what);
      break;
    }
    // The resource itself tells: its provisioningState.
    http::Response resp = arm_->send("GET", url_, "", std::nullopt);
    if (resp.status >= 400) throw ArmError::fromResponse(resp);
    retryAfter = resp.header("Retry-After");
    Json resource = parseBody(resp, what);
    state_ = provisioningState(resource);
    if (!terminalState(state_)) continue;
    if (!succeededState(state_)) {
      done_ = true;
      throw operationError(Json(), state_, what);
    }
    final_ = std::move(resource);
    break;
  }
  done_ = true;
  state_ = "Succeeded";
  return final_;
}

std::shared_ptr<Arm> makeArm(const std::string& tenantId, const std::string& clientId,
                             const std::string& clientSecret, ArmOptions options,
                             const std::string& authorityHost) {
  CredentialOptions co;
  co.connection = options.connection;
  co.authorityHost = authorityHost;
  auto cred = std::make_shared<ClientSecretCredential>(tenantId, clientId, clientSecret, co);
  return std::make_shared<Arm>(std::move(cred), std::move(options));
}

}  // namespace platform::azure
