#include <signal.h>

#include "driver/driver.h"

int main(int argc, char** argv) {
  // A reader that goes away must show as a refused write and its report, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  return RunProgram(argc, argv);
}
