// CleanUp against a scripted EC2: the three modes of the guarded delete, the bounded retries of
// the subnet step, NAT gateways, TGW attachments, the Org_RT lookup and the revert-file removal.
#include "orvik/sweepkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/resources.h"
#include "platform/aws/service_error.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace orvik::sweepkit_test {
namespace {

using platform::Json;
using Lines = std::vector<std::string>;

// Reads the operation name from a form body: the 7 skips "Action=", and the name ends at the next
// & or at the end of the body. "Action=DeleteSubnet&SubnetId=s" gives "DeleteSubnet"; a body
// without an action gives an empty string.
std::string actionOf(const platform::http::Request& r) {
  auto at = r.body.find("Action=");
  if (at == std::string::npos) return "";
  auto end = r.body.find('&', at);
  return r.body.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// EC2 puts the result straight inside the response element. The load balancer API wraps it once
// more, so that test builds its answers with a helper of its own.
platform::http::Response ok(const std::string& action, const std::string& inner = "") {
  return test::awsAnswer(200, "<" + action + "Response><requestId>r</requestId>" + inner + "</" +
                                  action + "Response>");
}

// An EC2 refusal: HTTP 400 with the code in the XML. The code is what the steps act on, since it
// decides between a retry, "already gone" and a plain error.
platform::http::Response ec2Error(const std::string& code, const std::string& message = "m") {
  return test::awsAnswer(400, "<Response><Errors><Error><Code>" + code + "</Code><Message>" +
                                  message +
                                  "</Message></Error></Errors><RequestID>r</RequestID>"
                                  "</Response>");
}

// Replaces EC2 with a table of answers keyed by action. Every request is recorded and then
// answered from the table, so a test scripts only the actions it cares about and can swap an
// answer halfway. The mode flags, Failed and Gone are static members of CleanUp and are reset in
// TearDown so that no test sees what another left.
class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CleanUp::DryRun = CleanUp::ReportOnly = false;
    transport->respond = [this](const platform::http::Request& r) {
      const std::string action = actionOf(r);
      // Recorded before the answer is chosen, so attempts that are refused or that throw are
      // counted as well.
      calls.push_back(action + " " + r.body);
      auto it = answers.find(action);
      // An action without a script succeeds with an empty result. A test that needs to know
      // whether a call was made must look at the recorded calls.
      if (it == answers.end()) return ok(action);
      return it->second(r);
    };
  }
  void TearDown() override {
    CleanUp::DryRun = CleanUp::ReportOnly = false;
    CleanUp::Failed.reset();
    CleanUp::Gone.clear();
  }

  // The calls of one action, as "Action body".
  Lines callsOf(const std::string& action) const {
    Lines out;
    // The space after the action is part of the prefix, so an action whose name merely begins the
    // same way is not counted.
    for (const auto& c : calls)
      if (c.rfind(action + " ", 0) == 0) out.push_back(c);
    return out;
  }
  void setMode(int mode) {  // 0 none, 1 dry run, 2 report only, 3 both
    // The mode is a pair of bits: the low bit is dry run and the next one is report-only, so 3
    // sets both.
    CleanUp::DryRun = mode & 1;
    CleanUp::ReportOnly = mode & 2;
  }

  // Declared before the client, which is built from it; members are initialised in the order they
  // are declared.
  std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
  platform::aws::Client ec2 = test::scriptedClient("ec2", transport);
  std::map<std::string, std::function<platform::http::Response(const platform::http::Request&)>>
      answers;
  Lines calls;
  testsupport::RecordingSleeper sleeper;
  test::LogLines log{"orvik.sweepkit"};
  test::LogLines res{"res"};
};

