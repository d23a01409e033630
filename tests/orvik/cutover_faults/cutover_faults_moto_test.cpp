// The switch-traffic tool as a process on a two-VPC account, with a fault at each state-changing
// AWS request of the forward run and of the revert, in two kinds: refused (never applied), and
// applied with the answer lost; and the revert killed once each of its requests is applied (its
// mark, set before its first change, has the next revert finish what it began), also after a
// `terraform apply` made the second VPC's main association anew on its replacement table (another
// id: the switch stands all the same). After at most two
// reverts the account, the Terraform files and the controller are as they were, revert.json is
// gone and the last revert ends 0; a TGW change of the switch whose answer is lost ends it there
// (40) naming the revert, and that revert is the one run, as printed. Then a revert of an
// earlier version stopped part-way (a refused route, a kill), and this version's stopped revert
// under a backup put back: the revert names what differs in an Alert, and its printed way that
// puts it back ends at the start. Then a role that
// lacks the permission to move subnets, or one of the TGW actions, in the switch and in the
// revert: the ERROR names the action and the role, and once granted the printed way ends at the
// start. Then hostile words in AWS's refusal of a TGW change, shown escaped. Then the faults of
// the tool's own files: a damaged record, and a second run started while the first holds the
// account.
//
// ctest shards: 8
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/orvik/cutover_run_fixture.h"
#include "tests/support/ec2_reply.h"

namespace orvik::cutover_faults_moto_test {
namespace {

enum class Phase { Forward, Revert };
enum class Kind { Refused, Lost, Killed };

struct Fault {
  Phase phase;
  const char* action;
  int nth;
  Kind kind;
  bool applied = false;  // Terraform's apply made the main association anew before the revert
};

// Every state-changing request of the two runs, with how many of each the account gives: two
// subnets and two static routes of the first VPC, one of each of the second, and one
// propagation of each.
const std::vector<std::pair<Phase, std::map<std::string, int>>> kRequests = {
    {Phase::Forward,
     {{"ReplaceRouteTableAssociation", 3},
      {"DeleteTransitGatewayRoute", 3},
      {"DisableTransitGatewayRouteTablePropagation", 2}}},
    {Phase::Revert,
     {{"ReplaceRouteTableAssociation", 3},
      {"CreateTransitGatewayRoute", 3},
      {"EnableTransitGatewayRouteTablePropagation", 2}}},
};

std::vector<Fault> allFaults() {
  std::vector<Fault> out;
  for (const auto& [phase, requests] : kRequests) {
    for (const auto& [action, count] : requests) {
      for (int nth = 1; nth <= count; ++nth) {
        for (Kind kind : {Kind::Refused, Kind::Lost, Kind::Killed}) {
          if (kind == Kind::Killed && phase == Phase::Forward) continue;
          out.push_back({phase, action.c_str(), nth, kind});  // the table outlives the rows
          if (kind == Kind::Killed) out.push_back({phase, action.c_str(), nth, kind, true});
        }
      }
    }
  }
  return out;
}

bool changesState(const std::string& action) {
  for (const char* read : {"Describe", "Get", "Search"}) {
    if (action.rfind(read, 0) == 0) return false;
  }
  return action != "AssumeRole";
}

class TwoVpcAccount : public CutoverRunMoto {
 protected:
  const std::string kGw2 = "spoke-west";

