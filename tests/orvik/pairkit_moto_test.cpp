// PairKit against the AWS emulator: discovery, the removal of peering routes on both sides, the
// revert file round trip and the restore, and peering deletion with the transit gateways that the
// (fake) controller knows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/basekit.h"
#include "orvik/pairkit.h"
#include "orvik/res/Globals.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/aws/resources.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/support/env_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

namespace orvik::pairkit_moto_test {
namespace {

using platform::Json;

constexpr const char* kAccount = "123456789012";  // the emulator's default account

// Fixture for PairKit against the emulator: SetUp resets the emulator and makes an EC2 client for
// us-east-1, and the helpers build VPCs, tables, peerings and routes through that client. Tests
// then call PairKit's static functions and compare three things: the routes or peering states read
// back, the records PairKit filled in, and the captured log lines.
class PairKitMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    // DryRun is static and outlives a test, so it is cleared here and again in TearDown; otherwise
    // the dry-run test would change how the tests after it run.
    PairKit::DryRun = false;
    ec2 = std::make_shared<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
    res::Globals::setupAccountPath(dir.path() + "/acc", std::nullopt);
  }
  void TearDown() override { PairKit::DryRun = false; }

  std::string vpc(const std::string& cidr) {
    return ec2->call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
  }
  std::string table(const std::string& vpcId, const Json& tags = Json::array()) {
    // The tags go on in a second call, made only when there are some. Tests use them to mark a
    // table as one the controller created.
    std::string id =
        ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
    if (!tags.empty()) ec2->call("CreateTags", {{"Resources", {id}}, {"Tags", tags}});
    return id;
  }
  // The AWS layer embeds no peering-creation operations: those go out as raw EC2 requests.
  std::string rawEc2(const std::string& form) { return rawEc2(*ec2, form); }
  // Posts a form-encoded EC2 query through the given client and returns the XML answer. The form
  // is sent as it stands, with nothing escaped, so callers must pass values that need no encoding,
  // such as ids and action names. A status other than 200 fails the test but still returns the
  // body, and the caller carries on with it.
  std::string rawEc2(platform::aws::Client& client, const std::string& form) {
    platform::http::Request r;
    r.method = "POST";
    r.url = "/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    r.body = form + "&Version=2016-11-15";
    platform::http::Response answer = client.send(r);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  std::string peer(const std::string& requester, const std::string& accepter, bool accept = true) {
    // The match refers to characters inside body, which is why body is a named string that lives
    // as long as m is read.
    std::smatch m;
    const std::string body =
        rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + requester + "&PeerVpcId=" + accepter);
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<vpcPeeringConnectionId>([^<]+)<")));
    const std::string id = m[1];
    // Without this step the peering stays pending, which two tests use to show that discovery and
    // deletion pass it over, and which a rejection needs.
    if (accept) rawEc2("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + id);
    return id;
  }
  void route(const std::string& rtb, const std::string& cidr, const std::string& pcx) {
    ec2->call(
        "CreateRoute",
        {{"RouteTableId", rtb}, {"DestinationCidrBlock", cidr}, {"VpcPeeringConnectionId", pcx}});
  }
  // VPC a peered with VPC b of `west` (another region, and another account when `owner` is
  // given), one route each way; returns the peering, a's table and b's table.
  std::tuple<std::string, std::string, std::string> peerWest(platform::aws::Client& west,
                                                             const std::string& a,
                                                             const std::string& b,
                                                             const std::string& owner = "") {
    std::smatch m;
    // PeerOwnerId is sent only for another account; left out, AWS takes the peer VPC to be in the
    // requester's own account. PeerRegion is always sent, so b must be a VPC of us-west-2.
    const std::string body =
        rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + a + "&PeerVpcId=" + b +
               (owner.empty() ? "" : "&PeerOwnerId=" + owner) + "&PeerRegion=us-west-2");
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<vpcPeeringConnectionId>([^<]+)<")));
    const std::string pcx = m[1];
    // A peering across regions is accepted in the accepter's region and by its account, so this
    // request goes through west and not through ec2.
    rawEc2(west, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + pcx);
    const std::string ta = table(a);
    const std::string tb =
        west.call("CreateRouteTable", {{"VpcId", b}})["RouteTable"]["RouteTableId"];
    route(ta, "10.1.0.0/16", pcx);
    west.call("CreateRoute", {{"RouteTableId", tb},
                              {"DestinationCidrBlock", "10.0.0.0/16"},
                              {"VpcPeeringConnectionId", pcx}});
    return {pcx, ta, tb};
  }

  // "cidr>target" of every route of the table but the local one.
  std::vector<std::string> routes(const std::string& rtb) {
    std::vector<std::string> out;
    Json r = ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}});
    for (const Json& e : r["RouteTables"][0]["Routes"]) {
      if (e.value("GatewayId", "") == "local") continue;
      out.push_back(e.value("DestinationCidrBlock", "") + ">" +
                    e.value("VpcPeeringConnectionId", e.value("GatewayId", "")));
    }
    return out;
  }
  std::string peeringState(const std::string& pcx) {
    // Relies on the peering still being listed after its deletion, with the code "deleted"; the
    // deletion tests read it that way.
    Json r = ec2->call("DescribeVpcPeeringConnections", {{"VpcPeeringConnectionIds", {pcx}}});
    return r["VpcPeeringConnections"][0]["Status"]["Code"];
  }

  testsupport::TempDir dir;
  testsupport::RecordingSleeper sleeper;
  std::shared_ptr<platform::aws::Client> ec2;
  // Gathers lines from its construction on, so tests call clear() between steps to compare just
  // the lines of the next one.
  test::LogLines log{"orvik.pairkit"};
};

