/*
 * Serves an in-memory imitation of the Azure Resource Manager and of the classic management API on
 * two loopback TLS servers, the second of which verifies client certificates. Resources sit in a
 * map by lower-case id beside a vector of their creation order. A Resource Manager request meets
 * lost answers and hooks first, then scripted failures, token issue, the bearer check,
 * registration, canned replies and locks, and last the resource store. Tests script and inspect
 * the same state through the public methods, so handlers and setters share one mutex.
 */
#include "tests/fakes/fake_azure.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>

#include "platform/http/http.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/sys_support.h"
#include "tests/support/tls_support.h"

namespace orvik::test {

using platform::Json;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a non-ASCII byte is where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first match wins, and a missing field reads as the empty string, so callers cannot tell
// absent from empty. Header names are compared without case, form fields exactly.
std::string field(const FakeAzure::Fields& fields, const std::string& name, bool caseless) {
  for (const auto& [k, v] : fields)
    if (caseless ? lower(k) == lower(name) : k == name) return v;
  return "";
}

// Empty segments are dropped, so "/a//b/" gives {"a", "b"} and "/" gives nothing. Callers have to
// check the size before they index.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Position just after the namespace of the last "providers/<ns>" pair, or 0 without one.
size_t afterProvider(const std::vector<std::string>& segs) {
  size_t at = 0;
  // Later pairs overwrite earlier ones, so a resource attached to another one is typed by its own
  // namespace. In /subscriptions/S/providers/A/t/n/providers/B/u/m the second "providers" is
  // segment 6 and the result is 8, the index of "u". The bound leaves out a trailing "providers"
  // that has no namespace after it.
  for (size_t i = 0; i + 1 < segs.size(); ++i)
    if (lower(segs[i]) == "providers") at = i + 2;
  return at;
}

// /subscriptions/S/providers/NS and /subscriptions/S/providers/NS/register.
bool isProviderEndpoint(const std::vector<std::string>& segs) {
  return (segs.size() == 4 || (segs.size() == 5 && lower(segs[4]) == "register")) &&
         lower(segs[0]) == "subscriptions" && lower(segs[2]) == "providers";
}

// After the namespace, types and names alternate, so an odd count ends in a type and names a
// collection. Without a provider the count starts at the root: /subscriptions/S/resourceGroups has
// 3 segments and is a collection, /subscriptions/S/resourceGroups/RG has 4 and is a resource.
bool isCollection(const std::string& path) {
  auto segs = segments(path);
  size_t at = afterProvider(segs);
  return ((segs.size() - at) % 2) == 1;
}

// Joins the namespace with every second segment after it:
// ".../providers/Microsoft.Network/virtualNetworks/v1/subnets/s1" gives
// "Microsoft.Network/virtualNetworks/subnets". The spelling of the id is kept, so comparisons
// lower the result first. An id without a provider, such as a resource group's, gives the empty
// string.
std::string typeOf(const std::string& id) {
  auto segs = segments(id);
  size_t at = afterProvider(segs);
  if (at == 0) return "";
  std::string type = segs[at - 1];
  for (size_t i = at; i < segs.size(); i += 2) type += "/" + segs[i];
  return type;
}

std::string errorBody(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The text of the single-quoted query literal that follows `marker` (backslash escapes undone);
// nullopt when the marker is absent or the literal is not closed.
std::optional<std::string> queryLiteral(const std::string& query, const std::string& marker) {
  // Lowering keeps the length, so a position found in the lowered copy is valid in the original,
  // and the literal keeps its own case.
  size_t at = lower(query).find(lower(marker));
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  for (size_t i = at + marker.size(); i < query.size(); ++i) {
    if (query[i] == '\\' && i + 1 < query.size()) {
      out += query[++i];
    } else if (query[i] == '\'') {
      return out;
    } else {
      out += query[i];
    }
  }
  return std::nullopt;
}

// The test for "/" after the prefix keeps a scope ending in "rg1" from covering one ending in
// "rg10". The comparison is exact, so both arguments must be lower-case ids.
bool withinScope(const std::string& id, const std::string& scope) {
  return id == scope || (id.size() > scope.size() && id.compare(0, scope.size(), scope) == 0 &&
                         id[scope.size()] == '/');
}

// Kept in lower case because it is searched for in lower-cased ids.
constexpr const char* kLockMarker = "/providers/microsoft.authorization/locks";
constexpr const char* kHubVnetGuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

std::string classicError(const std::string& code, const std::string& message) {
  return "<Error xmlns=\"http://schemas.microsoft.com/windowsazure\" "
         "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><Code>" +
         code + "</Code><Message>" + message + "</Message></Error>";
}

}  // namespace

std::string FakeAzure::Request::header(const std::string& name) const {
  return field(headers, name, true);
}

std::string FakeAzure::Request::formField(const std::string& name) const {
  return field(form, name, false);
}

// Holds the state behind both servers. The mutex is not recursive: serveArm, serveArmRequest and
// serveClassic lock it themselves, while the other helpers that touch the state expect it held.
// Members are destroyed in reverse order, so the state declared after the servers would go before
// them; that is why the destructor body has to end the handlers first.
struct FakeAzure::Impl {
  testsupport::TempDir dir;
  TestPki pki;
  std::string clientPem;
  std::string strangerPem;
  std::unique_ptr<LoopbackServer> arm;
  std::unique_ptr<LoopbackServer> classic;
  // The servers stop first (see loopback_server.h), also when the constructor failed halfway.
  ~Impl() {
    if (arm) arm->stop();
    if (classic) classic->stop();
  }

  mutable std::mutex mutex;
  struct Principal {
    std::string tenant, clientId, secret;
    int expiresIn;
  };
  std::vector<Principal> principals;
  // Tokens the bearer check accepts. Revoking empties the set but leaves the issued counter alone,
  // so the text of a revoked token is not handed out again.
  std::set<std::string> tokens;
  int issued = 0;
  std::string last;

