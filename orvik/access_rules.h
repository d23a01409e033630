// Editor of the customer-managed IAM policy "korvane-app-policy" of one account: adds or
// removes one permission statement, identified by its Sid, by writing a new default version.
// An existing version is never changed. Everything logs through "orvik.access_rules".
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/value/json.h"

namespace platform::aws {
class Client;
}

namespace orvik::access_rules {

// When the policy holds this many versions or more, a new version needs a deletion first.
constexpr int MAX_VERSIONS = 5;

// Declared for callers; nothing here raises it.
class IAMException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Handle on the IAM resource interface: the plain IAM client of the account's session.
struct IamResource {
  std::shared_ptr<platform::aws::Client> client;
};

// A loaded policy: its ARN and the attribute record GetPolicy returned.
struct Policy {
  std::string arn;
  platform::Json attributes;
  std::string text() const;
};

// A loaded policy version: the policy ARN, the version id and its attribute record, whose
// "Document" holds the decoded policy document.
struct PolicyVersion {
  std::string arn;
  std::string version_id;
  platform::Json attributes;
  platform::Json& document() { return attributes["Document"]; }
  const platform::Json& document() const { return attributes.at("Document"); }
  std::string text() const;
};

class IAMService {
 public:
  // `account` is an account_info entry ("account_id", "role_name"); the editor keeps its own
  // copy.
  explicit IAMService(platform::Json account) : _account(std::move(account)) {}

  // A new IAM client at every access: the role is assumed again each time.
  std::shared_ptr<platform::aws::Client> iam_client() const;
  // The first access assumes the role and keeps the session's credentials; every access
  // returns a new handle on that session.
  IamResource iam_resource();
  std::string _policy_arn() const;
  // True when the session has been made.
  bool hasSession() const { return _session.has_value(); }

  // True when a statement of the version's document has "Sid" equal to `sid` (null: a
  // statement without "Sid" matches). A "Statement" that is one object is a list of one.
  static bool check_version_for_sid(const PolicyVersion& policy_version,
                                    const platform::Json& sid);

  // Adds `permissions` (one statement) under `sid`, or its own "Sid" when `sid` is null or
  // empty. Writes the effective Sid into the caller's statement. nullopt when refused; a
  // statement without any Sid is refused (ERROR) before the policy is read.
  std::optional<PolicyVersion> add_permissions(platform::Json& permissions,
                                               const platform::Json& sid = nullptr,
                                               bool delete_oldest = false);
  // Removes the first statement whose "Sid" equals `sid`. nullopt when refused; an absent or
  // empty `sid` is refused (ERROR) before the policy is read.
  std::optional<PolicyVersion> remove_permissions(const platform::Json& sid,
                                                  bool delete_oldest = false);

 private:
  struct Loaded {
    Policy policy;
    PolicyVersion version;
  };
  Loaded loadPolicy(platform::aws::Client& iam) const;
  // False when the policy is full and deletion is not allowed; `failure` is the ERROR text.
  // The version deleted to make room is the non-default one created first.
  bool makeRoom(platform::aws::Client& iam, bool delete_oldest, const std::string& failure) const;
  PolicyVersion createVersion(platform::aws::Client& iam, const platform::Json& document) const;

  platform::Json _account;
  std::optional<platform::Json> _session;  // the session's temporary credentials
};

}  // namespace orvik::access_rules