// Follows one set of records through the whole cycle. Discovery makes them, removal fills in the
// route tables it took routes from, toDict turns them into the revert file, and the restore works
// from what is read back. VPC A is the requester of ab and the accepter of ca, so both directions
// of a peering are covered.
TEST_F(PairKitMoto, RemoveStoreReadRestoreRoundTrip) {
  const std::string a = vpc("10.0.0.0/16"), b = vpc("10.1.0.0/16"), c = vpc("10.2.0.0/16");
  const std::string ab = peer(a, b), ca = peer(c, a);
  peer(a, c, false);  // pending: neither listed nor touched
  const std::string ta1 = table(a), ta2 = table(a), tb = table(b), tc = table(c);
  const std::string spoke = table(a, {{{"Key", "Korvane-Created-Resource"}, {"Value", "x"}}});
  route(ta1, "10.1.0.0/16", ab);
  route(ta1, "10.1.1.0/24", ab);
  route(ta2, "10.1.2.0/24", ab);
  route(spoke, "10.1.0.0/16", ab);  // a controller table keeps its routes
  route(tb, "10.0.0.0/16", ab);
  route(ta1, "10.2.0.0/16", ca);  // retained by retain_peerings
  route(tc, "10.0.0.0/16", ca);

  platform::aws::Vpc vpcA(*ec2, a);
  // The transit gateway list is empty, so there is no gateway to ask the controller about and the
  // address need not answer.
  auto found = PairKit::discoverPeeringInfo(*ec2, "https://unused/v1/", "cid", vpcA, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  const auto& r0 = (*found)[0];
  EXPECT_EQ(r0.getPcxId(), ab);
  EXPECT_EQ(r0.getLocalVpcId(), a);
  EXPECT_EQ(r0.getRemoteVpcId(), b);
  EXPECT_EQ(r0.getLocalAccountId(), kAccount);
  EXPECT_EQ(r0.getRemoteRegion(), "us-east-1");
  EXPECT_EQ((*found)[1].getRemoteVpcId(), c);  // A is the accepter of C's peering
  const std::string acc = std::string(kAccount) + "/us-east-1/";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Discover Peering Info",
                             "INFO   " + acc + a + " " + acc + b + " " + ab,
                             "INFO   " + acc + c + " " + acc + a + " " + ca,
                         }));
  log.clear();

  // With an empty CIDR list, retain_peerings decides: ca is kept whole, on A's side and on C's.
  // The next test shows a filled CIDR list taking over that decision.
  Json yaml = {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", {ca}}};
  PairKit::removePeeringRoute(Ec2Resource{ec2, "us-east-1"}, vpcA, *found, yaml);
  EXPECT_EQ(routes(ta1), std::vector<std::string>{"10.2.0.0/16>" + ca});
  EXPECT_EQ(routes(ta2), std::vector<std::string>{});
  EXPECT_EQ(routes(tb), std::vector<std::string>{});
  EXPECT_EQ(routes(spoke), std::vector<std::string>{"10.1.0.0/16>" + ab});
  EXPECT_EQ(routes(tc), std::vector<std::string>{"10.0.0.0/16>" + ca});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Delete route(s) in " + acc + a + " peering ['" + ab + "']",
                             "INFO   10.1.0.0/16 to " + ab + " in " + ta1,
                             "INFO   10.1.1.0/24 to " + ab + " in " + ta1,
                             "INFO   10.1.2.0/24 to " + ab + " in " + ta2,
                             "INFO - Delete route(s) in " + acc + b + " peering ['" + ab + "']",
                             "INFO   10.0.0.0/16 to " + ab + " in " + tb,
                             "INFO   Retain peering " + ca,
                         }));
  // A retained peering leaves its record's maps entirely empty, so a restore has nothing to put
  // back for it. This differs from a side that was looked at and had no routes, which gets a
  // "route_tables_" member holding an empty object.
  EXPECT_EQ((*found)[1].localRouteTables, Json::object());
  EXPECT_EQ((*found)[1].remoteRouteTables, Json::object());

  Json revert = Json::object();
  // toDict returns an object keyed by account and peering, such as "123456789012_pcx-9", so
  // merging the records of different peerings keeps them side by side.
  for (const auto& rec : *found) revert.update(rec.toDict());
  EXPECT_FALSE(PairKit::isRevertInfoExist());
  PairKit::storeRevertInfo(revert);
  ASSERT_TRUE(PairKit::isRevertInfoExist());
  Json back = PairKit::readRevertInfo();
  EXPECT_EQ(back.dump(), revert.dump());  // same members in the same order
  const Json& local =
      back[std::string(kAccount) + "_" + ab]["localRouteTables"]["route_tables_" + a];
  // Two tables, ta1 and ta2: the spoke table was left alone and is not recorded. Of the three
  // routes ta1 had, the record holds the two over ab and not the retained one over ca.
  EXPECT_EQ(local.size(), 2u);
  EXPECT_EQ(local["org_" + ta1]["routes"].size(), 2u);

  log.clear();
  // Opened after the removal, so the AssumeRole count below covers the restore alone.
  test::LogLines calls{"platform.aws"};
  // The result says whether a route failed, so false is the good outcome. The changed target
  // further down gives true.
  EXPECT_FALSE(PairKit::restorePeeringRoute(back));
  // The retained route now comes first, since the two restored ones were added after it.
  EXPECT_EQ(routes(ta1), (std::vector<std::string>{"10.2.0.0/16>" + ca, "10.1.0.0/16>" + ab,
                                                   "10.1.1.0/24>" + ab}));
  EXPECT_EQ(routes(ta2), std::vector<std::string>{"10.1.2.0/24>" + ab});
  EXPECT_EQ(routes(tb), std::vector<std::string>{"10.0.0.0/16>" + ab});
  // Both sides are in one account and region: the role is assumed once.
  EXPECT_EQ(std::count_if(calls.lines().begin(), calls.lines().end(),
                          [](const std::string& l) {
                            return l.find("Calling sts.AssumeRole") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(log.lines()[0], "INFO - add route to " + acc + a + " for peering " + ab);
  EXPECT_EQ(log.lines()[4], "INFO - add route to " + acc + b + " for peering " + ab);

  // A second restore (a re-run after a partial one) finds every route already there with its
  // target: each counts as restored, so the re-run can finish.
  log.clear();
  EXPECT_FALSE(PairKit::restorePeeringRoute(back));
  int present = 0;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
    if (l.find(" already in ") != std::string::npos) ++present;
  }
  // Two routes in ta1, one in ta2 and one in tb make the four.
  EXPECT_EQ(present, 4);

  // A route of that destination through another target (a peering that stands) is not the
  // recorded one: an ERROR.
  Json other = back;
  // Steps down to the first route of the first table on the first record's local side. The
  // reference points into other, a copy, so back keeps its recorded targets.
  Json& firstRoutes =
      other.begin().value()["localRouteTables"].begin().value().begin().value()["routes"];
  firstRoutes.begin().value()["target"] = ca;
  log.clear();
  EXPECT_TRUE(PairKit::restorePeeringRoute(other));
  int errors = 0;
  for (const auto& l : log.lines())
    if (l.rfind("ERROR   **Error** ", 0) == 0) ++errors;
  // One error for the changed route; the other three recorded routes are still found in place with
  // their targets and count as restored.
  EXPECT_EQ(errors, 1);

  PairKit::deleteRevertInfo();
  EXPECT_FALSE(PairKit::isRevertInfoExist());
}

// Covers how the two retention lists interact. A route is kept when its destination is written
// exactly as in retain_peering_cidrs, and once that list has entries, a peering named in
// retain_peerings is no longer protected by it.
TEST_F(PairKitMoto, RetainedCidrsDecideAloneAndAnEmptyListStillLooksThemUp) {
  const std::string a = vpc("10.0.0.0/16"), b = vpc("10.1.0.0/16"), c = vpc("10.2.0.0/16");
  const std::string ab = peer(a, b), ac = peer(a, c);
  const std::string t1 = table(a), t2 = table(a);
  const std::string moved = table(a, {{{"Key", "Korvane-Created-Resource"}, {"Value", "x"}},
                                      {{"Key", "Org_RT"}, {"Value", "org_" + t1}}});
  route(t1, "10.1.0.0/16", ab);
  route(t2, "10.1.0.0/16", ab);
  route(moved, "10.1.0.0/24", ab);  // listed only in another form: no match
  route(t1, "10.2.0.0/16", ac);
  platform::aws::Vpc vpcA(*ec2, a);
  Json yaml = {{"retain_peering_cidrs", {"10.1.0.0/16", "10.1.0.0/8"}}, {"retain_peerings", {ac}}};
  // With no peering records there is nothing to delete, but the lookup of retained routes still
  // runs and logs its lines.
  std::vector<res::AccountPeeringInfo> none;
  PairKit::removePeeringRoute(Ec2Resource{ec2, "us-east-1"}, vpcA, none, yaml);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO   Retain route 10.1.0.0/16 to " + ab + " in " + t1,
                             "INFO   Retain route 10.1.0.0/16 to " + ab + " in " + t2,
                         }));
  EXPECT_EQ(PairKit::discoverPeeringFromRoute(*ec2, vpcA, yaml), std::vector<std::string>{ab});

  // ac is listed only in retain_peerings, which the CIDR list overrides: its routes go.
  auto found = PairKit::discoverPeeringInfo(*ec2, "https://unused/v1/", "cid", vpcA, {});
  ASSERT_TRUE(found);
  PairKit::removePeeringRoute(Ec2Resource{ec2, "us-east-1"}, vpcA, *found, yaml);
  EXPECT_EQ(routes(t1), std::vector<std::string>{"10.1.0.0/16>" + ab});
  EXPECT_EQ(routes(moved), std::vector<std::string>{"10.1.0.0/24>" + ab});
  // The peer side without a route to the peering: an empty table map.
  for (const auto& rec : *found) {
    if (rec.getPcxId() == ac) {
      EXPECT_EQ(rec.remoteRouteTables, (Json{{"route_tables_" + c, Json::object()}}));
    }
  }
}