  // Holds the same keys as order, each of them once there. Code that adds or erases a resource
  // must change both, because the listings walk order and call resources.at(), which throws for a
  // key that is gone.
  std::map<std::string, Json> resources;  // by lower-case id
  std::vector<std::string> order;         // lower-case ids in creation order
  int pageSize = 1000;
  Lro lro = Lro::None;
  int pendingPolls = 1;
  std::string retryAfter = "1";
  // One slot, taken by the next write that reaches the operation step of startLro, whatever its
  // method or path. Requests on locks leave it in place.
  std::optional<std::pair<std::string, std::string>> failOp;
  struct Failure {
    std::string method, pathPart;
    int status;
    std::string code, message, retryAfter;
    int times;
  };
  std::deque<Failure> failures;
  struct LostAnswer {
    std::string method, pathPart;
    int status;
  };
  std::deque<LostAnswer> lostAnswers;
  std::optional<std::pair<std::string, int>> losing;  // "METHOD path" being retried, status
  struct Hook {
    std::string method, pathPart;
    At at;
    std::function<void()> run;
  };
  std::deque<Hook> hooks;
  struct FailedOperation {
    std::string method, pathPart, code, message;
  };
  std::deque<FailedOperation> failedOperations;
  // Matched on the exact path, case included and query left out. An entry is not used up by
  // answering.
  std::map<std::string, Canned> replies;  // "METHOD path"
  Json graphRows = Json::array();
  int graphPageSize = 1000;
  bool graphScripted = false;  // setGraphRows called: its rows answer every query
  struct Registration {
    bool registered = false;
    int pending = 0;
  };
  // A namespace that is not in this map counts as registered.
  std::map<std::string, Registration> registrations;  // by lower-case namespace
  struct Operation {
    int remaining;
    std::optional<std::pair<std::string, std::string>> error;
    std::string method;
    std::string id;
  };
  std::map<std::string, Operation> operations;
  int nextOperation = 1;
  std::map<std::string, int> provisioning;  // lower id -> GETs still "Updating"

  std::optional<std::string> netConfig;
  // The path in the key leaves out the first segment, which serveClassic cuts off before it looks
  // here.
  std::map<std::string, std::deque<Canned>> classicReplies;

  std::vector<Request> requests;
  std::vector<Request> classicRequests;

  static Request record(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    // The query is cut from the raw target, so a test sees it as the client encoded it rather than
    // as the server parsed it.
    size_t q = req.target.find('?');
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    return r;
  }

  // An empty body sets no content, so such an answer carries no content type either.
  void send(httplib::Response& res, int status, const std::string& body, const Fields& headers = {},
            const std::string& type = "application/json") {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    if (!body.empty()) res.set_content(body, type.c_str());
  }

  // The tenant is the first path segment, as in /T/oauth2/v2.0/token. The first principal with
  // this tenant and client id decides: a wrong secret leaves the loop and gets the same 401 as an
  // unknown client, and the grant type is looked at only once the secret matches.
  void token(const httplib::Request& req, httplib::Response& res, const Request& r) {
    auto segs = segments(req.path);
    std::string tenant = segs.empty() ? "" : segs[0];
    for (const auto& p : principals) {
      if (p.tenant != tenant || p.clientId != r.formField("client_id")) continue;
      if (p.secret != r.formField("client_secret")) break;
      if (r.formField("grant_type") != "client_credentials") {
        send(res, 400, Json{{"error", "unsupported_grant_type"}}.dump());
        return;
      }
      std::string tok = "fake-token-" + std::to_string(++issued);
      tokens.insert(tok);
      last = tok;
      // The lifetime is only told to the client. The server keeps no clock for tokens, so one
      // stays accepted until revokeTokens, however short its expires_in.
      send(res, 200,
           Json{{"token_type", "Bearer"}, {"expires_in", p.expiresIn}, {"access_token", tok}}
               .dump());
      return;
    }
    send(
        res, 401,
        Json{{"error", "invalid_client"},
             {"error_description", "AADSTS7000215: Invalid client secret provided.\r\nTrace ID: 1"}}
            .dump());
  }

  std::string base(const httplib::Request&) const { return arm->url(); }

  std::string lroHeaderValue() const { return retryAfter; }

  // Starts a long-running operation for the answer; returns false when the mode is None.
  bool startLro(httplib::Response& res, const httplib::Request& req, const std::string& method,
                const std::string& id, const Json& body, bool created) {
    // Locks are plain requests: the service answers them at once.
    if (lower(id).find(kLockMarker) != std::string::npos) return false;
    std::string opId = "op-" + std::to_string(nextOperation++);
    // Takes the error of failOp first; a failedOperations entry that matches the method and path
    // then replaces it. Either is used up here, so it affects a single operation.
    Operation op{pendingPolls, failOp, method, lower(id)};
    failOp.reset();
    for (auto it = failedOperations.begin(); it != failedOperations.end(); ++it) {
      if (it->method != method || req.path.find(it->pathPart) == std::string::npos) continue;
      op.error = std::make_pair(it->code, it->message);
      failedOperations.erase(it);
      break;
    }
    Fields headers;
    if (!retryAfter.empty()) headers.emplace_back("Retry-After", retryAfter);
    // The status URLs the service names: under the resource's provider and subscription, at
    // the region of the operation.
    const auto idSegs = segments(id);
    const size_t at = afterProvider(idSegs);
    // Must come to eight segments once the operation kind and id are added, for example
    // /subscriptions/S/providers/NS/locations/eastus/operations/op-1. serveArmRequest recognises a
    // status request by that count and by segments 4 and 6, which is why missing parts are filled
    // in and not left out.
    const std::string statusBase =
        base(req) + "/subscriptions/" +
        (idSegs.size() > 1 && lower(idSegs[0]) == "subscriptions" ? idSegs[1] : "fake") +
        "/providers/" + (at > 0 ? idSegs[at - 1] : "Microsoft.Resources") + "/locations/eastus/";
    switch (lro) {
      case Lro::None:
        return false;
      case Lro::AsyncOperation:
        operations[opId] = op;
        headers.emplace_back("Azure-AsyncOperation",
                             statusBase + "operations/" + opId + "?api-version=2023-09-01");
        // A PUT answers with the resource, 201 when it is new and 200 otherwise; other methods
        // answer 202 without a body. The client follows the header to learn the outcome.
        send(res, method == "PUT" ? (created ? 201 : 200) : 202, method == "PUT" ? body.dump() : "",
             headers);
        return true;
      case Lro::Location:
        operations[opId] = op;
        headers.emplace_back("Location",
                             statusBase + "operationResults/" + opId + "?api-version=2023-09-01");
        if (method == "PUT") {
          // A PUT is answered with the resource as it stands while the work goes on.
          Json shown = body;
          // Just the copy in this answer says Updating. The stored resource already holds its
          // final state, so a GET of it does not wait for the operation.
          shown["properties"]["provisioningState"] = "Updating";
          send(res, created ? 201 : 200, shown.dump(), headers);
        } else {
          send(res, 202, "", headers);
        }
        return true;
      case Lro::ProvisioningState:
        // In this mode there is no status URL: the client polls the resource itself, and the GET
        // branch counts down provisioning. A scripted error waits under the "ps-" key until that
        // count is used up. Methods other than PUT get their plain answer.
        if (method != "PUT") return false;
        provisioning[lower(id)] = pendingPolls;
        if (op.error) operations["ps-" + lower(id)] = op;
        {
          Json shown = body;
          shown["properties"]["provisioningState"] = "Updating";
          send(res, created ? 201 : 200, shown.dump(), headers);
        }
        return true;
    }
    return false;
  }

