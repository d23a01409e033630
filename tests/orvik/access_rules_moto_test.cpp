// The IAM policy editor against the AWS emulator's IAM: statements added and removed by Sid,
// new default versions, and the version limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/access_rules.h"
#include "orvik/basekit.h"
#include "platform/aws/client.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

namespace access_rules_moto_test {

namespace {

using orvik::access_rules::IAMService;
using platform::Json;

const char* kPolicyArn = "arn:aws:iam::111122223333:policy/korvane-app-policy";

Json statement(const std::string& sid, const std::string& action) {
  Json s = Json::object();
  if (!sid.empty()) s["Sid"] = sid;
  s["Effect"] = "Allow";
  s["Action"] = action;
  s["Resource"] = "*";
  return s;
}

class AccessRulesMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::test::moto();
    orvik::test::resetMoto();
    account_ = {{"account_id", "111122223333"}, {"role_name", "korvane-role-app"}};
    // The same account the editor reaches through its role.
    admin_ = orvik::Common::get_iam_client(
        orvik::Common::get_temp_creds_for_account(orvik::Common::get_role_arn(account_)));
  }

  void createPolicy(const Json& statements) {
    Json doc = {{"Version", "2012-10-17"}, {"Statement", statements}};
    admin_->call("CreatePolicy",
                 {{"PolicyName", "korvane-app-policy"}, {"PolicyDocument", platform::dumpsPy(doc)}});
  }
  // Adds versions that do not become the default until the policy holds `count`.
  void fillVersions(int count) {
    Json doc = {{"Version", "2012-10-17"}, {"Statement", Json::array({statement("Filler", "s3:*")})}};
    for (int n = versionIds().size(); n < count; ++n) {
      admin_->call("CreatePolicyVersion", {{"PolicyArn", kPolicyArn},
                                           {"PolicyDocument", platform::dumpsPy(doc)},
                                           {"SetAsDefault", false}});
    }
  }
  std::vector<std::string> versionIds() {
    std::vector<std::string> ids;
    const Json all = admin_->paginateAll("ListPolicyVersions", {{"PolicyArn", kPolicyArn}});
    for (const Json& v : all["Versions"]) {
      ids.push_back(v["VersionId"].get<std::string>());
    }
    return ids;
  }
  Json defaultVersion() {
    const Json policy = admin_->call("GetPolicy", {{"PolicyArn", kPolicyArn}});
    const std::string id = policy["Policy"]["DefaultVersionId"];
    const Json reply =
        admin_->call("GetPolicyVersion", {{"PolicyArn", kPolicyArn}, {"VersionId", id}});
    return reply["PolicyVersion"];
  }
  std::vector<Json> defaultSids() {
    std::vector<Json> sids;
    const Json version = defaultVersion();
    for (const Json& s : version["Document"]["Statement"]) {
      sids.push_back(s.contains("Sid") ? s["Sid"] : Json(nullptr));
    }
    return sids;
  }
  // The lines at WARNING and above.
  static std::vector<std::string> alerts(const orvik::test::LogLines& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) out.push_back(line);
    }
    return out;
  }
  static bool logged(const orvik::test::LogLines& log, const std::string& prefix) {
    for (const auto& line : log.lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  testsupport::RecordingSleeper sleeper_;
  Json account_;
  std::shared_ptr<platform::aws::Client> admin_;
};

TEST_F(AccessRulesMoto, AddWritesTheStatementUnderTheEffectiveSidAsNewDefault) {
  createPolicy(Json::array({statement("S3Read", "s3:Get*")}));
  IAMService editor(account_);

  // The argument wins over the statement's own Sid, and the caller's statement shows it.
  Json perm = statement("Other", "ec2:Describe*");
  orvik::test::LogLines log("orvik.access_rules");
  auto created = editor.add_permissions(perm, "Ec2Read");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(perm["Sid"], "Ec2Read");
  EXPECT_EQ(perm.begin().key(), "Sid");  // an existing Sid keeps its place
  Json def = defaultVersion();
  EXPECT_EQ(def["VersionId"], created->version_id);
  EXPECT_EQ(def["Document"]["Version"], "2012-10-17");
  EXPECT_EQ(def["Document"]["Statement"][1], perm);
  EXPECT_EQ(alerts(log), std::vector<std::string>{});
  EXPECT_TRUE(logged(log, "INFO Found policy: "));
  EXPECT_TRUE(logged(log, std::string("INFO Creating new version of ") + kPolicyArn));

  // An empty or absent sid falls back on the statement's own; a new Sid is kept.
  Json own = statement("IamRead", "iam:Get*");
  ASSERT_TRUE(editor.add_permissions(own, "").has_value());
  Json again = statement("Ec2Write", "ec2:Create*");
  ASSERT_TRUE(editor.add_permissions(again).has_value());
  EXPECT_EQ(defaultSids(), (std::vector<Json>{"S3Read", "Ec2Read", "IamRead", "Ec2Write"}));

  // A Sid already present: one WARNING, nothing listed or created.
  log.clear();
  Json dup = statement("Whatever", "s3:Put*");
  EXPECT_FALSE(editor.add_permissions(dup, "IamRead").has_value());
  EXPECT_EQ(alerts(log),
            std::vector<std::string>{"WARNING IAM Policy already exists with SID: IamRead"});
  EXPECT_FALSE(logged(log, "DEBUG All Policy Versions:"));
  EXPECT_EQ(dup["Sid"], "Whatever");
  EXPECT_EQ(versionIds().size(), 4u);
}

// A statement without a Sid could never be removed by Sid: refused before the role is assumed
// or any version listed, deleted or created.
TEST_F(AccessRulesMoto, StatementsWithoutSidAreRefusedBeforeThePolicyIsTouched) {
  createPolicy(Json::array({statement("", "s3:Get*")}));
  const std::vector<std::string> before = versionIds();
  struct Case {
    const char* name;
    Json statementSid;  // null: no "Sid" member
    Json sid;
  };
  for (const Case& c : {Case{"absent", nullptr, nullptr}, Case{"null", Json::object(), nullptr},
                        Case{"empty", "", ""}}) {
    SCOPED_TRACE(c.name);
    IAMService editor(account_);
    orvik::test::LogLines log("orvik.access_rules");
    Json perm = statement("", "ec2:Describe*");
    if (c.statementSid.is_string()) perm["Sid"] = c.statementSid;
    if (c.statementSid.is_object()) perm["Sid"] = nullptr;
    EXPECT_FALSE(editor.add_permissions(perm, c.sid).has_value());
    EXPECT_FALSE(editor.remove_permissions(c.sid).has_value());
    EXPECT_EQ(alerts(log),
              (std::vector<std::string>{"ERROR Add permission failed: the permission statement has no SID",
                                        "ERROR Permission removal failed: no SID given"}));
    EXPECT_FALSE(editor.hasSession());
    EXPECT_EQ(versionIds(), before);
  }
}

// "Statement" may be a single statement object; it is read as a list of one.
TEST_F(AccessRulesMoto, ASingleStatementObjectIsAListOfOne) {
  createPolicy(statement("S3Read", "s3:Get*"));
  IAMService editor(account_);
  Json perm = statement("Ec2Read", "ec2:Describe*");
  ASSERT_TRUE(editor.add_permissions(perm).has_value());
  EXPECT_EQ(defaultSids(), (std::vector<Json>{"S3Read", "Ec2Read"}));

  SetUp();
  IAMService fresh(account_);
  createPolicy(statement("S3Read", "s3:Get*"));
  Json dup = statement("S3Read", "s3:Get*");
  EXPECT_FALSE(fresh.add_permissions(dup).has_value());  // found in the single statement
  EXPECT_EQ(versionIds().size(), 1u);
}

TEST_F(AccessRulesMoto, RemoveTakesTheStatementOutOrRefuses) {
  createPolicy(Json::array({statement("S3Read", "s3:Get*"), statement("Ec2Read", "ec2:Describe*"),
                            statement("IamRead", "iam:Get*")}));
  IAMService editor(account_);
  orvik::test::LogLines log("orvik.access_rules");
  auto created = editor.remove_permissions("Ec2Read");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(defaultVersion()["VersionId"], created->version_id);
  EXPECT_EQ(defaultSids(), (std::vector<Json>{"S3Read", "IamRead"}));

  // Sids compare exactly; a missing one is refused before any listing.
  log.clear();
  EXPECT_FALSE(editor.remove_permissions("s3read").has_value());
  EXPECT_EQ(alerts(log), std::vector<std::string>{
                             "WARNING Permission removal failed: Default IAM Policy version does "
                             "not contain permission statement with SID 's3read'."});
  EXPECT_FALSE(logged(log, "DEBUG All Policy Versions:"));
  EXPECT_EQ(versionIds().size(), 2u);
}

TEST_F(AccessRulesMoto, VersionLimitNeedsDeletionOfTheLastListedVersion) {
  createPolicy(Json::array({statement("S3Read", "s3:Get*")}));
  IAMService editor(account_);

  // Four versions: nothing deleted, the new one is the fifth.
  fillVersions(4);
  Json perm = statement("Ec2Read", "ec2:Describe*");
  ASSERT_TRUE(editor.add_permissions(perm).has_value());
  ASSERT_EQ(versionIds().size(), 5u);

  // Full and deletion not allowed: refused, nothing changed.
  const std::vector<std::string> before = versionIds();
  orvik::test::LogLines log("orvik.access_rules");
  Json more = statement("IamRead", "iam:Get*");
  EXPECT_FALSE(editor.add_permissions(more).has_value());
  EXPECT_FALSE(editor.remove_permissions("S3Read").has_value());
  EXPECT_EQ(alerts(log),
            (std::vector<std::string>{
                "WARNING Max number of policy versions exceeded.",
                "ERROR Add permission failed: Max policies reached and deletion of oldest policy "
                "not enabled",
                "WARNING Max number of policy versions exceeded.",
                "ERROR Permission removal failed: Max policies reached and deletion of oldest "
                "policy not enabled"}));
  EXPECT_EQ(versionIds(), before);

  // Allowed: the emulator lists the newest (here the default) last, yet the version in force
  // is never deleted; the non-default version created first goes.
  const std::string defaultId = defaultVersion()["VersionId"];
  log.clear();
  ASSERT_TRUE(editor.remove_permissions("S3Read", true).has_value());
  std::vector<std::string> kept = versionIds();
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), defaultId), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), before.front()), 0);
  EXPECT_TRUE(logged(log, "INFO Deleting oldest policy version: "));

  // The same with the default listed first: the earliest of the others goes, not the last.
  SetUp();  // a fresh emulator forgets the assumed roles too
  IAMService fresh(account_);
  createPolicy(Json::array({statement("S3Read", "s3:Get*"), statement("Ec2Read", "ec2:Get*")}));
  fillVersions(5);
  const std::vector<std::string> full = versionIds();
  log.clear();
  auto created = fresh.remove_permissions("S3Read", true);
  ASSERT_TRUE(created.has_value());
  std::vector<std::string> after = versionIds();
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(std::count(after.begin(), after.end(), full.front()), 1);  // the old default
  EXPECT_EQ(std::count(after.begin(), after.end(), full[1]), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), full.back()), 1);
  EXPECT_TRUE(logged(log, "INFO Deleting oldest policy version: "));
  EXPECT_EQ(defaultSids(), std::vector<Json>{"Ec2Read"});
}

TEST_F(AccessRulesMoto, ResourceAssumesTheRoleOnceClientEveryTime) {
  IAMService editor(account_);
  EXPECT_FALSE(editor.hasSession());
  auto first = editor.iam_resource().client->credentials().accessKeyId;
  EXPECT_TRUE(editor.hasSession());
  EXPECT_EQ(editor.iam_resource().client->credentials().accessKeyId, first);
  EXPECT_NE(editor.iam_client()->credentials().accessKeyId,
            editor.iam_client()->credentials().accessKeyId);
  EXPECT_EQ(editor._policy_arn(), kPolicyArn);

  // The editor keeps its own account data: one made from a temporary still works.
  IAMService owned(Json{{"account_id", "111122223333"}, {"role_name", "korvane-role-app"}});
  EXPECT_EQ(owned._policy_arn(), kPolicyArn);
  EXPECT_FALSE(owned.iam_resource().client->credentials().accessKeyId.empty());
}

}  // namespace

}  // namespace access_rules_moto_test
