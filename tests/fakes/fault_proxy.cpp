/*
 * Forwards each HTTP request to an upstream server and interferes with chosen ones on the way. The
 * handler built in the constructor works in a fixed order: count down the hooks, faults and losses
 * of the action, run a hook, answer an injected fault, try the standing rules, build the one
 * answer the emulator lacks, and otherwise forward the request and copy the answer back. The
 * setters only fill the maps and lists it reads, so a script must be set before the request it is
 * meant for. One mutex guards that state and the records, and is free while a hook runs or a
 * request is forwarded.
 */
#include "tests/fakes/fault_proxy.h"

#include <httplib.h>

#include <stdexcept>

namespace orvik::test {
namespace {

// Matches the name only at the start of a field, so "Action" is not found in "SubAction=x". In
// "Action=RunIt&A=1" the field ends at 12, the key takes 7, and the 5 characters "RunIt" are
// decoded, with plus signs turned to spaces. The first match wins; a missing field gives an empty
// string.
std::string formValue(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    if (body.compare(pos, key.size(), key) == 0) {
      return httplib::detail::decode_url(body.substr(pos + key.size(), end - pos - key.size()),
                                         true);
    }
    pos = end + 1;
  }
  return "";
}

// Every text between <tag> and </tag>.
std::vector<std::string> tagged(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  // A plain text search: an opening tag with attributes is not found. "<a>1</a><a>2</a>" gives "1"
  // and "2"; without a closing tag, the rest of the text is taken.
  for (std::size_t pos = xml.find(open); pos != std::string::npos; pos = xml.find(open, pos)) {
    pos += open.size();
    out.push_back(xml.substr(pos, xml.find(close, pos) - pos));
  }
  return out;
}

// The form must already hold the Action, as the API version is appended after an ampersand. A
// transport failure or a status other than 200 throws, so callers never parse an error body as a
// result.
std::string query(const std::string& upstream, const std::string& form) {
  httplib::Client client(upstream);
  // The emulator tells the service by the credential scope of the signature.
  const httplib::Headers headers{
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=testing/20200101/us-east-1/ec2/aws4_request, "
       "SignedHeaders=host, Signature=0"}};
  auto res =
      client.Post("/", headers, form + "&Version=2016-11-15", "application/x-www-form-urlencoded");
  if (!res || res->status != 200) throw std::runtime_error("emulator query failed: " + form);
  return res->body;
}

}  // namespace

// Asks for the tables once and then once per table, so three tables cost four queries. These go
// straight to the upstream, past the rules, and do not show in the proxy's records.
std::vector<std::string> FaultProxy::propagatingTables(const std::string& upstream,
                                                       const std::string& attachment) {
  std::vector<std::string> out;
  for (const auto& table : tagged(query(upstream, "Action=DescribeTransitGatewayRouteTables"),
                                  "transitGatewayRouteTableId")) {
    const std::string props = query(upstream,
                                    "Action=GetTransitGatewayRouteTablePropagations&"
                                    "TransitGatewayRouteTableId=" +
                                        table);
    for (const auto& att : tagged(props, "transitGatewayAttachmentId")) {
      if (att == attachment) {
        out.push_back(table);
        break;
      }
    }
  }
  return out;
}

