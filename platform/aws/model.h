// AWS service models compiled into a graph of shapes: what the protocols walk to serialise a
// request and parse a response. A model comes from the ones embedded at build time or from any
// model JSON (metadata, operations, shapes, and optionally paginators).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/value/json_fwd.h"

namespace platform::aws {

struct Shape;

// Lets maps keyed by std::string be searched with a std::string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Where a member travels in a REST request or response.
enum class Location { Body, Uri, Querystring, Header, Headers, StatusCode };

// A reference from a structure, list or map to a shape, with its serialisation traits.
struct Member {
  std::string name;  // the SDK name (structure members); "" for list/map parts
  const Shape* shape = nullptr;
  std::string locationName;  // wire name; "" when none given
  std::string queryName;     // ec2 query name
  Location location = Location::Body;
  bool flattened = false;
  bool xmlAttribute = false;
  std::string xmlNsPrefix;
  std::string xmlNsUri;
  bool idempotencyToken = false;
  bool jsonValue = false;
  bool hostLabel = false;
  std::string timestampFormat;

  // The wire name: locationName when given, else the member name.
  const std::string& wireName() const { return locationName.empty() ? name : locationName; }
};

struct Shape {
  enum class Type {
    Structure,
    List,
    Map,
    String,
    Integer,
    Long,
    Float,
    Double,
    Boolean,
    Timestamp,
    Blob,
    BigDecimal,
    Document
  };
  std::string name;
  Type type = Type::String;
  std::vector<Member> members;  // structure
  Member member;                // list
  Member key;                   // map
  Member value;                 // map
  bool flattened = false;
  std::string locationName;
  std::string timestampFormat;
  std::string payload;  // structure: the member that is the whole HTTP payload
  bool streaming = false;
  bool exception = false;
  bool isUnion = false;
  bool requiresLength = false;
  bool sensitive = false;  // never shown in logs
  std::string xmlNsPrefix;
  std::string xmlNsUri;
  std::string errorCode;  // exception shapes: the code on the wire when it differs from the name
  int errorStatus = 0;

  bool isStructure() const { return type == Type::Structure; }
  const Member* findMember(const std::string& name) const;
  // Structure members by XML wire name (a flattened list by its member's name), for parsers.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> xmlIndex;
};

struct Operation {
  std::string name;
  std::string method = "POST";
  std::string requestUri = "/";
  const Shape* input = nullptr;
  const Shape* output = nullptr;
  std::string inputLocationName;  // rest-xml: root element of a body built from the input
  std::string inputXmlNsUri;
  std::string resultWrapper;      // query: element that wraps the result
  bool checksumRequired = false;  // a Content-MD5 (or other checksum) must accompany the body
  std::string hostPrefix;         // e.g. "foo.{label}."
  bool unsignedAuth = false;      // authtype "none"
  std::vector<const Shape*> errors;
  const Json* paginator = nullptr;
};

class ServiceModel {
 public:
  explicit ServiceModel(const Json& model);
  ~ServiceModel();
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

  // The embedded model of a service ("ec2", "s3", "sts", "iam", "elbv2", "directconnect",
  // "service-quotas"), parsed on first use and shared afterwards; ValueError when not embedded.
  static std::shared_ptr<const ServiceModel> embedded(const std::string& service);
  static std::vector<std::string> embeddedServices();

  const Json& metadata() const;
  std::string protocol() const;
  std::string apiVersion() const;
  std::string targetPrefix() const;
  std::string jsonVersion() const;
  std::string endpointPrefix() const;
  std::string signingName() const;
  std::string serviceId() const;

  // By model name ("DescribeRouteTables") or the snake_case form ("describe_route_tables");
  // ValueError for an operation the model does not have.
  const Operation& operation(const std::string& name) const;
  bool hasOperation(const std::string& name) const;
  std::vector<std::string> operationNames() const;
  const Shape* shape(const std::string& name) const;  // nullptr when absent
  // The exception shape for a wire error code, nullptr when the model has none.
  const Shape* errorShape(const std::string& code) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "describe_route_tables" and "DescribeRouteTables" both give "describeroutetables".
std::string operationKey(const std::string& name);

}  // namespace platform::aws
