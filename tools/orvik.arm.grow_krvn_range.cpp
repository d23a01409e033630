#include "orvik/arm/_grow_krvn_range.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::arm::_grow_krvn_range::main);
}
