// PairKit without the emulator: the revert file, the subnet-association walk, and what the
// changing requests do with dry-run answers, refusals and an unreachable service (scripted EC2).
#include "orvik/pairkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/res/Globals.h"
#include "orvik/routetables.h"
#include "platform/aws/resources.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace orvik::pairkit_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// Runs the revert-file functions against a fresh temporary folder. PairKit keeps its dry-run flag
// and its tmp folder as static members, so they outlive a test, and so does the account path set
// through Globals.
class PairKitRevertFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is cleared both here and in TearDown, since a dry run left on by one test would
    // make the next one's stores and deletes do nothing.
    PairKit::DryRun = false;
    // The account path and the tag together fix the folder the file goes to: base "/a/b" and tag
    // "t1" give "/a/b/tmp/tmp-t1". None of these folders exists yet.
    res::Globals::setupAccountPath(dir.path() + "/a/b", std::string("t1"));
  }
  void TearDown() override { PairKit::DryRun = false; }
  std::string path() const { return dir.path() + "/a/b/tmp/tmp-t1/peer-route-revert.json"; }

  testsupport::TempDir dir;
  // Collects what the "orvik.pairkit" logger emits, level first, so a test can compare whole lines
  // and also prove that nothing was logged.
  test::LogLines log{"orvik.pairkit"};
};

TEST_F(PairKitRevertFile, StoreMakesFoldersAndWritesTheIndentedAsciiForm) {
  // The members are deliberately not in alphabetical order and one value is not ASCII, so the
  // stored text shows whether insertion order is kept and whether the accented letter is escaped.
  Json info = {{"111_pcx-1",
                {{"pcxId", "pcx-1"},
                 {"localRouteTables",
                  {{"route_tables_vpc-1",
                    {{"org_rtb-1",
                      {{"routes",
                        {{"route_1", {{"destination", "10.1.0.0/16"}, {"target", "pcx-1"}}}}}}}}}}},
                 {"remoteRouteTables", Json::object()},
                 {"note", "caf\u00e9"}}}};
  // With no file yet, the existence test says false and a read gives an empty object instead of an
  // error, so callers can read without testing first.
  EXPECT_FALSE(PairKit::isRevertInfoExist());
  EXPECT_EQ(PairKit::readRevertInfo(), Json::object());
  PairKit::storeRevertInfo(info);
  // The store is what sets `tmp`; the dry-run test below relies on this to tell a skipped store
  // from a real one.
  EXPECT_EQ(*PairKit::tmp, dir.path() + "/a/b/tmp/tmp-t1");
  EXPECT_EQ(dir.read("a/b/tmp/tmp-t1/peer-route-revert.json"),
            "{\n"
            "  \"111_pcx-1\": {\n"
            "    \"pcxId\": \"pcx-1\",\n"
            "    \"localRouteTables\": {\n"
            "      \"route_tables_vpc-1\": {\n"
            "        \"org_rtb-1\": {\n"
            "          \"routes\": {\n"
            "            \"route_1\": {\n"
            "              \"destination\": \"10.1.0.0/16\",\n"
            "              \"target\": \"pcx-1\"\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    },\n"
            "    \"remoteRouteTables\": {},\n"
            "    \"note\": \"caf\\u00e9\"\n"
            "  }\n"
            "}");
  // Comparing the dumps checks the order of the members as well as their values after the round
  // trip.
  EXPECT_EQ(PairKit::readRevertInfo().dump(), info.dump());

  // A second store replaces the whole file.
  PairKit::storeRevertInfo(Json::object());
  EXPECT_EQ(dir.read("a/b/tmp/tmp-t1/peer-route-revert.json"), "{}");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PairKitRevertFile, DryRunTestsAndReadsButNeverWritesOrRemoves) {
  // Stored before the dry run starts, so that there is a real file for the later read and delete
  // to find.
  PairKit::storeRevertInfo({{"k", {{"pcxId", "p"}}}});
  // Called twice to show that it sets the flag and does not toggle it: a second call must not turn
  // the dry run off.
  PairKit::setDryRun();
  PairKit::setDryRun();
  EXPECT_TRUE(PairKit::DryRun);

  // Points at a folder that does not exist, so even a store that only created its folders and
  // wrote no file would be caught.
  res::Globals::setupAccountPath(dir.path() + "/other", std::nullopt);
  PairKit::storeRevertInfo(Json::object());
  EXPECT_FALSE(fs::exists(dir.path() + "/other"));
  EXPECT_EQ(*PairKit::tmp, dir.path() + "/a/b/tmp/tmp-t1");  // untouched by the skipped store

  // Back to the first path, where the file from before the dry run must still be there and
  // readable: a dry run holds back changes, not reads.
  res::Globals::setupAccountPath(dir.path() + "/a/b", std::string("t1"));
  EXPECT_TRUE(PairKit::isRevertInfoExist());
  EXPECT_EQ(PairKit::readRevertInfo(), (Json{{"k", {{"pcxId", "p"}}}}));
  // In a dry run the delete still announces the removal but leaves the file. The single expected
  // log line also shows that the skipped store said nothing.
  PairKit::deleteRevertInfo();
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Remove " + path()});
}

