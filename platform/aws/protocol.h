// Model-driven wire protocols: ec2, query, json and rest-xml. Each turns an operation's
// parameters into an HTTP request and an HTTP response into the SDK's result shape (member
// names as in the model, timestamps as ISO-8601 text, blobs as raw bytes), or into an error.
#pragma once

#include <functional>
#include <string>

#include "platform/aws/model.h"
#include "platform/http/http.h"
#include "platform/value/json.h"

namespace platform::aws {

// The part of a request the protocol decides; the client adds scheme, host and signature.
struct SerializedRequest {
  std::string method;
  std::string path;       // path and query string, percent-encoded: "/", "/bucket/key?uploads"
  http::Headers headers;  // protocol headers (Content-Type, X-Amz-Target, Content-MD5, ...)
  std::string body;
  std::string hostPrefix;  // endpoint host prefix with labels filled in ("" when none)
};

SerializedRequest serializeRequest(const ServiceModel& model, const Operation& op,
                                   const Json& params);

// Parses a successful response into the operation's result shape ({} without an output shape).
// `requestId`, when given, receives the request id the response carries ("" when none).
Json parseResponse(const ServiceModel& model, const Operation& op, const http::Response& response,
                   std::string* requestId = nullptr);

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string requestId;
  Json details;  // the error's modelled fields, when the model knows the code
};

// Reads the error out of a failed response. A response without a usable body (HEAD, empty,
// not parseable) gives the HTTP status as the code ("404").
ErrorInfo parseError(const ServiceModel& model, const Operation& op,
                     const http::Response& response);

// True when a response with this status still carries an error (S3 answers some operations
// with 200 and an <Error> document).
bool isErrorResponse(const ServiceModel& model, const Operation& op,
                     const http::Response& response);

// The source of idempotency tokens filled in for members that ask for one (a random UUID v4);
// tests install a fixed one. Returns the previous source; an empty function restores.
using TokenSource = std::function<std::string()>;
TokenSource setIdempotencyTokenSource(TokenSource source);
std::string newIdempotencyToken();

}  // namespace platform::aws
