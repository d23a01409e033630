/*
 * Reads the parts of a loaded YAML configuration that the Azure tools need and writes their log
 * banners. A tool converts the YAML first, then has the log files placed below the output folder,
 * and passes the returned logging configuration to the logger before it checks the label, so that
 * a wrong label is reported through the configured log. The account entries become a map from
 * subscription id to credential record, which getSubscription then searches. Loading, label and
 * log file handling are passed on to the classes shared with the other tools.
 */
#include "orvik/arm/basekit.h"

#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/basekit.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::basekit {

using platform::item;
using platform::Json;
using Aws = ::orvik::Common;
using Dual = ::orvik::DualCloudBase::Common;

namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.basekit"); }

// Hands back the reference it was given, so a caller can loop over the result directly; the name
// serves the error message only.
const Json& list(const Json& value, const std::string& name) {
  if (!value.is_array()) {
    throw platform::TypeError(name + " must be a list, not '" + platform::kindName(value) + "'");
  }
  return value;
}

// {"dir_id", "app_id", "secret_env"} from the three credential keys of an entry.
Json credentialRecord(const Json& entry) {
  Json record = Json::object();
  record["dir_id"] = platform::str(item(entry, "arm_directory_id"));
  record["app_id"] = platform::str(item(entry, "arm_application_id"));
  // Copied as text like the other two; nothing is looked up in the environment here.
  record["secret_env"] = platform::str(item(entry, "arm_application_secret_env"));
  return record;
}

// The two sections that list subscriptions keep the id under different keys, hence idKey; the
// records have the same shape, so getSubscription works on either map. An id listed twice keeps
// the record of its later entry, and an empty list gives an empty map.
Json subscriptionMap(const Json& entries, const std::string& name, const char* idKey) {
  Json map = Json::object();
  for (const auto& entry : list(entries, name)) {
    map[platform::str(item(entry, idKey))] = credentialRecord(entry);
  }
  return map;
}

}  // namespace

// From Azure's location name to its display name. The display names are written out because blanks
// and capitals cannot be derived from the key: "usdodeast" is "USDoD East", "eastus2" is "East US
// 2".
const Json Common::REGION = {
    {"eastus", "East US"},
    {"eastus2", "East US 2"},
    {"centralus", "Central US"},
    {"northcentralus", "North Central US"},
    {"southcentralus", "South Central US"},
    {"westcentralus", "West Central US"},
    {"westus", "West US"},
    {"westus2", "West US 2"},
    {"westus3", "West US 3"},
    {"canadacentral", "Canada Central"},
    {"canadaeast", "Canada East"},
    {"brazilsouth", "Brazil South"},
    {"brazilsoutheast", "Brazil Southeast"},
    {"mexicocentral", "Mexico Central"},
    {"northeurope", "North Europe"},
    {"westeurope", "West Europe"},
    {"uksouth", "UK South"},
    {"ukwest", "UK West"},
    {"francecentral", "France Central"},
    {"francesouth", "France South"},
    {"germanywestcentral", "Germany West Central"},
    {"germanynorth", "Germany North"},
    {"switzerlandnorth", "Switzerland North"},
    {"switzerlandwest", "Switzerland West"},
    {"norwayeast", "Norway East"},
    {"norwaywest", "Norway West"},
    {"swedencentral", "Sweden Central"},
    {"swedensouth", "Sweden South"},
    {"polandcentral", "Poland Central"},
    {"italynorth", "Italy North"},
    {"spaincentral", "Spain Central"},
    {"eastasia", "East Asia"},
    {"southeastasia", "Southeast Asia"},
    {"japaneast", "Japan East"},
    {"japanwest", "Japan West"},
    {"koreacentral", "Korea Central"},
    {"koreasouth", "Korea South"},
    {"centralindia", "Central India"},
    {"southindia", "South India"},
    {"westindia", "West India"},
    {"jioindiawest", "Jio India West"},
    {"jioindiacentral", "Jio India Central"},
    {"australiaeast", "Australia East"},
    {"australiasoutheast", "Australia Southeast"},
    {"australiacentral", "Australia Central"},
    {"australiacentral2", "Australia Central 2"},
    {"newzealandnorth", "New Zealand North"},
    {"uaenorth", "UAE North"},
    {"uaecentral", "UAE Central"},
    {"qatarcentral", "Qatar Central"},
    {"israelcentral", "Israel Central"},
    {"southafricanorth", "South Africa North"},
    {"southafricawest", "South Africa West"},
    {"usgovvirginia", "USGov Virginia"},
    {"usgovarizona", "USGov Arizona"},
    {"usgovtexas", "USGov Texas"},
    {"usdodeast", "USDoD East"},
    {"usdodcentral", "USDoD Central"},
    {"chinaeast", "China East"},
    {"chinaeast2", "China East 2"},
    {"chinaeast3", "China East 3"},
    {"chinanorth", "China North"},
    {"chinanorth2", "China North 2"},
    {"chinanorth3", "China North 3"},
};

