// The mixer's wait on POSIX systems: a condition variable, whose timed wait sleeps to an absolute
// time on the monotonic clock.
#include <condition_variable>

#include "audio/alarm.h"

namespace playout {

struct Alarm::State {
  std::condition_variable rung;
  bool ringing = false;  // guarded by the caller's lock
};

Alarm::Alarm() : state_(std::make_unique<State>()) {}
Alarm::~Alarm() = default;

void Alarm::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const auto ringing = [this] { return state_->ringing; };
  if (deadline == Clock::time_point::max()) {
    state_->rung.wait(lock, ringing);
  } else {
    state_->rung.wait_until(lock, deadline, ringing);
  }
  state_->ringing = false;
}

void Alarm::Ring() {
  state_->ringing = true;
  state_->rung.notify_one();
}

}  // namespace playout
