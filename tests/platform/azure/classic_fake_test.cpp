// The classic Service Management client against the fake's classic endpoint, which demands the
// management certificate as TLS client certificate.
#include <gtest/gtest.h>

#include <string>

#include "platform/azure/classic.h"
#include "tests/fakes/fake_azure.h"
#include "tests/support/sys_support.h"

namespace classic_fake_test {

namespace {

using platform::Json;
using namespace platform::azure;
using orvik::test::FakeAzure;

// Runs the classic client over TLS against the fake service and checks both ends of each exchange.
// The tests build a client through the fixture, call its operations, then compare the returned
// records or errors, and in several cases the requests the fake logged. Replies set with
// classicReply must be in place before the call that consumes them; a list of several replies is
// served one per request. Paths without such a reply get the fake's own answer, such as its 404.
constexpr const char* kNs = "xmlns=\"http://schemas.microsoft.com/windowsazure\"";

class ClassicFakeTest : public ::testing::Test {
 protected:
  // An empty keyPath means certPath holds both certificate and key. The subscription id given here
  // becomes the first path segment of the requests, as in /sub-1/services/networking/media.
  ServiceManagement client(const std::string& certPath, const std::string& keyPath = "") {
    ServiceManagementOptions o;
    o.endpoint = az.classicUrl();
    // The client has to accept the fake's server certificate, so it is given the fake's CA file;
    // otherwise the handshake would fail before a request is sent.
    o.connection.http.caBundle = az.caFile();
    o.keyPath = keyPath;
    return ServiceManagement("sub-1", certPath, o);
  }

  FakeAzure az;
  // Not handed to the client anywhere here; the retry test reads the recorded waits from it.
  testsupport::RecordingSleeper sleeper;
};

TEST_F(ClassicFakeTest, NetworkConfigurationWithTheManagementCertificate) {
  const std::string doc =
      "<NetworkConfiguration><VirtualNetworkConfiguration/></NetworkConfiguration>";
  // Starts with no stored configuration, so the first read meets a 404.
  az.setNetworkConfiguration(std::nullopt);
  ServiceManagement sms = client(az.clientPem());  // certificate and key in one file

  // Here a 404 comes back as a status and body to inspect, whereas deleteReservedIpAddress throws
  // ServiceManagementError for the same status.
  auto missing = sms.getNetworkConfiguration();
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("ResourceNotFound"), std::string::npos);

  auto put = sms.setNetworkConfiguration(doc);
  EXPECT_EQ(put.status, 202);
  EXPECT_EQ(put.reason, "Accepted");
  EXPECT_EQ(az.networkConfiguration(), doc);
  EXPECT_EQ(sms.getNetworkConfiguration().body, doc);

  auto reqs = az.classicRequests();
  // Read, write, read: three requests in that order. The assertion stops the test before reqs[1],
  // the PUT, is indexed in a shorter list.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/sub-1/services/networking/media");
    EXPECT_EQ(r.header("x-ms-version"), "2015-04-01");
    // Reads carry this content type too, not just the PUT with its body.
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, doc);

  // Separate certificate and key files serve as well.
  EXPECT_EQ(client(az.clientCert(), az.clientKey()).getNetworkConfiguration().status, 200);
}

TEST_F(ClassicFakeTest, ForeignCertificateIsRefusedAndAnUnreadableOneFailsAtConstruction) {
  // The certificate file itself loads, so the failure is a TransportError from the connection and
  // not the AzureError that an unreadable file gives.
  EXPECT_THROW(client(az.strangerPem()).listLocations(), platform::http::TransportError);
  // The refusal comes before any HTTP request reaches the fake's log.
  EXPECT_TRUE(az.classicRequests().empty());
  testsupport::TempDir dir;
  // Three ways to have no usable certificate: no path, a path with no file, and a file without a
  // certificate in it. Building the client is enough to throw; no operation is called.
  for (const std::string& path :
       {std::string(), dir.file("missing.pem"), dir.write("empty.pem", "no certificate here\n")})
    EXPECT_THROW(client(path), AzureError) << path;
}

