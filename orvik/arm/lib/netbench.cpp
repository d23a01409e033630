/*
 * Manages classic Azure virtual networks for sandboxes, and the probe VM deployed into one and
 * pinged over SSH. A VNet change reads the subscription's whole network configuration as JSON,
 * edits its site list and writes the whole document back as XML. Settings, shell and random source
 * are shared under one mutex; settings and shell must be set before use. create_user_instance
 * fills a positional list (service name, reserved address, subnet address, network name) that the
 * ping check and the clean-up read by index. The last functions start Resource Manager operations
 * without waiting for their end.
 */
#include "orvik/arm/lib/netbench.h"

#include <cxxabi.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <typeinfo>
#include <vector>

#include "platform/azure/clients.h"
#include "platform/azure/credential.h"
#include "platform/azure/xml_dict.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::lib::netbench {

using platform::item;
using platform::azure::ServiceManagementError;
using platform::azure::ServiceManagementOptions;

const char* const MS_MANAGEMENT_HOST = platform::azure::kServiceManagementHost;

// The name's placeholder is also the beginning of the label's and the location's. Fill in the
// label and the location first: replacing the name first would hit all three and leave "lAbEl" and
// "l0CaTi0N" stuck to the end of the inserted name.
const std::string rtb_xml_template =
    "\n<RouteTable xmlns=\"http://schemas.microsoft.com/windowsazure\">\n"
    "        <Name>R0uTeTaBlEnAmE</Name>\n"
    "        <Label>R0uTeTaBlEnAmElAbEl</Label>\n"
    "        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"
    "</RouteTable>";

// get_empty_vnet_json puts this on the root element. A document read from Azure keeps whatever
// root keys it came with.
const char* const kNetworkConfigurationNamespace =
    "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration";

namespace {

// The gateway image's disk file; get_image_name cuts the image's base name out of it.
constexpr const char* kGatewayImageAddress =
    "https://vosketimages.blob.core.windows.net/vhds/vosket-gateway.vhd";
constexpr const char* kBlobDomain = "blob.core.windows.net";
// The one error code from wait_for_async that makes create_user_instance try the next address;
// every other failure ends the creation.
constexpr const char* kAddressAllocationFailure =
    "Networking.DeploymentVNetAddressAllocationFailure";
// Upper bound for the deployment loop in create_user_instance, which moves one address further on
// each retry and would otherwise have no end.
constexpr int kMaxDeploymentAttempts = 255;

// Guards harnessVariables, harnessShell and currentRandint. It is not recursive, so a function
// that holds it must not call variables() or remoteShell(), which lock it themselves.
std::mutex harnessMutex;
std::optional<Json> harnessVariables;
std::shared_ptr<RemoteShell> harnessShell;

// Both ends are included, so (0, 1000) can give 1001 different values. The engine is shared by all
// callers and is not thread-safe by itself, hence its own mutex, separate from harnessMutex.
int defaultRandint(int low, int high) {
  static std::mt19937 engine{std::random_device{}()};
  static std::mutex engineMutex;
  std::lock_guard<std::mutex> lock(engineMutex);
  return std::uniform_int_distribution<int>(low, high)(engine);
}
// Never empty: setRandint puts the default in place of an empty function, so create_user_instance
// can call its copy without a check.
RandInt currentRandint = defaultRandint;

// Returns a copy taken under the lock, so a caller works on one consistent set of settings even if
// setHarnessVariables replaces them meanwhile. Throws ImportError while none are set.
Json variables() {
  std::lock_guard<std::mutex> lock(harnessMutex);
  if (!harnessVariables) throw ImportError("No module named 'variables'");
  return *harnessVariables;
}

// The returned shared_ptr keeps the shell alive for the whole ping, even if setRemoteShell swaps
// it in between.
std::shared_ptr<RemoteShell> remoteShell() {
  std::lock_guard<std::mutex> lock(harnessMutex);
  if (!harnessShell) throw ImportError("No module named 'remote_shell'");
  return harnessShell;
}

std::string setting(const Json& vars, const std::string& key) {
  const Json& v = item(vars, key);
  if (!v.is_string()) throw platform::TypeError("setting '" + key + "' is not text");
  return v.get<std::string>();
}

std::string text(const Json& v, const std::string& what) {
  if (!v.is_string()) throw platform::TypeError(what + " is not text: " + platform::repr(v));
  return v.get<std::string>();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// Keeps empty pieces and returns at least one: "a..b" gives "a", "", "b", and an empty text gives
// one empty piece. Callers may therefore use the first or the last piece without a size check.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Makes a short address fail with an exception instead of reading past the end: "10.1.2" has no
// part 3 for ipstring_to_int.
const std::string& at(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) throw std::out_of_range("list index out of range");
  return parts[i];
}

// A negative index counts from the end: -1 in a list of 3 becomes 2. An empty list throws for
// every index, since no index passes the range check with n = 0. The result refers into `list`,
// which must outlive it.
const Json& element(const Json& list, long index) {
  if (!list.is_array())
    throw platform::TypeError("'" + platform::kindName(list) + "' object is not a list");
  long n = static_cast<long>(list.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw std::out_of_range("list index out of range");
  return list[static_cast<size_t>(index)];
}

// An integer as the platform reads decimal text: surrounding white space, a sign and single
// underscores between digits allowed.
int64_t readInt(const std::string& textIn) {
  auto fail = [&]() {
    return platform::ValueError("invalid literal for int() with base 10: " +
                                platform::repr(Json(textIn)));
  };
  size_t b = textIn.find_first_not_of(" \t\n\r\f\v");
  size_t e = textIn.find_last_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) throw fail();
  std::string t = textIn.substr(b, e - b + 1);
  size_t i = 0;
  bool negative = false;
  // The sign is consumed here, so a sign alone leaves nothing to read and fails on the next line.
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  if (i >= t.size()) throw fail();
  int64_t value = 0;
  bool lastDigit = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      // An underscore needs a digit right before it and something after it: "1_000" reads as 1000,
      // while "_1", "1__0" and "1_" are refused.
      if (!lastDigit || i + 1 >= t.size()) throw fail();
      lastDigit = false;
      continue;
    }
    if (c < '0' || c > '9') throw fail();
    // Tested before the multiplication, because signed overflow is undefined behaviour. For the
    // digit 7 the limit is 922337203685477580, which still admits INT64_MAX itself; for the digit
    // 8 it is one lower, so the next number up is refused.
    if (value > (INT64_MAX - (c - '0')) / 10)
      throw platform::ValueError("number out of range: " + t);
    value = value * 10 + (c - '0');
    lastDigit = true;
  }
  return negative ? -value : value;
}

// Accepts a JSON integer or decimal text. A boolean, a float such as 5.0 and null are refused
// rather than converted.
int64_t intOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return readInt(v.get<std::string>());
  throw platform::ValueError("not an integer: " + platform::repr(v));
}

std::string jsonText(const Json& v) { return platform::dumpsPy(v, 2); }

// The text of a failure the way a handler shows it: the service's message, and the full form.
std::string messageOf(const std::exception& e) {
  if (auto* sm = dynamic_cast<const ServiceManagementError*>(&e)) return sm->message();
  return e.what();
}

std::string typeName(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  // __cxa_demangle allocates the name with malloc, so it is released with free after the copy. On
  // failure the pointer is null, which free accepts.
  std::free(name);
  return out;
}

