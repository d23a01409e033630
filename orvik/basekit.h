// Configuration, credentials, AWS clients, folders, log banners and gateway naming shared by
// the AWS-side tools and libraries: the class `Common`, a namespace of class-level operations.
//
// Values from the configuration tree stay platform::Json: the "absent value" is null, a missing
// key is !contains(k). Readers that take a key without a presence test raise platform::KeyError
// naming it; a value of the wrong kind where a map or list is walked raises platform::TypeError.
// Everything logs through the logger "orvik.basekit" unless said otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvik/permissions.h"
#include "platform/value/json.h"

namespace platform::aws {
class Client;
}
namespace platform::log {
class Logger;
}

namespace orvik {

// The installation bases searched, in order, for the data folder: the per-user installation
// base ($HOME/.local), the installation prefix of the running program (the folder above its
// bin/), and the development tree (the source root, when it exists). Built on first use;
// tests may change it.
std::vector<std::filesystem::path>& BASE_PATHS();

// <base>/migration/orvik_suite; touches nothing on disk.
std::filesystem::path _data_path_from_base(const std::filesystem::path& base_path);

// The data folder exists under none of the bases.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The region's VPC entries by VPC id, in the order of the region's `vpcs` list. Each value is
// the configuration tree's own entry (not a copy), so the tree must outlive the map and keep
// its shape while the map is used.
class VpcMap {
 public:
  // A later entry with the same id replaces the earlier one and keeps its position.
  void set(const std::string& vpcId, platform::Json* entry);
  bool contains(const std::string& vpcId) const;
  // platform::KeyError naming the id when it is not in the map.
  platform::Json& at(const std::string& vpcId) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, platform::Json*>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, platform::Json*>> entries_;
};

// Object-level AWS handles: thin holders of the plain client of their service and region.
struct Ec2Resource {
  std::shared_ptr<platform::aws::Client> client;
  std::string region;
};
struct S3Resource {
  std::shared_ptr<platform::aws::Client> client;
  std::string region;
};

// aws.s3 settings of the state bucket; null where they cannot be read.
struct S3BucketInfo {
  platform::Json s3AccountNo;
  platform::Json s3Region;
  platform::Json s3RoleName;
};

class Common {
 public:
  Common() = delete;

  // ---- data folder and loading ----
  static std::filesystem::path get_data_path();
  static platform::Json convert_yaml_to_json(const std::filesystem::path& file_path,
                                             bool discovery_only = false);

  // ---- role ARNs and temporary credentials ----
  static std::string get_role_arn(const platform::Json& account_info);
  static std::string get_default_role_arn(const platform::Json& account_id);
  // The `Credentials` map of STS AssumeRole (session "AssumeRoleSession1") through the regional
  // STS endpoint; signed with `creds` when given, else with the default credential chain. A
  // failure is logged at ERROR as "**Error** <text>" (unless `logged` is false: a caller that
  // says what it leaves) and rethrown. `role` says what the credentials are for, to the
  // permission check.
  static platform::Json get_temp_creds_for_account(
      const std::string& role_arn, const std::string& region_name = "us-east-1",
      const std::optional<platform::Json>& creds = std::nullopt,
      permissions::Role role = permissions::Role::Account, bool logged = true);

  // ---- value checks and the global option set ----
  static void validateBoolean(const std::string& scope, const std::string& name,
                              const platform::Json& input);
  static void validateString(const std::string& scope, const std::string& name,
                             const platform::Json& input);

  static constexpr int VPC_NAME_MAX_LENGTH = 50;
  // The global flags with their type words, in the order they are read.
  static inline const std::vector<std::pair<std::string, std::string>> GLOBAL_ATTRIBUTE_LIST{
      {"configure_gw_name", "boolean"},     {"configure_spoke_advertisement", "boolean"},
      {"add_vpc_cidr", "boolean"},          {"enable_spoke_egress", "boolean"},
      {"filter_vgw_routes", "boolean"},     {"filter_tgw_routes", "boolean"},
      {"configure_gw_lb_ep", "boolean"},    {"configure_transit_gw_egress", "boolean"},
      {"configure_spoke_gw_hs", "boolean"},
  };

