// The classic VNet utilities against the fake classic management server (HTTPS with a client
// certificate, XML bodies, asynchronous operations) and the Resource Manager helpers against
// the fake Azure. No test sleeps: the recording sleeper counts the pauses.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/azure/classic.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"
#include "tests/fakes/fake_azure.h"
#include "tests/fakes/fake_classic.h"
#include "tests/orvik/arm/lib/netbench_support.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"

namespace netbench_fake_test {

namespace {

using namespace netbench_test;
using orvik::test::FakeClassic;

// A network configuration in the form the writer produces, so that a read, an edit and its
// undo, and a write give these bytes back.
const std::string kGolden =
    "<NetworkConfiguration xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns=\"http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration\">\n"
    "\t<VirtualNetworkConfiguration>\n"
    "\t\t<Dns>\n"
    "\t\t\t<DnsServers>\n"
    "\t\t\t\t<DnsServer name=\"dns-1\" IPAddress=\"10.1.0.10\"></DnsServer>\n"
    "\t\t\t</DnsServers>\n"
    "\t\t</Dns>\n"
    "\t\t<LocalNetworkSites>\n"
    "\t\t\t<LocalNetworkSite name=\"onprem\">\n"
    "\t\t\t\t<AddressSpace>\n"
    "\t\t\t\t\t<AddressPrefix>192.168.0.0/16</AddressPrefix>\n"
    "\t\t\t\t</AddressSpace>\n"
    "\t\t\t\t<VPNGatewayAddress>203.0.113.7</VPNGatewayAddress>\n"
    "\t\t\t</LocalNetworkSite>\n"
    "\t\t</LocalNetworkSites>\n"
    "\t\t<VirtualNetworkSites>\n"
    "\t\t\t<VirtualNetworkSite name=\"prod\" Location=\"West US\">\n"
    "\t\t\t\t<AddressSpace>\n"
    "\t\t\t\t\t<AddressPrefix>10.1.0.0/16</AddressPrefix>\n"
    "\t\t\t\t\t<AddressPrefix>10.2.0.0/16</AddressPrefix>\n"
    "\t\t\t\t</AddressSpace>\n"
    "\t\t\t\t<Subnets>\n"
    "\t\t\t\t\t<Subnet name=\"front &amp; back\">\n"
    "\t\t\t\t\t\t<AddressPrefix>10.1.0.0/24</AddressPrefix>\n"
    "\t\t\t\t\t</Subnet>\n"
    "\t\t\t\t\t<Subnet name=\"GatewaySubnet\">\n"
    "\t\t\t\t\t\t<AddressPrefix>10.1.255.0/29</AddressPrefix>\n"
    "\t\t\t\t\t</Subnet>\n"
    "\t\t\t\t</Subnets>\n"
    "\t\t\t\t<DnsServersRef>\n"
    "\t\t\t\t\t<DnsServerRef name=\"dns-1\"></DnsServerRef>\n"
    "\t\t\t\t</DnsServersRef>\n"
    "\t\t\t\t<Gateway>\n"
    "\t\t\t\t\t<ConnectionsToLocalNetwork>\n"
    "\t\t\t\t\t\t<LocalNetworkSiteRef name=\"onprem\">\n"
    "\t\t\t\t\t\t\t<Connection type=\"IPsec\"></Connection>\n"
    "\t\t\t\t\t\t</LocalNetworkSiteRef>\n"
    "\t\t\t\t\t</ConnectionsToLocalNetwork>\n"
    "\t\t\t\t</Gateway>\n"
    "\t\t\t</VirtualNetworkSite>\n"
    "\t\t\t<VirtualNetworkSite name=\"dev\" Location=\"East US\">\n"
    "\t\t\t\t<AddressSpace>\n"
    "\t\t\t\t\t<AddressPrefix>10.3.0.0/16</AddressPrefix>\n"
    "\t\t\t\t</AddressSpace>\n"
    "\t\t\t\t<Subnets>\n"
    "\t\t\t\t\t<Subnet name=\"only\">\n"
    "\t\t\t\t\t\t<AddressPrefix>10.3.0.0/24</AddressPrefix>\n"
    "\t\t\t\t\t</Subnet>\n"
    "\t\t\t\t</Subnets>\n"
    "\t\t\t</VirtualNetworkSite>\n"
    "\t\t</VirtualNetworkSites>\n"
    "\t</VirtualNetworkConfiguration>\n"
    "</NetworkConfiguration>";

// Kept apart from kGolden because the reader accepts a document that starts with this declaration
// while the writer emits none. Tests therefore store kDeclaration + kGolden and expect plain
// kGolden back.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Builds one site without line breaks or indentation. Name, location and prefix go into the XML as
// they are, so a caller must pass text that needs no escaping; one test uses this to plant a byte
// that is not UTF-8.
std::string site(const std::string& name, const std::string& location,
                 const std::vector<std::pair<std::string, std::string>>& subnets,
                 const std::string& prefix = "10.1.0.0/16") {
  std::string out = "<VirtualNetworkSite name=\"" + name + "\" Location=\"" + location +
                    "\"><AddressSpace><AddressPrefix>" + prefix + "</AddressPrefix></AddressSpace>";
  // With no subnets the Subnets element is left out altogether, not written empty. The test of a
  // VNet without subnets relies on this to get its KeyError.
  if (!subnets.empty()) {
    out += "<Subnets>";
    for (const auto& [n, p] : subnets)
      out += "<Subnet name=\"" + n + "\"><AddressPrefix>" + p + "</AddressPrefix></Subnet>";
    out += "</Subnets>";
  }
  return out + "</VirtualNetworkSite>";
}

// Wraps the output of site(), or several of them joined together, in the smallest complete
// document. An empty string gives an empty VirtualNetworkSites element, which the reader turns
// into a null and not into an empty list.
std::string config(const std::string& sites) {
  return "<NetworkConfiguration "
         "xmlns=\"http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration\">"
         "<VirtualNetworkConfiguration><VirtualNetworkSites>" +
         sites + "</VirtualNetworkSites></VirtualNetworkConfiguration></NetworkConfiguration>";
}

// Every test gets its own fake server, environment, sleeper and log. Harness variables and the
// random source are set through functions of nb and are not members, so SetUp and TearDown have to
// install and remove them.
class NetbenchFakeTest : public ::testing::Test {
 protected:
  // Points the utilities at the fake's URL and CA file, so that their real HTTPS path runs. The
  // random source answers 7 to every draw, which makes drawn service names predictable: VSK-lab
  // becomes INST-lab-7 and lab becomes lab-7.
  void SetUp() override {
    env.set("AZURE_SERVICE_MANAGEMENT_URL", sm.url())
        .set("AZURE_CA_BUNDLE", sm.caFile())
        .set(nb::kProbePasswordVariable, "probe-pw");
    nb::setHarnessVariables(vars());
    nb::setRandint([](int, int) { return 7; });
  }
  // Undoes the two settings that would outlive the fixture object. Without this a later test would
  // still see these variables and the fixed draw.
  void TearDown() override {
    nb::setHarnessVariables(std::nullopt);
    nb::setRandint({});
  }

  Json vars() const {
    return Json{{"vosket_ip", "10.0.0.4"},
                {"azure_subscription_id", "sub-1"},
                {"azure_cert_path", sm.clientPem()},
                {"azure_account_name", "acct"}};
  }

