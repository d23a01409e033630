/*
 * Drives the code that writes, extends and reverts a subscription's Terraform files, inside a
 * temporary folder made anew for a test, and compares the results with expected text. The tested
 * functions are static and share a base folder, a tmp folder and a dry-run flag, so the fixture
 * sets these before a test body runs. Files are built up in steps: a template call writes the
 * text, then later calls append subnets or associations to it. The switch tests follow the same
 * file through the flag change, the saved revert record and the cut back to its former bytes.
 * Generated HCL and shell scripts are also parsed, and one script is run.
 */
#include "orvik/arm/terraform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/hcl.h"
#include "platform/value/errors.h"
#include "tests/support/log_lines.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::arm::terraform_test {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testsupport::readFile;

const std::string kRg = "/subscriptions/s1/resourceGroups/rg-a";
const std::string kVnetId = kRg + "/providers/Microsoft.Network/virtualNetworks/vnet1";

// The account options as the discovery run hands them to the templates.
Json accountOptions() {
  // Values passed through hclString carry their own HCL quotes, while the provider stays bare
  // because it is used both as a quoted alias and in the reference azurerm.sub_s1. A null tf_cloud
  // is a valid choice and differs from a missing key, which throws.
  return {{"subscription_id", hclString("s1")},
          {"tenant_id", hclString("t1")},
          {"client_id", hclString("c1")},
          {"provider", "sub_s1"},
          {"azurerm_version", hclString("~> 3.0")},
          {"module_name", "module_arm_brownfield_spoke_vnet"},
          {"isMainTfRequired", true},
          {"tf_cloud", nullptr}};
}

// Holds the plain values beside an "hcl" group of ready-quoted ones. The inputs come in different
// shapes on purpose: vnet_cidr is a string that already is an HCL list, dns_servers is a JSON
// array, and the tags hold a key with a blank and a value with a quote, which must come out as
// "a\"b".
Json vnetData() {
  return {{"vnet_name", "vnet1"},
          {"region", "westeurope"},
          {"resource_group", "rg-a"},
          {"vnet_cidr", "[\"10.1.0.0/16\"]"},
          {"tags", {{"env", "prod"}, {"cost center", "a\"b"}}},
          {"dns_servers", {"10.1.0.4", "10.1.0.5"}},
          {"provider", "sub_s1"},
          {"module_name", "module_arm_brownfield_spoke_vnet"},
          {"hcl",
           {{"vnet_label", "vnet1"},
            {"vnet_name", hclString("vnet1")},
            {"resource_group", hclString("rg-a")},
            {"region", hclString("westeurope")},
            {"route_tables_var", "route_tables_vnet1"}}}};
}

// The subnet in the shape of an ARM reply. Its "Disabled" policy is written inverted in Terraform,
// as enforce_private_link_endpoint_network_policies = true.
Json armSubnet(const std::string& name) {
  return {{"id", kVnetId + "/subnets/" + name},
          {"name", name},
          {"properties",
           {{"addressPrefix", "10.1.1.0/24"},
            {"delegations", Json::array()},
            {"privateEndpointNetworkPolicies", "Disabled"}}}};
}

// Only the subnet and the route table reference vary; route_table_id and the korvane-rt part of
// rname stay the same. The subnet_ref goes into the HCL block, while the full subnet_id goes into
// the import script.
Json association(const std::string& subnet, const std::string& ref) {
  return {{"vnet_name", "vnet1"},
          {"subnet_id", kVnetId + "/subnets/" + subnet},
          {"subnet_ref", "azurerm_subnet.vnet1_" + subnet + ".id"},
          {"route_table_id", kRg + "/providers/Microsoft.Network/routeTables/korvane-rt"},
          {"route_table_ref", ref},
          {"rname", "vnet1_" + subnet + "_korvane-rt"},
          {"provider", "sub_s1"}};
}

// Gives a test its own folder with account s1 in it. The paths and the dry-run flag live in static
// members, so they outlast a fixture object and have to be set again for the next one.
class ArmTerraform : public ::testing::Test {
 protected:
  void SetUp() override {
    Terraform::DryRun = false;
    // The account path has to be known before setDiscoveryTargetFolder, which derives base (s1)
    // and tmp (s1/tmp) from it.
    res::Globals::setupAccountPath(dir.file("s1"), std::nullopt);
    fs::create_directories(dir.file("s1"));
    Terraform::setDiscoveryTargetFolder();
  }
  // Some tests end with dry run switched on; left so, it would keep later code in the same process
  // from writing files.
  void TearDown() override { Terraform::DryRun = false; }
  // Reads a file of the account folder by its name relative to s1.
  std::string acct(const std::string& name) const { return readFile(dir.file("s1/" + name)); }

