// The AWS-layout writer on real files: the account folder from the shipped templates, the VPC
// and association files (checked by the HCL parser and bash -n), the dry-run split, and the
// JSON info files of the working folder.
#include "orvik/arm/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "orvik/basekit.h"
#include "orvik/routetables.h"
#include "platform/sys/sys.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::arm::io_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// Expectations are built from the shipped template itself, so an edit to a template's wording does
// not by itself break the comparisons that use this.
std::string templateText(const std::string& name) {
  return testsupport::readFile(ArmIO::OrvikPath() + "/vpc_template/" + name);
}

// ArmIO keeps its dry-run flag and its account folder in static members, which outlive a test. The
// fixture resets both on each side of a test, so that the order of the tests does not matter.
class ArmIOTest : public testing::Test {
 protected:
  void SetUp() override {
    // The dry-run tests switch the flag on and do not switch it off themselves.
    ArmIO::DryRun = false;
    ArmIO::base.clear();
  }
  void TearDown() override {
    ArmIO::DryRun = false;
    ArmIO::base.clear();
  }

  // One table with a single default route to igw-1. Its id rtb-1 comes back as the key org_rtb-1
  // in the written variables.
  std::shared_ptr<RouteTables> tables() const {
    auto store = std::make_shared<RouteTables>("vpc-0a1b");
    auto rt = std::make_shared<RouteTable>("rtb-1", nullptr);
    rt->add(Route(Json{{"DestinationCidrBlock", "0.0.0.0/0"},
                       {"GatewayId", "igw-1"},
                       {"Origin", "CreateRoute"},
                       {"State", "active"}},
                  "igw-1"));
    store->add(rt);
    return store;
  }

  // Values are pasted into the template as HCL text, so strings carry their own quotes while
  // false, null and the lists do not. vpc_id and region stay bare because they also form the file
  // name aws-us-east-1-vpc-0a1b.tf.
  Json vpcData() const {
    return Json{{"vpc_id", "vpc-0a1b"},
                {"region", "us-east-1"},
                {"route_tables", "route_tables_vpc-0a1b"},
                {"alias", "spoke_us_east_1"},
                {"module_source", "\"../module\""},
                {"vpc_name", "\"app\""},
                {"account_name", "\"finance\""},
                {"spoke_gw_name", "\"spoke-1\""},
                {"spoke_gw_size", "\"t3.small\""},
                {"spoke_ha", "false"},
                {"transit_gw_name", "null"},
                {"krvn_cidr", "\"10.9.0.0/24\""},
                {"vpc_cidrs", "[\"10.0.0.0/16\"]"},
                {"availability_zones", "[\"us-east-1a\", \"us-east-1b\"]"}};
  }

  // Serves both association templates. The import line is put together from rname and the two ids:
  // subnet-1_rtb-2, then subnet-1/rtb-2.
  Json association() const {
    return Json{
        {"rname", "subnet-1_rtb-2"},
        {"provider", "aws.spoke_us_east_1"},
        {"subnet_id_ref", "aws_subnet.vpc-0a1b-private-1.id"},
        {"route_table_id_ref", "module.vpc-0a1b.aws_route_table_korvane_managed[\"org_rtb-1\"].id"},
        {"subnet_id", "subnet-1"},
        {"route_table_id", "rtb-2"},
        {"vpc_id", "vpc-0a1b"}};
  }

  testsupport::TempDir dir;
};

