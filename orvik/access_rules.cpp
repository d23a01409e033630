/*
 * Edits one IAM managed policy per account by publishing new default versions, since a stored
 * policy version cannot be changed in place. Adding and removing a statement take the same path:
 * check the Sid, obtain a client, load the default version with its document, test whether the Sid
 * is present, make room under the version limit, edit the document in memory and create a version
 * from it. Refusals are logged and returned as an empty optional. The policy ARN is derived from
 * the account each time, and the session credentials are kept in the object between calls.
 */
#include "orvik/access_rules.h"

#include <vector>

#include "orvik/basekit.h"
#include "platform/aws/client.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/text.h"

namespace orvik::access_rules {

using platform::Json;

namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.access_rules"); }

// A DEBUG record of a heading and, on the lines below it, the document indented.
void logDocument(platform::log::Logger& log, const std::string& heading, const Json& document) {
  std::vector<std::string> lines = platform::log::linesOf(platform::dumpsPy(document, 4));
  lines.insert(lines.begin(), heading);
  log.logLines(platform::log::DEBUG, lines);
}

// A statement's Sid, null when it has none.
Json sidOf(const Json& statement) {
  // The object test comes first because a statement of another JSON type has no keys to look up.
  if (statement.is_object() && statement.contains("Sid")) return statement.at("Sid");
  return nullptr;
}

// A Sid that names a statement: not absent, null or empty.
bool namesStatement(const Json& sid) { return platform::truthy(sid); }

// The document's "Statement" as a list; a single statement object (valid policy grammar) is
// made a list of one in place.
Json& statementList(Json& document) {
  // Returns a reference into the document, not a copy, so a push_back or erase on the result
  // changes the document that is later sent to IAM.
  Json& statements = platform::item(document, "Statement");
  if (statements.is_object()) statements = Json::array({statements});
  return statements;
}

}  // namespace

std::string Policy::text() const { return "iam.Policy(arn='" + arn + "')"; }

std::string PolicyVersion::text() const {
  return "iam.PolicyVersion(arn='" + arn + "', version_id='" + version_id + "')";
}

// Requests credentials for the account's role on each call and does not touch _session, unlike
// iam_resource().
std::shared_ptr<platform::aws::Client> IAMService::iam_client() const {
  const std::string roleArn = Common::get_role_arn(_account);
  const Json creds = Common::get_temp_creds_for_account(roleArn);
  return Common::get_iam_client(creds);
}

IamResource IAMService::iam_resource() {
  // The role's credentials are requested on the first call only; later calls on the same object
  // build a new client from the stored three fields.
  if (!_session) {
    const std::string roleArn = Common::get_role_arn(_account);
    const Json creds = Common::get_temp_creds_for_account(roleArn);
    // Keep only what signs the session's requests.
    _session = Json{{"AccessKeyId", platform::item(creds, "AccessKeyId")},
                    {"SecretAccessKey", platform::item(creds, "SecretAccessKey")},
                    {"SessionToken", platform::item(creds, "SessionToken")}};
  }
  return IamResource{Common::get_iam_client(*_session)};
}

// The policy name is fixed, so within one account the load, the version listing, the deletion and
// the creation all address the same policy.
std::string IAMService::_policy_arn() const {
  return "arn:aws:iam::" + platform::str(platform::item(_account, "account_id")) +
         ":policy/korvane-app-policy";
}

// Compares Sids by JSON equality, so a null sid would match a statement that has none. Both
// callers turn away an empty Sid before they get here.
bool IAMService::check_version_for_sid(const PolicyVersion& policy_version, const Json& sid) {
  const Json& listed = platform::item(policy_version.document(), "Statement");
  // The version is const here, so a lone statement object is wrapped in a local copy instead of
  // being rewritten as statementList() does.
  const Json statements = listed.is_object() ? Json::array({listed}) : listed;
  for (const Json& statement : statements) {
    if (sidOf(statement) == sid) return true;
  }
  return false;
}

// Takes two requests: GetPolicy returns metadata with the id of the default version but no
// statements, and GetPolicyVersion then fetches the document under that id.
IAMService::Loaded IAMService::loadPolicy(platform::aws::Client& iam) const {
  auto& log = logger();
  Policy policy{_policy_arn(), nullptr};
  policy.attributes = iam.call("GetPolicy", {{"PolicyArn", policy.arn}}).at("Policy");
  log.info("Found policy: " + policy.text());
  logDocument(log, policy.text(), policy.attributes);

  PolicyVersion version{policy.arn, platform::item(policy.attributes, "DefaultVersionId").get<std::string>(), nullptr};
  version.attributes =
      iam.call("GetPolicyVersion", {{"PolicyArn", version.arn}, {"VersionId", version.version_id}})
          .at("PolicyVersion");
  log.info("Found default policy version: " + version.text());
  logDocument(log, version.text(), version.attributes);
  return {std::move(policy), std::move(version)};
}