  testsupport::TempDir dir;
};

TEST_F(ArmTerraform, FrameSetsFoldersAndCopiesTheYaml) {
  EXPECT_EQ(Terraform::base, dir.file("s1"));
  EXPECT_EQ(*Terraform::tmp, dir.file("s1/tmp"));
  EXPECT_TRUE(fs::is_directory(dir.file("s1/tmp")));
  // With a switch name the tmp folder gains a level: no name gives s1/tmp, "blue" gives
  // s2/tmp/tmp-blue.
  res::Globals::setupAccountPath(dir.file("s2"), "blue");
  Terraform::setSwitchTrafficTargetFolder();
  EXPECT_EQ(*Terraform::tmp, dir.file("s2/tmp/tmp-blue"));
  // Choosing the switch folder only sets paths; unlike the discovery call in SetUp it makes no
  // folder.
  EXPECT_FALSE(fs::exists(dir.file("s2")));
  // Moves base alone. The tmp folder keeps its value, so records and undo scripts stay with the
  // account when output goes elsewhere.
  Terraform::setOutputBase("/x");
  EXPECT_EQ(Terraform::base, "/x");
  EXPECT_EQ(*Terraform::tmp, dir.file("s2/tmp/tmp-blue"));

  const std::string absolute = dir.write("conf/cfg.yaml", "label: AZURE\n");
  Terraform::copyYaml(dir.file("out/a"), absolute);
  EXPECT_EQ(readFile(dir.file("out/a/discovery.yaml")), "label: AZURE\n");
  // The second copy is given relative paths, which depend on the working folder. That is state of
  // the whole process, so it is put back before the result is checked.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Terraform::copyYaml("out/b", "conf/cfg.yaml");
  fs::current_path(before);
  EXPECT_EQ(readFile(dir.file("out/b/discovery.yaml")), "label: AZURE\n");

  EXPECT_THROW(Terraform::loadTemplate("no-such.tf"), platform::tmpl::TemplateNotFound);
  EXPECT_NO_THROW(Terraform::loadTemplate("module_arm_brownfield_spoke_vnet/main.tf"));
}

