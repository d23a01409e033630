/*
 * Gives the subnets of a VNet that have no route table a default one, and on revert takes it away
 * again by following a JSON record. In a forward run createRouteTable has to come before
 * updateSubnetAssociation, which looks the table up; in a revert it has to come after, because it
 * drops the record entry that the detaching reads. The choice for each subnet is made in
 * subnetTarget, and changes() asks the same function without a log, so its list follows the same
 * rules as the walk. The static DryRun, RecordFile and Owner steer the calls.
 */
#include "orvik/arm/preflightkit.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "orvik/arm/lib/arm_utils.h"
#include "orvik/arm/netmodel.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/surveykit.h"
#include "orvik/recordfolder.h"
#include "platform/azure/arm.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm {

namespace {

using platform::Json;
using recordfolder::shown;

platform::log::Logger& preflightkitLog() { return platform::log::getLogger("orvik.arm.preflightkit"); }

std::string groupOf(const Json& vnet) {
  return SurveyKit::idPart(platform::str(platform::item(vnet, "id")), SurveyKit::RG_I);
}

using netmodel::sameId;

const std::string& recordFile() {
  if (PreStage::RecordFile.empty())
    throw std::logic_error("the pre-stage record file is not set");
  return PreStage::RecordFile;
}

// Reads the file from disk on each call, so a caller sees what an earlier recordForward stored.
RecordFile openRecord() { return RecordFile(recordFile()); }

// Lower case because Azure ids compare without regard to case: one VNet spelled in two ways must
// not get two entries.
std::string vnetKey(const Json& vnet) {
  return netmodel::lowerId(platform::str(platform::item(vnet, "id")));
}

// The VNet's entry of the record, or null when it has none.
Json entryOf(const Json& record, const Json& vnet) {
  const std::string key = vnetKey(vnet);
  // A value that is not an object counts as no entry; recordForward replaces such a value.
  return record.contains(key) && record[key].is_object() ? record[key] : Json();
}

// Changes the VNet's entry (made when missing) and writes the record at once.
void recordForward(const Json& vnet, const std::function<void(Json&)>& change) {
  // Opens, changes and stores in one go. A caller that kept its own RecordFile open across this
  // call and stored it later would overwrite the change.
  RecordFile record = openRecord();
  Json& entry = record.data()[vnetKey(vnet)];
  if (!entry.is_object()) {
    entry = {{"route_table", nullptr}, {"created", false}, {"subnets", Json::array()}};
    // Written only when the entry is made, so a later run under another Owner leaves the first
    // name in place.
    if (!PreStage::Owner.empty()) entry["yaml_file"] = PreStage::Owner;
  }
  change(entry);
  record.store();
}

bool recordedSubnet(const Json& entry, const Json& subnetId) {
  const Json& subnets = entry.value("subnets", Json::array());
  if (!subnets.is_array()) return false;
  return std::any_of(subnets.begin(), subnets.end(),
                     [&](const Json& id) { return sameId(id, subnetId); });
}

bool delegatedToNetapp(const Json& subnet) {
  const Json& delegations = netmodel::prop(subnet, "delegations");
  if (!delegations.is_array()) return false;
  // One matching delegation is enough, and the service name has to match exactly, case included.
  return std::any_of(delegations.begin(), delegations.end(), [](const Json& d) {
    const Json& name = netmodel::prop(d, "serviceName");
    return name.is_string() && name.get<std::string>() == "Microsoft.Netapp/volumes";
  });
}

// Whether `found`, the table of the VNet's entry, is one a forward run recorded making and that
// still carries the mark it was made with: only such a table goes.
bool madeByPreStage(const Json& entry, const Json& found) {
  // The null test comes first so that no field is read from a missing entry. A table recorded with
  // created false, or found under another id than the recorded one, stays.
  return !entry.is_null() && entry.value("created", false) == true &&
         sameId(entry.value("route_table", Json()), found.value("id", Json())) &&
         lib::arm_utils::createdByMigration(found);
}

std::string subscriptionOf(const Json& vnet) {
  // An Azure id begins with a slash, so splitting /subscriptions/S/resourceGroups/R at the slashes
  // puts an empty part at 0, "subscriptions" at 1 and S at 2.
  return SurveyKit::idPart(platform::str(platform::item(vnet, "id")), 2);
}

// What the walk does with one subnet: the reference it sends (null: none), or nothing where it
// sends nothing; each rule's words logged on `log` where it is given. `table` is the default
// table as found (null: not found), `entry` the VNet's record entry (revert).
std::optional<Json> subnetTarget(const Json& subnet, bool revert, const Json& table,
                                 const Json& entry, const std::string& defaultRtbName,
                                 platform::log::Logger* log) {
  const auto info = [&](const std::string& line) {
    if (log) log->info(line);
  };
  const auto warning = [&](const std::string& line) {
    if (log) log->warning(line);
  };
  const std::string name = platform::str(platform::item(subnet, "name"));
  if (name == "GatewaySubnet") {
    info("  Found Azure " + shown(name) + " -- skipped");
    return std::nullopt;
  }
  if (delegatedToNetapp(subnet)) {
    info("  " + shown(name) + " delegated to Microsoft.Netapp/volumes -- skipped");
    return std::nullopt;
  }
  const Json current = netmodel::prop(subnet, "routeTable");
  const bool hasTable = current.is_object() && current.contains("id");
  Json target = current;
  if (!revert) {
    // A repeated forward run passes over the subnets it attached before by this same test.
    if (hasTable) return std::nullopt;
    // With no table found the target stays null and the check at the end sends nothing, though the
    // line below is still logged. A dry run that has only announced the table ends up here.
    target = table.is_null() ? Json() : Json{{"id", platform::item(table, "id")}};
    info("  Associate " + shown(name) + " to " + shown(defaultRtbName));
  } else {
    if (!hasTable) {
      warning("  **Alert** Subnet " + shown(name) +
              " without route table detected during revert -- skipped");
      return std::nullopt;
    }
    // Only the recorded table, and only on the subnets the forward run put on it. The record
    // is asked first: a spoke subnet the forward run attached is detached like any other.
    const bool onRecorded = sameId(current["id"], entry.value("route_table", Json()));
    const bool attached = onRecorded && recordedSubnet(entry, subnet.value("id", Json()));
    // A subnet named korvane-spoke-1 stops here unless it is both recorded and still on the
    // recorded table; one that was recorded but moved gets this line, not the alert below.
    if (!attached && name.find("korvane-spoke") != std::string::npos) {
      info("  Spoke gw subnet " + shown(name) + " -- skipped");
      return std::nullopt;
    }
    const std::string tableName = SurveyKit::idPart(platform::str(current["id"]), -1);
    if (!onRecorded) {
      // Put on another table by other hands since: theirs to keep.
      if (recordedSubnet(entry, subnet.value("id", Json())))
        warning("  **Alert** " + shown(name) + " sits on " + shown(tableName) + ", not on " +
                shown(defaultRtbName) +
                " where the pre-stage put it, and had no route table before: left where "
                "it is (moved by other hands since)");
      return std::nullopt;
    }
    if (!attached) {
      info("  " + shown(name) + " was on " + shown(tableName) + " before the pre-stage -- kept");
      return std::nullopt;
    }
    // A null held in the optional means "send the subnet without a table", unlike nullopt, which
    // means "send nothing". As hasTable is true here, the check below lets it through.
    target = Json();
    info("  Re-associate " + shown(name) + " from " + shown(tableName) + " to None");
  }
  // Forward with the table not found: nothing to attach, and nothing is sent.
  if (target.is_null() && !hasTable) return std::nullopt;
  return target;
}

}  // namespace

