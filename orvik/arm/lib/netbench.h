// Classic (Service Management) VNet utilities for a test harness: read and rewrite a
// subscription's network configuration, create and remove sandbox VNets, start a probe VM in one,
// wait on asynchronous operations, run ping checks through a remote shell, clean a sandbox up
// again, and power Resource Manager VMs off and on.
//
// Plain functions without state. The harness supplies its settings (setHarnessVariables) and its
// remote-shell helpers (setRemoteShell); each function looks them up when it runs, so the library
// works without them and only the calls that need a missing one fail, with ImportError.
//
// The Service Management endpoint is https://management.core.windows.net unless
// AZURE_SERVICE_MANAGEMENT_URL names another; AZURE_CA_BUNDLE adds a CA to trust. Resource
// Manager and sign-in endpoints: AZURE_RESOURCE_MANAGER_URL, AZURE_AUTHORITY_HOST.
// The probe VM's login password comes from ORVIK_PROBE_VM_PASSWORD; there is no built-in one, so
// without it no probe VM is created. It is sent in the deployment request only and never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/azure/classic.h"
#include "platform/log/log.h"
#include "platform/value/json.h"

namespace orvik::arm::lib::netbench {

using platform::Json;
using platform::azure::ServiceManagement;
using Logger = platform::log::Logger;

// ---- constants ----
extern const char* const MS_MANAGEMENT_HOST;
// A RouteTable request body with placeholders for name, label and location (208 characters).
extern const std::string rtb_xml_template;
constexpr int SHORT_COUNTER = 120;
constexpr int LONG_COUNTER = 300;

// Namespace of the network-configuration schema.
extern const char* const kNetworkConfigurationNamespace;
// The environment variable that holds the probe VM's password, and its default.
constexpr const char* kProbePasswordVariable = "ORVIK_PROBE_VM_PASSWORD";
// The description a probe's cloud service is created with; clean-up deletes only such services.
constexpr const char* kProbeServiceDescription = "create vosket VNET from the Windows Azure cloud";

// ---- the harness ----
// A harness piece that was not provided: "No module named 'variables'" and the like.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings dictionary `variables` (vosket_ip, azure_subscription_id, azure_cert_path,
// azure_account_name); nullopt removes it.
void setHarnessVariables(std::optional<Json> variables);

// An open SSH session of the harness; a null handle means the login failed.
class SshSession {
 public:
  virtual ~SshSession() = default;
};
using SshClient = std::shared_ptr<SshSession>;

struct SshLogin {
  std::string ip;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> keyFile;
  // The host's key must be found in this file; a session to an unknown or changed key fails.
  std::string knownHostsFile;
};

// The harness's remote-shell helpers.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // The known-hosts file against which launch_ssh_client verifies host keys.
  virtual std::string known_hosts_file() const = 0;
  virtual SshClient launch_ssh_client(Logger& logger, const SshLogin& login) = 0;
  // The verdict of pinging `instanceIp` from the session's host (returned to the caller as it
  // is); `retry` absent: the helper's own default.
  virtual Json ping_aws_user_instance(Logger& logger, const SshClient& ssh,
                                      const std::string& instanceIp, const std::string& vnetName,
                                      std::optional<int> retry) = 0;
  virtual void close_ssh_client(Logger& logger, const SshClient& ssh) = 0;
};
void setRemoteShell(std::shared_ptr<RemoteShell> shell);

// The random integer of the probe's service name (both bounds possible); tests replace it.
using RandInt = std::function<int(int low, int high)>;
RandInt setRandint(RandInt randint);  // returns the previous one; empty restores the default

// ---- IPv4 address helpers ----
int64_t ipstring_to_int(const std::string& ip_addr);
// `ipaddr`: a number, or a text read as a decimal number.
int64_t cidrstring_to_ipint(const std::string& cidr, const Json& ipaddr);
std::string int_to_ipstring(int64_t number);
int calculate_vpc_subnet_bitlen(const Json& local_subnet_size);

// ---- network-configuration document ----
int get_xml_header_length();
std::string get_xml_from_json(const Json& json_input);
Json get_empty_vnet_json();
Json form_new_vnet_json_with_vnet_name_with_local_ip(Logger& logger, const std::string& vnet_name,
                                                     const std::string& location, const Json& cidr,
                                                     const Json& subnet_arry);
Json form_new_vnet_json_with_vnet_name(const std::string& vnet_name, const std::string& location,
                                       const Json& cidr, const Json& subnet_arry);
