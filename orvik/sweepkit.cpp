/*
 * Deletes the AWS resources a VPC no longer needs: route tables, subnets, NAT gateways, TGW
 * attachments, extra CIDR blocks, internal load balancers, VPN gateways with their virtual
 * interfaces, and the local and S3 revert files. A step looks up or is given its targets, logs
 * them, and stops there under DryRun; ReportOnly sends no deletion either but mostly adds "would
 * delete" lines. Real deletions pass through one helper that treats an already missing target as
 * success and keeps other failures in the shared CleanUp::Failed, while finished ones gather in
 * CleanUp::Gone. Steps that must wait for AWS pair a retrying wrapper with a single-pass "Once"
 * method.
 */
#include "orvik/sweepkit.h"

#include <cctype>
#include <filesystem>

#include "orvik/aws.h"
#include "orvik/jsonread.h"
#include "orvik/korvane.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "platform/aws/service_error.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik {

using platform::Json;

namespace {

platform::log::Logger& sweepkitLog() { return platform::log::getLogger("orvik.sweepkit"); }
// The report line "  <what> <kind>: <id>": "would delete" (report-only mode, which deletes
// nothing), "deleted" or "already gone" (once AWS answered the deletion).
void report(const std::string& what, const std::string& kind, const std::string& id) {
  // Report lines go to the logger "res", apart from the progress messages of "orvik.sweepkit".
  platform::log::getLogger("res").info("  " + what + " " + kind + ": " + id);
  // Gone takes only what AWS has answered for, so a report-only run adds nothing to it. A subnet
  // with id subnet-1 is kept as "subnet subnet-1" when deleted now, and with " (already gone)"
  // appended when it was missing.
  if (what != "would delete")
    CleanUp::Gone.push_back(kind + " " + tfhead::inMessage(id) +
                            (what == "deleted" ? "" : " (already gone)"));
}

// The request `action` of `id` (`params`): true where its target is already gone (an AWS code
// ending in NotFound), with an INFO line. Any other failure (AWS's DryRunOperation aside, which
// is no failure) is kept in CleanUp::Failed and reaches the caller.
bool gone(platform::aws::Client& client, const std::string& action, const Json& params,
          const std::string& id, Json* answer) {
  try {
    const Json got = client.call(action, params);
    if (answer) *answer = got;
    return false;
  } catch (const std::exception& e) {
    // The cast gives null for a failure that is not an AWS answer, such as a missing key. That
    // kind is never taken for "already gone" and is kept with an empty code.
    const auto* refusal = dynamic_cast<const platform::aws::ServiceError*>(&e);
    // Only the end of the code is compared, because AWS puts the resource type in front:
    // "InvalidSubnetID.NotFound" and "InvalidRouteTableID.NotFound" both match.
    if (refusal && refusal->code().ends_with("NotFound")) {
      sweepkitLog().info("  " + id + " is already gone");
      return true;
    }
    // DryRunOperation is left out of Failed but is still thrown below, so callers must be ready
    // for it as an exception.
    if (!refusal || refusal->code() != "DryRunOperation")
      CleanUp::Failed = CleanUp::Failure{platform::aws::iamAction(client.service(), action), action,
                                         id, refusal ? refusal->code() : ""};
    // The bare throw keeps the exception's real type. Callers choose between retrying, logging and
    // passing on by catching ServiceError and reading its code, which a new exception of a general
    // type would defeat.
    throw;
  }
}

// Sends the deletion `action` of `id` (`params`), then writes its report line as AWS answered:
// "deleted", or "already gone" where a run before this one deleted it. A failure reaches the
// caller, with no report line.
void deleteReported(platform::aws::Client& client, const std::string& action, const Json& params,
                    const std::string& kind, const std::string& id) {
  // The request is sent while the argument is being worked out, before report runs. An exception
  // from it therefore leaves neither a report line nor an entry in Gone.
  report(gone(client, action, params, id, nullptr) ? "already gone" : "deleted", kind, id);
}

// Calls fn; while it fails with an `Error` and tries are left, waits `delay` seconds and calls it
// again. The last failure, or at once one of another kind (a refusal among them), reaches the
// caller unchanged. A try that fails is forgotten (CleanUp::Failed) when the next one starts.
template <class Error, class Fn>
void retrying(int tries, double delay, Fn&& fn) {
  // A failure kept by an earlier step must survive the tries made here, so each try starts from
  // this saved value and not from an empty one.
  const std::optional<CleanUp::Failure> before = CleanUp::Failed;
  // With tries = 3, failures 1 and 2 are each followed by a wait and failure 3 is rethrown without
  // one. The count is checked only after a failure, so fn runs at least once whatever the value of
  // tries.
  for (int attempt = 1;; ++attempt) {
    try {
      CleanUp::Failed = before;
      fn();
      return;
    } catch (const CleanUp::Refused&) {
      // This handler has to stand before the general one: where Error is std::exception, the wider
      // handler could otherwise take a Refused and repeat a request that AWS has already turned
      // down.
      throw;
    } catch (const Error&) {
      if (attempt >= tries) throw;
    }
    platform::sys::sleepFor(delay);
  }
}

// Tells whether the caller's list selects this kind of resource. The comparison is case-sensitive,
// entries that are not strings are passed over, and anything but an array (null included) selects
// nothing, so the step is skipped.
bool wants(const Json& cResources, const std::string& kind) {
  if (!cResources.is_array()) return false;
  for (const Json& k : cResources)
    if (k.is_string() && k.get<std::string>() == kind) return true;
  return false;
}

}  // namespace

