// The credential chain's network sources against loopback fakes of the container agent and of
// the instance metadata service; nothing here reaches a link-local address.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/aws/credentials.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"

namespace credentials_fake_test {

namespace aws = platform::aws;
using orvik::test::LoopbackServer;

namespace {

// The two raw strings join into one JSON object. It must keep its opening brace as the first
// character, because the deeply nested answer below is built by cutting off exactly that
// character.
const char* kCredsJson =
    R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"AKNET","SecretAccessKey":"SKNET",)"
    R"("Token":"TOKNET","Expiration":"2030-01-01T00:00:00Z"})";

class NetworkCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any of these could supply credentials from the developer's machine or change the order of
    // the chain. The proxy variables matter too, as they could divert the requests meant for the
    // loopback servers.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
          "AWS_EC2_METADATA_DISABLED", "AWS_METADATA_SERVICE_NUM_ATTEMPTS", "http_proxy",
          "HTTP_PROXY"})
      env_.unset(name);
    // An empty home directory keeps the credential and config files of the user who runs the tests
    // out of the chain.
    env_.set("HOME", dir_.path());
    // Point the instance metadata at a closed loopback port unless a test starts a fake.
    env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");
  }

  // Handlers run on the server's threads, hence the lock. A line holds the method, the path and
  // those of the three listed headers that were sent, in the order listed here and not in the
  // order of arrival.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    std::string line = req.method + " " + req.path;
    for (const char* h :
         {"Authorization", "X-aws-ec2-metadata-token", "X-aws-ec2-metadata-token-ttl-seconds"})
      if (req.has_header(h)) line += " " + std::string(h) + "=" + req.get_header_value(h);
    seen_.push_back(line);
  }

  // A successful lookup gives "no error", so a comparison with the expected text fails readably.
  // Exceptions of other types are not caught and fail the test.
  std::string error() {
    try {
      aws::defaultCredentials();
    } catch (const aws::CredentialsError& e) {
      return e.what();
    }
    return "no error";
  }

  // Members are destroyed in reverse order, so env_ goes first, while the directory that HOME
  // points to still exists.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(NetworkCredentials, InstanceMetadataV2) {
  LoopbackServer imds;
  auto& s = imds.server();
  s.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("imds-token", "text/plain");
  });
  // Both metadata routes share this check: without the token from the PUT they answer 401, so a
  // client that skipped the token step would get nothing.
  auto authorised = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token") == "imds-token") return true;
    res.status = 401;
    return false;
  };
  s.Get("/latest/meta-data/iam/security-credentials/",
        [&, this](const httplib::Request& req, httplib::Response& res) {
          record(req);
          // The role name ends in a newline that must be trimmed, because the next request uses it
          // as the last path segment.
          if (authorised(req, res)) res.set_content("my-role\n", "text/plain");
        });
  s.Get("/latest/meta-data/iam/security-credentials/my-role",
        [&, this](const httplib::Request& req, httplib::Response& res) {
          record(req);
          if (authorised(req, res)) res.set_content(kCredsJson, "application/json");
        });
  imds.start();
  // The trailing slash checks that the joined URL has no double slash, which would miss the routes
  // above.
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");

  aws::Credentials c = aws::defaultCredentials();
  EXPECT_EQ(c.accessKeyId, "AKNET");
  EXPECT_EQ(c.secretAccessKey, "SKNET");
  EXPECT_EQ(c.sessionToken, "TOKNET");
  // The order is token, role name, then credentials, each step using the result of the one before.
  // The token is requested for 21600 seconds, which is six hours.
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "PUT /latest/api/token X-aws-ec2-metadata-token-ttl-seconds=21600",
                       "GET /latest/meta-data/iam/security-credentials/ "
                       "X-aws-ec2-metadata-token=imds-token",
                       "GET /latest/meta-data/iam/security-credentials/my-role "
                       "X-aws-ec2-metadata-token=imds-token"}));

  seen_.clear();
  // The capital T shows that the value is compared without regard to case; the empty list below
  // shows that not even a token is requested.
  env_.set("AWS_EC2_METADATA_DISABLED", "True");
  EXPECT_EQ(error(), "Unable to locate credentials");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(NetworkCredentials, InstanceMetadataWithoutATokenOrRoleGivesNothing) {
  LoopbackServer imds;
  // The handler reads this by reference, so the test can move from a refused token to a granted
  // one without restarting the server.
  int tokenStatus = 403;
  imds.server().Put("/latest/api/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = tokenStatus;
    if (tokenStatus == 200) res.set_content("t", "text/plain");
  });
  imds.server().Get("/latest/meta-data/iam/security-credentials/",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  imds.start();
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  // A refusal by the metadata service is not reported as such: the chain simply ends with its
  // general message.
  EXPECT_EQ(error(), "Unable to locate credentials");
  tokenStatus = 200;
  // The token is now granted, but the role listing answers 404, as on an instance without a role.
  EXPECT_EQ(error(), "Unable to locate credentials");
  // A metadata endpoint that does not answer at all.
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9");
  EXPECT_EQ(error(), "Unable to locate credentials");
}