  // The first VPC of the fixture with a second static route and its propagation, and a second
  // VPC with one subnet riding on its main table (the switch moves the main association) on its
  // own transit gateway, one static route toward it and its propagation, its own gateway and
  // file. No transit gateway is configured for the region, so
  // each VPC is handled on the gateway it is attached to (one gateway holds the routes of one VPC
  // only).
  void buildAccount() {
    freshNetwork();
    addRouteAndPropagation();
    const OtherVpc second = otherVpc(*ec2);
    vpc2 = second.id;
    fresh2 = second.fresh;
    const std::string& subnet2 = second.subnet;
    const Json onOrig = ec2->call("DescribeRouteTables", {{"RouteTableIds", {second.orig}}});
    for (const auto& a : onOrig["RouteTables"][0]["Associations"])
      ec2->call("DisassociateRouteTable", {{"AssociationId", a["RouteTableAssociationId"]}});
    main2 = mainOf(vpc2).first;
    ec2->call("CreateTags",
              {{"Resources", {fresh2}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + main2}}})}});
    tgw2 = firstTag(raw("Action=CreateTransitGateway"), "transitGatewayId");
    tgwRt2 = firstTag(raw("Action=CreateTransitGatewayRouteTable&TransitGatewayId=" + tgw2),
                      "transitGatewayRouteTableId");
    attachment2 = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw2 +
                               "&VpcId=" + vpc2 + "&SubnetIds.1=" + subnet2),
                           "transitGatewayAttachmentId");
    ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", "172.20.0.0/16"},
                                            {"TransitGatewayRouteTableId", tgwRt2},
                                            {"TransitGatewayAttachmentId", attachment2}});
    raw("Action=EnableTransitGatewayRouteTablePropagation&TransitGatewayRouteTableId=" + tgwRt2 +
        "&TransitGatewayAttachmentId=" + attachment2);
    ctrl.addSpokeGateway(kGw2, vpc2, {"10.8.0.0/16"});
    dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc2 + ".tf",
              "module \"" + vpc2 + "\" {\n  switch_traffic = false\n}\n");

    std::string yaml = testsupport::readFile(writeYaml());
    yaml.replace(yaml.find("us-east-1: " + tgw), 11 + tgw.size(), "us-east-1: null");
    std::string entry = yaml.substr(yaml.find("          - vpc_id: "));
    entry.replace(entry.find(vpc), vpc.size(), vpc2);
    entry.replace(entry.find(kGw), kGw.size(), kGw2);
    yamlFile = dir.write("discovery.yaml", yaml + entry);
  }

  // Route tables (routes, subnets, main), TGW static routes and propagations, both Terraform
  // files and both gateways.
  Json accountState() {
    Json out;
    const Json tables = ec2->call("DescribeRouteTables", Json::object());
    for (const auto& t : tables["RouteTables"]) {
      std::set<std::string> subnetsOn;
      bool main = false;
      for (const auto& a : t.value("Associations", Json::array())) {
        if (a.contains("SubnetId")) subnetsOn.insert(a["SubnetId"].get<std::string>());
        if (a.value("Main", false)) main = true;
      }
      out["tables"][t["RouteTableId"].get<std::string>()] = {
          {"routes", t.value("Routes", Json::array())}, {"subnets", subnetsOn}, {"main", main}};
    }
    out["static"] = {staticRoutes(), staticRoutes(tgwRt2)};
    for (const auto& att : {attachment, attachment2}) {
      out["propagating"][att] = test::FaultProxy::propagatingTables(test::moto().endpoint, att);
    }
    for (const auto& v : {vpc, vpc2}) {
      out["tf"][v] = testsupport::readFile(accountDir() + "/aws-us-east-1-" + v + ".tf");
    }
    for (const auto& gw : {kGw, kGw2}) {
      Json g = ctrl.gateway(gw);
      out["gateways"][gw] = {{"advertised", g["include_cidr_list"]},
                             {"snat", g.value("snat", false)}};
    }
    return out;
  }

  // The table and association of `vpcId`'s main association.
  std::pair<std::string, std::string> mainOf(const std::string& vpcId) {
    const Json tables =
        ec2->call("DescribeRouteTables",
                  {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpcId}}}})}});
    for (const auto& t : tables["RouteTables"])
      for (const auto& a : t.value("Associations", Json::array()))
        if (a.value("Main", false)) return {t["RouteTableId"], a["RouteTableAssociationId"]};
    return {};
  }
  // What `terraform apply` does to the switch's main-association block of the second VPC: makes
  // it anew on the same table (the emulator keeps the id of a replace onto the same table).
  void applyMakesMainAnew() {
    const auto [table, id] = mainOf(vpc2);
    ASSERT_EQ(table, fresh2);
    const std::string away =
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", id}, {"RouteTableId", main2}})["NewAssociationId"];
    ec2->call("ReplaceRouteTableAssociation", {{"AssociationId", away}, {"RouteTableId", fresh2}});
    ASSERT_EQ(mainOf(vpc2).first, fresh2);
  }

  Result forward() {
    return runVia("--yaml_file " + yamlFile + " --rm_static_route --rm_propagated_route");
  }
  Result revertRun() { return runVia("--yaml_file " + yamlFile + " --revert"); }
  // The revert through the proxy, killed once the emulator applied the nth `action`.
  void killedRevert(const std::string& action, int nth) {
    env.set("AWS_ENDPOINT_URL", proxy().url());
    test::ToolProcess tool;
    proxy().onNth(action, nth, test::FaultProxy::At::AfterApplied, [&] { tool.kill(); });
    tool.start(dir, dir.path(), "orvik.cutover_run", "--yaml_file " + yamlFile + " --revert");
    const Result r = tool.wait();
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    ASSERT_TRUE(tool.killed()) << r.err;
  }

  // A role that lacked an action, granted (a proxy anew, without the refusal): `way` as printed
  // ends at the start, and so do the switch and its revert after it.
  void grantedWayEndsAtTheStart(const std::string& way, const Json& before) {
    EXPECT_EQ(way, "orvik.cutover_run --revert --yaml_file " + yamlFile);
    proxy_ = std::make_unique<test::FaultProxy>(test::moto().endpoint);
    env.set("AWS_ENDPOINT_URL", proxy().url());
    Result granted = bash(way);
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_EQ(accountState(), before);
    EXPECT_FALSE(fs::exists(revertPath()));
    granted = forward();
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_NE(accountState(), before);
    granted = revertRun();
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_EQ(accountState(), before);
    EXPECT_FALSE(fs::exists(revertPath()));
  }
  // Every request of `action` answered as a role without its permission is.
  void refuseForPermission(const std::string& action) {
    proxy().refuse({"Action=" + action}, 403,
                   test::FaultProxy::ec2Error("UnauthorizedOperation",
                                              "You are not authorized to perform this operation."));
  }
  static std::string lastLine(const std::string& err) {
    return err.substr(err.rfind('\n', err.size() - 2) + 1);
  }

  std::string vpc2, fresh2, main2, tgw2, tgwRt2, attachment2, yamlFile;
};