// Gives AWS's answer, or null when the target was already gone. It writes no report line and does
// not look at DryRun or ReportOnly, so the caller must check both before calling.
Json CleanUp::deleting(platform::aws::Client& client, const std::string& action, const Json& params,
                       const std::string& id) {
  Json answer;
  return gone(client, action, params, id, &answer) ? Json() : answer;
}

// ---- route tables and attachment subnets ----

void CleanUp::lookupOrgRouteTable(const platform::aws::Vpc& vpc, Json& rtb_target_rtb_map) {
  // Maps each original route table to its replacement, read from the Org_RT tag of the new table.
  // Table rtb-2 tagged "org_rtb-1" gives the entry rtb-1 -> rtb-2. If two tables name the same
  // original, the later one in the listing replaces the earlier.
  for (const platform::aws::RouteTable& rtb : vpc.route_tables().all()) {
    const Json tags = rtb.tags();
    const Json* orgRt = nullptr;
    if (tags.is_array())
      for (const Json& tag : tags)
        if (tag.is_object() && tag.value("Key", Json()) == "Org_RT") {
          orgRt = &tag;
          break;
        }
    if (!orgRt) continue;
    // Only the first Org_RT tag counts. The four characters of "org_" are cut off to leave the
    // bare id; a value without that prefix gets a warning and no entry, and the walk goes on.
    const std::string value = needText(*orgRt, "Value");
    if (value.rfind("org_", 0) == 0)
      rtb_target_rtb_map[value.substr(4)] = rtb.id();
    else
      sweepkitLog().warning(
          "  **Alert** cannot find org_<routeTableId> in the Org_RT tag of new route table " +
          rtb.id());
  }
}

// Returns false instead of throwing when the deletion fails, so a caller can carry on with other
// tables. An already missing table counts as success, as do DryRun and ReportOnly. The optional
// code is written only on failure: AWS's error code, or "" when the failure did not come from AWS.
bool CleanUp::deleteRouteTable(platform::aws::Client& ec2_client, const std::string& rtbId,
                               std::string* code) {
  sweepkitLog().info("  Delete route table " + rtbId);
  if (DryRun) return true;
  if (ReportOnly) {
    report("would delete", "rt", rtbId);
    return true;
  }
  try {
    deleteReported(ec2_client, "DeleteRouteTable", {{"RouteTableId", rtbId}}, "rt", rtbId);
  } catch (const std::exception& e) {
    sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
    const auto* refusal = dynamic_cast<const platform::aws::ServiceError*>(&e);
    if (code) *code = refusal ? refusal->code() : "";
    return false;
  }
  return true;
}

