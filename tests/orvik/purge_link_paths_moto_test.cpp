// The peering-route command end to end, as a process, against the AWS emulator and the fake
// controller: removal with its revert file, the refusal while that file exists, the restore, a
// record of another file holding back only its VPC, the dry run, and the early stops with their
// exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "orvik/basekit.h"
#include "orvik/route.h"
#include "orvik/routetable.h"
#include "orvik/routetables.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/purge_link_paths_fixture.h"
#include "tests/support/ec2_reply.h"

namespace orvik::purge_link_paths_moto_test {
namespace {

using namespace purge_link_paths_fixture;
using purge_link_paths_fixture::kAccount;  // over any other test's in the same build unit

TEST_F(PurgeLinkPathsMoto, RemovesRefusesASecondRunAndRestores) {
  buildNetwork();
  const std::string yaml = writeYaml();

  Result removal = run("--yaml_file " + yaml);
  ASSERT_EQ(removal.status, 0) << removal.err;
  // Both sides of the spoke peering lose their routes; the transit peering keeps its route.
  EXPECT_EQ(routes(ta), std::vector<std::string>{"10.9.0.0/16>" + at});
  EXPECT_TRUE(routes(tb).empty());
  Json record = Json::parse(testsupport::readFile(revertPath()));
  ASSERT_EQ(record.size(), 1u) << record.dump();
  const Json& entry = record.at(kAccount + "_" + ab);
  EXPECT_EQ(entry["pcxId"], ab);
  EXPECT_EQ(entry["localVpcId"], a);
  EXPECT_EQ(entry["remoteVpcId"], b);
  EXPECT_NE(entry["localRouteTables"].dump().find(ta), std::string::npos);
  EXPECT_NE(entry["remoteRouteTables"].dump().find(tb), std::string::npos);

  Result refused = run("--yaml_file " + yaml);
  EXPECT_EQ(refused.status, 40);
  EXPECT_TRUE(has(logText(), "**Error** peer-route-revert.json found for account " + kAccount +
                                 " in " + accountDir() + "/tmp, the record of " +
                                 fs::canonical(yaml).string() +
                                 ". Please revert first (orvik.purge_link_paths --revert "
                                 "--yaml_file " + yaml + ") before rerunning "
                                 "orvik.purge_link_paths for this account."));
  EXPECT_EQ(Json::parse(testsupport::readFile(revertPath())), record);

  Result restored = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(restored.status, 0) << restored.err;
  std::vector<std::string> back = routes(ta);
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::string>{"10.1.0.0/16>" + ab, "10.9.0.0/16>" + at}));
  EXPECT_EQ(routes(tb), std::vector<std::string>{"10.0.0.0/16>" + ab});
  EXPECT_FALSE(fs::exists(revertPath()));

  Result nothing = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_TRUE(has(logText(), "**Alert** peer-route-revert.json NOT found for account " + kAccount +
                                 ", nothing to revert for this account (no record below"));
}

// A peering to VPC d of an account the YAML file names nowhere, beside the same-account peering
// with b: the forward removes the routes on every side (d's through the peer role of d's
// account, in d's region) and ends 0; run again, it names the revert, which, run as printed, puts
// every route back, d's in the account the peering joins, and ends 0; then the road once more.
TEST_F(PurgeLinkPathsMoto, APeerInAnAccountTheFileDoesNotNameGoesAndComesBack) {
  buildNetwork();
  buildFarPeer();
  const std::string yaml = writeYaml();
  ASSERT_FALSE(has(testsupport::readFile(yaml), kFarAccount));
  const auto before = withFar();
  auto removed = before;
  removed[ta] = {"10.9.0.0/16>" + at};
  removed[tb] = removed[td] = {};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Result forward = run("--yaml_file " + yaml);
    ASSERT_EQ(forward.status, 0) << forward.err;
    EXPECT_EQ(withFar(), removed);
    const Json entry = Json::parse(testsupport::readFile(revertPath())).at(kAccount + "_" + ad);
    EXPECT_EQ(entry["remoteAccountId"], kFarAccount);
    EXPECT_NE(entry["remoteRouteTables"].dump().find(td), std::string::npos) << entry.dump();

    const Result again = run("--yaml_file " + yaml);
    EXPECT_EQ(again.status, 40) << again.err;
    const Result back = bash(printed(again, "Please revert first ("));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_FALSE(has(back.err, "**Error**")) << back.err;
    EXPECT_EQ(withFar(), before);
    EXPECT_FALSE(fs::exists(revertPath()));
  }
}

// What a run cannot do for want of a permission, or cannot tell from an answer, is named with its
// way, ends 40 and holds back only what it concerns: the forward's read of the peerings refused
// (the account's role), the far side's tables refused (the peer role of the account the peering
// joins), the revert's read of a peering by its id refused (the peer role of the file's account),
// the far account's role refused to the revert, and the read answered with an empty list. Each way,
// run as printed once the answer is healthy, ends 0 with every route back.
TEST_F(PurgeLinkPathsMoto, AMissingPermissionOrAnUntoldAnswerIsNamedWithItsWay) {
  buildNetwork();
  buildFarPeer();
  const std::string yaml = writeYaml();
  const auto before = withFar();
  const std::string revert = "orvik.purge_link_paths --revert --yaml_file " + yaml;
  const std::string forward = "orvik.purge_link_paths --yaml_file " + yaml;
  const std::string role = "arn:aws:iam::" + kAccount + ":role/korvane-role-app";
  const std::string refused = test::FaultProxy::ec2Error("UnauthorizedOperation", "not granted");
  const std::string empty = test::ec2ReplyXml("DescribeVpcPeeringConnections",
                                              {{"VpcPeeringConnections", Json::array()}});
  const std::string entry = revertPath() + ": its entry " + kAccount + "_" + ad +
                            " cannot be checked: asked for its peering " + ad + " in account " +
                            kAccount + ", the cloud answered ";
  const std::string held =
      ". Nothing of that entry is sent and it is kept in the file (the others "
      "go on); ";
  struct Row {
    const char* name;
    bool revert;  // the fault meets the revert after a clean forward, else the forward
    std::vector<std::string> parts;
    int status;
    std::string body, error;
    std::map<std::string, std::vector<std::string>> left;  // the routes the faulted run leaves
    std::vector<std::string> way;  // the commands printed after these leads, run in order
  };
  // The routes with `tables` emptied and those toward `peerings` taken out of a's table.
  auto without = [&](const std::vector<std::string>& tables,
                     const std::vector<std::string>& peerings) {
    auto out = before;
    for (const auto& t : tables) out[t] = {};
    std::erase_if(out[ta], [&](const std::string& r) {
      return std::find(peerings.begin(), peerings.end(), r.substr(r.find('>') + 1)) !=
             peerings.end();
    });
    return out;
  };
  const std::string then = ", then revert (";
  const std::vector<Row> rows = {
      {"the forward's read of the peerings refused",
       false,
       {"Action=DescribeVpcPeeringConnections"},
       400,
       refused,
       "  **Error** " + a + " (account " + kAccount +
           ") is left as it is: AWS refused DescribeVpcPeeringConnections (UnauthorizedOperation: "
           "not granted): grant the action ec2:DescribeVpcPeeringConnections to the role " +
           role + then + revert + "), then run again (" + forward + ").",
       before,
       {then, "then run again ("}},
      {"the far side's tables refused",
       false,
       {"Action=DescribeRouteTables", d},
       400,
       refused,
       "  **Error** the routes toward " + ad + " in " + d + " (account " + kFarAccount +
           ") are left as they are: AWS refused DescribeRouteTables (UnauthorizedOperation: not "
           "granted): grant the action ec2:DescribeRouteTables to the role arn:aws:iam::" +
           kFarAccount + ":role/korvane-role-app" + then + revert + "), then run again (" +
           forward + ").",
       without({tb}, {ab, ad}),
       {then, "then run again ("}},
      {"the revert's read of the peering refused",
       true,
       {"Action=DescribeVpcPeeringConnections", ad},
       400,
       refused,
       "**Error** " + entry +
           "An error occurred \\x28UnauthorizedOperation\\x29 when calling the "
           "DescribeVpcPeeringConnections operation: not granted" +
           held + "grant the action ec2:DescribeVpcPeeringConnections to the role " + role +
           ", then revert again (" + revert + ").",
       without({td}, {ad}),
       {"then revert again ("}},
      {"the revert's role in the far account refused",
       true,
       {"Action=AssumeRole", kFarAccount},
       403,
       test::FaultProxy::queryError("AccessDenied", "not trusted"),
       "**Error** " + revertPath() + ": its entry " + kAccount + "_" + ad +
           " cannot be checked: asked for its route table " + td + " in account " + kFarAccount +
           ", the cloud answered An error occurred \\x28AccessDenied\\x29 when calling the "
           "AssumeRole operation: not trusted" +
           held + "let the starting credentials assume the role arn:aws:iam::" + kFarAccount +
           ":role/korvane-role-app, then revert again (" + revert + ").",
       without({td}, {ad}),
       {"then revert again ("}},
      {"the revert's read of the peering answered with an empty list",
       true,
       {"Action=DescribeVpcPeeringConnections", ad},
       200,
       empty,
       "**Error** " + entry + "with no such peering in its list" + held +
           "once AWS answers for it, revert again (" + revert + ").",
       without({td}, {ad}),
       {"revert again ("}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.revert) ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.refuse(row.parts, row.status, row.body);
    env.set("AWS_ENDPOINT_URL", proxy.url());
    const Result faulted = run("--yaml_file " + yaml + (row.revert ? " --revert" : ""));
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(faulted.status, 40) << faulted.err;
    EXPECT_TRUE(has(faulted.err, row.error)) << faulted.err;
    EXPECT_GE(proxy.caught(), 1);
    EXPECT_EQ(withFar(), row.left);
    EXPECT_TRUE(fs::exists(revertPath()));
    for (const std::string& lead : row.way) {
      const Result step = bash(printed(faulted, lead));
      EXPECT_EQ(step.status, 0) << lead << "\n" << step.err;
    }
    if (!row.revert) {  // the way ends with the forward run again
      EXPECT_EQ(withFar(), without({tb, td}, {ab, ad}));
      ASSERT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
    }
    EXPECT_EQ(withFar(), before);
    EXPECT_FALSE(fs::exists(revertPath()));
  }
}

