// The mixer's waits that only Linux has.
#pragma once

#include <functional>
#include <mutex>

#include "audio/platform/alarm.h"

namespace playout {

// As Alarm::WaitUntil, for a mixer that serves an output's events on its own thread while it
// waits (a sound server's replies): instead of blocking by itself, calls `block` with the lock
// released and the alarm's file descriptor, which becomes readable at the deadline or on a Ring.
// `block` returns once it is readable, or earlier with news of its own; it need not read it. Where
// no timer could be made, the alarm sleeps as WaitUntil does and then calls `block` with -1, which
// must only serve what is pending.
void WaitUntilServing(Alarm& alarm, std::unique_lock<std::mutex>& lock,
                      Alarm::Clock::time_point deadline, const std::function<void(int fd)>& block);

}  // namespace playout