// The report line is written once AWS answered, and says what is so: deleted, already gone (a
// run before this one deleted it), or nothing for a refusal, which is kept for the caller.
TEST_F(CleanUpTest, RouteTableDeletionInEachMode) {
  // One row per run: the mode and the scripted answer go in; the step's log, the report and the
  // number of delete requests must come out.
  struct Case {
    int mode;
    const char* answer;  // the error code AWS answers, "" for none
    Lines logLines, resLines;
    size_t deletes;
  };
  // The parentheses around the error code reach the log as the literal text \x28 and \x29, hence
  // the doubled backslashes.
  const std::string refusal =
      "ERROR   **Error** An error occurred \\x28DependencyViolation\\x29 when calling the "
      "DeleteRouteTable operation: in use";
  // With both flags set, dry run wins: row 3 expects no report line, just like row 1. The log line
  // announcing the delete is the same in every mode, so only the report tells the modes apart.
  const std::vector<Case> cases = {
      {0, "", {"INFO   Delete route table rtb-1"}, {"INFO   deleted rt: rtb-1"}, 1},
      {1, "", {"INFO   Delete route table rtb-1"}, {}, 0},
      {2, "", {"INFO   Delete route table rtb-1"}, {"INFO   would delete rt: rtb-1"}, 0},
      {3, "", {"INFO   Delete route table rtb-1"}, {}, 0},
      {0, "DependencyViolation", {"INFO   Delete route table rtb-1", refusal}, {}, 1},
      {0,
       "InvalidRouteTableID.NotFound",
       {"INFO   Delete route table rtb-1", "INFO   rtb-1 is already gone"},
       {"INFO   already gone rt: rtb-1"},
       1},
  };
  for (const Case& c : cases) {
    setMode(c.mode);
    calls.clear();
    log.clear();
    res.clear();
    // Failed and Gone outlive a call, so they are emptied for each row; otherwise the refused row
    // would make the one after it look refused too.
    CleanUp::Failed.reset();
    CleanUp::Gone.clear();
    answers["DeleteRouteTable"] = [&c](const platform::http::Request&) {
      return *c.answer ? ec2Error(c.answer, "in use") : ok("DeleteRouteTable");
    };
    // Of the two error codes in the table only DependencyViolation is a refusal. NotFound means
    // the table is no longer there, which is the result wanted, so the step returns true for it.
    const bool refused = std::string(c.answer) == "DependencyViolation";
    std::string code;
    EXPECT_EQ(CleanUp::deleteRouteTable(ec2, "rtb-1", &code), !refused) << c.mode;
    EXPECT_EQ(log.lines(), c.logLines) << c.mode;
    EXPECT_EQ(res.lines(), c.resLines) << c.mode;
    EXPECT_EQ(callsOf("DeleteRouteTable").size(), c.deletes) << c.mode;
    EXPECT_EQ(CleanUp::Failed.has_value(), refused) << c.mode;
    // In the real mode a table is entered in Gone both when it was deleted now and when it was
    // already missing. Dry run and report-only leave Gone empty, as nothing has gone.
    EXPECT_EQ(CleanUp::Gone.size(), c.mode == 0 && !refused ? 1u : 0u) << c.mode;
    if (refused) {
      EXPECT_EQ(code, "DependencyViolation");
      EXPECT_EQ(CleanUp::Failed->action, "ec2:DeleteRouteTable");
      EXPECT_EQ(CleanUp::Failed->id, "rtb-1");
    }
  }
  // Called twice to show that it sets the flag and does not toggle it.
  CleanUp::setDryRun();
  CleanUp::setDryRun();
  EXPECT_TRUE(CleanUp::DryRun);
}

TEST_F(CleanUpTest, SubnetStepIsRetriedWhileASubnetIsInUse) {
  int busy = 3;
  answers["DeleteSubnet"] = [&busy](const platform::http::Request& r) {
    // The counter goes down only for subnet-2, because the test on the body comes first. Its first
    // three requests are refused and the fourth is let through.
    if (r.body.find("subnet-2") != std::string::npos && busy-- > 0)
      return ec2Error("DependencyViolation");
    return ok("DeleteSubnet");
  };
  CleanUp::deleteSubnet(ec2, {"subnet-1", "subnet-2"});
  // Three refusals mean three waits of 30 seconds, with none after the try that succeeds.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{30, 30, 30}));
  EXPECT_EQ(callsOf("DeleteSubnet").size(), 8u);  // four tries of two subnets
  const Lines oneTry = {"INFO - Delete subnets associated with TGW",
                        "INFO   Delete subnet subnet-1", "INFO   Delete subnet subnet-2",
                        "INFO   **Retrying** in next 30 sec.."};
  Lines expected;
  // Each try runs the whole step again, heading and subnet-1 included, and not only the subnet
  // that was refused. The last try has the same lines except the one announcing a retry, hence the
  // end() - 1.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), oneTry.begin(), oneTry.end());
  expected.insert(expected.end(), oneTry.begin(), oneTry.end() - 1);
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(res.lines().size(), 5u);  // subnet-1 on every try, subnet-2 once
  EXPECT_EQ(res.lines().back(), "INFO   deleted subnet: subnet-2");
}

