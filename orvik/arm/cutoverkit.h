// The Azure switch-traffic library: maps a VNet's original route tables to their new ones and
// moves its subnets over (and back), turns gateway-route propagation off and on, removes and
// re-creates peerings, turns use-remote-gateways off and back, removes and restores the VNet's
// locks, detects VNet gateways, derives gateway names and reaches the controller for the
// transit VNet and the security domain. Class-level operations only; every list an operation
// returns belongs to the caller, which hands it to the matching restore. Logs on
// "orvik.arm.cutoverkit". Models are ARM JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/arm/netmodel.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/recordfolder.h"
#include "platform/azure/clients.h"
#include "platform/value/json.h"

namespace orvik::arm {

class SwitchTraffic {
 public:
  SwitchTraffic() = delete;

  // Receives the record of a change before its request goes out, so that a caller can save it
  // first: a change whose answer is lost is then still recorded.
  using Recorder = std::function<void(const platform::Json&)>;

  static inline bool DryRun = false;
  static constexpr const char* VPN = "Vpn";
  static constexpr const char* ER = "ExpressRoute";
  // Location -> short region code, ten rows.
  static const platform::Json& region();

  static void setDryRun() { DryRun = true; }

  // ---- VNet prefixes and staged main route tables ----
  // `prefixes`: CIDR texts (or a single text).
  static bool isExpectedVpcPrefix(const std::string& ip, const platform::Json& prefixes);
  // The VNet's prefixes inside yaml["allow_vnet_cidrs"], unchanged, in the VNet's order.
  static platform::Json discoverVpcCidr(const platform::Json& vnet, const platform::Json& yaml);
  static void discoverSubnetAssociation(const platform::Json& rtb, platform::Json& assocs);
  static bool isMainRtb(const platform::Json& vnet, const platform::Json& rtb);

  // ---- route-table mapping and subnet re-association ----
  // rtb_target_rtb_map pairs route-table ids (as the subscription's listing spells them):
  // forward, original table -> its new table; revert, new table -> its original table.
  static platform::Json discoverRouteTable(const platform::azure::NetworkClient& network_client,
                                           bool revert, const platform::Json& vnet,
                                           platform::Json& rtb_target_rtb_map);
  // Moves every subnet to its new table (revert: back). A forward move is recorded for
  // Terraform once the subnet's update has succeeded (or, in a dry run, at once). A revert with
  // the switch `record` (the whole record) sends a subnet it kept a start for back to exactly
  // that table (or none), and only off a replacement table (onReplacement): a recorded
  // subnet found elsewhere is left where it is, named with its table and the recorded one, in a
  // WARNING (moved by other hands since), or, where `finishing` (a revert that began before
  // finishes it), in an INFO line. The subnets movedByOtherSwitches names (`left`; none given: it
  // is read here) are left where they are; only a record of an earlier version, which keeps no
  // starts at all, sends a subnet on a replacement table to the default table or none. A forward
  // run that leaves a subnet on a table which is neither a copy nor a staged main table (no copy
  // paired with it) logs an ERROR: the subnet was meant to move.
  static void updateSubnetAssociation(const platform::Json& yaml, const platform::Json& revert,
                                      const platform::azure::NetworkClient& network_client,
                                      const platform::Json& vnet,
                                      const platform::Json& rtb_target_rtb_map,
                                      const platform::Json& record = platform::Json(),
                                      bool finishing = false, const std::string& again = {},
                                      const std::set<std::string>* left = nullptr);
  // The subnets of `vnet` that another switch moved, one whose record is not `record` (the whole
  // record a revert acts on; `rtb_target_rtb_map` as a revert's discoverRouteTable pairs it): a
  // subnet on a replacement table for which a record that keeps starts (a "subnet_assoc"
  // section, or the time its switch wrote it) keeps none, or one whose table tells of a start
  // other than the one kept (a copy's Org_RT tag naming another table; a staged main table, which
  // holds only subnets that had no table or the default one, where the VNet's file holds the
  // block of that move that the record does not name). Each is named in an ERROR with the ways
  // back (`again`: the revert's command; tagWay). A revert reads them before it touches the
  // VNet's file, so that the subnet's way is printed before the file's edit by hand: done in the
  // order printed, the file's edit never removes the one block that tells a later run whose move
  // that was. Their ids, lower case.
  static std::set<std::string> movedByOtherSwitches(
      const platform::Json& yaml, const platform::azure::NetworkClient& network_client,
      const platform::Json& vnet, const platform::Json& rtb_target_rtb_map,
      const platform::Json& record, const std::string& again);
  // Where the ERROR of movedByOtherSwitches sends a subnet that another switch moved onto the
  // copy `copy` (its Org_RT tag naming another original than `start`, the name of the table the
  // record keeps for it), to be put back by hand: "<table>, the route table it had before that
  // switch", where the tag is of the form "org_<route table name>" and names a table of
  // `tables` (the subscription's) that could be that subnet's start: the one of that name in the
  // VNet's resource group, else the only one, in the VNet's region where both tell it, and not
  // one a switch moves subnets to (a copy tagged Org_RT, a staged main table of any VNet).
  // Otherwise: that the tag cannot be followed, why, and the record's start as the other
  // reading; the tag's value escaped as file text.
  static std::string tagWay(const platform::Json& vnet, const platform::Json& copy,
                            const platform::Json& tables, const std::string& start);

