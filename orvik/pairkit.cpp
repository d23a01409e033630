#include "orvik/pairkit.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "orvik/jsonread.h"
#include "orvik/korvane.h"
#include "orvik/recordfolder.h"
#include "orvik/recordshape.h"
#include "orvik/res/Globals.h"
#include "orvik/route.h"
#include "orvik/routetable.h"
#include "orvik/sweepkit.h"
#include "orvik/toolstart.h"
#include "platform/aws/service_error.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik {

using platform::Json;

namespace {

platform::log::Logger& pairkitLog() { return platform::log::getLogger("orvik.pairkit"); }

// A member that must be there; its absence is a KeyError naming it.
// The text of a member that may be missing or null: "" then.
std::string optText(const Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
  return platform::str(obj[key]);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

// Python's list form: ['a', 'b'].
// Tables the controller made (tagged Korvane-Created-Resource, without an Org_RT "org_..." tag)
// hold no original routes: they are neither walked nor touched.
bool isControllerTable(const Json& tags) {
  if (!tags.is_array()) return false;
  bool created = false, replacement = false;
  for (const Json& tag : tags) {
    const std::string key = optText(tag, "Key");
    if (key == "Korvane-Created-Resource") created = true;
    if (key == "Org_RT" && optText(tag, "Value").rfind("org_", 0) == 0) replacement = true;
  }
  return created && !replacement;
}

// The routes of one table as EC2 describes it now.
Json describeRoutes(platform::aws::Client& ec2, const std::string& rtbId) {
  Json reply = ec2.call("DescribeRouteTables", {{"RouteTableIds", Json::array({rtbId})}});
  const Json& tables = needKey(reply, "RouteTables");
  if (!tables.is_array() || tables.empty()) throw platform::ValueError("no route table " + rtbId);
  return needKey(tables[0], "Routes");
}

// A changing request: true when it took effect (or would have, under dry run); any other
// failure is logged with `prefix` + "**Error** " + its text.
template <class Fn>
bool guarded(const std::string& prefix, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const platform::aws::ServiceError& e) {
    if (e.code() == "DryRunOperation") return true;
    pairkitLog().error(prefix + "**Error** " + e.what());
  } catch (const platform::http::TransportError& e) {
    pairkitLog().error(prefix + "**Error** " + e.what());
  }
  return false;
}

// The VPC ids of the transit gateways, in name order; nullopt when the controller refuses one
// (two ERROR lines, the second being `refusal`).
std::optional<std::vector<std::string>> transitVpcIds(
    const std::string& api_ep_url, const std::string& CID,
    const std::vector<std::string>& transitGwNames, const std::string& refusal) {
  std::vector<std::string> ids;
  for (const std::string& name : transitGwNames) {
    Json body = Korvane::get_gateway_info(
                    {.api_endpoint_url = api_ep_url + "api", .CID = CID, .gw_name = name})
                    .json();
    if (!platform::truthy(needKey(body, "return"))) {
      pairkitLog().error("  **Error** Failed to get transit gateway " + name +
                     " VPC info from controller. " + needText(body, "reason"));
      pairkitLog().error(refusal);
      return std::nullopt;
    }
    ids.push_back(needText(needKey(body, "results"), "vpc_id"));
  }
  return ids;
}

std::vector<std::string> retainedPeerings(platform::aws::Client& ec2, const platform::aws::Vpc& vpc,
                                          const Json& vpcYaml) {
  const Json& cidrs = needKey(vpcYaml, "retain_peering_cidrs");
  if (platform::truthy(cidrs)) return PairKit::discoverPeeringFromRoute(ec2, vpc, vpcYaml);
  std::vector<std::string> ids;
  const Json& listed = needKey(vpcYaml, "retain_peerings");
  if (listed.is_array())
    for (const Json& id : listed) ids.push_back(platform::str(id));
  return ids;
}

struct PeeringSides {
  std::string pcxId, accVpc, accRegion, accOwner, reqVpc, reqRegion, reqOwner;
};

PeeringSides readSides(const Json& pcx) {
  const Json& acc = needKey(pcx, "AccepterVpcInfo");
  const Json& req = needKey(pcx, "RequesterVpcInfo");
  PeeringSides s;
  s.accVpc = needText(acc, "VpcId");
  s.accRegion = needText(acc, "Region");
  s.accOwner = needText(acc, "OwnerId");
  s.reqVpc = needText(req, "VpcId");
  s.reqRegion = needText(req, "Region");
  s.reqOwner = needText(req, "OwnerId");
  s.pcxId = needText(pcx, "VpcPeeringConnectionId");
  return s;
}

bool isActive(const Json& pcx) {
  const Json& code = needKey(needKey(pcx, "Status"), "Code");
  return code.is_string() && code.get<std::string>() == "active";
}

// Whether the table holds a route to `destination` (named by `param`) through `target`. A table
// that cannot be read counts as not holding it.
bool holdsRouteNow(const Json& routes, const std::string& param, const std::string& destination,
                   const std::string& target) {
  for (const Json& entry : routes.is_array() ? routes : Json::array())
    if (optText(entry, param) == destination && optText(entry, "VpcPeeringConnectionId") == target)
      return true;
  return false;
}

// Whether `routes` (a level-6 map) already holds a route equal to `route`.
bool holdsRoute(const Json& routes, const Json& route) {
  for (const auto& [key, held] : routes.items()) {
    if (optText(held, "destination") == optText(route, "destination") &&
        optText(held, "target") == optText(route, "target") &&
        optText(held, "kind") == optText(route, "kind"))
      return true;
  }
  return false;
}

// One recorded route, as its re-creation sends it.
struct RecordedRoute {
  std::string rtbId, param, destination, target;
};

// The routes of one side's table map ({"org_<rtb id>": {"routes": {...}}}), in record order. A
// table without "routes" holds none; anything else the restore could not send is an error.
std::vector<RecordedRoute> recordedRoutes(const Json& routeTables) {
  if (!routeTables.is_object()) throw platform::ValueError("route tables are no JSON object");
  std::vector<RecordedRoute> out;
  for (const auto& [key, table] : routeTables.items()) {
    if (!table.is_object() || !table.contains("routes") || table["routes"].is_null()) continue;
    const auto sep = key.find('_');
    if (sep == std::string::npos) throw platform::ValueError("route table key without '_': " + key);
    const std::string rest = key.substr(sep + 1);
    const Json& routes = table["routes"];
    if (!routes.is_object()) throw platform::ValueError("routes of " + key + " are no JSON object");
    for (const auto& [routeKey, route] : routes.items()) {
      out.push_back({rest.substr(0, rest.find('_')), Route::destParam(optText(route, "kind")),
                     needText(route, "destination"), needText(route, "target")});
    }
  }
  return out;
}

// Where a recorded route stands now: in its table toward its peering, missing from a table that
// stands, or in no table (the table is gone, asked by its id: a finished migration deleted it). A
// table that cannot be read counts as one that stands without the route.
enum class RouteNow { There, Missing, TableGone };
RouteNow routeNow(platform::aws::Client& ec2, const RecordedRoute& r) {
  try {
    return holdsRouteNow(describeRoutes(ec2, r.rtbId), r.param, r.destination, r.target)
               ? RouteNow::There
               : RouteNow::Missing;
  } catch (const std::exception& e) {
    // Gone only where the answer says "not found".
    if (toolstart::tableGone(e)) return RouteNow::TableGone;
  }
  return RouteNow::Missing;
}

// One side of a recorded peering; `tables` is null when nothing is recorded on it.
struct RecordedSide {
  std::string accId, region, vpcId;
  const Json* tables = nullptr;
};

struct RecordedEntry {
  std::string key, pcxId;
  RecordedSide sides[2];  // local, remote
};

// The entries of a peering-route record as the restore walks them, every member it reads
// checked: the one reader of the record, for the restore and for the check before it.
std::vector<RecordedEntry> recordedEntries(const Json& revertInfo) {
  if (!revertInfo.is_object()) throw platform::ValueError("the record is no JSON object");
  std::vector<RecordedEntry> out;
  for (const auto& [key, entry] : revertInfo.items()) {
    RecordedEntry e{key, needText(entry, "pcxId"), {}};
    int i = 0;
    for (const std::string side : {"local", "remote"}) {
      RecordedSide& s = e.sides[i++];
      s.region = needText(entry, side + "Region");
      s.accId = needText(entry, side + "AccountId");
      s.vpcId = needText(entry, side + "VpcId");
      // A side with an empty map, or whose first map holds no table, has nothing recorded.
      const Json& sideMap = needKey(entry, side + "RouteTables");
      if (!sideMap.is_object() || sideMap.empty()) continue;
      const Json& tables = sideMap.begin().value();
      if (!platform::truthy(tables)) continue;
      recordedRoutes(tables);
      s.tables = &tables;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// ---- discovery and deletion ----

std::optional<std::vector<res::AccountPeeringInfo>> PairKit::discoverPeeringInfo(
    platform::aws::Client& ec2_client, const std::string& api_ep_url, const std::string& CID,
    const platform::aws::Vpc& vpc, const std::vector<std::string>& transitGwNames) {
  pairkitLog().info("- Discover Peering Info");
  auto transitIds = transitVpcIds(api_ep_url, CID, transitGwNames,
                                  "  **Error** Cannot verify peering info, failed to discover "
                                  "peering info");
  if (!transitIds) return std::nullopt;

  Json reply = ec2_client.call("DescribeVpcPeeringConnections", Json::object());
  const Json& pcxs = needKey(reply, "VpcPeeringConnections");
  std::vector<res::AccountPeeringInfo> result;
  if (pcxs.empty()) {
    pairkitLog().info("  no Peering found");
    return result;
  }
  const std::string vpcId = vpc.id();
  for (const Json& pcx : pcxs) {
    if (!isActive(pcx)) continue;
    const PeeringSides s = readSides(pcx);
    if (s.accVpc != vpcId && s.reqVpc != vpcId) continue;
    const std::string req = s.reqOwner + "/" + s.reqRegion + "/" + s.reqVpc;
    const std::string acc = s.accOwner + "/" + s.accRegion + "/" + s.accVpc;
    std::optional<std::string> firstMatch;
    for (const auto& id : *transitIds)
      if (id == s.accVpc || id == s.reqVpc) {
        firstMatch = id;
        break;
      }
    if (firstMatch) {
      if (s.accVpc == *firstMatch)
        pairkitLog().info("  S" + req + " (spoke) " + acc + " (transit) " + s.pcxId + " - skipped");
      else
        pairkitLog().info("  S" + req + " (transit) " + acc + " (spoke) " + s.pcxId + " - skipped");
      continue;
    }
    if (vpcId == s.accVpc)
      result.emplace_back(s.pcxId, s.accOwner, vpcId, s.accRegion, s.reqOwner, s.reqVpc,
                          s.reqRegion);
    else
      result.emplace_back(s.pcxId, s.reqOwner, vpcId, s.reqRegion, s.accOwner, s.accVpc,
                          s.accRegion);
    pairkitLog().info("  " + req + " " + acc + " " + s.pcxId);
  }
  return result;
}

void PairKit::deletePeering(platform::aws::Client& ec2_client, const std::string& api_ep_url,
                            const std::string& CID, const std::vector<std::string>& transitGwNames,
                            const platform::aws::Vpc& vpc, const Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  pairkitLog().info("- Delete peering in " + vpcId);
  auto transitIds = transitVpcIds(api_ep_url, CID, transitGwNames,
                                  "  **Error** Cannot verify peering info, skip peering deletion");
  if (!transitIds) return;

  Json reply = ec2_client.call("DescribeVpcPeeringConnections", Json::object());
  const Json& pcxs = needKey(reply, "VpcPeeringConnections");
  if (pcxs.empty()) {
    pairkitLog().info("  no Peering found");
    return;
  }
  const std::vector<std::string> retained = retainedPeerings(ec2_client, vpc, vpcYaml);
  for (const Json& pcx : pcxs) {
    if (!isActive(pcx)) continue;
    const std::string accVpc = needText(needKey(pcx, "AccepterVpcInfo"), "VpcId");
    const std::string reqVpc = needText(needKey(pcx, "RequesterVpcInfo"), "VpcId");
    const std::string pcxId = needText(pcx, "VpcPeeringConnectionId");
    if (accVpc != vpcId && reqVpc != vpcId) continue;
    if (contains(retained, pcxId)) {
      pairkitLog().info("  Retain peering " + pcxId);
      continue;
    }
    std::optional<std::string> transit;
    for (const auto& id : *transitIds)
      if (id == accVpc || id == reqVpc) {
        transit = id;
        break;
      }
    if (transit) {
      pairkitLog().info("  Skip peering " + pcxId + " between Spoke " + vpcId + " and transit " +
                    *transit);
      continue;
    }
    pairkitLog().error("  Delete peering " + pcxId);
    if (ReportOnly) continue;  // reported, left in place
    Json answer;
    const bool done = guarded("   ", [&] {
      answer = CleanUp::deleting(ec2_client, "DeleteVpcPeeringConnection",
                                 {{"DryRun", DryRun}, {"VpcPeeringConnectionId", pcxId}}, pcxId);
    });
    if (done && !answer.is_null() && !platform::truthy(needKey(answer, "Return")))
      pairkitLog().error("   failed to delete peering " + pcxId);
  }
}

// ---- route removal ----

void PairKit::removePeeringRoute(const Ec2Resource& local_ec2_resource,
                                 const platform::aws::Vpc& vpc,
                                 std::vector<res::AccountPeeringInfo>& accountPeeringInfoList,
                                 const Json& vpcYaml, const RecordHook& beforeDelete) {
  platform::aws::Client& local = *local_ec2_resource.client;
  const std::vector<std::string> retained = retainedPeerings(local, vpc, vpcYaml);
  for (res::AccountPeeringInfo& info : accountPeeringInfoList) {
    const std::string pcxId = info.getPcxId();
    if (contains(retained, pcxId)) {
      pairkitLog().info("  Retain peering " + pcxId);
      continue;
    }
    // Each side's routes so far go into the record, and the record to the caller, before each
    // delete of that side.
    auto localSoFar = [&](const Json& tables) {
      info.setLocalPeeringRouteTables(tables);
      if (beforeDelete) beforeDelete(info);
    };
    auto remoteSoFar = [&](const Json& tables) {
      info.setRemotePeeringRouteTables(tables);
      if (beforeDelete) beforeDelete(info);
    };
    info.setLocalPeeringRouteTables(removePeeringRouteInVpc(
        local, info.getLocalAccountId(), info.getLocalRegion(), vpc, {pcxId}, localSoFar));

    std::shared_ptr<platform::aws::Client> remote = local_ec2_resource.client;
    if (info.getRemoteAccountId() != info.getLocalAccountId()) {
      Json creds = Common::get_temp_creds_for_account(
          Common::get_default_role_arn(Json(info.getRemoteAccountId())), "us-east-1", std::nullopt,
          permissions::Role::Peer);
      remote = Common::get_ec2_resource_handler(info.getRemoteRegion(), creds).client;
    } else if (!info.getRemoteRegion().empty() && info.getRemoteRegion() != local.region()) {
      // The peer VPC lives in another region of the same account: the local credentials reach
      // it there, and only there.
      remote = std::make_shared<platform::aws::Client>("ec2", info.getRemoteRegion(),
                                                       local.credentials(), local.options());
    }
    platform::aws::Vpc remoteVpc(*remote, info.getRemoteVpcId());
    info.setRemotePeeringRouteTables(removePeeringRouteInVpc(*remote, info.getRemoteAccountId(),
                                                             info.getRemoteRegion(), remoteVpc,
                                                             {pcxId}, remoteSoFar));
  }
}

Json PairKit::removePeeringRouteInVpc(platform::aws::Client& ec2_client, const std::string& accId,
                                      const std::string& region, const platform::aws::Vpc& vpc,
                                      const std::vector<std::string>& pcxList,
                                      const std::function<void(const Json&)>& beforeDelete) {
  RouteTables collection(vpc.id());
  bool headingWritten = false;
  for (const platform::aws::RouteTable& rtb : vpc.route_tables().all()) {
    if (isControllerTable(rtb.tags())) continue;
    auto record = std::make_shared<RouteTable>(rtb.id(), Json::array());
    for (const Json& entry : describeRoutes(ec2_client, rtb.id())) {
      const std::string pcx = optText(entry, "VpcPeeringConnectionId");
      if (pcx.empty() || !contains(pcxList, pcx)) continue;
      Route route(entry, pcx);
      // Recorded before the delete, so the revert data holds it whatever the delete does, and
      // handed on while the delete is still to be sent.
      record->add(route);
      if (record->count == 1) collection.add(record);
      if (beforeDelete) beforeDelete(collection.routeDict());
      guarded("", [&] {
        ec2_client.call("DeleteRoute", {{Route::destParam(route.destKind), route.dest},
                                        {"RouteTableId", rtb.id()},
                                        {"DryRun", DryRun}});
      });
    }
    if (record->count > 0) {
      if (!headingWritten) {
        pairkitLog().info("- Delete route(s) in " + accId + "/" + region + "/" + vpc.id() +
                      " peering " + platform::reprList(pcxList));
        headingWritten = true;
      }
      for (const auto& [key, r] : record->routes)
        pairkitLog().info("  " + r.dest + " to " + r.target + " in " + rtb.id());
    }
  }
  return collection.routeDict();
}

std::vector<std::string> PairKit::discoverPeeringFromRoute(platform::aws::Client& ec2_client,
                                                           const platform::aws::Vpc& vpc,
                                                           const Json& vpcYaml) {
  std::vector<std::string> result;
  for (const platform::aws::RouteTable& rtb : vpc.route_tables().all()) {
    if (isControllerTable(rtb.tags())) continue;
    for (const Json& entry : describeRoutes(ec2_client, rtb.id())) {
      const std::string cidr = optText(entry, "DestinationCidrBlock");
      if (cidr.empty()) continue;
      bool listed = false;
      const Json& retain = needKey(vpcYaml, "retain_peering_cidrs");
      if (retain.is_array())
        for (const Json& c : retain)
          if (c.is_string() && c.get<std::string>() == cidr) listed = true;
      if (!listed) continue;
      const std::string pcx = optText(entry, "VpcPeeringConnectionId");
      if (pcx.empty()) continue;
      pairkitLog().info("  Retain route " + cidr + " to " + pcx + " in " + rtb.id());
      if (!contains(result, pcx)) result.push_back(pcx);
    }
  }
  return result;
}

std::tuple<bool, int, int> PairKit::discoverSubnetAssociations(
    RouteTables& routeTables, const platform::aws::RouteTable& rtb,
    const std::set<std::string>& attachmentSubnets) {
  const Json associations = rtb.associations_attribute();
  bool isMainRTB = false;
  int subnets = 0, nonAttachment = 0;
  if (associations.is_array()) {
    for (const Json& assoc : associations) {
      if (assoc.is_object() && assoc.contains("SubnetId")) {
        const std::string subnet = platform::str(assoc["SubnetId"]);
        routeTables.addSubnetRtbAssociation(subnet, rtb.id());
        ++subnets;
        if (!attachmentSubnets.count(subnet)) ++nonAttachment;
      } else {
        isMainRTB = true;
      }
    }
  }
  return {isMainRTB, subnets, nonAttachment};
}

// ---- restore ----

std::shared_ptr<platform::aws::Client> PairKit::getAccountEc2ClientAccess(
    const std::string& accountId, const std::string& region) {
  Json creds =
      Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(accountId)), "us-east-1",
                                         std::nullopt, permissions::Role::Peer);
  return Common::get_ec2_resource_handler(region, creds).client;
}

bool PairKit::addRoute2RouteTables(AccessStore& accAccessStore, const std::string& accId,
                                   const std::string& region, const std::string& /*vpcId*/,
                                   const Json& routeTables) {
  auto& client = accAccessStore[{accId, region}];
  if (!client) client = getAccountEc2ClientAccess(accId, region);
  bool errorDetected = false;
  for (const RecordedRoute& r : recordedRoutes(routeTables)) {
    pairkitLog().info("  " + r.destination + " to " + r.target + " in " + r.rtbId);
    try {
      client->call("CreateRoute", {{r.param, r.destination},
                                   {"VpcPeeringConnectionId", r.target},
                                   {"RouteTableId", r.rtbId},
                                   {"DryRun", DryRun}});
    } catch (const std::exception& e) {
      const auto* service = dynamic_cast<const platform::aws::ServiceError*>(&e);
      if (service && service->code() == "DryRunOperation") continue;
      if (!service && !dynamic_cast<const platform::http::TransportError*>(&e)) throw;
      // A restore that stopped part-way is run again, the delete never happened, or the answer
      // to this request was lost: a route that is there toward the same peering counts. One
      // whose table is gone is done: a finished migration deleted the table with the route.
      const RouteNow now = routeNow(*client, r);
      if (now == RouteNow::There) {
        pairkitLog().info("  " + r.destination + " to " + r.target + " already in " + r.rtbId);
        continue;
      }
      if (now == RouteNow::TableGone) {
        pairkitLog().info("  " + r.destination + " to " + r.target + " not put back: " + r.rtbId +
                          " is gone, as a finished migration leaves its original tables");
        continue;
      }
      pairkitLog().error("  **Error** " + std::string(e.what()));
      errorDetected = true;
    }
  }
  return errorDetected;
}

bool PairKit::restorePeeringRoute(const Json& revertInfo, const EntryHook& restored) {
  // The whole record is read before the first request: one it cannot use changes nothing.
  const std::vector<RecordedEntry> entries = recordedEntries(revertInfo);
  AccessStore store;
  bool errorDetected = false;
  for (const RecordedEntry& entry : entries) {
    bool entryError = false;
    for (const RecordedSide& side : entry.sides) {
      if (!side.tables) continue;
      pairkitLog().info("- add route to " + side.accId + "/" + side.region + "/" + side.vpcId +
                        " for peering " + entry.pcxId);
      if (addRoute2RouteTables(store, side.accId, side.region, side.vpcId, *side.tables))
        entryError = true;
    }
    if (entryError)
      errorDetected = true;
    else if (restored)
      restored(entry.key);
  }
  return errorDetected;
}

namespace {
// What the cloud shows of the routes a peering-route record holds for each of `vpcs`, route by
// route: the VPCs with a route it would still add, and what PairKit::RecordNow tells.
struct RoutesNow {
  std::set<std::string> toRestore;
  PairKit::RecordNow record;
};
RoutesNow routesNow(const Json& revertInfo, const std::vector<std::string>& vpcs,
                    const std::set<std::string>& accounts) {
  RoutesNow out;
  PairKit::AccessStore store;
  for (const RecordedEntry& entry : recordedEntries(revertInfo)) {
    const std::string& vpc = entry.sides[0].vpcId;
    if (!std::binary_search(vpcs.begin(), vpcs.end(), vpc)) continue;
    for (const RecordedSide& side : entry.sides) {
      if (!side.tables) continue;
      // A record tells which accounts to ask only where the YAML file names them too: no role
      // is assumed, and nothing described, in an account a record alone names.
      if (!accounts.contains(side.accId)) {
        out.record.notAsked.insert(side.accId);
        continue;
      }
      auto& client = store[{side.accId, side.region}];
      if (!client) client = PairKit::getAccountEc2ClientAccess(side.accId, side.region);
      // A route counts with its target, and only into a table that is still there.
      for (const RecordedRoute& r : recordedRoutes(*side.tables)) {
        const RouteNow now = routeNow(*client, r);
        if (now == RouteNow::TableGone) out.record.gone.insert(r.rtbId);
        if (now != RouteNow::Missing) continue;
        out.toRestore.insert(vpc);
        out.record.toPutBack.push_back(r.destination + " to " + r.target + " in " + r.rtbId);
      }
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> PairKit::vpcsWithRoutesToRestore(const Json& revertInfo,
                                                          const std::vector<std::string>& vpcs,
                                                          const std::set<std::string>& accounts,
                                                          std::set<std::string>* notAsked) {
  RoutesNow now = routesNow(revertInfo, vpcs, accounts);
  if (notAsked) notAsked->merge(now.record.notAsked);
  return {now.toRestore.begin(), now.toRestore.end()};
}

PairKit::RecordNow PairKit::recordNow(const Json& revertInfo, const std::vector<std::string>& vpcs,
                                      const std::set<std::string>& accounts) {
  return routesNow(revertInfo, vpcs, accounts).record;
}

void PairKit::mergeRevertEntry(Json& revertInfo, const std::string& key, const Json& entry) {
  if (!revertInfo.contains(key)) {
    revertInfo[key] = entry;
    return;
  }
  Json& kept = revertInfo[key];
  for (const std::string side : {"local", "remote"}) {
    const Json& sideMap = needKey(entry, side + "RouteTables");
    if (!sideMap.is_object() || sideMap.empty()) continue;
    // The sides are matched by VPC: the second of two peered VPCs sees the peering the other
    // way round.
    const std::string vpcId = needText(entry, side + "VpcId");
    std::string into;
    for (const std::string keptSide : {"local", "remote"})
      if (optText(kept, keptSide + "VpcId") == vpcId) into = keptSide;
    if (into.empty()) throw platform::ValueError("revert entry " + key + " names no VPC " + vpcId);
    Json& target = kept[into + "RouteTables"];
    if (!target.is_object() || target.empty())
      target = Json{{sideMap.begin().key(), Json::object()}};
    Json& tables = target.begin().value();
    for (const auto& [tableKey, table] : sideMap.begin().value().items()) {
      if (!tables.contains(tableKey)) {
        tables[tableKey] = table;
        continue;
      }
      if (!table.is_object() || !table.contains("routes") || !table["routes"].is_object()) continue;
      Json& routes = tables[tableKey]["routes"];
      if (!routes.is_object()) routes = Json::object();
      for (const auto& [routeKey, route] : table["routes"].items()) {
        if (holdsRoute(routes, route)) continue;
        std::size_t n = routes.size() + 1;
        while (routes.contains("route_" + std::to_string(n))) ++n;
        routes["route_" + std::to_string(n)] = route;
      }
    }
  }
}

// ---- revert file ----

std::string PairKit::revertPath() {
  tmp = res::Globals::getTmpPath();
  return *tmp + "/" + REVERT_JSON;
}

bool PairKit::isRevertInfoExist() {
  // A link in the record's place is a record that cannot be read, not an absent one.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(revertPath(), ec));
}

void PairKit::storeRevertInfo(const Json& stInfo) {
  if (DryRun) return;
  const std::string path = revertPath();
  std::filesystem::create_directories(*tmp);
  platform::sys::atomicWrite(path, platform::dumpsPy(stInfo, 2));
}

Json PairKit::readRevertInfo() {
  const std::string path = revertPath();
  const std::optional<std::string> text = platform::readRegularFile(path, platform::Links::refuse);
  if (!text) return Json::object();
  Json record = platform::loadsPy(*text, path);
  if (!record.is_object()) throw platform::ValueError("\"" + path + "\" holds no JSON object");
  return record;
}

void PairKit::checkRevertInfo(const Json& revertInfo) {
  const std::string path = revertPath();
  try {
    recordedEntries(revertInfo);
  } catch (const platform::KeyError& e) {
    throw recordshape::unusable(path, "peering-route",
                                "member " + std::string(e.what()) + " missing");
  } catch (const platform::ValueError& e) {
    throw recordshape::unusable(path, "peering-route", e.what());
  }
}

void PairKit::deleteRevertInfo() {
  const std::string path = revertPath();
  pairkitLog().info("- Remove " + recordfolder::shown(path));
  if (DryRun) return;
  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    std::filesystem::remove(path);
  else
    pairkitLog().warning("  " + recordfolder::shown(path) + " NOT found");
}

void PairKit::saveRevertEntry(const res::AccountPeeringInfo& info) {
  if (DryRun) return;
  const Json found = readRevertInfo();
  Json record = found;
  const Json entries = info.toDict();
  for (const auto& [key, value] : entries.items()) mergeRevertEntry(record, key, value);
  // A record that gains nothing is left as it is, to the byte: a run that changes nothing
  // writes nothing.
  if (record != found) storeRevertInfo(record);
}

void PairKit::dropRevertEntry(const std::string& key) {
  if (DryRun) return;
  Json record = readRevertInfo();
  if (record.erase(key) > 0) storeRevertInfo(record);
}

void PairKit::removeStaleTemporaries() {
  if (DryRun) return;
  for (const auto& stale : platform::sys::removeStaleTemporaries(revertPath()))
    pairkitLog().info("- Remove stale " + recordfolder::shown(stale));
}

}  // namespace orvik
