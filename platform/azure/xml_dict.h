// XML documents as trees of insertion-ordered maps, and back, in the common dictionary
// convention: an attribute is a key "@name", an element's text beside attributes or children
// is "#text", an element that repeats is a list (one that occurs once is a single value), an
// element with neither attributes, children nor text is null, and an element with text alone is
// that text. Text is trimmed of surrounding white space when read.
//
// Writing follows the same convention the other way: a list writes one element per entry (an
// empty list writes none), null writes an empty element, true/false and numbers write their
// text. The pretty form puts every child element on its own line, indented by one tab per level.
#pragma once

#include <string>
#include <string_view>

#include "platform/value/json.h"

namespace platform::azure {

// The document's root element as {"<root>": ...}. Throws ValueError on text that is not
// well-formed XML (the empty text included).
Json xmlToDict(std::string_view xml);

// A full document: the declaration of xmlDeclaration(), a line break, then the root element.
// `doc` must be a map with exactly one key (TypeError / ValueError otherwise).
std::string dictToXml(const Json& doc, bool pretty = true);

// The XML declaration an empty document is written with: <?xml version="1.0" encoding="utf-8"?>
std::string xmlDeclaration();

}  // namespace platform::azure
