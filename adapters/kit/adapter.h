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

#include <cstdint>
#include <memory>
#include <mutex>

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