// Splits at every slash, so the leading slash of a resource id makes field 0 empty.
// "/subscriptions/S/resourceGroups/G" has five fields: position 2 is "S", and both 4 and -1 are
// "G". Positions outside the fields raise a KeyError.
std::string Common::idPart(const std::string& id, int position) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = id.find('/', start);
    // On the last field slash is npos; the length is then larger than what is left, and substr
    // cuts it to the rest of the text.
    fields.push_back(id.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const long n = static_cast<long>(fields.size());
  // Negative positions count from the end. The sum is signed, so one that reaches too far shows as
  // negative: with five fields, -6 becomes -1 and is rejected below.
  const long at = position < 0 ? n + position : position;
  if (at < 0 || at >= n) throw platform::KeyError(std::to_string(position));
  return fields[static_cast<std::size_t>(at)];
}

Json Common::convert_yaml_to_json(const std::string& file_path) {
  return Dual::convert_yaml_to_json(file_path);
}

// Returns a reference to the logging configuration: a caller may still change it, such as the
// console level, before passing it to platform::log::configure.
Json& Common::initLogLocation(const Json& accounts_data) {
  Dual::ensureDetailLevel();
  return Dual::pointLogFilesWithDetail(
      platform::str(item(item(accounts_data, "terraform"), "terraform_output")) + "/log");
}

std::string Common::outputFolder(const Json& accounts_data) {
  // A null section, or one without the key, is no output folder either.
  const Json none;
  const Json& terraform = accounts_data.is_object() ? accounts_data.value("terraform", none) : none;
  // Only a missing key leads to the fallback. A terraform_output that is present but null is still
  // turned into text and returned.
  if (terraform.is_object() && terraform.contains("terraform_output"))
    return platform::str(terraform.at("terraform_output"));
  return ".";
}

// Unlike initLogLocation, this accepts a YAML without a terraform section: outputFolder then gives
// ".", and the logs go to "./log".
Json& Common::intLogLocationMgmtVnetCidr(const Json& accounts_data) {
  Dual::ensureDetailLevel();
  return Dual::pointLogFilesWithDetail(outputFolder(accounts_data) + "/log");
}

std::filesystem::path Common::get_data_path() { return Aws::get_data_path(); }

Json Common::getLabel(const Json& accounts_data) { return Aws::getLabel(accounts_data); }

// The label must match exactly, case included. The result is never false: a missing or different
// label leaves by the exception, so callers need not test the return value.
bool Common::expectYamlType(const Json& accounts_data, const std::string& kind) {
  const bool labelled = accounts_data.is_object() && accounts_data.contains("label");
  if (labelled && accounts_data.at("label") == kind) return true;
  logger().error("**Error** expecting " + kind + " type yaml, but the label is " +
                 (labelled ? platform::repr(accounts_data.at("label")) : std::string("missing")));
  throw platform::sys::Exit{1};
}