  // What a switch record says its switch did to the VNet `vnet` (its id and name), the one
  // reading of where a switch stands for a revert and a forward: the moves its association
  // blocks hold (the subnet's reference, the table's name in lower case), whether it holds a
  // list of blocks for the VNet's file at all (read by the file's name, Terraform::fileKey; an
  // empty one: its switch moved no subnet; none: an earlier version's record, or a null
  // `record`), and the table each subnet had before the
  // switch ("subnet_assoc": subnet id -> table id or null; null where it keeps none).
  struct RecordedSwitch {
    std::set<std::pair<std::string, std::string>> moves;
    bool listed = false;
    std::size_t blocks = 0;  // the entries of that list
    platform::Json starts;
  };
  static RecordedSwitch recordedSwitch(const platform::Json& record, const platform::Json& vnet);
  // Whether `subnet` of `vnet` sits on a table its switch put it on, as `switched` says: a
  // table a block names (by id: the VNet's resource group and the name), whoever made the
  // association (its own block's, or another's the subnet was moved to since); where no
  // block names a move of it, a staged main table of the VNet, or a copy (tagged Org_RT) of the
  // table it had before the switch, by that table's name wherever it lies (any copy where no
  // start is kept for it). `table`: the subnet's table as the subscription lists it (with its
  // tags); null where it has none or it is not listed (neither).
  static bool onSwitchTable(const platform::Json& vnet, const platform::Json& subnet,
                            const platform::Json& table, const RecordedSwitch& switched);

  // Whether `block` (a top-level association block of the VNet's file, from its header) is a
  // switch's: in the shape the switch writes it (its label, the subnet's reference and the
  // reference of the VNet's module to the table, as updateSubnetAssociation makes them) for a
  // subnet of `vnet` (`subnets`), onto a table that Resource Manager shows as one a switch made
  // (`tables`, the subscription's: a staged main table of the VNet, or a copy tagged Org_RT in its
  // resource group). An association block the operator wrote (another label, another reference)
  // is none.
  static bool isSwitchBlock(const platform::Json& vnet, const platform::Json& subnets,
                            const platform::Json& tables, std::string_view block);

