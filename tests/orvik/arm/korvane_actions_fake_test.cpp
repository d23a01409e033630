// The controller actions: what each operation sends, where its payload line goes, how it judges
// the reply, and the operations retried as a whole.
#include <functional>

#include "platform/sys/sys.h"
#include "tests/orvik/arm/korvane_fixture.h"

namespace orvik::test::korvane_actions_fake_test {
namespace {

using platform::Json;

// The keyword that payload lines carry by default. Calls that pass their own keyword, such as
// "kw-" or an empty string, replace it.
const std::string K = "krv-migration-function---";

class KorvaneActions : public KorvaneFake {
 protected:
  // The base set-up has to be called explicitly because this override hides it. It comes first, so
  // that url is taken from a controller that is ready.
  void SetUp() override {
    KorvaneFake::SetUp();
    url = ctrl.v1();
  }

  // Every DEBUG line (the payload lines).
  std::vector<std::string> payloadLogLines() const { return linesAt("DEBUG"); }

  std::string url;
};

// ---- request shapes and payload lines ----

struct Shape {
  const char* name;
  // Gets the url as an argument and may also prepare the controller, because some operations need
  // a gateway or an attachment to succeed at the first attempt.
  std::function<void(const std::string& url)> call;
  const char* method;
  // Compared as a whole with what the controller received, so a surplus field fails the test just
  // as a missing one does.
  Fields params;
  // Where the payload line goes ("log", "stdout" or "none") and what stands before
  // "Request payload     : ".
  const char* channel;
  // The operation's indent followed by its log keyword, for example four blanks and K.
  std::string prefix;
};

// Runs a table of calls, one row per operation or variant, and checks three things for each:
// exactly one request, its method and fields, and the place where the payload line appears. A new
// operation is covered by adding a row.
TEST_F(KorvaneActions, EachOperationSendsItsPayloadInOrder) {
  const std::string C = kCid;
  const Shape shapes[] = {
      {"detach_vpc_to_aws_tgw",
       [&](const std::string& u) {
         // The names change on the way out: vpc_id is sent as vpc_name and aws_tgw_name as
         // tgw_name.
         Korvane::detach_vpc_to_aws_tgw(
             {.api_endpoint_url = u, .CID = C, .vpc_id = "vpc-1", .aws_tgw_name = "tgw-a"});
       },
       "POST",
       {{"action", "detach_vpc_from_tgw"},
        {"CID", C},
        {"vpc_name", "vpc-1"},
        {"tgw_name", "tgw-a"}},
       "log",
       "    " + K},
      {"attach_spoke_to_transit_gw, no_max_performance null",
       [&](const std::string& u) {
         // no_max_performance is left unset, and the field is then absent from the request. The
         // next row shows that an explicit false is sent.
         Korvane::attach_spoke_to_transit_gw({.api_endpoint_url = u,
                                              .CID = C,
                                              .spoke_gw = "s",
                                              .transit_gw = "t",
                                              .route_table_list = "rtb-1"});
       },
       "POST",
       {{"action", "attach_spoke_to_transit_gw"},
        {"CID", C},
        {"spoke_gw", "s"},
        {"transit_gw", "t"},
        {"route_table_list", "rtb-1"}},
       "log",
       "    " + K},
      {"attach_spoke_to_transit_gw, no_max_performance false",
       [&](const std::string& u) {
         // An explicit false goes out as the text "False". The row also shows that an unset
         // route_table_list is sent as an empty string, and that keyword and indent given by the
         // caller replace the defaults, leaving "kw-" alone as the prefix.
         Korvane::attach_spoke_to_transit_gw({.api_endpoint_url = u,
                                              .CID = C,
                                              .spoke_gw = "s",
                                              .transit_gw = "t",
                                              .no_max_performance = false,
                                              .keyword_for_log = "kw-",
                                              .indent = ""});
       },
       "POST",
       {{"action", "attach_spoke_to_transit_gw"},
        {"CID", C},
        {"spoke_gw", "s"},
        {"transit_gw", "t"},
        {"route_table_list", ""},
        {"no_max_performance", "False"}},
       "log",
       "kw-"},
      {"detach_spoke_from_transit_gw",
       [&](const std::string& u) {
         // Writes its payload neither to the log nor to standard output, hence the channel "none".
         Korvane::detach_spoke_from_transit_gw(
             {.api_endpoint_url = u, .CID = C, .spoke_gw = "s", .transit_gw = "t"});
       },
       "POST",
       {{"action", "detach_spoke_from_transit_gw"},
        {"CID", C},
        {"spoke_gw", "s"},
        {"transit_gw", "t"}},
       "none",
       ""},
      {"attach_vpc_to_aws_tgw",
       [&](const std::string& u) {
         // Leaves the optional arguments out to pin their defaults: the domain becomes
         // Default_Domain, and the route fields are sent empty instead of being dropped.
         Korvane::attach_vpc_to_aws_tgw({.api_endpoint_url = u,
                                         .CID = C,
                                         .vpc_access_account_name = "acc",
                                         .vpc_region_name = "us-east-1",
                                         .vpc_id = "vpc-1",
                                         .aws_tgw_name = "tgw-a"});
       },
       "POST",
       {{"action", "attach_vpc_to_tgw"},
        {"CID", C},
        {"region", "us-east-1"},
        {"vpc_account_name", "acc"},
        {"vpc_name", "vpc-1"},
        {"tgw_name", "tgw-a"},
        {"route_domain_name", "Default_Domain"},
        {"route_table_list", ""},
        {"customized_routes", ""},
        {"customized_route_advertisement", ""}},
       "stdout",
       "    " + K},
      {"attach_vpc_to_krv_tgw",
       [&](const std::string& u) {
         // Sends the same action as attach_spoke_to_transit_gw, with gw_name as spoke_gw and
         // krv_tgw_name as transit_gw. The visible difference is that this one prints its payload
         // line and the other logs it.
         Korvane::attach_vpc_to_krv_tgw({.api_endpoint_url = u,
                                         .CID = C,
                                         .krv_tgw_name = "B",
                                         .gw_name = "A",
                                         .route_table_list = "rtb-1"});
       },
       "POST",
       {{"action", "attach_spoke_to_transit_gw"},
        {"CID", C},
        {"spoke_gw", "A"},
        {"transit_gw", "B"},
        {"route_table_list", "rtb-1"}},
       "stdout",
       "    " + K},
      {"korvane_post",
       [&](const std::string& u) {
         // The general form: the caller supplies the action and the fields, and they are sent as
         // given.
         Korvane::korvane_post(u,
                               {{"action", "associate_attachment_to_multi_cloud_security_domain"},
                                {"CID", C},
                                {"domain_name", "d"},
                                {"attachment_name", "spoke-1"}});
       },
       "POST",
       {{"action", "associate_attachment_to_multi_cloud_security_domain"},
        {"CID", C},
        {"domain_name", "d"},
        {"attachment_name", "spoke-1"}},
       "log",
       "    " + K},
      {"korvane_post without payload",
       [&](const std::string& u) { Korvane::korvane_post(u); },
       "POST",
       {},
       "log",
       "    " + K},
      {"create_tgw_security_domain",
       [&](const std::string& u) {
         // Without a domain argument the name temp123 is used. The delete operation in the next
         // row has the same default, so the two act on the same domain.
         Korvane::create_tgw_security_domain(
             {.api_endpoint_url = u, .CID = C, .tgw_name = "tgw-a"});
       },
       "POST",
       {{"action", "add_route_domain"},
        {"CID", C},
        {"tgw_name", "tgw-a"},
        {"route_domain_name", "temp123"}},
       "stdout",
       K},
      {"delete_tgw_security_domain",
       [&](const std::string& u) {
         Korvane::delete_tgw_security_domain(
             {.api_endpoint_url = u, .CID = C, .tgw_name = "tgw-a"});
       },
       "POST",
       {{"action", "delete_route_domain"},
        {"CID", C},
        {"tgw_name", "tgw-a"},
        {"route_domain_name", "temp123"}},
       "stdout",
       K},
      {"list_tgw_security_domain",
       [&](const std::string& u) {
         // Here the default for the domain is an empty string, not temp123, and the request is a
         // GET.
         Korvane::list_tgw_security_domain({.api_endpoint_url = u, .CID = C, .tgw_name = "tgw-a"});
       },
       "GET",
       {{"action", "list_tgw_security_domain_details"},
        {"CID", C},
        {"tgw_name", "tgw-a"},
        {"route_domain_name", ""}},
       "stdout",
       K},
      {"switch_tgw_security_domain",
       [&](const std::string& u) {
         // The attachment has to exist first. A refusal would make this operation retry, and the
         // single request expected below would become several.
         ctrl.addTgwAttachment("vpc-9", "tgw-a");
         // gw_name and vpc_cidr are passed but do not appear among the expected fields: the
         // attachment is identified by vpc_name alone, sent as attachment_name.
         Korvane::switch_tgw_security_domain({.api_endpoint_url = u,
                                              .CID = C,
                                              .tgw_name = "tgw-a",
                                              .domain = "blue",
                                              .gw_name = "gw-x",
                                              .vpc_name = "vpc-9",
                                              .vpc_cidr = "10.0.0.0/16"});
       },
       "POST",
       {{"action", "switch_tgw_attachment_security_domain"},
        {"CID", C},
        {"tgw_name", "tgw-a"},
        {"attachment_name", "vpc-9"},
        {"route_domain_name", "blue"}},
       "stdout",
       K},
      {"get_gateway_info without gw_name",
       [&](const std::string& u) { Korvane::get_gateway_info({.api_endpoint_url = u, .CID = C}); },
       "GET",
       {{"action", "get_gateway_info"}, {"CID", C}},
       "log",
       K},
      {"list_gateway_info defaults",
       [&](const std::string& u) { Korvane::list_gateway_info({.api_endpoint_url = u, .CID = C}); },
       "GET",
       {{"action", "list_vpcs_summary"}, {"CID", C}, {"account_name", ""}, {"acx_gw_only", "no"}},
       "log",
       K},
      {"list_accounts",
       [&](const std::string& u) { Korvane::list_accounts({.api_endpoint_url = u, .CID = C}); },
       "GET",
       {{"action", "list_accounts"}, {"CID", C}, {"aws_iam_role_based", ""}},
       "log",
       "  " + K},
      {"list_tgw_name",
       [&](const std::string& u) {
         // vpc_id is not part of the request. The full list is fetched, and the matching entry is
         // picked from the reply.
         Korvane::list_tgw_name({.api_endpoint_url = u, .CID = C, .vpc_id = "vpc-1"});
       },
       "GET",
       {{"action", "list_all_tgw_attachments"}, {"CID", C}},
       "log",
       K},
      {"get_spoke_gw_adv_cidr",
       [&](const std::string& u) {
         Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = u, .CID = C});
       },
       "GET",
       {{"action", "list_primary_and_ha_spoke_gateways"}, {"CID", C}},
       "log",
       K},
      {"edit_gw_adv_cidr with CIDRs",
       [&](const std::string& u) {
         // Without this gateway the edit would be refused and tried again, and the row would see
         // more than one request.
         ctrl.addSpokeGateway("spoke-1", "vpc-1");
         Korvane::edit_gw_adv_cidr({.api_endpoint_url = u,
                                    .CID = C,
                                    .gw_name = "spoke-1",
                                    .cidrs = "10.1.0.0/16,10.2.0.0/24"});
       },
       "POST",
       {{"action", "edit_gateway_advertised_cidr"},
        {"CID", C},
        {"gateway_name", "spoke-1"},
        {"cidr", "10.1.0.0/16,10.2.0.0/24"}},
       "log",
       K},
      {"edit_gw_adv_cidr with null",
       [&](const std::string& u) {
         ctrl.addSpokeGateway("spoke-2", "vpc-2");
         // With no CIDRs given the field is left out altogether, not sent as an empty string.
         Korvane::edit_gw_adv_cidr(
             {.api_endpoint_url = u, .CID = C, .gw_name = "spoke-2", .cidrs = std::nullopt});
       },
       "POST",
       {{"action", "edit_gateway_advertised_cidr"}, {"CID", C}, {"gateway_name", "spoke-2"}},
       "log",
       K},
      {"check_transit_received_cidr",
       [&](const std::string& u) {
         // Both the gateway and the received route are needed: while the route is missing the
         // check keeps asking, so one request would not be enough.
         ctrl.addTransitGateway("transit-1", "vpc-t");
         ctrl.addReceivedRoute("transit-1", "10.1.0.0/16");
         Korvane::check_transit_received_cidr({.api_endpoint_url = u,
                                               .CID = C,
                                               .gateway_name = "transit-1",
                                               .aCidr = "10.1.0.0/16"});
       },
       "GET",
       {{"action", "get_transit_or_spoke_gateway_details"},
        {"CID", C},
        {"option", "gw_route"},
        {"gateway_name", "transit-1"},
        {"cidr_filter", "10.1.0.0/16"}},
       "log",
       K},
      {"enable_snat, mode null",
       [&](const std::string& u) {
         // With no mode, the policy list and the sync flag are dropped even though the caller set
         // them, leaving the three basic fields.
         Korvane::enable_snat({.api_endpoint_url = u,
                               .CID = C,
                               .gw_name = "g",
                               .policy_list = "ignored",
                               .sync_snat_to_ha = true});
       },
       "POST",
       {{"action", "enable_snat"}, {"CID", C}, {"gateway_name", "g"}},
       "log",
       K},
      {"enable_snat, mode empty",
       [&](const std::string& u) {
         // An empty mode still counts as given. That one difference from the row above brings in
         // mode, policy_list and sync_snat_to_ha, the last as the text "False".
         Korvane::enable_snat({.api_endpoint_url = u, .CID = C, .gw_name = "g", .mode = ""});
       },
       "POST",
       {{"action", "enable_snat"},
        {"CID", C},
        {"gateway_name", "g"},
        {"mode", ""},
        {"policy_list", ""},
        {"sync_snat_to_ha", "False"}},
       "log",
       K},
      {"disable_snat",
       [&](const std::string& u) {
         Korvane::disable_snat({.api_endpoint_url = u, .CID = C, .gw_name = "g"});
       },
       "POST",
       {{"action", "disable_snat"}, {"CID", C}, {"gateway_name", "g"}},
       "log",
       K},
      {"updateSpoke",
       [&](const std::string& u) {
         // The action name differs a good deal from the method name, so look for
         // update_encrypted_spoke_vpc_cidrs when tracing this call on the controller.
         Korvane::updateSpoke({.api_endpoint_url = u, .CID = C, .gw_name = "g"});
       },
       "POST",
       {{"action", "update_encrypted_spoke_vpc_cidrs"}, {"CID", C}, {"gateway_name", "g"}},
       "log",
       K},
  };

  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Requests, log and printed text are emptied before each row, so the counts below belong to
    // that row's call alone.
    ctrl.clearRequests();
    log.clear();
    out.clear();
    s.call(url);
    auto seen = ctrl.requests();
    // Stops the test here if the count is wrong, because the next lines index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, s.method);
    EXPECT_EQ(seen[0].path, "/v1/api");
    EXPECT_EQ(seen[0].params, s.params);

