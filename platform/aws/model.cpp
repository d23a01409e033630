/*
 * Turns the JSON model of a service into linked Shape and Operation objects and answers lookups on
 * them. The constructor works in a fixed order: shapes with their own traits, references between
 * shapes, the XML and error indexes, operations, and last the paginators. The links are raw
 * pointers into containers owned by Impl, so they and whatever the lookups hand out by pointer or
 * reference are valid only while the ServiceModel lives. Bundled models are parsed on first
 * request and then kept in a cache for the whole process.
 */
#include "platform/aws/model.h"

#include <cctype>
#include <mutex>

#include "platform/aws/model_data.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::aws {

namespace {

// A missing key and a value that is not a string both read as "", so optional traits need no check
// of their own. A reference without "shape" therefore reaches resolve as "" and normally fails
// there.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

Shape::Type typeOf(const std::string& type, const std::string& shapeName) {
  static const std::map<std::string, Shape::Type> kTypes = {
      {"structure", Shape::Type::Structure},
      {"list", Shape::Type::List},
      {"map", Shape::Type::Map},
      {"string", Shape::Type::String},
      {"integer", Shape::Type::Integer},
      {"long", Shape::Type::Long},
      {"float", Shape::Type::Float},
      {"double", Shape::Type::Double},
      {"boolean", Shape::Type::Boolean},
      {"timestamp", Shape::Type::Timestamp},
      {"blob", Shape::Type::Blob},
      {"bigdecimal", Shape::Type::BigDecimal},
      {"byte", Shape::Type::Integer},
      {"short", Shape::Type::Integer},
      {"character", Shape::Type::String},
      {"document", Shape::Type::Document},
  };
  auto it = kTypes.find(type);
  // A missing "type" arrives as "" and ends here too, so a model with a type this table lacks
  // fails while loading, not at the first call.
  if (it == kTypes.end()) {
    throw ValueError("shape " + shapeName + " has an unknown type '" + type + "'");
  }
  return it->second;
}

// Without an xmlNamespace both outputs keep their old values, which memberFrom relies on for
// inheritance. The string form sets only the URI; the object form sets both, to "" where a part is
// missing.
void readNamespace(const Json& object, std::string& prefix, std::string& uri) {
  auto it = object.find("xmlNamespace");
  if (it == object.end()) return;
  if (it->is_string()) {
    uri = it->get<std::string>();
  } else if (it->is_object()) {
    prefix = text(*it, "prefix");
    uri = text(*it, "uri");
  }
}

}  // namespace

// Compares the exact name, case included. The pointer goes into the members vector and is valid as
// long as that vector is not changed.
const Member* Shape::findMember(const std::string& memberName) const {
  for (const auto& m : members) {
    if (m.name == memberName) return &m;
  }
  return nullptr;
}

