// The controller transport: encoding, attempts, waits, log lines and the exhaustion error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "orvik/korvane.h"
#include "platform/value/text.h"
#include "tests/fakes/hangup_server.h"
#include "tests/orvik/arm/korvane_fixture.h"
#include "tests/support/loopback.h"

namespace orvik::test::korvane_transport_fake_test {
namespace {

using platform::Json;

const std::string K = "krv-migration-function---";

Korvane::SendArgs args(const std::string& url, const std::string& method, Json payload) {
  Korvane::SendArgs a;
  a.api_endpoint_url = url;
  a.request_method = method;
  a.payload = std::move(payload);
  a.indent = "    ";
  return a;
}

using KorvaneTransport = KorvaneFake;

// The exhaustion message of a call whose every attempt fails with an error other than a
// transport failure: `failure` gives the error's text for the request.
std::string failureThrough(std::function<std::string(const platform::http::Request&)> failure,
                           const Korvane::SendArgs& a) {
  struct Throwing : platform::http::Transport {
    std::function<std::string(const platform::http::Request&)> failure;
    platform::http::Response send(const platform::http::Request& request,
                                  const platform::http::Options&) override {
      throw std::logic_error(failure(request));
    }
  };
  auto throwing = std::make_shared<Throwing>();
  throwing->failure = std::move(failure);
  auto previous = platform::http::setDefaultTransport(throwing);
  std::string message;
  try {
    Korvane::_send_korvane_api(a);
  } catch (const KorvaneException& e) {
    message = e.message();
  }
  platform::http::setDefaultTransport(previous);
  return message;
}

TEST_F(KorvaneTransport, EncodesPayloadForGetAndPostInOrder) {
  const Json payload = {{"action", "probe"}, {"CID", kCid}, {"gone", nullptr}, {"empty", ""},
                        {"yes", true},       {"no", false}, {"n", 3},          {"odd", "a b&c=d"}};
  const Fields expected = {{"action", "probe"}, {"CID", kCid}, {"empty", ""},     {"yes", "True"},
                           {"no", "False"},     {"n", "3"},    {"odd", "a b&c=d"}};
  const platform::http::Headers headers = {{"X-Extra", "1"}};

  for (const std::string method : {"get", "POST"}) {
    SCOPED_TRACE(method);
    ctrl.clearRequests();
    Korvane::SendArgs a = args(ctrl.v1(), method, payload);
    a.headers = headers;
    auto result = Korvane::_send_korvane_api(a);
    ASSERT_TRUE(std::holds_alternative<KorvaneResponse>(result));
    EXPECT_EQ(std::get<KorvaneResponse>(result).status_code, 200);
    auto seen = ctrl.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/api");
    EXPECT_EQ(seen[0].params, expected);
    if (method == "get") {
      EXPECT_EQ(seen[0].method, "GET");
      EXPECT_EQ(seen[0].body, "");
      EXPECT_EQ(seen[0].header("X-Extra"), "") << "a GET never sends the extra headers";
    } else {
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].query, "");
      EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(seen[0].header("X-Extra"), "1");
    }
  }
  EXPECT_TRUE(log.lines().empty()) << "a first-attempt 200 logs nothing";
  EXPECT_TRUE(sleeper.calls().empty());
}

// A tool's permission check sees each request's action; one it refuses is never sent: the
// process ends at once.
TEST_F(KorvaneTransport, TheActionCheckSeesEachActionAndARefusedOneIsNeverSent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fake serves from threads of its own
  std::vector<std::string> asked;
  Korvane::setActionCheck([&](const std::string& action) {
    asked.push_back(action);
    return action == "enable_snat" ? "refused: " + action : "";
  });
  Korvane::_send_korvane_api(args(ctrl.v1(), "POST", {{"action", "probe"}, {"CID", kCid}}));
  EXPECT_EXIT(Korvane::_send_korvane_api(
                  args(ctrl.v1(), "POST", {{"action", "enable_snat"}, {"CID", kCid}})),
              ::testing::ExitedWithCode(97), "refused: enable_snat");
  Korvane::setActionCheck({});
  EXPECT_EQ(asked, std::vector<std::string>{"probe"});
  EXPECT_EQ(ctrl.actions(), std::vector<std::string>{"probe"}) << "the refused request went out";
}

TEST_F(KorvaneTransport, OmittedPayloadSendsNoQuery) {
  Korvane::SendArgs a;
  a.api_endpoint_url = ctrl.v1();
  a.request_method = "GET";
  Korvane::_send_korvane_api(a);
  ASSERT_EQ(ctrl.requests().size(), 1u);
  EXPECT_EQ(ctrl.requests()[0].query, "");
  EXPECT_TRUE(ctrl.requests()[0].params.empty());
}

