/*
 * Works out what moving a VPC's traffic needs and sends the SNAT part of it to the controller.
 * Naming, range filtering and route-table pairing turn VPC data and YAML settings into a value or
 * fill the caller's maps. The custom SNAT path asks the controller for the gateway records, builds
 * one policy list per record and only then sends the lists in the same order. The dry-run flag is
 * the one state the operations share, so it has to be set before the first SNAT call. Unusable
 * input is thrown as an error, while a refusal comes back as false or as an empty optional.
 */
#include "orvik/cutoverkit.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/korvane.h"
#include "orvik/recordfolder.h"
#include "orvik/res/XlatRuleDoc.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik {

using platform::Json;

namespace {

platform::log::Logger& cutoverkitLog() { return platform::log::getLogger("orvik.cutoverkit"); }

// Empty pieces are kept: "us--1" gives "us", "" and "1", and an empty text gives one empty piece.
// The result therefore has at least one element, which is what lets callers use front() and back()
// without a size test.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = text.find(sep, pos);
    out.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

// Whether `cidr` lies inside one of the ranges of `prefixes` (a list of texts, or null).
bool inPrefixList(const std::string& cidr, const Json& prefixes) {
  // A null list matches nothing: as the cleanup list it holds no range back from SNAT, as the
  // allow list it rejects each range.
  if (!prefixes.is_array()) return false;
  auto network = platform::net::IpNetwork::parse(cidr);
  for (const auto& prefix : prefixes) {
    auto other = platform::net::IpNetwork::parse(platform::str(prefix));
    // The version test comes first so that subnetOf compares only ranges of one address family.
    if (network.version() == other.version() && network.subnetOf(other)) return true;
  }
  return false;
}

// The first tag with the key wins. An absent key and a null list both give "", so callers cannot
// tell the two apart.
std::string tagValue(const Json& tags, const std::string& key) {
  if (!tags.is_array()) return "";
  for (const auto& tag : tags) {
    if (tag.is_object() && tag.value("Key", Json()) == key) return platform::str(tag.at("Value"));
  }
  return "";
}

}  // namespace

bool SwitchTraffic::equalsTrue(const Json& value) { return platform::equalsTrue(value); }

std::string SwitchTraffic::regionCode(const std::string& region) {
  // Words with codes longer than one letter must be listed here, since any other word is cut to
  // its first letter. "iso" and "isob" differ for this reason: "us-iso-east-1" gives "usie1" and
  // "us-isob-east-1" gives "usibe1".
  static const std::map<std::string, std::string> words{
      {"north", "n"},      {"south", "s"},      {"east", "e"},       {"west", "w"},
      {"central", "c"},    {"northeast", "ne"}, {"northwest", "nw"}, {"southeast", "se"},
      {"southwest", "sw"}, {"gov", "g"},        {"iso", "i"},        {"isob", "ib"}};
  auto parts = split(region, '-');
  // The emptiness test of the last part is needed beside the digit test, because all_of is true
  // for an empty text: "us-east-" would otherwise pass as having a number.
  if (parts.size() < 3 || parts.front().empty() || parts.back().empty() ||
      !std::all_of(parts.back().begin(), parts.back().end(), ::isdigit)) {
    throw platform::ValueError("'" + region + "' is not an AWS region name");
  }
  std::string code = parts.front();
  // Runs over the middle parts only; the first part is already in the code and the last one, the
  // number, is appended after the loop.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    auto it = words.find(parts[i]);
    if (it != words.end()) {
      code += it->second;
    } else if (!parts[i].empty()) {
      code += parts[i].substr(0, 1);
    } else {
      // Reached for a doubled dash, as in "us--1", where the middle part is empty and has no
      // initial to take.
      throw platform::ValueError("'" + region + "' is not an AWS region name");
    }
  }
  return code + parts.back();
}

