/*
 * Feeds hand-built ARM subnet JSON to Subnet and checks what comes out: parsed fields, Terraform
 * resource blocks, and the import and state-removal command lines. One helper supplies a valid
 * JSON object that tests override or trim, and another captures the written block as a string.
 * Early tests pin naming, spelling lookup and exact block text; later ones cover failures part way
 * through writing and values full of quoting characters. The last test gathers subnets in a
 * Subnets collection and hands its combined output to syntax checkers.
 */
#include "orvik/arm/subnet.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::arm::subnet_test {
namespace {

using platform::Json;

// Ends in a slash because callers append the network name directly. The rg-a segment is what the
// resource group expectations read back.
const std::string kVnetId =
    "/subscriptions/s1/resourceGroups/rg-a/providers/Microsoft.Network/virtualNetworks/";

// Overrides replace a whole top-level property rather than merging into it, so passing delegations
// discards the default empty array. An override cannot remove a key; tests that need one absent
// erase it from the result.
Json armSubnet(const std::string& vnet, const std::string& name, Json props = Json::object()) {
  Json base = {{"addressPrefix", "10.1.0.0/24"},
               {"delegations", Json::array()},
               {"privateEndpointNetworkPolicies", "Disabled"}};
  for (const auto& [k, v] : props.items()) base[k] = v;
  return {{"id", kVnetId + vnet + "/subnets/" + name}, {"name", name}, {"properties", base}};
}

// The ident value counts leading spaces: passing 2 moves each line of the block, closing brace
// included, two columns right.
std::string hcl(const SubnetWriter& s, int ident = 0) {
  std::ostringstream out;
  s.toHcl(out, ident);
  return out.str();
}

TEST(ArmSubnet, FieldsResourceNameAndScriptLines) {
  Subnet s(armSubnet("spoke.vnet-1", "web.tier"));
  EXPECT_EQ(s.rgName, "rg-a");
  EXPECT_EQ(s.vnetName, "spoke.vnet-1");
  // Network and subnet names are joined by an underscore, and dots become underscores while
  // hyphens stay.
  EXPECT_EQ(s.resourceName, "spoke_vnet-1_web_tier");
  EXPECT_TRUE(s.isPublic);
  EXPECT_EQ(s.provider, "");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.serviceEndpoints.empty());
  std::ostringstream imp, undo;
  s.toTfImport(imp);
  s.toUndoTfimport(undo);
  EXPECT_EQ(imp.str(), "terraform import azurerm_subnet.spoke_vnet-1_web_tier " + kVnetId +
                           "spoke.vnet-1/subnets/web.tier\n");
  EXPECT_EQ(undo.str(), "terraform state rm azurerm_subnet.spoke_vnet-1_web_tier\n");

  // Names Terraform cannot take as they are, and an id a shell would misread.
  Json odd = armSubnet("1vnet", "app (blue)");
  odd["id"] =
      "/subscriptions/s1/resourceGroups/rg(1)/providers/Microsoft.Network/"
      "virtualNetworks/1vnet/subnets/app (blue)";
  Subnet o(odd);
  // The leading digit gains an underscore prefix, and the space and each parenthesis become one
  // underscore apiece, so "app (blue)" turns into "app__blue_".
  EXPECT_EQ(o.resourceName, "_1vnet_app__blue_");
  std::ostringstream oddImp;
  o.toTfImport(oddImp);
  // The id is single-quoted here but bare in the earlier expectation, so quotes appear only when
  // the id's characters call for them.
  EXPECT_EQ(oddImp.str(), "terraform import azurerm_subnet._1vnet_app__blue_ '" +
                              odd["id"].get<std::string>() + "'\n");
  // An explicitly set name is written verbatim: the dot survives here, unlike in names derived by
  // the constructor.
  s.setResourceName("given.name");
  std::ostringstream renamed;
  s.toUndoTfimport(renamed);
  EXPECT_EQ(renamed.str(), "terraform state rm azurerm_subnet.given.name\n");

  // The id stops at the subscription, leaving no resource group or network to extract, and the
  // error must come from construction, before anything is written.
  EXPECT_THROW(Subnet(Json{{"id", "/subscriptions/s1"}, {"name", "x"}, {"properties", {}}}),
               platform::ValueError);
  // With a repeated key the later entry wins, so "B" replaces "A".
  s.addAdditonalTags(Json::array({{{"Key", "k"}, {"Value", "A"}}, {{"Key", "k"}, {"Value", "B"}}}));
  EXPECT_EQ(s.tags["k"], "B");
}

