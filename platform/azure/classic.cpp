/*
 * Calls the Azure Service Management REST interface, which speaks XML and identifies the caller by
 * a client certificate, and hands its answers back as JSON records. Each call builds a path, and
 * where needed an XML body through pugixml, and passes it to send(), which adds the version
 * header, certificate and connection options. Reads then go through record(), which throws on a
 * status of 400 or more and converts the XML to snake_case JSON. Calls that change a deployment or
 * a reserved address return only the request id, which getOperationStatus() takes. The network
 * configuration calls return the raw response instead.
 */
#include "platform/azure/classic.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/text.h"

namespace platform::azure {

namespace {

// Goes on the root of each request document as its default namespace, so the unprefixed children
// added below belong to it too.
constexpr const char* kNamespace = "http://schemas.microsoft.com/windowsazure";

// pugixml does not resolve namespaces and leaves the prefix in the name, so "a:Label" has to
// become "Label" before it is compared. A name without a colon comes back unchanged.
std::string localName(const char* name) {
  std::string n = name;
  size_t colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

// Elements that hold a list of like entries, whatever their count.
const std::set<std::string>& listElements() {
  // Matched against the service's own spelling, before snakeCase(). Without an entry here, a list
  // holding one element would convert to an object and an empty one to "", so callers could not
  // iterate over the result uniformly.
  static const std::set<std::string> names = {"AddressPrefixes",
                                              "AvailableServices",
                                              "ConfigurationSets",
                                              "DataVirtualHardDisks",
                                              "Deployments",
                                              "Disks",
                                              "DnsServers",
                                              "ExtendedProperties",
                                              "HostedServices",
                                              "Images",
                                              "InputEndpoints",
                                              "InstanceEndpoints",
                                              "Locations",
                                              "OSImages",
                                              "PublicIPs",
                                              "ReservedIPs",
                                              "RoleInstanceList",
                                              "RoleList",
                                              "RoleSizes",
                                              "SubnetNames",
                                              "Subnets",
                                              "VirtualIPs",
                                              "VirtualNetworkSites",
                                              "LoadBalancers",
                                              "StorageServices",
                                              "Operations"};
  return names;
}

// The service answers these records' labels base64-encoded.
bool encodedLabel(const pugi::xml_node& node) {
  // The parent decides, because a Label elsewhere, in a ReservedIP for example, is plain text that
  // might happen to decode as base64.
  if (localName(node.name()) != "Label") return false;
  std::string parent = localName(node.parent().name());
  return parent == "HostedServiceProperties" || parent == "Deployment" ||
         parent == "StorageServiceProperties";
}

// Strict decoder: a length that is not a multiple of 4, a character outside the alphabet
// (whitespace included) or misplaced padding gives nullopt, on which convert() keeps the text as
// it came. Empty input decodes to an empty string.
std::optional<std::string> base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  // The low `count` bits are those not yet written out; older bits shift off the top harmlessly as
  // the type is unsigned. For "TWE=": T leaves 6 bits, W makes 12, writes 'M' and leaves 4, E
  // makes 10, writes 'a' and leaves 2, which are dropped.
  unsigned bits = 0;
  int count = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=') {
      // Padding may stand only in the last two places: in a text of 4 characters, '=' at index 2
      // passes (2 + 2 = 4) and at index 1 is refused (3 < 4).
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    // Data after padding, as in "TW=E", is refused.
    if (pad) return std::nullopt;
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Text, comments and CDATA do not count, so an element holding only those is a leaf whose value is
// its text.
bool hasElementChild(const pugi::xml_node& node) {
  for (auto child : node.children())
    if (child.type() == pugi::node_element) return true;
  return false;
}

// Gives one of three shapes: an array for the known lists, a string for a leaf, an object for the
// rest. Numbers and booleans stay strings, and attributes are dropped. The root counts as depth 1.
Json convert(const pugi::xml_node& node, int depth) {
  // The parser keeps its own stack; this walk and whatever copies the record recurse.
  if (depth > kMaxNestingDepth)
    throw AzureError("Unreadable XML answer: nested deeper than " +
                     std::to_string(kMaxNestingDepth) + " elements");
  std::string name = localName(node.name());
  // Tested before the leaf case so that an empty list becomes [] and not "". The entries' own
  // element names are not kept.
  if (listElements().count(name)) {
    Json items = Json::array();
    for (auto child : node.children())
      if (child.type() == pugi::node_element) items.push_back(convert(child, depth + 1));
    return items;
  }
  if (!hasElementChild(node)) {
    std::string value = node.text().get();
    if (encodedLabel(node)) {
      // A label that does not decode falls through and is returned as it was received.
      if (auto decoded = base64Decode(value)) return *decoded;
    }
    return value;
  }
  Json object = Json::object();
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string key = snakeCase(localName(child.name()));
    Json value = convert(child, depth + 1);
    // The shape of an unlisted element follows its count: one occurrence stays a bare value, the
    // second turns it into an array of two, later ones are appended.
    if (object.contains(key)) {
      // A repeated element outside the known lists: keep every occurrence.
      if (!object[key].is_array()) object[key] = Json::array({object[key]});
      object[key].push_back(std::move(value));
    } else {
      object[key] = std::move(value);
    }
  }
  return object;
}

// Writes the element even for an empty value; use textIf() where it should then be absent. pugixml
// escapes markup characters when the document is saved, so callers pass plain text. Elements come
// out in the order of the calls.
void text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

void textIf(pugi::xml_node parent, const char* name, const std::string& value) {
  if (!value.empty()) text(parent, name, value);
}

// Raw format adds no indentation or line breaks. pugixml writes a default declaration only when
// the document has none, which is why the callers append their own, naming the same encoding as is
// used here.
std::string serialize(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Stands in for a record when the answer's body is empty or not wanted; the id is what
// getOperationStatus() asks about.
Json requestIdOf(const http::Response& resp) {
  return Json{{"request_id", resp.header("x-ms-request-id")}};
}

}  // namespace

std::string base64Encode(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes. Written as i + 2 < size because size - 2 would wrap around
  // for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would overwrite the other
    // bytes of the group.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One or two bytes remain, and the missing ones count as zero bits: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Starts a new word at a capital that follows a lower-case letter or digit, and at the last
// capital of an acronym when a lower-case letter follows it. "HostName" gives "host_name",
// "OSVirtualHardDisk" gives "os_virtual_hard_disk" and "ReservedIPs" gives "reserved_ips". These
// results are the keys callers look up, so a change here renames fields in the records.
std::string snakeCase(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && i > 0) {
      // The unsigned char casts, here and below, are required: the ctype functions are undefined
      // for negative values, which a plain char can hold for non-ASCII bytes.
      bool prevLower = std::islower(static_cast<unsigned char>(name[i - 1])) ||
                       std::isdigit(static_cast<unsigned char>(name[i - 1]));
      bool prevUpper = std::isupper(static_cast<unsigned char>(name[i - 1]));
      bool nextLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      // A plural "s" after an acronym (IPs) belongs to it.
      bool pluralS =
          nextLower && name[i + 1] == 's' &&
          (i + 2 == name.size() || std::isupper(static_cast<unsigned char>(name[i + 2])));
      // In "OSVirtual" the V follows a capital and precedes 'i', so it is split off. In "IPs" at
      // the end of a name the P looks the same, and only pluralS prevents "i_ps".
      if (prevLower || (prevUpper && nextLower && !pluralS)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The root element's name is not part of the result: a root among the known lists yields an array,
// another one the object or string of its content. Throws AzureError when the text does not parse
// or nests too deeply.
Json xmlToRecord(const std::string& xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_string(xml.c_str());
  if (!parsed) throw AzureError(std::string("Unreadable XML answer: ") + parsed.description());
  return convert(doc.document_element(), 1);
}

// Builds the body that creates a deployment with a single Linux role. The cloud service's name is
// not in it, since createVirtualMachineDeployment() puts that in the path. Fields written with
// textIf() are left out when empty, the others are sent even then.
std::string deploymentXml(const VirtualMachineDeployment& d) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("Deployment");
  root.append_attribute("xmlns") = kNamespace;
  // Declares the prefix of the i:type attribute below; pugixml writes attribute names as given and
  // would not notice an undeclared one.
  root.append_attribute("xmlns:i") = "http://www.w3.org/2001/XMLSchema-instance";
  text(root, "Name", d.deploymentName);
  text(root, "DeploymentSlot", d.deploymentSlot);
  // The deployment's label is plain text here, unlike the cloud service's.
  text(root, "Label", d.label);
  pugi::xml_node role = root.append_child("RoleList").append_child("Role");
  text(role, "RoleName", d.roleName);
  text(role, "RoleType", d.roleType);
  pugi::xml_node sets = role.append_child("ConfigurationSets");
  pugi::xml_node linux = sets.append_child("ConfigurationSet");
  // Names the concrete type of this set. The value ends in "Set" while the ConfigurationSetType
  // text below does not; the two are not interchangeable.
  linux.append_attribute("i:type") = "LinuxProvisioningConfigurationSet";
  text(linux, "ConfigurationSetType", "LinuxProvisioningConfiguration");
  text(linux, "HostName", d.systemConfig.hostName);
  text(linux, "UserName", d.systemConfig.userName);
  textIf(linux, "UserPassword", d.systemConfig.userPassword);
  text(linux, "DisableSshPasswordAuthentication",
       d.systemConfig.disableSshPasswordAuthentication ? "true" : "false");
  // Without a network configuration the whole set is absent. With one, InputEndpoints and
  // SubnetNames are written even when they have no entries.
  if (d.networkConfig) {
    const ConfigurationSet& n = *d.networkConfig;
    pugi::xml_node net = sets.append_child("ConfigurationSet");
    text(net, "ConfigurationSetType", n.configurationSetType);
    pugi::xml_node eps = net.append_child("InputEndpoints");
    for (const auto& e : n.inputEndpoints) {
      pugi::xml_node ep = eps.append_child("InputEndpoint");
      textIf(ep, "LoadBalancedEndpointSetName", e.loadBalancedEndpointSetName);
      text(ep, "LocalPort", e.localPort);
      text(ep, "Name", e.name);
      text(ep, "Port", e.port);
      text(ep, "Protocol", e.protocol);
      text(ep, "EnableDirectServerReturn", e.enableDirectServerReturn ? "true" : "false");
    }
    pugi::xml_node subnets = net.append_child("SubnetNames");
    for (const auto& s : n.subnetNames) text(subnets, "SubnetName", s);
    textIf(net, "StaticVirtualNetworkIPAddress", n.staticPrivateIp);
  }
  pugi::xml_node disk = role.append_child("OSVirtualHardDisk");
  textIf(disk, "DiskLabel", d.osVirtualHardDisk.diskLabel);
  textIf(disk, "DiskName", d.osVirtualHardDisk.diskName);
  text(disk, "MediaLink", d.osVirtualHardDisk.mediaLink);
  text(disk, "SourceImageName", d.osVirtualHardDisk.sourceImageName);
  // The size belongs to the role, while the network and reserved address names below belong to the
  // deployment, hence the change of parent.
  textIf(role, "RoleSize", d.roleSize);
  textIf(root, "VirtualNetworkName", d.virtualNetworkName);
  textIf(root, "ReservedIPName", d.reservedIpName);
  return serialize(doc);
}

// what() reads "<code>: <message>", or "HTTP 404 Not Found" when there is no code. The base class
// is initialized first, so it still sees code and message before they are moved into the members.
ServiceManagementError::ServiceManagementError(int status, std::string code, std::string message)
    : AzureError(code.empty()
                     ? "HTTP " + std::to_string(status) + (message.empty() ? "" : " " + message)
                     : code + ": " + message),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

// Looks for Code and Message directly under the root, whatever the root is called. A body that is
// empty or not XML is no failure here: both stay empty and the reason phrase serves as the
// message.
ServiceManagementError ServiceManagementError::fromResponse(const http::Response& resp) {
  pugi::xml_document doc;
  std::string code, message;
  if (doc.load_string(resp.body.c_str())) {
    pugi::xml_node err = doc.document_element();
    for (auto child : err.children()) {
      std::string n = localName(child.name());
      if (n == "Code") code = child.text().get();
      if (n == "Message") message = child.text().get();
    }
  }
  if (code.empty() && message.empty()) message = resp.reason;
  return ServiceManagementError(resp.status, code, message);
}

ServiceManagement::ServiceManagement(std::string subscriptionId, std::string certificatePath,
                                     ServiceManagementOptions options)
    : subscriptionId_(std::move(subscriptionId)),
      certificatePath_(std::move(certificatePath)),
      options_(std::move(options)) {
  // A client that could never authenticate fails here rather than at its first request.
  std::ifstream cert(certificatePath_);
  // From here on the member is used, not the parameter, which has been moved from.
  std::stringstream text;
  text << cert.rdbuf();
  // The marker is the tail of a PEM certificate's BEGIN and END lines, so a file holding only a
  // private key is refused. The certificate itself is not parsed or checked for expiry.
  if (certificatePath_.empty() || !cert || text.str().find("CERTIFICATE-----") == std::string::npos)
    throw AzureError("Cannot read a management certificate from '" + certificatePath_ + "'");
  if (!options_.endpoint.empty()) {
    endpoint_ = withoutTrailingSlash(options_.endpoint);
  } else {
    // Consulted only when the options name no endpoint; a variable set to an empty string counts
    // as unset.
    const char* env = std::getenv("AZURE_SERVICE_MANAGEMENT_URL");
    endpoint_ = withoutTrailingSlash(env && *env ? env : kDefaultServiceManagementUrl);
  }
}

// Ends without a slash, so each path handed to send() must begin with one.
std::string ServiceManagement::base() const {
  return endpoint_ + "/" + http::urlEncode(subscriptionId_);
}

// Returns the answer whatever its status; turning an error status into an exception is left to the
// caller. `path` is appended as it stands, so names in it must already be URL-encoded.
http::Response ServiceManagement::send(const std::string& method, const std::string& path,
                                       const std::string& body, const std::string& contentType,
                                       bool retry) const {
  const ConnectionOptions& conn = options_.connection;
  http::Request req;
  req.method = method;
  req.url = base() + path;
  req.headers = {{"x-ms-version", options_.version}};
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.body = body;
  http::Options httpOptions = effectiveHttpOptions(conn.http);
  httpOptions.clientCert = certificatePath_;
  // One PEM file may hold both certificate and key, so the certificate's path serves for the key
  // when no key path is given.
  httpOptions.clientKey = options_.keyPath.empty() ? certificatePath_ : options_.keyPath;
  // The reason phrase of an answer decides some outcomes; HTTP/2 has none.
  httpOptions.http11Only = true;
  if (!options_.trace) return sendWithRetries(conn, std::move(req), httpOptions, retry);
  std::ostream& out = sys::out();
  // The request has to be printed before the call below, which moves it away. The trace shows one
  // request and the final reply, even if sendWithRetries() makes several attempts.
  out << "send: " << req.method << " " << http::urlForLog(req.url) << " HTTP/1.1\n";
  for (const auto& [name, value] : req.headers) out << "send: " << name << ": " << value << "\n";
  if (!req.body.empty()) out << "send: " << req.body << "\n";
  http::Response resp = sendWithRetries(conn, std::move(req), httpOptions, retry);
  out << "reply: 'HTTP/1.1 " << resp.status << (resp.reason.empty() ? "" : " ") << resp.reason
      << "'\n";
  for (const auto& [name, value] : resp.headers) out << "header: " << name << ": " << value << "\n";
  out.flush();
  return resp;
}

// Makes a single attempt and returns the answer unconverted: an error status does not throw, so
// the caller must check it. The body stays the XML text, which a record could not reproduce
// because conversion drops attributes.
http::Response ServiceManagement::getNetworkConfiguration() const {
  return send("GET", "/services/networking/media", "", "text/plain", false);
}

// Writes to the path that getNetworkConfiguration() reads, so `xml` is the whole configuration and
// not a fragment. One attempt, and here too the caller checks the status.
http::Response ServiceManagement::setNetworkConfiguration(const std::string& xml) const {
  return send("PUT", "/services/networking/media", xml, "text/plain", false);
}

Json ServiceManagement::record(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& contentType) const {
  http::Response resp = send(method, path, body, contentType);
  if (resp.status >= 400) throw ServiceManagementError::fromResponse(resp);
  // Many successful changes answer with no body, which the XML parser would report as an error.
  // They yield {"request_id": ...} instead, so a caller should not assume the shape of a record.
  if (resp.body.find_first_not_of(" \t\r\n") == std::string::npos) return requestIdOf(resp);
  Json rec = xmlToRecord(resp.body);
  return rec;
}

Json ServiceManagement::listLocations() const { return record("GET", "/locations"); }

Json ServiceManagement::listVirtualNetworkSites() const {
  return record("GET", "/services/networking/virtualnetwork");
}

Json ServiceManagement::listHostedServices() const {
  return record("GET", "/services/hostedservices");
}

// The query is added after the encoded name, so characters of the name cannot be taken for the
// start of a query.
Json ServiceManagement::getHostedServiceProperties(const std::string& serviceName,
                                                   bool embedDetail) const {
  return record("GET", "/services/hostedservices/" + http::urlEncode(serviceName) +
                           (embedDetail ? "?embed-detail=true" : ""));
}

// Returns nothing: the record with the request id is discarded, and a refusal shows only as a
// ServiceManagementError.
void ServiceManagement::createHostedService(const std::string& serviceName,
                                            const std::string& label,
                                            const std::string& description,
                                            const std::string& location) const {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("CreateHostedService");
  root.append_attribute("xmlns") = kNamespace;
  text(root, "ServiceName", serviceName);
  // The label travels base64-encoded, "web" as "d2Vi"; encodedLabel() and convert() undo this when
  // the service's properties are read back.
  text(root, "Label", base64Encode(label));
  textIf(root, "Description", description);
  text(root, "Location", location);
  record("POST", "/services/hostedservices", serialize(doc), "application/xml");
}

void ServiceManagement::deleteHostedService(const std::string& serviceName) const {
  record("DELETE", "/services/hostedservices/" + http::urlEncode(serviceName));
}

Json ServiceManagement::getDeploymentByName(const std::string& serviceName,
                                            const std::string& deploymentName) const {
  return record("GET", "/services/hostedservices/" + http::urlEncode(serviceName) +
                           "/deployments/" + http::urlEncode(deploymentName));
}

// Uses send() and not record() so that the result is the request id even if the answer has a body.
// Returning means the request was accepted; getOperationStatus() tells how the work ended.
Json ServiceManagement::deleteDeployment(const std::string& serviceName,
                                         const std::string& deploymentName) const {
  http::Response resp = send("DELETE", "/services/hostedservices/" + http::urlEncode(serviceName) +
                                           "/deployments/" + http::urlEncode(deploymentName));
  if (resp.status >= 400) throw ServiceManagementError::fromResponse(resp);
  return requestIdOf(resp);
}

Json ServiceManagement::getRole(const std::string& serviceName, const std::string& deploymentName,
                                const std::string& roleName) const {
  return record("GET", "/services/hostedservices/" + http::urlEncode(serviceName) +
                           "/deployments/" + http::urlEncode(deploymentName) + "/roles/" +
                           http::urlEncode(roleName));
}

// A normal return does not mean that the machine is running: follow the returned request id with
// getOperationStatus().
Json ServiceManagement::createVirtualMachineDeployment(
    const VirtualMachineDeployment& deployment) const {
  http::Response resp =
      send("POST",
           "/services/hostedservices/" + http::urlEncode(deployment.serviceName) + "/deployments",
           deploymentXml(deployment), "application/xml");
  if (resp.status >= 400) throw ServiceManagementError::fromResponse(resp);
  return requestIdOf(resp);
}

Json ServiceManagement::getOsImage(const std::string& imageName) const {
  return record("GET", "/services/images/" + http::urlEncode(imageName));
}

Json ServiceManagement::createReservedIpAddress(const std::string& name, const std::string& label,
                                                const std::string& location) const {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("ReservedIP");
  root.append_attribute("xmlns") = kNamespace;
  text(root, "Name", name);
  // Plain text and optional, unlike the label of a hosted service, and so encodedLabel() leaves it
  // alone on reading.
  textIf(root, "Label", label);
  text(root, "Location", location);
  http::Response resp =
      send("POST", "/services/networking/reservedips", serialize(doc), "application/xml");
  if (resp.status >= 400) throw ServiceManagementError::fromResponse(resp);
  return requestIdOf(resp);
}

Json ServiceManagement::getReservedIpAddress(const std::string& name) const {
  return record("GET", "/services/networking/reservedips/" + http::urlEncode(name));
}

Json ServiceManagement::deleteReservedIpAddress(const std::string& name) const {
  http::Response resp = send("DELETE", "/services/networking/reservedips/" + http::urlEncode(name));
  if (resp.status >= 400) throw ServiceManagementError::fromResponse(resp);
  return requestIdOf(resp);
}

// `requestId` is the "request_id" value returned by the calls above. Only an HTTP error status
// throws, so the outcome of the operation itself has to be read from the record.
Json ServiceManagement::getOperationStatus(const std::string& requestId) const {
  return record("GET", "/operations/" + http::urlEncode(requestId));
}

}  // namespace platform::azure