void CleanUp::deleteSubnet(platform::aws::Client& ec2_client,
                           const std::vector<std::string>& subnetIds) {
  // A retry repeats the whole list. Subnets removed by an earlier pass then answer NotFound and
  // count as already gone, so going over them again does no harm.
  retrying<platform::aws::ServiceError>(SUBNET_TRIES, SUBNET_DELAY,
                                        [&] { deleteSubnetOnce(ec2_client, subnetIds); });
}

void CleanUp::deleteSubnetOnce(platform::aws::Client& ec2_client,
                               const std::vector<std::string>& subnetIds) {
  if (subnetIds.empty()) return;
  sweepkitLog().info("- Delete subnets associated with TGW");
  for (const std::string& subnet : subnetIds) {
    sweepkitLog().info("  Delete subnet " + subnet);
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "subnet", subnet);
      continue;
    }
    // Three outcomes of a refusal: without a code the subnet is passed over silently,
    // DependencyViolation leaves the method so that the wrapper waits and retries, and any other
    // code is logged before the next subnet is tried.
    try {
      deleteReported(ec2_client, "DeleteSubnet", {{"SubnetId", subnet}}, "subnet", subnet);
    } catch (const platform::aws::ServiceError& e) {
      if (e.code().empty()) continue;
      // AWS gives this code while something, such as a network interface of an attachment being
      // removed, still uses the subnet. Waiting can clear it, which is why it alone is retried.
      if (e.code() == "DependencyViolation") {
        sweepkitLog().info("  **Retrying** in next 30 sec..");
        throw;
      }
      sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
}

// ---- NAT gateways and TGW attachment ----

void CleanUp::deleteNatGw(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                          const Json& cResources) {
  if (!wants(cResources, "NAT")) return;
  sweepkitLog().info("- Delete NAT gateway");
  // The operation names its filter list "Filter"; a "Filters" member would be dropped and every
  // NAT gateway of the region listed (and deleted).
  Json reply = ec2_client.call(
      "DescribeNatGateways",
      {{"Filter", Json::array({{{"Name", "vpc-id"}, {"Values", Json::array({vpc.id()})}}})}});
  const Json& nats = needKey(reply, "NatGateways");
  if (nats.empty()) {
    sweepkitLog().info("  no NAT Gateway found");
    return;
  }
  for (const Json& nat : nats) {
    const std::string subnet = needText(nat, "SubnetId");
    const std::string vpcId = needText(nat, "VpcId");
    const std::string id = needText(nat, "NatGatewayId");
    const std::string state = needText(nat, "State");
    // AWS keeps listing a NAT gateway for some time after its deletion, so a repeated run meets
    // these states and must not ask again.
    if (state == "deleting" || state == "deleted") {
      sweepkitLog().info("  Found " + id + " " + state + " in " + vpcId + "/" + subnet);
      continue;
    }
    sweepkitLog().info("  Delete " + id + " in " + vpcId + "/" + subnet);
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "NAT", id);
      continue;
    }
    // Nothing catches a failure here: it reaches the caller and the remaining NAT gateways are
    // left alone. Success means that AWS accepted the request; the method does not wait for the
    // state "deleted".
    deleteReported(ec2_client, "DeleteNatGateway", {{"NatGatewayId", id}}, "NAT", id);
  }
}