  // Fills the global option set YAML from the tree. Normalises config.snat_policies in place.
  static void readGlobalConfigOption(platform::Json& data, platform::Json& YAML);

  // ---- folders of an account ----
  static void setupTargetFolder(const platform::Json& accounts_data, const std::string& input_file,
                                const std::string& target_location);
  // The temporary-folder tag, or null. With YAML_ID it is yamlFolderTag of the file.
  static platform::Json getTmpFolderId(const platform::Json& data, const std::string& yamlFileName);
  // The YAML_ID tag: recordfolder::fileTag of the file.
  static std::string yamlFolderTag(const std::string& yamlFileName);

  // ---- account and VPC option sets ----
  static void readAccountOption(const platform::Json& account, platform::Json& YAML);
  // `vpcId` is the VPC's id (the EC2 VPC's `id`).
  static void readVpcOption(const VpcMap& vpcsInRegionObj, const std::string& vpcId,
                            platform::Json& YAML);

  // ---- transit gateway and clean-up settings ----
  static platform::Json getTgwByRegion(const platform::Json& accounts_data);
  static platform::Json getVpcCidrs(const platform::Json& accounts_data);
  static platform::Json getCleanupResources(const platform::Json& accounts_data);
  static platform::Json getTgwInGivenRegion(const platform::Json& regionObj,
                                            const platform::Json& accounts_data,
                                            const platform::Json& accountId);

  // ---- S3 state bucket ----
  static S3BucketInfo getS3BucketInfo(const platform::Json& yamlObj);
  static platform::Json getS3BucketName(const platform::Json& yamlObj);

  // ---- AWS clients ----
  // The EC2 client of the account owning the region's transit gateway: tgw.tgw_account /
  // tgw.tgw_role, then the region's diy_tgw_account / diy_tgw_role (each pair used when both are
  // set and not null); `ec2_client` itself when neither applies.
  static std::shared_ptr<platform::aws::Client> getDiyEc2Client(
      std::shared_ptr<platform::aws::Client> ec2_client, const platform::Json& regionObj,
      const platform::Json& accounts_data);
  // The role getDiyEc2Client's client goes with, as an ARN; nothing where it is `ec2_client`.
  static std::optional<std::string> getDiyRoleArn(const platform::Json& regionObj,
                                                  const platform::Json& accounts_data);
  static Ec2Resource get_ec2_resource_handler(const std::string& aws_region,
                                              const platform::Json& creds);
  static std::shared_ptr<platform::aws::Client> get_dc_client_handler(const std::string& aws_region,
                                                                      const platform::Json& creds);
  static std::shared_ptr<platform::aws::Client> get_sq_client_handler(const std::string& aws_region,
                                                                      const platform::Json& creds);
  static S3Resource get_s3_resource_handler(const std::string& aws_region,
                                            const platform::Json& creds);
  static std::shared_ptr<platform::aws::Client> get_elbv2_client(const std::string& aws_region,
                                                                 const platform::Json& creds);

  // ---- address-range, filter and tag settings ----
  static platform::Json getFilterAttachmentSubnetFlag(const platform::Json& yamlObj);
  // Networks come back as their canonical CIDR texts (10.0.0.5 -> "10.0.0.5/32").
  static platform::Json getExpectVpcPrefixes(const platform::Json& yamlObj);
  static platform::Json getExpectDestCidrs(const platform::Json& yamlObj);

  static constexpr const char* generic_template = "generic";
  static constexpr const char* nameless_template = "nameless";

  static std::string getTemplateFormat(const platform::Json& yamlObj = nullptr);
  static platform::Json getAllowVpcCidr(const platform::Json& yamlObj);
  static platform::Json getFilterCidrs(const platform::Json& yamlAccountObj);