FaultProxy::FaultProxy(std::string upstream) : upstream_(std::move(upstream)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Only POST bodies are searched for an Action. Without one, as in a GET, the scripts and
    // records are skipped and only the standing rules can catch the request.
    const std::string action = req.method == "POST" ? formValue(req.body, "Action") : std::string();
    std::string fault;
    bool lose = false;
    std::function<void()> hook, afterApplied;
    bool hold = false;  // the hooked request never goes on
    if (!action.empty()) {
      // The scripts are decided under one lock and copied to locals, so two parallel requests
      // cannot both use up the same countdown.
      std::lock_guard<std::mutex> lock(mutex_);
      actions_.push_back(action);
      auto hooked = hooks_.find(action);
      // With a countdown of 2, the first request leaves 1 and passes; the second reaches 0 and
      // fires. Faults and losses count the same way, each on its own.
      if (hooked != hooks_.end() && --hooked->second.countdown == 0) {
        Hook& h = hooked->second;
        (h.at == HookAt::AfterApplied ? afterApplied : hook) = std::move(h.run);
        hold = h.at == HookAt::BeforeApplied;
        // Erased last, since h refers into this entry.
        hooks_.erase(hooked);
      }
      auto it = faults_.find(action);
      if (it != faults_.end() && --it->second.first == 0) {
        fault = it->second.second;
        faults_.erase(it);
      }
      auto lost = losses_.find(action);
      if (lost != losses_.end() && --lost->second == 0) {
        lose = true;
        // Remembered before the request is forwarded, so a retry is recognised by its equal body
        // even while the first is still under way.
        lostBodies_.insert(req.body);
        losses_.erase(lost);
      } else if (lostBodies_.count(req.body)) {
        // A retry of a request whose answer was lost meets the same failure.
        res.status = 500;
        res.set_content(ec2Error("InternalError", "injected lost answer"), "text/xml");
        return;
      }
    }
    // Runs with mutex_ free: the hook may call actions() or start a tool whose requests come
    // through this handler, and both take the lock.
    if (hook) hook();
    if (hold) {
      res.status = 502;
      return;
    }
    if (!fault.empty()) {
      res.status = 400;
      res.set_content(ec2Error(fault, "injected fault"), "text/xml");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string target = req.get_header_value("X-Amz-Target");
      // The first matching rule in the order of adding wins, and rules are not used up. A target
      // rule compares the header alone; a rule without a target needs all its parts somewhere in
      // the raw body.
      for (const Rule& rule : rules_) {
        bool hit = !rule.target.empty() ? rule.target == target : true;
        if (rule.target.empty()) {
          for (const auto& part : rule.parts) hit = hit && req.body.find(part) != std::string::npos;
        }
        if (hit) {
          ++caught_;
          if (rule.status == 0) {
            // The head goes out, then the connection ends before the body it announced.
            res.set_content_provider(
                1, rule.type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
          }
          res.status = rule.status;
          res.set_content(rule.body, rule.type);
          return;
        }
      }
    }
    // Comes after the faults and rules, so a test can still make this action fail.
    if (action == "GetTransitGatewayAttachmentPropagations") {
      std::string items;
      for (const auto& table :
           propagatingTables(upstream_, formValue(req.body, "TransitGatewayAttachmentId"))) {
        items += "<item><transitGatewayRouteTableId>" + table +
                 "</transitGatewayRouteTableId><state>enabled</state></item>";
      }
      res.set_content(
          "<GetTransitGatewayAttachmentPropagationsResponse "
          "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>proxy</requestId>"
          "<transitGatewayAttachmentPropagations>" +
              items +
              "</transitGatewayAttachmentPropagations>"
              "</GetTransitGatewayAttachmentPropagationsResponse>",
          "text/xml");
      return;
    }
    httplib::Client client(upstream_);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    // The client sets Host and Content-Length anew for the upstream; the REMOTE_ and LOCAL_
    // entries are added by httplib's server to describe the socket.
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" || k == "Content-Length" || k.rfind("REMOTE_", 0) == 0 ||
          k.rfind("LOCAL_", 0) == 0) {
        continue;
      }
      out.headers.emplace(k, v);
    }
    out.body = req.body;
    auto answer = client.send(out);
    if (!answer) {
      res.status = 502;
      return;
    }
    // Recorded before the hook: a hook that kills the tool lets the test go on at once, and it
    // must find the record whole.
    if (!action.empty() && !lose) {
      std::size_t items = 0;
      // Nested lists count too: two outer items holding one inner item each give 4.
      for (auto at = answer->body.find("<item>"); at != std::string::npos;
           at = answer->body.find("<item>", at + 1)) {
        ++items;
      }
      // Entries follow the order of the answers, which under parallel requests can differ from the
      // arrival order in actions_.
      std::lock_guard<std::mutex> lock(mutex_);
      answered_.push_back(action + " " + std::to_string(items));
    }
    if (afterApplied) afterApplied();
    if (lose) {
      // The emulator applied it; the answer never reaches the caller.
      res.status = 500;
      res.set_content(ec2Error("InternalError", "injected lost answer"), "text/xml");
      return;
    }
    res.status = answer->status;
    // httplib frames the response itself from res.body, so the upstream's length, chunking and
    // connection headers must not be copied.
    for (const auto& [k, v] : answer->headers) {
      if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection") continue;
      res.headers.emplace(k, v);
    }
    res.body = answer->body;
  };
  auto& s = server_.server();
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  server_.start();
}

// server_ is declared before the mutex and the maps, so member order alone would destroy those
// first.
FaultProxy::~FaultProxy() { server_.stop(); }

void FaultProxy::failNth(const std::string& action, int nth, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier fault for this action; the count starts from this call.
  faults_[action] = {nth, code};
}

void FaultProxy::loseNth(const std::string& action, int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  losses_[action] = nth;
}

void FaultProxy::onNth(const std::string& action, int nth, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both overloads share one slot per action, so a later call replaces the earlier hook.
  hooks_[action] = {nth, HookAt::Forwarded, std::move(hook)};
}

void FaultProxy::onNth(const std::string& action, int nth, At at, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_[action] = {nth, at == At::BeforeApplied ? HookAt::BeforeApplied : HookAt::AfterApplied,
                    std::move(hook)};
}

void FaultProxy::clear() {
  // The refuse and answer rules and the caught_ count are kept.
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  losses_.clear();
  hooks_.clear();
  lostBodies_.clear();
  actions_.clear();
  answered_.clear();
}

std::vector<std::string> FaultProxy::actions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return actions_;
}

std::vector<std::string> FaultProxy::answered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

void FaultProxy::refuse(const std::vector<std::string>& parts, int status,
                        const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{parts, "", status, body, "text/xml"});
}

void FaultProxy::answer(const std::string& target, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The target must not be empty: the handler would read this as a rule with no parts, which
  // matches every request.
  rules_.push_back(Rule{{}, target, 200, body, "application/x-amz-json-1.1"});
}

int FaultProxy::caught() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caught_;
}

// Code and message go in unescaped, so they must already be valid XML text; the same holds for
// ec2Error.
std::string FaultProxy::queryError(const std::string& code, const std::string& message) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
         "</Message></Error><RequestId>fault-proxy</RequestId></ErrorResponse>";
}

std::string FaultProxy::ec2Error(const std::string& code, const std::string& message) {
  return "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error></Errors><RequestID>fault-proxy</RequestID></Response>";
}

}  // namespace orvik::test
