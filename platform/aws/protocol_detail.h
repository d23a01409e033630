// Pieces the protocol implementations share; not for use outside platform/aws.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/aws/codec.h"
#include "platform/aws/model.h"
#include "platform/aws/protocol.h"
#include "platform/value/json.h"

namespace platform::aws::detail {

// A parameter value given for a timestamp: epoch seconds (number) or text in any accepted form.
Instant timestampParam(const Json& value);

// The text form of a scalar parameter; `defaultFormat` is the protocol's timestamp format at
// that location ("iso8601", "rfc822", "unixTimestamp").
std::string scalarText(const Member& ref, const Json& value, const std::string& defaultFormat);

// A scalar read from wire text (XML element, header): numbers, booleans, timestamps as result
// text, blobs decoded.
Json scalarFromText(const Member& ref, std::string_view text);

// The element name without its namespace prefix.
std::string_view localName(const char* name);

// XML element → value of the referenced shape (structure, non-flattened list or map, scalar).
Json parseXmlValue(const Member& ref, const pugi::xml_node& node);
Json parseXmlStructure(const Shape& shape, const pugi::xml_node& node);

// Fills in idempotency tokens the caller left out (top-level members only).
Json withIdempotencyTokens(const Shape* input, const Json& params);

// First child element with that local name, or an empty node.
pugi::xml_node childByName(const pugi::xml_node& node, std::string_view name);

// False for an empty or unparseable body.
bool parseXmlDocument(pugi::xml_document& doc, const std::string& body);
// For successful answers: false for an empty body, ValueError for one that is not XML (a
// proxy's page, a cut transfer), so that a broken answer never reads as an empty result.
bool parseResultDocument(pugi::xml_document& doc, const std::string& body);

// Per protocol.
SerializedRequest serializeQuery(const ServiceModel& model, const Operation& op, const Json& params,
                                 bool ec2);
Json parseQueryResponse(const ServiceModel& model, const Operation& op, const http::Response& r,
                        bool ec2, std::string* requestId);
ErrorInfo parseQueryError(const ServiceModel& model, const http::Response& r, bool ec2);

SerializedRequest serializeJson(const ServiceModel& model, const Operation& op, const Json& params);
Json parseJsonResponse(const ServiceModel& model, const Operation& op, const http::Response& r);
ErrorInfo parseJsonError(const ServiceModel& model, const http::Response& r);

SerializedRequest serializeRestXml(const ServiceModel& model, const Operation& op,
                                   const Json& params);
Json parseRestXmlResponse(const ServiceModel& model, const Operation& op, const http::Response& r,
                          std::string* requestId);
ErrorInfo parseRestXmlError(const ServiceModel& model, const http::Response& r);

// The endpoint host prefix of an operation with its {labels} filled from the parameters.
std::string renderHostPrefix(const Operation& op, const Json& params);

}  // namespace platform::aws::detail