std::string SwitchTraffic::deduceGwNameWithSubnetCidr(const std::string& region,
                                                      const Json& krvn_cidr) {
  // Coded before the range is looked at, so when both are bad the error names the region.
  const std::string code = regionCode(region);
  if (!krvn_cidr.is_string()) {
    throw platform::ValueError("krvn_cidr " + platform::repr(krvn_cidr) +
                               " is not an IPv4 address range");
  }
  // Blanks around the range are the configuration check's to forgive, not the name's to carry.
  std::string text = krvn_cidr.get<std::string>();
  try {
    // Only a single range replaces the text. A pair keeps its whole text, and the cut at the first
    // slash below then leaves the address written first, so that address names the gateway.
    if (auto parts = core::krvnCidrParts(krvn_cidr); parts.size() == 1) text = parts.front();
  } catch (const platform::ValueError&) {
    // Not a range: the octet check below says so in the name's own words.
  }
  // Without a slash find gives npos and substr keeps the whole text, so a bare address is accepted
  // as well.
  auto octets = split(text.substr(0, text.find('/')), '.');
  if (octets.size() < 4) {
    throw platform::ValueError("krvn_cidr '" + text + "' is not an IPv4 address range");
  }
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    const std::string& piece = octets[i];
    // The order of these tests matters: at most three characters, all of them digits, means stoi
    // can neither throw nor overflow when it checks the upper bound.
    if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), ::isdigit) ||
        std::stoi(piece) > 255) {
      throw platform::ValueError("krvn_cidr '" + text + "' is not an IPv4 address range");
    }
    // Two hex digits and the terminator; an octet is at most 255 here, so "%02x" never needs more.
    // 10 becomes "0a" and 255 becomes "ff".
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", std::stoi(piece));
    hex += buf;
  }
  return "aws-" + code + "-" + hex + "-gw";
}

res::NetRangeCard SwitchTraffic::discoverVpcCidr(platform::aws::Client& ec2_client,
                                                 const platform::aws::Vpc& vpc,
                                                 const Json& vpcYaml) {
  const std::string vpcId = vpc.id();
  // A VPC that is already loaded with its associations costs no request; otherwise the list stays
  // null and DescribeVpcs is asked below.
  Json associations = vpc.loaded() ? vpc.data().value("CidrBlockAssociationSet", Json()) : Json();
  if (!associations.is_array()) {
    // Only one id is asked for, which is why the first entry of the reply is the VPC wanted.
    Json reply = ec2_client.call("DescribeVpcs", {{"VpcIds", Json::array({vpcId})}});
    associations = platform::item(platform::item(reply, "Vpcs").at(0), "CidrBlockAssociationSet");
  }
  const Json& allowed = platform::item(vpcYaml, "allow_vpc_cidrs");
  const Json cleanup = vpcYaml.value("cleanup_vpc_cidrs", Json());

  Json vpcCidrs = Json::array();
  Json vpcCidrsForSnat = Json::array();
  bool anyRejected = false;
  for (const auto& association : associations) {
    // Ranges in another state are passed over without a log line and do not count as rejected, so
    // they do not stop the card from reporting that all ranges are advertised.
    if (platform::item(platform::item(association, "CidrBlockState"), "State") != "associated") {
      continue;
    }
    const std::string cidr = platform::str(platform::item(association, "CidrBlock"));
    if (inPrefixList(cidr, allowed)) {
      vpcCidrs.push_back(cidr);
      if (!inPrefixList(cidr, cleanup)) vpcCidrsForSnat.push_back(cidr);
    } else {
      cutoverkitLog().info("  " + vpcId + " with cidr " + recordfolder::shown(cidr) +
                           " not matching accepted VPC cidr (filtered)");
      anyRejected = true;
    }
  }

  res::NetRangeCard card;
  if (equalsTrue(vpcYaml.value("configure_spoke_gw_hs", Json(false)))) {
    const Json advertisement = vpcYaml.value("spoke_advertisement", Json());
    if (advertisement.is_string() && !advertisement.get<std::string>().empty()) {
      // Only the advertised list is replaced; the SNAT list still holds the ranges found in the
      // VPC. The pieces are taken as written, without trimming, and the all-ranges mark stays
      // unset because the text alone decides what is advertised.
      vpcCidrs = Json::array();
      for (const auto& piece : split(advertisement.get<std::string>(), ',')) {
        vpcCidrs.push_back(piece);
      }
    } else {
      // A gateway pair adds both of its ranges, not the joined text.
      const Json krvn = vpcYaml.value("krvn_cidr", Json());
      if (!krvn.is_null()) core::appendKrvnRanges(vpcCidrs, krvn);
      // One filtered range is enough to withhold the mark, since the list then no longer covers
      // the whole VPC.
      if (!anyRejected) card.setAllVpcCidrs(true);
    }
  }
  card.setVpcCidrs(vpcCidrs);
  card.setVpcCidrsForSnat(vpcCidrsForSnat);
  return card;
}

