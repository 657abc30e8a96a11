/*
 * Turns durations into frame counts and wraps an eventfd whose kernel counter gathers wake-ups
 * between threads.
 */
#include "audio/outputs/server_output_linux.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace playout {

int64_t FramesIn(std::chrono::milliseconds span, unsigned rate) {
  // Multiplied in 64 bits before dividing: 15 ms at 44100 gives 661500 / 1000 = 661.
  return static_cast<int64_t>(rate) * span.count() / 1000;
}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

bool WakeEvent::Open() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void WakeEvent::Signal() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

void WakeEvent::Clear() {
  uint64_t count;
  // One read zeroes the whole count; with no signal pending it fails at once instead of blocking.
  [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
}

}  // namespace playout
