// The main loop that libpulse runs on for the sound-server output: its descriptors, timers and
// deferred calls, dispatched by one thread (the mixer's, inside its wait) and changed only by it.
//
// libpulse's own pa_mainloop may be woken by any thread, and so writes to a pipe of its own at
// each change of its events and reads it back at each turn: some twenty system calls for one play,
// a third of all the mixer made. This loop is only ever changed by the thread that runs it, and
// lets that thread choose which descriptors may end its wait.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace playout {

class PulseLoop {
 public:
  PulseLoop();
  // Frees the events libpulse left registered, calling their destroy callbacks.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // One turn: waits (when `block`) until one of libpulse's descriptors or of `extra` is ready or
  // its next timer is due, then dispatches what is ready and the deferred calls that follow.
  // `extra` are the caller's own descriptors: polled for what they ask, never dispatched, their
  // revents filled in. When `quiet`, libpulse's descriptors end the wait only by hanging up or
  // failing; what they hold is still dispatched once the wait ends for another reason. False when
  // the system's poll fails.
  bool Run(bool block, bool quiet, pollfd* extra, size_t extra_count);

  // Runs the deferred calls that libpulse has enabled (a message to send, after a call from
  // outside a turn).
  void RunDeferred();

 private:
  friend struct Api;  // the functions behind api_

  void Collect();

  pa_mainloop_api api_;
  // The events, as libpulse's opaque types (defined in pulse_loop.cpp). A freed one is marked
  // dead and kept until the turn is over, since it may be freed from inside its own callback.
  std::vector<std::unique_ptr<pa_io_event>> ios_;
  std::vector<std::unique_ptr<pa_time_event>> timers_;
  std::vector<std::unique_ptr<pa_defer_event>> deferred_;
  std::vector<pollfd> fds_;           // one turn's poll set: `extra` first, then the ios
  std::vector<pa_io_event*> polled_;  // the io of each of fds_ after the extras
  bool dead_ = false;                 // an event was freed since the last Collect
};

}  // namespace playout
