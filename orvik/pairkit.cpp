#include "orvik/pairkit.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "orvik/aws.h"
#include "orvik/hcl.h"
#include "orvik/jsonread.h"
#include "orvik/korvane.h"
#include "orvik/recordfolder.h"
#include "orvik/recordshape.h"
#include "orvik/res/Globals.h"
#include "orvik/route.h"
#include "orvik/routetable.h"
#include "orvik/sweepkit.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/service_error.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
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
// failure is logged with `prefix` + "**Error** " + its text, but one refused for a missing
// permission is thrown where `passUngranted` says so.
template <class Fn>
bool guarded(const std::string& prefix, Fn&& fn, bool passUngranted = false) {
  try {
    fn();
    return true;
  } catch (const platform::aws::ServiceError& e) {
    if (e.code() == "DryRunOperation") return true;
    if (passUngranted && PairKit::ungranted(e)) throw;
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
  // Each side's ranges as the peering shows them (IPv4 and IPv6).
  std::vector<std::string> accCidrs, reqCidrs;
};

// The ranges of one side of a peering as EC2 describes it.
std::vector<std::string> sideCidrs(const Json& info) {
  std::set<std::string> out;
  if (!optText(info, "CidrBlock").empty()) out.insert(optText(info, "CidrBlock"));
  for (const auto& [set, key] :
       {std::pair{"CidrBlockSet", "CidrBlock"}, std::pair{"Ipv6CidrBlockSet", "Ipv6CidrBlock"}}) {
    const Json list = info.is_object() ? info.value(set, Json()) : Json();
    for (const Json& e : list.is_array() ? list : Json::array())
      if (!optText(e, key).empty()) out.insert(optText(e, key));
  }
  return {out.begin(), out.end()};
}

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

// The target of each route of a table by its destination ("<param> <destination>"): what a
// reading looks a route up in, once per route, however long the table.
const char* const kTargets[] = {"VpcPeeringConnectionId", "TransitGatewayId", "GatewayId",
                                "NatGatewayId", "NetworkInterfaceId", "InstanceId",
                                "LocalGatewayId", "CarrierGatewayId",
                                "EgressOnlyInternetGatewayId", "CoreNetworkArn"};
std::map<std::string, std::string> targetsOf(const Json& routes) {
  std::map<std::string, std::string> out;
  for (const Json& entry : routes.is_array() ? routes : Json::array()) {
    for (const char* param :
         {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
      const std::string destination = optText(entry, param);
      if (destination.empty()) continue;
      std::string target = "another target";
      for (const char* key : kTargets)
        if (!optText(entry, key).empty()) {
          target = optText(entry, key);
          break;
        }
      out.emplace(std::string(param) + " " + destination, target);
    }
  }
  return out;
}

// What makes two recorded routes the same route: destination, target and kind.
using RouteId = std::tuple<std::string, std::string, std::string>;
RouteId routeId(const Json& route) {
  return {optText(route, "destination"), optText(route, "target"), optText(route, "kind")};
}

// The n of a key "route_<n>" (n as std::to_string writes it); nullopt for any other key.
std::optional<std::size_t> routeNumber(const std::string& key) {
  constexpr std::string_view prefix = "route_";
  if (!key.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = std::string_view(key).substr(prefix.size());
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || std::to_string(n) != digits)
    return std::nullopt;
  return n;
}

// Merges peering entries into a revert object (see PairKit::mergeRevertEntry). Each table merged
// into is indexed on its first merge, once: the routes it holds and the numbers its keys use. A
// route it gains is then appended without a search, so n routes merged into a table cost n log n
// whether they come in one entry or one entry each. Nothing else may change the object while a
// merge lasts.
class RecordMerge {
 public:
  explicit RecordMerge(Json& revertInfo) : revertInfo_(revertInfo) {}

  void add(const std::string& key, const Json& entry) {
    if (!revertInfo_.contains(key)) {
      revertInfo_[key] = entry;
      return;
    }
    Json& kept = revertInfo_[key];
    for (const std::string side : {"local", "remote"}) {
      const Json& sideMap = needKey(entry, side + "RouteTables");
      if (!sideMap.is_object() || sideMap.empty()) continue;
      // The sides are matched by VPC: the second of two peered VPCs sees the peering the other
      // way round.
      const std::string vpcId = needText(entry, side + "VpcId");
      std::string into;
      for (const std::string keptSide : {"local", "remote"})
        if (optText(kept, keptSide + "VpcId") == vpcId) into = keptSide;
      if (into.empty())
        throw platform::ValueError("revert entry " + key + " names no VPC " + vpcId);
      Json& target = kept[into + "RouteTables"];
      if (!target.is_object() || target.empty())
        target = Json{{sideMap.begin().key(), Json::object()}};
      Json& tables = target.begin().value();
      for (const auto& [tableKey, table] : sideMap.begin().value().items()) {
        if (!tables.contains(tableKey)) {
          tables[tableKey] = table;
          continue;
        }
        if (!table.is_object() || !table.contains("routes") || !table["routes"].is_object())
          continue;
        Json& routes = tables[tableKey]["routes"];
        if (!routes.is_object()) routes = Json::object();
        auto [at, fresh] = held_.try_emplace({key, into, tableKey});
        Held& held = at->second;
        if (fresh) {
          for (const auto& [routeKey, route] : routes.items()) {
            held.routes.insert(routeId(route));
            if (const auto n = routeNumber(routeKey)) held.numbers.insert(*n);
          }
        }
        auto& members = routes.get_ref<Json::object_t&>();
        for (const auto& [routeKey, route] : table["routes"].items()) {
          if (!held.routes.insert(routeId(route)).second) continue;
          // The first n from the table's size + 1 on whose key is not in use.
          std::size_t n = std::max(members.size() + 1, held.next);
          while (held.numbers.contains(n)) ++n;
          members.emplace_back("route_" + std::to_string(n), Json(route));
          held.numbers.insert(n);
          held.next = n + 1;
        }
      }
    }
  }

 private:
  // What a table merged into holds: its routes, the n of each of its keys "route_<n>", and the
  // number below which, from its size + 1 on, every key is in use (each new key is past the
  // last one given, as the table only grows).
  struct Held {
    std::set<RouteId> routes;
    std::set<std::size_t> numbers;
    std::size_t next = 0;
  };
  Json& revertInfo_;
  std::map<std::tuple<std::string, std::string, std::string>, Held> held_;  // (key, side, table)
};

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

// Whether the answer says AWS knows no such peering: its answer to a request naming one deleted
// long enough ago, and to a route toward a deleted one.
bool peeringNotFound(const std::exception& answer) {
  const auto* service = dynamic_cast<const platform::aws::ServiceError*>(&answer);
  if (!service) return false;
  std::string code = service->code();
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return code == "invalidvpcpeeringconnectionid.notfound";
}

// A route table as the cloud shows it now: there (with its VPC and routes), gone (asked by its
// id, the answer "not found": a finished migration deleted it), or unread (any other answer).
struct TableNow {
  enum class Is { There, Gone, Unread } is = Is::Unread;
  std::string vpcId;
  std::map<std::string, std::string> targets;  // see targetsOf
  std::string why, grant;  // what the answer was, and what lets the request through
  // The target of its route to `destination` (named by `param`), "" for none.
  std::string targetOf(const std::string& param, const std::string& destination) const {
    const auto it = targets.find(param + " " + destination);
    return it == targets.end() ? "" : it->second;
  }
  bool holds(const std::string& param, const std::string& destination,
             const std::string& target) const {
    return targetOf(param, destination) == target;
  }
};

TableNow readTable(platform::aws::Client& ec2, const std::string& role, const std::string& id) {
  TableNow t;
  try {
    Json reply = ec2.call("DescribeRouteTables", {{"RouteTableIds", Json::array({id})}});
    const Json& tables = needKey(reply, "RouteTables");
    if (!tables.is_array() || tables.empty()) throw platform::ValueError("no route table " + id);
    t.vpcId = optText(tables[0], "VpcId");
    t.targets = targetsOf(needKey(tables[0], "Routes"));
    t.is = TableNow::Is::There;
  } catch (const std::exception& e) {
    t.is = toolstart::tableGone(e) ? TableNow::Is::Gone : TableNow::Is::Unread;
    t.why = e.what();
    t.grant = PairKit::grantFor(e, role);
  }
  return t;
}

// A peering as the cloud shows it now: its state ("not found" where AWS answers that it knows
// none) and its two sides; `read` is false where the answer could not tell (`why`, and `grant`
// where a permission was missing): refused, empty, or without the peering's state.
struct PeeringNow {
  bool read = false;
  std::string state, why, grant;
  PeeringSides sides;
  // Deleted, rejected, expired, failed or not found: no route toward it carries anything, and AWS
  // takes none.
  bool gone() const {
    return read && (state == "not found" || state == "deleted" || state == "rejected" ||
                    state == "expired" || state == "failed");
  }
};

PeeringNow readPeering(platform::aws::Client& ec2, const std::string& role, const std::string& id) {
  PeeringNow p;
  try {
    Json reply =
        ec2.call("DescribeVpcPeeringConnections", {{"VpcPeeringConnectionIds", Json::array({id})}});
    const Json& listed = needKey(reply, "VpcPeeringConnections");
    if (!listed.is_array()) throw platform::ValueError("VpcPeeringConnections is no list");
    // Only AWS's "not found" tells that a peering is gone: an answer that lists none, asked for
    // one by its id, tells nothing.
    p.why = "with no such peering in its list";
    for (const Json& pcx : listed) {
      if (optText(pcx, "VpcPeeringConnectionId") != id) continue;
      const Json status = pcx.value("Status", Json());
      const Json acc = pcx.value("AccepterVpcInfo", Json()),
                 req = pcx.value("RequesterVpcInfo", Json());
      p.state = optText(status, "Code");
      if (p.state.empty()) throw platform::ValueError("no state of " + id + " in its answer");
      p.read = true;
      p.why.clear();
      p.sides = {id,
                 optText(acc, "VpcId"),
                 optText(acc, "Region"),
                 optText(acc, "OwnerId"),
                 optText(req, "VpcId"),
                 optText(req, "Region"),
                 optText(req, "OwnerId"),
                 sideCidrs(acc),
                 sideCidrs(req)};
    }
  } catch (const std::exception& e) {
    p.read = peeringNotFound(e);
    p.state = p.read ? "not found" : "";
    p.why = e.what();
    p.grant = PairKit::grantFor(e, role);
  }
  return p;
}

// One reading of the cloud for a peering-route record: the client of each account and region
// made once, each table and each peering asked once, and a table asked again only after a request
// that may have changed it.
class Reading {
 public:
  explicit Reading(PairKit::AccessStore& store) : store_(store) {}

  platform::aws::Client& client(const std::string& acc, const std::string& region) {
    auto& client = store_[{acc, region}];
    if (!client) client = PairKit::getAccountEc2ClientAccess(acc, region);
    return *client;
  }
  // The client of the account and region, or null where its role cannot be assumed (`why` and
  // `grant` then say so): one account's role holds back only what is asked of it.
  platform::aws::Client* reach(const std::string& acc, const std::string& region, std::string& why,
                               std::string& grant) {
    auto [failed, fresh] = unreached_.try_emplace({acc, region});
    if (fresh) {
      try {
        return &client(acc, region);
      } catch (const std::exception& e) {
        failed->second = e.what();
      }
    }
    if (failed->second.empty()) return &client(acc, region);
    why = failed->second;
    grant =
        "let the starting credentials assume the role " + tfhead::inMessage(PairKit::peerRole(acc));
    return nullptr;
  }
  const TableNow& table(const std::string& acc, const std::string& region, const std::string& id) {
    auto [it, fresh] = tables_.try_emplace({acc, region, id});
    TableNow& t = it->second;
    if (fresh)
      if (platform::aws::Client* c = reach(acc, region, t.why, t.grant))
        t = readTable(*c, PairKit::peerRole(acc), id);
    return t;
  }
  const TableNow* tableRead(const std::string& acc, const std::string& region,
                            const std::string& id) const {
    const auto it = tables_.find({acc, region, id});
    return it == tables_.end() ? nullptr : &it->second;
  }
  void changed(const std::string& acc, const std::string& region, const std::string& id) {
    tables_.erase({acc, region, id});
  }
  // The peering asked of the account and region given the first time.
  const PeeringNow& peering(const std::string& acc, const std::string& region,
                            const std::string& id) {
    auto [it, fresh] = peerings_.try_emplace(id);
    PeeringNow& p = it->second;
    if (fresh)
      if (platform::aws::Client* c = reach(acc, region, p.why, p.grant))
        p = readPeering(*c, PairKit::peerRole(acc), id);
    return p;
  }
  const PeeringNow* peeringRead(const std::string& id) const {
    const auto it = peerings_.find(id);
    return it == peerings_.end() ? nullptr : &it->second;
  }
  // AWS answered a request toward the peering that it knows none.
  void notFound(const std::string& id) {
    PeeringNow& p = peerings_[id];
    p.read = true;
    p.state = "not found";
  }

 private:
  PairKit::AccessStore& store_;
  std::map<std::tuple<std::string, std::string, std::string>, TableNow> tables_;
  std::map<std::string, PeeringNow> peerings_;
  // Why the role of an account and region could not be assumed ("" where it was).
  std::map<std::pair<std::string, std::string>, std::string> unreached_;
};

// Where a recorded route stands now: in its table toward its peering, in no table (its table
// gone), toward a peering that is gone, or missing from a table that stands. Judged by its own
// table, each table read once: a table that cannot be read stands without the route, a peering
// that cannot be read is there. With `ask` false only what was read already decides (none where
// that does not).
enum class RouteNow { There, Missing, TableGone, PeeringGone };
std::optional<RouteNow> routeNow(Reading& reading, const std::string& acc,
                                 const std::string& region, const RecordedRoute& r, bool ask) {
  const TableNow* t =
      ask ? &reading.table(acc, region, r.rtbId) : reading.tableRead(acc, region, r.rtbId);
  if (t && t->is == TableNow::Is::Gone) return RouteNow::TableGone;
  if (t && t->is == TableNow::Is::There && t->holds(r.param, r.destination, r.target))
    return RouteNow::There;
  const PeeringNow* p =
      ask ? &reading.peering(acc, region, r.target) : reading.peeringRead(r.target);
  if (p && p->gone()) return RouteNow::PeeringGone;
  if (!ask) return std::nullopt;
  return RouteNow::Missing;
}

// The INFO line of a recorded route that is done as it stands.
void tellDone(const Reading& reading, const RecordedRoute& r, RouteNow now) {
  const std::string route = "  " + r.destination + " to " + r.target;
  if (now == RouteNow::There) {
    pairkitLog().info(route + " already in " + r.rtbId);
  } else if (now == RouteNow::TableGone) {
    pairkitLog().info(route + " not put back: " + r.rtbId +
                      " is gone, as a finished migration leaves its original tables");
  } else {
    pairkitLog().info(route + " not put back: " + r.target + " is gone (" +
                      reading.peeringRead(r.target)->state +
                      "), as a clean-up that deletes the peering leaves it");
  }
}

// Re-creates the routes of one side's table map; see PairKit::addRoute2RouteTables. A route the
// reading already shows done is not sent; the client is made only for a request.
bool putBack(Reading& reading, const std::string& accId, const std::string& region,
             const Json& routeTables) {
  bool errorDetected = false;
  for (const RecordedRoute& r : recordedRoutes(routeTables)) {
    pairkitLog().info("  " + r.destination + " to " + r.target + " in " + r.rtbId);
    if (const auto known = routeNow(reading, accId, region, r, false)) {
      tellDone(reading, r, *known);
      continue;
    }
    try {
      reading.client(accId, region)
          .call("CreateRoute", {{r.param, r.destination},
                                {"VpcPeeringConnectionId", r.target},
                                {"RouteTableId", r.rtbId},
                                {"DryRun", PairKit::DryRun}});
      reading.changed(accId, region, r.rtbId);
    } catch (const std::exception& e) {
      const auto* service = dynamic_cast<const platform::aws::ServiceError*>(&e);
      if (service && service->code() == "DryRunOperation") continue;
      if (!service && !dynamic_cast<const platform::http::TransportError*>(&e)) throw;
      // A restore that stopped part-way is run again, the delete never happened, or the answer
      // to this request was lost: a route that is there toward the same peering counts, its
      // table asked again (the request may have been carried out). One whose table is gone is
      // done: a finished migration deleted the table with the route; one toward a peering that
      // is gone too (AWS's answer to a route toward a deleted peering).
      reading.changed(accId, region, r.rtbId);
      if (peeringNotFound(e)) reading.notFound(r.target);
      const RouteNow now = *routeNow(reading, accId, region, r, true);
      if (now != RouteNow::Missing) {
        tellDone(reading, r, now);
        continue;
      }
      // AWS's words are shown as a file's text is; where a permission is missing, the role and
      // the action are named too.
      const std::string grant = PairKit::grantFor(e, PairKit::peerRole(accId));
      pairkitLog().error("  **Error** " + tfhead::inMessage(e.what()) +
                         (grant.empty() ? "" : ": " + grant));
      errorDetected = true;
    }
  }
  return errorDetected;
}

// Whether the peering, as `p` shows it, joins the two sides `entry` names, each VPC in its
// account (and region, where the cloud names one), whichever of them requested it.
bool joins(const PeeringNow& p, const RecordedEntry& entry) {
  const PeeringSides& s = p.sides;
  auto is = [](const RecordedSide& side, const std::string& vpc, const std::string& owner,
               const std::string& region) {
    return side.vpcId == vpc && side.accId == owner && (region.empty() || side.region == region);
  };
  const RecordedSide &local = entry.sides[0], &remote = entry.sides[1];
  return (is(local, s.accVpc, s.accOwner, s.accRegion) &&
          is(remote, s.reqVpc, s.reqOwner, s.reqRegion)) ||
         (is(local, s.reqVpc, s.reqOwner, s.reqRegion) &&
          is(remote, s.accVpc, s.accOwner, s.accRegion));
}

// Reads what the restore of `entry` needs before anything is sent: its peering (as the local
// side's account shows it) and, while the peering is not gone, the tables of its routes. With
// `named` it refuses an entry that would act on what the cloud does not show it holding: a
// local side in another account than the one whose folder holds the record, a route toward
// another peering than the entry's, a peering the cloud shows joining other VPCs (each in its
// account), a table of another VPC, or a peering or table the cloud cannot tell of. The far
// side's account is thus the one the peering joins, whether the YAML file names it or not.
// Nothing of a peering that is gone is sent, so nothing more of it is asked.
std::optional<PairKit::Refused> look(Reading& reading, const RecordedEntry& entry,
                                     const PairKit::Named* named) {
  const RecordedSide& local = entry.sides[0];
  if (!entry.sides[0].tables && !entry.sides[1].tables) return std::nullopt;
  auto refuse = [&](const std::string& why, bool untold = false, const std::string& grant = "") {
    return PairKit::Refused{entry.key, "its entry " + tfhead::inMessage(entry.key) + " " + why,
                            untold, grant};
  };
  auto shownSide = [](const RecordedSide& s) {
    return tfhead::inMessage(s.vpcId) + " (" + tfhead::inMessage(s.accId + "/" + s.region) + ")";
  };
  if (named) {
    if (local.accId != named->account)
      return refuse("names account " + tfhead::inMessage(local.accId) + " for " +
                    tfhead::inMessage(local.vpcId) + ", not account " + named->account +
                    " whose folder holds it");
    for (const RecordedSide& side : entry.sides) {
      if (!side.tables) continue;
      for (const RecordedRoute& r : recordedRoutes(*side.tables))
        if (r.target != entry.pcxId)
          return refuse("names a route " + tfhead::inMessage(r.destination) + " in " +
                        tfhead::inMessage(r.rtbId) + " toward " + tfhead::inMessage(r.target) +
                        ", not toward its peering " + tfhead::inMessage(entry.pcxId));
    }
  }
  const PeeringNow& peering = reading.peering(local.accId, local.region, entry.pcxId);
  if (peering.gone()) return std::nullopt;
  if (named && !peering.read)
    return refuse("cannot be checked: asked for its peering " + tfhead::inMessage(entry.pcxId) +
                      " in account " + tfhead::inMessage(local.accId) + ", the cloud answered " +
                      tfhead::inMessage(peering.why),
                  true, peering.grant);
  if (named && !joins(peering, entry)) {
    const PeeringSides& s = peering.sides;
    return refuse("names peering " + tfhead::inMessage(entry.pcxId) + " between " +
                  shownSide(local) + " and " + shownSide(entry.sides[1]) +
                  ", which the cloud shows joining " + tfhead::inMessage(s.reqVpc) + " (" +
                  tfhead::inMessage(s.reqOwner + "/" + s.reqRegion) + ") and " +
                  tfhead::inMessage(s.accVpc) + " (" +
                  tfhead::inMessage(s.accOwner + "/" + s.accRegion) + ")");
  }
  for (const RecordedSide& side : entry.sides) {
    if (!side.tables) continue;
    for (const RecordedRoute& r : recordedRoutes(*side.tables)) {
      const TableNow& t = reading.table(side.accId, side.region, r.rtbId);
      if (!named) continue;
      if (t.is == TableNow::Is::Unread)
        return refuse("cannot be checked: asked for its route table " + tfhead::inMessage(r.rtbId) +
                          " in account " + tfhead::inMessage(side.accId) + ", the cloud answered " +
                          tfhead::inMessage(t.why),
                      true, t.grant);
      if (t.is == TableNow::Is::There && t.vpcId != side.vpcId)
        return refuse("names route table " + tfhead::inMessage(r.rtbId) + " for " +
                      tfhead::inMessage(side.vpcId) + ", which the cloud shows in " +
                      tfhead::inMessage(t.vpcId));
    }
  }
  return std::nullopt;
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
    // What the clean-up's file asks for: a refusal of it is the ERROR, not the deletion.
    pairkitLog().info("  Delete peering " + pcxId);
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
                                 const Json& vpcYaml, const RecordHook& beforeDelete,
                                 const UngrantedHook& ungranted) {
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
    // A side whose role lacks a permission is left as it is from that request on.
    auto side = [&](const std::string& vpcId, const std::string& role, const auto& work) {
      try {
        work();
        return true;
      } catch (const platform::aws::ServiceError& e) {
        if (!ungranted || !PairKit::ungranted(e)) throw;
        ungranted(info, vpcId, role, e);
        return false;
      }
    };
    if (!side(vpc.id(), "", [&] {
          info.setLocalPeeringRouteTables(removePeeringRouteInVpc(
              local, info.getLocalAccountId(), info.getLocalRegion(), vpc, {pcxId}, localSoFar));
        }))
      continue;

    std::shared_ptr<platform::aws::Client> remote = local_ec2_resource.client;
    std::string role;
    if (info.getRemoteAccountId() != info.getLocalAccountId()) {
      role = peerRole(info.getRemoteAccountId());
      Json creds = Common::get_temp_creds_for_account(role, "us-east-1", std::nullopt,
                                                      permissions::Role::Peer);
      remote = Common::get_ec2_resource_handler(info.getRemoteRegion(), creds).client;
    } else if (!info.getRemoteRegion().empty() && info.getRemoteRegion() != local.region()) {
      // The peer VPC lives in another region of the same account: the local credentials reach
      // it there, and only there.
      remote = std::make_shared<platform::aws::Client>("ec2", info.getRemoteRegion(),
                                                       local.credentials(), local.options());
    }
    side(info.getRemoteVpcId(), role, [&] {
      platform::aws::Vpc remoteVpc(*remote, info.getRemoteVpcId());
      info.setRemotePeeringRouteTables(removePeeringRouteInVpc(*remote, info.getRemoteAccountId(),
                                                               info.getRemoteRegion(), remoteVpc,
                                                               {pcxId}, remoteSoFar));
    });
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
      guarded(
          "",
          [&] {
            ec2_client.call("DeleteRoute", {{Route::destParam(route.destKind), route.dest},
                                            {"RouteTableId", rtb.id()},
                                            {"DryRun", DryRun}});
          },
          true);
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

bool PairKit::ungranted(const std::exception& answer) {
  // A role that cannot be assumed is named by the ERROR of its own request.
  const auto* e = dynamic_cast<const platform::aws::ServiceError*>(&answer);
  return e && e->operation() != "AssumeRole" &&
         (e->code() == "UnauthorizedOperation" ||
          e->code().find("AccessDenied") != std::string::npos);
}

std::string PairKit::grantFor(const std::exception& answer, const std::string& role) {
  if (!ungranted(answer) || role.empty()) return "";
  const auto& e = dynamic_cast<const platform::aws::ServiceError&>(answer);
  return "grant the action ec2:" + e.operation() + " to the role " + tfhead::inMessage(role);
}

std::string PairKit::peerRole(const std::string& accountId) {
  return Common::get_default_role_arn(Json(accountId));
}

std::shared_ptr<platform::aws::Client> PairKit::getAccountEc2ClientAccess(
    const std::string& accountId, const std::string& region, bool logged) {
  Json creds = Common::get_temp_creds_for_account(peerRole(accountId), "us-east-1", std::nullopt,
                                                  permissions::Role::Peer, logged);
  return Common::get_ec2_resource_handler(region, creds).client;
}

bool PairKit::addRoute2RouteTables(AccessStore& accAccessStore, const std::string& accId,
                                   const std::string& region, const std::string& /*vpcId*/,
                                   const Json& routeTables) {
  auto& client = accAccessStore[{accId, region}];
  if (!client) client = getAccountEc2ClientAccess(accId, region);
  Reading reading(accAccessStore);
  return putBack(reading, accId, region, routeTables);
}

bool PairKit::restorePeeringRoute(const Json& revertInfo, const EntryHook& restored,
                                  const Named* named, std::vector<Refused>* refused) {
  // The whole record is read before the first request: one it cannot use changes nothing. So is
  // what the cloud shows of its peerings and tables, each asked once. An entry refused holds
  // back only itself.
  const std::vector<RecordedEntry> entries = recordedEntries(revertInfo);
  AccessStore store;
  Reading reading(store);
  std::set<std::string> held;
  for (const RecordedEntry& entry : entries) {
    if (std::optional<Refused> no = look(reading, entry, named)) {
      held.insert(entry.key);
      if (refused) refused->push_back(std::move(*no));
    }
  }
  bool errorDetected = false;
  for (const RecordedEntry& entry : entries) {
    if (held.contains(entry.key)) continue;
    bool entryError = false;
    for (const RecordedSide& side : entry.sides) {
      if (!side.tables) continue;
      pairkitLog().info("- add route to " + side.accId + "/" + side.region + "/" + side.vpcId +
                        " for peering " + entry.pcxId);
      if (putBack(reading, side.accId, side.region, *side.tables)) entryError = true;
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
// route, each by its own table and each table asked once: the VPCs with a route it would still
// add, and what PairKit::RecordNow tells.
struct RoutesNow {
  std::set<std::string> toRestore;
  PairKit::RecordNow record;
};
RoutesNow routesNow(const Json& revertInfo, const std::vector<std::string>& vpcs,
                    const std::set<std::string>& accounts) {
  RoutesNow out;
  PairKit::AccessStore store;
  Reading reading(store);
  for (const RecordedEntry& entry : recordedEntries(revertInfo)) {
    const RecordedSide& local = entry.sides[0];
    const std::string& vpc = local.vpcId;
    if (!std::binary_search(vpcs.begin(), vpcs.end(), vpc)) continue;
    for (const RecordedSide& side : entry.sides) {
      if (!side.tables) continue;
      // A record tells which accounts to ask only where the YAML file names them too, or, for
      // the far side, where the file's own account shows the peering joining the two VPCs the
      // entry names: no role is assumed, and nothing described, in an account a record alone
      // names. A peering that is gone, as the file's own account shows it, leaves nothing to put
      // back there either.
      if (!accounts.contains(side.accId)) {
        const PeeringNow* peering = accounts.contains(local.accId)
                                        ? &reading.peering(local.accId, local.region, entry.pcxId)
                                        : nullptr;
        if (peering && peering->gone()) {
          out.record.peeringsGone.insert(entry.pcxId);
          continue;
        }
        if (!peering || &side == &local || !joins(*peering, entry)) {
          out.record.notAsked.insert(side.accId);
          continue;
        }
      }
      // A route counts with its target, and only into a table that is still there, toward a
      // peering that is still there.
      for (const RecordedRoute& r : recordedRoutes(*side.tables)) {
        switch (*routeNow(reading, side.accId, side.region, r, true)) {
          case RouteNow::TableGone:
            out.record.gone.insert(r.rtbId);
            break;
          case RouteNow::PeeringGone:
            out.record.peeringsGone.insert(r.target);
            break;
          case RouteNow::There:
            break;
          case RouteNow::Missing:
            out.toRestore.insert(vpc);
            out.record.toPutBack.push_back(r.destination + " to " + r.target + " in " + r.rtbId);
            break;
        }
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

namespace {
// An id of the form AWS gives: "<prefix>-" and lower-case hexadecimal digits.
bool awsId(const std::string& text, std::string_view prefix) {
  return text.size() > prefix.size() + 1 && text.starts_with(prefix) &&
         text[prefix.size()] == '-' &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The kind of a route's destination, as Route names it ("" an IPv4 range, "ipv6", "prefix_list"),
// or none where it is none of these.
std::optional<std::string> destinationKind(const std::string& destination) {
  if (awsId(destination, "pl")) return "prefix_list";
  try {
    return platform::net::IpNetwork::parse(destination).version() == 4 ? "" : "ipv6";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The routes toward peerings of discovery's variables file of `vpc` in `folder`; none where there
// is no such file. See PairKit::stood.
std::optional<std::vector<PairKit::SeenRoute>> seenIn(const std::string& folder,
                                                      const std::string& account,
                                                      const std::string& region,
                                                      const std::string& vpc) {
  if (!Common::isSafePathPart(region) || !Common::isSafePathPart(vpc)) return std::nullopt;
  const std::string path = folder + "/aws-" + region + "-" + vpc + ".auto.tfvars";
  Json values;
  try {
    std::optional<platform::RegularFile> file =
        platform::RegularFile::open(path, platform::Links::refuse);
    if (!file) return std::nullopt;
    const std::string text = file->read(recordfolder::kRecordBound + 1);
    if (text.size() > recordfolder::kRecordBound)
      throw platform::ValueError("larger than " + std::to_string(recordfolder::kRecordBound) +
                                 " bytes");
    values = hclValues(text);
    if (!values.contains("route_tables_" + vpc) || !values["route_tables_" + vpc].is_object())
      throw platform::ValueError("it assigns no object to route_tables_" + vpc);
  } catch (const std::exception& e) {
    throw platform::ValueError(recordfolder::shown(path) + " cannot be read (" +
                               recordfolder::shown(e.what()) + ")");
  }
  std::vector<PairKit::SeenRoute> seen;
  for (const auto& [key, table] : values["route_tables_" + vpc].items()) {
    const std::string id = key.starts_with("org_") ? key.substr(4) : "";
    const Json routes = table.is_object() ? table.value("routes", Json()) : Json();
    if (!awsId(id, "rtb") || !routes.is_object()) continue;
    for (const auto& [routeKey, route] : routes.items()) {
      const std::string destination = optText(route, "destination"),
                        target = optText(route, "target");
      if (optText(route, "target_type") == "vpc_peering_connection_id" && awsId(target, "pcx") &&
          destinationKind(destination))
        seen.push_back({account, region, vpc, id, destination, target, ""});
    }
  }
  return seen;
}

// The destination of a route as EC2 describes it, by the parameter that names it.
std::pair<std::string, std::string> destinationOf(const Json& entry) {
  for (const char* param :
       {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
    if (!optText(entry, param).empty()) return {param, optText(entry, param)};
  return {"", ""};
}

// The routes toward `peerings` in the tables of `vpc` but the controller's own, as they stand.
void routesToward(platform::aws::Client& ec2, const std::string& account, const std::string& vpc,
                  const std::set<std::string>& peerings, Json& out) {
  const Json reply = ec2.call(
      "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
  const Json& tables = needKey(reply, "RouteTables");
  for (const Json& table : tables.is_array() ? tables : Json::array()) {
    if (isControllerTable(table.value("Tags", Json()))) continue;
    for (const Json& entry : table.value("Routes", Json::array())) {
      const std::string pcx = optText(entry, "VpcPeeringConnectionId");
      const std::string destination = destinationOf(entry).second;
      if (!peerings.contains(pcx) || destination.empty()) continue;
      out.push_back({{"account", account},
                     {"region", ec2.region()},
                     {"vpc", vpc},
                     {"table", optText(table, "RouteTableId")},
                     {"destination", destination},
                     {"peering", pcx}});
    }
  }
}

// The record of another run that holds each route, by "<table> <destination> <peering>". An
// entry of a VPC of this file (`named`: its local side) is this file's step wherever it lies, a
// copy of this file's record: it holds nothing as another run's.
std::map<std::string, std::size_t> heldRoutes(std::vector<PairKit::OtherRecord>& others,
                                              const std::set<std::string>& named) {
  std::map<std::string, std::size_t> out;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (!others[i].fault.empty()) continue;
    try {
      for (const RecordedEntry& entry : recordedEntries(others[i].record)) {
        if (named.contains(entry.sides[0].vpcId)) continue;
        for (const RecordedSide& side : entry.sides)
          if (side.tables)
            for (const RecordedRoute& r : recordedRoutes(*side.tables))
              out.emplace(r.rtbId + " " + r.destination + " " + r.target, i);
      }
    } catch (const std::exception& e) {
      others[i].fault = e.what();  // of another shape: it may hold the route all the same
    }
  }
  return out;
}
}  // namespace

Json PairKit::routesAtSwitch(platform::aws::Client& ec2, const std::string& account,
                             const std::string& vpc, const AccountClient& far,
                             const AccountRole& role, std::vector<std::string>* grants) {
  Json routes = Json::array(), unread = Json::array(), read = Json::array();
  auto unreadSide = [&](const std::string& acc, const std::string& region, const std::string& side,
                        const std::string& pcx, const std::exception& e) {
    unread.push_back({{"account", acc},
                      {"region", region},
                      {"vpc", side},
                      {"peering", pcx},
                      {"why", std::string(e.what())}});
    if (!grants) return;
    // The far account's peer role refused to the starting credentials: no action of its own
    // is asked yet.
    const auto* answer = dynamic_cast<const platform::aws::ServiceError*>(&e);
    if (answer && answer->operation() == "AssumeRole")
      grants->push_back(answer->code().find("AccessDenied") == std::string::npos
                            ? ""
                            : "let the starting credentials assume the role " +
                                  tfhead::inMessage(peerRole(acc)) + " (sts:AssumeRole)");
    else
      grants->push_back(role ? grantFor(e, role(acc)) : "");
  };
  std::vector<PeeringSides> active;
  try {
    const Json reply = ec2.call("DescribeVpcPeeringConnections", Json::object());
    for (const Json& pcx : needKey(reply, "VpcPeeringConnections")) {
      if (!isActive(pcx)) continue;
      const PeeringSides s = readSides(pcx);
      if (s.accVpc == vpc || s.reqVpc == vpc) active.push_back(s);
    }
    std::set<std::string> ids;
    for (const PeeringSides& s : active) ids.insert(s.pcxId);
    if (!ids.empty()) routesToward(ec2, account, vpc, ids, routes);
  } catch (const std::exception& e) {
    unreadSide(account, ec2.region(), vpc, "", e);
    return {{"routes", Json::array()}, {"sides", read}, {"unread", unread}};
  }
  for (const PeeringSides& s : active) {
    const bool accepter = s.accVpc != vpc;
    const std::string farVpc = accepter ? s.accVpc : s.reqVpc;
    const std::string farRegion = accepter ? s.accRegion : s.reqRegion;
    const std::string farOwner = accepter ? s.accOwner : s.reqOwner;
    if (farVpc == vpc) continue;  // a peering of the VPC with itself has no far side
    try {
      platform::aws::Client& client =
          farOwner == account && farRegion == ec2.region() ? ec2 : far(farOwner, farRegion);
      routesToward(client, farOwner, farVpc, {s.pcxId}, routes);
      read.push_back({{"account", farOwner}, {"region", farRegion}, {"vpc", farVpc}, {"peering", s.pcxId}});
    } catch (const std::exception& e) {
      unreadSide(farOwner, farRegion, farVpc, s.pcxId, e);
    }
  }
  return {{"routes", routes}, {"sides", read}, {"unread", unread}};
}

namespace {
// A member the switch writes as text, else nullopt.
std::optional<std::string> sectionText(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  return obj[key].get<std::string>();
}

bool accountForm(const std::optional<std::string>& id) {
  return id && id->size() == 12 &&
         std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A region as AWS names one ("us-east-1", "us-gov-west-1"): lower-case words joined by single
// hyphens, the last a number.
bool regionForm(const std::optional<std::string>& r) {
  if (!r || r->size() < 4 || r->size() > 32 || r->front() < 'a' || r->front() > 'z' ||
      r->back() < '0' || r->back() > '9' || r->find('-') == std::string::npos ||
      r->find("--") != std::string::npos)
    return false;
  return std::all_of(r->begin(), r->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// What a reading takes of the switch record's section entry of `vpc` (of `account`, in
// `region`), and what it passes over (`passed`, each once with why); nullopt where the entry is
// not of the form the switch writes at all (read then as with no entry). See PairKit::stood.
struct SectionEntry {
  std::vector<PairKit::SeenRoute> routes;
  std::set<std::pair<std::string, std::string>> sides;  // (VPC, peering) of the far sides read
  bool nearUnread = false;                              // the VPC's own peerings were not read
  std::vector<std::string> passed;
  // The routes of a far side in another account whose peering could not be read: whether they
  // stand cannot be told, and the entry still says they stood.
  std::vector<PairKit::SeenRoute> unsure;
  std::vector<std::string> untold;
};

std::optional<SectionEntry> sectionEntry(const Json& entry, const std::string& account,
                                         const std::string& region, const std::string& vpc,
                                         const std::set<std::string>& named,
                                         const PairKit::SidesOf& sidesOf) {
  auto list = [&](const char* key) {
    return entry.is_object() && entry.contains(key) && entry[key].is_array();
  };
  if (!list("routes") || !list("sides") || !list("unread")) return std::nullopt;
  SectionEntry out;
  std::set<std::string> passedOnce;
  auto pass = [&](const Json& value, const std::string& why) {
    const std::string text = tfhead::inMessage(value.dump()) + " (" + why + ")";
    if (passedOnce.insert(text).second) out.passed.push_back(text);
  };
  // The VPC's own peerings: those of the far sides it read or could not read.
  std::set<std::string> peerings;
  // A far side as the switch writes it: its account, region, VPC (not `vpc`) and peering.
  auto farSide = [&](const Json& side) -> std::optional<PairKit::Side> {
    const auto acc = sectionText(side, "account"), in = sectionText(side, "region"),
               of = sectionText(side, "vpc"), pcx = sectionText(side, "peering");
    if (!accountForm(acc) || !regionForm(in) || !of || !awsId(*of, "vpc") || *of == vpc || !pcx ||
        !awsId(*pcx, "pcx")) {
      pass(side, "not of the forms AWS gives");
      return std::nullopt;
    }
    return PairKit::Side{*acc, *in, *of, *pcx};
  };
  for (const Json& side : entry["unread"]) {
    if (sectionText(side, "vpc") == vpc && sectionText(side, "peering") == "") {
      out.nearUnread = true;
      continue;
    }
    if (const auto s = farSide(side)) peerings.insert(s->peering);
  }
  if (out.nearUnread) return out;  // its own side told by discovery, as with no entry
  // (account, region, VPC, peering) of each far side read that a check passes.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> far, farPassed,
      farUnsure;
  std::map<std::string, std::pair<std::optional<std::vector<PairKit::Side>>, std::string>> asked;
  for (const Json& side : entry["sides"]) {
    const std::optional<PairKit::Side> f = farSide(side);
    if (!f) continue;
    peerings.insert(f->peering);
    const std::tuple<std::string, std::string, std::string, std::string> key{
        f->account, f->region, f->vpc, f->peering};
    if (f->account != account && !named.contains(f->account)) {
      // Another account is asked only where the peering, as this account sees it, names it.
      auto [at, fresh] = asked.try_emplace(f->peering);
      auto& [sides, why] = at->second;
      if (fresh) {
        why = "no reading of the peering at hand";
        if (sidesOf) sides = sidesOf(region, f->peering, why);
      }
      if (!sides) {
        farUnsure.insert(key);
        out.untold.push_back("whether " + tfhead::inMessage(f->peering) + " joins " +
                             tfhead::inMessage(f->vpc) + " (account " +
                             tfhead::inMessage(f->account) + "): " + tfhead::inMessage(why));
        continue;
      }
      if (std::none_of(sides->begin(), sides->end(), [&](const PairKit::Side& shown) {
            return shown.account == f->account && shown.region == f->region &&
                   shown.vpc == f->vpc;
          })) {
        farPassed.insert(key);
        // A peering gone or no longer active names no side: its routes are no one's.
        if (!sides->empty())
          pass(side, "of an account neither the YAML file nor " + tfhead::inMessage(f->peering) +
                         " names");
        continue;
      }
    }
    far.insert(key);
    out.sides.insert({f->vpc, f->peering});
  }
  for (const Json& r : entry["routes"]) {
    const auto acc = sectionText(r, "account"), in = sectionText(r, "region"),
               of = sectionText(r, "vpc"), table = sectionText(r, "table"),
               destination = sectionText(r, "destination"), pcx = sectionText(r, "peering");
    if (!accountForm(acc) || !regionForm(in) || !of || !awsId(*of, "vpc") || !table ||
        !awsId(*table, "rtb") || !destination || !destinationKind(*destination) || !pcx ||
        !awsId(*pcx, "pcx")) {
      pass(r, "not of the forms AWS gives");
      continue;
    }
    if (!peerings.contains(*pcx)) {
      pass(r, "toward a peering the entry does not name for " + tfhead::inMessage(vpc));
      continue;
    }
    if (*of != vpc && farUnsure.contains({*acc, *in, *of, *pcx})) {
      out.unsure.push_back({*acc, *in, *of, *table, *destination, *pcx, ""});
      continue;
    }
    if (*of == vpc ? *acc != account || *in != region : !far.contains({*acc, *in, *of, *pcx})) {
      // A far side passed over above is named there, with its routes.
      if (!farPassed.contains({*acc, *in, *of, *pcx}))
        pass(r, "in neither " + tfhead::inMessage(vpc) + " of account " +
                    tfhead::inMessage(account) + " in " + tfhead::inMessage(region) +
                    " nor a far side of " + tfhead::inMessage(*pcx) +
                    " the entry says it read");
      continue;
    }
    out.routes.push_back({*acc, *in, *of, *table, *destination, *pcx, ""});
  }
  return out;
}

// The Alert of what a reading passed over of a switch record's section entry.
void tellPassed(const std::string& record, const std::string& key,
                const std::vector<std::string>& passed) {
  if (passed.empty()) return;
  constexpr std::size_t shownAtMost = 5;
  std::string items;
  for (std::size_t i = 0; i < passed.size() && i < shownAtMost; ++i)
    items += (i ? "; " : "") + passed[i];
  if (passed.size() > shownAtMost)
    items += "; and " + std::to_string(passed.size() - shownAtMost) + " more";
  pairkitLog().warning("**Alert** " +
                       recordfolder::shown(record.empty() ? "the switch record" : record) +
                       ": its " + PairKit::SWITCH_SECTION + " entry " + tfhead::inMessage(key) +
                       " holds what the switch does not write there, passed over (a reading takes "
                       "nothing of it): " +
                       items);
}
}  // namespace

PairKit::Stood PairKit::stood(const std::string& folder, const std::string& account,
                              const std::vector<std::pair<std::string, std::string>>& vpcs,
                              const Json& switched, const std::string& record,
                              const std::set<std::string>& named, const SidesOf& sidesOf) {
  Stood out;
  std::set<std::string> seenFiles;  // each VPC's file read once
  auto fromFile = [&, folder, account](const std::string& region, const std::string& vpc) {
    if (!seenFiles.insert(vpc).second) return;
    if (auto routes = seenIn(folder, account, region, vpc)) {
      out.routes.insert(out.routes.end(), routes->begin(), routes->end());
      out.vpcs.insert(vpc);
    }
  };
  for (const auto& [region, vpc] : vpcs) {
    const std::string key = account + "-" + region + "-" + vpc;
    const Json entry =
        switched.is_object() && switched.contains(key) ? switched.at(key) : Json();
    if (entry.is_null()) {
      fromFile(region, vpc);
      continue;
    }
    std::optional<SectionEntry> read = sectionEntry(entry, account, region, vpc, named, sidesOf);
    if (!read) {
      tellPassed(record, key, {"it is not of the form the switch writes: read as with no entry"});
      fromFile(region, vpc);
      continue;
    }
    tellPassed(record, key, read->passed);
    // What the switch could not read is told as with no record: its own side by discovery.
    if (read->nearUnread) {
      fromFile(region, vpc);
      continue;
    }
    out.vpcs.insert(vpc);
    out.sides.merge(read->sides);
    out.routes.insert(out.routes.end(), read->routes.begin(), read->routes.end());
    out.unsure.insert(out.unsure.end(), read->unsure.begin(), read->unsure.end());
    out.untold.insert(out.untold.end(), read->untold.begin(), read->untold.end());
  }
  out.seen = [folder, account](const Side& side) -> std::optional<std::vector<SeenRoute>> {
    if (side.account != account) return std::nullopt;
    return seenIn(folder, account, side.region, side.vpc);
  };
  return out;
}

std::vector<PairKit::OtherRecord> PairKit::otherRecords(const Json& accountsData,
                                                        const std::string& account,
                                                        const std::set<std::string>& own) {
  std::vector<OtherRecord> out;
  const std::string revert = "orvik.purge_link_paths --revert --yaml_file ";
  // Whose the record in `folder` is, by the folder's owner.json.
  auto whose = [&](const std::string& folder) -> std::string {
    try {
      const Json owner = recordfolder::readOwner(folder);
      if (owner.is_object() && owner.contains("yaml_file")) return owner["yaml_file"];
    } catch (const std::exception&) {
    }
    return "";
  };
  auto add = [&](const std::string& where, const std::string& yaml, const std::string& extra,
                 Json record) {
    if (!record.is_object() || record.empty()) return;
    out.push_back({yaml.empty() ? where : yaml,
                   yaml.empty() ? "" : revert + recordfolder::shellWord(yaml) + extra,
                   std::move(record), ""});
  };
  // Another file's record in the folder its runs use (its tmp folder below the account folder)
  // tells, by the time of the switch record beside it, which copies of it elsewhere (a tmp copy,
  // a copy of the account folder) are of an earlier trial of that file: those claim nothing.
  std::map<std::string, std::int64_t> liveTrial;  // that file -> the time of its switch record
  std::vector<std::pair<std::string, std::int64_t>> copies;  // (its file, its switch's time)
  auto below = [&](const std::string& root) {
    for (const recordfolder::FoundRecord& found :
         recordfolder::recordsBelow(recordfolder::Cloud::Aws, root, REVERT_JSON)) {
      const std::string path = found.folder + "/" + REVERT_JSON;
      if (own.contains(path)) continue;
      // A folder set aside is read by no run: what it holds is no record's to put back.
      if (found.folder.starts_with(root + "/set-aside/")) continue;
      if (!found.fault.empty()) {
        out.push_back({path, "", Json(), found.fault});
        continue;
      }
      try {
        const std::string yaml = whose(found.folder);
        const std::size_t before = out.size();
        add(path, yaml, "", recordfolder::readRecord(path));
        if (out.size() == before || yaml.empty()) continue;
        const std::int64_t written = recordfolder::writtenAt(found.folder + "/revert.json");
        const bool live = root == account && (found.folder == account + "/tmp" ||
                                              found.folder.starts_with(account + "/tmp/"));
        if (live) liveTrial[yaml] = written;
        copies.resize(out.size());
        copies.back() = {yaml, live ? -1 : written};
      } catch (const std::exception& e) {
        out.push_back({path, "", Json(), e.what()});
      }
    }
  };
  below(account);
  // The copies an operator keeps beside the account folder (<id>.bak, <id>.old).
  const std::filesystem::path at(account);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           at.parent_path().empty() ? "." : at.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(at.filename().string() + ".") && !entry.is_symlink(ec) &&
        entry.is_directory(ec))
      below(entry.path().string());
  }
  // A copy beside a switch record of another time than that file's live one is of an earlier
  // trial of that file.
  copies.resize(out.size());
  std::vector<OtherRecord> kept;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& [yaml, written] = copies[i];
    const auto live = liveTrial.find(yaml);
    if (!yaml.empty() && written > 0 && live != liveTrial.end() && live->second > 0 &&
        live->second != written)
      continue;
    kept.push_back(std::move(out[i]));
  }
  out = std::move(kept);
  // The state bucket's copy of the account folder: each record under its prefix.
  if (!Aws::bucketNamed(accountsData)) return out;
  try {
    const std::string source = Aws::bucketSource(accountsData, account, "");
    const std::string prefix = source.substr(source.find('/') + 1);
    auto s3 = Aws::getS3Access(accountsData);
    if (!s3) return out;
    const std::string bucket = source.substr(0, source.find('/'));
    S3ObjectListing listing = Aws::listAllFiles(bucket, prefix, "", "", s3);
    while (const std::optional<S3Object> object = listing.next()) {
      const std::string& key = object->first;
      if (!key.ends_with(std::string("/") + REVERT_JSON)) continue;
      const std::string relative = key.substr(prefix.size());
      if (own.contains(account + "/" + relative)) continue;
      const std::string folder = relative.substr(0, relative.size() - std::strlen(REVERT_JSON) - 1);
      if (folder.starts_with("set-aside/")) continue;
      std::string yaml;
      try {
        if (auto owner = Aws::bucketRecord(accountsData, account,
                                           folder + "/" + recordfolder::kOwnerFile)) {
          const Json o = platform::loadsPy(*owner, bucket + "/" + prefix + folder + "/" +
                                                       recordfolder::kOwnerFile);
          if (o.is_object() && o.contains("yaml_file") && o["yaml_file"].is_string())
            yaml = o["yaml_file"];
        }
        const std::optional<std::string> bytes = Aws::bucketRecord(accountsData, account, relative);
        if (bytes)
          add(bucket + "/" + key, yaml, " --s3download",
              recordfolder::recordTextPart(*bytes, bucket + "/" + key, {}));
      } catch (const std::exception& e) {
        out.push_back({bucket + "/" + key, "", Json(), e.what()});
      }
    }
  } catch (const std::exception& e) {
    out.push_back({"the state bucket's copy of " + account, "", Json(), e.what()});
  }
  return out;
}

PairKit::GoneNow PairKit::goneNow(const Stood& stood, const OtherRecords& otherRecords,
                                  const AccountClient& client, const AccountRole& role) {
  GoneNow out;
  std::set<std::string> untold;
  auto tell = [&](const std::string& what) {
    if (untold.insert(what).second) out.untold.push_back(what);
  };
  auto grant = [](const std::string& why, const std::string& g) {
    return tfhead::inMessage(why) + (g.empty() ? "" : "; " + g);
  };
  // Each table and each peering asked once, through the client of the account that holds it.
  std::map<std::tuple<std::string, std::string, std::string>, TableNow> tables;
  auto tableOf = [&](const std::string& acc, const std::string& region,
                     const std::string& id) -> const TableNow& {
    auto [it, fresh] = tables.try_emplace({acc, region, id});
    if (fresh) {
      try {
        it->second = readTable(client(acc, region), role(acc), id);
      } catch (const std::exception& e) {
        it->second.why = e.what();  // no client: the role cannot be assumed
      }
    }
    return it->second;
  };
  std::map<std::string, PeeringNow> peerings;
  auto peeringOf = [&](const SeenRoute& r) -> const PeeringNow& {
    auto [it, fresh] = peerings.try_emplace(r.peering);
    if (fresh) {
      try {
        it->second = readPeering(client(r.account, r.region), role(r.account), r.peering);
      } catch (const std::exception& e) {
        it->second.why = e.what();
      }
    }
    return it->second;
  };
  for (const std::string& why : stood.untold) tell(why);
  out.unsure = stood.unsure;
  std::vector<SeenRoute> routes = stood.routes;
  // The other side of each active peering: its routes as discovery saw them where nothing above
  // tells them; a side no file tells either is read below where the near side is gone.
  std::vector<Side> unknown;
  std::set<std::pair<std::string, std::string>> met;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const SeenRoute r = routes[i];
    const PeeringNow& p = peeringOf(r);
    if (!p.read || p.state != "active") continue;
    for (const Side& side : {Side{p.sides.accOwner, p.sides.accRegion, p.sides.accVpc, r.peering},
                             Side{p.sides.reqOwner, p.sides.reqRegion, p.sides.reqVpc, r.peering}}) {
      if (!awsId(side.vpc, "vpc") || !Common::isSafePathPart(side.region) ||
          stood.knows(side.vpc, side.peering) || !met.insert({side.vpc, side.peering}).second)
        continue;
      std::optional<std::vector<SeenRoute>> seen = stood.seen ? stood.seen(side) : std::nullopt;
      if (!seen) {
        unknown.push_back(side);
        continue;
      }
      for (const SeenRoute& far : *seen)
        if (far.peering == side.peering && far.region == side.region) routes.push_back(far);
    }
  }
  std::optional<std::vector<OtherRecord>> others;
  std::map<std::string, std::size_t> held;
  std::map<std::size_t, std::size_t> heldAt;  // record -> its place in out.held
  std::map<std::string, std::size_t> migratedAt;  // peering -> its place in out.migrated
  // Whether a far VPC stands on replacement tables, as the switch test reads a VPC no record
  // names; asked once each, through the client of its account.
  struct FarNow {
    bool switched = false, finished = false;
    std::string why;
  };
  std::map<std::string, FarNow> fars;
  auto farOf = [&](const Side& side) -> const FarNow& {
    auto [it, fresh] = fars.try_emplace(side.vpc);
    if (fresh) {
      try {
        const toolstart::VpcNow now =
            toolstart::vpcNow(client(side.account, side.region), side.vpc, "");
        const recordfolder::SwitchNow standing = toolstart::onReplacement(Json(), side.vpc, now);
        it->second.switched = !standing.on.empty();
        it->second.finished = it->second.switched && !standing.back.empty() &&
                              standing.gone.size() == standing.back.size();
      } catch (const std::exception& e) {
        it->second.why = grant(e.what(), grantFor(e, role(side.account)));
      }
    }
    return it->second;
  };
  // Each route by its own table, toward its own peering: a route of the same destination toward
  // another target leaves it gone. Each is named once, however often it is listed.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> named;
  std::set<std::string> goneToward;  // peerings with a route of this run gone
  for (const SeenRoute& r : routes) {
    const TableNow& t = tableOf(r.account, r.region, r.table);
    if (t.is == TableNow::Is::Gone) continue;
    if (t.is == TableNow::Is::Unread) {
      tell("route table " + tfhead::inMessage(r.table) + " of " + tfhead::inMessage(r.vpc) +
           " (account " + tfhead::inMessage(r.account) + "): " + grant(t.why, t.grant));
      out.unsure.push_back(r);
      continue;
    }
    if (t.vpcId != r.vpc) continue;  // not the table that stood
    const std::string param = Route::destParam(destinationKind(r.destination).value_or(""));
    if (t.holds(param, r.destination, r.peering)) continue;
    const PeeringNow& p = peeringOf(r);
    if (!p.read) {
      tell("peering " + tfhead::inMessage(r.peering) + " (account " +
           tfhead::inMessage(r.account) + "): " + grant(p.why, p.grant));
      out.unsure.push_back(r);
      continue;
    }
    // Only a route of one of the peering's two VPCs is this reading's: AWS takes no other.
    if (p.state != "active" || (p.sides.accVpc != r.vpc && p.sides.reqVpc != r.vpc)) continue;
    if (!named.insert({r.region, r.table, r.destination, r.peering}).second) continue;
    SeenRoute gone = r;
    gone.taken = t.targetOf(param, r.destination);
    const Side acc{p.sides.accOwner, p.sides.accRegion, p.sides.accVpc, r.peering},
        req{p.sides.reqOwner, p.sides.reqRegion, p.sides.reqVpc, r.peering};
    // Whose step it is, in one order: another file's record that holds it; then this trial's
    // own peering-route record; then the far VPC standing switched by another migration; then
    // the rest of what this file knows of it (its switch's list, a record of it whose trial
    // nothing proves).
    if (!others) {
      others = otherRecords ? otherRecords() : std::vector<OtherRecord>{};
      held = heldRoutes(*others, stood.named);
    }
    const auto h = held.find(r.table + " " + r.destination + " " + r.peering);
    if (h == held.end() && stood.mine.contains(r.table + " " + r.destination + " " + r.peering)) {
      goneToward.insert(r.peering);
      out.joined.emplace(r.peering, std::pair{acc, req});
      out.gone.push_back(std::move(gone));
      continue;
    }
    // The far side of the peering, where the file names one side only: standing switched, it
    // tells that another migration's peering step removed the routes on both sides, whatever
    // record of it this run can see.
    if (stood.named.contains(acc.vpc) != stood.named.contains(req.vpc)) {
      const Side& far = stood.named.contains(acc.vpc) ? req : acc;
      const FarNow& f = farOf(far);
      if (!f.why.empty()) {
        tell("whether " + tfhead::inMessage(far.vpc) + " (account " +
             tfhead::inMessage(far.account) + "), the far side of " +
             tfhead::inMessage(far.peering) + ", stands switched by another migration: " + f.why);
        out.unsure.push_back(r);
        continue;
      }
      if (f.switched) {
        auto [at, fresh] = migratedAt.try_emplace(r.peering, out.migrated.size());
        if (fresh) out.migrated.push_back({far, "", "", {}, f.finished});
        Migrated& m = out.migrated[at->second];
        if (h != held.end() && m.whose.empty()) {
          m.whose = (*others)[h->second].whose;
          m.command = (*others)[h->second].command;
        }
        m.routes.push_back(std::move(gone));
        continue;
      }
    }
    if (h != held.end()) {
      auto [at, fresh] = heldAt.try_emplace(h->second, out.held.size());
      if (fresh)
        out.held.push_back({(*others)[h->second].whose, (*others)[h->second].command, {}});
      out.held[at->second].routes.push_back(std::move(gone));
      continue;
    }
    // A record that cannot be read may hold it: it is no hand command's while that stands.
    if (const auto unread = std::find_if(others->begin(), others->end(),
                                         [](const OtherRecord& o) { return !o.fault.empty(); });
        unread != others->end()) {
      tell("whether the routes gone are held by " + tfhead::inMessage(unread->whose) +
           ", a peering-route record of another run, cannot be told: it cannot be read (" +
           tfhead::inMessage(unread->fault) + "); mend or remove it");
      out.unsure.push_back(r);
      continue;
    }
    goneToward.insert(r.peering);
    out.joined.emplace(r.peering, std::pair{acc, req});
    out.gone.push_back(std::move(gone));
  }
  // A far side no record or file tells, of a peering whose near side's routes are gone: where its
  // tables hold no route toward the peering now, the forward deleted them or there were none.
  for (const Side& side : unknown) {
    if (!goneToward.contains(side.peering)) continue;
    const PeeringNow& p = peerings.at(side.peering);
    const std::vector<std::string>& near =
        p.sides.accVpc == side.vpc ? p.sides.reqCidrs : p.sides.accCidrs;
    try {
      const Json reply = client(side.account, side.region)
                             .call("DescribeRouteTables",
                                   {{"Filters", Json::array({{{"Name", "vpc-id"},
                                                              {"Values", {side.vpc}}}})}});
      FarSide far{side, {}, near};
      bool toward = false;
      for (const Json& table : needKey(reply, "RouteTables")) {
        if (isControllerTable(table.value("Tags", Json()))) continue;
        far.tables.push_back(optText(table, "RouteTableId"));
        for (const Json& entry : table.value("Routes", Json::array()))
          toward = toward || optText(entry, "VpcPeeringConnectionId") == side.peering;
      }
      if (!toward) out.far.push_back(std::move(far));
    } catch (const std::exception& e) {
      tell("the route tables of " + tfhead::inMessage(side.vpc) + " (account " +
           tfhead::inMessage(side.account) + "), the far side of " +
           tfhead::inMessage(side.peering) + ": " + grant(e.what(), grantFor(e, role(side.account))));
    }
  }
  return out;
}

std::string PairKit::seenRouteText(const SeenRoute& route, const std::string& account) {
  return tfhead::inMessage(route.destination) + " to " + tfhead::inMessage(route.peering) + " in " +
         tfhead::inMessage(route.table) + " of " + tfhead::inMessage(route.vpc) +
         (account.empty() || route.account == account
              ? ""
              : " (account " + tfhead::inMessage(route.account) + ")") +
         (route.taken.empty()
              ? ""
              : ", its destination toward " + tfhead::inMessage(route.taken) + " now");
}

std::string PairKit::handCommand(const SeenRoute& route) {
  using recordfolder::shellWord;
  const std::string kind = destinationKind(route.destination).value_or("");
  const std::string param = kind == "ipv6"          ? "--destination-ipv6-cidr-block"
                            : kind == "prefix_list" ? "--destination-prefix-list-id"
                                                    : "--destination-cidr-block";
  return std::string("aws ec2 ") + (route.taken.empty() ? "create-route" : "replace-route") +
         " --region " + shellWord(route.region) + " --route-table-id " + shellWord(route.table) +
         " " + param + " " + shellWord(route.destination) + " --vpc-peering-connection-id " +
         shellWord(route.peering);
}

std::string PairKit::handWay(const std::vector<SeenRoute>& routes, const std::string& folder) {
  std::vector<std::string> commands;
  for (const SeenRoute& r : routes) commands.push_back(handCommand(r));
  if (commands.size() <= HAND_SHOWN) {
    dropHandFile(folder);
    return "(" + toolstart::join(Json(commands), "; ") + ")";
  }
  // More than a screenful: one command a line in a plain file, which no run reads.
  const std::string path = folder + "/" + HAND_FILE;
  const std::string count = std::to_string(commands.size());
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw platform::ValueError(
        recordfolder::shown(path) + " is no plain file (a folder, a link or another kind stands "
        "there): the " + count + " commands that put the routes toward the peerings back by hand "
        "cannot be written to it. Move it away, then run this again");
  if (DryRun) return "(" + count + " commands: the run without --dry_run writes them to " +
                     recordfolder::shown(path) + ", one a line)";
  std::string text;
  for (const std::string& c : commands) text += c + "\n";
  platform::sys::atomicWrite(path, text);
  return "(the " + count + " commands, one a line, are in " + recordfolder::shown(path) +
         ": run each as written)";
}

PairKit::SidesOf PairKit::sidesSeenBy(const AccountClient& client, const std::string& account,
                                      const std::string& role) {
  return [client, account, role](const std::string& region, const std::string& pcx,
                                 std::string& why) -> std::optional<std::vector<Side>> {
    PeeringNow p;
    try {
      p = readPeering(client(account, region), role, pcx);
    } catch (const std::exception& e) {
      p.why = e.what();
    }
    if (!p.read) {
      why = p.why + (p.grant.empty() ? "" : "; " + p.grant);
      return std::nullopt;
    }
    if (p.state != "active") return std::vector<Side>{};
    return std::vector<Side>{{p.sides.accOwner, p.sides.accRegion, p.sides.accVpc, pcx},
                             {p.sides.reqOwner, p.sides.reqRegion, p.sides.reqVpc, pcx}};
  };
}

namespace {
// The line writeUntoldFile gives a route: its command, then its VPC and account.
std::string untoldLine(const PairKit::SeenRoute& r) {
  return PairKit::handCommand(r) + "  # " + recordfolder::shown(r.vpc) + " (account " +
         recordfolder::shown(r.account) + ")";
}

// The ERROR where the state bucket cannot tell whether its copy of `name` holds what `holder`
// holds, or refuses to delete it (`why`).
void bucketCopyUntold(const std::string& folder, const std::string& name, const std::string& holder,
                      const std::string& why, bool removes) {
  pairkitLog().error("**Error** whether the state bucket's copy " +
                     recordfolder::shown(Aws::bucketSource(PairKit::StateBucket, folder, name)) +
                     " holds what " + recordfolder::shown(holder) +
                     " holds cannot be told, or it cannot be removed (" + tfhead::inMessage(why) +
                     "): where it does, a later --s3download brings it back. " +
                     (removes ? recordfolder::shown(holder) + " is kept until then. " : "") +
                     "Run this again once the bucket answers");
}

// A file of hand commands or of an untold step (`name`) in the account folder `folder` that a
// run removes here, or that a copy set aside here holds (`holder`, its bytes `bytes`), goes from
// the state bucket too where the copy there holds the same bytes: a copy left there would come
// down again with --s3download, on any machine. False (an ERROR) where the bucket cannot be asked
// or refuses: a file removed here is kept then (`removes`), so that a run again removes both.
// The move that sets a file aside beside itself (<path>.stale, the first free name): a download
// from the state bucket does not bring back what a copy set aside here holds.
std::string asideMove(const std::string& path) {
  return "mv -n " + recordfolder::shellWord(path) + " " +
         recordfolder::shellWord(toolstart::asideName(path));
}

bool bucketCopyGoes(const std::string& folder, const std::string& name, const std::string& holder,
                    const std::string& bytes, bool removes) {
  if (!Aws::bucketNamed(PairKit::StateBucket)) return true;
  try {
    const std::string gone = Aws::deleteBucketCopyOf(PairKit::StateBucket, folder, name, bytes);
    if (!gone.empty())
      pairkitLog().info("- Remove the state bucket's copy " + recordfolder::shown(gone) +
                        ": it holds what " + recordfolder::shown(holder) + " holds" +
                        (removes ? "" : ", set aside here, which no run reads"));
    return true;
  } catch (const std::exception& e) {
    bucketCopyUntold(folder, name, holder, e.what(), removes);
    return false;
  }
}
}  // namespace

void PairKit::dropHandFile(const std::string& folder) {
  const std::string path = folder + "/" + HAND_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  if (DryRun) {
    pairkitLog().info("- The run without --dry_run removes the stale " + recordfolder::shown(path) +
                      ": this run's way needs no file of hand commands");
    return;
  }
  const std::optional<std::string> bytes = toolstart::recordBytes(path);
  if (bytes && !bucketCopyGoes(folder, HAND_FILE, path, *bytes, true)) return;
  pairkitLog().info("- Remove stale " + recordfolder::shown(path) +
                    ": this run's way needs no file of hand commands");
  std::filesystem::remove(path, ec);
}

std::string PairKit::writeUntoldFile(const std::vector<SeenRoute>& routes,
                                     const std::string& folder,
                                     const std::vector<std::string>& head) {
  const std::string path = folder + "/" + UNTOLD_FILE;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    throw platform::ValueError(recordfolder::shown(path) +
                               " is no plain file (a folder, a link or another kind stands "
                               "there): the commands that would put the routes toward the "
                               "peerings back cannot be written to it. Move it away (" +
                               asideMove(path) + "), then run this again");
  // Only a file this function wrote is written over.
  try {
    untoldFileRoutes(folder);
  } catch (const NotAnUntoldFile& e) {
    throw platform::ValueError(
        std::string(e.what()) +
        ": the commands that would put the routes toward the peerings back are not written over "
        "it. Set it aside, which no run reads (" +
        asideMove(path) + "), then run this again");
  }
  if (DryRun) return path;
  std::string text;
  for (const std::string& line : head) text += "# " + line + "\n";
  for (const SeenRoute& r : routes) text += untoldLine(r) + "\n";
  platform::sys::atomicWrite(path, text);
  return path;
}

std::optional<std::vector<PairKit::SeenRoute>> PairKit::untoldFileRoutes(
    const std::string& folder) {
  const std::string path = folder + "/" + UNTOLD_FILE;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) return std::nullopt;
  auto notTheTools = [&](const std::string& why) {
    return NotAnUntoldFile(recordfolder::shown(path) + " is not as this tool writes it (" + why +
                           ")");
  };
  std::optional<platform::RegularFile> file =
      std::filesystem::is_regular_file(status)
          ? platform::RegularFile::open(path, platform::Links::refuse)
          : std::nullopt;
  if (!file) throw notTheTools("no plain file");
  const std::string text = file->read(recordfolder::kRecordBound + 1);
  if (text.size() > recordfolder::kRecordBound)
    throw notTheTools("larger than " + std::to_string(recordfolder::kRecordBound) + " bytes");
  // Its "# " head, then one line a route, each the very bytes writeUntoldFile gives the route it
  // names: a line with anything more, less or other (a command added, an option, a quote, a
  // carriage return) is no line of the tool's, and nothing of such a file is read.
  if (!text.empty() && text.back() != '\n') throw notTheTools("its last line has no line end");
  std::vector<SeenRoute> out;
  bool head = true;
  std::size_t from = 0;
  for (int number = 1; from < text.size(); ++number) {
    const std::size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (head && line.starts_with("# ")) continue;
    head = false;
    const auto bad = [&] {
      return notTheTools("line " + std::to_string(number) +
                         " is not the command this tool writes for the route it names");
    };
    const std::size_t mark = line.find("  # ");
    if (mark == std::string::npos) throw bad();
    std::vector<std::string> words;
    for (std::size_t at = 0; at < mark;) {
      const std::size_t space = std::min(line.find(' ', at), mark);
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    SeenRoute r;
    auto value = [&](const char* flag) {
      const auto it = std::find(words.begin(), words.end(), flag);
      return it == words.end() || it + 1 == words.end() ? std::string() : *(it + 1);
    };
    r.region = value("--region");
    r.table = value("--route-table-id");
    r.peering = value("--vpc-peering-connection-id");
    for (const char* flag : {"--destination-cidr-block", "--destination-ipv6-cidr-block",
                             "--destination-prefix-list-id"})
      if (r.destination.empty()) r.destination = value(flag);
    // "<vpc> (account <id>)"
    const std::string tail = line.substr(mark + 4);
    const std::size_t open = tail.find(" (account ");
    if (open == std::string::npos || !tail.ends_with(")")) throw bad();
    r.vpc = tail.substr(0, open);
    r.account = tail.substr(open + 10, tail.size() - open - 11);
    if (!regionForm(r.region) || !awsId(r.table, "rtb") || !awsId(r.peering, "pcx") ||
        !destinationKind(r.destination) || !awsId(r.vpc, "vpc") || !accountForm(r.account) ||
        untoldLine(r) != line)
      throw bad();
    out.push_back(std::move(r));
  }
  if (out.empty()) throw notTheTools("it names no route");
  return out;
}

void PairKit::dropUntoldFile(const std::string& folder, const std::string& why) {
  const std::string path = folder + "/" + UNTOLD_FILE;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(status)) {
    // None here: where a copy set aside here (as the way printed sets it aside) holds what the
    // state bucket's copy holds, that copy goes, so that no --s3download brings it back.
    if (DryRun || !Aws::bucketNamed(StateBucket) ||
        !std::filesystem::exists(std::filesystem::symlink_status(path + ".stale", ec)))
      return;
    try {
      const std::optional<std::string> copy = Aws::bucketRecord(StateBucket, folder, UNTOLD_FILE);
      const std::string aside = copy ? toolstart::setAsideCopy(path, *copy) : "";
      if (!aside.empty()) bucketCopyGoes(folder, UNTOLD_FILE, aside, *copy, false);
    } catch (const platform::ValueError&) {
      // past a record's bound: no copy of what is set aside here
    } catch (const std::exception& e) {
      bucketCopyUntold(folder, UNTOLD_FILE, path + ".stale", e.what(), false);
    }
    return;
  }
  if (!std::filesystem::is_regular_file(status)) return;
  // Only a file the tool wrote goes.
  try {
    untoldFileRoutes(folder);
  } catch (const NotAnUntoldFile& e) {
    throw platform::ValueError(std::string(e.what()) +
                               ": it is not removed. Set it aside, which no run reads (" +
                               asideMove(path) + "), then run this again");
  }
  if (DryRun) {
    pairkitLog().info("- The run without --dry_run removes the stale " + recordfolder::shown(path) +
                      ": " + why);
    return;
  }
  const std::optional<std::string> bytes = toolstart::recordBytes(path);
  if (bytes && !bucketCopyGoes(folder, UNTOLD_FILE, path, *bytes, true)) return;
  pairkitLog().info("- Remove stale " + recordfolder::shown(path) + ": " + why);
  std::filesystem::remove(path, ec);
}

Json PairKit::keptRecord(const GoneNow& now, const std::vector<SeenRoute>& routes,
                         const std::string& account, const std::set<std::string>& named) {
  Json record = Json::object();
  // One merge for all of them: each table is indexed once, however many routes it gains.
  RecordMerge merge(record);
  for (const SeenRoute& r : routes) {
    const auto joined = now.joined.find(r.peering);
    if (joined == now.joined.end()) continue;
    Side local = joined->second.first, remote = joined->second.second;
    if (local.account != account || !named.contains(local.vpc)) std::swap(local, remote);
    // A side the peering's answer gives no region for is in the region its route was read in.
    for (Side* side : {&local, &remote})
      if (side->region.empty() && side->vpc == r.vpc) side->region = r.region;
    res::AccountPeeringInfo info(r.peering, local.account, local.vpc, local.region,
                                 remote.account, remote.vpc, remote.region);
    Json route{{"destination", r.destination}, {"target", r.peering}};
    if (const std::string kind = destinationKind(r.destination).value_or(""); !kind.empty())
      route["kind"] = kind;
    const Json tables{{"route_tables_" + r.vpc,
                       Json{{"org_" + r.table, Json{{"routes", Json{{"route_1", route}}}}}}}};
    if (r.vpc == local.vpc)
      info.setLocalPeeringRouteTables(tables);
    else
      info.setRemotePeeringRouteTables(tables);
    const Json entries = info.toDict();
    for (const auto& [key, entry] : entries.items()) merge.add(key, entry);
  }
  return record;
}

namespace {
// The account's own tables through its role, another account's through the peer role, as the
// peering-route tool reaches them.
std::pair<PairKit::AccountClient, PairKit::AccountRole> accountReaders(
    const std::string& accountId, const Json& creds, const std::string& roleArn) {
  auto clients = std::make_shared<PairKit::AccessStore>();
  const PairKit::AccountClient client = [clients, creds, accountId](const std::string& acc,
                                                                   const std::string& region)
      -> platform::aws::Client& {
    auto& c = (*clients)[{acc, region}];
    if (!c)
      c = acc == accountId ? Common::get_ec2_resource_handler(region, creds).client
                           : PairKit::getAccountEc2ClientAccess(acc, region, false);  // untold
    return *c;
  };
  const PairKit::AccountRole role = [accountId, roleArn](const std::string& acc) {
    return acc == accountId ? roleArn : PairKit::peerRole(acc);
  };
  return {client, role};
}
}  // namespace

PairKit::GoneNow PairKit::unrecordedNow(const Json& accountsData, const Json& account,
                                        const std::string& folder, const std::string& own,
                                        const Json& creds, const std::string& roleArn,
                                        const Json& switched, const std::set<std::string>& leave,
                                        const Json& mine, const std::set<std::string>& mineAt) {
  const std::string accountId = platform::str(needKey(account, "account_id"));
  std::vector<std::pair<std::string, std::string>> vpcs;
  for (const auto& r : needKey(account, "regions")) {
    const Json list = r.is_object() ? r.value("vpcs", Json()) : Json();
    for (const auto& v : list.is_array() ? list : Json::array())
      if (v.is_object() && v.contains("vpc_id") && !leave.contains(platform::str(v["vpc_id"])))
        vpcs.emplace_back(platform::str(needKey(r, "region")), platform::str(v["vpc_id"]));
  }
  const auto [client, role] = accountReaders(accountId, creds, roleArn);
  // The section's far sides in an account no entry of the file names are taken only where the
  // peering, as this account sees it, names them.
  std::set<std::string> accounts;
  const Json entries =
      accountsData.is_object() ? accountsData.value("account_info", Json()) : Json();
  for (const Json& e : entries.is_array() ? entries : Json::array())
    if (e.is_object() && e.contains("account_id")) accounts.insert(platform::str(e["account_id"]));
  const SidesOf sidesOf = sidesSeenBy(client, accountId, roleArn);
  // The section is the switch record's beside the peering-route record `own`.
  const std::string record = (std::filesystem::path(own).parent_path() / "revert.json").string();
  Stood start = stood(folder, accountId, vpcs, switched, record, accounts, sidesOf);
  for (const auto& r : needKey(account, "regions")) {
    const Json list = r.is_object() ? r.value("vpcs", Json()) : Json();
    for (const auto& v : list.is_array() ? list : Json::array())
      if (v.is_object() && v.contains("vpc_id")) start.named.insert(platform::str(v["vpc_id"]));
  }
  if (!mine.is_null()) start.mine = recordRoutes(mine);
  std::set<std::string> passed = mineAt;
  passed.insert(own);
  return goneNow(
      start, [&accountsData, folder, passed] { return otherRecords(accountsData, folder, passed); },
      client, role);
}

PairKit::GoneNow PairKit::recordReading(const Json& record, bool proven, const Json& accountsData,
                                        const Json& account, const std::string& folder,
                                        const std::set<std::string>& own, const Json& creds,
                                        const std::string& roleArn) {
  const std::string accountId = platform::str(needKey(account, "account_id"));
  Stood start;
  for (const auto& r : needKey(account, "regions")) {
    const Json list = r.is_object() ? r.value("vpcs", Json()) : Json();
    for (const auto& v : list.is_array() ? list : Json::array())
      if (v.is_object() && v.contains("vpc_id")) start.named.insert(platform::str(v["vpc_id"]));
  }
  // Only the accounts the file names are asked: a side in another one is read by no one here
  // (the revert's own check refuses what names it).
  std::set<std::string> accounts;
  const Json entries =
      accountsData.is_object() ? accountsData.value("account_info", Json()) : Json();
  for (const Json& e : entries.is_array() ? entries : Json::array())
    if (e.is_object() && e.contains("account_id")) accounts.insert(platform::str(e["account_id"]));
  for (const RecordedEntry& entry : recordedEntries(record))
    for (const RecordedSide& side : entry.sides) {
      // Both sides are told by the record: no discovery file is read for either.
      start.sides.insert({side.vpcId, entry.pcxId});
      if (!side.tables || !accounts.contains(side.accId)) continue;
      for (const RecordedRoute& r : recordedRoutes(*side.tables)) {
        start.routes.push_back(
            {side.accId, side.region, side.vpcId, r.rtbId, r.destination, r.target, ""});
        if (proven) start.mine.insert(r.rtbId + " " + r.destination + " " + r.target);
      }
    }
  const auto [client, role] = accountReaders(accountId, creds, roleArn);
  return goneNow(
      start, [&accountsData, folder, own] { return otherRecords(accountsData, folder, own); },
      client, role);
}

recordfolder::HoldRun::Beside PairKit::besideSwitchCopy(
    const recordfolder::Elsewhere& copy, const Json& accountsData, const Json& account,
    const std::string& folder, const Json& creds, const std::string& roleArn) {
  recordfolder::HoldRun::Beside out;
  const std::string path = copy.folder + "/" + REVERT_JSON;
  std::error_code ec;
  if (copy.record != "revert.json" ||
      !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return out;
  out.paths.push_back(path);
  try {
    const Json record = recordfolder::readRecord(path);
    const Json mine =
        withoutRoutes(record, othersSteps(recordReading(record, false, accountsData, account,
                                                        folder, {path}, creds, roleArn)));
    std::set<std::string> accounts;
    for (const Json& e : accountsData.value("account_info", Json::array()))
      if (e.is_object() && e.contains("account_id"))
        accounts.insert(platform::str(e["account_id"]));
    out.live =
        !vpcsWithRoutesToRestore(
             mine, recordfolder::networksIn(recordfolder::Cloud::Aws, REVERT_JSON, mine), accounts)
             .empty();
  } catch (const std::exception&) {
    out.live = true;  // what cannot be read may still hold a step of this file's
  }
  return out;
}

std::set<std::string> PairKit::othersSteps(const GoneNow& now) {
  std::set<std::string> out;
  auto add = [&](const std::vector<SeenRoute>& routes) {
    for (const SeenRoute& r : routes) out.insert(r.table + " " + r.destination + " " + r.peering);
  };
  for (const Held& h : now.held) add(h.routes);
  for (const Migrated& m : now.migrated) add(m.routes);
  return out;
}

PairKit::GoneNow PairKit::seenNow(const std::vector<SeenRoute>& routes, const Json& account,
                                    const Json& creds, const std::string& roleArn) {
  const auto [client, role] =
      accountReaders(platform::str(needKey(account, "account_id")), creds, roleArn);
  Stood start;
  start.routes = routes;
  for (const SeenRoute& r : routes) start.sides.insert({r.vpc, r.peering});
  return goneNow(start, {}, client, role);
}

std::vector<PairKit::SeenRoute> PairKit::untoldRoutesToAsk(const std::string& folder,
                                                           const std::vector<SeenRoute>& routes,
                                                           const Json& accountsData,
                                                           const Json& account, const Json& creds,
                                                           const std::string& roleArn) {
  const std::string accountId = platform::str(needKey(account, "account_id"));
  std::set<std::string> named{accountId};
  const Json entries =
      accountsData.is_object() ? accountsData.value("account_info", Json()) : Json();
  for (const Json& e : entries.is_array() ? entries : Json::array())
    if (e.is_object() && e.contains("account_id")) named.insert(platform::str(e["account_id"]));
  // The entry's regions and VPCs: the near side of a peering whose far side is elsewhere.
  std::vector<std::string> regions;
  std::set<std::string> vpcs;
  for (const auto& r : needKey(account, "regions")) {
    if (!r.is_object() || !r.value("region", Json()).is_string()) continue;
    const std::string region = r["region"].get<std::string>();
    if (std::find(regions.begin(), regions.end(), region) == regions.end())
      regions.push_back(region);
    const Json list = r.value("vpcs", Json());
    for (const auto& v : list.is_array() ? list : Json::array())
      if (v.is_object() && v.contains("vpc_id")) vpcs.insert(platform::str(v["vpc_id"]));
  }
  const SidesOf sidesOf =
      sidesSeenBy(accountReaders(accountId, creds, roleArn).first, accountId, roleArn);
  // Each peering asked once: its sides where a region shows it active, none where none does.
  std::map<std::string, std::vector<Side>> shownSides;
  std::vector<SeenRoute> out;
  // Every line, in an account the file names or not, is trusted only where the peering joins its
  // VPC to one of the entry's: a byte-exact line for a bystander's route is not this file's.
  for (const SeenRoute& r : routes) {
    auto [at, fresh] = shownSides.try_emplace(r.peering);
    if (fresh) {
      std::string unread;
      for (const std::string& region : regions) {
        std::string why;
        const std::optional<std::vector<Side>> sides = sidesOf(region, r.peering, why);
        if (!sides) unread = why;
        if (sides && !sides->empty()) {
          at->second = *sides;
          break;
        }
      }
      if (at->second.empty() && !unread.empty())
        throw std::runtime_error("whether " + tfhead::inMessage(r.peering) + " joins " +
                                 tfhead::inMessage(r.vpc) + " (account " +
                                 tfhead::inMessage(r.account) +
                                 ") cannot be told: " + tfhead::inMessage(unread));
    }
    const std::vector<Side>& sides = at->second;
    if (sides.empty()) continue;  // no longer active: none of its routes is gone
    const bool far = std::any_of(sides.begin(), sides.end(), [&](const Side& s) {
      return s.account == r.account && s.region == r.region && s.vpc == r.vpc;
    });
    const bool near = std::any_of(sides.begin(), sides.end(), [&](const Side& s) {
      return s.account == accountId && vpcs.contains(s.vpc);
    });
    if (!far || !near)
      throw NotAnUntoldFile(
          recordfolder::shown(folder + "/" + UNTOLD_FILE) +
          " is not as this tool writes it (a line names " + recordfolder::shown(r.vpc) +
          " of account " + recordfolder::shown(r.account) + ", which " +
          (named.contains(r.account) ? "" : "the YAML file does not name and which ") +
          recordfolder::shown(r.peering) + ", as account " + accountId +
          " shows it, does not join to a VPC of that account's entry)");
    out.push_back(r);
  }
  return out;
}

std::set<std::string> PairKit::recordRoutes(const Json& revertInfo) {
  std::set<std::string> out;
  for (const RecordedEntry& entry : recordedEntries(revertInfo))
    for (const RecordedSide& side : entry.sides)
      if (side.tables)
        for (const RecordedRoute& r : recordedRoutes(*side.tables))
          out.insert(r.rtbId + " " + r.destination + " " + r.target);
  return out;
}

Json PairKit::withoutRoutesOf(const Json& revertInfo, const std::vector<Json>& others) {
  std::set<std::string> held;
  for (const Json& other : others) held.merge(recordRoutes(other));
  return withoutRoutes(revertInfo, held);
}

Json PairKit::withoutRoutes(const Json& revertInfo, const std::set<std::string>& held) {
  if (held.empty() || !revertInfo.is_object()) return revertInfo;
  Json out = Json::object();
  for (const auto& [key, entry] : revertInfo.items()) {
    if (!entry.is_object()) {
      out[key] = entry;
      continue;
    }
    Json kept = entry;
    bool any = false;
    for (const char* side : {"localRouteTables", "remoteRouteTables"}) {
      if (!kept.contains(side) || !kept[side].is_object()) continue;
      for (auto& [vpcKey, tables] : kept[side].items()) {
        if (!tables.is_object()) continue;
        Json left = Json::object();
        for (const auto& [tableKey, table] : tables.items()) {
          const auto sep = tableKey.find('_');
          const std::string rtb = sep == std::string::npos ? tableKey : tableKey.substr(sep + 1);
          if (!table.is_object() || !table.contains("routes") || !table["routes"].is_object()) {
            left[tableKey] = table;
            continue;
          }
          Json t = table;
          Json routes = Json::object();
          for (const auto& [routeKey, route] : table["routes"].items()) {
            const std::string destination =
                optText(route, "destination"), target = optText(route, "target");
            if (!held.contains(rtb + " " + destination + " " + target)) routes[routeKey] = route;
          }
          if (routes.empty()) continue;
          t["routes"] = std::move(routes);
          left[tableKey] = std::move(t);
        }
        any = any || !left.empty();
        tables = std::move(left);
      }
    }
    if (any) out[key] = std::move(kept);
  }
  return out;
}

std::string PairKit::handAdvice(const GoneNow& now, const std::string& folder,
                                const std::string& then) {
  std::string text =
      ". Where no copy of its record is left (an account folder put back from a copy taken "
      "before orvik.purge_link_paths ran), put ";
  if (!now.gone.empty())
    text += "each route back by hand, as the README's Troubleshooting entry \"A peering-route "
            "record that is gone\" tells " +
            handWay(now.gone, folder);
  if (!now.far.empty())
    text += std::string(now.gone.empty() ? "" : ", and ") +
            "the far side's routes toward the peering back by hand toward the near side's "
            "ranges in the tables that held them (where it never routed toward the peering, "
            "putting back the near side's routes ends this), as that entry tells";
  return text + ", then " + then;
}

std::string PairKit::goneText(const GoneNow& now, const std::string& account,
                              const std::string& folder) {
  std::vector<std::string> parts;
  if (!now.gone.empty()) {
    std::vector<std::string> routes;
    for (const SeenRoute& r : now.gone)
      if (routes.size() < HAND_SHOWN) routes.push_back(seenRouteText(r, account));
    std::string more;
    if (now.gone.size() > HAND_SHOWN)
      more = ", and " + std::to_string(now.gone.size() - HAND_SHOWN) +
             " more, each named by its command in " +
             recordfolder::shown(folder + "/" + HAND_FILE) +
             (DryRun ? " (which the run without --dry_run writes)" : "");
    parts.push_back(
        "the routes toward active peerings that stood at this YAML file's switch (or, with no "
        "record of it, that discovery saw) are gone from their tables: " +
        toolstart::join(Json(routes), ", ") + more);
  }
  for (const FarSide& far : now.far) {
    std::vector<std::string> tables, likely;
    for (const auto& t : far.tables) tables.push_back(tfhead::inMessage(t));
    for (const auto& c : far.likely) likely.push_back(tfhead::inMessage(c));
    parts.push_back(tfhead::inMessage(far.side.vpc) + " (account " +
                    tfhead::inMessage(far.side.account) + ", " +
                    tfhead::inMessage(far.side.region) + "), the far side of " +
                    tfhead::inMessage(far.side.peering) +
                    ", holds no route toward it in its route tables (" +
                    (tables.empty() ? std::string("none") : toolstart::join(Json(tables), ", ")) +
                    "), and no record tells what it held; its routes toward the peering likely "
                    "went to " +
                    (likely.empty() ? std::string("the near side's ranges")
                                    : toolstart::join(Json(likely), ", ")));
  }
  return toolstart::join(Json(parts), ", and ");
}

std::vector<std::string> PairKit::heldLines(const GoneNow& now, const std::string& account) {
  std::vector<std::string> lines;
  // A fact, not a step: the revert of that migration's record undoes its step.
  auto gone = [&](const std::vector<SeenRoute>& list) {
    std::vector<std::string> routes;
    for (const SeenRoute& r : list) routes.push_back(seenRouteText(r, account));
    const bool one = list.size() == 1;
    return "**Alert** " + toolstart::join(Json(routes), ", ") + (one ? " is" : " are") +
           " gone from " + (one ? "its table" : "their tables");
  };
  auto stays = [](bool one) {
    return std::string(one ? "; it stays as that migration left it" :
                             "; they stay as that migration left them");
  };
  auto revert = [](const std::string& whose, const std::string& command) {
    if (command.empty() && whose.empty()) return std::string();
    return ". " + (command.empty() ? "The revert of " + recordfolder::shown(whose)
                                   : "Its revert (" + command + ")") +
           " undoes that migration's step: run it only where that migration is rolled back too";
  };
  for (const Migrated& m : now.migrated)
    lines.push_back(gone(m.routes) + ": " + tfhead::inMessage(m.far.vpc) + " (account " +
                    tfhead::inMessage(m.far.account) + "), the far side of " +
                    tfhead::inMessage(m.far.peering) +
                    ", stands switched by a migration this YAML file does not name, whose "
                    "peering-route step removes the routes toward it on both sides" +
                    stays(m.routes.size() == 1) + revert(m.whose, m.command));
  for (const Held& h : now.held)
    lines.push_back(gone(h.routes) + ": removed by " + recordfolder::shown(h.whose) +
                    "'s peering-route step" + stays(h.routes.size() == 1) +
                    revert(h.whose, h.command));
  return lines;
}

void PairKit::mergeRevertEntry(Json& revertInfo, const std::string& key, const Json& entry) {
  RecordMerge(revertInfo).add(key, entry);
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