// While another run works on the account (its temporary folder locked), no route is deleted
// and no record written: that run's record would otherwise be overwritten from this one's copy.
TEST_F(PurgeLinkPathsMoto, AnAccountAnotherRunWorksOnIsLeftAlone) {
  buildNetwork();
  const std::string yaml = writeYaml();
  const auto before = std::pair{routes(ta), routes(tb)};
  toolstart::FolderLock other;
  const std::string tmp = dir.file("out/" + kAccount + "/tmp");
  ASSERT_EQ(other.acquire(tmp, true), toolstart::FolderLock::Outcome::kLocked);

  Result r = run("--yaml_file " + yaml);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_TRUE(has(logText(), "**Error** another run works on account " + kAccount + " (" + tmp +
                                 " is locked), account skipped"));
  EXPECT_EQ((std::pair{routes(ta), routes(tb)}), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// Two configured VPCs peered with each other give records under one key: the second, made after
// the first pass deleted the routes, holds none, and must not replace the first. IPv6 routes go
// and come back with their own parameter.
TEST_F(PurgeLinkPathsMoto, TwoPeeredConfiguredVpcsLoseNoRoute) {
  buildNetwork();
  ec2->call("CreateRoute", {{"RouteTableId", ta},
                            {"DestinationIpv6CidrBlock", "2001:db8:1::/64"},
                            {"VpcPeeringConnectionId", ab}});
  const auto before = snapshot({ta, tb});
  const std::string yaml = writeYaml("true", {a, b});

  Result removal = run("--yaml_file " + yaml);
  ASSERT_EQ(removal.status, 0) << removal.err;
  EXPECT_EQ(routes(ta), std::vector<std::string>{"10.9.0.0/16>" + at});
  EXPECT_TRUE(routes(tb).empty());
  const Json record = Json::parse(testsupport::readFile(revertPath()));
  const Json& entry = record.at(kAccount + "_" + ab);
  const Json& local = entry["localRouteTables"]["route_tables_" + a]["org_" + ta]["routes"];
  ASSERT_EQ(local.size(), 2u) << record.dump();
  EXPECT_EQ(local["route_2"], (Json{{"destination", "2001:db8:1::/64"}, {"target", ab},
                                    {"kind", "ipv6"}}));
  EXPECT_NE(entry["remoteRouteTables"].dump().find(tb), std::string::npos) << record.dump();

  Result restored = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// The peer account's role is refused part-way: the routes already deleted are in the revert file
// before the failure ends the run, and --revert puts every one of them back.
TEST_F(PurgeLinkPathsMoto, ARefusedPeerRoleKeepsWhatWasDeletedForTheRevert) {
  const std::string other = "210987654321";
  buildNetwork();
  const Json otherCreds = Common::get_temp_creds_for_account(
      "arn:aws:iam::" + other + ":role/korvane-role-app");
  auto ec2Other = Common::get_ec2_resource_handler("us-east-1", otherCreds).client;
  const std::string c =
      ec2Other->call("CreateVpc", {{"CidrBlock", "10.2.0.0/16"}})["Vpc"]["VpcId"];
  std::smatch m;
  const std::string body = rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + a +
                                  "&PeerVpcId=" + c + "&PeerOwnerId=" + other);
  ASSERT_TRUE(std::regex_search(body, m, std::regex("<vpcPeeringConnectionId>([^<]+)<")));
  const std::string ac = m[1];
  test::rawEc2(*ec2Other, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + ac);
  const std::string ta2 = newTable(a);
  route(ta2, "10.2.0.0/16", ac);
  const std::string tc =
      ec2Other->call("CreateRouteTable", {{"VpcId", c}})["RouteTable"]["RouteTableId"];
  ec2Other->call("CreateRoute", {{"RouteTableId", tc},
                                 {"DestinationCidrBlock", "10.0.0.0/16"},
                                 {"VpcPeeringConnectionId", ac}});
  const auto before = snapshot({ta, ta2, tb});
  const auto beforeOther = routesOf(*ec2Other, tc);

  test::FaultProxy sts(test::moto().endpoint);
  sts.refuse({"Action=AssumeRole", other}, 403,
             test::FaultProxy::queryError("AccessDenied", "role refused"));
  env.set("AWS_ENDPOINT_URL_STS", sts.url());

  Result removal = run("--yaml_file " + writeYaml());
  EXPECT_EQ(removal.status, 1) << removal.err;
  EXPECT_EQ(sts.caught(), 1);
  EXPECT_TRUE(has(logText(), "**Error** ")) << logText();
  EXPECT_TRUE(routes(ta2).empty());  // the local side of the refused peering went first
  EXPECT_EQ(routesOf(*ec2Other, tc), beforeOther);
  const Json record = Json::parse(testsupport::readFile(revertPath()));
  EXPECT_NE(record.at(kAccount + "_" + ac)["localRouteTables"].dump().find(ta2), std::string::npos)
      << record.dump();

  Result restored = run("--yaml_file " + writeYaml() + " --revert");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(snapshot({ta, ta2, tb}), before);
  EXPECT_EQ(routesOf(*ec2Other, tc), beforeOther);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// --s3backup keeps the record in the state bucket; a revert from an emptied account folder
// fetches it with --s3download (the revert without it and its dry run say so, never "NOT
// found"), and once every route is back the bucket's copy goes too, so a later --s3download finds
// no record of routes that are back. A bucket copy that differs from the record here is not brought
// down over it: an ERROR naming both leaves the account as it is, and the revert from what is here,
// as the ERROR advises, restores.
TEST_F(PurgeLinkPathsMoto, TheBucketCopyOfTheRecordGoesWithTheLocalOne) {
  buildNetwork();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
  const std::string yaml =
      writeYaml("true", {},
                "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                    "'\n    role_name: state-role\n    region: us-east-1\n");
  auto bucketHasRecord = [&] {
    const Json listed = s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}});
    for (const auto& o : listed.value("Contents", Json::array()))
      if (o["Key"] == "orvik/" + kAccount + "/tmp/peer-route-revert.json") return true;
    return false;
  };
  const auto before = snapshot({ta, tb});

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  EXPECT_TRUE(bucketHasRecord());
  fs::remove_all(accountDir());
  const auto removedThere = snapshot({ta, tb});
  // The revert as typed, with no record here, changes nothing and names the revert with the
  // bucket's copy (40), as does a dry run with --s3download (0); that revert, run as printed,
  // restores every route.
  Result typed = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(typed.status, 40) << typed.err;
  EXPECT_FALSE(has(typed.err, "NOT found")) << typed.err;
  EXPECT_EQ(snapshot({ta, tb}), removedThere);
  Result dry = run("--yaml_file " + yaml + " --revert --s3download --dry_run");
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::string printed =
      PurgeLinkPathsMoto::printed(dry,
                                  "the run without --dry_run brings that copy down and "
                                  "reverts with it (");
  EXPECT_FALSE(has(dry.err, "NOT found")) << dry.err;
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_EQ(PurgeLinkPathsMoto::printed(typed, "Revert with the bucket's copy ("), printed);
  ASSERT_EQ(printed, "orvik.purge_link_paths --revert --yaml_file " + yaml + " --s3download");
  Result back = run(printed.substr(printed.find(' ') + 1));
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_FALSE(bucketHasRecord());

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  const auto removed = snapshot({ta, tb});
  const std::string here = testsupport::readFile(revertPath());
  const std::string key = "orvik/" + kAccount + "/tmp/peer-route-revert.json";
  s3.call("PutObject",
          {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", here + "\n"}});
  Result refused = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(refused.status, 40) << refused.err;
  const std::string revert = "orvik.purge_link_paths --revert --yaml_file " + yaml;
  EXPECT_TRUE(has(refused.err, "**Error** " + revertPath() +
                                   " is kept as it is here: the bucket's copy orvik-state/" + key +
                                   " differs from it and is not brought down; that copy names " +
                                   a + ", which this YAML file names too (here: "))
      << refused.err;
  EXPECT_TRUE(has(refused.err, "), and the cloud shows the undo of each would still change "
                               "something: account " + kAccount +
                                   " skipped, no network changed. Revert with what is here "
                                   "first (" + revert + "): "))
      << refused.err;
  EXPECT_EQ(snapshot({ta, tb}), removed);
  EXPECT_EQ(testsupport::readFile(revertPath()), here);
  // The way printed; the bucket's copy, whose routes are back now, is kept and named.
  Result again = run(revert.substr(revert.find(' ') + 1));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  EXPECT_TRUE(has(again.err, "**Alert** the bucket's copy orvik-state/" + key +
                                 " differs from the record this run used and is kept"))
      << again.err;
  EXPECT_TRUE(bucketHasRecord());
  // With no record here, the revert as typed says that copy would put nothing back now, changes
  // nothing and ends 0; a copy that cannot be read cannot tell (40), and once it is gone there is
  // nothing to revert.
  const std::string none = "**Alert** peer-route-revert.json NOT found for account " + kAccount +
                           ", nothing to revert for this account (no record below " + accountDir() +
                           " would undo a change of a VPC of this YAML file";
  Result nothing = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_TRUE(has(nothing.err, none + ", and the state bucket's copy orvik-state/" + key +
                                   " names " + a +
                                   ", but undoing it would change nothing there now: it is left "
                                   "as it is).\n"))
      << nothing.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  EXPECT_TRUE(bucketHasRecord());
  s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", "not a record"}});
  Result untold = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(untold.status, 40) << untold.err;
  EXPECT_TRUE(has(untold.err, "**Error** no record below " + accountDir() +
                                  " would undo a change of a VPC of this YAML file (account " +
                                  kAccount + "), and whether the state bucket's copy orvik-state/" +
                                  key + " would cannot be told ("))
      << untold.err;
  EXPECT_FALSE(has(untold.err, "NOT found")) << untold.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  s3.call("DeleteObject", {{"Bucket", "orvik-state"}, {"Key", key}});
  Result gone = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_TRUE(has(gone.err, none + ").\n")) << gone.err;
}

// Discovery's variables file of `vpc` whose one table is `rtb`, as its writer writes it: every
// route of that table toward a peering.
void discoveredIn(platform::aws::Client& ec2, const testsupport::TempDir& dir,
                  const std::string& vpc, const std::string& rtb) {
  RouteTables tables(vpc);
  auto table = std::make_shared<RouteTable>(rtb, Json::array());
  const Json described = ec2.call("DescribeRouteTables", {{"RouteTableIds", {rtb}}});
  for (const Json& route : described["RouteTables"][0]["Routes"])
    if (route.contains("VpcPeeringConnectionId"))
      table->add(Route(route, route["VpcPeeringConnectionId"].get<std::string>()));
  tables.add(table);
  std::ostringstream text;
  tables.toHcl(text);
  dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc + ".auto.tfvars", text.str());
}

// The record gone (removed here), with discovery's files of VPC a (the file's) and of its peer b
// (in the same account, not the file's) in the account folder: the revert reads the routes toward
// the peering that discovery saw on both sides (the transit peering's, which stays, is not named),
// ends 40 naming each with its table, and prints one command per route, replace-route where
// another route holds the destination now. Run as printed, they end the road: the revert then
// finds nothing to revert. A peering deleted since (a finished migration) leaves nothing gone; a
// link in the place of discovery's file is refused.
TEST_F(PurgeLinkPathsMoto, ARecordGoneIsReadFromWhatDiscoverySaw) {
  buildNetwork();
  const std::string yaml = writeYaml();
  env.set("PATH", std::string(ORVIK_SOURCE_ROOT) + "/tests/fakes/aws_cli:" + std::getenv("PATH"));
  discoveredIn(*ec2, dir, a, ta);
  discoveredIn(*ec2, dir, b, tb);
  const auto before = snapshot({ta, tb});
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  fs::remove(revertPath());
  std::smatch m;
  const std::string made = rawEc2("Action=CreateInternetGateway");
  ASSERT_TRUE(std::regex_search(made, m, std::regex("<internetGatewayId>([^<]+)<")));
  const std::string igw = m[1];
  rawEc2("Action=AttachInternetGateway&InternetGatewayId=" + igw + "&VpcId=" + b);
  ec2->call("CreateRoute",
            {{"RouteTableId", tb}, {"DestinationCidrBlock", "10.0.0.0/16"}, {"GatewayId", igw}});

  const Result gone = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(gone.status, 40) << gone.err;
  EXPECT_TRUE(has(test::lastLine(gone),
                  "yet the routes toward active peerings that stood at this YAML file's switch "
                  "(or, with no record of it, that discovery saw) are gone from their tables: "
                  "10.1.0.0/16 to " +
                      ab + " in " + ta + " of " + a + ", 10.0.0.0/16 to " + ab + " in " + tb +
                      " of " + b + ", its destination toward " + igw + " now: no record below "))
      << gone.err;
  const std::string hand = printed(gone, "record that is gone\" tells (");
  EXPECT_EQ(hand, "aws ec2 create-route --region us-east-1 --route-table-id " + ta +
                      " --destination-cidr-block 10.1.0.0/16 --vpc-peering-connection-id " + ab +
                      "; aws ec2 replace-route --region us-east-1 --route-table-id " + tb +
                      " --destination-cidr-block 10.0.0.0/16 --vpc-peering-connection-id " + ab);
  const Result byHand = bash(hand);
  EXPECT_EQ(byHand.status, 0) << byHand.err;
  EXPECT_EQ(snapshot({ta, tb}), before);
  const Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(has(back.err, "NOT found for account " + kAccount + ", nothing to revert"))
      << back.err;

  ec2->call("DeleteRoute", {{"RouteTableId", ta}, {"DestinationCidrBlock", "10.1.0.0/16"}});
  rawEc2("Action=DeleteVpcPeeringConnection&VpcPeeringConnectionId=" + ab);
  const Result finished = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(has(finished.err, "NOT found for account " + kAccount + ", nothing to revert"))
      << finished.err;

  // A link in the place of discovery's file is not followed: what it says cannot be told (40).
  const std::string file = accountDir() + "/aws-us-east-1-" + a + ".auto.tfvars";
  fs::rename(file, file + ".real");
  fs::create_symlink(file + ".real", file);
  const Result link = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(link.status, 40) << link.err;
  EXPECT_TRUE(test::lastLine(link).starts_with(
      "**Error** peer-route-revert.json NOT found for account " + kAccount +
      ", and whether a step of the migration stands that no record here would undo cannot be "
      "told (" +
      file + " cannot be read ("))
      << link.err;
}

// With no record and no switch, the revert reads discovery's file of the file's VPC a: where a's
// routes are gone, the far sides that no file tells are read (b in the same account through the
// account's role, d in an account the file does not name through the peer role) and each, holding
// no route toward its active peering, is named with a's range (40). A refused read of the tables
// or of the peerings names the action and the role, and nothing is counted gone (40). The ways
// run as printed (d's with its account's credentials) put every route back; then the revert
// ends 0.
TEST_F(PurgeLinkPathsMoto, TheFarSidesAndTheRefusedReadsOfTheNoRecordReading) {
  buildNetwork();
  buildFarPeer();
  const std::string yaml = writeYaml();
  env.set("PATH", std::string(ORVIK_SOURCE_ROOT) + "/tests/fakes/aws_cli:" + std::getenv("PATH"));
  discoveredIn(*ec2, dir, a, ta);  // b and d: no file tells them
  const auto before = withFar();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  fs::remove(revertPath());
  const std::string role = "arn:aws:iam::" + kAccount + ":role/korvane-role-app";
  const std::string untold = "**Error** peer-route-revert.json NOT found for account " + kAccount +
                             ", and whether the routes toward peerings that stood at this YAML "
                             "file's switch are gone cannot be told (";
  struct Refusal {
    std::vector<std::string> parts;
    std::string names;
  };
  for (const Refusal& r :
       {Refusal{{"Action=DescribeRouteTables", ta},
                "route table " + ta + " of " + a + " (account " + kAccount + "): An error "
                "occurred \\x28UnauthorizedOperation\\x29 when calling the DescribeRouteTables "
                "operation: not granted; grant the action ec2:DescribeRouteTables to the role " +
                    role},
        Refusal{{"Action=DescribeVpcPeeringConnections"},
                "peering " + ab + " (account " + kAccount + "): An error occurred "
                "\\x28UnauthorizedOperation\\x29 when calling the DescribeVpcPeeringConnections "
                "operation: not granted; grant the action ec2:DescribeVpcPeeringConnections to "
                "the role " + role}}) {
    SCOPED_TRACE(r.parts.front());
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.refuse(r.parts, 400, test::FaultProxy::ec2Error("UnauthorizedOperation", "not granted"));
    env.set("AWS_ENDPOINT_URL", proxy.url());
    const Result refused = run("--yaml_file " + yaml + " --revert");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(refused.status, 40) << refused.err;
    EXPECT_TRUE(test::lastLine(refused).starts_with(untold)) << refused.err;
    EXPECT_TRUE(has(test::lastLine(refused), r.names)) << refused.err;
    EXPECT_FALSE(has(refused.err, "create-route")) << refused.err;
  }

  const Result named = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(named.status, 40) << named.err;
  const std::string last = test::lastLine(named);
  for (const std::string& part :
       {"10.1.0.0/16 to " + ab + " in " + ta + " of " + a,
        "10.3.0.0/16 to " + ad + " in " + ta + " of " + a,
        b + " (account " + kAccount + ", us-east-1), the far side of " + ab +
            ", holds no route toward it in its route tables (",
        tb, td,
        std::string("), and no record tells what it held; its routes toward the peering likely "
                    "went to 10.0.0.0/16"),
        d + " (account " + kFarAccount + ", us-west-2), the far side of " + ad +
            ", holds no route toward it in its route tables (",
        std::string("and the far side's routes toward the peering back by hand")})
    EXPECT_TRUE(has(last, part)) << part << "\n" << named.err;
  EXPECT_TRUE(last.starts_with("**Error** ")) << named.err;
  EXPECT_EQ(bash(printed(named, "record that is gone\" tells (")).status, 0);
  // The README's way for each far side, d's with the credentials of d's account.
  EXPECT_EQ(bash("aws ec2 create-route --route-table-id " + tb +
                 " --destination-cidr-block 10.0.0.0/16 --vpc-peering-connection-id " + ab)
                .status,
            0);
  const Json creds =
      Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(kFarAccount)));
  EXPECT_EQ(bash("AWS_ACCESS_KEY_ID=" + creds["AccessKeyId"].get<std::string>() +
                 " aws ec2 create-route --region us-west-2 --route-table-id " + td +
                 " --destination-cidr-block 10.0.0.0/16 --vpc-peering-connection-id " + ad)
                .status,
            0);
  EXPECT_EQ(withFar(), before);
  const Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(has(back.err, "NOT found for account " + kAccount + ", nothing to revert"))
      << back.err;
}