bool validUtf8(const std::string& s) {
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the character and sets c to a negative value for an ill-formed
    // sequence, so one bad byte is enough to refuse the whole text.
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

ServiceManagement client(const std::string& subscriptionId, const std::string& certPath,
                         bool trace = false) {
  ServiceManagementOptions options;
  options.trace = trace;
  return ServiceManagement(subscriptionId, certPath, options);
}

// The network configuration's answer; nullopt when the subscription has none. Another error
// answer is raised, so that an outage never reads as an empty configuration.
std::optional<std::string> fetchConfiguration(const std::string& subscriptionId,
                                              const std::string& certFile,
                                              platform::http::Response* raw = nullptr) {
  platform::http::Response resp = client(subscriptionId, certFile).getNetworkConfiguration();
  // Handed out before the status is examined, so the caller has the body to log even when this
  // function then throws.
  if (raw) *raw = resp;
  if (resp.status < 400) return resp.body;
  ServiceManagementError err = ServiceManagementError::fromResponse(resp);
  // Either sign is enough: the status 404, or the service's own code under another status.
  if (resp.status == 404 || err.code() == "ResourceNotFound") return std::nullopt;
  throw err;
}

// The site value of a document, or null when a key on the way is missing or empty.
const Json* siteValue(const Json& doc) {
  const Json* node = &doc;
  for (const char* key : {"NetworkConfiguration", "VirtualNetworkConfiguration",
                          "VirtualNetworkSites", "VirtualNetworkSite"}) {
    // A value that is not a map ends the walk as a missing key does. The pointer returned at the
    // end refers into `doc`, so it is valid only while `doc` lives and that part of it is not
    // replaced.
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end() || it->is_null()) return nullptr;
    node = &*it;
  }
  return node;
}

Json subnetDescription(const Json& subnet) {
  return Json{{"name", item(subnet, "@name")}, {"AddressPrefix", item(subnet, "AddressPrefix")}};
}

// The site entry of a site read from the document; `singleSite` tells where the name of a
// lone subnet goes.
Json siteEntry(Logger& logger, const Json& site, bool singleSite) {
  const Json& location = item(site, "@Location");
  const Json& prefix = item(item(site, "AddressSpace"), "AddressPrefix");
  const Json& subnets = item(item(site, "Subnets"), "Subnet");
  Json list = Json::array();
  // The XML conversion gives several subnets as a list but a single one as a map. Both become a
  // list here, so the code after this point knows one shape only.
  if (subnets.is_array()) {
    for (const Json& s : subnets) list.push_back(subnetDescription(s));
  } else {
    list.push_back(subnetDescription(subnets));
    const std::string name = platform::str(item(subnets, "@name"));
    // Only where the name is written differs, the log or standard output; the returned entry is
    // the same in both cases.
    if (singleSite) {
      logger.error(name);
    } else {
      platform::sys::out() << name << "\n";
    }
  }
  return form_new_vnet_json_with_vnet_name_with_local_ip(
      logger, text(item(site, "@name"), "site name"), text(location, "site location"), prefix,
      list);
}

// Turns the callers' subnet keys ("name") into those of the document ("@name", an XML attribute).
// "Subnet" is written as a list even for one subnet, and readers of the entry such as
// get_vnet_subnets_in_azure depend on that.
Json buildSite(const std::string& name, const std::string& location, const Json& cidr,
               const Json& subnet_arry) {
  Json entry = Json::object();
  entry["@name"] = name;
  entry["@Location"] = location;
  entry["AddressSpace"] = Json{{"AddressPrefix", cidr}};
  Json subnets = Json::array();
  for (const Json& d : subnet_arry)
    subnets.push_back(
        Json{{"@name", item(d, "name")}, {"AddressPrefix", item(d, "AddressPrefix")}});
  entry["Subnets"] = Json{{"Subnet", subnets}};
  return entry;
}

void checkList(const Json& v) {
  if (!v.is_array())
    throw platform::TypeError("object of type '" + platform::kindName(v) + "' has no len()");
}

// Stops at the first empty setting, so the message is logged once however many are empty. Callers
// run it before they make any request.
bool accountIncomplete(Logger& logger, const Json& vars) {
  for (const char* key : {"azure_subscription_id", "azure_cert_path", "azure_account_name"}) {
    if (setting(vars, key).empty()) {
      logger.error("azure account information is incomplete. Abort ...");
      return true;
    }
  }
  return false;
}

struct Account {
  std::string name, subscription, cert;
};

// Filled by position: name, subscription, certificate. All three are strings, so a changed order
// in Account would still compile and mix them up.
Account readAccount(const Json& vars) {
  return {setting(vars, "azure_account_name"), setting(vars, "azure_subscription_id"),
          setting(vars, "azure_cert_path")};
}

// The account's client, after the connection line and the API check; nullopt when the API does
// not answer (logged, the message ending in `abort`).
std::optional<ServiceManagement> connect(Logger& logger, const Account& account,
                                         const std::string& region, const std::string& abort) {
  ServiceManagement sms = client(account.subscription, account.cert);
  logger.info("Connect to Azure " + region);
  // The check makes its own client and one cheap request, so a bad certificate or subscription is
  // found before a caller changes anything.
  if (!azure_api_works(logger, account.name, account.subscription, account.cert)) {
    logger.error("Azure API for " + account.name + " doesn't work. Please check again. " + abort);
    return std::nullopt;
  }
  return sms;
}