  // A sandbox VNet with two subnets and the gateway image of its region.
  void probeWorld() {
    sm.setNetworkConfiguration(config(site(
        "web---10-0-0-4", "West US", {{"inner", "10.1.1.0/24"}, {"public-1", "10.1.2.0/24"}})));
    sm.addOsImage("vosket-gateway-West-US", "West US",
                  "https://gwstore.blob.core.windows.net/vhds/vosket-gateway.vhd");
  }

  // Compares the whole "METHOD path" string, so a longer path below the given one is not counted.
  // A count for the hosted services listing, for example, leaves out requests for a single
  // service.
  size_t countCalls(const std::string& call) const {
    size_t n = 0;
    for (const auto& c : sm.calls()) n += c == call;
    return n;
  }

  FakeClassic sm;
  testsupport::ScopedEnv env;
  testsupport::RecordingSleeper sleeper;
  CapturedLogger log;
};

// ---------------------------------------------------------------- reading

TEST_F(NetbenchFakeTest, ReadingSeveralOneOrNoVnets) {
  // Must be in place before the first read, because the name of a lone subnet is printed during
  // the call and is checked further down.
  testsupport::CaptureOut out;
  // No configuration at all.
  sm.setNetworkConfiguration(std::nullopt);
  // Looking up one VNet gives an empty object when there is no configuration, while reading all of
  // them gives the empty skeleton, a document to which a first site can be added.
  EXPECT_EQ(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "prod"),
            Json::object());
  log.clear();
  EXPECT_EQ(nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem()),
            nb::get_empty_vnet_json());
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0], "INFO original xml:");
  EXPECT_NE(log.lines()[1].find("ResourceNotFound"), std::string::npos);
  EXPECT_EQ(log.lines()[2], "INFO get_all_existing_vnets_json_from_azure has no existing VNet");
  // Both readers are covered here: each request since the start of the test must be the same GET
  // with the same two headers.
  for (const auto& r : sm.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /sub-1/services/networking/media");
    EXPECT_EQ(r.header("x-ms-version"), "2015-04-01");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }

  // Several VNets: the document as parsed; a lone subnet's name goes to standard output.
  sm.setNetworkConfiguration(kDeclaration + kGolden);
  log.clear();
  Json all = nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem());
  // The body is logged with its control characters escaped, so the many lines of the document stay
  // one log entry. Several VNets give exactly these four INFO entries; a single one gives more, as
  // checked below.
  EXPECT_EQ(log.at("INFO"), (std::vector<std::string>{
                                "original xml:", platform::escapeControls(kDeclaration + kGolden),
                                "original vnet json", platform::dumpsPy(all, 2)}));
  // Round trip: parsing and writing again must give the same bytes, including attribute order,
  // tabs and the &amp; in a subnet name. Only the declaration is lost.
  EXPECT_EQ(nb::get_xml_from_json(all), kGolden);
  Json dev = nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "dev");
  // Comparing the dumped text and not the parsed value also fixes the key order, @name before
  // @Location as in the document. The lone Subnet has become a list of one, while the lone
  // AddressPrefix stays a plain string.
  EXPECT_EQ(
      dev.dump(),
      R"({"@name":"dev","@Location":"East US","AddressSpace":{"AddressPrefix":"10.3.0.0/16"},)"
      R"("Subnets":{"Subnet":[{"@name":"only","AddressPrefix":"10.3.0.0/24"}]}})");
  EXPECT_EQ(out.str(), "only\n");
  // Two subnets are already a list. The stored name "front &amp; back" comes back unescaped, and
  // the lookup of PROD below shows that VNet names are matched with regard to case.
  Json prod = nb::get_vnet_subnets_in_azure(*log, "sub-1", sm.clientPem(), "prod");
  EXPECT_EQ(prod.size(), 2u);
  EXPECT_EQ(prod[0]["@name"], "front & back");
  EXPECT_EQ(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "PROD"),
            Json::object());
  // An unknown VNet is an empty object to the record lookup but an error here, since an empty
  // record has no subnets to hand out.
  EXPECT_THROW(nb::get_vnet_subnets_in_azure(*log, "sub-1", sm.clientPem(), "nope"),
               platform::KeyError);

  // One VNet: the reader turns its site into a list; its lone subnet is logged at ERROR.
  sm.setNetworkConfiguration(config(site("solo", "West US", {{"s1", "10.1.0.0/24"}})));
  log.clear();
  Json one = nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem());
  // Taken as a reference into the result, so `one` has to stay alive and unchanged while the
  // checks below read it.
  const Json& sites =
      one["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"];
  ASSERT_TRUE(sites["VirtualNetworkSite"].is_array());
  EXPECT_EQ(sites["VirtualNetworkSite"][0]["@name"], "solo");
  auto info = log.at("INFO");
  // Eight entries where several VNets gave four: the others trace the step that turns the single
  // site into a list. The last one prints only the VirtualNetworkSites part, not the whole
  // document.
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[4], "new node json");
  EXPECT_EQ(info[6], "final vnet json");
  EXPECT_EQ(info[7], platform::dumpsPy(sites, 2));
  log.clear();
  EXPECT_EQ(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(),
                                                  "solo")["Subnets"]["Subnet"]
                .size(),
            1u);
  EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{"s1"});

  // Two sites of one name: the first counts. No sites at all: nothing to find, nothing added.
  sm.setNetworkConfiguration(config(site("twin", "West US", {{"a", "10.1.0.0/24"}}) +
                                    site("twin", "East US", {{"b", "10.1.1.0/24"}})));
  EXPECT_EQ(
      nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "twin")["@Location"],
      "West US");
  sm.setNetworkConfiguration(config(""));
  EXPECT_EQ(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "twin"),
            Json::object());
  // The step that makes a list out of a single site must leave an empty element alone: the value
  // stays null and does not become a list holding a null.
  Json bare = nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem());
  EXPECT_TRUE(
      bare["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"].is_null());

  // A VNet without subnets is no record.
  sm.setNetworkConfiguration(config(site("bare", "West US", {})));
  EXPECT_THROW(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "bare"),
               platform::KeyError);
}

TEST_F(NetbenchFakeTest, OnlyANotFoundAnswerReadsAsNoConfiguration) {
  // A VNet may well be called ResourceNotFound: the words in a good answer decide nothing.
  sm.setNetworkConfiguration(config(site("ResourceNotFound", "West US", {{"a", "10.1.0.0/24"}})));
  EXPECT_EQ(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(),
                                                  "ResourceNotFound")["@name"],
            "ResourceNotFound");
  // Any other error answer is raised, never taken for an empty configuration that a later write
  // would put in place of the real one.
  sm.failNext("GET", "/services/networking/media", 403, "ForbiddenError", "no access", 2);
  // The failure was armed for two requests, one for each of the two readers checked here.
  EXPECT_THROW(nb::get_existing_vnet_json_from_azure(*log, "sub-1", sm.clientPem(), "x"),
               platform::azure::ServiceManagementError);
  EXPECT_THROW(nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem()),
               platform::azure::ServiceManagementError);
  // Hits the third request of create_vnet_sandbox: the API check and the name check use other
  // paths and succeed, then the read of the configuration fails. The error leaves the function as
  // an exception and is not turned into a false result.
  sm.failNext("GET", "/services/networking/media", 503, "ServerBusy", "busy");
  sm.clearRequests();
  EXPECT_THROW(nb::create_vnet_sandbox(*log, "web", "West US", "10.9.0.0/24"),
               platform::azure::ServiceManagementError);
  // The important half of the check: after a failed read nothing may be written, because a
  // document built on an empty start would drop every VNet that exists.
  EXPECT_EQ(countCalls("PUT /sub-1/services/networking/media"), 0u);
  // A body that is not UTF-8 is refused.
  sm.setNetworkConfiguration(config(site("caf\xe9", "West US", {{"a", "10.1.0.0/24"}})));
  // The byte 0xE9 announces a three-byte UTF-8 sequence, but the next byte is the closing quote of
  // the attribute, so decoding fails before any site can be returned.
  EXPECT_THROW(nb::get_all_existing_vnets_json_from_azure(*log, "sub-1", sm.clientPem()),
               platform::ValueError);
}