  // What Resource Manager shows now of the switch `record` describes for `vnet` (its id and
  // name; `subnets`: its subnets; `tables`: the subscription's route tables), each subnet the
  // switch would move (the spoke gateway's too; never GatewaySubnet or a subnet delegated to
  // Microsoft.Netapp/volumes) as "<subnet> on <table name>" where it sits on a table its switch
  // put it on (onSwitchTable; a null `record` knows no block and no start). And whether each
  // table the undo would put such a subnet back on exists: the one the record keeps for it,
  // else (a copy's subnet) the original the tag names, in the VNet's group or the only one of
  // that name. A table missing from `tables` counts as neither.
  static orvik::recordfolder::SwitchNow switchNow(const platform::Json& vnet,
                                                  const platform::Json& subnets,
                                                  const platform::Json& tables,
                                                  const platform::Json& record);
  // Where `vnet` sits on replacement tables, whoever's switch put it there: switchNow of a null
  // record (a staged main table of the VNet, any copy tagged Org_RT) and of `record`, merged.
  // Where it holds a subnet, the VNet stands switched: a record that reads reverted there is not
  // the one of that switch, and ending it would leave the VNet switched with no record; a revert
  // moves a subnet it kept a start for off any of these tables, but one whose table tells of
  // another start (updateSubnetAssociation): a later switch moved it there, and it is left, named.
  static orvik::recordfolder::SwitchNow onReplacement(const platform::Json& vnet,
                                                      const platform::Json& subnets,
                                                      const platform::Json& tables,
                                                      const platform::Json& record);

  // Whether `subnet` sits where a switch record says it was before the switch: on the table
  // `original` names (a resource id, compared without regard to case), or on none when it is
  // not text. A revert leaves such a subnet as it is.
  static bool atRecordedTable(const platform::Json& subnet, const platform::Json& original);
  static orvik::recordfolder::RecordPart livePart(const std::set<std::string>& names);

  // A switch record as the one reading judges it: what it holds of the VNets asked about
  // (livePart), where it lies, and when it says its switch was written (recordfolder::writtenAt).
  struct Judged {
    std::string path;  // "" where it was read from no file
    platform::Json data;
    std::int64_t written = 0;
  };
  // The record at `path` for the one reading of `names`: what livePart keeps of it, and when it
  // says it was written. A record that is not there or cannot be read holds nothing.
  static Judged judged(const std::string& path, const std::set<std::string>& names);

