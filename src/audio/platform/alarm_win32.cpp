// The mixer's wait on Windows. A timed wait on a condition variable or an event is rounded up to
// the system timer's tick, about 15.6 ms by default, which would make every end sync late by up to
// a tick. The deadline is therefore kept by a high-resolution waitable timer (Windows 10 1803 and
// later); where the system has none, by a plain waitable timer with the system tick lowered to
// 1 ms (timeBeginPeriod) for the whole process. Ring sets an auto-reset event, so a Ring that
// comes while the mixer is busy ends its next wait at once; WakeBy sets the timer again, which
// the mixer is waiting on (or, without a timer, rings).
#include <windows.h>
// After <windows.h>, which they need:
#include <timeapi.h>

#include <algorithm>

#include "audio/platform/alarm.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace playout {

namespace {

// A due time far beyond any that the mixer sets, but well within a LONGLONG of 100 ns units.
constexpr auto kLongestWait = std::chrono::hours(24);

}  // namespace

struct Alarm::State {
  HANDLE rung = nullptr;   // auto-reset event, set by Ring
  HANDLE timer = nullptr;  // auto-reset waitable timer, or null when none could be made
  Clock::time_point deadline = Clock::time_point::max();  // of the wait under way; caller's lock

  // Sets the timer to `when`, relative to now; false when it cannot be set.
  bool Set(Clock::time_point when) {
    if (timer == nullptr) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now());
    const auto wait =
        std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kLongestWait);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>((wait.count() + 99) / 100);  // relative, 100 ns units
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
  }
};

Alarm::Alarm() : state_(std::make_unique<State>()) {
  state_->rung = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state_->timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
  if (state_->timer == nullptr) {
    state_->timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    if (state_->timer != nullptr) timeBeginPeriod(1);  // never ended: the engine runs until exit
  }
}

Alarm::~Alarm() {
  if (state_->timer != nullptr) CloseHandle(state_->timer);
  if (state_->rung != nullptr) CloseHandle(state_->rung);
}

void Alarm::WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  State& s = *state_;
  HANDLE handles[2];
  DWORD count = 0;
  DWORD timeout = INFINITE;
  if (s.rung != nullptr) handles[count++] = s.rung;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Due already: only a waiting Ring is taken, so that it does not end the next wait too.
      if (s.rung != nullptr) WaitForSingleObject(s.rung, 0);
      return;
    }
    // Setting the timer also clears a signal left from a wait that a Ring ended.
    if (!s.Set(deadline)) {
      const auto wait = std::min<std::chrono::nanoseconds>(left, kLongestWait);
      timeout = static_cast<DWORD>((wait.count() + 999999) / 1000000);  // whole ms, rounded up
    }
  } else if (s.timer != nullptr) {
    CancelWaitableTimer(s.timer);  // still waited on: WakeBy may set it
  }
  if (s.timer != nullptr) handles[count++] = s.timer;
  // Without event and timer (the system refused both) the alarm cannot be rung: it looks again
  // soon.
  if (count == 0 && timeout == INFINITE) timeout = 10;
  s.deadline = deadline;
  lock.unlock();
  if (count == 0) {
    Sleep(timeout);
  } else {
    WaitForMultipleObjects(count, handles, FALSE, timeout);
  }
  lock.lock();
  s.deadline = Clock::time_point::max();
}

void Alarm::Ring() {
  State& s = *state_;
  if (s.rung != nullptr) {
    SetEvent(s.rung);
  } else {
    s.Set(Clock::now());
  }
}

void Alarm::WakeBy(Clock::time_point deadline) {
  State& s = *state_;
  if (deadline >= s.deadline) return;
  s.deadline = deadline;
  if (!s.Set(deadline)) Ring();
}

}  // namespace playout