    // Covers the line up to the opening brace, which holds even for an empty payload. The body's
    // format is pinned separately in the next test.
    const std::string head = s.prefix + "Request payload     : \n{";
    const std::string channel = s.channel;
    auto logged = payloadLogLines();
    if (channel == "log") {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind(head, 0), 0u) << logged[0];
      // The channels exclude each other: a payload that is logged must not be printed as well, and
      // the reverse holds in the next branch.
      EXPECT_EQ(out.str(), "");
    } else if (channel == "stdout") {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(out.str().rfind(head, 0), 0u) << out.str();
    } else {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(KorvaneActions, PayloadLineIsIndentedJsonWithTheSessionMasked) {
  // The two empty strings remove the indent and the keyword, so the whole line can be compared.
  // The session id is masked in the log text only; the table above shows the real value reaching
  // the controller.
  Korvane::korvane_post(url, {{"action", "x"}, {"CID", kCid}, {"n", 1}}, "", "");
  auto logged = payloadLogLines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Request payload     : \n{\n    \"action\": \"x\",\n    \"CID\": \"****\",\n"
            "    \"n\": 1\n}");
}

// The transport gets the operation's indent plus four blanks, or four blanks when the operation
// has no indent of its own.
TEST_F(KorvaneActions, TransportIndentFollowsTheOperation) {
  // Each case makes the transport write its waiting lines, which carry the prefix under test.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* action;
    // With its defaults korvane_post has an indent of four, so the transport gets 4 + 4 = 8
    // blanks. With an empty indent it gets four, and with the empty keyword K disappears too.
    std::string prefix;
  };
  const Case cases[] = {
      {"korvane_post defaults",
       [&] {
         Korvane::korvane_post(url, {{"action", "a1"}});
       },
       "a1", "        " + K},
      {"korvane_post empty",
       [&] {
         Korvane::korvane_post(url, {{"action", "a2"}}, "", "");
       },
       "a2", "    "},
      {"list_accounts", [&] { Korvane::list_accounts({.api_endpoint_url = url}); }, "list_accounts",
       "    " + K},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // One 503 is enough to force a wait. Without it the transport would have no waiting lines to
    // compare.
    ctrl.failNext(c.action, FakeController::status(503));  // retried for a POST as well
    c.call();
    auto info = linesAt("INFO");
    // At least four, not exactly four, because the operation may add its own INFO line after the
    // waiting lines. The check also keeps begin() + 4 within the vector.
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 4), waitLines(c.prefix, 0));
  }
}

