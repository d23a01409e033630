#include "orvik/_drop_path.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_drop_path::main);
}