TEST(ArmSubnet, SpellingTables) {
  // These sizes pin the tables, so adding or dropping an entry means updating the number here too.
  EXPECT_EQ(Subnet::SERVICE_NAME().size(), 27u);
  EXPECT_EQ(Subnet::SERVICE_ACTION().size(), 5u);
  EXPECT_EQ(Subnet::SERVICE_ENDPOINT().size(), 9u);
  // Lookup ignores case but compares the whole string, and a match returns the table's own
  // spelling, even where that lowers a letter, as in Microsoft.kusto/clusters. Unmatched text
  // comes back unchanged; the leading space shows that input is not trimmed first.
  const std::tuple<const Json*, std::string, std::string> cases[] = {
      {&Subnet::SERVICE_ENDPOINT(), "microsoft.storage", "Microsoft.Storage"},
      {&Subnet::SERVICE_ENDPOINT(), "MICROSOFT.STORAGE", "Microsoft.Storage"},
      {&Subnet::SERVICE_NAME(), "Microsoft.Kusto/clusters", "Microsoft.kusto/clusters"},
      {&Subnet::SERVICE_NAME(), "microsoft.netapp/volumes", "Microsoft.Netapp/volumes"},
      {&Subnet::SERVICE_NAME(), "Microsoft.Storage", "Microsoft.Storage"},
      {&Subnet::SERVICE_ACTION(), "microsoft.network/networkinterfaces/*",
       "Microsoft.Network/networkinterfaces/*"},
      {&Subnet::SERVICE_ENDPOINT(), "Vendor.Unknown", "Vendor.Unknown"},
      {&Subnet::SERVICE_ENDPOINT(), " microsoft.storage", " microsoft.storage"},
  };
  for (const auto& [table, in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Subnet::getTfSymbol(*table, in), out);
  }
  // Null is rejected rather than passed through like an unknown name.
  EXPECT_THROW(Subnet::getTfSymbol(Subnet::SERVICE_NAME(), nullptr), platform::TypeError);
}