  // ---- per-VPC settings ----
  static platform::Json getKrvnCidr(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json getZorrelAz(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json getSubnetTags(const platform::Json& yamlObj);
  static platform::Json getRouteTableTags(const platform::Json& yamlObj);
  static platform::Json getAccountName(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json getSpokeGatewayName(const VpcMap& vpcsInRegionObj, const std::string& vpcId,
                                            int VPC_NAME_MAX_LENGTH);
  static platform::Json getTransitGatewayName(const VpcMap& vpcsInRegionObj,
                                              const std::string& vpcId);
  // Sorts the entry's own spoke_advertisement list in place.
  static platform::Json getSpokeAdvertisement(const VpcMap& vpcsInRegionObj,
                                              const std::string& vpcId);
  static platform::Json getSpokeRoutes(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json getSecurityDomain(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json getInspection(const VpcMap& vpcsInRegionObj, const std::string& vpcId);
  static platform::Json get_encrypt(const VpcMap& vpcs_in_region, const std::string& vpc_id);
  // A text such as {"Name"= "gw-1"}, or an empty map.
  static platform::Json getSpokeGatewayTags(const VpcMap& vpcsInRegionObj,
                                            const std::string& vpcId);
  static std::vector<std::string> getCidrSplitLst(const platform::Json& vpcCidr);

  // ---- further single settings ----
  static platform::Json getManagedTgwFlag(const platform::Json& yamlObj);
  static long long getTgwDeleteRouteDelay(const platform::Json& yamlObj);
  static platform::Json getEnableS3Backend(const platform::Json& yamlObj);

  // ---- banners ----
  // An empty line, 45 `fill` characters, an empty line, the body lines, an empty line, the 45
  // characters and an empty line, each logged at `level` through `logger`.
  static void logBanner(platform::log::Logger& logger, int level, char fill,
                        const std::vector<std::string>& body);
  static void logCommandOptions(const std::string& command);
  static void logAccountHeader(const platform::Json& account);
  static void logRegionHeader(const platform::Json& regionObj);
  // `vpc` is the VPC's EC2 description ("VpcId", "Tags", "CidrBlockAssociationSet"); returns
  // the VPC's name or "".
  static std::string logVpcHeader(const platform::Json& vpc);
  static void logVgwRemovalHeader();

  static VpcMap getVpcsInRegion(platform::Json& regionObj);

  // ---- controller credentials ----
  // `ctrl_user` is the --ctrl_user option (nullopt when not given). Ends the process with
  // platform::sys::Exit{1} when no credentials can be had.
  static std::pair<std::string, std::string> getCtrlCredential(
      const std::optional<std::string>& ctrl_user);

  // ---- log location ----
  // Points the two log files into <terraform_output>/log (made with its parents when missing)
  // and returns the process-wide logging configuration, not yet applied.
  static platform::Json& initLogLocation(const platform::Json& accounts_data);
  // The shared part of every side's initLogLocation: <logFolder>/orvik.log and
  // <logFolder>/orvik.alert.log in the logging configuration, the folder made with its parents
  // when nothing of that name exists. `logFolder` is used as given (no normalisation).
  static platform::Json& pointLogFiles(const std::string& logFolder);

  static platform::Json getLabel(const platform::Json& accounts_data);

  static constexpr const char* DEFAULT_MODULE_SOURCE = "../module_aws_brownfield_spoke_vpc";

  static platform::Json getTerraformModuleSrcAttribute(const platform::Json& accounts_data);
  static bool getReGenerateCommonTf(const platform::Json& accounts_data);
  // Normalises each policy's apply_route_entry in the tree; returns (a copy of) that list or
  // null.
  static platform::Json getSnatPolicies(platform::Json& data);

  // Points the logger "res" at <temporary folder>/<vpcId>.res (the folder is made when
  // missing), opened in `mode`. Mode "w" writes the report anew, whole, when its handler is
  // closed (the next call, or closing the logger's handlers): until then the earlier report stays.
  static platform::log::Logger& initResourceLogger(const platform::Json& accounts_data,
                                                   const platform::Json& accountId,
                                                   const std::string& vpcId,
                                                   const std::string& mode);

  static std::shared_ptr<platform::aws::Client> get_iam_client(const platform::Json& creds);

  // True while the first line of `fname` that starts with switch_traffic reads
  // "switch_traffic = false" (blanks only); false for another value, and for a file without
  // such a line (logged at ERROR). std::runtime_error "the switch_traffic line of <fname> cannot
  // be read (<why>)" when the file is missing, no regular file or fails to read.
  static bool isBeforeSwitchTraffic(const std::string& fname);

  // Whether outside input (an account id, a VPC id, a name) may become one part of a path: not
  // empty and without "/", ".." or NUL.
  static bool isSafePathPart(const std::string& text);
};

}  // namespace orvik
