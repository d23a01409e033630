// AWS Signature Version 4 for requests sent in one piece.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/aws/credentials.h"
#include "platform/http/http.h"

namespace platform::aws {

struct SignOptions {
  // S3 signs the path exactly as sent: no dot-segment or slash normalisation, no second
  // percent-encoding. Other services get both.
  bool s3Style = false;
  // Adds x-amz-content-sha256 (S3 requires it).
  bool contentSha256Header = false;
  // false: X-Amz-Security-Token is added after signing, outside the signed headers.
  bool signSessionToken = true;
  // The payload hash to sign ("UNSIGNED-PAYLOAD" or a precomputed hex SHA-256); "" hashes the
  // body.
  std::string payloadHash;
};

// Signs the request in place: sets X-Amz-Date, X-Amz-Security-Token (when the credentials have
// a session token), x-amz-content-sha256 (when asked) and Authorization, replacing earlier
// values, so a request can be signed again before a retry. A Host header is added from the URL
// (host, and the port when it is not the scheme's default) unless the request has one. Every
// header is signed except User-Agent, Expect and X-Amzn-Trace-Id, which proxies may change.
// The URL's path and query must be percent-encoded as they go on the wire.
void signV4(http::Request& req, const Credentials& credentials, const std::string& region,
            const std::string& service, std::chrono::system_clock::time_point now,
            const SignOptions& opts = {});

// The pieces of the signature, for tests and diagnostics.
// The canonical request of req as it stands (Authorization is never part of it).
std::string canonicalRequest(const http::Request& req, const SignOptions& opts = {});
// "AWS4-HMAC-SHA256\n<amzDate>\n<scope>\n<hex sha256 of canonical request>"
std::string stringToSign(const std::string& canonicalRequest, const std::string& amzDate,
                         const std::string& scope);
// "20150830T123600Z"
std::string amzDate(std::chrono::system_clock::time_point when);
// Hex SHA-256, lower case.
std::string sha256Hex(std::string_view data);

}  // namespace platform::aws