  // Serves both polling styles from one counter. With 2 pending polls, the first two requests
  // report work in progress and the third gives the outcome. A finished operation stays in the
  // map, so further polls repeat that outcome. The Location style speaks through status codes, the
  // other through the status field of a 200 answer.
  void operationStatus(httplib::Response& res, const std::string& opId, bool location) {
    auto it = operations.find(opId);
    if (it == operations.end()) {
      send(res, 404, errorBody("NotFound", "No such operation"));
      return;
    }
    Operation& op = it->second;
    Fields headers;
    if (!retryAfter.empty()) headers.emplace_back("Retry-After", retryAfter);
    if (op.remaining > 0) {
      --op.remaining;
      if (location)
        send(res, 202, "", headers);
      else
        send(res, 200, Json{{"status", "InProgress"}}.dump(), headers);
      return;
    }
    if (op.error) {
      if (location)
        send(res, 400, errorBody(op.error->first, op.error->second));
      else
        send(res, 200,
             Json{{"status", "Failed"},
                  {"error", {{"code", op.error->first}, {"message", op.error->second}}}}
                 .dump());
      return;
    }
    if (!location) {
      send(res, 200, Json{{"status", "Succeeded"}}.dump());
      return;
    }
    auto r = resources.find(op.id);
    // A finished PUT returns the resource as it is stored now, not as it was when the operation
    // began. If it has been removed since, the answer is 204, as for a DELETE.
    if (op.method == "PUT" && r != resources.end())
      send(res, 200, r->second.dump());
    else if (op.method == "POST")
      send(res, 200, Json{{"done", true}}.dump());
    else
      send(res, 204, "");
  }

  // The sign-in metadata that client libraries read before asking for a token.
  void openidConfiguration(const httplib::Request& req, httplib::Response& res) {
    std::string tenant = segments(req.path).empty() ? "" : segments(req.path)[0];
    // The endpoints are built on this server's own address, so a client that follows the metadata
    // comes back here for its token.
    std::string root = base(req) + "/" + tenant;
    send(res, 200,
         Json{{"token_endpoint", root + "/oauth2/v2.0/token"},
              {"authorization_endpoint", root + "/oauth2/v2.0/authorize"},
              {"device_authorization_endpoint", root + "/oauth2/v2.0/devicecode"},
              {"issuer", root + "/v2.0"},
              {"jwks_uri", root + "/discovery/v2.0/keys"},
              {"response_types_supported", {"code", "id_token", "token"}},
              {"token_endpoint_auth_methods_supported", {"client_secret_post"}}}
             .dump());
  }

  // The request's JSON body; false, with a 400 answer sent, when it does not parse.
  bool jsonBody(const httplib::Request& req, httplib::Response& res, Json& body) {
    try {
      body = Json::parse(req.body);
      return true;
    } catch (const std::exception&) {
      send(res, 400, errorBody("InvalidRequestFormat", "Cannot parse the request."));
      return false;
    }
  }

  // With scripted rows the query text is ignored and just the paging is honoured. The skip token
  // is the decimal position of the next row, and $top can lower the page size but not raise it.
  // Five rows at a page size of 2 give tokens "2" and "4", then a last page of one row without a
  // token.
  void graphQuery(const httplib::Request& req, httplib::Response& res) {
    if (!graphScripted) {
      resourceGraph(res, req.body);
      return;
    }
    Json body;
    if (!jsonBody(req, res, body)) return;
    Json options = body.value("options", Json::object());
    size_t skip = 0;
    if (options.contains("$skipToken")) skip = std::stoul(options["$skipToken"].get<std::string>());
    size_t size = static_cast<size_t>(graphPageSize);
    if (options.contains("$top")) size = std::min(size, options["$top"].get<size_t>());
    Json page = Json::array();
    for (size_t i = skip; i < graphRows.size() && page.size() < size; ++i)
      page.push_back(graphRows[i]);
    Json answer = {{"totalRecords", graphRows.size()},
                   {"count", page.size()},
                   {"data", page},
                   {"facets", Json::array()},
                   {"resultTruncated", "false"}};
    if (skip + page.size() < graphRows.size())
      answer["$skipToken"] = std::to_string(skip + page.size());
    send(res, 200, answer.dump());
  }

  // 409 for a request that needs a provider the subscription is not registered for.
  bool registrationRefusal(const httplib::Request& req, httplib::Response& res) {
    // Looks at each namespace in the path, since an attached resource names two. Lowering moves no
    // slashes, so index i + 1 also finds the namespace in the original path, and the message can
    // spell it as the client did.
    auto segs = segments(lower(req.path));
    if (segs.size() < 2 || segs[0] != "subscriptions") return false;
    for (size_t i = 2; i + 1 < segs.size(); ++i) {
      if (segs[i] != "providers") continue;
      auto it = registrations.find(segs[i + 1]);
      if (it == registrations.end() || it->second.registered) continue;
      // The registration calls themselves must pass, or a namespace could never become registered.
      if (isProviderEndpoint(segments(req.path))) return false;
      send(res, 409,
           errorBody("MissingSubscriptionRegistration",
                     "The subscription is not registered to use namespace '" +
                         segments(req.path)[i + 1] +
                         "'. See https://aka.ms/rps-not-found for how to register "
                         "subscriptions."));
      return true;
    }
    return false;
  }

  // Registering takes effect at once for registrationRefusal, while the reported state lags
  // behind. With pending 2, the register call and the first GET report Registering and the second
  // GET reports Registered; the register call itself does not count down. The caller has checked
  // that ns is in the map, so the lookup adds no entry.
  void providerRegistration(const httplib::Request& req, httplib::Response& res,
                            const std::string& ns, bool registerCall) {
    Registration& reg = registrations[ns];
    std::string state = "NotRegistered";
    if (registerCall) {
      if (req.method != "POST") {
        send(res, 405, errorBody("MethodNotAllowed", "Not supported."));
        return;
      }
      reg.registered = true;
    }
    if (reg.registered) {
      if (reg.pending > 0 && !registerCall) --reg.pending;
      state = reg.pending > 0 ? "Registering" : "Registered";
    }
    send(res, 200,
         Json{{"id",
               "/subscriptions/" + segments(req.path)[1] + "/providers/" + segments(req.path)[3]},
              {"namespace", segments(req.path)[3]},
              {"registrationState", state}}
             .dump());
  }