// ---------------------------------------------------------------- writing

class ReasonTransport : public platform::http::Transport {
 public:
  // The status is fixed at 202 and only the phrase varies, which shows that the phrase decides and
  // not the number.
  explicit ReasonTransport(std::string reason) : reason_(std::move(reason)) {}
  // Ignores the request and answers in process, so nothing reaches the fake while this transport
  // is installed.
  platform::http::Response send(const platform::http::Request&,
                                const platform::http::Options&) override {
    platform::http::Response r;
    r.status = 202;
    r.reason = reason_;
    return r;
  }

 private:
  std::string reason_;
};

// Answers the requests that a rule matches in process, so that loops of hundreds of polls cost
// no TLS handshakes; everything else goes to the fake over HTTPS.
class Shortcut : public platform::http::Transport {
 public:
  // One canned answer together with what was seen of the requests it answered. Tests read hits and
  // lastBody through the reference that on() returns.
  struct Rule {
    std::string method;
    std::string urlEnd;  // the URL (query included) ends with this
    int status;
    std::string body;
    platform::http::Headers headers;
    int hits = 0;
    // Overwritten by each matching request, so after a loop it holds the body of the last attempt.
    std::string lastBody;
  };
  // Adds a rule and returns a reference to it for later checks. The rules live in a deque because
  // push_back there leaves references to existing elements valid; a vector could move them when it
  // grows. The reference ends with the Shortcut, so counters have to be read before it is
  // destroyed.
  Rule& on(const std::string& method, const std::string& urlEnd, int status,
           const std::string& body, platform::http::Headers headers = {}) {
    rules_.push_back(Rule{method, urlEnd, status, body, std::move(headers), 0, ""});
    return rules_.back();
  }
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options& options) override {
    // The first matching rule wins, in the order of the on() calls. Since the end of the URL is
    // compared, a rule for /services/hostedservices answers the listing but not
    // /services/hostedservices/svc.
    for (Rule& rule : rules_) {
      if (rule.method != request.method || !request.url.ends_with(rule.urlEnd)) continue;
      ++rule.hits;
      rule.lastBody = request.body;
      platform::http::Response r;
      r.status = rule.status;
      // The phrase matters as much as the number, because writes are judged by it. Only 200 and
      // 202 have their own phrase here; any other status in a rule is sent as "Bad Request".
      r.reason = rule.status == 202 ? "Accepted" : rule.status == 200 ? "OK" : "Bad Request";
      r.headers = rule.headers;
      r.body = rule.body;
      return r;
    }
    return inner_->send(request, options);
  }

 private:
  // The real curl transport, so requests without a rule still go through TLS and the client
  // certificate to the fake.
  std::shared_ptr<platform::http::Transport> inner_ = platform::http::curlTransport();
  std::deque<Rule> rules_;
};

// The default transport for its lifetime.
class InstalledShortcut {
 public:
  // The members are initialised in the order of their declaration: shortcut_ has to exist before
  // the initialiser of previous_ installs it and keeps the transport that was the default until
  // then.
  InstalledShortcut()
      : shortcut_(std::make_shared<Shortcut>()),
        previous_(platform::http::setDefaultTransport(shortcut_)) {}
  // Puts the earlier default back, also when a test leaves the block through an exception or a
  // failed ASSERT.
  ~InstalledShortcut() { platform::http::setDefaultTransport(previous_); }
  // A copy would restore the earlier transport when it is destroyed, while the original still
  // expects its rules to be in force.
  InstalledShortcut(const InstalledShortcut&) = delete;
  InstalledShortcut& operator=(const InstalledShortcut&) = delete;
  Shortcut* operator->() { return shortcut_.get(); }

 private:
  std::shared_ptr<Shortcut> shortcut_;
  std::shared_ptr<platform::http::Transport> previous_;
};

// The namespace for hand-written service answers such as errors, operations and deployments. The
// network configuration document uses a different one.
const std::string kNs = "xmlns=\"http://schemas.microsoft.com/windowsazure\"";

// Builds an error answer for Shortcut rules. The cleanup logs its message text: with "listing
// broke" the log shows "ERROR listing broke".
std::string errorBody(const std::string& code, const std::string& message) {
  return "<Error " + kNs + "><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
}

TEST_F(NetbenchFakeTest, AWriteIsJudgedByItsReasonPhraseAndTraced) {
  testsupport::CaptureOut out;
  Json doc = nb::get_empty_vnet_json();
  EXPECT_TRUE(nb::set_vnets_in_azure(*log, "sub-1", sm.clientPem(), doc));
  // Exactly two entries: the escaped document before sending and the result after it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG " + platform::escapeControls(nb::get_xml_from_json(doc)),
                             "INFO set_vnets_in_azure passed"}));
  // The request is also traced to standard output, in the form "send:" for the request line and
  // headers and "reply:" for the status line. The headers are expected in this order directly
  // after the request line.
  EXPECT_NE(out.str().find("send: PUT " + sm.url() +
                           "/sub-1/services/networking/media HTTP/1.1\n"
                           "send: x-ms-version: 2015-04-01\nsend: Content-Type: text/plain\n"),
            std::string::npos);
  EXPECT_NE(out.str().find("reply: 'HTTP/1.1 202 Accepted'\n"), std::string::npos);
  EXPECT_EQ(sm.requests().back().body, nb::get_xml_from_json(doc));

  // An ordinary HTTP success, yet the write counts as failed, because only the phrase "Accepted"
  // means that the service took the change.
  sm.setNetworkConfigurationPutStatus(200);  // "OK"
  log.clear();
  EXPECT_FALSE(nb::set_vnets_in_azure(*log, "sub-1", sm.clientPem(), doc));
  EXPECT_EQ(log.lines().back(), "ERROR set_vnets_in_azure failed");
  sm.setNetworkConfigurationPutStatus(400);
  EXPECT_FALSE(nb::set_vnets_in_azure(*log, "sub-1", sm.clientPem(), doc));

  auto previous =
      platform::http::setDefaultTransport(std::make_shared<ReasonTransport>("accepted"));
  // The result is kept in a variable so that the earlier transport is back before anything is
  // checked. The phrase "accepted" with status 202 must fail, so the comparison respects case.
  bool caseDiffers = nb::set_vnets_in_azure(*log, "sub-1", sm.clientPem(), doc);
  platform::http::setDefaultTransport(previous);
  EXPECT_FALSE(caseDiffers);

  // Unreachable: raised, neither result line.
  env.set("AZURE_SERVICE_MANAGEMENT_URL", "https://127.0.0.1:1");
  // Nothing is expected to answer at this port. The log is cleared first so that the checks below
  // see only this call.
  log.clear();
  EXPECT_THROW(nb::set_vnets_in_azure(*log, "sub-1", sm.clientPem(), doc),
               platform::http::TransportError);
  EXPECT_TRUE(log.at("INFO").empty());
  EXPECT_TRUE(log.at("ERROR").empty());
}

