// The ec2 and query protocols: form-encoded requests, XML responses.
#include <cctype>

#include "platform/aws/protocol_detail.h"

namespace platform::aws::detail {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The cast to unsigned char matters: toupper is undefined for negative char values.
std::string capitalised(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Flattens nested parameters into dotted field names, appended in the model's member order. With A
// holding a list B of one item x, the query protocol writes A.B.member.1=x and ec2 writes A.B.1=x.
// It keeps a reference to the caller's field list, which must outlive the writer.
class QueryWriter {
 public:
  QueryWriter(bool ec2, Fields& out) : ec2_(ec2), out_(out) {}

  void structure(const Shape& shape, const Json& value, const std::string& prefix) {
    for (const auto& m : shape.members) {
      auto it = value.find(m.name);
      if (it == value.end() || it->is_null()) continue;
      std::string name = memberName(m);
      write(m, *it, prefix.empty() ? name : prefix + "." + name);
    }
  }

 private:
  std::string memberName(const Member& m) const {
    // For ec2 an explicit query name is used untouched, and other names get a capital first
    // letter: "instanceId" becomes "InstanceId". The query protocol leaves names as the model
    // gives them.
    if (ec2_) {
      if (!m.queryName.empty()) return m.queryName;
      return capitalised(m.locationName.empty() ? m.name : m.locationName);
    }
    return m.locationName.empty() ? m.name : m.locationName;
  }

  void write(const Member& ref, const Json& value, const std::string& prefix) {
    const Shape& s = *ref.shape;
    switch (s.type) {
      case Shape::Type::Structure:
        structure(s, value, prefix);
        return;
      case Shape::Type::List:
        list(ref, value, prefix);
        return;
      case Shape::Type::Map:
        map(ref, value, prefix);
        return;
      default:
        out_.emplace_back(prefix, scalarText(ref, value, "iso8601"));
    }
  }

  void list(const Member& ref, const Json& value, const std::string& prefix) {
    const Shape& s = *ref.shape;
    if (value.empty()) {
      // The query protocol sends an empty list as an empty value; ec2 sends nothing.
      if (!ec2_) out_.emplace_back(prefix, "");
      return;
    }
    // Only a non-flattened query list adds a level to the name; ec2 lists are numbered directly
    // under the member, whatever the model's flattened flag says.
    std::string listPrefix;
    if (ec2_) {
      listPrefix = prefix;
    } else if (ref.flattened) {
      listPrefix = prefix;
    } else {
      listPrefix =
          prefix + "." + (s.member.locationName.empty() ? "member" : s.member.locationName);
    }
    // Numbering starts at 1 on the wire, here and in maps.
    std::size_t i = 1;
    for (const auto& item : value) {
      write(s.member, item, listPrefix + "." + std::to_string(i++));
    }
  }

  // Each entry becomes a pair of fields with a common number: Attr.entry.1.key and
  // Attr.entry.1.value, or Attr.1.key and Attr.1.value when flattened. An empty map writes
  // nothing, unlike an empty query list.
  void map(const Member& ref, const Json& value, const std::string& prefix) {
    const Shape& s = *ref.shape;
    std::string full = ref.flattened ? prefix : prefix + ".entry";
    const std::string keyName = s.key.locationName.empty() ? "key" : s.key.locationName;
    const std::string valueName = s.value.locationName.empty() ? "value" : s.value.locationName;
    std::size_t i = 1;
    for (const auto& [k, v] : value.items()) {
      std::string base = full + "." + std::to_string(i++) + ".";
      out_.emplace_back(base + keyName, k);
      write(s.value, v, base + valueName);
    }
  }

  bool ec2_;
  Fields& out_;
};

std::string formBody(const Fields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += percentEncode(k);
    body += '=';
    body += percentEncode(v);
  }
  return body;
}

// Direct children of the root are tried before the ResponseMetadata wrapper; the result is empty
// when neither holds an id.
std::string findRequestId(const pugi::xml_node& root) {
  for (const char* name : {"RequestId", "requestId", "RequestID"}) {
    if (auto n = childByName(root, name)) return n.text().get();
  }
  if (auto meta = childByName(root, "ResponseMetadata")) {
    if (auto n = childByName(meta, "RequestId")) return n.text().get();
  }
  return "";
}

}  // namespace

SerializedRequest serializeQuery(const ServiceModel& model, const Operation& op, const Json& params,
                                 bool ec2) {
  Fields fields;
  fields.emplace_back("Action", op.name);
  fields.emplace_back("Version", model.apiVersion());
  // Top-level members start with an empty prefix, so their names carry no leading dot.
  if (op.input) QueryWriter(ec2, fields).structure(*op.input, params, "");
  SerializedRequest r;
  r.method = "POST";
  r.path = op.requestUri.empty() ? "/" : op.requestUri;
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = formBody(fields);
  return r;
}

Json parseQueryResponse(const ServiceModel& /*model*/, const Operation& op, const http::Response& r,
                        bool ec2, std::string* requestId) {
  pugi::xml_document doc;
  // For an empty body the caller's requestId is left untouched.
  if (!parseResultDocument(doc, r.body)) return Json::object();
  pugi::xml_node root = doc.document_element();
  // Read before the output check, so operations without an output shape still report their request
  // id.
  if (requestId) *requestId = findRequestId(root);
  if (!op.output) return Json::object();
  pugi::xml_node start = root;
  if (!ec2) {
    // The result sits in <OperationResult> (the model may name the wrapper differently).
    std::string wrapper = op.resultWrapper.empty() ? op.name + "Result" : op.resultWrapper;
    // A wrapper the model names explicitly must be there, or the result is empty. When the name
    // was only derived from the operation, its absence means the members are read straight from
    // the root.
    if (auto w = childByName(root, wrapper))
      start = w;
    else if (!op.resultWrapper.empty())
      return Json::object();
  }
  return parseXmlStructure(*op.output, start);
}

ErrorInfo parseQueryError(const ServiceModel& model, const http::Response& r, bool ec2) {
  ErrorInfo e;
  pugi::xml_document doc;
  // A body that is not XML leaves the fields at their defaults, with no code set.
  if (!parseXmlDocument(doc, r.body)) return e;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node error;
  if (ec2) {
    // <Response><Errors><Error><Code/><Message/></Error></Errors><RequestID/></Response>
    if (auto errors = childByName(root, "Errors")) error = childByName(errors, "Error");
  } else {
    // <ErrorResponse><Error><Type/><Code/><Message/></Error><RequestId/></ErrorResponse>
    error = childByName(root, "Error");
  }
  // Both variants also accept a bare <Error> as the document's root.
  if (!error && localName(root.name()) == "Error") error = root;
  if (!error) return e;
  e.code = childByName(error, "Code").text().get();
  e.message = childByName(error, "Message").text().get();
  e.requestId = findRequestId(root);
  // The modelled members are siblings of Code and Message, so the error element itself is parsed
  // as the structure.
  if (const Shape* shape = model.errorShape(e.code)) {
    e.details = parseXmlStructure(*shape, error);
  }
  return e;
}

}  // namespace platform::aws::detail
