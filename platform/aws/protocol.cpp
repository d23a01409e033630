/*
 * Routes requests, responses and errors to the code for the model's protocol, and holds the scalar
 * and XML conversions in detail. A request first gets its idempotency tokens, then is serialised,
 * then receives its host prefix from the same filled parameters. parseResponse does not look at
 * the status, so isErrorResponse has to be asked first to choose between it and parseError. XML
 * results are read recursively: parseXmlValue picks by shape type, and structures, lists and maps
 * call it again for their parts. The only shared mutable state is the token source, guarded by a
 * mutex.
 */
#include "platform/aws/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/aws/protocol_detail.h"
#include "platform/value/errors.h"

namespace platform::aws {

namespace {

std::mutex& tokenMutex() {
  static std::mutex m;
  return m;
}

// Starts out empty, which makes newIdempotencyToken fall back to randomUuid. Read or replace it
// only while holding tokenMutex.
TokenSource& tokenSource() {
  static TokenSource source;
  return source;
}

std::string randomUuid() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; otherwise b may not hold random data, so no token is
  // made from it.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a token");
  // Sets the version and variant bits of a version 4 UUID and leaves the others random: 0xAB in
  // b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string protocolOf(const ServiceModel& model) { return model.protocol(); }

}  // namespace

TokenSource setIdempotencyTokenSource(TokenSource source) {
  std::lock_guard<std::mutex> lock(tokenMutex());
  TokenSource previous = std::move(tokenSource());
  tokenSource() = std::move(source);
  return previous;
}

std::string newIdempotencyToken() {
  TokenSource source;
  {
    // The source is copied under the lock but called after it is released. A source that itself
    // calls newIdempotencyToken or setIdempotencyTokenSource would otherwise block on this
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(tokenMutex());
    source = tokenSource();
  }
  return source ? source() : randomUuid();
}

SerializedRequest serializeRequest(const ServiceModel& model, const Operation& op,
                                   const Json& params) {
  const std::string protocol = protocolOf(model);
  Json filled = detail::withIdempotencyTokens(op.input, params.is_null() ? Json::object() : params);
  SerializedRequest r;
  if (protocol == "ec2" || protocol == "query") {
    r = detail::serializeQuery(model, op, filled, protocol == "ec2");
  } else if (protocol == "json") {
    r = detail::serializeJson(model, op, filled);
  } else if (protocol == "rest-xml") {
    r = detail::serializeRestXml(model, op, filled);
  } else {
    throw ValueError("unsupported protocol '" + protocol + "'");
  }
  // Has to follow the branches above, since each of them assigns r as a whole and would overwrite
  // the prefix.
  r.hostPrefix = detail::renderHostPrefix(op, filled);
  return r;
}

Json parseResponse(const ServiceModel& model, const Operation& op, const http::Response& response,
                   std::string* requestId) {
  const std::string protocol = protocolOf(model);
  // A request id in the headers wins; for the query and XML protocols the one in the body is used
  // only when both headers are empty.
  if (requestId) {
    *requestId = response.header("x-amzn-RequestId");
    if (requestId->empty()) *requestId = response.header("x-amz-request-id");
  }
  if (protocol == "ec2" || protocol == "query") {
    std::string fromBody;
    Json out = detail::parseQueryResponse(model, op, response, protocol == "ec2", &fromBody);
    if (requestId && requestId->empty()) *requestId = fromBody;
    return out;
  }
  if (protocol == "json") return detail::parseJsonResponse(model, op, response);
  if (protocol == "rest-xml") {
    std::string fromBody;
    Json out = detail::parseRestXmlResponse(model, op, response, &fromBody);
    if (requestId && requestId->empty()) *requestId = fromBody;
    return out;
  }
  throw ValueError("unsupported protocol '" + protocol + "'");
}

ErrorInfo parseError(const ServiceModel& model, const Operation& /*op*/,
                     const http::Response& response) {
  const std::string protocol = protocolOf(model);
  ErrorInfo e;
  if (protocol == "ec2" || protocol == "query") {
    e = detail::parseQueryError(model, response, protocol == "ec2");
  } else if (protocol == "json") {
    e = detail::parseJsonError(model, response);
  } else {
    // Any other protocol name is read as rest-xml here, where serializeRequest and parseResponse
    // throw ValueError.
    e = detail::parseRestXmlError(model, response);
  }
  // Without a code from the body the status stands in, such as "404", and only then may the HTTP
  // reason become the message. A real error code with an empty message keeps it empty.
  if (e.code.empty()) e.code = std::to_string(response.status);
  if (e.message.empty() && !response.reason.empty() && e.code == std::to_string(response.status)) {
    e.message = response.reason;
  }
  if (e.requestId.empty()) {
    e.requestId = response.header("x-amzn-RequestId");
    if (e.requestId.empty()) e.requestId = response.header("x-amz-request-id");
  }
  if (e.details.is_null()) e.details = Json::object();
  return e;
}

bool isErrorResponse(const ServiceModel& model, const Operation& op,
                     const http::Response& response) {
  // Redirects and 304 count as errors too, as they carry no result to parse.
  if (response.status >= 300) return true;
  // S3 may answer 200 and put an <Error> document in the body of an operation that streams its
  // answer (CompleteMultipartUpload, CopyObject, ...).
  if (protocolOf(model) == "rest-xml" && op.output && op.output->payload.empty() &&
      response.body.size() < (1u << 20)) {
    std::size_t p = response.body.find('<');
    if (p == std::string::npos) return false;
    // Only the first 200 bytes from the first '<' are looked at. An XML declaration and the line
    // breaks or spaces after it are dropped, so a declaration, a newline and then <Error> still
    // matches. The root must be exactly <Error>, without attributes or prefix.
    std::string_view head(response.body.data() + p,
                          std::min<std::size_t>(response.body.size() - p, 200));
    if (head.rfind("<?xml", 0) == 0) {
      auto close = head.find("?>");
      if (close == std::string_view::npos) return false;
      head.remove_prefix(close + 2);
      while (!head.empty() &&
             (head.front() == '\n' || head.front() == '\r' || head.front() == ' ')) {
        head.remove_prefix(1);
      }
    }
    return head.rfind("<Error>", 0) == 0;
  }
  return false;
}

namespace detail {

Instant timestampParam(const Json& value) {
  if (value.is_number()) return Instant::fromDouble(value.get<double>());
  if (value.is_string()) return parseTimestamp(value.get<std::string>());
  throw TypeError("a timestamp must be a number or text, not " + std::string(value.type_name()));
}

namespace {

std::string numberText(const Json& value) {
  // Text passes through unchanged, which lets a caller give a decimal with more digits than a
  // double can hold.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // JSON has no number for NaN or the infinities, so they are written here before dump could see
    // them.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Whole values keep a ".0": 5.0 gives "5.0". The 1e15 bound keeps the cast well within long
    // long; larger values are left to dump.
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<long long>(d)) + ".0";
    }
    return value.dump();
  }
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  throw TypeError("expected a number, got " + std::string(value.type_name()));
}

}  // namespace

