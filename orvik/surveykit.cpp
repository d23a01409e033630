/*
 * Surveys VPCs through AWS describe calls, logs what it finds and fills the route-table and subnet
 * stores. For one VPC, discoverRouteTables has to run before discoverAz and discoverSubnets, which
 * look up each subnet's table in the RouteTables it fills. It in turn relies on setRegion when a
 * VPC has very many tables, and on discoverEndpoint when gateway load balancer endpoints are to be
 * recognised. Alerts are logged and the survey goes on, while broken spoke route-table rules end
 * it with an Exit and unusable configuration or reply data raises an error.
 */
#include "orvik/surveykit.h"

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>

#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/korvane.h"
#include "orvik/readcache.h"
#include "orvik/res/Globals.h"
#include "orvik/route.h"
#include "orvik/routetable.h"
#include "orvik/subnet.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"
#include "orvik/jsonread.h"

namespace orvik {

using platform::Json;
using platform::net::IpNetwork;

namespace {

platform::log::Logger& surveykitLog() { return platform::log::getLogger("orvik.surveykit"); }

// The entry `key` of a dictionary; platform::KeyError when it is missing.
const Json& item(const Json& list, std::size_t i, const std::string& what) {
  // Something that is not a list and a list that is too short give the same KeyError, with `what`
  // naming the list. The result refers into `list`, so the caller has to keep the reply it came
  // from alive.
  if (!list.is_array() || list.size() <= i) throw platform::KeyError(what);
  return list[i];
}

// A value in a log line: text as it is, null as "None".
bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // A text shorter than the prefix compares as different, so no length test is needed first.
  return s.compare(0, prefix.size(), prefix) == 0;
}

using platform::equalsFalse;
using platform::equalsTrue;

// Pads on the right to line up log columns. A text that already fills the width is returned uncut,
// so a long id shifts the columns after it instead of losing characters.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A present, non-empty text value of `key`.
std::string nonEmpty(const Json& obj, const std::string& key) {
  // Missing, null and empty all come back as "", so callers need a single empty() test. Other
  // values are turned into text.
  if (!obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_null()) return "";
  std::string s = v.is_string() ? v.get<std::string>() : platform::str(v);
  return s;
}

// Characters of a UTF-8 text (continuation bytes do not count).
std::size_t characters(const std::string& s) {
  // Continuation bytes have the bit pattern 10xxxxxx, which the mask 0xC0 reduces to 0x80. An "é"
  // of two bytes therefore counts once.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The shape EC2 describe calls take for one filter. Several filters in one call must all match,
// while one of the values within a filter is enough.
Json filter(const std::string& name, const Json& values) {
  return Json{{"Name", name}, {"Values", values}};
}

// Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A list of a reply; the protocol layer may leave out an empty list.
Json listOf(const Json& reply, const std::string& key) {
  // Missing, null and non-object replies all become an empty array, so callers can loop without a
  // test. The list is returned by value, which lets a caller pass a temporary reply.
  if (!reply.is_object() || !reply.contains(key) || reply[key].is_null()) return Json::array();
  return reply[key];
}

}  // namespace

// The region is kept because discoverRouteTables files its alert about too many tables under it;
// the debug lines start a new section in the log.
void SurveyKit::setRegion(const std::string& regionName) {
  surveykitLog().debug("");
  surveykitLog().debug("Region " + regionName + ":");
  region = regionName;
}

// ---------------------------------------------------------------------------------------------
// VPC checks

std::optional<res::Igw> SurveyKit::checkVpcForIgw(platform::aws::Client& ec2_client,
                                                  const platform::aws::Vpc& vpc) {
  const std::string& vpcId = vpc.id();
  surveykitLog().info("- Check " + vpcId + " for IGW");
  Json reply = ec2_client.call(
      "DescribeInternetGateways",
      Json{{"Filters", Json::array({filter("attachment.vpc-id", Json::array({vpcId}))})}});
  // The filter already limits the reply to gateways attached to this VPC, and the first one is
  // used. An empty or absent list falls through to the alert and the empty result.
  if (reply.contains("InternetGateways") && reply["InternetGateways"].is_array() &&
      !reply["InternetGateways"].empty()) {
    const Json& first = reply["InternetGateways"][0];
    res::Igw igw(first, vpcId);
    surveykitLog().info("  " + vpcId + " has " + platform::str(needKey(first, "InternetGatewayId")));
    return igw;
  }
  surveykitLog().warning("  **Alert** " + vpcId + " has no IGW");
  return std::nullopt;
}

// Looks at peerings from both ends, since the VPC may have accepted some and requested others. One
// `found` flag covers both passes, so the line about no peering appears only when neither of them
// reported anything.
void SurveyKit::checkVpcForPeerings(const platform::aws::Vpc& vpc) {
  surveykitLog().info("- Check " + vpc.id() + " for peerings");
  bool found = false;
  auto report = [&](const std::vector<platform::aws::VpcPeeringConnection>& conns,
                    const std::string& peerSide) {
    for (const auto& conn : conns) {
      const Json& data = conn.data();
      Json status = data.value("Status", Json::object());
      // Deleted connections can still be listed for a while, so they are passed over and do not
      // count as found. A connection in another state, pending for instance, is reported.
      if (status.is_object() && status.value("Code", Json()) == "deleted") continue;
      const Json& peer = needKey(data, peerSide);
      std::vector<std::string> ranges;
      // The peer's ranges may be absent from the reply; the connection is then reported with an
      // empty list.
      if (peer.contains("CidrBlockSet") && peer["CidrBlockSet"].is_array()) {
        for (const auto& b : peer["CidrBlockSet"]) ranges.push_back(platform::str(needKey(b, "CidrBlock")));
      }
      surveykitLog().warning("  **Alert** " + conn.id() + " - " + platform::str(needKey(peer, "VpcId")) + " - " +
                       platform::str(needKey(peer, "OwnerId")) + " - " + platform::reprList(ranges));
      found = true;
    }
  };
  // The side to print is the other end: for an accepted connection that is the requester, for a
  // requested one the accepter.
  report(vpc.accepted_vpc_peering_connections().all(), "RequesterVpcInfo");
  report(vpc.requested_vpc_peering_connections().all(), "AccepterVpcInfo");
  if (!found) surveykitLog().info("  No peering found");
}

// Builds full zone names from the configured suffixes and keeps those the region offers, in the
// order of the configuration. With region "us-east-1" and suffixes "a" and "z", "us-east-1a" is
// returned and "us-east-1z" is logged as an error if the region has no such zone. A `zones` value
// that is not a list gives an empty result.
std::vector<std::string> SurveyKit::checkAz(platform::aws::Client& ec2_client,
                                            const std::string& regionName, const Json& zones) {
  std::vector<std::string> suffixes;
  if (zones.is_array()) {
    for (const auto& z : zones) suffixes.push_back(platform::str(z));
  }
  surveykitLog().info("- Check if az " + platform::reprList(suffixes) + " exists in " + regionName);
  Json reply = ec2_client.call("DescribeAvailabilityZones", Json::object());
  std::vector<std::string> known;
  for (const auto& az : listOf(reply, "AvailabilityZones")) {
    known.push_back(platform::str(needKey(az, "ZoneName")));
  }
  std::vector<std::string> result;
  for (const auto& suffix : suffixes) {
    std::string zone = regionName + suffix;
    if (has(known, zone)) {
      result.push_back(zone);
      surveykitLog().info("  found " + zone);
    } else {
      surveykitLog().error("  **Alert** " + zone + " is not available in " + regionName);
    }
  }
  return result;
}

// Gives three answers: true when the controller has no entry for the account, false when one of
// its entries has the expected name "aws-<account id>", and nothing when the account is there only
// under other names. The caller has to tell the empty result from false.
std::optional<bool> SurveyKit::checkOnboardAccount(const std::string& api_ep_url,
                                                   const std::string& CID, const Json& accountId) {
  KorvaneResponse response =
      Korvane::list_accounts({.api_endpoint_url = api_ep_url + "api", .CID = CID});
  Json body = response.json();
  const Json& accounts = needKey(needKey(body, "results"), "account_list");
  if (!accounts.is_array()) {
    // Not knowing the controller's accounts is no proof that this one is missing from them.
    surveykitLog().error("  **Error** the controller's account list is not a list: " +
                   platform::repr(accounts));
    throw platform::TypeError("account_list of the controller's reply is not a list");
  }
  std::vector<std::string> names;
  Json nameList = Json::array();
  {
    for (const auto& a : accounts) {
      if (needKey(a, "account_number") == accountId) {
        // The names are collected twice: as JSON values for the log line, and as text for the
        // comparison with the expected name.
        nameList.push_back(needKey(a, "account_name"));
        names.push_back(platform::str(a["account_name"]));
      }
    }
  }
  if (names.empty()) return true;
  // One entry with the expected name settles it, even if the account is also listed under another
  // name.
  if (has(names, "aws-" + platform::str(accountId))) return false;
  // A warning: the run goes on and its status does not count it, so it is not called an error.
  surveykitLog().warning("  **Alert** account " + platform::str(accountId) +
                         " already onboarded with an unexpected account name " +
                         platform::repr(nameList));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Availability zones

std::vector<std::string> SurveyKit::getAnyAzList(platform::aws::Client& ec2_client, int number,
                                                 const std::vector<std::string>& exclude) {
  // Returns up to `number` zones of the region in alphabetical order, leaving out the excluded
  // ones. Fewer come back when the region has fewer, so callers have to allow for a short or empty
  // list.
  surveykitLog().debug("- Get Availability Zones:");
  Json reply = ec2_client.call("DescribeAvailabilityZones", Json::object());
  surveykitLog().debug("  exclude - " + platform::reprList(exclude));
  std::vector<std::string> names;
  for (const auto& az : listOf(reply, "AvailabilityZones")) {
    std::string name = platform::str(needKey(az, "ZoneName"));
    if (!has(exclude, name)) names.push_back(name);
  }
  // Sorting makes the choice independent of the order in which the reply lists the zones.
  std::sort(names.begin(), names.end());
  // A negative number is taken as 0 before the conversion to an unsigned size, where it would
  // become huge and switch off the cut.
  if (number < 0) number = 0;
  if (names.size() > static_cast<std::size_t>(number)) names.resize(number);
  return names;
}

// Suggests zones so that they and the excluded ones come to two where the region allows it. Zones
// are ranked by their private subnets, and getAnyAzList fills up when too few zones are known. The
// route-table store must already be filled, because a subnet counts as private only through its
// table's record.
std::vector<std::string> SurveyKit::discoverAz(platform::aws::Client& ec2_client,
                                               const RouteTables& routeTables,
                                               const platform::aws::Vpc& vpc,
                                               const std::vector<std::string>& exclude,
                                               const std::vector<std::string>& attachmentSubnet) {
  surveykitLog().info("- Suggest AZ with largest number of private subnets");
  Json reply =
      ec2_client.call("DescribeSubnets",
                      Json{{"Filters", Json::array({filter("vpc-id", Json::array({vpc.id()}))})}});
  std::vector<std::pair<std::string, int>> zMap;  // zone -> private subnets, first-met order
  for (const auto& s : listOf(reply, "Subnets")) {
    std::string subnetId = platform::str(needKey(s, "SubnetId"));
    // Attachment subnets belong to the transit gateway, so they say nothing about where the VPC's
    // own private subnets lie.
    if (has(attachmentSubnet, subnetId)) continue;
    std::optional<std::string> rtbId = routeTables.getRtbIdFromAssociation(subnetId);
    if (!rtbId) rtbId = routeTables.getMainRouteTable();
    auto rtb = routeTables.get(rtbId);
    // A subnet whose table is not in the store cannot be classed and is left out of the count,
    // where discoverSubnets would throw.
    if (!rtb || rtb->isPublic()) continue;
    std::string zone = platform::str(needKey(s, "AvailabilityZone"));
    if (has(exclude, zone)) continue;
    auto it =
        std::find_if(zMap.begin(), zMap.end(), [&](const auto& e) { return e.first == zone; });
    if (it == zMap.end()) {
      zMap.emplace_back(zone, 1);
    } else {
      ++it->second;
    }
  }
  if (!zMap.empty()) {
    surveykitLog().info("  Available zones with private subnet count:");
    for (const auto& [zone, count] : zMap) {
      surveykitLog().info("    " + zone + ": " + std::to_string(count));
    }
  } else {
    surveykitLog().info("  no AZ has private subnet");
  }
  std::vector<std::string> zList;
  for (const auto& e : zMap) zList.push_back(e.first);
  // Excluded zones and zones with private subnets are counted together, because both use up part
  // of the pair. The two sets cannot overlap, as excluded zones were skipped above.
  std::size_t need = exclude.size() + zList.size();
  if (need == 1) {
    // Never suggest a zone the caller excluded: with one excluded zone and no private subnet,
    // that zone and the suggestion must still be two different zones.
    std::vector<std::string> skip = zList;
    skip.insert(skip.end(), exclude.begin(), exclude.end());
    std::vector<std::string> any = getAnyAzList(ec2_client, 1, skip);
    if (!any.empty()) zList.push_back(any.front());
    surveykitLog().info("  Suggested AZ: " + platform::reprList(zList));
    return zList;
  }
  // Nothing is excluded and no private subnet was found, so the first two zones of the region are
  // taken by name.
  if (need == 0) {
    std::vector<std::string> any = getAnyAzList(ec2_client, 2);
    surveykitLog().info("  Suggested AZ: " + platform::reprList(any));
    return any;
  }
  auto ranked = zMap;
  // Larger counts come first and equal counts go by zone name, so the result does not depend on
  // the order of the reply. With a: 3, b: 5 and c: 3 the ranking is b, a, c.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> top;
  for (std::size_t i = 0; i < ranked.size() && i < 2; ++i) top.push_back(ranked[i].first);
  // Two or more excluded zones leave no room for a suggestion.
  long k = std::max(0L, 2 - static_cast<long>(exclude.size()));
  // With that ranking, no excluded zone gives b and a, one gives b, and two give an empty list.
  // The inner min keeps the end iterator within `top` when fewer zones were ranked than are
  // wanted.
  std::vector<std::string> cut(top.begin(),
                               top.begin() + std::min<long>(k, static_cast<long>(top.size())));
  surveykitLog().info("  Suggested AZ: " + platform::reprList(cut));
  return cut;
}

// ---------------------------------------------------------------------------------------------
// VPC names

Json SurveyKit::checkVpcsDuplicateName(const Json& account, const Json& creds) {
  // Goes through every configured region of the account, checks the form and length of each VPC
  // name and groups the VPCs by name. The result has one key per name used more than once, each
  // with the value 0, and is an empty object when there are no duplicates. Bad names are only
  // logged and still take part in the grouping.
  surveykitLog().info("- Check VPC for duplicate name");
  // Accepts "web-1" but not "1web" or "web_1". It is static, so the expression is compiled once
  // and not for every account.
  static const std::regex nameForm("^[a-zA-Z][0-9a-zA-Z\\-]*$");
  Json nameMap = Json::object();
  const Json& regions = needKey(account, "regions");
  if (regions.is_array()) {
    for (const auto& regionObj : regions) {
      std::string regionName = platform::str(needKey(regionObj, "region"));
      // The Ec2Resource below is built on the client this handle holds, so the handle stays in
      // scope for the whole region.
      Ec2Resource handle = Common::get_ec2_resource_handler(regionName, creds);
      const Json& vpcsConf = needKey(regionObj, "vpcs");
      std::vector<std::string> ids;
      if (vpcsConf.is_array()) {
        for (const auto& v : vpcsConf) ids.push_back(platform::str(needKey(v, "vpc_id")));
      }
      // The named VPCs are asked for by id: the others are skipped below anyway, and a large
      // region would cost pages.
      const std::vector<platform::aws::Vpc> vpcs =
          namedVpcs(platform::aws::Ec2Resource(*handle.client), ids);
      for (const auto& vpc : vpcs) {
        const std::string& vpcId = vpc.id();
        // With ids configured, other VPCs are ignored; with none configured, this test drops
        // nothing.
        if (!ids.empty() && !has(ids, vpcId)) continue;
        std::vector<std::string> values;
        Json tags = vpc.tags();
        if (tags.is_array()) {
          for (const auto& t : tags) {
            if (t.value("Key", Json()) == "Name") values.push_back(platform::str(t.value("Value", Json())));
          }
        }
        std::string name;
        // A missing Name tag leaves `name` empty. The form check is then skipped, so the VPC gets
        // one alert about its missing name and not a second about its form.
        if (values.empty()) {
          surveykitLog().warning("  **Alert** Missing VPC name in " + regionName + "/" + vpcId);
        } else {
          name = values.front();
        }
        if (!name.empty() && !std::regex_match(name, nameForm)) {
          surveykitLog().warning("  **Alert** VPC name " + name +
                           " must start with a letter and can only contain alphamumeric "
                           "characters and hypen (-).");
        }
        // The limit is on characters, not bytes, and a name of exactly the maximum length passes.
        if (characters(name) > static_cast<std::size_t>(VPC_NAME_MAX_LENGTH)) {
          surveykitLog().warning("  **Alert** VPC name " + name + " > " +
                           std::to_string(VPC_NAME_MAX_LENGTH) + " chars, in " + regionName + "/" +
                           vpcId);
        }
        // Grouping is across regions, so the same name in two regions of the account counts as a
        // duplicate. Each occurrence keeps its region and id for the log lines below.
        if (!nameMap.contains(name)) nameMap[name] = Json::array();
        nameMap[name].push_back(Json{{"vpc_id", vpcId}, {"region", regionName}});
      }
    }
  }
  Json result = Json::object();
  for (const auto& [name, occurrences] : nameMap.items()) {
    if (occurrences.size() <= 1) continue;
    surveykitLog().warning("  **Alert** duplicate VPC name " + name + " " +
                     std::to_string(occurrences.size()) + " times:");
    for (const auto& o : occurrences) {
      surveykitLog().warning(std::string(12, ' ') + platform::str(o["region"]) + "/" + platform::str(o["vpc_id"]));
    }
    result[name] = 0;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Route tables and subnets

SubnetAssociations SurveyKit::discoverSubnetAssociations(
    RouteTables& routeTables, const platform::aws::RouteTable& rtb,
    const std::vector<std::string>& attachmentSubnets) {
  // Records which subnets use this table and tells the caller how it is associated. The subnets go
  // into the route-table store even if the table itself is later skipped, and attachment subnets
  // are recorded as well. The counts decide in discoverRouteTables whether the table is stored.
  const std::string& rtbId = rtb.id();
  surveykitLog().info("- Discover Subnet Associations (" + rtbId + ")");
  SubnetAssociations result;
  std::vector<std::string> subnets;
  Json associations = rtb.associations_attribute();
  if (associations.is_array()) {
    for (const auto& a : associations) {
      if (a.contains("SubnetId") && a["SubnetId"].is_string()) {
        std::string subnetId = a["SubnetId"].get<std::string>();
        routeTables.addSubnetRtbAssociation(subnetId, rtbId);
        subnets.push_back(subnetId);
        // Attachment subnets are part of subnetCount but not of this count. A table with two
        // subnets, one of them an attachment subnet, ends with 2 and 1; a table used only by
        // attachment subnets ends with 0 here.
        if (!has(attachmentSubnets, subnetId)) ++result.nonAttachmentCount;
        continue;
      }
      // Only the association flagged Main makes the VPC's main table; a gateway (edge)
      // association also names no subnet but does not.
      result.nonSubnetAssociation = true;
      if (equalsTrue(a.value("Main", Json(false)))) {
        result.isMainRTB = true;
        surveykitLog().info("  main table");
      } else {
        surveykitLog().info("  gateway association " + platform::str(a.value("GatewayId", Json())));
      }
    }
  }
  result.subnetCount = static_cast<int>(subnets.size());
  if (subnets.empty()) {
    // A main or gateway association has already been logged above, so the line about missing
    // subnets is kept for tables with no association of either kind.
    if (!result.nonSubnetAssociation) surveykitLog().info("  " + rtbId + " has no associated subnet");
  } else {
    for (const auto& s : subnets) {
      if (has(attachmentSubnets, s)) {
        surveykitLog().info("  " + s + " - tgw attachment subnet (skipped)");
      } else {
        surveykitLog().info("  " + s);
      }
    }
  }
  return result;
}

// Builds the subnet store of the VPC, which names each subnet from its table's kind.
// discoverRouteTables must have filled `routeTables` for the same VPC first, since a subnet whose
// table is not stored ends the survey with a ValueError.
std::shared_ptr<Subnets> SurveyKit::discoverSubnets(
    platform::aws::Client& /*ec2_client*/, const platform::aws::Vpc& vpc,
    std::shared_ptr<RouteTables> routeTables, const Json& regionInfo,
    const std::vector<std::string>& attachmentSubnets, const Json& yamlObj, bool discovery_only) {
  const std::string& vpcId = vpc.id();
  surveykitLog().info("- Subnet import summary for " + vpcId);
  auto store = std::make_shared<Subnets>(vpcId, routeTables);
  for (const auto& subnet : vpc.subnets().all()) {
    const std::string& subnetId = subnet.id();
    // The range checks are left out of a pure discovery run. Otherwise they come before the
    // attachment test, so attachment subnets are checked as well.
    if (!discovery_only) {
      Json cidr = subnet.cidr_block();
      Json v6 = subnet.ipv6_cidr_block_association_set();
      if (cidr.is_string() && !cidr.get<std::string>().empty()) {
        core::KrvnCidrValidation::getKrvnRangeChecker()->validate(
            IpNetwork::parse(cidr.get<std::string>()));
      } else if (v6.is_array() && !v6.empty()) {
        // Reached only for a subnet without an IPv4 range; one that has both kinds is checked by
        // its IPv4 range and gets no alert. The line shows the first IPv6 association.
        surveykitLog().warning("  **Alert** IPv6 subnet cidr " +
                         platform::str(v6[0].value("Ipv6CidrBlock", Json())) + " detected");
      }
    }
    // This skip has to come before the table lookup: a table used only by attachment subnets is
    // not stored, and looking it up would throw.
    if (has(attachmentSubnets, subnetId)) {
      surveykitLog().info("  " + subnetId + " - tgw attachment subnet (skipped)");
      continue;
    }
    std::optional<std::string> rtbId = routeTables->getRtbIdFromAssociation(subnetId);
    auto rtb = routeTables->get(rtbId);
    // An absent id also gives a null record, so this test covers both a VPC without a known main
    // table and a table that was skipped. After it, rtbId certainly holds a value, which the log
    // line at the end of the loop relies on.
    if (!rtb) {
      throw platform::ValueError("route table " + (rtbId ? *rtbId : std::string("None")) + " of " +
                                 subnetId + " was not discovered");
    }
    auto record = std::make_shared<Subnet>(subnet.data(), regionInfo);
    // The additional tags go in before the record is stored, and the configuration has to have the
    // key `subnet_tags`. A null value there adds nothing.
    record->addAdditonalTags(needKey(yamlObj, "subnet_tags"));
    store->add(record);
    std::string zone = platform::str(subnet.availability_zone());
    surveykitLog().info("  " + subnetId + " " + zone + (rtb->isPublic() ? " (Public) " : " (Private) ") +
                  *rtbId);
  }
  return store;
}

// Warns about network interfaces in the attachment subnets that do not belong to a transit
// gateway. Nothing is returned; the result is in the log alone.
void SurveyKit::discoverEniInSubnets(const platform::aws::Vpc& vpc,
                                     const std::vector<std::string>& attachmentSubnets) {
  // An empty list returns early and so never reaches the subnet query with no ids in it.
  if (attachmentSubnets.empty()) return;
  surveykitLog().info("- Discover non-TGW ENI in TGW attachment subnet(s) " +
                platform::reprList(attachmentSubnets) + " for " + vpc.id());
  Json ids = Json::array();
  for (const auto& s : attachmentSubnets) ids.push_back(s);
  bool alerted = false;
  for (const auto& subnet : vpc.subnets().filter(Json{{"SubnetIds", ids}})) {
    for (const auto& eni : subnet.network_interfaces().all()) {
      if (eni.interface_type() != "transit_gateway") {
        surveykitLog().warning("  **Alert** non-TGW ENI found in " + subnet.id() + ": " + eni.id());
        alerted = true;
      }
    }
  }
  if (!alerted) surveykitLog().info("  No ENI found");
}

// Finds the subnets that match the two gateway ranges and the route tables they use, and returns
// both lists. It then insists that these tables serve gateway subnets only, because a table shared
// with other subnets would affect their routing too. A broken rule ends the run with status 1.
// Without exactly two ranges, or with `tvo` other than the text "false", both lists come back
// empty.
std::pair<std::vector<std::string>, std::vector<std::string>>
SurveyKit::discoverSpokeSubnetRoutetable(platform::aws::Client& ec2_client,
                                         const platform::aws::Vpc& vpc, const Json& yamlObj) {
  const std::string& vpcId = vpc.id();
  std::vector<std::string> spokeSubnets, found, spokeRtbs;
  // Without a gateway range there are no spoke-gateway subnets to check.
  const Json krvn = yamlObj.value("krvn_cidr", Json());
  if (!krvn.is_null() && !krvn.is_string()) {
    throw platform::TypeError("krvn_cidr must be text, not " + platform::str(krvn));
  }
  // The pair read as every other reader reads it: a blank after the comma is no part of a range.
  const std::vector<std::string> cidrs =
      krvn.is_null() ? std::vector<std::string>{} : core::krvnCidrParts(krvn);
  if (cidrs.size() == 2 && needKey(yamlObj, "tvo") == "false") {
    surveykitLog().info("- Spoke subnet -> routetable identified");
    for (const auto& cidr : cidrs) {
      Json reply =
          ec2_client.call("DescribeSubnets",
                          Json{{"Filters", Json::array({filter("cidr-block", Json::array({cidr})),
                                                        filter("vpc-id", Json::array({vpcId}))})}});
      Json subnets = listOf(reply, "Subnets");
      // A range without a subnet is logged and the other range is still examined, so the first
      // list may hold fewer subnets than there are ranges.
      if (subnets.empty()) {
        surveykitLog().error("   **Error subnet not found with " + cidr);
        continue;
      }
      for (const auto& s : subnets) {
        std::string subnetId = platform::str(needKey(s, "SubnetId"));
        spokeSubnets.push_back(subnetId);
        Json rts =
            listOf(ec2_client.call(
                       "DescribeRouteTables",
                       Json{{"Filters",
                             Json::array({filter("association.subnet-id", Json::array({subnetId})),
                                          filter("vpc-id", Json::array({vpcId}))})}}),
                   "RouteTables");
        // The filter finds explicit associations only. A gateway subnet that merely falls back on
        // the main table therefore counts as having no table, and the run stops.
        if (rts.empty()) {
          surveykitLog().error("  **Error " + subnetId + " not associated with any " + vpcId +
                         " RouteTable");
          throw platform::sys::Exit{1};
        }
        for (const auto& rt : rts) {
          for (const auto& a : rt.value("Associations", Json::array())) {
            // The reply holds every association of the table, not just the one that matched the
            // filter, so those of other subnets are passed over here and judged in the second
            // pass.
            if (a.value("SubnetId", Json()) != subnetId) continue;
            std::string rtId = platform::str(needKey(a, "RouteTableId"));
            surveykitLog().info("  " + subnetId + " -> " + rtId + " ");
            // Both gateway subnets may share one table, which is then listed once.
            if (!has(found, rtId)) found.push_back(rtId);
          }
        }
      }
    }
  }
  // The second pass looks at all associations of the tables found above. When the first pass found
  // none, every table is skipped here.
  for (const auto& rtb : vpc.route_tables().all()) {
    if (!has(found, rtb.id())) continue;
    Json associations = rtb.associations_attribute();
    if (!associations.is_array()) continue;
    for (const auto& a : associations) {
      // The VPC's main association would route every subnet without its own table through the
      // spoke gateway's table.
      if (a.value("Main", false) == true) {
        surveykitLog().error("  **Error** spoke routetable " + rtb.id() + " is the main routetable of " +
                       vpcId);
        throw platform::sys::Exit{1};
      }
      // A gateway association names no subnet and breaks no rule.
      if (!a.contains("SubnetId") || !a["SubnetId"].is_string()) continue;
      std::string subnetId = a["SubnetId"].get<std::string>();
      if (has(spokeSubnets, subnetId)) {
        // A table with two gateway subnets comes by here twice but is returned once.
        if (!has(spokeRtbs, rtb.id())) spokeRtbs.push_back(rtb.id());
      } else {
        surveykitLog().error("  **Error non spoke gateway subnet " + subnetId +
                       " is associated with spoke routetable " + rtb.id());
        throw platform::sys::Exit{1};
      }
    }
  }
  return {spokeSubnets, spokeRtbs};
}

// Examines each route table of the VPC, logs its routes and problems, and stores the ones that are
// to be copied. Before a table is judged, its record gets its settings, its associations and its
// routes, since the copy decision reads the finished record. The main table id and the subnet
// associations are set in the store on the way, and discoverAz and discoverSubnets depend on them.
void SurveyKit::discoverRouteTables(platform::aws::Client& ec2_client,
                                    const platform::aws::Vpc& vpc, const Json& /*vpc_cidrs*/,
                                    RouteTables& routeTables,
                                    const std::vector<std::string>& attachmentSubnets,
                                    const Json& yamlObj) {
  const std::string& vpcId = vpc.id();
  surveykitLog().info("- Check Route Tables for " + vpcId);
  int numberOfRtbs = 0;
  for (const auto& rtb : vpc.route_tables().all()) {
    ++numberOfRtbs;
    surveykitLog().info("  " + rtb.id());
  }
  // The alert starts at 100 tables. It is also collected per region in vpcRouteTableALert, so that
  // all VPCs of a region end up in one list.
  if (numberOfRtbs > 99) {
    // Only a VPC over the limit needs the region, so a forgotten setRegion stays unnoticed for
    // smaller ones.
    if (!region) throw std::logic_error("SurveyKit.region is not set: call setRegion first");
    if (!vpcRouteTableALert.contains(*region)) vpcRouteTableALert[*region] = Json::array();
    vpcRouteTableALert[*region].push_back(vpcId);
    surveykitLog().warning("  **Alert** " + vpcId + " has " + std::to_string(numberOfRtbs) +
                     " route table(s)");
  } else {
    surveykitLog().debug("  " + vpcId + " has " + std::to_string(numberOfRtbs) + " route table(s)");
  }

  std::vector<std::pair<std::string, std::string>> summary;
  // Keeps one text per table: a second call for the same id replaces the first. Each table starts
  // as copied and is overwritten if it turns out to be skipped.
  auto setSummary = [&](const std::string& id, const std::string& s) {
    for (auto& e : summary) {
      if (e.first == id) {
        e.second = s;
        return;
      }
    }
    summary.emplace_back(id, s);
  };

  for (const auto& rtb : vpc.route_tables().all()) {
    const std::string& rtbId = rtb.id();
    // Comes first because the main flag and the counts it returns are needed both for the record
    // and for the copy decision.
    SubnetAssociations assoc = discoverSubnetAssociations(routeTables, rtb, attachmentSubnets);
    surveykitLog().info("- Discover route(s) for " + rtbId);
    auto rtable = std::make_shared<RouteTable>(rtbId, rtb.tags());
    rtable->addAdditonalTags(needKey(yamlObj, "route_table_tags"));
    rtable->addFilters(routeTables.getFilterCidrs());
    rtable->addExpectedCidrs(routeTables.getExpectedCidrs());
    rtable->addKnownTgwId(routeTables.getTgwId());
    rtable->setFilterVgwRoutes(yamlObj);
    rtable->setFilterTgwRoutes(yamlObj);
    if (equalsTrue(needKey(yamlObj, "enable_spoke_egress"))) rtable->setEnableEgress();
    rtable->setMain(assoc.isMainRTB);
    rtable->setNonSubnetAssociation(assoc.nonSubnetAssociation);
    // From here on, subnets without an association of their own resolve to this table. Only the
    // association flagged Main leads here, so a gateway association cannot replace the main table.
    if (assoc.isMainRTB) routeTables.setMainRouteTable(rtbId);

    // Routes: listing and next hop.
    Json rtbRoutes =
        ec2_client.call("DescribeRouteTables", Json{{"RouteTableIds", Json::array({rtbId})}});
    const Json& routes = needKey(item(needKey(rtbRoutes, "RouteTables"), 0, "RouteTables"), "Routes");
    const std::string rule = "  " + std::string(63, '.');
    surveykitLog().info(rule);
    surveykitLog().info("  " + pad("Prefix", 25) + pad("Next-hop", 30) + "Origin");
    surveykitLog().info(rule);
    std::size_t localRouteCount = 0;
    for (const auto& rt : routes) {
      std::string nhop;
      // The first key with a value wins, and the key order decides when a route carries more than
      // one. "local", internet gateways and VPC endpoints all arrive as GatewayId, which explains
      // the later tests on the prefix of the next hop.
      for (const char* key : {"GatewayId", "TransitGatewayId", "VpcPeeringConnectionId",
                              "NatGatewayId", "NetworkInterfaceId"}) {
        nhop = nonEmpty(rt, key);
        if (!nhop.empty()) break;
      }
      // A route with none of these targets is not added to the record. It still counts in
      // routes.size(), so a table that holds one is not reported as empty.
      if (nhop.empty()) {
        surveykitLog().error("**Error** unsupported " + platform::repr(rt) + " - NOT copied");
        continue;
      }
      std::string origin = platform::str(rt.value("Origin", Json()));
      // This chain only picks the layout of the log line. A prefix list has no CIDR to print, and
      // an IPv6 destination is printed without padding because it may be longer than the column.
      if (rt.contains("DestinationPrefixListId")) {
        surveykitLog().info("  " + pad(platform::str(rt["DestinationPrefixListId"]), 25) + pad(nhop, 30) +
                      "manual");
      } else if (!nonEmpty(rt, "DestinationIpv6CidrBlock").empty()) {
        surveykitLog().info("  " + origin + " - " + nonEmpty(rt, "DestinationIpv6CidrBlock") + " - " +
                      nhop);
      } else {
        std::string label = origin;
        if (origin == "CreateRouteTable") label = "auto";
        if (origin == "CreateRoute") label = "manual";
        if (origin == "EnableVgwRoutePropagation") label = "VGW";
        surveykitLog().info("  " + pad(platform::str(rt.value("DestinationCidrBlock", Json())), 25) +
                      pad(nhop, 30) + label);
      }

      // Admission rules.
      if (startsWith(nhop, "i-")) {
        // A next hop given as an instance id is refused before the Route is built, so it reaches
        // neither the record nor the checks below.
        surveykitLog().error("  **Error** Route " + platform::str(rt.value("DestinationCidrBlock", Json())) +
                       " to " + nhop +
                       " will NOT be copied during migration as the instance next-hop has been "
                       "depreciated by AWS.");
        surveykitLog().error(
            "            Please change the route to the instance ENI and run the discovery one "
            "more time");
        continue;
      }
      if (yamlObj.contains("configure_gw_lb_ep") && equalsTrue(yamlObj["configure_gw_lb_ep"])) {
        if (startsWith(nhop, "vpce-") &&
            res::Globals::getEndPointType(nhop) == "GatewayLoadBalancer") {
          // The prefix is set before the Route is built, so the record sees it too: "vpce-1"
          // becomes "glb-vpce-1". It also takes the route out of the "vpce-" alert in the catch
          // block. The lookup needs the endpoint types that discoverEndpoint has collected.
          nhop = "glb-" + nhop;
        }
      }
      Route routeObj(rt, nhop);
      rtable->add(routeObj);
      try {
        // A destination that is not a network makes this throw a ValueError, which leads to the
        // catch block and past every check in the chain.
        IpNetwork destIpn = IpNetwork::parse(routeObj.getDest());
        // The first matching case ends the checks, so their order matters. Local routes come first
        // and are counted for IPv6 too; version and state are settled before the range tests; the
        // exact summary ranges are let through before the broader private range test, which would
        // otherwise raise an alert for them. The chain only counts and logs.
        if (nhop == "local") {
          ++localRouteCount;
        } else if (destIpn.version() == 6) {
          surveykitLog().warning("  **Alert** unexpected IPv6 route detected " + routeObj.getDest() +
                           " to " + nhop + " in " + rtbId + " - NOT copied");
        } else if (rt.value("State", Json()) != "active") {
          surveykitLog().warning("  **Alert** Inactive route (" + platform::str(rt.value("State", Json())) + ") " +
                           routeObj.getDest() + " to " + nhop + " in " + rtbId + " - NOT copied");
        } else if (startsWith(nhop, "tgw-") && !has(routeTables.getTgwList(), nhop)) {
          // The transit gateway id must be in the configured list exactly. With an empty list,
          // every active IPv4 route to a transit gateway gets this alert.
          surveykitLog().warning("  **Alert** route " + routeObj.getDest() + " to unexpected " + nhop +
                           " in " + rtbId);
        } else if (rtable->isRfc1918ExactMatch(routeObj.getDest())) {
          // summary ranges are programmed by the controller
        } else if (equalsTrue(needKey(yamlObj, "enable_spoke_egress")) &&
                   startsWith(routeObj.target, "nat-")) {
          surveykitLog().info("  EGRESS enabled - Skipped RFC routes to " + nhop);
        } else if (equalsTrue(needKey(yamlObj, "enable_spoke_egress")) &&
                   rtable->isQuadZeroNonIgw(routeObj.dest, routeObj.target)) {
          surveykitLog().info("  EGRESS enabled - Skipped quad zero route to " + nhop);
        } else if (routeObj.getDest() == "0.0.0.0/0" && startsWith(nhop, "igw-")) {
          // the default route to the internet gateway stays as it is
        } else if (rtable->isRfc1918(destIpn)) {
          // Private destinations that are neither an exact summary range nor covered by an earlier
          // case end up here.
          surveykitLog().warning("  **Alert** unexpected private IP " + routeObj.getDest() + " to " +
                           nhop + " in " + rtbId);
        } else if (!rtable->isInExpectedCidrRange(routeObj.getDest())) {
          // The last case: a public destination is reported unless it lies in the expected ranges
          // handed to the record.
          surveykitLog().warning("  **Alert** unexpected public IP " + routeObj.getDest() + " to " +
                           nhop + " in " + rtbId);
        }
      } catch (const platform::ValueError&) {
        // Only endpoint next hops are worth an alert here; other routes with a destination that
        // cannot be parsed pass without one, and the loop goes on.
        if (startsWith(nhop, "vpce-")) {
          surveykitLog().warning("  **Alert** unexpected route " + routeObj.getDest() + " to " + nhop +
                           " in " + rtbId);
        }
      }
    }

    // Table-level alerts and the copy decision.
    if (routes.size() == localRouteCount) {
      // "Empty" means that nothing but local routes is present. A table with three routes, all
      // local, matches 3 to 3, and so does a table with no routes at all.
      surveykitLog().warning("  **Alert** empty route table " + rtbId);
    }
    if (rtable->isPublic() && rtable->hasRfc1918Route()) {
      surveykitLog().warning("  **Alert** " + rtbId + " is associated to an IGW and has RFC1918 routes");
    }
    std::string routeTableType = rtable->isPublic() ? "Public" : "Private";
    std::string count = std::to_string(rtable->staticRouteCount);
    // Exactly 35 static routes still give the plain line; the alert starts at 36.
    if (rtable->staticRouteCount > 35) {
      surveykitLog().warning("  **Alert** " + rtbId + " (" + routeTableType + ") has " + count +
                       " (> 35) static routes");
    } else {
      surveykitLog().info("  " + rtbId + " (" + routeTableType + ") has " + count + " static routes");
    }
    setSummary(rtbId, rtbId + " copied");
    if (assoc.isMainRTB) {
      // The main table is stored whatever its associations, because subnets without their own
      // table resolve to it. Here and in the branches below, a stored table loses ctrl_managed
      // exactly when its record reports no access to the internal network.
      if (!rtable->isAccessInternalNetwork()) rtable->ctrl_managed = false;
      routeTables.add(rtable);
    } else if (assoc.nonAttachmentCount == 0) {
      // The table is left out of the store, and the text says why: it has no subnets at all, or
      // only attachment subnets. discoverSubnets skips those same subnets, so it does not look for
      // this table.
      std::string s = assoc.subnetCount == 0
                          ? rtbId + " has no subnet associations (skipped)"
                          : rtbId + " associated ONLY to tgw VPC attachment subnet(s) (skipped)";
      setSummary(rtbId, s);
      surveykitLog().warning("  **Alert** " + s);
    } else if (rtable->isPublic() && rtable->isAccessInternalNetwork()) {
      routeTables.add(rtable);
    } else if (rtable->isPublic()) {
      rtable->ctrl_managed = false;
      routeTables.add(rtable);
    } else if (!rtable->isPublic() && assoc.nonAttachmentCount > 0) {
      if (!rtable->isAccessInternalNetwork()) rtable->ctrl_managed = false;
      routeTables.add(rtable);
    } else {
      setSummary(rtbId, rtbId + " unknown reason (skipped)");
      surveykitLog().warning("  **Alert** " + rtbId + " unknown reason (skipped)");
    }
  }

  surveykitLog().info("- Route table copy summary for " + vpcId);
  // The summary follows the order of the listing. A table without an entry, for instance one that
  // first appears in this listing, is shown as not examined.
  for (const auto& rtb : vpc.route_tables().all()) {
    auto it = std::find_if(summary.begin(), summary.end(),
                           [&](const auto& e) { return e.first == rtb.id(); });
    surveykitLog().info("  " + (it != summary.end() ? it->second : rtb.id() + " not examined"));
  }
}

// ---------------------------------------------------------------------------------------------
// Address ranges

bool SurveyKit::_is_subnet_of(const IpNetwork& a, const IpNetwork& b) {
  // Addresses of different versions cannot be compared, so this throws instead of answering false.
  // A caller that mixes IPv4 and IPv6 ranges in one list has to expect that.
  if (a.version() != b.version()) {
    throw platform::TypeError(a.str() + " and " + b.str() + " are not of the same version");
  }
  return b.networkAddress() <= a.networkAddress() && b.broadcastAddress() >= a.broadcastAddress();
}

// True when the range lies completely within one member of the list; a range that is covered only
// by two members together does not count. A null list contains nothing, and with it `ip` is not
// even parsed. Members are tested in order, so a bad member after the match goes unnoticed.
bool SurveyKit::isCidrInPrefixList(const std::string& ip, const Json& prefixes) {
  if (prefixes.is_null()) return false;
  IpNetwork net = IpNetwork::parse(ip);
  if (!prefixes.is_array()) return false;
  for (const auto& member : prefixes) {
    if (!member.is_string()) {
      throw platform::TypeError("Unable to test subnet containment between " + net.str() + " and " +
                                platform::str(member));
    }
    if (_is_subnet_of(net, IpNetwork::parse(member.get<std::string>()))) return true;
  }
  return false;
}

// Checks the VPC's ranges against the configuration and returns two lists: the ranges to use for
// the VPC and those to use for SNAT. Configuration conflicts are logged as errors and the survey
// goes on, while missing keys and values that are not networks raise an error. With
// `discovery_only` set, the checks of the gateway ranges are left out and only the lists are
// built.
res::NetRangeCard SurveyKit::discoverVpcCidr(platform::aws::Client& ec2_client,
                                             const platform::aws::Vpc& vpc, const Json& yaml,
                                             bool discovery_only) {
  const std::string& vpcId = vpc.id();
  surveykitLog().info("- Check " + vpcId + " for cidr limit");
  const Json& expectVpcPrefixes = needKey(yaml, "expect_vpc_prefixes");
  const Json& allowVpcCidrs = needKey(yaml, "allow_vpc_cidrs");
  Json reply = ec2_client.call("DescribeVpcs", Json{{"VpcIds", Json::array({vpcId})}});
  const Json& vpcData = item(needKey(reply, "Vpcs"), 0, "Vpcs");
  std::vector<std::string> associated;
  // Only ranges in state "associated" count; one that is being added or removed is ignored by
  // every check below.
  for (const auto& a : vpcData.value("CidrBlockAssociationSet", Json::array())) {
    Json state = a.value("CidrBlockState", Json::object());
    if (state.is_object() && state.value("State", Json()) == "associated") {
      associated.push_back(platform::str(needKey(a, "CidrBlock")));
    }
  }
  std::size_t n = associated.size();
  if (n >= 5) {
    surveykitLog().warning("  **Alert** " + vpcId + " has " + std::to_string(n) + " (>= 5) cidr(s)");
  }

  if (!discovery_only && !platform::truthy(needKey(yaml, "configure_spoke_gw_hs"))) {
    const Json& addVpcCidr = needKey(yaml, "add_vpc_cidr");
    // Each range of a gateway pair ("a,b") is held to the rule on its own.
    for (const IpNetwork& g : core::krvnCidrRanges(needKey(yaml, "krvn_cidr"))) {
      if (equalsFalse(addVpcCidr)) {
        bool inside = false;
        for (const auto& c : associated) inside = inside || _is_subnet_of(g, IpNetwork::parse(c));
        if (!inside) {
          surveykitLog().error("  **Error** add_vpc_cidr is False and krvn_cidr " + g.str() +
                         " is not within given VPC cidr range(s)");
        }
      } else {
        bool overlaps = false;
        for (const auto& c : associated) overlaps = overlaps || g.overlaps(IpNetwork::parse(c));
        if (overlaps) {
          surveykitLog().error("  **Error** add_vpc_cidr is True and krvn_cidr " + g.str() +
                         " overlaps given VPC cidr range");
        }
      }
    }
  }

  if (!discovery_only) {
    std::vector<IpNetwork> k;
    // Here the gateway range may be missing or null, which leaves `k` empty. The entries are then
    // measured against the VPC's own ranges alone.
    if (yaml.contains("krvn_cidr") && !yaml["krvn_cidr"].is_null()) {
      k = core::krvnCidrRanges(yaml["krvn_cidr"]);
    }
    const Json& krvnCidrs = needKey(yaml, "krvn_cidrs");
    if (!krvnCidrs.is_array()) throw platform::TypeError("krvn_cidrs must be a list");
    for (const auto& entry : krvnCidrs) {
      if (!entry.is_string()) throw platform::ValueError(platform::str(entry) + " is not a network");
      const std::string e = entry.get<std::string>();
      IpNetwork en = IpNetwork::parse(e);
      // Each entry has to pass two separate tests, one against the allowed ranges and one against
      // the VPC, and may be logged for both. A null allow_vpc_cidrs allows nothing, so every entry
      // is reported.
      if (!isCidrInPrefixList(e, allowVpcCidrs)) {
        surveykitLog().error("  **Error** krvn_cidrs " + e + " is not within allow_vpc_cidrs range(s)");
      }
      bool collected = false;
      for (const auto& c : associated) {
        if (_is_subnet_of(en, IpNetwork::parse(c))) collected = true;
        // Gateway ranges are accepted besides the associated ones, so an entry inside a gateway
        // range that the VPC does not have yet is not reported.
        for (const IpNetwork& range : k) collected = collected || _is_subnet_of(en, range);
      }
      if (!collected) {
        surveykitLog().error("  **Error** krvn_cidrs " + e + " is not within VPC cidr range(s)");
      }
    }
  }

  Json vpcCidrs = Json::array();
  Json vpcCidrsForSnat = Json::array();
  const Json& cleanup = needKey(yaml, "cleanup_vpc_cidrs");
  // Null is kept apart from an empty list only for the parsing below; isCidrInPrefixList answers
  // false for both, so without cleanup ranges each accepted range also goes to the SNAT list.
  Json cleanupNets = Json();
  if (!cleanup.is_null()) {
    cleanupNets = Json::array();
    for (const auto& c : cleanup) {
      if (!c.is_string()) throw platform::ValueError(platform::str(c) + " is not a network");
      // The ranges are parsed before the first VPC range is sorted, so a malformed one raises its
      // error even when the VPC has no range to compare it with.
      cleanupNets.push_back(IpNetwork::parse(c.get<std::string>()).str());
    }
  }
  bool anyVpcCidrRejected = false;
  for (const auto& c : associated) {
    // A range outside the expected prefixes only causes an alert; whether it is used depends on
    // the allowed ranges alone.
    if (!isCidrInPrefixList(c, expectVpcPrefixes)) {
      surveykitLog().warning("  **Alert** " + vpcId + " with cidr " + c +
                       " not matching expected VPC prefix");
    }
    if (isCidrInPrefixList(c, allowVpcCidrs)) {
      vpcCidrs.push_back(c);
      if (!isCidrInPrefixList(c, cleanupNets)) vpcCidrsForSnat.push_back(c);
    } else {
      surveykitLog().info("  " + vpcId + " with cidr " + c +
                    " not matching accepted VPC cidr (filtered)");
      anyVpcCidrRejected = true;
    }
  }
  if (vpcCidrs.empty()) {
    surveykitLog().warning("  **Alert** " + vpcId +
                     " with EMPTY cidr list - does not have any accepted VPC cidr(s)");
  }
  res::NetRangeCard card;
  const Json& hs = needKey(yaml, "configure_spoke_gw_hs");
  // Only a JSON true counts here, not a text or a number. The SNAT list is not touched by what
  // follows.
  if (hs.is_boolean() && hs.get<bool>()) {
    const Json& adv = needKey(yaml, "spoke_advertisement");
    if (adv.is_string() && !adv.get<std::string>().empty()) {
      // A configured advertisement replaces the accepted ranges completely. Its pieces are taken
      // over as written, without parsing, and the flag for all VPC ranges is not set on this path.
      vpcCidrs = Json::array();
      for (const auto& piece : splitAll(adv.get<std::string>(), ',')) vpcCidrs.push_back(piece);
    } else {
      // A gateway pair adds both of its ranges, not the joined text.
      if (yaml.contains("krvn_cidr") && !yaml["krvn_cidr"].is_null()) {
        core::appendKrvnRanges(vpcCidrs, yaml["krvn_cidr"]);
      }
      // The flag may be set only if no range was filtered out above; one rejected range means that
      // the list no longer stands for the whole VPC.
      if (!anyVpcCidrRejected) card.setAllVpcCidrs(true);
    }
  }
  card.setVpcCidrs(vpcCidrs);
  card.setVpcCidrsForSnat(vpcCidrsForSnat);
  return card;
}

// ---------------------------------------------------------------------------------------------
// Account and region checks

Json SurveyKit::deduceSuffix(Json& vpcDupNameMap, const Json& vpcName, const Json& accountId) {
  // Hands out the next number for a duplicate VPC name and counts up the entry in the caller's
  // map, so the order of calls decides who gets which number. For "web" in account 123 the key is
  // "web-123"; a counter of 0 gives 1 on the first call and 2 on the second.
  std::string key = platform::str(vpcName) + "-" + platform::str(accountId);
  // A name without a counter is not a duplicate and gets an empty text, so the caller receives
  // either a text or a number.
  if (!vpcDupNameMap.is_object() || !vpcDupNameMap.contains(key)) return "";
  Json& counter = vpcDupNameMap[key];
  // Checked before the conversion, so a damaged counter is reported with its key and is not
  // changed.
  if (!counter.is_number_integer()) {
    throw platform::TypeError("counter of " + key +
                              " is not an integer: " + platform::repr(counter));
  }
  counter = counter.get<long long>() + 1;
  return counter;
}

// Compares the free Elastic IPs of the region with the need of two per VPC. Nothing is returned
// and a shortage does not stop the run. With a limit of 5, 2 in use and 2 VPCs, 3 are left and 4
// required, so the alert is logged.
void SurveyKit::checkEipUsage(platform::aws::Client& ec2_client, const VpcMap& vpcsInRegionObj,
                              const std::vector<platform::aws::Vpc>& vpcs) {
  surveykitLog().info("- Check EIP usage");
  Json attrs = ec2_client.call("DescribeAccountAttributes",
                               Json{{"AttributeNames", Json::array({"vpc-max-elastic-ips"})}});
  long long limit = 0;
  try {
    const Json& v =
        attrs.at("AccountAttributes").at(0).at("AttributeValues").at(0).at("AttributeValue");
    std::string s = v.get<std::string>();
    std::size_t used = 0;
    long long parsed = std::stoll(s, &used, 10);
    // The limit counts only if the whole text is a number; for "5x" stoll reads 5 but stops early,
    // and the limit stays 0.
    if (used == s.size()) limit = parsed;
  } catch (const std::exception&) {
    limit = 0;  // an unreadable limit counts as none
  }
  Json addresses = ec2_client.call("DescribeAddresses", Json::object());
  long long inUse = static_cast<long long>(listOf(addresses, "Addresses").size());
  long long count = 0;
  for (const auto& vpc : vpcs) {
    // An empty map means that no selection was made, and every VPC counts.
    if (vpcsInRegionObj.empty() || vpcsInRegionObj.contains(vpc.id())) ++count;
  }
  // May be negative, when the limit is unreadable and addresses are in use; the numbers are signed
  // so that the comparison still holds.
  long long available = limit - inUse;
  long long required = 2 * count;
  surveykitLog().info("  EIP limit:    " + std::to_string(limit));
  surveykitLog().info("  EIP in use:   " + std::to_string(inUse));
  surveykitLog().info("  EIP required: " + std::to_string(required));
  if (available < required) {
    surveykitLog().warning("  **Alert** only " + std::to_string(available) + " left, require " +
                     std::to_string(required) + " EIP(s) for " + std::to_string(count) + " VPC(s)");
  }
}

// VPN connections hang on a VPN gateway and not on the VPC, so the gateways attached to the VPC
// are looked up first and then the connections of each. The closing line appears only if no
// gateway had any.
void SurveyKit::checkVpnConnection(platform::aws::Client& ec2_client,
                                   const platform::aws::Vpc& vpc) {
  const std::string& vpcId = vpc.id();
  surveykitLog().info("- Check VPN connection in " + vpcId);
  Json gws = ec2_client.call(
      "DescribeVpnGateways",
      Json{{"Filters", Json::array({filter("attachment.vpc-id", Json::array({vpcId}))})}});
  bool alerted = false;
  for (const auto& gw : listOf(gws, "VpnGateways")) {
    std::string gwId = platform::str(needKey(gw, "VpnGatewayId"));
    Json conns = ec2_client.call(
        "DescribeVpnConnections",
        Json{{"Filters", Json::array({filter("vpn-gateway-id", Json::array({gwId}))})}});
    for (const auto& c : listOf(conns, "VpnConnections")) {
      surveykitLog().warning("  **Alert** " + platform::str(needKey(c, "VpnConnectionId")) + " associated with " +
                       gwId + " attached to " + vpcId);
      alerted = true;
    }
  }
  if (!alerted) surveykitLog().info("  no vpn connection found");
}

namespace {

// One listing: step line, the describe call, then "none" or a line per entry.
template <typename Line>
void listing(platform::aws::Client& ec2_client, const std::string& step, const std::string& action,
             const std::string& listKey, const std::string& none, Line line) {
  // Shared by the listings below, which differ in the call, the list key and the function that
  // formats one entry. The call has no filter, so it covers what the client's account and region
  // hold, not a single VPC.
  surveykitLog().info(step);
  Json reply = ec2_client.call(action, Json::object());
  Json entries = listOf(reply, listKey);
  if (entries.empty()) {
    surveykitLog().info(none);
    return;
  }
  for (const auto& e : entries) surveykitLog().info(line(e));
}

}  // namespace

void SurveyKit::discoverTgw(platform::aws::Client& ec2_client) {
  listing(ec2_client, "- Discover TGW", "DescribeTransitGateways", "TransitGateways",
          "  no TGW found", [](const Json& e) { return "  " + platform::str(needKey(e, "TransitGatewayId")); });
}

void SurveyKit::discoverVgw(platform::aws::Client& ec2_client) {
  listing(ec2_client, "- Discover VGW", "DescribeVpnGateways", "VpnGateways", "  no VGW found",
          [](const Json& e) { return "  " + platform::str(needKey(e, "VpnGatewayId")); });
}

void SurveyKit::discoverIgw(platform::aws::Client& ec2_client) {
  listing(ec2_client, "- Discover IGW", "DescribeInternetGateways", "InternetGateways",
          "  no IGW found", [](const Json& e) {
            std::string id = platform::str(needKey(e, "InternetGatewayId"));
            Json att = e.value("Attachments", Json::array());
            // An unattached gateway has no attachment entry. For an attached one the first entry
            // names the VPC.
            if (att.is_array() && !att.empty()) {
              return "  " + id + " in " + platform::str(needKey(att[0], "VpcId"));
            }
            return "  " + id + " not attached";
          });
}

void SurveyKit::discoverNatGw(platform::aws::Client& ec2_client) {
  listing(ec2_client, "- Discover NAT gateway", "DescribeNatGateways", "NatGateways",
          "  no NAT Gateway found", [](const Json& e) {
            return "  " + platform::str(needKey(e, "NatGatewayId")) + " in " + platform::str(needKey(e, "VpcId")) + "/" +
                   platform::str(needKey(e, "SubnetId"));
          });
}

void SurveyKit::discoverPeering(platform::aws::Client& ec2_client) {
  listing(ec2_client, "- Discover Peering", "DescribeVpcPeeringConnections",
          "VpcPeeringConnections", "  no Peering found", [](const Json& e) {
            const Json& r = needKey(e, "RequesterVpcInfo");
            const Json& a = needKey(e, "AccepterVpcInfo");
            return "  " + platform::str(needKey(r, "OwnerId")) + "/" + platform::str(needKey(r, "Region")) + "/" +
                   platform::str(needKey(r, "VpcId")) + " " + platform::str(needKey(a, "OwnerId")) + "/" +
                   platform::str(needKey(a, "Region")) + "/" + platform::str(needKey(a, "VpcId")) + " " +
                   platform::str(needKey(needKey(e, "Status"), "Message"));
          });
}

// Tells whether the VPC already has a gateway instance, recognised by the tag key
// "Korvane-Created-Resource" with whatever value. True is accompanied by an error line, so a
// caller need not log the case again.
bool SurveyKit::discoverSpokeGw(platform::aws::Client& ec2_client, const std::string& vpcId) {
  surveykitLog().info("- Check if " + vpcId + " has been migrated");
  Json reply = ec2_client.call(
      "DescribeInstances",
      Json{{"Filters", Json::array({filter("tag-key", Json::array({"Korvane-Created-Resource"})),
                                    filter("vpc-id", Json::array({vpcId}))})}});
  Json reservations = listOf(reply, "Reservations");
  if (reservations.empty()) {
    surveykitLog().info("  no spoke gateway found");
    return false;
  }
  // The first instance of the first reservation stands for the gateway; it supplies the name in
  // the message, while the answer is already settled by there being a reservation.
  const Json& instance = item(needKey(reservations[0], "Instances"), 0, "Instances");
  std::vector<std::string> names;
  for (const auto& t : instance.value("Tags", Json::array())) {
    if (t.value("Key", Json()) == "Name") names.push_back(platform::str(t.value("Value", Json())));
  }
  if (!names.empty()) {
    surveykitLog().error("  **Error** VPC " + vpcId + " already migrated, found an korvane gateway " +
                   names.front());
  } else {
    surveykitLog().error("  **Error** VPC " + vpcId +
                   " already migrated, found an korvane gateway with no Name tag");
  }
  return true;
}

// Logs the VPC endpoints and remembers the type of each by id, which discoverRouteTables needs to
// recognise gateway load balancer endpoints among the next hops.
void SurveyKit::discoverEndpoint(platform::aws::Client& ec2_client) {
  surveykitLog().info("- Discover Endpoint");
  Json reply = ec2_client.call("DescribeVpcEndpoints", Json::object());
  std::map<std::string, std::string> types;
  Json endpoints = listOf(reply, "VpcEndpoints");
  if (endpoints.empty()) surveykitLog().info("  no Endpoint found");
  for (const auto& ep : endpoints) {
    std::string service = platform::str(needKey(ep, "ServiceName"));
    std::string id = platform::str(needKey(ep, "VpcEndpointId"));
    std::string type = platform::str(needKey(ep, "VpcEndpointType"));
    std::string vpcId = platform::str(needKey(ep, "VpcId"));
    types[id] = type;
    surveykitLog().info("  " + id + " (" + vpcId + "/" + service + ") " + type);
  }
  // Hands over the complete map in one step after the loop, even when it is empty. If an endpoint
  // lacks a required key, the error leaves the loop first and nothing is handed over.
  res::Globals::setEndPointTypeMap(std::move(types));
}

}  // namespace orvik
