/*
 * Launcher for orvik::arm::_stage::main, although the tool and permission names carry no arm part.
 */
#include "orvik/arm/_stage.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.stage");
  return platform::sys::runMain(argc, argv, orvik::arm::_stage::main);
}