TEST_F(ArmIOTest, AccountAndVpcFilesFromTheTemplates) {
  const std::string base = dir.file("out/123456789012");  // parent missing too
  // Besides copying the templates this sets ArmIO::base, which the calls below depend on, since
  // they take no folder.
  ArmIO::setupAccountFolder(base);
  EXPECT_EQ(ArmIO::base, base);
  for (const char* name : {"versions.tf", "main.tf", "variables.tf", "providers.tf"}) {
    EXPECT_EQ(dir.read(std::string("out/123456789012/") + name), templateText(name)) << name;
  }
  Json provider = {{"alias", "\"spoke_us_east_1\""},
                   {"region", "\"us-east-1\""},
                   {"role_arn", "\"arn:aws:iam::123456789012:role/r\""}};
  // Called twice with different regions to show that a provider block is appended and does not
  // replace the one before it.
  ArmIO::updateProvidersTf(provider);
  provider["alias"] = "\"spoke_eu_west_1\"";
  provider["region"] = "\"eu-west-1\"";
  ArmIO::updateProvidersTf(provider);
  const std::string providers = dir.read("out/123456789012/providers.tf");
  // A match at position 0 proves that the template text is still there unchanged and that the
  // first block follows it directly.
  EXPECT_EQ(providers.find(templateText("providers.tf") + "\nprovider \"aws\" {\n  alias  = "
                                                          "\"spoke_us_east_1\""),
            0u);
  EXPECT_NE(providers.find("}\n\nprovider \"aws\" {\n  alias  = \"spoke_eu_west_1\""),
            std::string::npos);

  ArmIO::generateTfVars(Json{{"controller_ip", "\"10.1.1.1\""},
                             {"account_id", "\"123456789012\""},
                             {"account_name", "\"finance\""}});
  // Has two effects: it writes the VPC's own file and appends the declaration of its route table
  // variable to variables.tf.
  ArmIO::generateVpcTf(vpcData());
  const std::string vpcTf = dir.read("out/123456789012/aws-us-east-1-vpc-0a1b.tf");
  EXPECT_NE(vpcTf.find("\n  switch_traffic          = false\n"), std::string::npos);
  EXPECT_TRUE(Common::isBeforeSwitchTraffic(base + "/aws-us-east-1-vpc-0a1b.tf"));
  const std::string variables = dir.read("out/123456789012/variables.tf");
  EXPECT_EQ(variables, templateText("variables.tf") + "variable \"route_tables_vpc-0a1b\" {}\n");
  // The same tables go out in two forms, HCL in .auto.tfvars and JSON in .auto.tfvars.json.
  ArmIO::routeTablesToHcl("us-east-1", "vpc-0a1b", *tables());
  ArmIO::routeTablesToDict("us-east-1", "vpc-0a1b", *tables());
  Json dict = Json::parse(dir.read("out/123456789012/aws-us-east-1-vpc-0a1b.auto.tfvars.json"));
  EXPECT_TRUE(dict["route_tables_vpc-0a1b"].contains("org_rtb-1"));

  // Runs once everything has been generated, so that the provider, variable and VPC files are
  // parsed along with the template copies.
  EXPECT_EQ(test::hclErrors(test::terraformFilesBelow(base)), "");

  // A second set-up restores the template copies: appended declarations are gone.
  dir.write("out/123456789012/main.tf", "edited");
  ArmIO::setupAccountFolder(base);
  EXPECT_EQ(dir.read("out/123456789012/main.tf"), templateText("main.tf"));
  EXPECT_EQ(dir.read("out/123456789012/variables.tf"), templateText("variables.tf"));
  // terraform.tfvars came from generateTfVars and is not among the template copies, so the second
  // set-up leaves it in place.
  EXPECT_TRUE(fs::exists(base + "/terraform.tfvars"));
}