// Another file's peering-route record holds b's route toward its peering with a (file a's
// forward deleted it): in a copy beside the account folder (<id>.bak), or in the state bucket's
// copy of another folder. The revert of the file naming b only, with no record of its own, names
// the route once as that record's, with its revert where the record's folder names its file,
// gives no command and ends 0.
TEST_F(PurgeLinkPathsMoto, ARouteAnotherRecordHoldsIsThatRecords) {
  buildNetwork();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
  const std::string bucket = "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                             "'\n    role_name: state-role\n    region: us-east-1\n";
  const std::string fileA = dir.file("a.yaml");
  fs::rename(writeYaml("true", {a}), fileA);
  discoveredIn(*ec2, dir, b, tb);
  for (const bool inBucket : {false, true}) {
    SCOPED_TRACE(inBucket ? "the state bucket" : "a copy beside");
    ASSERT_EQ(run("--yaml_file " + fileA).status, 0);
    ASSERT_TRUE(routes(tb).empty());
    const std::string record = testsupport::readFile(revertPath());
    fs::remove(revertPath());
    std::string whose;
    if (inBucket) {
      const std::string folder = "orvik/" + kAccount + "/tmp/tmp-a-yaml/";
      s3.call("PutObject", {{"Bucket", "orvik-state"},
                            {"Key", folder + "peer-route-revert.json"},
                            {"Body", record}});
      s3.call("PutObject",
              {{"Bucket", "orvik-state"},
               {"Key", folder + "owner.json"},
               {"Body", Json{{"yaml_file", fileA}, {"networks", {a}}}.dump()}});
      whose = fileA + "'s peering-route step; it stays as that migration left it. Its revert "
                      "(orvik.purge_link_paths --revert --yaml_file " + fileA +
              " --s3download) undoes that migration's step: run it only where that migration "
              "is rolled back too";
    } else {
      dir.write("out/" + kAccount + ".bak/tmp/peer-route-revert.json", record);
      const std::string bak = accountDir() + ".bak/tmp/peer-route-revert.json";
      whose = bak + "'s peering-route step; it stays as that migration left it. The revert of " +
              bak + " undoes that migration's step: run it only where that migration is rolled "
              "back too";
    }
    const std::string yaml = writeYaml("true", {b}, inBucket ? bucket : "");
    const Result held = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_TRUE(has(held.err, "**Alert** 10.0.0.0/16 to " + ab + " in " + tb + " of " + b +
                                  " is gone from its table: removed by " + whose))
        << held.err;
    EXPECT_FALSE(has(held.err, "create-route")) << held.err;
    EXPECT_TRUE(has(held.err, "NOT found for account " + kAccount + ", nothing to revert"))
        << held.err;
    // That record's own revert puts the routes back.
    fs::remove_all(accountDir() + ".bak");
    dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", record);
    ASSERT_EQ(run("--yaml_file " + fileA + " --revert").status, 0);
    EXPECT_EQ(routes(tb), std::vector<std::string>{"10.0.0.0/16>" + ab});
  }
}