// One account folder from every template, compared with the expected text, and parsed.
TEST_F(ArmTerraform, AccountFolderGoldenTextsParse) {
  const Json options = accountOptions();
  // Must come before updateVariablesTf: it writes variables.tf, to which the next call appends the
  // route_tables_vnet1 declaration.
  Terraform::initAccountFolder(options);
  Terraform::updateVariablesTf("route_tables_vnet1");
  Terraform::generateProviderTf(options);
  Terraform::generateVersionTf(options);
  Terraform::generateTfVars(options);
  Terraform::generateModuleFolder(Terraform::base, options);
  Terraform::generateModuleVersionsTf(Terraform::base, options);
  // The next two calls and subnetsToHcl build up one file, vnet1.tf, in this order: module block,
  // virtual network, subnets. Another order would change the expected text below.
  Terraform::generateVnetTf(vnetData());
  Terraform::generateVnetResourceTf(vnetData());
  Subnets subnets;
  subnets.add(Subnet(armSubnet("app")));
  // Set on the element held in the list, since that is the one subnetsToHcl reads; it becomes the
  // provider line at the end of the subnet block.
  subnets.items[0].setProvider("sub_s1");
  Terraform::subnetsToHcl("vnet1", subnets);
  RouteTables tables("vnet1");
  auto table =
      std::make_shared<RouteTable>(kRg + "/providers/Microsoft.Network/routeTables/rt", nullptr);
  table->setRegion("westeurope");
  table->add(std::make_shared<Route>(Route::DefaultNoneRoute()));
  tables.add(table);
  Terraform::routeTablesToHcl("vnet1", tables);
  // The same tables are written twice, as HCL in vnet1.auto.tfvars above and here as JSON in a
  // file named from the region and the VNet.
  Terraform::routeTablesToDict("westeurope", "vnet1", tables);
  Terraform::subnetsToTfImport(Json{{"name", "vnet1"}, {"id", kVnetId}}, subnets);
  Terraform::undoSubnetsToTfImport(Json{{"name", "vnet1"}, {"id", kVnetId}}, subnets);

  EXPECT_EQ(acct("variables.tf"),
            "# Root variables of the subscription's configuration. Discovery appends one "
            "route_tables_<VNet>\n# declaration per VNet below; each VNet's variables files give "
            "its value.\nvariable \"subscription_id\" {\n  type = string\n}\n\nvariable "
            "\"tenant_id\" {\n  type = string\n}\n\nvariable \"route_tables_vnet1\" {}\n");
  EXPECT_EQ(acct("terraform.tfvars"), "subscription_id = \"s1\"\ntenant_id       = \"t1\"\n");
  // The root file has no line end after its last brace, while the module's versions.tf does. The
  // comparisons cover the whole text, so a changed ending fails too.
  EXPECT_EQ(acct("versions.tf"),
            "terraform {\n  required_version = \">= 1.3.0\"\n  required_providers {\n"
            "    azurerm = {\n      source  = \"hashicorp/azurerm\"\n      version = \"~> 3.0\"\n"
            "    }\n  }\n}");
  EXPECT_EQ(acct("module_arm_brownfield_spoke_vnet/versions.tf"),
            "terraform {\n  required_providers {\n    azurerm = {\n"
            "      source  = \"hashicorp/azurerm\"\n      version = \"~> 3.0\"\n    }\n  }\n}\n");
  // Both provider blocks share this tail. The subscription and tenant go through variables, whose
  // values are in terraform.tfvars, whereas client_id is written as a literal.
  const std::string block =
      "  features {}\n  subscription_id = var.subscription_id\n"
      "  tenant_id       = var.tenant_id\n  client_id       = \"c1\"\n}\n";
  EXPECT_EQ(
      acct("providers.tf"),
      "# The subscription's azurerm provider, once as the default configuration and once "
      "under the\n# alias that the VNet files and subnet blocks name. The client secret comes "
      "from the\n# environment (ARM_CLIENT_SECRET), never from these files.\n"
      "provider \"azurerm\" {\n" +
          block +
          "\nprovider \"azurerm\" {\n"
          "  alias           = \"sub_s1\"\n" +
          block + "\n");
  EXPECT_EQ(
      acct("vnet1.tf"),
      "# The controller-managed spoke of this VNet: copies of the route tables its subnets "
      "use and\n# two staged main route tables, made by the spoke module. Switch traffic sets "
      "switch_traffic\n# to true and appends the subnet associations below; a revert cuts "
      "them off again.\n"
      "module \"vnet1\" {\n"
      "  source                  = \"./module_arm_brownfield_spoke_vnet\"\n"
      "  providers = {\n    azurerm = azurerm.sub_s1\n  }\n"
      "  vnet_name               = \"vnet1\"\n"
      "  resource_group_name     = \"rg-a\"\n"
      "  location                = \"westeurope\"\n"
      "  route_tables            = var.route_tables_vnet1\n"
      "  switch_traffic          = false\n"
      "}\n\n"
      "resource \"azurerm_virtual_network\" \"vnet1\" {\n"
      "  location            = \"westeurope\"\n"
      "  name                = \"vnet1\"\n"
      "  resource_group_name = \"rg-a\"\n"
      "  address_space       = [\"10.1.0.0/16\"]\n"
      "  dns_servers         = [\"10.1.0.4\",\"10.1.0.5\"]\n"
      "  tags                = {\n"
      "    \"env\" = \"prod\"\n"
      "    \"cost center\" = \"a\\\"b\"\n"
      "  }\n"
      "  lifecycle {\n    ignore_changes = [tags]\n  }\n"
      "  provider            = azurerm.sub_s1\n"
      "}\n\n"
      "resource \"azurerm_subnet\" \"vnet1_app\" {\n"
      "  name = \"app\"\n  resource_group_name = \"rg-a\"\n  virtual_network_name = \"vnet1\"\n"
      "  address_prefixes = [\"10.1.1.0/24\"]\n"
      "  enforce_private_link_endpoint_network_policies = true\n"
      "  provider = azurerm.sub_s1\n}\n\n");
  // Looking backwards from position 0 can match only at the start, so this and the next check
  // compare the opening of the file and leave the rest to the parse at the end.
  EXPECT_EQ(acct("vnet1.auto.tfvars").rfind("route_tables_vnet1 = {\n  \"org_" + kRg, 0), 0u);
  EXPECT_EQ(acct("aws-westeurope-vnet1.auto.tfvars.json")
                .rfind("{\n  \"route_tables_vnet1\": {\n    \"", 0),
            0u);
  // The network comes before its subnets. These ids hold nothing the shell treats specially, so
  // they stand without quotes.
  EXPECT_EQ(acct("terraform-import-subnets.sh"),
            "terraform import azurerm_virtual_network.vnet1 " + kVnetId +
                "\nterraform import azurerm_subnet.vnet1_app " + kVnetId + "/subnets/app\n");
  // The import script is kept twice, in the account folder and in tmp, with equal text; the undo
  // script is checked in tmp.
  EXPECT_EQ(readFile(dir.file("s1/tmp/terraform-import-subnets.sh")),
            acct("terraform-import-subnets.sh"));
  EXPECT_EQ(readFile(dir.file("s1/tmp/terraform-undo-import-subnets.sh")),
            "terraform state rm azurerm_virtual_network.vnet1\n"
            "terraform state rm azurerm_subnet.vnet1_app\n");

  // Made after the comparison of vnet1.tf above, because each association appends a block to that
  // file and a command to the import and undo scripts.
  Terraform::createSubnetAssociationTf(
      association("app", "module.vnet1.azurerm_route_table_korvane_managed[\"korvane-rt\"].id"));
  Terraform::createSubnetAssociationTf(
      association("db", "module.vnet1.azurerm_route_table_korvane_managed_main[0].id"));
  // The rname gives the resource its label and the reference goes in without quotes, so Terraform
  // reads it as an expression and not as a string.
  EXPECT_NE(
      acct("vnet1.tf")
          .find("resource \"azurerm_subnet_route_table_association\" \"vnet1_db_korvane-rt\" {\n"
                "  subnet_id      = azurerm_subnet.vnet1_db.id\n"
                "  route_table_id = module.vnet1.azurerm_route_table_korvane_managed_main[0].id\n"
                "  provider       = azurerm.sub_s1\n}\n\n"),
      std::string::npos);
  // The second call adds to the first one's script instead of replacing it. An empty line follows
  // each import command, but not the undo commands below.
  EXPECT_EQ(acct("terraform-import-associations.sh"),
            "terraform import azurerm_subnet_route_table_association.vnet1_app_korvane-rt " +
                kVnetId +
                "/subnets/app\n\nterraform import "
                "azurerm_subnet_route_table_association.vnet1_db_korvane-rt " +
                kVnetId + "/subnets/db\n\n");
  EXPECT_EQ(readFile(dir.file("s1/tmp/terraform-undo-import-associations.sh")),
            "terraform state rm azurerm_subnet_route_table_association.vnet1_app_korvane-rt\n"
            "terraform state rm azurerm_subnet_route_table_association.vnet1_db_korvane-rt\n");

  // The module templates hold HCL's own "${", "{ for" and "[...]" forms, which the template
  // engine passes through unchanged.
  for (const char* f : {"main.tf", "variables.tf"}) {
    EXPECT_EQ(acct(std::string("module_arm_brownfield_spoke_vnet/") + f),
              readFile(Terraform::OrvikPath() + "/module_arm_brownfield_spoke_vnet/" + f))
        << f;
  }
  Json main = association("app", "module.vnet1.azurerm_route_table_korvane_managed_main[0].id");
  // These two keys name the target file: westeurope and vnet1 give aws-westeurope-vnet1.tf, apart
  // from the VNet's own vnet1.tf.
  main["vpc_id"] = "vnet1";
  main["region"] = "westeurope";
  Terraform::createMainRtbAssociationTf(main);
  EXPECT_EQ(acct("aws-westeurope-vnet1.tf"),
            "resource \"azurerm_subnet_route_table_association\" \"vnet1_app_korvane-rt\" {\n"
            "  subnet_id      = azurerm_subnet.vnet1_app.id\n"
            "  route_table_id = module.vnet1.azurerm_route_table_korvane_managed_main[0].id\n"
            "  provider       = azurerm.sub_s1\n}\n\n");

  // Parsed last, so that the blocks appended after the text comparisons are covered as well. An
  // empty result means that no errors were reported.
  EXPECT_EQ(orvik::test::hclErrors(orvik::test::terraformFilesBelow(Terraform::base)), "");
  EXPECT_EQ(orvik::test::bashErrors(orvik::test::shellFilesBelow(dir.path())), "");
}

