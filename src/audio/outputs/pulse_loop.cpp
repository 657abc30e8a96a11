/*
 * Lets libpulse run inside a poll loop that the caller turns by hand, one Run at a time, with the
 * caller's own descriptors in the same wait. libpulse creates, changes and frees its descriptor,
 * time and deferred events through a table of functions whose userdata leads back to the loop
 * owning them. A turn runs deferred calls, waits, then serves due timers, ready descriptors and
 * deferred calls again. Freeing an event only marks it dead; Collect removes it later, so pointers
 * and indexes held during a turn stay good.
 */
#include "audio/outputs/pulse_loop.h"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cerrno>

// libpulse's event types are opaque to it: each main loop defines them.
struct pa_io_event {
  // Free is handed the event alone, so this is its way to the loop's dead_ flag.
  playout::PulseLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  playout::PulseLoop* loop;
  bool enabled;
  pa_usec_t due;      // on the monotonic clock
  struct timeval tv;  // as given, handed back to the callback
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  playout::PulseLoop* loop;
  bool enabled;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace playout {

namespace {

// libpulse marks a time on its monotonic clock (pa_context_rttime_new, its own timeouts) with this
// bit of tv_usec; other times are on the wall clock.
constexpr suseconds_t kMonotonicMark = static_cast<suseconds_t>(1) << 30;

// Brings either kind of time to the monotonic clock. A wall time keeps its distance from the wall
// clock's present: 12 s while that clock reads 10 s is due 2 s from now. A time already past is
// due at once; the comparison comes first because the difference is unsigned and would wrap.
pa_usec_t MonotonicDue(const struct timeval* tv) {
  if ((tv->tv_usec & kMonotonicMark) != 0) {
    struct timeval plain = *tv;
    // The mark lies above any valid microsecond count (under 1000000), so clearing it leaves the
    // time itself intact.
    plain.tv_usec &= ~kMonotonicMark;
    return pa_timeval_load(&plain);
  }
  struct timeval wall_now;
  pa_gettimeofday(&wall_now);
  const pa_usec_t now = pa_rtclock_now();
  const pa_usec_t wall = pa_timeval_load(tv);
  const pa_usec_t wall_at = pa_timeval_load(&wall_now);
  return wall > wall_at ? now + (wall - wall_at) : now;
}

short PollEvents(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

// POLLNVAL, a descriptor that is not open, is passed on as an error, so the callback hears of it.
pa_io_event_flags_t EventFlags(short revents) {
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
      ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
      ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// The functions of the pa_mainloop_api table.
struct Api {
  static PulseLoop* Loop(pa_mainloop_api* api) { return static_cast<PulseLoop*>(api->userdata); }

  static pa_io_event* IoNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t callback, void* userdata) {
    PulseLoop* loop = Loop(api);
    loop->ios_.push_back(
        std::make_unique<pa_io_event>(pa_io_event{loop, fd, events, callback, userdata}));
    return loop->ios_.back().get();
  }
  static void IoEnable(pa_io_event* e, pa_io_event_flags_t events) { e->events = events; }

  static pa_time_event* TimeNew(pa_mainloop_api* api, const struct timeval* tv,
                                pa_time_event_cb_t callback, void* userdata) {
    PulseLoop* loop = Loop(api);
    loop->timers_.push_back(
        std::make_unique<pa_time_event>(pa_time_event{loop, false, 0, {}, callback, userdata}));
    // The timer starts out disabled; a null `tv` leaves it so until a later restart.
    TimeRestart(loop->timers_.back().get(), tv);
    return loop->timers_.back().get();
  }
  static void TimeRestart(pa_time_event* e, const struct timeval* tv) {
    e->enabled = tv != nullptr;
    if (tv != nullptr) {
      e->tv = *tv;
      e->due = MonotonicDue(tv);
    }
  }

  static pa_defer_event* DeferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                  void* userdata) {
    PulseLoop* loop = Loop(api);
    loop->deferred_.push_back(
        std::make_unique<pa_defer_event>(pa_defer_event{loop, true, callback, userdata}));
    return loop->deferred_.back().get();
  }
  static void DeferEnable(pa_defer_event* e, int enabled) { e->enabled = enabled != 0; }

  // Alike for the three kinds of event. A freed one is collected after the turn (see Collect).
  template <typename Event>
  static void Free(Event* e) {
    e->dead = true;
    e->loop->dead_ = true;
  }
  template <typename Event, typename DestroyCallback>
  static void SetDestroy(Event* e, DestroyCallback destroy) {
    e->destroy = destroy;
  }

  // The loop is never run until told to quit: nothing to do.
  static void Quit(pa_mainloop_api*, int) {}
};

PulseLoop::PulseLoop() {
  // Api::Loop gets back to this object through the pointer, and events keep it too, so the loop
  // has to stay at its address.
  api_.userdata = this;
  api_.io_new = Api::IoNew;
  api_.io_enable = Api::IoEnable;
  // The field's function pointer type picks the instance of the template.
  api_.io_free = Api::Free;
  api_.io_set_destroy = Api::SetDestroy;
  api_.time_new = Api::TimeNew;
  api_.time_restart = Api::TimeRestart;
  api_.time_free = Api::Free;
  api_.time_set_destroy = Api::SetDestroy;
  api_.defer_new = Api::DeferNew;
  api_.defer_enable = Api::DeferEnable;
  api_.defer_free = Api::Free;
  api_.defer_set_destroy = Api::SetDestroy;
  api_.quit = Api::Quit;
}

PulseLoop::~PulseLoop() {
  for (auto& e : ios_) e->dead = true;
  for (auto& e : timers_) e->dead = true;
  for (auto& e : deferred_) e->dead = true;
  // Without the flag Collect would return at once and the destroy callbacks would not run.
  dead_ = true;
  Collect();
}

// With `quiet`, data on the server's descriptors does not end the wait, while `extra`, timers,
// hang-ups and errors still do. False means poll failed for a reason other than a signal; the turn
// then stops before its timer and descriptor callbacks.
bool PulseLoop::Run(bool block, bool quiet, pollfd* extra, size_t extra_count) {
  RunDeferred();
  // The caller's descriptors come first, so polled_[i] belongs to fds_[extra_count + i] throughout
  // the turn.
  fds_.assign(extra, extra + extra_count);
  polled_.clear();
  for (auto& e : ios_) {
    if (e->dead || e->events == PA_IO_EVENT_NULL) continue;
    // Asked for nothing, a descriptor still reports hanging up and errors.
    fds_.push_back({e->fd, quiet ? short{0} : PollEvents(e->events), 0});
    polled_.push_back(e.get());
  }
  int timeout = block ? -1 : 0;
  if (std::any_of(deferred_.begin(), deferred_.end(),
                  [](const auto& e) { return !e->dead && e->enabled; })) {
    timeout = 0;
  }
  if (timeout != 0) {
    const pa_usec_t now = pa_rtclock_now();
    for (const auto& e : timers_) {
      if (e->dead || !e->enabled) continue;
      const pa_usec_t left = e->due > now ? e->due - now : 0;
      // Rounded up, so that poll does not wake just before the timer is due: 1500 us left gives 2
      // ms, where 1 ms would cost an extra turn. The cap keeps the value within an int; a timer
      // further off just takes more turns.
      const int ms = static_cast<int>(std::min<pa_usec_t>((left + 999) / 1000, 1000000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
  }
  if (poll(fds_.data(), fds_.size(), timeout) < 0) {
    if (errno != EINTR) return false;
    // An interrupted poll reports nothing usable, and `extra` was copied with whatever revents it
    // held. Cleared, the turn goes on with its timers alone.
    for (pollfd& fd : fds_) fd.revents = 0;
  }
  if (quiet && !polled_.empty()) {
    // The wait is over: now what the server's descriptors hold is served too.
    for (size_t i = 0; i < polled_.size(); ++i) {
      fds_[extra_count + i].events = PollEvents(polled_[i]->events);
    }
    if (poll(fds_.data() + extra_count, polled_.size(), 0) < 0 && errno != EINTR) return false;
  }
  for (size_t i = 0; i < extra_count; ++i) extra[i].revents = fds_[i].revents;

  const pa_usec_t now = pa_rtclock_now();
  // A callback may add timers and so move the vector's storage: hence indexes, and a count taken
  // beforehand that leaves new timers to the next turn.
  for (size_t i = 0, n = timers_.size(); i < n; ++i) {
    pa_time_event* e = timers_[i].get();
    if (e->dead || !e->enabled || e->due > now) continue;
    // Cleared before the call, since the callback may restart its own timer and clearing it
    // afterwards would undo that.
    e->enabled = false;  // until restarted, as with libpulse's own loop
    e->callback(&api_, e, &e->tv, e->userdata);
  }
  for (size_t i = 0; i < polled_.size(); ++i) {
    pa_io_event* e = polled_[i];
    const short revents = fds_[extra_count + i].revents;
    // A timer or an earlier descriptor callback of this turn may have freed the event, which is
    // still in memory but must not be called.
    if (e->dead || revents == 0) continue;
    e->callback(&api_, e, e->fd, EventFlags(revents), e->userdata);
  }
  RunDeferred();
  return true;
}

void PulseLoop::RunDeferred() {
  // A deferred call that stays enabled runs again at the next turn, which then does not wait.
  for (int round = 0; round < 16; ++round) {
    bool ran = false;
    // Calls added during a round wait for the next one, up to the limit of 16.
    for (size_t i = 0, n = deferred_.size(); i < n; ++i) {
      pa_defer_event* e = deferred_[i].get();
      if (e->dead || !e->enabled) continue;
      ran = true;
      e->callback(&api_, e, e->userdata);
    }
    if (!ran) break;
  }
  Collect();
}

void PulseLoop::Collect() {
  if (!dead_) return;
  // Cleared before the destroy callbacks, so that an event freed by one of them sets it again and
  // the last line makes another pass.
  dead_ = false;
  auto collect = [this](auto& events) {
    // A destroy callback may free further events: taken out first, then destroyed.
    std::vector<std::remove_reference_t<decltype(events[0])>> gone;
    // Live events keep their order, and the dead ones stay whole behind them, where std::remove_if
    // would leave unspecified values with no callback to run.
    auto keep =
        std::stable_partition(events.begin(), events.end(), [](const auto& e) { return !e->dead; });
    std::move(keep, events.end(), std::back_inserter(gone));
    events.erase(keep, events.end());
    for (auto& e : gone) {
      if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
    }
  };
  collect(ios_);
  collect(timers_);
  collect(deferred_);
  if (dead_) Collect();
}

}  // namespace playout
