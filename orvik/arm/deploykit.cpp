/*
 * Lists a subscription's VNets, logs them as a table, then handles them one at a time: it builds a
 * request from the VNet and the stage configuration, looks the gateway up by name at the
 * controller, and skips, completes or creates it. The lookup decides which, so it must come before
 * the create call. Nothing is caught here, so an exception ends the run with later VNets
 * untouched, while requests already made for earlier ones stand.
 */
#include "orvik/arm/deploykit.h"

#include "orvik/arm/basekit.h"
#include "orvik/arm/korvane.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/surveykit.h"
#include "platform/azure/clients.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

namespace {

using platform::Json;

// Text of 25 or more characters comes back whole, not cut. The size test also keeps the unsigned
// subtraction from wrapping to a huge count.
std::string pad(const std::string& text) {
  return text.size() >= static_cast<size_t>(DeployKit::COLUMN_WIDTH)
             ? text
             : text + std::string(DeployKit::COLUMN_WIDTH - text.size(), ' ');
}

// Checks each level before indexing, so a missing or empty prefix list becomes a KeyError. The
// table calls this for the whole list first, so one such VNet stops the run before a gateway is
// requested.
std::string firstPrefix(const Json& vnet) {
  const Json& space = netmodel::prop(vnet, "addressSpace");
  if (!space.is_object() || !space.contains("addressPrefixes") ||
      !space["addressPrefixes"].is_array() || space["addressPrefixes"].empty())
    throw platform::KeyError("addressSpace.addressPrefixes");
  return platform::str(space["addressPrefixes"][0]);
}

std::string joinRoutes(const Json& routes) {
  if (!routes.is_array()) throw platform::TypeError("'spoke_routes' is not a list");
  std::string joined;
  for (const auto& r : routes) {
    if (!r.is_string()) throw platform::TypeError("an element of 'spoke_routes' is not text");
    joined += (joined.empty() ? "" : ",") + r.get<std::string>();
  }
  return joined;
}

// The controller's record of the gateway, or null when it has none.
Json knownGateway(const std::string& api_url, const std::string& CID, const std::string& name) {
  Korvane::GetGatewayInfoArgs args;
  args.api_endpoint_url = api_url + "api";
  args.CID = CID;
  args.gw_name = name;
  const Json body = Korvane::get_gateway_info(args).json();
  // A missing "return" reads as null, which is not true, so it counts as no record, as do results
  // that are not an object.
  if (!body.is_object() || body.value("return", Json()) != true) return nullptr;
  const Json results = body.value("results", Json());
  return results.is_object() ? results : Json();
}

// What keeps a known gateway from being the one asked for; empty when it is that one.
std::string mismatch(const Json& known, const Korvane::CreateSpokeGwArgs& a) {
  // The VNet is compared first, so a gateway that differs in both respects is reported by its
  // place alone.
  const Json vpc = known.value("vpc_id", Json());
  if (!netmodel::sameId(vpc, a.vpc_id)) return "it is in " + platform::str(vpc);
  const Json size = known.value("gw_size", Json());
  // Size counts only when both sides state one; with no configured size, a gateway of whatever
  // size is accepted.
  if (!a.gw_size.empty() && size.is_string() && !size.get<std::string>().empty() &&
      size.get<std::string>() != a.gw_size)
    return "its size is " + size.get<std::string>() + ", not " + a.gw_size;
  return "";
}

}  // namespace