// The table above names every state-changing request the two runs send, and how many.
TEST_F(TwoVpcAccount, TheTableHoldsEveryStateChangingRequest) {
  test::SanitizedTools sanitized;  // the clean cycle runs under the sanitizers
  buildAccount();
  const Json before = accountState();
  for (const auto& [phase, expected] : kRequests) {
    proxy().clear();
    Result r = phase == Phase::Forward ? forward() : revertRun();
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> sent;
    for (const auto& action : proxy().actions()) {
      if (changesState(action)) ++sent[action];
    }
    EXPECT_EQ(sent, expected);
  }
  EXPECT_EQ(accountState(), before);
}

// The first VPC's original route table left out of its listing and refused when asked for by
// its id: the revert cannot tell that VPC's state and leaves it switched, with its part of the
// record, while the second VPC is reverted all the same (40). Answered again, the revert ends at
// the start.
TEST_F(TwoVpcAccount, AVpcTheCloudCannotTellOfHoldsBackNoOther) {
  buildAccount();
  const Json before = accountState();
  ASSERT_EQ(forward().status, 0);
  const Json switched = accountState();
  const Json tables = ec2->call(
      "DescribeRouteTables", {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
  Json listed = Json::array(), expected = before;
  for (const auto& table : tables["RouteTables"]) {
    const std::string id = table["RouteTableId"];
    if (id != orig) listed.push_back(table);
    expected["tables"][id] = switched["tables"][id];
  }
  expected["static"][0] = switched["static"][0];
  expected["propagating"][attachment] = switched["propagating"][attachment];
  expected["tf"][vpc] = switched["tf"][vpc];
  expected["gateways"][kGw] = switched["gateways"][kGw];
  proxy().refuse({"Action=DescribeRouteTables", "Filter.1.Value.1=" + vpc}, 200,
                 test::ec2ReplyXml("DescribeRouteTables", {{"RouteTables", listed}}));
  proxy().refuse({"Action=DescribeRouteTables", "RouteTableId.1=" + orig}, 403,
                 test::FaultProxy::ec2Error("UnauthorizedOperation", "not allowed"));

  Result back = revertRun();
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find("**Error** " + vpc + " left as it is (account " + kAccount +
                          "): the route table " + orig),
            std::string::npos)
      << back.err;
  EXPECT_EQ(accountState(), expected);
  const Json record = Json::parse(testsupport::readFile(revertPath()));
  EXPECT_TRUE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc + ".tf")) << record;
  EXPECT_FALSE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc2 + ".tf")) << record;

  Result healthy = run("--yaml_file " + yamlFile + " --revert");
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

class CutoverFaults : public TwoVpcAccount, public testing::WithParamInterface<Fault> {
 protected:
  void inject(const Fault& f) {
    if (f.kind == Kind::Refused) {
      proxy().failNth(f.action, f.nth);
    } else {
      proxy().loseNth(f.action, f.nth);
    }
  }
  int sentOf(const std::string& action) {
    int n = 0;
    for (const auto& a : proxy().actions()) n += a == action;
    return n;
  }
};

