// A client of one AWS service in one region: calls operations by name with the SDK's parameter
// and result shapes, pages through results, retries what is worth retrying.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/credentials.h"
#include "platform/aws/service_error.h"
#include "platform/http/http.h"
#include "platform/value/json_fwd.h"

namespace platform::aws {

class ServiceModel;
struct Operation;

struct ClientOptions {
  // Where requests go; empty: http::defaultTransport() at each request.
  std::shared_ptr<http::Transport> transport;
  // Replaces the resolved endpoint ("http://127.0.0.1:5000"); empty: resolveEndpoint, which
  // honours AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_<SERVICE>.
  std::string endpointUrl;
  http::Options http;
  // Attempts per call, the first included (the standard retry mode's 3).
  int maxAttempts = 3;
  // Upper bound of one backoff wait, seconds.
  double maxBackoffSeconds = 20.0;
  // A number in [0, 1) that scales each backoff wait; tests make it fixed.
  std::function<double()> jitter;
  // The signing clock; tests make it fixed.
  std::function<std::chrono::system_clock::time_point()> clock;
  // S3 only: always address buckets in the path ("/bucket/key"), never in the host name.
  bool s3ForcePathStyle = false;
  // Pages one listing may take: far beyond any real one, it stops a service whose tokens
  // never end.
  int maxPages = 100000;
};

// Answers some calls in place of the service, in front of everything call() does (a read cache
// of one run, say). A client made with Client::withLayer asks it first.
class CallLayer {
 public:
  virtual ~CallLayer() = default;
  // `operation` is the model name ("DescribeRouteTables"). True with `result` set when the layer
  // answers; false lets the call go to the service as usual.
  virtual bool answer(const std::string& operation, const Json& params, Json& result) = 0;
};

// The logger DEBUG call lines go to; it never shows a secret, a token or a signature.
constexpr const char* kLoggerName = "platform.aws";

class Client {
 public:
  // `service` is the model's name: "ec2", "s3", "sts", "iam", "elbv2", "directconnect",
  // "service-quotas". An empty region means defaultRegion().
  Client(std::string service, std::string region, Credentials credentials,
         ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& service() const;
  const std::string& region() const;
  const Credentials& credentials() const;
  const ClientOptions& options() const;
  const ServiceModel& model() const;
  // The base URL requests go to ("https://ec2.eu-west-1.amazonaws.com").
  const std::string& endpointUrl() const;
  // True when the endpoint came from an override (options or environment), not from AWS.
  bool endpointOverridden() const;

  // Calls an operation by model name or snake_case name. The result is the operation's output
  // shape plus "ResponseMetadata" (RequestId, HTTPStatusCode, HTTPHeaders, RetryAttempts).
  // Throws ServiceError for an error answer, http::TransportError when the service could not
  // be reached after the retries, ValueError for an unknown operation.
  Json call(const std::string& operation, const Json& params);
  Json call(const std::string& operation);
  // The same, with the successful answer's payload (an S3 object's Body) written to `payload`
  // as it arrives instead of returned in the result: an object of any size (up to the answer
  // bound) costs one piece of memory. A retry starts the payload again (payload.restart()).
  Json call(const std::string& operation, const Json& params, http::BodyWriter& payload);

  // Pages through a paginated operation: calls onPage with each page's result, in order.
  // Return false from onPage to stop early. ValueError when the operation has no paginator;
  // PagingError when an answer's next token cannot lead to the next page.
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json& page)>& onPage);
  std::vector<Json> paginate(const std::string& operation, const Json& params);
  // All pages merged: the result keys' lists joined, the other keys from the first page.
  Json paginateAll(const std::string& operation, const Json& params);

  // Signs and sends a request that the caller built (a path and query below the endpoint, for
  // example), with the same retries and logging as call(); returns the raw response whatever
  // its status. `url` may be absolute or a path starting with "/".
  http::Response send(http::Request request);

  // A client of another service with the same region, credentials and options.
  Client clientFor(const std::string& service) const;
  // A client of the same service with other credentials (an assumed role, for example).
  Client withCredentials(Credentials credentials) const;
  // A client like this one whose calls (pages included) ask `layer` first; this one is left
  // as it is, so the layer can reach the service through it.
  Client withLayer(std::shared_ptr<CallLayer> layer) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The credentials in an AssumeRole (or GetSessionToken) result: Credentials.AccessKeyId,
// SecretAccessKey and SessionToken; KeyError when one is missing.
Credentials credentialsFromResult(const Json& result);

// Evaluates a paginator expression of the models ("NextMarker || Contents[-1].Key") on a result.
Json evaluatePaginationExpression(const std::string& expression, const Json& data);

// Whether an operation changes state: every one but those named Describe*, Get*, List*,
// Search*, Head* and AssumeRole. After a transport failure such an operation is sent again
// only when the request certainly never went out; reads are retried freely.
bool changesState(const std::string& operation);

// Standard retry decision for a service error code and HTTP status.
bool isRetryableError(const std::string& code, int httpStatus);

// The IAM action under which AWS authorizes an operation of a service (model names):
// "ec2:DescribeVpcs", "elasticloadbalancing:DescribeListeners"; S3 operations map to the actions
// S3 checks for them ("HeadObject" -> "s3:GetObject", "ListObjectsV2" -> "s3:ListBucket").
std::string iamAction(const std::string& service, const std::string& operation);

// A check of every call a client is about to send (a page, a retry of it, a call the read
// layer passes on): given the call's IAM action and the credentials that sign it, it returns
// why the call is refused, or "" to let it go. A refused call is never sent: the process ends
// (sys::endRefusedCall). No check is installed by default.
using CallCheck = std::function<std::string(const std::string& action, const Credentials& signer)>;
void setCallCheck(CallCheck check);

}  // namespace platform::aws
