// The AWS response parsers of all four protocols (ec2, query, json, rest-xml) on any bytes.
// Input: a first line "<service> <Operation>" (any other first line picks an operation by its
// bytes), then "Name: value" header lines, of which the first may be a status ("404"), up to a
// blank line, then the body. Each parser gives a result or a ValueError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aws/model.h"
#include "platform/aws/protocol.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace {

using platform::aws::Operation;
using platform::aws::ServiceModel;

// One operation a fuzz input can be parsed as. `op` is the address of what `model` returned for
// the name, so the shared pointer is kept beside it to hold the model for as long as the target is
// used.
struct Target {
  std::string service;
  std::shared_ptr<const ServiceModel> model;
  const Operation* op;
};

const std::vector<Target>& targets() {
  // Built on the first call and left unchanged afterwards, so the references targetFor returns
  // stay valid from one input to the next.
  static const std::vector<Target> all = [] {
    std::vector<Target> out;
    for (const std::string& service : ServiceModel::embeddedServices()) {
      auto model = ServiceModel::embedded(service);
      for (const std::string& name : model->operationNames())
        out.push_back({service, model, &model->operation(name)});
    }
    return out;
  }();
  return all;
}

platform::http::Response responseOf(std::string_view input) {
  platform::http::Response response;
  response.status = 200;
  // The first blank line splits head from body. Without one there are no headers and the whole
  // input is the body, with the status left at 200.
  const size_t blank = input.find("\n\n");
  std::string_view head = blank == std::string_view::npos ? std::string_view() : input.substr(0, blank);
  response.body = std::string(blank == std::string_view::npos ? input : input.substr(blank + 2));
  bool first = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    const std::string_view line = head.substr(0, end);
    // The last head line has no line end, because the head stops before the blank line; emptying
    // the head there is what ends the loop.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    const size_t colon = line.find(':');
    // Only the first line can be a status, and only with one to three characters and no colon,
    // which keeps the number within 0 to 999. Characters that are not digits are skipped: "4x4"
    // gives 44 and "abc" gives 0.
    if (first && colon == std::string_view::npos && !line.empty() && line.size() <= 3) {
      int status = 0;
      for (char c : line) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
      response.status = status;
    } else if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    first = false;
  }
  return response;
}

const Target& targetFor(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank != std::string_view::npos) {
    const std::string service(line.substr(0, blank)), name(line.substr(blank + 1));
    for (const Target& t : targets())
      if (t.op->name == name && t.service == service) return t;
  }
  size_t hash = 0;
  // The cast keeps bytes above 127 from turning negative where char is signed. "ab" gives 97 * 31
  // + 98 = 3105, and an empty line gives 0, the first target. Overflow wraps, which is defined for
  // size_t.
  for (char c : line) hash = hash * 31 + static_cast<unsigned char>(c);
  return targets()[hash % targets().size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const Target& target = targetFor(input.substr(0, end));
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  const platform::http::Response response = responseOf(input);
  // Only ValueError is caught, so another exception type leaves the function and ends the run. The
  // dumps replace invalid UTF-8, since the default handler would throw its own error for bytes
  // that merely came from the input.
  try {
    if (platform::aws::isErrorResponse(*target.model, *target.op, response)) {
      const auto error = platform::aws::parseError(*target.model, *target.op, response);
      (void)error.details.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
    } else {
      std::string requestId;
      const platform::Json result =
          platform::aws::parseResponse(*target.model, *target.op, response, &requestId);
      (void)result.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
    }
  } catch (const platform::ValueError&) {
  }
  return 0;
}
