#include "orvik/_limitkeeper.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_limitkeeper::main);
}
