// Error kinds that callers tell apart: a missing key, a value of the wrong kind, a bad value.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// what() is the key in single quotes, as a missing-key error reads elsewhere: 'vpc_id'.
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(const std::string& key) : std::runtime_error("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
