// Azure credential, route-table, VNet and subnet helpers of the Azure tools (module
// orvik.arm.lib.arm_utils). Free functions; they keep nothing between calls.
//
// Credentials
//   get_ad_cs_credential / get_ad_sp_credential (tenant, client, secret): a service principal's
//   credential for the Resource Manager (endpoints and CA from the environment, see
//   platform/azure/credential.h), or null when any of the three values is absent or empty. No
//   token is asked for here: a wrong secret shows at the first call that uses the credential.
//   _check_cred_id(subscription, credential): true when the credential is not null and the
//   subscription is among those the principal can list; false otherwise, also when the sign-in
//   or the listing fails. It logs nothing.
//
// Route tables of a route-table info file ("rt.json": subscription key -> value). A value is a
// list of route-table descriptions:
//   {"name": "rt-web",                    required
//    "resource_group": "rg-app",          required
//    "location": "westeurope",            required for create_route_tables
//    "disable_bgp_route_propagation": false,        optional, false when absent
//    "tags": {"team": "web"},                        optional
//    "routes": [{"name": "to-nva", "address_prefix": "10.20.0.0/16",
//                "next_hop_type": "VirtualAppliance",
//                "next_hop_ip_address": "10.10.0.4"}]}   optional; the address only when needed
//   create_route_tables(subscription, credential, value, beforeCreate): creates each table that
//     does not exist yet, tagged "Korvane-Created-Resource" = "Do-Not-Delete-Korvane-Created-
//     Resource", and waits for it ("- Create <name>"); beforeCreate, when given, gets the table's
//     id just before the request is sent. One that exists is left as it is ("- Found <name>").
//     Only a 404 answer means "does not exist"; any other failure of the look-up is raised.
//   delete_route_tables(subscription, credential, value, made, gone): deletes each listed table
//     that carries that tag and that `made` (when given) says a forward run created ("- Delete
//     <name>"); a table that is gone is passed over ("  <name> not found -- skipped"), and one
//     without the tag or not made is kept with a WARNING. `gone` gets the id of each table
//     deleted or found gone.
//
// VNets and their spoke subnet
//   get_all_vnets(subscription, credential): every VNet of the subscription, as the Resource
//     Manager lists them (ARM JSON), in its order.
//   create_spoke_subnet(subscription, credential, vnet, beforeCreate): gives the VNet the subnet
//     SPOKE_SUBNET_NAME, of prefix length SPOKE_SUBNET_PREFIX, in the first such range of the
//     VNet's IPv4 address space that no subnet of it overlaps ("- Create spoke subnet <name>
//     <range> in <vnet>"); beforeCreate, when given, gets the new subnet's id just before the
//     request is sent. A VNet that has the subnet already is left as it is ("- Found spoke
//     subnet ..."); one without a free range is a platform::ValueError naming the VNet.
//   delete_spoke_subnet(subscription, credential, vnet, madeByStaging): deletes SPOKE_SUBNET_NAME
//     of the VNet ("- Delete spoke subnet ...") when madeByStaging; keeps it otherwise ("  spoke
//     subnet ... was not created by staging -- kept"); passes over a VNet without it.
// All four log on "orvik.arm.lib.arm_utils" at INFO. A null credential is a platform::ValueError
// naming the environment variables a credential is made from; a malformed description a
// platform::KeyError or TypeError; every refusal of the Resource Manager is raised (ArmError),
// one for a lock as LockRefusal (sendChange).
//
// Locks on what a run changes. Azure refuses a change (409 ScopeLocked) under a ReadOnly lock
// set on the resource or a scope above it (its VNet, group, subscription), and a deletion under
// a CanNotDelete lock too; the pre-stage and the stage lift no lock. A run reads the locks on
// each change it will make before the first (locksBarring); a lock set since is read after
// Azure's refusal (locksBarringRefused).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/azure/clients.h"
#include "platform/azure/credential.h"
#include "platform/value/json.h"