TEST_F(ClassicFakeTest, RecordsKeepListsAsArraysAndNamesInSnakeCase) {
  az.classicReply("GET", "/services/hostedservices",
                  {{200,
                    std::string("<HostedServices ") + kNs +
                        "><HostedService><Url>https://x/svc1</Url><ServiceName>svc1</ServiceName>"
                        "<HostedServiceProperties><Description/><Location>West US</Location>"
                        "</HostedServiceProperties></HostedService></HostedServices>",
                    {}}});
  az.classicReply(
      "GET", "/services/hostedservices/vm1/deployments/vm1",
      {{200,
        std::string("<Deployment ") + kNs +
            " xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><Name>vm1</Name>"
            "<Status>Running</Status><RoleInstanceList><RoleInstance><InstanceName>vm1"
            "</InstanceName><InstanceStatus>ReadyRole</InstanceStatus></RoleInstance>"
            "</RoleInstanceList><RoleList><Role i:type=\"PersistentVMRole\"><RoleName>vm1"
            "</RoleName><OSVirtualHardDisk><DiskName>vm1-vm1-0</DiskName></OSVirtualHardDisk>"
            "</Role></RoleList></Deployment>",
        {}}});
  az.classicReply(
      "GET", "/services/networking/virtualnetwork",
      {{200,
        std::string("<VirtualNetworkSites ") + kNs +
            "><VirtualNetworkSite><Name>web---10-0-0-4</Name><AddressSpace><AddressPrefixes>"
            "<AddressPrefix>10.1.0.0/16</AddressPrefix></AddressPrefixes></AddressSpace>"
            "<Subnets><Subnet><Name>public-1</Name><AddressPrefix>10.1.0.0/16</AddressPrefix>"
            "</Subnet></Subnets></VirtualNetworkSite></VirtualNetworkSites>",
        {}}});
  // Two replies for one path: the first status query sees InProgress, the second sees Failed.
  az.classicReply(
      "GET", "/operations/req-1",
      {{200,
        std::string("<Operation ") + kNs + "><ID>req-1</ID><Status>InProgress</Status></Operation>",
        {}},
       {200,
        std::string("<Operation ") + kNs +
            "><ID>req-1</ID><Status>Failed</Status><HttpStatusCode>400"
            "</HttpStatusCode><Error><Code>Networking.DeploymentVNetAddressAllocation"
            "Failure</Code><Message>no room</Message></Error></Operation>",
        {}}});
  ServiceManagement sms = client(az.clientPem());

  Json services = sms.listHostedServices();
  // The root list element itself becomes the array, even with a single HostedService inside, so
  // callers can iterate without a special case for one entry.
  ASSERT_TRUE(services.is_array());
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["service_name"], "svc1");
  EXPECT_EQ(services[0]["hosted_service_properties"]["location"], "West US");
  EXPECT_EQ(services[0]["hosted_service_properties"]["description"], "");

  Json dep = sms.getDeploymentByName("vm1", "vm1");
  EXPECT_EQ(dep["status"], "Running");
  ASSERT_EQ(dep["role_instance_list"].size(), 1u);
  EXPECT_EQ(dep["role_instance_list"][0]["instance_status"], "ReadyRole");
  EXPECT_EQ(dep["role_list"][0]["os_virtual_hard_disk"]["disk_name"], "vm1-vm1-0");

  Json sites = sms.listVirtualNetworkSites();
  EXPECT_EQ(sites[0]["name"], "web---10-0-0-4");
  // List items that hold only text become plain strings, not objects keyed by element name.
  EXPECT_EQ(sites[0]["address_space"]["address_prefixes"], Json::array({"10.1.0.0/16"}));
  EXPECT_EQ(sites[0]["subnets"][0]["address_prefix"], "10.1.0.0/16");

  EXPECT_EQ(sms.getOperationStatus("req-1")["status"], "InProgress");
  // A failed operation is still an HTTP 200 reply, so it is returned as a record and does not
  // throw; callers must look at its status and error.
  Json failed = sms.getOperationStatus("req-1");
  EXPECT_EQ(failed["status"], "Failed");
  EXPECT_EQ(failed["error"]["code"], "Networking.DeploymentVNetAddressAllocationFailure");
}

