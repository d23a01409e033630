/*
 * Plays the classic Service Management interface for tests, as an HTTPS server on loopback that
 * keeps its subscription in memory. A request goes from the catch-all handler to Impl::serve,
 * which takes the mutex, records it, applies scripted failures and the header and subscription
 * checks, and then picks a handler by path segments. Handlers change the maps at once; for
 * long-running changes they answer 202 with an operation id, and the operation merely reports
 * progress and outcome when polled. The test's setters and accessors work on the same maps under
 * the same mutex, from the test's own thread.
 */
#include "tests/fakes/fake_classic.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>

#include "platform/azure/classic.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/sys_support.h"
#include "tests/support/tls_support.h"

namespace orvik::test {

using platform::Json;

namespace {

// The default namespace root() declares, which the elements nested inside inherit.
constexpr const char* kNs = "http://schemas.microsoft.com/windowsazure";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty segments are dropped, so leading, trailing or doubled slashes do not shift the indexes
// serve() works with: "/s//services/" gives {"s", "services"}.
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

// Covers element text only. Quotes are left alone, so the result does not suit an attribute value.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Escapes its text, so nested markup must be concatenated around el() and not passed through it,
// or its tags would come out as "&lt;...".
std::string el(const std::string& name, const std::string& text) {
  return "<" + name + ">" + escaped(text) + "</" + name + ">";
}

// `inner` goes in as it is and must already be well-formed markup. The "i" prefix is declared here
// because deploymentInner writes i:type attributes, which would otherwise have an unbound prefix.
std::string root(const std::string& name, const std::string& inner) {
  return "<" + name + " xmlns=\"" + kNs +
         "\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">" + inner + "</" + name + ">";
}

std::string errorXml(const std::string& code, const std::string& message) {
  return root("Error", el("Code", code) + el("Message", message));
}

// The text of the first descendant element of that local name.
std::string find(const pugi::xml_node& node, const std::string& name) {
  // The search is depth-first and drops any prefix, so "a:Name" matches "Name". When a name occurs
  // at several depths the first in document order wins; a missing element and an empty one both
  // give "".
  pugi::xml_node hit = node.find_node([&](pugi::xml_node n) {
    std::string full = n.name();
    size_t colon = full.find(':');
    return (colon == std::string::npos ? full : full.substr(colon + 1)) == name;
  });
  return hit ? hit.text().get() : "";
}

}  // namespace

// The first match wins when a header is repeated. An absent header and an empty one look the same,
// which is how serve() comes to refuse an empty x-ms-version.
std::string FakeClassic::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

// The state behind the server. The member functions do not lock: serve() holds the mutex for them,
// and as it is not recursive they must not call the public methods that lock it.
struct FakeClassic::Impl {
  std::string subscription;
  testsupport::TempDir dir;
  TestPki pki;
  std::string clientPem;
  std::string strangerPem;
  std::unique_ptr<LoopbackServer> server;
  // The server stops first (see loopback_server.h), also when the constructor failed halfway.
  ~Impl() {
    // Members declared after `server` are destroyed before it, so without this stop a handler
    // still running could use a mutex or map that is already gone.
    if (server) server->stop();
  }

