/*
 * Turns one element of a DescribeSubnets reply into a Terraform aws_subnet block and the matching
 * shell commands for import and undo. The constructor copies what it needs out of the JSON, so
 * rendering depends on the object alone. Additional tags and the final resource name have to be
 * set before rendering, since all three outputs use the name and the block prints the tags as they
 * stand.
 */
#include "orvik/subnet.h"

#include <ostream>

#include "orvik/hcl.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "orvik/jsonread.h"

namespace orvik {

namespace {
using platform::item;

// An absent key gives the empty text, which toHcl uses to leave out the CIDR lines.
std::string optionalText(const platform::Json& map, const char* key) {
  return map.is_object() && map.contains(key) ? plainText(map.at(key)) : "";
}

std::string providerAlias(std::string region) {
  // Turns "us-east-1" into "spoke_us_east_1", since a provider alias is referred to as an
  // identifier.
  for (char& c : region) {
    if (c == '-') c = '_';
  }
  return "spoke_" + region;
}
}  // namespace

Subnet::Subnet(const platform::Json& subnet, const platform::Json& regionInfo) {
  id = plainText(item(subnet, "SubnetId"));
  vpcId = plainText(item(subnet, "VpcId"));
  cidrBlock = optionalText(subnet, "CidrBlock");
  if (subnet.contains("Ipv6CidrBlockAssociationSet")) {
    for (const auto& assoc : subnet.at("Ipv6CidrBlockAssociationSet")) {
      ipv6CidrBlock = optionalText(assoc, "Ipv6CidrBlock");
      // Stops at the first association that has a range; entries without one leave the field empty
      // and the search goes on.
      if (!ipv6CidrBlock.empty()) break;
    }
  }
  availabilityZone = optionalText(subnet, "AvailabilityZone");
  mapPublicIpOnLaunch = subnet.value("MapPublicIpOnLaunch", false);
  if (subnet.contains("Tags")) {
    for (const auto& tag : subnet.at("Tags")) {
      const std::string key = plainText(item(tag, "Key"));
      // The prefix test matches only at position 0, so a key such as "my-aws:x" is kept.
      if (key.rfind("aws:", 0) == 0) continue;
      tags[key] = item(tag, "Value");
    }
  }
  region = plainText(item(regionInfo, "region"));
  resourceName = id;
}

void Subnet::addAdditonalTags(const platform::Json& extra) {
  // Null means that no additional tags are configured and leaves the map as it is.
  if (extra.is_null()) return;
  for (const auto& tag : extra) tags[plainText(item(tag, "Key"))] = item(tag, "Value");
}

void Subnet::toHcl(std::ostream& outfile, int ident) const {
  const std::string s(ident > 0 ? ident : 0, ' ');
  writeText(outfile, s + "resource \"aws_subnet\" " + hclString(resourceName) + " {\n");
  writeText(outfile, s + "  vpc_id = " + hclString(vpcId) + "\n");
  if (!cidrBlock.empty()) writeText(outfile, s + "  cidr_block = " + hclString(cidrBlock) + "\n");
  if (!ipv6CidrBlock.empty()) {
    writeText(outfile, s + "  ipv6_cidr_block = " + hclString(ipv6CidrBlock) + "\n");
  }
  writeText(outfile, s + "  availability_zone = " + hclString(availabilityZone) + "\n");
  writeText(outfile, s + "  map_public_ip_on_launch = " +
                         std::string(mapPublicIpOnLaunch ? "true" : "false") + "\n");
  writeText(outfile, s + "  tags = {\n");
  for (const auto& [key, value] : tags.items()) {
    writeText(outfile, s + "    " + hclString(key) + " = " + hclString(plainText(value)) + "\n");
  }
  writeText(outfile, s + "  }\n");
  writeText(outfile, s + "  provider = aws." + providerAlias(region) + "\n");
  writeText(outfile, s + "}\n\n");
}

void Subnet::toTfImport(std::ostream& outfile, int) const {
  // Address and id are quoted separately, so each reaches the shell as one argument.
  writeText(outfile, "terraform import " + shellQuote("aws_subnet." + resourceName) + " " +
                         shellQuote(id) + "\n");
}

void Subnet::toUndoTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform state rm " + shellQuote("aws_subnet." + resourceName) + "\n");
}

}  // namespace orvik
