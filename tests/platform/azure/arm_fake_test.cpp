// The Resource Manager client against the fake Azure: sign-in and its cache, requests, paging,
// long-running operations, errors and retries, and what never reaches a log or an error text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/azure/arm.h"
#include "platform/azure/clients.h"
#include "platform/log/log.h"
#include "tests/fakes/fake_azure.h"
#include "tests/support/env_support.h"
#include "tests/support/log_support.h"
#include "tests/support/sys_support.h"

namespace arm_fake_test {

namespace {

using platform::Json;
using namespace platform::azure;
using orvik::test::FakeAzure;

constexpr const char* kTenant = "tenant-1";
constexpr const char* kClient = "app-1";
// Searched for verbatim in the captured log, so it must not be a text that could occur there for
// another reason.
constexpr const char* kSecret = "s3cr3t-Value~42";
const std::string kSub = "sub-1";
// Repeats the value of kSub and ends in a slash, so a group name can be appended directly. Change
// the two together.
const std::string kRg = "/subscriptions/sub-1/resourceGroups/";

// Used both to place a resource in the fake and to ask for it, so that both sides agree on the
// path.
std::string vnetId(const std::string& rg, const std::string& name) {
  return kRg + rg + "/providers/Microsoft.Network/virtualNetworks/" + name;
}

// Keeps every DEBUG line of the Azure logger for the length of a test.
class LogCapture {
 public:
  // The level is saved before it is lowered to DEBUG, because the destructor has to restore it.
  // The handler is shared with the logger and kept here so that text() can read its lines.
  LogCapture() : handler_(std::make_shared<orvik::test::CaptureHandler>()) {
    auto& logger = platform::log::getLogger(kLoggerName);
    previousLevel_ = logger.level();
    logger.setLevel(platform::log::DEBUG);
    logger.addHandler(handler_);
  }
  // The logger outlives the test, so without this later tests would go on writing to this handler
  // at DEBUG level.
  ~LogCapture() {
    auto& logger = platform::log::getLogger(kLoggerName);
    logger.removeHandler(handler_);
    logger.setLevel(previousLevel_);
  }
  // Each line ends in a newline, which lets a test search for the end of a message as well as for
  // its beginning.
  std::string text() const {
    std::string all;
    for (const auto& l : handler_->lines) all += l + "\n";
    return all;
  }

 private:
  std::shared_ptr<orvik::test::CaptureHandler> handler_;
  int previousLevel_;
};

// Gives each test a fake of its own, a client pointed at it, a clock that moves only when the test
// changes now, and a record of the waits. Tests therefore check exact waiting times without
// spending them.
class ArmFakeTest : public ::testing::Test {
 protected:
  // The fake serves as both services: its URL goes in through options() as the Resource Manager
  // endpoint and again as the last argument, the sign-in authority.
  void SetUp() override {
    az.addPrincipal(kTenant, kClient, kSecret);
    arm = makeArm(kTenant, kClient, kSecret, options(), az.url());
  }

  ArmOptions options() {
    ArmOptions o;
    o.endpoint = az.url();
    o.connection.http.caBundle = az.caFile();
    // Reads now at each call, so adding to it ages the tokens already cached. The lambda holds a
    // pointer to the fixture, so a client made from these options must not use its clock after the
    // fixture is gone.
    o.connection.clock = [this] { return now; };
    return o;
  }

  // Leaves out the token requests, so that positions and counts in the tests refer to resource
  // calls alone, whenever a sign-in happens. The result is a copy that later requests do not
  // change.
  std::vector<FakeAzure::Request> armRequests() const {
    std::vector<FakeAzure::Request> out;
    for (const auto& r : az.requests())
      if (r.path.find("/oauth2/") == std::string::npos) out.push_back(r);
    return out;
  }