  // Returns direct children in creation order. For a path ending in /virtualnetworks it finds
  // .../virtualnetworks/v1 but not .../v1/subnets/s1, because a further slash rules an id out. The
  // subscription-wide form has no such prefix in the stored ids, so it compares segment by segment
  // with ids of eight segments, which leaves nested resources out too.
  Json listing(const std::string& path) const {
    std::string p = lower(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto segs = segments(p);
    Json items = Json::array();
    // /subscriptions/S/providers/NS/type: that type in every resource group of S.
    bool subscriptionWide =
        segs.size() == 5 && segs[0] == "subscriptions" && segs[2] == "providers";
    for (const auto& id : order) {
      if (subscriptionWide) {
        auto ids = segments(id);
        if (ids.size() == 8 && ids[0] == "subscriptions" && ids[1] == segs[1] &&
            ids[2] == "resourcegroups" && ids[4] == "providers" && ids[5] == segs[3] &&
            ids[6] == segs[4])
          items.push_back(present(id, resources.at(id)));
      } else if (id.size() > p.size() + 1 && id.compare(0, p.size() + 1, p + "/") == 0 &&
                 id.find('/', p.size() + 1) == std::string::npos) {
        items.push_back(present(id, resources.at(id)));
      }
    }
    return items;
  }

  // A resource as the service shows it: a VNet with its subnets and peerings, a route table
  // with the subnets that name it.
  Json present(const std::string& key, const Json& stored) const {
    // present and listing call each other: a VNet lists its subnets and peerings, and each of
    // those passes through present again. The recursion ends there because these child types are
    // returned as stored.
    std::string type = lower(typeOf(key));
    if (type == "microsoft.network/virtualnetworks") {
      Json shown = stored;
      shown["properties"]["subnets"] = listing(key + "/subnets");
      shown["properties"]["virtualNetworkPeerings"] = listing(key + "/virtualnetworkpeerings");
      return shown;
    }
    if (type == "microsoft.network/routetables") {
      Json shown = stored;
      Json subnets = Json::array();
      // The link is stored on the subnet side alone, so the table's list is collected anew from
      // the subnets on each read. The key is lower case, and the id in the subnet is lowered to
      // match, since clients may spell it differently.
      for (const auto& id : order) {
        const Json& r = resources.at(id);
        if (lower(typeOf(id)) != "microsoft.network/virtualnetworks/subnets") continue;
        const Json* rt = r.contains("properties") ? &r["properties"] : nullptr;
        if (rt && rt->contains("routeTable") && (*rt)["routeTable"].is_object() &&
            lower((*rt)["routeTable"].value("id", "")) == key)
          subnets.push_back({{"id", r.value("id", "")}});
      }
      // The property is left out when no subnet names the table. DELETE tests for its presence to
      // decide whether the table is in use, so an empty array here would block the deletion.
      if (subnets.empty())
        shown["properties"].erase("subnets");
      else
        shown["properties"]["subnets"] = subnets;
      return shown;
    }
    return stored;
  }

  // The scopes (as their locks' ids write them) of the locks that forbid this change of `key`: a
  // ReadOnly lock forbids every change, a CanNotDelete lock deletion, at the resource's scope or
  // above it.
  std::vector<std::string> lockedScopes(const std::string& key, const std::string& method) const {
    std::vector<std::string> scopes;
    // Changes to locks are exempt; otherwise a ReadOnly lock would forbid its own removal.
    if (key.find(kLockMarker) != std::string::npos) return scopes;
    for (const auto& id : order) {
      size_t at = id.find(std::string(kLockMarker) + "/");
      if (at == std::string::npos || !withinScope(key, id.substr(0, at))) continue;
      std::string level = resources.at(id).value("properties", Json::object()).value("level", "");
      if (level != "ReadOnly" && (level != "CanNotDelete" || method != "DELETE")) continue;
      // The position comes from the lower-case key but cuts the stored id, which has the same
      // length, so the message shows the scope as it was written. Two locks at one scope name it
      // once.
      const std::string scope = resources.at(id).value("id", id).substr(0, at);
      if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
    }
    return scopes;
  }

  // What the lock listing of a resource or group shows: every lock at its scope, above it and
  // below it.
  Json locksListed(const std::string& resourceKey) const {
    Json items = Json::array();
    for (const auto& id : order) {
      size_t at = id.find(std::string(kLockMarker) + "/");
      if (at == std::string::npos) continue;
      const std::string scope = id.substr(0, at);
      // The two tests cover both directions: the first finds locks at or above the resource, the
      // second those below it.
      if (withinScope(resourceKey, scope) || withinScope(scope, resourceKey))
        items.push_back(resources.at(id));
    }
    return items;
  }

  static std::string hubPeeringName(const std::string& hub) {
    return "RemoteVnetToHubPeering_" + hub;
  }

  // A hub connection brings a peering on its VNet to the hub's own VNet; removing it takes the
  // peering away.
  void hubConnectionChanged(const std::string& connectionId, const Json& connection, bool added) {
    auto segs = segments(connectionId);
    // A connection id has ten segments: subscription, resource group and provider take two each,
    // then come the type and name of the hub (the name is segment 7) and of the connection.
    // Callers pass the lower-case key, so the hub name and subscription id put into the peering
    // are lower case as well.
    if (segs.size() < 10) return;
    std::string remote = connection.value("properties", Json::object())
                             .value("remoteVirtualNetwork", Json::object())
                             .value("id", "");
    auto vnet = resources.find(lower(remote));
    // Without a stored VNet there is nothing to attach the peering to. A connection stored before
    // its VNet therefore brings no peering until it is stored again.
    if (remote.empty() || vnet == resources.end()) return;
    std::string vnetId = vnet->second.value("id", remote);
    const std::string& hub = segs[7];
    std::string peeringId = vnetId + "/virtualNetworkPeerings/" + hubPeeringName(hub);
    std::string peeringKey = lower(peeringId);
    if (!added) {
      resources.erase(peeringKey);
      order.erase(std::remove(order.begin(), order.end(), peeringKey), order.end());
      return;
    }
    Json peering = {
        {"id", peeringId},
        {"name", hubPeeringName(hub)},
        {"type", "Microsoft.Network/virtualNetworks/virtualNetworkPeerings"},
        {"properties",
         {{"allowVirtualNetworkAccess", true},
          {"allowForwardedTraffic", false},
          {"allowGatewayTransit", false},
          {"useRemoteGateways", false},
          {"remoteVirtualNetwork",
           {{"id", "/subscriptions/" + segs[1] + "/resourceGroups/RG_" + hub + "_" + kHubVnetGuid +
                       "/providers/Microsoft.Network/virtualNetworks/HV_" + hub + "_" +
                       kHubVnetGuid}}}}}};
    // Storing a connection again replaces the peering but keeps its place in the order.
    if (!resources.count(peeringKey)) order.push_back(peeringKey);
    resources[peeringKey] = peering;
  }

  static bool isHubConnection(const std::string& key) {
    return lower(typeOf(key)) == "microsoft.network/virtualhubs/hubvirtualnetworkconnections";
  }

  // The two query shapes the tools send: hubs by name, gateways by the subnet they sit in.
  void resourceGraph(httplib::Response& res, const std::string& body) {
    Json request;
    try {
      request = Json::parse(body);
    } catch (const std::exception&) {
      send(res, 400, errorBody("InvalidRequestFormat", "Cannot parse the request."));
      return;
    }
    // Lowered to match segment 1 of the lower-case ids. A request that names no subscription
    // matches no resource, so a supported query then answers with no rows.
    std::set<std::string> subscriptions;
    for (const auto& s : request.value("subscriptions", Json::array()))
      subscriptions.insert(lower(s.get<std::string>()));
    std::string query = request.value("query", "");
    std::string q = lower(query);
    Json rows = Json::array();
    auto inScope = [&](const std::string& id) {
      auto segs = segments(id);
      return segs.size() > 1 && subscriptions.count(segs[1]);
    };
    if (q.find("'microsoft.network/virtualhubs'") != std::string::npos) {
      // name == 'x' (exact) or name contains 'x' (any case).
      auto exact = queryLiteral(query, "name == '");
      // The exact form is tried first, and the comparison below follows the form that was found:
      // == 'Hub1' matches only that spelling, while contains 'hub' also finds "MyHUB".
      auto name = exact ? exact : queryLiteral(query, "name contains '");
      if (!name) {
        send(res, 400, errorBody("InvalidQuery", "Query is invalid."));
        return;
      }
      for (const auto& id : order) {
        if (lower(typeOf(id)) != "microsoft.network/virtualhubs" || !inScope(id)) continue;
        const Json& hub = resources.at(id);
        std::string hubName = hub.value("name", "");
        if (exact ? hubName != *name : lower(hubName).find(lower(*name)) == std::string::npos)
          continue;
        // Taken from the id as it was written, so the group name keeps its case; the loop variable
        // would give it in lower case.
        rows.push_back({{"resourceGroup", segments(hub.value("id", id))[3]}});
      }
    } else if (q.find("'microsoft.network/virtualnetworkgateways'") != std::string::npos) {
      auto subnet = queryLiteral(query, "ipconfig.properties.subnet.id =~ '");
      if (!subnet) {
        send(res, 400, errorBody("InvalidQuery", "Query is invalid."));
        return;
      }
      for (const auto& id : order) {
        if (lower(typeOf(id)) != "microsoft.network/virtualnetworkgateways" || !inScope(id))
          continue;
        const Json props = resources.at(id).value("properties", Json::object());
        // One row is added for each matching IP configuration, so a gateway with two of them in
        // the same subnet appears twice.
        for (const auto& ip : props.value("ipConfigurations", Json::array())) {
          std::string sid = ip.value("properties", Json::object())
                                .value("subnet", Json::object())
                                .value("id", "");
          if (lower(sid) == lower(*subnet))
            rows.push_back({{"properties_gatewayType", props.value("gatewayType", Json())}});
        }
      }
    } else {
      send(res, 400, errorBody("InvalidQuery", "Query is invalid or not supported."));
      return;
    }
    send(res, 200,
         Json{{"totalRecords", rows.size()},
              {"count", rows.size()},
              {"data", rows},
              {"facets", Json::array()},
              {"resultTruncated", "false"}}
             .dump());
  }

  // A served request whose answer is then replaced by a failure (see loseAnswerNext), and the
  // hooks of onNext around a request.
  void serveArm(const httplib::Request& req, httplib::Response& res) {
    std::optional<int> lose;
    std::optional<Hook> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const std::string key = req.method + " " + req.path;
      // Retries of a request whose answer was lost keep failing and are recorded but not applied
      // again. After a lost PUT /x, another PUT /x gets the same status; a GET /x then ends this
      // state and is served. Paths with /oauth2/ do not end it, so a client may fetch a token
      // between two retries.
      if (losing && losing->first == key) {
        requests.push_back(record(req));
        lostAnswer(res, losing->second);
        return;
      }
      if (lower(req.path).find("/oauth2/") == std::string::npos) losing.reset();
      for (auto it = lostAnswers.begin(); it != lostAnswers.end(); ++it) {
        if (it->method != req.method || req.path.find(it->pathPart) == std::string::npos) continue;
        lose = it->status;
        losing.emplace(key, it->status);
        lostAnswers.erase(it);
        break;
      }
      for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (it->method != req.method || req.path.find(it->pathPart) == std::string::npos) continue;
        // Moved out and erased under the lock, so a hook fires once even when matching requests
        // arrive together, and it can run after the lock is released.
        hook = std::move(*it);
        hooks.erase(it);
        break;
      }
    }
    if (hook && hook->at == At::BeforeApplied) {
      // Recorded before the hook: a hook that kills the client lets the test go on at once,
      // and it must find the request in the record.
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(record(req));
      }
      // Runs without the mutex, so a hook may call the public methods of the fake, which lock it.
      // The request is not served afterwards, and the store stays as the hook left it.
      hook->run();
      send(res, 503,
           errorBody("ServiceUnavailable", "The request was stopped before it was served."));
      return;
    }
    // The request is carried out in full even when its answer will be lost, so the change is in
    // the store while the client sees a failure.
    serveArmRequest(req, res);
    // The store already shows the change here, but the client has no answer yet: the server sends
    // it once the handler returns.
    if (hook) hook->run();
    if (lose) {
      std::lock_guard<std::mutex> lock(mutex);
      lostAnswer(res, *lose);
    }
  }

  void lostAnswer(httplib::Response& res, int status) {
    // Headers set by the served request, such as an operation's status URL, would otherwise still
    // reach the client, since set_header adds to what is there. The zero Retry-After lets a client
    // that honours it retry without waiting.
    res.headers.clear();
    res.body.clear();
    send(res, status, errorBody("BadGateway", "The answer was lost on its way back."),
         {{"Retry-After", "0"}});
  }

  // Runs under the mutex from start to end, so requests are applied one at a time. The order of
  // the stages is part of the behaviour: a canned reply still needs a valid token, yet it comes
  // before the lock check and hides whatever the store holds at that path.
  void serveArmRequest(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    Request r = record(req);
    std::string method = req.method;
    bool tokenRequest =
        method == "POST" && lower(req.path).find("/oauth2/v2.0/token") != std::string::npos;
    // Parsed before the request is recorded, so that requests() shows the form fields of token
    // requests, including those answered by a scripted failure.
    if (tokenRequest) r.form = platform::http::parseForm(req.body);
    requests.push_back(r);

    // Scripted failures come first, so that the token endpoint can fail as well.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->method != method || req.path.find(it->pathPart) == std::string::npos) continue;
      Fields headers;
      if (!it->retryAfter.empty()) headers.emplace_back("Retry-After", it->retryAfter);
      send(res, it->status, errorBody(it->code, it->message), headers);
      // The entry goes when its count reaches zero: a count of 2 fails two requests. One scripted
      // with 0 steps to -1 and so stays in force.
      if (--it->times == 0) failures.erase(it);
      return;
    }
    if (tokenRequest) {
      token(req, res, r);
      return;
    }
    if (method == "GET" &&
        lower(req.path).find("/v2.0/.well-known/openid-configuration") != std::string::npos) {
      openidConfiguration(req, res);
      return;
    }
    std::string auth = r.header("Authorization");
    // rfind with position 0 is a prefix test, and 7 is the length of "Bearer ", so what remains is
    // the bare token.
    if (auth.rfind("Bearer ", 0) != 0 || !tokens.count(auth.substr(7))) {
      send(res, 401, errorBody("AuthenticationFailed", "Authentication failed."));
      return;
    }
    if (registrationRefusal(req, res)) return;
    auto canned = replies.find(method + " " + req.path);
    if (canned != replies.end()) {
      send(res, canned->second.status, canned->second.body, canned->second.headers);
      return;
    }
    if (method == "POST" && lower(req.path) == "/providers/microsoft.resourcegraph/resources") {
      graphQuery(req, res);
      return;
    }
    auto segs = segments(req.path);
    // Only namespaces given to requireRegistration are answered here. Others go on to the resource
    // store like an ordinary path.
    if (isProviderEndpoint(segs) && registrations.count(lower(segs[3]))) {
      providerRegistration(req, res, lower(segs[3]), segs.size() == 5);
      return;
    }
    if (method == "GET" && segs.size() == 8 && lower(segs[0]) == "subscriptions" &&
        lower(segs[2]) == "providers" && lower(segs[4]) == "locations" &&
        (segs[6] == "operations" || segs[6] == "operationResults")) {
      operationStatus(res, segs[7], segs[6] == "operationResults");
      return;
    }
    // The Resource Manager reads "a//b" as "a/b" (an SDK writes "//" for an empty parent path).
    std::string id;
    // id keeps the client's spelling for answers and messages; the lower-case key made from it is
    // what finds the resource, so ids match without regard to case.
    for (char c : req.path)
      if (c != '/' || id.empty() || id.back() != '/') id += c;
    while (id.size() > 1 && id.back() == '/') id.pop_back();
    std::string key = lower(id);
    if (method != "GET") {
      // A POST counts as a write too, so a ReadOnly lock also refuses actions on a resource. The
      // check stands before the store is touched, and a refused request changes nothing.
      const auto scopes = lockedScopes(key, method);
      if (!scopes.empty()) {
        std::string locked;
        for (const auto& scope : scopes) locked += (locked.empty() ? "'" : ",'") + scope + "'";
        send(res, 409,
             errorBody("ScopeLocked", "The scope '" + id + "' cannot perform " +
                                          (method == "DELETE" ? "delete" : "write") +
                                          " operation because following scope(s) are locked: " +
                                          locked + ". Please remove the lock and try again."));
        return;
      }
    }

    // Must come before the general GET below, whose listing would return just the locks directly
    // at this scope and miss those above and below it. The size test requires some scope in front
    // of the marker.
    if (method == "GET" && key.size() > std::string(kLockMarker).size() &&
        key.compare(key.size() - std::string(kLockMarker).size(), std::string::npos, kLockMarker) ==
            0) {
      send(res, 200,
           Json{{"value", locksListed(key.substr(0, key.size() - std::string(kLockMarker).size()))}}
               .dump());
      return;
    }

    if (method == "GET") {
      auto it = resources.find(key);
      if (it != resources.end()) {
        Json shown = present(key, it->second);
        auto p = provisioning.find(key);
        if (p != provisioning.end()) {
          // With 1 pending poll, the first GET says Updating and the second gives the final state
          // and drops the counter. A scripted failure is also written to the stored resource, so
          // that later reads keep showing Failed.
          if (p->second > 0) {
            --p->second;
            shown["properties"]["provisioningState"] = "Updating";
          } else {
            provisioning.erase(p);
            auto op = operations.find("ps-" + key);
            if (op != operations.end()) {
              shown["properties"]["provisioningState"] = "Failed";
              it->second["properties"]["provisioningState"] = "Failed";
              operations.erase(op);
            }
          }
        }
        send(res, 200, shown.dump());
        return;
      }
      // An unknown resource is a 404, but a collection without members is a 200 with an empty
      // list.
      if (!isCollection(id)) {
        send(res, 404, errorBody("ResourceNotFound", "The Resource '" + id + "' was not found."));
        return;
      }
      Json items = listing(id);
      size_t skip = 0;
      if (req.has_param("$skiptoken")) skip = std::stoul(req.get_param_value("$skiptoken"));
      Json page = Json::array();
      for (size_t i = skip; i < items.size() && page.size() < static_cast<size_t>(pageSize); ++i)
        page.push_back(items[i]);
      Json body = {{"value", page}};
      // The token is the position of the next item. Three items at a page size of 2 give a link
      // with $skiptoken=2, then a page of one item without a link. The position counts items in
      // the current store, so a change between two pages shifts what follows.
      if (skip + page.size() < items.size())
        body["nextLink"] = base(req) + id + "?api-version=" + req.get_param_value("api-version") +
                           "&$skiptoken=" + std::to_string(skip + page.size());
      send(res, 200, body.dump());
      return;
    }
    if (method == "PUT" || method == "PATCH") {
      Json body;
      if (!jsonBody(req, res, body)) return;
      bool created = !resources.count(key);
      // A PUT starts from an empty object and replaces the resource, while a PATCH starts from the
      // stored one. The merge below works on top-level keys: a PATCH with just "tags" keeps the
      // properties, but one with "properties" replaces them whole.
      Json stored = created || method == "PUT" ? Json::object() : resources[key];
      for (auto& [k, v] : body.items()) stored[k] = v;
      std::string type = lower(typeOf(id));
      // Subnets and peerings live as resources of their own; a route table's subnet list is
      // derived from the subnets.
      if (stored.contains("properties") && stored["properties"].is_object()) {
        if (type == "microsoft.network/virtualnetworks") {
          stored["properties"].erase("subnets");
          stored["properties"].erase("virtualNetworkPeerings");
        } else if (type == "microsoft.network/routetables") {
          stored["properties"].erase("subnets");
        }
      }
      if (type == "microsoft.network/virtualnetworks/virtualnetworkpeerings" &&
          req.has_param("syncRemoteAddressSpace") &&
          lower(req.get_param_value("syncRemoteAddressSpace")) == "true") {
        std::string remote =
            stored["properties"].value("remoteVirtualNetwork", Json::object()).value("id", "");
        // Copies the remote VNet's address space as it is now. A later change of that VNet does
        // not reach the peering until another request asks for the sync, and a remote that is not
        // stored leaves the peering as sent.
        auto vnet = resources.find(lower(remote));
        if (vnet != resources.end())
          stored["properties"]["remoteAddressSpace"] =
              vnet->second.value("properties", Json::object()).value("addressSpace", Json());
      }
      // Set after the merge, so id, name, type and state from the request body do not survive.
      stored["id"] = id;
      stored["name"] = segs.empty() ? "" : segs.back();
      stored["type"] = typeOf(id);
      stored["properties"]["provisioningState"] = "Succeeded";
      if (created) order.push_back(key);
      // Applied at once in each operation mode. A long-running operation delays only the news, so
      // the change is in the store while polls still report progress, and also when the operation
      // is scripted to fail.
      resources[key] = stored;
      if (isHubConnection(key)) hubConnectionChanged(key, stored, true);
      if (startLro(res, req, method, id, stored, created)) return;
      send(res, created ? 201 : 200, stored.dump());
      return;
    }
    if (method == "DELETE") {
      // Asks present instead of the stored object, because the subnet list of a route table exists
      // only in the shown form.
      if (lower(typeOf(id)) == "microsoft.network/routetables" && resources.count(key) &&
          present(key, resources[key])["properties"].contains("subnets")) {
        send(res, 400,
             errorBody("InUseRouteTableCannotBeDeleted",
                       "Route table " + id + " is in use and cannot be deleted."));
        return;
      }
      // Must run before the erase, since the stored connection is what names the VNet whose
      // peering has to go.
      if (isHubConnection(key) && resources.count(key))
        hubConnectionChanged(key, resources[key], false);
      bool existed = resources.erase(key) > 0;
      order.erase(std::remove(order.begin(), order.end(), key), order.end());
      if (startLro(res, req, method, id, Json(), false)) return;
      // 200 tells that something was deleted, 204 that nothing was there. An operation mode that
      // takes the DELETE answers 202 in both cases.
      send(res, existed ? 200 : 204, "");
      return;
    }
    // An action changes nothing in the store; it is recorded and answered, as a long-running
    // operation when a mode is set.
    if (method == "POST") {
      if (startLro(res, req, method, id, Json(), false)) return;
      send(res, 200, "");
      return;
    }
    send(res, 405, errorBody("MethodNotAllowed", "Not supported."));
  }

  void serveClassic(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    Request r = record(req);
    classicRequests.push_back(r);
    if (r.header("x-ms-version").empty()) {
      send(res, 400,
           classicError("MissingOrIncorrectVersionHeader", "The versioning header is missing."), {},
           "application/xml");
      return;
    }
    auto segs = segments(req.path);
    std::string below;
    // Drops the first segment, so "/S/services/networking/media" becomes
    // "/services/networking/media" and scripted paths need no subscription id.
    for (size_t i = 1; i < segs.size(); ++i) below += "/" + segs[i];
    if (below == "/services/networking/media") {
      if (req.method == "GET") {
        if (!netConfig) {
          send(res, 404, classicError("ResourceNotFound", "No deployments were found."), {},
               "application/xml");
        } else {
          send(res, 200, *netConfig, {}, "text/plain");
        }
        return;
      }
      // The body is kept word for word and served by the next GET. The request id takes its number
      // from the counter that also numbers the operations, so the two kinds do not share numbers.
      if (req.method == "PUT") {
        netConfig = req.body;
        send(res, 202, "", {{"x-ms-request-id", "netcfg-" + std::to_string(nextOperation++)}});
        return;
      }
    }
    auto it = classicReplies.find(req.method + " " + below);
    if (it != classicReplies.end() && !it->second.empty()) {
      Canned answer = it->second.front();
      // The last answer is kept and repeats: scripted answers A and B give A, B, B and so on. An
      // empty list falls through to the 404.
      if (it->second.size() > 1) it->second.pop_front();
      send(res, answer.status, answer.body, answer.headers, "application/xml");
      return;
    }
    send(res, 404, classicError("ResourceNotFound", "The resource " + below + " does not exist."),
         {}, "application/xml");
  }
};