std::string scalarText(const Member& ref, const Json& value, const std::string& defaultFormat) {
  const Shape& s = *ref.shape;
  switch (s.type) {
    case Shape::Type::Boolean:
      if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
      if (value.is_string()) return value.get<std::string>();
      throw TypeError("expected a boolean for " + ref.name);
    case Shape::Type::Timestamp: {
      Instant t = timestampParam(value);
      // The member's own format wins over the protocol's default. Anything other than the two
      // names tested below, "" included, gives ISO 8601.
      std::string format = ref.timestampFormat.empty() ? defaultFormat : ref.timestampFormat;
      if (format == "rfc822") return formatRfc822(t);
      if (format == "unixTimestamp") return formatEpoch(t);
      return formatIso8601(t);
    }
    case Shape::Type::Blob:
      // Text is taken as the raw bytes and encoded here, so a caller that passes base64 would have
      // it encoded twice. Other values are encoded as their JSON text.
      return base64Encode(value.is_string() ? value.get<std::string>() : value.dump());
    case Shape::Type::Integer:
    case Shape::Type::Long:
    case Shape::Type::Float:
    case Shape::Type::Double:
    case Shape::Type::BigDecimal:
      return numberText(value);
    default:
      if (value.is_string()) return value.get<std::string>();
      return value.dump();
  }
}

