#include "orvik/_purge_link_paths.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_purge_link_paths::main);
}