// ---- judging replies ----

TEST_F(KorvaneActions, CommonPatternJudgesByReturnAlone) {
  // Pairs a reply with the one line expected from judging it, written as level, blank and text.
  // The two blanks before "Done" belong to the text, so "INFO   Done" shows three.
  struct Case {
    Json reply;
    std::string line;  // "LEVEL text"
  };
  // A refusal is a return equal to false, and the number 0 counts as that. Null and the string
  // "false" do not, so they end as Done. A reason that is not a string, such as 42, is still
  // printed.
  const Case cases[] = {
      {{{"return", false}, {"reason", "no such gateway"}}, "WARNING   **Alert** no such gateway"},
      {{{"return", false}, {"reason", 42}}, "WARNING   **Alert** 42"},
      {{{"return", 0}, {"reason", "zero counts as false"}},
       "WARNING   **Alert** zero counts as false"},
      {{{"return", true}}, "INFO   Done"},
      {{{"return", nullptr}}, "INFO   Done"},
      {{{"return", "false"}}, "INFO   Done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    log.clear();
    // failNext serves here to plant an arbitrary reply for the action, including successful ones.
    ctrl.failNext("probe", FakeController::reply(c.reply));
    KorvaneResponse r = Korvane::korvane_post(url, {{"action", "probe"}});
    EXPECT_EQ(r.json(), c.reply) << "the reply is handed back whatever it says";
    // The payload's DEBUG line is filtered out, leaving the judgement. Comparing with a
    // one-element list also catches a reply judged twice.
    std::vector<std::string> judged;
    for (const auto& line : log.lines())
      if (line.rfind("DEBUG ", 0) != 0) judged.push_back(line);
    EXPECT_EQ(judged, std::vector<std::string>{c.line});
  }

  // A reply without return cannot be judged and throws KeyError, and a body that is not JSON
  // throws ValueError. Callers of korvane_post have to expect both.
  ctrl.failNext("probe", FakeController::reply({{"reason", "no return"}}));
  EXPECT_THROW(Korvane::korvane_post(url, {{"action", "probe"}}), platform::KeyError);
  ctrl.failNext("probe", FakeController::notJson());
  EXPECT_THROW(Korvane::korvane_post(url, {{"action", "probe"}}), platform::ValueError);
}

TEST_F(KorvaneActions, DetachReturnsTheDecodedBodyAndChangesTheController) {
  // Gives the first detach something to remove. The second, identical call then finds nothing and
  // is refused.
  ctrl.addTgwAttachment("vpc-1", "tgw-a");
  Json body = Korvane::detach_vpc_to_aws_tgw(
      {.api_endpoint_url = url, .CID = kCid, .vpc_id = "vpc-1", .aws_tgw_name = "tgw-a"});
  EXPECT_EQ(body["return"], true);
  EXPECT_TRUE(ctrl.attachments().empty());
  EXPECT_EQ(linesAt("INFO"), std::vector<std::string>{"  Done"});

  // The refusal is logged as a warning and does not throw, so a caller who must know the outcome
  // has to read return in the body.
  body = Korvane::detach_vpc_to_aws_tgw(
      {.api_endpoint_url = url, .CID = kCid, .vpc_id = "vpc-1", .aws_tgw_name = "tgw-a"});
  EXPECT_EQ(body["return"], false);
  EXPECT_EQ(linesAt("WARNING"),
            std::vector<std::string>{"  **Alert** vpc-1 is not attached to tgw-a."});
}

TEST_F(KorvaneActions, PrintingMembersWriteTheReplyAndDoNotJudgeIt) {
  // The refusal shows up in the printed reply and in the returned object. Nothing is logged and
  // nothing is thrown, so checking return is left to the caller.
  ctrl.failNext("add_route_domain", FakeController::refuse("domain limit"));
  KorvaneResponse r =
      Korvane::create_tgw_security_domain({.api_endpoint_url = url, .CID = kCid, .tgw_name = "t"});
  EXPECT_EQ(r.json()["return"], false);
  EXPECT_NE(out.str().find("domain limit"), std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KorvaneActions, SnatFamilyLogsRefusalsAtErrorAndIsSilentOnSuccess) {
  ctrl.addSpokeGateway("spoke-1", "vpc-1");
  Korvane::updateSpoke({.api_endpoint_url = url, .CID = kCid, .gw_name = "spoke-1"});
  Korvane::enable_snat({.api_endpoint_url = url, .CID = kCid, .gw_name = "spoke-1"});
  // DEBUG is left out of the sum because the payload lines are still written there on success.
  EXPECT_EQ(linesAt("INFO").size() + linesAt("WARNING").size() + linesAt("ERROR").size(), 0u);
  EXPECT_EQ(ctrl.gateway("spoke-1")["snat"], true);

  // "gone" was not added to the controller, so all three calls are refused. They log an error and
  // return normally, which is why the test can go on to the next call.
  Korvane::updateSpoke({.api_endpoint_url = url, .CID = kCid, .gw_name = "gone"});
  Korvane::disable_snat({.api_endpoint_url = url, .CID = kCid, .gw_name = "gone"});
  Korvane::enable_snat({.api_endpoint_url = url, .CID = kCid, .gw_name = "gone", .mode = "x"});
  // The lines stand in call order. The one for enable_snat speaks of updating SNAT, not enabling
  // it.
  EXPECT_EQ(linesAt("ERROR"),
            (std::vector<std::string>{
                "**Error** Failed to update spoke CIDR on gone. Gateway gone does not exist.",
                "**Error** Failed to disable SNAT on gone. Gateway gone does not exist.",
                "**Error** Failed to update SNAT on gone. Gateway gone does not exist."}));
}

// ---- queries ----

TEST_F(KorvaneActions, ListTgwNameReadsTheAttachments) {
  // A case is a planted reply, the name expected back, and whether an ERROR line goes with it.
  struct Case {
    const char* name;
    Json reply;
    std::string expected;
    bool error;
  };
  const Json a = {{"name", "vpc-1"}, {"tgw_name", "tgw-a"}};
  const Json b = {{"name", "vpc-1"}, {"tgw_name", "tgw-b"}};
  const Json other = {{"name", "vpc-2"}, {"tgw_name", "tgw-c"}};
  const Json nameless = {{"tgw_name", "tgw-d"}};
  // An empty result has two meanings: nothing matched, or the lookup failed. The ERROR line is
  // what tells them apart. With the entries a, other and b, both a and b match vpc-1, and the
  // later one gives tgw-b.
  const Case cases[] = {
      {"empty list", {{"return", true}, {"results", Json::array()}}, "", false},
      {"no match", {{"return", true}, {"results", {other}}}, "", false},
      {"last match wins", {{"return", true}, {"results", {a, other, b}}}, "tgw-b", false},
      {"entry without name is skipped",
       {{"return", true}, {"results", {a, nameless}}},
       "tgw-a",
       false},
      {"refusal", {{"return", false}, {"reason", "CID is invalid or expired."}}, "", true},
      {"match without tgw_name", {{"return", true}, {"results", {{{"name", "vpc-1"}}}}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The reply is planted afresh for each case, as failNext is used up by the call that follows.
    ctrl.failNext("list_all_tgw_attachments", FakeController::reply(c.reply));
    EXPECT_EQ(Korvane::list_tgw_name({.api_endpoint_url = url, .CID = kCid, .vpc_id = "vpc-1"}),
              c.expected);
    auto errors = linesAt("ERROR");
    EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
    // The second condition keeps errors[0] from being read when the expected line is absent, since
    // the EXPECT above does not stop the test.
    if (c.error && !errors.empty()) {
      EXPECT_EQ(errors[0].rfind("  **Alert** ", 0), 0u);
    }
    EXPECT_TRUE(linesAt("WARNING").empty());
  }

  log.clear();
  // Where korvane_post throws on a body that is not JSON, this query turns the failure into an
  // empty name and one ERROR line.
  ctrl.failNext("list_all_tgw_attachments", FakeController::notJson());
  EXPECT_EQ(Korvane::list_tgw_name({.api_endpoint_url = url, .CID = kCid, .vpc_id = "vpc-1"}), "");
  EXPECT_EQ(linesAt("ERROR").size(), 1u);
}

TEST_F(KorvaneActions, SpokeGatewayQueries) {
  // s1 is listed twice with different CIDRs, and s2 has none, to show how the map treats
  // duplicates and empty lists.
  ctrl.failNext(
      "list_primary_and_ha_spoke_gateways",
      FakeController::reply({{"return", true},
                             {"results",
                              {{{"name", "s1"}, {"include_cidr_list", {"10.0.0.0/16"}}},
                               {{"name", "s2"}, {"include_cidr_list", Json::array()}},
                               {{"name", "s1"}, {"include_cidr_list", {"10.9.0.0/16"}}}}}}));
  Json map = Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = url, .CID = kCid});
  // The later s1 replaces the value but keeps the first position, and s2 stays in the map with an
  // empty list.
  EXPECT_EQ(map.dump(), R"({"s1":["10.9.0.0/16"],"s2":[]})");
  EXPECT_TRUE(linesAt("ERROR").empty());

  ctrl.failNext("list_primary_and_ha_spoke_gateways", FakeController::refuse("not allowed"));
  map = Korvane::get_spoke_gw_adv_cidr({.api_endpoint_url = url, .CID = kCid});
  // A refusal yields an empty object, which looks like a controller without spoke gateways; the
  // ERROR line makes the difference.
  EXPECT_EQ(map, Json::object());
  EXPECT_EQ(linesAt("ERROR"),
            std::vector<std::string>{"**Error** Failed to list spoke gateways. not allowed"});

  ctrl.failNext("list_primary_and_ha_spoke_gateways", FakeController::refuse("nope"));
  // On a refusal this query returns null, unlike get_spoke_gw_adv_cidr above, so test for null
  // before indexing results.
  EXPECT_TRUE(Korvane::list_spoke_gateways({.api_endpoint_url = url, .CID = kCid}).is_null());
  ctrl.addSpokeGateway("s3", "vpc-3", {"10.3.0.0/16"});
  Json body = Korvane::list_spoke_gateways({.api_endpoint_url = url, .CID = kCid});
  EXPECT_EQ(body["results"][0]["name"], "s3");
}

TEST_F(KorvaneActions, QueriesHandBackTheReplyUnjudged) {
  ctrl.addTransitGateway("transit-1", "vpc-t", "acc-t");
  KorvaneResponse r = Korvane::get_gateway_info(
      {.api_endpoint_url = url, .CID = kCid, .gw_name = std::string("transit-1")});
  EXPECT_EQ(r.json()["results"]["vpc_id"], "vpc-t");
  // An unknown gateway comes back as a reply whose return is false. It is neither thrown nor
  // logged, as the loop at the end confirms.
  r = Korvane::get_gateway_info({.api_endpoint_url = url, .CID = kCid, .gw_name = "missing"});
  EXPECT_EQ(r.json()["return"], false);
  ctrl.addAccount({{"account_name", "acc-t"}, {"account_number", "012345678901"}});
  r = Korvane::list_accounts({.api_endpoint_url = url, .CID = kCid, .iam_based = "false"});
  EXPECT_EQ(r.json()["results"]["account_list"][0]["account_number"], "012345678901");
  r = Korvane::list_gateway_info({.api_endpoint_url = url, .CID = kCid, .gw_name = "transit-1"});
  EXPECT_EQ(r.json()["results"][0]["account_name"], "acc-t");
  // Payload lines at DEBUG are the sole trace in the log; a judgement would show up as INFO,
  // WARNING or ERROR.
  for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
}

// ---- spoke gateway creation ----

TEST_F(KorvaneActions, CreateSpokeGwInZorrelMode) {
  // The mode is switched on by truthiness, not by meaning: a non-empty string counts as on, even
  // "false". The next test has the values that count as off.
  for (const Json& mode : {Json(true), Json("false"), Json("yes")}) {
    SCOPED_TRACE(mode.dump());
    ctrl.clearRequests();
    // Numbered by the gateways the controller already holds, so that a pass does not reuse the
    // name of one created before it.
    const std::string gw = "spoke-" + std::to_string(ctrl.gateways().size());
    // Fills in nearly every argument, so that the three requests show where each value ends up.
    // The two marked "never-sent" must not reach the controller.
    KorvaneResponse r = Korvane::create_spoke_gw({.api_endpoint_url = url,
                                                  .CID = kCid,
                                                  .vpc_access_account_name = "acc",
                                                  .vpc_region_name = "us-east-1",
                                                  .vpc_id = "vnet-1",
                                                  .krv_tgw_name = "never-sent",
                                                  .gw_name = gw,
                                                  .zorrel_subnet_1 = {"10.10.0.0/26", "a"},
                                                  .zorrel_subnet_2 = {"10.10.0.64/26", "b"},
                                                  .spoke_routes = "10.0.0.0/8,172.16.0.0/12",
                                                  .zorrel_mode = mode,
                                                  .route_table_list = "never-sent"});
    auto seen = ctrl.requests();
    // One call makes three requests in a fixed order: create the gateway, add its HA partner, set
    // the custom routes. The third depends on spoke_routes being given.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].params, (Fields{{"action", "create_spoke_gw"},
                                      {"CID", kCid},
                                      {"account_name", "acc"},
                                      {"cloud_type", "1"},
                                      {"region", "us-east-1"},
                                      {"vpc_id", "vnet-1"},
                                      {"public_subnet", "10.10.0.0/26~~us-east-1a"},
                                      {"gw_name", gw},
                                      {"gw_size", ""},
                                      {"zorrel_mode", "on"}}));
    // The HA partner goes into the second subnet, here in zone b.
    EXPECT_EQ(seen[1].params, (Fields{{"action", "enable_spoke_ha"},
                                      {"CID", kCid},
                                      {"gw_name", gw},
                                      {"public_subnet", "10.10.0.64/26~~us-east-1b"}}));
    EXPECT_EQ(seen[2].params, (Fields{{"action", "edit_gateway_custom_routes"},
                                      {"CID", kCid},
                                      {"gateway_name", gw},
                                      {"cidr", "10.0.0.0/8,172.16.0.0/12"}}));
    EXPECT_EQ(r.json()["results"], "Custom routes updated.") << "the reply to the last action";
  }
  // The printed text contains the payloads, so this rules out the unused arguments there as well
  // as in the requests.
  EXPECT_EQ(out.str().find("never-sent"), std::string::npos);
  EXPECT_TRUE(log.lines().empty()) << "this operation prints instead of logging";
}

