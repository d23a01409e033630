/*
 * Passes argc and argv unparsed to runMain, along with orvik::arm::_preflight::main as the entry
 * point.
 */
#include "orvik/arm/_preflight.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.arm.preflight");
  return platform::sys::runMain(argc, argv, orvik::arm::_preflight::main);
}