FakeAzure::FakeAzure() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.pki = makeTestPki(d.dir.path() + "/pki");
  // Certificate and key in one file, for clients that take a single combined PEM.
  d.clientPem = d.dir.write("client-combined.pem", testsupport::readFile(d.pki.clientCert) +
                                                       testsupport::readFile(d.pki.clientKey));
  d.arm = std::make_unique<LoopbackServer>(d.pki.serverCert, d.pki.serverKey);
  // The additional CA argument is what sets this server apart: client certificates are checked
  // against it.
  d.classic = std::make_unique<LoopbackServer>(d.pki.serverCert, d.pki.serverKey, d.pki.caCert);
  // A server that verifies client certificates needs a session id context, or the client's
  // resumption of an earlier TLS session ends in an internal-error alert.
  static const unsigned char kContext[] = "fake-azure-classic";
  SSL_CTX_set_session_id_context(
      static_cast<httplib::SSLServer&>(d.classic->server()).ssl_context(), kContext,
      sizeof(kContext) - 1);
  for (auto* server : {d.arm.get(), d.classic.get()}) {
    bool isArm = server == d.arm.get();
    // The patterns match any path, so routing is left to Impl. The handler uses impl_ from the
    // server's threads, which is why the servers have to be stopped before the state goes.
    auto handler = [this, isArm](const httplib::Request& req, httplib::Response& res) {
      if (isArm)
        impl_->serveArm(req, res);
      else
        impl_->serveClassic(req, res);
    };
    server->server().Get(".*", handler);
    server->server().Put(".*", handler);
    server->server().Post(".*", handler);
    server->server().Delete(".*", handler);
    server->server().Patch(".*", handler);
    // Started after its handlers are registered, so that no request arrives while the routes are
    // still being filled in.
    server->start();
  }
}

