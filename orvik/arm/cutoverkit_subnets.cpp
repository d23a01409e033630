// The route-table mapping and the subnet re-association of the switch library.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/surveykit.h"
#include "orvik/arm/terraform.h"
#include "orvik/hcl.h"
#include "orvik/tfhead.h"
#include "platform/azure/arm.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik::arm {

using netmodel::idField;
using netmodel::lowerId;
using netmodel::text;
using platform::Json;
using recordfolder::shown;

namespace {

platform::log::Logger& cutoverkitSubnetsLog() {
  return platform::log::getLogger("orvik.arm.cutoverkit");
}

std::string stagedEntry(const Json& table) {
  return text(table, "name") + ":" + idField(text(table, "id"), SurveyKit::RG_I);
}

// The map's entry for a table id, whatever the case of either spelling.
const Json* entryOf(const Json& map, const std::string& id) {
  const std::string want = lowerId(id);
  for (const auto& [key, value] : map.items())
    if (lowerId(key) == want) return &value;
  return nullptr;
}

// Whether the subnet's table is one the switch puts subnets on: a staged main table of the
// VNet, or a copy (tagged Org_RT "org_..."). A table that cannot be read counts as neither.
bool onSwitchedTable(const platform::azure::NetworkClient& network_client, const Json& vnet,
                     const std::string& tableId) {
  try {
    const Json table =
        network_client.routeTablesGet(idField(tableId, SurveyKit::RG_I), idField(tableId, -1));
    if (SwitchTraffic::isMainRtb(vnet, table)) return true;
    const Json tags = table.value("tags", Json());
    return tags.is_object() && tags.contains("Org_RT") &&
           platform::str(tags.at("Org_RT")).rfind("org_", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The table's Org_RT tag ("org_<original>" on a copy the switch moves subnets to), "" without one.
std::string orgOf(const Json& table) {
  const Json tags = table.value("tags", Json());
  return tags.is_object() && tags.contains("Org_RT") && tags.at("Org_RT").is_string()
             ? tags.at("Org_RT").get<std::string>()
             : "";
}

// A table of the subscription that claims by its Org_RT tag to be a copy of the table named
// `original`, though the switch did not pair them (the tag's form or spelling differs, say):
// its name, or nothing when no table claims so.
std::optional<std::string> unpairedCopy(const platform::azure::NetworkClient& network_client,
                                        const std::string& original) {
  const std::string want = lowered(original);
  for (const auto& table : network_client.routeTablesListAll()) {
    const Json tags = table.value("tags", Json());
    if (!tags.is_object() || !tags.contains("Org_RT")) continue;
    std::string named = lowered(platform::str(tags.at("Org_RT")));
    if (named.rfind("org_", 0) == 0) named = named.substr(4);
    if (named == want) return text(table, "name");
  }
  return std::nullopt;
}

bool isSpokeSubnet(const std::string& name) {
  for (const auto& part : SurveyKit::korvaneSpokeSubnetNames()) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Tables are paired by id: a name may be taken in several resource groups of the
// subscription, and the Org_RT tag names the original table by name alone. A forward run pairs
// each table of that name that the VNet uses with the copy; of several copies, the one in the
// VNet's own resource group (where its Terraform module makes them) wins. A revert pairs a copy
// the VNet uses with the table of that name in the VNet's group, else with the only table of
// that name; with none (or several elsewhere) it names the table in the VNet's group, whose
// look-up then fails loudly.
Json SwitchTraffic::discoverRouteTable(const platform::azure::NetworkClient& network_client,
                                       bool revert, const Json& vnet, Json& rtb_target_rtb_map) {
  const Json tables = network_client.routeTablesListAll();
  const std::string vnetRg = lowerId(idField(text(vnet, "id"), SurveyKit::RG_I));
  auto inVnetGroup = [&](const std::string& id) {
    return lowerId(idField(id, SurveyKit::RG_I)) == vnetRg;
  };
  std::map<std::string, std::vector<const Json*>> byName;
  for (const auto& table : tables) byName[text(table, "name")].push_back(&table);
  Json stagedUdrLst = Json::array();
  for (const auto& table : tables) {
    if (isMainRtb(vnet, table)) {
      stagedUdrLst.push_back(stagedEntry(table));
      continue;
    }
    const Json tags = table.value("tags", Json());
    if (!tags.is_object() || !tags.contains("Org_RT")) continue;
    const std::string value = platform::str(tags.at("Org_RT"));
    if (value.rfind("org_", 0) != 0) {
      cutoverkitSubnetsLog().warning(
          "  **Alert** cannot find org_<routeTableId> in the Org_RT tag of new route table " +
          shown(text(table, "id")));
      continue;
    }
    const std::string original = value.substr(4);
    const std::string id = text(table, "id");
    const auto named = byName.find(original);
    const std::vector<const Json*> none;
    const std::vector<const Json*>& candidates = named == byName.end() ? none : named->second;
    if (!revert) {
      bool used = false;
      for (const Json* o : candidates) {
        if (!SurveyKit::isRouteTableUsedInVnet(*o, vnet)) continue;
        used = true;
        const std::string key = text(*o, "id");
        if (!rtb_target_rtb_map.contains(key) ||
            !inVnetGroup(platform::str(rtb_target_rtb_map[key])) || inVnetGroup(id))
          rtb_target_rtb_map[key] = id;
      }
      if (!used) continue;
    } else {
      if (!SurveyKit::isRouteTableUsedInVnet(table, vnet)) continue;
      std::optional<std::string> target;
      for (const Json* o : candidates)
        if (inVnetGroup(text(*o, "id"))) target = text(*o, "id");
      if (!target && candidates.size() == 1) target = text(*candidates.front(), "id");
      if (!target) {
        const std::string vnetId = text(vnet, "id");
        target = vnetId.substr(0, vnetId.find("/providers/")) +
                 "/providers/Microsoft.Network/routeTables/" + original;
      }
      rtb_target_rtb_map[id] = *target;
    }
    stagedUdrLst.push_back(stagedEntry(table));
  }
  return stagedUdrLst;
}

bool SwitchTraffic::atRecordedTable(const Json& subnet, const Json& original) {
  const Json& current = netmodel::prop(subnet, "routeTable");
  const bool onTable =
      current.is_object() && current.contains("id") && current.at("id").is_string();
  if (!original.is_string()) return !onTable;
  return onTable && lowerId(original.get<std::string>()) == lowerId(text(current, "id"));
}

namespace {

constexpr const char* kBlocksSection = "vnetid-tf-blocks";

// The VNet name an id names (".../virtualNetworks/<name>[/...]", any case of the type), or "".
std::string vnetNameOf(const std::string& key) {
  const std::size_t at = lowerId(key).rfind("/virtualnetworks/");
  if (at == std::string::npos) return "";
  const std::size_t end = key.find('/', at + 17);
  return key.substr(at + 17, end == std::string::npos ? std::string::npos : end - at - 17);
}

// The VNet whose file a blocks entry is ("<folder>/<vnet>.tf"), or "".
std::string vnetOfFile(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.size() > 3 && name.ends_with(".tf") ? name.substr(0, name.size() - 3) : "";
}

// The value of the line `<field> = <value>` of a block, or "".
std::string blockField(const std::string& block, const std::string& field) {
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\n', at), block.size());
    const std::string line = block.substr(at, end - at);
    at = end + 1;
    const std::size_t from = line.find_first_not_of(' ');
    const std::size_t eq = line.find('=');
    if (from == std::string::npos || eq == std::string::npos) continue;
    std::string name = line.substr(from, eq - from);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != field) continue;
    const std::size_t value = line.find_first_not_of(' ', eq + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

// Where an association block of the switch moved its subnet: the subnet's reference
// ("azurerm_subnet.<label>.id") and the name of the table, lower case, read off the module's
// reference to it: azurerm_route_table_korvane_managed["<name>"], or
// azurerm_route_table_korvane_managed_main[<n>], the VNet's main table <vnet>-main-<n+1>.
std::optional<std::pair<std::string, std::string>> blockMove(const std::string& block,
                                                             const std::string& vnetName) {
  const std::string subnet = blockField(block, "subnet_id");
  const std::string table = blockField(block, "route_table_id");
  static const std::string copy = ".azurerm_route_table_korvane_managed[\"";
  static const std::string main = ".azurerm_route_table_korvane_managed_main[";
  std::string name;
  if (const std::size_t at = table.find(copy); at != std::string::npos) {
    const std::size_t from = at + copy.size();
    const std::size_t end = table.find("\"]", from);
    if (end != std::string::npos) name = table.substr(from, end - from);
  } else if (const std::size_t at = table.find(main); at != std::string::npos) {
    const std::size_t from = at + main.size();
    const std::size_t end = table.find(']', from);
    const std::string n = end == std::string::npos ? "" : table.substr(from, end - from);
    if (!n.empty() && n.size() < 4 && n.find_first_not_of("0123456789") == std::string::npos)
      name = vnetName + "-main-" + std::to_string(std::stoi(n) + 1);
  }
  if (subnet.empty() || name.empty()) return std::nullopt;
  return std::make_pair(subnet, lowered(name));
}

// Where a subnet that sits on `table`, a table a switch moves subnets to, was before the switch
// that put it there, where that cannot be `start`, the table the record keeps for it (null: it
// had none): a copy's Org_RT tag names that table ("org_<name>"); a staged main table holds only
// subnets that had no table or the default one (""), but other hands may move a subnet there
// from another of the switch's tables while it stands, so a main table tells of a later switch
// only where the VNet's file (`tf`) holds that switch's block of the move, which no record names.
// The subnet was then moved there by a later switch, one whose record is not this one. None where
// the table agrees with the start, or where a block of the record names a move of it to that
// table (or to a main table, for a main table).
std::optional<std::string> laterSwitchFrom(const Json& vnet, const Json& subnet, const Json& table,
                                           const Json& start,
                                           const SwitchTraffic::RecordedSwitch& switched,
                                           const std::optional<std::string>& defaultName,
                                           const std::optional<std::string>& tf) {
  const std::string vnetName = text(vnet, "name");
  const std::string ref =
      "azurerm_subnet." + terraformLabel(vnetName + "_" + text(subnet, "name")) + ".id";
  const bool main = SwitchTraffic::isMainRtb(vnet, table);
  const std::string tableName = lowered(text(table, "name"));
  for (const auto& [subnetRef, to] : switched.moves)
    if (subnetRef == ref &&
        (to == tableName || (main && to.starts_with(lowered(vnetName + "-main-")))))
      return std::nullopt;
  const std::string startName =
      start.is_string() ? lowered(idField(start.get<std::string>(), -1)) : "";
  if (main) {
    const std::string header =
        "\"azurerm_subnet_route_table_association\" \"" +
        terraformLabel(vnetName + "_" + text(subnet, "name") + "_" + text(table, "name")) + "\"";
    if (startName.empty() || (defaultName && startName == lowered(*defaultName)) || !tf ||
        tf->find(header) == std::string::npos)
      return std::nullopt;
    return "";
  }
  const std::string org = orgOf(table);
  if (!org.starts_with("org_") || lowered(org.substr(4)) == startName) return std::nullopt;
  return org.substr(4);
}

}  // namespace

orvik::recordfolder::RecordPart SwitchTraffic::livePart(const std::set<std::string>& names) {
  return {[names](const std::string& section, const std::string& key) {
            if (section == kBlocksSection) return names.contains(vnetOfFile(key));
            return section != "vnetid-tf-size" && section != "vnetid-tf-head" &&
                   section != "vnetid-tf-line-end" && names.contains(vnetNameOf(key));
          },
          {}};
}

SwitchTraffic::RecordedSwitch SwitchTraffic::recordedSwitch(const Json& record, const Json& vnet) {
  RecordedSwitch out;
  if (!record.is_object()) return out;
  const std::string name = text(vnet, "name");
  const Json& blocks = record.value(kBlocksSection, Json());
  if (const auto key = Terraform::fileKey(record, name + ".tf", kBlocksSection);
      key && blocks.is_object() && blocks.contains(*key) && blocks.at(*key).is_array()) {
    out.listed = true;
    out.blocks = blocks.at(*key).size();
    for (const auto& block : blocks.at(*key))
      if (block.is_string())
        if (auto move = blockMove(block.get<std::string>(), name)) out.moves.insert(*move);
  }
  const Json& assoc = record.value("subnet_assoc", Json());
  if (assoc.is_object())
    if (const Json* entry = entryOf(assoc, text(vnet, "id")); entry && entry->is_object())
      out.starts = *entry;
  return out;
}

bool SwitchTraffic::onSwitchTable(const Json& vnet, const Json& subnet, const Json& table,
                                  const RecordedSwitch& switched) {
  if (!table.is_object()) return false;
  const std::string vnetId = text(vnet, "id"), name = text(vnet, "name");
  const std::string tableName = lowered(text(table, "name"));
  const std::string ref =
      "azurerm_subnet." + terraformLabel(name + "_" + text(subnet, "name")) + ".id";
  if (std::any_of(switched.moves.begin(), switched.moves.end(),
                  [&](const auto& move) { return move.first == ref; })) {
    // A table a block names, by id: the VNet's resource group, where its module makes the
    // tables, and the name. Whoever put the subnet there (the switch, Terraform's apply of its
    // blocks, other hands moving it from one of the switch's tables to another), its switch
    // stands there.
    const std::string group = lowerId(vnetId.substr(0, lowerId(vnetId).find("/providers/")));
    return lowerId(text(table, "id")) ==
               group + "/providers/microsoft.network/routetables/" + tableName &&
           std::any_of(switched.moves.begin(), switched.moves.end(),
                       [&](const auto& move) { return move.second == tableName; });
  }
  if (isMainRtb(vnet, table)) return true;
  const std::string org = orgOf(table);
  if (!org.starts_with("org_")) return false;
  const Json* start =
      switched.starts.is_object() ? entryOf(switched.starts, text(subnet, "id")) : nullptr;
  if (!start) return true;
  return start->is_string() &&
         lowered(idField(start->get<std::string>(), -1)) == lowered(org.substr(4));
}

bool SwitchTraffic::isSwitchBlock(const Json& vnet, const Json& subnets, const Json& tables,
                                  std::string_view block) {
  const std::string name = text(vnet, "name"), vnetId = text(vnet, "id");
  const std::string bytes(block);
  const auto move = blockMove(bytes, name);
  if (!move ||
      !blockField(bytes, "route_table_id").starts_with("module." + terraformLabel(name) + "."))
    return false;
  // The label: the second quoted word of the header's line.
  const std::string head = bytes.substr(0, bytes.find('\n'));
  const std::size_t from = head.find('"', head.find('"', head.find('"') + 1) + 1);
  const std::size_t end = from == std::string::npos ? from : head.find('"', from + 1);
  if (end == std::string::npos) return false;
  const std::string label = head.substr(from + 1, end - from - 1);
  const std::string group = lowerId(vnetId.substr(0, lowerId(vnetId).find("/providers/")));
  for (const auto& table : tables) {
    if (lowerId(text(table, "id")) !=
        group + "/providers/microsoft.network/routetables/" + move->second)
      continue;
    const Json tags = table.value("tags", Json());
    if (!isMainRtb(vnet, table) &&
        !(tags.is_object() && tags.contains("Org_RT") && tags.at("Org_RT").is_string() &&
          tags.at("Org_RT").get<std::string>().starts_with("org_")))
      continue;
    for (const auto& subnet : subnets) {
      const std::string subnetName = text(subnet, "name");
      if (move->first == "azurerm_subnet." + terraformLabel(name + "_" + subnetName) + ".id" &&
          label == terraformLabel(name + "_" + subnetName + "_" + text(table, "name")))
        return true;
    }
  }
  return false;
}

recordfolder::SwitchNow SwitchTraffic::switchNow(const Json& vnet, const Json& subnets,
                                                 const Json& tables, const Json& record) {
  const RecordedSwitch switched = recordedSwitch(record, vnet);
  std::map<std::string, const Json*> byId;
  for (const auto& table : tables) byId[lowerId(text(table, "id"))] = &table;
  recordfolder::SwitchNow now;
  now.finishable = false;  // no tool deletes a VNet's start tables
  for (const auto& subnet : subnets) {
    const Json* kept =
        switched.starts.is_object() ? entryOf(switched.starts, text(subnet, "id")) : nullptr;
    if (kept && kept->is_string()) {
      now.back.insert(kept->get<std::string>());
      if (!byId.contains(lowerId(kept->get<std::string>())))
        now.gone.insert(kept->get<std::string>());
    }
    const std::string subnetName = text(subnet, "name");
    if (subnetName == "GatewaySubnet") continue;
    const Json& delegations = netmodel::prop(subnet, "delegations");
    bool netapp = false;
    if (delegations.is_array())
      for (const auto& d : delegations)
        netapp |= netmodel::prop(d, "serviceName") == Json("Microsoft.Netapp/volumes");
    if (netapp) continue;
    const Json& current = netmodel::prop(subnet, "routeTable");
    if (!current.is_object() || !current.contains("id")) continue;
    const auto at = byId.find(lowerId(text(current, "id")));
    if (at == byId.end()) continue;  // a table that cannot be read is neither
    const Json& table = *at->second;
    if (!onSwitchTable(vnet, subnet, table, switched)) continue;
    const std::string org = orgOf(table);
    const bool main = isMainRtb(vnet, table);
    now.on.insert(subnetName + " on " + text(table, "name"));
    // Where its undo puts it: the table the record keeps for it (none: no table); without one,
    // a main table's subnet goes to none or the default one, a copy's to a table of the name its
    // tag names.
    if (!kept && !main) {
      const std::string back = org.starts_with("org_") ? org.substr(4) : text(table, "name");
      now.back.insert(back);
      if (std::none_of(tables.begin(), tables.end(), [&](const Json& t) {
            return &t != &table && org.starts_with("org_") &&
                   lowered(text(t, "name")) == lowered(org.substr(4));
          }))
        now.gone.insert(back);
    }
  }
  return now;
}

recordfolder::SwitchNow SwitchTraffic::onReplacement(const Json& vnet, const Json& subnets,
                                                     const Json& tables, const Json& record) {
  recordfolder::SwitchNow seen = switchNow(vnet, subnets, tables, Json());
  const recordfolder::SwitchNow own = switchNow(vnet, subnets, tables, record);
  seen.on.insert(own.on.begin(), own.on.end());
  seen.back.insert(own.back.begin(), own.back.end());
  seen.gone.insert(own.gone.begin(), own.gone.end());
  return seen;
}

SwitchTraffic::Judged SwitchTraffic::judged(const std::string& path,
                                            const std::set<std::string>& names) {
  Judged out{path, Json(), recordfolder::writtenAt(path)};
  try {
    out.data = recordfolder::readRecordPart(path, livePart(names));
  } catch (const std::exception&) {
    // A record that cannot be read shows no switch.
  }
  return out;
}

std::map<std::string, SwitchTraffic::VnetState> SwitchTraffic::vnetStates(
    const platform::azure::NetworkClient& network_client, const Judged& judgedRecord,
    const std::set<std::string>& names, const std::vector<Judged>& rivals) {
  const Json& record = judgedRecord.data;
  // The VNets the record names, by id (as the record spells it, cut after the VNet's name), for
  // each name asked about.
  std::map<std::string, std::set<std::string>> ids;
  if (record.is_object()) {
    for (const auto& [section, entries] : record.items()) {
      if (!entries.is_object() || section == kBlocksSection || section == "vnetid-tf-size" ||
          section == "vnetid-tf-head" || section == "vnetid-tf-line-end")
        continue;
      for (const auto& [key, value] : entries.items()) {
        const std::string name = vnetNameOf(key);
        if (!names.contains(name)) continue;
        const std::size_t end = key.find('/', lowerId(key).rfind("/virtualnetworks/") + 17);
        ids[name].insert(key.substr(0, end));
      }
    }
  }
  std::optional<Json> tables;
  std::map<std::string, VnetState> out;
  for (const auto& [name, vnetIds] : ids) {
    for (const std::string& id : vnetIds) {
      // Only the subscription asked tells of its VNets.
      if (lowerId(idField(id, 2)) != lowerId(network_client.subscriptionId()))
        throw std::runtime_error(name + " lies in subscription " + idField(id, 2) + ", not in " +
                                 network_client.subscriptionId());
      const Json subnets = network_client.subnetsList(idField(id, SurveyKit::RG_I), name);
      if (!tables) tables = network_client.routeTablesListAll();
      const Json vnet{{"id", id}, {"name", name}};
      std::vector<recordfolder::SwitchNow> others;
      std::vector<const Judged*> from;
      for (const Judged& rival : rivals) {
        const auto named =
            recordfolder::networksIn(recordfolder::Cloud::Azure, "revert.json", rival.data);
        if (!std::binary_search(named.begin(), named.end(), name)) continue;
        others.push_back(switchNow(vnet, subnets, *tables, rival.data));
        others.back().written = rival.written;
        from.push_back(&rival);
      }
      recordfolder::SwitchNow now = switchNow(vnet, subnets, *tables, record);
      now.written = judgedRecord.written;
      VnetState state;
      state.id = id;
      state.state = recordfolder::stateOf(now, others, {});
      for (const std::string& gone : now.gone) state.gone.insert(idField(gone, -1));
      for (std::size_t i = 0; i < others.size(); ++i)
        if (std::any_of(now.on.begin(), now.on.end(),
                        [&](const std::string& move) { return others[i].on.contains(move); }))
          state.holders.push_back(from[i]->path);
      // Of several ids naming the VNet, the one whose undo still changes something decides.
      if (!out.contains(name) || recordfolder::stillUndoes(state.state)) out[name] = state;
      if (recordfolder::stillUndoes(state.state)) break;
    }
  }
  return out;
}

std::set<std::string> SwitchTraffic::vnetsUndoWouldChange(
    const platform::azure::NetworkClient& network_client, const Judged& record,
    const std::set<std::string>& names, const std::vector<Judged>& rivals,
    const std::shared_ptr<res::AzureCredential>& cred,
    const std::function<bool(const std::string& name)>& revertDone,
    const std::function<bool(const std::string& name)>& switchStands) {
  std::set<std::string> out;
  for (const auto& [name, state] : vnetStates(network_client, record, names, rivals))
    if (recordfolder::stillUndoes(state.state) ||
        (state.state == recordfolder::SwitchState::Reverted && !(revertDone && revertDone(name)) &&
         !leftToPutBack(network_client, cred, record.data, state.id,
                        switchStands && switchStands(name))
              .empty()))
      out.insert(name);
  return out;
}

std::set<std::string> SwitchTraffic::recordUndoWouldChange(
    const platform::azure::NetworkClient& network_client,
    const std::shared_ptr<res::AzureCredential>& cred, const std::string& path, bool used,
    bool theirs, const std::set<std::string>& names, const std::vector<std::string>& rivals) {
  // A record in a folder no run uses is a stale copy of a switch that a record a run uses
  // holds, whenever either was written; between folders runs use, the later one is live.
  std::vector<Judged> judgedRivals;
  for (const std::string& rival : rivals) {
    judgedRivals.push_back(judged(rival, names));
    if (!used) judgedRivals.back().written = std::numeric_limits<std::int64_t>::max();
  }
  // Such a copy of a switch whose revert finished in the VNet's file (no record a run uses
  // names the VNet, and its file, switched as the copy records it, taken out since) is stale
  // whatever other hands changed since (a peering, a hub connection, a lock): only a revert that
  // stopped is held back (its record kept, its file still switched, or a copy of its record,
  // which no longer names the file it took out).
  auto revertDone = [&](const std::string& name) {
    if (used || theirs) return false;
    for (const auto& rival : judgedRivals) {
      const auto named =
          recordfolder::networksIn(recordfolder::Cloud::Azure, "revert.json", rival.data);
      if (std::binary_search(named.begin(), named.end(), name)) return false;
    }
    try {
      return Terraform::switchTakenOut(name, recordfolder::readRecord(path));
    } catch (const std::exception&) {
      return false;
    }
  };
  // Its switch still standing in the VNet's file, where no subnet sits on its tables: it was
  // never reverted there, and its undo would put back nothing but a lock it lifted.
  auto stands = [&](const std::string& name) {
    try {
      return Terraform::switchStands(name, recordfolder::readRecord(path));
    } catch (const std::exception&) {
      return false;
    }
  };
  return vnetsUndoWouldChange(
      network_client,
      {path, recordfolder::readRecordPart(path, livePart(names)), recordfolder::writtenAt(path)},
      names, judgedRivals, cred, revertDone, stands);
}

namespace {

// The record's entry of `section` for the VNet `vnetId` (any case of the id), or null.
Json vnetEntry(const Json& record, const char* section, const std::string& vnetId) {
  const Json& all = record.is_object() ? record.value(section, Json()) : Json();
  const Json* mine = all.is_object() ? entryOf(all, vnetId) : nullptr;
  return mine ? *mine : Json();
}

}  // namespace

std::vector<std::string> SwitchTraffic::recordedBesideSubnets(const Json& record,
                                                              const std::string& vnetId,
                                                              bool withLock) {
  std::vector<std::string> out;
  const Json peerings = vnetEntry(record, "peering_prop", vnetId);
  if (peerings.is_array())
    for (const auto& entry : peerings) {
      if (!entry.is_object()) continue;
      const Json kept = entry.value("localPeering", Json());
      const Json flag = kept.is_object() ? kept.value("use_remote_gateways", Json()) : Json();
      out.push_back("peering " + tfhead::inMessage(entry.value("localPeeringName", "")) +
                    (flag.is_boolean()
                         ? std::string(" (use_remote_gateways ") +
                               (flag.get<bool>() ? "true" : "false") + " before the switch)"
                         : ""));
    }
  const Json connections = vnetEntry(record, "vhc_list", vnetId);
  if (connections.is_array())
    for (const auto& stored : connections)
      if (stored.is_object())
        out.push_back("hub connection " + tfhead::inMessage(stored.value("name", "")) + " to " +
                      tfhead::inMessage(idField(stored.value("id", ""), 8)));
  const Json propagation = vnetEntry(record, "rtb_prop", vnetId);
  // The tables by the value the record keeps: [0] enabled, [1] disabled before the switch.
  std::vector<std::string> tables[2];
  if (propagation.is_array())
    for (const auto& entry : propagation) {
      if (!entry.is_object()) continue;
      const Json earlier = entry.value("disable_bgp_route_propagation", Json());
      tables[earlier.is_boolean() && earlier.get<bool>()].push_back(
          tfhead::inMessage(entry.value("route_table_name", "")));
    }
  for (int disabled : {0, 1}) {
    const std::vector<std::string>& names = tables[disabled];
    if (names.empty()) continue;
    std::string listed = names.front();
    for (std::size_t i = 1; i < names.size(); ++i)
      listed += (i + 1 == names.size() ? " and " : ", ") + names[i];
    out.push_back("gateway-route propagation of " + listed + " (" +
                  (disabled ? "disabled" : "enabled") + " before the switch)");
  }
  if (withLock)
    for (const Json& lock : recordedLocks(vnetEntry(record, "vnet_lock", vnetId)))
      out.push_back("lock " + tfhead::inMessage(lock.value("name", "")));
  return out;
}

namespace {

// One thing a record's undo would put back beyond the subnets that differs from what stands.
struct Differs {
  enum Kind { Peering, Lock, HubConnection, Propagation } kind;
  std::string name;
  std::string flag;  // Peering: the flag that differs ("use_remote_gateways", ...)
  bool now = false;  // Peering, Propagation: its value now (propagation: on)
};

// What the record's undo of the VNet `vnetId` would put back beyond the subnets, as the cloud
// shows it now; `lockOnly`: only the lock; `flags`: the peering flags compared. Throws where the
// cloud cannot tell; what is gone has nothing to put back.
std::vector<Differs> differences(const platform::azure::NetworkClient& network_client,
                                 const std::shared_ptr<res::AzureCredential>& cred,
                                 const Json& record, const std::string& vnetId, bool lockOnly,
                                 const std::vector<std::pair<const char*, const char*>>& flags) {
  std::vector<Differs> out;
  auto entries = [&](const char* section) {
    // A switch that still stands in its file put back nothing but the lock it lifted.
    if (lockOnly && std::string(section) != "vnet_lock") return Json();
    return vnetEntry(record, section, vnetId);
  };
  // A target that is gone has nothing to put back; any other refusal cannot tell.
  auto gone = [](const std::exception& e) {
    const auto* arm = dynamic_cast<const platform::azure::ArmError*>(&e);
    return arm && arm->status() == 404;
  };
  const Json peerings = entries("peering_prop");
  if (peerings.is_array())
    for (const auto& entry : peerings) {
      if (!entry.is_object()) continue;
      const Json kept = entry.value("localPeering", Json());
      const std::string name = entry.value("localPeeringName", "");
      try {
        const Json now = network_client.virtualNetworkPeeringsGet(
            entry.value("localRgName", ""), entry.value("localVnetName", ""), name);
        for (const auto& [snake, camel] : flags)
          if (kept.is_object() && kept.contains(snake) && kept.at(snake).is_boolean() &&
              netmodel::prop(now, camel) != kept.at(snake)) {
            out.push_back(
                {Differs::Peering, name, snake, netmodel::prop(now, camel) == Json(true)});
            break;
          }
      } catch (const std::exception& e) {
        if (!gone(e)) throw;
      }
    }
  const std::vector<Json> locks = SwitchTraffic::recordedLocks(entries("vnet_lock"));
  if (!locks.empty() && cred) {
    const Json listed =
        platform::azure::LockClient(cred->getSPC(), cred->getSubId())
            .listAtResourceLevel(idField(vnetId, SurveyKit::RG_I), "Microsoft.Network", "",
                                 "virtualNetworks", idField(vnetId, -1));
    for (const Json& lock : locks) {
      const std::string name = lock.value("name", "");
      if (std::none_of(listed.begin(), listed.end(),
                       [&](const Json& l) { return l.value("name", "") == name; }))
        out.push_back({Differs::Lock, name, "", false});
    }
  }
  const Json connections = entries("vhc_list");
  if (connections.is_array())
    for (const auto& stored : connections) {
      const std::string id = text(stored, "id");
      // <hub>/hubVirtualNetworkConnections/<name>: the hub's subscription asked, where known.
      const std::string hubSub = idField(id, 2);
      auto hubCred = res::RunScope().generateAzureCredential(hubSub);
      if (!hubCred) throw std::runtime_error("no credential for hub subscription " + hubSub);
      try {
        netmodel::networkClient(hubCred).hubVirtualNetworkConnectionsGet(
            idField(id, SurveyKit::RG_I), idField(id, 8), text(stored, "name"));
      } catch (const std::exception& e) {
        if (!gone(e)) throw;
        out.push_back({Differs::HubConnection, text(stored, "name"), "", false});
      }
    }
  const Json propagation = entries("rtb_prop");
  if (propagation.is_array())
    for (const auto& entry : propagation) {
      if (!entry.is_object()) continue;
      const std::string name = entry.value("route_table_name", "");
      const Json earlier = entry.value("disable_bgp_route_propagation", Json());
      try {
        const Json table = network_client.routeTablesGet(entry.value("resource_group", ""), name);
        const Json disabled = netmodel::prop(table, "disableBgpRoutePropagation");
        if (disabled != Json(earlier.is_boolean() && earlier.get<bool>()))
          out.push_back({Differs::Propagation, name, "", disabled != Json(true)});
      } catch (const std::exception& e) {
        if (!gone(e)) throw;
      }
    }
  return out;
}

}  // namespace

std::vector<std::string> SwitchTraffic::leftToPutBack(
    const platform::azure::NetworkClient& network_client,
    const std::shared_ptr<res::AzureCredential>& cred, const Json& record,
    const std::string& vnetId, bool lockOnly) {
  std::vector<std::string> out;
  for (const Differs& d : differences(network_client, cred, record, vnetId, lockOnly,
                                      {{"use_remote_gateways", "useRemoteGateways"},
                                       {"allow_gateway_transit", "allowGatewayTransit"}})) {
    switch (d.kind) {
      case Differs::Peering:
        out.push_back("peering " + d.name + " (" + d.flag + ")");
        break;
      case Differs::Lock:
        out.push_back("lock " + d.name);
        break;
      case Differs::HubConnection:
        out.push_back("hub connection " + d.name);
        break;
      case Differs::Propagation:
        out.push_back("gateway-route propagation of " + d.name);
        break;
    }
  }
  return out;
}

std::vector<std::string> SwitchTraffic::differsNow(
    const platform::azure::NetworkClient& network_client,
    const std::shared_ptr<res::AzureCredential>& cred, const Json& record,
    const std::string& vnetId) {
  std::vector<std::string> out;
  for (const Differs& d : differences(network_client, cred, record, vnetId, false,
                                      {{"use_remote_gateways", "useRemoteGateways"}})) {
    const std::string name = tfhead::inMessage(d.name);
    switch (d.kind) {
      case Differs::Peering:
        out.push_back(d.flag + " of peering " + name + (d.now ? " on" : " off"));
        break;
      case Differs::Lock:
        out.push_back("lock " + name + " missing");
        break;
      case Differs::HubConnection:
        out.push_back("hub connection " + name + " missing");
        break;
      case Differs::Propagation:
        out.push_back("propagation of " + name + (d.now ? " on" : " off"));
        break;
    }
  }
  return out;
}

namespace {

// Whether `name` is of a route table's name's form: 1 to 80 letters, digits, underscores, periods
// and hyphens, starting with a letter or digit and ending with a letter, digit or underscore.
bool tableNameForm(const std::string& name) {
  auto word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; };
  return !name.empty() && name.size() <= 80 && std::all_of(name.begin(), name.end(), word) &&
         std::isalnum(static_cast<unsigned char>(name.front())) &&
         (std::isalnum(static_cast<unsigned char>(name.back())) || name.back() == '_');
}

// The region of a resource as Resource Manager spells it in either form ("West US", "westus"),
// lower case without blanks.
std::string regionOf(const Json& resource) {
  const Json location = resource.is_object() ? resource.value("location", Json()) : Json();
  std::string out;
  for (char c : location.is_string() ? location.get<std::string>() : std::string())
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string SwitchTraffic::tagWay(const Json& vnet, const Json& copy, const Json& tables,
                                  const std::string& start) {
  const std::string org = orgOf(copy);
  const std::string name = org.starts_with("org_") ? org.substr(4) : std::string();
  const std::string vnetId = text(vnet, "id");
  const std::string vnetRg = lowerId(idField(vnetId, SurveyKit::RG_I));
  std::string why;
  if (!tableNameForm(name)) {
    why = "it is not of the form org_<route table name>";
  } else {
    std::vector<const Json*> named;
    const Json* inGroup = nullptr;
    if (tables.is_array())
      for (const Json& table : tables) {
        if (lowered(text(table, "name")) != lowered(name)) continue;
        named.push_back(&table);
        if (lowerId(idField(text(table, "id"), SurveyKit::RG_I)) == vnetRg) inGroup = &table;
      }
    const Json* table = inGroup ? inGroup : named.size() == 1 ? named.front() : nullptr;
    const std::string tableName = table ? text(*table, "name") : "";
    const std::string tableId = table ? text(*table, "id") : "";
    const std::size_t main = tableName.rfind("-main-");
    const std::string tags = table ? orgOf(*table) : std::string();
    if (named.empty()) {
      why = "no route table of that name stands in subscription " +
            tfhead::inMessage(idField(vnetId, 2));
    } else if (!table) {
      why = "route tables of that name stand in " + std::to_string(named.size()) +
            " resource groups, none of them " + tfhead::inMessage(text(vnet, "name")) + "'s";
    } else if (tags.starts_with("org_")) {
      why = "that route table is itself a copy a switch moves subnets to";
    } else if (main != std::string::npos && main > 0 &&
               isMainRtb({{"id", tableId.substr(0, lowerId(tableId).find("/providers/")) +
                                     "/providers/Microsoft.Network/virtualNetworks/" +
                                     tableName.substr(0, main)},
                          {"name", tableName.substr(0, main)}},
                         *table)) {
      why = "that route table is the staged main table of VNet " +
            tfhead::inMessage(tableName.substr(0, main));
    } else if (!regionOf(*table).empty() && !regionOf(vnet).empty() &&
               regionOf(*table) != regionOf(vnet)) {
      why = "that route table lies in " + tfhead::inMessage(text(*table, "location")) +
            ", another region than " + tfhead::inMessage(text(vnet, "name")) + "'s";
    } else {
      return tfhead::inMessage(tableName) + ", the route table it had before that switch";
    }
  }
  return "the route table it had before that switch; its Org_RT tag " + tfhead::inMessage(org) +
         " cannot be followed (" + why + "), and the other reading is this record's start, " +
         tfhead::inMessage(start);
}

std::set<std::string> SwitchTraffic::movedByOtherSwitches(
    const Json& yaml, const platform::azure::NetworkClient& network_client, const Json& vnet,
    const Json& rtb_target_rtb_map, const Json& record, const std::string& again) {
  auto& log = cutoverkitSubnetsLog();
  const RecordedSwitch switched = recordedSwitch(record, vnet);
  // A record this version's switch wrote keeps where each subnet it moved was before: one it
  // keeps no start for was moved by another switch.
  const bool keepsStarts = record.is_object() && (record.contains("subnet_assoc") ||
                                                  record.contains(recordfolder::kWrittenField));
  const std::string vnetName = text(vnet, "name");
  std::optional<std::string> defaultName;
  const Json& defaultSuffix = platform::item(yaml, "default_route_table");
  if (!defaultSuffix.is_null()) defaultName = vnetName + "-" + platform::str(defaultSuffix);
  std::optional<Json> tables;                    // the subscription's, listed once where asked
  std::optional<std::optional<std::string>> tf;  // the VNet's file, read once where asked
  std::set<std::string> out;
  for (const Json& subnet :
       network_client.subnetsList(idField(text(vnet, "id"), SurveyKit::RG_I), vnetName)) {
    const std::string name = text(subnet, "name");
    const Json& delegations = netmodel::prop(subnet, "delegations");
    bool netapp = false;
    if (delegations.is_array())
      for (const auto& d : delegations)
        netapp |= netmodel::prop(d, "serviceName") == Json("Microsoft.Netapp/volumes");
    const Json& current = netmodel::prop(subnet, "routeTable");
    if (name == "GatewaySubnet" || netapp || !current.is_object() || !current.contains("id"))
      continue;
    const std::string rtName = idField(text(current, "id"), -1);
    const Json* kept =
        switched.starts.is_object() ? entryOf(switched.starts, text(subnet, "id")) : nullptr;
    // Where it was before that switch is in that switch's record, or in the table's tag, never
    // in this one. It is left, named with the way back.
    auto left = [&](const std::string& why, const std::string& handWay) {
      log.error("  **Error** " + shown(name) + " sits on " + shown(rtName) +
                ", a route table a switch moves subnets to, and " + why +
                " (another switch moved it there, one whose record is not this one): it is "
                "left where it is and the record is kept. Revert with the record of the switch "
                "that moved it, where a copy of it is kept, or put it back by hand on " +
                handWay + ", then revert again" + (again.empty() ? "" : " (" + again + ")"));
      out.insert(lowerId(text(subnet, "id")));
    };
    const std::string noneOrDefault =
        "the route table it had before that switch (one that had none: take it off " +
        shown(rtName) + ")";
    if (!kept) {
      if (keepsStarts && (rtName.rfind(vnetName + "-main-", 0) == 0 ||
                          entryOf(rtb_target_rtb_map, text(current, "id"))))
        left("this record keeps no start for it", noneOrDefault);
      continue;
    }
    if (atRecordedTable(subnet, *kept)) continue;
    if (!tables) tables = network_client.routeTablesListAll();
    const auto at = std::find_if(tables->begin(), tables->end(), [&](const Json& t) {
      return lowerId(text(t, "id")) == lowerId(text(current, "id"));
    });
    if (at == tables->end()) continue;
    if (!tf) tf = platform::readRegularFile(Terraform::base + "/" + vnetName + ".tf");
    const auto before = laterSwitchFrom(vnet, subnet, *at, *kept, switched, defaultName, *tf);
    if (!before) continue;
    const std::string start = kept->is_string() ? idField(kept->get<std::string>(), -1) : "None";
    if (before->empty())
      left("only subnets that had no route table or the default one, while this record has it "
           "on " +
               shown(start) + " before its switch",
           noneOrDefault);
    else
      left("its Org_RT tag names " + tfhead::inMessage(*before) +
               " as the table it had before, while this record has it on " + shown(start) +
               " before its switch",
           tagWay(vnet, *at, *tables, start));
  }
  return out;
}

void SwitchTraffic::updateSubnetAssociation(const Json& yaml, const Json& revert,
                                            const platform::azure::NetworkClient& network_client,
                                            const Json& vnet, const Json& rtb_target_rtb_map,
                                            const Json& record, bool finishing,
                                            const std::string& again,
                                            const std::set<std::string>* left) {
  auto& log = cutoverkitSubnetsLog();
  const RecordedSwitch switched = recordedSwitch(record, vnet);
  std::optional<Json> tables;  // the subscription's, listed once where a revert asks
  std::optional<std::set<std::string>> standing;  // where it sits on replacement tables
  log.info("- Switch subnet to route-table association");
  const bool forward = revert == Json(false);
  const std::set<std::string> leftHere =
      forward ? std::set<std::string>()
      : left  ? *left
              : movedByOtherSwitches(yaml, network_client, vnet, rtb_target_rtb_map, record, again);
  const std::string rg = idField(text(vnet, "id"), SurveyKit::RG_I);
  const std::string vnetName = text(vnet, "name");
  const Json subnets = network_client.subnetsList(rg, vnetName);
  int counter = 0;
  std::optional<Json> defaultTable;
  std::optional<std::string> defaultName;
  const Json& defaultSuffix = platform::item(yaml, "default_route_table");
  if (!defaultSuffix.is_null()) {
    defaultName = vnetName + "-" + platform::str(defaultSuffix);
    try {
      defaultTable = network_client.routeTablesGet(rg, *defaultName);
    } catch (const std::exception& e) {
      log.info("  **Alert** " + shown(*defaultName) + " not found");
      log.debug("  **Alert** " + shown(e.what()));
    }
  }
  platform::item(yaml, "subscriptionId");
  const Json& subscriptionInfo = platform::item(yaml, "subscriptionInfo");

  for (Json subnet : subnets) {
    const std::string name = text(subnet, "name");
    if (name == "GatewaySubnet") {
      log.info("  found Azure " + shown(name) + " -- skipped ");
      continue;
    }
    const Json& delegations = netmodel::prop(subnet, "delegations");
    if (!delegations.is_array()) throw platform::KeyError("delegations");
    bool netapp = false;
    for (const auto& d : delegations)
      netapp |= netmodel::prop(d, "serviceName") == Json("Microsoft.Netapp/volumes");
    if (netapp) {
      log.info("  " + shown(name) + " delegated to Microsoft.Netapp/volumes -- skipped");
      continue;
    }
    const Json& current = netmodel::prop(subnet, "routeTable");
    const std::optional<std::string> rtName =
        current.is_object() && current.contains("id")
            ? std::optional<std::string>(idField(text(current, "id"), -1))
            : std::nullopt;
    std::optional<Json> target;
    Json record;
    if (forward) {
      std::string targetName;
      std::string ref;
      if (!rtName || (defaultName && *rtName == *defaultName)) {
        targetName = vnetName + "-main-" + std::to_string(counter % 2 + 1);
        ref = "module." + terraformLabel(vnetName) + ".azurerm_route_table_korvane_managed_main[" +
              std::to_string(counter % 2) + "].id";
        ++counter;
        try {
          target = network_client.routeTablesGet(rg, targetName);
        } catch (const std::exception& e) {
          log.error("  **Error** " + shown(e.what()));
          return;
        }
        log.info("  associate " + shown(name) + " to " + shown(targetName));
      } else {
        if (isSpokeSubnet(name)) {
          log.info("  spoke gw subnet " + shown(name) + " -- skipped");
          continue;
        }
        const Json* mapped = entryOf(rtb_target_rtb_map, text(current, "id"));
        if (!mapped) {
          // Left on its table. A table with a copy that the switch could not use is a fault;
          // one with no copy at all, or already a new or staged table, is the operator's choice.
          const std::optional<std::string> copy =
              onSwitchedTable(network_client, vnet, text(current, "id"))
                  ? std::nullopt
                  : unpairedCopy(network_client, *rtName);
          if (copy) {
            log.error("  **Error** " + shown(name) + " associated to " + shown(*rtName) +
                      ", whose copy " + shown(*copy) + " cannot be paired with it -- not switched");
          } else {
            log.warning("  **Alert** " + shown(name) + " associated to " + shown(*rtName) +
                        " not copied -- skipped");
          }
          continue;
        }
        const std::string targetId = platform::str(*mapped);
        target = network_client.routeTablesGet(idField(targetId, SurveyKit::RG_I),
                                               idField(targetId, -1));
        targetName = text(*target, "name");
        log.info("  switch " + shown(name) + " from " + shown(*rtName) + " to " +
                 shown(targetName));
        ref = "module." + terraformLabel(vnetName) + ".azurerm_route_table_korvane_managed[" +
              hclString(targetName) + "].id";
      }
      record = Json::object();
      record["vnet_name"] = vnetName;
      record["subnet_id"] = text(subnet, "id");
      record["subnet_ref"] = "azurerm_subnet." + terraformLabel(vnetName + "_" + name) + ".id";
      record["route_table_id"] = text(*target, "id");
      record["route_table_ref"] = ref;
      record["rname"] = terraformLabel(vnetName + "_" + name + "_" + text(*target, "name"));
      record["provider"] = platform::item(subscriptionInfo, "alias");
    } else {
      const std::string subnetId = text(subnet, "id");
      // A subnet the switch recorded goes back to exactly the table it had, or to none; this
      // comes first, as the switch may have moved a spoke subnet or a subnet without a table.
      const Json* kept = switched.starts.is_object() ? entryOf(switched.starts, subnetId) : nullptr;
      const bool known = kept != nullptr;
      // Another switch moved it (named already): left where it is. Only an earlier version's
      // record, which keeps no starts at all, leaves the start of a subnet on a replacement
      // table to be read off that table.
      if (leftHere.contains(lowerId(subnetId))) continue;
      if (!known && !rtName) {
        log.warning("  **Alert** Subnet " + shown(name) +
                    " without route table detected during revert traffic -- skipped");
        continue;
      }
      if (!known && name.find("korvane-spoke") != std::string::npos) {
        log.info("  spoke gw subnet " + shown(name) + " -- skipped");
        continue;
      }
      if (known) {
        const Json& original = *kept;
        if (atRecordedTable(subnet, original)) continue;
        const std::string start =
            original.is_string() ? idField(original.get<std::string>(), -1) : "None";
        const std::string from = rtName ? *rtName : "None";
        if (original.is_string()) {
          // A start table that is gone (the pre-stage revert deletes its table) has no subnet
          // to take back: the subnet stays where it is.
          const std::string back = original.get<std::string>();
          try {
            network_client.routeTablesGet(idField(back, SurveyKit::RG_I), idField(back, -1));
          } catch (const platform::azure::ArmError& e) {
            if (e.status() != 404) throw;
            log.warning("  **Alert** " + shown(name) + " stays on " + shown(from) + ": " +
                        shown(idField(back, -1)) + ", where it was before the switch, is gone");
            continue;
          }
        }
        // Only off a replacement table: one its switch put it on, as its record says, or one
        // another switch of it did (a staged main table, a copy). Anywhere else, other hands
        // moved it since: theirs to keep.
        bool switchTable = false;
        if (rtName) {
          if (!tables) tables = network_client.routeTablesListAll();
          if (!standing) standing = onReplacement(vnet, subnets, *tables, record).on;
          const std::string here = lowered(name + " on " + *rtName);
          switchTable = std::any_of(standing->begin(), standing->end(),
                                    [&](const std::string& on) { return lowered(on) == here; });
        }
        if (!switchTable) {
          const std::string where = shown(name) + " sits on " + shown(from) +
                                    ", not on a table its switch put it on, and was on " +
                                    shown(start) + " before the switch: left where it is";
          if (finishing)
            log.info("  " + where + ", and its revert goes on");
          else
            log.warning("  **Alert** " + where + " (moved by other hands since)");
          continue;
        }
        if (original.is_string()) {
          target = Json{{"id", original}};
          log.info("  re-associate " + shown(name) + " from " + shown(from) + " to " +
                   shown(idField(original.get<std::string>(), -1)));
        } else {
          log.info("  re-associate " + shown(name) + " from " + shown(from) + " to None");
        }
      } else if (rtName->rfind(vnetName + "-main-", 0) == 0) {
        if (defaultTable) {
          log.info("  re-associate " + shown(name) + " from " + shown(*rtName) + " to " +
                   shown(*defaultName));
          target = defaultTable;
        } else {
          log.info("  re-associate " + shown(name) + " from " + shown(*rtName) + " to None");
        }
      } else {
        const Json* mapped = entryOf(rtb_target_rtb_map, text(current, "id"));
        if (!mapped) {
          log.warning("  **Alert** " + shown(name) + " is using a route table " + shown(*rtName) +
                      " that has not been copied -- skipped");
          continue;
        }
        const std::string originalId = platform::str(*mapped);
        try {
          target = network_client.routeTablesGet(idField(originalId, SurveyKit::RG_I),
                                                 idField(originalId, -1));
        } catch (const std::exception& e) {
          log.error("  **Error** " + shown(e.what()));
          continue;
        }
        log.info("  switch " + shown(name) + " from " + shown(*rtName) + " to " +
                 shown(text(*target, "name")));
      }
    }
    if (target)
      subnet["properties"]["routeTable"] = {{"id", text(*target, "id")}};
    else
      subnet["properties"].erase("routeTable");
    if (!DryRun)
      lib::arm_utils::sendChange(lib::arm_utils::subnetChange(vnet, name, "changing"), [&] {
        network_client.subnetsBeginCreateOrUpdate(rg, vnetName, name, subnet).result();
      });
    // Recorded once the subnet has moved, so that the Terraform files never claim a move that
    // did not take place.
    if (forward) Terraform::createSubnetAssociationTf(record);
  }
}

}  // namespace orvik::arm