// Text that cannot be converted to a number or timestamp is returned as it came, so one odd field
// does not fail the whole response. An integer too large for long long, such as
// 99999999999999999999, therefore arrives as a string.
Json scalarFromText(const Member& ref, std::string_view text) {
  const Shape& s = *ref.shape;
  switch (s.type) {
    case Shape::Type::Boolean:
      return text == "true";
    case Shape::Type::Integer:
    case Shape::Type::Long:
      try {
        return std::stoll(std::string(text));
      } catch (const std::exception&) {
        return std::string(text);
      }
    case Shape::Type::Float:
    case Shape::Type::Double:
    case Shape::Type::BigDecimal: {
      // Tested first because stod accepts these words and would give values that JSON cannot write
      // as numbers.
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") return std::string(text);
      try {
        return std::stod(std::string(text));
      } catch (const std::exception&) {
        return std::string(text);
      }
    }
    case Shape::Type::Timestamp:
      try {
        return formatResultTimestamp(parseTimestamp(text));
      } catch (const ValueError&) {
        return std::string(text);
      }
    case Shape::Type::Blob:
      return base64Decode(text);
    default:
      return std::string(text);
  }
}

// Drops a namespace prefix, so "ns:Item" gives "Item". The result points into name and must not
// outlive it.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node childByName(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

bool parseXmlDocument(pugi::xml_document& doc, const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  // Whitespace that is an element's only content is kept, so a value of one space does not turn
  // into "". Dropping the wconv flag leaves tabs and newlines in attributes as they are.
  // load_buffer copies the body, so doc does not depend on it afterwards.
  auto result = doc.load_buffer(
      body.data(), body.size(),
      (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_ws_pcdata_single);
  return static_cast<bool>(result) && doc.document_element();
}

// Separates an empty answer from a broken one: a blank body returns false, while a body that is
// not XML throws. The message gives the size and not the content.
bool parseResultDocument(pugi::xml_document& doc, const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  if (!parseXmlDocument(doc, body)) {
    throw ValueError("Unable to parse the response: the body is not XML (" +
                     std::to_string(body.size()) + " bytes)");
  }
  return true;
}

namespace {

// Handles both map layouts. With entriesAreNodes each node is itself an entry, as in a flattened
// map; otherwise nodes[0] is a wrapper whose child elements are the entries, and count is not
// used.
Json parseXmlMapEntries(const Shape& map, const pugi::xml_node* nodes, std::size_t count,
                        bool entriesAreNodes) {
  const std::string keyName = map.key.locationName.empty() ? "key" : map.key.locationName;
  const std::string valueName = map.value.locationName.empty() ? "value" : map.value.locationName;
  Json out = Json::object();
  auto entry = [&](const pugi::xml_node& e) {
    std::string key;
    Json value;
    bool haveValue = false;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view n = localName(c.name());
      if (n == keyName)
        key = c.text().get();
      else if (n == valueName) {
        value = parseXmlValue(map.value, c);
        haveValue = true;
      }
    }
    // An entry without a value element maps its key to null, and a repeated key keeps the last
    // entry.
    out[key] = haveValue ? std::move(value) : Json();
  };
  if (entriesAreNodes) {
    for (std::size_t i = 0; i < count; ++i) entry(nodes[i]);
  } else {
    for (pugi::xml_node e = nodes[0].first_child(); e; e = e.next_sibling()) {
      if (e.type() == pugi::node_element) entry(e);
    }
  }
  return out;
}

}  // namespace

