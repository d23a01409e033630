// What each tool asks of the clouds and of the controller: per tool, the AWS actions each of its
// credentials needs and the resources they apply to, the Azure operations its service principal
// needs and what they apply to, and the controller actions its user calls. The README's
// permission tables and the sample policy and role definition under scripts/samples/ are these
// tables; with ORVIK_CHECK_PERMISSIONS=1 in the environment (the process tests set it) a tool
// refuses to send any request its own table lacks, so that the tests show the tables complete
// for every path they take. Production runs never set it: the check is off.
#pragma once

#include <string>
#include <vector>

namespace orvik::permissions {

// The credentials an AWS request is signed with.
enum class Role {
  Caller,          // those the tool starts with (environment, profile, metadata)
  Account,         // the account's role: role_name, or the role ARN of the command line
  Peer,            // korvane-role-app in the account of a VPC peering's far end
  TransitGateway,  // tgw.tgw_role / diy_tgw_role in the account owning the transit gateway
  Bucket,          // aws.s3.role_name, or the role of --s3_yaml_download: the state bucket
};

// The README's word for a role: "starting credentials", "account role", ...
std::string roleName(Role role);
// The role's ARN as the sample policy writes it, with the configuration's values in angle
// brackets: "arn:aws:iam::<account_id>:role/<role_name>", ...
std::string roleArn(Role role);

// AWS actions of one role and the resources they apply to. A role's actions may come in
// several grants, one per kind of resource.
struct AwsGrant {
  Role role;
  std::vector<std::string> actions;    // IAM actions, "ec2:DescribeVpcs", sorted
  std::vector<std::string> resources;  // as a policy's "Resource" names them ("*": any)
  std::string which;                   // the README's words: which of them the tool touches
};

// Azure operations and what they apply to.
struct AzureGrant {
  std::vector<std::string> operations;  // as a role definition's "Actions" name them, sorted
  std::string which;
};

struct ToolPermissions {
  std::string tool;                     // "orvik.survey_run"
  std::vector<AwsGrant> aws;            // by role, in the order of Role
  std::vector<AzureGrant> azure;        // Resource Manager operations
  std::vector<std::string> controller;  // controller API actions, sorted
};

// Every tool the build makes, in the README's order.
const std::vector<ToolPermissions>& table();

// Every AWS action `tool` may send with `role` / every Azure operation it may ask for, sorted.
std::vector<std::string> awsActions(const ToolPermissions& tool, Role role);
std::vector<std::string> azureOperations(const ToolPermissions& tool);

// Installs the check of `tool`'s table into the AWS, Azure and controller clients when
// ORVIK_CHECK_PERMISSIONS is "1"; does nothing otherwise. Each tool's main calls it first.
void checkWhenAsked(const std::string& tool);

// Says which role credentials handed out by AssumeRole belong to, for the check; nothing when
// the check is off.
void noteRole(const std::string& accessKeyId, Role role);

}  // namespace orvik::permissions
