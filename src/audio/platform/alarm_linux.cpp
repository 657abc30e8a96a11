// The mixer's wait on Linux: a timerfd on the monotonic clock, set to an absolute time. The mixer
// blocks reading it; another thread moves its deadline nearer by setting it again, and rings it
// by setting a time already past. Setting a timerfd clears an expiry not yet read, so a wait never
// ends early for a deadline that an earlier wait has already served.
#include "audio/platform/alarm_linux.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace playout {

namespace {

itimerspec AbsoluteTime(Alarm::Clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC on Linux. A time at or before 0 would disarm the timer:
  // 1 ns is just as past.
  const int64_t ns = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  return setting;
}

}  // namespace

struct Alarm::State {
  int timer = -1;
  // All guarded by the caller's lock.
  bool ringing = false;
  Clock::time_point deadline = Clock::time_point::max();  // of the wait under way, or max
  // Whether the timer may expire or has expired unread; false after a wait read the expiry of the
  // last setting. The wait without a deadline that follows each end then costs no system call.
  bool armed = false;
  uint64_t settings = 0;  // times the timer was set, to tell whether a wait's expiry is the last

  void Set(Clock::time_point when) {
    if (when == Clock::time_point::max() && !armed) return;
    const itimerspec setting = when == Clock::time_point::max() ? itimerspec{} : AbsoluteTime(when);
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr);
    armed = when != Clock::time_point::max();
    ++settings;
  }
};

Alarm::Alarm() : state_(std::make_unique<State>()) {
  state_->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

Alarm::~Alarm() {
  if (state_->timer >= 0) close(state_->timer);
}

void Alarm::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  State& s = *state_;
  const uint64_t settings_before = s.settings;
  bool expired = false;
  WaitUntilServing(*this, lock, deadline, [&expired](int timer) {
    if (timer < 0) return;
    uint64_t expiries = 0;
    ssize_t n;
    while ((n = read(timer, &expiries, sizeof expiries)) < 0 && errno == EINTR) {
    }
    expired = n == static_cast<ssize_t>(sizeof expiries);
  });
  // The expiry read was that of the wait's own setting, and no thread set the timer since: a
  // one-shot timer is disarmed now.
  if (expired && s.settings <= settings_before + 1) s.armed = false;
}

void WaitUntilServing(Alarm& alarm, std::unique_lock<std::mutex>& lock,
                      Alarm::Clock::time_point deadline, const std::function<void(int fd)>& block) {
  using Clock = Alarm::Clock;
  Alarm::State& s = alarm.state();
  if (s.ringing) {
    s.ringing = false;
    return;
  }
  if (s.timer < 0) {
    // No timer could be made: look again at the deadline, or soon.
    lock.unlock();
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    block(-1);
    lock.lock();
    return;
  }
  s.deadline = deadline;
  s.Set(deadline);
  lock.unlock();
  // An expiry left unread is cleared by the next Set.
  block(s.timer);
  lock.lock();
  s.deadline = Clock::time_point::max();
  s.ringing = false;
}

void Alarm::Ring() {
  State& s = *state_;
  s.ringing = true;
  s.deadline = Clock::time_point::min();
  if (s.timer >= 0) s.Set(Clock::time_point::min());
}

void Alarm::WakeBy(Clock::time_point deadline) {
  State& s = *state_;
  if (deadline >= s.deadline) return;
  s.deadline = deadline;
  if (s.timer >= 0) s.Set(deadline);
}

}  // namespace playout
