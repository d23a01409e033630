/*
 * Sends calls to AWS services and turns the answers into JSON, driven by a per-service model
 * instead of hand-written code for each operation. A call first goes to an optional layer that may
 * answer it; otherwise its parameters are checked against the model, an optional process-wide
 * check may refuse it, and it is serialized once. Each attempt then builds, signs and sends a
 * fresh request, and failures lead to a retry, a move to another S3 region or an exception. Raw
 * requests take a shorter path that shares only the signing, transport and backoff. The client is
 * a handle on shared state, so copies of it refer to the same settings.
 */
#include "platform/aws/client.h"

#include <cmath>
#include <map>
#include <random>

#include "platform/aws/codec.h"
#include "platform/aws/endpoints.h"
#include "platform/aws/model.h"
#include "platform/aws/protocol.h"
#include "platform/aws/sigv4.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::aws {

namespace {

// Members the model does not know are refused before anything is sent: a misspelt filter
// dropped on the way would widen what a call lists, changes or deletes.
void checkMembers(const Shape& shape, const Json& value, const std::string& where) {
  // Walks the shape and the value side by side. Only member names are judged: a value whose JSON
  // type does not fit its shape is passed over without an error.
  switch (shape.type) {
    case Shape::Type::Structure: {
      if (!value.is_object()) return;
      for (const auto& [key, member] : value.items()) {
        const Member* m = shape.findMember(key);
        if (!m) {
          std::string known;
          for (const auto& mm : shape.members) known += (known.empty() ? "" : ", ") + mm.name;
          throw ValueError("Parameter validation failed:\nUnknown parameter in " + where +
                           ": \"" + key + "\", must be one of: " + known);
        }
        // The path grows with the depth, so a misspelling in the second filter is reported as
        // "input.Filters[1]" and not just as "input".
        if (m->shape) checkMembers(*m->shape, member, where + "." + key);
      }
      return;
    }
    case Shape::Type::List:
      if (!value.is_array() || !shape.member.shape) return;
      for (std::size_t i = 0; i < value.size(); ++i)
        checkMembers(*shape.member.shape, value[i], where + "[" + std::to_string(i) + "]");
      return;
    // Map keys are the caller's own data and cannot be unknown, so only the values are checked.
    case Shape::Type::Map:
      if (!value.is_object() || !shape.value.shape) return;
      for (const auto& [key, v] : value.items())
        checkMembers(*shape.value.shape, v, where + "." + key);
      return;
    default:
      return;
  }
}

// An operation without an input shape accepts null or an empty object; anything else goes through
// checkMembers, which throws ValueError at the first unknown name.
void validateParams(const Operation& op, const Json& params) {
  if (!op.input) {
    if (params.is_object() && !params.empty())
      throw ValueError("Parameter validation failed:\n" + op.name + " takes no parameters");
    return;
  }
  checkMembers(*op.input, params, "input");
}

// IAM answers policy documents as URL-encoded JSON text; callers get them as JSON objects, as
// the SDK hands them out. A document that does not decode stays text.
void decodePolicyDocuments(const Shape& shape, Json& value) {
  // Follows the output shape through the answer and replaces strings in place. The shape's name
  // decides which strings are documents, so ordinary text that happens to look like JSON is left
  // alone.
  switch (shape.type) {
    case Shape::Type::Structure:
      if (!value.is_object()) return;
      for (const auto& m : shape.members) {
        auto it = value.find(m.name);
        if (it != value.end() && m.shape) decodePolicyDocuments(*m.shape, *it);
      }
      return;
    case Shape::Type::List:
      if (!value.is_array() || !shape.member.shape) return;
      for (auto& v : value) decodePolicyDocuments(*shape.member.shape, v);
      return;
    case Shape::Type::Map:
      if (!value.is_object() || !shape.value.shape) return;
      for (auto& [k, v] : value.items()) decodePolicyDocuments(*shape.value.shape, v);
      return;
    case Shape::Type::String:
      if (shape.name == "policyDocumentType" && value.is_string()) {
        try {
          // The right-hand side is fully evaluated before the assignment, so a ValueError from it
          // leaves the original text in place.
          value = loadsPy(http::urlDecode(value.get<std::string>()));
        } catch (const ValueError&) {
          // Stays text.
        }
      }
      return;
    default:
      return;
  }
}

// Gives a value from 0 up to but not including 1. Every thread seeds its own engine, so no lock is
// needed.
double randomJitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// The pieces of an endpoint URL, kept apart so that joinUrl can put a bucket label in front of the
// host.
struct UrlParts {
  std::string scheme;  // "https"
  std::string host;    // "ec2.us-east-1.amazonaws.com"
  std::string port;    // "" or "5000"
  std::string base;    // path below the host, without a trailing slash ("" or "/custom")
};

UrlParts splitUrl(const std::string& url) {
  UrlParts u;
  std::string rest = url;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) {
    u.scheme = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);
  } else {
    u.scheme = "https";
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.base = rest.substr(slash);
  while (!u.base.empty() && u.base.back() == '/') u.base.pop_back();
  // [v6]:port or host:port
  auto colon = authority.rfind(':');
  // A colon with a "]" after it belongs to an IPv6 address and not to a port: "[::1]" stays whole,
  // while "[::1]:5000" gives host "[::1]" and port "5000".
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    u.port = authority.substr(colon + 1);
    authority.resize(colon);
  }
  u.host = authority;
  return u;
}