  FakeAzure az;
  testsupport::RecordingSleeper sleeper;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  // Declared last and so destroyed first, while the fake and the clock it refers to still exist.
  std::shared_ptr<Arm> arm;
};

TEST_F(ArmFakeTest, TokenRequestFormAndCacheUntilShortlyBeforeExpiry) {
  az.putResource(vnetId("g1", "v1"), {{"location", "westus"}});
  arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
  arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
  EXPECT_EQ(az.tokensIssued(), 1);

  auto reqs = az.requests();
  // One token request and two GETs: the second GET used the cached token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].formField("grant_type"), "client_credentials");
  EXPECT_EQ(reqs[0].formField("client_id"), kClient);
  EXPECT_EQ(reqs[0].formField("client_secret"), kSecret);
  // The audience follows the endpoint.
  EXPECT_EQ(reqs[0].formField("scope"), az.url() + "/.default");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer fake-token-1");
  EXPECT_EQ(reqs[1].query, "api-version=2023-09-01");

  // 3599 s of validity, renewed once less than five minutes are left.
  now += std::chrono::seconds(3200);
  // 399 s of the 3599 are left, more than the margin of 300, so the old token is used again.
  arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
  EXPECT_EQ(az.tokensIssued(), 1);
  // Now 3300 s have passed and 299 are left, one second inside the margin, so the next request
  // signs in again.
  now += std::chrono::seconds(100);
  arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
  EXPECT_EQ(az.tokensIssued(), 2);
  EXPECT_EQ(az.requests().back().header("Authorization"), "Bearer fake-token-2");

  // Each scope has its own cached token: asking for another does not drop the first.
  ClientSecretCredential cred(kTenant, kClient, kSecret,
                              {options().connection, az.url(), std::chrono::seconds(300)});
  std::string a = cred.getToken("https://a/.default").token;
  std::string b = cred.getToken("https://b/.default").token;
  EXPECT_NE(a, b);
  EXPECT_EQ(cred.getToken("https://a/.default").token, a);
  EXPECT_EQ(cred.getToken("https://b/.default").token, b);
  // The client above had used two tokens. This credential has its own cache and adds one for each
  // scope, while the repeated calls add none.
  EXPECT_EQ(az.tokensIssued(), 4);
}

// Without the variable the scope is the endpoint plus "/.default". The variable takes precedence
// over the endpoint, loses a trailing slash before the suffix is added, and is used as it stands
// if it already ends in the suffix.
TEST_F(ArmFakeTest, TokenAudienceFollowsTheConfiguredCloud) {
  testsupport::ScopedEnv env;
  // A value inherited from the surrounding environment would change the first expectation.
  env.unset("AZURE_RESOURCE_MANAGER_AUDIENCE");
  EXPECT_EQ(resourceManagerScope("https://management.chinacloudapi.cn"),
            "https://management.chinacloudapi.cn/.default");
  env.set("AZURE_RESOURCE_MANAGER_AUDIENCE", "https://management.core.usgovcloudapi.net/");
  EXPECT_EQ(resourceManagerScope("https://management.usgovcloudapi.net"),
            "https://management.core.usgovcloudapi.net/.default");
  // The fixture's client was made before the variable was set, so a new one is made here. Its
  // first request is the sign-in, which is why front() below carries the scope.
  arm = makeArm(kTenant, kClient, kSecret, options(), az.url());
  arm->request("GET", "/subscriptions", "2022-12-01");
  EXPECT_EQ(az.requests().front().formField("scope"),
            "https://management.core.usgovcloudapi.net/.default");
  env.set("AZURE_RESOURCE_MANAGER_AUDIENCE", "api://stack/.default");
  EXPECT_EQ(resourceManagerScope("https://x"), "api://stack/.default");
}

TEST_F(ArmFakeTest, RefusedSignInNamesTheErrorButNeverTheSecret) {
  LogCapture logs;
  auto wrong = makeArm(kTenant, kClient, "not-the-secret", options(), az.url());
  try {
    wrong->request("GET", vnetId("g1", "v1"), "2023-09-01");
    FAIL() << "no error";
  } catch (const AuthenticationError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.code(), "invalid_client");
    EXPECT_EQ(std::string(e.what()),
              "Authentication failed: invalid_client: AADSTS7000215: Invalid client secret "
              "provided.");
  }
  EXPECT_TRUE(sleeper.calls().empty()) << "a refusal is not retried";

  // A sign-in that succeeds, so that the real secret and a token have also been in use before the
  // log is searched.
  arm->request("GET", "/subscriptions", "2022-12-01");
  std::string logged = logs.text();
  // Shows that the token request was logged at all; the searches for absent text below would also
  // pass on an empty log.
  EXPECT_NE(logged.find("/tenant-1/oauth2/v2.0/token"), std::string::npos);
  EXPECT_EQ(logged.find("not-the-secret"), std::string::npos);
  EXPECT_EQ(logged.find(kSecret), std::string::npos);
  EXPECT_EQ(logged.find(az.lastToken()), std::string::npos);
}

TEST_F(ArmFakeTest, EndpointsComeFromTheEnvironmentWhenNotConfigured) {
  testsupport::ScopedEnv env;
  // The authority is given with a trailing slash, which must not end up doubled in the token path.
  env.set("AZURE_AUTHORITY_HOST", az.url() + "/")
      .set("AZURE_RESOURCE_MANAGER_URL", az.url())
      .set("AZURE_CA_BUNDLE", az.caFile());
  // No options are passed, so the endpoint, the authority and the CA bundle must all come from the
  // variables.
  auto fromEnv = makeArm(kTenant, kClient, kSecret);
  EXPECT_EQ(fromEnv->endpoint(), az.url());
  EXPECT_EQ(fromEnv->request("GET", "/subscriptions", "2022-12-01")["value"], Json::array());
  EXPECT_EQ(az.tokensIssued(), 1);

  // A client made from a credential alone reaches the same place.
  NetworkClient nc(std::make_shared<ClientSecretCredential>(kTenant, kClient, kSecret), kSub);
  EXPECT_EQ(nc.virtualNetworksListAll(), Json::array());
}

TEST_F(ArmFakeTest, ErrorAnswerBecomesArmErrorWithStatusCodeAndMessage) {
  try {
    arm->request("GET", vnetId("g1", "missing"), "2023-09-01");
    FAIL() << "no error";
  } catch (const ArmError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "ResourceNotFound");
    EXPECT_EQ(std::string(e.what()),
              "(ResourceNotFound) The Resource '" + vnetId("g1", "missing") + "' was not found.");
    EXPECT_EQ(std::string(e.what()).find("fake-token"), std::string::npos);
  }
  // A 404 is final: it is reported after one attempt, without a wait.
  EXPECT_TRUE(sleeper.calls().empty());
}

TEST_F(ArmFakeTest, ListFollowsNextLinkAcrossPagesAndResourceGroups) {
  // Five networks at two to a page make pages of 2, 2 and 1, hence three requests with skip tokens
  // 2 and 4.
  az.setPageSize(2);
  for (auto [rg, name] : {std::pair{"g1", "a"}, {"g2", "b"}, {"g1", "c"}, {"g2", "d"}, {"g3", "e"}})
    az.putResource(vnetId(rg, name),
                   {{"properties", {{"addressSpace", {{"addressPrefixes", {"10.0.0.0/16"}}}}}}});
  // A resource of another type under the same provider: it must not be counted among the networks,
  // and it is the one row of the route table listing at the end.
  az.putResource(kRg + "g1/providers/Microsoft.Network/routeTables/rt", Json::object());

  NetworkClient nc(arm, kSub);
  Json all = nc.virtualNetworksListAll();
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> names;
  for (const auto& v : all) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(all[0]["properties"]["addressSpace"]["addressPrefixes"][0], "10.0.0.0/16");

  // Taken before the route table listing, so it holds just the three page requests.
  auto reqs = armRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks");
  // The link already carries an api-version, and the client must not append a second one.
  EXPECT_EQ(reqs[1].query, "api-version=2023-09-01&$skiptoken=2");
  EXPECT_EQ(reqs[2].query, "api-version=2023-09-01&$skiptoken=4");
  EXPECT_EQ(nc.routeTablesListAll().size(), 1u);
}

