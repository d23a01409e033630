/*
 * Obtains bearer tokens through a client-credentials request and holds the retry, wait and
 * endpoint rules such requests follow. A token request takes its host from the options or the
 * environment and goes out through sendWithRetries; the answer is either cached by scope with its
 * expiry or turned into an exception with the secret masked. Between attempts, backoff turns a
 * Retry-After header or a doubling interval into a sleep. For the two hosts a configured value
 * counts before the environment variable, and the built-in URL comes last. The state kept between
 * calls is the credential's token cache, guarded by its mutex.
 */
#include "platform/azure/credential.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::azure {

namespace {

// A variable that is set but empty counts as unset, so exporting it blank gives the fallback
// rather than an empty URL or path.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

// Hides every copy of the secret in a text that came back from the identity platform.
std::string scrub(std::string text, const std::string& secret) {
  // An empty secret is found at every position, so without this return the loop below would insert
  // masks without end.
  if (secret.empty()) return text;
  // The 4 is the length of the mask: the search resumes behind it, so a secret that itself
  // consists of asterisks is not found again inside its own replacement. Keep the two in step.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
    text.replace(at, secret.size(), "****");
  return text;
}

bool retryableStatus(int status) { return status == 429 || status == 408 || status >= 500; }

// Throttling and server errors, and any refusal that says when to come back (409
// AnotherOperationInProgress with Retry-After, for example).
bool retryableAnswer(const http::Response& resp) {
  if (retryableStatus(resp.status)) return true;
  // A header that is absent or holds only blanks does not make a 4xx answer retryable.
  return resp.status >= 400 && resp.status < 500 &&
         resp.header("Retry-After").find_first_not_of(" \t") != std::string::npos;
}

}  // namespace

http::Options effectiveHttpOptions(const http::Options& options) {
  http::Options out = options;
  if (out.caBundle.empty()) out.caBundle = envOr("AZURE_CA_BUNDLE", "");
  return out;
}

std::shared_ptr<http::Transport> effectiveTransport(const ConnectionOptions& options) {
  return options.transport ? options.transport : http::defaultTransport();
}

// `req` is one copy reused for all attempts, so `prepare` must overwrite what it set the time
// before; a header it appended would pile up.
http::Response sendWithRetries(const ConnectionOptions& options, http::Request req,
                               const http::Options& httpOptions, bool retry,
                               const std::function<void(http::Request&)>& prepare,
                               std::optional<bool> changesState) {
  auto& logger = log::getLogger(kLoggerName);
  // At least one attempt is made, even if maxAttempts is 0 or negative.
  const int attempts = retry ? std::max(1, options.maxAttempts) : 1;
  if (changesState) req.changesState = changesState;
  // Settled once, before `prepare` first runs, so a method changed in there would not alter this
  // decision.
  const bool stateChanging = req.changesStateAtPeer();
  for (int attempt = 1;; ++attempt) {
    if (prepare) prepare(req);
    http::Response resp;
    try {
      resp = effectiveTransport(options)->send(req, httpOptions);
    } catch (const http::TransportError& e) {
      logger.debug(req.method + " " + http::urlForLog(req.url) + " failed: " + e.what());
      if (attempt >= attempts || !e.worthRetrying()) throw;
      // A change that may have reached the service is not sent twice: the caller reads back
      // what happened.
      if (stateChanging && e.maybeDelivered()) throw;
      backoff(options, attempt, "");
      continue;
    }
    logger.debug(req.method + " " + http::urlForLog(req.url) + " -> " +
                 std::to_string(resp.status));
    // On the last attempt a retryable answer falls through and is returned, so callers must check
    // the status themselves.
    if (retryableAnswer(resp) && attempt < attempts) {
      backoff(options, attempt, resp.header("Retry-After"));
      continue;
    }
    return resp;
  }
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string authorityHost(const std::string& configured) {
  if (!configured.empty()) return withoutTrailingSlash(configured);
  return withoutTrailingSlash(envOr("AZURE_AUTHORITY_HOST", kDefaultAuthorityHost));
}

std::string resourceManagerUrl(const std::string& configured) {
  if (!configured.empty()) return withoutTrailingSlash(configured);
  return withoutTrailingSlash(envOr("AZURE_RESOURCE_MANAGER_URL", kDefaultResourceManager));
}

std::string resourceManagerScope(const std::string& endpoint) {
  std::string audience = withoutTrailingSlash(envOr("AZURE_RESOURCE_MANAGER_AUDIENCE", endpoint));
  const std::string suffix = "/.default";
  if (audience.size() >= suffix.size() &&
      audience.compare(audience.size() - suffix.size(), suffix.size(), suffix) == 0)
    return audience;
  return audience + suffix;
}

// The base class is initialised before the members, so the message still reads `code` before it is
// moved into code_. With no code the message names the status instead, as in "HTTP 401".
AuthenticationError::AuthenticationError(int status, std::string code,
                                         const std::string& description)
    : AzureError(
          "Authentication failed: " + (code.empty() ? "HTTP " + std::to_string(status) : code) +
          (description.empty() ? "" : ": " + firstLine(description))),
      status_(status),
      code_(std::move(code)) {}

long long expiresInSeconds(const Json& value) {
  constexpr long long kDefault = 3600, kMax = 366LL * 24 * 3600;
  double seconds = std::nan("");
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "3599" is taken, while "3599s" counts as unreadable and
    // gets the default.
    if (text.empty() || !end || *end != '\0') seconds = std::nan("");
  }
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it. The bounds likewise keep the cast within range; a fraction is dropped, so
  // 3599.9 gives 3599.
  if (std::isnan(seconds)) return kDefault;
  if (seconds <= 0) return 0;
  if (seconds >= static_cast<double>(kMax)) return kMax;  // also infinity
  return static_cast<long long>(seconds);
}

