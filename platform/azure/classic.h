// The classic Service Management REST interface: XML over HTTPS, authenticated by the
// subscription's management certificate presented as TLS client certificate.
//
// Base: https://management.core.windows.net/<subscription-id>/ (AZURE_SERVICE_MANAGEMENT_URL or
// the options replace the host part). Every request carries "x-ms-version". Answers are turned
// into records whose keys are the element names in snake case (HostedServiceProperties ->
// hosted_service_properties, OSVirtualHardDisk -> os_virtual_hard_disk); list elements
// (HostedServices, RoleInstanceList, Subnets, ...) become arrays even with one entry, leaf
// elements become texts; the labels that the service answers base64-encoded (of cloud
// services, deployments and storage accounts) come back decoded. Asynchronous operations answer
// {"request_id": <x-ms-request-id>}.
//
//   operation                         request
//   list_locations                    GET    /<s>/locations
//   list_virtual_network_sites        GET    /<s>/services/networking/virtualnetwork
//   get/set network configuration     GET|PUT /<s>/services/networking/media (text/plain)
//   list_hosted_services              GET    /<s>/services/hostedservices
//   get_hosted_service_properties     GET    /<s>/services/hostedservices/<n>[?embed-detail=true]
//   create_hosted_service             POST   /<s>/services/hostedservices
//   delete_hosted_service             DELETE /<s>/services/hostedservices/<n>
//   get_deployment_by_name            GET    /<s>/services/hostedservices/<n>/deployments/<d>
//   delete_deployment                 DELETE /<s>/services/hostedservices/<n>/deployments/<d>
//   get_role                          GET    .../deployments/<d>/roles/<r>
//   create_virtual_machine_deployment POST   /<s>/services/hostedservices/<n>/deployments
//   get_os_image                      GET    /<s>/services/images/<name>
//   create/get/delete reserved IP     POST|GET|DELETE /<s>/services/networking/reservedips[/<n>]
//   get_operation_status              GET    /<s>/operations/<request-id>
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/azure/credential.h"
#include "platform/http/http.h"
#include "platform/value/json.h"

namespace platform::azure {

constexpr const char* kServiceManagementHost = "management.core.windows.net";
constexpr const char* kDefaultServiceManagementUrl = "https://management.core.windows.net";
constexpr const char* kServiceManagementVersion = "2015-04-01";

// An error answer of the Service Management interface: <Error><Code/><Message/></Error>.
// what(): "<Code>: <Message>" (or "HTTP <status> <reason>" when the body held no error), so a
// caller that looks for words of the service's message finds them.
class ServiceManagementError : public AzureError {
 public:
  ServiceManagementError(int status, std::string code, std::string message);
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The error of an answer: its <Error> body, else its status and reason phrase.
  static ServiceManagementError fromResponse(const http::Response& response);