// Defined here, where Impl is complete; unique_ptr needs the full type to delete it.
FakeAzure::~FakeAzure() = default;

// The accessors from here to clientPem read members that the constructor sets and nothing changes
// later, so they take no lock.
std::string FakeAzure::url() const { return impl_->arm->url(); }
std::string FakeAzure::classicUrl() const { return impl_->classic->url(); }
std::string FakeAzure::caFile() const { return impl_->pki.caCert; }
std::string FakeAzure::clientCert() const { return impl_->pki.clientCert; }
std::string FakeAzure::clientKey() const { return impl_->pki.clientKey; }
std::string FakeAzure::clientPem() const { return impl_->clientPem; }
std::string FakeAzure::strangerPem() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& d = *impl_;
  // Made on the first call and then kept, so tests that do not ask for it skip generating a second
  // key set. Its certificate comes from another set than the one whose CA the classic server was
  // given.
  if (d.strangerPem.empty()) {
    TestPki other = makeTestPki(d.dir.path() + "/stranger");
    d.strangerPem = d.dir.write("stranger.pem", testsupport::readFile(other.clientCert) +
                                                    testsupport::readFile(other.clientKey));
  }
  return d.strangerPem;
}

// The first entry for a tenant and client id decides in token(), so adding the pair again with
// another secret does not change which secret is accepted.
void FakeAzure::addPrincipal(const std::string& tenant, const std::string& clientId,
                             const std::string& secret, int expiresIn) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->principals.push_back({tenant, clientId, secret, expiresIn});
}

