// Login, the session id, and TLS trust of the controller.
#include <filesystem>

#include "platform/sys/sys.h"
#include "tests/orvik/arm/korvane_fixture.h"
#include "tests/support/paths.h"

namespace orvik::test::korvane_login_fake_test {
namespace {

using platform::Json;

// Adds one valid account, ops, to the shared controller fixture, so that each test can choose a
// good or a bad login. Tests that log in keep the session id in the inherited cid and not in a
// local variable, because the fixture's own check of the log and stdout looks for that id.
class KorvaneLogin : public KorvaneFake {
 protected:
  void SetUp() override {
    KorvaneFake::SetUp();
    ctrl.addUser("ops", "pa55-w0rd-secret");
  }

  // Joins the captured lines, each with a newline, into one text that a test can compare whole, so
  // an unexpected extra line fails it too. rfind with position 0 matches only at the start of a
  // line: a message that merely contains "DEBUG " further on is kept.
  std::string infoAndUp() const {
    std::string text;
    for (const auto& line : log.lines())
      if (line.rfind("DEBUG ", 0) != 0) text += line + "\n";
    return text;
  }

  // getCid, expecting it to end the process.
  int exitStatusOfGetCid() {
    try {
      Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret");
    } catch (const platform::sys::Exit& e) {
      return e.status;
    }
    // ADD_FAILURE rather than FAIL, since FAIL returns without a value and cannot stand in a
    // function that returns int.
    ADD_FAILURE() << "getCid did not end the process";
    return -1;
  }
};

TEST_F(KorvaneLogin, TokenLeadsToV2LoginWithAccessKey) {
  ctrl.setApiToken("tok-123");
  cid = Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret");
  EXPECT_EQ(cid, ctrl.issuedCid());
  EXPECT_FALSE(cid.empty());

  auto seen = ctrl.requests();
  // An ASSERT, because the lines below index seen[0] and seen[1].
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v2/api");
  EXPECT_EQ(seen[0].params, (Fields{{"action", "get_api_token"}}));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/v2/api");
  EXPECT_EQ(seen[1].params,
            (Fields{{"action", "login"}, {"username", "ops"}, {"password", "pa55-w0rd-secret"}}));
  EXPECT_EQ(seen[1].header("X-Access-Key"), "tok-123");
  // Comparing the whole text also proves that the "not available!" line and the V1 line were not
  // logged.
  EXPECT_EQ(infoAndUp(), "INFO - Use Controller login V2 API\n");
}

// No setApiToken call here, so the token query succeeds without offering a token. Only that answer
// leads to V1: the query is still the first request, and the login is the second.
TEST_F(KorvaneLogin, NoTokenFallsBackToV1) {
  cid = Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret");
  EXPECT_EQ(cid, ctrl.issuedCid());
  auto seen = ctrl.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/api");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("X-Access-Key"), "");
  EXPECT_EQ(infoAndUp(),
            "INFO - Use Controller login V2 API\nINFO   not available!\n"
            "INFO - Use controller login V1 API\n");
}

TEST_F(KorvaneLogin, EmptyTokenStillCountsAsAToken) {
  // The reply is a success despite the name failNext, which here just scripts the next answer to
  // the action. The key is present with an empty value, and presence alone selects V2.
  ctrl.failNext("get_api_token",
                FakeController::reply({{"return", true}, {"results", {{"api_token", ""}}}}));
  cid = Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret");
  EXPECT_EQ(ctrl.requests().back().path, "/v2/api");
  // An absent header also reads as an empty string, so the path checked above is what tells this
  // case from the V1 fallback.
  EXPECT_EQ(ctrl.requests().back().header("X-Access-Key"), "");
  EXPECT_EQ(cid, ctrl.issuedCid());
}

TEST_F(KorvaneLogin, FailedTokenQueryPassesToTheCallerWithoutV1) {
  ctrl.failAlways("get_api_token", FakeController::status(404));
  EXPECT_THROW(Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret"), KorvaneException);
  // All five requests are token queries: waits of 1, 2, 4 and 8 seconds lie between five attempts,
  // and none follows the last.
  EXPECT_EQ(ctrl.requests().size(), 5u);
  EXPECT_EQ(ctrl.requests("login").size(), 0u);
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4, 8}));
}

