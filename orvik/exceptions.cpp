/*
 * Builds the exception, storing its text for both what() and message().
 */
#include "orvik/exceptions.h"

namespace orvik {

KorvaneException::KorvaneException(const std::string& message)
    : std::runtime_error(message), message_(message) {}

}  // namespace orvik