  mutable std::mutex mutex;
  // While this is nullopt a GET of the configuration answers 404 and siteNames() is empty, so each
  // new deployment is refused for its virtual network.
  std::optional<std::string> netConfig;
  // The answer to a configuration PUT. 202 also starts an operation; any other status is sent
  // without an operation id.
  int putStatus = 202;
  std::vector<std::string> locations = {"West US", "East US"};
  struct Image {
    std::string location, mediaLink;
  };
  std::map<std::string, Image> images;
  struct Deployment {
    // Either the fields createDeployment parsed or just the three that addDeployment sets, so
    // readers must give a default for keys such as "ip" or "size".
    Json request;
    // GETs of the deployment that still show it as deploying. A negative value is never counted
    // down, so the deployment then stays pending.
    int pendingGets = 0;
    int roles = 1;
    std::string diskName;
  };
  struct Service {
    std::string location, description, label;  // label as the service keeps it: base64
    std::optional<Deployment> deployment;
  };
  std::map<std::string, Service> services;
  // Names in order of creation, as the map would list them sorted. It must hold the same names as
  // `services`: the listing looks them up with operator[], which would insert an empty service for
  // an unknown one.
  std::vector<std::string> serviceOrder;
  struct ReservedIp {
    std::string location, address;
  };
  std::map<std::string, ReservedIp> reservedIps;
  int nextAddress = 10;
  struct Operation {
    // Polls that still answer "InProgress" before the outcome is shown.
    int remaining;
    std::string code;  // "" when it succeeds
  };
  std::map<std::string, Operation> operations;
  int nextOperation = 1;
  // Copied into each operation when it starts, so a change affects later operations only.
  // deploymentPolls is likewise copied into each new deployment.
  int operationPolls = 0;
  int deploymentPolls = 0;
  // Static addresses in use, in one set for the whole subscription and not one per virtual
  // network.
  std::set<std::string> taken;
  // Outcomes for coming deployments, one used up by each request that passes the checks. An empty
  // string stands for success.
  std::deque<std::string> deploymentCodes;
  // A scripted error. `pathPart` is compared with the end of the path, and `times` of zero or less
  // keeps the entry until reset().
  struct Failure {
    std::string method, pathPart;
    int status;
    std::string code, message;
    int times;
  };
  std::deque<Failure> failures;
  std::vector<Request> requests;