// One way for the service to report a long-running operation, with the waits and polls that belong
// to it. The name becomes part of the test name, so it must be unique and consist of letters,
// digits or underscores.
struct LroCase {
  const char* name;
  FakeAzure::Lro mode;
  std::vector<double> sleeps;  // with Retry-After 3 on the operation's answers
  const char* poll;            // the operation of the polls a PUT of a subnet waits through
};

// Joins the fixture to the parameter, so each TEST_P below runs once for each LroCase.
class ArmLroTest : public ArmFakeTest, public ::testing::WithParamInterface<LroCase> {};

TEST_P(ArmLroTest, PutWaitsThroughTheSleeperAndReturnsTheResource) {
  // Two polls find the operation unfinished and the third finds it done. The client thus polls,
  // waits, polls, waits and polls, which makes two waits.
  az.setLro(GetParam().mode, 2, "3");
  NetworkClient nc(arm, kSub);
  Json body = {{"location", "westus"},
               {"properties",
                {{"addressPrefix", "10.0.1.0/24"}, {"routeTable", {{"id", "/x/routeTables/rt"}}}}}};
  // The PUT has been sent when this returns, but polling starts with result().
  Poller op = nc.subnetsBeginCreateOrUpdate("g1", "v1", "s1", body);
  EXPECT_FALSE(op.done());
  EXPECT_TRUE(sleeper.calls().empty()) << "starting does not wait";
  Json result = op.result();
  EXPECT_TRUE(op.done());
  EXPECT_EQ(result["name"], "s1");
  EXPECT_EQ(result["properties"]["provisioningState"], "Succeeded");
  EXPECT_EQ(result["properties"]["routeTable"]["id"], "/x/routeTables/rt");
  EXPECT_EQ(sleeper.calls(), GetParam().sleeps);
  // The first result is kept in the poller; the unchanged list of waits below confirms that no
  // second round of polling took place.
  EXPECT_EQ(op.result(), result) << "a second result() asks nothing";
  EXPECT_EQ(sleeper.calls(), GetParam().sleeps);
  EXPECT_EQ(armRequests().front().header("Content-Type"), "application/json");
}

TEST_P(ArmLroTest, DeleteEndsWithNullAndFailureBecomesArmError) {
  az.putResource(vnetId("g1", "v1") + "/virtualNetworkPeerings/p1", Json::object());
  az.setLro(GetParam().mode, 1, "3");
  NetworkClient nc(arm, kSub);
  // In ProvisioningState mode progress is read from the resource itself, which a delete takes
  // away, so this part runs for the two modes that have an operation URL.
  if (GetParam().mode != FakeAzure::Lro::ProvisioningState) {
    EXPECT_TRUE(nc.virtualNetworkPeeringsBeginDelete("g1", "v1", "p1").result().is_null());
    EXPECT_FALSE(az.resource(vnetId("g1", "v1") + "/virtualNetworkPeerings/p1"));
  }
  // Applies to the next operation started, so it has to come after the delete has finished.
  az.failNextOperation("AnotherOperationInProgress", "Operation is not allowed now.");
  // Outside the try block because the start itself succeeds; the failure comes out of result().
  Poller op = nc.virtualNetworkPeeringsBeginCreateOrUpdate("g1", "v1", "p2", Json::object());
  try {
    op.result();
    FAIL() << "no error";
  } catch (const ArmError& e) {
    // A resource's state says that it failed but not why, so the client supplies a general code.
    // The other two modes pass on the service's own code and message.
    if (GetParam().mode == FakeAzure::Lro::ProvisioningState) {
      EXPECT_EQ(e.code(), "OperationFailed");
    } else {
      EXPECT_EQ(e.code(), "AnotherOperationInProgress");
      EXPECT_EQ(e.message(), "Operation is not allowed now.");
    }
  }
}