TEST_F(CleanUpTest, SubnetStepGivesUpAfterTenTriesWithTheAwsError) {
  answers["DeleteSubnet"] = [](const platform::http::Request&) {
    return ec2Error("DependencyViolation");
  };
  try {
    CleanUp::deleteSubnet(ec2, {"subnet-1"});
    FAIL() << "no error";
  } catch (const platform::aws::ServiceError& e) {
    // When the tries run out, the error from AWS itself reaches the caller, so its code can still
    // be read.
    EXPECT_EQ(e.code(), "DependencyViolation");
  }
  EXPECT_EQ(callsOf("DeleteSubnet").size(), 10u);
  // Ten tries have nine waits between them; the step does not sleep after the last one, when it is
  // about to give up.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(9, 30));
  EXPECT_TRUE(res.lines().empty());

  // Another code: one ERROR line, no report, the next subnet, no retry.
  calls.clear();
  log.clear();
  sleeper.clear();
  answers["DeleteSubnet"] = [](const platform::http::Request& r) {
    return r.body.find("subnet-1") != std::string::npos ? ec2Error("UnauthorizedOperation", "x")
                                                        : ok("DeleteSubnet");
  };
  CleanUp::deleteSubnet(ec2, {"subnet-1", "subnet-2"});
  EXPECT_EQ(log.lines()[2],
            "ERROR   **Error** An error occurred \\x28UnauthorizedOperation\\x29 when calling the "
            "DeleteSubnet operation: x");
  EXPECT_EQ(res.lines(), Lines{"INFO   deleted subnet: subnet-2"});
  EXPECT_TRUE(sleeper.calls().empty());

  // A failure that is no AWS error is not retried.
  calls.clear();
  // The return type has to be written out: a lambda that only throws would be deduced as returning
  // void and would not fit the answers table.
  answers["DeleteSubnet"] = [](const platform::http::Request&) -> platform::http::Response {
    throw platform::http::TransportError("down");
  };
  sleeper.clear();
  EXPECT_THROW(CleanUp::deleteSubnet(ec2, {"subnet-1"}), platform::http::TransportError);
  EXPECT_EQ(callsOf("DeleteSubnet").size(), 3u);  // the client's own attempts, one step call
}

TEST_F(CleanUpTest, SubnetStepModesAndEmptyList) {
  for (int mode : {0, 1, 2, 3}) {
    setMode(mode);
    log.clear();
    calls.clear();
    // With nothing to delete the step returns before its heading, in every mode.
    CleanUp::deleteSubnet(ec2, {});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(calls.empty());
  }
  setMode(2);
  CleanUp::deleteSubnet(ec2, {"subnet-1", "subnet-2"});
  // The loop above cleared the calls in its last round, so an empty list here means report-only
  // sent nothing at all for the two subnets.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(res.lines(), (Lines{"INFO   would delete subnet: subnet-1",
                                "INFO   would delete subnet: subnet-2"}));
  setMode(1);
  res.clear();
  CleanUp::deleteSubnet(ec2, {"subnet-1", "subnet-2"});
  EXPECT_TRUE(res.lines().empty());
}

TEST_F(CleanUpTest, NatGatewaysSkipTheDeletingAndNeedTheirKind) {
  answers["DescribeNatGateways"] = [](const platform::http::Request&) {
    std::string set;
    // One gateway for each case: available and pending ones are to be deleted, while one already
    // deleting is only mentioned in the log.
    for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{
             {"nat-1", "available"}, {"nat-2", "deleting"}, {"nat-3", "pending"}})
      set += "<item><natGatewayId>" + id +
             "</natGatewayId><subnetId>subnet-1</subnetId><vpcId>"
             "vpc-1</vpcId><state>" +
             state + "</state></item>";
    return ok("DescribeNatGateways", "<natGatewaySet>" + set + "</natGatewaySet>");
  };
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  // The third argument lists the kinds of resource to remove. Without "NAT" in it, or with null,
  // the step returns before it even lists the gateways, so no request is recorded.
  CleanUp::deleteNatGw(ec2, vpc, Json::array({"TGW_ATTACHMENT"}));
  CleanUp::deleteNatGw(ec2, vpc, nullptr);
  EXPECT_TRUE(calls.empty());

  CleanUp::deleteNatGw(ec2, vpc, Json::array({"NAT"}));
  // The filter goes out under the operation's own parameter name, so only this VPC is listed.
  const std::string natDescribe = callsOf("DescribeNatGateways")[0];
  EXPECT_NE(natDescribe.find("Filter.1.Name=vpc-id"), std::string::npos) << natDescribe;
  EXPECT_NE(natDescribe.find("Filter.1.Value.1=vpc-1"), std::string::npos) << natDescribe;
  EXPECT_EQ(log.lines(),
            (Lines{"INFO - Delete NAT gateway", "INFO   Delete nat-1 in vpc-1/subnet-1",
                   "INFO   Found nat-2 deleting in vpc-1/subnet-1",
                   "INFO   Delete nat-3 in vpc-1/subnet-1"}));
  EXPECT_EQ(res.lines(), (Lines{"INFO   deleted NAT: nat-1", "INFO   deleted NAT: nat-3"}));
  // Three gateways are listed but only two deletes go out, as nat-2 is already on its way.
  EXPECT_EQ(callsOf("DeleteNatGateway").size(), 2u);

  // A failed delete is not caught; an empty region says so.
  answers["DeleteNatGateway"] = [](const platform::http::Request&) { return ec2Error("Boom"); };
  // This delete is not guarded like that of a route table: the error leaves the step at the first
  // gateway instead of being logged and kept in Failed.
  EXPECT_THROW(CleanUp::deleteNatGw(ec2, vpc, Json::array({"NAT"})), platform::aws::ServiceError);
  answers["DescribeNatGateways"] = [](const platform::http::Request&) {
    return ok("DescribeNatGateways", "<natGatewaySet/>");
  };
  log.clear();
  CleanUp::deleteNatGw(ec2, vpc, Json::array({"NAT"}));
  EXPECT_EQ(log.lines(), (Lines{"INFO - Delete NAT gateway", "INFO   no NAT Gateway found"}));
}