  void send(httplib::Response& res, int status, const std::string& body,
            const Fields& headers = {}) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, "application/xml; charset=utf-8");
  }

  void error(httplib::Response& res, int status, const std::string& code,
             const std::string& message) {
    send(res, status, errorXml(code, message));
  }

  // Ids come from a counter that reset() leaves running, so an id handed out before a reset cannot
  // name a later operation.
  std::string startOperation(const std::string& code) {
    std::string id = "op-" + std::to_string(nextOperation++);
    operations[id] = {operationPolls, code};
    return id;
  }

  // The caller has already applied its change, or decided against it. The operation carries only
  // the verdict, which the client fetches from /<subscription>/operations/<id> with the id in
  // x-ms-request-id.
  void accepted(httplib::Response& res, const std::string& code = "") {
    send(res, 202, "", {{"x-ms-request-id", startOperation(code)}});
  }

  std::vector<std::string> siteNames() const {
    std::vector<std::string> names;
    if (!netConfig) return names;
    pugi::xml_document doc;
    if (!doc.load_string(netConfig->c_str())) return names;
    // local-name() finds the sites whatever namespace or prefix the configuration uses. A
    // configuration that does not parse counts as having no sites.
    for (auto site : doc.select_nodes("//*[local-name()='VirtualNetworkSite']"))
      names.push_back(site.node().attribute("name").value());
    return names;
  }

  // The content of a <Deployment> element.
  std::string deploymentInner(const std::string& service, const Deployment& d) const {
    bool pending = d.pendingGets != 0;
    std::string name = d.request.value("name", service);
    std::string instances, roles;
    // The roles all carry the deployment's name and share one disk name; the count is what a
    // client can tell apart, so roles = 2 gives two instances and two roles.
    for (int i = 0; i < d.roles; ++i) {
      instances += "<RoleInstance>" + el("RoleName", name) + el("InstanceName", name) +
                   el("InstanceStatus", pending ? "Provisioning" : "ReadyRole") +
                   el("IpAddress", d.request.value("ip", "")) + "</RoleInstance>";
      roles += "<Role i:type=\"PersistentVMRole\">" + el("RoleName", name) +
               el("RoleType", "PersistentVMRole") + "<OSVirtualHardDisk>" +
               el("DiskName", d.diskName) + el("MediaLink", d.request.value("media_link", "")) +
               "</OSVirtualHardDisk>" + el("RoleSize", d.request.value("size", "")) + "</Role>";
    }
    return el("Name", name) + el("DeploymentSlot", "Production") +
           el("Status", pending ? "Deploying" : "Running") +
           el("Label", platform::azure::base64Encode(d.request.value("label", name))) +
           "<RoleInstanceList>" + instances + "</RoleInstanceList><RoleList>" + roles +
           "</RoleList>" + el("VirtualNetworkName", d.request.value("vnet", ""));
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // Held until the answer is built, so requests are served one at a time and an accessor never
    // sees a half-applied change.
    std::lock_guard<std::mutex> lock(mutex);
    Request r{req.method, req.path, "", req.body, {}};
    for (const auto& [k, v] : req.headers)
      if (lower(k) != "content-length") r.headers.emplace_back(k, v);
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    // Recorded before any check, so requests that are refused or answered by a scripted failure
    // show up in requests() too.
    requests.push_back(r);

    // The first matching entry wins, ahead of the version and subscription checks. As the path
    // must end in the part, "/hostedservices" matches the listing but not "/hostedservices/web";
    // an empty part matches every path.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      const std::string& part = it->pathPart;
      bool ends = req.path.size() >= part.size() &&
                  req.path.compare(req.path.size() - part.size(), part.size(), part) == 0;
      if (it->method == req.method && ends) {
        // Copied first because erase() invalidates the entry. With times = 2 the first hit leaves
        // 1 and the second reaches 0 and removes it.
        Failure f = *it;
        if (it->times > 0 && --it->times == 0) failures.erase(it);
        error(res, f.status, f.code, f.message);
        return;
      }
    }
    if (r.header("x-ms-version").empty()) {
      error(res, 400, "MissingOrIncorrectVersionHeader", "The versioning header is missing.");
      return;
    }
    auto segs = segments(req.path);
    if (segs.empty() || segs[0] != subscription) {
      error(res, 403, "ForbiddenError",
            "The server failed to authenticate the request. Verify that the certificate is "
            "valid and is associated with this subscription.");
      return;
    }
    // From here on indexes count below the subscription: "/<sub>/services/networking/media" has n
    // = 3 and at(0) == "services".
    segs.erase(segs.begin());
    const std::string& m = req.method;
    // Gives "" past the end, so the comparisons below need no length check of their own.
    auto at = [&](size_t i) { return i < segs.size() ? segs[i] : std::string(); };
    size_t n = segs.size();

    if (n == 1 && at(0) == "locations" && m == "GET") {
      std::string inner;
      for (const auto& l : locations) inner += "<Location>" + el("Name", l) + "</Location>";
      send(res, 200, root("Locations", inner));
      return;
    }
    if (n == 2 && at(0) == "operations" && m == "GET") return operation(res, at(1));
    if (at(0) != "services") return notFound(res, req.path);
    if (n == 3 && at(1) == "networking" && at(2) == "media") return media(req, res);
    if (n == 3 && at(1) == "networking" && at(2) == "virtualnetwork" && m == "GET") {
      std::string inner;
      for (const auto& name : siteNames())
        inner += "<VirtualNetworkSite>" + el("Name", name) + "</VirtualNetworkSite>";
      send(res, 200, root("VirtualNetworkSites", inner));
      return;
    }
    // The length tells the collection (3) from a single address (4); the name passed is "" for the
    // collection.
    if (at(1) == "networking" && at(2) == "reservedips") return reservedIp(req, res, at(3), n);
    if (n == 3 && at(1) == "images" && m == "GET") {
      auto it = images.find(at(2));
      if (it == images.end()) return notFound(res, "The image " + at(2) + " does not exist.");
      send(res, 200,
           root("OSImage", el("Location", it->second.location) +
                               el("MediaLink", it->second.mediaLink) + el("Name", at(2)) +
                               el("OS", "Linux")));
      return;
    }
    if (at(1) == "hostedservices") return hostedServices(req, res, segs);
    notFound(res, req.path);
  }

  // Takes either a whole sentence or just a path, told apart by the words "does not exist": "/s/x"
  // becomes "The resource /s/x does not exist."
  void notFound(httplib::Response& res, const std::string& what) {
    error(res, 404, "ResourceNotFound",
          what.find("does not exist") != std::string::npos
              ? what
              : "The resource " + what + " does not exist.");
  }

  // Each poll uses up one pending answer: with operationPolls = 2 the client reads InProgress
  // twice and then the outcome, which stays the same for further polls. A failed operation is
  // still answered with HTTP 200; the failure is in the document.
  void operation(httplib::Response& res, const std::string& id) {
    auto it = operations.find(id);
    if (it == operations.end()) return notFound(res, "The operation " + id + " does not exist.");
    Operation& op = it->second;
    std::string inner = el("ID", id);
    if (op.remaining > 0) {
      --op.remaining;
      inner += el("Status", "InProgress");
    } else if (op.code.empty()) {
      inner += el("Status", "Succeeded") + el("HttpStatusCode", "200");
    } else {
      inner += el("Status", "Failed") + el("HttpStatusCode", "400") + "<Error>" +
               el("Code", op.code) + el("Message", "The operation failed: " + op.code) + "</Error>";
    }
    send(res, 200, root("Operation", inner));
  }

  void media(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      if (!netConfig) return error(res, 404, "ResourceNotFound", "No deployments were found.");
      res.status = 200;
      res.set_content(*netConfig, "application/xml; charset=utf-8");
      return;
    }
    if (req.method == "PUT") {
      pugi::xml_document doc;
      // Besides being parsable, the document must have a root named exactly NetworkConfiguration,
      // without a prefix.
      if (!doc.load_string(req.body.c_str()) ||
          std::string(doc.document_element().name()) != "NetworkConfiguration")
        return error(res, 400, "BadRequest", "The specified configuration is not valid.");
      // Only a 2xx status stores the body, so a scripted 500 leaves the old configuration in
      // place. The text replaces the old one whole and is kept as sent, so a later GET returns the
      // same bytes.
      if (putStatus >= 200 && putStatus < 300) netConfig = req.body;
      if (putStatus == 202) return accepted(res);
      return send(res, putStatus, "");
    }
    error(res, 405, "MethodNotAllowed", "Not supported.");
  }

  void reservedIp(const httplib::Request& req, httplib::Response& res, const std::string& name,
                  size_t n) {
    if (n == 3 && req.method == "POST") {
      pugi::xml_document doc;
      doc.load_string(req.body.c_str());
      std::string ipName = find(doc, "Name");
      if (reservedIps.count(ipName))
        return error(res, 409, "ConflictError", "The reserved IP " + ipName + " already exists.");
      reservedIps[ipName] = {find(doc, "Location"), "52.1.0." + std::to_string(nextAddress++)};
      return accepted(res);
    }
    if (n != 4) return notFound(res, req.path);
    auto it = reservedIps.find(name);
    if (it == reservedIps.end())
      return notFound(res, "The Reserved IP " + name + " does not exist.");
    if (req.method == "GET") {
      send(res, 200,
           root("ReservedIP", el("Name", name) + el("Address", it->second.address) +
                                  el("State", "Created") + el("Location", it->second.location)));
      return;
    }
    if (req.method == "DELETE") {
      reservedIps.erase(it);
      return accepted(res);
    }
    error(res, 405, "MethodNotAllowed", "Not supported.");
  }

  // Chooses by the number of segments: 2 is the collection, 3 a service, 4 its deployments, 5 one
  // deployment, 7 one role. Services are created and deleted synchronously (201, 200), while
  // deployment changes go through accepted() and an operation.
  void hostedServices(const httplib::Request& req, httplib::Response& res,
                      const std::vector<std::string>& segs) {
    const std::string& m = req.method;
    size_t n = segs.size();
    if (n == 2 && m == "GET") {
      std::string inner;
      for (const auto& name : serviceOrder) {
        const Service& s = services[name];
        inner += "<HostedService>" + el("Url", "https://fake/" + name) + el("ServiceName", name) +
                 "<HostedServiceProperties>" + el("Description", s.description) +
                 el("Location", s.location) + el("Label", s.label) +
                 "</HostedServiceProperties></HostedService>";
      }
      send(res, 200, root("HostedServices", inner));
      return;
    }
    if (n == 2 && m == "POST") {
      pugi::xml_document doc;
      doc.load_string(req.body.c_str());
      std::string name = find(doc, "ServiceName");
      if (services.count(name))
        return error(res, 409, "ConflictError", "The specified DNS name is already taken.");
      // The label is kept as the client sent it and returned unchanged by the GETs.
      services[name] = {find(doc, "Location"), find(doc, "Description"), find(doc, "Label"), {}};
      serviceOrder.push_back(name);
      return send(res, 201, "");
    }
    const std::string& name = segs[2];
    auto it = services.find(name);
    if (it == services.end())
      return notFound(res, "The hosted service " + name + " does not exist.");
    Service& s = it->second;
    if (n == 3 && m == "GET") {
      std::string inner = el("Url", "https://fake/" + name) + el("ServiceName", name) +
                          "<HostedServiceProperties>" + el("Description", s.description) +
                          el("Location", s.location) + el("Label", s.label) +
                          "</HostedServiceProperties>";
      // This view does not count pendingGets down; only a GET of the deployment itself does. A
      // client polling just this one keeps seeing a pending deployment as "Deploying".
      if (req.has_param("embed-detail") && req.get_param_value("embed-detail") == "true") {
        inner += "<Deployments>";
        if (s.deployment)
          inner += "<Deployment>" + deploymentInner(name, *s.deployment) + "</Deployment>";
        inner += "</Deployments>";
      }
      send(res, 200, root("HostedService", inner));
      return;
    }
    if (n == 3 && m == "DELETE") {
      // The deployment has to be deleted first; until then the service stays.
      if (s.deployment)
        return error(res, 409, "ConflictError",
                     "The hosted service " + name + " has deployments and cannot be deleted.");
      // `s` refers into the erased entry and must not be used after this. `name` refers to the
      // path segments, so it still serves to find the entry in serviceOrder.
      services.erase(it);
      serviceOrder.erase(std::find(serviceOrder.begin(), serviceOrder.end(), name));
      return send(res, 200, "");
    }
    if (n == 4 && segs[3] == "deployments" && m == "POST") return createDeployment(req, res, s);
    if (n < 5 || segs[3] != "deployments") return notFound(res, req.path);
    if (!s.deployment || s.deployment->request.value("name", "") != segs[4])
      return notFound(res, "The deployment " + segs[4] + " does not exist.");
    Deployment& d = *s.deployment;
    if (n == 5 && m == "GET") {
      // Rendered before the countdown, so deploymentPolls = 2 gives exactly two "Deploying"
      // answers and then "Running".
      std::string inner = deploymentInner(name, d);
      if (d.pendingGets > 0) --d.pendingGets;
      send(res, 200, root("Deployment", inner));
      return;
    }
    if (n == 5 && m == "DELETE") {
      // Frees the static address for later deployments, and must come before the reset, since `d`
      // refers to the deployment being destroyed. Without an address this erases nothing.
      taken.erase(d.request.value("ip", ""));
      s.deployment.reset();
      return accepted(res);
    }
    // The role name is echoed from the path and not compared with the deployment's roles.
    if (n == 7 && segs[5] == "roles" && m == "GET") {
      send(res, 200,
           root("PersistentVMRole", el("RoleName", segs[6]) + "<OSVirtualHardDisk>" +
                                        el("DiskName", d.diskName) + "</OSVirtualHardDisk>"));
      return;
    }
    notFound(res, req.path);
  }

  // Fails in two ways. A bad body, an occupied slot, an unknown network or an unknown image is
  // refused at once and uses up no scripted code. A scripted code or a taken address is answered
  // 202, and its operation then fails.
  void createDeployment(const httplib::Request& req, httplib::Response& res, Service& s) {
    pugi::xml_document doc;
    if (!doc.load_string(req.body.c_str()))
      return error(res, 400, "BadRequest", "The request body is not valid XML.");
    // Each field is the first element of that name anywhere in the body, so "name" is the
    // deployment's own only if its Name comes before any nested one. Missing elements are stored
    // as "".
    Json d = {{"name", find(doc, "Name")},
              {"label", find(doc, "Label")},
              {"vnet", find(doc, "VirtualNetworkName")},
              {"ip", find(doc, "StaticVirtualNetworkIPAddress")},
              {"size", find(doc, "RoleSize")},
              {"media_link", find(doc, "MediaLink")},
              {"image", find(doc, "SourceImageName")},
              {"reserved_ip", find(doc, "ReservedIPName")},
              {"user", find(doc, "UserName")},
              {"subnet", find(doc, "SubnetName")}};
    if (s.deployment)
      return error(res, 409, "ConflictError", "A deployment already exists in this slot.");
    auto sites = siteNames();
    if (std::find(sites.begin(), sites.end(), d["vnet"].get<std::string>()) == sites.end())
      return error(res, 400, "BadRequest",
                   "The virtual network " + d["vnet"].get<std::string>() + " does not exist.");
    if (!images.count(d["image"].get<std::string>()))
      return error(res, 400, "BadRequest", "The image does not exist.");
    std::string code;
    // A scripted outcome takes precedence over the address check: an empty code from the queue
    // lets the deployment succeed even when its address is taken.
    if (!deploymentCodes.empty()) {
      code = deploymentCodes.front();
      deploymentCodes.pop_front();
    } else if (!d["ip"].get<std::string>().empty() && taken.count(d["ip"].get<std::string>())) {
      code = "Networking.DeploymentVNetAddressAllocationFailure";
    }
    // A failing operation leaves nothing behind, neither a deployment nor an occupied address. On
    // success the disk name is built from the deployment's name: "web" gives
    // "web-web-0-201612010000".
    if (code.empty()) {
      Deployment dep{
          d, deploymentPolls, 1,
          d["name"].get<std::string>() + "-" + d["name"].get<std::string>() + "-0-201612010000"};
      s.deployment = dep;
      if (!d["ip"].get<std::string>().empty()) taken.insert(d["ip"].get<std::string>());
    }
    accepted(res, code);
  }
};