TEST_F(ArmIOTest, FailuresLeaveFilesAlone) {
  // No account folder set: nothing is written at the filesystem root.
  EXPECT_THROW(ArmIO::generateTfVars(
                   Json{{"controller_ip", "1"}, {"account_id", "2"}, {"account_name", "3"}}),
               platform::ValueError);
  ArmIO::setupAccountFolder(dir.file("acct"));
  dir.write("acct/terraform.tfvars", "kept");
  // account_id and account_name are missing. The KeyError has to come before the file is opened
  // for writing, or the old content would already be gone.
  EXPECT_THROW(ArmIO::generateTfVars(Json{{"controller_ip", "1"}}), platform::KeyError);
  EXPECT_EQ(dir.read("acct/terraform.tfvars"), "kept");
  // A mapping without route_tables: the VPC file is written, variables.tf is not touched.
  Json data = vpcData();
  data.erase("route_tables");
  EXPECT_THROW(ArmIO::generateVpcTf(data), platform::KeyError);  // the template names it
  // The template could not be filled in, so not even a partial VPC file may exist.
  EXPECT_FALSE(fs::exists(dir.file("acct/aws-us-east-1-vpc-0a1b.tf")));

  // copyYaml takes the name relative to the working folder and refuses to copy onto itself.
  dir.write("cfg/discovery.yaml", "config: {}\n");
  // The working folder belongs to the whole process, so it is saved here and put back at the end
  // of the test.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // The folder part of the source name is dropped: cfg/discovery.yaml lands in out/discovery.yaml,
  // and base becomes "out".
  ArmIO::copyYaml("out", "cfg/discovery.yaml");
  EXPECT_EQ(dir.read("out/discovery.yaml"), "config: {}\n");
  EXPECT_EQ(ArmIO::base, "out");
  EXPECT_ANY_THROW(ArmIO::copyYaml("cfg", "cfg/discovery.yaml"));
  EXPECT_EQ(dir.read("cfg/discovery.yaml"), "config: {}\n");
  fs::current_path(cwd);
}

TEST_F(ArmIOTest, AssociationFilesAndDryRun) {
  const std::string base = dir.file("acct");
  fs::create_directories(base);
  // Old content that initSwitchTrafficTf has to empty, because the create calls append and would
  // otherwise add to an earlier run's blocks.
  dir.write("acct/subnet-associations.tf", "old block");
  ArmIO::initSwitchTrafficTf(base);
  for (const char* name :
       {"subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh"}) {
    EXPECT_EQ(dir.read(std::string("acct/") + name), "") << name;
  }
  ArmIO::createSubnetAssociationTf(association());
  ArmIO::createMainRtbAssociationTf(association());
  // The repeat is deliberate: associations are not checked for duplicates, so the same block is
  // expected twice below.
  ArmIO::createMainRtbAssociationTf(association());
  const std::string block =
      platform::tmpl::substitute(templateText("subnet-associations.tf"), association());
  EXPECT_EQ(dir.read("acct/subnet-associations.tf"), "\n\n" + block);
  // One line after three create calls: the subnet association writes an import command, the main
  // table associations do not.
  EXPECT_EQ(dir.read("acct/terraform_import.sh"),
            "\nterraform import aws_route_table_association.subnet-1_rtb-2 subnet-1/rtb-2\n");
  const std::string main =
      platform::tmpl::substitute(templateText("main-rtb-associations.tf"), association());
  EXPECT_EQ(dir.read("acct/main-rtb-associations.tf"), "\n\n" + main + "\n\n" + main);
  EXPECT_EQ(test::hclErrors(test::terraformFilesBelow(base)), "");
  EXPECT_EQ(test::bashErrors(test::shellFilesBelow(base)), "");

  // Dry run: the association operations touch nothing; the VPC files are written as always.
  const std::string before = dir.read("acct/subnet-associations.tf");
  ArmIO::setDryRun();
  // Given another folder, a dry run must not even move base, or the later writes would go to
  // "elsewhere".
  ArmIO::initSwitchTrafficTf(dir.file("elsewhere"));
  EXPECT_EQ(ArmIO::base, base);
  ArmIO::createSubnetAssociationTf(association());
  EXPECT_EQ(dir.read("acct/subnet-associations.tf"), before);
  ArmIO::routeTablesToHcl("us-east-1", "vpc-0a1b", *tables());
  EXPECT_TRUE(fs::exists(base + "/aws-us-east-1-vpc-0a1b.auto.tfvars"));
}

