// The route deletion command "orvik.drop_path": deletes, from every route table of one VPC, the
// routes whose IPv4 destination is, as written, one of the given CIDRs.
#pragma once

#include <string>
#include <vector>

namespace orvik::_drop_path {

// The arguments after the program name. Returns 0 after printing "Done", 40 when a CIDR matched
// no route (the rest are still deleted); a failure propagates.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_drop_path
