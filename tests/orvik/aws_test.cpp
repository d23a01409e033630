// Aws through a scripted EC2/S3 transport: propagations (which the emulator lacks), failures
// part-way through a removal, the association switch's failure and revert paths, the lazy
// listing and the refusal of object keys that leave the target folder.
#include "orvik/aws.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "platform/aws/client.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace orvik::aws_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;
using Form = std::multimap<std::string, std::string>;

// Undoes form encoding: '+' becomes a space and "%2F" becomes '/'. A '%' with fewer than two
// characters after it is copied as it stands, so "a%2" stays "a%2". A '%' followed by something
// that is no hex digit makes std::stoi throw.
std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Steps over the two hex digits; the loop's own increment then passes the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an encoded '&' or '=' inside a value cannot break a
// pair in two. "Action=X&Filter.1.Name=vpc-id" gives two entries; an empty body gives an empty
// form.
Form parseForm(const std::string& body) {
  Form f;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t amp = body.find('&', pos);
    // The last pair has no '&' after it. Taking the end of the body as its separator puts pos past
    // the end and finishes the loop.
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    auto eq = pair.find('=');
    // Without '=' the whole pair becomes the key, because substr(0, npos) takes everything, and
    // the value is empty.
    f.emplace(decode(pair.substr(0, eq)),
              eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    pos = amp + 1;
  }
  return f;
}

// An absent key and an empty value both come back as "". Tests that must prove a parameter was not
// sent therefore use count() on the form instead.
std::string get(const Form& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

// Wraps the inner XML in the element named after the action, so xml("DeleteSubnet", "") is a
// successful, empty DeleteSubnetResponse. The action must match the call being answered.
platform::http::Response xml(const std::string& action, const std::string& inner) {
  platform::http::Response r;
  r.status = 200;
  r.body = "<" + action +
           "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
           "<requestId>r</requestId>" +
           inner + "</" + action + "Response>";
  return r;
}

// An EC2 refusal with status 400. The code and message reappear in the logged text as "An error
// occurred (code) when calling the ... operation: message", which the tests compare.
platform::http::Response ec2Error(const std::string& code, const std::string& message) {
  platform::http::Response r;
  r.status = 400;
  r.body = "<Response><Errors><Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error></Errors><RequestID>r</RequestID></Response>";
  return r;
}

// Answers EC2 actions through handlers; records every action with its form.
class Ec2Fake : public platform::http::Transport {
 public:
  using Handler = std::function<platform::http::Response(const Form&)>;
  // The action in the form body picks the handler. An action without one gets an empty success, so
  // a test scripts just the answers it depends on.
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options&) override {
    Form f = parseForm(request.body);
    std::string action = get(f, "Action");
    // Recorded before the handler runs, so refused calls count in formsOf() just as successful
    // ones do.
    calls.push_back({action, f});
    auto it = handlers.find(action);
    if (it == handlers.end()) return xml(action, "");
    return it->second(f);
  }
  std::vector<std::string> actions(const std::string& only = "") const {
    std::vector<std::string> out;
    for (const auto& [a, f] : calls) {
      if (only.empty() || a == only) out.push_back(a);
    }
    return out;
  }
  // Returns copies in the order sent, so index n is the n-th call of that action since calls was
  // last cleared.
  std::vector<Form> formsOf(const std::string& action) const {
    std::vector<Form> out;
    for (const auto& [a, f] : calls) {
      if (a == action) out.push_back(f);
    }
    return out;
  }
  // Looked up afresh on each send, so a test may replace a handler between two calls of the same
  // client. Handlers that capture locals by reference must not be reached once those locals are
  // gone.
  std::map<std::string, Handler> handlers;
  // Grows over the whole test. Tests that count per run clear it first; the others count the calls
  // of earlier steps too.
  std::vector<std::pair<std::string, Form>> calls;
};

// Builds a client whose requests end in the given transport. The transport is shared, so the test
// can go on changing its handlers and reading its calls after the client is made.
platform::aws::Client fakeClient(std::shared_ptr<platform::http::Transport> t,
                                 const std::string& service = "ec2") {
  platform::aws::ClientOptions o;
  o.transport = std::move(t);
  o.endpointUrl = "http://fake.invalid";
  // One attempt means a scripted failure reaches the code under test at once and is counted once.
  // The test of a retried delete builds its own client for this reason.
  o.maxAttempts = 1;
  o.s3ForcePathStyle = true;
  return platform::aws::Client(service, "us-east-1",
                               platform::aws::Credentials{"AKID", "SECRET", ""}, o);
}

// Takes pairs of attachment id and transit gateway id. Each attachment is available and has the
// same two subnets, so a caller that merged several attachments would return subnets twice.
std::string attachments(const std::vector<std::pair<std::string, std::string>>& atts) {
  std::string s = "<transitGatewayVpcAttachments>";
  for (const auto& [id, tgw] : atts) {
    s += "<item><transitGatewayAttachmentId>" + id +
         "</transitGatewayAttachmentId>"
         "<transitGatewayId>" +
         tgw +
         "</transitGatewayId><state>available</state>"
         "<subnetIds><item>subnet-a</item><item>subnet-b</item></subnetIds></item>";
  }
  return s + "</transitGatewayVpcAttachments>";
}

// Takes pairs of route table id and state. The attachment is not part of the answer; it is known
// just from the request, which is why handlers choose by TransitGatewayAttachmentId.
std::string propagations(const std::vector<std::pair<std::string, std::string>>& props) {
  std::string s = "<transitGatewayAttachmentPropagations>";
  for (const auto& [rt, state] : props) {
    s += "<item><transitGatewayRouteTableId>" + rt + "</transitGatewayRouteTableId><state>" +
         state + "</state></item>";
  }
  return s + "</transitGatewayAttachmentPropagations>";
}

// Gives each test a temporary account folder, a scripted EC2 and the captured log lines. By
// default the VPC hangs on two transit gateways, so code that walks the attachments has a second
// one to reach or to leave alone.
class AwsFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both flags are static and outlive a test. They are cleared here and again in TearDown, so
    // that a test which turns on the dry run does not silence the calls of the next one.
    Aws::DryRun = false;
    Terraform::DryRun = false;
    res::Globals::setupAccountPath(dir.file("acct"), std::nullopt);
    Terraform::setupAccountPath();
    fake = std::make_shared<Ec2Fake>();
    fake->handlers["DescribeTransitGatewayVpcAttachments"] = [](const Form&) {
      return xml("DescribeTransitGatewayVpcAttachments",
                 attachments({{"tgw-attach-1", "tgw-1"}, {"tgw-attach-2", "tgw-2"}}));
    };
  }
  void TearDown() override {
    Aws::DryRun = false;
    Terraform::DryRun = false;
  }
  // The VPC attached once, to tgw-1, whose one route table is rt-1.
  void oneAttachmentAndTable() {
    // Replaces the two attachments of SetUp. With one attachment and one table, the record of
    // static routes under prefix "k" has the single key "k-tgw-attach-1-rt-1".
    fake->handlers["DescribeTransitGatewayVpcAttachments"] = [](const Form&) {
      return xml("DescribeTransitGatewayVpcAttachments", attachments({{"tgw-attach-1", "tgw-1"}}));
    };
    fake->handlers["DescribeTransitGatewayRouteTables"] = [](const Form&) {
      return xml("DescribeTransitGatewayRouteTables",
                 "<transitGatewayRouteTables><item><transitGatewayRouteTableId>rt-1"
                 "</transitGatewayRouteTableId></item></transitGatewayRouteTables>");
    };
  }
  testsupport::TempDir dir;
  // Shared with the clients made from it, so handlers set later in a test apply to a client that
  // already exists.
  std::shared_ptr<Ec2Fake> fake;
  // Collects what is logged under "orvik.aws". Tests compare whole lines, or their start with
  // rfind(text, 0) == 0 where the rest is not fixed.
  test::LogLines lines{"orvik.aws"};
};

