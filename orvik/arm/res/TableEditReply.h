// The answer to an attempt to put a route into an Azure route-table record: ACCEPT (stored) or
// REJECT with the reason.
#pragma once

#include <string>
#include <utility>

namespace orvik::arm::res {

class TableEditReply {
 public:
  static constexpr bool REJECT = false;
  static constexpr bool ACCEPT = true;

  explicit TableEditReply(bool status, std::string message = "")
      : status_(status), message_(std::move(message)) {}

  bool getStatus() const { return status_; }
  const std::string& getMessage() const { return message_; }

 private:
  bool status_;
  std::string message_;
};

}  // namespace orvik::arm::res