// This listing names a site under "name", while the configuration document uses "@name". The two
// forms are not interchangeable in lookups.
std::vector<std::string> siteNames(const ServiceManagement& sms) {
  std::vector<std::string> names;
  for (const Json& site : sms.listVirtualNetworkSites())
    names.push_back(text(item(site, "name"), "site name"));
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The polling loop of the waits: poll at once, then up to `bound` sleeps of `interval` seconds
// while the last answer is not yet good. False on time-out.
template <typename Poll, typename Good>
bool pollUntil(int bound, double interval, Poll poll, Good good) {
  // With a bound of 3 there are at most four polls and three sleeps. Each sleep is followed by
  // another poll, so an answer that turns good during the last sleep still counts.
  int count = 0;
  Json last = poll();
  while (!good(last)) {
    ++count;
    if (count > bound) return false;
    platform::sys::sleepFor(interval);
    last = poll();
  }
  return true;
}

// A clean-up step tried up to SHORT_COUNTER times; `handle` deals with a failed attempt and
// answers false to stop at once. Nullopt after a stop or the time-out.
template <typename Attempt, typename Handle>
std::optional<Json> retryLoop(Logger& logger, const std::string& timeoutMessage, Attempt attempt,
                              Handle handle) {
  int counter = 0;
  while (true) {
    ++counter;
    // The counter is raised before the test, so exactly SHORT_COUNTER attempts are made, and the
    // time-out message appears only after the last of them has failed.
    if (counter > SHORT_COUNTER) {
      logger.error(timeoutMessage);
      return std::nullopt;
    }
    try {
      return attempt();
    } catch (const std::exception& e) {
      // The loop does not pause by itself; a handler that wants a delay between attempts sleeps
      // before it answers true.
      if (!handle(e)) return std::nullopt;
    }
  }
}

// Answers false when it cannot get as far as the ping: no instance address, no known-hosts file,
// no session. Otherwise the shell's own answer is returned as it is.
Json ping(Logger& logger, const std::string& vnet_name, const SshLogin& loginIn,
          const Json& instanceIp, std::optional<int> retry,
          const std::shared_ptr<RemoteShell>& shell) {
  if (!platform::truthy(instanceIp)) {
    logger.error("Can't find a user instance in VNet " + vnet_name);
    return false;
  }
  // Works on a copy, because the known-hosts file always comes from the shell and replaces
  // whatever the caller's login carries.
  SshLogin login = loginIn;
  login.knownHostsFile = shell->known_hosts_file();
  // Opening the file also finds a path that is set but does not exist or cannot be read.
  if (login.knownHostsFile.empty() || !std::ifstream(login.knownHostsFile)) {
    // Without known host keys the session could not tell the host from an impostor.
    logger.error("Failed to ssh into the instance: no known-hosts file to verify the host key");
    return false;
  }
  SshClient ssh = shell->launch_ssh_client(logger, login);
  if (!ssh) {
    logger.error("Failed to ssh into the instance");
    return false;
  }
  Json result;
  try {
    result =
        shell->ping_aws_user_instance(logger, ssh, platform::str(instanceIp), vnet_name, retry);
  } catch (...) {
    // The session is closed on the failing path too. An exception from closing is swallowed, so
    // that the rethrow below passes on the ping's own failure.
    try {
      shell->close_ssh_client(logger, ssh);
    } catch (...) {
    }
    throw;
  }
  shell->close_ssh_client(logger, ssh);
  return result;
}

// No built-in password: a probe VM reachable from the internet must not share a known login.
std::optional<std::string> probePassword() {
  const char* v = std::getenv(kProbePasswordVariable);
  // A variable set to an empty text counts as not set, so the VM cannot be given an empty
  // password.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Tenant, client and key are all strings; keep their order the same here and in the callers, since
// a swap would compile.
std::shared_ptr<platform::azure::TokenCredential> signIn(const std::string& tenant,
                                                         const std::string& client,
                                                         const std::string& key) {
  return std::make_shared<platform::azure::ClientSecretCredential>(tenant, client, key);
}

}  // namespace

// ---------------------------------------------------------------- harness

void setHarnessVariables(std::optional<Json> vars) {
  // Passing nullopt clears the settings, after which variables() throws again.
  std::lock_guard<std::mutex> lock(harnessMutex);
  harnessVariables = std::move(vars);
}

// A null pointer removes the shell, and the ping checks then throw ImportError.
void setRemoteShell(std::shared_ptr<RemoteShell> shell) {
  std::lock_guard<std::mutex> lock(harnessMutex);
  harnessShell = std::move(shell);
}

// Returns the function that was in place, so a caller can put it back later. An empty argument
// brings back the default generator.
RandInt setRandint(RandInt randint) {
  std::lock_guard<std::mutex> lock(harnessMutex);
  RandInt previous = currentRandint;
  currentRandint = randint ? std::move(randint) : RandInt(defaultRandint);
  return previous;
}

// ---------------------------------------------------------------- IPv4 helpers

namespace {

// A part of the sum below. The text comes from the network configuration an endpoint sends:
// parts carry into the next one as plain arithmetic does ("1.2.3.256" is "1.2.4.0"), but one
// beyond 32 bits would overflow the sum, so it is refused.
int64_t part(int64_t value, const std::string& text) {
  // A part of at most 0xFFFFFFFF, multiplied by 2^24, stays below 2^56, so the sum of four such
  // terms fits an int64_t with room to spare.
  if (value < -0xFFFFFFFFLL || value > 0xFFFFFFFFLL)
    throw platform::ValueError("number out of range in IPv4 address " +
                               platform::repr(Json(text)));
  return value;
}

}  // namespace

int64_t ipstring_to_int(const std::string& ip_addr) {
  auto parts = split(ip_addr, '.');
  auto p = [&](size_t i) { return part(readInt(at(parts, i)), ip_addr); };
  int64_t p1 = p(0), p2 = p(1), p3 = p(2), p4 = p(3);
  return p1 * (int64_t{1} << 24) + p2 * (int64_t{1} << 16) + p3 * (int64_t{1} << 8) + p4;
}

int64_t cidrstring_to_ipint(const std::string& cidr, const Json& ipaddr) {
  auto parts = split(cidr.substr(0, cidr.find('/')), '.');
  auto p = [&](size_t i) { return part(readInt(at(parts, i)), cidr); };
  int64_t p1 = p(0), p2 = p(1), p3 = p(2);
  return p1 * (int64_t{1} << 24) + p2 * (int64_t{1} << 16) + p3 * (int64_t{1} << 8) +
         part(intOf(ipaddr), cidr);
}

std::string int_to_ipstring(int64_t number) {
  int64_t first = number >> 24;
  int64_t second = (number - (number & 0xFF000000LL)) >> 16;
  int64_t third = (number - (number & 0xFFFF0000LL)) >> 8;
  int64_t fourth = number - (number & 0xFFFFFF00LL);
  return std::to_string(first) + "." + std::to_string(second) + "." + std::to_string(third) + "." +
         std::to_string(fourth);
}

// Only numbers are compared: 24 and 24.0 give 2, and 23 gives 3. Any other value, the text "24"
// and null included, gives 4.
int calculate_vpc_subnet_bitlen(const Json& local_subnet_size) {
  if (local_subnet_size.is_number() && !local_subnet_size.is_boolean()) {
    double v = local_subnet_size.get<double>();
    if (v == 24) return 2;
    if (v == 23) return 3;
  }
  return 4;
}

// ---------------------------------------------------------------- the document

int get_xml_header_length() {
  // Counts one character more than the declaration, so that the cut in get_xml_from_json also
  // takes the character that follows it.
  return static_cast<int>(platform::azure::xmlDeclaration().size()) + 1;
}

// Cuts the XML declaration off by length, not by searching for it. The length must therefore match
// what dictToXml puts in front, or the cut would land inside the root element.
std::string get_xml_from_json(const Json& json_input) {
  size_t header = static_cast<size_t>(get_xml_header_length());
  return platform::azure::dictToXml(json_input, true).substr(header);
}

// The site list starts as an empty array, not as null, so add_one_vnet_json can append to it and
// remove_one_vnet_from_json finds the list it insists on.
Json get_empty_vnet_json() {
  Json config = Json::object();
  config["@xmlns"] = kNetworkConfigurationNamespace;
  config["VirtualNetworkConfiguration"] =
      Json{{"VirtualNetworkSites", Json{{"VirtualNetworkSite", Json::array()}}}};
  return Json{{"NetworkConfiguration", config}};
}

Json form_new_vnet_json_with_vnet_name_with_local_ip(Logger& logger, const std::string& vnet_name,
                                                     const std::string& location, const Json& cidr,
                                                     const Json& subnet_arry) {
  // Refused before anything is logged or built. Unlike the variant below, this one uses the name
  // as given, because siteEntry passes a name that is already stored in Azure.
  checkList(subnet_arry);
  logger.info("Subnets are " + platform::str(subnet_arry));
  return buildSite(vnet_name, location, cidr, subnet_arry);
}

Json form_new_vnet_json_with_vnet_name(const std::string& vnet_name, const std::string& location,
                                       const Json& cidr, const Json& subnet_arry) {
  // The stored name with the local IP suffix goes into the document, so the site is later found
  // under that name and not under the plain one.
  std::string stored = get_vnet_name_with_local_ip(vnet_name);
  checkList(subnet_arry);
  return buildSite(stored, location, cidr, subnet_arry);
}

// Changes `vnet_json` in place and returns the same object. It does not look for a site of the
// same name; add_new_vnet_in_azure checks that beforehand.
Json& add_one_vnet_json(Json& vnet_json, const Json& new_node) {
  Json& configuration =
      item(item(vnet_json, "NetworkConfiguration"), "VirtualNetworkConfiguration");
  if (!configuration.is_object())
    throw platform::TypeError("'" + platform::kindName(configuration) +
                              "' object does not support item assignment");
  auto sites = configuration.find("VirtualNetworkSites");
  if (sites != configuration.end() && sites->is_object()) {
    auto list = sites->find("VirtualNetworkSite");
    if (list != sites->end() && list->is_array()) {
      list->push_back(new_node);
      return vnet_json;
    }
    if (list != sites->end() && list->is_object()) {
      // A lone site kept as a map stays, now first of a list.
      *list = Json::array({*list, new_node});
      return vnet_json;
    }
  }
  // Reached when the site container is missing, null or of another shape. It is replaced as a
  // whole by a list that holds only the new site.
  configuration["VirtualNetworkSites"] = Json{{"VirtualNetworkSite", Json::array({new_node})}};
  return vnet_json;
}

// Matches the full "@name", so the caller passes the stored name with its suffix. An unknown name
// leaves the document as it was without an error, which is why remove_vnet_in_azure compares the
// sizes.
Json& remove_one_vnet_from_json(Json& vnet_json, const std::string& vnet_name) {
  Json& list =
      item(item(item(item(vnet_json, "NetworkConfiguration"), "VirtualNetworkConfiguration"),
                "VirtualNetworkSites"),
           "VirtualNetworkSite");
  if (!list.is_array())
    throw platform::TypeError("the site container holds " + platform::kindName(list) +
                              ", not a list of sites");
  for (size_t i = 0; i < list.size(); ++i) {
    if (item(list[i], "@name") == vnet_name) {
      // Erasing shifts the later elements down, so the loop has to stop here. At most one site is
      // removed per call.
      list.erase(i);
      break;
    }
  }
  return vnet_json;
}

// ---------------------------------------------------------------- VNet names

bool validate_vnet_name(Logger& logger, const std::string& vnet_name) {
  logger.info("validate_vnet_name vnet_name=" + vnet_name);
  // Used as a set of characters: order and repeats mean nothing. The hyphen is not in it and is
  // therefore allowed in a name.
  static const std::string specials = "[~!@#$%^&*()_+{}\":;']+$|?<>";
  const std::string specialMessage = "VNet name should not contain special characters. Aborting...";
  if (vnet_name.find_first_of(specials) != std::string::npos ||
      vnet_name.find_first_of("=./") != std::string::npos) {
    logger.error(specialMessage);
    return false;
  }
  // A backslash, or a character of the categories the printed form escapes (controls, format
  // characters, surrogates, private use, unassigned, separators but the plain space).
  int32_t i = 0;
  int64_t length = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(vnet_name.data());
  const auto n = static_cast<int32_t>(vnet_name.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    ++length;
    // An ill-formed UTF-8 sequence gives a negative c and is refused like a control character.
    bool printable = c >= 0;
    // The plain space belongs to the separator category refused below. It is let through here so
    // that it gets its own message further down.
    if (printable && c != ' ') {
      switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
          printable = false;
          break;
        default:
          break;
      }
    }
    if (!printable || c == '\\') {
      logger.error(specialMessage);
      return false;
    }
  }
  if (vnet_name.find(' ') != std::string::npos) {
    logger.error("VNet name should not contain white space.  Aborting...");
    return false;
  }
  // Counts characters, not bytes: 15 accented letters pass although they take 30 bytes in UTF-8,
  // and a 16th character is refused.
  if (length > 15) {
    logger.error("VNet name cannot exceed 15 characters");
    return false;
  }
  return true;
}

