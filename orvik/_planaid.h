// The Terraform-folder maintenance command "orvik.planaid": backs single VPCs out of an account's
// generated Terraform files before a destroy run (`--pre_destroy` tags aws-<region>-<vpc>.tf and
// .auto.tfvars with ".destroy"), brings them in again (`--restore`) or deletes the tagged files
// (`--post_destroy`), and fetches the account folders from the S3 state bucket (`--s3download`).
// Besides the command, `cigwid`/`rigwid` comment out and bring back the igw_id lines of the
// Terraform files of the current working folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cli/cli.h"
#include "platform/value/json_fwd.h"

namespace orvik::_planaid {

// The arguments after the program name. 1 when the YAML file is missing, 2 when the action
// options are wrong (after the reason and the usage text), 0 after a download run, otherwise the
// run's verdict: 40 once any ERROR was logged, 0 when none was.
int main(const std::vector<std::string>& args);

// The command's option parser; `pre_destroy` reads "vpc" and "force" of what it parses.
platform::cli::Parser parser();

// Logs the usage text at ERROR on logger "orvik" and ends the process with status 2.
[[noreturn]] void usage();

// The file actions, one account folder each. They log on logger "orvik", read the dry-run flag
// of res::Globals before every change, and catch nothing: a missing key of the account entry, a
// rename or deletion the file system refuses, or a Terraform file that cannot be read ends the
// action with the error.
void pre_destroy(const platform::Json& account, const std::string& target_location,
                 const platform::cli::Args& args);
void restore(const platform::Json& account, const std::string& target_location,
             const std::optional<std::string>& vpcId);
void post_destory(const platform::Json& account, const std::string& target_location,
                  const std::optional<std::string>& vpcId);

// The file stems "aws-<region>-<vpc id>" of the account's VPCs in configuration order; with an
// id, only the first VPC carrying it (none when no VPC does).
std::vector<std::string> listVpcs(const platform::Json& account,
                                  const std::optional<std::string>& vpcId);
std::string removeprefix(const std::string& str, const std::string& prefix);
std::string removesuffix(const std::string& str, const std::string& suffix);

// True while the first switch_traffic line of the Terraform file reads false (see
// Common::isBeforeSwitchTraffic, which this is).
bool isBeforeSwitchTraffic(const std::string& fname);

// In the current working folder: `cigwid` keeps each aws-*.tf as aws-*.tf.igwid and rewrites the
// file with its igw_id lines commented out (a file that already has its copy is left alone);
// `rigwid` puts every copy back under its Terraform name. Both honour res::Globals' dry run.
void cigwid();
void rigwid();

}  // namespace orvik::_planaid