TEST_F(PairKitMoto, PeerInAnotherAccountAndRegionIsReachedThroughItsDefaultRole) {
  const std::string peerAccount = "111122223333";
  // The test builds the far side with the peer account's default role. Its VPC and route table
  // therefore belong to that account, and PairKit has to assume a role there itself to reach them.
  Json creds = Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(peerAccount)));
  auto west = Common::get_ec2_resource_handler("us-west-2", creds).client;
  const std::string a = vpc("10.0.0.0/16");
  const std::string b = west->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  const auto [pcx, ta, tb] = peerWest(*west, a, b, peerAccount);

  platform::aws::Vpc vpcA(*ec2, a);
  // Only the us-east-1 client is passed in. The peer's account and region in the record come from
  // the peering as this side sees it.
  auto found = PairKit::discoverPeeringInfo(*ec2, "https://unused/v1/", "cid", vpcA, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].getRemoteAccountId(), peerAccount);
  EXPECT_EQ((*found)[0].getRemoteRegion(), "us-west-2");
  Json yaml = {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", Json::array()}};
  PairKit::removePeeringRoute(Ec2Resource{ec2, "us-east-1"}, vpcA, *found, yaml);
  EXPECT_EQ(routes(ta), std::vector<std::string>{});
  Json westTables = west->call("DescribeRouteTables", {{"RouteTableIds", {tb}}});
  EXPECT_EQ(westTables["RouteTables"][0]["Routes"].size(), 1u);  // the local route only

  // Starts after the set-up and the removal, both of which may assume roles too, so the two calls
  // counted below belong to the restore: one for the local account in us-east-1 and one for the
  // peer account in us-west-2.
  test::LogLines calls{"platform.aws"};
  // A single record's toDict is already a whole revert object, so it can be restored without going
  // through the file.
  EXPECT_FALSE(PairKit::restorePeeringRoute((*found)[0].toDict()));
  EXPECT_EQ(routes(ta), std::vector<std::string>{"10.1.0.0/16>" + pcx});
  westTables = west->call("DescribeRouteTables", {{"RouteTableIds", {tb}}});
  // The local route plus the restored one.
  EXPECT_EQ(westTables["RouteTables"][0]["Routes"].size(), 2u);
  std::vector<std::string> assumed;
  for (const auto& l : calls.lines())
    if (l.find("Calling sts.AssumeRole") != std::string::npos) assumed.push_back(l);
  EXPECT_EQ(assumed.size(), 2u);  // one per account and region
}