TEST_F(PairKitRevertFile, DeleteRemovesOrWarnsAndBadJsonIsAnError) {
  PairKit::storeRevertInfo(Json::object());
  PairKit::deleteRevertInfo();
  EXPECT_FALSE(fs::exists(path()));
  // Deleting a file that is already gone is not an error: the "Remove" line comes first as usual,
  // then a warning that names the path.
  PairKit::deleteRevertInfo();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO - Remove " + path(), "INFO - Remove " + path(),
                                      "WARNING   " + path() + " NOT found"}));
  // A damaged file must raise, unlike an absent one, which reads as empty; otherwise a broken
  // record would pass for having nothing to revert.
  dir.write("a/b/tmp/tmp-t1/peer-route-revert.json", "{not json");
  EXPECT_ANY_THROW(PairKit::readRevertInfo());
}

// Routes merged into a recorded table that holds some of them: each route (destination, target
// and kind) is kept once, the table's own first in their order, each new one after them under
// the first "route_<n>" from the table's size + 1 on whose key is free. Whether they come in one
// entry or one entry each, from either side of the peering, the table ends the same.
TEST_F(PairKitRevertFile, AMergedTableKeepsEachRouteOnceUnderTheFirstFreeKey) {
  // Builds one recorded route. The "kind" member is left out when no kind is given, so a plain
  // route has exactly two members and differs from one with the same destination and target that
  // has a kind.
  const auto r = [](const char* destination, const char* kind = "") {
    Json route{{"destination", destination}, {"target", "pcx-1"}};
    if (*kind) route["kind"] = kind;
    return route;
  };
  // The peering's entry as vpc-1 (`local`) or vpc-2 records it, with `routes` in rtb-1 of vpc-1.
  const auto entry = [](const Json& routes, bool local) {
    // The table belongs to vpc-1 in both views, so it sits under localRouteTables when vpc-1
    // records the peering and under remoteRouteTables when vpc-2 does. A merge therefore has to
    // match the sides by VPC id, not by the words local and remote.
    const Json tables{{"route_tables_vpc-1", {{"org_rtb-1", {{"routes", routes}}}}}};
    return Json{{"pcxId", "pcx-1"},
                {"localVpcId", local ? "vpc-1" : "vpc-2"},
                {"remoteVpcId", local ? "vpc-2" : "vpc-1"},
                {"localRouteTables", local ? tables : Json::object()},
                {"remoteRouteTables", local ? Json::object() : tables}};
  };
  // `held` is the "routes" object already in the record, `merged` the one coming in, and
  // `expected` the one the record must end with.
  struct Case {
    const char* name;
    Json held, merged, expected;
  };
  // In the first case the table holds 2 routes, so numbering starts at 3: 10.2 is held, 10.3
  // becomes route_3, and 10.1 and the second 10.3 are dropped. In the last it holds 3, so 10.6
  // takes route_4, route_5 is in use, 10.7 takes route_6 and 10.8 route_7. Keys 1 to 3 stay unused
  // though free, and "route_03" and "route_x" count towards the size. The incoming keys play no
  // part in the new names.
  const std::vector<Case> cases = {
      {"held ones and repeats dropped",
       {{"route_1", r("10.1.0.0/16")}, {"route_2", r("10.2.0.0/16")}},
       {{"route_1", r("10.2.0.0/16")},
        {"route_2", r("10.3.0.0/16")},
        {"route_3", r("10.1.0.0/16")},
        {"route_4", r("10.3.0.0/16")}},
       {{"route_1", r("10.1.0.0/16")},
        {"route_2", r("10.2.0.0/16")},
        {"route_3", r("10.3.0.0/16")}}},
      {"another kind is another route",
       {{"route_1", r("pl-1", "prefix_list")}},
       {{"route_1", r("pl-1")}, {"route_2", r("pl-1", "prefix_list")}},
       {{"route_1", r("pl-1", "prefix_list")}, {"route_2", r("pl-1")}}},
      {"keys in use passed over, none below the size",
       {{"route_5", r("10.5.0.0/16")}, {"route_03", r("10.3.0.0/16")}, {"route_x", r("a")}},
       {{"route_1", r("10.6.0.0/16")},
        {"route_2", r("10.7.0.0/16")},
        {"route_3", r("10.8.0.0/16")}},
       {{"route_5", r("10.5.0.0/16")},
        {"route_03", r("10.3.0.0/16")},
        {"route_x", r("a")},
        {"route_4", r("10.6.0.0/16")},
        {"route_6", r("10.7.0.0/16")},
        {"route_7", r("10.8.0.0/16")}}},
  };
  for (const Case& c : cases) {
    // Each case runs four ways, one merge or one per route, seen from vpc-1 or from vpc-2, and all
    // four must give the same record.
    for (const bool oneEach : {false, true}) {
      for (const bool local : {true, false}) {
        const std::string name = std::string(c.name) + (oneEach ? ", one entry each" : "") +
                                 (local ? "" : ", from vpc-2");
        Json record = {{"1_pcx-1", entry(c.held, true)}};
        if (oneEach) {
          // The table grows between these merges, so the starting number moves too. In the last
          // case the second route starts at 5, finds it taken and gets 6, just as in a single
          // merge.
          for (const auto& [key, route] : c.merged.items())
            PairKit::mergeRevertEntry(record, "1_pcx-1", entry({{key, route}}, local));
        } else {
          PairKit::mergeRevertEntry(record, "1_pcx-1", entry(c.merged, local));
        }
        // The expected entry is always in vpc-1's view: merging from vpc-2 must not swap the sides
        // of the entry already recorded or add the table under the other side.
        EXPECT_EQ(record, (Json{{"1_pcx-1", entry(c.expected, true)}})) << name;
      }
    }
  }
  // An entry neither of whose VPCs the record's entry names is refused.
  Json record = {{"1_pcx-1", entry(Json::object(), true)}};
  Json stranger = entry({{"route_1", r("10.1.0.0/16")}}, true);
  // Only the local VPC is changed; the remote one stays vpc-2, which the record does name, so an
  // unknown local VPC is enough for the refusal.
  stranger["localVpcId"] = "vpc-3";
  // Caught by hand because the message is checked as well as the type: it has to name both the
  // record key and the unknown VPC.
  try {
    PairKit::mergeRevertEntry(record, "1_pcx-1", stranger);
    ADD_FAILURE() << "no error";
  } catch (const platform::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "revert entry 1_pcx-1 names no VPC vpc-3");
  }
}

