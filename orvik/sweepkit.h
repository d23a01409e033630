// The AWS clean-up library: deletion steps for the original resources of a migrated VPC, driven
// one VPC at a time by the clean-up tool.
//
// `CleanUp` is a namespace of class-level operations with class-level state; never
// instantiated. Step and detail lines go to "orvik.sweepkit"; each deletion, once AWS answered
// it, gets one line on the logger "res": "  deleted <kind>: <id>", or "  already gone <kind>:
// <id>" where a run before this one deleted it; a refused one gets none.
//
// Modes: under DryRun a step writes its lines and changes nothing; under ReportOnly it also
// writes the report line, "  would delete <kind>: <id>", but makes no delete call. DryRun is
// tested first. No AWS dry-run switch is ever sent.
//
// The guarded delete: detail line; DryRun -> stop; ReportOnly -> "would delete" line, stop;
// delete call, then its report line; a failed call is one ERROR "  **Error** <text>" (where the
// step catches it) and no report line. Every failed deletion request is kept in Failed.
//
// Steps that wait for AWS are retried as a whole through platform::sys::sleepFor, with fixed
// bounds; the last failure reaches the caller unchanged (an AWS error keeps its code).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/value/json.h"

namespace orvik {

class CleanUp {
 public:
  CleanUp() = delete;

  static inline bool DryRun = false;
  static inline bool ReportOnly = false;
  static constexpr bool NOT_YET = false;
  static constexpr bool DONE = true;
  static inline bool DEL_VIF = NOT_YET;

  static void setDryRun() { DryRun = true; }
  static void setReportOnly() { ReportOnly = true; }

  // Bounds of the retried steps: (tries, seconds between them).
  static constexpr int SUBNET_TRIES = 10;
  static constexpr double SUBNET_DELAY = 30;

  // Deletes the subnets in order. A subnet still in use (DependencyViolation) ends the try with
  // "  **Retrying** in next 30 sec.."; the whole step is tried again, at most SUBNET_TRIES
  // times, SUBNET_DELAY seconds apart. Other AWS errors are one ERROR line each.
  static void deleteSubnet(platform::aws::Client& ec2_client,
                           const std::vector<std::string>& subnetIds);

  // Maps each original route table (named by a new table's Org_RT tag "org_<id>") to the new
  // table in the caller's JSON object, in the order AWS lists the tables; entries already there
  // stay unless a table names the same key.
  static void lookupOrgRouteTable(const platform::aws::Vpc& vpc,
                                  platform::Json& rtb_target_rtb_map);

  // The report line "  deleted rt: <id>" goes out once the table is deleted. False when the
  // deletion failed (its ERROR logged): the table may still be there; `code`, when given,
  // receives the AWS error code of the refusal ("" for a failure that is no AWS answer).
  static bool deleteRouteTable(platform::aws::Client& ec2_client, const std::string& rtbId,
                               std::string* code = nullptr);

  // Sends the deletion `action` of `id`. One whose target is already gone (an AWS code ending in
  // NotFound: a run before this one deleted it) is done: one INFO line "  <id> is already gone",
  // and a null answer. Any other failure (AWS's DryRunOperation aside) is kept in Failed and
  // reaches the caller.
  static platform::Json deleting(platform::aws::Client& client, const std::string& action,
                                 const platform::Json& params, const std::string& id);

  // A deletion request that failed: what the caller names in its advice.
  struct Failure {
    std::string action;     // as IAM names it: "ec2:DeleteNatGateway"
    std::string operation;  // "DeleteNatGateway"
    std::string id;         // what it was to delete
    std::string code;       // AWS's error code; "" for a failure that is no AWS answer
  };
  // The last failed deletion request since the caller cleared it (a retried step's try that
  // failed is forgotten when the step tries again). A step that leaves it set did not do all it
  // had to, whether it caught the failure (its ERROR logged) or let it through.
  static inline std::optional<Failure> Failed;
  // What the deletions since the caller cleared it took away, "<kind> <id>" each (an "already
  // gone" one marked so), in order: its report lines, as the caller names them, the id escaped
  // as a message names an answer's value.
  static inline std::vector<std::string> Gone;

