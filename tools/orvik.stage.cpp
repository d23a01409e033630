#include "orvik/arm/_stage.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::arm::_stage::main);
}
