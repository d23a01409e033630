// AWS discovery: examines one account and region at a time, and the VPCs of that region one by
// one. It reads EC2 (and asks the controller one question), logs alerts and errors about what
// would block or complicate a migration, and builds the records the rest of the system needs:
// route tables, subnets, address ranges and the internet gateway. It changes no cloud resource
// and writes no file.
//
// Order a driver must keep (the operations do not guard it):
//   per region: setRegion before discoverRouteTables; with configure_gw_lb_ep, discoverEndpoint
//               before discoverRouteTables (route targets "vpce-..." are looked up in its map);
//   per VPC:    fill the RouteTables store's four settings, set the RunScope layers unless the
//               run is discovery-only, discoverRouteTables, then discoverSubnets / discoverAz
//               with the same store.
//
// Every operation logs through the logger "orvik.surveykit". Failures of AWS calls, missing
// option keys and unparsable ranges reach the caller; rule breaches are only logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/basekit.h"
#include "orvik/res/Igw.h"
#include "orvik/res/NetRangeCard.h"
#include "orvik/routetables.h"
#include "orvik/subnets.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/net/ip.h"
#include "platform/value/json.h"

namespace orvik {

// What the association walk of one route table found.
struct SubnetAssociations {
  // The table carries the VPC's main association (its `Main` flag).
  bool isMainRTB = false;
  // Number of subnet associations recorded in the store.
  int subnetCount = 0;
  // Of those, the subnets that are not transit-gateway attachment subnets.
  int nonAttachmentCount = 0;
  // Any association without a subnet: the main association or a gateway (edge) association.
  // Such a table must never be deleted by clean-up, main or not.
  bool nonSubnetAssociation = false;
};

class SurveyKit {
 public:
  SurveyKit() = delete;

  static constexpr int VPC_NAME_MAX_LENGTH = 50;
  // The region being examined; unset until the first setRegion.
  static inline std::optional<std::string> region;
  // Region name -> ids of VPCs with more than 99 route tables (in call order, repeats kept).
  static inline platform::Json vpcRouteTableALert = platform::Json::object();
  // Left for the driver; no operation fills them.
  static inline platform::Json vpcWithNoNameAlert = platform::Json::object();
  static inline platform::Json vpcWithDuplicateNameAlert = platform::Json::object();
  static inline platform::Json vpcWithNoIgwAlert = platform::Json::object();

  static void setRegion(const std::string& region);

  // ---- VPC checks ----
  // The VPC's internet gateway (the first EC2 reports), or nothing with an alert.
  static std::optional<res::Igw> checkVpcForIgw(platform::aws::Client& ec2_client,
                                                const platform::aws::Vpc& vpc);
  // One WARNING per peering connection of the VPC that is not deleted.
  static void checkVpcForPeerings(const platform::aws::Vpc& vpc);
  // The zone names region + suffix (for each of `zones`, in order) that the region has.
  static std::vector<std::string> checkAz(platform::aws::Client& ec2_client,
                                          const std::string& region, const platform::Json& zones);

  // true: no controller account has the number; false: one is named "aws-<accountId>";
  // nothing (with a WARNING): only under other names. A reply whose account_list is not a list
  // is a failed query: ERROR, then platform::TypeError.
  static std::optional<bool> checkOnboardAccount(const std::string& api_ep_url,
                                                 const std::string& CID,
                                                 const platform::Json& accountId);

  // ---- availability zones ----
  // The `number` lowest zone names of the region that `exclude` does not hold, sorted.
  static std::vector<std::string> getAnyAzList(platform::aws::Client& ec2_client, int number,
                                               const std::vector<std::string>& exclude = {});
  // Up to two zones, ranked by the VPC's private subnets (see the implementation notes).
  static std::vector<std::string> discoverAz(platform::aws::Client& ec2_client,
                                             const RouteTables& routeTables,
                                             const platform::aws::Vpc& vpc,
                                             const std::vector<std::string>& exclude = {},
                                             const std::vector<std::string>& attachmentSubnet = {});

