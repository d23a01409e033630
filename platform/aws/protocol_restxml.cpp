// The rest-xml protocol: members travel in the path, the query string, headers or an XML body.
#include <sstream>

#include "platform/aws/protocol_detail.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace platform::aws::detail {

namespace {

// Used to compare header names, which HTTP treats as case-insensitive. It changes bytes one for
// one, so lengths and offsets stay the same.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Quotes an item only when a comma or a double quote would confuse the list syntax: a,b becomes
// "a,b" in quotes, and quotes or backslashes inside get a backslash in front. splitHeaderList
// undoes this.
std::string headerListItem(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string headerText(const Member& m, const Json& value) {
  // A JSON value is base64-encoded so that arbitrary text fits into one header line; a string is
  // encoded as it stands, without being dumped again.
  if (m.jsonValue) return base64Encode(value.is_string() ? value.get<std::string>() : value.dump());
  if (m.shape->type == Shape::Type::List) {
    std::string out;
    for (const auto& item : value) {
      if (!out.empty()) out += ", ";
      std::string t = scalarText(m.shape->member, item, "rfc822");
      // Timestamps stay unquoted although the rfc822 form contains a comma; readers of such lists
      // pair the pieces up again, as splitHeaderList does.
      out += m.shape->member.shape->type == Shape::Type::Timestamp ? t : headerListItem(t);
    }
    return out;
  }
  return scalarText(m, value, "rfc822");
}

void xmlValue(pugi::xml_node parent, const Member& ref, const Json& value, const std::string& name);

// Without a URI nothing is declared. An empty prefix sets the default namespace, which child
// elements inherit.
void addNamespace(pugi::xml_node node, const std::string& prefix, const std::string& uri) {
  if (uri.empty()) return;
  // The temporary string lives to the end of the statement, and pugixml copies the name, so the
  // pointer is not used after it dies.
  node.append_attribute(prefix.empty() ? "xmlns" : ("xmlns:" + prefix).c_str()) = uri.c_str();
}

// Writes members into an element that already exists, in the model's order. Members bound for the
// path, query string or headers are passed over here, as serializeRestXml places them itself.
void xmlStructure(pugi::xml_node node, const Shape& shape, const Json& value) {
  for (const auto& m : shape.members) {
    if (m.location != Location::Body) continue;
    auto it = value.find(m.name);
    if (it == value.end() || it->is_null()) continue;
    // An attribute belongs to the structure's own element and creates no child.
    if (m.xmlAttribute) {
      node.append_attribute(m.wireName().c_str()) = scalarText(m, *it, "iso8601").c_str();
      continue;
    }
    xmlValue(node, m, *it, m.wireName());
  }
}

// The caller chooses the element name, since one shape can appear under different names: a
// member's wire name, a list's item name or the document root. Each case attaches to parent, and
// recursion through xmlStructure covers nested shapes.
void xmlValue(pugi::xml_node parent, const Member& ref, const Json& value,
              const std::string& name) {
  const Shape& s = *ref.shape;
  switch (s.type) {
    case Shape::Type::Structure: {
      pugi::xml_node node = parent.append_child(name.c_str());
      addNamespace(node, ref.xmlNsPrefix, ref.xmlNsUri);
      xmlStructure(node, s, value);
      return;
    }
    case Shape::Type::List: {
      // A list Tag of a and b is written as <Tag><member>a</member><member>b</member></Tag>, or
      // when flattened as <Tag>a</Tag><Tag>b</Tag>. An empty list therefore leaves an empty
      // wrapper in the first form and no trace in the second.
      pugi::xml_node listNode = parent;
      std::string element = name;
      if (!ref.flattened) {
        listNode = parent.append_child(name.c_str());
        addNamespace(listNode, ref.xmlNsPrefix, ref.xmlNsUri);
        element = s.member.locationName.empty() ? "member" : s.member.locationName;
      }
      for (const auto& item : value) xmlValue(listNode, s.member, item, element);
      return;
    }
    case Shape::Type::Map: {
      pugi::xml_node mapNode = parent;
      if (!ref.flattened) {
        mapNode = parent.append_child(name.c_str());
        addNamespace(mapNode, ref.xmlNsPrefix, ref.xmlNsUri);
      }
      const std::string keyName = s.key.locationName.empty() ? "key" : s.key.locationName;
      const std::string valueName = s.value.locationName.empty() ? "value" : s.value.locationName;
      for (const auto& [k, v] : value.items()) {
        // A flattened map has no wrapper, so each entry repeats the member's own name in place of
        // "entry".
        pugi::xml_node entry = mapNode.append_child(ref.flattened ? name.c_str() : "entry");
        pugi::xml_node keyNode = entry.append_child(keyName.c_str());
        addNamespace(keyNode, s.key.xmlNsPrefix, s.key.xmlNsUri);
        // The key is set as text and pugixml escapes it on saving; it must not be escaped
        // beforehand.
        keyNode.text().set(k.c_str());
        xmlValue(entry, s.value, v, valueName);
      }
      return;
    }
    default: {
      pugi::xml_node node = parent.append_child(name.c_str());
      addNamespace(node, ref.xmlNsPrefix, ref.xmlNsUri);
      node.text().set(scalarText(ref, value, "iso8601").c_str());
    }
  }
}

// Raw format adds no indentation or line breaks, so the body holds just the elements and their
// text.
std::string xmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

std::string restXmlRequestId(const pugi::xml_node& root) {
  for (const char* name : {"RequestId", "requestId"}) {
    if (auto n = childByName(root, name)) return n.text().get();
  }
  return "";
}

// Splits a header list at commas outside double quotes; timestamps in HTTP-date form carry a
// comma of their own, so those are rejoined in pairs.
std::vector<std::string> splitHeaderList(const std::string& text, bool httpDates) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so \" does not end the quoted
      // part. The quotes and backslashes themselves are not kept.
      if (c == '\\' && i + 1 < text.size())
        cur += text[++i];
      else if (c == '"')
        quoted = false;
      else
        cur += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // What follows the last comma is a part as well: two commas give three parts.
  parts.push_back(cur);
  for (auto& p : parts) {
    auto b = p.find_first_not_of(' ');
    auto e = p.find_last_not_of(' ');
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
  }
  if (httpDates) {
    std::vector<std::string> joined;
    // "Mon, 01 Jan 2024 00:00:00 GMT, Tue, 02 Jan 2024 00:00:00 GMT" was cut into four parts;
    // joining 0 with 1 and 2 with 3 restores the two dates. A part left without a partner is
    // dropped.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
      joined.push_back(parts[i] + ", " + parts[i + 1]);
    return joined;
  }
  return parts;
}

Json headerValue(const Member& m, const std::string& text) {
  if (m.jsonValue) {
    try {
      return loadsPy(base64Decode(text), m.name + " header");
    } catch (const ValueError&) {
      // A header that does not decode to JSON is returned as plain text instead of failing the
      // answer.
      return Json(text);
    }
  }
  if (m.shape->type == Shape::Type::List) {
    const Member& item = m.shape->member;
    // Pairs are rejoined only when the items use the HTTP-date form, the default in headers, and
    // the text really shows GMT. Lists of epoch or ISO timestamps have one comma per separator and
    // would be damaged by pairing.
    bool dates = item.shape->type == Shape::Type::Timestamp &&
                 (item.timestampFormat.empty() || item.timestampFormat == "rfc822") &&
                 text.find("GMT") != std::string::npos;
    Json list = Json::array();
    for (const auto& part : splitHeaderList(text, dates))
      list.push_back(scalarFromText(item, part));
    return list;
  }
  return scalarFromText(m, text);
}

// Adds the members that travel in headers or the status line to a parsed body, keeping the
// model's member order.
Json withHttpMembers(const Shape& shape, Json body, const http::Response& r) {
  Json result = Json::object();
  for (const auto& m : shape.members) {
    switch (m.location) {
      case Location::Header: {
        // Presence is tested apart from the value: an absent header adds no key, while one sent
        // empty still goes through headerValue.
        bool present = false;
        for (const auto& [name, value] : r.headers)
          present = present || lower(name) == lower(m.wireName());
        if (present) result[m.name] = headerValue(m, r.header(m.wireName()));
        break;
      }
      // Collects the headers that share a prefix, compared without regard to case. The rest of the
      // name keeps its received case: with prefix x-amz-meta-, "X-Amz-Meta-Color" gives the key
      // "Color". The map is set even when no header matches.
      case Location::Headers: {
        Json map = Json::object();
        std::string prefix = lower(m.wireName());
        for (const auto& [name, value] : r.headers) {
          if (lower(name).rfind(prefix, 0) == 0) {
            map[name.substr(prefix.size())] = scalarFromText(m.shape->value, value);
          }
        }
        result[m.name] = std::move(map);
        break;
      }
      case Location::StatusCode:
        result[m.name] = r.status;
        break;
      default:
        // Copies only what the model declares, so the member order comes from the shape and not
        // from the body.
        if (body.contains(m.name)) result[m.name] = std::move(body[m.name]);
    }
  }
  return result;
}

}  // namespace