// Fields come out in the model's member order, whatever the order in the document, because
// children are first sorted into slots by member index. Elements the model does not know are
// skipped.
Json parseXmlStructure(const Shape& shape, const pugi::xml_node& node) {
  Json out = Json::object();
  const std::size_t n = shape.members.size();
  if (n == 0) return out;
  // One walk over the children: each is matched to its member by wire name.
  pugi::xml_node small[32];
  std::vector<pugi::xml_node> large;
  if (n > 32) large.resize(n);
  // Up to 32 members the slots live on the stack, which saves an allocation for each small
  // structure. A slot that tests false means that no such child was seen.
  pugi::xml_node* first = n > 32 ? large.data() : small;
  std::vector<std::vector<pugi::xml_node>> repeated;
  std::size_t matched = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto it = shape.xmlIndex.find(localName(c.name()));
    if (it == shape.xmlIndex.end()) continue;
    ++matched;
    const Member& m = shape.members[it->second];
    bool flat =
        m.flattened && (m.shape->type == Shape::Type::List || m.shape->type == Shape::Type::Map);
    if (flat) {
      // Allocated only when the first flattened child turns up, hence the empty check before it is
      // indexed below.
      if (repeated.empty()) repeated.resize(n);
      repeated[it->second].push_back(c);
    } else if (!first[it->second]) {
      first[it->second] = c;
    }
  }
  // Sized once, and filled without the per-key search of operator[] (each member comes once):
  // large results are mostly small objects, and that overhead would dominate.
  auto& fields = out.get_ref<Json::object_t&>();
  // matched also counts every repeat of a flattened member, so it is capped: five items of one
  // list in a structure of three members reserve 3 fields, not 5.
  fields.reserve(std::min(matched, n));
  for (std::size_t i = 0; i < n; ++i) {
    const Member& m = shape.members[i];
    // These members travel outside the body, so a child element of the same name must not fill
    // them.
    if (m.location == Location::Header || m.location == Location::Headers ||
        m.location == Location::StatusCode) {
      continue;
    }
    if (!repeated.empty() && !repeated[i].empty()) {
      const auto& nodes = repeated[i];
      if (m.shape->type == Shape::Type::List) {
        Json list = Json::array();
        // Each collected node is an item and not a list, so it is parsed with the list's item
        // member instead of m.
        for (const auto& e : nodes) list.push_back(parseXmlValue(m.shape->member, e));
        fields.emplace_back(m.name, std::move(list));
      } else {
        fields.emplace_back(m.name, parseXmlMapEntries(*m.shape, nodes.data(), nodes.size(), true));
      }
    } else if (first[i]) {
      fields.emplace_back(m.name, parseXmlValue(m, first[i]));
    } else if (m.xmlAttribute) {
      // Attributes are looked up by their full wire name, prefix included, unlike child elements,
      // which are matched by local name.
      pugi::xml_attribute a = node.attribute(m.wireName().c_str());
      if (a) fields.emplace_back(m.name, scalarFromText(m, a.value()));
    }
  }
  return out;
}

Json parseXmlValue(const Member& ref, const pugi::xml_node& node) {
  const Shape& s = *ref.shape;
  switch (s.type) {
    case Shape::Type::Structure:
      return parseXmlStructure(s, node);
    case Shape::Type::List: {
      Json list = Json::array();
      // A flattened list has no wrapper, so a single node is one item. parseXmlStructure gathers
      // the repeats itself and does not come through here for them.
      if (ref.flattened) {
        list.push_back(parseXmlValue(s.member, node));
        return list;
      }
      std::size_t count = 0;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        count += c.type() == pugi::node_element;
      }
      list.get_ref<Json::array_t&>().reserve(count);
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        // Items are accepted whatever their element name, in document order.
        if (c.type() == pugi::node_element) list.push_back(parseXmlValue(s.member, c));
      }
      return list;
    }
    case Shape::Type::Map:
      return parseXmlMapEntries(s, &node, 1, ref.flattened);
    default:
      // An empty element gives "" for a string, and also for an integer, since the failed
      // conversion keeps the text.
      return scalarFromText(ref, node.text().get());
  }
}

// Works on a copy and looks only at the top-level members. A missing or null token is filled in,
// while an explicit "" is kept. Each call makes new tokens, so a retry must resend the request
// already serialised if it is to carry the same one.
Json withIdempotencyTokens(const Shape* input, const Json& params) {
  if (!input) return params;
  Json out = params;
  for (const auto& m : input->members) {
    if (m.idempotencyToken && (!out.contains(m.name) || out[m.name].is_null())) {
      out[m.name] = newIdempotencyToken();
    }
  }
  return out;
}

// Replaces each {label} with the parameter of that name: "foo.{label}." with label set to "abc"
// gives "foo.abc.". A missing, empty or non-string value throws, as it would leave a gap in the
// host name.
std::string renderHostPrefix(const Operation& op, const Json& params) {
  std::string out;
  const std::string& t = op.hostPrefix;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      auto close = t.find('}', i);
      std::string label = t.substr(i + 1, close - i - 1);
      if (!params.contains(label) || !params[label].is_string() ||
          params[label].get<std::string>().empty()) {
        throw ValueError("the host label " + label + " needs a value");
      }
      out += params[label].get<std::string>();
      // Leaves i on the closing brace, and the loop's ++i then steps past it.
      i = close;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace detail
}  // namespace platform::aws
