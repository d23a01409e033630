/*
 * Launcher for orvik::arm::_grow_krvn_range::main; checkWhenAsked comes first, so it precedes any
 * work runMain does.
 */
#include "orvik/arm/_grow_krvn_range.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.arm.grow_krvn_range");
  return platform::sys::runMain(argc, argv, orvik::arm::_grow_krvn_range::main);
}
