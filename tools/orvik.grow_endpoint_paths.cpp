#include "orvik/_grow_endpoint_paths.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_grow_endpoint_paths::main);
}
