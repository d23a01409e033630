/*
 * Wraps a generic service client in handles for EC2 networking objects and S3 buckets. An EC2
 * handle keeps a client, an identifier and a description in shared state; one made from an id
 * makes its first describe call when an attribute is read, while one made from a listing already
 * holds its description. Collections only store which operation to call and with which parameters,
 * and call the service again on each all() or filter(). Deletes and other changes go straight to
 * the client, merging the caller's parameters over the handle's own, and do not refresh a
 * description already held.
 */
#include "platform/aws/resources.h"

#include <functional>
#include <optional>
#include <regex>

#include "platform/aws/model.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform::aws {

// What a collection needs to list its items: the operation, the key of the answer that holds the
// list, and the parameters that are sent. Collections get it as shared const data, so filtering
// merges into a copy and leaves it unchanged.
struct CollectionSpec {
  std::shared_ptr<Client> client;
  std::string operation;
  std::string resultKey;
  Json params;  // the collection's own parameters
  // S3 listings name their bucket in each object.
  std::string bucket;
};

// The data behind a handle. It sits behind a shared pointer, which lets const methods of the
// handle fill in the description later.
struct ResourceObject::State {
  std::shared_ptr<Client> client;
  // The identifier handed to describe. For a route this is the id of its table, as routes have
  // none of their own.
  std::string id;
  // No value means not described yet, which is what loaded() reports.
  std::optional<Json> data;
  // Describes the object; throws when the service does not list it.
  std::function<Json(Client&, const std::string& id)> describe;
};