TEST_F(ArmTerraform, OnboardMainServesBothEngines) {
  // The argument is put in for $count as "1" or "0", and HCL does the comparison: "1" == "1" gives
  // one instance, "0" == "1" gives none.
  Terraform::generateOnboardAccountTf(true);
  const std::string one = acct("main.tf");
  EXPECT_NE(one.find("onboard_count = \"1\" == \"1\" ? 1 : 0"), std::string::npos);
  Terraform::generateOnboardAccountTf(false);
  EXPECT_NE(acct("main.tf").find("\"0\" == \"1\""), std::string::npos);
  // A copy is kept under another folder because initAccountFolder writes main.tf anew; both
  // readings of the template can then be parsed together.
  const std::string substituted = dir.write("sub/main.tf", acct("main.tf"));
  Json options = accountOptions();
  Terraform::initAccountFolder(options);  // the Jinja2 reading keeps "$count" as text
  EXPECT_NE(acct("main.tf").find("\"$count\" == \"1\""), std::string::npos);
  EXPECT_EQ(orvik::test::hclErrors({substituted, dir.file("s1/main.tf")}), "");

  options["isMainTfRequired"] = false;
  // Without this removal the main.tf of the earlier call would still be there, and the check could
  // not tell whether the second call wrote one.
  fs::remove(dir.file("s1/main.tf"));
  Terraform::initAccountFolder(options);
  EXPECT_FALSE(fs::exists(dir.file("s1/main.tf")));
}