void CleanUp::deleteVpcAttachement(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const std::optional<std::string>& tgwId,
                                   const Json& cResources) {
  if (!wants(cResources, "TGW_ATTACHMENT")) return;
  sweepkitLog().info("- Delete TGW attachment");
  // Only attachments in state "available" are listed, so one already being deleted by an earlier
  // run is not asked to go again.
  Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", Json::array({vpc.id()})}},
                              {{"Name", "state"}, {"Values", Json::array({"available"})}}});
  if (tgwId) filters.push_back({{"Name", "transit-gateway-id"}, {"Values", Json::array({*tgwId})}});
  Json reply = ec2_client.call("DescribeTransitGatewayVpcAttachments", {{"Filters", filters}});
  const Json& attachments = needKey(reply, "TransitGatewayVpcAttachments");
  if (attachments.empty()) {
    sweepkitLog().info("  No TGW Attachment found");
    return;
  }
  for (const Json& att : attachments) {
    const std::string id = needText(att, "TransitGatewayAttachmentId");
    const std::string tgw = needText(att, "TransitGatewayId");
    // Deletion needs an exact match with the given gateway. Without a tgwId the attachments are
    // listed but none is deleted.
    if (!tgwId || tgw != *tgwId) continue;
    sweepkitLog().info("  Delete Transit Gateway Attachment " + id);
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "TGW attachment", id);
      continue;
    }
    try {
      deleteReported(ec2_client, "DeleteTransitGatewayVpcAttachment",
                     {{"TransitGatewayAttachmentId", id}}, "TGW attachment", id);
    } catch (const std::exception& e) {
      // The attachment stays, and with it what a revert of the switch would need.
      sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
}

// ---- extra VPC CIDR blocks ----

void CleanUp::deleteVpcCidr(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                            const Json& vpc_cidrs, const std::string& api_endpoint_url,
                            const std::string& CID, const std::string& gw_name) {
  // Null means that no extra ranges were configured, and the method ends before any request. An
  // empty list goes through the lookups but matches nothing, so nothing is released and the
  // controller is not called.
  if (vpc_cidrs.is_null()) return;
  const Json reply = ec2_client.call(
      "DescribeVpcs",
      {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", Json::array({vpc.id()})}}})}});
  if (!reply.contains("Vpcs") || reply["Vpcs"].empty()) return;
  std::vector<std::pair<std::string, std::string>> cidrMap;  // block -> association id
  for (const Json& entry : reply["Vpcs"]) {
    if (!entry.contains("CidrBlockAssociationSet")) continue;
    for (const Json& assoc : entry["CidrBlockAssociationSet"]) {
      // Blocks in another state, such as "disassociated", can still be listed, and releasing them
      // again would be refused.
      if (needKey(needKey(assoc, "CidrBlockState"), "State") != "associated") continue;
      const std::string block = needText(assoc, "CidrBlock");
      const std::string id = needText(assoc, "AssociationId");
      // One entry is kept per block. When a block is listed twice, the later association id
      // replaces the earlier one.
      bool replaced = false;
      for (auto& [b, a] : cidrMap)
        if (b == block) {
          a = id;
          replaced = true;
        }
      if (!replaced) cidrMap.emplace_back(block, id);
    }
  }
  std::vector<platform::net::IpNetwork> ranges;
  for (const Json& cidr : vpc_cidrs)
    ranges.push_back(platform::net::IpNetwork::parse(platform::str(cidr)));

  // Every pair is compared before the first release, so a range that cannot be compared with a
  // block (another IP version) stops the step while the VPC is still whole.
  std::vector<std::pair<const platform::net::IpNetwork*, const std::string*>> matches;
  for (const auto& range : ranges) {
    for (const auto& [block, associationId] : cidrMap) {
      if (platform::net::IpNetwork::parse(block).subnetOf(range))
        matches.emplace_back(&range, &associationId);
    }
  }

  bool isRefreshSpokeCidr = false;
  for (const auto& [range, associationId] : matches) {
    sweepkitLog().info("- Delete CIDR " + range->str() + " associated with VPC");
    // Set as soon as there is a match, before the request is sent. The refresh below therefore
    // runs even if AWS refuses a release.
    isRefreshSpokeCidr = true;
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "VPC cidr", range->str());
      continue;
    }
    try {
      deleteReported(ec2_client, "DisassociateVpcCidrBlock", {{"AssociationId", *associationId}},
                     "VPC cidr", range->str());
    } catch (const std::exception& e) {
      // A refusal, such as the one AWS gives for a VPC's primary block, is logged and the other
      // matches are still tried.
      sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
  if (!isRefreshSpokeCidr) return;
  sweepkitLog().info("- Refresh spoke " + gw_name + " CIDRs");
  // Nothing was released in report-only mode either, so the controller has nothing to refresh.
  if (DryRun || ReportOnly) return;
  // Called once, after all releases have been tried, so that the controller does not refresh
  // between two of them.
  Korvane::updateSpoke({.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = gw_name});
}

// ---- internal load balancers ----

void CleanUp::deleteInternalLb(platform::aws::Client& elbv2_client, const platform::aws::Vpc& vpc) {
  sweepkitLog().info("- Delete internal LB");
  const Json reply = elbv2_client.call("DescribeLoadBalancers", Json::object());
  const Json& lbs = needKey(reply, "LoadBalancers");
  if (lbs.empty()) {
    sweepkitLog().info("  no ALB found");
    return;
  }
  for (const Json& lb : lbs) {
    const std::string vpcId = needText(lb, "VpcId");
    // The listing request has no VPC filter, so load balancers of other VPCs come back too and
    // must be dropped here before anything is deleted.
    if (vpcId != vpc.id()) continue;
    const std::string scheme = needText(lb, "Scheme");
    const std::string type = needText(lb, "Type");
    if (scheme != "internal") {
      sweepkitLog().info("  Skipped " + scheme + " " + type + " LB " + needText(lb, "LoadBalancerName") +
                    " in " + vpcId);
      continue;
    }
    const std::string arn = needText(lb, "LoadBalancerArn");
    const std::string name = needText(lb, "LoadBalancerName");
    // The target groups are looked up by load balancer, and that link is lost once the listeners
    // go. The answer must be fetched first and handed to deleteTargetGroup afterwards.
    const Json groups = elbv2_client.call("DescribeTargetGroups", {{"LoadBalancerArn", arn}});
    // Listeners go before target groups because AWS refuses to delete a group that a listener
    // still uses. Both helpers check DryRun and ReportOnly themselves, so they can be called in
    // every mode.
    deleteElbListeners(elbv2_client, name, arn);
    deleteTargetGroup(elbv2_client, name, groups);
    sweepkitLog().info("  Delete " + type + " LB " + name + " in " + vpcId);
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "LB", name);
      continue;
    }
    // A failure here or in either helper is not caught. It ends the whole step, and load balancers
    // later in the list stay untouched.
    deleteReported(elbv2_client, "DeleteLoadBalancer", {{"LoadBalancerArn", arn}}, "LB", name);
  }
}