TEST(ArmSubnet, GoldenBlocks) {
  Subnet plain(armSubnet("vnet1", "app"));
  // The whole string is compared, so attribute order, spacing and the blank line after the brace
  // are all fixed. Empty endpoint and delegation lists produce no output.
  EXPECT_EQ(hcl(plain),
            "resource \"azurerm_subnet\" \"vnet1_app\" {\n"
            "  name = \"app\"\n"
            "  resource_group_name = \"rg-a\"\n"
            "  virtual_network_name = \"vnet1\"\n"
            "  address_prefixes = [\"10.1.0.0/24\"]\n"
            "  enforce_private_link_endpoint_network_policies = true\n"
            "  provider = azurerm.\n"
            "}\n\n");

  // Only serviceName and the actions go through the spelling tables. The delegation's own name is
  // printed as given, so the same text appears in two spellings in the expected block.
  Json delegation = {
      {"name", "microsoft.web/serverfarms"},
      {"properties",
       {{"serviceName", "microsoft.web/serverfarms"},
        {"actions", {"microsoft.network/virtualnetworks/subnets/action", "Custom/act"}}}}};
  // An empty action list is still written, as "actions = []" on one line, instead of being left
  // out.
  Json empty = {{"name", "d2"},
                {"properties", {{"serviceName", "Vendor/x"}, {"actions", Json::array()}}}};
  Subnet full(armSubnet("vnet1", "db",
                        {{"privateEndpointNetworkPolicies", "enabled"},
                         {"serviceEndpoints",
                          {{{"service", "microsoft.storage"}},
                           {{"service", "Microsoft.Sql"}},
                           {{"service", "Other.Thing"}}}},
                         {"delegations", {delegation, empty}}}));
  full.setProvider("sub_a");
  EXPECT_EQ(hcl(full, 2),
            "  resource \"azurerm_subnet\" \"vnet1_db\" {\n"
            "    name = \"db\"\n"
            "    resource_group_name = \"rg-a\"\n"
            "    virtual_network_name = \"vnet1\"\n"
            "    address_prefixes = [\"10.1.0.0/24\"]\n"
            "    enforce_private_link_endpoint_network_policies = false\n"
            "    service_endpoints = [\n"
            "      \"Microsoft.Storage\",\n"
            "      \"Microsoft.Sql\",\n"
            "      \"Other.Thing\"\n"
            "    ]\n"
            "    delegation {\n"
            "      name = \"microsoft.web/serverfarms\"\n"
            "      service_delegation {\n"
            "        name = \"Microsoft.Web/serverFarms\"\n"
            "        actions = [\n"
            "          \"Microsoft.Network/virtualNetworks/subnets/action\",\n"
            "          \"Custom/act\"\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "    delegation {\n"
            "      name = \"d2\"\n"
            "      service_delegation {\n"
            "        name = \"Vendor/x\"\n"
            "        actions = []\n"
            "      }\n"
            "    }\n"
            "    provider = azurerm.sub_a\n"
            "  }\n\n");
}

TEST(ArmSubnet, PolicyFlagPrefixesAndFailures) {
  // The flag is the inverse of the policy: "Enabled" in any case gives false, and other text,
  // including an empty string, gives true.
  for (const auto& [policy, flag] : std::vector<std::pair<std::string, std::string>>{
           {"Enabled", "false"}, {"ENABLED", "false"}, {"Disabled", "true"}, {"", "true"}}) {
    SCOPED_TRACE(policy);
    Subnet s(armSubnet("v", "s", {{"privateEndpointNetworkPolicies", policy}}));
    EXPECT_NE(hcl(s).find("network_policies = " + flag + "\n"), std::string::npos);
  }
  Json many = armSubnet("v", "s");
  // The singular key is removed so that the list can only come from the plural one.
  many["properties"].erase("addressPrefix");
  many["properties"]["addressPrefixes"] = {"10.1.0.0/24", "10.2.0.0/24"};
  EXPECT_NE(hcl(Subnet(many)).find("address_prefixes = [\"10.1.0.0/24\", \"10.2.0.0/24\"]\n"),
            std::string::npos);

  Json noPolicy = armSubnet("v", "s");
  noPolicy["properties"].erase("privateEndpointNetworkPolicies");
  std::ostringstream out;
  EXPECT_THROW(Subnet(noPolicy).toHcl(out), platform::TypeError);
  const std::string partial = out.str();
  // A missing policy, unlike an empty one, throws during writing. By then five lines are out: the
  // resource header, name, resource group, network and address prefixes. Callers must therefore
  // discard the stream's content after a failure.
  EXPECT_EQ(std::count(partial.begin(), partial.end(), '\n'), 5);  // kept, not rolled back
}

TEST(ArmSubnet, HostileValuesParse) {
  testsupport::TempDir dir;
  Subnets all;
  // Written raw, the quote in the network name would end its string early, and the prefix would
  // close its list and start another attribute.
  Json hostile = armSubnet("v\"n", "s${x}\n", {{"addressPrefix", "10.0.0.0/24\"]\nx = [\""}});
  hostile["properties"]["delegations"] = {
      {{"name", "%{bad}"}, {"properties", {{"serviceName", "a\\b"}, {"actions", {"\"q\""}}}}}};
  all.add(Subnet(hostile));
  all.add(Subnet(armSubnet("vnet1", "app")));
  // The loop needs a reference, since setting the provider on copies would leave the stored
  // subnets unchanged when the collection is written.
  for (auto& s : all.items) s.setProvider("p1");
  std::ostringstream out;
  all.toHcl(out);
  const std::string text = out.str();
  // Doubling the dollar sign makes Terraform treat ${x} as literal text, and the newline is
  // written as a backslash and an n, keeping the string on one line.
  EXPECT_NE(text.find("name = \"s$${x}\\n\""), std::string::npos);
  EXPECT_NE(text.find("resource \"azurerm_subnet\" \"vnet1_app\""), std::string::npos);
  const std::string file = dir.write("subnets.tf", text);
  EXPECT_EQ(orvik::test::hclErrors({file}), "");
  std::ostringstream imp, undo;
  all.toTfImport(imp);
  all.toUndoTfimport(undo);
  // Import and removal lines share one script, so a quoting mistake in either shows up in the same
  // check.
  const std::string script = dir.write("import.sh", imp.str() + undo.str());
  EXPECT_EQ(orvik::test::bashErrors({script}), "");
}

}  // namespace
}  // namespace orvik::arm::subnet_test