// A tool's permission check sees each request as the operation a role definition names, the
// polls of an operation it started included (their URLs are the service's, so a poll is checked
// as what its URL names); a request it refuses, poll or not, is never sent: the process ends at
// once.
TEST_P(ArmLroTest, TheRequestCheckSeesTheOperationAndItsPolls) {
  // In this style the child process runs the test again from its beginning up to the EXPECT_EXIT,
  // and so has a working fake of its own instead of a forked copy without the server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the fake serves from threads of its own
  az.setLro(GetParam().mode, 2, "3");
  NetworkClient nc(arm, kSub);
  const Json body = {{"properties", {{"addressPrefix", "10.0.1.0/24"}}}};
  std::vector<std::string> asked;
  // The check returns an empty string to let a request through, or the text to print when refusing
  // it. It writes to asked by reference, so it must be replaced or cleared before asked goes out
  // of scope.
  setRequestCheck([&](const std::string& operation) {
    asked.push_back(operation);
    return operation.ends_with("/delete") ? "refused: " + operation : "";
  });
  nc.subnetsBeginCreateOrUpdate("g1", "v1", "s1", body).result();
  size_t sent = az.requests().size();
  // No result() is needed: the DELETE is checked while the operation is being started. The
  // expected text is matched against what the process writes to stderr before it exits with 97.
  EXPECT_EXIT(nc.subnetsBeginDelete("g1", "v1", "s1"), ::testing::ExitedWithCode(97),
              "refused: Microsoft.Network/virtualNetworks/subnets/delete");
  EXPECT_EQ(az.requests().size(), sent) << "the refused request went out";
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "Microsoft.Network/virtualNetworks/subnets/write");
  EXPECT_NE(std::find(asked.begin(), asked.end(), GetParam().poll), asked.end());
  // Besides the write and the polls of this mode, the read of the subnet itself is allowed, but no
  // other operation may have been asked about.
  for (const auto& operation : asked) {
    EXPECT_TRUE(operation == "Microsoft.Network/virtualNetworks/subnets/write" ||
                operation == "Microsoft.Network/virtualNetworks/subnets/read" ||
                operation == GetParam().poll)
        << operation;
  }

  // A poll the check refuses ends the process before it is sent.
  setRequestCheck([&](const std::string& operation) {
    // Refuses the poll alone, so the PUT that starts the operation still passes and the refusal
    // falls inside result().
    return operation == GetParam().poll ? "refused: " + operation : "";
  });
  Poller op = nc.subnetsBeginCreateOrUpdate("g1", "v1", "s2", body);
  sent = az.requests().size();
  EXPECT_EXIT(op.result(), ::testing::ExitedWithCode(97),
              std::string("refused: ") + GetParam().poll);
  // The check applies to the whole process, so left in place it would also see the requests of
  // later tests.
  setRequestCheck({});
  EXPECT_EQ(az.requests().size(), sent) << "the refused poll went out";
}

// The tests that expect these waits set two unfinished polls, so each list has two entries. The
// function at the end turns the name field into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Modes, ArmLroTest,
    // Three polls, the first at once, without a wait.
    ::testing::Values(LroCase{"AsyncOperation",
                              FakeAzure::Lro::AsyncOperation,
                              {3, 3},
                              "Microsoft.Network/locations/operations/read"},
                      LroCase{"Location",
                              FakeAzure::Lro::Location,
                              {3, 3},
                              "Microsoft.Network/locations/operationResults/read"},
                      // The resource's GETs carry no Retry-After: the default wait.
                      LroCase{"ProvisioningState",
                              FakeAzure::Lro::ProvisioningState,
                              {5, 5},
                              "Microsoft.Network/virtualNetworks/subnets/read"}),
    [](const auto& info) { return std::string(info.param.name); });

// Types and names alternate after the provider, and the names drop out: PUT on
// virtualNetworks/v1/subnets/web becomes virtualNetworks/subnets/write. With two providers in a
// path the last one counts, host and query are ignored, and a POST takes its last segment plus
// "/action", except the Resource Graph query, which counts as a read. Paths that name no resource
// provider fall under Microsoft.Resources.
TEST(ArmOperation, MethodAndPathNameTheOperationOfARoleDefinition) {
  const std::string s = "/subscriptions/s1/resourceGroups/g1";
  const std::string n = s + "/providers/Microsoft.Network";
  const struct {
    const char* method;
    std::string url;
    const char* operation;
  } cases[] = {
      {"GET", n + "/virtualNetworks/v1?api-version=2023-09-01",
       "Microsoft.Network/virtualNetworks/read"},
      {"GET",
       "https://management.azure.com/subscriptions/s1/providers/Microsoft.Network/virtualNetworks",
       "Microsoft.Network/virtualNetworks/read"},
      {"PUT", n + "/virtualNetworks/v1/subnets/web",
       "Microsoft.Network/virtualNetworks/subnets/write"},
      {"DELETE", n + "/virtualNetworks/v1/virtualNetworkPeerings/p",
       "Microsoft.Network/virtualNetworks/virtualNetworkPeerings/delete"},
      {"PUT", n + "/virtualNetworks/v1/providers/Microsoft.Authorization/locks/l1",
       "Microsoft.Authorization/locks/write"},
      {"POST", s + "/providers/Microsoft.Compute/virtualMachines/vm/powerOff",
       "Microsoft.Compute/virtualMachines/powerOff/action"},
      {"POST", "/subscriptions/s1/providers/Microsoft.Network/register",
       "Microsoft.Network/register/action"},
      {"POST", "/providers/Microsoft.ResourceGraph/resources",
       "Microsoft.ResourceGraph/resources/read"},
      {"GET", "/subscriptions", "Microsoft.Resources/subscriptions/read"},
      // The polls: a provider's registration, an operation's status and result, wherever the
      // service names them.
      {"GET", "/subscriptions/s1/providers/Microsoft.Network",
       "Microsoft.Resources/subscriptions/providers/read"},
      {"GET",
       "https://management.azure.com/subscriptions/s1/providers/Microsoft.Network/locations/"
       "eastus/operations/op-1?api-version=2023-09-01",
       "Microsoft.Network/locations/operations/read"},
      {"GET", "/subscriptions/s1/providers/Microsoft.Compute/locations/eastus/operationResults/o",
       "Microsoft.Compute/locations/operationResults/read"},
      {"GET", s, "Microsoft.Resources/subscriptions/resourceGroups/read"},
  };
  for (const auto& c : cases) EXPECT_EQ(armOperation(c.method, c.url), c.operation) << c.url;
}

// Without setLro the fake's first answer already completes the operation, so result() has nothing
// to wait for.
TEST_F(ArmFakeTest, NoLroFinishesAtOnce) {
  NetworkClient nc(arm, kSub);
  Json rt = nc.routeTablesBeginCreateOrUpdate("g1", "rt1", {{"location", "westus"}}).result();
  EXPECT_EQ(rt["name"], "rt1");
  EXPECT_TRUE(nc.routeTablesBeginDelete("g1", "rt1").result().is_null());
  EXPECT_TRUE(sleeper.calls().empty());
}

