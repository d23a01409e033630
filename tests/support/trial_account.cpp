/*
 * Builds a two-VPC routing set-up in the emulator, then supplies what surrounds a switch of its
 * route tables: the configuration text, the replacement tables, a snapshot of the routing and a
 * summary of what changed. The ids gathered by buildTrialAccount feed trialYaml and
 * routingSnapshot, while applyReplacementTables works from a discovery result. describeChanges
 * parses the keys and strings that routingSnapshot writes, so the two must be changed together.
 * Failures surface as exceptions, and resources made before one are left in place.
 */
#include "tests/support/trial_account.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::test {

namespace {

using platform::Json;

// Set-up steps the operation list does not carry go as raw queries.
std::string raw(platform::aws::Client& ec2, const std::string& form) { return ec2Query(ec2, form); }

// Plain text search, not XML parsing: it takes the first match in document order and expects an
// opening tag without attributes. A missing tag throws, so a failed set-up step cannot pass an
// empty id on to the next one.
std::string firstTag(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  auto start = xml.find(open);
  auto end = start == std::string::npos ? start : xml.find(close, start);
  if (end == std::string::npos) throw std::runtime_error("no " + tag + " in " + xml);
  return xml.substr(start + open.size(), end - start - open.size());
}

Json filter(const std::string& name, const std::string& value) {
  return Json::array({Json{{"Name", name}, {"Values", Json::array({value})}}});
}

void replaceAll(std::string& text, const std::string& word, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains the word itself does
  // not loop for ever. The word must not be empty.
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
    text.replace(at, word.size(), value);
}

}  // namespace