Json& add_one_vnet_json(Json& vnet_json, const Json& new_node);
Json& remove_one_vnet_from_json(Json& vnet_json, const std::string& vnet_name);

// ---- VNet names ----
bool validate_vnet_name(Logger& logger, const std::string& vnet_name);
std::string get_vnet_name_with_local_ip(const std::string& vnet_name);

// ---- reading and writing the network configuration ----
Json get_existing_vnet_json_from_azure(Logger& logger, const std::string& subscription_id,
                                       const std::string& cert_file, const std::string& vnet_name);
Json get_all_existing_vnets_json_from_azure(Logger& logger, const std::string& subscription_id,
                                            const std::string& cert_file);
Json get_vnet_subnets_in_azure(Logger& logger, const std::string& subscription_id,
                               const std::string& cert_path, const std::string& vnet_name);
bool set_vnets_in_azure(Logger& logger, const std::string& subscription_id,
                        const std::string& cert_path, const Json& vnet_json);

// ---- sandbox VNets ----
bool vnet_name_in_azure(const std::string& subscription_id, const std::string& cert_path,
                        const std::string& vnet_name);
bool azure_api_works(Logger& logger, const std::string& account_name,
                     const std::string& subscription_id, const std::string& certificate_path);
bool add_new_vnet_in_azure(Logger& logger, const std::string& subscription_id,
                           const std::string& cert_path, const std::string& vnet_name,
                           const std::string& location, const std::string& cidr,
                           const Json& subnet_arry);
bool create_vnet_sandbox(Logger& logger, const std::string& vnet_name,
                         const std::string& vnet_region, const std::string& vnet_cidr);
bool remove_vnet_in_azure(Logger& logger, const std::string& vnet_name);

// ---- waits ----
// The instance_status of the first role instance of that name; null when none.
Json get_role_instance_status(const Json& deployment, const std::string& role_instance_name);
std::string wait_for_async(Logger& logger, const ServiceManagement& sms,
                           const std::string& request_id, int max_count);
bool wait_for_role(Logger& logger, const ServiceManagement& sms, const std::string& service_name,
                   const std::string& deployment_name, const std::string& role_instance_name,
                   int max_count, const std::string& status = "ReadyRole");
bool wait_for_deployment(Logger& logger, const ServiceManagement& sms,
                         const std::string& service_name, const std::string& deployment_name,
                         const std::string& state);
bool wait_for_vm_to_be_ready(Logger& logger, const ServiceManagement& sms,
                             const std::string& vm_name, const std::string& state);

// ---- probe VM ----
std::string get_image_name(Logger& logger);
// The cutting rule of get_image_name applied to another address.
std::string image_name_from_address(Logger& logger, const std::string& address);
bool create_user_instance(Logger& logger, const std::string& vnet_name, const std::string& vnet_id,
                          const std::string& vnet_region, const std::string& vnet_size,
                          Json& instance_info);
// Deletes the probe's deployment, cloud service and reserved address, in this order; a piece
// that is absent (a probe creation that stopped early, an earlier clean-up) is passed over at
// INFO, so the clean-up can always be run again. True when nothing is left of the three.
bool cleanup_vnet_resources(Logger& logger, const std::string& vnet_name,
                            const std::string& vnet_region, const Json& instance_info);

// ---- ping checks ----
Json vpn_ping_user_instance(Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                            const std::string& ssh_username,
                            const std::optional<std::string>& ssh_pwd, const Json& instance_info);
Json ping_between_vm(Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                     const std::string& ssh_username,
                     const std::optional<std::string>& ssh_pwd = std::nullopt,
                     const std::optional<std::string>& instance_ip = std::nullopt, int retry = 10,
                     const std::optional<std::string>& ssh_key_file = std::nullopt);

// ---- Resource Manager helpers ----
void stop_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME,
             const std::string& VM_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
             const std::string& KEY);
void start_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME,
              const std::string& VM_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
              const std::string& KEY);
void del_azure_route_table(Logger& LOGGER, const std::string& SUBSCRIPTION_ID,
                           const std::string& RESOURCE_GROUP_NAME,
                           const std::string& ROUTE_TABLE_NAME, const std::string& ROUTE_NAME,
                           const std::string& TENANT_ID, const std::string& CLIENT,
                           const std::string& KEY);

}  // namespace orvik::arm::lib::netbench