TEST(PairKitSubnetAssociations, ClassifiesAndRecordsEachSubnet) {
  struct Case {
    const char* name;
    Json associations;
    // In order: whether a main (or gateway) association was seen, how many subnets are associated,
    // and how many of those are outside the attachment set. With subnet-a and subnet-t associated
    // and only subnet-t in the set, that is 2 and 1.
    std::tuple<bool, int, int> expected;
    // The subnet to route table pairs afterwards, in order. A subnet seen before keeps its place
    // and only its table changes, which is why subnet-x stays ahead of subnet-t in the last case.
    std::vector<std::pair<std::string, std::string>> recorded;
  };
  const std::vector<Case> cases = {
      {"no associations", Json::array(), {false, 0, 0}, {{"subnet-x", "rtb-old"}}},
      {"main only", {{{"Main", true}}}, {true, 0, 0}, {{"subnet-x", "rtb-old"}}},
      {"main and subnets",
       {{{"Main", true}}, {{"SubnetId", "subnet-a"}}, {{"SubnetId", "subnet-t"}}},
       {true, 2, 1},
       {{"subnet-x", "rtb-old"}, {"subnet-a", "rtb-1"}, {"subnet-t", "rtb-1"}}},
      {"gateway association counts as main",
       {{{"GatewayId", "igw-1"}, {"Main", false}}},
       {true, 0, 0},
       {{"subnet-x", "rtb-old"}}},
      {"attachment subnets only; a subnet moves to this table",
       {{{"SubnetId", "subnet-t"}}, {{"SubnetId", "subnet-x"}}},
       {false, 2, 0},
       {{"subnet-x", "rtb-1"}, {"subnet-t", "rtb-1"}}},
  };
  test::LogLines log{"orvik.pairkit"};
  auto transport = std::make_shared<test::ScriptedTransport>();
  for (const Case& c : cases) {
    RouteTables tables("vpc-1");
    // An association left by an earlier table; it has to survive unless the walked table claims
    // the same subnet.
    tables.addSubnetRtbAssociation("subnet-x", "rtb-old");
    // The table is built with its data already filled in, so the walk needs no call to EC2; the
    // check after the loop holds it to that.
    platform::aws::RouteTable rtb(
        test::scriptedClient("ec2", transport),
        Json{{"RouteTableId", "rtb-1"}, {"Associations", c.associations}});
    std::set<std::string> attachment = {"subnet-t"};
    // The case's name decides this: one that starts with "attachment" also puts subnet-x in the
    // set. Renaming that case would change its third expected number from 0 to 1.
    if (std::string(c.name).rfind("attachment", 0) == 0) attachment.insert("subnet-x");
    EXPECT_EQ(PairKit::discoverSubnetAssociations(tables, rtb, attachment), c.expected) << c.name;
    EXPECT_EQ(tables.association, c.recorded) << c.name;
  }
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(log.lines().empty());
}