void SwitchTraffic::discoverRouteTable(bool revert, const platform::aws::Vpc& vpc,
                                       const std::vector<Json>& tables, Json& rtb_target_rtb_map,
                                       Json& rtb_assocs_map, std::vector<std::string>* occupied) {
  // A map that is already an object is kept and added to; anything else, such as null, is replaced
  // by an empty object before it is indexed.
  if (!rtb_target_rtb_map.is_object()) rtb_target_rtb_map = Json::object();
  if (!rtb_assocs_map.is_object()) rtb_assocs_map = Json::object();
  // Holds pointers into `tables`, which stay valid because the vector is not changed during the
  // call. It is filled completely before the pairing, as a replacement may be listed ahead of its
  // original.
  std::map<std::string, const Json*> byId;
  for (const auto& t : tables) byId[platform::str(platform::item(t, "RouteTableId"))] = &t;

  // Main has to be true and not merely present, while a SubnetId counts by being there. An
  // association with neither, such as one to a gateway, is dropped.
  auto movable = [](const Json& table) {
    Json out = Json::array();
    for (const auto& a : table.value("Associations", Json::array())) {
      if (a.contains("SubnetId") || (a.contains("Main") && platform::truthy(a.at("Main")))) {
        out.push_back(a);
      }
    }
    return out;
  };

  for (const auto& table : tables) {
    const std::string id = platform::str(platform::item(table, "RouteTableId"));
    const std::string org = tagValue(table.value("Tags", Json()), "Org_RT");
    // Matches the prefix at position 0 only. Untagged tables give "" and are passed over here
    // without a warning.
    if (org.rfind("org_", 0) != 0) continue;
    const std::string original = org.substr(4);
    auto it = byId.find(original);
    // A bare "org_", a tag naming its own table and an id not among `tables` are all treated as
    // unpaired: logged, and kept out of both maps.
    if (original.empty() || original == id || it == byId.end()) {
      cutoverkitLog().warning("  **Alert** " + recordfolder::shown(id) + " carries Org_RT " +
                              recordfolder::shown(org) + ", which names no other route table of " +
                              vpc.id());
      if (revert && occupied && !movable(table).empty()) occupied->push_back(id);
      continue;
    }
    if (revert) {
      // Both maps share one key, the table that holds the associations now; the first map tells
      // where they go and the second which ones they are.
      rtb_target_rtb_map[id] = original;
      rtb_assocs_map[id] = movable(table);
    } else {
      rtb_target_rtb_map[original] = id;
      // The associations come from the original here, found through byId, and not from the tagged
      // table the loop stands on.
      rtb_assocs_map[original] = movable(*it->second);
      if (occupied && !movable(table).empty()) occupied->push_back(id);
    }
  }
}

namespace {

// Whether a get_gateway_info answer's `results` say that SNAT is on; nothing where they do not
// say, `said` then telling why.
std::optional<bool> snatIn(const Json& results, std::string& said) {
  if (!results.is_object() || !results.contains("snat")) {
    said = "the controller's answer does not say";
    return std::nullopt;
  }
  const Json& snat = results.at("snat");
  // Texts are compared exactly, so "Yes" or "on" counts as unclear and ends in the empty result
  // with the value quoted in `said`.
  if (snat == Json(true) || snat == "yes" || snat == "enabled") return true;
  if (snat == Json(false) || snat == "no" || snat == "disabled") return false;
  said = "the controller's answer says " + platform::repr(snat);
  return std::nullopt;
}

}  // namespace