// Works in a fixed order: the path is filled first, then the members are sorted by location, then
// the query string is joined and finally the body is written. A request has either a payload
// member or a body built from several members, not both.
SerializedRequest serializeRestXml(const ServiceModel& /*model*/, const Operation& op,
                                   const Json& params) {
  SerializedRequest r;
  r.method = op.method;
  std::string uri = op.requestUri;
  // A request URI may carry a constant query: "/{Bucket}?uploads" splits into the path "/{Bucket}"
  // and the text "uploads", which later leads the query string unencoded.
  std::string fixedQuery;
  if (auto q = uri.find('?'); q != std::string::npos) {
    fixedQuery = uri.substr(q + 1);
    uri.resize(q);
  }
  const Shape* in = op.input;
  // Returns a pointer into params, or null for a member that is missing or explicitly null; both
  // count as not given.
  auto param = [&](const Member& m) -> const Json* {
    auto it = params.find(m.name);
    return it == params.end() || it->is_null() ? nullptr : &*it;
  };

  // Path labels: {Name} is one segment (slashes encoded), {Name+} may span several.
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '{') {
      path += uri[i];
      continue;
    }
    auto close = uri.find('}', i);
    std::string label = uri.substr(i + 1, close - i - 1);
    bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    const Member* m = nullptr;
    if (in) {
      for (const auto& candidate : in->members) {
        if (candidate.location == Location::Uri && candidate.wireName() == label) m = &candidate;
      }
    }
    const Json* v = m ? param(*m) : nullptr;
    // A label cannot be left blank, because the path would then address another resource; the same
    // error covers a label that no path member matches.
    if (!v) throw ValueError("missing required parameter in the request path: " + label);
    std::string text = scalarText(*m, *v, "iso8601");
    // For the text a/b, {Key+} yields a/b and {Key} yields a%2Fb.
    path += greedy ? percentEncode(text, "/~") : percentEncode(text);
    // The loop's own increment then steps past the closing brace.
    i = close;
  }

  std::vector<std::pair<std::string, std::string>> query;
  // Maps wait until the named parameters are all in the query, since the duplicate test below
  // needs the full set.
  std::vector<const Member*> queryMaps;
  std::vector<const Member*> bodyMembers;
  const Member* payload = nullptr;
  if (in) {
    for (const auto& m : in->members) {
      const Json* v = param(m);
      // The payload is noted before the check for a missing value. An absent payload thus gives an
      // empty body rather than falling through to the branch for body members.
      if (!in->payload.empty() && m.name == in->payload) {
        payload = &m;
        continue;
      }
      if (!v) continue;
      switch (m.location) {
        case Location::Querystring:
          if (m.shape->type == Shape::Type::Map) {
            queryMaps.push_back(&m);
          } else if (m.shape->type == Shape::Type::List) {
            // A list repeats the parameter name: id with 1 and 2 becomes id=1&id=2.
            for (const auto& item : *v) {
              query.emplace_back(m.wireName(), scalarText(m.shape->member, item, "iso8601"));
            }
          } else {
            query.emplace_back(m.wireName(), scalarText(m, *v, "iso8601"));
          }
          break;
        case Location::Header:
          if (m.shape->type == Shape::Type::List && v->empty()) {
            r.headers.emplace_back(m.wireName(), "");
          } else {
            r.headers.emplace_back(m.wireName(), headerText(m, *v));
          }
          break;
        case Location::Headers:
          for (const auto& [k, hv] : v->items()) {
            // The member's wire name is a prefix here, joined to each map key to form the header
            // name.
            r.headers.emplace_back(m.wireName() + k, scalarText(m.shape->value, hv, "rfc822"));
          }
          break;
        case Location::Body:
          bodyMembers.push_back(&m);
          break;
        default:
          break;
      }
    }
    // Map parameters fill in the query string, never overriding a named parameter.
    for (const Member* m : queryMaps) {
      for (const auto& [k, v] : params.at(m->name).items()) {
        // Tested once per key, before its values are added, so an array can repeat its own key. A
        // key already taken from an earlier map is skipped too.
        bool taken = false;
        for (const auto& [qk, qv] : query) taken = taken || qk == k;
        if (taken) continue;
        if (v.is_array()) {
          for (const auto& item : v)
            query.emplace_back(k, scalarText(m->shape->value.shape->member, item, "iso8601"));
        } else {
          query.emplace_back(k, scalarText(m->shape->value, v, "iso8601"));
        }
      }
    }
  }
  std::string queryText = fixedQuery;
  for (const auto& [k, v] : query) {
    if (!queryText.empty()) queryText += '&';
    queryText += percentEncode(k) + "=" + percentEncode(v);
  }
  r.path = path.empty() ? "/" : path;
  if (!queryText.empty()) r.path += "?" + queryText;

  if (payload) {
    const Json* v = param(*payload);
    const Shape& ps = *payload->shape;
    // Such payloads are sent as they are, without XML around them. Only a string sets a content
    // type here; blobs and streams leave it unset.
    if (ps.type == Shape::Type::Blob || ps.type == Shape::Type::String || ps.streaming) {
      if (v) r.body = v->is_string() ? v->get<std::string>() : v->dump();
      if (v && ps.type == Shape::Type::String) r.headers.emplace_back("Content-Type", "text/plain");
    } else if (v) {
      pugi::xml_document doc;
      // The element is named by the shape, or by the member where it renames it
      // (CompleteMultipartUpload's MultipartUpload travels as <CompleteMultipartUpload>).
      std::string rootName =
          !payload->locationName.empty() && payload->locationName != payload->name
              ? payload->locationName
          : !ps.locationName.empty() ? ps.locationName
                                     : ps.name;
      // The document is itself a node, so the element appended to it becomes the root.
      xmlValue(doc, *payload, *v, rootName);
      r.body = xmlText(doc);
      r.headers.emplace_back("Content-Type", "application/xml");
    }
  } else if (!bodyMembers.empty()) {
    pugi::xml_document doc;
    std::string rootName = !in->locationName.empty()       ? in->locationName
                           : !op.inputLocationName.empty() ? op.inputLocationName
                                                           : in->name;
    pugi::xml_node root = doc.append_child(rootName.c_str());
    addNamespace(root, in->xmlNsPrefix, op.inputXmlNsUri.empty() ? in->xmlNsUri : op.inputXmlNsUri);
    Json bodyParams = Json::object();
    for (const Member* m : bodyMembers) bodyParams[m->name] = params.at(m->name);
    xmlStructure(root, *in, bodyParams);
    r.body = xmlText(doc);
    r.headers.emplace_back("Content-Type", "application/xml");
  }
  // Must stay last, because the digest covers the final bytes of the body.
  if (op.checksumRequired) r.headers.emplace_back("Content-MD5", contentMd5(r.body));
  return r;
}

