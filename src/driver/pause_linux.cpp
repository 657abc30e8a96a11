#include <time.h>

#include "driver/pause.h"

void Pause(int milliseconds) {
  timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {  // a signal's handler cut it short: sleep the rest
  }
}