// ---- changing requests against a scripted EC2 ----

std::string actionOf(const platform::http::Request& r) {
  // Picks the action out of a form-encoded body: "Action=DeleteRoute&DryRun=false" gives
  // "DeleteRoute". The 7 is the length of "Action=". An action at the very end of the body runs to
  // its end, and a body without one gives an empty string.
  auto at = r.body.find("Action=");
  if (at == std::string::npos) return "";
  auto end = r.body.find('&', at);
  return r.body.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// Builds an EC2 error answer with status 400. The code and message go into the XML as they are, so
// they must not contain markup characters.
platform::http::Response ec2Error(const std::string& code, const std::string& message) {
  return test::awsAnswer(400, "<Response><Errors><Error><Code>" + code + "</Code><Message>" +
                                  message +
                                  "</Message></Error></Errors><RequestID>r</RequestID>"
                                  "</Response>");
}

// One table with four routes: the local one, two toward pcx-1 and one toward pcx-9. Removing the
// routes of pcx-1 must pick exactly the middle two.
const char* kTables =
    "<DescribeRouteTablesResponse><requestId>r</requestId><routeTableSet><item>"
    "<routeTableId>rtb-1</routeTableId><vpcId>vpc-1</vpcId><routeSet>"
    "<item><destinationCidrBlock>10.0.0.0/16</destinationCidrBlock><gatewayId>local</gatewayId>"
    "</item>"
    "<item><destinationCidrBlock>10.1.0.0/16</destinationCidrBlock>"
    "<vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId></item>"
    "<item><destinationCidrBlock>10.2.0.0/16</destinationCidrBlock>"
    "<vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId></item>"
    "<item><destinationCidrBlock>10.3.0.0/16</destinationCidrBlock>"
    "<vpcPeeringConnectionId>pcx-9</vpcPeeringConnectionId></item>"
    "</routeSet><associationSet/><tagSet/></item></routeTableSet></DescribeRouteTablesResponse>";

// vpc-1 is the requester of pcx-1 and the accepter of pcx-2, so code that looks at only one role
// would miss a peering or mix up its sides.
const char* kPeerings =
    "<DescribeVpcPeeringConnectionsResponse><requestId>r</requestId><vpcPeeringConnectionSet>"
    "<item><vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId>"
    "<accepterVpcInfo><vpcId>vpc-2</vpcId><ownerId>2</ownerId><region>r2</region></accepterVpcInfo>"
    "<requesterVpcInfo><vpcId>vpc-1</vpcId><ownerId>1</ownerId><region>r1</region>"
    "</requesterVpcInfo><status><code>active</code></status></item>"
    "<item><vpcPeeringConnectionId>pcx-2</vpcPeeringConnectionId>"
    "<accepterVpcInfo><vpcId>vpc-1</vpcId><ownerId>1</ownerId><region>r1</region></accepterVpcInfo>"
    "<requesterVpcInfo><vpcId>vpc-3</vpcId><ownerId>3</ownerId><region>r3</region>"
    "</requesterVpcInfo><status><code>active</code></status></item>"
    "</vpcPeeringConnectionSet></DescribeVpcPeeringConnectionsResponse>";

// Answers the two describe calls from the fixed texts above and treats every other request as a
// change, recorded and then answered by whatever the test put in `change`.
class PairKitScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    PairKit::DryRun = false;
    transport->respond = [this](const platform::http::Request& r) {
      const std::string action = actionOf(r);
      if (action == "DescribeRouteTables") return test::awsAnswer(200, kTables);
      if (action == "DescribeVpcPeeringConnections") return test::awsAnswer(200, kPeerings);
      // Recorded before the answer is made, so a request still counts when `change` throws to play
      // an unreachable service.
      changes.push_back(r.body);
      // A test that sends a changing request must set `change` first: calling an empty
      // std::function throws.
      return change();
    };
  }
  void TearDown() override { PairKit::DryRun = false; }

  // Declared ahead of `ec2`, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
  platform::aws::Client ec2 = test::scriptedClient("ec2", transport);
  std::function<platform::http::Response()> change;
  std::vector<std::string> changes;
  testsupport::RecordingSleeper sleeper;
  test::LogLines log{"orvik.pairkit"};
};

