/*
 * Turns the Resource Manager's JSON for a subnet into Terraform text: a resource block, an import
 * line and a state removal line. The constructor picks the id apart and copies the properties,
 * mostly unchecked. toHcl() checks the shape of policies, delegations and actions while it writes,
 * and passes service, action and endpoint names through getTfSymbol() to get the provider's
 * spelling. All three outputs use resourceName, so a new name must be set before the first of them
 * is written. Subnets repeats each output over its list.
 */
#include "orvik/arm/subnet.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "orvik/hcl.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

using platform::Json;

namespace orvik::arm {

namespace {

// Keys are the lower-cased spellings, so "Microsoft.Sql" is filed as "microsoft.sql" with
// "Microsoft.Sql" as its value. Spellings that differ only in case would share a key, and the last
// would win.
Json table(std::initializer_list<const char*> spellings) {
  Json t = Json::object();
  for (const char* value : spellings) {
    std::string key = value;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    t[key] = value;
  }
  return t;
}

// Empty pieces are kept, which is what makes fixed positions work: "/subscriptions/s" gives "",
// "subscriptions" and "s". Empty text gives one empty piece.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return pieces;
    start = slash + 1;
  }
}

// An absent key and an explicit null look the same to callers.
Json property(const Json& props, const char* key) {
  return props.contains(key) ? props[key] : Json(nullptr);
}

}  // namespace

const Json& Subnet::SERVICE_NAME() {
  static const Json t = table({
      "Microsoft.ApiManagement/service",
      "Microsoft.AzureCosmosDB/clusters",
      "Microsoft.BareMetal/AzureVMware",
      "Microsoft.BareMetal/CrayServers",
      "Microsoft.Batch/batchAccounts",
      "Microsoft.ContainerInstance/containerGroups",
      "Microsoft.ContainerService/managedClusters",
      "Microsoft.Databricks/workspaces",
      "Microsoft.DBforMySQL/flexibleServers",
      "Microsoft.DBforMySQL/serversv2",
      "Microsoft.DBforPostgreSQL/flexibleServers",
      "Microsoft.DBforPostgreSQL/serversv2",
      "Microsoft.DBforPostgreSQL/singleServers",
      "Microsoft.HardwareSecurityModules/dedicatedHSMs",
      "Microsoft.kusto/clusters",
      "Microsoft.Logic/integrationServiceEnvironments",
      "Microsoft.MachineLearningServices/workspaces",
      "Microsoft.Netapp/volumes",
      "Microsoft.Network/managedResolvers",
      "Microsoft.PowerPlatform/vnetaccesslinks",
      "Microsoft.ServiceFabricMesh/networks",
      "Microsoft.Sql/managedInstances",
      "Microsoft.Sql/servers",
      "Microsoft.StreamAnalytics/streamingJobs",
      "Microsoft.Synapse/workspaces",
      "Microsoft.Web/hostingEnvironments",
      "Microsoft.Web/serverFarms",
  });
  return t;
}

const Json& Subnet::SERVICE_ACTION() {
  static const Json t = table({
      "Microsoft.Network/networkinterfaces/*",
      "Microsoft.Network/virtualNetworks/subnets/action",
      "Microsoft.Network/virtualNetworks/subnets/join/action",
      "Microsoft.Network/virtualNetworks/subnets/prepareNetworkPolicies/action",
      "Microsoft.Network/virtualNetworks/subnets/unprepareNetworkPolicies/action",
  });
  return t;
}

const Json& Subnet::SERVICE_ENDPOINT() {
  static const Json t = table({
      "Microsoft.AzureActiveDirectory",
      "Microsoft.AzureCosmosDB",
      "Microsoft.ContainerRegistry",
      "Microsoft.EventHub",
      "Microsoft.KeyVault",
      "Microsoft.ServiceBus",
      "Microsoft.Sql",
      "Microsoft.Storage",
      "Microsoft.Web",
  });
  return t;
}

// A name the table lacks comes back in its own spelling, not lower-cased, so services unknown here
// still reach the output. For example "microsoft.web/serverfarms" becomes
// "Microsoft.Web/serverFarms".
Json Subnet::getTfSymbol(const Json& dict, const Json& symbol) {
  if (!symbol.is_string()) {
    throw platform::TypeError("a service name must be text, not " + platform::kindName(symbol));
  }
  std::string key = symbol.get<std::string>();
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = dict.find(key);
  return found == dict.end() ? symbol : *found;
}

Subnet::Subnet(const Json& subnet) {
  const std::string& id = platform::item(subnet, "id").get_ref<const std::string&>();
  const std::vector<std::string> pieces = split(id);
  // For
  // "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v/subnets/x"
  // the pieces at 4 and 8 are "rg" and "v". Checking the larger index covers the smaller one too.
  if (pieces.size() <= static_cast<size_t>(VNET_I)) {
    throw platform::ValueError("not a subnet id: " + platform::repr(Json(id)));
  }
  const Json& props = platform::item(subnet, "properties");
  rgName = pieces[RG_I];
  vnetName = pieces[VNET_I];
  subnet_id = id;
  // The value may be one text or a list, and toHcl() handles both shapes.
  cidr_block =
      props.contains("addressPrefix") ? props["addressPrefix"] : property(props, "addressPrefixes");
  subnetName = platform::str(platform::item(subnet, "name"));
  // Stored without a check: null is accepted here and rejected only when toHcl() runs.
  delegations = property(props, "delegations");
  const Json endpoints = property(props, "serviceEndpoints");
  if (!endpoints.is_null()) {
    for (const auto& endpoint : endpoints) {
      serviceEndpoints.push_back(platform::str(platform::item(endpoint, "service")));
    }
  }
  resourceName = terraformLabel(vnetName + "_" + subnetName);
  private_endpoint_network_policies = property(props, "privateEndpointNetworkPolicies");
}