  // The state of each VNet among `names` that `record` names, as Resource Manager shows it now
  // (recordfolder::stateOf on switchNow), beside the records `rivals` (in folders a run uses):
  // the tables its undo would go back to that are gone (Between), and the rivals that hold the
  // same switch (Held, Untold). Throws the Resource Manager's error when a VNet's subnets cannot
  // be read: then nothing tells.
  struct VnetState {
    orvik::recordfolder::SwitchState state = orvik::recordfolder::SwitchState::Reverted;
    std::set<std::string> gone;        // the names of the tables gone
    std::vector<std::string> holders;  // the paths of the rivals holding the same switch
    std::string id;                    // the VNet's id as the record spells it
  };
  static std::map<std::string, VnetState> vnetStates(
      const platform::azure::NetworkClient& network_client, const Judged& record,
      const std::set<std::string>& names, const std::vector<Judged>& rivals = {});
  // The VNets among `names` on which undoing the switch record would still change something
  // (recordfolder::stillUndoes of vnetStates; where no subnet sits on its tables any more, what
  // else it would still put back: leftToPutBack, unless `revertDone` says that VNet's revert
  // finished, and only the lock where `switchStands` says its switch still stands in the VNet's
  // file): a record whose undo changes none of them is stale (a copy kept after its revert,
  // an old backup, a copy of a switch a later record holds, a planted file).
  static std::set<std::string> vnetsUndoWouldChange(
      const platform::azure::NetworkClient& network_client, const Judged& record,
      const std::set<std::string>& names, const std::vector<Judged>& rivals = {},
      const std::shared_ptr<res::AzureCredential>& cred = nullptr,
      const std::function<bool(const std::string& name)>& revertDone = {},
      const std::function<bool(const std::string& name)>& switchStands = {});
  // Whether the switch's revert (of the file whose record it is) would still act on the switch
  // record at `path`, lying in a folder a run uses (`used`: below <subscription>/tmp) or in one
  // no run uses (a copy: tmp.bak, a copy of the subscription folder, a folder set aside), of
  // another file than the asking run's (`theirs`): the VNets among `names` on which undoing it
  // would still change something, beside the records at `rivals` (in folders a run uses), as
  // vnetsUndoWouldChange reads it. A copy no run uses of a switch whose revert finished in the
  // VNet's file (no rival names the VNet, its file taken out of the switch as the copy records
  // it) is stale whatever other hands changed since. The one test of "a copy that changes
  // nothing" for every tool: the switch's revert names a record stale only where this is empty,
  // and the pre-stage revert waits on a copy only where it is not. Throws where the cloud cannot
  // tell.
  static std::set<std::string> recordUndoWouldChange(
      const platform::azure::NetworkClient& network_client,
      const std::shared_ptr<res::AzureCredential>& cred, const std::string& path, bool used,
      bool theirs, const std::set<std::string>& names, const std::vector<std::string>& rivals);
  // What the record's undo would still put back of the VNet `vnetId` besides its subnets, as
  // the cloud shows it now: a peering's use_remote_gateways or allow_gateway_transit not as
  // recorded, a lock not in place, a hub connection missing, a table's gateway-route
  // propagation not as recorded ("peering app-to-far", "lock app-lock", ...). What is gone
  // (a peering, a table, a hub) has nothing to put back. Throws where the cloud cannot tell.
  // `lockOnly`: of a record whose switch still stands in its VNet's file (Terraform::
  // switchStands), whose undo puts back no peering flag, hub connection or propagation, only
  // the lock it lifted.
  static std::vector<std::string> leftToPutBack(
      const platform::azure::NetworkClient& network_client,
      const std::shared_ptr<res::AzureCredential>& cred, const platform::Json& record,
      const std::string& vnetId, bool lockOnly = false);
  // What of the record's undo of the VNet `vnetId` beyond its subnets differs from what stands
  // now, item by item, as a revert that cannot tell whether it is wanted names it: "use_remote_
  // gateways of peering <name> off", "hub connection <name> missing", "propagation of <table>
  // off", "lock <name> missing" (names escaped as file text). What is gone (a peering, a table)
  // has nothing to put back. Throws where the cloud cannot tell.
  static std::vector<std::string> differsNow(const platform::azure::NetworkClient& network_client,
                                             const std::shared_ptr<res::AzureCredential>& cred,
                                             const platform::Json& record,
                                             const std::string& vnetId);
  // What the record's undo of the VNet `vnetId` would put back besides its subnets, as the
  // record holds it, for an operator to compare with what stands: "peering app-to-far
  // (use_remote_gateways true before the switch)", "hub connection conn-app to hub-east",
  // "gateway-route propagation of app-main-1 (enabled before the switch)", "lock app-lock".
  // Names from the record are shown escaped.
  static std::vector<std::string> recordedBesideSubnets(const platform::Json& record,
                                                        const std::string& vnetId,
                                                        bool withLock = true);

  // ---- gateway-route propagation (updates are awaited) ----
  // A table that cannot be read is reported as not found and left out; a refused or unanswered
  // update is an ERROR, and its record is still returned (the change may have taken place).
  static platform::Json setDisableAllRouteTablePropagationInVnet(
      bool revert, const platform::azure::NetworkClient& network_client, const platform::Json& vnet,
      const platform::Json& stagedUdrLst, const platform::Json& rtb_target_rtb_map,
      bool disableFlag, const Recorder& beforeChange = {});
  // The table is looked up in `group`, else in the VNet's resource group.
  static std::optional<platform::Json> setDisableRouteTablePropagation(
      const platform::azure::NetworkClient& network_client, const platform::Json& vnet,
      const std::string& rtbName, bool disableFlag, const Recorder& beforeChange = {},
      const std::optional<std::string>& group = std::nullopt);
  // Sets every recorded table's propagation back to its recorded earlier value (on when the
  // record has none); a table already there counts as restored. A failure is an ERROR.
  // Returns the names that could not be restored.
  static std::vector<std::string> restoreRouteTablePropagationInVnet(
      const platform::azure::NetworkClient& network_client, const platform::Json& rtbPropList);

  // ---- Resource Graph and VNet gateways ----
  static platform::Json getResources(const std::string& strQuery,
                                     const std::shared_ptr<res::AzureCredential>& cred);
  static bool isVnetWithVng(const std::shared_ptr<res::AzureCredential>& cred,
                            const platform::Json& vnet, const std::string& vngType);