// Checks the request as well as the result: the filters sent with and without a gateway, and that
// a single answer is taken where several come back.
TEST_F(AwsFakeTest, LookupsSendTheFiltersAndReadTheFirstAnswer) {
  auto ec2 = fakeClient(fake);
  // Two attachments answer, each with subnet-a and subnet-b. Two entries, not four, show that the
  // first attachment alone is read.
  EXPECT_EQ(Aws::getTgwAttachementSubnets(ec2, "vpc-1", std::nullopt),
            (std::vector<std::string>{"subnet-a", "subnet-b"}));
  Aws::getTgwAttachementSubnets(ec2, "vpc-1", std::string("tgw-9"));
  auto forms = fake->formsOf("DescribeTransitGatewayVpcAttachments");
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(get(forms[0], "Filter.1.Name"), "vpc-id");
  EXPECT_EQ(get(forms[0], "Filter.1.Value.1"), "vpc-1");
  EXPECT_EQ(get(forms[0], "Filter.2.Name"), "state");
  EXPECT_EQ(get(forms[0], "Filter.2.Value.1"), "available");
  // Uses count() because get() could not tell a missing filter from an empty one.
  EXPECT_EQ(forms[0].count("Filter.3.Name"), 0u);
  EXPECT_EQ(get(forms[1], "Filter.3.Name"), "transit-gateway-id");
  EXPECT_EQ(get(forms[1], "Filter.3.Value.1"), "tgw-9");
  // Outside a dry run no DryRun parameter may be sent at all; EC2 would otherwise check the
  // permission without doing the work.
  for (const auto& [a, f] : fake->calls) EXPECT_EQ(f.count("DryRun"), 0u);

  // No handler is set yet, so the answer is an empty success: no gateway gives nullopt, not an
  // error.
  EXPECT_EQ(Aws::getTgwId(ec2), std::nullopt);
  fake->handlers["DescribeTransitGateways"] = [](const Form&) {
    return xml("DescribeTransitGateways",
               "<transitGatewaySet><item><transitGatewayId>tgw-1</transitGatewayId></item>"
               "<item><transitGatewayId>tgw-2</transitGatewayId></item></transitGatewaySet>");
  };
  EXPECT_EQ(Aws::getTgwId(ec2), std::optional<std::string>("tgw-1"));
}

// Runs a removal and then its revert on the same record, so the second half depends on what the
// first left in info. The removal meets an attachment without propagations and one refused
// disable.
TEST_F(AwsFakeTest, PropagationsOfEveryAttachmentAreKeptAndRestoredWhereTheyCameFrom) {
  fake->handlers["DescribeTransitGatewayVpcAttachments"] = [](const Form&) {
    return xml("DescribeTransitGatewayVpcAttachments", attachments({{"tgw-attach-0", "tgw-0"},
                                                                    {"tgw-attach-1", "tgw-1"},
                                                                    {"tgw-attach-2", "tgw-2"}}));
  };
  fake->handlers["GetTransitGatewayAttachmentPropagations"] = [](const Form& f) {
    std::string att = get(f, "TransitGatewayAttachmentId");
    if (att == "tgw-attach-0") return xml("GetTransitGatewayAttachmentPropagations", "");
    if (att == "tgw-attach-1") {
      return xml("GetTransitGatewayAttachmentPropagations",
                 propagations({{"tgw-rtb-1", "enabled"}, {"tgw-rtb-x", "disabled"}}));
    }
    return xml("GetTransitGatewayAttachmentPropagations", propagations({{"tgw-rtb-2", "enabled"}}));
  };
  fake->handlers["DisableTransitGatewayRouteTablePropagation"] = [](const Form& f) {
    if (get(f, "TransitGatewayRouteTableId") == "tgw-rtb-x") {
      return ec2Error("InvalidParameter", "not propagating");
    }
    return xml("DisableTransitGatewayRouteTablePropagation", "");
  };
  auto ec2 = fakeClient(fake);
  Json info = Json::object();
  // A forward run starts the list anew: the two entries expected below leave no room for this
  // leftover.
  info["k"] = Json::array({"stale"});
  int saves = 0;
  // False because one disable was refused, even though the walk went on and disabled the rest.
  EXPECT_FALSE(Aws::mgmtTgwAttachementPropagatedRoute(false, info, "k", ec2, "vpc-1", std::nullopt,
                                                      [&] { ++saves; }));

  // The attachment without propagations does not end the walk; both lists are kept, less the
  // propagation whose disabling was refused (it is still on: nothing to enable later).
  ASSERT_EQ(info["k"].size(), 2u);
  EXPECT_EQ(info["k"][0], (Json{{"TransitGatewayRouteTableId", "tgw-rtb-1"},
                                {"State", "enabled"},
                                {"TransitGatewayAttachmentId", "tgw-attach-1"}}));
  EXPECT_EQ(info["k"][1]["TransitGatewayAttachmentId"], "tgw-attach-2");
  // The four saves are tgw-rtb-1 recorded, tgw-rtb-x recorded, tgw-rtb-x taken out after its
  // refusal, and tgw-rtb-2 recorded. Saving before the call means an interrupted run still knows
  // what it may have disabled.
  EXPECT_EQ(saves, 4);  // each record before its disabling, and after the refusal
  auto disabled = fake->formsOf("DisableTransitGatewayRouteTablePropagation");
  ASSERT_EQ(disabled.size(), 3u);  // the disabled one too; its refusal is an ERROR
  EXPECT_EQ(get(disabled[2], "TransitGatewayAttachmentId"), "tgw-attach-2");
  // Parentheses of the service error appear as \x28 and \x29 in the log, while the exception's own
  // text keeps them plain.
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{
                "INFO - Disable route table propogation for tgw-rtb-1",
                "INFO - Disable route table propogation for tgw-rtb-x",
                "ERROR   **Error** An error occurred \\x28InvalidParameter\\x29 when calling the "
                "DisableTransitGatewayRouteTablePropagation operation: not propagating",
                "INFO - Disable route table propogation for tgw-rtb-2"}));

  // Revert after tgw-attach-2 went away: tgw-rtb-1 back on tgw-attach-1; the other is reported.
  fake->handlers["DescribeTransitGatewayVpcAttachments"] = [](const Form&) {
    return xml("DescribeTransitGatewayVpcAttachments", attachments({{"tgw-attach-1", "tgw-1"}}));
  };
  lines.clear();
  // Copied first, because the revert below takes restored entries out of info while it runs.
  const Json gone = info["k"][1];
  // False as long as an entry remains: tgw-rtb-2 belonged to an attachment that is no longer
  // listed, so it cannot be enabled.
  EXPECT_FALSE(Aws::mgmtTgwAttachementPropagatedRoute(true, info, "k", ec2, "vpc-1", std::nullopt));
  EXPECT_EQ(info["k"], Json::array({gone}));  // only what is left to enable
  auto enabled = fake->formsOf("EnableTransitGatewayRouteTablePropagation");
  // One enable for two recorded entries: the table of the missing attachment must not be enabled
  // on the attachment that is left.
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(get(enabled[0], "TransitGatewayRouteTableId"), "tgw-rtb-1");
  EXPECT_EQ(get(enabled[0], "TransitGatewayAttachmentId"), "tgw-attach-1");
  ASSERT_EQ(lines.lines().size(), 2u);
  EXPECT_EQ(lines.lines()[0], "INFO - Enable route table propogation for tgw-rtb-1");
  EXPECT_EQ(lines.lines()[1].rfind(
                "ERROR   **Error** saved propagation of tgw-attach-2 into tgw-rtb-2", 0),
            0u);

  // An older record without attachment ids applies to every attachment; dry run calls nothing.
  Json old{{"k", Json::array(
                     {Json{{"TransitGatewayRouteTableId", "tgw-rtb-9"}, {"State", "enabled"}}})}};
  Aws::setDryRun();
  lines.clear();
  const Json oldBefore = old;
  Aws::mgmtTgwAttachementPropagatedRoute(true, old, "k", ec2, "vpc-1", std::nullopt);
  // A dry run must leave the record whole. Taking the entry out would lose the propagation that a
  // later real revert has to enable.
  EXPECT_EQ(old, oldBefore);
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"INFO - Enable route table propogation for tgw-rtb-9"}));
  // Still the one call of the revert above; the dry run added none.
  EXPECT_EQ(fake->formsOf("EnableTransitGatewayRouteTablePropagation").size(), 1u);
  // No entry under the key: nothing at all.
  lines.clear();
  Json none = Json::object();
  Aws::mgmtTgwAttachementPropagatedRoute(true, none, "k", ec2, "vpc-1", std::nullopt);
  EXPECT_TRUE(lines.lines().empty());
}