TEST_F(KorvaneActions, CreateSpokeGwLooksUpTheTaggedSubnets) {
  Json filtersSeen;
  Json subnets = {{{"SubnetId", "subnet-1"}, {"CidrBlock", "10.0.1.0/24"}},
                  {{"SubnetId", "subnet-2"}, {"CidrBlock", "10.0.2.0/24"}}};
  // Stands in for the EC2 lookup: it records the filters it was given and returns the subnets. The
  // capture is by reference, so changing subnets later in the test changes what the next lookup
  // finds.
  Ec2Resource ec2 = [&](const Json& filters) {
    filtersSeen = filters;
    return subnets;
  };
  // An empty string, false and null each count as off, which makes the operation look its subnets
  // up instead of taking them from the arguments.
  for (const Json& mode : {Json(""), Json(false), Json(nullptr)}) {
    SCOPED_TRACE(mode.dump());
    ctrl.clearRequests();
    // Using the dumped mode in the name keeps the gateways of the three passes apart, for example
    // gw-false and gw-null.
    KorvaneResponse r = Korvane::create_spoke_gw({.api_endpoint_url = url,
                                                  .CID = kCid,
                                                  .vpc_id = "vpc-1",
                                                  .gw_name = "gw-" + mode.dump(),
                                                  .zorrel_mode = mode,
                                                  .ec2_resource = ec2});
    auto seen = ctrl.requests();
    ASSERT_EQ(seen.size(), 2u) << "no routes, no third action";
    // Order matters: the first subnet found goes to the gateway and the second to its HA partner.
    // In this mode the bare CIDR is sent, without the "~~" zone part.
    EXPECT_EQ(seen[0].param("public_subnet"), "10.0.1.0/24");
    EXPECT_EQ(seen[0].param("zorrel_mode"), "off");
    EXPECT_EQ(seen[1].param("public_subnet"), "10.0.2.0/24");
    EXPECT_EQ(r.json()["results"], "HA gateway gw-" + mode.dump() + "-hagw created.");
  }
  // Both filters are needed: the tag marks the subnets meant for the gateway, and vpc-id limits
  // the search to the VPC in question.
  EXPECT_EQ(filtersSeen, Json::parse(R"([{"Name":"tag:krv_spoke","Values":["true"]},
                                          {"Name":"vpc-id","Values":["vpc-1"]}])"));

  // Not exactly two tagged subnets: nothing is sent and the run fails.
  for (size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    ctrl.clearRequests();
    log.clear();
    out.clear();
    subnets = Json::array();
    for (size_t i = 0; i < n; ++i) subnets.push_back({{"CidrBlock", "10.0.0.0/24"}});
    try {
      // The count is checked before the first request, so a wrong number of subnets leaves no
      // half-built gateway behind.
      Korvane::create_spoke_gw(
          {.api_endpoint_url = url, .CID = kCid, .vpc_id = "vpc-1", .ec2_resource = ec2});
      ADD_FAILURE() << "no exit";
    } catch (const platform::sys::Exit& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_TRUE(ctrl.requests().empty());
    EXPECT_EQ(linesAt("ERROR"),
              std::vector<std::string>{"krv_spoke:true Tag is required on exactly two subnets"});
    // The same sentence is printed as well as logged, this time ending in a newline.
    EXPECT_EQ(out.str(), "krv_spoke:true Tag is required on exactly two subnets\n");
  }

  // With zorrel_mode unset and no EC2 lookup supplied there is no source for the subnets, so the
  // call throws TypeError before sending anything.
  EXPECT_THROW(Korvane::create_spoke_gw({.api_endpoint_url = url, .vpc_id = "vpc-1"}),
               platform::TypeError)
      << "zorrel mode off needs an EC2 resource";
  EXPECT_TRUE(ctrl.requests().empty());
}

TEST_F(KorvaneActions, CreateSpokeGwStopsAtARefusal) {
  // A refused first step must end the sequence, though HA subnets and routes are given and would
  // otherwise lead to two more requests.
  ctrl.failNext("create_spoke_gw", FakeController::refuse("quota exceeded"));
  KorvaneResponse r = Korvane::create_spoke_gw({.api_endpoint_url = url,
                                                .CID = kCid,
                                                .gw_name = "gw-1",
                                                .zorrel_subnet_1 = {"10.0.0.0/26", "a"},
                                                .zorrel_subnet_2 = {"10.0.0.64/26", "b"},
                                                .spoke_routes = "10.0.0.0/8",
                                                .zorrel_mode = true});
  EXPECT_EQ(ctrl.actions(), std::vector<std::string>{"create_spoke_gw"});
  // The refusal is returned, not thrown, so the caller gets the reply of the step that stopped the
  // sequence.
  EXPECT_EQ(r.json()["reason"], "quota exceeded");
  EXPECT_EQ(
      linesAt("ERROR"),
      std::vector<std::string>{"**Error** Failed to create spoke gateway on gw-1. quota exceeded"});
  EXPECT_NE(out.str().find("quota exceeded"), std::string::npos) << "the reply is still printed";

  // A refused HA step stops before the routes.
  ctrl.clearRequests();
  log.clear();
  // The first step succeeds this time, so the controller is left with a gateway whose HA step was
  // refused; the call does not send a request to undo it.
  ctrl.failNext("enable_spoke_ha", FakeController::refuse("no capacity"));
  Korvane::create_spoke_gw({.api_endpoint_url = url,
                            .CID = kCid,
                            .gw_name = "gw-2",
                            .zorrel_subnet_1 = {"10.0.0.0/26", "a"},
                            .zorrel_subnet_2 = {"10.0.0.64/26", "b"},
                            .spoke_routes = "10.0.0.0/8",
                            .zorrel_mode = true});
  EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"create_spoke_gw", "enable_spoke_ha"}));
  EXPECT_EQ(linesAt("ERROR"),
            std::vector<std::string>{"**Error** Failed to enable spoke HA on gw-2. no capacity"});

  // A transport failure ends the sequence too.
  ctrl.clearRequests();
  ctrl.failAlways("create_spoke_gw", FakeController::status(500));
  // A refusal is a valid reply and is returned, but a status of 500 raises KorvaneException.
  // Callers therefore have two kinds of failure to handle.
  EXPECT_THROW(Korvane::create_spoke_gw({.api_endpoint_url = url,
                                         .gw_name = "gw-3",
                                         .zorrel_subnet_1 = {"10.0.0.0/26", "a"},
                                         .zorrel_subnet_2 = {"10.0.0.64/26", "b"},
                                         .zorrel_mode = true}),
               KorvaneException);
  EXPECT_EQ(ctrl.requests("enable_spoke_ha").size(), 0u);
}