std::vector<lib::arm_utils::Change> PreStage::changes(
    bool revert, const platform::azure::NetworkClient& network_client, const Json& vnet,
    const std::string& defaultRtbName) {
  namespace utils = lib::arm_utils;
  const std::string rg = groupOf(vnet);
  const std::string sub = subscriptionOf(vnet);
  // Only a revert reads the record, so listing a forward run's changes does not open it.
  const Json entry = revert ? entryOf(openRecord().data(), vnet) : Json();
  std::vector<utils::Change> out;
  if (revert && entry.is_null()) return out;
  Json table = utils::lookUpRouteTable(network_client, rg, defaultRtbName);
  if (!revert && table.is_null()) {
    // Listed first because it is sent first. Its id is already known, which lets subnetTarget plan
    // attachments to a table that does not exist yet.
    out.push_back(utils::tableCreation(sub, rg, defaultRtbName));
    // The walk attaches the table it makes.
    table = {{"id", out.back().id}};
  }
  // An optional that holds null still counts as a change, so detachments are listed as well as
  // attachments.
  for (const auto& subnet :
       network_client.subnetsList(rg, platform::str(platform::item(vnet, "name"))))
    if (subnetTarget(subnet, revert, table, entry, defaultRtbName, nullptr))
      out.push_back(
          utils::subnetChange(vnet, platform::str(platform::item(subnet, "name")), "changing"));
  // Comes last because Azure does not delete a route table while a subnet still uses it.
  if (revert && !table.is_null() && madeByPreStage(entry, table))
    out.push_back(utils::tableDeletion(sub, rg, defaultRtbName));
  return out;
}

