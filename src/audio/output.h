// An output device as the mixer thread sees it. Each backend lives in a file of its own; all of an
// Output's functions are called only from the mixer thread, and none of them blocks.
#pragma once

#include <cstdint>
#include <memory>

namespace playout {

// Output data is always interleaved stereo, signed 16-bit, at the rate given when opening.
constexpr unsigned kOutputChannels = 2;

class Output {
 public:
  virtual ~Output() = default;
  // Frames that can be written now; negative when the device has failed.
  virtual int64_t Writable() = 0;
  // Writes `frames` frames (no more than Writable() said); false when the device has failed.
  virtual bool Write(const int16_t* data, int64_t frames) = 0;
  // Frames written but not yet played; negative when the device has failed.
  virtual int64_t Delay() = 0;
  // Whether the device may be left without data while nothing plays. A device that keeps time by
  // itself needs feeding; a clock needs nothing.
  virtual bool CanIdle() const = 0;
};

// The no-sound device: a clock that consumes frames in real time, holding `buffer_frames` ahead.
std::unique_ptr<Output> OpenNullOutput(unsigned rate, int64_t buffer_frames);

// Opens an output by device number (0 the no-sound device, 1 and -1 the default output, 2 and up
// further outputs). PLAYOUT_OK or an error code.
int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out);

}  // namespace playout
