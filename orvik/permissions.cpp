#include "orvik/permissions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/aws/client.h"
#include "platform/azure/arm.h"

namespace orvik::permissions {

namespace {

using Actions = std::vector<std::string>;

// ---- the tables ----

const std::vector<ToolPermissions>& build() {
  static const std::vector<ToolPermissions> tools = [] {
    const Actions assume{"sts:AssumeRole"};
    // The transit-gateway routes the switch takes away and puts back: done with the
    // transit-gateway role where one is configured, else with the account role.
    const Actions tgwRoutes{"ec2:CreateTransitGatewayRoute",
                            "ec2:DeleteTransitGatewayRoute",
                            "ec2:DescribeTransitGatewayRouteTables",
                            "ec2:DescribeTransitGatewayVpcAttachments",
                            "ec2:DisableTransitGatewayRouteTablePropagation",
                            "ec2:EnableTransitGatewayRouteTablePropagation",
                            "ec2:GetTransitGatewayAttachmentPropagations",
                            "ec2:SearchTransitGatewayRoutes"};
    const auto with = [](Actions list, const Actions& more) {
      list.insert(list.end(), more.begin(), more.end());
      return list;
    };
    // The account folder mirrored in the state bucket (--s3download, --s3backup).
    const Actions bucketSync{"s3:AbortMultipartUpload", "s3:DeleteObject", "s3:GetObject",
                             "s3:ListBucket", "s3:PutObject"};
    const Actions network{"Microsoft.Network/register/action"};
    std::vector<ToolPermissions> t{
        {"orvik.survey_run",
         {{Role::Caller, assume},
          {Role::Account,
           {"ec2:DescribeAccountAttributes", "ec2:DescribeAddresses",
            "ec2:DescribeAvailabilityZones", "ec2:DescribeInstances",
            "ec2:DescribeInternetGateways", "ec2:DescribeNatGateways",
            "ec2:DescribeNetworkInterfaces", "ec2:DescribeRouteTables", "ec2:DescribeSubnets",
            "ec2:DescribeTransitGatewayVpcAttachments", "ec2:DescribeTransitGateways",
            "ec2:DescribeVpcEndpoints", "ec2:DescribeVpcPeeringConnections", "ec2:DescribeVpcs",
            "ec2:DescribeVpnConnections", "ec2:DescribeVpnGateways"}},
          {Role::Bucket, {"s3:GetObject"}}},
         {}},
        {"orvik.cutover_run",
         {{Role::Caller, assume},
          {Role::Account, with(tgwRoutes, {"ec2:DescribeRouteTables", "ec2:DescribeVpcs",
                                           "ec2:ReplaceRouteTableAssociation"})},
          {Role::TransitGateway, tgwRoutes},
          {Role::Bucket, bucketSync}},
         {}},
        {"orvik.cleanup",
         {{Role::Caller, assume},
          {Role::Account,
           {"directconnect:DeleteVirtualInterface",
            "directconnect:DescribeVirtualInterfaces",
            "ec2:DeleteNatGateway",
            "ec2:DeleteRouteTable",
            "ec2:DeleteSubnet",
            "ec2:DeleteTransitGatewayVpcAttachment",
            "ec2:DeleteVpcPeeringConnection",
            "ec2:DeleteVpnGateway",
            "ec2:DescribeNatGateways",
            "ec2:DescribeRouteTables",
            "ec2:DescribeTransitGatewayVpcAttachments",
            "ec2:DescribeVpcPeeringConnections",
            "ec2:DescribeVpcs",
            "ec2:DescribeVpnGateways",
            "ec2:DetachVpnGateway",
            "ec2:DisassociateVpcCidrBlock",
            "elasticloadbalancing:DeleteListener",
            "elasticloadbalancing:DeleteLoadBalancer",
            "elasticloadbalancing:DeleteTargetGroup",
            "elasticloadbalancing:DescribeListeners",
            "elasticloadbalancing:DescribeLoadBalancers",
            "elasticloadbalancing:DescribeTargetGroups"}},
          {Role::Bucket, {"s3:DeleteObject", "s3:GetObject"}}},
         {}},
        {"orvik.purge_link_paths",
         {{Role::Caller, assume},
          {Role::Account,
           {"ec2:CreateRoute", "ec2:DeleteRoute", "ec2:DescribeRouteTables",
            "ec2:DescribeVpcPeeringConnections", "ec2:DescribeVpcs"}},
          {Role::Peer, {"ec2:CreateRoute", "ec2:DeleteRoute", "ec2:DescribeRouteTables"}},
          {Role::Bucket, bucketSync}},
         {}},
        {"orvik.planaid",
         {{Role::Caller, assume}, {Role::Bucket, {"s3:GetObject", "s3:ListBucket"}}},
         {}},
        {"orvik.drop_path",
         {{Role::Caller, assume},
          {Role::Account, {"ec2:DeleteRoute", "ec2:DescribeRouteTables", "ec2:DescribeVpcs"}}},
         {}},
        {"orvik.limitkeeper",
         {{Role::Caller, assume},
          {Role::Account,
           {"servicequotas:GetRequestedServiceQuotaChange", "servicequotas:GetServiceQuota",
            "servicequotas:RequestServiceQuotaIncrease"}}},
         {}},
        {"orvik.grow_endpoint_paths",
         {{Role::Caller, assume}, {Role::Account, {"ec2:ModifyVpcEndpoint"}}},
         {}},
        {"orvik.arm.survey_run",
         {},
         with(network,
              {"Microsoft.Network/routeTables/read", "Microsoft.Network/virtualNetworks/read",
               "Microsoft.Network/virtualNetworks/subnets/read"})},
        {"orvik.arm.preflight",
         {{Role::Caller, assume}, {Role::Bucket, {"s3:GetObject"}}},
         with(network,
              {"Microsoft.Network/routeTables/delete", "Microsoft.Network/routeTables/read",
               "Microsoft.Network/routeTables/write", "Microsoft.Network/virtualNetworks/read",
               "Microsoft.Network/virtualNetworks/subnets/read",
               "Microsoft.Network/virtualNetworks/subnets/write"})},
        {"orvik.stage",
         {},
         with(network,
              {"Microsoft.Network/routeTables/delete", "Microsoft.Network/routeTables/read",
               "Microsoft.Network/routeTables/write", "Microsoft.Network/virtualNetworks/read",
               "Microsoft.Network/virtualNetworks/subnets/delete",
               "Microsoft.Network/virtualNetworks/subnets/read",
               "Microsoft.Network/virtualNetworks/subnets/write",
               "Microsoft.Resources/subscriptions/read"})},
        {"orvik.arm.cutover_run",
         {},
         with(network, {"Microsoft.Authorization/locks/delete",
                        "Microsoft.Authorization/locks/read", "Microsoft.Authorization/locks/write",
                        "Microsoft.Network/routeTables/read", "Microsoft.Network/routeTables/write",
                        "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/delete",
                        "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/read",
                        "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/write",
                        "Microsoft.Network/virtualNetworks/read",
                        "Microsoft.Network/virtualNetworks/subnets/read",
                        "Microsoft.Network/virtualNetworks/subnets/write",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write",
                        "Microsoft.ResourceGraph/resources/read"})},
        {"orvik.arm.spacekeeper",
         {},
         with(network, {"Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/delete",
                        "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/read",
                        "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/write",
                        "Microsoft.Network/virtualNetworks/read",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write",
                        "Microsoft.Network/virtualNetworks/write",
                        "Microsoft.ResourceGraph/resources/read"})},
        {"orvik.arm.grow_krvn_range",
         {},
         with(network, {"Microsoft.Network/virtualNetworks/read",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/delete",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
                        "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write",
                        "Microsoft.Network/virtualNetworks/write"})},
    };
    for (auto& tool : t) {
      std::sort(tool.azure.begin(), tool.azure.end());
      for (auto& grant : tool.aws) std::sort(grant.actions.begin(), grant.actions.end());
    }
    return t;
  }();
  return tools;
}

// ---- the check ----

struct Check {
  const ToolPermissions* tool = nullptr;
  std::map<std::string, Role> roles;  // access key id -> role
};

Check& state() {
  static Check check;
  return check;
}

bool has(const Actions& list, const std::string& item) {
  return std::binary_search(list.begin(), list.end(), item);
}

}  // namespace

std::string roleName(Role role) {
  switch (role) {
    case Role::Caller:
      return "starting credentials";
    case Role::Account:
      return "account role";
    case Role::Peer:
      return "peer role";
    case Role::TransitGateway:
      return "transit-gateway role";
    case Role::Bucket:
      return "bucket role";
  }
  return "";
}

const std::vector<ToolPermissions>& table() { return build(); }

void noteRole(const std::string& accessKeyId, Role role) {
  if (state().tool) state().roles[accessKeyId] = role;
}

void checkWhenAsked(const std::string& tool) {
  const char* asked = std::getenv("ORVIK_CHECK_PERMISSIONS");
  if (asked == nullptr || std::string(asked) != "1") return;
  const auto& tools = table();
  const auto it = std::find_if(tools.begin(), tools.end(),
                               [&](const ToolPermissions& p) { return p.tool == tool; });
  if (it == tools.end()) return;
  state().tool = &*it;
  platform::aws::setCallCheck(
      [](const std::string& action, const platform::aws::Credentials& signer) -> std::string {
        const Check& c = state();
        const auto known = c.roles.find(signer.accessKeyId);
        const Role role = known == c.roles.end() ? Role::Caller : known->second;
        for (const auto& grant : c.tool->aws) {
          if (grant.role == role && has(grant.actions, action)) return "";
        }
        return c.tool->tool + " is not allowed to call " + action + " with its " + roleName(role) +
               " (orvik/permissions.cpp): add it to the tool's table and to the README";
      });
  platform::azure::setRequestCheck([](const std::string& operation) -> std::string {
    const Check& c = state();
    if (has(c.tool->azure, operation)) return "";
    return c.tool->tool + " is not allowed to ask Azure for " + operation +
           " (orvik/permissions.cpp): add it to the tool's table and to the README";
  });
}

}  // namespace orvik::permissions