// The order counts: the certificates must exist before the server that loads them, and the
// handlers must be registered before start(), after which requests can arrive.
FakeClassic::FakeClassic(std::string subscriptionId) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.subscription = std::move(subscriptionId);
  d.pki = makeTestPki(d.dir.path() + "/pki");
  d.clientPem = d.dir.write("management.pem", testsupport::readFile(d.pki.clientCert) +
                                                  testsupport::readFile(d.pki.clientKey));
  d.server = std::make_unique<LoopbackServer>(d.pki.serverCert, d.pki.serverKey, d.pki.caCert);
  // A server that verifies client certificates needs a session id context, or the client's
  // resumption of an earlier TLS session ends in an internal-error alert.
  static const unsigned char kContext[] = "fake-classic";
  // The cast is unchecked and relies on LoopbackServer holding an SSLServer. The length leaves out
  // the terminating zero.
  SSL_CTX_set_session_id_context(static_cast<httplib::SSLServer&>(d.server->server()).ssl_context(),
                                 kContext, sizeof(kContext) - 1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  d.server->server().Get(".*", handler);
  d.server->server().Put(".*", handler);
  d.server->server().Post(".*", handler);
  d.server->server().Delete(".*", handler);
  d.server->start();
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
FakeClassic::~FakeClassic() = default;

// These four read without the lock because their values do not change after construction.
std::string FakeClassic::url() const { return impl_->server->url(); }
const std::string& FakeClassic::subscriptionId() const { return impl_->subscription; }
std::string FakeClassic::caFile() const { return impl_->pki.caCert; }
std::string FakeClassic::clientPem() const { return impl_->clientPem; }

// Made on the first call and cached, as a second PKI in its own directory. The mutex is held while
// the keys are generated, so requests arriving meanwhile wait.
std::string FakeClassic::strangerPem() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& d = *impl_;
  if (d.strangerPem.empty()) {
    TestPki other = makeTestPki(d.dir.path() + "/stranger");
    d.strangerPem = d.dir.write("stranger.pem", testsupport::readFile(other.clientCert) +
                                                    testsupport::readFile(other.clientKey));
  }
  return d.strangerPem;
}

