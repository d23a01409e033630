// The json protocol: a JSON body posted to "/" with X-Amz-Target naming the operation.
#include <cmath>

#include "platform/aws/protocol_detail.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace platform::aws::detail {

namespace {

// Walks the model, not the parameters: keys that a structure's shape does not declare are dropped
// silently, and members left out or null are not sent. Lists and maps recurse with their element's
// member, so timestamp formats and renames apply at any depth.
Json toWire(const Member& ref, const Json& value) {
  const Shape& s = *ref.shape;
  switch (s.type) {
    case Shape::Type::Structure: {
      Json out = Json::object();
      for (const auto& m : s.members) {
        auto it = value.find(m.name);
        if (it == value.end() || it->is_null()) continue;
        out[m.wireName()] = toWire(m, *it);
      }
      return out;
    }
    case Shape::Type::List: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(toWire(s.member, item));
      return out;
    }
    case Shape::Type::Map: {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = toWire(s.value, v);
      return out;
    }
    case Shape::Type::Timestamp: {
      Instant t = timestampParam(value);
      const std::string& f = ref.timestampFormat;
      if (f == "iso8601") return formatIso8601(t);
      if (f == "rfc822") return formatRfc822(t);
      // Whole seconds go out as an integer and the rest as a fraction: 1700000000 stays
      // 1700000000, while the same second plus 500000 micros becomes 1700000000.5.
      if (t.micros == 0) return t.seconds;
      return t.toDouble();
    }
    case Shape::Type::Blob:
      return base64Encode(value.is_string() ? value.get<std::string>() : value.dump());
    default:
      return value;
  }
}

// The reverse of toWire: looks members up by wire name and stores them under the model's name. A
// null inside a structure is left out, but one in a list or map is kept.
Json fromWire(const Member& ref, const Json& value) {
  const Shape& s = *ref.shape;
  if (value.is_null()) return value;
  switch (s.type) {
    case Shape::Type::Structure: {
      Json out = Json::object();
      if (!value.is_object()) return out;
      for (const auto& m : s.members) {
        // These members do not travel in the body, so a body key of the same name is ignored.
        if (m.location == Location::Header || m.location == Location::Headers ||
            m.location == Location::StatusCode) {
          continue;
        }
        auto it = value.find(m.wireName());
        if (it == value.end() || it->is_null()) continue;
        out[m.name] = fromWire(m, *it);
      }
      return out;
    }
    case Shape::Type::List: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(fromWire(s.member, item));
      return out;
    }
    case Shape::Type::Map: {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = fromWire(s.value, v);
      return out;
    }
    case Shape::Type::Timestamp:
      try {
        return formatResultTimestamp(timestampParam(value));
      } catch (const std::exception&) {
        // A timestamp that cannot be read is passed on as received, so one odd value does not fail
        // the whole answer.
        return value;
      }
    case Shape::Type::Blob:
      return value.is_string() ? Json(base64Decode(value.get<std::string>())) : value;
    default:
      return value;
  }
}

// "aws.protocoltests#FooError:http://internal..." → "FooError"
std::string sanitizeCode(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

}  // namespace

SerializedRequest serializeJson(const ServiceModel& model, const Operation& op,
                                const Json& params) {
  SerializedRequest r;
  r.method = op.method.empty() ? "POST" : op.method;
  r.path = op.requestUri.empty() ? "/" : op.requestUri;
  r.headers.emplace_back("Content-Type", "application/x-amz-json-" + model.jsonVersion());
  r.headers.emplace_back("X-Amz-Target", model.targetPrefix() + "." + op.name);
  if (op.input) {
    Member root;
    // The walk starts from a member, so the top-level shape is wrapped in an otherwise default
    // one.
    root.shape = op.input;
    r.body = toWire(root, params).dump();
  } else {
    r.body = "{}";
  }
  return r;
}

Json parseJsonResponse(const ServiceModel& /*model*/, const Operation& op,
                       const http::Response& r) {
  if (!op.output) return Json::object();
  Json body = Json::object();
  // A blank body counts as an empty object and gives an empty result; other text must parse.
  if (r.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    body = loadsPy(r.body, "the answer to " + op.name);
  }
  Member root;
  root.shape = op.output;
  return fromWire(root, body);
}

ErrorInfo parseJsonError(const ServiceModel& model, const http::Response& r) {
  ErrorInfo e;
  Json body = Json::object();
  if (r.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      Json parsed = loadsPy(r.body);
      // A list or scalar is ignored, so body stays an object for the key lookups below.
      if (parsed.is_object()) body = std::move(parsed);
    } catch (const ValueError&) {
      // Not JSON: the code comes from the header, if at all.
    }
  }
  std::string code = body.value("__type", "");
  if (code.empty()) code = body.value("code", "");
  // The header is only a fallback; a code found in the body wins.
  if (code.empty()) code = r.header("x-amzn-ErrorType");
  e.code = sanitizeCode(code);
  for (const char* key : {"message", "Message", "errorMessage"}) {
    if (body.contains(key) && body[key].is_string()) {
      e.message = body[key].get<std::string>();
      break;
    }
  }
  // Details are filled only for codes the model knows, and from the whole body, so they may repeat
  // the message.
  if (const Shape* shape = model.errorShape(e.code)) {
    Member root;
    root.shape = shape;
    e.details = fromWire(root, body);
  }
  return e;
}

}  // namespace platform::aws::detail
