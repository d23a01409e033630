/*
 * Launcher for orvik::_purge_link_paths::main; the permission string matches this tool's file
 * name, so rename them together.
 */
#include "orvik/_purge_link_paths.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.purge_link_paths");
  return platform::sys::runMain(argc, argv, orvik::_purge_link_paths::main);
}
