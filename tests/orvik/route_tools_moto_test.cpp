// The one-shot route and quota commands end to end, as processes: "orvik.drop_path" and
// "orvik.grow_endpoint_paths" against the AWS emulator, "orvik.limitkeeper" with its role
// assumed in the emulator and Service Quotas answered by a small loopback server (the emulator
// knows no EC2 quotas).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/env_support.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::route_tools_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

using Result = test::ToolResult;

// Shared base for the command tests. The tools run as separate processes, so a test judges them by
// exit status, the two output streams, the log files in dir and the state that ec2 reads back from
// the emulator.
class RouteToolsMoto : public testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    // Tests compare complete route lists, so resources left by an earlier test would make them
    // fail.
    test::resetMoto();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials());
  }

  Result run(const std::string& tool, const std::string& args) {
    return test::runTool(dir, tool, args);
  }
  // The messages of a log file written with time stamps, one per line.
  std::vector<std::string> logMessages(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(dir.file(name)));
    std::string line;
    // The pattern ends with exactly one space, so a message's own indentation survives:
    // "2024-01-02 03:04:05,678   delete x" becomes "  delete x". A line without a stamp is kept as
    // it is.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
  }

  // Takes the request as an encoded form and gives the reply as XML text, from which firstTag
  // picks the ids.
  std::string rawEc2(const std::string& form) { return test::rawEc2(*ec2, form); }
  // Gives the text of the first such element, or an empty string when there is none. The text may
  // not contain "<", so an element with children is passed over. Callers that need the id must
  // check for the empty result.
  static std::string firstTag(const std::string& xml, const std::string& tag) {
    std::smatch m;
    if (std::regex_search(xml, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">"))) return m[1];
    return "";
  }
  std::string newVpc(const std::string& cidr) {
    return ec2->call("CreateVpc", {{"CidrBlock", cidr}})["Vpc"]["VpcId"];
  }
  std::string newTable(const std::string& vpcId) {
    return ec2->call("CreateRouteTable", {{"VpcId", vpcId}})["RouteTable"]["RouteTableId"];
  }
  std::vector<std::string> destinations(const std::string& rtb) {
    std::vector<std::string> out;
    // Filtering by a single id is what makes RouteTables[0] below the requested table.
    Json r = ec2->call("DescribeRouteTables", {{"RouteTableIds", {rtb}}});
    for (const Json& e : r["RouteTables"][0]["Routes"]) {
      // The local route comes with the table and is not one a test created; leaving it out lets an
      // emptied table compare as an empty list. Peering routes may carry no GatewayId, hence the
      // default.
      if (e.value("GatewayId", "") != "local") out.push_back(e.value("DestinationCidrBlock", ""));
    }
    return out;
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  std::unique_ptr<platform::aws::Client> ec2;
};

// ---- orvik.drop_path ----