std::string get_vnet_name_with_local_ip(const std::string& vnet_name) {
  std::string ip = setting(variables(), "vosket_ip");
  if (vnet_name.find("---") != std::string::npos) return vnet_name;
  return vnet_name + "---" + replaceAll(ip, ".", "-");
}

// ---------------------------------------------------------------- reading and writing

Json get_existing_vnet_json_from_azure(Logger& logger, const std::string& subscription_id,
                                       const std::string& cert_file, const std::string& vnet_name) {
  std::optional<std::string> body = fetchConfiguration(subscription_id, cert_file);
  // A subscription without configuration, a document without sites and an unknown name all give an
  // empty object; only a failed request or a malformed document throws.
  if (!body) return Json::object();
  Json doc = platform::azure::xmlToDict(*body);
  const Json* sites = siteValue(doc);
  if (!sites) return Json::object();
  if (sites->is_array()) {
    for (const Json& site : *sites)
      if (item(site, "@name") == vnet_name) return siteEntry(logger, site, false);
    return Json::object();
  }
  // A lone site arrives as a map instead of a list. Any other type here is no site at all and is
  // refused.
  if (!sites->is_object())
    throw platform::TypeError("the site container holds " + platform::kindName(*sites));
  if (item(*sites, "@name") != vnet_name) return Json::object();
  return siteEntry(logger, *sites, true);
}

// Returns the whole document, ready to be edited and written back. Sites that are present come out
// as a list, because a lone site is wrapped into one, and remove_one_vnet_from_json needs a list.
Json get_all_existing_vnets_json_from_azure(Logger& logger, const std::string& subscription_id,
                                            const std::string& cert_file) {
  platform::http::Response raw;
  std::optional<std::string> body;
  std::exception_ptr failure;
  try {
    body = fetchConfiguration(subscription_id, cert_file, &raw);
  } catch (const ServiceManagementError&) {
    // The failure is kept and rethrown only after the body has been logged, since an error
    // answer's body is what explains it.
    failure = std::current_exception();
  }
  logger.info("original xml:");
  logger.info(raw.body);
  // Comes before the kept failure is rethrown, so a body that is not UTF-8 is reported as such
  // even if the request failed as well.
  if (!validUtf8(raw.body))
    throw platform::ValueError("'utf-8' codec can't decode the network configuration");
  if (failure) std::rethrow_exception(failure);
  if (!body) {
    logger.info("get_all_existing_vnets_json_from_azure has no existing VNet");
    return get_empty_vnet_json();
  }
  Json doc = platform::azure::xmlToDict(*body);
  logger.info("original vnet json");
  logger.logLines(platform::log::INFO, platform::log::linesOf(jsonText(doc)));
  const Json* sites = siteValue(doc);
  // A list of sites, or no site at all, needs no change. Only a single site, which arrives as a
  // map, goes through the wrapping below.
  if (!sites || !sites->is_object()) return doc;
  // `sites` points at the node that the assignment below replaces, so the work goes on with a copy
  // and the pointer is not used again.
  Json copy = *sites;
  logger.info("new node json");
  logger.logLines(platform::log::INFO, platform::log::linesOf(jsonText(copy)));
  // siteValue has already walked this path and found each key, so these accesses do not create new
  // empty nodes.
  Json& container =
      doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"];
  container["VirtualNetworkSite"] = Json::array({copy});
  logger.info("final vnet json");
  logger.logLines(platform::log::INFO, platform::log::linesOf(jsonText(container)));
  return doc;
}