  // `cResources`: the configuration's cleanup.resources (a list of kinds, or null); `tgwId`:
  // the region's transit gateway, nullopt when none (then nothing is deleted). A refused
  // deletion is one ERROR, and the next attachment is tried.
  static void deleteVpcAttachement(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const std::optional<std::string>& tgwId,
                                   const platform::Json& cResources);
  static void deleteNatGw(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                          const platform::Json& cResources);

  // Releases every associated CIDR block of the VPC that lies within one of `vpc_cidrs` (a
  // list of CIDR texts, or null: nothing to do), then asks the controller to refresh the spoke
  // gateway's CIDRs (not under dry run or in report-only mode). Every range is compared with
  // every block before the first release.
  static void deleteVpcCidr(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                            const platform::Json& vpc_cidrs, const std::string& api_endpoint_url,
                            const std::string& CID, const std::string& gw_name);

  // ---- internal load balancers (ELBv2); no failure is caught ----
  // Per internal load balancer of the VPC: its target groups looked up, its listeners deleted,
  // its target groups deleted, then the load balancer. Only the first page of each listing.
  static void deleteInternalLb(platform::aws::Client& elbv2_client, const platform::aws::Vpc& vpc);
  static void deleteElbListeners(platform::aws::Client& elbv2_client, const std::string& elbName,
                                 const std::string& elbArn);
  // `tgResponse`: a DescribeTargetGroups reply.
  static void deleteTargetGroup(platform::aws::Client& elbv2_client, const std::string& elbName,
                                const platform::Json& tgResponse);

  // ---- VPN gateway of the VPC and its Direct Connect virtual interfaces ----
  // Each is retried as a whole: VGW_TRIES times, VGW_DELAY seconds apart.
  static constexpr int VGW_TRIES = 15;
  static constexpr double VGW_DELAY = 60;
  // Detaches the VPC's attached VGW (not in report-only mode); InvalidParameterValue (still
  // busy) is retried.
  static void detachVpnGateway(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                               const platform::Json& cResources);
  // Fails (StillPending) while the VGW is detaching, except under dry run.
  static void waitUntilVgwDetached(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const platform::Json& cResources);
  // Deletes the virtual interfaces of the VPC's available VGW that are neither deleted nor
  // deleting, and fails (StillPending) until all are deleted. A refused deletion is Refused, not
  // retried. The caller sets DEL_VIF to NOT_YET before each call.
  static void deleteVif(platform::aws::Client& ec2_client, platform::aws::Client& dc_client,
                        const platform::aws::Vpc& vpc, const platform::Json& cResources);
  // Deletes the VPC's available VGW; IncorrectState (interfaces still there) is retried.
  static void deleteVpnGateway(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                               const platform::Json& cResources);

  // The failure a waiting step raises so that it is called again; its text is the step's.
  class StillPending : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // A refusal that asking again cannot change; the retry wrapper passes it through at once.
  class Refused : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Removes <terraform_output>/<account id>/tmp/revert.json of every account, locally and in the
  // S3 state bucket.
  static void deleteRevertFile(const platform::Json& accounts_data);

 private:
  static void deleteSubnetOnce(platform::aws::Client& ec2_client,
                               const std::vector<std::string>& subnetIds);
  static void detachVpnGatewayOnce(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const platform::Json& cResources);
  static void waitUntilVgwDetachedOnce(platform::aws::Client& ec2_client,
                                       const platform::aws::Vpc& vpc,
                                       const platform::Json& cResources);
  static void deleteVifOnce(platform::aws::Client& ec2_client, platform::aws::Client& dc_client,
                            const platform::aws::Vpc& vpc, const platform::Json& cResources);
  static void deleteVpnGatewayOnce(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const platform::Json& cResources);
};

}  // namespace orvik
