// The mixer's wait on Windows. A timed wait on a condition variable or an event is rounded up to
// the system timer's tick, about 15.6 ms by default, which would make every end sync late by up to
// a tick. The deadline is therefore kept by a high-resolution waitable timer (Windows 10 1803 and
// later); where the system has none, by a plain waitable timer with the system tick lowered to
// 1 ms (timeBeginPeriod) for the whole process. Ring sets an auto-reset event, so a Ring that
// comes while the mixer is busy ends its next wait at once.
#include <windows.h>
// After <windows.h>, which they need:
#include <timeapi.h>

#include <algorithm>

#include "audio/alarm.h"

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
    const auto wait = std::min<std::chrono::nanoseconds>(left, kLongestWait);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>((wait.count() + 99) / 100);  // relative, 100 ns units
    // Setting the timer also clears a signal left from a wait that a Ring ended.
    if (s.timer != nullptr && SetWaitableTimer(s.timer, &due, 0, nullptr, nullptr, FALSE)) {
      handles[count++] = s.timer;
    } else {
      timeout = static_cast<DWORD>((wait.count() + 999999) / 1000000);  // whole ms, rounded up
    }
  }
  // Without its event (the system refused one) the alarm cannot be rung: it looks again soon.
  if (s.rung == nullptr && timeout == INFINITE && count == 0) timeout = 10;
  lock.unlock();
  if (count == 0) {
    Sleep(timeout);
  } else {
    WaitForMultipleObjects(count, handles, FALSE, timeout);
  }
  lock.lock();
}

void Alarm::Ring() {
  if (state_->rung != nullptr) SetEvent(state_->rung);
}

}  // namespace playout