Json get_vnet_subnets_in_azure(Logger& logger, const std::string& subscription_id,
                               const std::string& cert_path, const std::string& vnet_name) {
  Json site = get_existing_vnet_json_from_azure(logger, subscription_id, cert_path, vnet_name);
  // Also a list for a single subnet, because the site was rebuilt by buildSite.
  // create_user_instance relies on this when it takes the last element.
  return item(item(site, "Subnets"), "Subnet");
}

// What is sent takes the place of the subscription's whole network configuration. `vnet_json` must
// therefore hold every site that is to stay, not just the changed one.
bool set_vnets_in_azure(Logger& logger, const std::string& subscription_id,
                        const std::string& cert_path, const Json& vnet_json) {
  ServiceManagement sms = client(subscription_id, cert_path, true);
  std::string xml = get_xml_from_json(vnet_json);
  logger.debug(xml);
  platform::http::Response resp = sms.setNetworkConfiguration(xml);
  // "Accepted" is the reason phrase of HTTP 202: the service has taken the request and carries on
  // with it. The end of that work is not waited for here, and any other reason counts as failure.
  if (resp.reason == "Accepted") {
    logger.info("set_vnets_in_azure passed");
    return true;
  }
  logger.error("set_vnets_in_azure failed");
  return false;
}

// ---------------------------------------------------------------- sandbox VNets

bool vnet_name_in_azure(const std::string& subscription_id, const std::string& cert_path,
                        const std::string& vnet_name) {
  std::string ip = setting(variables(), "vosket_ip");
  ServiceManagement sms = client(subscription_id, cert_path);
  std::vector<std::string> names = siteNames(sms);
  // The suffix is added without a look at the name, so pass the plain name: "lab" is looked up as
  // "lab---10-1-2-3", while a stored name would get a second suffix and not be found.
  return contains(names, vnet_name + "---" + replaceAll(ip, ".", "-"));
}

bool azure_api_works(Logger& logger, const std::string& account_name,
                     const std::string& subscription_id, const std::string& certificate_path) {
  ServiceManagement sms = client(subscription_id, certificate_path);
  // Only the request itself is covered. An exception from building the client above goes to the
  // caller instead of reading as "doesn't work".
  try {
    sms.listLocations();
    logger.debug("Azure API for " + account_name + " works");
    return true;
  } catch (const std::exception&) {
    logger.debug("Azure API for " + account_name + " doesn't work");
    return false;
  }
}

// Reads, adds and writes the whole document. False can mean that the name is taken, in which case
// nothing was written, or that the service did not accept the write.
bool add_new_vnet_in_azure(Logger& logger, const std::string& subscription_id,
                           const std::string& cert_path, const std::string& vnet_name,
                           const std::string& location, const std::string& cidr,
                           const Json& subnet_arry) {
  Json vnets = get_all_existing_vnets_json_from_azure(logger, subscription_id, cert_path);
  logger.info("add_new_vnet_in_azure get_all_existing_vnets_json_from_azure");
  logger.logLines(platform::log::INFO, platform::log::linesOf(jsonText(vnets)));
  if (vnet_name_in_azure(subscription_id, cert_path, vnet_name)) return false;
  Json node = form_new_vnet_json_with_vnet_name(vnet_name, location, cidr, subnet_arry);
  add_one_vnet_json(vnets, node);
  logger.info("add_new_vnet_in_azure add_one_vnet_json");
  logger.logLines(platform::log::INFO, platform::log::linesOf(jsonText(vnets)));
  if (set_vnets_in_azure(logger, subscription_id, cert_path, vnets)) {
    logger.info("add_new_vnet_in_azure passed.");
    return true;
  }
  logger.error("add_new_vnet_in_azure failed. Abort.");
  return false;
}

// Checks the settings, the API and the name in that order before anything is written, so each of
// these refusals leaves Azure unchanged.
bool create_vnet_sandbox(Logger& logger, const std::string& vnet_name,
                         const std::string& vnet_region, const std::string& vnet_cidr) {
  Json vars = variables();
  if (accountIncomplete(logger, vars)) return false;
  const Account account = readAccount(vars);
  const std::string& subscription = account.subscription;
  const std::string& cert = account.cert;
  if (!connect(logger, account, vnet_region, "Abort.")) return false;
  if (vnet_name_in_azure(subscription, cert, vnet_name)) {
    logger.error("VNET " + vnet_name + " has already been taken," +
                 " please use a different name.");
    return false;
  }
  // The single subnet gets the VNet's whole address range, so the two prefixes are equal.
  Json subnets = Json::array({Json{{"name", "public-1"}, {"AddressPrefix", vnet_cidr}}});
  logger.info("create subnet public-1 - " + vnet_cidr);
  logger.info("calling add_new_vnet_in_azure " + vnet_name + ", " + vnet_region + ", " + vnet_cidr +
              "...");
  if (!add_new_vnet_in_azure(logger, subscription, cert, vnet_name, vnet_region, vnet_cidr,
                             subnets)) {
    logger.error("vnet " + vnet_name + " creation failed....");
    return false;
  }
  logger.info("Azure vnet creation succeeded ......");
  logger.info("about to return from create_vnet_sandbox ...");
  return true;
}

// `vnet_name` has to be the stored name with its suffix, because it is compared with "@name" in
// the document as it is.
bool remove_vnet_in_azure(Logger& logger, const std::string& vnet_name) {
  Json vars = variables();
  std::string subscription = setting(vars, "azure_subscription_id");
  std::string cert = setting(vars, "azure_cert_path");
  Json vnets = get_all_existing_vnets_json_from_azure(logger, subscription, cert);
  const Json* before = siteValue(vnets);
  // The count has to be taken now: `before` points into `vnets`, and the removal below changes the
  // very list it refers to. A value that is no list counts as 0, so nothing can be seen as
  // removed.
  size_t count = before && before->is_array() ? before->size() : 0;
  remove_one_vnet_from_json(vnets, vnet_name);
  // Writing back a document that lost nothing would at best change nothing and, read from a
  // subscription without configuration, put an empty one in place.
  bool removed = siteValue(vnets) && siteValue(vnets)->size() < count;
  if (removed && set_vnets_in_azure(logger, subscription, cert, vnets)) {
    logger.info("remove_vnet_in_azure " + vnet_name + " passed.....");
    return true;
  }
  logger.error("remove_vnet_in_azure " + vnet_name + " failed.....");
  return false;
}

// ---------------------------------------------------------------- waits

Json get_role_instance_status(const Json& deployment, const std::string& role_instance_name) {
  for (const Json& instance : item(deployment, "role_instance_list"))
    if (item(instance, "instance_name") == role_instance_name)
      return item(instance, "instance_status");
  // Null for an instance that is not listed yet. It equals no status text, so wait_for_role simply
  // keeps polling.
  return nullptr;
}

// Answers "Succeeded", "Failed", or the service's own error code. A time-out also reads as
// "Failed". Sleeps add up to at most max_count * 2 seconds.
std::string wait_for_async(Logger& logger, const ServiceManagement& sms,
                           const std::string& request_id, int max_count) {
  Json status;
  bool ended = pollUntil(
      max_count, 2, [&] { return status = sms.getOperationStatus(request_id); },
      [](const Json& s) { return item(s, "status") != "InProgress"; });
  if (!ended) {
    logger.error("timeout for async wait......");
    return "Failed";
  }
  if (status["status"] == "Succeeded") return "Succeeded";
  if (status.contains("error") && !status["error"].is_null()) {
    std::string code = text(item(status["error"], "code"), "error code");
    logger.error("Asynchronous operation error code: " + code);
    // The code goes back as it is, so that create_user_instance can tell a taken address from
    // other failures.
    return code;
  }
  logger.error("Asynchronous operation did not succeed....." + platform::str(status["status"]));
  return "Failed";
}