// Creates a new set of resources on every call; nothing is looked up for reuse. Steps follow their
// dependencies, since later ones read ids stored by earlier ones.
TrialAccount buildTrialAccount(platform::aws::Client& ec2) {
  TrialAccount t;
  // A reference into the returned struct, so the ids stored below reach the caller.
  Json& ids = t.ids;
  auto tag = [&](const std::string& id, const std::string& name) {
    ec2.call("CreateTags",
             {{"Resources", {id}}, {"Tags", Json::array({{{"Key", "Name"}, {"Value", name}}})}});
  };
  auto vpc = [&](const std::string& cidr, const std::string& name) {
    std::string id = ec2.call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
    tag(id, name);
    return id;
  };
  auto subnet = [&](const std::string& vpcId, const std::string& cidr, const std::string& az,
                    const std::string& name) {
    std::string id = ec2.call(
        "CreateSubnet",
        {{"VpcId", vpcId}, {"CidrBlock", cidr}, {"AvailabilityZone", az}})["Subnet"]["SubnetId"];
    tag(id, name);
    return id;
  };
  auto table = [&](const std::string& vpcId, const std::string& name) {
    std::string id = ec2.call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
    tag(id, name);
    return id;
  };
  // The key names the kind of target, such as "GatewayId" or "NatGatewayId", so one helper serves
  // internet gateways, NAT, peering and transit gateway routes.
  auto route = [&](const std::string& rtb, const std::string& dest, const std::string& key,
                   const std::string& target) {
    ec2.call("CreateRoute", {{"RouteTableId", rtb}, {"DestinationCidrBlock", dest}, {key, target}});
  };
  auto associate = [&](const std::string& rtb, const std::string& subnetId) {
    ec2.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnetId}});
  };
  auto igw = [&](const std::string& vpcId) {
    std::string id = firstTag(raw(ec2, "Action=CreateInternetGateway"), "internetGatewayId");
    raw(ec2, "Action=AttachInternetGateway&InternetGatewayId=" + id + "&VpcId=" + vpcId);
    return id;
  };

  // Not part of ids, so a caller that saves ids must store the account separately, as the trial
  // program does.
  t.account = "123456789012";
  t.vpcA = vpc("10.0.0.0/16", "trial-a");
  t.vpcB = vpc("10.1.0.0/16", "trial-b");
  ids["vpc_a"] = t.vpcA;
  ids["vpc_b"] = t.vpcB;
  for (const auto& [key, vpcId, prefix] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"a", t.vpcA, "10.0"},
                                                                      {"b", t.vpcB, "10.1"}}) {
    ids["subnet_" + key + "_public"] =
        subnet(vpcId, prefix + ".1.0/24", "us-east-1a", "trial-" + key + "-public");
    // B's private subnet is never associated with a table here, so by the VPC rules it follows B's
    // main table; A's gets a table of its own further down.
    ids["subnet_" + key + "_private"] =
        subnet(vpcId, prefix + ".2.0/24", "us-east-1b", "trial-" + key + "-private");
    ids["subnet_" + key + "_attach"] =
        subnet(vpcId, prefix + ".3.0/28", "us-east-1a", "trial-" + key + "-attach");
    ids["igw_" + key] = igw(vpcId);
    ids["rtb_" + key + "_public"] = table(vpcId, "trial-" + key + "-public");
    // Needs both the gateway and the table from the lines above; the default route is what makes
    // the subnet public.
    route(ids["rtb_" + key + "_public"], "0.0.0.0/0", "GatewayId", ids["igw_" + key]);
    associate(ids["rtb_" + key + "_public"], ids["subnet_" + key + "_public"]);
  }

  // NAT gateway in A's public subnet; A's private subnets go out through it.
  std::string eip = firstTag(raw(ec2, "Action=AllocateAddress&Domain=vpc"), "allocationId");
  ids["nat_a"] = firstTag(
      raw(ec2, "Action=CreateNatGateway&SubnetId=" + ids["subnet_a_public"].get<std::string>() +
                   "&AllocationId=" + eip),
      "natGatewayId");
  ids["rtb_a_private"] = table(t.vpcA, "trial-a-private");
  route(ids["rtb_a_private"], "0.0.0.0/0", "NatGatewayId", ids["nat_a"]);
  associate(ids["rtb_a_private"], ids["subnet_a_private"]);

  // Peering between the two VPCs, used by A's private table and B's main table.
  ids["pcx"] = firstTag(
      raw(ec2, "Action=CreateVpcPeeringConnection&VpcId=" + t.vpcA + "&PeerVpcId=" + t.vpcB),
      "vpcPeeringConnectionId");
  // A requested peering carries no traffic until it is accepted, so this comes before the routes
  // that use it.
  raw(ec2,
      "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + ids["pcx"].get<std::string>());
  route(ids["rtb_a_private"], "10.1.0.0/16", "VpcPeeringConnectionId", ids["pcx"]);
  // B's main table came into being with the VPC, so its id has to be looked up: the two filters
  // together leave the main table of this VPC.
  Json mainB = ec2.call(
      "DescribeRouteTables",
      {{"Filters",
        Json::array({{{"Name", "vpc-id"}, {"Values", {t.vpcB}}},
                     {{"Name", "association.main"}, {"Values", {"true"}}}})}})["RouteTables"];
  ids["rtb_b_main"] = mainB.at(0)["RouteTableId"];
  route(ids["rtb_b_main"], "10.0.0.0/16", "VpcPeeringConnectionId", ids["pcx"]);

  // Transit gateway: both VPCs attached, static routes toward each attachment, A propagating.
  t.tgw = firstTag(raw(ec2, "Action=CreateTransitGateway"), "transitGatewayId");
  // The static routes and the propagation below go into this table, the one routingSnapshot reads
  // back.
  t.tgwRouteTable =
      firstTag(raw(ec2, "Action=CreateTransitGatewayRouteTable&TransitGatewayId=" + t.tgw),
               "transitGatewayRouteTableId");
  ids["tgw"] = t.tgw;
  ids["tgw_rtb"] = t.tgwRouteTable;
  for (const auto& [key, vpcId, dest] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", t.vpcA, "10.50.0.0/16"}, {"b", t.vpcB, "10.60.0.0/16"}}) {
    std::string att = firstTag(
        raw(ec2, "Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + t.tgw + "&VpcId=" +
                     vpcId + "&SubnetIds.1=" + ids["subnet_" + key + "_attach"].get<std::string>()),
        "transitGatewayAttachmentId");
    ids["tgw_attach_" + key] = att;
    ec2.call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", dest},
                                           {"TransitGatewayRouteTableId", t.tgwRouteTable},
                                           {"TransitGatewayAttachmentId", att}});
  }
  ec2.call("EnableTransitGatewayRouteTablePropagation",
           {{"TransitGatewayRouteTableId", t.tgwRouteTable},
            {"TransitGatewayAttachmentId", ids["tgw_attach_a"]}});
  // With this, A's private table holds routes to a NAT gateway, a peering and a transit gateway,
  // three kinds of target in one table.
  route(ids["rtb_a_private"], "172.16.0.0/12", "TransitGatewayId", t.tgw);
  return t;
}