// Takes the text unchecked, unlike a PUT from a client, and starts no operation.
void FakeClassic::setNetworkConfiguration(std::optional<std::string> xml) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->netConfig = std::move(xml);
}

std::optional<std::string> FakeClassic::networkConfiguration() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->netConfig;
}

void FakeClassic::setNetworkConfigurationPutStatus(int status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->putStatus = status;
}

void FakeClassic::addLocation(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->locations.push_back(name);
}

void FakeClassic::addOsImage(const std::string& name, const std::string& location,
                             const std::string& mediaLink) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->images[name] = {location, mediaLink};
}

void FakeClassic::addHostedService(const std::string& name, const std::string& location,
                                   const std::string& description) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Encoded here because Service keeps its label in base64. The name should be new, since
  // serviceOrder gains an entry with each call.
  impl_->services[name] = {location, description, platform::azure::base64Encode(name), {}};
  impl_->serviceOrder.push_back(name);
}

void FakeClassic::addDeployment(const std::string& service, const std::string& vnet,
                                const std::string& diskName, int roles) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The service must have been added before, or at() throws std::out_of_range. The deployment
  // reads "Running" at once, replaces an existing one, and is not checked against the network
  // configuration.
  impl_->services.at(service).deployment = Impl::Deployment{
      Json{{"name", service}, {"label", service}, {"vnet", vnet}}, 0, roles, diskName};
}