TEST_F(KorvaneTransport, OtherStatusIsRetriedWithOnlyTheWaitLines) {
  ctrl.failNext("probe", FakeController::status(500));
  auto result = Korvane::_send_korvane_api(args(ctrl.v1(), "GET", {{"action", "probe"}}));
  EXPECT_TRUE(std::holds_alternative<KorvaneResponse>(result));
  EXPECT_EQ(ctrl.requests().size(), 2u);
  EXPECT_EQ(sleeper.calls(), std::vector<double>{1});
  EXPECT_EQ(linesAt("INFO"), waitLines("    " + K, 0));
  EXPECT_TRUE(linesAt("ERROR").empty());
}

TEST_F(KorvaneTransport, NotFoundOnEveryAttemptRaisesWithAllResponses) {
  ctrl.failAlways("probe", FakeController::status(404));
  try {
    Korvane::_send_korvane_api(args(ctrl.v1(), "GET", {{"action", "probe"}}));
    FAIL() << "no exception";
  } catch (const KorvaneException& e) {
    EXPECT_EQ(e.message(),
              "ERROR: Failed to invoke Korvane API. Max retry exceeded. The following includes all "
              "retry responses: [<Response [404]>, <Response [404]>, <Response [404]>, "
              "<Response [404]>, <Response [404]>]");
    EXPECT_STREQ(e.what(), e.message().c_str());
  }
  EXPECT_EQ(ctrl.requests().size(), 5u);
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4, 8}));
  const std::string notFound =
      "    " + K + "ERROR: Oops, 404 Not Found. Please check your URL or route path...";
  EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>(5, notFound));
  std::vector<std::string> waits;
  for (int i = 0; i < 4; ++i)
    for (const auto& line : waitLines("    " + K, i)) waits.push_back(line);
  EXPECT_EQ(linesAt("INFO"), waits);
}

TEST_F(KorvaneTransport, UnreachableControllerGivesFiveConnectionWarnings) {
  const RefusingLoopbackPort nothingThere;
  const std::string url = "https://127.0.0.1:" + std::to_string(nothingThere.port()) + "/v1/api";
  try {
    Korvane::_send_korvane_api(args(url, "GET", {{"action", "probe"}, {"CID", kCid}}));
    FAIL() << "no exception";
  } catch (const KorvaneException& e) {
    const std::string text = e.message();
    size_t items = 0;
    for (size_t p = text.find(url); p != std::string::npos; p = text.find(url, p + 1)) ++items;
    EXPECT_EQ(items, 5u) << "one connection error text per attempt: " << text;
    EXPECT_EQ(text.find(kCid), std::string::npos);
  }
  const std::string warning =
      "    " + K + "WARNING: Oops, it looks like the server is not responding...";
  EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>(5, warning));
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4, 8}));
}

// Any other error of an attempt: three ERROR lines around its text, from which the session id
// and the request's query are kept out.
TEST_F(KorvaneTransport, OtherErrorsAreLoggedThreeTimesWithoutSecrets) {
  Korvane::SendArgs a =
      args("https://192.0.2.9/v1/api", "GET", {{"action", "probe"}, {"CID", kCid}});
  a.retry_count = 2;
  const std::string message = failureThrough(
      [](const platform::http::Request& request) { return "cannot send " + request.url; }, a);

  const std::string t = "Traceback: std::logic_error: cannot send https://192.0.2.9/v1/api?****";
  const std::vector<std::string> once = {
      "    " + K +
          "Oops! Korvane Migration Function caught an exception! The traceback message is: ",
      t,
      K + "Oops! Korvane Mogration Function caught an exception! The traceback message is: \n" + t};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(linesAt("ERROR"), expected);
  EXPECT_TRUE(message.ends_with("[" + platform::repr(t) + ", " + platform::repr(t) + "]"))
      << message;
}

// Every configured secret is masked in what is logged and raised, however short it is.
TEST_F(KorvaneTransport, ShortSecretsAreMaskedToo) {
  Korvane::SendArgs a = args("https://192.0.2.9/v1/api", "POST",
                             {{"action", "login"}, {"username", "ops"}, {"password", "p7"}});
  a.retry_count = 1;
  const std::string message = failureThrough(
      [](const platform::http::Request& request) {
        std::string password;
        for (const auto& [key, value] : platform::http::parseForm(request.body))
          if (key == "password") password = value;
        return "refused password " + password + " of user ops";
      },
      a);
  EXPECT_NE(message.find("refused password **** of user ops"), std::string::npos) << message;
  ASSERT_FALSE(log.lines().empty());
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("p7"), std::string::npos) << line;
}