// A peer VPC of the same account in another region is reached in its own region, with the
// account's own credentials: its routes go too, and come back.
TEST_F(PairKitMoto, PeerOfTheSameAccountInAnotherRegionIsHandledThere) {
  auto west = std::make_shared<platform::aws::Client>("ec2", "us-west-2",
                                                      platform::aws::defaultCredentials());
  const std::string a = vpc("10.0.0.0/16");
  const std::string b = west->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"];
  const auto [pcx, ta, tb] = peerWest(*west, a, b);

  platform::aws::Vpc vpcA(*ec2, a);
  // The record is written out instead of discovered: the local account, VPC and region come first,
  // then the remote ones. Its route table maps start empty and are filled by the removal.
  std::vector<res::AccountPeeringInfo> found{
      res::AccountPeeringInfo(pcx, kAccount, a, "us-east-1", kAccount, b, "us-west-2")};
  Json yaml = {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", Json::array()}};
  PairKit::removePeeringRoute(Ec2Resource{ec2, "us-east-1"}, vpcA, found, yaml);
  EXPECT_EQ(routes(ta), std::vector<std::string>{});
  Json westTables = west->call("DescribeRouteTables", {{"RouteTableIds", {tb}}});
  EXPECT_EQ(westTables["RouteTables"][0]["Routes"].size(), 1u);  // the local route only
  // The removal must note the far table in the record. Without it the restore would have no table
  // in us-west-2 to put the route back into.
  EXPECT_NE(found[0].toDict().dump().find(tb), std::string::npos);

  EXPECT_FALSE(PairKit::restorePeeringRoute(found[0].toDict()));
  westTables = west->call("DescribeRouteTables", {{"RouteTableIds", {tb}}});
  EXPECT_EQ(westTables["RouteTables"][0]["Routes"].size(), 2u);
}

TEST_F(PairKitMoto, DryRunRestoreSendsTheDryRunSwitch) {
  const std::string a = vpc("10.0.0.0/16"), b = vpc("10.1.0.0/16");
  const std::string ab = peer(a, b), ta = table(a);
  // A revert object with a single route, on the local side. The remote side has its
  // "route_tables_" member with no tables under it, the shape a removal leaves for a side where it
  // found nothing.
  Json revert = {
      {std::string(kAccount) + "_" + ab,
       {{"pcxId", ab},
        {"localAccountId", kAccount},
        {"localRegion", "us-east-1"},
        {"localVpcId", a},
        {"remoteAccountId", kAccount},
        {"remoteRegion", "us-east-1"},
        {"remoteVpcId", b},
        {"localRouteTables",
         {{"route_tables_" + a,
           {{"org_" + ta,
             {{"routes", {{"route_1", {{"destination", "10.1.0.0/16"}, {"target", ab}}}}}}}}}}},
        {"remoteRouteTables", {{"route_tables_" + b, Json::object()}}}}}};
  PairKit::setDryRun();
  test::LogLines calls{"platform.aws"};
  EXPECT_FALSE(PairKit::restorePeeringRoute(revert));
  // The emulator carries dry-run requests out; what matters is that AWS is told.
  int dryCreates = 0;
  // Looks at the logged call and its parameters, since the state of the emulator would look the
  // same with or without the switch.
  for (const auto& l : calls.lines())
    if (l.find("Calling ec2.CreateRoute") != std::string::npos &&
        l.find("\"DryRun\":true") != std::string::npos)
      ++dryCreates;
  EXPECT_EQ(dryCreates, 1);
  // The dry run logs the same header and route line as a real restore. The remote side, having no
  // tables, does not even get a header.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - add route to " + std::string(kAccount) +
                                                       "/us-east-1/" + a + " for peering " + ab,
                                                   "INFO   10.1.0.0/16 to " + ab + " in " + ta}));
}

