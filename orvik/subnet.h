// One AWS subnet as discovery finds it, with the Terraform resource name that the subnet
// store gives it ("<vpcId>-public-<n>" / "<vpcId>-private-<n>").
//
// Renders:
//   toHcl          resource "aws_subnet" "<name>" { vpc_id, cidr_block, ipv6_cidr_block (when
//                  it has one), availability_zone, map_public_ip_on_launch, tags, provider }
//                  followed by an empty line; the provider is the region's alias
//                  aws.spoke_<region with "-" as "_">, as the other per-region blocks use.
//   toTfImport     terraform import aws_subnet.<name> <subnet id>
//   toUndoTfImport terraform state rm aws_subnet.<name>
// Tags are the subnet's own tags (without the "aws:" ones, which AWS reserves and Terraform
// cannot set), then the additional tags, a later key replacing an earlier value in place.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/value/json.h"

namespace orvik {

class Subnet {
 public:
  // `subnet`: one element of DescribeSubnets' Subnets (SubnetId and VpcId required);
  // `regionInfo`: the region entry of the configuration (its `region` is required).
  // A missing key is a KeyError.
  Subnet(const platform::Json& subnet, const platform::Json& regionInfo);

  // Adds {Key, Value} maps to the subnet's tags; KeyError on an element without either.
  void addAdditonalTags(const platform::Json& tags);

  const std::string& getId() const { return id; }
  void setPublic() { publicSubnet = true; }
  bool isPublic() const { return publicSubnet; }
  void setResourceName(std::string name) { resourceName = std::move(name); }
  const std::string& getResourceName() const { return resourceName; }

  void toHcl(std::ostream& outfile, int ident = 0) const;
  void toTfImport(std::ostream& outfile, int ident = 0) const;
  void toUndoTfImport(std::ostream& outfile, int ident = 0) const;

  std::string id;
  std::string vpcId;
  std::string cidrBlock;      // empty for a subnet without an IPv4 range
  std::string ipv6CidrBlock;  // the first associated IPv6 range, or empty
  std::string availabilityZone;
  bool mapPublicIpOnLaunch = false;
  platform::Json tags = platform::Json::object();
  std::string region;
  bool publicSubnet = false;
  std::string resourceName;  // the subnet id until the store names it
};

}  // namespace orvik