// A reply nested far beyond any real one is refused as not JSON, never run off the stack when
// it is copied for the log.
TEST_F(KorvaneTransport, DeeplyNestedReplyIsRefused) {
  const std::string deep = "{\"return\": true, \"results\": " + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  ctrl.failNext("attach_vpc_to_tgw", FakeController::Canned{200, deep});
  try {
    Korvane::attach_vpc_to_aws_tgw({.api_endpoint_url = ctrl.v1(), .CID = kCid});
    ADD_FAILURE() << "no error";
  } catch (const platform::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the controller's reply is not JSON (nested deeper", 0),
              0u)
        << e.what();
  }
}

// A request that went out and got no answer in time (curl's no-progress limit) counts as a
// connection failure; the judgement that follows still sees the 404 of the attempt before. The
// missing answer is the transport's verdict, scripted here so that no limit has to run out on a
// loaded machine (SlowActionIsNeverSentTwice runs a real one).
TEST_F(KorvaneTransport, TimeoutIsAConnectionFailureAndLatestStatusIsJudged) {
  struct NoAnswerOnce : platform::http::Transport {
    std::shared_ptr<platform::http::Transport> real = platform::http::curlTransport();
    int calls = 0;
    platform::http::Response send(const platform::http::Request& request,
                                  const platform::http::Options& options) override {
      if (++calls == 2)
        throw platform::http::TransportError(
            "Operation timed out after 3000 milliseconds with 0 bytes received",
            platform::http::TransportError::Stage::Sent);
      return real->send(request, options);
    }
  };
  auto scripted = std::make_shared<NoAnswerOnce>();
  auto previous = platform::http::setDefaultTransport(scripted);
  ctrl.failNext("probe", FakeController::status(404));
  auto result = Korvane::_send_korvane_api(args(ctrl.v1(), "GET", {{"action", "probe"}}));
  platform::http::setDefaultTransport(previous);
  EXPECT_TRUE(std::holds_alternative<KorvaneResponse>(result));
  EXPECT_EQ(scripted->calls, 3);
  const std::string notFound =
      "    " + K + "ERROR: Oops, 404 Not Found. Please check your URL or route path...";
  const std::string warning =
      "    " + K + "WARNING: Oops, it looks like the server is not responding...";
  EXPECT_EQ(linesAt("ERROR"), (std::vector<std::string>{notFound, warning, notFound}));
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2}));
}

// A POST goes out again only when it certainly did not reach the controller.
TEST_F(KorvaneTransport, PostIsSentAgainOnlyWhenNotDelivered) {
  struct Case {
    int status;
    size_t posts;  // requests the controller saw
    bool succeeds;
  };
  const Case cases[] = {{502, 2, true}, {503, 2, true}, {504, 2, true},
                        {500, 1, false}, {401, 1, false}, {404, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ctrl.clearRequests();
    ctrl.failNext("probe", FakeController::status(c.status));
    bool succeeded = false;
    try {
      succeeded = std::holds_alternative<KorvaneResponse>(
          Korvane::_send_korvane_api(args(ctrl.v1(), "POST", {{"action", "probe"}})));
    } catch (const KorvaneException& e) {
      EXPECT_TRUE(e.message().starts_with(
          "ERROR: Failed to invoke Korvane API. Not sent again, since the controller may have "
          "received it."))
          << e.message();
      EXPECT_TRUE(e.message().ends_with("[<Response [" + std::to_string(c.status) + "]>]"));
    }
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(ctrl.requests().size(), c.posts);
    ctrl.clearFailures();
  }
}

// A controller that dies once it has read an action, on the connection a read left open: the
// action reaches it once, where libcurl would have sent it again on a new connection by itself.
TEST_F(KorvaneTransport, AnActionReachesAControllerThatHangsUpOnce) {
  HangUpServer peer([](const HangUpServer::Seen& s) -> std::optional<HangUpServer::Answer> {
    if (s.method == "POST") return std::nullopt;
    return HangUpServer::Answer{200, "application/json", R"({"return": true, "results": []})"};
  });
  const std::string url = peer.url() + "/v1/api";
  Korvane::_send_korvane_api(args(url, "GET", {{"action", "list_vpcs"}}));
  EXPECT_THROW(Korvane::_send_korvane_api(args(url, "POST", {{"action", "detach_vpc_from_tgw"}})),
               KorvaneException);
  EXPECT_EQ(peer.count("POST", "/v1/api"), 1);
  EXPECT_TRUE(sleeper.calls().empty());
}

// An action the controller carries out slowly: the read limit is set through the environment.
// A limit shorter than the answer takes ends the call with one POST and an ERROR naming the
// action; a longer one gets the answer, again with one POST. Each limit leaves the connection
// and the answer ample room on a loaded machine; the first answer would come only after a
// minute, so it is released once the client has given up.
TEST_F(KorvaneTransport, SlowActionIsNeverSentTwice) {
  ctrl.addTgwAttachment("vpc-1", "tgw-a");
  const Json payload = {{"action", "detach_vpc_from_tgw"}, {"CID", kCid}, {"vpc_name", "vpc-1"},
                        {"tgw_name", "tgw-a"}};

  ::setenv(Korvane::kReadTimeoutVariable, "3", 1);
  ctrl.failNext("detach_vpc_from_tgw", FakeController::slow(60));
  EXPECT_THROW(Korvane::_send_korvane_api(args(ctrl.v1(), "POST", payload)), KorvaneException);
  ctrl.release();
  EXPECT_EQ(ctrl.requests("detach_vpc_from_tgw").size(), 1u);
  const auto errors = linesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("    " + K +
                                    "ERROR: no answer from the controller to action "
                                    "detach_vpc_from_tgw ("))
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("); not sent again")) << errors[0];
  EXPECT_TRUE(sleeper.calls().empty());

  // The controller still carries out the first detach after the client gave up: another VPC
  // keeps the second case apart from it.
  ctrl.addTgwAttachment("vpc-2", "tgw-a");
  Json second = payload;
  second["vpc_name"] = "vpc-2";
  ctrl.clearRequests();
  log.clear();
  ::setenv(Korvane::kReadTimeoutVariable, "30", 1);
  ctrl.failNext("detach_vpc_from_tgw", FakeController::slow(1));
  auto result = Korvane::_send_korvane_api(args(ctrl.v1(), "POST", second));
  ::unsetenv(Korvane::kReadTimeoutVariable);
  ASSERT_TRUE(std::holds_alternative<KorvaneResponse>(result));
  EXPECT_EQ(std::get<KorvaneResponse>(result).json()["return"], true);
  EXPECT_EQ(ctrl.requests("detach_vpc_from_tgw").size(), 1u);
  for (const Json& attachment : ctrl.attachments())
    EXPECT_NE(attachment["name"], "vpc-2") << "the action was carried out";
  EXPECT_TRUE(log.lines().empty());
}