// Returns true when a new version may be created, either because fewer than MAX_VERSIONS exist or
// because one was just deleted. On false nothing was deleted and the caller's failure text has
// been logged.
bool IAMService::makeRoom(platform::aws::Client& iam, bool delete_oldest,
                          const std::string& failure) const {
  auto& log = logger();
  const std::string arn = _policy_arn();
  // Every page, in the order the service lists them; the last one counts as the oldest.
  Json versions = Json::array();
  for (const Json& page : iam.paginate("ListPolicyVersions", {{"PolicyArn", arn}})) {
    if (!page.contains("Versions")) continue;
    for (const Json& v : page.at("Versions")) versions.push_back(v);
  }
  logDocument(log, "All Policy Versions:", versions);
  if (versions.size() < static_cast<std::size_t>(MAX_VERSIONS)) return true;

  log.warning("Max number of policy versions exceeded.");
  if (!delete_oldest) {
    log.error(failure);
    return false;
  }
  // The default version is the one in force: never deleted. Of the others, the one created
  // first goes (ISO-8601 times of one service compare as text).
  const Json* oldest = nullptr;
  for (const Json& v : versions) {
    if (platform::truthy(v.value("IsDefaultVersion", Json(false)))) continue;
    // The strict comparison keeps the earlier listed one on a tie, and a version without
    // CreateDate sorts before any dated one. With v1 to v5 created in that order and v1 the
    // default, v2 is chosen.
    if (!oldest || platform::str(v.value("CreateDate", Json(""))) <
                       platform::str(oldest->value("CreateDate", Json(""))))
      oldest = &v;
  }
  // Reached when every listed version is the default one, which leaves nothing that may be
  // deleted.
  if (!oldest) {
    log.error(failure);
    return false;
  }
  PolicyVersion handle{arn, platform::item(*oldest, "VersionId").get<std::string>(), *oldest};
  log.info("Deleting oldest policy version: " + handle.text());
  iam.call("DeletePolicyVersion", {{"PolicyArn", arn}, {"VersionId", handle.version_id}});
  return true;
}

// SetAsDefault puts the new document in force with the same request; the former default stays
// stored as an ordinary version and counts towards the limit.
PolicyVersion IAMService::createVersion(platform::aws::Client& iam, const Json& document) const {
  const std::string arn = _policy_arn();
  logger().info("Creating new version of " + arn);
  Json reply = iam.call("CreatePolicyVersion", {{"PolicyArn", arn},
                                                {"PolicyDocument", platform::dumpsPy(document)},
                                                {"SetAsDefault", true}});
  Json attributes = reply.at("PolicyVersion");
  // The service's reply describes the version without its document, so the one just sent is put in
  // for the caller.
  attributes["Document"] = document;
  std::string versionId = platform::item(attributes, "VersionId").get<std::string>();
  PolicyVersion created{arn, versionId, std::move(attributes)};
  return created;
}

// A non-empty sid argument wins over the statement's own Sid: "A" passed with a statement marked
// "B" stores "A", while a null sid keeps "B". The chosen value is also written into the caller's
// permissions object, but only once the duplicate check and makeRoom() have passed.
std::optional<PolicyVersion> IAMService::add_permissions(Json& permissions, const Json& sid,
                                                         bool delete_oldest) {
  auto& log = logger();
  // A statement without a Sid could never be removed again, and would match any other
  // statement without one: refused before the policy is touched.
  const Json effectiveSid = platform::truthy(sid) ? sid : sidOf(permissions);
  if (!namesStatement(effectiveSid)) {
    log.error("Add permission failed: the permission statement has no SID");
    return std::nullopt;
  }
  IamResource iam = iam_resource();
  logDocument(log, "Add permissions with SID: '" + platform::str(sid) + "'", permissions);
  Loaded loaded = loadPolicy(*iam.client);

  // Tested before makeRoom(), so that a refused duplicate does not cost an old version.
  if (check_version_for_sid(loaded.version, effectiveSid)) {
    log.warning("IAM Policy already exists with SID: " + platform::str(effectiveSid));
    return std::nullopt;
  }
  if (!makeRoom(*iam.client, delete_oldest,
                "Add permission failed: Max policies reached and deletion of oldest policy not "
                "enabled")) {
    return std::nullopt;
  }
  permissions["Sid"] = effectiveSid;

  Json& document = loaded.version.document();
  logDocument(log, "Previous policy version document:", document);
  statementList(document).push_back(permissions);
  logDocument(log, "New policy version document:", document);
  return createVersion(*iam.client, document);
}

std::optional<PolicyVersion> IAMService::remove_permissions(const Json& sid, bool delete_oldest) {
  auto& log = logger();
  // An empty Sid is refused before any request is made, as it could match a statement that carries
  // none.
  if (!namesStatement(sid)) {
    log.error("Permission removal failed: no SID given");
    return std::nullopt;
  }
  IamResource iam = iam_resource();
  log.debug("Remove permissions with SID: '" + platform::str(sid) + "'");
  Loaded loaded = loadPolicy(*iam.client);

  // As in add_permissions(), this precedes makeRoom(): a Sid that is not in the policy must not
  // lead to a deletion.
  if (!check_version_for_sid(loaded.version, sid)) {
    log.warning(
        "Permission removal failed: Default IAM Policy version does not contain permission "
        "statement with SID '" +
        platform::str(sid) + "'.");
    return std::nullopt;
  }
  if (!makeRoom(*iam.client, delete_oldest,
                "Permission removal failed: Max policies reached and deletion of oldest policy "
                "not enabled")) {
    return std::nullopt;
  }

  Json& document = loaded.version.document();
  logDocument(log, "Previous policy version document:", document);
  Json& statements = statementList(document);
  auto match = statements.end();
  for (auto it = statements.begin(); it != statements.end(); ++it) {
    // Stops at the first match, so one call removes one statement even if several share the Sid.
    if (sidOf(*it) == sid) {
      match = it;
      break;
    }
  }
  if (match == statements.end()) {
    log.error("Permission removal failed: permission statement with SID '" + platform::str(sid) +
              "' does not exist");
    return std::nullopt;
  }
  // Erases inside the loaded document itself, which is then published whole with its other
  // statements unchanged.
  statements.erase(match);
  logDocument(log, "New policy version document:", document);
  return createVersion(*iam.client, document);
}

}  // namespace orvik::access_rules