void DeployKit::deploy_spoke_gw_in_vnet(const std::string& subscription_id,
                                        const lib::arm_utils::Credential& credentials,
                                        const Json& accounts_data, const std::string& api_url,
                                        const std::string& CID) {
  auto& log = platform::log::getLogger("orvik");
  if (!lib::arm_utils::_check_cred_id(subscription_id, credentials)) return;
  const Json vnets = lib::arm_utils::get_all_vnets(subscription_id, credentials);

  const std::string rule = "  " + std::string(63, '.');
  log.info("- Detected " + std::to_string(vnets.size()) + " vnets");
  log.info(rule);
  log.info("  " + pad("Vnet name") + pad("Vnet cidr") + "rg");
  log.info(rule);
  for (const auto& vnet : vnets) {
    const std::string id = platform::str(platform::item(vnet, "id"));
    log.info("  " + pad(platform::str(platform::item(vnet, "name"))) + pad(firstPrefix(vnet)) +
             SurveyKit::idPart(id, 4));
  }

  for (const auto& vnet : vnets) {
    basekit::Common::logVnetHeader(vnet);
    SurveyKit::list_subnets(vnet);
    const std::string name = platform::str(platform::item(vnet, "name"));
    Korvane::CreateSpokeGwArgs a;
    a.api_endpoint_url = api_url + "api";
    a.CID = CID;
    a.vpc_access_account_name = platform::str(platform::item(accounts_data, "acc_name"));
    a.vpc_region_name = platform::str(platform::item(accounts_data, "aws_region"));
    a.vpc_id = platform::str(platform::item(vnet, "id"));
    a.krv_tgw_name = platform::str(platform::item(accounts_data, "transit_gw"));
    a.zorrel_subnet_1 = platform::item(accounts_data, "zorrel_az1");
    a.zorrel_subnet_2 = platform::item(accounts_data, "zorrel_az2");
    a.spoke_routes = joinRoutes(platform::item(accounts_data, "spoke_routes"));
    a.zorrel_mode = platform::item(accounts_data, "zorrel_mode");
    // A VNet "app1" gives "app1-spoke-gw", and its HA gateway is looked up as
    // "app1-spoke-gw-hagw". The name is the lookup key on a re-run, so changing the suffix would
    // hide existing gateways.
    a.gw_name = name + SPOKE_GW_SUFFIX;
    if (accounts_data.contains("spoke_gw_size") && !accounts_data["spoke_gw_size"].is_null())
      a.gw_size = platform::str(accounts_data["spoke_gw_size"]);
    if (!platform::truthy(a.zorrel_mode)) {
      // Both gateways go into the spoke subnet that staging made in the VNet.
      const Json spoke = lib::arm_utils::findSpokeSubnet(subscription_id, credentials, vnet);
      // This ends the whole run, unlike a mismatch, which skips one VNet. It also comes before the
      // lookup, so a VNet whose gateways exist still needs its spoke subnet.
      if (spoke.is_null())
        throw platform::ValueError("no spoke subnet " + std::string(lib::arm_utils::SPOKE_SUBNET_NAME) +
                                   " in VNet " + name);
      const Json one = {{"CidrBlock", netmodel::prop(spoke, "addressPrefix")}};
      // The subnet appears twice, once per gateway. It is captured by value because the callback
      // is used after this block has ended.
      a.ec2_resource = [one](const Json&) { return Json::array({one, one}); };
    }
    // A re-run finds what an earlier run made: that is the goal reached, not a failure.
    const Json known = knownGateway(api_url, CID, a.gw_name);
    if (!known.is_null()) {
      const std::string other = mismatch(known, a);
      if (!other.empty()) {
        log.error("**Error** spoke gateway " + a.gw_name + " exists already but " + other +
                  " -- left as it is");
        continue;
      }
      // Tells create_spoke_gw that the main gateway is there. It matters only when the HA lookup
      // below finds nothing, since otherwise the request is dropped.
      a.gateway_exists = true;
      if (!knownGateway(api_url, CID, a.gw_name + HA_GW_SUFFIX).is_null()) {
        log.info("- Spoke gateway " + a.gw_name + " and its HA gateway exist already in " + name +
                 " -- nothing to do");
        continue;
      }
      log.info("- Spoke gateway " + a.gw_name + " exists already in " + name +
               " -- its HA gateway is added");
    }
    // Reached with gateway_exists left at its default for an unknown gateway, or set to true when
    // only the HA gateway is absent.
    Korvane::create_spoke_gw(a);
  }
}

}  // namespace orvik::arm
