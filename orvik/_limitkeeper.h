// The quota command "orvik.limitkeeper": shows the EC2 Elastic-IP quota of one account and
// region, the state of an earlier increase request, and files a new increase request.
#pragma once

#include <string>
#include <vector>

namespace orvik::_limitkeeper {

// The arguments after the program name. Returns 0, also when a quota call failed (reported at
// ERROR); a role that cannot be assumed propagates.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_limitkeeper