namespace {

Json filterBy(const std::string& name, const std::string& value) {
  // For "vpc-id" and "vpc-1" this gives [{"Name": "vpc-id", "Values": ["vpc-1"]}], a list so that
  // merged can append the caller's filters.
  return Json::array({{{"Name", name}, {"Values", Json::array({value})}}});
}

std::shared_ptr<const CollectionSpec> spec(const std::shared_ptr<Client>& client,
                                           std::string operation, std::string resultKey,
                                           Json params = Json::object()) {
  auto s = std::make_shared<CollectionSpec>();
  s->client = client;
  s->operation = std::move(operation);
  s->resultKey = std::move(resultKey);
  s->params = std::move(params);
  return s;
}

// The parameters of a collection narrowed by the caller's: lists of filters are joined (the
// collection's own first), other keys are the caller's.
Json merged(const Json& own, const Json& extra) {
  // EC2 requires all filters to match, so joining them can only narrow the list. The delete calls
  // use this too, and there a caller's key replaces the handle's own, even an identifier. Extra
  // parameters that are not an object are ignored.
  Json out = own;
  if (!extra.is_object()) return out;
  for (const auto& [k, v] : extra.items()) {
    if (k == "Filters" && out.contains(k) && out[k].is_array() && v.is_array()) {
      for (const auto& f : v) out[k].push_back(f);
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Every listed element of every page, in order.
std::vector<Json> listAll(const CollectionSpec& s, const Json& params) {
  std::vector<Json> items;
  // Serves both whole answers and single pages. A page without the key adds nothing, which is how
  // S3 reports a listing with no objects.
  auto take = [&](const Json& page) {
    auto it = page.find(s.resultKey);
    if (it != page.end() && it->is_array()) {
      for (const auto& item : *it) items.push_back(item);
    }
    return true;
  };
  // Only operations the model describes as paginated can be walked page by page; others give their
  // whole list in one call.
  if (s.client->model().operation(s.operation).paginator) {
    s.client->paginate(s.operation, params, take);
  } else {
    take(s.client->call(s.operation, params));
  }
  return items;
}

// The single element a describe call lists for an id; ValueError when it lists none.
Json describeOne(Client& client, const std::string& operation, const std::string& resultKey,
                 const Json& params, const std::string& what) {
  Json answer = client.call(operation, params);
  auto it = answer.find(resultKey);
  if (it == answer.end() || !it->is_array() || it->empty()) {
    throw ValueError(what + " was not found");
  }
  // Copied out, since the answer it belongs to ends with this call.
  return (*it)[0];
}

std::function<Json(Client&, const std::string&)> byIds(std::string operation, std::string idsKey,
                                                       std::string resultKey) {
  // Captures by copy, because the returned function outlives these arguments. Called with "vpc-1",
  // the VPC variant sends {"VpcIds": ["vpc-1"]} and returns the first element of "Vpcs".
  return [=](Client& c, const std::string& id) {
    return describeOne(c, operation, resultKey, {{idsKey, Json::array({id})}}, id);
  };
}

std::shared_ptr<ResourceObject::State> makeState(
    Client client, std::string id, std::optional<Json> data,
    std::function<Json(Client&, const std::string&)> describe) {
  auto s = std::make_shared<ResourceObject::State>();
  // The state gets a client object of its own. Collections made from the handle share this pointer
  // and so stay usable after the handle is gone.
  s->client = std::make_shared<Client>(std::move(client));
  s->id = std::move(id);
  s->data = std::move(data);
  s->describe = std::move(describe);
  return s;
}

// Empty both for a missing key and for a value that is not a string, so callers need just one
// test.
std::string textOf(const Json& description, const char* key) {
  auto it = description.find(key);
  return it != description.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Describe functions for the types that can be looked up by id. They are built during static
// initialisation, so handles must not be created by static initialisers of other translation
// units, which may run earlier.
const auto kDescribeVpc = byIds("DescribeVpcs", "VpcIds", "Vpcs");
const auto kDescribeSubnet = byIds("DescribeSubnets", "SubnetIds", "Subnets");
const auto kDescribeRouteTable = byIds("DescribeRouteTables", "RouteTableIds", "RouteTables");
const auto kDescribeInterface =
    byIds("DescribeNetworkInterfaces", "NetworkInterfaceIds", "NetworkInterfaces");
const auto kDescribePeering =
    byIds("DescribeVpcPeeringConnections", "VpcPeeringConnectionIds", "VpcPeeringConnections");

// An association is described through the table that holds it.
Json describeAssociation(Client& c, const std::string& id) {
  Json table =
      describeOne(c, "DescribeRouteTables", "RouteTables",
                  {{"Filters", filterBy("association.route-table-association-id", id)}}, id);
  // The filter selects the table, but the answer lists all of that table's associations, so the
  // wanted one is picked out by id.
  for (const auto& a : table.value("Associations", Json::array())) {
    if (a.value("RouteTableAssociationId", "") == id) return a;
  }
  throw ValueError(id + " was not found");
}

// The object made from one listed element.
template <class T>
T fromItem(const CollectionSpec& s, const Json& item);

// Each item type has its own specialisation, as the constructors differ. The client is copied from
// the collection, so an item does not depend on the collection's lifetime.
template <>
Vpc fromItem<Vpc>(const CollectionSpec& s, const Json& item) {
  return Vpc(*s.client, item);
}
template <>
Subnet fromItem<Subnet>(const CollectionSpec& s, const Json& item) {
  return Subnet(*s.client, item);
}
template <>
RouteTable fromItem<RouteTable>(const CollectionSpec& s, const Json& item) {
  return RouteTable(*s.client, item);
}
template <>
NetworkInterface fromItem<NetworkInterface>(const CollectionSpec& s, const Json& item) {
  return NetworkInterface(*s.client, item);
}
template <>
VpcPeeringConnection fromItem<VpcPeeringConnection>(const CollectionSpec& s, const Json& item) {
  return VpcPeeringConnection(*s.client, item);
}
// A listed object does not carry its bucket name, so it comes from the collection.
template <>
S3ObjectSummary fromItem<S3ObjectSummary>(const CollectionSpec& s, const Json& item) {
  return S3ObjectSummary(*s.client, s.bucket, item);
}

}  // namespace

// ---- Collection ----

template <class T>
std::vector<T> Collection<T>::all() const {
  return filter(Json::object());
}

template <class T>
std::vector<T> Collection<T>::filter(const Json& params) const {
  // Fetches every page before returning, so a large listing costs many calls and is held in memory
  // whole. Calling it again repeats the requests.
  std::vector<T> out;
  for (const auto& item : listAll(*spec_, merged(spec_->params, params))) {
    out.push_back(fromItem<T>(*spec_, item));
  }
  return out;
}

// The member definitions live in this source file, so each item type must be instantiated here. A
// new type needs a line here and a fromItem specialisation above.
template class Collection<Vpc>;
template class Collection<Subnet>;
template class Collection<RouteTable>;
template class Collection<NetworkInterface>;
template class Collection<VpcPeeringConnection>;
template class Collection<S3ObjectSummary>;

// ---- names ----

std::string sdkAttributeName(const std::string& memberName) {
  // Keeps a plural acronym at the end in one piece: "DriveGPUs" becomes "drive_gpus". Without it
  // the later steps would split before the last capital and give "drive_gp_us".
  static const std::regex kPluralAcronym("[A-Z]{2,}s$");
  static const std::regex kFirstCap("(.)([A-Z][a-z]+)");
  static const std::regex kEndCap("([a-z0-9])([A-Z])");
  // A name with an underscore counts as already converted and is returned unchanged, capitals
  // included.
  if (memberName.find('_') != std::string::npos) return memberName;
  std::string name = memberName;
  std::smatch m;
  if (std::regex_search(name, m, kPluralAcronym)) {
    std::string tail = m.str();
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = name.substr(0, name.size() - tail.size()) + "_" + tail;
  }
  // Splits before a capital followed by small letters, so "VpcId" becomes "Vpc_Id" and
  // "HTTPServer" becomes "HTTP_Server".
  name = std::regex_replace(name, kFirstCap, "$1_$2");
  // Catches what the first pass misses because its matches cannot overlap:
  // "VpcPeeringConnectionId" leaves it as "Vpc_PeeringConnection_Id", and this one adds the break
  // between "Peering" and "Connection".
  name = std::regex_replace(name, kEndCap, "$1_$2");
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// ---- ResourceObject ----

ResourceObject::ResourceObject(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& ResourceObject::id() const { return state_->id; }
Client& ResourceObject::client() const { return *state_->client; }
bool ResourceObject::loaded() const { return state_->data.has_value(); }

// Asks the service each time and replaces the description, so it also serves as a refresh. If
// describe throws, the earlier description stays, because the assignment comes last.
void ResourceObject::load() const { state_->data = state_->describe(*state_->client, state_->id); }

// The first read on a handle made from an id calls the service and can throw. The reference points
// into the shared state, and a later load() changes what it refers to.
const Json& ResourceObject::data() const {
  if (!state_->data) load();
  return *state_->data;
}

// Takes the converted name, such as "cidr_block", and converts each key of the description until
// one matches. An unknown name gives null, not an error.
Json ResourceObject::attribute(const std::string& name) const {
  const Json& d = data();
  for (const auto& [k, v] : d.items()) {
    if (sdkAttributeName(k) == name) return v;
  }
  return nullptr;
}

// Null when the description has no tags.
Json ResourceObject::tags() const { return data().value("Tags", Json()); }

// Typed attributes read the member by its model name without the name conversion.
#define ORVIK_ATTRIBUTE(Class, accessor, Member) \
  Json Class::accessor() const { return data().value(Member, Json()); }

// ---- Vpc ----

Vpc::Vpc(Client client, std::string id)
    : ResourceObject(makeState(std::move(client), std::move(id), std::nullopt, kDescribeVpc)) {}
// The id is read from the description, so no call is made until someone asks for a reload.
Vpc::Vpc(Client client, const Json& d)
    : ResourceObject(makeState(std::move(client), textOf(d, "VpcId"), d, kDescribeVpc)) {}
// This reads the description like the other attributes, so on a handle made from an id it calls
// the service; id() does not.
ORVIK_ATTRIBUTE(Vpc, vpc_id, "VpcId")
ORVIK_ATTRIBUTE(Vpc, cidr_block, "CidrBlock")
ORVIK_ATTRIBUTE(Vpc, cidr_block_association_set, "CidrBlockAssociationSet")
ORVIK_ATTRIBUTE(Vpc, ipv6_cidr_block_association_set, "Ipv6CidrBlockAssociationSet")
ORVIK_ATTRIBUTE(Vpc, state, "State")
ORVIK_ATTRIBUTE(Vpc, is_default, "IsDefault")
ORVIK_ATTRIBUTE(Vpc, owner_id, "OwnerId")

Collection<RouteTable> Vpc::route_tables() const {
  // The collection is tied to this VPC by a filter on its id, which needs no describe call. The
  // same holds for the collections below.
  return Collection<RouteTable>(spec(state_->client, "DescribeRouteTables", "RouteTables",
                                     {{"Filters", filterBy("vpc-id", id())}}));
}
Collection<Subnet> Vpc::subnets() const {
  return Collection<Subnet>(
      spec(state_->client, "DescribeSubnets", "Subnets", {{"Filters", filterBy("vpc-id", id())}}));
}
Collection<NetworkInterface> Vpc::network_interfaces() const {
  return Collection<NetworkInterface>(spec(state_->client, "DescribeNetworkInterfaces",
                                           "NetworkInterfaces",
                                           {{"Filters", filterBy("vpc-id", id())}}));
}
Collection<VpcPeeringConnection> Vpc::accepted_vpc_peering_connections() const {
  // Peerings in which this VPC is on the accepting side; those it asked for are a separate
  // collection, since the service filters the two sides by different names.
  return Collection<VpcPeeringConnection>(
      spec(state_->client, "DescribeVpcPeeringConnections", "VpcPeeringConnections",
           {{"Filters", filterBy("accepter-vpc-info.vpc-id", id())}}));
}
Collection<VpcPeeringConnection> Vpc::requested_vpc_peering_connections() const {
  return Collection<VpcPeeringConnection>(
      spec(state_->client, "DescribeVpcPeeringConnections", "VpcPeeringConnections",
           {{"Filters", filterBy("requester-vpc-info.vpc-id", id())}}));
}

// ---- Subnet ----

Subnet::Subnet(Client client, std::string id)
    : ResourceObject(makeState(std::move(client), std::move(id), std::nullopt, kDescribeSubnet)) {}
// Used for listed subnets: the description is complete from the start, so reading attributes costs
// no call.
Subnet::Subnet(Client client, const Json& d)
    : ResourceObject(makeState(std::move(client), textOf(d, "SubnetId"), d, kDescribeSubnet)) {}
ORVIK_ATTRIBUTE(Subnet, subnet_id, "SubnetId")
ORVIK_ATTRIBUTE(Subnet, vpc_id, "VpcId")
ORVIK_ATTRIBUTE(Subnet, cidr_block, "CidrBlock")
ORVIK_ATTRIBUTE(Subnet, ipv6_cidr_block_association_set, "Ipv6CidrBlockAssociationSet")
ORVIK_ATTRIBUTE(Subnet, availability_zone, "AvailabilityZone")
ORVIK_ATTRIBUTE(Subnet, state, "State")

Collection<NetworkInterface> Subnet::network_interfaces() const {
  // Filters by subnet rather than by VPC, so interfaces in sibling subnets are not listed.
  return Collection<NetworkInterface>(spec(state_->client, "DescribeNetworkInterfaces",
                                           "NetworkInterfaces",
                                           {{"Filters", filterBy("subnet-id", id())}}));
}
Json Subnet::delete_() const { return delete_(Json::object()); }
// The caller's parameters are added to the subnet id. The handle keeps its description afterwards,
// so its attributes still show the state before the delete.
Json Subnet::delete_(const Json& params) const {
  return client().call("DeleteSubnet", merged({{"SubnetId", id()}}, params));
}

// ---- Route ----

namespace {

// A route is described through its table, found there by destination.
std::function<Json(Client&, const std::string&)> describeRoute(std::string destination) {
  // The function receives the table's id because that is what a route stores as its identifier;
  // the destination is captured when the route is made.
  return [destination](Client& c, const std::string& tableId) {
    Json table = kDescribeRouteTable(c, tableId);
    for (const auto& r : table.value("Routes", Json::array())) {
      if (r.value("DestinationCidrBlock", "") == destination) return r;
    }
    throw ValueError("No route to " + destination + " in " + tableId);
  };
}

// Tries the IPv4 block, then the IPv6 block, then the prefix list, and returns the first that is
// not empty: a route holding only the IPv6 destination "::/0" gives "::/0".
std::string routeDestination(const Json& d) {
  for (const char* key :
       {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
    if (!textOf(d, key).empty()) return textOf(d, key);
  }
  return "";
}

}  // namespace

Route::Route(Client client, std::string routeTableId, const Json& d)
    : ResourceObject(makeState(std::move(client), std::move(routeTableId), d,
                               describeRoute(routeDestination(d)))),
      destination_(routeDestination(d)) {}
// The destination is used twice: the base class is initialised first and takes a copy, and only
// then is the string moved into the member. Moving it in the base initialiser would leave the
// member empty.
Route::Route(Client client, std::string routeTableId, std::string destinationCidrBlock)
    : ResourceObject(makeState(std::move(client), std::move(routeTableId), std::nullopt,
                               describeRoute(destinationCidrBlock))),
      destination_(std::move(destinationCidrBlock)) {}
// The same value as id(), because a route's state is keyed by its table.
const std::string& Route::route_table_id() const { return state_->id; }
Json Route::destination_cidr_block() const {
  // An identifier: known without describing the route.
  if (!loaded()) return destination_;
  // Once described, the answer is the real member, which is null for a route whose destination is
  // IPv6 or a prefix list.
  return data().value("DestinationCidrBlock", Json());
}
ORVIK_ATTRIBUTE(Route, destination_ipv6_cidr_block, "DestinationIpv6CidrBlock")
ORVIK_ATTRIBUTE(Route, destination_prefix_list_id, "DestinationPrefixListId")
ORVIK_ATTRIBUTE(Route, gateway_id, "GatewayId")
ORVIK_ATTRIBUTE(Route, nat_gateway_id, "NatGatewayId")
ORVIK_ATTRIBUTE(Route, transit_gateway_id, "TransitGatewayId")
ORVIK_ATTRIBUTE(Route, vpc_peering_connection_id, "VpcPeeringConnectionId")
ORVIK_ATTRIBUTE(Route, origin, "Origin")
ORVIK_ATTRIBUTE(Route, state, "State")

Json Route::delete_() const { return delete_(Json::object()); }
Json Route::delete_(const Json& params) const {
  // The service identifies a route by table and destination, so one of the three destination keys
  // must go with the table id. Which one depends on the kind of route.
  Json own = {{"RouteTableId", state_->id}};
  if (!loaded()) {
    // A handle that was never described knows only the destination it was made with, and deletes
    // by that without an extra call.
    own["DestinationCidrBlock"] = destination_;
  } else {
    // The description is already there, so no call happens. Indexing the const object below relies
    // on textOf having found the key, since a const lookup cannot add a missing one.
    const Json& d = data();
    if (!textOf(d, "DestinationCidrBlock").empty()) {
      own["DestinationCidrBlock"] = d["DestinationCidrBlock"];
    } else if (!textOf(d, "DestinationIpv6CidrBlock").empty()) {
      own["DestinationIpv6CidrBlock"] = d["DestinationIpv6CidrBlock"];
    } else if (!textOf(d, "DestinationPrefixListId").empty()) {
      own["DestinationPrefixListId"] = d["DestinationPrefixListId"];
    }
  }
  return client().call("DeleteRoute", merged(own, params));
}

// ---- RouteTableAssociation ----

RouteTableAssociation::RouteTableAssociation(Client client, std::string id)
    : ResourceObject(
          makeState(std::move(client), std::move(id), std::nullopt, describeAssociation)) {}
// Used for associations found in a table's description, which carry their own id.
RouteTableAssociation::RouteTableAssociation(Client client, const Json& d)
    : ResourceObject(makeState(std::move(client), textOf(d, "RouteTableAssociationId"), d,
                               describeAssociation)) {}
ORVIK_ATTRIBUTE(RouteTableAssociation, route_table_id, "RouteTableId")
ORVIK_ATTRIBUTE(RouteTableAssociation, subnet_id, "SubnetId")
ORVIK_ATTRIBUTE(RouteTableAssociation, gateway_id, "GatewayId")
ORVIK_ATTRIBUTE(RouteTableAssociation, main, "Main")
ORVIK_ATTRIBUTE(RouteTableAssociation, association_state, "AssociationState")

Json RouteTableAssociation::delete_() const { return delete_(Json::object()); }
Json RouteTableAssociation::delete_(const Json& params) const {
  // Removes only the link; the route table and the subnet remain.
  return client().call("DisassociateRouteTable", merged({{"AssociationId", id()}}, params));
}
RouteTableAssociation RouteTableAssociation::replace_subnet(const std::string& routeTableId) const {
  return replace_subnet(routeTableId, Json::object());
}
// The service replaces the association by a new one with a new id. The returned handle refers to
// that one and is not described yet, while this handle keeps the old id.
RouteTableAssociation RouteTableAssociation::replace_subnet(const std::string& routeTableId,
                                                            const Json& params) const {
  Json answer =
      client().call("ReplaceRouteTableAssociation",
                    merged({{"AssociationId", id()}, {"RouteTableId", routeTableId}}, params));
  return RouteTableAssociation(client(), answer.value("NewAssociationId", ""));
}

// ---- RouteTable ----

RouteTable::RouteTable(Client client, std::string id)
    : ResourceObject(
          makeState(std::move(client), std::move(id), std::nullopt, kDescribeRouteTable)) {}
RouteTable::RouteTable(Client client, const Json& d)
    : ResourceObject(
          makeState(std::move(client), textOf(d, "RouteTableId"), d, kDescribeRouteTable)) {}
ORVIK_ATTRIBUTE(RouteTable, route_table_id, "RouteTableId")
ORVIK_ATTRIBUTE(RouteTable, vpc_id, "VpcId")
ORVIK_ATTRIBUTE(RouteTable, owner_id, "OwnerId")
ORVIK_ATTRIBUTE(RouteTable, propagating_vgws, "PropagatingVgws")
ORVIK_ATTRIBUTE(RouteTable, associations_attribute, "Associations")
ORVIK_ATTRIBUTE(RouteTable, routes_attribute, "Routes")

std::vector<RouteTableAssociation> RouteTable::associations() const {
  // Built from the table's own description: at most one describe call is made, and the list is as
  // fresh as the last load. The objects come with their descriptions filled in.
  std::vector<RouteTableAssociation> out;
  for (const auto& a : data().value("Associations", Json::array())) {
    out.emplace_back(client(), a);
  }
  return out;
}
std::vector<Route> RouteTable::routes() const {
  std::vector<Route> out;
  // A listed route does not name its table, so the table's id is passed along; reloading or
  // deleting the route needs it.
  for (const auto& r : data().value("Routes", Json::array())) out.emplace_back(client(), id(), r);
  return out;
}
Json RouteTable::delete_() const { return delete_(Json::object()); }
Json RouteTable::delete_(const Json& params) const {
  return client().call("DeleteRouteTable", merged({{"RouteTableId", id()}}, params));
}

// ---- NetworkInterface, VpcPeeringConnection ----

NetworkInterface::NetworkInterface(Client client, std::string id)
    : ResourceObject(
          makeState(std::move(client), std::move(id), std::nullopt, kDescribeInterface)) {}
// As with the other listed types, a description without the id member leaves the id empty.
NetworkInterface::NetworkInterface(Client client, const Json& d)
    : ResourceObject(
          makeState(std::move(client), textOf(d, "NetworkInterfaceId"), d, kDescribeInterface)) {}
ORVIK_ATTRIBUTE(NetworkInterface, interface_type, "InterfaceType")
ORVIK_ATTRIBUTE(NetworkInterface, subnet_id, "SubnetId")
ORVIK_ATTRIBUTE(NetworkInterface, vpc_id, "VpcId")
ORVIK_ATTRIBUTE(NetworkInterface, status, "Status")
ORVIK_ATTRIBUTE(NetworkInterface, private_ip_address, "PrivateIpAddress")
ORVIK_ATTRIBUTE(NetworkInterface, tag_set, "TagSet")

VpcPeeringConnection::VpcPeeringConnection(Client client, std::string id)
    : ResourceObject(makeState(std::move(client), std::move(id), std::nullopt, kDescribePeering)) {}
VpcPeeringConnection::VpcPeeringConnection(Client client, const Json& d)
    : ResourceObject(
          makeState(std::move(client), textOf(d, "VpcPeeringConnectionId"), d, kDescribePeering)) {}
ORVIK_ATTRIBUTE(VpcPeeringConnection, status, "Status")
ORVIK_ATTRIBUTE(VpcPeeringConnection, accepter_vpc_info, "AccepterVpcInfo")
ORVIK_ATTRIBUTE(VpcPeeringConnection, requester_vpc_info, "RequesterVpcInfo")

#undef ORVIK_ATTRIBUTE

// ---- Ec2Resource ----

Ec2Resource::Ec2Resource(Client client) : client_(std::make_shared<Client>(std::move(client))) {}
// Builds the client for the fixed service name "ec2" and hands over to the constructor above.
Ec2Resource::Ec2Resource(const std::string& region, const Credentials& credentials,
                         ClientOptions options)
    : Ec2Resource(Client("ec2", region, credentials, std::move(options))) {}
Client& Ec2Resource::client() const { return *client_; }

Collection<Vpc> Ec2Resource::vpcs() const {
  // No filter of its own, so it lists all VPCs the service returns to this client. The other
  // collections of this class work alike, and filter() narrows them.
  return Collection<Vpc>(spec(client_, "DescribeVpcs", "Vpcs"));
}
Collection<Subnet> Ec2Resource::subnets() const {
  return Collection<Subnet>(spec(client_, "DescribeSubnets", "Subnets"));
}
Collection<RouteTable> Ec2Resource::route_tables() const {
  return Collection<RouteTable>(spec(client_, "DescribeRouteTables", "RouteTables"));
}
Collection<NetworkInterface> Ec2Resource::network_interfaces() const {
  return Collection<NetworkInterface>(
      spec(client_, "DescribeNetworkInterfaces", "NetworkInterfaces"));
}
Collection<VpcPeeringConnection> Ec2Resource::vpc_peering_connections() const {
  return Collection<VpcPeeringConnection>(
      spec(client_, "DescribeVpcPeeringConnections", "VpcPeeringConnections"));
}

// Makes a handle without calling the service, so a wrong id shows only when the description is
// first read. This goes for the other lookups by id below.
Vpc Ec2Resource::vpc(const std::string& id) const { return Vpc(*client_, id); }
Subnet Ec2Resource::subnet(const std::string& id) const { return Subnet(*client_, id); }
RouteTable Ec2Resource::route_table(const std::string& id) const {
  return RouteTable(*client_, id);
}
Route Ec2Resource::route(const std::string& routeTableId,
                         const std::string& destinationCidrBlock) const {
  // Takes the IPv4 destination, which is what an undescribed route is looked up and deleted by.
  return Route(*client_, routeTableId, destinationCidrBlock);
}
RouteTableAssociation Ec2Resource::route_table_association(const std::string& id) const {
  return RouteTableAssociation(*client_, id);
}
NetworkInterface Ec2Resource::network_interface(const std::string& id) const {
  return NetworkInterface(*client_, id);
}
VpcPeeringConnection Ec2Resource::vpc_peering_connection(const std::string& id) const {
  return VpcPeeringConnection(*client_, id);
}

// ---- S3 ----

struct S3ObjectSummary::State {
  std::shared_ptr<Client> client;
  std::string bucket;
  std::string key;
  // The element as the listing gave it. There is no describe step for summaries, so this is never
  // refreshed.
  Json data;
};

S3ObjectSummary::S3ObjectSummary(Client client, std::string bucket, const Json& description)
    : state_(std::make_shared<State>()) {
  state_->client = std::make_shared<Client>(std::move(client));
  state_->bucket = std::move(bucket);
  // The key is kept apart from the description because deletes and downloads need it as plain
  // text.
  state_->key = textOf(description, "Key");
  state_->data = description;
}
const std::string& S3ObjectSummary::bucket_name() const { return state_->bucket; }
const std::string& S3ObjectSummary::key() const { return state_->key; }
const Json& S3ObjectSummary::data() const { return state_->data; }
// This and the next three read the listed element without a call, and give null for a member the
// listing left out.
Json S3ObjectSummary::size() const { return state_->data.value("Size", Json()); }
Json S3ObjectSummary::last_modified() const { return state_->data.value("LastModified", Json()); }
Json S3ObjectSummary::e_tag() const { return state_->data.value("ETag", Json()); }
Json S3ObjectSummary::storage_class() const { return state_->data.value("StorageClass", Json()); }
Json S3ObjectSummary::delete_() const { return delete_(Json::object()); }
Json S3ObjectSummary::delete_(const Json& params) const {
  // Extra parameters join the bucket and key, for example a VersionId to delete one version.
  return state_->client->call("DeleteObject",
                              merged({{"Bucket", state_->bucket}, {"Key", state_->key}}, params));
}
void S3ObjectSummary::download_file(const std::string& path) const {
  // The order is bucket, key, then local path. All three are strings, so the compiler would not
  // notice a swap.
  downloadFile(*state_->client, state_->bucket, state_->key, path);
}

S3Bucket::S3Bucket(Client client, std::string name)
    : client_(std::make_shared<Client>(std::move(client))), name_(std::move(name)) {}
const std::string& S3Bucket::name() const { return name_; }
Client& S3Bucket::client() const { return *client_; }

Collection<S3ObjectSummary> S3Bucket::objects() const {
  // Filled in by hand because spec() does not set the bucket. The name is needed twice: in the
  // parameters for the request, and in the bucket field for the summaries made from the answer. A
  // caller narrows the listing with keys such as Prefix.
  auto s = std::make_shared<CollectionSpec>();
  s->client = client_;
  s->operation = "ListObjectsV2";
  s->resultKey = "Contents";
  s->params = {{"Bucket", name_}};
  s->bucket = name_;
  return Collection<S3ObjectSummary>(std::move(s));
}
void S3Bucket::upload_file(const std::string& path, const std::string& key) const {
  // Uploads name the local path before the bucket and key, the reverse of downloads.
  uploadFile(*client_, path, name_, key);
}
void S3Bucket::upload_file(const std::string& path, const std::string& key, const Json& extraArgs,
                           const TransferConfig& config) const {
  uploadFile(*client_, path, name_, key, extraArgs, config);
}
void S3Bucket::download_file(const std::string& key, const std::string& path) const {
  downloadFile(*client_, name_, key, path);
}
void S3Bucket::download_file(const std::string& key, const std::string& path,
                             const Json& extraArgs) const {
  downloadFile(*client_, name_, key, path, extraArgs);
}
Json S3Bucket::create(const std::string& region) const {
  // The region is the one given by the caller and is not taken from the client here.
  return createBucket(*client_, name_, region);
}
Json S3Bucket::head(const std::string& expectedOwner) const {
  return headBucket(*client_, name_, expectedOwner);
}
// S3 refuses to delete a bucket that still holds objects, so it has to be emptied first.
Json S3Bucket::delete_() const { return client_->call("DeleteBucket", {{"Bucket", name_}}); }

S3Resource::S3Resource(Client client) : client_(std::make_shared<Client>(std::move(client))) {}
S3Resource::S3Resource(const std::string& region, const Credentials& credentials,
                       ClientOptions options)
    : S3Resource(Client("s3", region, credentials, std::move(options))) {}
Client& S3Resource::client() const { return *client_; }
// Does not contact S3, so the bucket need not exist yet; create() can be called on the result.
S3Bucket S3Resource::bucket(const std::string& name) const { return S3Bucket(*client_, name); }

}  // namespace platform::aws