int FakeAzure::tokensIssued() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->issued;
}

std::string FakeAzure::lastToken() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->last;
}

// Principals stay, so a client that gets a 401 for its old token can sign in again.
void FakeAzure::revokeTokens() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tokens.clear();
}

// Goes straight to the store, past locks, scripted failures and operation modes. The id and name
// are set from the argument, while type and properties given by the caller are kept. Subnets
// inside a VNet given here are not split out: a GET shows the separately stored ones instead.
void FakeAzure::putResource(const std::string& id, Json resource) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string key = lower(id);
  auto segs = segments(id);
  resource["id"] = id;
  resource["name"] = segs.empty() ? "" : segs.back();
  if (!resource.contains("type")) resource["type"] = typeOf(id);
  if (!resource.contains("properties")) resource["properties"] = Json::object();
  if (!impl_->resources.count(key)) impl_->order.push_back(key);
  impl_->resources[key] = std::move(resource);
  if (Impl::isHubConnection(key)) impl_->hubConnectionChanged(key, impl_->resources[key], true);
}

// Touches this id alone and accepts an unknown one. Unlike a DELETE request, it leaves the peering
// that a hub connection brought.
void FakeAzure::removeResource(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const std::string key = lower(id);
  impl_->resources.erase(key);
  impl_->order.erase(std::remove(impl_->order.begin(), impl_->order.end(), key),
                     impl_->order.end());
}