TEST_F(CleanUpTest, TgwAttachmentsOfTheRegionsGatewayOnly) {
  answers["DescribeTransitGatewayVpcAttachments"] = [](const platform::http::Request&) {
    return ok("DescribeTransitGatewayVpcAttachments",
              "<transitGatewayVpcAttachments>"
              "<item><transitGatewayAttachmentId>att-1</transitGatewayAttachmentId>"
              "<transitGatewayId>tgw-1</transitGatewayId></item>"
              "<item><transitGatewayAttachmentId>att-2</transitGatewayAttachmentId>"
              "<transitGatewayId>tgw-2</transitGatewayId></item>"
              "</transitGatewayVpcAttachments>");
  };
  answers["DeleteTransitGatewayVpcAttachment"] = [](const platform::http::Request&) {
    return ec2Error("IncorrectState", "busy");
  };
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  // Without a transit gateway id the attachments are still listed, but none is deleted, although
  // the scripted answer holds two. The request then carries no filter on the gateway.
  CleanUp::deleteVpcAttachement(ec2, vpc, std::nullopt, Json::array({"TGW_ATTACHMENT"}));
  EXPECT_EQ(log.lines(), Lines{"INFO - Delete TGW attachment"});
  EXPECT_TRUE(callsOf("DeleteTransitGatewayVpcAttachment").empty());
  EXPECT_EQ(callsOf("DescribeTransitGatewayVpcAttachments")[0].find("transit-gateway-id"),
            std::string::npos);

  log.clear();
  CleanUp::deleteVpcAttachement(ec2, vpc, "tgw-1", Json::array({"TGW_ATTACHMENT"}));
  // Index 1 because the calls were not cleared: index 0 is the lookup made without a gateway id.
  const std::string describe = callsOf("DescribeTransitGatewayVpcAttachments")[1];
  for (const char* part :
       {"Filter.1.Value.1=vpc-1", "Filter.2.Name=state", "Filter.2.Value.1=available",
        "Filter.3.Name=transit-gateway-id", "Filter.3.Value.1=tgw-1"})
    EXPECT_NE(describe.find(part), std::string::npos) << part << " in " << describe;
  // A refusal is an ERROR, with no report line, and kept for the caller.
  EXPECT_EQ(log.lines(),
            (Lines{"INFO - Delete TGW attachment", "INFO   Delete Transit Gateway Attachment att-1",
                   "ERROR   **Error** An error occurred \\x28IncorrectState\\x29 when calling the "
                   "DeleteTransitGatewayVpcAttachment operation: busy"}));
  EXPECT_TRUE(res.lines().empty());
  // Asserted, not expected, because the next line dereferences it.
  ASSERT_TRUE(CleanUp::Failed);
  EXPECT_EQ(CleanUp::Failed->id, "att-1");
}

TEST_F(CleanUpTest, OrgRouteTableLookup) {
  answers["DescribeRouteTables"] = [](const platform::http::Request&) {
    auto table = [](const std::string& id, const std::string& tags) {
      return "<item><routeTableId>" + id + "</routeTableId><vpcId>vpc-1</vpcId><tagSet>" + tags +
             "</tagSet></item>";
    };
    auto tag = [](const std::string& k, const std::string& v) {
      return "<item><key>" + k + "</key><value>" + v + "</value></item>";
    };
    // Each table tries one form of the tag. The key must match exactly, so "org_rt" is passed over
    // in silence; the value prefix must match too, so "ORG_" brings the warning. An untagged table
    // is no error. Two tables name rtb-o1, and the last one names nothing after the prefix.
    return ok("DescribeRouteTables",
              "<routeTableSet>" + table("rtb-new1", tag("Org_RT", "org_rtb-o1")) +
                  table("rtb-new2", tag("org_rt", "org_rtb-o2")) +
                  table("rtb-new3", tag("Org_RT", "ORG_rtb-o3")) + table("rtb-plain", "") +
                  table("rtb-new4", tag("Org_RT", "org_rtb-o1")) +
                  table("rtb-new5", tag("Org_RT", "org_")) + "</routeTableSet>");
  };
  Json map = {{"rtb-keep", "rtb-x"}, {"rtb-o1", "old"}};
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  CleanUp::lookupOrgRouteTable(vpc, map);
  // The lookup adds to the map it is given: rtb-keep stays, and "old" for rtb-o1 is replaced first
  // by rtb-new1 and then by rtb-new4, as the later table wins. The bare "org_" yields an empty
  // string as the original's id.
  EXPECT_EQ(map.dump(),
            Json({{"rtb-keep", "rtb-x"}, {"rtb-o1", "rtb-new4"}, {"", "rtb-new5"}}).dump());
  EXPECT_EQ(log.lines(), Lines{"WARNING   **Alert** cannot find org_<routeTableId> in the Org_RT "
                               "tag of new route table rtb-new3"});
}