TEST_F(ArmTerraform, VariableValuesFileFollowsTfCloud) {
  Json options = accountOptions();
  // False selects terraform.auto.tfvars and null selects terraform.tfvars, so the two must not be
  // treated alike as merely "not set".
  options["tf_cloud"] = false;
  Terraform::generateTfVars(options);
  EXPECT_TRUE(fs::exists(dir.file("s1/terraform.auto.tfvars")));
  for (const char* f : {"variables.tf", "versions.tf", "providers.tf"})
    dir.write("s1/" + std::string(f), "");
  // Without a third argument the check wants terraform.tfvars, which is not there yet; passing
  // false, as the next line does, makes it accept terraform.auto.tfvars.
  EXPECT_FALSE(Terraform::isAllCommonFilesExist(dir.file("s1"), false));
  EXPECT_TRUE(Terraform::isAllCommonFilesExist(dir.file("s1"), false, false));
  // With true as second argument the same folder no longer counts as complete.
  EXPECT_FALSE(Terraform::isAllCommonFilesExist(dir.file("s1"), true, false));
  options["tf_cloud"] = nullptr;
  Terraform::generateTfVars(options);
  EXPECT_TRUE(fs::exists(dir.file("s1/terraform.tfvars")));
  // Changing the choice also removes the other values file. Terraform loads both names by itself
  // and lets the auto file win, so a leftover one would override the new values.
  EXPECT_FALSE(fs::exists(dir.file("s1/terraform.auto.tfvars")));
  EXPECT_TRUE(Terraform::isAllCommonFilesExist(dir.file("s1"), false));
  options.erase("tf_cloud");
  EXPECT_THROW(Terraform::generateTfVars(options), platform::KeyError);
  // The missing key is found before anything is removed or written, so the values file of the
  // previous call survives the exception.
  EXPECT_TRUE(fs::exists(dir.file("s1/terraform.tfvars")));
  Terraform::setDryRun();
  // The key is still missing here; a dry run returns without looking it up.
  EXPECT_NO_THROW(Terraform::generateTfVars(options));
}

