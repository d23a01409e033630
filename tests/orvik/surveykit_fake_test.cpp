// SurveyKit's onboarded-account check against the fake controller: the three answers, the
// request it sends, and a reply it cannot read.
#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include <stdlib.h>

#include <string>
#include <vector>

#include "orvik/surveykit.h"
#include "platform/value/json.h"
#include "tests/fakes/fake_controller.h"
#include "tests/support/log_lines.h"

namespace orvik::surveykit_fake_test {
namespace {

using platform::Json;

class OnboardAccount : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("korvane_controller_ca_bundle", ctrl.caFile().c_str(), 1);
    ctrl.requireSession(false);
  }
  void TearDown() override { ::unsetenv("korvane_controller_ca_bundle"); }
  std::string api() const { return "https://" + ctrl.address() + "/v1/"; }

  test::FakeController ctrl;
  test::LogLines log{"orvik.surveykit"};
};

TEST_F(OnboardAccount, TellsNewExpectedAndUnexpectedNames) {
  ctrl.addAccount(Json{{"account_number", "111122223333"}, {"account_name", "aws-111122223333"}});
  ctrl.addAccount(Json{{"account_number", "111122223333"}, {"account_name", "legacy"}});
  ctrl.addAccount(Json{{"account_number", "444455556666"}, {"account_name", "prod"}});

  EXPECT_EQ(SurveyKit::checkOnboardAccount(api(), "cid-1", "999999999999"), true);
  EXPECT_EQ(SurveyKit::checkOnboardAccount(api(), "cid-1", "111122223333"), false);
  EXPECT_EQ(SurveyKit::checkOnboardAccount(api(), "cid-1", "444455556666"), std::nullopt);
  // The number is compared as given: a number does not match the text.
  EXPECT_EQ(SurveyKit::checkOnboardAccount(api(), "cid-1", 444455556666LL), true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING   **Alert** account 444455556666 already onboarded with an "
                             "unexpected account name ['prod']"}));

  auto requests = ctrl.requests("list_accounts");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/api");
  EXPECT_EQ(requests[0].param("CID"), "cid-1");
  EXPECT_TRUE(requests[0].hasParam("aws_iam_role_based"));
}

TEST_F(OnboardAccount, UnreadableReplyReachesTheCaller) {
  ctrl.failNext("list_accounts", test::FakeController::reply(Json{{"return", true}}));
  EXPECT_ANY_THROW(SurveyKit::checkOnboardAccount(api(), "cid-1", "111122223333"));
  ctrl.failNext("list_accounts", test::FakeController::notJson());
  EXPECT_ANY_THROW(SurveyKit::checkOnboardAccount(api(), "cid-1", "111122223333"));
  // A list that is not a list is a failed query, not "not onboarded".
  log.clear();
  ctrl.failNext("list_accounts",
                test::FakeController::reply(
                    Json{{"return", true}, {"results", Json{{"account_list", "none"}}}}));
  EXPECT_THROW(SurveyKit::checkOnboardAccount(api(), "cid-1", "111122223333"),
               platform::TypeError);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR   **Error** the controller's account list is not a list: 'none'"}));
}

}  // namespace
}  // namespace orvik::surveykit_fake_test
