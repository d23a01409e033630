// Configuration, banner and naming helpers of the Azure tools and libraries: the class `Common`
// of orvik.arm.basekit, a namespace of class-level operations. Where an operation behaves as its
// namesake of the AWS side (orvik/basekit.h) or of the cross-cloud helpers (DualCloudBase.h),
// it is that operation.
//
// Keys it reads of an "AZURE" document, beyond those every Azure tool reads itself:
//   terraform.terraform_output                 the output folder; logs go to <it>/log
//   config.allow_vpc_cidrs                     ranges inside which VNet prefixes count
//   config.ctrl_private_ip                     the controller's private address
//   config.default_route_table                 suffix of a VNet's pre-stage route table
//   config.check_gateway_existence             boolean global option, false when absent
//   account_info[].subscription_id             the subscription
//   account_info[].arm_directory_id            the service principal's directory (tenant)
//   account_info[].arm_application_id          its application (client) id
//   account_info[].arm_application_secret_env  the environment variable holding its secret
// A "MGMT_VNET_CIDR" document names the same three credential keys in each vnet_cidr record; its
// logs go to <terraform.terraform_output>/log, or to ./log when it has no terraform section.
// The secret itself is never read from a document. A missing key is a platform::KeyError naming
// it; a section of the wrong kind a platform::TypeError.
#pragma once

#include <filesystem>
#include <string>

#include "platform/value/json.h"

namespace orvik::arm::basekit {

class Common {
 public:
  Common() = delete;

  // Positions in an Azure resource id split at "/":
  // /subscriptions/{sub}/resourceGroups/{rg}/providers/Microsoft.Network/virtualNetworks/{vnet}
  // /virtualNetworkPeerings/{peering}. PEER_I counts from the end: the last field.
  static constexpr int SUB_I = 2;
  static constexpr int RG_I = 4;
  static constexpr int VNET_I = 8;
  static constexpr int PEER_I = -1;
  // The field of `id` at a position above (negative: from the end). platform::KeyError naming
  // the position when the id has no such field.
  static std::string idPart(const std::string& id, int position);

  // Azure region name (a resource's `location`) -> the region text of a route table's tfvars
  // entry. Read with platform::item: a region missing from it is a KeyError naming the region.
  static const platform::Json REGION;

  // ---- loading and logging ----
  static platform::Json convert_yaml_to_json(const std::string& file_path);
  // The DETAIL level (installed unless it is already), the two log files pointed into
  // <terraform.terraform_output>/log and DETAIL records let through to orvik.log. Returns the
  // process-wide logging configuration, not yet applied.
  static platform::Json& initLogLocation(const platform::Json& accounts_data);
  // The same for a "MGMT_VNET_CIDR" document, which need not have a terraform section.
  static platform::Json& intLogLocationMgmtVnetCidr(const platform::Json& accounts_data);
  // terraform.terraform_output when the document gives it, else "." (also for a null section).
  static std::string outputFolder(const platform::Json& accounts_data);
  static std::filesystem::path get_data_path();

  // ---- the document ----
  static platform::Json getLabel(const platform::Json& accounts_data);
  // True when the document's label is `kind`; otherwise ERROR "**Error** expecting <kind> type
  // yaml, but the label is <label>" and the process ends with status 1, before any work is
  // done on a document of another kind.
  static bool expectYamlType(const platform::Json& accounts_data, const std::string& kind);

  // ---- subscriptions and their credentials ----
  // subscription id -> credential record {"dir_id", "app_id", "secret_env"}, in document order
  // (a subscription listed twice keeps its first place and its last record).
  static platform::Json getAzureSubscriptionInfo(const platform::Json& accounts_data);
  static platform::Json getVnetCidrSubscriptionInfo(const platform::Json& accounts_data);
  // The record of that subscription, or null when the map has none.
  static platform::Json getSubscription(const platform::Json& subscriptionMap,
                                        const std::string& subscriptionId);
  // The record's `vnets` as VNet name -> ranges text (a list of ranges joined by ","); null
  // gives an empty map.
  static platform::Json getSubscriptionVnets(const platform::Json& accountRecord);

  // ---- global options ----
  static platform::Json getAllowVpcCidr(const platform::Json& accounts_data);
  static platform::Json getControllerPrivateIp(const platform::Json& accounts_data);
  static platform::Json getPreStageDefaultRouteTable(const platform::Json& accounts_data);
  // Adds each flag of GLOBAL_ATTRIBUTE_LIST from the `config` section (validated, false when
  // absent) to `options`; other options stay.
  static void readGlobalConfigOption(const platform::Json& accounts_data, platform::Json& options);
  static inline const std::vector<std::pair<std::string, std::string>> GLOBAL_ATTRIBUTE_LIST{
      {"check_gateway_existence", "boolean"}};

  // ---- banners ----
  static void logCommandOptions(const std::string& command);
  static void logSubscription(const std::string& subscriptionId);
  // `vnet` is the Resource Manager's virtual network (name, id, location,
  // properties.addressSpace.addressPrefixes); what it lacks is left out of the banner.
  static void logVnetHeader(const platform::Json& vnet);
};

}  // namespace orvik::arm::basekit