TEST_F(ArmFakeTest, RetriesThrottlingAndServerErrorsHonouringRetryAfter) {
  az.putResource(vnetId("g1", "v1"), Json::object());
  // The two failures are used up in the order they are queued: first the 429 with its Retry-After,
  // then the 503 without one.
  az.failNext("GET", "/virtualNetworks/v1", 429, "TooManyRequests", "slow down", 1, "7");
  az.failNext("GET", "/virtualNetworks/v1", 503, "ServerBusy", "busy", 1);
  EXPECT_EQ(arm->request("GET", vnetId("g1", "v1"), "2023-09-01")["name"], "v1");
  // The second wait is 2 and not 1 because the backoff goes by the attempt number, even though
  // Retry-After decided the first wait.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{7, 2}));  // Retry-After, then doubled backoff
  EXPECT_EQ(armRequests().size(), 3u);

  sleeper.clear();
  // Ten failures are more than the client has attempts, so the last error must reach the caller.
  az.failNext("GET", "/virtualNetworks/v1", 500, "InternalServerError", "boom", 10);
  try {
    arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
    FAIL() << "no error";
  } catch (const ArmError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.code(), "InternalServerError");
  }
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4}));  // four attempts in all

  sleeper.clear();
  // Uses PUT because six of the ten GET failures are still queued.
  az.failNext("PUT", "/virtualNetworks/v1", 400, "InvalidRequestFormat", "bad", 1);
  EXPECT_THROW(arm->request("PUT", vnetId("g1", "v1"), "2023-09-01", Json::object()), ArmError);
  EXPECT_TRUE(sleeper.calls().empty()) << "a client error is not retried";
}

TEST_F(ArmFakeTest, LongRetryAfterIsHonouredUpToTenMinutesAndLogged) {
  LogCapture logs;
  az.putResource(vnetId("g1", "v1"), Json::object());
  az.failNext("GET", "/virtualNetworks/v1", 429, "TooManyRequests", "slow down", 1, "120");
  az.failNext("GET", "/virtualNetworks/v1", 503, "ServerBusy", "busy", 1, "3600");
  EXPECT_EQ(arm->request("GET", vnetId("g1", "v1"), "2023-09-01")["name"], "v1");
  // 120 is below the limit and kept, while 3600 is cut to 600.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{120, 600}));
  // The newline in the pattern shows that the message ends there, without the "waiting" part that
  // a shortened wait adds.
  EXPECT_NE(logs.text().find("Azure asked to wait 120 s before the next request\n"),
            std::string::npos);
  EXPECT_NE(logs.text().find("Azure asked to wait 3600 s before the next request; waiting 600 s"),
            std::string::npos);

  // A long-running operation's Retry-After has the same bound.
  sleeper.clear();
  az.setLro(FakeAzure::Lro::AsyncOperation, 1, "86400");
  NetworkClient(arm, kSub).routeTablesBeginCreateOrUpdate("g1", "rt", Json::object()).result();
  // The single unfinished poll asks for 86400 s and gets the same 600 s limit.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{600}));
}

TEST_F(ArmFakeTest, MissingSubscriptionRegistrationRegistersTheProviderAndRetries) {
  // The refused PUT leads to a registration, one poll of the provider and the same PUT again, all
  // inside the one call below.
  az.requireRegistration("Microsoft.Network", 1);
  NetworkClient nc(arm, kSub);
  std::vector<std::string> asked;  // the registration and its poll are checked as well
  setRequestCheck([&](const std::string& operation) {
    asked.push_back(operation);
    return "";
  });
  Json rt = nc.routeTablesBeginCreateOrUpdate("g1", "rt", {{"location", "westus"}}).result();
  setRequestCheck({});
  // Three checks for four requests: the repeated PUT goes out without being asked about again.
  EXPECT_EQ(asked, (std::vector<std::string>{"Microsoft.Network/routeTables/write",
                                             "Microsoft.Network/register/action",
                                             "Microsoft.Resources/subscriptions/providers/read"}));
  EXPECT_EQ(rt["name"], "rt");
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{10}));
  std::vector<std::string> seen;
  for (const auto& r : armRequests()) seen.push_back(r.method + " " + r.path + "?" + r.query);
  const std::string rtPath =
      kRg + "g1/providers/Microsoft.Network/routeTables/rt?api-version=2023-09-01";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PUT " + rtPath,
                      "POST /subscriptions/sub-1/providers/Microsoft.Network/register?api-version="
                      "2016-02-01",
                      "GET /subscriptions/sub-1/providers/Microsoft.Network?api-version=2016-02-01",
                      "PUT " + rtPath}));
  // The second PUT must carry the original body, not an empty one or that of the registration.
  EXPECT_EQ(armRequests().back().body, armRequests().front().body);

  // A refusal that names no subscription in the path is reported as it came.
  az.requireRegistration("Microsoft.Compute");
  // The fake answers this path with a fixed refusal. Since the path holds no subscription id,
  // there is nothing to register the provider for, and the error goes to the caller.
  az.reply("POST", "/providers/Microsoft.ResourceGraph/resources",
           {409,
            Json{{"error",
                  {{"code", "MissingSubscriptionRegistration"},
                   {"message", "not registered to use namespace 'Microsoft.ResourceGraph'"}}}}
                .dump(),
            {}});
  EXPECT_THROW(ResourceGraphClient(arm).resources(Json::array({kSub}), "Resources"), ArmError);
}

