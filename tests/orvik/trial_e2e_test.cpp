// The trial of scripts/demo.sh through the tools as processes, in the order an operator runs
// them, against the AWS emulator and the fake controller: discovery writes the account folder
// (every Terraform file parses, every script passes bash -n); the replacement route tables are
// made as Terraform would; the switch moves every association and removes the TGW static routes;
// the peering-route tool takes every route toward the peering away and its revert puts them back;
// the clean-up in report-only mode names the original route tables and changes nothing; the
// revert restores the routing state exactly and the files byte for byte; the clean-up then
// changes nothing either.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/value/json.h"
#include "tests/orvik/trial_fixture.h"
#include "tests/support/syntax_check.h"

namespace orvik::trial_e2e_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// Every file below `root` (relative name -> bytes), logs and resource reports left out: the
// tools add to those on every run.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    if (rel.starts_with("log/") || rel.ends_with(".res")) continue;
    out[rel] = testsupport::readFile(entry.path().string());
  }
  return out;
}

using TrialE2E = test::TrialFixture;

TEST_F(TrialE2E, DiscoverSwitchRevertCleanUp) {
  test::SanitizedTools sanitized;  // the operator's road runs under the sanitizers
  // The trial's controller knows the transit gateway the sample file names.
  ctrl.addTransitGateway(test::kTrialTransit, test::kTrialTransitVpc);
  // ---- discovery ----
  test::ToolResult found = run("orvik.survey_run", "");
  ASSERT_EQ(found.status, 0) << found.out << found.err;
  for (const std::string& vpc : {trial.vpcA, trial.vpcB}) {
    for (const std::string& name :
         {"aws-us-east-1-" + vpc + ".tf", "aws-us-east-1-" + vpc + ".auto.tfvars",
          "tmp/" + vpc + ".res"}) {
      EXPECT_TRUE(fs::exists(account() + "/" + name)) << name;
    }
    EXPECT_NE(testsupport::readFile(vpcFile(vpc)).find("\n  switch_traffic          = false\n"),
              std::string::npos);
  }
  for (const char* name : {"versions.tf", "versions.tf.json", "main.tf", "variables.tf",
                           "providers.tf", "terraform.tfvars", "discovery.yaml",
                           "terraform-import-subnets.sh", "tmp/terraform-undo-import-subnets.sh"}) {
    EXPECT_TRUE(fs::exists(account() + "/" + name)) << name;
  }
  EXPECT_EQ(test::hclErrors(test::terraformFilesBelow(account())), "");
  EXPECT_EQ(test::bashErrors(test::shellFilesBelow(account())), "");
  Json discovery = Json::parse(testsupport::readFile(account() + "/tmp/discovery.json"));
  const Json& names = discovery["subnetResourceNames"];
  EXPECT_EQ(names[trial.vpcA][trial.ids["subnet_a_public"].get<std::string>()],
            trial.vpcA + "-public-1");
  EXPECT_EQ(names[trial.vpcA][trial.ids["subnet_a_private"].get<std::string>()],
            trial.vpcA + "-private-1");
  EXPECT_FALSE(names[trial.vpcA].contains(trial.ids["subnet_a_attach"].get<std::string>()));
  EXPECT_EQ(discovery["vpcs"][trial.vpcB]["igw"], trial.ids["igw_b"]);

  // ---- the operator's terraform apply: the replacement route tables ----
  Json replacement = test::applyReplacementTables(*ec2, discovery);
  ASSERT_EQ(replacement.size(), 5u);  // A: main, public, private; B: main, public
  const Json before = test::routingSnapshot(*ec2, trial);
  const auto filesBefore = filesBelow(account());

  // ---- switch traffic ----
  test::ToolResult forward = run("orvik.cutover_run", "--rm_static_route");
  ASSERT_EQ(forward.status, 0) << forward.out << forward.err;
  const Json switched = test::routingSnapshot(*ec2, trial);
  for (const auto& [vpc, tables] : before["route_tables"].items()) {
    for (const auto& [original, fresh] : replacement.items()) {
      if (!tables.contains(original)) continue;
      // Every association of an original table now sits on its replacement.
      EXPECT_TRUE(switched["route_tables"][vpc][original]["associations"].empty()) << original;
      EXPECT_EQ(switched["route_tables"][vpc][fresh.get<std::string>()]["associations"],
                tables[original]["associations"])
          << original;
    }
  }
  EXPECT_TRUE(switched["tgw_static_routes"].empty());
  for (const std::string& vpc : {trial.vpcA, trial.vpcB}) {
    const std::string tf = testsupport::readFile(vpcFile(vpc));
    EXPECT_NE(tf.find("\n  switch_traffic          = true\n"), std::string::npos);
    EXPECT_NE(tf.find("resource \"aws_route_table_association\""), std::string::npos);
  }
  EXPECT_EQ(test::hclErrors(test::terraformFilesBelow(account())), "");
  EXPECT_EQ(test::bashErrors(test::shellFilesBelow(account())), "");

  // ---- the peering-route tool, and its revert ----
  const std::string pcx = trial.ids["pcx"];
  ASSERT_NE(switched.dump().find(pcx), std::string::npos);
  test::ToolResult unrouted = run("orvik.purge_link_paths", "");
  ASSERT_EQ(unrouted.status, 0) << unrouted.out << unrouted.err;
  const Json withoutPeering = test::routingSnapshot(*ec2, trial);
  EXPECT_EQ(withoutPeering.dump().find(pcx), std::string::npos) << withoutPeering.dump(2);
  EXPECT_EQ(withoutPeering["tgw_static_routes"], switched["tgw_static_routes"]);
  test::ToolResult rerouted = run("orvik.purge_link_paths", "--revert");
  ASSERT_EQ(rerouted.status, 0) << rerouted.out << rerouted.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), switched);

  // ---- clean-up, report only, while switched: it names the originals and deletes nothing ----
  test::ToolResult wouldDelete = run("orvik.cleanup", "");
  EXPECT_EQ(wouldDelete.status, 0) << wouldDelete.out << wouldDelete.err;
  for (const auto& [original, fresh] : replacement.items())
    EXPECT_NE(wouldDelete.err.find("Delete route table " + original), std::string::npos)
        << wouldDelete.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), switched);

  // ---- revert ----
  test::ToolResult back = run("orvik.cutover_run", "--revert");
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), before);
  // The files as before the switch, and the switch's association scripts in the temporary
  // folder: the undo script's lines are what Terraform's state needs after the revert.
  auto reverted = filesBelow(account());
  EXPECT_NE(reverted["tmp/terraform-undo-import-associations.sh"].find("terraform state rm "),
            std::string::npos);
  reverted.erase("tmp/terraform-undo-import-associations.sh");
  reverted.erase("tmp/terraform-import-associations.sh");
  EXPECT_EQ(reverted, filesBefore);

  // ---- clean-up, report only ----
  test::ToolResult report = run("orvik.cleanup", "");
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), before);
  reverted = filesBelow(account());
  reverted.erase("tmp/terraform-undo-import-associations.sh");
  reverted.erase("tmp/terraform-import-associations.sh");
  EXPECT_EQ(reverted, filesBefore);
  Json nat = ec2->call("DescribeNatGateways", Json::object());
  ASSERT_EQ(nat["NatGateways"].size(), 1u);
  EXPECT_EQ(nat["NatGateways"][0]["State"], "available");
}

}  // namespace
}  // namespace orvik::trial_e2e_test