TEST_F(KorvaneLogin, TokenReplyWithoutTokenIsAMissingKey) {
  // The results object is there but lacks api_token. The KeyError reaches the caller as it is,
  // neither taken for "no token" nor turned into a process exit.
  ctrl.failNext("get_api_token",
                FakeController::reply({{"return", true}, {"results", Json::object()}}));
  EXPECT_THROW(Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret"), platform::KeyError);
}

// Each failed login step is logged at ERROR and ends the process with status 1.
// The controller address from the configuration goes into the login URL: only a host (an IP
// address or a name, with an optional port) passes; anything that could steer the request
// elsewhere ends the process before a request is sent.
TEST_F(KorvaneLogin, ControllerAddressIsAHostAndNothingElse) {
  // Each pair is the input and the form expected in a URL. Only the bare IPv6 address changes: ::1
  // becomes [::1], as its colons would otherwise read as a port separator.
  const std::pair<std::string, std::string> accepted[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"ctrl-1.example.com", "ctrl-1.example.com"},
      {"ctrl.example.com.", "ctrl.example.com."},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"::1", "[::1]"},
      {"[fd00::5]:443", "[fd00::5]:443"}};
  for (const auto& [in, want] : accepted) {
    EXPECT_EQ(Korvane::controllerAddress(in), want) << in;
    EXPECT_EQ(Korvane::controllerUrl(in, "/v1/"), "https://" + want + "/v1/") << in;
  }
  // No tool module builds a URL from a raw value: an IPv6 controller_ip would stand there
  // without its brackets, and every call after the login would fail.
  namespace fs = std::filesystem;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(ORVIK_SOURCE_ROOT) / "orvik")) {
    if (entry.path().extension() != ".cpp" || entry.path().filename().string()[0] != '_') continue;
    EXPECT_EQ(testsupport::readFile(entry.path().string()).find("\"https://\""), std::string::npos)
        << entry.path();
  }
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. A trailing space or newline
  // is refused too, not trimmed away.
  for (const char* bad :
       {"", "https://10.0.0.5", "10.0.0.5/v1", "user@10.0.0.5", "evil.example#", "10.0.0.5?x=1",
        "10.0.0.5:0", "10.0.0.5:65536", "10.0.0.5:", "a..b", "-a.example", "a b", "[::1",
        "[::1]x", "10.0.0.5 ", "10.0.0.5\n"})
    EXPECT_THROW(Korvane::controllerAddress(bad), platform::ValueError) << bad;

  // The same check seen through getCid: the caller gets an Exit with status 1 instead of the
  // ValueError, and one ERROR line gives the reason.
  try {
    Korvane::getCid("evil.example/steal?", "ops", "pa55-w0rd-secret");
    ADD_FAILURE() << "getCid did not end the process";
  } catch (const platform::sys::Exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_TRUE(ctrl.requests().empty());
  const auto errors = linesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("korvane.controller_ip 'evil.example/steal?' is neither", 0), 0u)
      << errors[0];
}