// The state bucket's copy of the record, with no record here, holding an entry the revert refuses
// (the far side in an account the cloud does not show the peering joining): the revert as typed
// names the revert with that copy, which, run as printed, brings it down, refuses the entry and
// names the set-aside and the bucket's copy. The set-aside as printed ends the road: the revert
// as typed, with --s3download or without, then passes over the bucket's copy of what is set aside
// here (0, nothing changed), and the revert that keeps the bucket in step, as printed, sets that
// copy aside there too.
TEST_F(PurgeLinkPathsMoto, ABucketCopyWithARefusedEntryIsSetAsideByThePrintedWay) {
  buildNetwork();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml = writeYamlWithBucket(s3), key = bucketKey();
  auto object = [&](const std::string& name) -> std::string {
    const Json listed = s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", name}});
    for (const auto& o : listed.value("Contents", Json::array()))
      if (o["Key"] == name)
        return s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", name}})["Body"];
    return "";
  };
  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  Json record = Json::parse(object(key));
  record.at(kAccount + "_" + ab)["remoteAccountId"] = "888888888888";
  const std::string edited = record.dump(2);
  s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", edited}});
  fs::remove_all(accountDir());
  const auto removed = snapshot({ta, tb});

  const std::string revert = "orvik.purge_link_paths --revert --yaml_file " + yaml;
  const Result typed = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(typed.status, 40) << typed.err;
  const Result down = bash(printed(typed, "Revert with the bucket's copy ("));
  EXPECT_EQ(down.status, 40) << down.err;
  EXPECT_TRUE(test::lastLine(down).starts_with("**Error** ")) << down.err;
  const std::string aside = printed(down, "set the file aside, which no run reads (");
  EXPECT_EQ(aside, "mv -n " + revertPath() + " " + revertPath() + ".stale");
  EXPECT_TRUE(has(down.err, "). The state bucket's copy orvik-state/" + key +
                                " holds the same: once this one is set aside no revert reads that "
                                "one either, and the revert that keeps the bucket in step sets it "
                                "aside there too (" +
                                revert + " --s3backup).\n"))
      << down.err;
  ASSERT_EQ(bash(aside).status, 0);
  for (const char* flags : {"", " --s3download"}) {
    SCOPED_TRACE(flags);
    const Result r = run("--yaml_file " + yaml + " --revert" + flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(
        r.err, "holds what " + revertPath() + ".stale holds, set aside here, which no run reads"))
        << r.err;
    EXPECT_FALSE(fs::exists(revertPath()));
    EXPECT_EQ(object(key), edited);
  }
  const Result inStep = bash(printed(down, "sets it aside there too ("));
  EXPECT_EQ(inStep.status, 0) << inStep.err;
  EXPECT_TRUE(has(inStep.err, "set aside there too, as orvik-state/" + key + ".stale\n"))
      << inStep.err;
  EXPECT_EQ(object(key), "");
  EXPECT_EQ(object(key + ".stale"), edited);
  const Result after = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(has(after.err, "NOT found for account " + kAccount)) << after.err;
  EXPECT_EQ(snapshot({ta, tb}), removed);
}

