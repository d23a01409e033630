// Role assumption against a fake STS that records its requests and can refuse them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvik/basekit.h"
#include "platform/aws/client.h"
#include "platform/aws/service_error.h"
#include "platform/value/json.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/env_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace basekit_fake_test {

namespace {

using orvik::Common;
using platform::Json;
using Lines = std::vector<std::string>;

struct StsRequest {
  std::string authorization;
  std::vector<std::pair<std::string, std::string>> params;
  // The first match wins, and an absent name gives "", so a caller cannot tell a missing parameter
  // from an empty one.
  std::string param(const std::string& name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return "";
  }
};

// Answers AssumeRole with credentials "AK<n>" / "SK<n>" / "TK<n>" for the n-th request, or
// refuses every request when `refuse` is set.
class FakeSts : public ::testing::Test {
 protected:
  // The server first: its handler writes requests_ (the rule in tests/fakes/loopback_server.h).
  ~FakeSts() override { server_.stop(); }

  void SetUp() override {
    // httplib calls this handler on a thread of the server, so it records the request under mutex_
    // while the test thread may be asking for the list.
    server_.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      StsRequest r;
      r.authorization = req.get_header_value("Authorization");
      for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
      // Recorded before the refusal is decided, so a refused request counts too, both in
      // requests() and in the number the next credentials carry.
      requests_.push_back(r);
      if (refuse_) {
        res.status = 403;
        res.set_content(
            "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
            "<Type>Sender</Type><Code>AccessDenied</Code><Message>User is not authorized to "
            "perform: sts:AssumeRole</Message></Error><RequestId>req-1</RequestId>"
            "</ErrorResponse>",
            "text/xml");
        return;
      }
      const std::string n = std::to_string(requests_.size());
      res.set_content(
          "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
          "<AssumeRoleResult><Credentials><AccessKeyId>AK" +
              n +
              "</AccessKeyId>"
              "<SecretAccessKey>SK" +
              n + "</SecretAccessKey><SessionToken>TK" + n +
              "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
              "<AssumedRoleUser><AssumedRoleId>AROA:AssumeRoleSession1</AssumedRoleId>"
              "<Arn>" +
              r.param("RoleArn") +
              "</Arn></AssumedRoleUser></AssumeRoleResult>"
              "<ResponseMetadata><RequestId>req-" +
              n +
              "</RequestId></ResponseMetadata>"
              "</AssumeRoleResponse>",
          "text/xml");
    });
    server_.start();
    // Sends STS calls to the loopback server and fixes the default key pair that the tests look
    // for in the signature. With no session token and instance metadata disabled, the machine's
    // own AWS identity stays out of the result.
    env_.set("AWS_ENDPOINT_URL_STS", server_.url())
        .set("AWS_ACCESS_KEY_ID", "AKIDDEFAULT")
        .set("AWS_SECRET_ACCESS_KEY", "default-secret")
        .unset("AWS_SESSION_TOKEN")
        .unset("AWS_ENDPOINT_URL")
        .set("AWS_EC2_METADATA_DISABLED", "true");
  }

  // Returns a copy taken under the lock. It does not follow later traffic, so a test calls it
  // again after sending more requests.
  std::vector<StsRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Declared first and therefore destroyed last, after mutex_ and requests_. That is why the
  // destructor has to stop it explicitly.
  orvik::test::LoopbackServer server_;
  testsupport::ScopedEnv env_;
  testsupport::RecordingSleeper sleeper_;
  std::mutex mutex_;
  std::vector<StsRequest> requests_;
  // Atomic because a test sets it without holding mutex_ while a handler thread may read it.
  std::atomic<bool> refuse_ = false;
};

TEST_F(FakeSts, AssumeRoleSendsTheArnAndSessionNameOnly) {
  Json creds = Common::get_temp_creds_for_account("arn:aws:iam::012345670123:role/app");
  EXPECT_EQ(creds["AccessKeyId"], "AK1");
  EXPECT_EQ(creds["SessionToken"], "TK1");
  EXPECT_TRUE(creds.contains("Expiration"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  Lines names;
  for (const auto& [k, v] : sent[0].params) names.push_back(k);
  // Sorting makes the comparison independent of parameter order, while one more parameter, such as
  // DurationSeconds, would still fail it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Lines{"Action", "RoleArn", "RoleSessionName", "Version"}));
  EXPECT_EQ(sent[0].param("RoleArn"), "arn:aws:iam::012345670123:role/app");
  EXPECT_EQ(sent[0].param("RoleSessionName"), "AssumeRoleSession1");
  // Signed with the default credentials for the region asked for.
  EXPECT_NE(sent[0].authorization.find("Credential=AKIDDEFAULT/"), std::string::npos);
  // The credential scope reads key/date/region/sts/aws4_request. The date varies, so key and
  // region are searched for separately.
  EXPECT_NE(sent[0].authorization.find("/us-east-1/sts/aws4_request"), std::string::npos);

  // Chaining: the credentials of the first answer sign the second request, so its key must be AK1
  // and no longer the default one.
  Common::get_temp_creds_for_account("arn:aws:iam::1:role/x", "eu-west-2", creds);
  sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].authorization.find("Credential=AK1/"), std::string::npos);
  EXPECT_NE(sent[1].authorization.find("/eu-west-2/sts/aws4_request"), std::string::npos);
}

TEST_F(FakeSts, RefusedRoleIsLoggedAndRaised) {
  refuse_ = true;
  orvik::test::LogLines log("orvik");
  try {
    Common::get_temp_creds_for_account("arn:aws:iam::012345670123:role/app");
    FAIL() << "expected the refusal";
  } catch (const platform::aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
  }
  EXPECT_EQ(
      log.lines(),
      Lines{"ERROR **Error** An error occurred \\x28AccessDenied\\x29 when calling the AssumeRole "
            "operation: User is not authorized to perform: sts:AssumeRole"});
  // A refusal is final: one request went out, and the empty sleeper below shows that no retry wait
  // took place.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(sleeper_.calls().empty());
}

TEST_F(FakeSts, DiyClientAssumesGlobalThenRegionalOwner) {
  auto given = std::make_shared<platform::aws::Client>(
      "ec2", "us-east-1", platform::aws::Credentials{"AKIDGIVEN", "secret", ""});
  // This account id is text and keeps its leading zero in the ARN; the numeric 12345 of the region
  // entry is joined as its digits.
  Json tree = Json::parse(R"({"tgw": {"tgw_account": "099887766554", "tgw_role": "tgw"}})");
  Json region = Json::parse(R"({"region": "eu-west-1", "diy_tgw_account": 12345,
                                "diy_tgw_role": "diy"})");
  auto client = Common::getDiyEc2Client(given, region, tree);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("RoleArn"), "arn:aws:iam::099887766554:role/tgw");
  EXPECT_EQ(sent[1].param("RoleArn"), "arn:aws:iam::12345:role/diy");
  EXPECT_EQ(client->service(), "ec2");
  EXPECT_EQ(client->region(), "eu-west-1");
  // AK2 is the key from the second answer, so the client works as the regional owner and not as
  // the global one in between.
  EXPECT_EQ(client->credentials().accessKeyId, "AK2");

  // A refused owner role reaches the caller after its ERROR line.
  refuse_ = true;
  orvik::test::LogLines log("orvik");
  EXPECT_THROW(Common::getDiyEc2Client(given, region, tree), platform::aws::ServiceError);
  // One line, because the refusal of the global owner's role ends the chain before the regional
  // role is tried; a second attempt would have logged its own line.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace

}  // namespace basekit_fake_test
