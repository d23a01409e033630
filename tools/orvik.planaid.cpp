/*
 * Names itself orvik.planaid to checkWhenAsked, then gives runMain the raw arguments and
 * orvik::_planaid::main.
 */
#include "orvik/_planaid.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.planaid");
  return platform::sys::runMain(argc, argv, orvik::_planaid::main);
}
