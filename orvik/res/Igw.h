// The internet gateway of one VPC as discovery finds it. It renders the Terraform import and
// undo lines that bring the gateway into (and out of) the VPC's generated configuration, under
// the resource address aws_internet_gateway.igw-<vpcId>.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/value/json.h"

namespace orvik::res {

class Igw {
 public:
  // `igw`: one element of DescribeInternetGateways' InternetGateways (InternetGatewayId and
  // Tags are required: KeyError otherwise); `vpcId`: the id of the VPC it is attached to.
  Igw(const platform::Json& igw, const std::string& vpcId);

  // Writes "terraform import aws_internet_gateway.igw-<vpcId> <igwId>\n" in one write, then
  // reports "  imported igw: <igwId>" on the resource report (logger "res"). `ident` is
  // accepted for the shared render signature and not used.
  void toTfImport(std::ostream& outfile, int ident = 0) const;
  // Writes "terraform state rm aws_internet_gateway.igw-<vpcId>\n" in one write.
  void toUndoTfImport(std::ostream& outfile, int ident = 0) const;

  platform::Json tags = platform::Json::object();  // tag key -> value, later keys win
  std::string vpcId;
  std::string igwId;

 private:
  std::string address() const;
};

}  // namespace orvik::res