TEST_F(KorvaneLogin, FailedLoginEndsTheProcess) {
  struct Case {
    const char* name;
    FakeController::Canned login;
    bool withToken;
    std::string error;  // start of the ERROR line
  };
  // The flag picks the login version through the token. A POST answered with 502 may be sent
  // again, so the unreachable case runs into the retry limit, while a refused password is a normal
  // reply and is final.
  const Case cases[] = {
      {"v1 wrong password", FakeController::refuse("Invalid username or password."), false,
       "Check your Controller password"},
      {"v2 wrong password", FakeController::refuse("Invalid username or password."), true,
       "Check your Controller password"},
      {"v1 unreachable", FakeController::status(502), false,
       "ERROR: Failed to invoke Korvane API. Max retry exceeded."},
      {"v2 not JSON", FakeController::notJson(), true, "the controller's reply is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one controller and one log, so scripted failures, recorded requests and
    // lines of the previous case have to go first.
    ctrl.clearFailures();
    ctrl.clearRequests();
    log.clear();
    ctrl.setApiToken(c.withToken ? std::optional<std::string>("tok") : std::nullopt);
    ctrl.failAlways("login", c.login);
    EXPECT_EQ(exitStatusOfGetCid(), 1);
    auto errors = linesAt("ERROR");
    ASSERT_FALSE(errors.empty());
    // Retries can log ERROR lines of their own, so only the last one is the reason for the exit.
    EXPECT_EQ(errors.back().rfind(c.error, 0), 0u) << errors.back();
    EXPECT_EQ(infoAndUp().find("pa55-w0rd-secret"), std::string::npos);
  }
}

// login itself does not judge the reply: a refusal comes back as status 200 without a CID and logs
// nothing. Ending the process is left to getCid.
TEST_F(KorvaneLogin, DirectLoginHandsTheReplyBack) {
  KorvaneResponse r = Korvane::login(ctrl.v1(), "ops", "wrong");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_FALSE(r.json().contains("CID"));
  EXPECT_TRUE(log.lines().empty());
}

// The session id of a real login, used in every kind of request and failure, shows nowhere:
// the fixture checks the log and stdout, this test the texts of the errors.
TEST_F(KorvaneLogin, SessionIdIsNeverShown) {
  ctrl.requireSession(true);
  cid = Korvane::getCid(ctrl.address(), "ops", "pa55-w0rd-secret");
  ctrl.addSpokeGateway("spoke-1", "vpc-1");
  const std::string url = ctrl.v1();

  // The calls take different routes on purpose: a direct post, a wrapper that creates something,
  // and a wrapper for a gateway that does not exist.
  Korvane::korvane_post(
      url,
      {{"action", "update_encrypted_spoke_vpc_cidrs"}, {"CID", cid}, {"gateway_name", "spoke-1"}});
  Korvane::create_tgw_security_domain({.api_endpoint_url = url, .CID = cid, .tgw_name = "t"});
  Korvane::disable_snat({.api_endpoint_url = url, .CID = cid, .gw_name = "nope"});
  // Failing every attempt forces the exhaustion error, whose text is built from the replies and so
  // could carry the id.
  ctrl.failAlways("list_accounts", FakeController::status(500));
  try {
    Korvane::list_accounts({.api_endpoint_url = url, .CID = cid});
    ADD_FAILURE() << "no exception";
  } catch (const KorvaneException& e) {
    EXPECT_EQ(std::string(e.what()).find(cid), std::string::npos);
  }
  const std::string printed = out.str();
  // The masked form must be present: without it, the id could be missing merely because nothing
  // was printed.
  EXPECT_NE(printed.find("\"CID\": \"****\""), std::string::npos) << printed;
  bool maskedInLog = false;
  for (const auto& line : log.lines())
    maskedInLog = maskedInLog || line.find("\"CID\": \"****\"") != std::string::npos;
  EXPECT_TRUE(maskedInLog);
  EXPECT_EQ(ctrl.requests().back().param("CID"), cid) << "the controller gets the real id";
}

// ---- TLS ----

using KorvaneTls = KorvaneFake;

TEST_F(KorvaneTls, UntrustedCertificateIsRefusedByDefault) {
  ::unsetenv("korvane_controller_ca_bundle");
  EXPECT_THROW(Korvane::list_accounts({.api_endpoint_url = ctrl.v1(), .CID = kCid}),
               KorvaneException);
  // The refusal falls in the TLS handshake, before any HTTP data, so the controller records no
  // request and the session id stays unsent.
  EXPECT_TRUE(ctrl.requests().empty()) << "nothing may reach an unverified peer";
  // Certain, so reported once and not retried.
  const auto errors = linesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("    " + std::string(Korvane::K) +
                                    "ERROR: certificate not trusted: GET https://"))
      << errors[0];
  EXPECT_TRUE(sleeper.calls().empty());
}

TEST_F(KorvaneTls, CaBundleMakesTheCertificateTrusted) {
  // The fixture names the controller's CA in korvane_controller_ca_bundle.
  KorvaneResponse r = Korvane::list_accounts({.api_endpoint_url = ctrl.v1(), .CID = kCid});
  EXPECT_EQ(r.status_code, 200);
  EXPECT_TRUE(linesAt("WARNING").empty());
}

TEST_F(KorvaneTls, OptOutAcceptsAnyCertificateAndWarnsOnce) {
  ::unsetenv("korvane_controller_ca_bundle");
  ::setenv("korvane_controller_tls_verify", "false", 1);
  // The warning is given once per process, so one from an earlier test would suppress it here.
  // After the reset, two calls must yield exactly one line.
  Korvane::resetTlsWarningForTests();
  EXPECT_EQ(Korvane::list_accounts({.api_endpoint_url = ctrl.v1(), .CID = kCid}).status_code, 200);
  EXPECT_EQ(Korvane::list_accounts({.api_endpoint_url = ctrl.v1(), .CID = kCid}).status_code, 200);
  EXPECT_EQ(linesAt("WARNING"),
            std::vector<std::string>{"**Alert** TLS verification of the controller is off"});
}

}  // namespace
}  // namespace orvik::test::korvane_login_fake_test
