/*
 * Launcher for orvik::_cutover_run::main, distinct from the orvik::arm one; the string passed to
 * checkWhenAsked differs too.
 */
#include "orvik/_cutover_run.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.cutover_run");
  return platform::sys::runMain(argc, argv, orvik::_cutover_run::main);
}
