// A fake classic Service Management endpoint for tests: HTTPS on 127.0.0.1 that demands a client
// certificate signed by its own CA, XML bodies in the service's schema, asynchronous operations
// (x-ms-request-id, then GET /<sub>/operations/<id>) and the reason phrases of the status codes.
//
//   FakeClassic sm;                                      // listening once constructed
//   sm.setNetworkConfiguration(xml);                    // the sites list follows this document
//   sm.addOsImage("gw-West-US", "West US", "https://acct.blob.core.windows.net/vhds/gw.vhd");
//   ... AZURE_SERVICE_MANAGEMENT_URL = sm.url(), AZURE_CA_BUNDLE = sm.caFile(),
//       certificate path sm.clientPem() ...
//   sm.requests()                                       // every request, in arrival order
//
// State: locations, the network configuration (GET/PUT .../services/networking/media), the VNet
// sites it defines, OS images, reserved IPs, cloud services and their VM deployments. Each
// asynchronous operation answers "InProgress" for operationPolls() polls, then its outcome.
// Failures: failNext() injects an error answer; takeAddress() makes a deployment with that
// static address end in "Networking.DeploymentVNetAddressAllocationFailure"; failDeployments()
// makes the next deployment operations end with other codes.
// The state is guarded by one mutex; the accessors return copies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/json.h"

namespace orvik::test {

class FakeClassic {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string path;   // decoded path
    std::string query;  // raw query, "" when none
    std::string body;
    Fields headers;
    std::string header(const std::string& name) const;  // case-insensitive, "" when absent
  };

  explicit FakeClassic(std::string subscriptionId = "sub-1");
  ~FakeClassic();
  FakeClassic(const FakeClassic&) = delete;
  FakeClassic& operator=(const FakeClassic&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>"
  const std::string& subscriptionId() const;
  std::string caFile() const;     // PEM of the CA that signed the server and the client
  std::string clientPem() const;  // management certificate and key in one file
  // Certificate and key from another CA, which the server refuses in the handshake.
  std::string strangerPem() const;

  // ---- network configuration ----
  // nullopt: the subscription has none (GET answers 404 ResourceNotFound).
  void setNetworkConfiguration(std::optional<std::string> xml);
  std::optional<std::string> networkConfiguration() const;
  // The status a PUT of the configuration is answered with (202 "Accepted" by default).
  void setNetworkConfigurationPutStatus(int status);

  // ---- catalogue ----
  void addLocation(const std::string& name);
  void addOsImage(const std::string& name, const std::string& location,
                  const std::string& mediaLink);

  // ---- cloud services, deployments, reserved IPs ----
  void addHostedService(const std::string& name, const std::string& location,
                        const std::string& description);
  // A running VM deployment named like its service, with its role and OS disk.
  void addDeployment(const std::string& service, const std::string& vnet,
                     const std::string& diskName, int roles = 1);
  bool hasHostedService(const std::string& name) const;
  bool hasDeployment(const std::string& service) const;
  // The deployment request as the fake stored it (name, label, vnet, ip, size, media link,
  // image, reserved IP, user name), null when none.
  platform::Json deployment(const std::string& service) const;
  void addReservedIp(const std::string& name, const std::string& location);
  bool hasReservedIp(const std::string& name) const;

  // ---- behaviour ----
  // Polls of each new operation that answer "InProgress" before its outcome.
  void setOperationPolls(int polls);
  // GETs of each new deployment that answer "Deploying" / role "Provisioning" before it runs;
  // < 0: never.
  void setDeploymentPolls(int polls);
  // A deployment whose static address is taken ends in the address-allocation failure.
  void takeAddress(const std::string& ip);
  // The next deployment operations end "Failed" with these error codes, one each.
  void failDeployments(std::vector<std::string> codes);
  // The next `times` requests of this method whose path ends with `pathPart` get this error
  // instead of being served; `times` < 0: every such request.
  void failNext(const std::string& method, const std::string& pathPart, int status,
                const std::string& code, const std::string& message, int times = 1);

  // Back to an empty subscription (locations only), requests and injected failures forgotten.
  void reset();

  std::vector<Request> requests() const;
  // "METHOD path" of every request, in order (the query left out).
  std::vector<std::string> calls() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::test
