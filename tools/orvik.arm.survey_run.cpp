/*
 * Launcher for the orvik::arm survey run; orvik::_survey_run::main has its own launcher and
 * permission name.
 */
#include "orvik/arm/_survey_run.h"
#include "orvik/permissions.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  orvik::permissions::checkWhenAsked("orvik.arm.survey_run");
  return platform::sys::runMain(argc, argv, orvik::arm::_survey_run::main);
}