// With max_count 720, as wait_for_vm_to_be_ready passes it, the sleeps add up to 3600 seconds, one
// hour.
bool wait_for_role(Logger& logger, const ServiceManagement& sms, const std::string& service_name,
                   const std::string& deployment_name, const std::string& role_instance_name,
                   int max_count, const std::string& status) {
  bool ready = pollUntil(
      max_count, 5, [&] { return sms.getDeploymentByName(service_name, deployment_name); },
      [&](const Json& d) { return get_role_instance_status(d, role_instance_name) == status; });
  if (!ready) logger.error("Azure timeout waiting for role instance status.");
  return ready;
}

// The bound is fixed: 360 sleeps of 5 seconds are 1800 seconds, half an hour. An exception from
// the service ends the wait at once, as in the other waits.
bool wait_for_deployment(Logger& logger, const ServiceManagement& sms,
                         const std::string& service_name, const std::string& deployment_name,
                         const std::string& state) {
  logger.info("vm and cs are " + service_name + " " + deployment_name + " and state is " + state);
  bool reached = pollUntil(
      360, 5, [&] { return sms.getDeploymentByName(service_name, deployment_name); },
      [&](const Json& d) { return item(d, "status") == state; });
  if (!reached) logger.error("Azure timeout waiting for deployment status.");
  return reached;
}

// One name serves as cloud service, deployment and role instance, because create_user_instance
// gives all three the same. The deployment is waited for first, then the role instance inside it.
bool wait_for_vm_to_be_ready(Logger& logger, const ServiceManagement& sms,
                             const std::string& vm_name, const std::string& state) {
  logger.info("vm_name is " + vm_name + " and state is " + state);
  if (!wait_for_deployment(logger, sms, vm_name, vm_name, state)) return false;
  if (!wait_for_role(logger, sms, vm_name, vm_name, vm_name, 720)) return false;
  logger.info("VM is ready: " + vm_name);
  return true;
}

// ---------------------------------------------------------------- probe VM

std::string image_name_from_address(Logger& logger, const std::string& address) {
  std::string name;
  try {
    std::string firstLine = address.substr(0, address.find('\n'));
    auto pieces = split(firstLine, '.');
    if (pieces.size() < 2) throw std::out_of_range("list index out of range");
    // Takes the piece before the last dot and of it the text after the last slash:
    // "x.net/vhds/gw.vhd" splits into "x", "net/vhds/gw" and "vhd", which gives "gw". The base
    // name must not have a dot itself, since only its last piece would be left.
    name = split(pieces[pieces.size() - 2], '/').back();
  } catch (const std::exception&) {
    logger.error("vosket azure image file parsing error, exiting...");
    return "";
  }
  logger.info("image name " + name);
  return name;
}

std::string get_image_name(Logger& logger) {
  return image_name_from_address(logger, kGatewayImageAddress);
}