// ---------------------------------------------------------------- sandbox VNets

TEST_F(NetbenchFakeTest, SandboxAddedAndRemovedGivesTheGoldenDocumentBack) {
  // The sandbox holds no VM: it needs no probe password.
  env.unset(nb::kProbePasswordVariable);
  sm.setNetworkConfiguration(kDeclaration + kGolden);
  ASSERT_TRUE(nb::create_vnet_sandbox(*log, "web", "West US", "10.9.0.0/24"));
  // The exact order of the steps: the API check, the sandbox's own name check, then in
  // add_new_vnet_in_azure the read of the configuration, a second name check and the write. All
  // checks come before the only request that changes something.
  EXPECT_EQ(sm.calls(), (std::vector<std::string>{"GET /sub-1/locations",
                                                  "GET /sub-1/services/networking/virtualnetwork",
                                                  "GET /sub-1/services/networking/media",
                                                  "GET /sub-1/services/networking/virtualnetwork",
                                                  "PUT /sub-1/services/networking/media"}));
  // The given range serves both as address space and as the one subnet, public-1, which covers it
  // completely. The site is stored under the suffixed name.
  const std::string added =
      "\t\t\t<VirtualNetworkSite name=\"web---10-0-0-4\" Location=\"West US\">\n"
      "\t\t\t\t<AddressSpace>\n"
      "\t\t\t\t\t<AddressPrefix>10.9.0.0/24</AddressPrefix>\n"
      "\t\t\t\t</AddressSpace>\n"
      "\t\t\t\t<Subnets>\n"
      "\t\t\t\t\t<Subnet name=\"public-1\">\n"
      "\t\t\t\t\t\t<AddressPrefix>10.9.0.0/24</AddressPrefix>\n"
      "\t\t\t\t\t</Subnet>\n"
      "\t\t\t\t</Subnets>\n"
      "\t\t\t</VirtualNetworkSite>\n";
  std::string withWeb = kGolden;
  // The new site goes directly before the closing tag, that is after prod and dev, and the text
  // around it must stay byte for byte the same.
  withWeb.insert(withWeb.find("\t\t</VirtualNetworkSites>"), added);
  EXPECT_EQ(sm.networkConfiguration(), withWeb);
  EXPECT_TRUE(log.has("INFO create subnet public-1 - 10.9.0.0/24"));
  // The log names the sandbox as the caller gave it, web, although the document now holds
  // web---10-0-0-4.
  EXPECT_TRUE(log.has("INFO calling add_new_vnet_in_azure web, West US, 10.9.0.0/24..."));
  EXPECT_TRUE(log.has("INFO add_new_vnet_in_azure passed."));
  EXPECT_TRUE(log.has("INFO Azure vnet creation succeeded ......"));
  EXPECT_TRUE(log.at("ERROR").empty());

  sm.clearRequests();
  // Removal takes the stored name with its suffix, while creation takes the short one.
  EXPECT_TRUE(nb::remove_vnet_in_azure(*log, "web---10-0-0-4"));
  EXPECT_EQ(sm.networkConfiguration(), kGolden);
  EXPECT_EQ(sm.requests().back().body, kGolden);
  // One read and one write; removal makes neither the API check nor the name check that creation
  // makes.
  EXPECT_EQ(sm.calls().size(), 2u);
  EXPECT_EQ(log.lines().back(), "INFO remove_vnet_in_azure web---10-0-0-4 passed.....");
}

