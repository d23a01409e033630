// The region text a route table's tfvars entry carries for an Azure region name. Stands in for
// the Azure-side configuration helpers' region table until those are merged in.
#pragma once

#include <string>

namespace orvik::arm {

// platform::KeyError naming the region when the table has none.
std::string regionText(const std::string& region);

}  // namespace orvik::arm
