/*
 * Thin entry point: argument handling is left to runMain and orvik::arm::_spacekeeper::main, not
 * done here.
 */
#include "orvik/arm/_spacekeeper.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.arm.spacekeeper");
  return platform::sys::runMain(argc, argv, orvik::arm::_spacekeeper::main);
}