  // ---- gateway naming ----
  static std::string deduceGwName(const platform::Json& vpcAid2GwNameMap, const std::string& vpcId,
                                  const std::string& vpcName, const std::string& accountId);
  static std::string deduceGwNameWithSubnetCidr(const std::string& regionId,
                                                const std::string& cidr);
  static std::string deduceTransitNameWithRegion(const std::string& regionId);

  // ---- peerings ----
  // `cred` is not used: the remote subscription's credential comes from the run context.
  static netmodel::RemotePeering getRemotePeering(const std::shared_ptr<res::AzureCredential>& cred,
                                                  const std::string& remotePeeringVnetId,
                                                  const std::string& localPeerId);
  // Records both ends of each ordinary peering (hub peerings and names starting with `exclude`
  // left alone), then deletes them, local end first. Returns the peering pairs.
  static platform::Json deletePeerings(
      const std::string& subscriptionId, const platform::Json& vnet,
      const platform::azure::NetworkClient* local_network_client = nullptr,
      const std::optional<std::string>& exclude = std::nullopt);
  // Re-creates both ends of each pair; returns the names of the ends that could not be.
  static std::vector<std::string> addPeerings(const platform::Json& peeringPairList);
  // Turns use_remote_gateways off in the VNet's own end of each ordinary peering that has it on
  // (awaited); returns one record per peering changed or tried (a refused or unanswered update
  // is an ERROR; the change may have taken place).
  static platform::Json disableUseRemoteGwInPeering(
      const std::string& subscriptionId, const platform::azure::NetworkClient& local_network_client,
      const platform::Json& vnet, const std::optional<std::string>& exclude = std::nullopt,
      const Recorder& beforeChange = {});
  // Sets each recorded peering's use_remote_gateways back (awaited); a peering already at the
  // recorded value counts as restored, a failure is an ERROR. Returns the names of the
  // peerings that could not be restored.
  static std::vector<std::string> restoreUseRemoteGwInPeering(
      const platform::azure::NetworkClient& local_network_client,
      const platform::Json& peeringPropList);

  // ---- VNet locks ----
  // What deleteVnetLock lifted: each lock set on the VNet itself as it was (id, name,
  // properties: level, notes, owners), in the order Azure lists them, so that it can be put
  // back; and where it stopped, what stopped it.
  struct LockLift {
    platform::Json lifted = platform::Json::array();
    std::string failed;  // the lock whose delete failed; "" where none did
    std::string error;   // Azure's answer to the listing or the delete that failed; "" if none
  };
  // Lifts every lock set on the VNet itself (one inherited from a resource group or
  // subscription cannot be removed here and is reported). `beforeDelete` gets them all, as
  // they stand, before the first delete is sent. Stops at the first delete that fails (that
  // lock may be gone all the same); a listing that fails lifts none. Neither is logged here:
  // the caller names the way.
  static LockLift deleteVnetLock(const std::shared_ptr<res::AzureCredential>& cred,
                                 const platform::Json& vnet, const Recorder& beforeDelete = {});
  // The locks set on the VNet itself as Azure lists them now. Throws where it cannot list them.
  static platform::Json vnetLocks(const std::shared_ptr<res::AzureCredential>& cred,
                                  const platform::Json& vnet);
  // Whether two lock definitions are one lock as set: the same name, level and notes.
  static bool sameLock(const platform::Json& a, const platform::Json& b);
  // Puts a lock deleteVnetLock lifted back on the VNet.
  static void restoreVnetLock(const std::shared_ptr<res::AzureCredential>& cred,
                              const platform::Json& vnet, const platform::Json& lock);
  // The locks a record's entry of "vnet_lock" holds for one VNet: one lock alone (as earlier
  // versions recorded it), or a list of them. Entries that are no lock are left out.
  static std::vector<platform::Json> recordedLocks(const platform::Json& entry);

  // ---- controller ----
  static std::pair<std::shared_ptr<res::AzureCredential>, std::optional<platform::Json>>
  getTransitVnet(const std::string& api_endpoint_url = "", const std::string& CID = "",
                 const std::string& gw_name = "");
  static void attach_spoke_domain(bool attach);
};

}  // namespace orvik::arm
