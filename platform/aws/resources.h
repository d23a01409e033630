// Object-level views of EC2 and S3: VPCs with their route tables, subnets and peerings, route
// tables with their routes and associations, buckets with their objects. Each is a thin view
// over Client::call. Attributes keep the SDK's snake_case names and return the description's
// values in the SDK's shapes (null when the description lacks them); an object made from an
// id alone describes itself on first use. Collections read every page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/s3_transfer.h"
#include "platform/value/json_fwd.h"

namespace platform::aws {

struct CollectionSpec;

// Objects listed by one describe/list operation, with fixed parameters (a VPC's route tables
// are DescribeRouteTables filtered by its vpc-id).
template <class T>
class Collection {
 public:
  explicit Collection(std::shared_ptr<const CollectionSpec> spec) : spec_(std::move(spec)) {}
  // Every object, in the order the service lists them.
  std::vector<T> all() const;
  // Those matching further request parameters: "Filters" are added after the collection's own,
  // other keys (VpcIds, SubnetIds, Prefix, ...) are set.
  std::vector<T> filter(const Json& params) const;

 private:
  std::shared_ptr<const CollectionSpec> spec_;
};

// The "CamelCase" member name → the SDK's attribute name "camel_case"
// ("CidrBlockAssociationSet" → "cidr_block_association_set", "SubnetIDs" → "subnet_ids").
std::string sdkAttributeName(const std::string& memberName);

// One AWS object: its id, the client that reaches it and its description.
class ResourceObject {
 public:
  const std::string& id() const;
  // The plain client the object was made with (the SDK's meta.client).
  Client& client() const;
  // The description (an element of DescribeVpcs' "Vpcs", ...); described on first use.
  const Json& data() const;
  bool loaded() const;
  // Describes the object (again). ServiceError from the service; ValueError when the answer
  // does not list the object.
  void load() const;
  // An attribute by the SDK's name: attribute("cidr_block") reads "CidrBlock".
  Json attribute(const std::string& name) const;
  // "Tags": a list of {"Key", "Value"}; null when the object has none.
  Json tags() const;

  struct State;