TEST_F(PairKitScripted, RouteRemovalRecordsEveryRouteWhateverTheDeleteAnswers) {
  // The heading and the two detail lines are the same in all cases. They come after any errors,
  // because the deletes are sent before the summary is logged.
  const std::string heading = "INFO - Delete route(s) in 1/r1/vpc-1 peering ['pcx-1']";
  const std::vector<std::string> details = {"INFO   10.1.0.0/16 to pcx-1 in rtb-1",
                                            "INFO   10.2.0.0/16 to pcx-1 in rtb-1"};
  // Expected twice in the refused case, once for each route: the first refusal does not stop the
  // second delete.
  const std::string refused =
      "ERROR **Error** An error occurred (InvalidRoute.NotFound) when calling the DeleteRoute "
      "operation: gone";
  struct Case {
    const char* name;
    bool dryRun;
    std::function<platform::http::Response()> answer;
    std::vector<std::string> errors;  // before the heading
  };
  const std::vector<Case> cases = {
      {"real",
       false,
       [] {
         return test::awsAnswer(200,
                                "<DeleteRouteResponse><return>true</return>"
                                "</DeleteRouteResponse>");
       },
       {}},
      {"dry run", true, [] { return ec2Error("DryRunOperation", "would have succeeded"); }, {}},
      {"refused",
       false,
       [] { return ec2Error("InvalidRoute.NotFound", "gone"); },
       {refused, refused}},
      {"unreachable",
       false,
       []() -> platform::http::Response { throw platform::http::TransportError("no route"); },
       {}},
  };
  for (const Case& c : cases) {
    PairKit::DryRun = c.dryRun;
    change = c.answer;
    changes.clear();
    log.clear();
    platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
    Json result = PairKit::removePeeringRouteInVpc(ec2, "1", "r1", vpc, {"pcx-1"});
    // The result is the record a later put-back works from, so both routes must be in it even when
    // the delete was a dry run, was refused or never arrived.
    EXPECT_EQ(result["route_tables_vpc-1"]["org_rtb-1"]["routes"].size(), 2u) << c.name;
    std::vector<std::string> deleted;
    for (const std::string& body : changes)
      if (body.find("Action=DeleteRoute") != std::string::npos) deleted.push_back(body);
    // At least two and not exactly two, because the unreachable case sends a delete again on each
    // retry.
    ASSERT_GE(deleted.size(), 2u) << c.name;
    // The request carries the flag explicitly in both modes. In a dry run it is still sent, and
    // EC2's DryRunOperation error is then taken as success and not logged.
    EXPECT_NE(deleted[0].find(std::string("DryRun=") + (c.dryRun ? "true" : "false")),
              std::string::npos)
        << deleted[0];
    EXPECT_NE(deleted[0].find("DestinationCidrBlock=10.1.0.0%2F16"), std::string::npos);
    std::vector<std::string> lines = log.lines();
    if (std::string(c.name) == "unreachable") {
      // Two errors, the heading and two details make five. The error is compared only by its
      // prefix, as the rest depends on how the transport failure is worded.
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0].rfind("ERROR **Error** ", 0), 0u) << lines[0];
      lines.erase(lines.begin(), lines.begin() + 2);
    } else {
      std::vector<std::string> expected = c.errors;
      expected.push_back(heading);
      expected.insert(expected.end(), details.begin(), details.end());
      EXPECT_EQ(lines, expected) << c.name;
    }
  }
  EXPECT_FALSE(sleeper.calls().empty());  // the unreachable service was retried, not waited on
}

