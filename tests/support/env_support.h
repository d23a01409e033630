// Environment variables changed for the length of a test: every name touched through a
// ScopedEnv gets its old value (or absence) back on destruction.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
    return *this;
  }

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// AWS (every service) at `awsUrl` with a static key and no instance metadata, and the
// controller's credentials in the environment: what a tool run against a fake or a port that
// counts connections needs, so that it asks nothing anywhere else.
inline ScopedEnv& setToolEnvironment(ScopedEnv& env, const std::string& awsUrl) {
  return env.set("AWS_ENDPOINT_URL", awsUrl)
      .set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
      .set("AWS_SECRET_ACCESS_KEY", "secret")
      .set("AWS_DEFAULT_REGION", "us-east-1")
      .set("AWS_EC2_METADATA_DISABLED", "true")
      .set("korvane_controller_user", "admin")
      .set("korvane_controller_password", "pw-1");
}

}  // namespace testsupport
