// The mixer thread's wait: until a deadline or until another thread asks it to look again,
// whichever comes first; another thread may also move the deadline nearer. Each platform has a
// file of its own (alarm_posix.cpp, alarm_win32.cpp): both wait on a timer that any thread can
// set, since a condition variable can only be woken, and on Windows its timed wait is rounded to
// the system timer's tick.
#pragma once

#include <chrono>
#include <functional>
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

  // As WaitUntil, for a mixer that serves an output's events on its own thread while it waits (a
  // sound server's replies): instead of blocking by itself, calls `block` with the lock released
  // and the alarm's file descriptor, which becomes readable at the deadline or on a Ring. `block`
  // returns once it is readable, or earlier with news of its own; it need not read it. Where no
  // timer could be made, the alarm sleeps as WaitUntil does and then calls `block` with -1, which
  // must only serve what is pending. POSIX only (alarm_posix.cpp), like the outputs that wait so.
  void WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                 const std::function<void(int fd)>& block);

  // Called by any thread, with the same lock held: the mixer's wait ends at once.
  void Ring();

  // Called by any thread, with the same lock held: the mixer's current or next wait ends no later
  // than `deadline`, and not before it for this call's sake. A thread that has done the mixer's
  // work itself so leaves the mixer asleep until it is due, where a Ring would wake it twice.
  void WakeBy(Clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace playout