// Routes recorded toward a peering that is gone (deleted, rejected, or one AWS answers it does not
// know): the reading finds nothing to put back, and the restore sends nothing (the emulator would
// make a route toward a deleted peering, which AWS refuses), names each route and ends with no
// error. An answer that cannot tell (one that lists no peering, as the emulator answers for an
// unknown id, one without the peering's state, or a read the peer role lacks the permission for)
// marks nothing as gone: the routes
// are still to put back, and the entry is refused, nothing of it sent, with the answer and, for
// the permission, the role and the action named.
TEST_F(PairKitMoto, APeeringThatIsGoneLeavesItsRoutesDone) {
  const std::string a = vpc("10.0.0.0/16"), b = vpc("10.1.0.0/16");
  const std::string ta = table(a), tb = table(b);
  const std::string role = "arn:aws:iam::" + std::string(kAccount) + ":role/korvane-role-app";
  struct Row {
    std::string state;   // as the INFO line names it; "" where the answer cannot tell
    std::string answer;  // the by-id read's fault: an EC2 error code or an answer's body, or ""
    std::string why;     // what the refusal names after "the cloud answered "
    std::string grant;
  };
  // The first three rows are peerings known to be gone, the last three are answers that leave it
  // open. Row four injects no fault and asks for an id that was never made, so the emulator itself
  // answers with an empty list. In the last row the doubled backslashes mean that the refusal
  // shows the parentheses as the text \x28 and \x29.
  const std::vector<Row> rows = {
      {"deleted", "", "", ""},
      {"rejected", "", "", ""},
      {"not found", "InvalidVpcPeeringConnectionID.NotFound", "", ""},
      {"", "", "with no such peering in its list", ""},
      {"",
       "<DescribeVpcPeeringConnectionsResponse><vpcPeeringConnectionSet><item>"
       "<vpcPeeringConnectionId>pcx-0123456789abcdef0</vpcPeeringConnectionId></item>"
       "</vpcPeeringConnectionSet></DescribeVpcPeeringConnectionsResponse>",
       "no state of pcx-0123456789abcdef0 in its answer", ""},
      {"", "UnauthorizedOperation",
       "An error occurred \\x28UnauthorizedOperation\\x29 when calling the "
       "DescribeVpcPeeringConnections operation: not granted",
       "grant the action ec2:DescribeVpcPeeringConnections to the role " + role},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state + row.answer + row.why);
    std::string pcx = "pcx-0123456789abcdef0";
    if (row.state == "deleted" || row.state == "rejected") {
      // Accepts the peering only for the "deleted" row. A rejection is possible only while the
      // peering is still pending.
      pcx = peer(a, b, row.state == "deleted");
      rawEc2(
          std::string("Action=") +
          (row.state == "deleted" ? "DeleteVpcPeeringConnection" : "RejectVpcPeeringConnection") +
          "&VpcPeeringConnectionId=" + pcx);
    }
    test::FaultProxy proxy(test::moto().endpoint);
    testsupport::ScopedEnv env;
    if (!row.answer.empty()) {
      const bool body = row.answer.starts_with("<");
      // Replaces the answer only for requests that contain both the action and this peering's id.
      // An answer starting with "<" is sent as a successful body with status 200, anything else as
      // an EC2 error code with status 400; other requests go on to the emulator.
      proxy.refuse({"Action=DescribeVpcPeeringConnections", pcx}, body ? 200 : 400,
                   body ? row.answer
                        : test::FaultProxy::ec2Error(
                              row.answer, row.state.empty() ? "not granted" : "no " + pcx));
      // proxy and env are made anew in each turn of the loop, so one row's fault does not carry
      // over into the next.
      env.set("AWS_ENDPOINT_URL_EC2", proxy.url());
    }
    // One side's table map in the form of the revert file: VPC v, its table t, and a single route
    // to cidr over the row's peering.
    auto side = [&](const std::string& v, const std::string& t, const std::string& cidr) {
      return Json{
          {"route_tables_" + v,
           {{"org_" + t, {{"routes", {{"route_1", {{"destination", cidr}, {"target", pcx}}}}}}}}}};
    };
    const std::string key = std::string(kAccount) + "_" + pcx;
    const Json record = {{key,
                          {{"pcxId", pcx},
                           {"localAccountId", kAccount},
                           {"localRegion", "us-east-1"},
                           {"localVpcId", a},
                           {"remoteAccountId", kAccount},
                           {"remoteRegion", "us-east-1"},
                           {"remoteVpcId", b},
                           {"localRouteTables", side(a, ta, "10.1.0.0/16")},
                           {"remoteRouteTables", side(b, tb, "10.0.0.0/16")}}}};
    const bool gone = !row.state.empty();
    // Reads the record against the cloud without restoring anything. The peering lands in
    // peeringsGone when the cloud is clear about it; otherwise the routes of both sides are listed
    // in toPutBack, so an unclear answer never makes work look finished.
    const PairKit::RecordNow now = PairKit::recordNow(record, {a}, {kAccount});
    EXPECT_EQ(now.peeringsGone, gone ? std::set<std::string>{pcx} : std::set<std::string>{});
    const std::vector<std::string> out = {"10.1.0.0/16 to " + pcx + " in " + ta,
                                          "10.0.0.0/16 to " + pcx + " in " + tb};
    EXPECT_EQ(now.toPutBack, gone ? std::vector<std::string>{} : out);
    EXPECT_TRUE(now.gone.empty());
    // Names the local VPC a alone, although the record has an open route on b's side as well.
    EXPECT_EQ(PairKit::vpcsWithRoutesToRestore(record, {a}, {kAccount}),
              gone ? std::vector<std::string>{} : std::vector<std::string>{a});

    log.clear();
    test::LogLines calls{"platform.aws"};
    std::vector<std::string> restored;
    std::vector<PairKit::Refused> refused;
    const PairKit::Named named{kAccount};
    // The result is false in every row, for a refused entry too. A caller learns of refusals from
    // the refused list and of finished entries from the callback, so the return value alone does
    // not show that the routes are back.
    EXPECT_FALSE(PairKit::restorePeeringRoute(
        record, [&](const std::string& k) { restored.push_back(k); }, &named, &refused));
    for (const auto& l : calls.lines()) EXPECT_EQ(l.find("CreateRoute"), std::string::npos) << l;
    EXPECT_TRUE(routes(ta).empty());
    EXPECT_TRUE(routes(tb).empty());
    if (!gone) {
      EXPECT_TRUE(restored.empty());
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].why, "its entry " + key + " cannot be checked: asked for its peering " +
                                    pcx + " in account " + kAccount + ", the cloud answered " +
                                    row.why);
      // untold marks an entry that could not be checked, as opposed to one that the cloud
      // contradicts, for which the next test expects false. grant is filled in the permission row
      // and empty in the other two.
      EXPECT_TRUE(refused[0].untold);
      EXPECT_EQ(refused[0].grant, row.grant);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // An entry whose peering is gone is reported as restored, so it counts as done and does not
    // stay open for a later run.
    EXPECT_EQ(restored, std::vector<std::string>{key});
    EXPECT_TRUE(refused.empty());
    const std::string acc = std::string(kAccount) + "/us-east-1/";
    // Each route logs two lines, the usual one and then this explanation with the state in
    // brackets, so a reader can tell it from a route that was really put back.
    const std::string done = " not put back: " + pcx + " is gone (" + row.state +
                             "), as a clean-up that deletes the peering leaves it";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO - add route to " + acc + a + " for peering " + pcx,
                               "INFO   10.1.0.0/16 to " + pcx + " in " + ta,
                               "INFO   10.1.0.0/16 to " + pcx + done,
                               "INFO - add route to " + acc + b + " for peering " + pcx,
                               "INFO   10.0.0.0/16 to " + pcx + " in " + tb,
                               "INFO   10.0.0.0/16 to " + pcx + done,
                           }));
  }
}

