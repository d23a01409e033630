/*
 * Creates and deletes tagged route tables and a VNet's spoke subnet through the Azure Resource
 * Manager, and works out which management locks stand in the way. The creating and deleting
 * functions look the resource up first, then run the request and its wait inside sendChange, which
 * turns a lock refusal into LockRefusal. stagingChanges makes the same look-ups but sends nothing;
 * its Change values go to locksBarring, and lockedWords turns the resulting Bar values into a
 * message. Deletion of tables rests on the tag that tableBody writes and createdByMigration reads.
 */
#include "orvik/arm/lib/arm_utils.h"

#include <algorithm>
#include <vector>

#include "orvik/arm/netmodel.h"
#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "platform/azure/arm.h"
#include "platform/azure/clients.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::lib::arm_utils {

namespace {

using platform::Json;
using platform::azure::NetworkClient;

platform::log::Logger& logger() { return platform::log::getLogger("orvik.arm.lib.arm_utils"); }

bool given(const Text& value) { return value.has_value() && !value->empty(); }

// The functions below that take a credential build their client here, so a null credential or an
// empty subscription id ends the call before a request is made.
NetworkClient client(const std::string& subscriptionId, const Credential& credential) {
  if (!credential)
    throw platform::ValueError(
        "no Azure credential: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET must "
        "all be set");
  if (subscriptionId.empty()) throw platform::ValueError("no Azure subscription id given");
  return NetworkClient(credential, subscriptionId);
}

std::string textOf(const Json& object, const std::string& key) {
  const Json& value = platform::item(object, key);
  // A JSON null counts as "not text" too, so an optional key has to be tested for null before this
  // is called, as routeBody does.
  if (!value.is_string()) throw platform::TypeError("'" + key + "' is not text");
  return value.get<std::string>();
}

// Hands back the reference it was given, so the check can sit directly in a range-for without
// copying. The argument has to outlive the loop.
const Json& tableList(const Json& rtbs) {
  if (!rtbs.is_array())
    throw platform::TypeError("a route-table description list is expected, not " +
                              platform::repr(rtbs));
  return rtbs;
}

Json routeBody(const Json& route) {
  Json props = {{"addressPrefix", textOf(route, "address_prefix")},
                {"nextHopType", textOf(route, "next_hop_type")}};
  // An absent and a null address are treated alike: the property is left out of the request rather
  // than sent as null.
  if (route.contains("next_hop_ip_address") && !route["next_hop_ip_address"].is_null())
    props["nextHopIpAddress"] = textOf(route, "next_hop_ip_address");
  return {{"name", textOf(route, "name")}, {"properties", props}};
}

Json tableBody(const Json& table) {
  Json tags = Json::object();
  if (table.contains("tags") && !table["tags"].is_null()) {
    if (!table["tags"].is_object()) throw platform::TypeError("'tags' is not a map");
    tags = table["tags"];
  }
  // Set after the description's tags are copied, so a description that carries the same key cannot
  // replace the value. createdByMigration compares this exact value, and without it
  // delete_route_tables would keep the table.
  tags[CREATED_TAG] = CREATED_TAG_VALUE;
  Json routes = Json::array();
  if (table.contains("routes") && !table["routes"].is_null())
    for (const auto& route : tableList(table["routes"])) routes.push_back(routeBody(route));
  // The default covers only an absent key. An explicit null stays null and fails the boolean check
  // below.
  const Json bgp = table.value("disable_bgp_route_propagation", Json(false));
  if (!bgp.is_boolean())
    throw platform::TypeError("'disable_bgp_route_propagation' is not boolean");
  return {{"location", textOf(table, "location")},
          {"tags", tags},
          {"properties", {{"disableBgpRoutePropagation", bgp}, {"routes", routes}}}};
}

std::string vnetName(const Json& vnet) { return textOf(vnet, "name"); }
std::string vnetGroup(const Json& vnet) { return netmodel::idField(textOf(vnet, "id"), 4); }

// Every prefix of the subnet (addressPrefix and addressPrefixes).
std::vector<platform::net::IpNetwork> subnetRanges(const Json& subnet) {
  // Both properties are read and their ranges added up, since a range missed here would look free
  // to create_spoke_subnet.
  std::vector<platform::net::IpNetwork> ranges;
  const Json& props = netmodel::prop(subnet, "addressPrefix");
  if (props.is_string())
    ranges.push_back(platform::net::IpNetwork::parse(props.get<std::string>(), false));
  const Json& many = netmodel::prop(subnet, "addressPrefixes");
  if (many.is_array())
    for (const auto& p : many)
      if (p.is_string())
        ranges.push_back(platform::net::IpNetwork::parse(p.get<std::string>(), false));
  return ranges;
}

// The id's parts between its "/" (none empty).
std::vector<std::string> idParts(const std::string& id) {
  // Dropping the empty pieces keeps the leading "/" from shifting the positions:
  // "/subscriptions/s/resourceGroups/rg1" gives 4 parts with the group at index 3. The callers
  // tell kinds of id apart by this count: 4 is a resource group, 8 a resource, 10 a child
  // resource.
  std::vector<std::string> out;
  for (const auto& part : netmodel::split(id, '/'))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string lowerText(std::string text) { return netmodel::lowerId(std::move(text)); }

// The locks Azure lists at `id`: a resource group's, a resource's or a subnet's.
Json locksListedAt(const NetworkClient& network, const std::string& id) {
  const platform::azure::LockClient locks(network.arm(), network.subscriptionId());
  const auto parts = idParts(id);
  if (parts.size() == 4) return locks.listAtResourceGroupLevel(parts[3]);
  // For ".../providers/Microsoft.Network/virtualNetworks/app", part 5 is the provider, 6 the type
  // and 7 the name. The empty argument is the parent path, which a top-level resource does not
  // have.
  if (parts.size() == 8)
    return locks.listAtResourceLevel(parts[3], parts[5], "", parts[6], parts[7]);
  // A child resource needs its parent as "type/name", for example "virtualNetworks/app" for a
  // subnet. Only the parent's name is encoded, because the slash between type and name has to
  // remain a separator.
  if (parts.size() == 10)
    return locks.listAtResourceLevel(parts[3], parts[5],
                                     parts[6] + "/" + platform::http::urlEncode(parts[7]), parts[8],
                                     parts[9]);
  throw platform::ValueError("no lock listing for " + recordfolder::shown(id));
}

// The scope a listed lock is set on: its id before "/providers/Microsoft.Authorization/locks/".
std::string lockScope(const Json& lock) {
  const std::string id = lock.is_object() ? lock.value("id", "") : "";
  // The search runs on lowered text because ids may differ in case, but the cut is made in the
  // original so that messages keep its spelling. This relies on lowering not changing the length.
  // ".../resourceGroups/rg1/providers/Microsoft.Authorization/locks/keep" yields
  // ".../resourceGroups/rg1"; an id without the marker yields "", which barOf passes over.
  const std::size_t at = lowerText(id).rfind("/providers/microsoft.authorization/locks/");
  return at == std::string::npos ? "" : id.substr(0, at);
}

// The lock, where `lock` forbids `change`.
std::optional<Bar> barOf(const Json& lock, const Change& change) {
  const std::string scope = lockScope(lock);
  const std::string target = lowerText(change.id), above = lowerText(scope);
  // A lock reaches its own scope and what lies below it. The added "/" keeps a lock on group "rg1"
  // from matching a resource in "rg10". The test is needed because a listing can also return locks
  // on siblings, for example on other tables when a group is listed.
  if (scope.empty() || (target != above && !target.starts_with(above + "/"))) return std::nullopt;
  const Json& props = lock.value("properties", Json::object());
  const Json level = props.is_object() ? props.value("level", Json()) : Json();
  // ReadOnly bars both kinds of change, CanNotDelete only a deletion. A missing or different level
  // bars nothing.
  if (level != "ReadOnly" && (level != "CanNotDelete" || !change.deletes)) return std::nullopt;
  return Bar{platform::str(lock.value("name", Json(""))), level.get<std::string>(), scope,
             change.what};
}

// One lock often bars several changes: a group lock over three new tables is reported once, with
// the words of the first table. Name and scope together identify a lock, as the same name can be
// used on different scopes.
void addBar(std::vector<Bar>& bars, Bar bar) {
  for (const auto& b : bars)
    if (b.name == bar.name && lowerText(b.scope) == lowerText(bar.scope)) return;
  bars.push_back(std::move(bar));
}

// "vnet app", "resource group rg1", ... of a lock's scope, names escaped.
std::string scopeWords(const std::string& scope) {
  const auto p = idParts(scope);
  // The size test comes first, so asking for a part that the id lacks is false rather than a read
  // past the end. The type to compare with has to be given in lower case.
  const auto is = [&](std::size_t i, const char* type) {
    return p.size() > i && lowerText(p[i]) == type;
  };
  if (p.size() == 2) return "subscription " + recordfolder::shown(p[1]);
  if (p.size() == 4) return "resource group " + recordfolder::shown(p[3]);
  if (p.size() == 8 && is(6, "virtualnetworks")) return "vnet " + recordfolder::shown(p[7]);
  if (p.size() == 8 && is(6, "routetables")) return "route table " + recordfolder::shown(p[7]);
  if (p.size() == 8 && is(6, "virtualhubs")) return "virtual hub " + recordfolder::shown(p[7]);
  if (p.size() == 10 && is(6, "virtualhubs") && is(8, "hubvirtualnetworkconnections"))
    return "hub connection " + recordfolder::shown(p[9]) + " of virtual hub " +
           recordfolder::shown(p[7]);
  if (p.size() == 10 && is(6, "virtualnetworks") && is(8, "subnets"))
    return "subnet " + recordfolder::shown(p[9]) + " of vnet " + recordfolder::shown(p[7]);
  // Other kinds of scope are shown as the whole id, so a lock on them still appears in the
  // message.
  return recordfolder::shown(scope);
}

}  // namespace

Change tableCreation(const std::string& subscriptionId, const std::string& resourceGroup,
                     const std::string& name) {
  // The table does not exist yet, so it cannot be listed at its own id. The group's listing may
  // include locks on its other resources, which barOf filters out.
  return {routeTableId(subscriptionId, resourceGroup, name), false,
          "creating route table " + recordfolder::shown(name),
          "/subscriptions/" + subscriptionId + "/resourceGroups/" + resourceGroup};
}

Change tableDeletion(const std::string& subscriptionId, const std::string& resourceGroup,
                     const std::string& name) {
  const std::string id = routeTableId(subscriptionId, resourceGroup, name);
  return {id, true, "deleting route table " + recordfolder::shown(name), id};
}

// `doing` serves both as the verb in the message and as the switch: only the exact word "deleting"
// marks a deletion, and any other word makes CanNotDelete locks irrelevant. Listing at the VNet
// works whether or not the subnet exists yet.
Change subnetChange(const Json& vnet, const std::string& name, const char* doing) {
  const std::string vnetId = textOf(vnet, "id");
  return {vnetId + "/subnets/" + name, std::string(doing) == "deleting",
          std::string(doing) + " subnet " + recordfolder::shown(name) + " of vnet " +
              recordfolder::shown(vnetName(vnet)),
          vnetId};
}

Change hubConnectionChange(const std::string& connectionId, bool deletes) {
  const auto p = idParts(connectionId);
  // Only the number of parts is checked, not their types. The check also guards the indexes up to
  // 9 used below.
  if (p.size() != 10) throw platform::ValueError("no hub connection id: " + recordfolder::shown(connectionId));
  // The listing id is the connection's id without its last two parts, which leaves the 8 parts of
  // the hub that locksListedAt takes as a resource.
  return {connectionId, deletes,
          std::string(deletes ? "deleting" : "creating") + " hub connection " +
              recordfolder::shown(p[9]) + " of virtual hub " + recordfolder::shown(p[7]) +
              " (subscription " + recordfolder::shown(p[1]) + ")",
          "/subscriptions/" + p[1] + "/resourceGroups/" + p[3] + "/providers/" + p[5] + "/" + p[6] +
              "/" + p[7]};
}

// `listings` is both input and output: ids found in it are not read again, and new listings are
// added. Passing the same map to a later call therefore reuses what was read then; a current
// answer needs an empty map.
std::vector<Bar> locksBarring(const NetworkClient& network, const std::vector<Change>& changes,
                              LockListings& listings) {
  std::vector<Bar> bars;
  for (const auto& change : changes) {
    // Lowered so that two spellings of one id share an entry. Ten subnets of one VNet cost a
    // single listing.
    const std::string key = lowerText(change.listedAt);
    // The right side of the assignment is evaluated first, so a listing that throws leaves no
    // entry behind that a later call would take for "no locks".
    if (!listings.contains(key)) listings[key] = locksListedAt(network, change.listedAt);
    for (const auto& lock : listings[key])
      if (auto bar = barOf(lock, change)) addBar(bars, std::move(*bar));
  }
  return bars;
}

// `send` has to include the wait for the operation's result; a refusal that only shows while
// waiting would otherwise escape the translation. LockRefusal is not an ArmError, so a caller that
// handles both needs a handler for each.
void sendChange(const Change& change, const std::function<void()>& send) {
  try {
    send();
  } catch (const platform::azure::ArmError& e) {
    if (e.code() == "ScopeLocked") throw LockRefusal(change, e.what());
    throw;
  }
}

std::vector<Bar> locksBarringRefused(const NetworkClient& network, const LockRefusal& refusal) {
  std::vector<Bar> bars;
  try {
    // Starts from an empty map on purpose: the lock that caused the refusal may have been set
    // after the run's earlier listings, which would not show it.
    LockListings now;
    bars = locksBarring(network, {refusal.change()}, now);
  } catch (const std::exception&) {
    // Locks that cannot be listed are named by Azure's answer.
  }
  // Reached when the listing failed and also when it shows no barring lock, for instance because
  // the lock was lifted meanwhile. The empty name tells lockedWords that `scope` holds Azure's
  // answer and not an id. The result is thus never empty.
  if (bars.empty()) bars.push_back({"", "", refusal.what(), refusal.change().what});
  return bars;
}

// Expects at least one bar; with none the sentence would start at ", and". The singular or plural
// wording at the end follows the number of bars, so two bars give "Lift the locks" and "set them
// again".
std::string lockedWords(const std::vector<Bar>& bars, const std::string& tool,
                        const std::string& stopped, const std::string& again, bool liftsOwn) {
  std::string words;
  for (const auto& bar : bars) {
    words += words.empty() ? "" : ", ";
    words += bar.name.empty()
                 ? "a lock forbids " + bar.what + " (" + tfhead::inMessage(bar.scope) + ")"
                 : "lock " + tfhead::inMessage(bar.name) + " (" + tfhead::inMessage(bar.level) +
                       ") on " + scopeWords(bar.scope) + " forbids " + bar.what;
  }
  const std::string lock = bars.size() > 1 ? "the locks" : "the lock";
  return words + ", and " + tool +
         (liftsOwn ? " lifts only a VNet's own locks (and puts them back), none set above it; "
                   : " lifts no lock (only the switch lifts a VNet's own locks, and puts them "
                     "back); ") +
         stopped + ". Lift " + lock + " and run again (" + again + "), then set " +
         (bars.size() > 1 ? "them" : "it") + " again";
}

std::string unlistedLocksWords(const std::exception& answer, const std::string& tool,
                               const std::string& stopped, const std::string& again) {
  // The cast sees the real type only if the exception is passed on by reference; a copy made as
  // std::exception would lose it. Failures that are not an ArmError, such as the ValueError of
  // locksListedAt, get the general advice.
  const auto* arm = dynamic_cast<const platform::azure::ArmError*>(&answer);
  const bool ungranted = arm && arm->code() == "AuthorizationFailed";
  return "the locks on what " + tool + " would change cannot be listed (" +
         tfhead::inMessage(answer.what()) + "); " + stopped + ". " +
         (ungranted ? "Grant the operation Microsoft.Authorization/locks/read to the role the run "
                      "uses, then run again ("
                    : "Once they can be listed, run again (") +
         again + ")";
}

Json lookUpRouteTable(const NetworkClient& network, const std::string& resourceGroup,
                      const std::string& name) {
  try {
    return network.routeTablesGet(resourceGroup, name);
  } catch (const platform::azure::ArmError& e) {
    // The null pointer becomes a JSON null, which callers test with is_null(). Other failures must
    // not end up here: create_route_tables would take an unreadable table for a missing one and
    // send a create-or-update over it.
    if (e.status() == 404) return nullptr;
    throw;
  }
}

bool createdByMigration(const Json& table) {
  const Json tags = table.value("tags", Json::object());
  // The object test comes first because "tags" can be present but null, and a lookup in that would
  // throw. Key and value both have to match exactly.
  return tags.is_object() && tags.value(CREATED_TAG, Json()) == CREATED_TAG_VALUE;
}

Credential get_ad_cs_credential(const Text& tenantId, const Text& clientId,
                                const Text& clientSecret) {
  // Absent and empty values are treated alike. The null result is not an error yet: _check_cred_id
  // answers false for it, while the functions that go through client() throw.
  if (!given(tenantId) || !given(clientId) || !given(clientSecret)) return nullptr;
  return std::make_shared<platform::azure::ClientSecretCredential>(*tenantId, *clientId,
                                                                   *clientSecret);
}

Credential get_ad_sp_credential(const Text& tenantId, const Text& clientId,
                                const Text& clientSecret) {
  return get_ad_cs_credential(tenantId, clientId, clientSecret);
}

bool _check_cred_id(const std::string& subscriptionId, const Credential& credential) {
  if (!credential || subscriptionId.empty()) return false;
  try {
    const Json subscriptions =
        platform::azure::listSubscriptions(*platform::azure::armFor(credential));
    for (const auto& s : subscriptions) {
      // The id is compared exactly, case included. An entry without an id compares as null and is
      // passed over.
      if (s.value("subscriptionId", Json()) == subscriptionId) return true;
    }
  } catch (const std::exception&) {
    // A principal that cannot sign in or list cannot serve the subscription either.
  }
  return false;
}

// The names go in as given, without escaping or a change of case. The hooks and `made` receive
// this form, built from the description and not from Azure's answer, so an id recorded at creation
// equals the one checked at deletion as long as the description is spelled the same.
std::string routeTableId(const std::string& subscriptionId, const std::string& resourceGroup,
                         const std::string& name) {
  return "/subscriptions/" + subscriptionId + "/resourceGroups/" + resourceGroup +
         "/providers/Microsoft.Network/routeTables/" + name;
}

void create_route_tables(const std::string& subscriptionId, const Credential& credential,
                         const Json& rtbs, const TableHook& beforeCreate) {
  const NetworkClient network = client(subscriptionId, credential);
  for (const auto& table : tableList(rtbs)) {
    const std::string name = textOf(table, "name");
    const std::string rg = textOf(table, "resource_group");
    // Built before the look-up, so a malformed description throws even when its table exists. The
    // check goes table by table: an error in the third entry comes after the first two have been
    // handled, and those are not undone.
    const Json body = tableBody(table);
    if (!lookUpRouteTable(network, rg, name).is_null()) {
      logger().info("- Found " + name);
      continue;
    }
    logger().info("- Create " + name);
    // Called before the request, so an id recorded here is kept even if the creation then fails or
    // is interrupted. If the hook throws, nothing is sent for this table.
    if (beforeCreate) beforeCreate(routeTableId(subscriptionId, rg, name));
    sendChange(tableCreation(subscriptionId, rg, name),
               [&] { network.routeTablesBeginCreateOrUpdate(rg, name, body).result(); });
  }
}

void delete_route_tables(const std::string& subscriptionId, const Credential& credential,
                         const Json& rtbs, const std::function<bool(const std::string&)>& made,
                         const TableHook& gone) {
  const NetworkClient network = client(subscriptionId, credential);
  for (const auto& table : tableList(rtbs)) {
    const std::string name = textOf(table, "name");
    const std::string rg = textOf(table, "resource_group");
    const std::string id = routeTableId(subscriptionId, rg, name);
    const Json found = lookUpRouteTable(network, rg, name);
    if (found.is_null()) {
      logger().info("  " + name + " not found -- skipped");
      // A table already gone is reported like a deleted one, so a repeated run can finish the
      // bookkeeping of one that stopped after the deletion. Tables that are kept are not reported.
      if (gone) gone(id);
      continue;
    }
    // Checked before `made`, so a table without the tag is kept even if `made` would accept it.
    if (!createdByMigration(found)) {
      logger().warning("  **Alert** route table " + name +
                       " was not created by the migration -- kept");
      continue;
    }
    // Without a `made` callback the tag alone decides.
    if (made && !made(id)) {
      // Another run, or an earlier migration, made it: this run cannot tell that nothing uses it.
      logger().warning("  **Alert** route table " + name +
                       " is tagged as created by a migration "
                       "but is not in this run's record -- kept; once no migration needs it, "
                       "delete it by hand: az network route-table delete --ids " +
                       id);
      continue;
    }
    logger().info("- Delete " + name);
    sendChange(tableDeletion(subscriptionId, rg, name),
               [&] { network.routeTablesBeginDelete(rg, name).result(); });
    // Reached only once result() has returned without an exception; after a failed deletion the id
    // is not reported and the later tables are not tried.
    if (gone) gone(id);
  }
}

Json get_all_vnets(const std::string& subscriptionId, const Credential& credential) {
  return client(subscriptionId, credential).virtualNetworksListAll();
}

Json findSpokeSubnet(const std::string& subscriptionId, const Credential& credential,
                     const Json& vnet) {
  const NetworkClient network = client(subscriptionId, credential);
  for (const auto& subnet : network.subnetsList(vnetGroup(vnet), vnetName(vnet)))
    if (subnet.value("name", Json()) == SPOKE_SUBNET_NAME) return subnet;
  // As in lookUpRouteTable, this becomes a JSON null for the caller's is_null() test.
  return nullptr;
}

void create_spoke_subnet(const std::string& subscriptionId, const Credential& credential,
                         const Json& vnet,
                         const std::function<void(const std::string&)>& beforeCreate) {
  const NetworkClient network = client(subscriptionId, credential);
  const std::string name = vnetName(vnet);
  const std::string rg = vnetGroup(vnet);
  const Json subnets = network.subnetsList(rg, name);
  // Complete before the search starts, since the loop below leaves the function only when the
  // spoke subnet already exists.
  std::vector<platform::net::IpNetwork> used;
  for (const auto& subnet : subnets) {
    if (subnet.value("name", Json()) == SPOKE_SUBNET_NAME) {
      logger().info("- Found spoke subnet " + std::string(SPOKE_SUBNET_NAME) + " in " + name);
      return;
    }
    for (const auto& r : subnetRanges(subnet)) used.push_back(r);
  }
  const Json& prefixes =
      netmodel::prop(vnet, "addressSpace").is_object()
          ? netmodel::prop(vnet, "addressSpace").value("addressPrefixes", Json::array())
          : Json::array();
  for (const auto& prefix : prefixes) {
    if (!prefix.is_string()) continue;
    const auto space = platform::net::IpNetwork::parse(prefix.get<std::string>(), false);
    // IPv6 is passed over, and so is a space too small to hold the subnet: a /29 cannot contain a
    // /28, whereas a /28 offers exactly one candidate, itself.
    if (space.version() != 4 || space.prefixLength() > SPOKE_SUBNET_PREFIX) continue;
    for (const auto& candidate : space.subnets(SPOKE_SUBNET_PREFIX)) {
      bool free = true;
      for (const auto& u : used)
        if (u.overlaps(candidate)) {
          free = false;
          break;
        }
      if (!free) continue;
      logger().info("- Create spoke subnet " + std::string(SPOKE_SUBNET_NAME) + " " +
                    candidate.str() + " in " + name);
      const Change creation = subnetChange(vnet, SPOKE_SUBNET_NAME, "creating");
      // Gets the same id that stagingChanges later hands to `made`, as both come from
      // subnetChange.
      if (beforeCreate) beforeCreate(creation.id);
      sendChange(creation, [&] {
        network
            .subnetsBeginCreateOrUpdate(rg, name, SPOKE_SUBNET_NAME,
                                        {{"properties", {{"addressPrefix", candidate.str()}}}})
            .result();
      });
      return;
    }
  }
  throw platform::ValueError("no free /" + std::to_string(SPOKE_SUBNET_PREFIX) +
                             " range for the spoke subnet in VNet " + name);
}

void delete_spoke_subnet(const std::string& subscriptionId, const Credential& credential,
                         const Json& vnet, bool madeByStaging) {
  const NetworkClient network = client(subscriptionId, credential);
  const std::string name = vnetName(vnet);
  // Looked up even when the subnet would be kept, so the log tells a missing subnet from one that
  // staging did not create.
  if (findSpokeSubnet(subscriptionId, credential, vnet).is_null()) {
    logger().info("  no spoke subnet in " + name + " -- skipped");
    return;
  }
  if (!madeByStaging) {
    logger().info("  spoke subnet " + std::string(SPOKE_SUBNET_NAME) + " in " + name +
                  " was not created by staging -- kept");
    return;
  }
  logger().info("- Delete spoke subnet " + std::string(SPOKE_SUBNET_NAME) + " in " + name);
  sendChange(subnetChange(vnet, SPOKE_SUBNET_NAME, "deleting"), [&] {
    network.subnetsBeginDelete(vnetGroup(vnet), name, SPOKE_SUBNET_NAME).result();
  });
}

// Repeats the conditions of the create and delete functions without sending anything, so a change
// to their rules has to be made here too; otherwise the lock check would cover other changes than
// the run sends. With `revert`, `made` has to be callable, as it is not tested for being empty.
std::vector<Change> stagingChanges(const std::string& subscriptionId, const Credential& credential,
                                   const Json& allsubs, const Json& vnets, bool revert,
                                   const std::function<bool(const std::string&)>& made) {
  const NetworkClient network = client(subscriptionId, credential);
  std::vector<Change> out;
  for (const auto& [key, rtbs] : allsubs.items())
    for (const auto& table : tableList(rtbs)) {
      const std::string name = textOf(table, "name");
      const std::string rg = textOf(table, "resource_group");
      const Json found = lookUpRouteTable(network, rg, name);
      // An existing table yields no change, because create_route_tables leaves it as it is.
      if (!revert && found.is_null()) out.push_back(tableCreation(subscriptionId, rg, name));
      if (revert && !found.is_null() && createdByMigration(found) &&
          made(routeTableId(subscriptionId, rg, name)))
        out.push_back(tableDeletion(subscriptionId, rg, name));
    }
  for (const auto& vnet : vnets) {
    const bool has = !findSpokeSubnet(subscriptionId, credential, vnet).is_null();
    const Change spoke = subnetChange(vnet, SPOKE_SUBNET_NAME, revert ? "deleting" : "creating");
    // Reads as: on revert, the subnet exists and `made` accepts its id; otherwise, the subnet is
    // missing. `made` is not asked about a subnet that is not there.
    if (revert ? has && made(spoke.id) : !has) out.push_back(spoke);
  }
  return out;
}

}  // namespace orvik::arm::lib::arm_utils