TEST_F(ArmFakeTest, ArmErrorKeepsTheServiceDetails) {
  // Details are nested here, and the message lists them depth first: the inner entry comes right
  // after its parent and before the second outer one.
  Json error = {{"code", "InvalidTemplateDeployment"},
                {"message", "The template deployment failed."},
                {"details",
                 {{{"code", "InUseSubnetCannotBeDeleted"},
                   {"message", "Subnet s1 is in use."},
                   {"details", {{{"code", "Inner"}, {"message", "by nic-1"}}}}},
                  {{"code", "Other"}, {"message", "second"}}}}};
  az.reply("GET", vnetId("g1", "v1"), {400, Json{{"error", error}}.dump(), {}});
  try {
    arm->request("GET", vnetId("g1", "v1"), "2023-09-01");
    FAIL() << "no error";
  } catch (const ArmError& e) {
    EXPECT_EQ(std::string(e.what()),
              "(InvalidTemplateDeployment) The template deployment failed. Details: "
              "(InUseSubnetCannotBeDeleted) Subnet s1 is in use.; (Inner) by nic-1; (Other) "
              "second");
    // details() keeps the JSON as it was received, and message() is the service's text without the
    // code or the details that what() adds.
    EXPECT_EQ(e.details(), error["details"]);
    EXPECT_EQ(e.message(), "The template deployment failed.");
  }
  // A failed long-running operation keeps them too.
  az.setLro(FakeAzure::Lro::AsyncOperation, 0, "");
  // With no unfinished polls set, the first poll already reports the failure. It has no details,
  // so the text ends after the message.
  az.failNextOperation("Conflict", "busy");
  try {
    NetworkClient(arm, kSub).routeTablesBeginDelete("g1", "rt").result();
    FAIL() << "no error";
  } catch (const ArmError& e) {
    EXPECT_EQ(std::string(e.what()), "(Conflict) busy");
  }
}

TEST_F(ArmFakeTest, ResourceGraphFollowsSkipTokenUntilEveryRowIsRead) {
  Json rows = Json::array();
  for (int i = 0; i < 5; ++i) rows.push_back({{"name", "gw-" + std::to_string(i)}});
  // Five rows at two to a page take three requests; the skip tokens 2 and 4 are the positions
  // where the next page starts.
  az.setGraphRows(rows, 2);
  Json answer = ResourceGraphClient(arm).resources(Json::array({kSub}), "Resources");
  EXPECT_EQ(answer["data"], rows);
  EXPECT_EQ(answer["count"], 5);
  EXPECT_EQ(answer["totalRecords"], 5);
  // The pages are merged into one answer, so a leftover token would suggest that there is more to
  // read.
  EXPECT_FALSE(answer.contains("$skipToken"));
  auto reqs = armRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(Json::parse(reqs[0].body)["options"].contains("$skipToken"));
  // The options are sent whole each time: the result format has to be repeated next to the token.
  EXPECT_EQ(Json::parse(reqs[1].body)["options"],
            (Json{{"resultFormat", "objectArray"}, {"$skipToken", "2"}}));
  EXPECT_EQ(Json::parse(reqs[2].body)["options"]["$skipToken"], "4");
}

// Scheme, host and port must each match the endpoint; the host is compared without regard to case,
// and a missing port means 443. A comparison by string prefix would accept
// management.azure.com.evil.example. Nothing is sent here, since url() only builds the address.
TEST(ArmUrlTest, LinksOnTheEndpointPassWithOrWithoutTheDefaultPort) {
  struct Case {
    const char* endpoint;
    const char* link;
    bool sent;
  };
  const Case cases[] = {
      {"https://management.azure.com", "https://management.azure.com:443/x?a=1", true},
      {"https://management.azure.com:443", "https://Management.Azure.COM/x", true},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/x", true},
      {"https://[::1]:8443", "https://[::1]:8443/x", true},
      {"https://management.azure.com", "https://management.azure.com:444/x", false},
      {"https://management.azure.com", "http://management.azure.com/x", false},
      {"https://management.azure.com", "https://management.azure.com.evil.example/x", false},
      {"https://management.azure.com", "https://evil.example/management.azure.com", false},
      {"https://management.azure.com", "https://management.azure.com:x/x", false},
      {"https://[::1]:8443", "https://[::1]:8444/x", false},
  };
  for (const auto& c : cases) {
    ArmOptions o;
    o.endpoint = c.endpoint;
    Arm arm(std::make_shared<ClientSecretCredential>("t", "c", "s"), o);
    if (c.sent) {
      // An accepted link keeps its own spelling, port and capitals included, and only gains the
      // api-version, after "?" or, if it already has a query, after "&".
      EXPECT_EQ(arm.url(c.link, "2023-09-01"),
                std::string(c.link) +
                    (std::string(c.link).find('?') == std::string::npos ? "?" : "&") +
                    "api-version=2023-09-01")
          << c.link;
    } else {
      EXPECT_THROW(arm.url(c.link, "2023-09-01"), AzureError) << c.link;
    }
  }
}

TEST_F(ArmFakeTest, TokenEndpointOutageIsRetriedWithoutShowingTheSecret) {
  // The secret itself serves as the error text, as if the sign-in service had echoed it.
  az.failNext("POST", "/oauth2/", 503, "temporarily_unavailable", kSecret, 1, "2");
  EXPECT_EQ(arm->request("GET", "/subscriptions", "2022-12-01")["value"], Json::array());
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{2}));

  sleeper.clear();
  // The first client already holds a token and would not sign in again, so the lasting outage
  // needs a new one.
  auto other = makeArm(kTenant, "app-2", kSecret, options(), az.url());
  // With -1 the failure does not run out, so all four attempts meet it.
  az.failNext("POST", "/oauth2/", 500, "server_error", "down", -1);
  try {
    other->request("GET", "/subscriptions", "2022-12-01");
    FAIL() << "no error";
  } catch (const AzureError& e) {
    // The whole text is compared: URL and status are there, but nothing from the answer's body,
    // neither its code nor its message.
    EXPECT_EQ(std::string(e.what()),
              "Token request to " + az.url() + "/tenant-1/oauth2/v2.0/token failed: HTTP 500");
  }
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4}));
}