TEST_F(ClassicFakeTest, VirtualMachineDeploymentSendsTheRecordsAndAnswersTheRequestId) {
  // The body is empty, so the request id can only come from the response header.
  az.classicReply("POST", "/services/hostedservices/svc/deployments",
                  {{202, "", {{"x-ms-request-id", "req-9"}}}});
  VirtualMachineDeployment d;
  d.serviceName = d.deploymentName = d.label = d.roleName = "svc";
  // Filled by position; the final false is what arrives below as
  // disable_ssh_password_authentication.
  d.systemConfig = {"ubuntu", "ubuntu", "pw-123?", false};
  d.osVirtualHardDisk = {"img", "https://store/vhds/svc.vhd", "", ""};
  ConfigurationSet net;
  net.inputEndpoints.push_back({"SSH", "tcp", "22", "22", "", false});
  net.subnetNames = {"public-1"};
  net.staticPrivateIp = "10.1.0.4";
  d.networkConfig = net;
  d.virtualNetworkName = "web---10-0-0-4";
  d.reservedIpName = "ip-web---10-0-0-4";
  d.roleSize = "Small";

  ServiceManagement sms = client(az.clientPem());
  EXPECT_EQ(sms.createVirtualMachineDeployment(d), (Json{{"request_id", "req-9"}}));

  auto req = az.classicRequests().back();
  EXPECT_EQ(req.header("Content-Type"), "application/xml");
  // Parsing the sent XML with the client's own reader lets the checks use snake case names. Values
  // arrive as text, hence "false" as a string below.
  Json sent = xmlToRecord(req.body);
  EXPECT_EQ(sent["name"], "svc");
  // The test sets no slot, so this is the default.
  EXPECT_EQ(sent["deployment_slot"], "production");
  EXPECT_EQ(sent["label"], "svc");  // a deployment label is plain text
  const Json& role = sent["role_list"][0];
  EXPECT_EQ(role["role_type"], "PersistentVMRole");
  // Set 0 is the system configuration and set 1 the network configuration.
  EXPECT_EQ(role["configuration_sets"][0]["user_password"], "pw-123?");
  EXPECT_EQ(role["configuration_sets"][0]["disable_ssh_password_authentication"], "false");
  EXPECT_EQ(role["configuration_sets"][1]["input_endpoints"][0]["name"], "SSH");
  EXPECT_EQ(role["configuration_sets"][1]["subnet_names"], Json::array({"public-1"}));
  EXPECT_EQ(role["configuration_sets"][1]["static_virtual_network_ip_address"], "10.1.0.4");
  EXPECT_EQ(role["os_virtual_hard_disk"]["source_image_name"], "img");
  EXPECT_EQ(sent["reserved_ip_name"], "ip-web---10-0-0-4");
}

TEST_F(ClassicFakeTest, ErrorsCarryTheServiceMessageAndTransientOnesAreRetried) {
  ServiceManagement sms = client(az.clientPem());
  try {
    sms.deleteReservedIpAddress("ip-x");
    // Reached only when nothing was thrown; FAIL records the failure and returns, so it does not
    // enter the catch below.
    FAIL() << "no error";
  } catch (const ServiceManagementError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "ResourceNotFound");
    // The text is the code, a colon and the service's message.
    EXPECT_EQ(std::string(e.what()),
              "ResourceNotFound: The resource /services/networking/reservedips/ip-x does not "
              "exist.");
  }

  az.classicReply(
      "GET", "/locations",
      {{503, "<Error><Code>ServerBusy</Code><Message>busy</Message></Error>", {}},
       {200,
        std::string("<Locations ") + kNs + "><Location><Name>West US</Name></Location></Locations>",
        {}}});
  EXPECT_EQ(sms.listLocations()[0]["name"], "West US");
  // The sleeper covers the whole test, so a single entry shows one wait after the 503 and none for
  // the earlier 404.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1}));
  EXPECT_EQ(az.classicRequests().back().header("x-ms-version"), "2015-04-01");
}

}  // namespace

}  // namespace classic_fake_test