// A stale copy of the record in the state bucket (its one route, toward the transit peering,
// stands) whose every name beside its key is taken: the upload asks for no more names than its
// bound and keeps that copy, uploading nothing of the account folder, with an ERROR naming them
// as its last line (40); the record here is kept for the revert.
TEST_F(PurgeLinkPathsMoto, TheSearchForAFreeNameBesideABucketCopyIsBounded) {
  buildNetwork();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml = writeYamlWithBucket(s3), key = bucketKey();
  const Json stale = {
      {kAccount + "_" + at,
       {{"pcxId", at},
        {"localAccountId", kAccount},
        {"localRegion", "us-east-1"},
        {"localVpcId", a},
        {"remoteAccountId", kAccount},
        {"remoteRegion", "us-east-1"},
        {"remoteVpcId", t},
        {"localRouteTables",
         {{"route_tables_" + a,
           {{"org_" + ta,
             {{"routes", {{"route_1", {{"destination", "10.9.0.0/16"}, {"target", at}}}}}}}}}}},
        {"remoteRouteTables", Json::object()}}}};
  s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", stale.dump()}});
  for (int n = 1; n <= 100; ++n)
    s3.call("PutObject", {{"Bucket", "orvik-state"},
                          {"Key", key + ".stale" + (n == 1 ? "" : "-" + std::to_string(n))},
                          {"Body", "set aside"}});
  const Result r = run("--yaml_file " + yaml + " --s3backup");
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_EQ(test::lastLine(r),
            "  **Error** " + revertPath() + " is not uploaded, nor anything of " + accountDir() +
                ": the bucket's copy orvik-state/" + key +
                " differs from the record this run found, and its undo would change nothing in "
                "the cloud now, but no name beside its key is free to keep it under (orvik-state/" +
                key +
                ".stale through .stale-100 are all taken): remove those set aside there that no "
                "one needs, then run again");
  EXPECT_EQ(s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key}})["Body"], stale.dump());
  EXPECT_TRUE(fs::exists(revertPath()));
}

// Two files with a record folder each (tmp_folder_id YAML_ID): a names VPC a, b names VPC a and
// VPC c. While a's record would still put a's routes back, b's runs leave VPC a (an ERROR naming
// it, a's record and file a) and go on with c; a copy of a's record folder whose routes are back
// never stops a run and is named with the rm that removes it.
class PurgeLinkPathsTwoFiles : public PurgeLinkPathsMoto {
 protected:
  void buildBoth() {
    buildNetwork();
    c = newVpc("10.2.0.0/16");
    d = newVpc("10.3.0.0/16");
    const std::string cd = peer(c, d);
    tc = newTable(c);
    td = newTable(d);
    route(tc, "10.3.0.0/16", cd);
    route(td, "10.2.0.0/16", cd);
    std::string text = testsupport::readFile(writeYaml("true", {a}));
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    dir.write("a/dy.yaml", text);
    text = testsupport::readFile(writeYaml("true", {a, c}));
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    dir.write("b/dy.yaml", text);
    start = state();
  }
  std::map<std::string, std::vector<std::string>> state() { return snapshot({ta, tb, tc, td}); }
  Result runFile(const std::string& file, const std::string& args = "") {
    return run("--yaml_file " + file + "/dy.yaml" + args);
  }
  // The one peer-route-revert.json below the account's tmp folder.
  std::string onlyRecord() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(accountDir() + "/tmp"))
      if (e.path().filename() == "peer-route-revert.json") found.push_back(e.path().string());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found[0];
  }
  // What the output says from `lead` up to `until`: an advice, to be run as printed.
  static std::string advice(const std::string& err, const std::string& lead,
                            const std::string& until) {
    const std::size_t pos = err.find(lead);
    EXPECT_NE(pos, std::string::npos) << lead << "\n" << err;
    if (pos == std::string::npos) return "";
    const std::size_t from = pos + lead.size();
    return err.substr(from, err.find(until, from) - from);
  }

  std::string c, d, tc, td;
  std::map<std::string, std::vector<std::string>> start;
};