TEST_F(ArmFakeTest, TransportFailureIsRetriedThenRaised) {
  ArmOptions o = options();
  // Only the Resource Manager endpoint is out of reach. The authority is still the fake, so the
  // sign-in works and the failure comes from the request itself.
  o.endpoint = "https://127.0.0.1:1";
  Arm unreachable(std::make_shared<ClientSecretCredential>(
                      kTenant, kClient, kSecret,
                      CredentialOptions{o.connection, az.url(), std::chrono::seconds(300)}),
                  o);
  EXPECT_THROW(unreachable.request("GET", "/subscriptions", "2022-12-01"),
               platform::http::TransportError);
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1, 2, 4}));
}

TEST_F(ArmFakeTest, TokenGoesOnlyToTheResourceManagerHost) {
  EXPECT_EQ(arm->url("/subscriptions/s/x?syncRemoteAddressSpace=true", "2021-02-01"),
            az.url() + "/subscriptions/s/x?syncRemoteAddressSpace=true&api-version=2021-02-01");
  // A link that already has an api-version is left as it is: the 1 is not replaced by the version
  // passed in.
  EXPECT_EQ(arm->url(az.url() + "/next?api-version=1&$skiptoken=2", "2023-09-01"),
            az.url() + "/next?api-version=1&$skiptoken=2");
  az.reply(
      "GET", "/subscriptions",
      {200,
       Json{{"value", {{{"subscriptionId", "s"}}}}, {"nextLink", "https://other.example/p"}}.dump(),
       {}});
  // The first page is read, but its next link leaves the endpoint's host, so the listing fails
  // instead of sending the token there.
  EXPECT_THROW(listSubscriptions(*arm), AzureError);
  for (const auto& r : az.requests()) EXPECT_EQ(r.path.find("other"), std::string::npos);
}

TEST_F(ArmFakeTest, TypedClientsUseTheDocumentedPaths) {
  NetworkClient nc(arm, kSub);
  LockClient locks(arm, kSub);
  ComputeClient compute(arm, kSub);
  ResourceGraphClient graph(arm);
  std::string vnet = vnetId("g1", "v1");
  az.putResource(vnet, Json::object());
  az.putResource(vnet + "/providers/Microsoft.Authorization/locks/lk",
                 {{"properties", {{"level", "CanNotDelete"}}}});
  az.putResource(
      kRg + "g1/providers/Microsoft.Network/virtualHubs/hub/hubVirtualNetworkConnections/c1",
      Json::object());
  // A fixed answer without a skip token, so the query ends after one request.
  az.reply(
      "POST", "/providers/Microsoft.ResourceGraph/resources",
      {200, Json{{"totalRecords", 1}, {"data", {{{"properties_gatewayType", "Vpn"}}}}}.dump(), {}});

  // The last argument appears as syncRemoteAddressSpace=true in the query, ahead of the
  // api-version.
  nc.virtualNetworkPeeringsBeginCreateOrUpdate("g1", "v1", "p1", {{"properties", Json::object()}},
                                               true)
      .result();
  EXPECT_EQ(nc.hubVirtualNetworkConnectionsList("g1", "hub").size(), 1u);
  Json found = locks.listAtResourceLevel("g1", "Microsoft.Network", "", "virtualNetworks", "v1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "lk");
  locks.deleteAtResourceLevel("g1", "Microsoft.Network", "", "virtualNetworks", "v1", "lk");
  // Only started, without result(), so it adds a single POST to the list below.
  compute.virtualMachinesBeginPowerOff("g1", "vm1");
  Json rg = graph.resources(Json::array({kSub}), "Resources | limit 1");
  EXPECT_EQ(rg["totalRecords"], 1);

  // In the order of the calls above, and compared by exact spelling: the lock paths have
  // "resourcegroups" in lower case, the others "resourceGroups". Each service has its own
  // api-version.
  std::vector<std::pair<std::string, std::string>> want = {
      {"PUT " + vnet + "/virtualNetworkPeerings/p1",
       "syncRemoteAddressSpace=true&api-version=2023-09-01"},
      {"GET " + kRg + "g1/providers/Microsoft.Network/virtualHubs/hub/hubVirtualNetworkConnections",
       "api-version=2023-09-01"},
      {"GET /subscriptions/sub-1/resourcegroups/g1/providers/Microsoft.Network/virtualNetworks/v1/"
       "providers/Microsoft.Authorization/locks",
       "api-version=2016-09-01"},
      {"DELETE /subscriptions/sub-1/resourcegroups/g1/providers/Microsoft.Network/virtualNetworks/"
       "v1/providers/Microsoft.Authorization/locks/lk",
       "api-version=2016-09-01"},
      {"POST " + kRg + "g1/providers/Microsoft.Compute/virtualMachines/vm1/powerOff",
       "api-version=2023-03-01"},
      {"POST /providers/Microsoft.ResourceGraph/resources", "api-version=2021-03-01"}};
  auto reqs = armRequests();
  // Stops the test on a mismatch, because the loop below indexes both lists by the same counter.
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method + " " + reqs[i].path, want[i].first);
    EXPECT_EQ(reqs[i].query, want[i].second);
  }
  EXPECT_EQ(Json::parse(reqs.back().body), (Json{{"subscriptions", {kSub}},
                                                 {"query", "Resources | limit 1"},
                                                 {"options", {{"resultFormat", "objectArray"}}}}));
  // The lock was stored under "resourceGroups" and deleted through "resourcegroups", so the fake
  // treats both as the same resource.
  EXPECT_FALSE(az.resource(vnet + "/providers/Microsoft.Authorization/locks/lk"));
}