// Makes different spellings of an operation meet: "DescribeVpcs", "describe_vpcs" and
// "describe-vpcs" all become "describevpcs".
std::string operationKey(const std::string& name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

struct ServiceModel::Impl {
  // Holds only the metadata and paginators sections. The operations' paginator pointers lead into
  // it, so it must not change after construction.
  Json model;
  std::unordered_map<std::string, Shape> shapes;
  std::map<std::string, Operation> operations;
  std::unordered_map<std::string, std::string> byKey;  // operationKey → name
  // Holds each exception shape under its error code and under its shape name, unless that key was
  // already taken.
  std::unordered_map<std::string, const Shape*> errorsByCode;

  // The returned shape may still be without its members, since only its address is needed for
  // linking. All names must be in the map before the first call; an unknown one throws instead of
  // being added.
  const Shape* resolve(const std::string& name) {
    auto it = shapes.find(name);
    if (it == shapes.end()) throw ValueError("the model has no shape '" + name + "'");
    return &it->second;
  }

  // Merges a reference with the shape it points at. The reference's own namespace and timestamp
  // format win and the shape's are the fallback, while flattened holds if either sets it. It reads
  // the target's own traits, so it must not run before the first pass over the shapes is finished.
  Member memberFrom(const std::string& memberName, const Json& ref) {
    Member m;
    m.name = memberName;
    m.shape = resolve(text(ref, "shape"));
    m.locationName = text(ref, "locationName");
    m.queryName = text(ref, "queryName");
    std::string location = text(ref, "location");
    if (location == "uri")
      m.location = Location::Uri;
    else if (location == "querystring")
      m.location = Location::Querystring;
    else if (location == "header")
      m.location = Location::Header;
    else if (location == "headers")
      m.location = Location::Headers;
    else if (location == "statusCode")
      m.location = Location::StatusCode;
    m.flattened = flag(ref, "flattened") || m.shape->flattened;
    m.xmlAttribute = flag(ref, "xmlAttribute");
    // The shape's namespace goes in first and readNamespace then overwrites it only if the
    // reference has one; the other way round the shape would always win.
    m.xmlNsPrefix = m.shape->xmlNsPrefix;
    m.xmlNsUri = m.shape->xmlNsUri;
    readNamespace(ref, m.xmlNsPrefix, m.xmlNsUri);
    m.idempotencyToken = flag(ref, "idempotencyToken");
    m.jsonValue = flag(ref, "jsonvalue") || flag(ref, "jsonValue");
    m.hostLabel = flag(ref, "hostLabel");
    m.timestampFormat = text(ref, "timestampFormat");
    if (m.timestampFormat.empty()) m.timestampFormat = m.shape->timestampFormat;
    return m;
  }
};

ServiceModel::ServiceModel(const Json& model) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.model = Json::object();
  d.model["metadata"] = model.value("metadata", Json::object());
  d.model["paginators"] = model.value("paginators", Json::object());
  // Shapes come as an object (service-2.json) or, in the embedded models, as a list of
  // [name, definition] pairs.
  const Json& shapeTable = model.at("shapes");
  // The definitions are borrowed from the caller's JSON and used only during construction. What is
  // needed later has been copied into d.model or goes into the shapes.
  std::vector<std::pair<std::string, const Json*>> shapes;
  shapes.reserve(shapeTable.size());
  if (shapeTable.is_array()) {
    for (const auto& pair : shapeTable)
      shapes.emplace_back(pair.at(0).get<std::string>(), &pair.at(1));
  } else {
    for (const auto& [name, def] : shapeTable.items()) shapes.emplace_back(name, &def);
  }
  d.shapes.reserve(shapes.size());
  // First every shape with its own traits, then the references between them: the map keeps
  // element addresses stable, so members can point at shapes that are not filled in yet.
  for (const auto& [name, defp] : shapes) {
    const Json& def = *defp;
    Shape& s = d.shapes[name];
    s.name = name;
    s.type = typeOf(text(def, "type"), name);
    s.flattened = flag(def, "flattened");
    s.locationName = text(def, "locationName");
    s.timestampFormat = text(def, "timestampFormat");
    s.payload = text(def, "payload");
    s.streaming = flag(def, "streaming") || flag(def, "eventstream");
    s.exception = flag(def, "exception");
    s.isUnion = flag(def, "union");
    s.requiresLength = flag(def, "requiresLength");
    s.sensitive = flag(def, "sensitive");
    // Comes after typeOf so that the trait wins: a structure marked as a document stays without
    // members in the next pass.
    if (flag(def, "document")) s.type = Shape::Type::Document;
    readNamespace(def, s.xmlNsPrefix, s.xmlNsUri);
    if (auto e = def.find("error"); e != def.end() && e->is_object()) {
      s.errorCode = text(*e, "code");
      s.errorStatus = e->value("httpStatusCode", 0);
    }
  }
  for (const auto& [name, defp] : shapes) {
    const Json& def = *defp;
    Shape& s = d.shapes[name];
    if (s.type == Shape::Type::Structure) {
      if (auto it = def.find("members"); it != def.end()) {
        for (const auto& [memberName, ref] : it->items()) {
          s.members.push_back(d.memberFrom(memberName, ref));
        }
      }
    } else if (s.type == Shape::Type::List) {
      // A list must have "member" and a map "key" and "value", or at() throws; a structure without
      // "members" is accepted and stays empty.
      s.member = d.memberFrom("", def.at("member"));
    } else if (s.type == Shape::Type::Map) {
      s.key = d.memberFrom("", def.at("key"));
      s.value = d.memberFrom("", def.at("value"));
    }
  }
  // Second pass for traits that depend on other shapes being complete.
  for (auto& [name, s] : d.shapes) {
    for (std::size_t i = 0; i < s.members.size(); ++i) {
      Member& m = s.members[i];
      m.flattened = m.flattened || m.shape->flattened;
      // Path and query members of a shape used for output come back in the body.
      if (m.location != Location::Body && m.location != Location::Uri &&
          m.location != Location::Querystring) {
        continue;
      }
      // The index stores positions in members, not pointers. emplace keeps the first entry, so of
      // two members with the same wire name the earlier one is found.
      s.xmlIndex.emplace(m.wireName(), i);
      // Flattened list elements may also be named after the list's member.
      if (m.shape->type == Shape::Type::List && m.flattened &&
          !m.shape->member.locationName.empty()) {
        // For a flattened list whose elements are named "item", "item" leads to this member as
        // well as its own wire name, unless another member has already taken it.
        s.xmlIndex.emplace(m.shape->member.locationName, i);
      }
    }
    if (s.exception) {
      // Without an explicit code the shape name serves as the code, and the second emplace then
      // changes nothing.
      d.errorsByCode.emplace(s.errorCode.empty() ? name : s.errorCode, &s);
      d.errorsByCode.emplace(name, &s);
    }
  }
  if (auto ops = model.find("operations"); ops != model.end()) {
    for (const auto& [name, def] : ops->items()) {
      Operation op;
      // A "name" inside the definition wins over the key it is filed under.
      op.name = text(def, "name").empty() ? name : text(def, "name");
      if (auto http = def.find("http"); http != def.end()) {
        // Assigned only when present, so that the defaults of Operation survive a model that
        // leaves them out.
        if (!text(*http, "method").empty()) op.method = text(*http, "method");
        if (!text(*http, "requestUri").empty()) op.requestUri = text(*http, "requestUri");
      }
      if (auto in = def.find("input"); in != def.end()) {
        op.input = d.resolve(text(*in, "shape"));
        op.inputLocationName = text(*in, "locationName");
        // The prefix is required by readNamespace but dropped; only the URI is kept for the input.
        std::string prefix;
        readNamespace(*in, prefix, op.inputXmlNsUri);
      }
      if (auto out = def.find("output"); out != def.end()) {
        op.output = d.resolve(text(*out, "shape"));
        op.resultWrapper = text(*out, "resultWrapper");
      }
      op.checksumRequired = flag(def, "httpChecksumRequired");
      if (auto cs = def.find("httpChecksum"); cs != def.end() && cs->is_object()) {
        // Either the older flag or the one inside httpChecksum is enough to require a checksum.
        op.checksumRequired = op.checksumRequired || flag(*cs, "requestChecksumRequired");
      }
      if (auto ep = def.find("endpoint"); ep != def.end() && ep->is_object()) {
        op.hostPrefix = text(*ep, "hostPrefix");
      }
      op.unsignedAuth = text(def, "authtype") == "none";
      if (auto errs = def.find("errors"); errs != def.end()) {
        for (const auto& e : *errs) op.errors.push_back(d.resolve(text(e, "shape")));
      }
      // byKey is filled first because the next line moves op away.
      d.byKey[operationKey(op.name)] = op.name;
      d.operations.emplace(op.name, std::move(op));
    }
  }
  // Runs once all operations are in the map. The pointer leads into d.model, the copy owned by
  // this object, and not into the constructor's argument.
  for (auto& [name, op] : d.operations) {
    auto it = d.model["paginators"].find(name);
    if (it != d.model["paginators"].end()) op.paginator = &*it;
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
ServiceModel::~ServiceModel() = default;

std::shared_ptr<const ServiceModel> ServiceModel::embedded(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  // The lock is held during parsing too, so threads asking for the same service at once parse it
  // only once, and requests for other services wait meanwhile. If parsing throws, nothing is
  // cached and the next call tries again.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  for (std::size_t i = 0; i < detail::kEmbeddedModelCount; ++i) {
    const auto& m = detail::kEmbeddedModels[i];
    if (service == m.service) {
      auto model = std::make_shared<const ServiceModel>(
          loadsPy(std::string_view(m.text, m.size), "the " + service + " service model"));
      cache.emplace(service, model);
      return model;
    }
  }
  throw ValueError("no embedded model for service '" + service + "'");
}

std::vector<std::string> ServiceModel::embeddedServices() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < detail::kEmbeddedModelCount; ++i) {
    names.emplace_back(detail::kEmbeddedModels[i].service);
  }
  return names;
}