TEST_F(ArmTerraform, SwitchTrafficRoundTripIsByteExact) {
  Terraform::generateVnetTf(vnetData());
  Terraform::generateVnetResourceTf(vnetData());
  const std::string original = acct("vnet1.tf");
  // Added levels outlast a test, so they are forgotten first and DETAIL is registered afresh. The
  // record's text is logged at that level, as checked below.
  orvik::DualCloudBase::Common::forgetAddedLevelsForTests();
  orvik::DualCloudBase::Common::addLoggingLevel("DETAIL", 15);
  orvik::test::LogLines log("orvik.arm.terraform");

  Json record = Terraform::readRevertInfo();
  Terraform::updateSwitchTraffic({{"vnet_name", "vnet1"}, {"switch_traffic", true}});
  // "false" becomes "true", one character fewer, so the file shrinks by exactly one byte.
  EXPECT_EQ(acct("vnet1.tf").size(), original.size() - 1);
  EXPECT_NE(acct("vnet1.tf").find("  switch_traffic          = true\n"), std::string::npos);
  // No .output file is left beside the changed one.
  EXPECT_FALSE(fs::exists(dir.file("s1/vnet1.tf.output")));
  // The size has to be taken after the flag change and before the first association. It marks
  // where the revert cuts: original size minus 1, then setting the flag back to "false" adds the
  // byte again. A size taken before the flag change would leave one byte of the appended block in
  // the file.
  Terraform::storeFileSize("vnet1.tf", record);
  Terraform::createSubnetAssociationTf(
      association("app", "module.vnet1.azurerm_route_table_korvane_managed[\"korvane-rt\"].id"));
  Terraform::createSubnetAssociationTf(
      association("db", "module.vnet1.azurerm_route_table_korvane_managed_main[1].id"));
  Terraform::storeRevertInfo(record);

  // The revert works from the record as saved and parsed again, not from the object in memory, so
  // the file format is part of the round trip.
  Json back = Terraform::readRevertInfo();
  // The record is keyed by the full path although storeFileSize was given only the file name.
  EXPECT_EQ(back["vnetid-tf-size"][dir.file("s1/vnet1.tf")], original.size() - 1);
  EXPECT_TRUE(Terraform::revertFile("vnet1.tf", back));
  EXPECT_EQ(acct("vnet1.tf"), original);
  EXPECT_EQ(log.lines().front(), "INFO - Set switch_traffic to true in " + dir.file("s1/vnet1.tf"));
  EXPECT_EQ(log.lines()[1], "INFO - Store " + dir.file("s1/vnet1.tf") + " size " +
                                std::to_string(original.size() - 1) + " in revert info");
  EXPECT_EQ(log.lines()[2].rfind("DETAIL - revert.json\n{\n  \"vnetid-tf-size\": {\n", 0), 0u);

  // A path without a record only has its flag set to false, with a warning.
  log.clear();
  // The result is still true, although nothing was recorded for this file; the warning is the only
  // sign that no blocks were cut.
  EXPECT_TRUE(Terraform::revertFile("other.tf", back));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARNING   **Alert** no size of " + dir.file("s1/other.tf") +
                                     " in revert info: only its switch_traffic is set to false"});
}

// A VNet file whose last line has no line end: the switch's block starts a line of its own, the
// line end written before it recorded with it, and the revert gives the file back byte for byte.
TEST_F(ArmTerraform, TheLineEndWrittenBeforeTheBlocksIsTakenOutWithThem) {
  orvik::DualCloudBase::Common::forgetAddedLevelsForTests();
  orvik::DualCloudBase::Common::addLoggingLevel("DETAIL", 15);
  Terraform::generateVnetTf(vnetData());
  // Ends without a line end on purpose. A block appended directly would continue the "# end"
  // comment line and so be lost to HCL.
  const std::string original = acct("vnet1.tf") + "# end";
  dir.write("s1/vnet1.tf", original);
  const std::string path = dir.file("s1/vnet1.tf");
  Json record = Terraform::readRevertInfo();
  // This hook receives each appended block with the line end written before it, if one was needed.
  // It fills the local record by reference, the same record that is stored and used for the
  // revert.
  Terraform::RecordBlock = [&](const std::string& file, const std::string& lineEnd,
                               const std::string& block) {
    if (!lineEnd.empty()) record["vnetid-tf-line-end"][file] = lineEnd;
    record["vnetid-tf-blocks"][file].push_back(block);
  };
  Terraform::switchOnRecorded("vnet1", record);
  // Taken between the switch and the association, so the difference from the later text is just
  // what the association added.
  const std::string head = acct("vnet1.tf");
  Terraform::createSubnetAssociationTf(association("app", "module.vnet1.t.id"));
  // Cleared before the test ends, because the hook is static and refers to the local record, which
  // would no longer exist for a later call.
  Terraform::RecordBlock = nullptr;
  EXPECT_EQ(record["vnetid-tf-line-end"][path], "\n");
  // The file must be the former text, the line end and the recorded block, with no byte
  // unaccounted for; the revert depends on that.
  EXPECT_EQ(acct("vnet1.tf"), head + "\n" + record["vnetid-tf-blocks"][path][0].get<std::string>());
  Terraform::storeRevertInfo(record);
  EXPECT_TRUE(Terraform::revertFile("vnet1.tf", Terraform::readRevertInfo()));
  EXPECT_EQ(acct("vnet1.tf"), original);
}

