// Azure sign-in for the Resource Manager: a service principal's client-credentials grant against
// the identity platform, with the token cached until shortly before it expires.
//
// Endpoints come from the options, else from the environment, else the public cloud:
//   authority host     AZURE_AUTHORITY_HOST          https://login.microsoftonline.com
//   Resource Manager   AZURE_RESOURCE_MANAGER_URL    https://management.azure.com
//   token audience     AZURE_RESOURCE_MANAGER_AUDIENCE   the Resource Manager URL
//   extra trusted CA   AZURE_CA_BUNDLE               (none: the system store only)
// The client secret and the tokens never appear in a log line or in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/http.h"
#include "platform/value/json_fwd.h"

namespace platform::azure {

// The logger request lines go to (DEBUG); it never shows a secret or a token.
constexpr const char* kLoggerName = "platform.azure";

constexpr const char* kDefaultAuthorityHost = "https://login.microsoftonline.com";
constexpr const char* kDefaultResourceManager = "https://management.azure.com";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Transport settings shared by the Azure clients.
struct ConnectionOptions {
  // Where requests go; empty: http::defaultTransport() at each request.
  std::shared_ptr<http::Transport> transport;
  // TLS and timeouts; an empty caBundle takes AZURE_CA_BUNDLE when set.
  http::Options http;
  // Attempts per request, the first included, for throttling, 5xx and transport failures.
  int maxAttempts = 4;
  // First backoff wait and its upper bound, seconds (doubled after each failed attempt).
  double backoffSeconds = 1.0;
  double maxBackoffSeconds = 30.0;
  // The longest Retry-After (of a throttled request or a long-running operation) that is
  // honoured as asked; a longer one is cut to this and logged.
  double maxRetryAfterSeconds = 600.0;
  // The time the token cache compares with; tests make it fixed.
  Clock clock;
};

// The http::Options to use: `options` with AZURE_CA_BUNDLE filled in when it names no CA file.
http::Options effectiveHttpOptions(const http::Options& options);
std::shared_ptr<http::Transport> effectiveTransport(const ConnectionOptions& options);
// "https://login.microsoftonline.com" or its override, without a trailing "/".
std::string authorityHost(const std::string& configured = "");
// "https://management.azure.com" or its override, without a trailing "/".
std::string resourceManagerUrl(const std::string& configured = "");
// The token scope for a Resource Manager endpoint: "<audience>/.default", the audience being
// AZURE_RESOURCE_MANAGER_AUDIENCE when set, else the endpoint itself (so a sovereign cloud's
// endpoint gets that cloud's tokens). An audience already ending in "/.default" is kept.
std::string resourceManagerScope(const std::string& endpoint);

// Base of the Azure errors below; also what a failed sign-in throws.
class AzureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The identity platform refused the sign-in (wrong secret, unknown tenant or client, ...).
// what(): "Authentication failed: <error>: <first line of error_description>".
class AuthenticationError : public AzureError {
 public:
  AuthenticationError(int status, std::string code, const std::string& description);
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

struct AccessToken {
  std::string token;
  std::chrono::system_clock::time_point expiresOn;
};

// Anything that hands out bearer tokens for a scope.
class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual AccessToken getToken(const std::string& scope) = 0;
};

struct CredentialOptions {
  ConnectionOptions connection;
  // Empty: AZURE_AUTHORITY_HOST, else the public cloud's host.
  std::string authorityHost;
  // A cached token is renewed when it has less than this left.
  std::chrono::seconds refreshMargin{300};
};

// Client credentials of a service principal (tenant, application id, secret).
class ClientSecretCredential : public TokenCredential {
 public:
  ClientSecretCredential(std::string tenantId, std::string clientId, std::string clientSecret,
                         CredentialOptions options = {});
  ClientSecretCredential(const ClientSecretCredential&) = delete;
  ClientSecretCredential& operator=(const ClientSecretCredential&) = delete;

  // A token for the scope: the cached one while it has more than refreshMargin left, else a new
  // one from POST <authority>/<tenant>/oauth2/v2.0/token. Throws AuthenticationError when the
  // identity platform refuses, AzureError on another answer, http::TransportError when it cannot
  // be reached after the retries.
  AccessToken getToken(const std::string& scope) override;

  const std::string& tenantId() const { return tenantId_; }
  const std::string& clientId() const { return clientId_; }

 private:
  std::string tenantId_;
  std::string clientId_;
  std::string clientSecret_;
  CredentialOptions options_;
  std::mutex mutex_;
  std::map<std::string, AccessToken> cache_;  // by scope
};

// Backoff wait before attempt `attempt` + 1 (attempt counts from 1), through sys::sleepFor:
// the server's Retry-After when it sent one (up to maxRetryAfterSeconds), else backoffSeconds
// doubled per attempt (up to maxBackoffSeconds).
void backoff(const ConnectionOptions& options, int attempt, const std::string& retryAfter);

// The wait a Retry-After asks for, in seconds, cut to maxRetryAfterSeconds with a WARNING (one
// longer than maxBackoffSeconds is logged at INFO); -1 when there is none or it is unreadable.
double retryAfterWait(const ConnectionOptions& options, const std::string& retryAfter);

// Sends `req`, trying again after backoff() on a transport failure or on a 429/408/5xx answer
// or a 4xx answer with Retry-After, up to the connection's maxAttempts (once when `retry` is
// off). A request that changes state (`changesState`; unset: every method but GET and HEAD) is
// sent again after a transport failure only when it certainly never went out (no connection,
// TLS handshake failure, name resolution). `prepare` runs before every attempt (a fresh token,
// for example). Each attempt is logged at DEBUG without query string or headers. The last
// transport failure is rethrown; the last answer is returned whatever its status.
http::Response sendWithRetries(const ConnectionOptions& options, http::Request req,
                               const http::Options& httpOptions, bool retry,
                               const std::function<void(http::Request&)>& prepare = {},
                               std::optional<bool> changesState = std::nullopt);

// The URL without the slashes it ends with.
std::string withoutTrailingSlash(std::string url);

// Retry-After in seconds (a number of seconds, or an HTTP date against `now`); -1 when absent,
// unreadable, 0 or a date already past (no wait named: the caller waits its own interval).
// Values beyond any clock (1e300, a date in year 9999) come back as large doubles, never
// overflowing.
double parseRetryAfter(const std::string& value, std::chrono::system_clock::time_point now);

// A token reply's expires_in (a number, or a number in text) as seconds from now, held to
// 0 .. one year; 3600 when absent, unreadable, infinite or NaN.
long long expiresInSeconds(const Json& value);

}  // namespace platform::azure