void CleanUp::deleteElbListeners(platform::aws::Client& elbv2_client, const std::string& elbName,
                                 const std::string& elbArn) {
  const Json reply = elbv2_client.call("DescribeListeners", {{"LoadBalancerArn", elbArn}});
  const Json& listeners = needKey(reply, "Listeners");
  if (listeners.empty()) {
    sweepkitLog().info("  no Listeners found for LB " + elbName);
    return;
  }
  for (const Json& listener : listeners) {
    const std::string arn = needText(listener, "ListenerArn");
    sweepkitLog().info("  Delete listener " + arn + " for LB " + elbName);
    if (DryRun) continue;
    if (ReportOnly) {
      report("would delete", "listener", arn);
      continue;
    }
    deleteReported(elbv2_client, "DeleteListener", {{"ListenerArn", arn}}, "listener", arn);
  }
}

// Takes a DescribeTargetGroups answer obtained earlier and makes no lookup of its own. It expects
// the listeners that used these groups to be gone already.
void CleanUp::deleteTargetGroup(platform::aws::Client& elbv2_client, const std::string& elbName,
                                const Json& tgResponse) {
  const Json& groups = needKey(tgResponse, "TargetGroups");
  if (groups.empty()) {
    sweepkitLog().info("  no Target Group found for LB " + elbName);
    return;
  }
  for (const Json& group : groups) {
    sweepkitLog().info("  Delete target group " + needText(group, "TargetGroupName") + " for LB " + elbName);
    if (DryRun) continue;
    const std::string arn = needText(group, "TargetGroupArn");
    if (ReportOnly) {
      report("would delete", "target group", arn);
      continue;
    }
    deleteReported(elbv2_client, "DeleteTargetGroup", {{"TargetGroupArn", arn}}, "target group",
                   arn);
  }
}