TEST_P(CutoverFaults, AtMostTwoRevertsRestoreEverything) {
  const Fault& f = GetParam();
  // The rows run the optimised tools; those of the first association move of each run run them
  // under the sanitizers as well.
  std::optional<test::SanitizedTools> sanitized;
  if (f.nth == 1 && std::string(f.action) == "ReplaceRouteTableAssociation") sanitized.emplace();
  buildAccount();
  const Json before = accountState();

  proxy().clear();
  if (f.phase == Phase::Forward) inject(f);
  Result fwd = forward();
  EXPECT_TRUE(fwd.status == 0 || fwd.status == 40) << fwd.status << fwd.err;
  if (f.phase == Phase::Forward) {
    ASSERT_GE(sentOf(f.action), f.nth) << "fault not reached";
  }
  if (f.phase == Phase::Forward && f.kind == Kind::Refused &&
      std::string(f.action) == "ReplaceRouteTableAssociation") {
    // A move not made stops the switch there: nothing after it is sent (no advertisement is
    // asked for either), and the run's last line is the ERROR that names it.
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    const std::vector<std::string> sent = proxy().actions();
    int moves = 0;
    for (const auto& action : sent) {
      if (moves == f.nth) EXPECT_FALSE(changesState(action)) << action << " after the refusal";
      moves += action == f.action;
    }
    const std::string last = fwd.err.substr(fwd.err.rfind('\n', fwd.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("**Error** ", 0), 0u) << fwd.err;
    EXPECT_NE(last.find("AWS refused ReplaceRouteTableAssociation (InjectedFault: injected fault)"),
              std::string::npos)
        << last;
  }
  // A TGW removal without its answer stops the VPC and the walk there (40): the last line, an
  // ERROR, names the change and the revert that undoes what the switch began, and that revert,
  // run as printed, is the first one below.
  std::string way;
  const bool tgwChange = std::string(f.action) != "ReplaceRouteTableAssociation";
  if (f.phase == Phase::Forward && f.kind == Kind::Lost && tgwChange) {
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    const std::string last = lastLine(fwd.err);
    EXPECT_EQ(last.rfind("**Error** the " +
                             std::string(f.action == std::string("DeleteTransitGatewayRoute")
                                             ? "removal of the static route "
                                             : "disabling of the propagation of "),
                         0),
              0u)
        << fwd.err;
    EXPECT_NE(last.find(": AWS did not confirm it (An error occurred \\x28InternalError\\x29 "
                        "when calling the " +
                        std::string(f.action) + " operation: injected lost answer): "),
              std::string::npos)
        << last;
    way = printed(fwd, "Once AWS answers, revert (");
    EXPECT_EQ(way, "orvik.cutover_run --revert --yaml_file " + yamlFile);
  }
  ASSERT_TRUE(fs::exists(revertPath()));
  if (f.applied) applyMakesMainAnew();

  proxy().clear();
  Result back;
  if (!way.empty()) {
    env.set("AWS_ENDPOINT_URL", proxy().url());
    back = bash(way);
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(back.status, 0) << back.err;
  } else if (f.kind == Kind::Killed) {
    killedRevert(f.action, f.nth);
    // What the killed revert began is marked in the record.
    const Json record = Json::parse(testsupport::readFile(revertPath()));
    EXPECT_EQ(record["reverting"].size(), 1u) << record;
  } else {
    if (f.phase == Phase::Revert) inject(f);
    back = revertRun();
  }
  if (f.phase == Phase::Revert) {
    ASSERT_GE(sentOf(f.action), f.nth) << "fault not reached";
  }
  if (f.kind == Kind::Killed || back.status != 0) {
    if (f.kind != Kind::Killed) EXPECT_EQ(back.status, 40) << back.err;
    proxy().clear();
    back = revertRun();
  }
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

INSTANTIATE_TEST_SUITE_P(EachRequest, CutoverFaults, testing::ValuesIn(allFaults()),
                         [](const testing::TestParamInfo<Fault>& info) {
                           const Fault& f = info.param;
                           return std::string(f.phase == Phase::Forward ? "Forward_" : "Revert_") +
                                  f.action + "_" + std::to_string(f.nth) +
                                  (f.kind == Kind::Refused ? "_Refused"
                                   : f.kind == Kind::Lost  ? "_Lost"
                                                           : "_Killed") +
                                  (f.applied ? "_AfterTerraformApply" : "");
                         });

// A role without ec2:ReplaceRouteTableAssociation (every move answered UnauthorizedOperation), in
// the switch: the first VPC stops at its first move, before its advertisement and TGW routes, and
// the walk stops there (40): the last line, an ERROR, names the move, the answer, the action and
// role to grant and the revert to run; the cloud and the controller stand as at the start but for
// the SNAT the switch turned on before its moves, which the record holds. In the revert: every
// move is named with the action and role, all else is put back, and the record is kept (40).
// Granted, the printed command, then the switch and its revert, end at the start.
class UngrantedMove : public TwoVpcAccount, public testing::WithParamInterface<Phase> {};

TEST_P(UngrantedMove, TheErrorNamesTheGrantAndThePrintedWayEndsAtTheStart) {
  const bool inSwitch = GetParam() == Phase::Forward;
  buildAccount();
  const Json before = accountState();
  if (!inSwitch) ASSERT_EQ(forward().status, 0);
  refuseForPermission("ReplaceRouteTableAssociation");
  const Result refused = inSwitch ? forward() : revertRun();
  EXPECT_EQ(refused.status, 40) << refused.err;
  const std::string refusal =
      ": AWS refused ReplaceRouteTableAssociation (UnauthorizedOperation: You are not authorized "
      "to perform this operation.): grant the action ec2:ReplaceRouteTableAssociation to the role "
      "arn:aws:iam::" +
      kAccount + ":role/korvane-role-app";
  const std::string last = lastLine(refused.err);
  EXPECT_EQ(last.rfind("**Error** ", 0), 0u) << refused.err;
  ASSERT_TRUE(fs::exists(revertPath()));
  std::string way;
  if (inSwitch) {
    // The VPC the walk met first stopped at its first subnet; the other is named untouched.
    const bool firstIsVpc = last.find(" of " + vpc + " is not moved to ") != std::string::npos;
    const std::string& stopped = firstIsVpc ? vpc : vpc2;
    const std::string& other = firstIsVpc ? vpc2 : vpc;
    // It names the move: a subnet of the first VPC, or the second one's main association.
    const std::string move = last.substr(10, last.find(" of " + stopped) - 10);
    EXPECT_TRUE(firstIsVpc ? move == subnets[0] || move == subnets[1]
                           : move == "the main route table association")
        << last;
    EXPECT_NE(last.find(" of " + stopped + " is not moved to " + (firstIsVpc ? fresh : fresh2)),
              std::string::npos)
        << last;
    EXPECT_NE(last.find(refusal.substr(0, refusal.find("): grant")) + "): " + stopped +
                        " stopped there, before its advertised cidrs and TGW routes; the run "
                        "stops here and leaves untouched: " +
                        other + ". To go on, " + refusal.substr(refusal.find("grant the action")) +
                        ", then revert ("),
              std::string::npos)
        << last;
    Json expected = before;
    const Json now = accountState();
    expected["tf"][stopped] = now["tf"][stopped];
    expected["gateways"][firstIsVpc ? kGw : kGw2]["snat"] = true;
    EXPECT_EQ(now, expected);
    EXPECT_NE(now["tf"][stopped], before["tf"][stopped]);
    way = printed(refused, ", then revert (");
  } else {
    // Each subnet (and the main association) named; the lines after them are the revert's.
    for (const auto& subnet : subnets)
      EXPECT_NE(refused.err.find("**Error** " + subnet + " of " + vpc + " is not moved back to " +
                                 orig + refusal + ", then revert again ("),
                std::string::npos)
          << refused.err;
    EXPECT_NE(refused.err.find("**Error** the main route table association of " + vpc2 +
                               " is not moved back to " + main2 + refusal),
              std::string::npos)
        << refused.err;
    way = printed(refused, ", then revert again (");
  }
  grantedWayEndsAtTheStart(way, before);
}

INSTANTIATE_TEST_SUITE_P(Rows, UngrantedMove, testing::Values(Phase::Forward, Phase::Revert),
                         [](const testing::TestParamInfo<Phase>& info) {
                           return std::string(info.param == Phase::Forward ? "InTheSwitch"
                                                                           : "InTheRevert");
                         });

// A role without one of the TGW actions the switch (with both removal options) and its revert
// send. In the switch: the VPC the walk meets first stops at the refused change (the static
// routes before its propagations), the walk stops there (40), and the last line, an ERROR, names
// the change, the answer, the action and the role to grant and the revert to run; the other VPC
// is untouched. In the revert: each change not made is named with the action and role, all else
// is put back, and the record is kept (40). The role is the account's, or the transit-gateway
// owner's where the file names one. Granted, the printed way, then the switch and its revert,
// end at the start.
struct UngrantedRow {
  Phase phase;
  const char* action;
  bool tgwRole;  // the file names a transit-gateway role
};
void PrintTo(const UngrantedRow& row, std::ostream* os) { *os << row.action; }
class UngrantedTgwChange : public TwoVpcAccount,
                           public testing::WithParamInterface<UngrantedRow> {};

TEST_P(UngrantedTgwChange, TheErrorNamesTheGrantAndThePrintedWayEndsAtTheStart) {
  const UngrantedRow row = GetParam();
  const std::string action = row.action;
  const bool statics = action.ends_with("Route");  // a static route, not a propagation
  buildAccount();
  if (row.tgwRole) {
    std::string yaml = testsupport::readFile(yamlFile);
    yaml.replace(yaml.find("tgw:\n"), 5,
                 "tgw:\n  tgw_account: '" + kAccount + "'\n  tgw_role: tgw-owner\n");
    dir.write("discovery.yaml", yaml);
  }
  const Json before = accountState();
  if (row.phase == Phase::Revert) ASSERT_EQ(forward().status, 0);
  const Json switched = accountState();
  refuseForPermission(action);
  const Result refused = row.phase == Phase::Forward ? forward() : revertRun();
  EXPECT_EQ(refused.status, 40) << refused.err;
  const std::string answer = ": AWS refused " + action +
                             " (UnauthorizedOperation: You are not authorized to perform this "
                             "operation.): ";
  const std::string grant = "grant the action ec2:" + action +
                            " to the role arn:aws:iam::" + kAccount + ":role/" +
                            (row.tgwRole ? "tgw-owner" : "korvane-role-app");
  EXPECT_EQ(lastLine(refused.err).rfind("**Error** ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.find("**Alert** An error occurred"), std::string::npos) << refused.err;
  ASSERT_TRUE(fs::exists(revertPath()));
  struct Side {
    std::string vpc, tgw, table, attachment;
  };
  const Side sides[] = {{vpc, tgw, tgwRt, attachment}, {vpc2, tgw2, tgwRt2, attachment2}};
  // What each VPC's refused change names, up to AWS's answer.
  auto change = [&](const Side& v, const std::string& cidr) {
    if (row.phase == Phase::Forward)
      return statics ? "the static routes of " + v.vpc + " toward " + v.attachment + " in " +
                           v.tgw + "/" + v.table + " are not all removed"
                     : "the propagation of " + v.attachment + " of " + v.vpc + " into " + v.table +
                           " is not disabled";
    return statics ? "the static route " + cidr + " of " + v.vpc + " toward " + v.attachment +
                         " in " + v.table + " is not put back"
                   : "the propagation of " + v.attachment + " of " + v.vpc + " into " + v.table +
                         " is not enabled again";
  };
  const Json now = accountState();
  std::string way;
  if (row.phase == Phase::Forward) {
    const bool firstIsVpc = lastLine(refused.err).find(change(sides[0], "")) != std::string::npos;
    const Side& stopped = sides[firstIsVpc ? 0 : 1];
    const Side& other = sides[firstIsVpc ? 1 : 0];
    EXPECT_EQ(lastLine(refused.err),
              "**Error** " + change(stopped, "") + answer + stopped.vpc + " stopped there" +
                  (statics ? ", before its route propagations" : "") +
                  "; the run stops here and leaves untouched: " + other.vpc + ". To go on, " +
                  grant + ", then revert (orvik.cutover_run --revert --yaml_file " + yamlFile +
                  ") and run this switch again.\n");
    // The refused change is not made (nor the propagations after refused static routes; the
    // static routes before a refused propagation are); the other VPC stands as at the start.
    const int at = firstIsVpc ? 0 : 1;
    EXPECT_EQ(now["static"][at], statics ? before["static"][at] : Json::array());
    EXPECT_EQ(now["propagating"][stopped.attachment], before["propagating"][stopped.attachment]);
    EXPECT_EQ(now["static"][1 - at], before["static"][1 - at]);
    EXPECT_EQ(now["propagating"][other.attachment], before["propagating"][other.attachment]);
    EXPECT_EQ(now["tf"][other.vpc], before["tf"][other.vpc]);
    EXPECT_EQ(now["gateways"][firstIsVpc ? kGw2 : kGw],
              before["gateways"][firstIsVpc ? kGw2 : kGw]);
    way = printed(refused, ", then revert (");
  } else {
    // Each route (or propagation) of each VPC is named; all else is back as at the start.
    for (int at = 0; at < 2; ++at) {
      const Json cidrs = statics ? before["static"][at] : Json::array({""});
      for (const auto& cidr : cidrs)
        EXPECT_NE(refused.err.find("  **Error** " + change(sides[at], cidr.get<std::string>()) +
                                   answer + grant + ", then revert again (" +
                                   "orvik.cutover_run --revert --yaml_file " + yamlFile + ")\n"),
                  std::string::npos)
            << refused.err;
    }
    Json expected = before;
    for (const char* part : {"static", "propagating"})
      if ((std::string(part) == "static") == statics) expected[part] = switched[part];
    EXPECT_EQ(now, expected);
    way = printed(refused, ", then revert again (");
  }
  grantedWayEndsAtTheStart(way, before);
}

const UngrantedRow kUngranted[] = {
    {Phase::Forward, "DeleteTransitGatewayRoute", false},
    {Phase::Forward, "DisableTransitGatewayRouteTablePropagation", true},
    {Phase::Revert, "CreateTransitGatewayRoute", false},
    {Phase::Revert, "EnableTransitGatewayRouteTablePropagation", true}};
INSTANTIATE_TEST_SUITE_P(Rows, UngrantedTgwChange, testing::ValuesIn(kUngranted),
                         [](const testing::TestParamInfo<UngrantedRow>& info) {
                           return std::string(info.param.phase == Phase::Forward ? "InTheSwitch_"
                                                                                 : "InTheRevert_") +
                                  info.param.action;
                         });

// AWS refusing a TGW change with hostile words (a code and a message holding a command in
// parentheses, CR, LF and an escape sequence), or answering 500 with them: the switch's and the
// revert's lines that show the answer escape every one of them, and the run ends 40 with an ERROR
// as its last line.
struct HostileRow {
  const char* name;
  Phase phase;
  const char* action;
  int status;
};
void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }
class HostileTgwAnswer : public TwoVpcAccount, public testing::WithParamInterface<HostileRow> {};

TEST_P(HostileTgwAnswer, EveryLineShowsTheAnswerEscaped) {
  const HostileRow row = GetParam();
  buildAccount();
  if (row.phase == Phase::Revert) ASSERT_EQ(forward().status, 0);
  proxy().refuse({"Action=" + std::string(row.action)}, row.status,
                 test::FaultProxy::ec2Error(test::kHostileCode, test::kHostileMessage));
  const Result r = row.phase == Phase::Forward ? forward() : revertRun();
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_GT(proxy().caught(), 0);
  EXPECT_EQ(test::rawHostileWords(r.err), "") << r.err;
  const std::string last = lastLine(r.err);
  EXPECT_EQ(last.find("**Error** "), last.find_first_not_of(' ')) << r.err;
}

const HostileRow kHostile[] = {
    {"SwitchStaticRouteRefused", Phase::Forward, "DeleteTransitGatewayRoute", 400},
    {"SwitchStaticRouteUnanswered", Phase::Forward, "DeleteTransitGatewayRoute", 500},
    {"SwitchPropagationRefused", Phase::Forward, "DisableTransitGatewayRouteTablePropagation", 400},
    {"RevertStaticRouteRefused", Phase::Revert, "CreateTransitGatewayRoute", 400},
    {"RevertPropagationRefused", Phase::Revert, "EnableTransitGatewayRouteTablePropagation", 400}};
INSTANTIATE_TEST_SUITE_P(Rows, HostileTgwAnswer, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileRow>& info) {
                           return std::string(info.param.name);
                         });

// A revert stopped part-way, then this version's revert. Of an earlier version (a record without
// "moved" and "reverting", as the versions before them wrote; that revert took the .tf out first
// and saved the routes it put back only after each VPC's): stopped by a refused route, or killed
// once its first route was put back. Of this version: stopped by a refused route, then a backup of
// the account folder taken after the switch put back in place (its record unmarked, its .tf
// switched). Nothing in such a record says that its revert began: the revert changes nothing of
// that VPC, names what differs in an Alert (other VPCs are reverted as they read) and ends 40 with
// an ERROR naming the two ways as its last line; its printed way that puts back what it names ends
// at the start.
enum class Stopped { EarlierRefused, EarlierKilled, BackupAfterARefusal };
struct StoppedRow {
  const char* name;
  Stopped stopped;
};
void PrintTo(const StoppedRow& row, std::ostream* os) { *os << row.name; }
class StoppedRevert : public TwoVpcAccount, public testing::WithParamInterface<StoppedRow> {};

TEST_P(StoppedRevert, TheRevertNamesWhatDiffersAndItsPrintedWayEndsAtTheStart) {
  const Stopped stopped = GetParam().stopped;
  buildAccount();
  const Json before = accountState();
  ASSERT_EQ(forward().status, 0);
  const std::string acc = "out/" + kAccount;
  if (stopped == Stopped::BackupAfterARefusal)
    ASSERT_EQ(bash("cp -a " + acc + " acc.bak").status, 0);
  proxy().clear();
  if (stopped == Stopped::EarlierKilled) {
    killedRevert("CreateTransitGatewayRoute", 1);
  } else {
    proxy().failNth("CreateTransitGatewayRoute", 1, "UnauthorizedOperation");
    const Result refused = revertRun();
    EXPECT_EQ(refused.status, 40) << refused.err;
    EXPECT_NE(refused.err.find(" is not fully reverted; what is left stays in revert.json"),
              std::string::npos)
        << refused.err;
  }
  if (stopped == Stopped::BackupAfterARefusal) {
    ASSERT_EQ(bash("rm -rf " + acc + " && cp -a acc.bak " + acc).status, 0);
  } else {
    Json record = Json::parse(testsupport::readFile(revertPath()));
    ASSERT_EQ(record.erase("moved"), 1u);
    ASSERT_EQ(record.erase("reverting"), 1u);
    dir.write(acc + "/tmp/revert.json", record.dump(2));
  }

  Result back = revertRun();
  EXPECT_EQ(back.status, 40) << back.err;
  // The Alert names the VPC the stopped revert began on (its first route put back or refused).
  const std::string alert =
      ": nothing of its switch stands in the cloud and its record does not say that a revert of "
      "it began";
  const std::size_t named = back.err.find(alert);
  ASSERT_NE(named, std::string::npos) << back.err;
  EXPECT_EQ(back.err.find(alert, named + 1), std::string::npos) << back.err;
  const std::size_t from = back.err.rfind("**Alert** ", named) + 10;
  const std::string began = back.err.substr(from, named - from);
  EXPECT_TRUE(began == vpc || began == vpc2) << began;
  EXPECT_NE(back.err.find("TGW static route "), std::string::npos) << back.err;
  // The one ERROR, the last line, says what stays and names the two ways.
  const std::size_t error = back.err.find("**Error**");
  EXPECT_EQ(error, back.err.rfind('\n', back.err.size() - 2) + 1) << back.err;
  EXPECT_NE(back.err.find("**Error** " + began + " (account " + kAccount +
                              ") is left as it is and its record is kept: ",
                          error),
            std::string::npos)
      << back.err;
  EXPECT_TRUE(fs::exists(revertPath()));
  const std::string lead = "to put back what is named here: ";
  const std::size_t at = back.err.find(lead);
  ASSERT_NE(at, std::string::npos) << back.err;
  const std::string way =
      back.err.substr(at + lead.size(), back.err.find('\n', at) - at - lead.size());
  EXPECT_EQ(way, "orvik.cutover_run --revert --yaml_file " + yamlFile + " --as_recorded " + began);
  back = bash(way);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const StoppedRow kStopped[] = {
    {"AnEarlierVersionsRevertStoppedByARefusedRoute", Stopped::EarlierRefused},
    {"AnEarlierVersionsRevertKilledAfterItsFirstRoute", Stopped::EarlierKilled},
    {"ThisVersionsStoppedRevertUnderABackupOfTheFolder", Stopped::BackupAfterARefusal}};
INSTANTIATE_TEST_SUITE_P(Rows, StoppedRevert, testing::ValuesIn(kStopped),
                         [](const testing::TestParamInfo<StoppedRow>& info) {
                           return std::string(info.param.name);
                         });

// A record that cannot be read (cut short, not JSON, empty) stops the account before its first
// change, with an ERROR naming the file, and the file is kept: revert.json in a forward run (the
// guard) and in a revert (the truncated and not-JSON forms have their own test with the bucket),
// and discovery.json, which the association blocks of a forward run need.
TEST_F(CutoverRunMoto, ADamagedRecordStopsTheAccountBeforeItsFirstChange) {
  buildNetwork();
  writeTf("false");
  std::string text = testsupport::readFile(writeYaml());
  text.replace(text.find("import_resources: false"), 23, "import_resources: true");
  const std::string yaml = dir.write("discovery.yaml", text);
  const Json before = state();
  struct Row {
    const char* file;
    bool revert;
    std::string content;
    std::string error;
  };
  const std::string cut = "{\"vpcid-tf-size\": {";
  const std::string guard = "**Error** revert.json found for account " + kAccount;
  const std::string unread = "**Error** revert.json of account " + kAccount + " cannot be read (";
  const std::string names = "**Error** discovery.json of account " + kAccount + " cannot be read (";
  const std::vector<Row> rows = {
      {"revert.json", false, cut, guard},    {"revert.json", true, "", unread},
      {"discovery.json", false, cut, names}, {"discovery.json", false, "not json", names},
      {"discovery.json", false, "", names},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.revert ? " revert " : " forward ") + row.content);
    fs::remove_all(accountDir() + "/tmp");
    const std::string path = dir.write("out/" + kAccount + "/tmp/" + row.file, row.content);
    ctrl.clearRequests();
    Result r = run("--yaml_file " + yaml + " --rm_static_route" + (row.revert ? " --revert" : ""));
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));
    EXPECT_EQ(testsupport::readFile(path), row.content);
  }
}