// A prefix-list route goes and comes back through DestinationPrefixListId, recorded with its
// kind; an IPv4 route keeps the two members older records have.
TEST_F(PairKitScripted, PrefixListRoutesUseTheirOwnParameter) {
  // Replaces the fixture's answers for this test: the table lists the prefix-list route first, and
  // one generic success serves both the deletes and the creates.
  transport->respond = [this](const platform::http::Request& r) {
    const std::string action = actionOf(r);
    if (action == "DescribeRouteTables")
      return test::awsAnswer(
          200,
          "<DescribeRouteTablesResponse><routeTableSet><item><routeTableId>rtb-1</routeTableId>"
          "<routeSet><item><destinationPrefixListId>pl-1</destinationPrefixListId>"
          "<vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId></item>"
          "<item><destinationCidrBlock>10.1.0.0/16</destinationCidrBlock>"
          "<vpcPeeringConnectionId>pcx-1</vpcPeeringConnectionId></item></routeSet>"
          "<tagSet/></item></routeTableSet></DescribeRouteTablesResponse>");
    changes.push_back(r.body);
    return test::awsAnswer(200, "<Response><return>true</return></Response>");
  };
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  const Json result = PairKit::removePeeringRouteInVpc(ec2, "1", "r1", vpc, {"pcx-1"});
  const Json& routes = result["route_tables_vpc-1"]["org_rtb-1"]["routes"];
  // Keys follow the order of the table's routes, so the prefix-list route is route_1. Its "kind"
  // is what tells the put-back which request parameter to use, since "pl-1" is stored under the
  // same "destination" member as a CIDR would be.
  EXPECT_EQ(routes["route_1"],
            (Json{{"destination", "pl-1"}, {"target", "pcx-1"}, {"kind", "prefix_list"}}));
  EXPECT_EQ(routes["route_2"], (Json{{"destination", "10.1.0.0/16"}, {"target", "pcx-1"}}));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes[0].find("DestinationPrefixListId=pl-1"), std::string::npos) << changes[0];

  changes.clear();
  // Clients are looked up by account and region, so the pair here must match the arguments of the
  // call below.
  PairKit::AccessStore store{{{"1", "r1"}, std::make_shared<platform::aws::Client>(ec2)}};
  // Feeds the removal's own record straight into the put-back, so the two must agree on its form.
  // False means that no error occurred.
  EXPECT_FALSE(PairKit::addRoute2RouteTables(store, "1", "r1", "vpc-1",
                                             result["route_tables_vpc-1"]));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes[0].find("Action=CreateRoute"), std::string::npos);
  EXPECT_NE(changes[0].find("DestinationPrefixListId=pl-1"), std::string::npos) << changes[0];
  EXPECT_NE(changes[1].find("DestinationCidrBlock=10.1.0.0%2F16"), std::string::npos);
}

