// The AWS switch-traffic library of the switch-traffic and clean-up tools: gateway naming, a
// VPC's address ranges, the pairing of original and replacement route tables, and SNAT on the
// VPC's spoke gateways. A class of class-level operations with a dry-run flag; never
// instantiated. Logs on "orvik.cutoverkit".
//
// Dry run: the SNAT operations log what they would send and send nothing; naming, range and
// route-table discovery only read and behave the same in both modes.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/res/LeafCard.h"
#include "orvik/res/NetRangeCard.h"
#include "platform/value/json.h"

namespace platform::aws {
class Client;
class Vpc;
}  // namespace platform::aws

namespace orvik {

class SwitchTraffic {
 public:
  SwitchTraffic() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }

  // The one truth test of the switch options (enable_spoke_egress, configure_spoke_gw_hs, ...)
  // in both directions: the boolean true, or the number 1 as a loader may give it.
  static bool equalsTrue(const platform::Json& value);

  // The short code of an AWS region: its area, the initials of its direction words and its
  // number ("us-east-1" -> "use1", "ap-southeast-2" -> "apse2", "us-gov-west-1" -> "usgw1").
  // ValueError for a text that is not of the form <area>-<words>-<number>.
  static std::string regionCode(const std::string& region);

  // "aws-" + regionCode(region) + "-" + the four octets of the range's address as two-digit
  // lower-case hex + "-gw" ("us-east-1", "10.1.2.0/24" -> "aws-use1-0a010200-gw"). The prefix
  // length does not enter the name. ValueError for a range that is not a dotted IPv4 address
  // (null, too few octets, an octet that is not a number from 0 to 255).
  static std::string deduceGwNameWithSubnetCidr(const std::string& region,
                                                const platform::Json& krvn_cidr);

  // The VPC's IPv4 ranges in the state "associated" (from the VPC's description; described
  // through `ec2_client` when the description lacks them), kept when they lie inside one of
  // vpcYaml["allow_vpc_cidrs"] ("(filtered)" INFO line otherwise). The SNAT list holds the kept
  // ranges outside vpcYaml["cleanup_vpc_cidrs"] (a list or null). With configure_spoke_gw_hs
  // equal to true: a non-empty spoke_advertisement text replaces the list (split at ","); else
  // krvn_cidr (when not null) joins the list, which is sorted, and the card tells that all of
  // the VPC's ranges are advertised when none was filtered.
  static res::NetRangeCard discoverVpcCidr(platform::aws::Client& ec2_client,
                                           const platform::aws::Vpc& vpc,
                                           const platform::Json& vpcYaml);

  // Pairs the route tables of `vpc` (`tables`, as the one reading of the VPC,
  // toolstart::vpcNow, read them) by the tag Org_RT = "org_<original table id>" of each
  // replacement table. Forward: original -> replacement, with the original's associations;
  // revert: replacement -> original, with the replacement's associations. Only subnet and
  // main-table associations are listed (as EC2 describes them). A tag that names no table of
  // the VPC is logged at WARNING and left out. Both maps are filled in place (JSON objects).
  // `occupied`, when given, gets the replacements that hold such associations, in the order EC2
  // lists them: forward, those paired with an original (a switch made before); revert, those
  // with no original to go back to.
  static void discoverRouteTable(bool revert, const platform::aws::Vpc& vpc,
                                 const std::vector<platform::Json>& tables,
                                 platform::Json& rtb_target_rtb_map, platform::Json& rtb_assocs_map,
                                 std::vector<std::string>* occupied = nullptr);

  // The primary gateway `spoke_gw_name` and its HA gateway "<name>-hagw", as the controller
  // knows them (get_gateway_info), with their private address, transit gateway and whether SNAT
  // is on (as snatOn reads it). A missing primary is logged at WARNING; a missing HA gateway is
  // normal and not logged.
  static std::vector<res::Spoke> getLeafCard(const std::string& api_endpoint_url,
                                             const std::string& CID,
                                             const std::string& spoke_gw_name);
  // Whether `name` is one of the spokes getLeafCard reads for `spoke_gw_name`: the gateway itself
  // or its HA gateway.
  static bool spokeOf(const std::string& spoke_gw_name, const std::string& name) {
    return name == spoke_gw_name || name == haSpokeName(spoke_gw_name);
  }
  static std::string haSpokeName(const std::string& spoke_gw_name) {
    return spoke_gw_name + "-hagw";
  }

  // For each of the gateway's records (getLeafCard on api_ep_url + "api"): the configured
  // vpcYaml["snat_policies"] resolved against the record, then one default policy per range of
  // vpcYaml["vpc_cidr_for_snat"], sent as the customized SNAT of that gateway. The SNAT
  // operations return false when the controller refused one of their requests (logged at ERROR)
  // or, for custom SNAT, knows no record of the gateway; a dry run gives true. `applied`, when
  // given, tells whether the controller took any of the gateway records' requests; `refusal`,
  // when given, receives why it gave false: the controller's reason (for an HA record, after
  // that record's name), or that it knows no record of the gateway. Every record's policies are
  // made before the first is sent: one that cannot be made (a key no policy has) is a
  // PolicyError, and nothing is sent. `sending`, when given, is called with the records once
  // their policies are made and before the first request (in a dry run too).
  static bool configureCustomSnat(
      const platform::aws::Vpc& vpc, const platform::Json& vpcYaml, const std::string& api_ep_url,
      const std::string& CID, const std::string& gw_name, bool* applied = nullptr,
      std::string* refusal = nullptr,
      const std::function<void(const std::vector<res::Spoke>&)>& sending = nullptr);
  // A configured SNAT policy that cannot be made into the controller's form: "<place>: <why>",
  // the place as "snat_policies[<i>]".
  class PolicyError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // SNAT to the gateway's own address (the controller's short enable_snat request).
  static bool enableSingleIPSnat(const std::string& api_endpoint_url, const std::string& CID,
                                 const std::string& gw_name, std::string* refusal = nullptr);
  // Turns SNAT, and with it the custom policies, off for that one gateway record.
  static bool disableCustomSnat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name);
  static bool disableSnat(const std::string& api_endpoint_url, const std::string& CID,
                          const std::string& gw_name);

  // Whether the controller has SNAT on for the gateway, as its get_gateway_info answer says
  // (`snat`: true or false, "yes" or "no", "enabled" or "disabled"); nothing where the answer
  // does not tell (a refusal, no answer, no such member or another value), `why` saying what
  // it was.
  static std::optional<bool> snatOn(const std::string& api_endpoint_url, const std::string& CID,
                                    const std::string& gw_name, std::string* why = nullptr);

  // The controller's name of the customized SNAT mode.
  static constexpr const char* CUSTOM_SNAT_MODE = "customized_snat";
};

}  // namespace orvik