// Returns a copy of the stored form, without the subnet and peering lists that a GET works out.
std::optional<Json> FakeAzure::resource(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->resources.find(lower(id));
  if (it == impl_->resources.end()) return std::nullopt;
  return it->second;
}

Json FakeAzure::snapshot() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Json all = Json::object();
  for (const auto& key : impl_->order) {
    const Json& r = impl_->resources.at(key);
    // Keyed by the id as written, with the lower-case key as a fallback. The values are the stored
    // forms, so two snapshots differ only where the store changed.
    all[r.value("id", key)] = r;
  }
  return all;
}

void FakeAzure::setPageSize(int size) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A size of 0 would give empty pages whose link points back at the same position, and a client
  // would follow it without end.
  impl_->pageSize = std::max(1, size);
}

// Operations already started keep their remaining polls and their error. The Retry-After value is
// read when an answer is made, so a new one shows in their next polls too; an empty string leaves
// the header out.
void FakeAzure::setLro(Lro mode, int pendingPolls, const std::string& retryAfter) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lro = mode;
  impl_->pendingPolls = pendingPolls;
  impl_->retryAfter = retryAfter;
}

// The method and path part are compared with case, and the part may stand anywhere in the path.
// Entries are tried in the order they were added, and a request uses up one.
void FakeAzure::loseAnswerNext(const std::string& method, const std::string& pathPart,
                               int status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lostAnswers.push_back({method, pathPart, status});
}

// A second call before the first failure is used replaces it, whereas failOperationOf queues its
// entries.
void FakeAzure::failNextOperation(const std::string& code, const std::string& message) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOp = std::make_pair(code, message);
}

void FakeAzure::failOperationOf(const std::string& method, const std::string& pathPart,
                                const std::string& code, const std::string& message) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failedOperations.push_back({method, pathPart, code, message});
}

// An empty pathPart matches any path. The requests that fail this way are still recorded.
void FakeAzure::failNext(const std::string& method, const std::string& pathPart, int status,
                         const std::string& code, const std::string& message, int times,
                         const std::string& retryAfter) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failures.push_back({method, pathPart, status, code, message, retryAfter, times});
}

// The hook runs on a server thread, so whatever it shares with the test needs its own
// synchronisation.
void FakeAzure::onNext(const std::string& method, const std::string& pathPart, At at,
                       std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hooks.push_back({method, pathPart, at, std::move(hook)});
}

void FakeAzure::reply(const std::string& method, const std::string& path, Canned answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->replies[method + " " + path] = std::move(answer);
}

// From here on the rows answer each graph query, even when the array is empty; the built-in
// queries do not come back.
void FakeAzure::setGraphRows(Json rows, int pageSize) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->graphRows = std::move(rows);
  impl_->graphScripted = true;
  impl_->graphPageSize = std::max(1, pageSize);
}

// Calling it again for a namespace makes it unregistered once more, with a fresh poll count.
void FakeAzure::requireRegistration(const std::string& providerNamespace, int pendingPolls) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->registrations[lower(providerNamespace)] = {false, pendingPolls};
}

// nullopt makes the classic GET answer 404, as it does before a configuration was set.
void FakeAzure::setNetworkConfiguration(std::optional<std::string> xml) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->netConfig = std::move(xml);
}

std::optional<std::string> FakeAzure::networkConfiguration() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->netConfig;
}

// Replaces what was left of an earlier script for the same method and path.
void FakeAzure::classicReply(const std::string& method, const std::string& path,
                             std::vector<Canned> answers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->classicReplies[method + " " + path] = {answers.begin(), answers.end()};
}

std::vector<FakeAzure::Request> FakeAzure::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<FakeAzure::Request> FakeAzure::classicRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->classicRequests;
}

// Clears the two records alone; resources, tokens and scripted answers stay.
void FakeAzure::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
  impl_->classicRequests.clear();
}

}  // namespace orvik::test