TEST_F(NetbenchFakeTest, SandboxChecksStopBeforeAnyWrite) {
  sm.setNetworkConfiguration(kGolden);
  // The name check always adds the suffix.
  EXPECT_FALSE(nb::vnet_name_in_azure("sub-1", sm.clientPem(), "prod"));
  sm.setNetworkConfiguration(config(site("web---10-0-0-4", "West US", {{"a", "10.1.0.0/24"}}) +
                                    site("Web---10-0-0-4", "West US", {{"a", "10.1.0.0/24"}})));
  // The stored names differ only in the case of their first letter. web matches the first one; WEB
  // becomes WEB---10-0-0-4 and matches neither; a name that already carries the suffix gets it a
  // second time and is not found.
  EXPECT_TRUE(nb::vnet_name_in_azure("sub-1", sm.clientPem(), "web"));
  EXPECT_FALSE(nb::vnet_name_in_azure("sub-1", sm.clientPem(), "WEB"));
  EXPECT_FALSE(nb::vnet_name_in_azure("sub-1", sm.clientPem(), "web---10-0-0-4"));

  // A taken name: one ERROR, nothing written; add_new_vnet_in_azure reads once and says nothing.
  sm.clearRequests();
  EXPECT_FALSE(nb::create_vnet_sandbox(*log, "web", "West US", "10.9.0.0/24"));
  EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{
                                 "VNET web has already been taken, please use a different name."});
  log.clear();
  EXPECT_FALSE(nb::add_new_vnet_in_azure(*log, "sub-1", sm.clientPem(), "web", "West US",
                                         "10.9.0.0/24", Json::array()));
  EXPECT_TRUE(log.at("ERROR").empty());
  // Covers both calls since clearRequests: create_vnet_sandbox stopped at its name check before
  // reading the configuration, so the single read belongs to add_new_vnet_in_azure.
  EXPECT_EQ(countCalls("GET /sub-1/services/networking/media"), 1u);
  EXPECT_EQ(countCalls("PUT /sub-1/services/networking/media"), 0u);

  // Incomplete or missing settings; an API that does not answer.
  Json v = vars();
  // Empty and missing are different cases. A key with an empty value gives one ERROR, a false
  // result and no request at all; a key that is absent raises KeyError, tested after the erase
  // below.
  v["azure_cert_path"] = "";
  nb::setHarnessVariables(v);
  sm.clearRequests();
  log.clear();
  EXPECT_FALSE(nb::create_vnet_sandbox(*log, "new", "West US", "10.9.0.0/24"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR azure account information is incomplete. Abort ..."});
  EXPECT_TRUE(sm.calls().empty());
  v.erase("azure_cert_path");
  nb::setHarnessVariables(v);
  EXPECT_THROW(nb::create_vnet_sandbox(*log, "new", "West US", "10.9.0.0/24"), platform::KeyError);
  nb::setHarnessVariables(vars());
  sm.failNext("GET", "/locations", 403, "ForbiddenError", "no");
  log.clear();
  // The failed check is reported at two levels: azure_api_works notes it at DEBUG and returns
  // false, then create_vnet_sandbox adds the ERROR that ends the run.
  EXPECT_FALSE(nb::create_vnet_sandbox(*log, "new", "West US", "10.9.0.0/24"));
  EXPECT_EQ(log.lines().back(),
            "ERROR Azure API for acct doesn't work. Please check again. Abort.");
  EXPECT_TRUE(log.has("DEBUG Azure API for acct doesn't work"));
  // A certificate file that does not exist raises an error, whereas a certificate that the server
  // turns away is only a "no".
  EXPECT_THROW(nb::azure_api_works(*log, "acct", "sub-1", "/no/such.pem"),
               platform::azure::AzureError);
  // A certificate the server does not know: the check says no.
  EXPECT_FALSE(nb::azure_api_works(*log, "acct", "sub-1", sm.strangerPem()));

  // The write refused.
  sm.setNetworkConfigurationPutStatus(200);
  log.clear();
  EXPECT_FALSE(nb::create_vnet_sandbox(*log, "new", "West US", "10.9.0.0/24"));
  // Each level adds its own ERROR on the way out, innermost first, so the first entry is the one
  // closest to the cause.
  EXPECT_EQ(log.at("ERROR"), (std::vector<std::string>{"set_vnets_in_azure failed",
                                                       "add_new_vnet_in_azure failed. Abort.",
                                                       "vnet new creation failed...."}));
}

TEST_F(NetbenchFakeTest, RemovingWhatIsNotThereWritesNothing) {
  const std::string doc = config(site("web---10-0-0-4", "West US", {{"a", "10.1.0.0/24"}}));
  sm.setNetworkConfiguration(doc);
  // The given name of a sandbox is not the name it is stored under.
  EXPECT_FALSE(nb::remove_vnet_in_azure(*log, "web"));
  EXPECT_EQ(log.lines().back(), "ERROR remove_vnet_in_azure web failed.....");
  sm.setNetworkConfiguration(std::nullopt);
  // With no configuration stored, removal has to fail without putting the empty skeleton in its
  // place; the last check confirms that there is still none.
  EXPECT_FALSE(nb::remove_vnet_in_azure(*log, "web---10-0-0-4"));
  EXPECT_EQ(countCalls("PUT /sub-1/services/networking/media"), 0u);
  EXPECT_EQ(sm.networkConfiguration(), std::nullopt);
}

// ---------------------------------------------------------------- waits

TEST_F(NetbenchFakeTest, WaitsPollAtMostBoundPlusOneTimes) {
  platform::azure::ServiceManagement sms("sub-1", sm.clientPem());
  // Starts a fresh operation that reports itself as pending for the given number of polls. It adds
  // a reserved address only to delete it again, because the deletion is asynchronous and returns
  // the request id to wait for.
  auto start = [&](int polls) {
    sm.setOperationPolls(polls);
    sm.addReservedIp("x", "West US");
    return sms.deleteReservedIpAddress("x")["request_id"].get<std::string>();
  };
  struct Case {
    int pending, maxCount;
    std::string result;
    size_t polls;
  };
  // A bound of 3 allows 4 polls. With 3 pending answers the fourth poll sees the success; with 4
  // the fourth is still pending and the wait gives up. A bound of 0 still polls once, so one
  // pending answer is already a timeout.
  for (const Case& c : std::vector<Case>{{0, 3, "Succeeded", 1},
                                         {2, 3, "Succeeded", 3},
                                         {3, 3, "Succeeded", 4},
                                         {4, 3, "Failed", 4},
                                         {1, 0, "Failed", 1}}) {
    std::string id = start(c.pending);
    sm.clearRequests();
    sleeper.clear();
    log.clear();
    EXPECT_EQ(nb::wait_for_async(*log, sms, id, c.maxCount), c.result) << c.pending;
    EXPECT_EQ(sm.calls().size(), c.polls) << c.pending;
    // Pauses lie only between polls, 2 seconds each: 4 polls make 3 pauses, and a single poll
    // makes none, even when it ends in a timeout.
    EXPECT_EQ(sleeper.calls(), std::vector<double>(c.polls - 1, 2.0)) << c.pending;
    EXPECT_EQ(log.at("ERROR"), c.result == "Failed"
                                   ? std::vector<std::string>{"timeout for async wait......"}
                                   : std::vector<std::string>{});
  }

  // An operation that failed with a code answers that code.
  probeWorld();
  // The deployment needs a cloud service, a VNet and an image that exist, so that it is accepted
  // and fails only later, in the operation itself.
  sm.addHostedService("svc", "West US", nb::kProbeServiceDescription);
  sm.failDeployments({"Some.OtherFailure"});
  platform::azure::VirtualMachineDeployment d;
  d.serviceName = d.deploymentName = d.label = d.roleName = "svc";
  d.osVirtualHardDisk.sourceImageName = "vosket-gateway-West-US";
  d.virtualNetworkName = "web---10-0-0-4";
  std::string id = sms.createVirtualMachineDeployment(d)["request_id"];
  log.clear();
  // The result is the code itself and not the general "Failed", which lets a caller tell a taken
  // address from other failures.
  EXPECT_EQ(nb::wait_for_async(*log, sms, id, 5), "Some.OtherFailure");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR Asynchronous operation error code: Some.OtherFailure"});

  // Deployment and role waits.
  sm.setDeploymentPolls(2);
  ASSERT_FALSE(sms.createVirtualMachineDeployment(d)["request_id"].get<std::string>().empty());
  sm.clearRequests();
  sleeper.clear();
  EXPECT_TRUE(nb::wait_for_vm_to_be_ready(*log, sms, "svc", "Running"));
  EXPECT_EQ(sm.calls().size(), 4u);  // Deploying, Deploying, Running; the role is ready then
  // Two pauses of 5 seconds for the two Deploying answers. The role poll succeeds at once and adds
  // none.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{5, 5}));
  EXPECT_EQ(log.lines().back(), "INFO VM is ready: svc");
  // Labels the service keeps base64-encoded read back as sent; a deployment's goes out plain.
  EXPECT_EQ(sms.listHostedServices()[0]["hosted_service_properties"]["label"], "svc");
  EXPECT_EQ(sms.getDeploymentByName("svc", "svc")["label"], "svc");
  EXPECT_EQ(sm.deployment("svc")["label"], "svc");
  sm.clearRequests();
  sleeper.clear();
  log.clear();
  // The deployment runs, but no role is called ghost, so every poll comes back without a match: a
  // bound of 3 gives 4 polls with 3 pauses between them.
  EXPECT_FALSE(nb::wait_for_role(*log, sms, "svc", "svc", "ghost", 3));
  EXPECT_EQ(sm.calls().size(), 4u);
  EXPECT_EQ(sleeper.calls(), std::vector<double>(3, 5.0));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR Azure timeout waiting for role instance status."});

  // A deployment that never runs: 361 polls, 360 pauses, and no role wait after it.
  InstalledShortcut shortcut;
  // This answer never changes, so the wait can end only at its bound. The rule also spares the
  // fake a deployment that exists merely to stay unfinished.
  auto& deploying = shortcut->on(
      "GET", "/hostedservices/slow/deployments/slow", 200,
      "<Deployment " + kNs + "><Name>slow</Name><Status>Deploying</Status></Deployment>");
  sleeper.clear();
  log.clear();
  EXPECT_FALSE(nb::wait_for_vm_to_be_ready(*log, sms, "slow", "Running"));
  EXPECT_EQ(deploying.hits, 361);
  EXPECT_EQ(sleeper.calls(), std::vector<double>(360, 5.0));
  EXPECT_EQ(log.at("ERROR"),
            std::vector<std::string>{"Azure timeout waiting for deployment status."});
}

// ---------------------------------------------------------------- probe VM

TEST_F(NetbenchFakeTest, ProbeVmNeedsAPasswordSetting) {
  probeWorld();
  env.unset(nb::kProbePasswordVariable);
  // Taken before the call, so that the comparison at the end proves that the password is checked
  // before any request is sent.
  const size_t before = sm.requests().size();
  Json info = Json::array();
  EXPECT_FALSE(nb::create_user_instance(*log, "web", "VSK-lab", "West US", "Small", info));
  EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{
                                 "The probe VM's login password is not set: set "
                                 "ORVIK_PROBE_VM_PASSWORD. Abort."});
  EXPECT_EQ(sm.requests().size(), before);
}

