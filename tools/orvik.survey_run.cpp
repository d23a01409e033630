#include "orvik/_survey_run.h"
#include "platform/sys/sys.h"

int main(int argc, char** argv) {
  return platform::sys::runMain(argc, argv, orvik::_survey_run::main);
}
