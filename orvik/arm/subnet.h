// One Azure subnet of a VNet brought under Terraform, made from the subnet as the Resource
// Manager gives it ({"id", "name", "properties": {"addressPrefix" | "addressPrefixes",
// "delegations", "serviceEndpoints", "privateEndpointNetworkPolicies"}}).
//
// Its Terraform resource name is terraformLabel(<VNet name> + "_" + <subnet name>): "." and every
// other character that a Terraform name cannot hold become "_". The import line single-quotes
// the id when it holds characters a shell would read (resource groups may hold parentheses).
//
// azurerm_subnet block (Part of the VNet file; every value an escaped HCL string):
//   resource "azurerm_subnet" "<resourceName>" {
//     name = "<subnet name>"
//     resource_group_name = "<rg>"
//     virtual_network_name = "<vnet>"
//     address_prefixes = ["<prefix>"]
//     enforce_private_link_endpoint_network_policies = true|false
//     service_endpoints = [ ... ]            (only with endpoints, one per line)
//     delegation { name = ... service_delegation { name = ... actions = [...] } }  (each)
//     provider = azurerm.<provider>
//   }
//   (then an empty line)
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/json.h"

namespace orvik::arm {

// Whatever renders the HCL, import and undo lines of one VNet's subnets: one Subnet, or a list.
class SubnetWriter {
 public:
  virtual ~SubnetWriter() = default;
  virtual void toHcl(std::ostream& outfile, int ident = 0) const = 0;
  virtual void toTfImport(std::ostream& outfile, int ident = 0) const = 0;
  virtual void toUndoTfimport(std::ostream& outfile, int ident = 0) const = 0;
};

class Subnet : public SubnetWriter {
 public:
  static constexpr int RG_I = 4;
  static constexpr int VNET_I = 8;
  // Lower-case name -> the spelling the azurerm provider takes, in their order.
  static const platform::Json& SERVICE_NAME();
  static const platform::Json& SERVICE_ACTION();
  static const platform::Json& SERVICE_ENDPOINT();

  // platform::KeyError for a missing id, name or properties; ValueError for an id of fewer than
  // nine "/"-separated pieces.
  explicit Subnet(const platform::Json& subnet);

  void setPublic() { isPublic = true; }
  void setResourceName(std::string name) { resourceName = std::move(name); }
  void setProvider(std::string name) { provider = std::move(name); }
  const std::string& getId() const { return subnet_id; }
  void addAdditonalTags(const platform::Json& tags);

  // The table's spelling of `symbol` (compared in lower case), else `symbol` unchanged;
  // TypeError when `symbol` is not text.
  static platform::Json getTfSymbol(const platform::Json& dict, const platform::Json& symbol);

  void toHcl(std::ostream& outfile, int ident = 0) const override;
  void toTfImport(std::ostream& outfile, int ident = 0) const override;
  void toUndoTfimport(std::ostream& outfile, int ident = 0) const override;

  std::string rgName;
  std::string vnetName;
  std::string subnet_id;
  // properties.addressPrefix, else the list properties.addressPrefixes, else null.
  platform::Json cidr_block;
  std::string subnetName;
  platform::Json tags = platform::Json::object();
  // properties.delegations as given (null when absent).
  platform::Json delegations;
  std::vector<std::string> serviceEndpoints;
  bool isPublic = true;
  std::string resourceName;
  std::string provider;
  platform::Json private_endpoint_network_policies;
};

// The subnets of one VNet, rendered one after the other.
class Subnets : public SubnetWriter {
 public:
  void add(Subnet subnet) { items.push_back(std::move(subnet)); }
  void toHcl(std::ostream& outfile, int ident = 0) const override;
  void toTfImport(std::ostream& outfile, int ident = 0) const override;
  void toUndoTfimport(std::ostream& outfile, int ident = 0) const override;

  std::vector<Subnet> items;
};

}  // namespace orvik::arm
