/*
 * Signs an HTTP request in place with AWS Signature Version 4. signV4 removes what an earlier
 * signing left, adds the new date, payload and token headers, and then has canonicalize turn the
 * request into one normalised text. The hash of that text, with the date and scope, is signed with
 * a key derived by a chain of HMACs. The headers to be signed must be in place before canonicalize
 * runs, since it covers what it finds; Authorization comes after it.
 */
#include "platform/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

namespace platform::aws {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, so that the result can serve as the key of the next step.
// They may include zero bytes, hence the string is built with an explicit size.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), size);
}

// Trims and folds every run of whitespace (line folds included) into one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The space is held back until another character follows, so none is written at either end:
      // "  a   b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

struct SigningUrl {
  std::string scheme, authority, path, query;
};

SigningUrl splitSigningUrl(const std::string& url) {
  SigningUrl p;
  std::string_view rest = url;
  auto schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    p.scheme = lower(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
  }
  auto authorityEnd = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, authorityEnd));
  auto at = p.authority.rfind('@');
  if (at != std::string::npos) p.authority.erase(0, at + 1);
  if (authorityEnd == std::string_view::npos) return p;
  rest.remove_prefix(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

// The Host header libcurl would send: the port only when it is not the scheme's default.
std::string hostOf(const SigningUrl& url) {
  std::string host = url.authority;
  auto colon = host.rfind(':');
  // A closing bracket after the last colon means that the colon belongs to an IPv6 address.
  // "[::1]" therefore stays whole, while "[::1]:443" under https loses its port.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if ((url.scheme == "https" && port == "443") || (url.scheme == "http" && port == "80") ||
        port.empty())
      host.erase(colon);
  }
  return host;
}

// Dot segments removed and empty segments dropped; a trailing slash is kept.
std::string normalisePath(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored. "/a/./b//../c/" comes out as
      // "/a/c/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& seg : segments) out += "/" + http::urlEncode(seg);
  const bool trailing = path.size() > 1 && path.back() == '/';
  if (out.empty() || trailing) out += "/";
  return out;
}

std::string canonicalUri(const std::string& path, bool s3Style) {
  // A URL without a path is signed as "/", in both styles.
  if (path.empty()) return "/";
  if (s3Style) return path;
  return normalisePath(path);
}

// Decoding and encoding again gives each name and value one spelling, whichever way the URL wrote
// it. A name without "=" gets an empty value, so "b=2&a&b=1" becomes "a=&b=1&b=2".
std::string canonicalQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      pairs.emplace_back(http::urlEncode(http::urlDecode(key)),
                         http::urlEncode(http::urlDecode(value)));
    }
    start = end + 1;
  }
  // The order is that of the encoded names, then of the encoded values, so sorting has to follow
  // the encoding.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Expects the name in lower case, as canonicalize passes it.
bool unsignedHeader(const std::string& lowerName, const SignOptions& opts) {
  return lowerName == "authorization" || lowerName == "user-agent" || lowerName == "expect" ||
         lowerName == "x-amzn-trace-id" ||
         (!opts.signSessionToken && lowerName == "x-amz-security-token");
}

struct Canonical {
  std::string request;
  std::string signedHeaders;
};

Canonical canonicalize(const http::Request& req, const SignOptions& opts) {
  SigningUrl url = splitSigningUrl(req.url);
  // The map yields the headers sorted by lower-case name, the order the signature needs both in
  // the header block and in the signed list.
  std::map<std::string, std::string> headers;
  bool hasHost = false;
  for (const auto& [name, value] : req.headers) {
    std::string key = lower(name);
    if (unsignedHeader(key, opts)) continue;
    hasHost = hasHost || key == "host";
    auto [it, fresh] = headers.emplace(key, canonicalValue(value));
    // Repeated headers are joined with commas in the order the request has them.
    if (!fresh) it->second += "," + canonicalValue(value);
  }
  // Keeps the canonical form complete for a request that has not been given its Host header yet.
  if (!hasHost) headers.emplace("host", hostOf(url));

  Canonical c;
  std::string headerBlock;
  for (const auto& [name, value] : headers) {
    headerBlock += name + ":" + value + "\n";
    if (!c.signedHeaders.empty()) c.signedHeaders += ';';
    c.signedHeaders += name;
  }
  // The option comes first, then a hash header already on the request, and last the hash of the
  // body.
  std::string payload = opts.payloadHash;
  if (payload.empty()) {
    for (const auto& [name, value] : req.headers)
      if (iequals(name, "x-amz-content-sha256")) payload = value;
  }
  if (payload.empty()) payload = sha256Hex(req.body);
  // Each header line brings its own line end, so the extra one after the block makes the blank
  // line the format requires.
  c.request = req.method + "\n" + canonicalUri(url.path, opts.s3Style) + "\n" +
              canonicalQuery(url.query) + "\n" + headerBlock + "\n" + c.signedHeaders + "\n" +
              payload;
  return c;
}

void removeHeader(http::Request& req, std::string_view name) {
  std::erase_if(req.headers, [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return hex(out, size);
}

std::string amzDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // The trailing Z promises UTC, so the time must not go through the local zone. The text takes 16
  // characters and its terminator.
  gmtime_r(&t, &tm);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string canonicalRequest(const http::Request& req, const SignOptions& opts) {
  return canonicalize(req, opts).request;
}

std::string stringToSign(const std::string& canonicalRequest, const std::string& amzDate,
                         const std::string& scope) {
  return std::string(kAlgorithm) + "\n" + amzDate + "\n" + scope + "\n" +
         sha256Hex(canonicalRequest);
}

void signV4(http::Request& req, const Credentials& credentials, const std::string& region,
            const std::string& service, std::chrono::system_clock::time_point now,
            const SignOptions& opts) {
  // Old values must go before canonicalize runs: it would sign a stale date or token together with
  // the new one, and would take a leftover hash header for the payload hash.
  for (const char* name :
       {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "x-amz-content-sha256"})
    removeHeader(req, name);
  bool hasHost = false;
  for (const auto& h : req.headers) hasHost = hasHost || iequals(h.first, "host");
  // Host goes on the request itself, so the value that is signed is also the one handed to the
  // transport.
  if (!hasHost) req.headers.emplace_back("Host", hostOf(splitSigningUrl(req.url)));

  const std::string date = amzDate(now);
  req.headers.emplace_back("X-Amz-Date", date);
  if (opts.contentSha256Header)
    req.headers.emplace_back("x-amz-content-sha256",
                             opts.payloadHash.empty() ? sha256Hex(req.body) : opts.payloadHash);
  const bool token = !credentials.sessionToken.empty();
  if (token && opts.signSessionToken)
    req.headers.emplace_back("X-Amz-Security-Token", credentials.sessionToken);

  const Canonical canonical = canonicalize(req, opts);
  const std::string day = date.substr(0, 8);
  const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  // Each result is the key of the next step, in the fixed order day, region, service, terminator.
  // The scope names the same four values, so both must change together.
  std::string key = hmac("AWS4" + credentials.secretAccessKey, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string mac = hmac(key, stringToSign(canonical.request, date, scope));
  req.headers.emplace_back(
      "Authorization", std::string(kAlgorithm) + " Credential=" + credentials.accessKeyId + "/" +
                           scope + ", SignedHeaders=" + canonical.signedHeaders + ", Signature=" +
                           hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
  // Added after the canonical text was built, so the token is sent but does not appear in
  // SignedHeaders.
  if (token && !opts.signSessionToken)
    req.headers.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
}

}  // namespace platform::aws