TEST_F(ArmTerraform, RevertRecordFile) {
  orvik::DualCloudBase::Common::forgetAddedLevelsForTests();
  orvik::DualCloudBase::Common::addLoggingLevel("DETAIL", 15);
  orvik::test::LogLines log("orvik.arm.terraform");
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  // Two reads with no record on disk must give separate values: the change made to a must not show
  // up in b or in later defaults.
  Json a = Terraform::readRevertInfo(), b = Terraform::readRevertInfo();
  a["gw_adv_cidr"]["gw"] = "10.0.0.0/8";
  EXPECT_TRUE(b["gw_adv_cidr"].empty());
  Terraform::storeRevertInfo(Terraform::defaultRevertInfo());
  // Fixes the written form: keys in their given order, an indent of two blanks and no line end at
  // the end.
  EXPECT_EQ(readFile(dir.file("s1/tmp/revert.json")),
            "{\n  \"vnetid-tf-size\": {},\n  \"gw_adv_cidr\": {},\n  \"peering_prop\": {},\n"
            "  \"vhc_list\": {}\n}");
  a["vnetid-tf-size"]["/o/v.tf"] = 1200;
  a["vhc_list"] = Json::array({{{"name", "caf\xc3\xa9"}}});
  Terraform::storeRevertInfo(a);
  EXPECT_EQ(Terraform::readRevertInfo(), a);
  EXPECT_NE(readFile(dir.file("s1/tmp/revert.json")).find("caf\\u00e9"), std::string::npos);

  dir.write("s1/tmp/revert.json", "not json");
  log.clear();
  // An unreadable record is reported by one error line and replaced by the defaults; it does not
  // throw, so callers have to watch the log to notice it.
  EXPECT_EQ(Terraform::readRevertInfo(), Terraform::defaultRevertInfo());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("ERROR **Alert** incorrect revert.json format - ", 0), 0u);

  Terraform::setDryRun();
  // In a dry run neither storing nor deleting touches the file, which is why the broken text is
  // still there afterwards.
  Terraform::storeRevertInfo(a);
  EXPECT_EQ(readFile(dir.file("s1/tmp/revert.json")), "not json");
  Terraform::deleteRevertInfo();
  EXPECT_TRUE(Terraform::isRevertInfoExist());
  Terraform::DryRun = false;
  Terraform::deleteRevertInfo();
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  // Deleting a record that is not there throws, so a caller has to ask isRevertInfoExist first.
  EXPECT_THROW(Terraform::deleteRevertInfo(), fs::filesystem_error);

  Terraform::storeJsonInfo("x.json", Json{{"k", {1, 2}}});
  EXPECT_EQ(Terraform::readJsonInfo("x.json"), (Json{{"k", {1, 2}}}));
  // A missing file gives an empty object, not an error.
  EXPECT_EQ(Terraform::readJsonInfo("none.json"), Json::object());
}

// The import script run by bash with a `terraform` that records its arguments: an id that
// holds quotes, blanks and a command stays one argument, and nothing of it runs.
TEST_F(ArmTerraform, AssociationImportKeepsAHostileIdOneWord) {
  // The quote would end a single-quoted word, the semicolon would start a new command and $( )
  // would run one, so the id tries several ways out of its word at once.
  const std::string hostile = kVnetId + "/subnets/x'; touch pwned; echo '$(touch pwned2) \"y";
  Json data = association("app", "module.vnet1.azurerm_route_table_korvane_managed_main[0].id");
  data["subnet_id"] = hostile;
  Terraform::createSubnetAssociationTf(data);
  EXPECT_EQ(orvik::test::bashErrors({dir.file("s1/terraform-import-associations.sh")}), "");

  // This command prints each argument in its own brackets, so an id split into several words would
  // show as several pairs.
  dir.write("bin/terraform", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> args\n"
                             "echo >> args\n");
  fs::permissions(dir.file("bin/terraform"), fs::perms::owner_all);
  // The working folder is the test's own, so args and any file made by a command in the id land
  // where the checks look. The fake command comes first in PATH and is found before an installed
  // terraform.
  const std::string command = "cd '" + dir.path() + "' && PATH='" + dir.file("bin") +
                              "':\"$PATH\" bash s1/terraform-import-associations.sh";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // One bracket pair holds the entire id, unchanged, quotes and blanks included.
  EXPECT_EQ(readFile(dir.file("args")),
            "[import][azurerm_subnet_route_table_association.vnet1_app_korvane-rt][" + hostile +
                "]\n");
  EXPECT_FALSE(fs::exists(dir.file("pwned")));
  EXPECT_FALSE(fs::exists(dir.file("pwned2")));
}