TEST_F(PairKitScripted, PeeringDeletionAnswers) {
  struct Case {
    const char* name;
    bool dryRun;
    platform::http::Response answer;
    // An entry that ends in a space is a prefix, completed with the peering's id in the loop
    // below; others are used as they stand.
    std::vector<std::string> perPeering;  // after each "Delete peering" line
  };
  // A 200 answer is not enough: when it says return false, the deletion is logged as failed. The
  // DryRunOperation error, in contrast, counts as success and adds no line.
  const std::vector<Case> cases = {
      {"deleted",
       false,
       test::awsAnswer(200,
                       "<DeleteVpcPeeringConnectionResponse><return>true</return>"
                       "</DeleteVpcPeeringConnectionResponse>"),
       {}},
      {"dry run", true, ec2Error("DryRunOperation", "would have succeeded"), {}},
      {"not deleted",
       false,
       test::awsAnswer(200,
                       "<DeleteVpcPeeringConnectionResponse><return>false</return>"
                       "</DeleteVpcPeeringConnectionResponse>"),
       {"ERROR    failed to delete peering "}},
      {"refused",
       false,
       ec2Error("UnauthorizedOperation", "no"),
       {"ERROR    **Error** An error occurred (UnauthorizedOperation) when calling the "
        "DeleteVpcPeeringConnection operation: no"}},
  };
  for (const Case& c : cases) {
    PairKit::DryRun = c.dryRun;
    change = [&c] { return c.answer; };
    changes.clear();
    log.clear();
    platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
    // Nothing is listed to retain, so both peerings of vpc-1 are up for deletion, the one it
    // requested and the one it accepted.
    PairKit::deletePeering(ec2, "https://unused/v1/", "cid", {}, vpc,
                           {{"retain_peering_cidrs", Json::array()}, {"retain_peerings", {}}});
    // Two requests in every case: a failed or refused deletion of pcx-1 must not keep pcx-2 from
    // being tried.
    ASSERT_EQ(changes.size(), 2u) << c.name;
    EXPECT_NE(changes[0].find(std::string("DryRun=") + (c.dryRun ? "true" : "false")),
              std::string::npos);
    std::vector<std::string> expected = {"INFO - Delete peering in vpc-1"};
    for (const char* pcx : {"pcx-1", "pcx-2"}) {
      expected.push_back(std::string("INFO   Delete peering ") + pcx);
      for (std::string line : c.perPeering) {
        if (line.back() == ' ') line += pcx;
        expected.push_back(line);
      }
    }
    EXPECT_EQ(log.lines(), expected) << c.name;
  }
}

// A put-back refused where the peering is gone (deleted, rejected, expired, failed, or AWS's own
// answer to a route toward a deleted peering) is done: an INFO line names it and the put-back ends
// with no error. Toward a peering that stands, or one the by-id read answers with an empty list
// (which tells nothing), a refusal stays an ERROR, AWS's words escaped.
TEST_F(PairKitScripted, ARouteTowardAPeeringThatIsGoneIsDone) {
  struct Case {
    const char* state;  // the peering's status code; "" none listed
    const char* refusal;
    // Also decides the expected result: an empty text means that an error is logged and the call
    // returns true, any other text that it returns false.
    const char* shown;  // how the INFO line names its state; "" an ERROR instead
  };
  const Json tables = {
      {"org_rtb-1",
       {{"routes", {{"route_1", {{"destination", "10.5.0.0/16"}, {"target", "pcx-1"}}}}}}}};
  // In the NotFound case the peering is listed as active, so the refusal's own code settles it.
  // With InvalidParameterValue the code says too little, and the listed status decides.
  for (const Case& c : {Case{"deleted", "InvalidParameterValue", "deleted"},
                        Case{"rejected", "InvalidParameterValue", "rejected"},
                        Case{"expired", "InvalidParameterValue", "expired"},
                        Case{"failed", "InvalidParameterValue", "failed"},
                        Case{"", "InvalidParameterValue", ""},  // an empty list tells nothing
                        Case{"active", "InvalidVpcPeeringConnectionID.NotFound", "not found"},
                        Case{"active", "InvalidParameterValue", ""}}) {
    SCOPED_TRACE(std::string(c.state) + " " + c.refusal);
    transport->respond = [&c](const platform::http::Request& r) {
      const std::string action = actionOf(r);
      if (action == "DescribeRouteTables") return test::awsAnswer(200, kTables);
      // The listing carries just the id and the status code, or no item at all when the state is
      // empty.
      if (action == "DescribeVpcPeeringConnections")
        return test::awsAnswer(
            200, std::string("<DescribeVpcPeeringConnectionsResponse><vpcPeeringConnectionSet>") +
                     (*c.state ? std::string("<item><vpcPeeringConnectionId>pcx-1"
                                             "</vpcPeeringConnectionId><status><code>") +
                                     c.state + "</code></status></item>"
                               : "") +
                     "</vpcPeeringConnectionSet></DescribeVpcPeeringConnectionsResponse>");
      // Whatever is not a describe call is refused, which here means the CreateRoute request.
      return ec2Error(c.refusal, "no");
    };
    log.clear();
    PairKit::AccessStore store{{{"1", "r1"}, std::make_shared<platform::aws::Client>(ec2)}};
    EXPECT_EQ(PairKit::addRoute2RouteTables(store, "1", "r1", "vpc-1", tables), !*c.shown);
    // The attempt is logged first, then its outcome. In the ERROR line the parentheses around
    // AWS's code appear as the literal text \x28 and \x29, while those in the INFO line, which
    // PairKit words itself, stay plain.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "INFO   10.5.0.0/16 to pcx-1 in rtb-1",
            *c.shown ? std::string("INFO   10.5.0.0/16 to pcx-1 not put back: pcx-1 is gone (") +
                           c.shown + "), as a clean-up that deletes the peering leaves it"
                     : std::string("ERROR   **Error** An error occurred \\x28") + c.refusal +
                           "\\x29 when calling the CreateRoute operation: no"}));
  }
}