 private:
  int status_;
  std::string code_;
  std::string message_;
};

struct ServiceManagementOptions {
  ConnectionOptions connection;
  // Empty: AZURE_SERVICE_MANAGEMENT_URL, else https://management.core.windows.net.
  std::string endpoint;
  std::string version = kServiceManagementVersion;
  // The private key file; empty: the certificate file holds the key as well.
  std::string keyPath;
  // Echo each request (line, headers, body) and the reply's status line and headers on
  // sys::out(). Only for requests whose body holds no secret.
  bool trace = false;
};

// ---- records of the virtual-machine deployment ----
struct LinuxConfigurationSet {
  std::string hostName;
  std::string userName;
  std::string userPassword;  // sent in the request body only; never logged
  bool disableSshPasswordAuthentication = true;
};

struct OSVirtualHardDisk {
  std::string sourceImageName;
  std::string mediaLink;
  std::string diskName;   // optional
  std::string diskLabel;  // optional
};

struct ConfigurationSetInputEndpoint {
  std::string name;
  std::string protocol;
  std::string port;
  std::string localPort;
  std::string loadBalancedEndpointSetName;  // optional
  bool enableDirectServerReturn = false;
};

struct ConfigurationSet {
  std::string configurationSetType = "NetworkConfiguration";
  std::vector<ConfigurationSetInputEndpoint> inputEndpoints;
  std::vector<std::string> subnetNames;
  std::string staticPrivateIp;  // optional: StaticVirtualNetworkIPAddress
};

struct VirtualMachineDeployment {
  std::string serviceName;
  std::string deploymentName;
  std::string deploymentSlot = "production";
  std::string label;
  std::string roleName;
  std::string roleType = "PersistentVMRole";
  LinuxConfigurationSet systemConfig;
  OSVirtualHardDisk osVirtualHardDisk;
  std::optional<ConfigurationSet> networkConfig;
  std::string virtualNetworkName;  // optional
  std::string reservedIpName;      // optional
  std::string roleSize;            // optional
};

class ServiceManagement {
 public:
  // `certificatePath`: a PEM file with the management certificate (and its key unless
  // options.keyPath names another file). Throws AzureError when it holds no certificate.
  ServiceManagement(std::string subscriptionId, std::string certificatePath,
                    ServiceManagementOptions options = {});

  const std::string& subscriptionId() const { return subscriptionId_; }
  // "<endpoint>/<subscription-id>"
  std::string base() const;

  // One request under base() (path starts with "/"), with x-ms-version and the client
  // certificate; with `retry`, transient failures are tried again. The answer as it came,
  // whatever its status.
  http::Response send(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& contentType = "",
                      bool retry = true) const;

  // ---- network configuration (the whole document, as XML text) ----
  // One attempt each, the raw answer: callers read the body even when the subscription has
  // none, and judge the PUT by its reason phrase.
  http::Response getNetworkConfiguration() const;
  // The raw answer of the PUT (status 202 "Accepted" when taken).
  http::Response setNetworkConfiguration(const std::string& xml) const;

  // ---- records; each throws ServiceManagementError on an error answer ----
  Json listLocations() const;
  Json listVirtualNetworkSites() const;
  Json listHostedServices() const;
  Json getHostedServiceProperties(const std::string& serviceName, bool embedDetail = false) const;
  void createHostedService(const std::string& serviceName, const std::string& label,
                           const std::string& description, const std::string& location) const;
  void deleteHostedService(const std::string& serviceName) const;
  Json getDeploymentByName(const std::string& serviceName, const std::string& deploymentName) const;
  Json deleteDeployment(const std::string& serviceName, const std::string& deploymentName) const;
  Json getRole(const std::string& serviceName, const std::string& deploymentName,
               const std::string& roleName) const;
  Json createVirtualMachineDeployment(const VirtualMachineDeployment& deployment) const;
  Json getOsImage(const std::string& imageName) const;
  Json createReservedIpAddress(const std::string& name, const std::string& label,
                               const std::string& location) const;
  Json getReservedIpAddress(const std::string& name) const;
  Json deleteReservedIpAddress(const std::string& name) const;
  // {"id", "status": "InProgress"|"Succeeded"|"Failed", "http_status_code", "error": {...}}
  Json getOperationStatus(const std::string& requestId) const;

 private:
  Json record(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& contentType = "") const;

  std::string subscriptionId_;
  std::string certificatePath_;
  ServiceManagementOptions options_;
  std::string endpoint_;
};

// The XML of the request body of create_virtual_machine_deployment (exposed for tests).
std::string deploymentXml(const VirtualMachineDeployment& deployment);
// An answer's XML as a record (see the top of this file); throws AzureError when not XML.
Json xmlToRecord(const std::string& xml);
// Base64 of the bytes, as the service wants some labels.
std::string base64Encode(const std::string& bytes);
// CamelCase element name in snake case: OSVirtualHardDisk -> os_virtual_hard_disk.
std::string snakeCase(const std::string& name);

}  // namespace platform::azure