 protected:
  explicit ResourceObject(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class RouteTable;
class Subnet;
class NetworkInterface;
class VpcPeeringConnection;

class Vpc : public ResourceObject {
 public:
  Vpc(Client client, std::string id);
  Vpc(Client client, const Json& description);
  Json vpc_id() const;
  Json cidr_block() const;
  Json cidr_block_association_set() const;
  Json ipv6_cidr_block_association_set() const;
  Json state() const;
  Json is_default() const;
  Json owner_id() const;
  // DescribeRouteTables / DescribeSubnets / DescribeNetworkInterfaces filtered by vpc-id.
  Collection<RouteTable> route_tables() const;
  Collection<Subnet> subnets() const;
  Collection<NetworkInterface> network_interfaces() const;
  // DescribeVpcPeeringConnections filtered by accepter-vpc-info.vpc-id / requester-vpc-info.vpc-id.
  Collection<VpcPeeringConnection> accepted_vpc_peering_connections() const;
  Collection<VpcPeeringConnection> requested_vpc_peering_connections() const;
};

class Subnet : public ResourceObject {
 public:
  Subnet(Client client, std::string id);
  Subnet(Client client, const Json& description);
  Json subnet_id() const;
  Json vpc_id() const;
  Json cidr_block() const;
  Json ipv6_cidr_block_association_set() const;
  Json availability_zone() const;
  Json state() const;
  // DescribeNetworkInterfaces filtered by subnet-id.
  Collection<NetworkInterface> network_interfaces() const;
  // DeleteSubnet; `params` adds DryRun and the like.
  Json delete_(const Json& params) const;
  Json delete_() const;
};

// A route of a table: its table id and destination identify it.
class Route : public ResourceObject {
 public:
  Route(Client client, std::string routeTableId, const Json& description);
  // A route known by table and IPv4 destination; described on first use.
  Route(Client client, std::string routeTableId, std::string destinationCidrBlock);
  const std::string& id() const = delete;  // a route has no id of its own
  const std::string& route_table_id() const;
  Json destination_cidr_block() const;
  Json destination_ipv6_cidr_block() const;
  Json destination_prefix_list_id() const;
  Json gateway_id() const;
  Json nat_gateway_id() const;
  Json transit_gateway_id() const;
  Json vpc_peering_connection_id() const;
  Json origin() const;
  Json state() const;
  // DeleteRoute by the route's table and destination (IPv4, IPv6 or prefix list, whichever
  // it has); `params` adds DryRun and the like. Returns the call's result.
  Json delete_(const Json& params) const;
  Json delete_() const;

 private:
  std::string destination_;  // the one the route was made with
};

class RouteTableAssociation : public ResourceObject {
 public:
  RouteTableAssociation(Client client, std::string id);
  RouteTableAssociation(Client client, const Json& description);
  Json route_table_id() const;
  Json subnet_id() const;
  Json gateway_id() const;
  Json main() const;
  Json association_state() const;
  // DisassociateRouteTable.
  Json delete_(const Json& params) const;
  Json delete_() const;
  // ReplaceRouteTableAssociation: moves the association to another table; the result is the
  // new association (its id is the answer's NewAssociationId).
  RouteTableAssociation replace_subnet(const std::string& routeTableId, const Json& params) const;
  RouteTableAssociation replace_subnet(const std::string& routeTableId) const;
};

class RouteTable : public ResourceObject {
 public:
  RouteTable(Client client, std::string id);
  RouteTable(Client client, const Json& description);
  Json route_table_id() const;
  Json vpc_id() const;
  Json owner_id() const;
  Json propagating_vgws() const;
  // The description's lists as they are ("Associations", "Routes").
  Json associations_attribute() const;
  Json routes_attribute() const;
  // The same lists as objects, in the description's order.
  std::vector<RouteTableAssociation> associations() const;
  std::vector<Route> routes() const;
  // DeleteRouteTable.
  Json delete_(const Json& params) const;
  Json delete_() const;
};

class NetworkInterface : public ResourceObject {
 public:
  NetworkInterface(Client client, std::string id);
  NetworkInterface(Client client, const Json& description);
  Json interface_type() const;
  Json subnet_id() const;
  Json vpc_id() const;
  Json status() const;
  Json private_ip_address() const;
  Json tag_set() const;
};

class VpcPeeringConnection : public ResourceObject {
 public:
  VpcPeeringConnection(Client client, std::string id);
  VpcPeeringConnection(Client client, const Json& description);
  Json status() const;
  Json accepter_vpc_info() const;
  Json requester_vpc_info() const;
};

// The EC2 resource of one region and set of credentials.
class Ec2Resource {
 public:
  explicit Ec2Resource(Client client);  // an "ec2" client
  Ec2Resource(const std::string& region, const Credentials& credentials,
              ClientOptions options = {});
  Client& client() const;

  Collection<Vpc> vpcs() const;
  Collection<Subnet> subnets() const;
  Collection<RouteTable> route_tables() const;
  Collection<NetworkInterface> network_interfaces() const;
  Collection<VpcPeeringConnection> vpc_peering_connections() const;

  // Objects by id; each describes itself on first use of an attribute.
  Vpc vpc(const std::string& id) const;
  Subnet subnet(const std::string& id) const;
  RouteTable route_table(const std::string& id) const;
  Route route(const std::string& routeTableId, const std::string& destinationCidrBlock) const;
  RouteTableAssociation route_table_association(const std::string& id) const;
  NetworkInterface network_interface(const std::string& id) const;
  VpcPeeringConnection vpc_peering_connection(const std::string& id) const;

 private:
  std::shared_ptr<Client> client_;
};

// An object of a listing (ListObjectsV2's "Contents" entry).
class S3ObjectSummary {
 public:
  S3ObjectSummary(Client client, std::string bucket, const Json& description);
  const std::string& bucket_name() const;
  const std::string& key() const;
  const Json& data() const;
  Json size() const;
  Json last_modified() const;
  Json e_tag() const;
  Json storage_class() const;
  Json delete_(const Json& params) const;  // DeleteObject
  Json delete_() const;
  void download_file(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class S3Bucket {
 public:
  S3Bucket(Client client, std::string name);
  const std::string& name() const;
  Client& client() const;
  // ListObjectsV2 of the bucket; filter({{"Prefix", "orvik/"}}) narrows it.
  Collection<S3ObjectSummary> objects() const;
  void upload_file(const std::string& path, const std::string& key, const Json& extraArgs,
                   const TransferConfig& config = {}) const;
  void upload_file(const std::string& path, const std::string& key) const;
  void download_file(const std::string& key, const std::string& path, const Json& extraArgs) const;
  void download_file(const std::string& key, const std::string& path) const;
  // createBucket / HeadBucket / DeleteBucket (s3_transfer.h).
  Json create(const std::string& region = "") const;
  Json head(const std::string& expectedOwner = "") const;
  Json delete_() const;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

// The S3 resource: buckets by name and the plain client.
class S3Resource {
 public:
  explicit S3Resource(Client client);  // an "s3" client
  S3Resource(const std::string& region, const Credentials& credentials, ClientOptions options = {});
  Client& client() const;
  S3Bucket bucket(const std::string& name) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace platform::aws