// ---- operations retried as a whole ----

TEST_F(KorvaneActions, SwitchSecurityDomainRetriesFifteenTimes) {
  // The refusal is permanent, so the operation runs through all of its attempts.
  ctrl.failAlways("switch_tgw_attachment_security_domain", FakeController::refuse("busy"));
  EXPECT_THROW(Korvane::switch_tgw_security_domain(
                   {.api_endpoint_url = url, .CID = kCid, .tgw_name = "t", .vpc_name = "v"}),
               std::runtime_error);
  EXPECT_EQ(ctrl.requests().size(), 15u);
  // Fifteen attempts have fourteen waits of 6 seconds between them, 84 in total. After the last
  // attempt it throws without waiting again. The waits are recorded by sleeper, which is how their
  // length can be checked.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(14, 6));
  EXPECT_TRUE(log.lines().empty()) << "the retries of the switch report to no logger";

  // failAlways stays in force until it is cleared. The earlier requests, waits and printed text go
  // too, so the counts below start from zero.
  ctrl.clearFailures();
  ctrl.clearRequests();
  sleeper.clear();
  out.clear();
  ctrl.addTgwAttachment("v", "t");
  // Two refusals, then the controller answers for itself. The attachment added above lets that
  // third attempt succeed: three requests, two waits.
  ctrl.failNext("switch_tgw_attachment_security_domain", FakeController::refuse("busy"), 2);
  KorvaneResponse r = Korvane::switch_tgw_security_domain(
      {.api_endpoint_url = url, .CID = kCid, .tgw_name = "t", .vpc_name = "v"});
  EXPECT_EQ(r.json()["return"], true);
  EXPECT_EQ(ctrl.requests().size(), 3u);
  EXPECT_EQ(sleeper.calls(), std::vector<double>(2, 6));
  const std::string printed = out.str();
  // Counts the payload lines in the printed text. Three of them show that the whole operation is
  // repeated, printing included, and not just the sending.
  size_t payloads = 0;
  for (size_t p = printed.find("Request payload"); p != std::string::npos;
       p = printed.find("Request payload", p + 1))
    ++payloads;
  EXPECT_EQ(payloads, 3u);
}