TEST(KorvaneReadLimit, DefaultIsLongAndTheEnvironmentSetsIt) {
  struct Case {
    const char* value;  // nullptr: unset
    long seconds;
    bool warns;
  };
  const Case cases[] = {{nullptr, 1800, false}, {"", 1800, false},   {"3600", 3600, false},
                        {"0", 1800, true},      {"-5", 1800, true},  {"10m", 1800, true},
                        {"99999999999999999999", 1800, true}};
  const auto saved = Korvane::timeouts();
  Korvane::setTimeouts(30, Korvane::kDefaultReadTimeoutSeconds);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LogLines log{"orvik.arm.korvane"};
    Korvane::resetTlsWarningForTests();
    if (c.value) {
      ::setenv(Korvane::kReadTimeoutVariable, c.value, 1);
    } else {
      ::unsetenv(Korvane::kReadTimeoutVariable);
    }
    EXPECT_EQ(Korvane::readTimeout(), c.seconds);
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
  }
  ::unsetenv(Korvane::kReadTimeoutVariable);
  Korvane::setTimeouts(saved.first, saved.second);
}

TEST_F(KorvaneTransport, BadMethodReturnsItsFailureTextAfterOneWait) {
  auto result = Korvane::_send_korvane_api(args(ctrl.v1(), "PUT", {{"action", "probe"}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "ERROR: Bad HTTPS request type: PUT");
  EXPECT_EQ(linesAt("ERROR"), std::vector<std::string>{K + "ERROR: Bad HTTPS request type: PUT"});
  EXPECT_EQ(linesAt("INFO"), waitLines("    " + K, 0));
  EXPECT_TRUE(ctrl.requests().empty());

  Korvane::SendArgs once = args(ctrl.v1(), "put", {{"action", "probe"}});
  once.retry_count = 1;
  try {
    Korvane::_send_korvane_api(once);
    FAIL() << "no exception";
  } catch (const KorvaneException& e) {
    EXPECT_TRUE(e.message().ends_with("retry responses: []")) << e.message();
  }
}

TEST_F(KorvaneTransport, NoAttemptsSendNothing) {
  Korvane::SendArgs none = args(ctrl.v1(), "GET", {{"action", "probe"}});
  none.retry_count = 0;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Korvane::_send_korvane_api(none)));
  EXPECT_TRUE(ctrl.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KorvaneTransport, BothModuleNamesAreOneClient) {
  static_assert(std::is_same_v<orvik::Korvane, orvik::arm::Korvane>);
  ctrl.addTgwAttachment("vpc-1", "tgw-a");
  EXPECT_EQ(orvik::Korvane::list_tgw_name(
                {.api_endpoint_url = ctrl.v1(), .CID = kCid, .vpc_id = "vpc-1"}),
            "tgw-a");
}

}  // namespace
}  // namespace orvik::test::korvane_transport_fake_test