// The order of the entries in `instance_info` is fixed: 0 service name, 1 reserved address, 2
// address in the subnet, 3 stored VNet name. Start with an empty list, because a retry writes to
// index 2 and the readers use the same positions. After a failure the entries made so far remain.
bool create_user_instance(Logger& logger, const std::string& vnet_name, const std::string& vnet_id,
                          const std::string& vnet_region, const std::string& vnet_size,
                          Json& instance_info) {
  checkList(instance_info);
  RandInt randint;
  {
    // The function is copied under the lock and called after it. The block has to close before
    // variables(), which locks the same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(harnessMutex);
    randint = currentRandint;
  }
  Json vars = variables();
  // Example: the id "VSK-12" and the draw 37 give "INST-12-37".
  const std::string service =
      replaceAll(vnet_id, "VSK", "INST") + "-" + std::to_string(randint(0, 1000));
  // Recorded before the first check, so cleanup_vnet_resources has its entry 0 after a refusal at
  // any of the steps below.
  instance_info.push_back(Json{{"service_name", service}});
  const std::string stored = get_vnet_name_with_local_ip(vnet_name);

  if (accountIncomplete(logger, vars)) return false;
  // Looked up before the first request, so a missing password costs nothing in Azure.
  const std::optional<std::string> password = probePassword();
  if (!password) {
    logger.error(std::string("The probe VM's login password is not set: set ") +
                 kProbePasswordVariable + ". Abort.");
    return false;
  }
  const Account account = readAccount(vars);
  const std::string& subscription = account.subscription;
  const std::string& cert = account.cert;
  std::optional<ServiceManagement> connected = connect(logger, account, vnet_region, "Abort.");
  if (!connected) return false;
  const ServiceManagement& sms = *connected;
  if (contains(siteNames(sms), stored)) {
    logger.debug("VNet " + stored + " does exist");
  } else {
    logger.error("VNet " + stored + " does not exist. Please check again. Abort");
    return false;
  }

  platform::azure::LinuxConfigurationSet linux{"ubuntu", "ubuntu", *password, false};
  const std::string base = get_image_name(logger);
  // Each region has its own copy of the image, told apart by the suffix: "West US" adds
  // "-West-US".
  const std::string imageName = base + "-" + replaceAll(vnet_region, " ", "-");
  logger.info("Image name " + imageName);
  // The base is tested, not the full name, which is never empty because of the hyphen and the
  // region.
  if (base.empty()) {
    logger.error("Can not find the cloud gateway image name, exiting...");
    return false;
  }
  Json image;
  try {
    image = sms.getOsImage(imageName);
  } catch (const std::exception&) {
    logger.error("Can not load the Azure cloud gateway image " + imageName);
    return false;
  }
  const std::string imageLocation = text(item(image, "location"), "image location");
  if (imageLocation != vnet_region) {
    logger.error("Vnet Region " + vnet_region + " is different from image location " +
                 imageLocation +
                 ". Please download Vosket gateway image to the Vnet region storage through "
                 "Vosket Onboarding. Abort. ");
    return false;
  }
  const std::string mediaSource = text(item(image, "media_link"), "image media link");
  // Finds the storage account in the image's link: the part before the first dot, after the double
  // slash, so a host of "acct.blob" and so on gives "acct". The VM's disk is placed in the same
  // account.
  const std::string head = split(mediaSource, '.')[0];
  const size_t slashes = head.find("//");
  if (slashes == std::string::npos) throw std::out_of_range("list index out of range");
  const std::string afterSlashes = head.substr(slashes + 2);
  const std::string storageAccount = afterSlashes.substr(0, afterSlashes.find("//"));

  Json subnets = get_vnet_subnets_in_azure(logger, subscription, cert, stored);
  // The probe VM goes into the last subnet listed. An empty list throws here, before an address
  // has been reserved.
  const Json& last = element(subnets, -1);
  const std::string subnetCidr = text(item(last, "AddressPrefix"), "subnet prefix");
  const std::string subnetName = text(item(last, "@name"), "subnet name");
  logger.info("new_subnet_cidr is " + subnetCidr);

  const std::string reservedName = "ip-" + stored;
  logger.info("before create_reserved_ip_address");
  // From here on something exists in Azure. Later failures, apart from those that go through
  // `refuse`, leave the address reserved, and cleanup_vnet_resources frees it by the same name
  // built from the VNet.
  sms.createReservedIpAddress(reservedName, reservedName, vnet_region);
  platform::sys::sleepFor(60);
  logger.info("after create_reserved_ip_address");
  Json reserved = sms.getReservedIpAddress(reservedName);
  const std::string address = text(item(reserved, "address"), "reserved address");
  logger.info("rsv_ip_addr is " + reservedName + " " + address);
  instance_info.push_back(Json{{"rsv_ip_addr", address}});

  logger.debug(stored + " " + service + " " + service + " ");
  logger.info("before create_hosted_service");
  bool listed = false;
  for (const Json& hs : sms.listHostedServices())
    if (item(hs, "service_name") == service) listed = true;
  // Gives back the address reserved above, so a refused service name leaves nothing of this run
  // behind in Azure.
  auto refuse = [&]() {
    sms.deleteReservedIpAddress(reservedName);
    logger.error("the cloud service name " + service + " already exists. abort");
    return false;
  };
  if (!listed) {
    try {
      logger.info(service + " does not exist. Create a new one ...");
      sms.createHostedService(service, service, kProbeServiceDescription, vnet_region);
    } catch (const std::exception&) {
      return refuse();
    }
  } else {
    // The random suffix can meet somebody else's cloud service: only a probe service of ours
    // may receive the deployment (and be deleted by the clean-up later).
    Json props = sms.getHostedServiceProperties(service);
    const Json& p = item(props, "hosted_service_properties");
    // A service without a description counts as not ours.
    if (p.value("description", "") != kProbeServiceDescription) return refuse();
  }
  logger.info("after create_hosted_service");
  logger.info("hosted service  " + service + " has been created...");

  // The service name in the path keeps the disks of different probe VMs apart, although they come
  // from one image.
  const std::string mediaLink =
      "https://" + storageAccount + "." + kBlobDomain + "/vhds/" + service + "/" + imageName;
  platform::azure::OSVirtualHardDisk disk{imageName, mediaLink, "", ""};
  const std::string subnetAddress = subnetCidr.substr(0, subnetCidr.find('/'));
  int64_t hostNumber = 4;
  std::string vmAddress = int_to_ipstring(ipstring_to_int(subnetAddress) + hostNumber);
  logger.info("vnet_subnet_ip: " + vmAddress);
  platform::azure::ConfigurationSet network;
  network.configurationSetType = "NetworkConfiguration";
  network.staticPrivateIp = vmAddress;
  network.inputEndpoints.push_back({"SSH", "tcp", "22", "22", "", false});
  network.subnetNames.push_back(subnetName);
  logger.info("before create_virtual_machine_deployment");
  // Has to become entry 2: vpn_ping_user_instance reads it there, and a retry overwrites it there.
  instance_info.push_back(Json{{"vnet_subnet_ip", vmAddress}});

  platform::azure::VirtualMachineDeployment deployment;
  // Service, deployment, label and role share one name. The waits and the clean-up address all of
  // them by the service name alone, so they must stay equal.
  deployment.serviceName = service;
  deployment.deploymentName = service;
  deployment.deploymentSlot = "production";
  deployment.label = service;
  deployment.roleName = service;
  deployment.roleType = "PersistentVMRole";
  deployment.systemConfig = linux;
  deployment.osVirtualHardDisk = disk;
  deployment.virtualNetworkName = stored;
  deployment.reservedIpName = reservedName;
  deployment.roleSize = vnet_size;

  int count = 0;
  while (true) {
    ++count;
    if (count > kMaxDeploymentAttempts) {
      logger.error("Azure timeout create_virtual_machine_deployment");
      return false;
    }
    // Set anew on each pass, because the deployment holds its own copy and a retry changes only
    // `network`.
    deployment.networkConfig = network;
    Json result;
    try {
      result = sms.createVirtualMachineDeployment(deployment);
    } catch (const std::exception& e) {
      logger.logLines(platform::log::ERROR,
                      {"create_virtual_machine_deployment exception. ", e.what()});
      logger.logLines(platform::log::ERROR,
                      {"Traceback: create_user_instance -> create_virtual_machine_deployment",
                       typeName(e) + ": " + e.what()});
      // A request that throws is not repeated; only the address failure reported by the finished
      // operation leads to another pass.
      return false;
    }
    logger.info("after create_virtual_machine_deployment");
    const std::string requestId = text(item(result, "request_id"), "request id");
    Json op = sms.getOperationStatus(requestId);
    logger.info("Operation status: " + platform::str(op.value("status", Json())) + "...");
    const std::string ret = wait_for_async(logger, sms, requestId, LONG_COUNTER);
    if (ret == kAddressAllocationFailure) {
      logger.info("create_virtual_machine_deployment DeploymentVNetAddressAllocationFailure");
      ++hostNumber;
      vmAddress = int_to_ipstring(ipstring_to_int(subnetAddress) + hostNumber);
      // Replaces the entry instead of appending one, so the list keeps its positions and ends up
      // with the address the VM really got.
      instance_info[2] = Json{{"vnet_subnet_ip", vmAddress}};
      network.staticPrivateIp = vmAddress;
      logger.info("try new vnet_subnet_ip: " + vmAddress);
      continue;
    }
    if (ret != "Succeeded") {
      // Any other outcome, an error code included, left no VM behind to wait for.
      logger.logLines(platform::log::ERROR,
                      {"create_virtual_machine_deployment wait_for_async failed. ",
                       ret == "Failed" ? std::string() : ret});
      return false;
    }
    logger.info("create_virtual_machine_deployment succeeded.");
    break;
  }
  if (!wait_for_vm_to_be_ready(logger, sms, service, "Running")) {
    logger.error("wait_for_vm_to_be_ready failed.");
    return false;
  }
  // Added only after the VM is ready, so the fourth entry is there only when the whole creation
  // succeeded.
  instance_info.push_back(Json{{"virtual_network_id", stored}});
  return true;
}

// ---------------------------------------------------------------- clean-up

