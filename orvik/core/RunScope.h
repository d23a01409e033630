// The process-wide, layered view of the configuration that AWS discovery works on: a global
// layer (a copy of the tree's `config` section), the current account's layer and the current
// VPC's layer. A look-up takes the value from the most specific layer that holds the key (a key
// holding null, false, 0 or "" is held and hides the layers below). Also a run-wide dry-run flag
// that can only be switched on.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/value/json_fwd.h"

namespace orvik::core {

// A look-up reached a layer that was never set. Kept apart from the missing-key error, which
// is a plain std::runtime_error.
class RunScopeLayerUnset : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class RunScope {
 public:
  // The single instance, created on the first call.
  static RunScope& instance();

  void setDryRun() { dryRun_ = true; }
  bool isDryRun() const { return dryRun_; }  // false until setDryRun

  // The global layer becomes a copy of yaml["config"]'s top-level entries (later changes to the
  // tree do not show). platform::KeyError("config") when the key is missing, platform::TypeError
  // when yaml is not a dictionary or config is null or not a dictionary; the layer then keeps
  // what it held.
  void setGlobalContext(const platform::Json& yaml);

  // The account and VPC layers are the caller's dictionaries, not copies: later changes that
  // the caller makes to them show in the look-ups. The shared_ptr form keeps the dictionary
  // alive; with the pointer form the caller keeps it alive (and in place) for as long as
  // look-ups may reach it, e.g. an entry of the configuration tree that the tool holds for
  // the whole run. A null pointer or a value that is not a dictionary is a platform::TypeError,
  // and the layer keeps what it held.
  void setAccountContext(std::shared_ptr<platform::Json> account);
  void setAccountContext(platform::Json* account);
  void setVpcContext(std::shared_ptr<platform::Json> vpc);
  void setVpcContext(platform::Json* vpc);

  // The value as stored in its layer. A key that no layer holds throws std::runtime_error
  // "**Fatal: key <key> not found in context**"; a layer that was never set, RunScopeLayerUnset.
  const platform::Json& getGlobalContext(const std::string& key) const;
  const platform::Json& getAccountContext(const std::string& key) const;
  const platform::Json& getVpcContext(const std::string& key) const;

  // Unsets every layer and the dry-run flag: for tests only.
  void resetForTests();

  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunScope();
  ~RunScope();
  static void setLayer(std::shared_ptr<platform::Json>& layer,
                       std::shared_ptr<platform::Json> value, const char* what);

  bool dryRun_ = false;
  std::unique_ptr<platform::Json> global_;
  std::shared_ptr<platform::Json> account_;
  std::shared_ptr<platform::Json> vpc_;
};

}  // namespace orvik::core