double parseRetryAfter(const std::string& value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return -1;
  double seconds = -1;
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // Only a value that is a number to its last character is read as seconds; anything else is tried
  // as an HTTP date.
  if (end != value.c_str() && end && *end == '\0') {
    // Huge and infinite values stay doubles: the caller cuts them to its cap.
    if (!(number >= 0)) return -1;  // negative or NaN
    seconds = number;
  } else {
    std::tm tm{};
    const char* rest = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!rest) return -1;
    // timegm reads the fields as UTC, which HTTP dates use; mktime would shift the wait by the
    // machine's time zone.
    const std::time_t at = timegm(&tm);
    if (at == static_cast<std::time_t>(-1)) return -1;
    // In seconds as doubles: a date in year 9999 is beyond the clock's nanosecond range.
    seconds = std::difftime(at, std::chrono::system_clock::to_time_t(now));
  }
  // 0 (or a date already past) names no wait: the caller waits its own interval.
  return seconds > 0 ? seconds : -1;
}

double retryAfterWait(const ConnectionOptions& options, const std::string& retryAfter) {
  auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  double wait = parseRetryAfter(retryAfter, now);
  // llround has no defined result for a double beyond long long, so huge waits are logged as
  // words.
  auto shown = [](double seconds) {
    return seconds >= 1e15 ? std::string("more than 10^15") : std::to_string(std::llround(seconds));
  };
  // With the default limits, 900 s is cut to 600 with a warning, 45 s is kept and logged as info,
  // and 20 s passes silently. The -1 for "no wait named" goes through unchanged.
  if (wait > options.maxRetryAfterSeconds) {
    log::getLogger(kLoggerName)
        .warning("Azure asked to wait " + shown(wait) + " s before the next request; waiting " +
                 shown(options.maxRetryAfterSeconds) + " s");
    wait = options.maxRetryAfterSeconds;
  } else if (wait > options.maxBackoffSeconds) {
    // A long pause should not look like a hang.
    log::getLogger(kLoggerName)
        .info("Azure asked to wait " + shown(wait) + " s before the next request");
  }
  return wait;
}