TEST_F(PurgeLinkPathsTwoFiles, AVpcAnotherFilesRecordHoldsIsLeftAndTheOtherGoesOn) {
  buildBoth();
  ASSERT_EQ(runFile("a").status, 0);
  const auto aRemoved = state();
  ASSERT_NE(aRemoved, start);
  const std::string recordA = onlyRecord();
  const std::string heldA = testsupport::readFile(recordA);
  const std::string fileA = fs::canonical(dir.file("a/dy.yaml")).string();

  Result forward = runFile("b");
  EXPECT_EQ(forward.status, 40) << forward.err;
  EXPECT_TRUE(has(forward.err, "**Error** " + a + " left as it is (account " + kAccount +
                                   "): " + recordA +
                                   " would still undo a change there; it is the record of " +
                                   fileA + ", which names it too. Take " + a + " out of "))
      << forward.err;
  // VPC a stays as a's run left it, with a's record as it was; VPC c lost its routes.
  EXPECT_EQ(routes(ta), aRemoved.at(ta));
  EXPECT_EQ(routes(tb), aRemoved.at(tb));
  EXPECT_TRUE(routes(tc).empty());
  EXPECT_TRUE(routes(td).empty());
  EXPECT_EQ(testsupport::readFile(recordA), heldA);

  // b's revert restores c and names a's revert, which, run as printed, restores a.
  Result revert = runFile("b", " --revert");
  EXPECT_EQ(revert.status, 40) << revert.err;
  EXPECT_EQ(routes(tc), start.at(tc));
  EXPECT_EQ(routes(ta), aRemoved.at(ta));
  const std::string command = advice(revert.err, "Revert it with that file (", ")");
  ASSERT_TRUE(command.starts_with("orvik.purge_link_paths --revert --yaml_file ")) << command;
  const Result asPrinted =
      test::runTool(dir, "orvik.purge_link_paths", command.substr(command.find(' ') + 1));
  EXPECT_EQ(asPrinted.status, 0) << asPrinted.err;
  EXPECT_EQ(state(), start);
  Result nothing = runFile("b", " --revert");
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_TRUE(has(nothing.err, "nothing to revert")) << nothing.err;
  EXPECT_EQ(state(), start);
}

TEST_F(PurgeLinkPathsTwoFiles, AStaleCopyOfARecordFolderNeverStopsARun) {
  buildBoth();
  ASSERT_EQ(runFile("a").status, 0);
  const std::string folderA = fs::path(onlyRecord()).parent_path().string();
  const std::string copy = accountDir() + "/tmp/copy-of-a";
  ASSERT_EQ(std::system(("cp -a " + folderA + " " + copy).c_str()), 0);
  ASSERT_EQ(runFile("a", " --revert").status, 0);
  ASSERT_EQ(state(), start);

  const std::string stale = "**Alert** " + copy + "/peer-route-revert.json names " + a +
                            ", but undoing it would change nothing there now: a stale copy, "
                            "not used (remove it: ";
  std::string rm;
  for (const std::string file : {"a", "b"}) {
    SCOPED_TRACE(file);
    Result forward = runFile(file);
    EXPECT_EQ(forward.status, 0) << forward.err;
    EXPECT_TRUE(has(forward.err, stale)) << forward.err;
    EXPECT_EQ(routes(ta), std::vector<std::string>{"10.9.0.0/16>" + at});
    rm = advice(forward.err, stale, ")");
    ASSERT_EQ(runFile(file, " --revert").status, 0);
    EXPECT_EQ(state(), start);
  }
  ASSERT_TRUE(rm.starts_with("rm ")) << rm;
  ASSERT_EQ(std::system(rm.c_str()), 0);
  for (const std::string file : {"a", "b"}) {
    SCOPED_TRACE(file);
    Result forward = runFile(file);
    EXPECT_EQ(forward.status, 0) << forward.err;
    EXPECT_FALSE(has(forward.err, copy)) << forward.err;
    Result revert = runFile(file, " --revert");
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_FALSE(has(revert.err, copy)) << revert.err;
    EXPECT_EQ(state(), start);
  }
}

// A planted record naming VPC a with accounts this YAML file does not name on both sides: no
// role is assumed there (the emulator's STS behind a proxy that would catch it), the plant is
// named as not asked and as stale with its rm, never offered for use; VPC a goes on, and the rm,
// run as printed, ends the road.
TEST_F(PurgeLinkPathsTwoFiles, ARecordNamingAccountsTheFileDoesNotNameIsNotAsked) {
  buildBoth();
  ASSERT_EQ(runFile("a").status, 0);
  Json planted = Json::parse(testsupport::readFile(onlyRecord()));
  for (auto& [key, entry] : planted.items()) {
    entry["localAccountId"] = "999999999999";
    entry["remoteAccountId"] = "888888888888";
  }
  const std::string plant = dir.write("out/" + kAccount + "/planted/peer-route-revert.json",
                                      planted.dump(2));
  ASSERT_EQ(runFile("a", " --revert").status, 0);
  ASSERT_EQ(state(), start);

  test::FaultProxy sts(test::moto().endpoint);
  for (const std::string other : {"999999999999", "888888888888"})
    sts.refuse({"Action=AssumeRole", other}, 403,
               test::FaultProxy::queryError("AccessDenied", "not this file's account"));
  env.set("AWS_ENDPOINT_URL_STS", sts.url());
  Result forward = runFile("a");
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(sts.caught(), 0);
  EXPECT_TRUE(has(forward.err, "**Alert** " + plant + " names routes of account(s) 888888888888, "
                                   "999999999999, which this YAML file does not name: they are "
                                   "not asked"))
      << forward.err;
  EXPECT_FALSE(has(forward.err, "mv -T")) << forward.err;
  EXPECT_TRUE(routes(ta) == std::vector<std::string>{"10.9.0.0/16>" + at}) << forward.err;
  const std::string rm =
      advice(forward.err,
             "**Alert** " + plant + " names " + a +
                 ", but undoing it would change nothing there now: a stale copy, not used "
                 "(remove it: ",
             ")");
  ASSERT_TRUE(rm.starts_with("rm ")) << rm;
  ASSERT_EQ(std::system(rm.c_str()), 0);
  Result revert = runFile("a", " --revert");
  EXPECT_EQ(revert.status, 0) << revert.err;
  EXPECT_EQ(sts.caught(), 0);
  EXPECT_EQ(state(), start);
  EXPECT_FALSE(fs::exists(plant));
}

// The routes removed, then the tables they were in deleted (as a finished migration leaves
// them): the record would put nothing back. The forward keeps it, not a byte changed, and says
// so; the revert says it would change nothing, sends no route and sets it aside; the revert after
// it finds nothing.
TEST_F(PurgeLinkPathsMoto, ARecordOfDeletedTablesIsSetAsideByItsRevert) {
  buildNetwork();
  const std::string yaml = writeYaml();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const std::string record = testsupport::readFile(revertPath());
  for (const std::string& table : {ta, tb}) ec2->call("DeleteRouteTable", {{"RouteTableId", table}});

  const Result forward = run("--yaml_file " + yaml);
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_TRUE(has(forward.err, "- " + revertPath() +
                                   " is kept, the record of a finished migration in account " +
                                   kAccount + " (" + std::min(ta, tb) + ", " + std::max(ta, tb) +
                                   " gone); still to put back: nothing (orvik.purge_link_paths "
                                   "--revert --yaml_file " + yaml + ")"))
      << forward.err;
  EXPECT_FALSE(has(forward.err, "**Error**")) << forward.err;
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  const Result revert = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(revert.status, 0) << revert.err;
  EXPECT_TRUE(has(revert.err, "**Alert** " + revertPath() + " names " + a +
                                  ", but undoing it would change nothing there now"))
      << revert.err;
  EXPECT_TRUE(has(revert.err, revertPath() + " names nothing left to undo: set aside as " +
                                  revertPath() + ".stale"))
      << revert.err;
  EXPECT_FALSE(has(revert.err, "**Error**")) << revert.err;
  EXPECT_EQ(testsupport::readFile(revertPath() + ".stale"), record);

  const Result again = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has(again.err, "NOT found for account " + kAccount)) << again.err;
}

