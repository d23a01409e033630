// A scripted EC2 endpoint for unit tests: handlers answer actions with results in the SDK's shape
// (`{"RouteTables": [...]}`), which are written as the EC2 query protocol's XML by walking the
// embedded service model, so tests state replies the way the code reads them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/aws/client.h"
#include "platform/http/http.h"
#include "platform/value/json.h"

namespace orvik::test {

// The XML body EC2 sends for `action` with the given result.
std::string ec2ReplyXml(const std::string& action, const platform::Json& result);

// The request form of an EC2 query call, decoded ("Filter.1.Name" -> "vpc-id", ...).
using Ec2Form = std::multimap<std::string, std::string>;
Ec2Form parseEc2Form(const std::string& body);

class Ec2Script : public platform::http::Transport {
 public:
  using Handler = std::function<platform::Json(const Ec2Form&)>;
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options&) override;

  // Answers `action` with the same result every time.
  void reply(const std::string& action, platform::Json result);
  // Answers `action` through `handler`.
  void on(const std::string& action, Handler handler) { handlers[action] = std::move(handler); }
  // Answers `action` with an EC2 error.
  void fail(const std::string& action, std::string code, std::string message);

  // The actions called, in order (only `action` when given).
  std::vector<std::string> actions(const std::string& only = "") const;
  std::vector<Ec2Form> formsOf(const std::string& action) const;

  std::map<std::string, Handler> handlers;
  std::map<std::string, std::pair<std::string, std::string>> failures;
  std::vector<std::pair<std::string, Ec2Form>> calls;
};

// An "ec2" client that talks to `script`.
platform::aws::Client ec2ScriptClient(std::shared_ptr<Ec2Script> script,
                                      const std::string& region = "us-east-1");

// The value of a form key, or "" when absent.
std::string formValue(const Ec2Form& form, const std::string& key);

}  // namespace orvik::test
