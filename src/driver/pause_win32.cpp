/*
 * Waits through Sleep, which takes milliseconds as they are, without conversion.
 */
#include <windows.h>

#include "driver/pause.h"

void Pause(int milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}