TEST_F(ArmFakeTest, RawSendKeepsTheAnswerAndMakesOneAttempt) {
  // Only one failure is queued, so a second attempt would have brought back something other than
  // the 503.
  az.failNext("GET", "/virtualNetworks/v1", 503, "ServerBusy", "busy", 1);
  // Unlike request(), send() hands back the answer whatever its status instead of throwing an
  // ArmError. The final false turns the retries off.
  auto resp = arm->send("GET", vnetId("g1", "v1"), "2021-02-01", std::nullopt,
                        {{"Content-type", "application/json"}}, false);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(Json::parse(resp.body)["error"]["code"], "ServerBusy");
  EXPECT_TRUE(sleeper.calls().empty());
  EXPECT_EQ(armRequests().back().header("Content-type"), "application/json");
}

// Retry-After 0 names no wait: polls and retries wait their own interval. A refusal that says
// when to come back (409 AnotherOperationInProgress with Retry-After) is retried like
// throttling.
TEST_F(ArmFakeTest, RetryAfterZeroIsNoWaitAndARefusalWithRetryAfterIsRetried) {
  az.putResource(vnetId("g1", "v1"), Json::object());
  az.failNext("PUT", "/virtualNetworks/v1", 409, "AnotherOperationInProgress", "busy", 1, "7");
  az.failNext("GET", "/virtualNetworks/v1", 429, "TooManyRequests", "slow down", 1, "0");
  EXPECT_EQ(arm->request("PUT", vnetId("g1", "v1"), "2023-09-01", Json::object())["name"], "v1");
  EXPECT_EQ(arm->request("GET", vnetId("g1", "v1"), "2023-09-01")["name"], "v1");
  // 7 is the PUT's Retry-After; the GET's zero is passed over in favour of the first backoff step,
  // 1.
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{7, 1}));

  sleeper.clear();
  // Three unfinished polls, each answered with zero, give three waits of the default 5 s, where
  // taking the zero literally would poll without a pause.
  az.setLro(FakeAzure::Lro::AsyncOperation, 3, "0");
  NetworkClient(arm, kSub).routeTablesBeginCreateOrUpdate("g1", "rt", Json::object()).result();
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{5, 5, 5}));
}

// A nextLink back to a page already read ends the listing with an error instead of a loop.
TEST_F(ArmFakeTest, NextLinkToAPageAlreadyReadIsAnError) {
  const std::string first = "/subscriptions/sub-1/providers/Microsoft.Network/virtualNetworks";
  // Every page of the listing links to the second one.
  az.reply("GET", first,
           {200, Json{{"value", Json::array()}, {"nextLink", az.url() + first + "?page=2"}}.dump(),
            {}});
  EXPECT_THROW(NetworkClient(arm, kSub).virtualNetworksListAll(), AzureError);
  // The first page and page 2 are read. Page 2 then links to itself, and the error comes before a
  // third request.
  EXPECT_EQ(armRequests().size(), 2u);
}

// After a transport failure a request that changes state goes out again only when it
// certainly never went out; a read is sent again either way.
TEST(ArmResend, ChangesAreSentAgainOnlyWhenTheyNeverWentOut) {
  using platform::http::TransportError;
  // Stands in for the network: it fails the first given number of requests at the chosen stage and
  // then answers with an empty object.
  struct Scripted : platform::http::Transport {
    TransportError::Stage stage = TransportError::Stage::Sent;
    int failures = 1, attempts = 0;
    platform::http::Response send(const platform::http::Request& r,
                                  const platform::http::Options&) override {
      platform::http::Response ok;
      ok.status = 200;
      // Token requests succeed and are not counted, so attempts covers just the request under
      // test.
      if (r.url.find("/oauth2/") != std::string::npos) {
        ok.body = R"({"access_token": "t", "expires_in": 3600})";
        return ok;
      }
      // The counter goes up before the comparison, so with one failure the first attempt throws
      // and the second gets an answer.
      if (++attempts <= failures) throw TransportError("connection reset", stage);
      ok.body = "{}";
      return ok;
    }
  };
  struct Case {
    const char* method;
    TransportError::Stage stage;
    int attempts;  // 1: the failure is raised at once
  };
  const Case cases[] = {{"GET", TransportError::Stage::Sent, 2},
                        {"PUT", TransportError::Stage::Sent, 1},
                        {"POST", TransportError::Stage::Sent, 1},
                        {"PATCH", TransportError::Stage::Sent, 1},
                        {"DELETE", TransportError::Stage::Sent, 1},
                        {"PUT", TransportError::Stage::NotSent, 2},
                        {"POST", TransportError::Stage::NotSent, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.stage == TransportError::Stage::Sent ? " sent" : ""));
    testsupport::RecordingSleeper sleeper;
    auto transport = std::make_shared<Scripted>();
    // Set before the client sends anything, since the stage is read when the failure is thrown.
    transport->stage = c.stage;
    ArmOptions o;
    o.endpoint = "https://arm.example";
    o.connection.transport = transport;
    auto arm = makeArm(kTenant, kClient, kSecret, o, "https://login.example");
    // A GET goes out without a body, the changing methods with an empty object.
    const auto body = std::string(c.method) == "GET" ? std::nullopt : std::optional<Json>(Json::object());
    if (c.attempts == 1) {
      EXPECT_THROW(arm->request(c.method, "/subscriptions/s/x", "1", body), TransportError);
    } else {
      EXPECT_EQ(arm->request(c.method, "/subscriptions/s/x", "1", body), Json::object());
    }
    // For a change that may have gone out the count must stay at 1: sending it again could carry
    // it out twice.
    EXPECT_EQ(transport->attempts, c.attempts);
  }
}

}  // namespace

}  // namespace arm_fake_test
