/*
 * Launcher for orvik::_drop_path::main; the permission call must stay ahead of runMain to precede
 * its work.
 */
#include "orvik/_drop_path.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.drop_path");
  return platform::sys::runMain(argc, argv, orvik::_drop_path::main);
}