TEST_F(ArmTerraform, ScriptsDryRunAndRefusedNames) {
  Subnets none;
  // A Terraform name cannot start with a digit or hold a blank, so "1 vnet" becomes _1_vnet. The
  // id must stay as it is, and its blank and parentheses make the script put it in single quotes.
  const Json vnet = {{"name", "1 vnet"},
                     {"id", kRg + "(x)/providers/Microsoft.Network/virtualNetworks/1 vnet"}};
  Terraform::subnetsToTfImport(vnet, none);
  EXPECT_EQ(
      acct("terraform-import-subnets.sh"),
      "terraform import azurerm_virtual_network._1_vnet '" + vnet["id"].get<std::string>() + "'\n");
  Terraform::undoSubnetsToTfImport(vnet, none, "blue");
  // An empty name is not the same as no name: it still adds the dash and gives
  // terraform-undo-import-subnets-.sh.
  Terraform::undoSubnetsToTfImport(vnet, none, "");
  EXPECT_TRUE(fs::exists(dir.file("s1/tmp/terraform-undo-import-subnets-blue.sh")));
  EXPECT_TRUE(fs::exists(dir.file("s1/tmp/terraform-undo-import-subnets-.sh")));
  // Deleting under a name that has no script is not an error and leaves the other scripts alone.
  Terraform::deleteUndoSubnetsTfImport("green");
  EXPECT_TRUE(fs::exists(dir.file("s1/tmp/terraform-undo-import-subnets-blue.sh")));
  Terraform::deleteUndoSubnetsTfImport("blue");
  EXPECT_FALSE(fs::exists(dir.file("s1/tmp/terraform-undo-import-subnets-blue.sh")));
  Terraform::deleteTfImport();
  EXPECT_FALSE(fs::exists(dir.file("s1/terraform-import-subnets.sh")));
  // Only the account folder's copy is deleted; the one in tmp stays.
  EXPECT_TRUE(fs::exists(dir.file("s1/tmp/terraform-import-subnets.sh")));

  Json bad = vnetData();
  // The VNet name becomes a file name, so names with a slash or that mean the parent folder are
  // refused before they can lead out of the account folder.
  for (const char* name : {"../x", "a/b", ".."}) {
    bad["vnet_name"] = name;
    EXPECT_THROW(Terraform::generateVnetTf(bad), platform::ValueError) << name;
    EXPECT_THROW(Terraform::generateVnetResourceTf(bad), platform::ValueError) << name;
  }
  Json missing = vnetData();
  missing.erase("dns_servers");
  EXPECT_THROW(Terraform::generateVnetResourceTf(missing), platform::KeyError);
  // The incomplete data had a valid name, so this shows that the missing key is noticed before
  // vnet1.tf is created.
  EXPECT_FALSE(fs::exists(dir.file("s1/vnet1.tf")));

  Terraform::setDryRun();
  // Empty objects lack every key the writers use, so these calls pass only because a dry run
  // returns before reading them.
  Terraform::createSubnetAssociationTf(Json::object());
  Terraform::createMainRtbAssociationTf(Json::object());
  Terraform::updateSwitchTraffic({{"vnet_name", "vnet1"}, {"switch_traffic", true}});
  EXPECT_FALSE(fs::exists(dir.file("s1/vnet1.tf")));
  Json record = Terraform::defaultRevertInfo();
  Terraform::storeFileSize("vnet1.tf", record);
  EXPECT_FALSE(fs::exists(dir.file("s1/vnet1.tf")));  // a dry run creates nothing
  // A file that does not exist is recorded with size 0, so the record has an entry for it even in
  // a dry run.
  EXPECT_EQ(record["vnetid-tf-size"][dir.file("s1/vnet1.tf")], 0);
}

}  // namespace
}  // namespace orvik::arm::terraform_test
