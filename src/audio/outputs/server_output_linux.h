// What the outputs to a sound server (pulse_output.cpp, pipewire_output.cpp) share: durations as
// frames, the eventfd through which one thread wakes another's poll, and how each is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/output.h"
#include "audio/playout.h"

namespace playout {

// The frames that `span` lasts at `rate`, rounded down.
int64_t FramesIn(std::chrono::milliseconds span, unsigned rate);

// An eventfd: Signal makes fd() readable until the next Clear, however many signals came between,
// so that a poll on it wakes at the first.
class WakeEvent {
 public:
  WakeEvent() = default;
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when the system gives no eventfd.
  bool Open();
  // For poll (POLLIN); -1 before Open.
  int fd() const { return fd_; }
  // Any thread, a real-time one too: one write to a non-blocking descriptor, which cannot fail
  // short of a full counter, and Clear empties it.
  void Signal();
  // Takes back the signals so far; fd() is not readable until the next.
  void Clear();

 private:
  int fd_ = -1;
};

// Opens a sound-server output: a `ServerOutput(rate)` whose Open() returns PLAYOUT_OK is handed
// over in *out; otherwise Open's error is returned and the output freed.
template <typename ServerOutput>
int OpenServerOutput(unsigned rate, std::unique_ptr<Output>* out) {
  auto output = std::make_unique<ServerOutput>(rate);
  if (const int error = output->Open()) return error;
  *out = std::move(output);
  return PLAYOUT_OK;
}

}  // namespace playout
