// What each tool asks of the clouds: per tool, the AWS actions each of its credentials needs and
// the Azure operations its service principal needs. The README's permission tables are these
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

struct AwsGrant {
  Role role;
  std::vector<std::string> actions;  // IAM actions, "ec2:DescribeVpcs", sorted
};

struct ToolPermissions {
  std::string tool;                // "orvik.survey_run"
  std::vector<AwsGrant> aws;       // by role, in the order of Role
  std::vector<std::string> azure;  // Resource Manager operations, sorted
};

// Every tool the build makes, in the README's order.
const std::vector<ToolPermissions>& table();

// Installs the check of `tool`'s table into the AWS and Azure clients when
// ORVIK_CHECK_PERMISSIONS is "1"; does nothing otherwise. Each tool's main calls it first.
void checkWhenAsked(const std::string& tool);

// Says which role credentials handed out by AssumeRole belong to, for the check; nothing when
// the check is off.
void noteRole(const std::string& accessKeyId, Role role);

}  // namespace orvik::permissions