// The first attachment is disabled, then listing the propagations of the second is refused. The
// entry of the first must survive the failure, since it is what a revert needs.
TEST_F(AwsFakeTest, ForwardPropagationFailurePartWayKeepsTheRecordAndReportsIt) {
  fake->handlers["GetTransitGatewayAttachmentPropagations"] = [](const Form& f) {
    if (get(f, "TransitGatewayAttachmentId") == "tgw-attach-2") {
      return ec2Error("UnauthorizedOperation", "denied");
    }
    return xml("GetTransitGatewayAttachmentPropagations", propagations({{"tgw-rtb-1", "enabled"}}));
  };
  auto ec2 = fakeClient(fake);
  Json info = Json::object();
  EXPECT_FALSE(
      Aws::mgmtTgwAttachementPropagatedRoute(false, info, "k", ec2, "vpc-1", std::nullopt));
  ASSERT_EQ(info["k"].size(), 1u);
  EXPECT_EQ(info["k"][0]["TransitGatewayAttachmentId"], "tgw-attach-1");
  // The reason after the colon is left out of the comparison; the line must be the last one and
  // start this way.
  EXPECT_EQ(lines.lines().back().rfind(
                "ERROR   **Error** removal of route propagations for vpc-1 stopped: ", 0),
            0u);
}

// A disable refused for a permission the caller names (its grant) ends the removal of the
// VPC's propagations at the first: the next would be refused the same way; nothing of it is
// recorded, since nothing was disabled. A refusal it does not name is an ERROR, not an Alert.
TEST_F(AwsFakeTest, ADisableTheCallerNamesEndsTheRemovalAtTheFirst) {
  // One attachment keeps the count simple: both propagations below belong to it, so the number of
  // disables shows whether the walk stopped.
  oneAttachmentAndTable();
  fake->handlers["GetTransitGatewayAttachmentPropagations"] = [](const Form&) {
    return xml("GetTransitGatewayAttachmentPropagations",
               propagations({{"tgw-rtb-1", "enabled"}, {"tgw-rtb-2", "enabled"}}));
  };
  fake->handlers["DisableTransitGatewayRouteTablePropagation"] = [](const Form&) {
    return ec2Error("UnauthorizedOperation", "denied");
  };
  auto ec2 = fakeClient(fake);
  // The callback's answer is the sole difference between the two rounds: true claims the refusal
  // and ends the removal, false leaves it to be logged as an ERROR.
  for (const bool names : {true, false}) {
    SCOPED_TRACE(names);
    Json info = Json::object();
    std::vector<std::string> named;
    lines.clear();
    // Without this the second round would count the disable of the first as well, giving 3 instead
    // of 2.
    fake->calls.clear();
    // The empty braces stand for the save callback, which this test does not use; the last
    // argument is asked about each refused disable.
    EXPECT_FALSE(
        Aws::mgmtTgwAttachementPropagatedRoute(false, info, "k", ec2, "vpc-1", std::nullopt, {},
                                               [&](const std::string& what, const std::exception&) {
                                                 named.push_back(what);
                                                 return names;
                                               }));
    // The key itself is gone, not left with an empty list, so a later revert finds nothing to do.
    // This holds in both rounds, since each disable was refused.
    EXPECT_EQ(info, Json::object());
    EXPECT_EQ(fake->formsOf("DisableTransitGatewayRouteTablePropagation").size(), names ? 1u : 2u);
    if (names) {
      EXPECT_EQ(named, (std::vector<std::string>{
                           "the propagation of tgw-attach-1 of vpc-1 into tgw-rtb-1 is not "
                           "disabled"}));
      EXPECT_EQ(lines.lines(),
                (std::vector<std::string>{"INFO - Disable route table propogation for tgw-rtb-1"}));
    } else {
      // Two propagations with two lines each: the INFO that announces the disable and the ERROR
      // for its refusal.
      ASSERT_EQ(lines.lines().size(), 4u);
      EXPECT_EQ(lines.lines()[1].rfind(
                    "ERROR   **Error** An error occurred \\x28UnauthorizedOperation\\x29", 0),
                0u);
    }
  }
}