bool cleanup_vnet_resources(Logger& logger, const std::string& vnet_name,
                            const std::string& vnet_region, const Json& instance_info) {
  // Deletes in the order deployment, cloud service, reserved address, since each depends on the
  // one after it. It can be run again after a partial clean-up: a part that is gone is logged as
  // skipped.
  Json vars = variables();
  logger.info("cleanup_vnet_resources " + vnet_name);
  const std::string raw = text(item(element(instance_info, 0), "service_name"), "service name");
  logger.debug("cloud_service_name is " + raw);
  const std::string azVnet = get_vnet_name_with_local_ip(vnet_name);
  const char* ws = " \t\n\r\f\v";
  size_t b = raw.find_first_not_of(ws);
  const std::string name =
      b == std::string::npos ? "" : raw.substr(b, raw.find_last_not_of(ws) - b + 1);
  std::optional<ServiceManagement> connected =
      connect(logger, readAccount(vars), vnet_region, "Abort");
  if (!connected) return false;
  const ServiceManagement& sms = *connected;
  const std::string reservedName = "ip-" + azVnet;
  // The address is found through the VNet's name, not through `instance_info`, so it can be freed
  // even if the creation stopped before it recorded entry 1.
  auto freeReservedIp = [&]() {
    logger.info("Delete reserved IP address " + reservedName + "....");
    // retryLoop gives nullopt both for a stop and for a time-out. This flag tells an address that
    // is already gone, which is a success, from one that could not be deleted.
    bool gone = false;
    auto done = retryLoop(
        logger, "Timeout delete_reserved_ip_address",
        [&] { return sms.deleteReservedIpAddress(reservedName); },
        [&](const std::exception& e) {
          // An address that is gone needs no deletion: not a failure, and no further attempt.
          if (std::string(e.what()).find("not exist") != std::string::npos) {
            gone = true;
            return false;
          }
          logger.error(messageOf(e));
          platform::sys::sleepFor(5);
          return true;
        });
    if (gone) {
      logger.info("Reserved IP address " + reservedName + " does not exist -- skipped");
      return true;
    }
    if (!done) return false;
    logger.info("Delete reserved IP address " + reservedName + " DONE....");
    return true;
  };

  auto listing = retryLoop(
      logger, "Timeout cleanup_vnet_resources list_hosted_services",
      [&] { return sms.listHostedServices(); },
      [&](const std::exception& e) {
        logger.error(messageOf(e));
        platform::sys::sleepFor(5);
        return true;
      });
  if (!listing) return false;
  bool found = false;
  for (const Json& hs : *listing) {
    if (item(hs, "service_name") == name) {
      found = true;
      break;
    }
  }
  const std::string missing = "the cloud service " + name + " does not exist. abort";
  if (!found) {
    // A probe creation that failed early, or an earlier clean-up, left no cloud service; the
    // address was reserved before the service was made and may well outlive it.
    logger.info("the cloud service " + name + " does not exist -- skipped");
    // The result then depends on the address alone, so a clean-up with nothing left to delete
    // succeeds.
    return freeReservedIp();
  }
  logger.info("Cloud Service " + name + " is found... Proceed to deletion...");
  auto props = retryLoop(
      logger, "Timeout cleanup_vnet_resources get_hosted_service_properties",
      [&] { return sms.getHostedServiceProperties(name, true); },
      [&](const std::exception&) {
        // The same message is logged for every kind of failure here, and the request is tried
        // again after the pause.
        logger.error(missing);
        platform::sys::sleepFor(5);
        return true;
      });
  if (!props) return false;
  logger.info("cleanup_vnet_resources get_hosted_service_properties done");

  // A random service name can be somebody else's: delete only a probe service of this VNet.
  bool ours = props->value("hosted_service_properties", Json::object()).value("description", "") ==
              kProbeServiceDescription;
  const Json deployments = props->value("deployments", Json::array());
  for (const Json& d : deployments)
    if (d.value("virtual_network_name", azVnet) != azVnet) ours = false;
  if (!ours) {
    logger.error("the cloud service " + name + " is not a probe service of VNet " + azVnet +
                 ". abort");
    return false;
  }

  // Looks for disks whose name holds the service name twice, as in "INST-12-37-INST-12-37". This
  // pass only logs what it finds and deletes nothing.
  const std::string mark = name + "-" + name;
  for (const Json& d : deployments) {
    for (size_t i = 0; i < item(d, "role_list").size(); ++i) {
      Json role = sms.getRole(name, name, name);
      std::string diskName = text(item(item(role, "os_virtual_hard_disk"), "disk_name"), "disk");
      if (diskName.find(mark) != std::string::npos)
        logger.info("found disk " + diskName + ".  Need to delete it....");
    }
  }

  if (deployments.empty()) {
    // A probe creation that failed before its deployment leaves the cloud service alone.
    logger.info("the cloud service " + name + " has no deployment -- skipped");
  } else {
    logger.info("call sms.delete_deployment(" + name + ", " + name + ")...");
    try {
      Json r = sms.deleteDeployment(name, name);
      // A cloud service cannot be deleted while it still has a deployment, so the wait has to
      // stand before the next step.
      wait_for_async(logger, sms, text(item(r, "request_id"), "request id"), SHORT_COUNTER);
    } catch (const std::exception& e) {
      logger.error("cloud_service_name " + name + " not found with exception " + e.what() +
                   "...");
      return false;
    }
  }
  logger.info("call sms.delete_hosted_service(" + name + ")...");
  try {
    sms.deleteHostedService(name);
  } catch (const std::exception&) {
    logger.error("cloud_service_name " + name + " not found");
    return false;
  }
  logger.info("sms.delete_hosted_service(" + name + ") is DONE...");
  // The answer of the last step is the answer of the whole: false here means that the cloud
  // service is gone but the address is still reserved.
  return freeReservedIp();
}

// ---------------------------------------------------------------- ping checks

Json vpn_ping_user_instance(Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                            const std::string& ssh_username,
                            const std::optional<std::string>& ssh_pwd, const Json& instance_info) {
  auto shell = remoteShell();
  // Index 2 is where create_user_instance put the VM's address in the subnet. A shorter list
  // throws, so call this only after a creation that got that far.
  const Json& ip = item(element(instance_info, 2), "vnet_subnet_ip");
  return ping(logger, vnet_name, SshLogin{ssh_ip, ssh_username, ssh_pwd, std::nullopt, ""}, ip,
              std::nullopt, shell);
}

Json ping_between_vm(Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                     const std::string& ssh_username, const std::optional<std::string>& ssh_pwd,
                     const std::optional<std::string>& instance_ip, int retry,
                     const std::optional<std::string>& ssh_key_file) {
  auto shell = remoteShell();
  // A missing address is passed on as null, so that ping reports it with the VNet's name instead
  // of failing here.
  Json ip = instance_ip ? Json(*instance_ip) : Json(nullptr);
  return ping(logger, vnet_name, SshLogin{ssh_ip, ssh_username, ssh_pwd, ssh_key_file, ""}, ip,
              retry, shell);
}

// ---------------------------------------------------------------- Resource Manager

void stop_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME,
             const std::string& VM_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
             const std::string& KEY) {
  platform::azure::ComputeClient compute(signIn(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
  // Only starts the operation and returns; the VM may still be running at that moment. Powering
  // off does not release the VM's compute resources in Azure, which would take a deallocation.
  compute.virtualMachinesBeginPowerOff(GROUP_NAME, VM_NAME);
}

void start_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME,
              const std::string& VM_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
              const std::string& KEY) {
  platform::azure::ComputeClient compute(signIn(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
  // Returns once the start has been requested. A caller that needs the VM has to wait for it by
  // other means.
  compute.virtualMachinesBeginStart(GROUP_NAME, VM_NAME);
}

// Deletes one route, ROUTE_NAME, out of the table; the table itself and its other routes stay. The
// call returns while the deletion may still be going on, so the log line shows the state of the
// started operation, not its outcome.
void del_azure_route_table(Logger& LOGGER, const std::string& SUBSCRIPTION_ID,
                           const std::string& RESOURCE_GROUP_NAME,
                           const std::string& ROUTE_TABLE_NAME, const std::string& ROUTE_NAME,
                           const std::string& TENANT_ID, const std::string& CLIENT,
                           const std::string& KEY) {
  platform::azure::NetworkClient network(signIn(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
  platform::azure::Poller poller =
      network.routesBeginDelete(RESOURCE_GROUP_NAME, ROUTE_TABLE_NAME, ROUTE_NAME);
  LOGGER.info("response" + poller.describe());
}

}  // namespace orvik::arm::lib::netbench