// A second run started while the first one is held at a controller change (the fake holds the
// answer while the second runs, so the overlap is exact): the second refuses the account with
// an ERROR naming the other run and ends 40, changing nothing; the first finishes as if alone.
TEST_F(CutoverRunMoto, ASecondRunWhileTheFirstHoldsTheAccountIsRefused) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  const Json before = state();
  for (const char* mode : {" --rm_static_route", " --revert"}) {
    SCOPED_TRACE(mode);
    const std::string args = "--yaml_file " + yaml + mode;
    testsupport::TempDir other;  // the second run's own output and sleeps
    Result second;
    ctrl.onceApplied("edit_gateway_advertised_cidr", [&] {
      const Json during = state();
      second = test::runTool(other, "orvik.cutover_run", args);
      EXPECT_EQ(state(), during);
    });
    Result first = run(args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 40) << second.err;
    EXPECT_NE(second.err.find("**Error** another run works on account " + kAccount),
              std::string::npos)
        << second.err;
    EXPECT_EQ(state() == before, std::string(mode) == " --revert");
  }
  EXPECT_FALSE(fs::exists(revertPath()));
}

// A listing answered with a next token that is not UTF-8 text (no request can carry it): the
// VPCs of the region, or the route tables of the VPC. The switch and its revert change nothing,
// end 40 with an ERROR naming the request and the VPC (the revert's last line an ERROR too), and
// with the answer healthy again the switch and its revert end at the start.
struct PageTokenRow {
  const char* name;
  const char* action;
  bool byVpc;  // the listing of the VPC's route tables; else the region's VPCs
};
void PrintTo(const PageTokenRow& row, std::ostream* os) { *os << row.name; }
class PageToken : public CutoverRunMoto, public testing::WithParamInterface<PageTokenRow> {};

