/*
 * Calls checkWhenAsked as orvik.cleanup, then returns what runMain gives for
 * orvik::_cleanup::main.
 */
#include "orvik/_cleanup.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.cleanup");
  return platform::sys::runMain(argc, argv, orvik::_cleanup::main);
}