TEST_F(NetworkCredentials, ContainerAgentComesBeforeInstanceMetadata) {
  LoopbackServer agent;
  agent.server().Get("/v2/credentials/abc",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       record(req);
                       // The variable's value is expected as the entire header, with the word
                       // Bearer included and nothing added by the client.
                       if (req.get_header_value("Authorization") != "Bearer agent-token") {
                         res.status = 403;
                         return;
                       }
                       res.set_content(kCredsJson, "application/json");
                     });
  agent.start();
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/v2/credentials/abc")
      .set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer agent-token");
  EXPECT_EQ(aws::defaultCredentials().sessionToken, "TOKNET");

  // The token file wins over the variable.
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir_.write("token", "wrong\n"));
  const std::string text = error();
  EXPECT_NE(text.find("Error when retrieving credentials from container-role: "),
            std::string::npos);
  EXPECT_NE(text.find("403"), std::string::npos) << text;
  // The token must not appear in the error text, which may well end up in a log.
  EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
  EXPECT_EQ(seen_.back(), "GET /v2/credentials/abc Authorization=wrong");
}

TEST_F(NetworkCredentials, ContainerAgentFailuresAndUnsafeHosts) {
  LoopbackServer agent;
  int calls = 0;
  agent.server().Get("/creds", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 503;
  });
  // An answer nested past the readers' bound, real fields after it: refused, not a crash.
  agent.server().Get("/deep", [&](const httplib::Request&, httplib::Response& res) {
    // The object starts with a value nested 60000 levels deep, followed by the usual fields
    // without their opening brace. A reader that recursed without a bound could exhaust the stack
    // before reaching them.
    res.set_content("{\"x\": " + std::string(60000, '[') + std::string(60000, ']') + "," +
                        std::string(kCredsJson).substr(1),
                    "application/json");
  });
  agent.start();
  // It replaces real waiting, so the two pauses of one second between the three attempts cost no
  // time and can be compared exactly.
  testsupport::RecordingSleeper sleeper;
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/creds");
  EXPECT_NE(error().find("Received non 200 response (503)"), std::string::npos);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeper.calls(), (std::vector<double>{1.0, 1.0}));
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/deep");
  EXPECT_NE(error().find("Invalid JSON returned or missing credential fields"), std::string::npos);

  // Plain http to a host that is neither this machine nor the container agent is refused
  // before any request: it would get the token and could hand out any credentials.
  for (const char* url : {"http://169.254.169.254/creds", "http://example.com/creds",
                          "http://127.0.0.1.example.com/creds", "file:///etc/passwd"}) {
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", url);
    EXPECT_NE(error().find("Unsupported host"), std::string::npos) << url;
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace

}  // namespace credentials_fake_test