TEST_F(KorvaneActions, EditAdvertisedCidrsRetriesThirtyTimes) {
  ctrl.failAlways("edit_gateway_advertised_cidr", FakeController::refuse("not ready"));
  try {
    Korvane::edit_gw_adv_cidr({.api_endpoint_url = url, .CID = kCid, .gw_name = "spoke-1"});
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // The exception carries this fixed message with its two leading blanks, not the controller's
    // own reason.
    EXPECT_STREQ(e.what(), "  spoke-1 connection to transit is not ready");
  }
  EXPECT_EQ(ctrl.requests().size(), 30u);
  // Thirty attempts with 29 waits of 30 seconds, 870 in total. That is the time a real caller may
  // be held up before the exception arrives.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(29, 30));
  EXPECT_EQ(payloadLogLines().size(), 30u);
  EXPECT_TRUE(linesAt("INFO").empty());
  // One warning per wait, so 29 and not 30: the last failure is reported by the exception instead.
  EXPECT_EQ(linesAt("WARNING"),
            std::vector<std::string>(
                29, "  spoke-1 connection to transit is not ready, retrying in 30 seconds..."));

  ctrl.clearFailures();
  ctrl.clearRequests();
  sleeper.clear();
  log.clear();
  // The gateway has to exist for the third attempt, or the controller's own answer would be a
  // refusal too.
  ctrl.addSpokeGateway("spoke-1", "vpc-1");
  ctrl.failNext("edit_gateway_advertised_cidr", FakeController::refuse("not ready"), 2);
  Korvane::edit_gw_adv_cidr(
      {.api_endpoint_url = url, .CID = kCid, .gw_name = "spoke-1", .cidrs = "10.1.0.0/16"});
  EXPECT_EQ(sleeper.calls(), std::vector<double>(2, 30));
  // "Done" appears once, after the attempt that succeeded; the two refused ones leave warnings.
  EXPECT_EQ(linesAt("INFO"), std::vector<std::string>{"  Done"});
  EXPECT_EQ(ctrl.gateway("spoke-1")["include_cidr_list"], Json::array({"10.1.0.0/16"}));

  log.clear();
  // The planted reply has results but no return. Here that passes as success, while korvane_post
  // throws KeyError for such a reply.
  ctrl.failNext("edit_gateway_advertised_cidr", FakeController::reply({{"results", "odd"}}));
  Korvane::edit_gw_adv_cidr({.api_endpoint_url = url, .CID = kCid, .gw_name = "spoke-1"});
  EXPECT_EQ(linesAt("INFO"), std::vector<std::string>{"  Done"}) << "no return is no refusal";
}