void Subnet::addAdditonalTags(const Json& extra) {
  for (const auto& tag : extra) {
    const Json& key = platform::item(tag, "Key");
    const Json& value = platform::item(tag, "Value");
    // A repeated key overwrites the earlier value, within one call or across calls.
    tags[platform::str(key)] = value;
  }
}

void Subnet::toHcl(std::ostream& outfile, int ident) const {
  // A negative indent counts as zero, because a negative int would convert to a huge string
  // length.
  const std::string s(ident > 0 ? ident : 0, ' ');
  auto line = [&](const std::string& text) { writeText(outfile, s + text + "\n"); };
  auto quoted = [](const Json& value) { return hclString(platform::str(value)); };
  // Writes one item per line with a comma after each but the last.
  auto list = [&](const std::string& indent, const std::vector<std::string>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      line(indent + items[i] + (i + 1 < items.size() ? "," : ""));
    }
  };

  line("resource \"azurerm_subnet\" " + hclString(resourceName) + " {");
  line("  name = " + hclString(subnetName));
  line("  resource_group_name = " + hclString(rgName));
  line("  virtual_network_name = " + hclString(vnetName));
  std::string prefixes;
  if (cidr_block.is_array()) {
    for (const auto& prefix : cidr_block)
      prefixes += (prefixes.empty() ? "" : ", ") + quoted(prefix);
  } else {
    prefixes = quoted(cidr_block);
  }
  line("  address_prefixes = [" + prefixes + "]");
  // The property is null when Azure's object lacked it, so such a subnet can be constructed but
  // not rendered.
  if (!private_endpoint_network_policies.is_string()) {
    throw platform::TypeError("privateEndpointNetworkPolicies of " + subnet_id + " is " +
                              platform::kindName(private_endpoint_network_policies));
  }
  // The provider's flag is the inverse of Azure's property: "Enabled" in any case writes false,
  // while "Disabled" or any other text writes true.
  const bool enabled = platform::asciiUpper(private_endpoint_network_policies.get<std::string>()) == "ENABLED";
  line(std::string("  enforce_private_link_endpoint_network_policies = ") +
       (enabled ? "false" : "true"));
  // Without endpoints the attribute is left out instead of being written as an empty list.
  if (!serviceEndpoints.empty()) {
    line("  service_endpoints = [");
    std::vector<std::string> items;
    for (const auto& endpoint : serviceEndpoints) {
      items.push_back(quoted(getTfSymbol(SERVICE_ENDPOINT(), endpoint)));
    }
    list("    ", items);
    line("  ]");
  }
  // An empty array passes and writes no delegation block, but null, meaning an absent property,
  // throws.
  if (!delegations.is_array()) {
    throw platform::TypeError("delegations of " + subnet_id + " is " +
                              platform::kindName(delegations));
  }
  for (const auto& delegation : delegations) {
    const Json& props = platform::item(delegation, "properties");
    line("  delegation {");
    line("    name = " + quoted(platform::item(delegation, "name")));
    line("    service_delegation {");
    // A delegation without serviceName throws here, because property() returns null and
    // getTfSymbol() accepts only text.
    line("      name = " + quoted(getTfSymbol(SERVICE_NAME(), property(props, "serviceName"))));
    const Json actions = property(props, "actions");
    if (!actions.is_array()) {
      throw platform::TypeError("the actions of a delegation of " + subnet_id + " are " +
                                platform::kindName(actions));
    }
    // Unlike the endpoints, an empty action list is still written out.
    if (actions.empty()) {
      line("      actions = []");
    } else {
      line("      actions = [");
      std::vector<std::string> items;
      for (const auto& action : actions)
        items.push_back(quoted(getTfSymbol(SERVICE_ACTION(), action)));
      list("        ", items);
      line("      ]");
    }
    line("    }");
    line("  }");
  }
  // The alias is written as a bare reference, not a quoted string, so setProvider() must have been
  // called before rendering.
  line("  provider = azurerm." + provider);
  writeText(outfile, s + "}\n\n");
}

// The address must match the label toHcl() writes, or the import would not land on that block.
// Quoting also protects ids holding parentheses from the shell.
void Subnet::toTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform import " + shellQuote("azurerm_subnet." + resourceName) + " " +
                         shellQuote(subnet_id) + "\n");
}

// Terraform's state rm only makes it forget the resource; the subnet in Azure stays.
void Subnet::toUndoTfimport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform state rm " + shellQuote("azurerm_subnet." + resourceName) + "\n");
}

// No separator is needed, since each block ends with its own empty line. An exception from one
// subnet stops the ones after it.
void Subnets::toHcl(std::ostream& outfile, int ident) const {
  for (const auto& subnet : items) subnet.toHcl(outfile, ident);
}
void Subnets::toTfImport(std::ostream& outfile, int ident) const {
  for (const auto& subnet : items) subnet.toTfImport(outfile, ident);
}
void Subnets::toUndoTfimport(std::ostream& outfile, int ident) const {
  for (const auto& subnet : items) subnet.toUndoTfimport(outfile, ident);
}

}  // namespace orvik::arm
