// The controller client under the AWS side's name: the same class as orvik::arm::Korvane.
#pragma once

#include "orvik/arm/korvane.h"

namespace orvik {

using arm::Korvane;
using arm::KorvaneApiResult;
using arm::KorvaneResponse;

}  // namespace orvik