// One of the tables the routes were in deleted, the other there: the record is read route by
// route. The forward keeps it as it is, naming b's route still to put back, and the revert puts
// that one back, names the one whose table is gone and ends the record.
TEST_F(PurgeLinkPathsMoto, ARecordWithOneTableGoneIsKeptAndRevertsRouteByRoute) {
  buildNetwork();
  const std::string yaml = writeYaml();
  const auto before = snapshot({tb});
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const std::string record = testsupport::readFile(revertPath());
  ec2->call("DeleteRouteTable", {{"RouteTableId", ta}});
  const auto removed = snapshot({tb});

  const Result kept = run("--yaml_file " + yaml);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(has(kept.err, " (" + ta + " gone); still to put back: 10.0.0.0/16 to " + ab +
                                " in " + tb + " (orvik.purge_link_paths --revert"))
      << kept.err;
  EXPECT_EQ(snapshot({tb}), removed);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  const Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(has(back.err, "10.1.0.0/16 to " + ab + " not put back: " + ta + " is gone"))
      << back.err;
  EXPECT_EQ(snapshot({tb}), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// The peering deleted after its routes were removed (by hand here; the clean-up does it where its
// file names PEERING): its routes are done. While no table of the record is gone the forward
// refuses and names the revert, which, run as printed with AWS's answer to a route toward a
// deleted peering, sends no route, names each one in an INFO line and ends the record; the
// forward then runs again.
TEST_F(PurgeLinkPathsMoto, ARouteTowardADeletedPeeringIsDone) {
  buildNetwork();
  const std::string yaml = writeYaml();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  rawEc2("Action=DeleteVpcPeeringConnection&VpcPeeringConnectionId=" + ab);
  const auto removed = snapshot({ta, tb});

  const Result refused = run("--yaml_file " + yaml);
  EXPECT_EQ(refused.status, 40) << refused.err;
  const std::string lead = "Please revert first (";
  ASSERT_TRUE(has(refused.err, lead)) << refused.err;
  const std::size_t from = refused.err.find(lead) + lead.size();
  const std::string printed = refused.err.substr(from, refused.err.find(')', from) - from);
  ASSERT_EQ(printed, "orvik.purge_link_paths --revert --yaml_file " + yaml);

  test::FaultProxy proxy(test::moto().endpoint);
  proxy.refuse(
      {"Action=CreateRoute", ab}, 400,
      test::FaultProxy::ec2Error("InvalidVpcPeeringConnectionID.NotFound",
                                 "The vpcPeeringConnection ID '" + ab + "' does not exist"));
  env.set("AWS_ENDPOINT_URL", proxy.url());
  const Result back = run(printed.substr(printed.find(' ') + 1));
  env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  EXPECT_EQ(back.status, 0) << back.err;
  for (const std::string route : {"10.1.0.0/16", "10.0.0.0/16"})
    EXPECT_TRUE(has(back.err, route + " to " + ab + " not put back: " + ab + " is gone (deleted)"))
        << back.err;
  EXPECT_FALSE(has(back.err, "**Error**")) << back.err;
  EXPECT_EQ(snapshot({ta, tb}), removed);
  EXPECT_FALSE(fs::exists(revertPath()));

  const Result again = run("--yaml_file " + yaml);
  EXPECT_EQ(again.status, 0) << again.err;
}

// A record edited to name what the cloud does not show (the far side in another account than the
// peering joins, a peering between other VPCs, a table of another VPC): the revert refuses that
// entry before anything of it is sent, with an ERROR naming it and the way, and ends 40; the
// file's other entry, a second peering of the VPC, goes back. No role is assumed in the account
// the edit names. Where that other entry's put-back fails, the way is the revert again, which,
// run as printed, puts it back and names the set-aside; that, run as printed, ends the road (the
// revert after it ends 0). The record as the forward wrote it then reverts.
TEST_F(PurgeLinkPathsMoto, AnEditedRecordNamingWhatTheCloudDoesNotShowIsRefused) {
  buildNetwork();
  const std::string c = newVpc("10.2.0.0/16"), ac = peer(a, c), tc = newTable(c);
  route(ta, "10.2.0.0/16", ac);
  route(tc, "10.0.0.0/16", ac);
  const std::string yaml = writeYaml();
  const auto before = snapshot({ta, tb, tc});
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const auto removed = snapshot({ta, tb, tc});
  const std::string written = testsupport::readFile(revertPath());
  const std::string bt = peer(b, t), tt = newTable(t);
  const std::string key = kAccount + "_" + ab;
  const std::string here = "(" + kAccount + "/us-east-1)";  // where each of the VPCs is
  struct Edit {
    const char* name;
    std::function<void(Json&)> edit;
    std::string why;
  };
  const std::vector<Edit> edits = {
      {"the far side in another account", [](Json& e) { e["remoteAccountId"] = "888888888888"; },
       "names peering " + ab + " between " + a + " " + here + " and " + b +
           " (888888888888/us-east-1), which the cloud shows joining " + a + " " + here + " and " +
           b + " " + here},
      {"a peering between other VPCs",
       [&](Json& e) {
         e["pcxId"] = bt;
         for (const char* s : {"localRouteTables", "remoteRouteTables"})
           for (auto& [vpcKey, tables] : e[s].items())
             for (auto& [tableKey, table] : tables.items())
               for (auto& [routeKey, r] : table["routes"].items()) r["target"] = bt;
       },
       "names peering " + bt + " between " + a + " " + here + " and " + b + " " + here +
           ", which the cloud shows joining " + b + " " + here + " and " + t + " " + here},
      {"a table of another VPC",
       [&](Json& e) {
         Json& tables = e["remoteRouteTables"]["route_tables_" + b];
         tables["org_" + tt] = tables["org_" + tb];
         tables.erase("org_" + tb);
       },
       "names route table " + tt + " for " + b + ", which the cloud shows in " + t},
  };
  test::FaultProxy proxy(test::moto().endpoint);
  proxy.refuse({"Action=AssumeRole", "888888888888"}, 403,
               test::FaultProxy::queryError("AccessDenied", "not this file's account"));
  const std::string revert = "orvik.purge_link_paths --revert --yaml_file " + yaml;
  const std::string refusedWords =
      ". A revert acts only on this account's VPCs and what the cloud shows them joined by: "
      "nothing of that entry is sent and it is kept in the file (the others go on). Mend the "
      "entry to what the cloud shows, or, ";
  {
    Json record = Json::parse(written);
    edits[0].edit(record.at(key));
    dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", record.dump(2));
    test::FaultProxy failing(test::moto().endpoint);
    failing.refuse({"Action=CreateRoute", tc}, 400,
                   test::FaultProxy::ec2Error("InternalError", "not now"));
    env.set("AWS_ENDPOINT_URL", failing.url());
    const Result partly = run("--yaml_file " + yaml + " --revert");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(partly.status, 40) << partly.err;
    EXPECT_TRUE(has(partly.err, "**Error** " + revertPath() +
                                    " is kept with the routes that could not be put back (the "
                                    "ERRORs above say why): mend what they name, then revert "
                                    "again (" +
                                    revert + ")."))
        << partly.err;
    const std::string again =
        printed(partly, "**Error** " + revertPath() + ": its entry " + key + " " + edits[0].why +
                            refusedWords + "once the rest of the file is back, revert again (");
    EXPECT_EQ(again, revert);
    EXPECT_EQ(routes(tc), removed.at(tc));
    const Result rest = bash(again);
    EXPECT_EQ(rest.status, 40) << rest.err;
    EXPECT_TRUE(has(rest.err, "set the file aside, which no run reads (mv -n ")) << rest.err;
    EXPECT_EQ(routes(tc), before.at(tc));
  }
  std::string way;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    Json record = Json::parse(written);
    e.edit(record.at(key));
    const Json refusedEntry = Json{{key, record.at(key)}};
    dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", record.dump(2));
    proxy.clear();
    env.set("AWS_ENDPOINT_URL", proxy.url());
    const Result refused = run("--yaml_file " + yaml + " --revert");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(refused.status, 40) << refused.err;
    const std::string lead = "**Error** " + revertPath() + ": its entry " + key + " " + e.why +
                             refusedWords +
                             "where it is not this file's to put back, set the file aside, which "
                             "no run reads (";
    EXPECT_TRUE(has(refused.err, lead)) << refused.err;
    const auto actions = proxy.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "CreateRoute"), 0);  // ac's are back
    way = printed(refused, lead);
    EXPECT_EQ(way, "mv -n " + revertPath() + " " + revertPath() + ".stale");
    EXPECT_EQ(Json::parse(testsupport::readFile(revertPath())), refusedEntry);
    EXPECT_EQ(routes(tc), before.at(tc));
    EXPECT_EQ(routes(tb), removed.at(tb));
  }
  EXPECT_EQ(proxy.caught(), 0);

  // The way as printed ends the road: the file is set aside, and the revert finds none.
  const std::string edited = testsupport::readFile(revertPath());
  ASSERT_EQ(bash(way).status, 0);
  EXPECT_EQ(testsupport::readFile(revertPath() + ".stale"), edited);
  const Result none = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(has(none.err, "NOT found for account " + kAccount)) << none.err;

  dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", written);
  const Result back = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(snapshot({ta, tb, tc}), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// The record is read route by route, each by its own table, and each table is asked once: a
// record of a thousand routes in one table costs one DescribeRouteTables for it.
TEST_F(PurgeLinkPathsMoto, ATableOfManyRecordedRoutesIsAskedOnce) {
  buildNetwork();
  const std::string yaml = writeYaml();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  Json record = Json::parse(testsupport::readFile(revertPath()));
  Json& routes = record.at(kAccount + "_" +
                           ab)["localRouteTables"]["route_tables_" + a]["org_" + ta]["routes"];
  for (int i = 0; i < 1000; ++i)
    routes["route_" + std::to_string(i + 2)] = {
        {"destination", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32"},
        {"target", ab}};
  dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", record.dump(2));

  test::FaultProxy proxy(test::moto().endpoint);
  env.set("AWS_ENDPOINT_URL", proxy.url());
  const Result forward = run("--yaml_file " + yaml);
  env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  EXPECT_EQ(forward.status, 40) << forward.err;  // every table stands: revert first
  const auto actions = proxy.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "DescribeRouteTables"), 2);  // ta and tb
}

