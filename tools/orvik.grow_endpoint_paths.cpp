/*
 * Hands orvik::_grow_endpoint_paths::main to runMain as a function, so runMain controls how it is
 * called.
 */
#include "orvik/_grow_endpoint_paths.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.grow_endpoint_paths");
  return platform::sys::runMain(argc, argv, orvik::_grow_endpoint_paths::main);
}