TEST_F(NetbenchFakeTest, ProbeVmRetriesATakenAddressAndIsCleanedUpAgain) {
  probeWorld();
  env.set(nb::kProbePasswordVariable, "S3cret-probe!");
  sm.setOperationPolls(1);
  sm.setDeploymentPolls(1);
  // The first address tried is the subnet address plus 4, here 10.1.2.4. Marking it as taken makes
  // the first deployment fail and forces exactly one retry, with 10.1.2.5.
  sm.takeAddress("10.1.2.4");
  Json info = Json::array();
  ASSERT_TRUE(nb::create_user_instance(*log, "web", "VSK-lab", "West US", "Small", info));
  EXPECT_EQ(info,
            Json::array({Json{{"service_name", "INST-lab-7"}}, Json{{"rsv_ip_addr", "52.1.0.10"}},
                         Json{{"vnet_subnet_ip", "10.1.2.5"}},
                         Json{{"virtual_network_id", "web---10-0-0-4"}}}));
  // The disk's link keeps the storage account and container of the image's link and adds the
  // service name and the image name, so that each probe gets a path of its own.
  EXPECT_EQ(sm.deployment("INST-lab-7"),
            (Json{{"name", "INST-lab-7"},
                  {"label", "INST-lab-7"},
                  {"vnet", "web---10-0-0-4"},
                  {"ip", "10.1.2.5"},
                  {"size", "Small"},
                  {"media_link",
                   "https://gwstore.blob.core.windows.net/vhds/INST-lab-7/vosket-gateway-West-US"},
                  {"image", "vosket-gateway-West-US"},
                  {"reserved_ip", "ip-web---10-0-0-4"},
                  {"user", "ubuntu"},
                  {"subnet", "public-1"}}));
  EXPECT_TRUE(log.has("INFO Image name vosket-gateway-West-US"));
  EXPECT_TRUE(log.has("INFO new_subnet_cidr is 10.1.2.0/24"));
  EXPECT_TRUE(log.has("INFO rsv_ip_addr is ip-web---10-0-0-4 52.1.0.10"));
  EXPECT_TRUE(log.has("INFO try new vnet_subnet_ip: 10.1.2.5"));
  EXPECT_TRUE(log.has("INFO hosted service  INST-lab-7 has been created..."));
  EXPECT_TRUE(log.has("INFO create_virtual_machine_deployment succeeded."));
  // The taken address may be logged as an error or not be logged at all; any other ERROR entry
  // fails the test.
  EXPECT_TRUE(log.at("ERROR").empty() ||
              log.at("ERROR") ==
                  std::vector<std::string>{"Asynchronous operation error code: "
                                           "Networking.DeploymentVNetAddressAllocationFailure"});
  EXPECT_EQ(sleeper.calls().front(), 60);
  // The password travels in the deployment request only.
  size_t withPassword = 0;
  // Adds one for each request whose body holds the password element.
  for (const auto& r : sm.requests())
    withPassword += r.body.find("<UserPassword>S3cret-probe!</UserPassword>") != std::string::npos;
  EXPECT_EQ(withPassword, 2u);  // both attempts
  // Looks for the beginning of the password only, so a shortened form in the log would be noticed
  // as well.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;

  // The clean-up takes deployment, cloud service and reserved address down again.
  log.clear();
  Json padded = info;
  // The blanks around the name must not reach the requests. The log shows the raw value once, then
  // the trimmed name in each later entry.
  padded[0]["service_name"] = "  INST-lab-7 ";
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", padded));
  EXPECT_FALSE(sm.hasDeployment("INST-lab-7"));
  EXPECT_FALSE(sm.hasHostedService("INST-lab-7"));
  EXPECT_FALSE(sm.hasReservedIp("ip-web---10-0-0-4"));
  // The whole log is compared because it shows the order: deployment first, then its cloud
  // service, then the reserved address. The disk is only reported on the way.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO cleanup_vnet_resources web", "DEBUG cloud_service_name is   INST-lab-7 ",
                "INFO Connect to Azure West US", "DEBUG Azure API for acct works",
                "INFO Cloud Service INST-lab-7 is found... Proceed to deletion...",
                "INFO cleanup_vnet_resources get_hosted_service_properties done",
                "INFO found disk INST-lab-7-INST-lab-7-0-201612010000.  Need to delete it....",
                "INFO call sms.delete_deployment(INST-lab-7, INST-lab-7)...",
                "INFO call sms.delete_hosted_service(INST-lab-7)...",
                "INFO sms.delete_hosted_service(INST-lab-7) is DONE...",
                "INFO Delete reserved IP address ip-web---10-0-0-4....",
                "INFO Delete reserved IP address ip-web---10-0-0-4 DONE...."}));
  // Once the cloud service is gone, a further run passes over it and still frees the address;
  // with the address gone too, there is nothing left to do and nothing failed.
  sm.addReservedIp("ip-web---10-0-0-4", "West US");
  log.clear();
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_TRUE(log.at("ERROR").empty());
  EXPECT_TRUE(log.has("INFO the cloud service INST-lab-7 does not exist -- skipped"));
  EXPECT_FALSE(sm.hasReservedIp("ip-web---10-0-0-4"));
  log.clear();
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_TRUE(log.at("ERROR").empty());
  EXPECT_TRUE(log.has("INFO Reserved IP address ip-web---10-0-0-4 does not exist -- skipped"));
}

TEST_F(NetbenchFakeTest, CleanupRemovesWhatAProbeCreationStoppedBeforeItsDeploymentLeft) {
  probeWorld();
  sm.addHostedService("INST-lab-7", "West US", nb::kProbeServiceDescription);
  sm.addReservedIp("ip-web---10-0-0-4", "West US");
  // The record stops at its first entry, as after an early stop. The address is still found,
  // because its name follows from the VNet: ip- plus web---10-0-0-4.
  const Json info = Json::array({Json{{"service_name", "INST-lab-7"}}});
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_FALSE(sm.hasHostedService("INST-lab-7"));
  EXPECT_FALSE(sm.hasReservedIp("ip-web---10-0-0-4"));
  EXPECT_TRUE(log.at("ERROR").empty());
  EXPECT_TRUE(log.has("INFO the cloud service INST-lab-7 has no deployment -- skipped"));
  // Without a deployment there must be no request for one, neither to read nor to delete it.
  for (const auto& c : sm.calls()) EXPECT_EQ(c.find("/deployments/"), std::string::npos) << c;
}

