// Azure discovery: what the switch, staging and address-range tools ask of a subscription, and
// the reading of one VNet into the records the Terraform writer renders. Objects are ARM JSON.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvik/arm/basekit.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/arm/routetables.h"
#include "orvik/arm/subnet.h"
#include "platform/value/json.h"

namespace orvik::arm {

class SurveyKit {
 public:
  SurveyKit() = delete;

  // Positions in a Resource Manager id split at "/" (the empty text before the leading "/" is
  // position 0): subscription, resource group, VNet name; PEER_I counts from the end (last).
  static constexpr int SUB_I = basekit::Common::SUB_I;
  static constexpr int RG_I = basekit::Common::RG_I;
  static constexpr int VNET_I = basekit::Common::VNET_I;
  static constexpr int PEER_I = basekit::Common::PEER_I;
  // The piece at `index` (negative: from the end); platform::KeyError when the id is shorter.
  static std::string idPart(const std::string& id, int index);

  // Texts whose presence in a subnet's name marks a subnet of the controller's spoke gateways.
  static const std::vector<std::string>& korvaneSpokeSubnetNames();

  // A subnet of the VNet is associated with the route table (ids compared without regard to
  // case, as the Resource Manager compares them).
  static bool isRouteTableUsedInVnet(const platform::Json& routeTable, const platform::Json& vnet);
  // A Resource Manager access token of the service principal.
  static std::string getAccessToken(const std::string& tenantId, const std::string& clientId,
                                    const std::string& clientSecret);
  // The VNet holds a spoke gateway: one of its subnets, read anew through the credential, is
  // named as a spoke-gateway subnet and has an IP configuration in it.
  static bool discoverSpokeGw(const res::AzureCredential& cred, const platform::Json& vnet);
  // The alias of a subscription's azurerm provider in the generated files (provider blocks,
  // VNet and subnet blocks, association blocks): the subscription record's "alias" when it has
  // one, else "sub_" and the subscription id, as a Terraform name.
  static std::string providerAlias(const platform::Json& subscriptionRecord,
                                   const std::string& subscriptionId);
  // The subnets the VNet object carries (properties.subnets; empty when it has none).
  static platform::Json list_subnets(const platform::Json& vnet);

  // ---- discovery for the Terraform writer ----
  // The VNets of the listing named `name` (several when resource groups repeat a name).
  static platform::Json findVnets(const platform::Json& vnets, const std::string& name);
  // One record per subnet, each naming the provider alias and carrying the subnet tags.
  static Subnets discoverSubnets(const platform::Json& subnets, const std::string& provider,
                                 const platform::Json& subnetTags);
  // The route tables the subnets use (looked up in the subscription's route-table listing),
  // with the routes each keeps. options: "copy_quad_zero_route" (bool), "filter_cidrs" (list
  // of CIDR texts), "route_table_tags" ({Key, Value} list). Each refused route is logged at
  // INFO; a route the filter cannot classify (IPv6) is left out with a WARNING. A subnet whose
  // route table is not in the listing is an ERROR line and uses none.
  static std::shared_ptr<RouteTables> discoverRouteTables(const platform::Json& vnet,
                                                          const platform::Json& subnets,
                                                          const platform::Json& routeTables,
                                                          const platform::Json& options);
};

}  // namespace orvik::arm