void PreStage::createRouteTable(const Json& /*yaml*/, bool revert,
                                const platform::azure::NetworkClient& network_client,
                                const Json& vnet, const std::string& defaultRtbName) {
  auto& log = preflightkitLog();
  const std::string rg = groupOf(vnet);
  if (revert) {
    log.info("- Delete " + shown(defaultRtbName));
    auto record = openRecord();
    const Json entry = entryOf(record.data(), vnet);
    const Json found = lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName);
    // Drops the VNet's entry once nothing is left to undo. It works on the copy of the record
    // opened above.
    auto forget = [&] {
      if (DryRun || entry.is_null()) return;
      record.data().erase(vnetKey(vnet));
      record.store();
    };
    if (found.is_null()) {
      log.info("  " + shown(defaultRtbName) + " not found -- skipped");
      // A revert stopped between the delete and its forget() comes through here the next time and
      // only clears the entry.
      forget();
      return;
    }
    if (!madeByPreStage(entry, found)) {
      log.warning("  **Alert** route table " + shown(defaultRtbName) +
                  " was not created by the pre-stage -- kept");
      // The entry goes although the table stays, so the subnets it names must have been detached
      // before this call.
      forget();
      return;
    }
    if (DryRun) return;
    lib::arm_utils::sendChange(
        lib::arm_utils::tableDeletion(subscriptionOf(vnet), rg, defaultRtbName),
        [&] { network_client.routeTablesBeginDelete(rg, defaultRtbName).result(); });
    // Reached only when the delete raised nothing; after a failure the entry stays and the revert
    // can be run again.
    forget();
    return;
  }
  const Json found = lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName);
  if (!found.is_null()) {
    log.info("- Found " + shown(defaultRtbName));
    if (DryRun) return;
    // A table found is the forward run's own only when an earlier run recorded making it. It is
    // recorded with the first subnet put on it: a run that changes nothing writes nothing.
    const Json entry = entryOf(openRecord().data(), vnet);
    // An entry that names another table is moved to this one, and created turns false so that a
    // revert does not delete a table the run only found. With matching ids the entry, and its
    // created flag, is left as it is.
    if (!entry.is_null() && !sameId(entry.value("route_table", Json()), found.value("id", Json())))
      recordForward(vnet, [&](Json& e) {
        e["created"] = false;
        e["route_table"] = found.value("id", Json());
      });
    return;
  }
  log.info("- Create " + shown(defaultRtbName));
  // The tag has to go on at creation: madeByPreStage asks for it before a revert may delete the
  // table.
  const Json body = {
      {"location", platform::item(vnet, "location")},
      {"tags",
       {{"name", defaultRtbName}, {lib::arm_utils::CREATED_TAG, lib::arm_utils::CREATED_TAG_VALUE}}},
      {"properties", {{"disableBgpRoutePropagation", false}}}};
  if (DryRun) return;
  const std::string vnetId = platform::str(platform::item(vnet, "id"));
  // For example /subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V is
  // cut to /subscriptions/S/resourceGroups/R, and the table's path in the same group is added to
  // that.
  const std::string tableId = vnetId.substr(0, vnetId.find("/providers/")) +
                              "/providers/Microsoft.Network/routeTables/" + defaultRtbName;
  // If the request then fails and no table exists, a revert finds none and just drops the entry.
  // If the table was made after all, the next forward run finds the same id and leaves created
  // true.
  recordForward(vnet, [&](Json& entry) {
    entry["route_table"] = tableId;
    entry["created"] = true;
  });
  lib::arm_utils::sendChange(
      lib::arm_utils::tableCreation(subscriptionOf(vnet), rg, defaultRtbName),
      [&] { network_client.routeTablesBeginCreateOrUpdate(rg, defaultRtbName, body).result(); });
}