  // Names shared by several VPCs of the account, across its configured regions: name -> 0.
  static platform::Json checkVpcsDuplicateName(const platform::Json& account,
                                               const platform::Json& creds);

  // ---- route tables and subnets ----
  // Records the table's subnet associations in the store and counts them.
  static SubnetAssociations discoverSubnetAssociations(
      RouteTables& routeTables, const platform::aws::RouteTable& rtb,
      const std::vector<std::string>& attachmentSubnets);
  // The VPC's subnets (less the attachment subnets) as a new store; range checks against the
  // configured gateway ranges unless `discovery_only`.
  static std::shared_ptr<Subnets> discoverSubnets(platform::aws::Client& ec2_client,
                                                  const platform::aws::Vpc& vpc,
                                                  std::shared_ptr<RouteTables> routeTables,
                                                  const platform::Json& regionInfo,
                                                  const std::vector<std::string>& attachmentSubnets,
                                                  const platform::Json& yamlObj,
                                                  bool discovery_only);
  // One WARNING per network interface in the attachment subnets that is not a TGW interface.
  static void discoverEniInSubnets(const platform::aws::Vpc& vpc,
                                   const std::vector<std::string>& attachmentSubnets);
  // (spoke-gateway subnet ids, spoke route-table ids). Applies only when krvn_cidr (absent or
  // null: not at all) names two ranges and tvo is "false"; a krvn_cidr that is neither one range
  // nor a pair throws platform::ValueError. A broken rule (a spoke subnet without its own table,
  // another subnet or the VPC's main association on a spoke table) ends the run with
  // platform::sys::Exit{1}.
  static std::pair<std::vector<std::string>, std::vector<std::string>>
  discoverSpokeSubnetRoutetable(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                const platform::Json& yamlObj);
  // Fills the store with the route-table records it copies; `vpc_cidrs` is not read.
  static void discoverRouteTables(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                  const platform::Json& vpc_cidrs, RouteTables& routeTables,
                                  const std::vector<std::string>& attachmentSubnets,
                                  const platform::Json& yamlObj);

  // ---- address ranges ----
  // `a` lies inside `b`; platform::TypeError "<a> and <b> are not of the same version".
  static bool _is_subnet_of(const platform::net::IpNetwork& a, const platform::net::IpNetwork& b);
  // `ip` (parsed strictly) lies inside one of `prefixes` (CIDR texts; null gives false).
  static bool isCidrInPrefixList(const std::string& ip, const platform::Json& prefixes);
  static res::NetRangeCard discoverVpcCidr(platform::aws::Client& ec2_client,
                                           const platform::aws::Vpc& vpc,
                                           const platform::Json& yaml, bool discovery_only);

  // ---- account and region checks ----
  // The raised counter of "<vpcName>-<accountId>" (an integer), or "" when the map lacks it.
  static platform::Json deduceSuffix(platform::Json& vpcDupNameMap, const platform::Json& vpcName,
                                     const platform::Json& accountId);
  static void checkEipUsage(platform::aws::Client& ec2_client, const VpcMap& vpcsInRegionObj,
                            const std::vector<platform::aws::Vpc>& vpcs);
  static void checkVpnConnection(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc);
  static void discoverTgw(platform::aws::Client& ec2_client);
  static void discoverVgw(platform::aws::Client& ec2_client);
  static void discoverIgw(platform::aws::Client& ec2_client);
  // true (with an ERROR) when the VPC holds an instance tagged Korvane-Created-Resource.
  static bool discoverSpokeGw(platform::aws::Client& ec2_client, const std::string& vpcId);
  static void discoverNatGw(platform::aws::Client& ec2_client);
  // Lists the region's endpoints and replaces Globals' endpoint-type map with theirs.
  static void discoverEndpoint(platform::aws::Client& ec2_client);
  static void discoverPeering(platform::aws::Client& ec2_client);
};

}  // namespace orvik