// What a record says appears in the forward's line with its parentheses escaped, as a file's
// text is: the one command the line gives in parentheses is the tool's own revert.
TEST_F(PurgeLinkPathsMoto, WhatARecordSaysReadsAsNoCommand) {
  buildNetwork();
  const std::string yaml = writeYaml();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  Json record = Json::parse(testsupport::readFile(revertPath()));
  Json& routes = record.at(kAccount + "_" +
                           ab)["remoteRouteTables"]["route_tables_" + b]["org_" + tb]["routes"];
  routes["route_9"] = {{"destination", "10.7.0.0/16 (rm -r out)"}, {"target", ab}};
  dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", record.dump(2));
  ec2->call("DeleteRouteTable", {{"RouteTableId", ta}});

  const Result kept = run("--yaml_file " + yaml);
  EXPECT_EQ(kept.status, 0) << kept.err;
  const std::string lead = "still to put back: ";
  ASSERT_TRUE(has(kept.err, lead)) << kept.err;
  const std::size_t from = kept.err.find(lead) + lead.size();
  const std::string line = kept.err.substr(from, kept.err.find('\n', from) - from);
  EXPECT_EQ(line, "10.0.0.0/16 to " + ab + " in " + tb + ", 10.7.0.0/16 \\x28rm -r out\\x29 to " +
                      ab + " in " + tb + " (orvik.purge_link_paths --revert --yaml_file " + yaml +
                      ")");
}

// A file of hand commands an earlier revert left in the account folder would, run later, put
// back routes the peering step removes outside any record. Along one road, each row placing
// the file anew, and a copy of it in the state bucket: the forward and the revert with a record
// remove it once their step ran, and the bucket's copy with it where it holds the same bytes (one
// that differs stays), a dry run only names it, and a run that stops before changing anything
// (the forward refused while the record exists, a record the revert cannot read) leaves it
// unnamed.
TEST_F(PurgeLinkPathsMoto, AStaleFileOfHandCommandsGoesWithAStepThatRan) {
  buildNetwork();
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml = writeYamlWithBucket(s3);
  const std::string copyKey = "orvik/" + kAccount + "/peering-routes-by-hand.txt";
  auto bucketCopy = [&]() -> std::string {
    try {
      return s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", copyKey}})["Body"];
    } catch (const platform::aws::ServiceError&) {
      return "";
    }
  };
  const std::string handKey = "out/" + kAccount + "/peering-routes-by-hand.txt";
  const std::string recordKey = "out/" + kAccount + "/tmp/peer-route-revert.json";
  const std::string hand = dir.file(handKey);
  const std::string why = hand + ": this run's way needs no file of hand commands";
  std::string record;
  struct Row {
    const char* name;
    std::string args;
    int status;
    bool removed;
    bool named;
    std::function<void()> before = [] {};
    std::string inBucket = "aws ec2 create-route --region us-east-1\n";  // the bucket's copy
  };
  const std::vector<Row> rows{
      {"the forward", "", 0, true, true},
      {"the forward refused while the record exists", "", 40, false, false},
      {"the revert, dry", " --revert --dry_run", 0, false, true},
      {"a record the revert cannot read", " --revert", 40, false, false,
       [&] {
         record = testsupport::readFile(revertPath());
         dir.write(recordKey, "{");
       }},
      {"the revert", " --revert", 0, true, true, [&] { dir.write(recordKey, record); },
       "aws ec2 create-route --region us-west-2\n"},
      // Last: the emulator deletes routes under DryRun as well.
      {"the forward, dry", " --dry_run", 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const std::string here = "aws ec2 create-route --region us-east-1\n";
    dir.write(handKey, here);
    s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", copyKey}, {"Body", row.inBucket}});
    const Result r = run("--yaml_file " + yaml + row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(fs::exists(hand), !row.removed);
    EXPECT_EQ(bucketCopy(), row.removed && row.inBucket == here ? "" : row.inBucket);
    const std::string line = row.args.find("--dry_run") != std::string::npos
                                 ? "- The run without --dry_run removes the stale " + why
                                 : "- Remove stale " + why;
    EXPECT_EQ(has(r.err, line), row.named) << r.err;
    EXPECT_EQ(has(r.err, hand), row.named) << r.err;
  }
  EXPECT_FALSE(fs::exists(revertPath()));
}

TEST_F(PurgeLinkPathsMoto, DryRunWritesNoRevertFile) {
  // The emulator ignores DryRun on DeleteRoute, so only the file side is checked here.
  buildNetwork();
  Result dry = run("--yaml_file " + writeYaml() + " --dry_run");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_TRUE(has(logText(), "orvik.purge_link_paths --yaml_file " + dir.file("discovery.yaml") +
                                 " --dry_run"));
}

TEST_F(PurgeLinkPathsMoto, EarlyStopsEndWithStatusOne) {
  a = "vpc-0";
  Result noYaml = run("");
  EXPECT_EQ(noYaml.status, 1);
  EXPECT_EQ(noYaml.out,
            "Missing input yaml! Please use --yaml_file to specify the local filename\n");
  Result emptyYaml = run("--yaml_file ''");
  EXPECT_EQ(emptyYaml.out, noYaml.out);
  Result missing = run("--yaml_file " + dir.file("absent.yaml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "YAML File " + dir.file("absent.yaml") + " does not exist\n");
  EXPECT_FALSE(fs::exists(dir.file("out/log")));

  // The login happens first; the INFO line does not count as an error.
  Result notNamed = run("--yaml_file " + writeYaml("false"));
  EXPECT_EQ(notNamed.status, 1);
  const std::string log = logText();
  EXPECT_TRUE(has(log, "  **Error** Only operate in configure_gw_name True mode"));
  EXPECT_FALSE(has(log, kAccount));
  EXPECT_EQ(ctrl.actions().back(), "login");
}

}  // namespace
}  // namespace orvik::purge_link_paths_moto_test