// Removes the static routes of a VPC with two attachments, has the second deletion refused, then
// reverts from the record left behind. A refused deletion ends the removal; a refused creation
// does not end the revert.
TEST_F(AwsFakeTest, StaticRouteRemovalStoppedPartWayHandsBackWhatWasRemoved) {
  // Builds the table id from the gateway asked for, tgw-1 giving rt-tgw-1, so each table in a
  // record key shows which gateway it was looked up for.
  fake->handlers["DescribeTransitGatewayRouteTables"] = [](const Form& f) {
    std::string tgw = get(f, "Filter.1.Value.1");
    return xml("DescribeTransitGatewayRouteTables",
               "<transitGatewayRouteTables><item><transitGatewayRouteTableId>rt-" + tgw +
                   "</transitGatewayRouteTableId></item></transitGatewayRouteTables>");
  };
  // The middle route has a prefix list in place of a CIDR. It cannot be recorded by CIDR, so it is
  // reported and skipped while the route after it is still handled.
  fake->handlers["SearchTransitGatewayRoutes"] = [](const Form&) {
    return xml("SearchTransitGatewayRoutes",
               "<routeSet><item><destinationCidrBlock>10.1.0.0/16</destinationCidrBlock></item>"
               "<item><prefixListId>pl-1</prefixListId></item>"
               "<item><destinationCidrBlock>10.2.0.0/16</destinationCidrBlock></item></routeSet>");
  };
  fake->handlers["DeleteTransitGatewayRoute"] = [](const Form& f) {
    if (get(f, "DestinationCidrBlock") == "10.2.0.0/16") return ec2Error("IncorrectState", "busy");
    return xml("DeleteTransitGatewayRoute", "");
  };
  auto ec2 = fakeClient(fake);
  // Keys are the prefix, the attachment id and the route table id joined by '-'. The entry already
  // here stands for an earlier run that stopped part-way; unlike the propagation list, it must be
  // added to, not replaced.
  Json info{{"k-tgw-attach-1-rt-tgw-1", Json::array({"10.9.0.0/16"})}};
  std::vector<Json> saved;  // the record as each save saw it
  EXPECT_FALSE(Aws::mgmtTgwAttachmentStaticRoute(false, info, "k", ec2, "vpc-1", std::nullopt,
                                                 [&] { saved.push_back(info); }));
  // Appended after the earlier entry; the refused CIDR is taken out again; tgw-attach-2 not
  // reached.
  EXPECT_EQ(info, (Json{{"k-tgw-attach-1-rt-tgw-1", Json::array({"10.9.0.0/16", "10.1.0.0/16"})}}));
  // Each CIDR is saved before its deletion is sent.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["k-tgw-attach-1-rt-tgw-1"].back(), "10.1.0.0/16");
  EXPECT_EQ(saved[1]["k-tgw-attach-1-rt-tgw-1"].back(), "10.2.0.0/16");
  EXPECT_EQ(saved[2], info);
  // A second search would mean the removal went on to tgw-attach-2 after the refusal.
  EXPECT_EQ(fake->formsOf("SearchTransitGatewayRoutes").size(), 1u);
  auto search = fake->formsOf("SearchTransitGatewayRoutes")[0];
  EXPECT_EQ(get(search, "TransitGatewayRouteTableId"), "rt-tgw-1");
  EXPECT_EQ(get(search, "Filter.1.Name"), "attachment.transit-gateway-attachment-id");
  EXPECT_EQ(get(search, "Filter.1.Value.1"), "tgw-attach-1");
  EXPECT_EQ(get(search, "Filter.2.Name"), "type");
  EXPECT_EQ(get(search, "Filter.2.Value.1"), "static");
  const auto& l = lines.lines();
  // One heading, two deletions, one error for the route without a CIDR and one for the stop.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "INFO - Delete static route(s) for tgw-attach-1 from tgw-1/rt-tgw-1");
  EXPECT_EQ(l[1], "INFO   delete route 10.1.0.0/16");
  EXPECT_EQ(l[2].rfind("ERROR   **Error** static route without destination CIDR", 0), 0u);
  EXPECT_EQ(l[3], "INFO   delete route 10.2.0.0/16");
  EXPECT_EQ(l[4].rfind("ERROR   **Error** removal of static routes for vpc-1 stopped: ", 0), 0u);

  // Restore: only the matching key; the record of another attachment of this VPC is reported.
  info["k-tgw-attach-gone-rt-tgw-1"] = Json::array({"10.5.0.0/16"});
  // Names an attachment and table that do exist, but under another prefix than "k". It must be
  // neither restored nor reported, since it belongs to another VPC's record.
  info["other-vpc-tgw-attach-1-rt-tgw-1"] = Json::array({"10.6.0.0/16"});
  // Refuses the first recorded route so that the second shows whether the revert carries on.
  fake->handlers["CreateTransitGatewayRoute"] = [](const Form& f) {
    if (get(f, "DestinationCidrBlock") == "10.9.0.0/16")
      return ec2Error("RouteAlreadyExists", "exists");
    return xml("CreateTransitGatewayRoute", "");
  };
  lines.clear();
  // False because the refused route and the entry of the missing attachment are both still to be
  // restored.
  EXPECT_FALSE(Aws::mgmtTgwAttachmentStaticRoute(true, info, "k", ec2, "vpc-1", std::nullopt));
  // What was restored leaves the record; the refused and the unmatched entries stay.
  EXPECT_EQ(info, (Json{{"k-tgw-attach-1-rt-tgw-1", Json::array({"10.9.0.0/16"})},
                        {"k-tgw-attach-gone-rt-tgw-1", Json::array({"10.5.0.0/16"})},
                        {"other-vpc-tgw-attach-1-rt-tgw-1", Json::array({"10.6.0.0/16"})}}));
  auto created = fake->formsOf("CreateTransitGatewayRoute");
  // Both recorded routes of the matching key were tried, in recorded order; the routes of the
  // other two keys were not sent.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(get(created[1], "DestinationCidrBlock"), "10.1.0.0/16");
  EXPECT_EQ(get(created[1], "TransitGatewayRouteTableId"), "rt-tgw-1");
  EXPECT_EQ(get(created[1], "TransitGatewayAttachmentId"), "tgw-attach-1");
  // A heading, then the first route with its error, the second route, and the error for the
  // unmatched key. Nothing is said of the key with the other prefix.
  ASSERT_EQ(lines.lines().size(), 5u);
  EXPECT_EQ(lines.lines()[0],
            "INFO - Restore static route(s) for tgw-attach-1 into tgw-1/rt-tgw-1");
  EXPECT_EQ(lines.lines()[1], "INFO   add route 10.9.0.0/16");
  EXPECT_EQ(
      lines.lines()[2].rfind("ERROR   **Error** An error occurred \\x28RouteAlreadyExists\\x29", 0),
      0u);
  EXPECT_EQ(lines.lines()[3], "INFO   add route 10.1.0.0/16");
  EXPECT_EQ(lines.lines()[4].rfind("ERROR   **Error** saved static route(s) ['10.5.0.0/16'] of "
                                   "k-tgw-attach-gone-rt-tgw-1",
                                   0),
            0u);

  // A route or a key of a hand-edited record holding a line feed never starts a line of its own,
  // and one holding parentheses never reads as a command the line gives.
  const struct {
    // The first three are put into the record; added and named are how the log must show them. A
    // line feed makes the value quoted with a visible \n, while parentheses become \x28 and \x29
    // without quotes.
    std::string cidr, key, unmatched, added, named;
  } forged[] = {{"10.254.0.0/16\nINFO forged", "k-gone\nINFO forged", "10.7.0.0/16",
                 "'10.254.0.0/16\\nINFO forged'", "['10.7.0.0/16'] of 'k-gone\\nINFO forged'"},
                {"10.0.0.0/16 (rm -r out)", "k-gone (orvik.cleanup)",
                 "(orvik.cutover_run --revert)", "10.0.0.0/16 \\x28rm -r out\\x29",
                 "['\\x28orvik.cutover_run --revert\\x29'] of k-gone \\x28orvik.cleanup\\x29"}};
  for (const auto& row : forged) {
    // The first key matches the attachment and table in place, so its route is added. The second
    // starts with "k-" but matches neither, so its key and its route both end up in the error
    // line.
    info = {{"k-tgw-attach-1-rt-tgw-1", Json::array({row.cidr})},
            {row.key, Json::array({row.unmatched})}};
    lines.clear();
    EXPECT_FALSE(Aws::mgmtTgwAttachmentStaticRoute(true, info, "k", ec2, "vpc-1", std::nullopt));
    // Exactly three: heading, route and error. A line feed written through unescaped would have
    // made more.
    ASSERT_EQ(lines.lines().size(), 3u);
    EXPECT_EQ(lines.lines()[1], "INFO   add route " + row.added);
    EXPECT_EQ(lines.lines()[2], "ERROR   **Error** saved static route(s) " + row.named +
                                    " match no available attachment and route table; not restored");
  }
}

// The outcome must be the same as for a plain successful delete: the call returns true and the
// route stays recorded, so that a revert puts it back.
TEST_F(AwsFakeTest, ARouteAlreadyGoneOnARetriedDeleteCountsAsDeleted) {
  oneAttachmentAndTable();
  fake->handlers["SearchTransitGatewayRoutes"] = [](const Form&) {
    return xml("SearchTransitGatewayRoutes",
               "<routeSet><item><destinationCidrBlock>10.1.0.0/16</destinationCidrBlock></item>"
               "</routeSet>");
  };
  // The first answer is lost after AWS deleted the route; the retry finds it gone.
  int tries = 0;
  // Counts the attempts: the first gets status 500, the second a 400 saying that the route does
  // not exist.
  fake->handlers["DeleteTransitGatewayRoute"] = [&](const Form&) {
    platform::http::Response lost = ec2Error("InternalError", "lost");
    lost.status = 500;
    return ++tries == 1 ? lost : ec2Error("InvalidRoute.NotFound", "no route");
  };
  // Built by hand since fakeClient() allows a single attempt, with which the second answer would
  // never be asked for.
  platform::aws::ClientOptions o;
  o.transport = fake;
  o.endpointUrl = "http://fake.invalid";
  o.maxAttempts = 2;
  // A fixed value takes the chance out of the wait between the two attempts.
  o.jitter = [] { return 0.5; };
  platform::aws::Client ec2("ec2", "us-east-1", {"AKID", "SECRET", ""}, o);
  test::RecordedSleeps sleeps;
  Json info = Json::object();
  EXPECT_TRUE(Aws::mgmtTgwAttachmentStaticRoute(false, info, "k", ec2, "vpc-1", std::nullopt));
  EXPECT_EQ(tries, 2);
  // Dropping the route on "not found" would lose it: the first attempt had removed it, and the
  // record is all that remembers it.
  EXPECT_EQ(info, (Json{{"k-tgw-attach-1-rt-1", Json::array({"10.1.0.0/16"})}}));
}

