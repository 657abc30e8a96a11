// The mixer thread's wait: until a deadline or until another thread asks it to look again,
// whichever comes first; another thread may also move the deadline nearer. Each platform has a
// file of its own (alarm_linux.cpp, alarm_win32.cpp): both wait on a timer that any thread can
// set, since a condition variable can only be woken, and on Windows its timed wait is rounded to
// the system timer's tick. A platform's own ways to wait are declared in its header
// (alarm_linux.h).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace playout {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Called by the mixer thread with `lock` held (the lock that guards what Ring announces).
  // Releases it while waiting and holds it again on return. Returns after Ring, or at `deadline`;
  // Clock::time_point::max() means no deadline. A Ring that came before the call is not lost.
  void WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

  // Called by any thread, with the same lock held: the mixer's wait ends at once.
  void Ring();

  // Called by any thread, with the same lock held: the mixer's current or next wait ends no later
  // than `deadline`, and not before it for this call's sake. A thread that has done the mixer's
  // work itself so leaves the mixer asleep until it is due, where a Ring would wake it twice.
  void WakeBy(Clock::time_point deadline);

  // The platform's own state, defined in its file, for the waits that its header adds.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace playout