// ---- VPN gateway and virtual interfaces ----

namespace {

// Lists the VPN gateways that have an attachment to the VPC. With attachedOnly the attachment must
// be in state "attached"; without it, one in state "detaching" is returned as well, which
// waitUntilVgwDetachedOnce relies on. The list is returned by value, so it outlives the reply it
// came from.
Json vpnGateways(platform::aws::Client& ec2, const platform::aws::Vpc& vpc, bool attachedOnly) {
  Json filters =
      Json::array({{{"Name", "attachment.vpc-id"}, {"Values", Json::array({vpc.id()})}}});
  if (attachedOnly)
    filters.push_back({{"Name", "attachment.state"}, {"Values", Json::array({"attached"})}});
  return needKey(ec2.call("DescribeVpnGateways", {{"Filters", filters}}), "VpnGateways");
}

// The id of the last gateway in state "available"; "" when none.
std::string lastAvailable(const Json& gateways) {
  // There is no early exit, so a later match replaces an earlier one. The state read is the
  // gateway's own, not that of its attachment to a VPC.
  std::string id;
  for (const Json& gw : gateways)
    if (gw.value("State", Json()) == "available") id = needText(gw, "VpnGatewayId");
  return id;
}

}  // namespace

void CleanUp::detachVpnGateway(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                               const Json& cResources) {
  // Only AWS refusals are retried. Any other exception, such as one for a missing key, leaves at
  // the first try.
  retrying<platform::aws::ServiceError>(VGW_TRIES, VGW_DELAY,
                                        [&] { detachVpnGatewayOnce(ec2_client, vpc, cResources); });
}

void CleanUp::detachVpnGatewayOnce(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const Json& cResources) {
  if (!cResources.is_array()) return;
  for (const Json& kind : cResources) {
    std::string lower = kind.is_string() ? kind.get<std::string>() : platform::str(kind);
    // "VGW", "Vgw" and "vgw" all select this step, unlike the exact match in wants. The cast to
    // unsigned char is needed because std::tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "vgw") continue;
    // Only gateways still attached are asked for, so a later pass over a gateway that is already
    // detaching finds nothing and returns.
    const Json gateways = vpnGateways(ec2_client, vpc, true);
    if (gateways.empty()) return;
    const std::string gwId = needText(gateways.back(), "VpnGatewayId");
    sweepkitLog().info("- Detach Virtual Private Gateway " + gwId);
    if (DryRun || ReportOnly) continue;
    try {
      // Uses deleting and not deleteReported because a detachment is no deletion: it gets no
      // report line and no entry in Gone. The answer is not needed.
      deleting(ec2_client, "DetachVpnGateway", {{"VpcId", vpc.id()}, {"VpnGatewayId", gwId}}, gwId);
    } catch (const platform::aws::ServiceError& e) {
      if (e.code().empty()) continue;
      // Only this code is passed to the wrapper for another try. Other codes are logged and the
      // loop continues; an error without a code is ignored.
      if (e.code() == "InvalidParameterValue") {
        sweepkitLog().info("  **Retrying** to detach the vgw in next 60 sec..");
        throw;
      }
      sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
    }
  }
}

void CleanUp::waitUntilVgwDetached(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const Json& cResources) {
  // Retries on std::exception, wider than the detach step, so that StillPending is repeated too.
  // If the gateway is still detaching after the last try, that exception reaches the caller.
  retrying<std::exception>(VGW_TRIES, VGW_DELAY,
                           [&] { waitUntilVgwDetachedOnce(ec2_client, vpc, cResources); });
}