// A server error with status 500: the caller cannot tell from it whether the request took effect,
// so the code has to look at the actual state. The 400 of ec2Error() is a definite refusal.
platform::http::Response lostAnswer() {
  platform::http::Response r = ec2Error("InternalError", "lost");
  r.status = 500;
  return r;
}

// An undo that fails while its target is already as recorded (put back by an earlier revert, or
// by this very request whose answer was lost) is done; toward anything else it stays an ERROR
// and stays recorded. A route that stands before the undo is not sent for: toward the same
// attachment it is done, toward another it was put there by other hands since the switch, and
// is left, named in an Alert, and leaves the record.
TEST_F(AwsFakeTest, AFailedRestoreWhoseTargetIsInPlaceIsDone) {
  // One case of a revert of a single recorded route. The search answers with before until the
  // create call is sent and with after from then on.
  struct Row {
    const char* name;
    platform::http::Response answer;  // to the create call
    std::string before, after;        // attachment of the route found before / after ("" none)
    bool done;                        // it leaves the record
    std::string last;                 // the start of the last line logged
  };
  // The same line is expected whether the route was found before sending or just after a failed
  // create; both count as restored.
  const std::string already = "INFO   route 10.1.0.0/16 is toward tgw-attach-1 already";
  const std::vector<Row> rows = {
      {"exists toward the same attachment", ec2Error("RouteAlreadyExists", "exists"), "",
       "tgw-attach-1", true, already},
      {"exists toward another attachment", ec2Error("RouteAlreadyExists", "exists"), "",
       "tgw-attach-9", false, "ERROR   **Error** "},
      {"answer lost, route there", lostAnswer(), "", "tgw-attach-1", true, already},
      {"answer lost, route absent", lostAnswer(), "", "", false, "ERROR   **Error** "},
      {"stands toward the same attachment", lostAnswer(), "tgw-attach-1", "tgw-attach-1", true,
       already},
      {"stands toward another attachment", lostAnswer(), "tgw-attach-9", "tgw-attach-9", true,
       "WARNING   **Alert** TGW static route 10.1.0.0/16 in rt-1 is toward tgw-attach-9, not "
       "removed as its switch left it: it is left as it is (its revert would put it back toward "
       "tgw-attach-1)"},
  };
  oneAttachmentAndTable();
  auto ec2 = fakeClient(fake);
  for (const Row& row : rows) {
    // Set by the create handler and read by the search handler, which lets one handler show the
    // table before and after the request.
    bool sent = false;
    fake->handlers["CreateTransitGatewayRoute"] = [&](const Form&) {
      sent = true;
      return row.answer;
    };
    // The expectations inside require the revert to search for exactly the recorded CIDR. A
    // broader search could return other routes and take one of them for the target.
    fake->handlers["SearchTransitGatewayRoutes"] = [&](const Form& f) {
      EXPECT_EQ(get(f, "Filter.1.Name"), "route-search.exact-match");
      EXPECT_EQ(get(f, "Filter.1.Value.1"), "10.1.0.0/16");
      const std::string& toward = sent ? row.after : row.before;
      // An empty route set is how "no such route" is answered; it is a success, not an error.
      if (toward.empty()) return xml("SearchTransitGatewayRoutes", "<routeSet/>");
      return xml("SearchTransitGatewayRoutes",
                 "<routeSet><item><destinationCidrBlock>10.1.0.0/16</destinationCidrBlock>"
                 "<type>static</type><state>active</state><transitGatewayAttachments><item>"
                 "<transitGatewayAttachmentId>" +
                     toward +
                     "</transitGatewayAttachmentId></item></transitGatewayAttachments></item>"
                     "</routeSet>");
    };
    // The key fits the attachment and table set up above, so the row's outcome depends on the
    // route alone.
    Json info{{"k-tgw-attach-1-rt-1", Json::array({"10.1.0.0/16"})}};
    // Kept for the comparison below, since the revert changes info in place.
    const Json recorded = info;
    lines.clear();
    EXPECT_EQ(Aws::mgmtTgwAttachmentStaticRoute(true, info, "k", ec2, "vpc-1", std::nullopt),
              row.done)
        << row.name;
    // A restored route takes its key along when the list becomes empty, hence an empty object;
    // otherwise the record must be untouched.
    EXPECT_EQ(info, row.done ? Json::object() : recorded) << row.name;
    EXPECT_EQ(lines.lines().back().rfind(row.last, 0), 0u) << row.name << lines.lines().back();
    // The create goes out just when the first search found no route. Where one stands already,
    // toward either attachment, nothing may be sent.
    EXPECT_EQ(sent, row.before.empty()) << row.name;
  }
}

// Enabling a propagation that is on already restores it; a disable refused leaves nothing to
// enable, one without an answer stays recorded; each record is saved just before its disable.
TEST_F(AwsFakeTest, PropagationsAreRecordedOneByOneAndAnEnabledOneIsRestored) {
  // A single attachment, so that the lengths saved below count tables and nothing else.
  fake->handlers["DescribeTransitGatewayVpcAttachments"] = [](const Form&) {
    return xml("DescribeTransitGatewayVpcAttachments", attachments({{"tgw-attach-1", "tgw-1"}}));
  };
  bool on = false;  // the state of tgw-rtb-2 that AWS reports
  // Reads on at each call, so the rows further down can change what is reported without a new
  // handler.
  fake->handlers["GetTransitGatewayAttachmentPropagations"] = [&](const Form&) {
    return xml("GetTransitGatewayAttachmentPropagations",
               propagations({{"tgw-rtb-1", "enabled"},
                             {"tgw-rtb-2", on ? "enabled" : "disabled"},
                             {"tgw-rtb-3", "enabled"}}));
  };
  // Gives one outcome per table: no usable answer for tgw-rtb-1, a definite refusal for tgw-rtb-2
  // and success for tgw-rtb-3.
  fake->handlers["DisableTransitGatewayRouteTablePropagation"] = [](const Form& f) {
    const std::string rt = get(f, "TransitGatewayRouteTableId");
    if (rt == "tgw-rtb-1") return lostAnswer();
    if (rt == "tgw-rtb-2") return ec2Error("IncorrectState", "busy");
    return xml("DisableTransitGatewayRouteTablePropagation", "");
  };
  auto ec2 = fakeClient(fake);
  Json info = Json::object();
  std::vector<std::size_t> saved;  // the record's length at each save
  EXPECT_FALSE(Aws::mgmtTgwAttachementPropagatedRoute(false, info, "k", ec2, "vpc-1", std::nullopt,
                                                      [&] { saved.push_back(info["k"].size()); }));
  // Lengths traced: tgw-rtb-1 recorded makes 1 and stays, tgw-rtb-2 makes 2, its refusal brings it
  // back to 1, and tgw-rtb-3 makes 2 again.
  EXPECT_EQ(saved, (std::vector<std::size_t>{1, 2, 1, 2}));
  ASSERT_EQ(info["k"].size(), 2u);
  EXPECT_EQ(info["k"][0]["TransitGatewayRouteTableId"], "tgw-rtb-1");  // maybe off: kept
  EXPECT_EQ(info["k"][1]["TransitGatewayRouteTableId"], "tgw-rtb-3");

  // One case of enabling a single recorded propagation: the answer to the call, the state reported
  // afterwards, and whether the entry may leave the record.
  struct Row {
    const char* name;
    platform::http::Response answer;  // to the enable call
    bool onAfterwards;
    bool restored;
  };
  // The duplicate row reports the table as not enabled and still counts as restored: that error
  // code suffices by itself. For a lost answer the reported state decides.
  const std::vector<Row> rows = {
      {"duplicate", ec2Error("TransitGatewayRouteTablePropagation.Duplicate", "on"), false, true},
      {"answer lost, found enabled", lostAnswer(), true, true},
      {"answer lost, not enabled", lostAnswer(), false, false},
      {"refused", ec2Error("IncorrectState", "busy"), false, false},
  };
  for (const Row& row : rows) {
    fake->handlers["EnableTransitGatewayRouteTablePropagation"] = [&](const Form&) {
      return row.answer;
    };
    // Must be set before the revert, since the propagations handler reads it when the lost answer
    // is followed up.
    on = row.onAfterwards;
    Json record{{"k", Json::array({Json{{"TransitGatewayRouteTableId", "tgw-rtb-2"},
                                        {"State", "enabled"},
                                        {"TransitGatewayAttachmentId", "tgw-attach-1"}}})}};
    const Json before = record;
    EXPECT_EQ(Aws::mgmtTgwAttachementPropagatedRoute(true, record, "k", ec2, "vpc-1", std::nullopt),
              row.restored)
        << row.name;
    // As with static routes, the key goes when its last entry is restored, and a failed enable
    // leaves the record as it was.
    EXPECT_EQ(record, row.restored ? Json::object() : before) << row.name;
  }
}

