// The default credential chain's environment and shared-file sources, and the default region.
#include "platform/aws/credentials.h"

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"

namespace credentials_test {

namespace aws = platform::aws;

namespace {

// Members are destroyed in reverse order of declaration, so env_ goes before dir_ and the folder
// that HOME names outlives the environment changes.
class CredentialChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // A developer's shell or a build machine may have these set. Any left in place could supply
    // credentials, pick a profile, move a file or choose a region, and the results would depend on
    // the machine.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_EC2_METADATA_SERVICE_ENDPOINT"})
      env_.unset(name);
    // HOME points at the temporary folder, so files the tests write under .aws are the ones the
    // chain reads. Metadata is disabled so that a chain with nothing left to try ends in an error,
    // not in a call to the instance metadata service.
    env_.set("HOME", dir_.path()).set("AWS_EC2_METADATA_DISABLED", "true");
  }

  // Turns the outcome into text that one EXPECT_EQ can check. If nothing is thrown, "no error"
  // shows up as a mismatch; an exception of another type isn't caught here and fails the test by
  // itself.
  std::string error() {
    try {
      aws::defaultCredentials();
    } catch (const aws::CredentialsError& e) {
      return e.what();
    }
    return "no error";
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

void expectCredentials(const aws::Credentials& c, const std::string& id, const std::string& secret,
                       const std::string& token) {
  EXPECT_EQ(c.accessKeyId, id);
  EXPECT_EQ(c.secretAccessKey, secret);
  EXPECT_EQ(c.sessionToken, token);
}

TEST_F(CredentialChain, EnvironmentComesFirst) {
  dir_.write(".aws/credentials",
             "[default]\naws_access_key_id = FILE\naws_secret_access_key = F\n");
  // Both sources now hold a complete pair, so the result proves precedence and not just presence.
  env_.set("AWS_ACCESS_KEY_ID", "AKENV").set("AWS_SECRET_ACCESS_KEY", "SKENV");
  expectCredentials(aws::defaultCredentials(), "AKENV", "SKENV", "");
  env_.set("AWS_SESSION_TOKEN", "TOKENV");
  expectCredentials(aws::defaultCredentials(), "AKENV", "SKENV", "TOKENV");

  // The file still holds a complete pair, yet half a pair in the environment is an error: the
  // chain doesn't fall through to the next source.
  env_.unset("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(error(), "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
}

TEST_F(CredentialChain, SharedFilesByProfile) {
  // The dev secret ends in "=", so a line must be split at its first "=" only. The nested s3 block
  // checks that an indented setting doesn't upset the profile around it.
  dir_.write(".aws/credentials",
             "# comment\n"
             "[default]\n"
             "aws_access_key_id = AKDEF\n"
             "aws_secret_access_key = SKDEF\n"
             "\n"
             "[dev]\n"
             "aws_access_key_id=AKDEV\n"
             "aws_secret_access_key=SK/DEV+x=\n"
             "aws_session_token = TOKDEV\n"
             "s3 =\n"
             "  max_concurrent_requests = 20\n");
  // AKIGNORED repeats the dev profile so that reading the two files in the wrong order shows up as
  // a wrong key.
  dir_.write(".aws/config",
             "[default]\nregion = eu-west-1\n"
             "[profile cfg]\naws_access_key_id = AKCFG\naws_secret_access_key = SKCFG\n"
             "[bare]\naws_access_key_id = AKBARE\naws_secret_access_key = SKBARE\n"
             "[profile dev]\naws_access_key_id = AKIGNORED\naws_secret_access_key = X\n"
             "[profile half]\naws_access_key_id = AKHALF\n");

  expectCredentials(aws::defaultCredentials(), "AKDEF", "SKDEF", "");
  env_.set("AWS_PROFILE", "dev");  // the credentials file wins over the config file
  expectCredentials(aws::defaultCredentials(), "AKDEV", "SK/DEV+x=", "TOKDEV");
  env_.set("AWS_PROFILE", "cfg");
  expectCredentials(aws::defaultCredentials(), "AKCFG", "SKCFG", "");
  // Here the message names the file's lower-case key, where the environment case names the
  // variable.
  env_.set("AWS_PROFILE", "half");
  EXPECT_EQ(error(), "Partial credentials found in config-file, missing: aws_secret_access_key");
  // In the config file a profile is [profile name]; a bare [name] is something else.
  env_.set("AWS_PROFILE", "bare");
  EXPECT_EQ(error(), "The config profile (bare) could not be found");

  // Other file locations; "~" is the home folder.
  dir_.write("elsewhere/creds", "[other]\naws_access_key_id = AKO\naws_secret_access_key = SKO\n");
  env_.set("AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds").set("AWS_PROFILE", "other");
  expectCredentials(aws::defaultCredentials(), "AKO", "SKO", "");
  // The credentials file is still elsewhere/creds, which holds only [other], and the config file
  // is absent. A missing file counts as one without profiles, so the error is about the profile.
  env_.set("AWS_CONFIG_FILE", dir_.file("missing")).set("AWS_PROFILE", "cfg");
  EXPECT_EQ(error(), "The config profile (cfg) could not be found");
}

TEST_F(CredentialChain, NothingFound) {
  EXPECT_EQ(error(), "Unable to locate credentials");
  // A default profile that sets only a region gives the same error as no files at all, not a
  // partial or missing profile error.
  dir_.write(".aws/config", "[default]\nregion = eu-west-1\n");
  EXPECT_EQ(error(), "Unable to locate credentials");
}

// The agent's fixed address is only ever seen by a recording transport.
TEST_F(CredentialChain, ContainerRelativeUriGoesToTheAgentAddress) {
  struct Recorder : platform::http::Transport {
    std::vector<std::string> urls;
    platform::http::Response send(const platform::http::Request& req,
                                  const platform::http::Options&) override {
      urls.push_back(req.method + " " + req.url);
      return {200, "OK", {}, R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T"})"};
    }
  };
  auto recorder = std::make_shared<Recorder>();
  // The transport is shared by the process, so the previous one is kept and put back below;
  // otherwise later tests would get these canned answers.
  auto previous = platform::http::setDefaultTransport(recorder);
  env_.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/id-1");
  expectCredentials(aws::defaultCredentials(), "A", "S", "T");
  // Joined directly to the agent's address, this value would make that address the user-info part
  // of the URL and the text after "@" the host. The leading slash rule prevents that.
  env_.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@evil.example/x");
  EXPECT_NE(error().find("must start with /"), std::string::npos);
  platform::http::setDefaultTransport(previous);
  // One entry only: the refused value was rejected before any request was sent.
  EXPECT_EQ(recorder->urls,
            (std::vector<std::string>{"GET http://169.254.170.2/v2/credentials/id-1"}));
}

TEST_F(CredentialChain, DefaultRegion) {
  // No region anywhere gives an empty string, not an exception. Each step below adds a
  // higher-ranking source while the lower ones stay set, so every expectation also proves the
  // order.
  EXPECT_EQ(aws::defaultRegion(), "");
  dir_.write(".aws/config", "[default]\nregion = eu-west-1\n[profile p]\nregion = ap-south-1\n");
  EXPECT_EQ(aws::defaultRegion(), "eu-west-1");
  env_.set("AWS_PROFILE", "p");
  EXPECT_EQ(aws::defaultRegion(), "ap-south-1");
  env_.set("AWS_DEFAULT_REGION", "us-west-2");
  EXPECT_EQ(aws::defaultRegion(), "us-west-2");
  env_.set("AWS_REGION", "ca-central-1");
  EXPECT_EQ(aws::defaultRegion(), "ca-central-1");
}

}  // namespace

}  // namespace credentials_test