const Json& ServiceModel::metadata() const { return impl_->model.at("metadata"); }
std::string ServiceModel::protocol() const { return text(metadata(), "protocol"); }
std::string ServiceModel::apiVersion() const { return text(metadata(), "apiVersion"); }
std::string ServiceModel::targetPrefix() const { return text(metadata(), "targetPrefix"); }
// A model without a jsonVersion counts as "1.0".
std::string ServiceModel::jsonVersion() const {
  std::string v = text(metadata(), "jsonVersion");
  return v.empty() ? "1.0" : v;
}
std::string ServiceModel::endpointPrefix() const { return text(metadata(), "endpointPrefix"); }
// Falls back to the endpoint prefix, so a model names its signing name only where the two differ.
std::string ServiceModel::signingName() const {
  std::string v = text(metadata(), "signingName");
  return v.empty() ? endpointPrefix() : v;
}
std::string ServiceModel::serviceId() const { return text(metadata(), "serviceId"); }

// Looks up in two steps: "describe_vpcs" folds to "describevpcs", byKey gives the model's own
// spelling, and that finds the operation. An unknown name throws; use hasOperation to ask first.
const Operation& ServiceModel::operation(const std::string& name) const {
  auto key = impl_->byKey.find(operationKey(name));
  if (key == impl_->byKey.end()) {
    throw ValueError("the " + serviceId() + " model has no operation '" + name + "'");
  }
  return impl_->operations.at(key->second);
}

bool ServiceModel::hasOperation(const std::string& name) const {
  return impl_->byKey.count(operationKey(name)) != 0;
}

std::vector<std::string> ServiceModel::operationNames() const {
  std::vector<std::string> names;
  // The names come out sorted, since operations is a std::map.
  for (const auto& [name, op] : impl_->operations) names.push_back(name);
  return names;
}

// Needs the exact shape name, without the folding that operation names get, and returns null for
// an unknown one instead of throwing.
const Shape* ServiceModel::shape(const std::string& name) const {
  auto it = impl_->shapes.find(name);
  return it == impl_->shapes.end() ? nullptr : &it->second;
}

// Takes an error code or the name of an exception shape; null means the model does not describe
// that error.
const Shape* ServiceModel::errorShape(const std::string& code) const {
  auto it = impl_->errorsByCode.find(code);
  return it == impl_->errorsByCode.end() ? nullptr : it->second;
}

}  // namespace platform::aws
