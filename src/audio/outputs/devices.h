// The outputs that every platform has, and the table that opens an output by device number. The
// table itself, which numbers mean which device, is documented once, at BASS_Init in playout.h;
// each platform fills it in a file of its own (devices_linux.cpp, devices_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/output.h"

namespace playout {

// The no-sound device: a clock that consumes frames in real time, holding `buffer_frames` ahead.
std::unique_ptr<Output> OpenNullOutput(unsigned rate, int64_t buffer_frames);

// Opens an output by device number. PLAYOUT_OK or an error code.
int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out);

}  // namespace playout
