// The test driver: settings, the endless playback rounds and the end-of-playback callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/playout.h"

extern uint32_t initFlags;
extern int32_t cueMs;
extern uint64_t cuepos;
extern std::atomic<bool> ended;

// The end-of-playback callback; called by the audio engine on its own thread.
void EndSync(HSYNC handle, DWORD channel, DWORD data, void* user);

// Repeats rounds until a stream cannot be created.
void RunRounds();

// The entry routine: reads the arguments, initialises the output and runs the rounds. Returns the
// exit status.
int RunProgram(int argc, const char* const* argv);