// Data for moving associations from one route table to another. The three pairs in map cover a
// table with associations, one missing from assocs and one with an empty list.
class SwitchTest : public AwsFakeTest {
 protected:
  Json map{{"rtb-1", "rtb-2"}, {"rtb-3", "rtb-4"}, {"rtb-5", "rtb-6"}};
  // Of the three associations of rtb-1, a-m is the main one and has no SubnetId. rtb-3 is left out
  // on purpose and rtb-5 is empty; each gives its own Alert.
  Json assocs{
      {"rtb-1", Json::array({Json{{"RouteTableAssociationId", "a-1"}, {"SubnetId", "subnet-1"}},
                             Json{{"RouteTableAssociationId", "a-2"}, {"SubnetId", "subnet-2"}},
                             Json{{"RouteTableAssociationId", "a-m"}, {"Main", true}}})},
      {"rtb-5", Json::array()}};
  // Turns on the writing of Terraform blocks and of the import script, which in turn makes a
  // forward run need discovery.json.
  Json yaml{{"import_resources", true}};
  // Each move not made, as the switch is told of it; the next one follows.
  std::vector<std::string> unmoved;
  // Notes the move that was not made and returns true, which tells the switch to go on with the
  // next association; returning false ends it.
  std::function<bool(const Aws::Unmoved&)> goOn = [this](const Aws::Unmoved& u) {
    unmoved.push_back(u.what + " to " + u.table + ": " + u.answer.what());
    return true;
  };
};

// Meets three outcomes in one run: a-1 loses its answer but did move, a-2 is refused, and the main
// association a-m moves plainly. Files are written for the first and the last.
TEST_F(SwitchTest, ABlockIsWrittenOnlyForAMoveThatSucceeded) {
  Terraform::storeJsonInfo(
      "discovery.json",
      {{"subnetResourceNames", {{"vpc-1", {{"subnet-1", "app_a"}, {"subnet-2", "app_b"}}}}}});
  // a-m falls through to the success at the end; the other two get their failures.
  fake->handlers["ReplaceRouteTableAssociation"] = [](const Form& f) {
    if (get(f, "AssociationId") == "a-2") return ec2Error("InvalidAssociationID.NotFound", "gone");
    if (get(f, "AssociationId") == "a-1") return lostAnswer();
    return xml("ReplaceRouteTableAssociation", "<newAssociationId>n</newAssociationId>");
  };
  // The move of a-1 went through all the same: subnet-1 is on rtb-2, subnet-2 is not.
  fake->handlers["DescribeRouteTables"] = [](const Form& f) {
    EXPECT_EQ(get(f, "RouteTableId.1"), "rtb-2");
    return xml("DescribeRouteTables",
               "<routeTableSet><item><routeTableId>rtb-2</routeTableId><associationSet><item>"
               "<routeTableAssociationId>n</routeTableAssociationId><subnetId>subnet-1</subnetId>"
               "<associationState><state>associated</state></associationState></item>"
               "</associationSet></item></routeTableSet>");
  };
  auto ec2 = fakeClient(fake);
  // False because a-2 was not moved, though both other moves were made.
  EXPECT_FALSE(Aws::updateSubnetAssociation(false, ec2, "us-east-1", "spoke_us_east_1", "vpc-1",
                                            map, assocs, yaml, goOn));
  auto moves = fake->formsOf("ReplaceRouteTableAssociation");
  // All three belong to rtb-1. Neither the missing rtb-3 nor the empty rtb-5 may cause a request.
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(get(moves[0], "RouteTableId"), "rtb-2");
  EXPECT_EQ(get(moves[0], "AssociationId"), "a-1");
  EXPECT_EQ(moves[0].count("DryRun"), 0u);
  // The file is named after the region and the VPC, "us-east-1" and "vpc-1" here.
  std::string tf = dir.read("acct/aws-us-east-1-vpc-1.tf");
  EXPECT_NE(tf.find("\"subnet-1_rtb-2\""), std::string::npos);
  EXPECT_NE(tf.find("aws_subnet.app_a.id"), std::string::npos);
  // The block points at the new table through the module, by the name of the old one: rtb-1
  // appears as "org_rtb-1".
  EXPECT_NE(tf.find("module.vpc-1.aws_route_table_korvane_managed[\"org_rtb-1\"].id"),
            std::string::npos);
  EXPECT_EQ(tf.find("subnet-2"), std::string::npos);  // its move failed
  EXPECT_NE(tf.find("aws_main_route_table_association\" \"vpc-1_rtb-2\""), std::string::npos);
  // Compared whole: there is a line for subnet-1 alone, none for the refused subnet-2 and none for
  // the main association.
  EXPECT_EQ(dir.read("acct/terraform-import-associations.sh"),
            "terraform import aws_route_table_association.subnet-1_rtb-2 subnet-1/rtb-2\n");
  // The refusal of a-2 adds no line of its own, since it goes to the callback. The lost answer of
  // a-1 is settled by the line saying it is on rtb-2 already.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                               "INFO - Switch subnet(s) from rtb-1 to rtb-2", "INFO   a-1 subnet-1",
                               "INFO   a-1 is on rtb-2 already", "INFO   a-2 subnet-2",
                               "INFO   a-m Main", "INFO - Switch subnet(s) from rtb-3 to rtb-4",
                               "WARNING   **Alert** rtb-3 not found",
                               "INFO - Switch subnet(s) from rtb-5 to rtb-6",
                               "WARNING   **Alert** no subnets associated with rtb-5"}));
  // Parentheses are plain here because this is the text of the exception, not a log line.
  EXPECT_EQ(unmoved, (std::vector<std::string>{
                         "subnet-2 to rtb-2: An error occurred (InvalidAssociationID.NotFound) "
                         "when calling the ReplaceRouteTableAssociation operation: gone"}));
  // Told to stop there, the moves end with it: the main association stays where it is.
  fake->calls.clear();
  unmoved.clear();
  // Same data and answers, but the callback now returns false at the first association that was
  // not moved.
  EXPECT_FALSE(Aws::updateSubnetAssociation(false, ec2, "us-east-1", "spoke_us_east_1", "vpc-1",
                                            map, assocs, yaml, [&](const Aws::Unmoved& u) {
                                              goOn(u);
                                              return false;
                                            }));
  // a-1 and a-2 were sent and a-m was not. a-1 is again found on rtb-2, so it does not count as
  // unmoved and does not end the run.
  EXPECT_EQ(fake->formsOf("ReplaceRouteTableAssociation").size(), 2u);
  EXPECT_EQ(unmoved.size(), 1u);
}