bool FakeClassic::hasHostedService(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->services.count(name) > 0;
}

bool FakeClassic::hasDeployment(const std::string& service) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->services.find(service);
  return it != impl_->services.end() && it->second.deployment.has_value();
}

// Returns a copy of the parsed request, including fields the GETs do not show, such as "image",
// "user" and "subnet"; JSON null when the service or its deployment does not exist.
Json FakeClassic::deployment(const std::string& service) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->services.find(service);
  if (it == impl_->services.end() || !it->second.deployment) return nullptr;
  return it->second.deployment->request;
}

void FakeClassic::addReservedIp(const std::string& name, const std::string& location) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reservedIps[name] = {location, "52.1.0." + std::to_string(impl_->nextAddress++)};
}

bool FakeClassic::hasReservedIp(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reservedIps.count(name) > 0;
}

void FakeClassic::setOperationPolls(int polls) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->operationPolls = polls;
}

void FakeClassic::setDeploymentPolls(int polls) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->deploymentPolls = polls;
}

// A later deployment asking for this address ends in a failed operation, unless a scripted outcome
// is used instead. The address stays taken until reset() or the deletion of a deployment that has
// it.
void FakeClassic::takeAddress(const std::string& ip) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->taken.insert(ip);
}

// Appended to codes still waiting. {"", "X"} lets the next deployment succeed and makes the one
// after it fail with X.
void FakeClassic::failDeployments(std::vector<std::string> codes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->deploymentCodes.insert(impl_->deploymentCodes.end(), codes.begin(), codes.end());
}

void FakeClassic::failNext(const std::string& method, const std::string& pathPart, int status,
                           const std::string& code, const std::string& message, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failures.push_back({method, pathPart, status, code, message, times});
}

std::vector<FakeClassic::Request> FakeClassic::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

// One "METHOD /path" entry per request in arrival order, without the query, for comparing a whole
// sequence at once.
std::vector<std::string> FakeClassic::calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->requests) out.push_back(r.method + " " + r.path);
  return out;
}

// Returns the state to that of a new fake while the server, its port, the certificates and the
// subscription stay, so one instance can serve several tests. Operations started earlier are
// forgotten, and polling them then answers 404.
void FakeClassic::reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& d = *impl_;
  d.netConfig.reset();
  d.putStatus = 202;
  d.locations = {"West US", "East US"};
  d.images.clear();
  d.services.clear();
  d.serviceOrder.clear();
  d.reservedIps.clear();
  d.nextAddress = 10;
  d.operations.clear();
  d.operationPolls = 0;
  d.deploymentPolls = 0;
  d.taken.clear();
  d.deploymentCodes.clear();
  d.failures.clear();
  d.requests.clear();
}

void FakeClassic::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace orvik::test
