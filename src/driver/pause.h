// The poll loop's wait, which each platform makes with its own call (pause_linux.cpp,
// pause_win32.cpp).
#pragma once

// Returns after `milliseconds` have passed.
void Pause(int milliseconds);
