/*
 * Stores the three configuration layers and answers look-ups by falling from VPC to account to
 * global until a layer holds the key. The global layer is a private copy, while the other two
 * point at dictionaries shared with the caller. A look-up needs its own starting layer set, and a
 * lower one only when the key is not found above it.
 */
#include "orvik/core/RunScope.h"

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace orvik::core {

using platform::Json;

RunScope& RunScope::instance() {
  static RunScope scope;
  return scope;
}

RunScope::RunScope() = default;
RunScope::~RunScope() = default;

void RunScope::setGlobalContext(const Json& yaml) {
  if (!yaml.is_object()) throw platform::TypeError("the configuration must be a dictionary");
  if (!yaml.contains("config")) throw platform::KeyError("config");
  const Json& config = yaml["config"];
  if (!config.is_object()) {
    throw platform::TypeError(std::string("the config section must be a dictionary, not ") +
                              (config.is_null() ? "null" : config.type_name()));
  }
  global_ = std::make_unique<Json>(config);
}

void RunScope::setLayer(std::shared_ptr<Json>& layer, std::shared_ptr<Json> value,
                        const char* what) {
  // Tested before the dereference below. A null raw pointer wrapped with the empty deleter also
  // compares as null, so both setter forms are caught here.
  if (!value)
    throw platform::TypeError(std::string("the ") + what +
                              " context must be a dictionary, not null");
  if (!value->is_object()) {
    throw platform::TypeError(std::string("the ") + what + " context must be a dictionary, not " +
                              (value->is_null() ? "null" : value->type_name()));
  }
  // Reached only after both checks, so a refused value leaves the earlier layer in force.
  layer = std::move(value);
}

void RunScope::setAccountContext(std::shared_ptr<Json> account) {
  setLayer(account_, std::move(account), "account");
}

void RunScope::setAccountContext(Json* account) {
  // Not owned: the caller keeps the dictionary alive.
  setLayer(account_, std::shared_ptr<Json>(account, [](Json*) {}), "account");
}

void RunScope::setVpcContext(std::shared_ptr<Json> vpc) { setLayer(vpc_, std::move(vpc), "vpc"); }

void RunScope::setVpcContext(Json* vpc) {
  setLayer(vpc_, std::shared_ptr<Json>(vpc, [](Json*) {}), "vpc");
}

const Json& RunScope::getGlobalContext(const std::string& key) const {
  if (!global_) throw RunScopeLayerUnset("RunScope: the global context is not set");
  auto it = global_->find(key);
  if (it == global_->end())
    throw std::runtime_error("**Fatal: key " + key + " not found in context**");
  // The reference points into the global copy, so it must not be used after another
  // setGlobalContext, which destroys that copy.
  return *it;
}

const Json& RunScope::getAccountContext(const std::string& key) const {
  if (!account_) throw RunScopeLayerUnset("RunScope: the account context is not set");
  auto it = account_->find(key);
  if (it != account_->end()) return *it;
  // An unset global layer thus goes unnoticed until a key is missing from the account.
  return getGlobalContext(key);
}

const Json& RunScope::getVpcContext(const std::string& key) const {
  if (!vpc_) throw RunScopeLayerUnset("RunScope: the vpc context is not set");
  auto it = vpc_->find(key);
  if (it != vpc_->end()) return *it;
  return getAccountContext(key);
}

void RunScope::resetForTests() {
  dryRun_ = false;
  global_.reset();
  account_.reset();
  vpc_.reset();
}

}  // namespace orvik::core
