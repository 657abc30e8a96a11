// What every adapter shares: the ten functions of playout.h over an engine that another project
// wrote. The kit keeps what endcue sees the same whatever the engine: handles counted up from 1,
// the calling thread's error code, files read and measured as playout reads them (the same
// codes for missing, unreadable and non-audio files, and the same 16-bit stream bytes at the
// file's own rate and channel count), positions in those bytes, the syncs and their callbacks,
// and freeing from inside a callback. An adapter supplies the engine: its output (StartEngine)
// and, per stream, a Voice that plays from a frame and reports the end through Ended, from the
// thread on which the engine itself tells its users.
//
// Devices: 1 and -1 the engine's default output, 0 its own no-sound output where it has one,
// and any other number PLAYOUT_ERROR_NO_DEVICE.
//
// Locking: engine calls are made under one lock (EngineLock), never from inside a sync callback
// except where an adapter allows it. A sync callback runs on the engine's thread with no lock of
// the kit held. BASS_StreamFree from inside a callback returns at once; that callback is the
// stream's last, and the voice is released afterwards on the kit's own release thread, since
// engines cannot tear a stream down from the thread that reports its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/decoder.h"
#include "audio/playout.h"

namespace adapters {

// One stream inside the engine. Every call but the destructor is made under EngineLock(); the
// destructor too, on the caller's thread or on the release thread, never inside a callback.
class Voice {
 public:
  virtual ~Voice() = default;
  // Moves the start of the next play, or the playing position, to `frame` (at most the file's
  // frame count); PLAYOUT_OK or an error code.
  virtual int Cue(uint64_t frame) = 0;
  // Starts playback at `frame`; the end is to be reported through Ended once the engine says it
  // has come. PLAYOUT_OK or an error code.
  virtual int Play(uint64_t frame) = 0;
  // Whether the engine says the stream is playing.
  virtual bool Active() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Opens the file as a stream of the engine. `decoder` has read the file's header (its rate,
  // channels and frames) and stands at frame 0: an engine that cannot read files reads the
  // frames from it; it is closed once this returns. PLAYOUT_OK or an error code.
  virtual int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                          std::unique_ptr<Voice>* out) = 0;
  // Whether the engine may be called from inside its end notification. Where it may not, the
  // calls that would reach it fail from inside a callback with PLAYOUT_ERROR_NOT_SUPPORTED
  // (BASS_ChannelIsActive answers from the kit's own state, BASS_StreamFree releases later).
  virtual bool CallsFromCallbacks() const { return true; }
};

// A stream's samples in memory, given out from a cue frame on, for engines that read no files:
// the stream's bytes as playout has them. Take is called from the engine's audio thread while
// Seek may be called from another; neither blocks nor allocates.
class Frames {
 public:
  // Orders the freeing of the samples after the engine thread's last Take, whose end stores
  // next_: an engine's own locks, which order it too, are hidden from ThreadSanitizer.
  ~Frames() { next_.load(); }

  // Reads every frame of `decoder`: PLAYOUT_OK, or PLAYOUT_ERROR_FILE_READ when fewer come than
  // its header says.
  int Load(playout::Decoder& decoder);
  // The next frame Take gives (at most frames()).
  void Seek(uint64_t frame);
  // Copies up to `count` frames from the next one into `out` (count * channels() samples),
  // silence after the last, and returns how many were the stream's.
  uint64_t Take(int16_t* out, uint64_t count);
  // Whether Take has given the last frame.
  bool Finished() const { return next_.load() >= frames(); }

  unsigned channels() const { return channels_; }
  uint64_t frames() const { return channels_ == 0 ? 0 : samples_.size() / channels_; }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  std::vector<int16_t> samples_;
  unsigned channels_ = 0;
  std::atomic<uint64_t> next_{0};
};

// Defined by each adapter: opens `device` at `freq` Hz (device is 1, -1 or 0: the kit refuses
// the others). PLAYOUT_OK or an error code.
int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out);

// Called from the engine's own end notification: the stream has ended. Runs its syncs on the
// calling thread unless the stream has been freed or is not playing (a notification of a stop,
// or a stale one). Never call it with an engine lock held that BASS_StreamFree would need.
void Ended(HSTREAM handle);

// Whether the calling thread runs a sync callback now.
bool InCallback();

// The lock under which engine calls are made.
std::mutex& EngineLock();

// The frame at `seconds` into a stream at `rate`: rounded down, except that a product that
// misses a whole frame only by floating-point error counts as that frame. False for negative,
// non-finite or too large values.
bool FrameAtSeconds(double seconds, unsigned rate, uint64_t bytes_per_frame, uint64_t* frame);

}  // namespace adapters