Json parseRestXmlResponse(const ServiceModel& /*model*/, const Operation& op,
                          const http::Response& r, std::string* requestId) {
  Json out = Json::object();
  // Cleared up front, as the id is read only from XML answers without a payload member; otherwise
  // it stays empty.
  if (requestId) requestId->clear();
  if (!op.output) return out;
  const Shape& shape = *op.output;
  const Member* payload = nullptr;
  for (const auto& m : shape.members) {
    if (!shape.payload.empty() && m.name == shape.payload) payload = &m;
  }
  if (payload) {
    const Shape& ps = *payload->shape;
    if (ps.type == Shape::Type::Blob || ps.type == Shape::Type::String || ps.streaming) {
      // A streaming payload is reported even when empty, while an empty blob or string that does
      // not stream is left out.
      if (!r.body.empty() || ps.streaming) out[payload->name] = r.body;
    } else {
      pugi::xml_document doc;
      if (parseResultDocument(doc, r.body)) {
        // The root element stands for the payload itself, so it is parsed directly and not
        // searched for a child of that name.
        out[payload->name] = parseXmlValue(*payload, doc.document_element());
      }
    }
  } else {
    pugi::xml_document doc;
    if (parseResultDocument(doc, r.body)) {
      pugi::xml_node root = doc.document_element();
      if (requestId) *requestId = restXmlRequestId(root);
      out = parseXmlStructure(shape, root);
      // A document that is a single scalar member (GetBucketLocation's <LocationConstraint>).
      if (out.empty() && !root.first_child().first_child()) {
        auto it = shape.xmlIndex.find(localName(root.name()));
        if (it != shape.xmlIndex.end()) {
          const Member& m = shape.members[it->second];
          if (m.shape->type != Shape::Type::Structure && m.shape->type != Shape::Type::List &&
              m.shape->type != Shape::Type::Map) {
            // An empty one is us-east-1, which the SDK reports as null.
            std::string text = root.text().get();
            out[m.name] = text.empty() ? Json() : scalarFromText(m, text);
          }
        }
      }
    }
  }
  // Header and status members are merged last, also for an answer whose body gave nothing.
  return withHttpMembers(shape, std::move(out), r);
}

ErrorInfo parseRestXmlError(const ServiceModel& model, const http::Response& r) {
  ErrorInfo e;
  pugi::xml_document doc;
  if (!parseXmlDocument(doc, r.body)) return e;
  pugi::xml_node root = doc.document_element();
  // S3: <Error><Code/><Message/><RequestId/></Error>; others: <ErrorResponse><Error>...
  pugi::xml_node error = localName(root.name()) == "Error" ? root : childByName(root, "Error");
  if (!error) return e;
  e.code = childByName(error, "Code").text().get();
  e.message = childByName(error, "Message").text().get();
  e.requestId = restXmlRequestId(error);
  // The id sits inside <Error> in one layout and beside it in the other, so the inner place is
  // tried first.
  if (e.requestId.empty()) e.requestId = restXmlRequestId(root);
  if (const Shape* shape = model.errorShape(e.code)) {
    // Error members may travel in headers too, so the details go through the same merge as a
    // normal answer.
    e.details = withHttpMembers(*shape, parseXmlStructure(*shape, error), r);
  }
  return e;
}

}  // namespace platform::aws::detail