// A revert acts only on this account's VPCs and what the cloud shows them joined by: the local
// side in the account whose folder holds the record, routes toward the entry's own peering, the
// peering joining the VPCs the entry names (each in its account), tables of those VPCs. The far
// side's account is the one the peering joins as the local account shows it, named by the YAML
// file or not: there the routes go back through its peer role, as the forward removed them. An
// entry that names anything else is refused before anything of it is sent (no route made, no
// role assumed in an account the entry names), and holds back that entry alone.
TEST_F(PairKitMoto, ARevertActsOnlyOnWhatTheCloudShowsItsEntriesJoining) {
  const std::string peerAccount = "111122223333";
  Json creds = Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(peerAccount)));
  auto west = Common::get_ec2_resource_handler("us-west-2", creds).client;
  const std::string a = vpc("10.0.0.0/16"), b = vpc("10.1.0.0/16"), c = vpc("10.2.0.0/16");
  const std::string d = west->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
  const std::string ab = peer(a, b), ac = peer(a, c);
  const auto [ad, ta, td] = peerWest(*west, a, d, peerAccount);
  // peerWest made this route. It is taken out so that the last part of the test has something to
  // restore in the other account; left in place, the restore would find it already there and
  // create nothing.
  west->call("DeleteRoute", {{"RouteTableId", td}, {"DestinationCidrBlock", "10.0.0.0/16"}});
  const std::string tb = table(b), tc = table(c);
  // Builds a revert entry whose local side is always A and has no tables, so just the far side has
  // a route to put back. The table and the target are given separately from the VPC and the
  // peering, which lets a case make one of them disagree.
  auto entry = [&](const std::string& pcx, const std::string& remote, const std::string& owner,
                   const std::string& region, const std::string& rtb, const std::string& target) {
    return Json{
        {std::string(kAccount) + "_" + pcx,
         {{"pcxId", pcx},
          {"localAccountId", kAccount},
          {"localRegion", "us-east-1"},
          {"localVpcId", a},
          {"remoteAccountId", owner},
          {"remoteRegion", region},
          {"remoteVpcId", remote},
          {"localRouteTables", {{"route_tables_" + a, Json::object()}}},
          {"remoteRouteTables",
           {{"route_tables_" + remote,
             {{"org_" + rtb,
               {{"routes",
                 {{"route_1", {{"destination", "10.0.0.0/16"}, {"target", target}}}}}}}}}}}}}};
  };
  const Json good = entry(ab, b, kAccount, "us-east-1", tb, ab);
  // Changes a copy of the good entry. The edit receives the record's value and not its key, so the
  // key still names the right account and peering.
  auto edited = [&](const std::function<void(Json&)>& edit) {
    Json out = good;
    edit(out.begin().value());
    return out;
  };
  struct Case {
    const char* name;
    Json record;
    std::string why;
  };
  const std::string key = std::string(kAccount) + "_" + ab;
  // Each case is wrong in one respect and consistent otherwise, so the message shows which check
  // refused it. In the third, for example, table tc does belong to the named VPC c, and just the
  // peering, which joins a and b, does not fit.
  const std::vector<Case> cases = {
      {"the local side in another account",
       edited([](Json& e) { e["localAccountId"] = "999999999999"; }),
       "its entry " + key + " names account 999999999999 for " + a + ", not account " + kAccount +
           " whose folder holds it"},
      {"a route toward another peering", entry(ab, b, kAccount, "us-east-1", tb, ac),
       "its entry " + key + " names a route 10.0.0.0/16 in " + tb + " toward " + ac +
           ", not toward its peering " + ab},
      {"the peering between other VPCs", entry(ab, c, kAccount, "us-east-1", tc, ab),
       "its entry " + key + " names peering " + ab + " between " + a + " (" + kAccount +
           "/us-east-1) and " + c + " (" + kAccount +
           "/us-east-1), which the cloud shows joining " + a + " (" + kAccount +
           "/us-east-1) and " + b + " (" + kAccount + "/us-east-1)"},
      {"a table of another VPC", entry(ab, b, kAccount, "us-east-1", tc, ab),
       "its entry " + key + " names route table " + tc + " for " + b +
           ", which the cloud shows in " + c},
      {"the far side in an account the peering does not join",
       entry(ad, d, "999999999999", "us-west-2", td, ad),
       "its entry " + std::string(kAccount) + "_" + ad + " names peering " + ad + " between " + a +
           " (" + kAccount + "/us-east-1) and " + d +
           " (999999999999/us-west-2), which the cloud shows joining " + a + " (" + kAccount +
           "/us-east-1) and " + d + " (" + peerAccount + "/us-west-2)"},
  };
  // Names the local account alone. The restore further down still reaches the peer account,
  // because the cloud shows the peering joining it.
  const PairKit::Named named{kAccount};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Made inside the loop, so each case is judged by its own calls. Looking for the account
    // numbers covers role assumption as well as route creation, since a role's ARN contains the
    // account number.
    test::LogLines calls{"platform.aws"};
    std::vector<PairKit::Refused> refused;
    EXPECT_FALSE(PairKit::restorePeeringRoute(row.record, {}, &named, &refused));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].key, row.record.begin().key());
    EXPECT_EQ(refused[0].why, row.why);
    // Here the cloud did answer and contradicts the entry, so the refusal is final and not one
    // that a clearer answer could lift.
    EXPECT_FALSE(refused[0].untold);
    for (const auto& l : calls.lines()) {
      EXPECT_EQ(l.find("CreateRoute"), std::string::npos) << l;
      EXPECT_EQ(l.find(peerAccount), std::string::npos) << l;
      EXPECT_EQ(l.find("999999999999"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(routes(tb).empty());

  // The entries as the forward writes them, the far one in an account no file names, beside one
  // refused: both go back, and only the refused one is held.
  Json record = good;
  // The three entries have different peerings and so different keys; update adds them to the first
  // without replacing it.
  record.update(entry(ad, d, peerAccount, "us-west-2", td, ad));
  record.update(entry(ac, c, kAccount, "us-east-1", tb, ac));  // a table of another VPC
  std::vector<std::string> back;
  std::vector<PairKit::Refused> refused;
  EXPECT_FALSE(PairKit::restorePeeringRoute(
      record, [&](const std::string& k) { back.push_back(k); }, &named, &refused));
  // ab and ad are reported in the order the record holds them. The refused ac, last in the record,
  // is missing from the list.
  EXPECT_EQ(back, (std::vector<std::string>{key, std::string(kAccount) + "_" + ad}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].key, std::string(kAccount) + "_" + ac);
  EXPECT_EQ(routes(tb), std::vector<std::string>{"10.0.0.0/16>" + ab});
  const Json westTables = west->call("DescribeRouteTables", {{"RouteTableIds", {td}}});
  // Index 0 is the local route that a table has from its creation; the restored route follows it.
  EXPECT_EQ(westTables["RouteTables"][0]["Routes"][1]["VpcPeeringConnectionId"], ad);
}

// Adds a fake controller to the fixture for the tests that name transit gateways. PairKit asks it
// over HTTPS which VPC a gateway lives in, and the tests also read back the requests it received.
class PairKitMotoController : public PairKitMoto {
 protected:
  void SetUp() override {
    // The base set-up runs first, as it resets the emulator and makes the client the tests use.
    // The environment variable then points at the fake controller's own CA file, which its HTTPS
    // connections need; TearDown removes it so that later tests do not read a path belonging to
    // this fixture.
    PairKitMoto::SetUp();
    ::setenv("korvane_controller_ca_bundle", ctrl.caFile().c_str(), 1);
    // The tests pass the fixed text "cid" and never log in, so the controller must not insist on a
    // session it issued.
    ctrl.requireSession(false);
  }
  void TearDown() override {
    ::unsetenv("korvane_controller_ca_bundle");
    PairKitMoto::TearDown();
  }
  std::string api() const { return "https://" + ctrl.address() + "/v1/"; }
  test::FakeController ctrl;
};

// A has four active peerings (at, ab, ca, ad), one pending, and there is one between B and C that
// does not touch A. The first call deletes ab and ad; the retained ones, the pending one and the
// foreign one must be left as they are.
TEST_F(PairKitMotoController, DeletePeeringKeepsRetainedAndTransitPeerings) {
  const std::string a = vpc("10.0.0.0/16"), t = vpc("10.9.0.0/16"), b = vpc("10.1.0.0/16"),
                    c = vpc("10.2.0.0/16"), d = vpc("10.3.0.0/16"), e = vpc("10.4.0.0/16");
  ctrl.addTransitGateway("transit-1", t);
  const std::string at = peer(a, t), ab = peer(a, b), ca = peer(c, a), ad = peer(a, d);
  const std::string pending = peer(a, e, false), other = peer(b, c);
  // at is listed although it also leads to the transit VPC, so it meets both reasons to be kept,
  // and the log shows which is checked first. ca has A as its accepter, so retention is tested for
  // that direction too.
  Json yaml = {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", {ca, at}}};
  platform::aws::Vpc vpcA(*ec2, a);
  PairKit::deletePeering(*ec2, api(), "cid", {"transit-1"}, vpcA, yaml);
  // One gateway name leads to one controller request, sent with that name.
  EXPECT_EQ(ctrl.actions(), std::vector<std::string>{"get_gateway_info"});
  EXPECT_EQ(ctrl.requests()[0].param("gateway_name"), "transit-1");
  EXPECT_EQ(peeringState(ab), "deleted");
  EXPECT_EQ(peeringState(ad), "deleted");
  EXPECT_EQ(peeringState(ca), "active");
  EXPECT_EQ(peeringState(at), "active");
  EXPECT_EQ(peeringState(other), "active");
  // The test asks that it is not deleted and leaves its exact pending code open.
  EXPECT_NE(peeringState(pending), "deleted");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - Delete peering in " + a,
                             "INFO   Retain peering " + at,  // retained wins over transit
                             "INFO   Delete peering " + ab,
                             "INFO   Retain peering " + ca,
                             "INFO   Delete peering " + ad,
                         }));

  // Without retention the transit peering is skipped, not deleted.
  log.clear();
  // ab and ad are gone by now, leaving at and ca. With nothing retained ca is deleted, while at is
  // still protected by the transit lookup. Here retain_peerings is a plain {} and not an array,
  // and it must count as nothing retained.
  PairKit::deletePeering(*ec2, api(), "cid", {"transit-1"}, vpcA,
                         {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", {}}});
  EXPECT_EQ(peeringState(ca), "deleted");
  EXPECT_EQ(peeringState(at), "active");
  EXPECT_EQ(log.lines()[1],
            "INFO   Skip peering " + at + " between Spoke " + a + " and transit " + t);
}

// First covers both directions of a transit peering, then a lookup that fails, for discovery and
// for deletion.
TEST_F(PairKitMotoController, TransitLookupAndSkipLines) {
  const std::string a = vpc("10.0.0.0/16"), t = vpc("10.9.0.0/16"), u = vpc("10.8.0.0/16");
  ctrl.addTransitGateway("transit-1", t);
  ctrl.addTransitGateway("transit-2", u);
  const std::string at = peer(a, t), ua = peer(u, a);
  platform::aws::Vpc vpcA(*ec2, a);
  auto found = PairKit::discoverPeeringInfo(*ec2, api(), "cid", vpcA, {"transit-1", "transit-2"});
  // The optional holds a list, which is empty because both peerings lead to transit VPCs. That is
  // a success, unlike the missing list expected below when a lookup fails.
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  const std::string acc = std::string(kAccount) + "/us-east-1/";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO - Discover Peering Info",
                "INFO   S" + acc + a + " (spoke) " + acc + t + " (transit) " + at + " - skipped",
                "INFO   S" + acc + u + " (transit) " + acc + a + " (spoke) " + ua + " - skipped",
            }));

  // The second name refused: both ERROR lines, nothing listed.
  log.clear();
  ctrl.clearRequests();
  // "transit-1" is found and "x" is not. One failed lookup voids the whole result, since a peering
  // to the unknown gateway's VPC could otherwise be listed as an ordinary one and lose its routes.
  EXPECT_FALSE(PairKit::discoverPeeringInfo(*ec2, api(), "cid", vpcA, {"transit-1", "x"}));
  EXPECT_EQ(ctrl.actions().size(), 2u);
  ASSERT_EQ(log.lines().size(), 3u);
  // Compares the start of the line only, because the reason that follows comes from the
  // controller's answer.
  EXPECT_EQ(log.lines()[1].rfind(
                "ERROR   **Error** Failed to get transit gateway x VPC info from controller. ", 0),
            0u)
      << log.lines()[1];
  EXPECT_EQ(log.lines()[2],
            "ERROR   **Error** Cannot verify peering info, failed to discover peering info");
  log.clear();
  ctrl.failNext("get_gateway_info", test::FakeController::refuse("down"));
  // With the lookup refused, nothing can tell that at leads to a transit VPC, and no retention
  // list protects it. The deletion must therefore stop before its first peering, which the last
  // check confirms.
  PairKit::deletePeering(*ec2, api(), "cid", {"transit-1"}, vpcA,
                         {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", {}}});
  EXPECT_EQ(log.lines().back(),
            "ERROR   **Error** Cannot verify peering info, skip peering deletion");
  EXPECT_EQ(peeringState(at), "active");
}

}  // namespace
}  // namespace orvik::pairkit_moto_test
