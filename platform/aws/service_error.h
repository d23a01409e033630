// The error an AWS service answered with, as the SDK reports it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/value/json_fwd.h"

namespace platform::aws {

class ServiceError : public std::runtime_error {
 public:
  // what(): "An error occurred (<code>) when calling the <operation> operation: <message>"
  // ("Unknown" stands for an empty message).
  ServiceError(std::string code, std::string message, int httpStatus, std::string requestId,
               std::string operation);
  ServiceError(std::string code, std::string message, int httpStatus, std::string requestId,
               std::string operation, const Json& details);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int httpStatus() const { return httpStatus_; }
  const std::string& requestId() const { return requestId_; }
  const std::string& operation() const { return operation_; }
  // The error's modelled fields ({} when the model does not describe the code).
  const Json& details() const;
  // The SDK's error response: {"Error": {"Code", "Message"}, "ResponseMetadata":
  // {"RequestId", "HTTPStatusCode"}}.
  Json response() const;

 private:
  std::string code_;
  std::string message_;
  int httpStatus_;
  std::string requestId_;
  std::string operation_;
  std::shared_ptr<const Json> details_;
};

// A paged listing the client cannot go on with because of what the service answered: a next
// token that is not UTF-8 text (no request can carry it), one received before (the pages would
// loop), or more pages than the client's bound. what() names the operation; the token's bytes
// are never in it raw.
class PagingError : public std::runtime_error {
 public:
  PagingError(const std::string& operation, const std::string& what)
      : std::runtime_error(what), operation_(operation) {}
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
};

}  // namespace platform::aws