// A dry run still writes the Terraform file so that it can be looked at, but sends no request, not
// even a lookup. The names are checked before they are written.
TEST_F(SwitchTest, DryRunWritesBlocksAndMovesNothing) {
  // A name that is no Terraform identifier would be written as a bare reference: refused.
  Terraform::storeJsonInfo(
      "discovery.json",
      {{"subnetResourceNames", {{"vpc-1", {{"subnet-1", "app_a"}, {"subnet-2", "x.id }"}}}}}});
  Aws::setDryRun();
  auto ec2 = fakeClient(fake);
  // True even though subnet-2 got no block: the refused name is logged as an ERROR and no move
  // failed.
  EXPECT_TRUE(Aws::updateSubnetAssociation(false, ec2, "us-east-1", "spoke_us_east_1", "vpc-1", map,
                                           assocs, yaml, goOn));
  EXPECT_TRUE(fake->calls.empty());
  std::string tf = dir.read("acct/aws-us-east-1-vpc-1.tf");
  EXPECT_NE(tf.find("subnet-1_rtb-2"), std::string::npos);
  EXPECT_EQ(tf.find("subnet-2"), std::string::npos);  // no block
  // Searched for among the other lines, since just this one matters here.
  EXPECT_NE(std::find(lines.lines().begin(), lines.lines().end(),
                      "ERROR    **Error** aws_subnet resource name 'x.id }' of subnet-2 is not a "
                      "Terraform identifier"),
            lines.lines().end());
}

// Runs the same switch under several conditions, to show when discovery.json is needed: for a
// forward run with import_resources on, and not for a revert or with it off.
TEST_F(SwitchTest, DiscoveryInformationGatesForwardRunsOnly) {
  auto ec2 = fakeClient(fake);
  // Forward without names for the VPC: nothing moves.
  Terraform::storeJsonInfo("discovery.json", {{"subnetResourceNames", {{"vpc-9", {{"s", "n"}}}}}});
  // The file exists but has names for vpc-9 alone, so the run ends before the first request.
  Aws::updateSubnetAssociation(false, ec2, "us-east-1", "a", "vpc-1", map, assocs, yaml, goOn);
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(
      lines.lines(),
      (std::vector<std::string>{"ERROR   **Error** missing vpc-1 subnets info in discovery.json"}));
  // A revert reads no discovery information: it moves back, writes no block.
  fs::remove(dir.file("acct/tmp/discovery.json"));
  // The missing file shows that the revert does not need it: an attempt to read it would show up
  // as fewer than three moves.
  Aws::updateSubnetAssociation(true, ec2, "us-east-1", "a", "vpc-1", map, assocs, yaml, goOn);
  EXPECT_EQ(fake->formsOf("ReplaceRouteTableAssociation").size(), 3u);
  EXPECT_FALSE(fs::exists(dir.file("acct/aws-us-east-1-vpc-1.tf")));
  // Empty map: the two lines, then the discovery check of a forward run.
  lines.clear();
  Aws::updateSubnetAssociation(false, ec2, "us-east-1", "a", "vpc-1", Json::object(), assocs, yaml,
                               goOn);
  // The empty map is reported first and the missing file after it, so neither message hides the
  // other.
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"INFO - Switch subnet(s)",
                                      "WARNING   **Alert** no subnet needs to be switched in vpc-1",
                                      "ERROR   **Error** missing subnets info in discovery.json"}));
  // Without import_resources: no discovery, no per-association line, every move made.
  lines.clear();
  fake->calls.clear();
  Aws::updateSubnetAssociation(false, ec2, "us-east-1", "a", "vpc-1", map, assocs,
                               Json{{"import_resources", false}}, goOn);
  EXPECT_EQ(fake->formsOf("ReplaceRouteTableAssociation").size(), 3u);
  // Three headings, one per pair in map, and the two Alerts for rtb-3 and rtb-5. The lines per
  // association are absent.
  EXPECT_EQ(lines.lines().size(), 5u);
  // import_resources has no default: a configuration without the key throws instead of choosing
  // one of the two behaviours.
  EXPECT_THROW(Aws::updateSubnetAssociation(false, ec2, "r", "a", "vpc-1", map, assocs,
                                            Json::object(), goOn),
               std::exception);
}

// S3 through a fake: answers ListObjectsV2 in three pages and GetObject with the key.
class S3Fake : public platform::http::Transport {
 public:
  // Tells a listing from a download by list-type=2 in the URL. The continuation token gives the
  // page: none is page 1, t1 is page 2 and t2 is page 3.
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options&) override {
    urls.push_back(request.url);
    platform::http::Response r;
    r.status = 200;
    if (request.url.find("list-type=2") != std::string::npos) {
      int page = request.url.find("continuation-token=t2") != std::string::npos   ? 3
                 : request.url.find("continuation-token=t1") != std::string::npos ? 2
                                                                                  : 1;
      std::string body = "<ListBucketResult>";
      for (int i = 0; i < 2; ++i) {
        // Each page holds two keys, for page 1 "p/1/a" and "p/1/tmp/x", so a filter on "tmp/"
        // keeps one key per page.
        std::string key = "p/" + std::to_string(page) + (i ? "/tmp/x" : "/a");
        body += "<Contents><Key>" + key + "</Key><LastModified>2024-01-0" + std::to_string(page) +
                "T00:00:00.000Z</LastModified></Contents>";
      }
      // Page 3 carries no token, which is what ends the listing.
      if (page < 3)
        body += "<NextContinuationToken>t" + std::to_string(page) + "</NextContinuationToken>";
      r.body = body + "</ListBucketResult>";
    } else {
      r.body = "content of " + request.url;
    }
    return r;
  }
  // The number of URLs is the number of requests made, which is how the tests see whether a page
  // was fetched early.
  std::vector<std::string> urls;
};

TEST_F(AwsFakeTest, ListingIsLazyPagedAndFiltered) {
  auto s3fake = std::make_shared<S3Fake>();
  auto s3 = std::make_shared<platform::aws::Client>(fakeClient(s3fake, "s3"));
  // None of the keys ends in "ignored-suffix", yet keys are returned below; the "tmp/" part is
  // what selects them.
  auto listing = Aws::listAllFiles("b", "p/", "ignored-suffix", "tmp/", s3);
  // Making the listing sends nothing; the first page is requested by the first next().
  EXPECT_TRUE(s3fake->urls.empty());
  auto first = listing.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "p/1/tmp/x");
  EXPECT_EQ(first->second.substr(0, 10), "2024-01-01");
  // Page 1 is enough for the first match, so page 2 must not have been requested yet.
  EXPECT_EQ(s3fake->urls.size(), 1u);
  auto rest = listing.all();
  // all() goes on from where next() stopped: one key each from pages 2 and 3, without the key
  // already handed out.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].first, "p/3/tmp/x");
  ASSERT_EQ(s3fake->urls.size(), 3u);
  EXPECT_NE(s3fake->urls[1].find("continuation-token=t1"), std::string::npos);
  // The prefix "p/" travels encoded, with its slash as %2F.
  EXPECT_NE(s3fake->urls[0].find("prefix=p%2F"), std::string::npos);

  // Without a client the listing is still made quietly; the Alert comes with the first next(),
  // which then finds nothing.
  auto none = Aws::listAllFiles("b");
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_FALSE(none.next());
  EXPECT_EQ(
      lines.lines(),
      (std::vector<std::string>{"WARNING   **Alert** failed to listAllFiles - no access to S3."}));
}