namespace orvik::arm::lib::arm_utils {

using Credential = std::shared_ptr<platform::azure::TokenCredential>;
using Text = std::optional<std::string>;

inline constexpr const char* SPOKE_SUBNET_NAME = "korvane-spoke-gw";
inline constexpr int SPOKE_SUBNET_PREFIX = 28;
inline constexpr const char* CREATED_TAG = "Korvane-Created-Resource";
inline constexpr const char* CREATED_TAG_VALUE = "Do-Not-Delete-Korvane-Created-Resource";

Credential get_ad_cs_credential(const Text& tenantId, const Text& clientId,
                                const Text& clientSecret);
Credential get_ad_sp_credential(const Text& tenantId, const Text& clientId,
                                const Text& clientSecret);
bool _check_cred_id(const std::string& subscriptionId, const Credential& credential);

// Gets a route table's id (as routeTableId gives it).
using TableHook = std::function<void(const std::string&)>;
void create_route_tables(const std::string& subscriptionId, const Credential& credential,
                         const platform::Json& rtbs, const TableHook& beforeCreate = {});
void delete_route_tables(const std::string& subscriptionId, const Credential& credential,
                         const platform::Json& rtbs,
                         const std::function<bool(const std::string&)>& made = {},
                         const TableHook& gone = {});
// "/subscriptions/<s>/resourceGroups/<g>/providers/Microsoft.Network/routeTables/<name>"
std::string routeTableId(const std::string& subscriptionId, const std::string& resourceGroup,
                         const std::string& name);

platform::Json get_all_vnets(const std::string& subscriptionId, const Credential& credential);
void create_spoke_subnet(const std::string& subscriptionId, const Credential& credential,
                         const platform::Json& vnet,
                         const std::function<void(const std::string&)>& beforeCreate = {});
void delete_spoke_subnet(const std::string& subscriptionId, const Credential& credential,
                         const platform::Json& vnet, bool madeByStaging = true);

// A change a run sends: the resource it makes, changes or deletes; the words of it ("deleting
// route table rt-new", names escaped); and the resource or group whose lock listing shows the
// locks on it (Azure lists the locks at, above and below a scope): the VNet of a subnet, the
// group of a table to be made, else the resource.
struct Change {
  std::string id;
  bool deletes = false;
  std::string what;
  std::string listedAt;
};
Change tableCreation(const std::string& subscriptionId, const std::string& resourceGroup,
                     const std::string& name);
Change tableDeletion(const std::string& subscriptionId, const std::string& resourceGroup,
                     const std::string& name);
// The change of subnet `name` of `vnet` (an ARM VNet): made, changed or deleted.
Change subnetChange(const platform::Json& vnet, const std::string& name, const char* doing);
// The deletion (or the creation) of the hub connection of id `connectionId` ("deleting hub
// connection <name> of virtual hub <hub> (subscription <id>)"), its locks listed at its hub.
Change hubConnectionChange(const std::string& connectionId, bool deletes);

// The changes that the route-table and spoke-subnet functions will send: for each value of
// `allsubs` (a route-table info file) the tables' creations, or with `revert` their deletions, as
// `made` allows them; for each VNet of `vnets` its spoke subnet's creation, or its deletion.
std::vector<Change> stagingChanges(const std::string& subscriptionId, const Credential& credential,
                                   const platform::Json& allsubs, const platform::Json& vnets,
                                   bool revert,
                                   const std::function<bool(const std::string&)>& made);

// A lock that forbids a change: its name, its level, the id of the scope it is set on, and the
// words of the first change it forbids.
struct Bar {
  std::string name, level, scope, what;
};
// Lock listings read, by the id they were read at, so that a run reads each once.
using LockListings = std::map<std::string, platform::Json>;
// Every lock that forbids one of `changes` (ReadOnly; CanNotDelete for a deletion), set on its
// resource or above it, as the listings at the changes' `listedAt` show them, each lock once.
// Throws where a listing cannot be read.
std::vector<Bar> locksBarring(const platform::azure::NetworkClient& network,
                              const std::vector<Change>& changes, LockListings& listings);

// Azure refused a change for a lock (409 ScopeLocked).
class LockRefusal : public std::runtime_error {
 public:
  LockRefusal(Change change, const std::string& answer)
      : std::runtime_error(answer), change_(std::move(change)) {}
  const Change& change() const { return change_; }

 private:
  Change change_;
};
// Runs `send`, the request of `change` and the wait for its end; a ScopeLocked refusal is
// raised as LockRefusal, any other failure as it is.
void sendChange(const Change& change, const std::function<void()>& send);
// The locks that forbid the refused change, read again; one without a name (its scope Azure's
// answer) where none can be read.
std::vector<Bar> locksBarringRefused(const platform::azure::NetworkClient& network,
                                     const LockRefusal& refusal);
// The ERROR words of `bars`: "lock <name> (<level>) on <scope> forbids <what>" for each, and that
// `tool` lifts none (`liftsOwn`: only a VNet's own, as the switch and its revert do); then
// `stopped` (what the run left), and the way: lift the lock and run `again`, then set it again.
std::string lockedWords(const std::vector<Bar>& bars, const std::string& tool,
                        const std::string& stopped, const std::string& again,
                        bool liftsOwn = false);
// The ERROR words where the locks on what `tool` would change cannot be listed (`answer`, the
// listing's failure): `stopped`, and the way: the grant the role lacks (where Azure refused it
// for want of a permission), then `again`.
std::string unlistedLocksWords(const std::exception& answer, const std::string& tool,
                               const std::string& stopped, const std::string& again);

// The route table, or null when the Resource Manager answers 404; any other failure is raised.
platform::Json lookUpRouteTable(const platform::azure::NetworkClient& network,
                                const std::string& resourceGroup, const std::string& name);
// The table carries CREATED_TAG = CREATED_TAG_VALUE: the migration made it.
bool createdByMigration(const platform::Json& table);

// The subnet of the VNet named SPOKE_SUBNET_NAME as the Resource Manager lists it, or null.
platform::Json findSpokeSubnet(const std::string& subscriptionId, const Credential& credential,
                               const platform::Json& vnet);

}  // namespace orvik::arm::lib::arm_utils