std::string trialYaml(const TrialAccount& account, const std::string& outputFolder,
                      const std::string& controller) {
  std::string text =
      testsupport::readFile(std::string(ORVIK_SOURCE_ROOT) + "/scripts/demo/discovery.yaml");
  // The replacements run one after another over the whole text, so an output folder or controller
  // value containing a later word such as @TGW@ would have that part replaced too.
  replaceAll(text, "@OUTPUT@", outputFolder);
  replaceAll(text, "@CONTROLLER@", controller);
  replaceAll(text, "@TGW@", account.tgw);
  replaceAll(text, "@ACCOUNT@", account.account);
  replaceAll(text, "@VPC_A@", account.vpcA);
  replaceAll(text, "@VPC_B@", account.vpcB);
  return text;
}

Json applyReplacementTables(platform::aws::Client& ec2, const Json& discovery) {
  Json made = Json::object();
  // Expects "vpcs" keyed by VPC id, with a "route_tables" list of original ids in each entry; a
  // missing key throws.
  for (const auto& [vpcId, info] : discovery.at("vpcs").items()) {
    for (const auto& original : info.at("route_tables")) {
      // The new table is given a tag but no copied routes and no associations.
      std::string id =
          ec2.call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
      ec2.call(
          "CreateTags",
          {{"Resources", {id}},
           {"Tags",
            Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + original.get<std::string>()}}})}});
      // For the original rtb-1 the tag is org_rtb-1 and the result maps rtb-1 to the new id. An id
      // listed twice gets two tables, and the later one is kept here.
      made[original.get<std::string>()] = id;
    }
  }
  return made;
}

Json routingSnapshot(platform::aws::Client& ec2, const TrialAccount& account) {
  Json snap = Json::object();
  for (const std::string& vpcId : {account.vpcA, account.vpcB}) {
    Json tables = ec2.call("DescribeRouteTables", {{"Filters", filter("vpc-id", vpcId)}});
    std::map<std::string, Json> byId;
    for (const auto& t : tables["RouteTables"]) {
      // Sets sort their entries, so the order in which the service lists them cannot make two
      // snapshots differ.
      std::set<std::string> routes, associations, tags;
      for (const auto& r : t.value("Routes", Json::array())) {
        Json plain = r;
        // Origin tells how a route came about, not where it leads; a route that was removed and
        // put back should compare equal.
        plain.erase("Origin");
        routes.insert(plain.dump());
      }
      for (const auto& a : t.value("Associations", Json::array())) {
        // An association that has already ended may still be listed, and counting it would place a
        // subnet in two tables.
        if (a.value("AssociationState", Json::object()).value("State", "") == "disassociated") {
          continue;
        }
        // The main association carries no subnet id, so it gets a fixed word that describeChanges
        // tests for.
        associations.insert(a.value("Main", false) ? std::string("main")
                                                   : a.value("SubnetId", std::string("gateway")));
      }
      for (const auto& g : t.value("Tags", Json::array())) tags.insert(g.dump());
      byId[t["RouteTableId"]] =
          Json{{"routes", routes}, {"associations", associations}, {"tags", tags}};
    }
    for (const auto& [id, entry] : byId) snap["route_tables"][vpcId][id] = entry;
  }
  // Asks for static routes alone; propagations are recorded separately below.
  Json found =
      ec2.call("SearchTransitGatewayRoutes", {{"TransitGatewayRouteTableId", account.tgwRouteTable},
                                              {"Filters", filter("type", "static")}});
  std::set<std::string> statics;
  for (const auto& r : found.value("Routes", Json::array())) {
    if (r.value("State", "") == "deleted") continue;
    std::string target;
    for (const auto& a : r.value("TransitGatewayAttachments", Json::array()))
      target += a.value("TransitGatewayAttachmentId", "") + " ";
    statics.insert(r.value("DestinationCidrBlock", "") + " -> " + target);
  }
  snap["tgw_static_routes"] = statics;
  // The emulator answers propagations per route table (not per attachment).
  std::set<std::string> propagations;
  const std::string xml = raw(ec2,
                              "Action=GetTransitGatewayRouteTablePropagations&"
                              "TransitGatewayRouteTableId=" +
                                  account.tgwRouteTable);
  for (auto at = xml.find("<item>"); at != std::string::npos; at = xml.find("<item>", at + 1)) {
    // Cutting out one item keeps firstTag from reading a value that belongs to the next one.
    const std::string item = xml.substr(at, xml.find("</item>", at) - at);
    // Gives for example "tgw-attach-1 enabled"; describeChanges counts the entries by that ending,
    // so the state must stay last.
    propagations.insert(firstTag(item, "transitGatewayAttachmentId") + " " +
                        firstTag(item, "state"));
  }
  snap["tgw_propagations"] = propagations;
  return snap;
}

