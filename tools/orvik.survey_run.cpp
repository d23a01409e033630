/*
 * Launcher for orvik::_survey_run::main, not the orvik::arm one; runMain's result is the exit
 * status.
 */
#include "orvik/_survey_run.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.survey_run");
  return platform::sys::runMain(argc, argv, orvik::_survey_run::main);
}
