// An output device as the mixer sees it. Each backend lives in a file of its own. All of an
// Output's functions are called with the engine's stream lock held: from the mixer thread, and,
// for an output that CanIdle(), also from the thread that starts a stream, which writes its first
// frames. An output's own lock, where it has one, is taken inside the engine's, never around it.
// None of them blocks but Wait (an ALSA device that refuses room it has just reported waits for
// it at most a few periods, then counts as failed). The functions with a body are optional: their
// defaults keep the behaviour of a device that only knows the first four.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/platform/alarm.h"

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
  // Frames written but not yet played; negative when the device has failed. It may exceed what
  // was written where the device plays behind its queue (a sound server's sink latency right
  // after a start): the first frame is then still that much ahead. A device that has still to
  // report where its clock stands (a sound server's reply on its way) counts all as unplayed.
  virtual int64_t Delay() = 0;
  // Whether the device may be left without data while nothing plays. A device that keeps time by
  // itself needs feeding; a clock needs nothing.
  virtual bool CanIdle() const = 0;

  // Called after the writes of one mixer step: the device may start playing what was written.
  virtual void Commit() {}
  // Frames of silence to write after the last stream's end, in the same step (only for a device
  // that CanIdle()): a device that must not run dry before it is stopped asks for some.
  virtual int64_t TrailingSilence() { return 0; }
  // Nothing plays any more (only for a device that CanIdle()): the device may stop. With `drop`, a
  // stream was freed before its end, and what the device still holds is to be dropped; otherwise
  // it holds no more than the end of what played and silence after it. The next Write starts it
  // again.
  virtual void Idle(bool /*drop*/) {}
  // The mixer's wait, called by the mixer thread: until `deadline`, or until `alarm` rings, with
  // `lock` (the engine's) released meanwhile. An output that serves its device's events on the
  // mixer's thread does so here, and returns early when one of them changes what Delay() says or
  // the device has failed; the engine then looks again. It may be called while a stream's start
  // on another thread hands over frames.
  virtual void Wait(Alarm& alarm, std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline) {
    alarm.WaitUntil(lock, deadline);
  }
};

// Opens the output device numbered `device` at `rate`: PLAYOUT_OK with *out set, or an error
// code. The engine opens its device through one, at its start and again after the device was lost:
// OpenOutput (devices.h) behind the C interface, a test's or the bench's own elsewhere.
using OutputOpener = std::function<int(int device, unsigned rate, std::unique_ptr<Output>* out)>;

}  // namespace playout