TEST_P(PageToken, TheRunChangesNothingAndNamesTheRequestAndTheVpc) {
  const PageTokenRow& row = GetParam();
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  const std::string action = row.action;
  const std::string args = "--yaml_file " + yaml + " --rm_static_route";
  // The listing's first page as the emulator gives it, with a token that is not UTF-8 text.
  auto spoil = [&] {
    proxy().clear();
    const std::string list = row.byVpc ? "RouteTables" : "Vpcs";
    const Json params =
        row.byVpc ? Json{{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}}
                  : Json::object();
    Json page = {{list, ec2->call(action, params)[list]}, {"NextToken", "\xff\xfe"}};
    proxy().refuse({"Action=" + action + "&", row.byVpc ? "Filter.1.Value.1=" + vpc : "Version="},
                   200, test::ec2ReplyXml(action, page));
  };
  const std::string error =
      row.byVpc ? "**Error** the route tables of " + vpc + " cannot be read: "
                : "**Error** the VPCs of account " + kAccount + " in us-east-1 cannot be listed: ";
  const std::string named = error + "A next token that is not UTF-8 text was received listing " +
                            action +
                            (row.byVpc ? "; " + vpc + " skipped" : "; " + vpc + " left as it is");
  auto endsOnAnError = [](const Result& r) {
    const std::size_t last = r.err.rfind('\n', r.err.size() - 2) + 1;
    return r.err.compare(last, 10, "**Error** ") == 0;
  };
  const Json before = state();

  spoil();
  Result fwd = runVia(args);
  EXPECT_EQ(fwd.status, 40) << fwd.err;
  EXPECT_NE(fwd.err.find(named), std::string::npos) << fwd.err;
  EXPECT_TRUE(endsOnAnError(fwd)) << fwd.err;
  EXPECT_EQ(state(), before);

  proxy().clear();
  ASSERT_EQ(run(args).status, 0);
  const Json switched = state();
  const std::string record = testsupport::readFile(revertPath());
  spoil();
  Result back = runVia("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(back.status, 40) << back.err;
  EXPECT_NE(back.err.find(row.byVpc ? "  " + error : named), std::string::npos) << back.err;
  EXPECT_TRUE(endsOnAnError(back)) << back.err;
  EXPECT_EQ(state(), switched);
  EXPECT_EQ(testsupport::readFile(revertPath()), record);

  Result healthy = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

const PageTokenRow kPageTokens[] = {{"TheRegionsVpcs", "DescribeVpcs", false},
                                    {"TheVpcsRouteTables", "DescribeRouteTables", true}};
INSTANTIATE_TEST_SUITE_P(Rows, PageToken, testing::ValuesIn(kPageTokens),
                         [](const testing::TestParamInfo<PageTokenRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvik::cutover_faults_moto_test