TEST_F(ArmIOTest, JsonInfoFilesInTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  test::LogLines log("orvik.arm.io");

  // A missing record reads as two empty groups, so a caller can look up static and propagated
  // without testing for the file.
  EXPECT_EQ(ArmIO::readTgwRouteInfo(),
            (Json{{"static", Json::object()}, {"propagated", Json::object()}}));
  ArmIO::checkTgwRouteInfo();  // no file: goes on
  Json record = {{"static", {{"k-tgw-attach-1-tgw-rtb-1", {"10.0.0.0/16"}}}},
                 {"propagated", Json::object()}};
  ArmIO::storeTgwRouteInfo(record);
  EXPECT_EQ(dir.read(ArmIO::TGW_ROUTE_INFO).substr(0, 14), "{\n  \"static\": ");
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(dir.read(ArmIO::TGW_ROUTE_INFO).back(), '}');
  EXPECT_EQ(ArmIO::readTgwRouteInfo(), record);
  // Both record files are replaced by a new file renamed over them, never rewritten in place:
  // a link to the old file keeps the old bytes, and no temporary file is left.
  const std::string old = dir.read(ArmIO::TGW_ROUTE_INFO);
  // Three names now share one file. Each store below replaces one of them, so linked.json keeps
  // the old bytes only if neither store wrote through the shared file.
  fs::create_hard_link(dir.file(ArmIO::TGW_ROUTE_INFO), dir.file("linked.json"));
  fs::create_hard_link(dir.file(ArmIO::TGW_ROUTE_INFO), dir.file("info.json"));
  ArmIO::storeTgwRouteInfo(Json::object());
  ArmIO::storeJsonInfo("info.json", Json::object());
  EXPECT_EQ(dir.read("linked.json"), old);
  EXPECT_EQ(dir.read("info.json"), "{}");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  // Puts the record back after the empty one, both for the check that follows and for the dry-run
  // comparison further down.
  ArmIO::storeTgwRouteInfo(record);
  try {
    ArmIO::checkTgwRouteInfo();
    ADD_FAILURE() << "an earlier record does not stop the run";
  } catch (const platform::sys::Exit& e) {
    // The exit arrives as an exception carrying the status, which lets the test observe it without
    // ending the process.
    EXPECT_EQ(e.status, 1);
  }
  // The log has been captured since the start of the test, so a single line also proves that the
  // earlier check without a file said nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Please remove or backup the last aws-tgw-route-info.json "
                             "before re-running traffic_switch."}));

  ArmIO::setDryRun();
  ArmIO::checkTgwRouteInfo();  // skipped in a dry run
  ArmIO::storeTgwRouteInfo(Json::object());
  // Still the old record, so the store in the dry run was skipped.
  EXPECT_EQ(ArmIO::readTgwRouteInfo(), record);
  // storeJsonInfo writes in a dry run too, unlike storeTgwRouteInfo. The accented key has to come
  // out as an ASCII escape.
  ArmIO::storeJsonInfo("rt.json", Json{{"sub-1", {"rt-a"}}, {"sub-\u00e9", nullptr}});
  EXPECT_NE(dir.read("rt.json").find("\"sub-\\u00e9\": null"), std::string::npos);
  EXPECT_EQ(ArmIO::readJsonInfo("rt.json").begin().key(), "sub-1");
  // A missing file gives an empty object, but a damaged one throws, so broken data does not pass
  // for no data.
  EXPECT_EQ(ArmIO::readJsonInfo("missing.json"), Json::object());
  dir.write("bad.json", "{nope");
  EXPECT_ANY_THROW(ArmIO::readJsonInfo("bad.json"));
  EXPECT_ANY_THROW(ArmIO::storeJsonInfo("no/such/folder/x.json", Json::object()));
  // The failed store must not create the missing parent folders either.
  EXPECT_FALSE(fs::exists(dir.file("no")));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace orvik::arm::io_test
