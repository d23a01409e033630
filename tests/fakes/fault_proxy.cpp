#include "tests/fakes/fault_proxy.h"

#include <httplib.h>

#include <stdexcept>

#include "tests/fakes/loopback_server.h"

namespace orvik::test {

namespace {

struct Rule {
  std::vector<std::string> parts;  // body parts (refusals)
  std::string target;              // X-Amz-Target (answers)
  int status = 200;
  std::string body;
  std::string type;
};

}  // namespace

struct FaultProxy::Impl {
  std::string host;
  int port = 0;
  LoopbackServer server;
  mutable std::mutex mutex;
  std::vector<Rule> rules;
  int caught = 0;

  const Rule* match(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string target = req.get_header_value("X-Amz-Target");
    for (const Rule& rule : rules) {
      bool hit;
      if (!rule.target.empty()) {
        hit = rule.target == target;
      } else {
        hit = true;
        for (const auto& part : rule.parts) hit = hit && req.body.find(part) != std::string::npos;
      }
      if (hit) {
        ++caught;
        return &rule;
      }
    }
    return nullptr;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (const Rule* rule = match(req)) {
      res.status = rule->status;
      res.set_content(rule->body, rule->type);
      return;
    }
    httplib::Client upstream(host, port);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      if (name == "Host" || name == "Content-Length" || name == "REMOTE_ADDR" ||
          name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      headers.emplace(name, value);
    }
    const std::string type = req.get_header_value("Content-Type");
    auto answer = upstream.Post(req.target, headers, req.body, type);
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
  }
};

FaultProxy::FaultProxy(const std::string& upstream) : impl_(std::make_unique<Impl>()) {
  const std::string prefix = "http://";
  const auto colon = upstream.rfind(':');
  if (upstream.rfind(prefix, 0) != 0 || colon == std::string::npos)
    throw std::invalid_argument("upstream must be http://host:port: " + upstream);
  impl_->host = upstream.substr(prefix.size(), colon - prefix.size());
  impl_->port = std::stoi(upstream.substr(colon + 1));
  impl_->server.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  });
  impl_->server.start();
}

FaultProxy::~FaultProxy() { impl_->server.stop(); }

std::string FaultProxy::url() const { return impl_->server.url(); }

void FaultProxy::refuse(const std::vector<std::string>& parts, int status,
                        const std::string& body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rules.push_back(Rule{parts, "", status, body, "text/xml"});
}

void FaultProxy::answer(const std::string& target, const std::string& body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rules.push_back(Rule{{}, target, 200, body, "application/x-amz-json-1.1"});
}

int FaultProxy::caught() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->caught;
}

std::string FaultProxy::queryError(const std::string& code, const std::string& message) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
         "</Message></Error><RequestId>fault-proxy</RequestId></ErrorResponse>";
}

std::string FaultProxy::ec2Error(const std::string& code, const std::string& message) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>fault-proxy</RequestID></Response>";
}

}  // namespace orvik::test
