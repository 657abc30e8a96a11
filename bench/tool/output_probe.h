// A window on what the engine hands to its output device, for the end-of-playback figure.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/output.h"

namespace bench::probe {

// Opens a device as the engine does, inside the probe: the opener to start the engine with.
playout::OutputOpener Opener();

// One write of the engine's mixer to its device.
struct WriteEvent {
  int64_t t_ns;          // just before the write reached the device
  int64_t delay_frames;  // frames written but not yet played, as the device said just before
  int64_t frames;        // frames in this write
};

// Forgets the writes so far.
void Reset();
// The writes since the last Reset, in order.
std::vector<WriteEvent> Events();

}  // namespace bench::probe
