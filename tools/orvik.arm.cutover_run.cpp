/*
 * Launcher that hands orvik::arm::_cutover_run::main to runMain, whose result becomes the exit
 * status.
 */
#include "orvik/arm/_cutover_run.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.arm.cutover_run");
  return platform::sys::runMain(argc, argv, orvik::arm::_cutover_run::main);
}