TEST_F(CleanUpTest, RevertFileRemoval) {
  testsupport::TempDir dir;
  dir.write("111/tmp/revert.json", "{}");
  // This account has its file in another folder, tmp/tmp-t, which the removal must leave alone.
  dir.write("222/tmp/tmp-t/revert.json", "{}");
  dir.write("333/tmp/revert.json", "{}");
  // One account id is a number and the others are strings, so the step has to build the folder
  // name from either.
  Json data = {
      {"terraform", {{"terraform_output", dir.path()}}},
      {"aws", {{"s3", {{"name", "orvik-state"}}}}},
      {"account_info",
       Json::array({{{"account_id", "111"}}, {{"account_id", 222}}, {{"account_id", "333"}}})}};
  test::LogLines awsLog{"orvik.aws"};
  for (int mode : {1, 2, 3}) {
    setMode(mode);
    log.clear();
    // The input has neither accounts nor a bucket here. In these modes the step only announces
    // both removals and must not fail over the missing entries.
    CleanUp::deleteRevertFile({{"terraform", {{"terraform_output", dir.path()}}}});
    EXPECT_EQ(log.lines(), (Lines{"INFO - Delete tmp/revert.json in local",
                                  "INFO - Delete tmp/revert.json in s3"}));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("111/tmp/revert.json")));

  setMode(0);
  log.clear();
  CleanUp::deleteRevertFile(data);
  // In the real mode only the local heading comes from this logger. The S3 lines come from
  // "orvik.aws", which is why a second capture is needed.
  EXPECT_EQ(log.lines(), Lines{"INFO - Delete tmp/revert.json in local"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("111/tmp/revert.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("333/tmp/revert.json")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("222/tmp/tmp-t/revert.json")));
  int s3Lines = 0;
  for (const auto& l : awsLog.lines())
    if (l == "INFO - Delete tmp/revert.json in S3") ++s3Lines;
  EXPECT_EQ(s3Lines, 3);  // one per account, with or without a local file
  // A file without a state bucket has no copy there: nothing is said of S3.
  awsLog.clear();
  data.erase("aws");
  // The local files went in the run before, so this call also shows that a missing file is no
  // error.
  CleanUp::deleteRevertFile(data);
  EXPECT_EQ(awsLog.lines(), Lines{});
  // The terraform entry is required, unlike the bucket: without it the step throws instead of
  // guessing a folder.
  EXPECT_THROW(CleanUp::deleteRevertFile(Json::object()), platform::KeyError);
}

// ---- internal load balancers ----

TEST_F(CleanUpTest, InternalLoadBalancersGoWithListenersAndTargetGroups) {
  // The load balancer client gets its own transport, so its calls can be compared as one list
  // without any EC2 traffic in between.
  auto elbTransport = std::make_shared<test::ScriptedTransport>();
  platform::aws::Client elb = test::scriptedClient("elbv2", elbTransport);
  Lines elbCalls;
  auto answer = [](const std::string& action, const std::string& inner) {
    return test::awsAnswer(200, "<" + action + "Response><" + action + "Result>" + inner + "</" +
                                    action +
                                    "Result><ResponseMetadata><RequestId>r</RequestId>"
                                    "</ResponseMetadata></" +
                                    action + "Response>");
  };
  // Builds one load balancer. The test lists three: an internal one in vpc-1, which must go, an
  // internet-facing one, which is skipped with a log line, and one in vpc-2, which is passed over
  // without a word.
  auto lb = [](const std::string& name, const std::string& vpc, const std::string& scheme) {
    return "<member><LoadBalancerArn>arn:" + name + "</LoadBalancerArn><LoadBalancerName>" + name +
           "</LoadBalancerName><VpcId>" + vpc + "</VpcId><Scheme>" + scheme +
           "</Scheme><Type>application</Type></member>";
  };
  elbTransport->respond = [&](const platform::http::Request& r) {
    const std::string action = actionOf(r);
    elbCalls.push_back(action);
    if (action == "DescribeLoadBalancers")
      return answer(action, "<LoadBalancers>" + lb("lb-int", "vpc-1", "internal") +
                                lb("lb-pub", "vpc-1", "internet-facing") +
                                lb("lb-other", "vpc-2", "internal") + "</LoadBalancers>");
    if (action == "DescribeTargetGroups")
      return answer(action,
                    "<TargetGroups><member><TargetGroupArn>arn:tg</TargetGroupArn>"
                    "<TargetGroupName>tg-1</TargetGroupName></member></TargetGroups>");
    if (action == "DescribeListeners")
      return answer(action,
                    "<Listeners><member><ListenerArn>arn:l1</ListenerArn></member>"
                    "</Listeners>");
    return answer(action, "");
  };
  platform::aws::Vpc vpc(ec2, std::string("vpc-1"));
  // The same log lines are expected in all three modes; what was really done shows only in the
  // reports and the calls.
  const Lines steps = {"INFO - Delete internal LB", "INFO   Delete listener arn:l1 for LB lb-int",
                       "INFO   Delete target group tg-1 for LB lb-int",
                       "INFO   Delete application LB lb-int in vpc-1",
                       "INFO   Skipped internet-facing application LB lb-pub in vpc-1"};
  struct Case {
    int mode;
    Lines reports;
    Lines calls;
  };
  // A target group is logged by its name but reported by its ARN, so the two lists differ on
  // purpose.
  const Lines reports = {"INFO   deleted listener: arn:l1", "INFO   deleted target group: arn:tg",
                         "INFO   deleted LB: lb-int"};
  const Lines lookups = {"DescribeLoadBalancers", "DescribeTargetGroups", "DescribeListeners"};
  // The calls are compared in order. Both lookups come before the first delete, and the listener
  // goes before the target group, since AWS refuses to delete a target group that a listener still
  // uses. Dry run and report-only stop after the lookups.
  const std::vector<Case> cases = {
      {0,
       reports,
       {"DescribeLoadBalancers", "DescribeTargetGroups", "DescribeListeners", "DeleteListener",
        "DeleteTargetGroup", "DeleteLoadBalancer"}},
      {1, {}, lookups},
      {2,
       {"INFO   would delete listener: arn:l1", "INFO   would delete target group: arn:tg",
        "INFO   would delete LB: lb-int"},
       lookups},
  };
  for (const Case& c : cases) {
    setMode(c.mode);
    log.clear();
    res.clear();
    elbCalls.clear();
    CleanUp::deleteInternalLb(elb, vpc);
    EXPECT_EQ(log.lines(), steps) << c.mode;
    EXPECT_EQ(res.lines(), c.reports) << c.mode;
    EXPECT_EQ(elbCalls, c.calls) << c.mode;
  }
  log.clear();
  // Called directly with an empty list: a load balancer without target groups gets a log line and
  // is no error.
  CleanUp::deleteTargetGroup(elb, "lb-x", {{"TargetGroups", Json::array()}});
  EXPECT_EQ(log.lines(), Lines{"INFO   no Target Group found for LB lb-x"});
}

// ---- VPN gateway and virtual interfaces ----

std::string vgwSet(const std::vector<std::pair<std::string, std::string>>& gateways,
                   const std::string& attachmentState = "attached") {
  // Every gateway gets one attachment to vpc-1 in the same state, so a test can change the state
  // of all of them with a single value.
  std::string items;
  for (const auto& [id, state] : gateways)
    items += "<item><vpnGatewayId>" + id + "</vpnGatewayId><state>" + state +
             "</state><attachments><item><vpcId>vpc-1</vpcId><state>" + attachmentState +
             "</state></item></attachments></item>";
  return "<vpnGatewaySet>" + items + "</vpnGatewaySet>";
}

// Adds a scripted Direct Connect client and VPN gateways to the EC2 fixture. The answers are built
// from members when a request arrives, not when they are set up, so a test can change gateways,
// attachmentState or vifs in the middle of a wait and the next poll sees it.
class CleanUpVgw : public CleanUpTest {
 protected:
  void SetUp() override {
    CleanUpTest::SetUp();
    // DEL_VIF is static and records how far the interface step has come, so each test has to start
    // it at NOT_YET.
    CleanUp::DEL_VIF = CleanUp::NOT_YET;
    answers["DescribeVpnGateways"] = [this](const platform::http::Request&) {
      return ok("DescribeVpnGateways", vgwSet(gateways, attachmentState));
    };
    answerDeletes(200, "{}");
  }
  // Direct Connect lists `vifs` and answers each deletion with `status` and `body`.
  void answerDeletes(int status, const std::string& body) {
    // The status and body are captured by copy because the handler is called long after this
    // function has returned; the interfaces are read through this, so they stay current.
    dcTransport->respond = [this, status, body](const platform::http::Request& r) {
      // Direct Connect names its operation in a header and not in the body, so actionOf is of no
      // use here. The request being answered is the last one the transport holds.
      const std::string target =
          dcTransport->header(dcTransport->requests.size() - 1, "X-Amz-Target");
      dcCalls.push_back(target + " " + r.body);
      if (target.find("DescribeVirtualInterfaces") != std::string::npos)
        return test::awsAnswer(200, Json{{"virtualInterfaces", vifs}}.dump());
      return test::awsAnswer(status, body);
    };
  }
  // The deleted gateway comes first so that a step which simply took the first entry would be
  // caught: detach and delete must pick vgw-1.
  std::vector<std::pair<std::string, std::string>> gateways = {{"vgw-old", "deleted"},
                                                               {"vgw-1", "available"}};
  std::string attachmentState = "attached";
  Json vifs = Json::array();
  std::shared_ptr<test::ScriptedTransport> dcTransport =
      std::make_shared<test::ScriptedTransport>();
  platform::aws::Client dc = test::scriptedClient("directconnect", dcTransport);
  Lines dcCalls;
  platform::aws::Vpc vpc{ec2, std::string("vpc-1")};
  const Json kinds = Json::array({"VGW"});
};

TEST_F(CleanUpVgw, DetachIsRetriedWhileBusyAndLeftOutInDryRunAndReportOnly) {
  int busy = 2;
  answers["DetachVpnGateway"] = [&busy](const platform::http::Request&) {
    return busy-- > 0 ? ec2Error("InvalidParameterValue") : ok("DetachVpnGateway");
  };
  // "vgw" in lower case and next to another kind still selects the step, so the kinds are matched
  // without regard to case.
  CleanUp::detachVpnGateway(ec2, vpc, Json::array({"vgw", "NAT"}));
  EXPECT_EQ(callsOf("DetachVpnGateway").size(), 3u);
  EXPECT_NE(callsOf("DetachVpnGateway")[0].find("VpnGatewayId=vgw-1"), std::string::npos);
  EXPECT_NE(callsOf("DescribeVpnGateways")[0].find("attachment.state"), std::string::npos);
  // Two refusals with InvalidParameterValue give two waits of a minute, and the third request
  // succeeds.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{60, 60}));
  EXPECT_EQ(log.lines()[1], "INFO   **Retrying** to detach the vgw in next 60 sec..");
  EXPECT_TRUE(res.lines().empty());

  // Report-only changes nothing either: the heading says what would be detached.
  for (int mode : {1, 2}) {
    setMode(mode);
    calls.clear();
    log.clear();
    CleanUp::detachVpnGateway(ec2, vpc, kinds);
    EXPECT_TRUE(callsOf("DetachVpnGateway").empty());
    EXPECT_EQ(log.lines(), Lines{"INFO - Detach Virtual Private Gateway vgw-1"});
  }
  // Null kinds select nothing; the call only has to return without throwing.
  CleanUp::detachVpnGateway(ec2, vpc, nullptr);
}

TEST_F(CleanUpVgw, WaitForDetachingIsBounded) {
  attachmentState = "detaching";
  try {
    CleanUp::waitUntilVgwDetached(ec2, vpc, kinds);
    FAIL() << "no error";
  } catch (const CleanUp::StillPending& e) {
    EXPECT_EQ(std::string(e.what()), "  vgw-old is still detaching");  // the first gateway
  }
  // Fifteen polls with fourteen waits between them, then StillPending. The wait looks at the
  // attachment and not at the gateway's own state, which is why the deleted vgw-old is the one
  // named.
  EXPECT_EQ(callsOf("DescribeVpnGateways").size(), 15u);
  EXPECT_EQ(sleeper.calls(), std::vector<double>(14, 60));
  sleeper.clear();
  int polls = 0;
  // The state changes during the second sleep, so the polls see detaching, detaching, detached,
  // and the wait ends after two sleeps.
  sleeper.onSleep([&](double) {
    if (++polls == 2) attachmentState = "detached";
  });
  CleanUp::waitUntilVgwDetached(ec2, vpc, kinds);
  EXPECT_EQ(sleeper.calls().size(), 2u);
  setMode(1);
  attachmentState = "detaching";
  sleeper.clear();
  // Dry run detached nothing, so waiting for the state to change would only use up all the polls.
  // It returns at once even though the state is still detaching.
  CleanUp::waitUntilVgwDetached(ec2, vpc, kinds);
  EXPECT_TRUE(sleeper.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CleanUpVgw, VirtualInterfacesAreDeletedThenAwaited) {
  // dxvif-x belongs to no gateway and must be left alone. dxvif-2 is down but still exists, so it
  // is deleted like the available one.
  vifs = {{{"virtualInterfaceId", "dxvif-1"},
           {"virtualGatewayId", "vgw-1"},
           {"virtualInterfaceState", "available"}},
          {{"virtualInterfaceId", "dxvif-x"}, {"virtualInterfaceState", "available"}},
          {{"virtualInterfaceId", "dxvif-2"},
           {"virtualGatewayId", "vgw-1"},
           {"virtualInterfaceState", "down"}}};
  int polls = 0;
  // After the first sleep dxvif-1 is still deleting while dxvif-2 is gone; after the second both
  // are deleted. The log names them in list order all the same, and dxvif-2 costs no further wait.
  sleeper.onSleep([&](double) {
    ++polls;
    vifs[0]["virtualInterfaceState"] = polls == 1 ? "deleting" : "deleted";
    vifs[2]["virtualInterfaceState"] = "deleted";
  });
  CleanUp::deleteVif(ec2, dc, vpc, kinds);
  EXPECT_EQ(log.lines(), (Lines{"INFO - Discover VIF for vgw-1 in vpc-1", "INFO   Delete dxvif-1",
                                "INFO   Delete dxvif-2", "INFO   dxvif-1 is deleted",
                                "INFO   dxvif-2 is deleted"}));
  EXPECT_EQ(res.lines(), (Lines{"INFO   deleted VIF: dxvif-1", "INFO   deleted VIF: dxvif-2"}));
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{60, 60}));
  int deletes = 0;
  for (const auto& c : dcCalls)
    if (c.find("DeleteVirtualInterface") != std::string::npos) ++deletes;
  // One request for each interface: the polls that follow only list them and do not repeat the
  // delete.
  EXPECT_EQ(deletes, 2);

  // After the caller's reset the heading comes again; dry run names what it would delete,
  // leaving out the interface already deleted.
  log.clear();
  CleanUp::DEL_VIF = CleanUp::NOT_YET;
  // Only dxvif-1 is made available again. dxvif-2 keeps the state deleted from the first run, so
  // the dry run lists a single id.
  vifs[0]["virtualInterfaceState"] = "available";
  setMode(1);
  CleanUp::deleteVif(ec2, dc, vpc, kinds);
  EXPECT_EQ(log.lines(),
            (Lines{"INFO - Discover VIF for vgw-1 in vpc-1", "INFO   Delete ['dxvif-1']"}));
  // Dry run also ends at DONE although it deleted nothing, so a caller that loops until DONE does
  // not hang.
  EXPECT_EQ(CleanUp::DEL_VIF, CleanUp::DONE);
}

// Interfaces already deleted are neither reported nor asked to go again; a refusal reaches the
// caller at once instead of being asked 15 times.
TEST_F(CleanUpVgw, DeletedInterfacesAreSkippedAndARefusalIsNotRetried) {
  vifs = {{{"virtualInterfaceId", "dxvif-gone"},
           {"virtualGatewayId", "vgw-1"},
           {"virtualInterfaceState", "deleted"}},
          {{"virtualInterfaceId", "dxvif-1"},
           {"virtualGatewayId", "vgw-1"},
           {"virtualInterfaceState", "available"}}};
  // Every delete is refused with a client error. Waiting would not change that, so Refused is
  // thrown without a single sleep.
  answerDeletes(400, R"({"__type":"DirectConnectClientException","message":"not allowed"})");
  EXPECT_THROW(CleanUp::deleteVif(ec2, dc, vpc, kinds), CleanUp::Refused);
  EXPECT_TRUE(sleeper.calls().empty());
  EXPECT_TRUE(res.lines().empty());
  ASSERT_TRUE(CleanUp::Failed);
  EXPECT_EQ(CleanUp::Failed->action, "directconnect:DeleteVirtualInterface");
  int deletes = 0;
  for (const auto& c : dcCalls) {
    // Lookups are passed over. The one delete sent must be for dxvif-1, as dxvif-gone was already
    // deleted when it was listed.
    if (c.find("DeleteVirtualInterface") == std::string::npos) continue;
    ++deletes;
    EXPECT_NE(c.find("dxvif-1"), std::string::npos) << c;
  }
  EXPECT_EQ(deletes, 1);
}

TEST_F(CleanUpVgw, VgwDeletionRetriesWhileInUse) {
  int busy = 1;
  answers["DeleteVpnGateway"] = [&busy](const platform::http::Request&) {
    return busy-- > 0 ? ec2Error("IncorrectState") : ok("DeleteVpnGateway");
  };
  CleanUp::deleteVpnGateway(ec2, vpc, kinds);
  // The heading comes twice because a retry runs the whole step again, including the search for
  // the gateway. The report is written only once, after the delete that worked.
  EXPECT_EQ(log.lines(), (Lines{"INFO - Delete vgw-1 in vpc-1",
                                "INFO   **Retrying** to delete the vgw in next 60 sec..",
                                "INFO - Delete vgw-1 in vpc-1"}));
  EXPECT_EQ(res.lines(), Lines{"INFO   deleted VGW: vgw-1"});
  EXPECT_EQ(sleeper.calls(), std::vector<double>{60});

  answers["DeleteVpnGateway"] = [](const platform::http::Request&) {
    return ec2Error("IncorrectState");
  };
  sleeper.clear();
  res.clear();
  EXPECT_THROW(CleanUp::deleteVpnGateway(ec2, vpc, kinds), platform::aws::ServiceError);
  // Fifteen tries with fourteen waits, as for the detach wait, but here the error from AWS itself
  // is thrown at the end and not StillPending.
  EXPECT_EQ(sleeper.calls().size(), 14u);
  EXPECT_TRUE(res.lines().empty());

  // With only a deleted gateway left there is nothing to remove; the step says so and returns
  // normally, so it can be run again after a finished cleanup.
  gateways = {{"vgw-old", "deleted"}};
  log.clear();
  CleanUp::deleteVpnGateway(ec2, vpc, kinds);
  EXPECT_EQ(log.lines(), Lines{"INFO - VGW not found in vpc-1"});
}

}  // namespace
}  // namespace orvik::sweepkit_test
