/*
 * Builds the exception for an AWS error answer: its text is composed once at construction, and
 * response() assembles the SDK's JSON form from the stored parts on request.
 */
#include "platform/aws/service_error.h"

#include "platform/value/json.h"

namespace platform::aws {

namespace {

std::string describe(const std::string& code, const std::string& message,
                     const std::string& operation) {
  return "An error occurred (" + code + ") when calling the " + operation +
         " operation: " + (message.empty() ? "Unknown" : message);
}

}  // namespace

ServiceError::ServiceError(std::string code, std::string message, int httpStatus,
                           std::string requestId, std::string operation)
    : ServiceError(std::move(code), std::move(message), httpStatus, std::move(requestId),
                   std::move(operation), Json::object()) {}

// The base class is initialised first, so describe() reads the strings before they are moved into
// the members. Null details become an empty object, which response() can iterate, and copies of
// the exception share the one details object.
ServiceError::ServiceError(std::string code, std::string message, int httpStatus,
                           std::string requestId, std::string operation, const Json& details)
    : std::runtime_error(describe(code, message, operation)),
      code_(std::move(code)),
      message_(std::move(message)),
      httpStatus_(httpStatus),
      requestId_(std::move(requestId)),
      operation_(std::move(operation)),
      details_(std::make_shared<const Json>(details.is_null() ? Json::object() : details)) {}

const Json& ServiceError::details() const { return *details_; }

Json ServiceError::response() const {
  Json error = Json::object();
  error["Code"] = code_;
  error["Message"] = message_;
  for (const auto& [k, v] : details_->items()) {
    // The error's own code and message win over modelled fields with exactly the names Code or
    // Message.
    if (!error.contains(k)) error[k] = v;
  }
  Json out = Json::object();
  out["Error"] = std::move(error);
  out["ResponseMetadata"] = {{"RequestId", requestId_}, {"HTTPStatusCode", httpStatus_}};
  return out;
}

}  // namespace platform::aws