std::vector<res::Spoke> SwitchTraffic::getLeafCard(const std::string& api_endpoint_url,
                                                   const std::string& CID,
                                                   const std::string& spoke_gw_name) {
  std::vector<res::Spoke> out;
  // The primary comes before its HA gateway, and configureCustomSnat sends its requests in this
  // order. The result holds zero, one or two records.
  for (const std::string& name : {spoke_gw_name, haSpokeName(spoke_gw_name)}) {
    auto reply = Korvane::get_gateway_info(
        {.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = name});
    Json body = reply.json();
    // A reply that is no JSON object is handled like a refusal: the gateway counts as not known
    // and the loop goes on to the next name.
    if (!body.is_object() || body.value("return", Json(false)) != Json(true)) {
      if (name == spoke_gw_name)
        cutoverkitLog().warning("  **Alert** " + recordfolder::shown(name) +
                                " not found in controller");
      continue;
    }
    const Json results = body.value("results", Json::object());
    res::Spoke spoke;
    spoke.gw_name = name;
    if (results.is_object()) {
      // The first of the two member names that holds a text wins; a null or non-text value under
      // the first falls through to the second. The transit gateway below is read in the same way.
      for (const char* key : {"private_ip", "private_ip_address"}) {
        if (results.contains(key) && results.at(key).is_string()) {
          spoke.private_ip = results.at(key).get<std::string>();
          break;
        }
      }
      for (const char* key : {"transit_gw", "transit_gw_name"}) {
        if (results.contains(key) && results.at(key).is_string()) {
          spoke.transit_name = results.at(key).get<std::string>();
          break;
        }
      }
    }
    // The explanation is dropped here; an unclear answer simply leaves the record's snat empty.
    std::string said;
    spoke.snat = snatIn(results, said);
    out.push_back(spoke);
  }
  return out;
}

bool SwitchTraffic::configureCustomSnat(
    const platform::aws::Vpc& vpc, const Json& vpcYaml, const std::string& api_ep_url,
    const std::string& CID, const std::string& gw_name, bool* applied, std::string* refusal,
    const std::function<void(const std::vector<res::Spoke>&)>& sending) {
  // No slash is put in between, so the address passed in has to end with its own.
  const std::string url = api_ep_url + "api";
  // Cleared before anything can throw, so that after a PolicyError the caller reads false.
  if (applied) *applied = false;
  cutoverkitLog().info("- Configure custom SNAT on " + recordfolder::shown(gw_name) + " for " +
                       vpc.id());
  const Json& policies = platform::item(vpcYaml, "snat_policies");
  const Json snatCidrs = vpcYaml.value("vpc_cidr_for_snat", Json::array());
  const std::vector<res::Spoke> spokes = getLeafCard(url, CID, gw_name);
  bool accepted = !spokes.empty();  // no record of the gateway: nothing could be configured
  if (!accepted && refusal) *refusal = "it knows no gateway " + gw_name;
  // Made for every record before the first is sent: a policy that cannot be made is the YAML
  // file's fault, and changes nothing on the controller.
  std::vector<std::pair<std::size_t, std::string>> lists;  // policies, and their text
  // Each turn adds exactly one entry or throws, which is what makes lists[at] belong to spokes[at]
  // in the sending loop.
  for (const auto& spoke : spokes) {
    Json list = Json::array();
    std::string place = "the policies of " + spoke.gw_name;
    try {
      if (policies.is_array()) {
        for (std::size_t i = 0; i < policies.size(); ++i) {
          place = "snat_policies[" + std::to_string(i) + "]";
          // Resolved anew for each record, because the result depends on the spoke handed in and
          // the primary's policy cannot stand in for the HA gateway's.
          list.push_back(res::XlatRuleDoc(policies[i]).returnXlatRule(spoke).getPolicyInDict());
        }
      }
      // Set back so that a failure in the default policies or in the dump is not blamed on the
      // last configured policy.
      place = "the policies of " + spoke.gw_name;
      if (snatCidrs.is_array()) {
        for (const auto& cidr : snatCidrs) {
          res::XlatRuleDoc doc(res::XlatRuleDoc::composeDefaultPolicy(cidr));
          list.push_back(doc.returnXlatRule(spoke).getPolicyInDict());
        }
      }
      lists.emplace_back(list.size(), list.dump());
    } catch (const std::exception& e) {
      throw PolicyError(place + ": " + e.what());
    }
  }
  if (sending && !spokes.empty()) sending(spokes);
  // A refusal does not end the loop, so the HA gateway still gets its policies when the primary's
  // were refused.
  for (std::size_t at = 0; at < spokes.size(); ++at) {
    const res::Spoke& spoke = spokes[at];
    cutoverkitLog().info("  " + recordfolder::shown(spoke.gw_name) + ": " +
                         std::to_string(lists[at].first) + " SNAT policy(ies)");
    if (DryRun) continue;
    std::string reason;
    const bool taken = Korvane::enable_snat({.api_endpoint_url = url,
                                             .CID = CID,
                                             .gw_name = spoke.gw_name,
                                             .mode = std::string(CUSTOM_SNAT_MODE),
                                             .policy_list = lists[at].second,
                                             .refusal = &reason});
    // May be true while the call returns false: if the primary takes its list and the HA gateway
    // refuses, the controller has changed all the same.
    if (taken && applied) *applied = true;
    // The first refusal is the one to mend first.
    if (!taken && accepted && refusal)
      *refusal = spoke.gw_name == gw_name ? reason : spoke.gw_name + ": " + reason;
    // Updated after the refusal is stored, since that test needs to know whether an earlier record
    // had already failed.
    accepted = taken && accepted;
  }
  // A dry run reports success even when the controller knows no record of the gateway.
  return accepted || DryRun;
}