class DropPathMoto : public RouteToolsMoto {
 protected:
  void SetUp() override {
    RouteToolsMoto::SetUp();
    vpc = newVpc("10.0.0.0/16");
    const std::string other = newVpc("10.1.0.0/16");
    pcx = firstTag(rawEc2("Action=CreateVpcPeeringConnection&VpcId=" + vpc + "&PeerVpcId=" + other),
                   "vpcPeeringConnectionId");
    // A peering connection stays pending until it is accepted, so this comes before the routes
    // that use it.
    rawEc2("Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + pcx);
    t1 = newTable(vpc);
    t2 = newTable(vpc);
    for (const auto& [table, cidr] : std::vector<std::pair<std::string, std::string>>{
             {t1, "10.1.0.0/16"}, {t1, "10.2.0.0/16"}, {t2, "10.1.0.0/16"}}) {
      ec2->call("CreateRoute", {{"RouteTableId", table},
                                {"DestinationCidrBlock", cidr},
                                {"VpcPeeringConnectionId", pcx}});
    }
  }
  std::string vpc, pcx, t1, t2;
};

TEST_F(DropPathMoto, DeletesEveryMatchFromEveryTable) {
  // A duplicate piece matches once; 10.2.0.0/16 is not asked for and stays.
  Result r =
      run("orvik.drop_path", "123456789012 app us-east-1 " + vpc + " 10.1.0.0/16,10.1.0.0/16");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(destinations(t1), std::vector<std::string>{"10.2.0.0/16"});
  EXPECT_TRUE(destinations(t2).empty());
  const std::vector<std::string> log = logMessages("orvik.log");
  // One heading plus one deletion per table. The heading repeats the argument as typed, duplicate
  // included, but the duplicate adds no further delete lines.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Remove 10.1.0.0/16,10.1.0.0/16 from all route tables in " + vpc + ":");
  // The order in which the tables are visited is not fixed by this test, so the two delete lines
  // are compared as a set.
  const std::set<std::string> deletes{log[1], log[2]};
  EXPECT_EQ(deletes, (std::set<std::string>{"  delete 10.1.0.0/16 in " + t1,
                                            "  delete 10.1.0.0/16 in " + t2}));
}

TEST_F(DropPathMoto, DryRunSaysSoAndDeletesNothing) {
  Result r = run("orvik.drop_path", "--dry_run 123456789012 app us-east-1 " + vpc + " 10.2.0.0/16");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done\n");
  EXPECT_EQ(destinations(t1), (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(logMessages("orvik.log"),
            (std::vector<std::string>{
                "Remove 10.2.0.0/16 from all route tables in " + vpc + " (dry run):",
                "  delete 10.2.0.0/16 in " + t1 + " (dry run)"}));
}

// The example of the tool's help is a command line the tool takes (its CIDRs match no route here).
TEST_F(DropPathMoto, TheHelpExampleIsTaken) {
  const std::string help = run("orvik.drop_path", "--help").out;
  const auto at = help.find("e.g., ");
  ASSERT_NE(at, std::string::npos) << help;
  // The marker "e.g., " is six characters long, hence at + 6; the example runs to the next space
  // or newline. If neither follows, find_first_of gives npos, the count stays huge and substr
  // takes the rest of the text.
  const std::string example = help.substr(at + 6, help.find_first_of(" \n", at + 6) - at - 6);
  Result r = run("orvik.drop_path", "--dry_run 123456789012 app us-east-1 " + vpc + " " + example);
  // Status 40 shows that the arguments were accepted and the run got as far as looking for routes;
  // a refused argument would end with 2.
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("**Error** no route to 1.1.1.0/24")) << r.err;
}

// A command line that names nothing to delete, or a VPC that is not there, changes nothing and
// never ends with "Done". A CIDR is checked before logging starts, like any refused argument.
TEST_F(DropPathMoto, BadValuesAndAMissingVpcChangeNothing) {
  struct Case {
    std::string args;  // after the account, role and region
    int status;
    std::string err;  // a part of the console
  };
  // Taken once before the loop, so a change made by one case also fails the comparison in the
  // cases after it.
  const Json state = ec2->call("DescribeRouteTables", Json::object())["RouteTables"];
  for (const Case& c : {
           Case{vpc + " 10.99.0.0/33", 2,
                "argument cidrs: invalid IPv4 CIDR '10.99.0.0/33': '10.99.0.0/33' does not appear "
                "to be an IPv4 or IPv6 network"},
           Case{vpc + " 10.1.0.1/16", 2, "'10.1.0.1/16': 10.1.0.1/16 has host bits set"},
           Case{vpc + " 10.2.0.0/255.255.0.0", 2, "write it as 10.2.0.0/16"},
           Case{vpc + " 2600::/64", 2, "'2600::/64': not an IPv4 network"},
           Case{vpc + " '10.1.0.0/16, 10.2.0.0/16'", 2, "' 10.2.0.0/16'"},
           Case{vpc, 2, "the following arguments are required: cidrs"},
           Case{"vpc-0123456789abcdef0 10.1.0.0/16", 1, "InvalidVpcID.NotFound"},
       }) {
    SCOPED_TRACE(c.args);
    Result r = run("orvik.drop_path", "123456789012 app us-east-1 " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The log exists just for the status 1 case, which got past the argument checks. Nothing in
    // this loop removes the file, so that case has to stay last; a status 2 case after it would
    // find the old log.
    EXPECT_EQ(fs::exists(dir.file("orvik.log")), c.status == 1);
    EXPECT_EQ(ec2->call("DescribeRouteTables", Json::object())["RouteTables"], state);
  }
}

// An empty piece (a trailing comma) matches nothing: the other pieces are deleted and the run
// ends with "Done".
TEST_F(DropPathMoto, AnEmptyPieceMatchesNothing) {
  Result r = run("orvik.drop_path", "123456789012 app us-east-1 " + vpc + " 10.2.0.0/16,");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(destinations(t1), std::vector<std::string>{"10.1.0.0/16"});
}

// A CIDR that matches no route is an error of the run; the others are still deleted.
TEST_F(DropPathMoto, ACidrThatMatchesNothingIsAnError) {
  Result r =
      run("orvik.drop_path", "123456789012 app us-east-1 " + vpc + " 10.9.0.0/16,10.2.0.0/16");
  EXPECT_EQ(r.status, 40) << r.err;
  // "Done" is withheld once an error was reported, even though one of the two CIDRs was deleted.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "**Error** no route to 10.9.0.0/16 in the route tables of " + vpc + "\n");
  EXPECT_EQ(destinations(t1), std::vector<std::string>{"10.1.0.0/16"});
  // The alert log carries the same text as the console, apart from the time stamp that logMessages
  // strips.
  EXPECT_EQ(
      logMessages("orvik.alert.log"),
      std::vector<std::string>{"**Error** no route to 10.9.0.0/16 in the route tables of " + vpc});
}

// ---- orvik.grow_endpoint_paths ----

TEST_F(RouteToolsMoto, GrowEndpointPathsAddsTheTableOrAsksForAManualChange) {
  const std::string vpc = newVpc("10.0.0.0/16");
  const std::string rtb = newTable(vpc);
  const std::string vpce =
      firstTag(rawEc2("Action=CreateVpcEndpoint&VpcId=" + vpc +
                      "&ServiceName=com.amazonaws.us-east-1.s3&VpcEndpointType=Gateway"),
               "vpcEndpointId");
  // firstTag returns an empty string when the reply has no such element; stopping here keeps that
  // from becoming a command line with a missing argument.
  ASSERT_FALSE(vpce.empty());
  const std::string role = "arn:aws:iam::123456789012:role/app";

  Result added = run("orvik.grow_endpoint_paths", "us-east-1 " + role + " " + vpce + " " + rtb);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(logMessages("orvik.log"), std::vector<std::string>{"- Added " + vpce + " to " + rtb});
  // The endpoint is read back from EC2, so the log line alone is not taken as proof. Finding the
  // table id anywhere in the reply is enough, as a new endpoint was made without tables.
  const std::string described = rawEc2("Action=DescribeVpcEndpoints&VpcEndpointId.1=" + vpce);
  EXPECT_NE(described.find(rtb), std::string::npos) << described;

  // The refusal is logged at ERROR: the run ends with the run verdict.
  Result refused =
      run("orvik.grow_endpoint_paths", "us-east-1 " + role + " vpce-0000000000 " + rtb);
  EXPECT_EQ(refused.status, 40);
  const std::string alert = "  **Alert** " + rtb +
                            " - vpce-0000000000 --> Please add this entry "
                            "manually";
  std::vector<std::string> console;
  std::istringstream in(refused.err);
  for (std::string line; std::getline(in, line);) console.push_back(line);
  // The console shows two lines in a fixed order: first the API error, then the request to make
  // the entry by hand. The alert log is checked for the second as its last line.
  ASSERT_EQ(console.size(), 2u) << refused.err;
  EXPECT_NE(console[0].find("when calling the ModifyVpcEndpoint operation"), std::string::npos);
  EXPECT_EQ(console[1], alert);
  EXPECT_EQ(logMessages("orvik.alert.log").back(), alert);

  // The route table argument is left out, which is a usage error and not a run that failed.
  Result usage = run("orvik.grow_endpoint_paths", "us-east-1 " + role + " " + vpce);
  EXPECT_EQ(usage.status, 2);
}

// ---- orvik.limitkeeper ----

class LimitKeeperMoto : public RouteToolsMoto {
 protected:
  // The server first: its handler reads replies and writes calls (the rule in
  // tests/fakes/loopback_server.h).
  ~LimitKeeperMoto() override { quotas.stop(); }

  void SetUp() override {
    RouteToolsMoto::SetUp();
    // The service's JSON protocol posts each operation to "/" and names it in X-Amz-Target after a
    // dot, so "Prefix.GetServiceQuota" gives GetServiceQuota. Without a dot, npos + 1 wraps to 0
    // and the whole header is used.
    quotas.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string target = req.get_header_value("X-Amz-Target");
      const std::string op = target.substr(target.find('.') + 1);
      {
        // The handler runs on a server thread while ops() reads from the test's thread. The lock
        // covers calls but not replies, so a test has to fill replies before it starts the tool.
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(op, Json::parse(req.body));
      }
      auto it = replies.find(op);
      // An operation with no prepared reply answers as a missing resource. Tests get the failure
      // path just by not adding an entry; the call is still recorded.
      if (it == replies.end()) {
        res.status = 400;
        res.set_content(R"({"__type":"NoSuchResourceException","message":"no such request"})",
                        "application/x-amz-json-1.1");
        return;
      }
      res.set_content(it->second.dump(), "application/x-amz-json-1.1");
    });
    quotas.start();
    // The tool is another process, so the server's address reaches it through the environment.
    // Without this setting its quota requests would not arrive at the handler above.
    env.set("AWS_ENDPOINT_URL_SERVICE_QUOTAS", quotas.url());
    // These two replies let a plain run and an increase succeed. GetRequestedServiceQuotaChange is
    // left unset, so a test that wants a request to be found adds it.
    replies["GetServiceQuota"] = {
        {"Quota", {{"QuotaName", "EC2-VPC Elastic IPs"}, {"Value", 5.0}}}};
    replies["RequestServiceQuotaIncrease"] = {
        {"RequestedQuota",
         {{"Id", "req-2"}, {"QuotaName", "EC2-VPC Elastic IPs"}, {"Status", "PENDING"}}}};
  }
  // Operation names in order of arrival, copied under the lock so that the caller compares a
  // stable list.
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }

  test::LoopbackServer quotas;
  std::map<std::string, Json> replies;
  std::mutex mutex;
  // Each entry pairs an operation name with its parsed request body, which lets tests check both
  // the order and the values sent.
  std::vector<std::pair<std::string, Json>> calls;
};

TEST_F(LimitKeeperMoto, ShowsQuotaRequestAndFilesAnIncrease) {
  replies["GetRequestedServiceQuotaChange"] = {{"RequestedQuota",
                                                {{"Id", "req-1"},
                                                 {"Requester", "me"},
                                                 {"QuotaName", "EC2-VPC Elastic IPs"},
                                                 {"Status", "APPROVED"},
                                                 {"Created", 1.7e9},
                                                 {"LastUpdated", 1.7e9}}}};
  Result r =
      run("orvik.limitkeeper", "123456789012 us-east-1 app eip --req_id req-1 --req_quota ' 10'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The ten lines are one for the current quota, six for the existing request (1 to 6) and three
  // for the newly filed one (7 to 9).
  ASSERT_EQ(lines.size(), 10u) << r.err;
  EXPECT_EQ(lines[0], "EC2-VPC Elastic IPs: 5.0");
  EXPECT_EQ(lines[1], "ID:           req-1");
  EXPECT_EQ(lines[4], "Status:       APPROVED");
  // Just the labels of the two times are compared; how the time itself is written is left open.
  EXPECT_EQ(lines[5].rfind("Created:      ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("Last Updated: ", 0), 0u);
  EXPECT_EQ(lines[7], "Id:         req-2");
  EXPECT_EQ(lines[9], "Status:     PENDING");
  ASSERT_EQ(ops(), (std::vector<std::string>{"GetServiceQuota", "GetRequestedServiceQuotaChange",
                                             "RequestServiceQuotaIncrease"}));
  // The word eip on the command line has been turned into this service and quota code.
  EXPECT_EQ(calls[0].second, (Json{{"ServiceCode", "ec2"}, {"QuotaCode", "L-0263D0A3"}}));
  // The option was ' 10' with a leading space, which the conversion accepts and sends as the
  // number 10.0.
  EXPECT_EQ(calls[2].second["DesiredValue"], 10.0);
}

TEST_F(LimitKeeperMoto, EachBlockReportsItsOwnFailureAndTheRunGoesOn) {
  // The reply holds both a value and an ErrorReason. The reason wins: the first console line is
  // "access denied" and not the quota of 5.0.
  replies["GetServiceQuota"] = {
      {"Quota",
       {{"QuotaName", "EC2-VPC Elastic IPs"},
        {"Value", 5.0},
        {"ErrorReason",
         {{"ErrorCode", "DEPENDENCY_ACCESS_DENIED_ERROR"}, {"ErrorMessage", "access denied"}}}}}};
  // Each block is made to fail in its own way: the quota by its ErrorReason, "nope" by having no
  // prepared reply, and "x" by not being a number.
  Result r = run("orvik.limitkeeper", "123456789012 us-east-1 app eip --req_id nope --req_quota x");
  ASSERT_EQ(r.status, 40) << r.err;  // the blocks' ERRORs make the run verdict
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "access denied");
  EXPECT_NE(lines[1].find("no such request"), std::string::npos);
  EXPECT_EQ(lines[2], "could not convert string to float: 'x'");
  // A value that is not a number sends no request.
  EXPECT_EQ(ops(), (std::vector<std::string>{"GetServiceQuota", "GetRequestedServiceQuotaChange"}));
}

// Only decimal numbers are quotas: forms the number reader would also take are refused with the
// conversion's error, and no request is sent.
TEST_F(LimitKeeperMoto, OnlyDecimalQuotasAreRequested) {
  for (const std::string value : {"0x10", "inf", "nan", "1e", "."}) {
    SCOPED_TRACE(value);
    // The server outlives each run, so the record is emptied to make ops() speak for the current
    // value alone.
    calls.clear();
    Result r = run("orvik.limitkeeper", "123456789012 us-east-1 app eip --req_quota " + value);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("could not convert string to float: '" + value + "'"), std::string::npos)
        << r.err;
    // The current quota is still looked up, because a bad number stops the increase and not the
    // block before it.
    EXPECT_EQ(ops(), std::vector<std::string>{"GetServiceQuota"});
  }
  for (const std::string value : {"12", "+12.5", "1e2", ".5"}) {
    SCOPED_TRACE(value);
    calls.clear();
    Result r = run("orvik.limitkeeper", "123456789012 us-east-1 app eip --req_quota " + value);
    EXPECT_EQ(r.status, 0) << r.err;
    // The quota lookup and the increase request. A sign, a fraction without a leading digit and a
    // complete exponent are accepted; "1e" above fails because its exponent has no digits.
    EXPECT_EQ(ops().size(), 2u);
  }
}

// A word other than "eip" is a usage error naming the word and the one resource served, before
// anything else is done: no log file opened, no role assumed, nothing sent.
TEST_F(LimitKeeperMoto, OtherResourcesAreRefusedAndEmptyOptionsDoNothing) {
  // "EIP" shows that the word is matched by case, and '' is the quoted form that passes an empty
  // argument.
  for (const std::string word : {"EIP", "vpc", "''"}) {
    SCOPED_TRACE(word);
    Result other =
        run("orvik.limitkeeper", "123456789012 us-east-1 app " + word + " --req_quota 10");
    EXPECT_EQ(other.status, 2);
    // The empty word is already written as a pair of quotes here, so it is not wrapped again; the
    // others gain the quotes that the message puts around them.
    const std::string shown = word == "''" ? "''" : "'" + word + "'";
    EXPECT_NE(other.err.find("error: argument resource: " + shown +
                             " is not served: this tool serves only the resource 'eip'"),
              std::string::npos)
        << other.err;
    EXPECT_TRUE(ops().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("orvik.log")));
  }
  // Options given with empty values act as if they were left out: no request is looked up, and the
  // empty quota is not reported as a bad number.
  Result empty =
      run("orvik.limitkeeper", "123456789012 us-east-1 app eip --req_id '' --req_quota ''");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(ops(), std::vector<std::string>{"GetServiceQuota"});
}

}  // namespace
}  // namespace orvik::route_tools_moto_test
