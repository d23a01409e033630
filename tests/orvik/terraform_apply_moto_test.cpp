// Terraform's apply in the account folder after the switch (README step 2, for the next VPC or to
// bring the switch's blocks under Terraform) makes the main association anew on the same
// replacement table, with another id: the emulator keeps the id of a replace onto the same table,
// so a replace away and one back make it anew as the apply does in one. The switch stands all the
// same: --as_found is refused (40, nothing changed) naming the plain revert, and that revert, run
// as printed, ends at the start with no record left, here and in the state bucket. A VPC whose
// subnets have associations of their own on the main table, and one whose subnets all ride on it;
// with and without a state bucket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/value/json.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/support/tool_run.h"

namespace orvik::terraform_apply_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

struct Row {
  const char* name;
  bool implicit;  // the subnets ride on the main table (no association of their own)
  bool bucket;    // the switch and the revert carry the record through the state bucket
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class AfterTheApply : public CutoverRunMoto, public testing::WithParamInterface<Row> {
 protected:
  // Every run goes through the proxy, which answers the propagation reads the emulator lacks.
  void SetUp() override {
    CutoverRunMoto::SetUp();
    env.set("AWS_ENDPOINT_URL", proxy().url());
  }
  // The fixture's network with the VPC's main table as the original: the subnets explicitly on
  // it, or riding on it; the replacement tagged for it.
  void mainTableNetwork(bool implicit) {
    buildNetwork();
    const Json main = ec2->call(
        "DescribeRouteTables",
        {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}},
                                  {{"Name", "association.main"}, {"Values", {"true"}}}})}});
    const std::string mainTable = main["RouteTables"][0]["RouteTableId"];
    const Json onOrig = ec2->call("DescribeRouteTables", {{"RouteTableIds", {orig}}});
    for (const auto& a : onOrig["RouteTables"][0]["Associations"]) {
      if (implicit)
        ec2->call("DisassociateRouteTable", {{"AssociationId", a["RouteTableAssociationId"]}});
      else
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", mainTable}});
    }
    ec2->call("CreateTags",
              {{"Resources", {fresh}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + mainTable}}})}});
    orig = mainTable;
  }
  // The table and association of the VPC's main association.
  std::pair<std::string, std::string> mainAssociation() {
    const Json tables =
        ec2->call("DescribeRouteTables",
                  {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    for (const auto& t : tables["RouteTables"])
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.value("Main", false)) return {t["RouteTableId"], a["RouteTableAssociationId"]};
    return {};
  }
  // state() with the main association's table.
  Json whole() {
    Json out = state();
    out["main"] = mainAssociation().first;
    return out;
  }
  // What terraform apply does to the main association block the switch wrote: makes the main
  // association anew on the same table.
  void applyMakesMainAnew() {
    const auto [table, id] = mainAssociation();
    ASSERT_EQ(table, fresh);
    const std::string away =
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", id}, {"RouteTableId", orig}})["NewAssociationId"];
    ec2->call("ReplaceRouteTableAssociation", {{"AssociationId", away}, {"RouteTableId", fresh}});
    const auto [now, anew] = mainAssociation();
    ASSERT_EQ(now, fresh);
    ASSERT_NE(anew, id);
  }
};

TEST_P(AfterTheApply, AsFoundIsRefusedAndThePrintedRevertEndsAtTheStart) {
  const Row& row = GetParam();
  mainTableNetwork(row.implicit);
  writeTf("false");
  addRouteAndPropagation();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      row.bucket
          ? dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), s3))
          : writeYaml();
  const Json start = whole();
  ASSERT_EQ(start["main"], orig);
  Result fwd = run("--yaml_file " + yaml + " --rm_static_route --rm_propagated_route" +
                   (row.bucket ? " --s3backup" : ""));
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  applyMakesMainAnew();
  const Json applied = whole();
  ASSERT_EQ(applied["main"], fresh);
  ASSERT_EQ(applied.contains("placement"), !row.implicit) << applied;
  if (row.bucket) fs::remove_all(accountDir() + "/tmp");  // the revert on a second machine

  const std::string revert =
      "--yaml_file " + yaml + " --revert" + (row.bucket ? " --s3download --s3backup" : "");
  Result found = run(revert + " --as_found " + vpc);
  EXPECT_EQ(found.status, 40) << found.err;
  EXPECT_EQ(found.err.find("cannot be told"), std::string::npos) << found.err;
  const std::string refused =
      "**Error** --as_found " + vpc +
      ": its switch stands in the cloud (its record reads switched), and the revert without "
      "--as_found undoes it (";
  EXPECT_NE(found.err.find(refused), std::string::npos) << refused << "\n" << found.err;
  EXPECT_EQ(whole(), applied);
  EXPECT_TRUE(fs::exists(revertPath()));

  const std::string way = printed(found, refused);
  // The way reads and keeps the records where the run that prints it does.
  EXPECT_EQ(way, "orvik.cutover_run --revert --yaml_file " + yaml +
                     (row.bucket ? " --s3backup --s3download" : ""));
  Result back = bash(way);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("**Alert** " + vpc + ":"), std::string::npos) << back.err;
  EXPECT_EQ(whole(), start);
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_FALSE(fs::exists(revertPath() + ".stale"));
  if (row.bucket)
    for (const auto& o :
         s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}}).value("Contents", Json::array()))
      EXPECT_FALSE(o["Key"].get<std::string>().ends_with("/revert.json")) << o["Key"];
}

const Row kRows[] = {
    {"SubnetsOnTheMainTable", false, false},
    {"SubnetsRidingOnTheMainTable", true, false},
    {"SubnetsOnTheMainTableWithAStateBucket", false, true},
    {"SubnetsRidingOnTheMainTableWithAStateBucket", true, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, AfterTheApply, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvik::terraform_apply_moto_test