bool SwitchTraffic::enableSingleIPSnat(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::string& gw_name, std::string* refusal) {
  cutoverkitLog().info("- Enable single IP SNAT on " + recordfolder::shown(gw_name));
  if (DryRun) return true;
  // Leaving out mode and policy list is what makes this the short request; configureCustomSnat
  // fills in both.
  return Korvane::enable_snat(
      {.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = gw_name, .refusal = refusal});
}

std::optional<bool> SwitchTraffic::snatOn(const std::string& api_endpoint_url,
                                          const std::string& CID, const std::string& gw_name,
                                          std::string* why) {
  std::string said;
  // A failing transport is turned into an empty result as well, with the exception's text as the
  // reason, so callers need no handler of their own.
  try {
    const Json body = Korvane::get_gateway_info(
                          {.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = gw_name})
                          .json();
    const Json results = body.is_object() ? body.value("results", Json()) : Json();
    if (!body.is_object() || body.value("return", Json(false)) != Json(true)) {
      said = "the controller answered: " +
             (body.is_object() ? platform::str(body.value("reason", Json("no reason given")))
                               : std::string("no reply"));
    } else if (const std::optional<bool> on = snatIn(results, said)) {
      return on;
    }
  } catch (const std::exception& e) {
    said = e.what();
  }
  // Written only when there is no answer; after a clear on or off `why` keeps what the caller had
  // in it.
  if (why) *why = said;
  return std::nullopt;
}

bool SwitchTraffic::disableCustomSnat(const std::string& api_endpoint_url, const std::string& CID,
                                      const std::string& gw_name) {
  cutoverkitLog().info("- Disable custom SNAT on " + recordfolder::shown(gw_name));
  if (DryRun) return true;
  // The same request as in disableSnat; the two differ only in their log line.
  return Korvane::disable_snat(
      {.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = gw_name});
}

bool SwitchTraffic::disableSnat(const std::string& api_endpoint_url, const std::string& CID,
                                const std::string& gw_name) {
  cutoverkitLog().info("- Disable SNAT on " + recordfolder::shown(gw_name));
  if (DryRun) return true;
  return Korvane::disable_snat(
      {.api_endpoint_url = api_endpoint_url, .CID = CID, .gw_name = gw_name});
}

}  // namespace orvik