void PreStage::updateSubnetAssociation(const Json& /*yaml*/, bool revert,
                                       const platform::azure::NetworkClient& network_client,
                                       const Json& vnet, const std::string& defaultRtbName) {
  auto& log = preflightkitLog();
  const std::string rg = groupOf(vnet);
  const std::string vnetName = platform::str(platform::item(vnet, "name"));
  log.info(revert
               ? "- Re-associate subnet without UDR to None"
               : "- Associate subnet without UDR to default route table " + shown(defaultRtbName));
  const Json entry = revert ? entryOf(openRecord().data(), vnet) : Json();
  if (revert && entry.is_null()) {
    log.warning("  **Alert** no pre-stage record of VNet " + shown(vnetName) +
                " -- nothing to revert");
    return;
  }
  const Json subnets = network_client.subnetsList(rg, vnetName);
  const Json table = lib::arm_utils::lookUpRouteTable(network_client, rg, defaultRtbName);
  // Only a warning: a revert goes on, as it compares ids with the entry and not with this table,
  // while a forward run has nothing to attach.
  if (table.is_null())
    log.warning("  **Alert** failed to locate route table " + shown(defaultRtbName) + " in " +
                shown(rg));

  // Each subnet is copied because it is edited and sent back whole. Create-or-update takes the
  // full resource, so the other properties have to travel along unchanged.
  for (Json subnet : subnets) {
    const auto target = subnetTarget(subnet, revert, table, entry, defaultRtbName, &log);
    if (!target) continue;
    const std::string name = platform::str(platform::item(subnet, "name"));
    Json& props = subnet["properties"];
    if (target->is_null())
      props.erase("routeTable");
    else
      props["routeTable"] = *target;
    if (DryRun) continue;
    if (!revert) {
      const Json id = subnet.value("id", Json());
      // For a table that was found, the first subnet meets a new entry whose route_table is null,
      // so the table is recorded with created false. Where createRouteTable has just recorded the
      // same id, created stays true.
      recordForward(vnet, [&](Json& e) {
        if (!sameId(e["route_table"], (*target)["id"])) {
          e["route_table"] = (*target)["id"];
          e["created"] = false;
        }
        // Keeps the list free of duplicates when a request is repeated after a failure.
        if (!recordedSubnet(e, id)) e["subnets"].push_back(id);
      });
    }
    // If this fails, the subnet is recorded but may not be attached. A revert also checks the
    // subnet's current table, so it passes over one that has none.
    lib::arm_utils::sendChange(lib::arm_utils::subnetChange(vnet, name, "changing"), [&] {
      network_client.subnetsBeginCreateOrUpdate(rg, vnetName, name, subnet).result();
    });
  }
}

}  // namespace orvik::arm
