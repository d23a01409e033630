/*
 * Plays the EC2 side for a client under test: send() parses a request's form body, records the
 * action with its form, and answers from two maps keyed by action. An entry in failures wins over
 * one in handlers, and an action found in neither gets an empty result with status 200. A
 * handler's JSON becomes XML by walking it together with the model's output shape, so a key the
 * model lacks throws std::logic_error out of send().
 */
#include "tests/support/ec2_reply.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "platform/aws/codec.h"
#include "platform/aws/model.h"
#include "platform/value/text.h"

namespace orvik::test {

using platform::Json;
using platform::aws::Shape;

namespace {

// Works in one pass over the input, so the ampersands of the entities it writes are not escaped
// again: a<b&c becomes a&lt;b&amp;c.
std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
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
      default:
        out += c;
    }
  }
  return out;
}

// Undoes form encoding: a%2Fb+c becomes "a/b c". A percent sign with fewer than two characters
// after it is copied as it stands, while two characters that do not start with a hex digit make
// std::stoi throw.
std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Declared ahead because writeElement and writeValue call each other, one level of nesting at a
// time.
void writeValue(std::ostringstream& out, const Shape* shape, const Json& value);

void writeElement(std::ostringstream& out, const std::string& name, const Shape* shape,
                  const Json& value) {
  out << "<" << name << ">";
  writeValue(out, shape, value);
  out << "</" << name << ">";
}

void writeValue(std::ostringstream& out, const Shape* shape, const Json& value) {
  if (shape == nullptr) throw std::logic_error("shape without model");
  switch (shape->type) {
    case Shape::Type::Structure:
      for (const auto& [key, v] : value.items()) {
        // The JSON key is looked up as the model's member name, but the element is written under
        // the wire name, which may differ.
        const platform::aws::Member* m = shape->findMember(key);
        if (m == nullptr) throw std::logic_error("no member " + key + " in " + shape->name);
        writeElement(out, m->wireName(), m->shape, v);
      }
      break;
    case Shape::Type::List: {
      // The element name for list entries comes from the model, with "item" when it gives none. An
      // empty list writes no entries, leaving just the element its caller put around it.
      std::string item = shape->member.locationName.empty() ? "item" : shape->member.locationName;
      for (const auto& v : value) writeElement(out, item, shape->member.shape, v);
      break;
    }
    case Shape::Type::Map:
      for (const auto& [key, v] : value.items()) {
        out << "<item><key>" << escapeXml(key) << "</key>";
        writeElement(out, "value", shape->value.shape, v);
        out << "</item>";
      }
      break;
    default:
      // Strings are written without JSON quotes; numbers go through dump(), so 42 is written as
      // 42.
      if (value.is_string()) {
        out << escapeXml(value.get<std::string>());
      } else if (value.is_boolean()) {
        out << (value.get<bool>() ? "true" : "false");
      } else {
        out << value.dump();
      }
  }
}

}  // namespace

std::string ec2ReplyXml(const std::string& action, const Json& result) {
  auto model = platform::aws::ServiceModel::embedded("ec2");
  const auto& op = model->operation(action);
  std::ostringstream out;
  out << "<" << action << "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      << "<requestId>req-1</requestId>";
  // An operation without output, or a result that is no object, leaves only the request id in the
  // reply.
  if (op.output != nullptr && result.is_object()) writeValue(out, op.output, result);
  out << "</" << action << "Response>";
  return out.str();
}

// Splits at the separators before decoding, so an encoded %26 or %3D stays inside its value. Only
// the first equals sign divides a pair: A=x=y gives A the value "x=y", and a bare A gets "".
Ec2Form parseEc2Form(const std::string& body) {
  Ec2Form f;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    auto eq = pair.find('=');
    f.emplace(decode(pair.substr(0, eq)),
              eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    pos = amp + 1;
  }
  return f;
}

std::string formValue(const Ec2Form& form, const std::string& key) {
  // For a key that occurs more than once, find() may return any of its entries; use equal_range on
  // the form to see them all.
  auto it = form.find(key);
  return it == form.end() ? "" : it->second;
}

platform::http::Response Ec2Script::send(const platform::http::Request& request,
                                         const platform::http::Options&) {
  Ec2Form form = parseEc2Form(request.body);
  std::string action = formValue(form, "Action");
  // Recorded before an answer is chosen, so calls that fail or whose handler throws are counted
  // too.
  calls.emplace_back(action, form);
  platform::http::Response r;
  auto failure = failures.find(action);
  if (failure != failures.end()) {
    r.status = 400;
    r.body = "<Response><Errors><Error><Code>" + failure->second.first + "</Code><Message>" +
             escapeXml(failure->second.second) +
             "</Message></Error></Errors><RequestID>req-1</RequestID></Response>";
    return r;
  }
  auto it = handlers.find(action);
  Json result = it == handlers.end() ? Json::object() : it->second(form);
  r.status = 200;
  r.body = ec2ReplyXml(action, result);
  return r;
}

void Ec2Script::reply(const std::string& action, Json result) {
  // The lambda holds its own copy of the result, and it replaces any handler the action had.
  handlers[action] = [result](const Ec2Form&) { return result; };
}

void Ec2Script::fail(const std::string& action, std::string code, std::string message) {
  // Stays in force for every later call of the action, even after reply() or on(), until the entry
  // is erased from failures.
  failures[action] = {std::move(code), std::move(message)};
}

std::vector<std::string> Ec2Script::actions(const std::string& only) const {
  std::vector<std::string> out;
  for (const auto& [a, f] : calls) {
    if (only.empty() || a == only) out.push_back(a);
  }
  return out;
}

std::vector<Ec2Form> Ec2Script::formsOf(const std::string& action) const {
  std::vector<Ec2Form> out;
  for (const auto& [a, f] : calls) {
    if (a == action) out.push_back(f);
  }
  return out;
}

platform::aws::Client ec2ScriptClient(std::shared_ptr<Ec2Script> script,
                                      const std::string& region) {
  platform::aws::ClientOptions o;
  o.transport = std::move(script);
  o.endpointUrl = "https://ec2.test";
  // One attempt, so that a scripted failure reaches the caller at once and is recorded as a single
  // call.
  o.maxAttempts = 1;
  o.jitter = [] { return 0.5; };
  o.clock = [] { return std::chrono::system_clock::from_time_t(1440938160); };
  return platform::aws::Client("ec2", region, {"AKIDEXAMPLE", "secret", ""}, o);
}

}  // namespace orvik::test