void backoff(const ConnectionOptions& options, int attempt, const std::string& retryAfter) {
  double wait = retryAfterWait(options, retryAfter);
  // With the defaults, attempts 1, 2 and 3 wait 1, 2 and 4 s; a sixth would give 32 and is held to
  // 30. A wait named by the server is not held to maxBackoffSeconds.
  if (wait < 0)
    wait = std::min(options.backoffSeconds * std::pow(2.0, std::max(0, attempt - 1)),
                    options.maxBackoffSeconds);
  sys::sleepFor(wait);
}

ClientSecretCredential::ClientSecretCredential(std::string tenantId, std::string clientId,
                                               std::string clientSecret, CredentialOptions options)
    : tenantId_(std::move(tenantId)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      options_(std::move(options)) {}

AccessToken ClientSecretCredential::getToken(const std::string& scope) {
  // Held through the request and its backoff sleeps: concurrent callers wait here and then find
  // the new token in the cache instead of each asking for one. Callers for other scopes wait as
  // well.
  std::lock_guard<std::mutex> lock(mutex_);
  const ConnectionOptions& conn = options_.connection;
  // Taken before the request and used again for the new expiry, so time spent on retries shortens
  // the token's assumed life rather than stretching it.
  auto now = conn.clock ? conn.clock() : std::chrono::system_clock::now();
  // A token granted for 3600 s is reused for 3300 s with the default margin of 300; one granted
  // for 300 s or less is requested again at the next call.
  if (auto hit = cache_.find(scope);
      hit != cache_.end() && hit->second.expiresOn - options_.refreshMargin > now)
    return hit->second;

  http::Request req;
  req.method = "POST";
  req.url = authorityHost(options_.authorityHost) + "/" + http::urlEncode(tenantId_) +
            "/oauth2/v2.0/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = http::formEncode({{"client_id", clientId_},
                               {"client_secret", clientSecret_},
                               {"grant_type", "client_credentials"},
                               {"scope", scope}});
  http::Options httpOptions = effectiveHttpOptions(conn.http);
  log::getLogger(kLoggerName)
      .debug("POST " + http::urlForLog(req.url) + " (client credentials of " + clientId_ + ")");
  http::Response resp;
  try {
    // Asking for a token changes nothing: it may be asked again whatever happened.
    resp = sendWithRetries(conn, req, httpOptions, true, {}, false);
  } catch (const http::TransportError& e) {
    // The exception is built anew because its text may quote the secret; only the masked text is
    // carried over.
    throw http::TransportError(scrub(e.what(), clientSecret_));
  }

  Json body;
  std::string unread;  // why an answer of status 200 holds no token
  try {
    body = loadsPy(resp.body);
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
      unread = "no access_token in the answer";
  } catch (const std::exception& e) {
    // Back to null, so the object checks below fail and no half-read answer is used.
    body = Json();
    unread = e.what();
  }
  if (resp.status != 200 || !body.is_object() || !body.contains("access_token") ||
      !body["access_token"].is_string()) {
    std::string code, description;
    if (body.is_object()) {
      if (body.contains("error") && body["error"].is_string())
        code = body["error"].get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string())
        description = body["error_description"].get<std::string>();
    }
    // Any 4xx still standing after the retries counts as a refusal, 429 included. Other answers,
    // among them a 200 without a usable token, become a plain AzureError, and only for the 200 is
    // the reason in `unread` added.
    if (resp.status >= 400 && resp.status < 500)
      throw AuthenticationError(resp.status, scrub(code, clientSecret_),
                                scrub(description, clientSecret_));
    throw AzureError("Token request to " + http::urlForLog(req.url) + " failed: HTTP " +
                     std::to_string(resp.status) +
                     (code.empty() ? "" : " " + scrub(code, clientSecret_)) +
                     (resp.status == 200 ? " (" + scrub(unread, clientSecret_) + ")" : ""));
  }

  // Reached only with a token in hand, so a failed request leaves the cache as it was. The caller
  // gets a copy, which stays valid when a later call renews this entry.
  AccessToken& cached_ = cache_[scope];
  cached_.token = body["access_token"].get<std::string>();
  cached_.expiresOn = now + std::chrono::seconds(expiresInSeconds(
                                body.contains("expires_in") ? body["expires_in"] : Json()));
  return cached_;
}

}  // namespace platform::azure