Json Common::getAzureSubscriptionInfo(const Json& accounts_data) {
  return subscriptionMap(item(accounts_data, "account_info"), "account_info", "subscription_id");
}

Json Common::getVnetCidrSubscriptionInfo(const Json& accounts_data) {
  return subscriptionMap(item(accounts_data, "vnet_cidr"), "vnet_cidr", "arm_subscription_id");
}

// An unknown id gives null, not an error, so the caller has to expect a record without fields.
Json Common::getSubscription(const Json& subscriptionMap, const std::string& subscriptionId) {
  if (!subscriptionMap.is_object() || !subscriptionMap.contains(subscriptionId)) return nullptr;
  return subscriptionMap.at(subscriptionId);
}

// Gives one text per VNet, whichever form the YAML uses: the list ["A", "B"] becomes "A,B" without
// a blank, a single value becomes its text, and an empty list becomes "". A null vnets gives an
// empty map.
Json Common::getSubscriptionVnets(const Json& accountRecord) {
  const Json& vnets = item(accountRecord, "vnets");
  Json out = Json::object();
  if (vnets.is_null()) return out;
  if (!vnets.is_object()) {
    throw platform::TypeError("vnets must be a map of VNet name to ranges, not '" +
                              platform::kindName(vnets) + "'");
  }
  for (const auto& [name, ranges] : vnets.items()) {
    if (ranges.is_array()) {
      std::string joined;
      for (const auto& range : ranges) joined += (joined.empty() ? "" : ",") + platform::str(range);
      out[name] = joined;
    } else {
      out[name] = platform::str(ranges);
    }
  }
  return out;
}

Json Common::getAllowVpcCidr(const Json& accounts_data) {
  return Aws::getAllowVpcCidr(accounts_data);
}

Json Common::getControllerPrivateIp(const Json& accounts_data) {
  return item(item(accounts_data, "config"), "ctrl_private_ip");
}

Json Common::getPreStageDefaultRouteTable(const Json& accounts_data) {
  return item(item(accounts_data, "config"), "default_route_table");
}

// Afterwards options holds a value for each listed name: the configured one once validateBoolean
// has returned, else false. Values that options held under these names before are overwritten, and
// a null config sets them all to false.
void Common::readGlobalConfigOption(const Json& accounts_data, Json& options) {
  const Json& config = item(accounts_data, "config");
  for (const auto& [name, type] : GLOBAL_ATTRIBUTE_LIST) {
    if (config.is_object() && config.contains(name)) {
      Aws::validateBoolean("Global", name, config.at(name));
      options[name] = config.at(name);
    } else {
      options[name] = false;
    }
  }
}

void Common::logCommandOptions(const std::string& command) { Aws::logCommandOptions(command); }

// Logged at WARNING, so the banner also passes a console handler set to that level; the VNet
// header below is INFO and needs a lower one.
void Common::logSubscription(const std::string& subscriptionId) {
  Aws::logBanner(logger(), platform::log::WARNING, '+',
                 {"    Subscription ID :  " + subscriptionId});
}

// Absent fields are shown as empty text and absent prefixes as an empty list, so an incomplete
// VNet record still gets its header.
void Common::logVnetHeader(const Json& vnet) {
  auto text = [&](const char* key) {
    return vnet.is_object() && vnet.contains(key) ? platform::str(vnet.at(key)) : std::string();
  };
  Json prefixes = Json::array();
  if (vnet.is_object() && vnet.contains("properties")) {
    const Json& props = vnet.at("properties");
    if (props.is_object() && props.contains("addressSpace") &&
        props.at("addressSpace").is_object()) {
      prefixes = props.at("addressSpace").value("addressPrefixes", Json::array());
    }
  }
  Aws::logBanner(
      logger(), platform::log::INFO, '-',
      {"    Vnet Name : " + text("name"), "    Vnet ID   : " + text("id"),
       "    Region    : " + text("location"), "    CIDRs     : " + platform::repr(prefixes)});
}

}  // namespace orvik::arm::basekit
