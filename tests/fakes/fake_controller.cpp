/*
 * Serves a controller API over TLS on loopback and keeps its gateways, attachments and domains as
 * JSON, so that tests can drive a client against it. A request goes through Impl::handle, which
 * records it, plays a scripted answer if one is queued, and otherwise lets answer() check path
 * version, login and CID before act() reads or changes the state. Server threads and the test
 * thread share that state under one mutex, which handle() gives up while a request waits or a hook
 * runs. The public methods seed the state, queue failures and return copies.
 */
#include "tests/fakes/fake_controller.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/http/http.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/sys_support.h"
#include "tests/support/tls_support.h"

namespace orvik::test {

using platform::Json;

namespace {

// The size test must come first: std::equal reads as many characters from b as a has. The casts
// keep std::tolower defined for bytes above 127, which are negative where char is signed.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits at commas and drops empty parts; spaces are kept. "a,,b," gives "a" and "b": after the
// last comma start is 5, equal to the size, so the loop runs once more, finds an empty part and
// breaks. An empty text gives an empty list.
std::vector<std::string> splitCidrs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A null `results` leaves the key out of the body altogether, so ok() is just {"return": true},
// while an empty array is still sent as results.
Json ok(Json results = nullptr) {
  Json body = {{"return", true}};
  if (!results.is_null()) body["results"] = std::move(results);
  return body;
}

// A refusal is told by the body alone: handle() sends it with HTTP status 200, like a success.
Json refusal(const std::string& reason) { return {{"return", false}, {"reason", reason}}; }

}  // namespace

// ---- Request ----

bool FakeController::Request::hasParam(const std::string& name) const {
  // Tells a parameter sent empty from one not sent, which param() cannot, as it returns "" for
  // both. The SNAT actions and list_vpcs_summary depend on the difference.
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::string FakeController::Request::param(const std::string& name) const {
  // With a repeated name the first value wins.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

std::string FakeController::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

// ---- canned answers ----

FakeController::Canned FakeController::status(int code) {
  // A nonzero status makes handle() send this answer and skip answer(), so the controller's state
  // stays as it was.
  return {code, Json{{"return", false}, {"reason", "HTTP " + std::to_string(code)}}.dump(), false};
}

FakeController::Canned FakeController::refuse(const std::string& reason) {
  return {200, refusal(reason).dump(), false};
}

FakeController::Canned FakeController::reply(const Json& body) { return {200, body.dump(), false}; }

FakeController::Canned FakeController::notJson() {
  // The status is 200 and handle() labels the body application/json, so a client notices the
  // failure only when it parses the text.
  return {200, "<html><body>Service Unavailable</body></html>", false};
}

// The 200 is not sent: handle() looks at the hang flag first and, once let go, answers 503 with an
// empty body.
FakeController::Canned FakeController::hang() { return {200, "", true}; }
// Status 0 means no answer of its own: after the delay the request is served normally and its
// change is made.
FakeController::Canned FakeController::slow(double seconds) { return {0, "", false, seconds}; }
// Status 0 again lets the action take effect; only its answer is dropped, so the client cannot
// tell whether the change was made.
FakeController::Canned FakeController::lost() { return {0, "", false, 0, true}; }

// ---- Impl ----

struct FakeController::Impl {
  // The certificate files are made in this directory. Members are destroyed in reverse order, so
  // declaring it first keeps it until the server is gone.
  testsupport::TempDir dir;
  TestPki pki;
  // Declared before the mutex and the state, this would be destroyed after them, while handlers
  // could still be using both. That is why the destructor stops it explicitly.
  std::unique_ptr<LoopbackServer> server;

  // Guards the members below, which server threads and the test thread both use. It is not
  // recursive, so code that holds it must not call the public methods that lock it.
  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  // A counter rather than a flag, so that one release() frees the requests waiting now and not
  // later ones. A request that starts waiting at 3 goes on when the count is 4; the next one reads
  // 4 and waits for another release.
  unsigned releaseGeneration = 0;

  std::vector<Request> record;
  // Action name, or "*" for any action, to a queue of answers with their remaining uses. A count
  // of zero or less does not run out.
  std::map<std::string, std::deque<std::pair<Canned, int>>> scripted;
  std::map<std::string, std::function<void()>> afterApplied;

  std::map<std::string, std::string> users;
  std::optional<std::string> apiToken;
  // Each login appends a CID and none is taken out, so earlier sessions stay valid after a new
  // login.
  std::vector<std::string> cids;
  bool sessionRequired = true;
  int logins = 0;
  std::mt19937_64 random{std::random_device{}()};

  Json accounts = Json::array();
  Json gateways = Json::array();  // objects with gw_name, vpc_id, type, ...
  Json attachments = Json::array();
  Json domains = Json::object();
  std::map<std::string, std::vector<std::string>> receivedRoutes;

  // The server stops first (see loopback_server.h), also when the constructor failed halfway;
  // a hanging or slow request is let go so that stopping does not wait for it.
  ~Impl() {
    {
      // The lock ends before stop(): a waiting handler must take the mutex again to wake and
      // return, and would block for good if it were held here.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    released.notify_all();
    // Null when the constructor threw before the server was made, for instance while creating the
    // certificates.
    if (server) server->stop();
  }

  // The caller holds the mutex. The pointer leads into the `gateways` array, so it must not be
  // used after a gateway is added or the array is replaced. Of two gateways with the same name the
  // first is found.
  Json* findGateway(const std::string& name) {
    for (Json& gw : gateways)
      if (gw["gw_name"] == name) return &gw;
    return nullptr;
  }

  // Answers queued for the action itself go before those under "*", which are used only when the
  // action has none left.
  std::optional<Canned> scriptedFor(const std::string& action) {
    auto it = scripted.find(action);
    if (it == scripted.end() || it->second.empty()) it = scripted.find("*");
    if (it == scripted.end() || it->second.empty()) return std::nullopt;
    auto& [answer, times] = it->second.front();
    // Copied first, because `answer` refers into the queue and pop_front() would destroy it.
    Canned out = answer;
    // With times 2 the first call leaves 1 and the second reaches 0 and removes the entry. An
    // entry with zero or less stays at the front and hides those queued behind it until
    // clearFailures().
    if (times > 0 && --times == 0) it->second.pop_front();
    return out;
  }

  // Runs on a server thread. Recording comes before any scripted answer or path check, so tests
  // also see the requests that were failed, held up or sent to an unknown path.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    // Parameters come from the query for GET and from the body otherwise; the query of a POST is
    // kept in `query` but not parsed into `params`.
    r.params = platform::http::parseForm(req.method == "GET" ? std::string_view(r.query)
                                                             : std::string_view(r.body));
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);

    // Held from recording until the answer is computed, so requests change the state one at a
    // time. The waits below give it up meanwhile, and other requests and the test can go on.
    std::unique_lock<std::mutex> lock(mutex);
    record.push_back(r);
    const std::string action = r.action();
    bool lose = false;
    if (auto canned = scriptedFor(action)) {
      lose = canned->lose;
      if (canned->hang) {
        // Read under the mutex, so only a release() made after this point counts; an earlier one
        // does not let this request through.
        unsigned generation = releaseGeneration;
        released.wait(lock, [&] { return stopping || releaseGeneration != generation; });
        res.status = 503;
        res.set_content("", "text/plain");
        return;
      }
      if (canned->delaySeconds > 0) {
        // Like a controller busy with the action: nothing at all is sent until it is done.
        unsigned generation = releaseGeneration;
        released.wait_for(lock, std::chrono::duration<double>(canned->delaySeconds),
                          [&] { return stopping || releaseGeneration != generation; });
      }
      // Slow and lost answers have status 0 and fall through to the normal handling below.
      if (canned->status != 0) {
        res.status = canned->status;
        res.set_content(canned->body, "application/json");
        return;
      }
    }
    if (r.path != "/v1/api" && r.path != "/v2/api") {
      res.status = 404;
      res.set_content("<html>Not Found</html>", "text/html");
      return;
    }
    const std::string body = answer(r).dump();
    std::function<void()> hook;
    if (auto it = afterApplied.find(action); it != afterApplied.end()) {
      // Taken out before it runs, so it fires once. A request that got a scripted status has
      // returned above and leaves the hook for a later one; a refusal from answer() does not hold
      // it back.
      hook = std::move(it->second);
      afterApplied.erase(it);
    }
    // The hook may call the controller's public methods, which lock this mutex and would deadlock
    // if it were still held.
    lock.unlock();
    if (hook) hook();  // the change is made, its answer not yet sent
    res.status = 200;
    if (lose) {
      // The provider's failure closes the connection before any byte of the body.
      res.set_content_provider(body.size(), "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(body, "application/json");
  }

  std::string newCid() {
    std::uniform_int_distribution<unsigned long long> d;
    char buf[40];
    // Sixteen hex digits of randomness, then four from the login counter: the first login ends in
    // 0001, and the counter part wraps to 0000 at the 65536th. The 20 characters fit the buffer
    // with room to spare.
    std::snprintf(buf, sizeof buf, "%016llx%04x", d(random), ++logins & 0xffff);
    return buf;
  }

  // Decides who may act. On v2 only get_api_token and login are served, neither needing a CID;
  // login also works on v1, and every other v1 action needs an issued CID unless
  // requireSession(false) was called.
  Json answer(const Request& r) {
    const std::string action = r.action();
    const bool v2 = r.path == "/v2/api";
    if (action == "get_api_token") {
      if (!v2) return refusal("get_api_token is a v2 action");
      if (!apiToken) return refusal("API token is not enabled.");
      return ok({{"api_token", *apiToken}});
    }
    if (action == "login") {
      // The token is demanded only on v2 and only while one is set; a v1 login needs just the name
      // and password.
      if (v2 && apiToken && r.header("X-Access-Key") != *apiToken)
        return refusal("Invalid API token.");
      auto it = users.find(r.param("username"));
      if (it == users.end() || it->second != r.param("password"))
        return refusal("Invalid username or password.");
      cids.push_back(newCid());
      Json body = {{"return", true},
                   {"results", "User login:" + r.param("username") + " authorized successfully"},
                   {"CID", cids.back()}};
      return body;
    }
    if (v2) return refusal("Unknown action " + action + " on the v2 API.");
    if (sessionRequired && std::find(cids.begin(), cids.end(), r.param("CID")) == cids.end())
      return refusal("CID is invalid or expired.");
    return act(action, r);
  }

  // Carries out one action for a caller already admitted, with the mutex held. Checks come before
  // changes, so a refused action leaves gateways and attachments untouched.
  Json act(const std::string& action, const Request& r) {
    auto p = [&](const char* name) { return r.param(name); };
    if (action == "create_spoke_gw") {
      if (p("gw_name").empty()) return refusal("gw_name is required.");
      if (findGateway(p("gw_name"))) return refusal("Gateway " + p("gw_name") + " already exists.");
      gateways.push_back({{"gw_name", p("gw_name")},
                          {"vpc_id", p("vpc_id")},
                          {"account_name", p("account_name")},
                          {"region", p("region")},
                          {"type", "spoke"},
                          {"public_subnet", p("public_subnet")},
                          {"gw_size", p("gw_size")},
                          {"zorrel_mode", p("zorrel_mode")},
                          {"include_cidr_list", Json::array()}});
      return ok("Spoke gateway " + p("gw_name") + " created.");
    }
    if (action == "enable_spoke_ha") {
      Json* gw = findGateway(p("gw_name"));
      if (!gw) return refusal("Gateway " + p("gw_name") + " does not exist.");
      std::string ha = p("gw_name") + "-hagw";
      if (findGateway(ha)) return refusal("HA gateway " + ha + " already exists.");
      // Copied before the push_back below, which may move the array and leave `gw` dangling. The
      // copy takes over all the primary has at this moment, such as routes or an attached transit;
      // later changes to one do not reach the other. "gw1" gets the partner "gw1-hagw".
      Json copy = *gw;
      copy["gw_name"] = ha;
      copy["public_subnet"] = p("public_subnet");
      copy["ha_of"] = p("gw_name");
      gateways.push_back(copy);
      return ok("HA gateway " + ha + " created.");
    }
    if (action == "edit_gateway_custom_routes") {
      Json* gw = findGateway(p("gateway_name"));
      if (!gw) return refusal("Gateway " + p("gateway_name") + " does not exist.");
      (*gw)["custom_routes"] = splitCidrs(p("cidr"));
      return ok("Custom routes updated.");
    }
    if (action == "attach_vpc_to_tgw") {
      // The name alone decides, so a VPC can be attached to one TGW at a time; detaching needs
      // both the name and the TGW to match.
      for (const Json& a : attachments)
        if (a["name"] == p("vpc_name")) return refusal(p("vpc_name") + " is already attached.");
      attachments.push_back({{"name", p("vpc_name")},
                             {"tgw_name", p("tgw_name")},
                             {"region", p("region")},
                             {"account_name", p("vpc_account_name")},
                             {"route_domain_name", p("route_domain_name")}});
      return ok("Attached.");
    }
    if (action == "detach_vpc_from_tgw") {
      for (auto it = attachments.begin(); it != attachments.end(); ++it) {
        if ((*it)["name"] == p("vpc_name") && (*it)["tgw_name"] == p("tgw_name")) {
          attachments.erase(it);
          return ok("Detached " + p("vpc_name") + " from " + p("tgw_name") + ".");
        }
      }
      return refusal(p("vpc_name") + " is not attached to " + p("tgw_name") + ".");
    }
    if (action == "attach_spoke_to_transit_gw" || action == "detach_spoke_from_transit_gw") {
      Json* spoke = findGateway(p("spoke_gw"));
      Json* transit = findGateway(p("transit_gw"));
      if (!spoke || !transit) return refusal("Unknown gateway.");
      if (action == "attach_spoke_to_transit_gw") {
        // The key's presence marks the spoke as attached, so it has at most one transit gateway,
        // and detaching erases the key rather than emptying it.
        if (spoke->contains("transit_gw")) return refusal(p("spoke_gw") + " is already attached.");
        (*spoke)["transit_gw"] = p("transit_gw");
        return ok("Attached.");
      }
      if (!spoke->contains("transit_gw") || (*spoke)["transit_gw"] != p("transit_gw"))
        return refusal(p("spoke_gw") + " is not attached to " + p("transit_gw") + ".");
      spoke->erase("transit_gw");
      return ok("Detached.");
    }
    if (action == "add_route_domain" || action == "delete_route_domain") {
      // Indexing creates the entry for a TGW not seen before, which then becomes an empty array.
      // Even a refused delete therefore leaves that TGW in securityDomains() with no domains.
      Json& list = domains[p("tgw_name")];
      if (!list.is_array()) list = Json::array();
      auto it = std::find(list.begin(), list.end(), Json(p("route_domain_name")));
      if (action == "add_route_domain") {
        if (it != list.end()) return refusal("Domain already exists.");
        list.push_back(p("route_domain_name"));
        return ok("Domain added.");
      }
      if (it == list.end()) return refusal("Domain does not exist.");
      list.erase(it);
      return ok("Domain deleted.");
    }
    if (action == "list_tgw_security_domain_details") {
      Json out = Json::array();
      // Tested first so that listing an unknown TGW gives an empty result without adding an entry
      // for it.
      if (domains.contains(p("tgw_name"))) {
        for (const Json& d : domains[p("tgw_name")])
          if (p("route_domain_name").empty() || d == p("route_domain_name"))
            out.push_back({{"name", d}});
      }
      return ok(out);
    }
    if (action == "switch_tgw_attachment_security_domain") {
      for (Json& a : attachments) {
        if (a["name"] == p("attachment_name") && a["tgw_name"] == p("tgw_name")) {
          a["route_domain_name"] = p("route_domain_name");
          return ok("Switched.");
        }
      }
      return refusal("Attachment " + p("attachment_name") + " not found.");
    }
    if (action == "get_gateway_info") {
      Json* gw = findGateway(p("gateway_name"));
      if (!gw) return refusal("Gateway " + p("gateway_name") + " does not exist.");
      return ok(*gw);
    }
    if (action == "list_vpcs_summary") {
      Json out = Json::array();
      for (const Json& gw : gateways) {
        if (!p("account_name").empty() && gw["account_name"] != p("account_name")) continue;
        // Applied whenever the parameter is present, even if empty, while an empty account_name
        // means no filter.
        if (r.hasParam("gateway_name") && gw["gw_name"] != p("gateway_name")) continue;
        out.push_back(gw);
      }
      return ok(out);
    }
    if (action == "list_accounts") return ok({{"account_list", accounts}});
    if (action == "list_all_tgw_attachments") return ok(attachments);
    if (action == "list_primary_and_ha_spoke_gateways") {
      Json out = Json::array();
      // The type test also protects the read of include_cidr_list, which gateways from
      // addTransitGateway() do not have. HA gateways are listed too, since they copy the primary's
      // type.
      for (const Json& gw : gateways)
        if (gw["type"] == "spoke")
          out.push_back({{"name", gw["gw_name"]},
                         {"vpc_id", gw["vpc_id"]},
                         {"include_cidr_list", gw["include_cidr_list"]}});
      return ok(out);
    }
    if (action == "edit_gateway_advertised_cidr") {
      Json* gw = findGateway(p("gateway_name"));
      if (!gw) return refusal("Gateway " + p("gateway_name") + " does not exist.");
      (*gw)["include_cidr_list"] = splitCidrs(p("cidr"));
      return ok("Advertised CIDRs updated.");
    }
    if (action == "get_transit_or_spoke_gateway_details") {
      if (!findGateway(p("gateway_name")))
        return refusal("Gateway " + p("gateway_name") + " does not exist.");
      Json routes = Json::array();
      for (const std::string& cidr : receivedRoutes[p("gateway_name")])
        if (p("cidr_filter").empty() || cidr == p("cidr_filter"))
          routes.push_back({{"destination", cidr}});
      return ok({{"gateway_route_table", Json::array({{{"route_table", routes}}})}});
    }
    // Both actions set the flag and then let the mode follow the request: enabling with a mode and
    // later enabling without one removes the stored mode.
    if (action == "enable_snat" || action == "disable_snat") {
      Json* gw = findGateway(p("gateway_name"));
      if (!gw) return refusal("Gateway " + p("gateway_name") + " does not exist.");
      (*gw)["snat"] = action == "enable_snat";
      // The short request is single-IP SNAT; turned off, no mode is left.
      if (r.hasParam("mode"))
        (*gw)["snat_mode"] = p("mode");
      else
        gw->erase("snat_mode");
      return ok("SNAT updated.");
    }
    // Changes no state; a test can see the call only through the recorded requests.
    if (action == "update_encrypted_spoke_vpc_cidrs") {
      if (!findGateway(p("gateway_name")))
        return refusal("Gateway " + p("gateway_name") + " does not exist.");
      return ok("Spoke CIDRs updated.");
    }
    return refusal("Unknown action: " + action);
  }
};

// ---- FakeController ----

FakeController::FakeController() : impl_(std::make_unique<Impl>()) {
  impl_->pki = makeTestPki(impl_->dir.path());
  impl_->server = std::make_unique<LoopbackServer>(impl_->pki.serverCert, impl_->pki.serverKey);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  // The pattern takes every path, so handle() itself records and answers unknown ones.
  impl_->server->server().Get(".*", handler);
  impl_->server->server().Post(".*", handler);
  impl_->server->start();
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
FakeController::~FakeController() = default;

std::string FakeController::address() const {
  return "127.0.0.1:" + std::to_string(impl_->server->port());
}

std::string FakeController::caFile() const { return impl_->pki.caCert; }

// Calls for one action queue up. After failNext(a, status(503), 2) and failNext(a, notJson(), 1),
// requests one and two get 503, the third gets HTML and the fourth is served.
void FakeController::failNext(const std::string& action, Canned answer, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripted[action].emplace_back(std::move(answer), times);
}

void FakeController::onceApplied(const std::string& action, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // One hook is kept per action; a second call before it fires replaces the first.
  impl_->afterApplied[action] = std::move(hook);
}

// Hooks from onceApplied() stay. A request already waiting works on its own copy of the answer and
// is not woken; that takes release().
void FakeController::clearFailures() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripted.clear();
}

void FakeController::release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Changed under the mutex, so a handler that has just tested the count and is about to sleep
    // cannot miss the notification. Slow requests are let go early as well, and are then served.
    ++impl_->releaseGeneration;
  }
  impl_->released.notify_all();
}

void FakeController::addUser(const std::string& username, const std::string& password) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->users[username] = password;
}

// With nullopt get_api_token is refused and a v2 login no longer checks the access key header.
void FakeController::setApiToken(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->apiToken = std::move(token);
}

std::string FakeController::issuedCid() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cids.empty() ? "" : impl_->cids.back();
}

