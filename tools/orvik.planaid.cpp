#include "orvik/_planaid.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_planaid::main);
}