TEST_F(PairKitScripted, DiscoveryChoosesTheLocalSide) {
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  auto found = PairKit::discoverPeeringInfo(ec2, "https://unused/v1/", "cid", vpc, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  // vpc-1 is the requester here, so the requester's details become the local ones. Both route
  // table members start as empty objects: discovery finds the peering but collects no routes.
  EXPECT_EQ((*found)[0].toDict()["1_pcx-1"], (Json{{"pcxId", "pcx-1"},
                                                   {"localAccountId", "1"},
                                                   {"localRegion", "r1"},
                                                   {"localVpcId", "vpc-1"},
                                                   {"remoteAccountId", "2"},
                                                   {"remoteRegion", "r2"},
                                                   {"remoteVpcId", "vpc-2"},
                                                   {"localRouteTables", Json::object()},
                                                   {"remoteRouteTables", Json::object()}}));
  // Here vpc-1 is the accepter, so the sides are swapped: the accepter's r1 is local, and the
  // requester's account 3 and region r3 are remote.
  const auto& second = (*found)[1];
  EXPECT_EQ(second.getLocalRegion(), "r1");
  EXPECT_EQ(second.getRemoteAccountId(), "3");
  EXPECT_EQ(second.getRemoteRegion(), "r3");
  // The log lines keep requester before accepter whichever is local, so the pcx-2 line starts with
  // vpc-3.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - Discover Peering Info",
                                                   "INFO   1/r1/vpc-1 2/r2/vpc-2 pcx-1",
                                                   "INFO   3/r3/vpc-3 1/r1/vpc-1 pcx-2"}));
}

TEST(PairKitRestore, EmptyOrRetainedEntriesRestoreNothing) {
  test::LogLines log{"orvik.pairkit"};
  EXPECT_FALSE(PairKit::restorePeeringRoute(Json::object()));
  // A complete entry with no routes to put back. The remote side does list its VPC, but with no
  // tables under it, which must count as empty too.
  Json retained = {{"1_pcx-1",
                    {{"pcxId", "pcx-1"},
                     {"localAccountId", "1"},
                     {"localRegion", "r1"},
                     {"localVpcId", "vpc-1"},
                     {"remoteAccountId", "2"},
                     {"remoteRegion", "r2"},
                     {"remoteVpcId", "vpc-2"},
                     {"localRouteTables", Json::object()},
                     {"remoteRouteTables", {{"route_tables_vpc-2", Json::object()}}}}}};
  // False with an empty log: no error, and not even a heading for an entry that has nothing to
  // restore.
  EXPECT_FALSE(PairKit::restorePeeringRoute(retained));
  EXPECT_TRUE(log.lines().empty());
  // The describing members are required even when there are no routes: an entry without its remote
  // VPC raises KeyError and is not skipped as empty.
  retained["1_pcx-1"].erase("remoteVpcId");
  EXPECT_THROW(PairKit::restorePeeringRoute(retained), platform::KeyError);
}

}  // namespace
}  // namespace orvik::pairkit_test