void FakeController::requireSession(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sessionRequired = on;
}

void FakeController::addAccount(const Json& account) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->accounts.push_back(account);
}

void FakeController::addSpokeGateway(const std::string& name, const std::string& vpcId,
                                     const std::vector<std::string>& advertised) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->gateways.push_back({{"gw_name", name},
                             {"vpc_id", vpcId},
                             {"account_name", "acc"},
                             {"type", "spoke"},
                             {"include_cidr_list", advertised}});
}

void FakeController::setSnat(const std::string& name, bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (Json& gw : impl_->gateways)
    if (gw["gw_name"] == name) {
      gw["snat"] = on;
      if (!on) gw.erase("snat_mode");
    }
}

// Only the gateway itself goes: its HA partner, its received routes and the transit_gw of spokes
// attached to it stay.
void FakeController::removeGateway(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Json kept = Json::array();
  for (const Json& gw : impl_->gateways)
    if (gw["gw_name"] != name) kept.push_back(gw);
  impl_->gateways = kept;
}

void FakeController::addTransitGateway(const std::string& name, const std::string& vpcId,
                                       const std::string& accountName) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->gateways.push_back(
      {{"gw_name", name}, {"vpc_id", vpcId}, {"account_name", accountName}, {"type", "transit"}});
}

// The VPC id is stored as the attachment's name, which is what vpc_name and attachment_name are
// compared with. It has no route_domain_name until a switch action writes one.
void FakeController::addTgwAttachment(const std::string& vpcId, const std::string& tgwName) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->attachments.push_back({{"name", vpcId}, {"tgw_name", tgwName}});
}

void FakeController::addReceivedRoute(const std::string& gateway, const std::string& cidr) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->receivedRoutes[gateway].push_back(cidr);
}

Json FakeController::gateways() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->gateways;
}

Json FakeController::gateway(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const Json& gw : impl_->gateways)
    if (gw["gw_name"] == name) return gw;
  // An unknown name gives a null Json, not an error.
  return nullptr;
}

Json FakeController::attachments() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->attachments;
}

Json FakeController::securityDomains() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->domains;
}

std::vector<FakeController::Request> FakeController::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->record;
}

std::vector<FakeController::Request> FakeController::requests(const std::string& action) const {
  std::vector<Request> out;
  // Filters the copy that requests() returns. That call locks the mutex itself, so it must not be
  // held here.
  for (const Request& r : requests())
    if (r.action() == action) out.push_back(r);
  return out;
}

std::vector<std::string> FakeController::actions() const {
  std::vector<std::string> out;
  for (const Request& r : requests()) out.push_back(r.action());
  return out;
}

void FakeController::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->record.clear();
}

}  // namespace orvik::test