void CleanUp::waitUntilVgwDetachedOnce(platform::aws::Client& ec2_client,
                                       const platform::aws::Vpc& vpc, const Json& cResources) {
  if (!wants(cResources, "VGW")) return;
  const Json gateways = vpnGateways(ec2_client, vpc, false);
  if (gateways.empty()) return;
  const std::string gwId = needText(gateways[0], "VpnGatewayId");
  const std::string state = needText(needKey(gateways[0], "VpcAttachments").at(0), "State");
  // Only "detaching" calls for waiting; any other state ends the step. Under DryRun the state is
  // accepted as it is, so no time is spent waiting.
  if (state == "detaching" && !DryRun) throw StillPending("  " + gwId + " is still detaching");
}

void CleanUp::deleteVif(platform::aws::Client& ec2_client, platform::aws::Client& dc_client,
                        const platform::aws::Vpc& vpc, const Json& cResources) {
  // Works as a polling loop. The first pass asks for the deletions and throws StillPending, later
  // passes throw again while an interface is "deleting", and the loop ends once all are "deleted"
  // or no longer listed.
  retrying<std::exception>(VGW_TRIES, VGW_DELAY,
                           [&] { deleteVifOnce(ec2_client, dc_client, vpc, cResources); });
}

void CleanUp::deleteVifOnce(platform::aws::Client& ec2_client, platform::aws::Client& dc_client,
                            const platform::aws::Vpc& vpc, const Json& cResources) {
  if (!wants(cResources, "VGW")) return;
  const Json gateways = vpnGateways(ec2_client, vpc, false);
  if (gateways.empty()) return;
  const std::string gwId = lastAvailable(gateways);
  if (gwId.empty()) return;
  // DEL_VIF is shared between passes and keeps the heading from being logged again on each retry.
  if (DEL_VIF == NOT_YET) {
    sweepkitLog().info("- Discover VIF for " + gwId + " in " + vpc.id());
    DEL_VIF = DONE;
  }
  const Json vifs =
      needKey(dc_client.call("DescribeVirtualInterfaces", Json::object()), "virtualInterfaces");
  // These pointers refer to elements of vifs, which therefore has to stay alive and unchanged
  // until the method ends.
  std::vector<const Json*> vifLst;
  for (const Json& vif : vifs)
    if (vif.is_object() && vif.contains("virtualGatewayId") &&
        platform::str(vif["virtualGatewayId"]) == gwId)
      vifLst.push_back(&vif);
  if (vifLst.empty()) {
    sweepkitLog().info("  No VIF found for " + gwId);
    return;
  }
  // allDeleted can start as true because the list is known not to be empty here.
  bool allDeleted = true, anyDeleting = false;
  for (const Json* vif : vifLst) {
    const std::string state = needText(*vif, "virtualInterfaceState");
    allDeleted = allDeleted && state == "deleted";
    anyDeleting = anyDeleting || state == "deleting";
  }
  if (allDeleted) {
    for (const Json* vif : vifLst)
      sweepkitLog().info("  " + needText(*vif, "virtualInterfaceId") + " is deleted");
    return;
  }
  // Interfaces already deleted or being deleted are not asked to go again: AWS refuses that.
  std::vector<std::string> ids, pending;
  for (const Json* vif : vifLst) {
    const std::string state = needText(*vif, "virtualInterfaceState");
    if (state == "deleting") pending.push_back(needText(*vif, "virtualInterfaceId"));
    if (state != "deleting" && state != "deleted") ids.push_back(needText(*vif, "virtualInterfaceId"));
  }
  // While one interface is "deleting", no new deletion is requested. With one "deleting" and one
  // "available", this pass only waits; the available one is asked for in a pass after the first
  // has finished.
  if (anyDeleting) {
    if (DryRun) {
      sweepkitLog().info("  Deleting " + platform::reprList(pending));
      return;
    }
    throw StillPending("  Deleting " + platform::reprList(pending));
  }
  if (DryRun) {
    sweepkitLog().info("  Delete " + platform::reprList(ids));
    return;
  }
  // Returns normally: nothing was requested, so throwing StillPending would only make the wrapper
  // wait for a change that cannot come.
  if (ReportOnly) {
    for (const std::string& id : ids) report("would delete", "VIF", id);
    return;
  }
  for (const std::string& id : ids) {
    sweepkitLog().info("  Delete " + id);
    try {
      deleteReported(dc_client, "DeleteVirtualInterface", {{"virtualInterfaceId", id}}, "VIF", id);
    } catch (const platform::aws::ServiceError& e) {
      // A refusal does not go away by asking again: the wrapper lets it through at once.
      throw Refused(e.what());
    }
  }
  // Thrown although all requests were accepted, because acceptance only starts the deletion. The
  // exception makes the wrapper come back and check the states.
  throw StillPending("  Deleting " + platform::reprList(ids));
}