TEST_F(KorvaneActions, TransitRouteCheck) {
  ctrl.addTransitGateway("transit-1", "vpc-t");
  // Shared by the three calls below, so that the state of the controller is the only thing that
  // differs between them.
  const Korvane::CheckTransitReceivedCidrArgs args{
      .api_endpoint_url = url, .CID = kCid, .gateway_name = "transit-1", .aCidr = "10.5.0.0/16"};
  try {
    Korvane::check_transit_received_cidr(args);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // The gateway exists but the route does not. That is treated as "not yet" and retried, and the
    // message names both the gateway and the CIDR.
    EXPECT_STREQ(e.what(), "  s2c transit-1 did not receive 10.5.0.0/16 yet");
  }
  EXPECT_EQ(ctrl.requests().size(), 10u);
  // Ten attempts, nine waits of 30 seconds, 270 in total.
  EXPECT_EQ(sleeper.calls(), std::vector<double>(9, 30));

  ctrl.clearRequests();
  log.clear();
  // The reply is accepted but holds no route table. The check returns after one request, with
  // neither an exception nor a "Done", so a normal return does not prove that the route arrived.
  ctrl.failNext("get_transit_or_spoke_gateway_details",
                FakeController::reply({{"return", true}, {"results", {{"other", 1}}}}));
  Korvane::check_transit_received_cidr(args);
  EXPECT_EQ(ctrl.requests().size(), 1u);
  EXPECT_TRUE(linesAt("INFO").empty()) << "no route table in the reply ends quietly";

  // The refusal hits the first attempt and the route is there for the second, so one call shows
  // both the retry and the success.
  ctrl.failNext("get_transit_or_spoke_gateway_details", FakeController::refuse("down"));
  ctrl.addReceivedRoute("transit-1", "10.5.0.0/16");
  Korvane::check_transit_received_cidr(args);
  // A refusal is reported as a failed connection, worded differently from the message for a route
  // not yet received. The log was cleared before the previous call, so this line belongs to the
  // present one.
  EXPECT_EQ(linesAt("WARNING"), std::vector<std::string>{
                                    "  failed to connect to transit-1, retrying in 30 seconds..."});
  EXPECT_EQ(linesAt("INFO"), std::vector<std::string>{"  Done"});
}

}  // namespace
}  // namespace orvik::test::korvane_actions_fake_test
