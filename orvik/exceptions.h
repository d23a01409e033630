// Error types of the system that callers may want to name.
#pragma once

#include <stdexcept>
#include <string>

namespace orvik {

// The controller transport gave up: every attempt failed. Only that transport raises it;
// handlers that catch every error (std::exception) catch it too.
class KorvaneException : public std::runtime_error {
 public:
  explicit KorvaneException(const std::string& message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace orvik
