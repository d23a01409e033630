// The endpoint route command "orvik.grow_endpoint_paths": adds one route table to one VPC
// endpoint, in a region of an account reached through an assumed role.
#pragma once

#include <string>
#include <vector>

namespace orvik::_grow_endpoint_paths {

// The arguments after the program name. Returns 0, also when EC2 refused the change (reported
// at ERROR for the operator to do by hand); other failures propagate.
int main(const std::vector<std::string>& args);

}  // namespace orvik::_grow_endpoint_paths
