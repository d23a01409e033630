#include "orvik/arm/_spacekeeper.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::arm::_spacekeeper::main);
}