// Large listings: each step costs the same whatever the page size (a copy of the page per
// step made 5 pages of 1,000 keys take half a minute).
TEST_F(AwsFakeTest, ListingStepsDoNotCopyThePage) {
  // Makes five pages of 1,000 keys, numbered by request, so the last key shows that all pages were
  // read in order.
  struct BigPages : platform::http::Transport {
    int requests = 0;
    platform::http::Response send(const platform::http::Request&,
                                  const platform::http::Options&) override {
      ++requests;
      std::string body = "<ListBucketResult>";
      for (int i = 0; i < 1000; ++i)
        body += "<Contents><Key>k/" + std::to_string(requests) + "/" + std::to_string(i) +
                "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>";
      // The token is left out on the fifth answer; with it the listing would ask for a sixth page.
      if (requests < 5)
        body += "<NextContinuationToken>t" + std::to_string(requests) + "</NextContinuationToken>";
      platform::http::Response r;
      r.status = 200;
      r.body = body + "</ListBucketResult>";
      return r;
    }
  };
  auto pages = std::make_shared<BigPages>();
  auto s3 = std::make_shared<platform::aws::Client>(fakeClient(pages, "s3"));
  auto listing = Aws::listAllFiles("b", "k/", "", "", s3);
  // steady_clock is used because it does not jump when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  std::size_t count = 0;
  std::string last;
  while (auto o = listing.next()) {
    ++count;
    last = o->first;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 5 pages of 1,000 keys; with the last key "k/5/999" and five requests, no page was skipped or
  // fetched twice.
  EXPECT_EQ(count, 5000u);
  EXPECT_EQ(last, "k/5/999");
  EXPECT_EQ(pages->requests, 5);
  // Fetching and parsing take well under a second even with sanitizers; copying took 30 s.
  EXPECT_LT(seconds, 10.0);
}

// A bucket that hands back a token it gave before would be listed for ever: the listing stops
// with an error naming it.
TEST_F(AwsFakeTest, AListingGivenTheSameTokenTwiceStops) {
  // Odd requests hand out token a and even ones token b, so the answers run a, b, a. The repeat is
  // not of the token just before, which a check against the last token alone would miss.
  struct Loop : platform::http::Transport {
    int requests = 0;
    platform::http::Response send(const platform::http::Request&,
                                  const platform::http::Options&) override {
      ++requests;
      platform::http::Response r;
      r.status = 200;
      r.body = "<ListBucketResult><Contents><Key>k/" + std::to_string(requests) +
               "</Key></Contents><NextContinuationToken>" + (requests % 2 ? "a" : "b") +
               "</NextContinuationToken></ListBucketResult>";
      return r;
    }
  };
  auto loop = std::make_shared<Loop>();
  auto s3 = std::make_shared<platform::aws::Client>(fakeClient(loop, "s3"));
  auto listing = Aws::listAllFiles("b", "k/", "", "", s3);
  // Caught by hand so that the operation and the full message can both be checked on the same
  // exception.
  try {
    listing.all();
    FAIL() << "the listing did not stop";
  } catch (const platform::aws::PagingError& e) {
    EXPECT_EQ(e.operation(), "ListObjectsV2");
    EXPECT_STREQ(e.what(), "The same next token was received twice listing ListObjectsV2");
  }
  // The third answer brings a for the second time, and no fourth request may follow it.
  EXPECT_EQ(loop->requests, 3);
}

TEST_F(AwsFakeTest, DownloadRefusesKeysThatLeaveTheTargetFolder) {
  auto s3fake = std::make_shared<S3Fake>();
  auto s3 = fakeClient(s3fake, "s3");
  std::string dest = dir.file("dest");
  fs::create_directories(dest);
  // Each key is tried with the prefix "orvik/a/". Taking it off "orvik/a//etc/x" leaves an
  // absolute path, "orvik/a/x/../../y" climbs above the folder after first going down, and
  // "other/a/x" lacks the prefix. A "." part is refused too, though it would not climb.
  const struct {
    const char* key;
    const char* line;  // the one line logged
  } cases[] = {
      {"orvik/a/../../evil", "ERROR   **Error** S3 object "},
      {"orvik/a/..", "ERROR   **Error** S3 object "},
      {"orvik/a/x/../../y", "ERROR   **Error** S3 object "},
      {"orvik/a//etc/x", "ERROR   **Error** S3 object "},
      {"orvik/a/./x", "ERROR   **Error** S3 object "},
      {"other/a/x", "ERROR   **Error** S3 object "},
      // Folder markers hold no file: skipped, and a clean run stays clean.
      {"orvik/a/dir/", "WARNING   **Alert** S3 object orvik/a/dir/ is a folder marker, skipped"},
      {"orvik/a/", "WARNING   **Alert** S3 object orvik/a/ is a folder marker, skipped"},
  };
  for (const auto& c : cases) {
    lines.clear();
    Aws::downloadBucketObj("b", dest, "orvik/a/", c.key, s3);
    ASSERT_EQ(lines.lines().size(), 1u) << c.key;
    EXPECT_EQ(lines.lines()[0].rfind(c.line, 0), 0u) << lines.lines()[0];
  }
  // Keys are judged before anything is requested, so neither a refused key nor a folder marker
  // costs a download.
  EXPECT_TRUE(s3fake->urls.empty());
  EXPECT_TRUE(fs::is_empty(dest));

  // An ordinary key loses its prefix and keeps the rest, landing in tmp/sub/f.json, with the
  // folders in between created.
  Aws::downloadBucketObj("b", dest, "orvik/a/", "orvik/a/tmp/sub/f.json", s3);
  EXPECT_EQ(testsupport::readFile(dest + "/tmp/sub/f.json").rfind("content of ", 0), 0u);
  Aws::setDryRun();
  Aws::downloadBucketObj("b", dest, "orvik/a/", "orvik/a/new/g", s3);
  // The dry run stops short of the object itself but does create the folder it would go into.
  EXPECT_TRUE(fs::is_directory(dest + "/new"));
  EXPECT_FALSE(fs::exists(dest + "/new/g"));
}

// Covers the real call, the dry run and a refusal. The log line is the same with and without the
// dry run; the request is what differs.
TEST_F(AwsFakeTest, DeleteSubnetHonoursTheDryRun) {
  auto ec2 = fakeClient(fake);
  Aws::deleteSubnet(ec2, "subnet-1");
  ASSERT_EQ(fake->formsOf("DeleteSubnet").size(), 1u);
  EXPECT_EQ(get(fake->formsOf("DeleteSubnet")[0], "SubnetId"), "subnet-1");
  Aws::setDryRun();
  // Called twice to show that it sets the flag and does not toggle it.
  Aws::setDryRun();
  EXPECT_TRUE(Aws::DryRun);
  Aws::deleteSubnet(ec2, "subnet-2");
  // Still the one request for subnet-1.
  EXPECT_EQ(fake->formsOf("DeleteSubnet").size(), 1u);
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"INFO - Delete subnet-1", "INFO - Delete subnet-2"}));
  fake->handlers["DeleteSubnet"] = [](const Form&) {
    return ec2Error("DependencyViolation", "in use");
  };
  // Needed for the last check: in a dry run nothing is sent, so there would be no refusal to
  // throw.
  Aws::DryRun = false;
  // Unlike the removal of routes and propagations, which logs a refusal and returns false, this
  // one lets the service error through to the caller.
  EXPECT_THROW(Aws::deleteSubnet(ec2, "subnet-3"), platform::aws::ServiceError);
}

}  // namespace
}  // namespace orvik::aws_test
