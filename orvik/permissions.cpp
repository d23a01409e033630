/*
 * Keeps, for each tool, the AWS, Azure and controller actions it may use, and can hold a running
 * tool to that list. The list is built once on first use, with the role-assumption row worked out
 * from the other rows, and is then shared read-only. When the environment asks for it,
 * checkWhenAsked picks one tool, stores its merged actions in a single process-wide state and
 * gives the AWS, Azure and controller clients a callback each, which answers with an empty string
 * or a refusal message. noteRole ties access keys to roles for the AWS callback and has to run
 * after checkWhenAsked, because earlier notes are dropped.
 */
#include "orvik/permissions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "orvik/arm/korvane.h"
#include "platform/aws/client.h"
#include "platform/azure/arm.h"

namespace orvik::permissions {

namespace {

using Actions = std::vector<std::string>;

// ---- the tables ----

// Resources as IAM names them. EC2, load-balancer, Direct Connect and quota ARNs leave region and
// account open: a role's policy applies in its own account.
std::string ec2(const std::string& type) { return "arn:aws:ec2:*:*:" + type + "/*"; }
// The check compares action names only. Resources document what a policy should contain, so
// narrowing an ARN here changes no outcome at run time.
const Actions kAny{"*"};
// orvik.grow_endpoint_paths takes element 0 of this list to combine it with another ARN, so the
// list must not become empty.
const Actions kRouteTables{ec2("route-table")};
const Actions kTgwRouting{ec2("transit-gateway-attachment"), ec2("transit-gateway-route-table")};
const Actions kBucket{"arn:aws:s3:::<bucket>"};
const Actions kObjects{"arn:aws:s3:::<bucket>/*"};
const Actions kBucketKey{"arn:aws:kms:*:<s3_account>:key/<key_id>"};

const char* const kDescribe = "these read actions take no resource";
const char* const kKeyWhich =
    "the bucket's KMS key, only where the bucket encrypts with one (SSE-KMS)";

// The transit-gateway routes the switch takes away and puts back (--rm_static_route,
// --rm_propagated_route): done with the transit-gateway role where one is configured, else with
// the account role.
AwsGrant tgwRoutes(Role role, const std::string& whose) {
  // The adjacent literals are joined at compile time before the `+` applies, so `whose` lands at
  // the end of the whole sentence. It is empty for the transit-gateway role and names the fallback
  // condition for the account role.
  return {role,
          {"ec2:CreateTransitGatewayRoute", "ec2:DeleteTransitGatewayRoute",
           "ec2:DisableTransitGatewayRouteTablePropagation",
           "ec2:EnableTransitGatewayRouteTablePropagation",
           "ec2:GetTransitGatewayAttachmentPropagations", "ec2:SearchTransitGatewayRoutes"},
          kTgwRouting,
          "the route tables of the region's transit gateway and the VPC's attachment to it: its "
          "static routes deleted and its propagations turned off, put back by --revert" +
              whose};
}

// The state bucket: the YAML file fetched by --s3_yaml_download.
std::vector<AwsGrant> bucketRead() {
  // Reading an object encrypted with SSE-KMS needs kms:Decrypt for the reader as well as
  // s3:GetObject. The key is a different resource with its own ARN, so it gets its own row.
  return {{Role::Bucket, {"s3:GetObject"}, kObjects, "the objects of the state bucket"},
          {Role::Bucket, {"kms:Decrypt"}, kBucketKey, kKeyWhich}};
}

// The account folder mirrored in the state bucket (--s3download, --s3backup).
std::vector<AwsGrant> bucketSync() {
  // Uploading to an SSE-KMS bucket asks KMS for a data key, hence kms:GenerateDataKey beside
  // kms:Decrypt, which a read-only tool does not need.
  return {{Role::Bucket, {"s3:ListBucket"}, kBucket, "the state bucket, listed by key prefix"},
          {Role::Bucket,
           {"s3:AbortMultipartUpload", "s3:DeleteObject", "s3:GetObject", "s3:PutObject"},
           kObjects,
           "the objects of the state bucket: the account folder's copy"},
          {Role::Bucket, {"kms:Decrypt", "kms:GenerateDataKey"}, kBucketKey, kKeyWhich}};
}

// Takes the first list by value, so a braced list in the table can be extended in place and
// returned. The tool's own rows stay ahead of the shared bucket rows, an order that the later
// stable sort keeps within a role.
std::vector<AwsGrant> joined(std::vector<AwsGrant> list, const std::vector<AwsGrant>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

// Every Azure tool: the registration of the network provider where a subscription lacks it.
const AzureGrant kRegister{
    {"Microsoft.Network/register/action", "Microsoft.Resources/subscriptions/providers/read"},
    "each subscription the tool works in, only while it is not registered for the network "
    "provider: the registration and its polls"};
// Every Azure tool that changes something: the polls of its long-running operations.
const AzureGrant kOperationStatus{
    {"Microsoft.Network/locations/operationResults/read",
     "Microsoft.Network/locations/operations/read"},
    "each subscription the tool changes something in: the status and the result of its "
    "long-running operations, read where Azure names them"};
// Goes with kHubSearch in the tools that re-create hub connections. orvik.arm.preflight only reads
// them and lists that single operation itself, so adding an operation here does not widen it.
const AzureGrant kHubConnections{
    {"Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/delete",
     "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/read",
     "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/write"},
    "the VNets' connections to the virtual hub `vwan.vhub`, in the hub's subscription: taken down "
    "and re-created"};
const AzureGrant kHubSearch{
    {"Microsoft.ResourceGraph/resources/read"},
    "the hub's subscription, searched for the hub's resource group where `vwan.resource_group` is "
    "not given"};

// The rows copy the constants above, so the first call must come after this file's namespace-scope
// objects have been constructed, not from a static initializer elsewhere.
const std::vector<ToolPermissions>& build() {
  // A function-local static is initialized exactly once, even when several threads arrive
  // together. Being const afterwards, its elements never move, which lets the check keep a pointer
  // to one of them.
  static const std::vector<ToolPermissions> tools = [] {
    // Each entry gives the tool name, its AWS rows, its Azure rows and its controller actions,
    // with `{}` where it has none. Leave sts:AssumeRole out, because the loop below derives it.
    // Each Azure list starts with kRegister, and those that change something end with
    // kOperationStatus. A tool that writes under a second role needs a row for that role too,
    // since actions are not shared between roles.
    std::vector<ToolPermissions> t{
        {"orvik.survey_run",
         joined(
             {{Role::Account,
               {"ec2:DescribeAccountAttributes", "ec2:DescribeAddresses",
                "ec2:DescribeAvailabilityZones", "ec2:DescribeInstances",
                "ec2:DescribeInternetGateways", "ec2:DescribeNatGateways",
                "ec2:DescribeNetworkInterfaces", "ec2:DescribeRouteTables", "ec2:DescribeSubnets",
                "ec2:DescribeTransitGatewayVpcAttachments", "ec2:DescribeTransitGateways",
                "ec2:DescribeVpcEndpoints", "ec2:DescribeVpcPeeringConnections", "ec2:DescribeVpcs",
                "ec2:DescribeVpnConnections", "ec2:DescribeVpnGateways"},
               kAny,
               kDescribe}},
             bucketRead()),
         {},
         {"get_api_token", "list_accounts", "login"}},
        {"orvik.cutover_run",
         joined(
             {{Role::Account,
               {"ec2:DescribeNatGateways", "ec2:DescribeRouteTables",
                "ec2:DescribeTransitGatewayRouteTables", "ec2:DescribeTransitGatewayVpcAttachments",
                "ec2:DescribeVpcPeeringConnections", "ec2:DescribeVpcs"},
               kAny,
               kDescribe},
              {Role::Account,
               {"ec2:ReplaceRouteTableAssociation"},
               kRouteTables,
               "the route table a subnet moves to: a new table (tag `Org_RT`) when switching, the "
               "original table when reverting, so a role limited to the new tables can switch "
               "but never revert"},
              tgwRoutes(Role::Account, ", where no transit-gateway role is configured"),
              {Role::Peer,
               {"ec2:DescribeRouteTables", "ec2:DescribeVpcPeeringConnections"},
               kAny,
               kDescribe},
              {Role::TransitGateway,
               {"ec2:DescribeTransitGatewayRouteTables",
                "ec2:DescribeTransitGatewayVpcAttachments"},
               kAny,
               kDescribe},
              tgwRoutes(Role::TransitGateway, "")},
             bucketSync()),
         {},
         {"disable_snat", "edit_gateway_advertised_cidr", "enable_snat", "get_api_token",
          "get_gateway_info", "list_all_tgw_attachments", "list_primary_and_ha_spoke_gateways",
          "login"}},
        {"orvik.cleanup",
         {{Role::Account,
           {"directconnect:DescribeVirtualInterfaces", "ec2:DescribeNatGateways",
            "ec2:DescribeRouteTables", "ec2:DescribeSubnets",
            "ec2:DescribeTransitGatewayVpcAttachments", "ec2:DescribeVpcPeeringConnections",
            "ec2:DescribeVpcs", "ec2:DescribeVpnGateways", "elasticloadbalancing:DescribeListeners",
            "elasticloadbalancing:DescribeLoadBalancers",
            "elasticloadbalancing:DescribeTargetGroups"},
           kAny,
           kDescribe},
          {Role::Account,
           {"ec2:DeleteRouteTable"},
           kRouteTables,
           "the VPC's original route tables (named by the new tables' `Org_RT` tags) and "
           "its tables no subnet uses"},
          {Role::Account,
           {"elasticloadbalancing:DeleteListener", "elasticloadbalancing:DeleteLoadBalancer",
            "elasticloadbalancing:DeleteTargetGroup"},
           {"arn:aws:elasticloadbalancing:*:*:listener/*",
            "arn:aws:elasticloadbalancing:*:*:loadbalancer/*",
            "arn:aws:elasticloadbalancing:*:*:targetgroup/*"},
           "the VPC's internal load balancers, their listeners and target groups "
           "(`INTERNAL_LB`)"},
          {Role::Account,
           {"ec2:DeleteNatGateway"},
           {ec2("natgateway")},
           "the VPC's NAT gateways (`NAT`)"},
          {Role::Account,
           {"ec2:DeleteSubnet", "ec2:DeleteTransitGatewayVpcAttachment"},
           {ec2("subnet"), ec2("transit-gateway-attachment")},
           "the VPC's transit-gateway attachment (`TGW_ATTACHMENT`) and, with "
           "`config.filter_tgw_attachment_subnet`, the subnets it used"},
          {Role::Account,
           {"ec2:DisassociateVpcCidrBlock"},
           {ec2("vpc")},
           "the VPC, whose ranges of `cleanup.vpc_cidrs` are released"},
          {Role::Account,
           {"ec2:DeleteVpcPeeringConnection"},
           {ec2("vpc-peering-connection")},
           "the VPC's peerings (`PEERING`)"},
          {Role::Account,
           {"directconnect:DeleteVirtualInterface", "ec2:DeleteVpnGateway", "ec2:DetachVpnGateway"},
           {"arn:aws:directconnect:*:*:dxvif/*", ec2("vpc"), ec2("vpn-gateway")},
           "the VPC's VPN gateway, detached from the VPC and deleted, and its Direct "
           "Connect virtual interfaces (`VGW`)"},
          {Role::Bucket,
           {"s3:DeleteObject", "s3:GetObject"},
           kObjects,
           "the objects of the state bucket: the YAML file of --s3_yaml_download, the "
           "account's revert.json"},
          {Role::Bucket, {"kms:Decrypt"}, kBucketKey, kKeyWhich}},
         {},
         {"detach_vpc_from_tgw", "edit_gateway_advertised_cidr", "get_api_token",
          "get_gateway_info", "list_all_tgw_attachments", "list_primary_and_ha_spoke_gateways",
          "login", "update_encrypted_spoke_vpc_cidrs"}},
        {"orvik.purge_link_paths",
         joined(
             {{Role::Account,
               {"ec2:DescribeRouteTables", "ec2:DescribeVpcPeeringConnections", "ec2:DescribeVpcs"},
               kAny,
               kDescribe},
              {Role::Account,
               {"ec2:DeleteRoute"},
               kRouteTables,
               "the route tables of the configured VPCs and of their peers in the same "
               "account: the routes toward peerings"},
              {Role::Peer,
               {"ec2:DescribeRouteTables", "ec2:DescribeVpcPeeringConnections"},
               kAny,
               kDescribe},
              {Role::Peer,
               {"ec2:CreateRoute", "ec2:DeleteRoute"},
               kRouteTables,
               "the route tables of the peers in other accounts; with --revert, those of "
               "every account it puts routes back in, the VPC's own included"}},
             bucketSync()),
         {},
         {"get_api_token", "get_gateway_info", "login"}},
        {"orvik.planaid",
         {{Role::Bucket,
           {"s3:ListBucket"},
           kBucket,
           "the state bucket, listed for the account folders (--s3download)"},
          {Role::Bucket, {"s3:GetObject"}, kObjects, "the objects of the state bucket"},
          {Role::Bucket, {"kms:Decrypt"}, kBucketKey, kKeyWhich}},
         {},
         {}},
        {"orvik.drop_path",
         {{Role::Account, {"ec2:DescribeRouteTables", "ec2:DescribeVpcs"}, kAny, kDescribe},
          {Role::Account,
           {"ec2:DeleteRoute"},
           kRouteTables,
           "the route tables of the VPC named on the command line"}},
         {},
         {}},
        {"orvik.limitkeeper",
         {{Role::Account,
           {"servicequotas:GetRequestedServiceQuotaChange"},
           kAny,
           "the action takes no resource (the increase request is named by its id)"},
          {Role::Account,
           {"servicequotas:GetServiceQuota", "servicequotas:RequestServiceQuotaIncrease"},
           {"arn:aws:servicequotas:*:*:ec2/L-0263D0A3"},
           "the EC2 Elastic-IP quota of the region"}},
         {},
         {}},
        {"orvik.grow_endpoint_paths",
         {{Role::Account,
           {"ec2:ModifyVpcEndpoint"},
           {kRouteTables[0], ec2("vpc-endpoint")},
           "the VPC endpoint and the route table added to it"}},
         {},
         {}},
        {"orvik.arm.survey_run",
         {},
         {kRegister,
          {{"Microsoft.Network/routeTables/read", "Microsoft.Network/virtualNetworks/read",
            "Microsoft.Network/virtualNetworks/subnets/read"},
           "the listed VNets, their subnets and the route tables the subnets use"}},
         {}},
        {"orvik.arm.preflight",
         bucketRead(),
         {kRegister,
          {{"Microsoft.Network/virtualNetworks/read",
            "Microsoft.Network/virtualNetworks/subnets/read",
            "Microsoft.Network/virtualNetworks/subnets/write"},
           "the listed VNets and their subnets"},
          {{"Microsoft.Network/routeTables/delete", "Microsoft.Network/routeTables/read",
            "Microsoft.Network/routeTables/write"},
           "the pre-stage table `<vnet>-<default_route_table>` in each VNet's resource group"},
          {{"Microsoft.Network/routeTables/join/action"},
           "the pre-stage table, attached to a subnet"},
          {{"Microsoft.Authorization/locks/read"},
           "the locks on what the run changes (the listed VNets, their resource groups, the "
           "pre-stage tables), read before its first change: the pre-stage lifts none; with "
           "`--revert`, also the locks a switch record would still put back"},
          {{"Microsoft.Network/virtualHubs/hubVirtualNetworkConnections/read",
            "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read"},
           "with `--revert`, what a switch record would still put back of a listed VNet: its "
           "peerings, its hub connections (in the hub's subscription)"},
          kOperationStatus},
         {}},
        {"orvik.stage",
         {},
         {kRegister,
          {{"Microsoft.Resources/subscriptions/read"}, "the subscription"},
          {{"Microsoft.Network/virtualNetworks/read",
            "Microsoft.Network/virtualNetworks/subnets/delete",
            "Microsoft.Network/virtualNetworks/subnets/read",
            "Microsoft.Network/virtualNetworks/subnets/write"},
           "every VNet of the subscription and its spoke subnet `korvane-spoke-gw`"},
          {{"Microsoft.Network/routeTables/delete", "Microsoft.Network/routeTables/read",
            "Microsoft.Network/routeTables/write"},
           "the route tables `rt.json` lists"},
          {{"Microsoft.Authorization/locks/read"},
           "the locks on what the run changes (the tables of `rt.json` and their resource "
           "groups, the VNets and their spoke subnets), read before its first change: staging "
           "lifts none"},
          kOperationStatus},
         {"create_spoke_gw", "edit_gateway_custom_routes", "enable_spoke_ha", "get_gateway_info",
          "login"}},
        {"orvik.arm.cutover_run",
         {},
         {kRegister,
          {{"Microsoft.Authorization/locks/delete", "Microsoft.Authorization/locks/read",
            "Microsoft.Authorization/locks/write"},
           "the locks set on each listed VNet, lifted for the change and put back; those set "
           "above it (its resource group, the subscription), and those on the virtual hub whose "
           "connection to it the switch takes down (the hub, its resource group, the hub's "
           "subscription), read before the first change: the switch lifts none of them"},
          {{"Microsoft.Network/virtualNetworks/read",
            "Microsoft.Network/virtualNetworks/subnets/read",
            "Microsoft.Network/virtualNetworks/subnets/write"},
           "the listed VNets and their subnets"},
          {{"Microsoft.Network/routeTables/read", "Microsoft.Network/routeTables/write"},
           "the copied route tables (tag `Org_RT`) and the subnets' original tables: "
           "gateway-route propagation"},
          {{"Microsoft.Network/routeTables/join/action"},
           "the route table a subnet moves to: a copy when switching, its original table when "
           "reverting"},
          {{"Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
            "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write"},
           "the listed VNets' own ends of their peerings: `use_remote_gateways`"},
          {{"Microsoft.Network/virtualNetworks/peer/action"},
           "the VNet at the far end of each peering written, and the VNet of each hub "
           "connection re-created"},
          kHubConnections,
          kHubSearch,
          kOperationStatus},
         {}},
        {"orvik.arm.spacekeeper",
         {},
         {kRegister,
          {{"Microsoft.Network/virtualNetworks/read", "Microsoft.Network/virtualNetworks/write"},
           "the listed VNets: their address space"},
          {{"Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
            "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write"},
           "both ends of each peering of the listed VNets: the far end re-synced"},
          {{"Microsoft.Network/virtualNetworks/peer/action"},
           "the VNets a peering written joins, and the VNet of each hub connection re-created"},
          kHubConnections,
          kHubSearch,
          kOperationStatus},
         {}},
        {"orvik.arm.grow_krvn_range",
         {},
         {kRegister,
          {{"Microsoft.Network/virtualNetworks/read", "Microsoft.Network/virtualNetworks/write"},
           "the VNet named: its address space"},
          {{"Microsoft.Network/virtualNetworks/virtualNetworkPeerings/delete",
            "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/read",
            "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/write"},
           "both ends of each peering of the VNet: deleted and re-created"},
          {{"Microsoft.Network/virtualNetworks/peer/action"},
           "the VNets each peering re-created joins"},
          kOperationStatus},
         {}},
    };
    // Iterates by reference because the entries are completed and sorted in place before the list
    // becomes const.
    for (auto& tool : t) {
      // The starting credentials assume each role the tool's other grants use.
      std::vector<Role> roles;
      // Collects each role once, in order of first appearance. orvik.cutover_run has two account
      // rows ahead of its transit-gateway rows and still yields four roles: account, peer,
      // transit-gateway and bucket. No row may use Role::Caller, or its empty ARN would end up
      // among the roles to assume.
      for (const auto& grant : tool.aws) {
        if (std::find(roles.begin(), roles.end(), grant.role) == roles.end())
          roles.push_back(grant.role);
      }
      // A tool without AWS rows, such as orvik.stage, gets no assume row. Its starting credentials
      // are then allowed no AWS action at all.
      if (!roles.empty()) {
        AwsGrant assume{Role::Caller, {"sts:AssumeRole"}, {}, "the roles of the tool's rows below"};
        // One ARN per role used: orvik.drop_path works with the account role alone and gets one,
        // orvik.cutover_run gets four.
        for (Role role : roles) assume.resources.push_back(roleArn(role));
        // Inserting shifts or reallocates the rows, so this has to stay outside the loop that
        // walks them.
        tool.aws.insert(tool.aws.begin(), std::move(assume));
      }
      // Rows are grouped in the order in which the Role enumerators are declared. The sort must be
      // stable so that rows of one role keep their written order, for instance the describe row
      // ahead of the rows that change something.
      std::stable_sort(tool.aws.begin(), tool.aws.end(),
                       [](const AwsGrant& a, const AwsGrant& b) { return a.role < b.role; });
      for (auto& grant : tool.aws) {
        // Rows can be written in whatever order reads best, as the published lists come out in
        // byte order. In resources `*` sorts before `<`, so the peer role's open-account ARN comes
        // first among the roles to assume.
        std::sort(grant.actions.begin(), grant.actions.end());
        std::sort(grant.resources.begin(), grant.resources.end());
      }
      for (auto& grant : tool.azure) std::sort(grant.operations.begin(), grant.operations.end());
      // The controller check searches this very vector with a binary search, so this sort is
      // required for correct answers. The AWS and Azure lists are sorted again when they are
      // merged.
      std::sort(tool.controller.begin(), tool.controller.end());
    }
    return t;
  }();
  return tools;
}

// ---- the check ----

struct Check {
  // Null until checkWhenAsked has found its tool, which makes it the on/off switch for noteRole.
  // It points into the static table and is not owned.
  const ToolPermissions* tool = nullptr;
  // Holds an entry for each of the five roles once the check is on, empty for a role the tool does
  // not use, so that every action under that role is refused.
  std::map<Role, Actions> aws;
  // Azure operations are kept in one list for the whole tool, with no split by role or
  // subscription.
  Actions azure;
  std::map<std::string, Role> roles;  // access key id -> role
};

// The callbacks capture nothing and reach the state through this function, so it has to outlive
// them. The static lasts until the program ends.
Check& state() {
  static Check check;
  return check;
}

// The list must be sorted by plain string order, otherwise an item that is present can be missed
// and a permitted call refused. Matching is exact and case-sensitive, and wildcards have no
// meaning: an entry `s3:Get*` would not cover `s3:GetObject`.
bool has(const Actions& list, const std::string& item) {
  return std::binary_search(list.begin(), list.end(), item);
}

}  // namespace

// The wording goes into the refusal message. A new Role needs a case here and in roleArn, and a
// place in the role list of checkWhenAsked.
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
  // Reached only for a value outside the listed enumerators. Leaving out a `default` lets
  // compilers warn when an enumerator has no case.
  return "";
}

std::string roleArn(Role role) {
  switch (role) {
    case Role::Caller:
      // The starting credentials are what the tool begins with, so there is no role to assume and
      // no ARN.
      return "";
    case Role::Account:
      return "arn:aws:iam::<account_id>:role/<role_name>";
    case Role::Peer:
      // The account is open because peers can sit in several accounts. The role name is therefore
      // fixed, unlike the other roles, whose account and name are both placeholders.
      return "arn:aws:iam::*:role/korvane-role-app";
    case Role::TransitGateway:
      return "arn:aws:iam::<tgw_account>:role/<tgw_role>";
    case Role::Bucket:
      return "arn:aws:iam::<s3_account>:role/<s3_role>";
  }
  return "";
}

// Every call returns the same vector, so references and pointers into it stay valid for the rest
// of the run.
const std::vector<ToolPermissions>& table() { return build(); }

// Merges the actions of all rows of one role into a sorted list without repeats, as the binary
// search in has() needs. For orvik.drop_path and the account role, the describe row and the delete
// row become ec2:DeleteRoute, ec2:DescribeRouteTables, ec2:DescribeVpcs. A role the tool does not
// use gives an empty list.
std::vector<std::string> awsActions(const ToolPermissions& tool, Role role) {
  Actions out;
  for (const auto& grant : tool.aws) {
    if (grant.role == role) out.insert(out.end(), grant.actions.begin(), grant.actions.end());
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring repeats, so it depends on the sort just before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Same merge as awsActions, over all Azure rows, as these carry no role.
std::vector<std::string> azureOperations(const ToolPermissions& tool) {
  Actions out;
  for (const auto& grant : tool.azure)
    out.insert(out.end(), grant.operations.begin(), grant.operations.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void noteRole(const std::string& accessKeyId, Role role) {
  // With the check off nothing is stored, so callers can note roles unconditionally. Noting a key
  // again replaces its role. Credentials obtained by assuming a role have to be noted before their
  // first call, or that call is judged as one by the starting credentials.
  if (state().tool) state().roles[accessKeyId] = role;
}

void checkWhenAsked(const std::string& tool) {
  const char* asked = std::getenv("ORVIK_CHECK_PERMISSIONS");
  // Only the exact value `1` turns the check on; `true` or `1 ` leaves it off. The null test comes
  // first because building a std::string from a null pointer is undefined.
  if (asked == nullptr || std::string(asked) != "1") return;
  const auto& tools = table();
  const auto it = std::find_if(tools.begin(), tools.end(),
                               [&](const ToolPermissions& p) { return p.tool == tool; });
  // A name without a table entry installs no callbacks and leaves the state as it was. The
  // comparison is exact, so the caller has to pass the full name, such as `orvik.arm.preflight`.
  if (it == tools.end()) return;
  Check& c = state();
  // Calling again for another tool replaces the tool and its action lists, while roles noted so
  // far are kept.
  c.tool = &*it;
  // Every role is filled in, used or not, because the callback reads the map with at(), which
  // throws for a missing key. A Role added to the enum must be added to this list as well.
  for (Role role : {Role::Caller, Role::Account, Role::Peer, Role::TransitGateway, Role::Bucket})
    c.aws[role] = awsActions(*it, role);
  c.azure = azureOperations(*it);
  // The state is complete before the first callback is installed, so a call made right after this
  // finds all the lists it needs. The callback gets the signing credentials because the same
  // action can be allowed for one role and refused for another.
  platform::aws::setCallCheck(
      [](const std::string& action, const platform::aws::Credentials& signer) -> std::string {
        const Check& c = state();
        // Uses find, since the map is const here and an unknown key must not create an entry.
        const auto known = c.roles.find(signer.accessKeyId);
        // A key that was never noted counts as the starting credentials, which may do no more than
        // sts:AssumeRole. A forgotten noteRole therefore shows up as a refusal naming the starting
        // credentials, not as a silent pass.
        const Role role = known == c.roles.end() ? Role::Caller : known->second;
        if (has(c.aws.at(role), action)) return "";
        // For example, orvik.drop_path calling ec2:DeleteSubnet with a key noted as Role::Account
        // gives "orvik.drop_path is not allowed to call ec2:DeleteSubnet with its account role",
        // followed by where to add it.
        return c.tool->tool + " is not allowed to call " + action + " with its " + roleName(role) +
               " (orvik/permissions.cpp): add it to the tool's table and to the README";
      });
  // The operation has to arrive spelled as in the table, down to upper and lower case, since has()
  // compares the strings as they are.
  platform::azure::setRequestCheck([](const std::string& operation) -> std::string {
    const Check& c = state();
    if (has(c.azure, operation)) return "";
    return c.tool->tool + " is not allowed to ask Azure for " + operation +
           " (orvik/permissions.cpp): add it to the tool's table and to the README";
  });
  // Reads the table entry directly instead of a merged copy, as controller actions form one flat
  // list per tool. A tool with an empty list, such as orvik.planaid, is refused every controller
  // action, `login` included.
  arm::Korvane::setActionCheck([](const std::string& action) -> std::string {
    const Check& c = state();
    if (has(c.tool->controller, action)) return "";
    return c.tool->tool + " is not allowed to ask the controller for " + action +
           " (orvik/permissions.cpp): add it to the tool's table and to the README";
  });
}

}  // namespace orvik::permissions