TEST_F(NetbenchFakeTest, ProbeVmStopsAtEachCheck) {
  struct Case {
    std::string name;
    std::string region;
    std::function<void()> arrange;
    std::string error;
    // The count tells how far the run got: 1 is the service name alone, 2 adds the reserved
    // address, 3 adds the subnet address. Entry 2 stays in the list even when the address itself
    // was released again after a refused cloud service.
    size_t entries;  // in the probe record list afterwards
  };
  // Listed in the order in which the checks are reached. The lambdas capture by reference and run
  // only inside the loop, each on a freshly prepared world in which just one thing is wrong.
  const std::vector<Case> cases = {
      {"cert path empty", "West US",
       [&] {
         Json v = vars();
         v["azure_cert_path"] = "";
         nb::setHarnessVariables(v);
       },
       "azure account information is incomplete. Abort ...", 1},
      {"vnet missing", "West US", [&] { sm.setNetworkConfiguration(config("")); },
       "VNet web---10-0-0-4 does not exist. Please check again. Abort", 1},
      {"image missing", "East US", [] {},
       "Can not load the Azure cloud gateway image vosket-gateway-East-US", 1},
      {"image region differs in case", "West US",
       [&] { sm.addOsImage("vosket-gateway-West-US", "west us", "https://a.b/c.vhd"); },
       "Vnet Region West US is different from image location west us. Please download Vosket "
       "gateway image to the Vnet region storage through Vosket Onboarding. Abort. ",
       1},
      {"foreign cloud service of the same name", "West US",
       [&] { sm.addHostedService("INST-lab-7", "West US", "a web shop"); },
       "the cloud service name INST-lab-7 already exists. abort", 2},
      {"cloud service refused", "West US",
       [&] { sm.failNext("POST", "/services/hostedservices", 400, "BadRequest", "no"); },
       "the cloud service name INST-lab-7 already exists. abort", 2},
      {"deployment request refused", "West US",
       [&] { sm.failNext("POST", "/deployments", 400, "BadRequest", "bad role size"); },
       "create_virtual_machine_deployment exception. \nBadRequest: bad role size", 3},
      {"deployment ends with another error", "West US",
       [&] { sm.failDeployments({"Compute.QuotaExceeded"}); },
       "Asynchronous operation error code: Compute.QuotaExceeded", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset drops what the case before left behind, the variables come back
    // because the first case blanks one, and arrange runs last so that it can spoil the prepared
    // world.
    sm.reset();
    nb::setHarnessVariables(vars());
    probeWorld();
    c.arrange();
    log.clear();
    Json info = Json::array();
    EXPECT_FALSE(nb::create_user_instance(*log, "web", "VSK-lab", c.region, "Small", info));
    // An ASSERT and not an EXPECT, because front() on an empty list is undefined. Only the first
    // ERROR is compared, as outer steps may add entries of their own.
    ASSERT_FALSE(log.at("ERROR").empty());
    EXPECT_EQ(log.at("ERROR").front(), c.error);
    EXPECT_EQ(info.size(), c.entries);
    EXPECT_EQ(info[0], (Json{{"service_name", "INST-lab-7"}}));
    // What a refused cloud service leaves: nothing; later stops keep address and service.
    EXPECT_EQ(sm.hasReservedIp("ip-web---10-0-0-4"), c.entries == 3);
  }
}

TEST_F(NetbenchFakeTest, ProbeVmGivesUpAfter255AddressRetries) {
  probeWorld();
  Json info = Json::array();
  {
    InstalledShortcut shortcut;
    // Every attempt is accepted under the same request id, and the rule below answers that
    // operation with the taken-address code each time. The cloud service and the reserved address
    // still come from the fake.
    auto& post = shortcut->on("POST", "/hostedservices/lab-7/deployments", 202, "",
                              {{"x-ms-request-id", "alloc-1"}});
    auto& poll = shortcut->on("GET", "/operations/alloc-1", 200,
                              "<Operation " + kNs +
                                  "><Status>Failed</Status><Error><Code>"
                                  "Networking.DeploymentVNetAddressAllocationFailure</"
                                  "Code><Message>taken</Message></Error>"
                                  "</Operation>");
    EXPECT_FALSE(nb::create_user_instance(*log, "web", "lab", "West US", "Small", info));
    // Read inside the block, because the rules behind these references are gone once the shortcut
    // is destroyed.
    EXPECT_EQ(post.hits, 255);
    EXPECT_EQ(poll.hits, 2 * 255);  // the logged status and the wait
    // The 255th attempt asked for the subnet address plus 258; the record moved on once more.
    EXPECT_NE(post.lastBody.find(
                  "<StaticVirtualNetworkIPAddress>10.1.3.2</StaticVirtualNetworkIPAddress>"),
              std::string::npos);
  }
  EXPECT_EQ(log.at("ERROR").back(), "Azure timeout create_virtual_machine_deployment");
  // The first attempt used an offset of 4, so the 255th used 4 + 254 = 258, which is 256 + 2 and
  // carries into the third octet: 10.1.3.2. The record is one step further, at offset 259.
  EXPECT_EQ(info[2], (Json{{"vnet_subnet_ip", "10.1.3.3"}}));

  // A probe service of ours under the drawn name is reused as it is.
  sm.reset();
  probeWorld();
  sm.addHostedService("lab-8", "West US", nb::kProbeServiceDescription);
  // Answers 8 only for the range 0 to 1000 and -1 for any other, so finding lab-8 below also
  // proves the bounds of the draw.
  nb::setRandint([](int low, int high) { return low == 0 && high == 1000 ? 8 : -1; });
  Json again = Json::array();
  EXPECT_TRUE(nb::create_user_instance(*log, "web", "lab", "West US", "Small", again));
  // Counts only the creation of a cloud service; the deployment is posted to a longer path and
  // does not match.
  EXPECT_EQ(countCalls("POST /sub-1/services/hostedservices"), 0u);
  EXPECT_TRUE(sm.hasDeployment("lab-8"));
}

// ---------------------------------------------------------------- clean-up

TEST_F(NetbenchFakeTest, CleanupRetriesWithinItsBounds) {
  // A complete probe of two roles with its address, rebuilt before each part. Sleeper and log are
  // emptied as well, so that the counts below belong to one run.
  auto world = [&] {
    sm.reset();
    probeWorld();
    sm.addHostedService("svc", "West US", nb::kProbeServiceDescription);
    sm.addDeployment("svc", "web---10-0-0-4", "svc-svc-0-1", 2);
    sm.addReservedIp("ip-web---10-0-0-4", "West US");
    sleeper.clear();
    log.clear();
  };
  const Json info = Json::array({Json{{"service_name", "svc"}}});

  // The listing fails every time: 120 attempts, 120 pauses.
  world();
  {
    InstalledShortcut shortcut;
    // The rule matches the listing alone, as requests for a single service end differently. The
    // API check before it still reaches the fake and passes.
    auto& listing = shortcut->on("GET", "/sub-1/services/hostedservices", 400,
                                 errorBody("BadRequest", "listing broke"));
    EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
    EXPECT_EQ(listing.hits, 120);
  }
  // Here a pause follows each failed attempt, the last one included, so 120 attempts make 120
  // pauses. The waits above pause one time less than they poll.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(120, 5.0));
  EXPECT_EQ(log.count("ERROR listing broke"), 120u);
  EXPECT_EQ(log.lines().back(), "ERROR Timeout cleanup_vnet_resources list_hosted_services");
  // While the listing cannot be read, nothing may be deleted.
  EXPECT_TRUE(sm.hasDeployment("svc"));

  // Properties fail twice, the address deletion twice: the run still ends well. Two roles
  // fetch the role twice and report the disk twice.
  world();
  sm.failNext("GET", "/services/hostedservices/svc", 400, "BadRequest", "later", 2);
  sm.failNext("DELETE", "/reservedips/ip-web---10-0-0-4", 409, "ConflictError", "in use", 2);
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_EQ(log.count("ERROR the cloud service svc does not exist. abort"), 2u);
  EXPECT_EQ(log.count("ERROR in use"), 2u);
  EXPECT_EQ(log.count("INFO found disk svc-svc-0-1.  Need to delete it...."), 2u);
  EXPECT_EQ(countCalls("GET /sub-1/services/hostedservices/svc/deployments/svc/roles/svc"), 2u);
  // Two failed reads of the properties and two failed deletions of the address, each followed by 5
  // seconds. The steps that succeed add no pause.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(4, 5.0));
  EXPECT_FALSE(sm.hasReservedIp("ip-web---10-0-0-4"));

  // An address that does not exist is passed over: no error, no pause.
  world();
  // Answered with 404 although the fake still holds the address: the error answer alone decides
  // that the address is skipped and not tried again.
  sm.failNext("DELETE", "/reservedips/ip-web---10-0-0-4", 404, "ResourceNotFound",
              "The Reserved IP ip-web---10-0-0-4 does not exist.");
  EXPECT_TRUE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_EQ(log.lines().back(),
            "INFO Reserved IP address ip-web---10-0-0-4 does not exist -- skipped");
  EXPECT_TRUE(log.at("ERROR").empty());
  EXPECT_TRUE(sleeper.calls().empty());

  // The address deletion failing for good: 120 attempts.
  world();
  {
    InstalledShortcut shortcut;
    // Everything before this step succeeds in the fake, so the 120 attempts belong to the address
    // alone.
    auto& deletion = shortcut->on("DELETE", "/reservedips/ip-web---10-0-0-4", 400,
                                  errorBody("BadRequest", "in use"));
    EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
    EXPECT_EQ(deletion.hits, 120);
  }
  EXPECT_EQ(log.lines().back(), "ERROR Timeout delete_reserved_ip_address");
  EXPECT_EQ(sleeper.calls(), std::vector<double>(120, 5.0));

  // A failed deployment deletion or hosted-service deletion stops before the next step.
  world();
  // Unlike the listing, the properties and the address, this deletion gets a single attempt: one
  // refusal ends the run.
  sm.failNext("DELETE", "/deployments/svc", 400, "BadRequest", "locked");
  EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_EQ(log.lines().back(),
            "ERROR cloud_service_name svc not found with exception BadRequest: locked...");
  // The service has to stay while its deployment does. In the next part the deployment is gone but
  // the service is refused, and then the address has to stay.
  EXPECT_TRUE(sm.hasHostedService("svc"));
  world();
  sm.failNext("DELETE", "/hostedservices/svc", 400, "BadRequest", "locked");
  EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_EQ(log.lines().back(), "ERROR cloud_service_name svc not found");
  EXPECT_TRUE(sm.hasReservedIp("ip-web---10-0-0-4"));

  // The API check.
  world();
  sm.failNext("GET", "/locations", 403, "ForbiddenError", "no");
  EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
  EXPECT_EQ(log.lines().back(), "ERROR Azure API for acct doesn't work. Please check again. Abort");
  // The API check comes first, so a refusal there means that the services are not even listed.
  EXPECT_EQ(countCalls("GET /sub-1/services/hostedservices"), 0u);
}

TEST_F(NetbenchFakeTest, CleanupDeletesOnlyAProbeServiceOfItsVnet) {
  probeWorld();
  const Json info = Json::array({Json{{"service_name", "shop-7"}}});
  sm.addReservedIp("ip-web---10-0-0-4", "West US");
  // Each pair breaks one of two conditions: a foreign description in the right VNet, then the
  // probe description in another VNet. Both must hold before anything may be deleted, even though
  // the record names the service.
  for (const auto& [description, vnet] : std::vector<std::pair<std::string, std::string>>{
           {"a web shop", "web---10-0-0-4"}, {nb::kProbeServiceDescription, "other"}}) {
    sm.reset();
    probeWorld();
    sm.addReservedIp("ip-web---10-0-0-4", "West US");
    sm.addHostedService("shop-7", "West US", description);
    sm.addDeployment("shop-7", vnet, "shop-7-shop-7-0-1");
    log.clear();
    EXPECT_FALSE(nb::cleanup_vnet_resources(*log, "web", "West US", info));
    EXPECT_EQ(
        log.lines().back(),
        "ERROR the cloud service shop-7 is not a probe service of VNet web---10-0-0-4. abort");
    EXPECT_TRUE(sm.hasDeployment("shop-7"));
    EXPECT_TRUE(sm.hasHostedService("shop-7"));
    // rfind with position 0 matches only at the beginning of the string, so this says that no
    // request was a DELETE. The reserved address is therefore left alone too.
    for (const auto& c : sm.calls()) EXPECT_NE(c.rfind("DELETE", 0), 0u) << c;
  }
}

// ---------------------------------------------------------------- Resource Manager

TEST(NetbenchArmTest, VmPowerAndRouteDeletionStartOneOperationEach) {
  orvik::test::FakeAzure az;
  az.addPrincipal("tenant-1", "app-1", "very-secret-key");
  testsupport::ScopedEnv env;
  // Sign-in and management both go to the same fake, so its request list mixes token requests with
  // the calls under test.
  env.set("AZURE_AUTHORITY_HOST", az.url())
      .set("AZURE_RESOURCE_MANAGER_URL", az.url())
      .set("AZURE_CA_BUNDLE", az.caFile());
  const std::string rg = "/subscriptions/sub-1/resourceGroups/g1/providers/";
  az.putResource(rg + "Microsoft.Network/routeTables/rt/routes/r1", Json::object());
  CapturedLogger log;

  // The fake was given no VM vm1; only the request that is sent matters here.
  nb::stop_vm("sub-1", "g1", "vm1", "tenant-1", "app-1", "very-secret-key");
  nb::start_vm("sub-1", "g1", "vm1", "tenant-1", "app-1", "very-secret-key");
  nb::del_azure_route_table(*log, "sub-1", "g1", "rt", "r1", "tenant-1", "app-1",
                            "very-secret-key");
  std::vector<std::string> calls;
  // Leaves out the token requests, which do not start with /subscriptions/. The exact list then
  // shows one request for each call and no follow-up under that path.
  for (const auto& r : az.requests())
    if (r.path.find("/subscriptions/") == 0) calls.push_back(r.method + " " + r.path);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "POST " + rg + "Microsoft.Compute/virtualMachines/vm1/powerOff",
                       "POST " + rg + "Microsoft.Compute/virtualMachines/vm1/start",
                       "DELETE " + rg + "Microsoft.Network/routeTables/rt/routes/r1"}));
  EXPECT_EQ(az.tokensIssued(), 3);  // every call signs in anew
  // Only the route deletion takes a logger, so there is a single entry, and the secret must not
  // appear in it.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("INFO response", 0), 0u);
  EXPECT_EQ(log.lines()[0].find("very-secret-key"), std::string::npos);
  EXPECT_FALSE(az.resource(rg + "Microsoft.Network/routeTables/rt/routes/r1").has_value());

  // A principal that is known but used with the wrong secret: the failure comes from signing in
  // and is raised to the caller.
  az.addPrincipal("tenant-1", "app-2", "other");
  EXPECT_THROW(nb::stop_vm("sub-1", "g1", "vm1", "tenant-1", "app-2", "wrong"),
               platform::azure::AuthenticationError);
}

}  // namespace

}  // namespace netbench_fake_test