// The prefix must bring its own trailing dot, as it is placed directly before the host. An empty
// path becomes "/".
std::string joinUrl(const UrlParts& u, const std::string& hostPrefix, const std::string& path) {
  std::string url = u.scheme + "://" + hostPrefix + u.host;
  if (!u.port.empty()) url += ":" + u.port;
  return url + u.base + (path.empty() ? "/" : path);
}

// The suffixes start with a dot, so "notamazonaws.com" does not match.
bool isAwsHost(const std::string& host) {
  auto endsWith = [&](const std::string& suffix) {
    return host.size() >= suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(".amazonaws.com") || endsWith(".amazonaws.com.cn") || endsWith(".api.aws");
}

// A bucket name that can be the first label(s) of a host name under TLS: lower case letters,
// digits and hyphens, 3 to 63 characters, no dots (a dotted name breaks the wildcard
// certificate).
bool virtualHostable(const std::string& bucket) {
  // Path-style addressing is used for the names refused here; see buildUrl.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    // The casts matter: the character functions are undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// Matches on part of the name and ignores case, so "SecretAccessKey" and "MasterUserPassword" both
// count. It adds to the model's own sensitive marks, which redact honours separately.
bool isSecretName(const std::string& name) {
  std::string n = platform::asciiLower(name);
  for (const char* word : {"secret", "password", "sessiontoken", "privatekey"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

// The parameters as a log may show them: sensitive members and secrets masked, blobs as sizes.
Json redact(const Member* ref, const Json& value) {
  // A member the model does not describe has no shape to follow and is returned as it is.
  if (!ref || !ref->shape) return value;
  const Shape& s = *ref->shape;
  // Tested before the type, so a sensitive structure or list is masked as a whole and its size and
  // keys do not show.
  if (s.sensitive) return "****";
  switch (s.type) {
    case Shape::Type::Structure: {
      if (!value.is_object()) return value;
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) {
        const Member* m = s.findMember(k);
        // The name is tested first, so a secret-looking key is masked even when the model does not
        // mark it or does not know it.
        out[k] = isSecretName(k) ? Json("****") : redact(m, v);
      }
      return out;
    }
    case Shape::Type::List: {
      if (!value.is_array()) return value;
      Json out = Json::array();
      for (const auto& v : value) out.push_back(redact(&s.member, v));
      return out;
    }
    case Shape::Type::Map: {
      if (!value.is_object()) return value;
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = redact(&s.value, v);
      return out;
    }
    case Shape::Type::Blob:
      if (value.is_string())
        return "<" + std::to_string(value.get<std::string>().size()) + " bytes>";
      return value;
    default:
      return value;
  }
}

// Cuts the query string, which can carry request parameters, before a URL is logged. Without a "?"
// the whole URL is kept.
std::string safeUrl(const std::string& url) { return url.substr(0, url.find('?')); }

// Holds the one check shared by all clients in the process. The function-local static is built on
// first use, so it does not depend on the initialization order of other files.
CallCheck& callCheck() {
  static CallCheck check;
  return check;
}

}  // namespace

// Names the permission that a call needs, for the call check. For S3, "HeadObject" becomes
// "s3:GetObject", and an operation not in the table keeps its name, as in "s3:PutObject".
std::string iamAction(const std::string& service, const std::string& operation) {
  if (service == "s3") {
    // S3 authorizes several operations under one action of another name.
    static const std::map<std::string, std::string> kS3{
        {"HeadObject", "GetObject"},
        {"ListObjects", "ListBucket"},
        {"ListObjectsV2", "ListBucket"},
        {"HeadBucket", "ListBucket"},
        {"ListBuckets", "ListAllMyBuckets"},
        {"CreateMultipartUpload", "PutObject"},
        {"UploadPart", "PutObject"},
        {"CompleteMultipartUpload", "PutObject"},
        {"ListMultipartUploads", "ListBucketMultipartUploads"},
        {"ListParts", "ListMultipartUploadParts"},
        {"DeleteObjects", "DeleteObject"},
        {"GetPublicAccessBlock", "GetBucketPublicAccessBlock"},
        {"PutPublicAccessBlock", "PutBucketPublicAccessBlock"},
        {"DeletePublicAccessBlock", "PutBucketPublicAccessBlock"},
    };
    const auto it = kS3.find(operation);
    return "s3:" + (it == kS3.end() ? operation : it->second);
  }
  // IAM prefixes are the signing names of the services ("elbv2" signs as
  // "elasticloadbalancing", "service-quotas" as "servicequotas").
  return ServiceModel::embedded(service)->signingName() + ":" + operation;
}

// Replaces the earlier check for every client, including those already built, because
// Client::Impl::call looks it up on each call. An empty function turns checking off.
void setCallCheck(CallCheck check) { callCheck() = std::move(check); }

// Judges by the start of the name; an operation with none of these prefixes counts as a change.
// The answer decides whether a call that may already have been delivered can be sent again, so a
// new prefix here also allows such repeats.
bool changesState(const std::string& operation) {
  for (const char* prefix : {"Describe", "Get", "List", "Search", "Head"})
    if (operation.rfind(prefix, 0) == 0) return false;
  // Temporary credentials are handed out, nothing in the account changes.
  return operation != "AssumeRole";
}

// Either the error code or the status is enough. A throttling code sent with status 400 is
// retried, and so is a 503 with an empty code, which is how Client::send uses it.
bool isRetryableError(const std::string& code, int httpStatus) {
  static const char* kCodes[] = {"Throttling",
                                 "ThrottlingException",
                                 "ThrottledException",
                                 "RequestThrottledException",
                                 "TooManyRequestsException",
                                 "ProvisionedThroughputExceededException",
                                 "TransactionInProgressException",
                                 "RequestLimitExceeded",
                                 "BandwidthLimitExceeded",
                                 "LimitExceededException",
                                 "RequestThrottled",
                                 "SlowDown",
                                 "PriorRequestNotComplete",
                                 "EC2ThrottledException",
                                 "RequestTimeout",
                                 "RequestTimeoutException",
                                 "InternalError",
                                 "IDPCommunicationError"};
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return httpStatus == 429 || httpStatus == 500 || httpStatus == 502 || httpStatus == 503 ||
         httpStatus == 504;
}

// Reads the credentials out of an answer such as that of AssumeRole. All three fields must be
// present, the session token included; the first one missing is named in a KeyError.
Credentials credentialsFromResult(const Json& result) {
  if (!result.contains("Credentials")) throw KeyError("Credentials");
  const Json& c = result.at("Credentials");
  Credentials out;
  for (const char* key : {"AccessKeyId", "SecretAccessKey", "SessionToken"}) {
    if (!c.contains(key)) throw KeyError(key);
  }
  out.accessKeyId = c.at("AccessKeyId").get<std::string>();
  out.secretAccessKey = c.at("SecretAccessKey").get<std::string>();
  out.sessionToken = c.at("SessionToken").get<std::string>();
  return out;
}

// State behind the client handle. Copies of a Client share one instance, so a change made here
// after construction would show in all of them; withLayer therefore works on a copy.
struct Client::Impl {
  std::string service;
  std::string region;
  Credentials credentials;
  ClientOptions options;
  std::shared_ptr<const ServiceModel> model;
  std::string endpointUrl;
  // Can differ from region, because an endpoint may name its own signing region.
  std::string signingRegion;
  // True for a custom endpoint, and also when the resolved host is not an AWS one. It keeps S3
  // buckets in the path and stops a region redirect from changing the host.
  bool overridden = false;
  std::shared_ptr<CallLayer> layer;

  bool isS3() const { return service == "s3"; }

  Json call(const std::string& operation, const Json& params, http::BodyWriter* payload);

  // The thread-local pointer keeps the default transport alive while the caller uses the returned
  // reference. It is fetched anew each time, so a changed default takes effect on the next
  // request.
  http::Transport& transport() {
    if (options.transport) return *options.transport;
    static thread_local std::shared_ptr<http::Transport> current;
    current = http::defaultTransport();
    return *current;
  }

  // Endpoint of this service in a region: the override, else the standard one.
  std::pair<std::string, std::string> endpointFor(const std::string& forRegion) const {
    // A custom endpoint serves every region under the same URL; only the signing region follows
    // the request.
    if (!options.endpointUrl.empty()) return {options.endpointUrl, forRegion};
    Endpoint e = resolveEndpoint(model->endpointPrefix(), forRegion, model->serviceId());
    return {e.url, e.signingRegion.empty() ? forRegion : e.signingRegion};
  }

  // Moves an S3 bucket from the path into the host where possible: "/my-bucket/a.txt" becomes path
  // "/a.txt" on a host starting with "my-bucket.". Otherwise the serialized path is used
  // unchanged.
  std::string buildUrl(const std::string& base, const SerializedRequest& sr, const Json& params,
                       bool overriddenEndpoint) const {
    UrlParts u = splitUrl(base);
    std::string path = sr.path;
    std::string hostPrefix = sr.hostPrefix;
    if (isS3() && !options.s3ForcePathStyle && !overriddenEndpoint && params.contains("Bucket") &&
        params["Bucket"].is_string()) {
      std::string bucket = params["Bucket"].get<std::string>();
      std::string lead = "/" + bucket;
      // The bucket must be the entire first path segment. Without the test of the next character,
      // bucket "logs" would also match the path "/logs-old/x".
      if (virtualHostable(bucket) && path.compare(0, lead.size(), lead) == 0 &&
          (path.size() == lead.size() || path[lead.size()] == '/' || path[lead.size()] == '?')) {
        path = path.substr(lead.size());
        // With the bucket removed, "/my-bucket?uploads" leaves "?uploads", which needs its slash
        // back to be a valid path.
        if (path.empty() || path[0] == '?') path = "/" + path;
        hostPrefix += bucket + ".";
      }
    }
    return joinUrl(u, hostPrefix, path);
  }

  // The signature covers the current time, so a retry must be signed again and not reuse the old
  // headers.
  void sign(http::Request& req, const std::string& forRegion) {
    SignOptions so;
    so.s3Style = isS3();
    so.contentSha256Header = isS3();
    auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    signV4(req, credentials, forRegion, model->signingName(), now, so);
  }

  // Waits a random share of a limit that doubles with each attempt, which spreads out clients that
  // failed together. With jitter 0.5, attempt 3 waits 0.5 * 4 = 2 seconds, unless
  // maxBackoffSeconds is lower.
  void backoff(int attempt) {
    double jitter = options.jitter ? options.jitter() : randomJitter();
    double wait = std::min(options.maxBackoffSeconds, jitter * std::pow(2.0, attempt - 1));
    platform::sys::sleepFor(wait);
  }
};

Client::Client(std::string service, std::string region, Credentials credentials,
               ClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  Impl& d = *impl_;
  d.service = std::move(service);
  d.region = region.empty() ? defaultRegion() : std::move(region);
  d.credentials = std::move(credentials);
  d.options = std::move(options);
  // At least one attempt is made, whatever the options say.
  if (d.options.maxAttempts < 1) d.options.maxAttempts = 1;
  // The model and region must be set before endpointFor, which reads the endpoint prefix from the
  // model.
  d.model = ServiceModel::embedded(d.service);
  auto [url, signingRegion] = d.endpointFor(d.region);
  d.endpointUrl = url;
  d.signingRegion = signingRegion;
  d.overridden = !d.options.endpointUrl.empty() || !isAwsHost(splitUrl(url).host);
}

Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::service() const { return impl_->service; }
const std::string& Client::region() const { return impl_->region; }
const Credentials& Client::credentials() const { return impl_->credentials; }
const ClientOptions& Client::options() const { return impl_->options; }
const ServiceModel& Client::model() const { return *impl_->model; }
const std::string& Client::endpointUrl() const { return impl_->endpointUrl; }
bool Client::endpointOverridden() const { return impl_->overridden; }

Json Client::call(const std::string& operation) { return call(operation, Json::object()); }

Json Client::call(const std::string& operation, const Json& paramsIn) {
  return impl_->call(operation, paramsIn, nullptr);
}

Json Client::call(const std::string& operation, const Json& paramsIn, http::BodyWriter& payload) {
  return impl_->call(operation, paramsIn, &payload);
}

Json Client::Impl::call(const std::string& operation, const Json& paramsIn,
                        http::BodyWriter* payload) {
  Impl& d = *this;
  const Operation& op = d.model->operation(operation);
  // The layer sees the parameters before they are validated, and an answer from it ends the call:
  // nothing is checked, signed or sent.
  if (d.layer) {
    Json answered;
    if (d.layer->answer(op.name, paramsIn.is_null() ? Json::object() : paramsIn, answered)) {
      if (payload) {
        const auto body = answered.find("Body");
        payload->restart();
        if (body != answered.end() && body->is_string() &&
            !payload->write(body->get_ref<const std::string&>()))
          throw http::TransportError(op.name + ": the answer could not be written: " +
                                         payload->why(),
                                     http::TransportError::Stage::Sent, false, false, true);
        // The body has gone to the writer, so the answer has the same form as a streamed one from
        // the service.
        if (body != answered.end()) answered.erase(body);
      }
      return answered;
    }
  }
  Json params = paramsIn.is_null() ? Json::object() : paramsIn;
  if (d.isS3() && op.name == "CreateBucket" && d.region != "us-east-1" &&
      !params.contains("CreateBucketConfiguration")) {
    // Outside us-east-1 S3 refuses a bucket whose location is not stated.
    params["CreateBucketConfiguration"] = {{"LocationConstraint", d.region}};
  }
  // Runs after the location is filled in, so the added member is validated like the caller's own.
  validateParams(op, params);
  if (callCheck()) {
    // An empty string lets the call pass; any other text is the reason for refusing it. This
    // happens before anything is sent.
    const std::string refused = callCheck()(iamAction(d.service, op.name), d.credentials);
    if (!refused.empty()) platform::sys::endRefusedCall(refused);
  }
  SerializedRequest sr = serializeRequest(*d.model, op, params);
  log::Logger& logger = log::getLogger(kLoggerName);

  // Local copies, so a redirect to another region lasts for this call only and the client keeps
  // its own endpoint.
  std::string base = d.endpointUrl;
  std::string signingRegion = d.signingRegion;
  bool redirected = false;
  http::Response response;
  int attempt = 1;
  for (;; ++attempt) {
    http::Request req;
    req.method = sr.method;
    req.url = d.buildUrl(base, sr, params, d.overridden);
    req.headers = sr.headers;
    req.body = sr.body;
    req.changesState = changesState(op.name);
    req.bodyWriter = payload;
    if (!op.unsignedAuth) d.sign(req, signingRegion);
    // Masking and dumping the parameters costs time on large inputs, so it is done only when the
    // text will be logged.
    if (logger.isEnabledFor(log::DEBUG)) {
      // redact takes a member reference, so the input shape is wrapped in one to start the walk.
      // The replace handler keeps invalid UTF-8 in a parameter from throwing while it is logged.
      Member root;
      root.shape = op.input;
      std::string shown =
          op.input ? redact(&root, params).dump(-1, ' ', false, Json::error_handler_t::replace)
                   : "{}";
      logger.debug("Calling " + d.service + "." + op.name + " (attempt " + std::to_string(attempt) +
                   "): " + req.method + " " + safeUrl(req.url) + " params " + shown);
    }
    try {
      response = d.transport().send(req, d.options.http);
    } catch (const http::TransportError& e) {
      // A change that may have reached the service is not sent twice: the caller reads back
      // what happened.
      if (attempt < d.options.maxAttempts && e.worthRetrying() &&
          !(e.maybeDelivered() && changesState(op.name))) {
        logger.debug(d.service + "." + op.name +
                     " could not reach the service, retrying: " + e.what());
        d.backoff(attempt);
        continue;
      }
      throw;
    }
    if (!isErrorResponse(*d.model, op, response)) break;

    ErrorInfo err = parseError(*d.model, op, response);
    logger.debug(d.service + "." + op.name + " answered " + std::to_string(response.status) + " " +
                 err.code + " (request id " + err.requestId + ")");
    // S3 tells where a bucket lives when it was asked in the wrong region: ask there, once.
    std::string bucketRegion = response.header("x-amz-bucket-region");
    // The redirected flag prevents two regions that point at each other from causing an endless
    // loop.
    if (d.isS3() && !redirected && !bucketRegion.empty() && bucketRegion != signingRegion &&
        (response.status == 301 || response.status == 307 || response.status == 400)) {
      redirected = true;
      auto [url, sr2] = d.endpointFor(bucketRegion);
      // With a custom or non-AWS endpoint the host stays and only the signing region changes.
      if (d.options.endpointUrl.empty() && !d.overridden) base = url;
      signingRegion = bucketRegion;
      logger.debug("Bucket lives in " + bucketRegion + ", sending the request there");
      // Cancels the loop's increment, so the redirect uses up no attempt and is not counted in
      // RetryAttempts.
      --attempt;
      continue;
    }
    // maxAttempts includes the first send: with 3, a throttled call is sent again at most twice
    // and the third failure is thrown.
    if (attempt < d.options.maxAttempts && isRetryableError(err.code, response.status)) {
      d.backoff(attempt);
      continue;
    }
    throw ServiceError(err.code, err.message, response.status, err.requestId, op.name, err.details);
  }

  if (payload && !response.bodyWritten) {
    // A transport that returned the body whole (a test's recorder): it goes the same way.
    payload->restart();
    if (!payload->write(response.body))
      throw http::TransportError(op.name + ": the answer could not be written: " + payload->why(),
                                 http::TransportError::Stage::Sent, false, false, true);
    // Emptied before parsing, so the delivered content is not handled a second time as part of the
    // result.
    response.body.clear();
  }
  std::string requestId;
  Json result = parseResponse(*d.model, op, response, &requestId);
  if (payload) result.erase("Body");
  // Needs the parsed result, since the output shape is matched against its member names.
  if (d.service == "iam" && op.output) decodePolicyDocuments(*op.output, result);
  Json headers = Json::object();
  for (const auto& [k, v] : response.headers) {
    std::string name = platform::asciiLower(k);
    // Names are lower-cased so that callers can look them up in one spelling. When a header is
    // repeated, the first value stays.
    if (!headers.contains(name)) headers[name] = v;
  }
  // A call that succeeds on its second attempt reports RetryAttempts 1.
  result["ResponseMetadata"] = {{"RequestId", requestId},
                                {"HTTPStatusCode", response.status},
                                {"HTTPHeaders", std::move(headers)},
                                {"RetryAttempts", attempt - 1}};
  logger.debug(d.service + "." + op.name + " answered " + std::to_string(response.status) +
               " (request id " + requestId + ")");
  return result;
}

// Signs and sends a request the caller has built, without the model's validation or parsing. An
// error status that is not retried comes back as a normal response; only transport failures throw.
http::Response Client::send(http::Request request) {
  Impl& d = *impl_;
  log::Logger& logger = log::getLogger(kLoggerName);
  // A URL starting with "/" is taken as a path below the client's endpoint, including any base
  // path it has.
  if (!request.url.empty() && request.url[0] == '/') {
    UrlParts u = splitUrl(d.endpointUrl);
    request.url = joinUrl(u, "", request.url);
  }
  for (int attempt = 1;; ++attempt) {
    // Each attempt signs a new copy, so headers from an earlier signature do not end up in the
    // next one.
    http::Request req = request;
    d.sign(req, d.signingRegion);
    logger.debug("Sending " + d.service + " request (attempt " + std::to_string(attempt) +
                 "): " + req.method + " " + safeUrl(req.url));
    http::Response response;
    try {
      response = d.transport().send(req, d.options.http);
    } catch (const http::TransportError& e) {
      // There is no operation name to judge by here, so the HTTP method decides: GET and HEAD may
      // be repeated even if the first request could have arrived.
      const bool read = req.method == "GET" || req.method == "HEAD";
      if (attempt < d.options.maxAttempts && e.worthRetrying() && (read || !e.maybeDelivered())) {
        d.backoff(attempt);
        continue;
      }
      throw;
    }
    // The body is not parsed for an error code, so only the status counts.
    if (attempt < d.options.maxAttempts && isRetryableError("", response.status)) {
      d.backoff(attempt);
      continue;
    }
    return response;
  }
}

// Goes through the constructor because the endpoint and model depend on the service. A layer added
// with withLayer is not carried over.
Client Client::clientFor(const std::string& service) const {
  return Client(service, impl_->region, impl_->credentials, impl_->options);
}

// Builds a new client, so this one keeps its credentials. As with clientFor, the layer is not
// carried over.
Client Client::withCredentials(Credentials credentials) const {
  return Client(impl_->service, impl_->region, std::move(credentials), impl_->options);
}

Client Client::withLayer(std::shared_ptr<CallLayer> layer) const {
  Client out(*this);
  // Gives the new client its own state before the layer is set; otherwise this client and its
  // copies would get the layer too.
  out.impl_ = std::make_shared<Impl>(*impl_);
  out.impl_->layer = std::move(layer);
  return out;
}

}  // namespace platform::aws