void CleanUp::deleteVpnGateway(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                               const Json& cResources) {
  // Retries ServiceError only. AWS does not delete a gateway that is still attached to a VPC, so
  // the detachment has to come first.
  retrying<platform::aws::ServiceError>(VGW_TRIES, VGW_DELAY,
                                        [&] { deleteVpnGatewayOnce(ec2_client, vpc, cResources); });
}

void CleanUp::deleteVpnGatewayOnce(platform::aws::Client& ec2_client, const platform::aws::Vpc& vpc,
                                   const Json& cResources) {
  if (!wants(cResources, "VGW")) return;
  const Json gateways = vpnGateways(ec2_client, vpc, false);
  if (gateways.empty()) return;
  const std::string gwId = lastAvailable(gateways);
  if (gwId.empty()) {
    sweepkitLog().info("- VGW not found in " + vpc.id());
    return;
  }
  sweepkitLog().info("- Delete " + gwId + " in " + vpc.id());
  if (DryRun) return;
  if (ReportOnly) {
    report("would delete", "VGW", gwId);
    return;
  }
  try {
    deleteReported(ec2_client, "DeleteVpnGateway", {{"VpnGatewayId", gwId}}, "VGW", gwId);
  } catch (const platform::aws::ServiceError& e) {
    // An error without a code ends the step silently. IncorrectState goes to the wrapper for
    // another try, as the gateway may still be changing state; any other refusal is logged and the
    // method returns normally.
    if (e.code().empty()) return;
    if (e.code() == "IncorrectState") {
      sweepkitLog().info("  **Retrying** to delete the vgw in next 60 sec..");
      throw;
    }
    sweepkitLog().error("  **Error** " + tfhead::inMessage(e.what()));
  }
}

// ---- switch-traffic revert files ----

void CleanUp::deleteRevertFile(const Json& accounts_data) {
  // Read before the mode check, so the terraform settings are needed even when nothing will be
  // deleted.
  const std::string output = needText(needKey(accounts_data, "terraform"), "terraform_output");
  sweepkitLog().info("- Delete tmp/revert.json in local");
  // Both modes log the two headings and stop before the accounts are read, without a "would
  // delete" line for each file.
  if (DryRun || ReportOnly) {
    sweepkitLog().info("- Delete tmp/revert.json in s3");
    return;
  }
  for (const Json& account : needKey(accounts_data, "account_info")) {
    const std::string folder = output + "/" + needText(account, "account_id");
    const std::string file = folder + "/tmp/revert.json";
    std::error_code ec;
    // The error_code form does not throw for a missing file or folder; it gives false, and the
    // local deletion is simply skipped.
    if (std::filesystem::is_regular_file(file, ec)) {
      // remove returns false both on an error and when the file vanished after the check above.
      // Either way an error is logged and the loop goes on.
      if (!std::filesystem::remove(file, ec) || ec)
        sweepkitLog().error("  Failed to delete the " + recordfolder::shown(file) + " file " +
                            ec.message());
    }
    // Runs whether or not a local file existed or could be removed, since the copy in S3 may be
    // there on its own.
    Aws::deleteBucketObj(accounts_data, folder, "tmp/revert.json");
  }
}

}  // namespace orvik