std::string describeChanges(const Json& before, const Json& after) {
  // Turns the snapshot round, from the associations of a table to the table of an association, so
  // that a move shows as a changed value under the same key.
  auto placements = [](const Json& snap) {
    std::map<std::string, std::string> out;  // subnet or "main@vpc" -> table
    for (const auto& [vpcId, tables] : snap.at("route_tables").items()) {
      for (const auto& [id, t] : tables.items()) {
        for (const auto& a : t.at("associations")) {
          // Both VPCs have a main table, so the VPC id is added to keep the two entries apart.
          std::string key = a.get<std::string>() == "main" ? "main@" + vpcId : a.get<std::string>();
          out[key] = id;
        }
      }
    }
    return out;
  };
  auto b = placements(before), a = placements(after);
  int moved = 0;
  for (const auto& [key, table] : a) {
    // Counts keys present in both snapshots: subnet-1 going from rtb-1 to rtb-2 is one move, while
    // a subnet associated in just one of them is none. Testing count first also keeps b[key] from
    // inserting an entry.
    if (b.count(key) && b[key] != table) ++moved;
  }
  auto count = [](const Json& list) { return std::to_string(list.size()); };
  auto peeringRoutes = [](const Json& snap) {
    int n = 0;
    for (const auto& [vpcId, tables] : snap.at("route_tables").items())
      for (const auto& [id, t] : tables.items())
        for (const auto& r : t.at("routes"))
          n += r.get<std::string>().find("\"VpcPeeringConnectionId\"") != std::string::npos;
    return std::to_string(n);
  };
  auto enabled = [](const Json& list) {
    int n = 0;
    for (const auto& p : list) n += p.get<std::string>().ends_with(" enabled") ? 1 : 0;
    return std::to_string(n);
  };
  // The figures are totals, so they can match although the contents differ. The closing line rests
  // on comparing the whole snapshots, tags included.
  return "  route-table associations moved: " + std::to_string(moved) + "\n" +
         "  transit gateway static routes: " + count(before.at("tgw_static_routes")) + " -> " +
         count(after.at("tgw_static_routes")) + "\n" +
         "  transit gateway propagations enabled: " + enabled(before.at("tgw_propagations")) +
         " -> " + enabled(after.at("tgw_propagations")) + "\n" +
         "  routes toward VPC peerings: " + peeringRoutes(before) + " -> " + peeringRoutes(after) +
         "\n" + (before == after ? "  routing state identical\n" : "");
}

}  // namespace orvik::test
