/*
 * Launcher for orvik::_limitkeeper::main; the process exit status is whatever runMain returns.
 */
#include "orvik/_limitkeeper.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.limitkeeper");
  return platform::sys::runMain(argc, argv, orvik::_limitkeeper::main);
}
