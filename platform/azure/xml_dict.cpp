/*
 * Converts XML text to Json trees and back. Reading lets pugixml parse the whole text, finds the
 * one root element and walks it recursively, turning attributes, text and children into keys.
 * Writing builds no tree: once the root is checked, elements are appended recursively to one
 * string, with names checked and text escaped on the way.
 */
#include "platform/azure/xml_dict.h"

#include <pugixml.hpp>
#include <sstream>

#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace platform::azure {

namespace {

// Text of nothing but white space becomes "", which readElement takes as no text. White space
// inside stays: " a b\n" gives "a b".
std::string trimmed(const std::string& text) {
  const char* ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

// Returns a map, a string or null, never a list; the merging of repeated children relies on that.
// `depth` is 1 for the root, so an element at exactly kMaxNestingDepth is still read.
Json readElement(const pugi::xml_node& node, int depth) {
  // The parser keeps its own stack; this walk and the writers recurse.
  if (depth > kMaxNestingDepth)
    throw ValueError("XML nested deeper than " + std::to_string(kMaxNestingDepth) +
                     " elements (at <" + std::string(node.name()).substr(0, 64) + ">)");
  Json item = Json::object();
  for (auto attr : node.attributes())
    item[std::string("@") + attr.name()] = std::string(attr.value());
  std::string data;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      // Text on both sides of a child is joined with nothing between: x, a child, then y gives
      // "xy".
      data += child.value();
    } else if (child.type() == pugi::node_element) {
      std::string key = child.name();
      Json value = readElement(child, depth + 1);
      if (!item.contains(key)) {
        item[key] = std::move(value);
      } else {
        Json& slot = item[key];
        // The second element of a name turns the single value into a list of one before the
        // append. Null counts as present, so two empty elements give [null, null].
        if (!slot.is_array()) slot = Json::array({slot});
        slot.push_back(std::move(value));
      }
    }
  }
  data = trimmed(data);
  if (item.empty()) return data.empty() ? Json(nullptr) : Json(data);
  if (!data.empty()) item["#text"] = data;
  return item;
}

void escapeText(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// A parser turns raw line breaks and tabs in an attribute value into spaces; as character
// references they survive being read back.
void escapeAttribute(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
}

std::string scalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return str(v);
}

// Names go into the tag unescaped, so characters that would end or split it are refused.
void checkName(const std::string& name) {
  if (name.empty() || name.find_first_of(" \t\r\n<>&\"'/=") != std::string::npos)
    throw ValueError("Not an XML name: " + repr(Json(name)));
}

// A list repeats the element under the same key and depth. Otherwise the map is sorted into
// attributes, children and text first, because the opening tag needs the attributes wherever they
// stand among the keys.
void writeElement(std::string& out, const std::string& key, const Json& value, int depth,
                  bool pretty) {
  if (value.is_array()) {
    for (const Json& entry : value) writeElement(out, key, entry, depth, pretty);
    return;
  }
  checkName(key);
  std::string attrs;
  // Points into `value` or at textOnly, which is declared out here to outlive the branch that
  // fills it.
  const Json* cdata = nullptr;
  std::vector<std::pair<std::string, const Json*>> children;
  Json textOnly;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (k == "#text") {
        cdata = &v;
      } else if (!k.empty() && k[0] == '@') {
        checkName(k.substr(1));
        attrs += " " + k.substr(1) + "=\"";
        escapeAttribute(attrs, v.is_null() ? "None" : scalarText(v));
        attrs += "\"";
      } else {
        children.emplace_back(k, &v);
      }
    }
  } else if (!value.is_null()) {
    textOnly = scalarText(value);
    cdata = &textOnly;
  }
  if (pretty) out.append(depth, '\t');
  out += "<" + key + attrs + ">";
  if (pretty && !children.empty()) out += "\n";
  // Children are written before the text, whatever the order of the keys.
  for (const auto& [k, v] : children) writeElement(out, k, *v, depth + 1, pretty);
  if (cdata && !cdata->is_null()) escapeText(out, scalarText(*cdata));
  if (pretty && !children.empty()) out.append(depth, '\t');
  out += "</" + key + ">";
  if (pretty && depth > 0) out += "\n";
}

}  // namespace

Json xmlToDict(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw ValueError(std::string("not well-formed XML: ") + parsed.description() + " at offset " +
                     std::to_string(parsed.offset));
  pugi::xml_node root;
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      throw ValueError("not well-formed XML: text outside the root element");
    if (child.type() != pugi::node_element) continue;
    if (root) throw ValueError("not well-formed XML: junk after document element");
    root = child;
  }
  if (!root) throw ValueError("not well-formed XML: no element found");
  Json out = Json::object();
  out[root.name()] = readElement(root, 1);
  return out;
}

std::string xmlDeclaration() {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  std::ostringstream out;
  // The flag only stops pugixml from adding a default declaration; the node appended above is
  // still written. format_raw ends it without a line break, so dictToXml adds one.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

std::string dictToXml(const Json& doc, bool pretty) {
  if (!doc.is_object()) throw TypeError("an XML document is a mapping, not " + kindName(doc));
  if (doc.size() != 1) throw ValueError("Document must have exactly one root.");
  const auto& root = doc.items().begin();
  // A list writes one element per entry, so [] would leave no root and two entries would make two.
  // A list of one is written like its entry.
  if (root.value().is_array() && root.value().size() != 1)
    throw ValueError("document with multiple roots");
  std::string out = xmlDeclaration() + "\n";
  writeElement(out, root.key(), root.value(), 0, pretty);
  return out;
}

}  // namespace platform::azure
