// Output through PulseAudio's native protocol (libpulse's asynchronous API), which reaches
// PulseAudio and PipeWire's Pulse server alike: one playback stream, corked while nothing plays
// for a while.
// This file is the plumbing to libpulse; the stream's state and what Send tells the server are in
// pulse_state.h, which timing replies are awaited in pulse_requests.h, when a frame is heard in
// pulse_clock.h. The engine waits for the end on its own thread, against the monotonic clock;
// libpulse's timers fire too late for that.
#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "audio/outputs/outputs_linux.h"
#include "audio/outputs/pulse_clock.h"
#include "audio/outputs/pulse_loop.h"
#include "audio/outputs/pulse_requests.h"
#include "audio/outputs/pulse_state.h"
#include "audio/outputs/server_output_linux.h"
#include "audio/platform/alarm_linux.h"
#include "audio/playout.h"

namespace playout {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(PulseClock::kFrameBytes == 2 * kOutputChannels, "16-bit frames of the output");

// The server sizes the sink latency from the stream's target length less twice its minimum
// request, halved; both are set for this sink latency (see Open). With a prebuffer of one frame,
// the first sample is heard within about one sink latency, however short the play: a sink that
// cannot re-render what it has rendered takes the play's frames with its next block. A shorter
// one starts sooner, but while the stream is connected the sink, and each client of its monitor,
// is woken once per block: at 5 ms the server and the program together cost a third more than
// paplay beside a recorder of 10 ms fragments, at 8 ms about as much, with the start still within
// 9 ms (docs/engine.md).
constexpr auto kSinkLatency = std::chrono::milliseconds(8);
// The server asks for more each time this much more has been played. The mixer writes by its own
// clock and does not need the asks, but each one is a message the server's main thread is woken
// to send and the mixer has to read: at this size a short play runs dry before the first.
constexpr auto kMinRequest = std::chrono::milliseconds(45);
// How far ahead of what is heard the mixer writes. The server's main thread passes each write on
// to the sink; on a busy or virtual machine it is now and then kept off the processor for tens of
// milliseconds (58 ms seen beside the test server), and frames it has not passed on by then are
// heard as a gap. Writing further ahead costs nothing here: the end comes from the server's
// timing, and a freed stream's frames are flushed. Only a stream started while another plays
// joins behind what is already written.
constexpr auto kAhead = std::chrono::milliseconds(100);
// The silence after a play's end on a blind server (see pulse_clock.h): it reads a step only once
// the step is full, and a last step left short would wait there for the next play. Two steps of
// its graph and the time the cork takes, for a step of up to 1024 frames.
constexpr auto kTrailingSilence = std::chrono::milliseconds(60);
// How long the stream stays uncorked after an end heard, with nothing queued, before it is corked
// (see pulse_state.h). Plays that follow each other closer than this cost the server no cork and
// no uncork: at a play every tenth of a second, the server and the program together spend about
// a tenth less CPU time than with a cork after each end (docs/engine.md). A longer one costs
// nothing more between plays.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// A blind server that has not yet read any of the run is asked again after this long, at most
// this many times; after that its reply is taken as it is.
constexpr pa_usec_t kRecheckUsec = 1000;
constexpr int kMaxRechecks = 50;
// A server that accepts the connection but does not answer counts as none.
constexpr pa_usec_t kConnectTimeoutUsec = 2000000;

// Threads: libpulse runs on the mixer's thread, in its wait (Wait), on a loop of our own
// (pulse_loop.h) whose poll also watches the mixer's alarm, so that a server's message wakes one
// thread, the one that acts on it. The thread that starts a stream (see output.h) calls the Output
// functions too; they only note what the server is to be told, under state_lock_, and wake the
// loop through an eventfd of its own, after which the mixer tells the server all of it at once
// (Send). libpulse's callbacks run on the mixer's thread inside Wait, with the engine's lock
// released: they only note what happened, and must not call into the engine.
//
// A server that goes away (killed, stopped, the connection lost) fails the context; from then on
// every function reports a failed device and the engine falls back to its clock. libpulse writes
// nothing to standard error on its own, with or without a server; only a malformed client.conf
// makes it complain there, as it does in every client.
class PulseOutput final : public Output {
 public:
  explicit PulseOutput(unsigned rate)
      : rate_(rate),
        ahead_frames_(FramesIn(kAhead, rate)),
        trailing_frames_(FramesIn(kTrailingSilence, rate)),
        clock_(rate),
        requests_(kMaxRechecks) {}
  ~PulseOutput() override { Close(); }
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  // Connects and creates the corked stream; PLAYOUT_OK or an error code. Called before the
  // output is handed to the engine.
  int Open();

  int64_t Writable() override {
    std::lock_guard state(state_lock_);
    if (failed_) return -1;
    // Not what the server asks for (what its target length lacks, in pieces of the minimum
    // request): the queue may hold more than that; what counts is how much is not yet heard.
    const int64_t gathered = static_cast<int64_t>(step_.size() / kOutputChannels);
    return std::max<int64_t>(ahead_frames_ - Unheard(Clock::now()) - gathered, 0);
  }

  // Only gathers the step's frames: Commit hands them over in one piece.
  bool Write(const int16_t* data, int64_t frames) override {
    step_.insert(step_.end(), data, data + frames * kOutputChannels);
    return true;
  }

  void Commit() override {
    if (step_.empty()) return;
    {
      std::lock_guard state(state_lock_);
      unsent_.insert(unsent_.end(), step_.begin(), step_.end());
      // From a cork, or after the stream ran dry, these frames play from when they arrive, not
      // where the clock had them: the clock waits for a timing reply, asked for as they are sent.
      const StreamStep step =
          Advance(underrun_ ? StreamEvent::kCommitAfterDry : StreamEvent::kCommit);
      // A timing request due times every frame not yet sent: a stream that ran dry is accounted
      // for by it.
      if (state_ == StreamState::kStartDue || state_ == StreamState::kRetimeDue) underrun_ = false;
      if (step.new_run) {
        requests_.Due();
        run_start_ = written_;
      }
      written_ += static_cast<int64_t>(step_.size() / kOutputChannels);
    }
    step_.clear();
    loop_wake_.Signal();
  }

  int64_t Delay() override {
    std::lock_guard state(state_lock_);
    if (failed_) return -1;
    return Unheard(Clock::now());
  }

  void Wait(Alarm& alarm, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) override {
    WaitUntilServing(alarm, lock, deadline, [this](int alarm_fd) { Serve(alarm_fd); });
  }

  bool CanIdle() const override { return true; }

  int64_t TrailingSilence() override {
    std::lock_guard state(state_lock_);
    return clock_.blind() ? trailing_frames_ : 0;
  }

  void Idle(bool drop) override {
    {
      std::lock_guard state(state_lock_);
      if (failed_ || Corked(state_)) return;
      // On a blind server the end came from an estimate that a late server can outrun: unless
      // the stream was cut short, the cork waits until the server has played the end. Elsewhere
      // the stream stays uncorked a while after an end: the next play may come soon.
      const bool until_heard = clock_.blind() && !drop;
      // What a freed stream left in the queue must not play at the next start, nor the silence
      // after an end delay it.
      if (!until_heard && Unheard(Clock::now()) > 0) flush_due_ = true;
      const StreamEvent event = until_heard ? StreamEvent::kIdleUntilHeard
                                : drop      ? StreamEvent::kIdle
                                            : StreamEvent::kIdleLingering;
      requests_.Stopped(Advance(event).drop_timing);
      unsent_.clear();
      written_ = 0;
      clock_.Forget();
    }
    loop_wake_.Signal();
  }

 private:
  static void Done(pa_operation* op) {
    if (op != nullptr) pa_operation_unref(op);
  }

  // Runs libpulse's loop until the alarm's descriptor is readable or a message has news for the
  // engine (see Wait); with -1, only serves what is pending.
  //
  // The server's messages wake the loop only while a timing reply is due. Whatever else it sends
  // (the start noted, asks for more, the underrun at the end, the cork's reply) changes nothing
  // until the mixer's next wake-up, which serves it first; each of them would otherwise wake the
  // mixer once more. The connection's hanging up still wakes it, so a lost server shows at once.
  void Serve(int alarm_fd) {
    woken_ = false;
    pollfd fds[2] = {{loop_wake_.fd(), POLLIN, 0}, {alarm_fd, POLLIN, 0}};
    const bool can_wait = alarm_fd >= 0;
    do {
      bool quiet;
      {
        std::lock_guard state(state_lock_);
        quiet = !requests_.awaited();
      }
      if (!loop_.Run(can_wait, quiet, fds, can_wait ? 2 : 1)) Fail();
      if ((fds[0].revents & POLLIN) != 0) {
        Send();
        loop_.RunDeferred();
      }
      // The alarm's expiry is left for its next setting to clear.
      if (can_wait && (fds[1].revents & POLLIN) != 0) woken_ = true;
    } while (!woken_ && can_wait);
  }

  // The loop cannot poll: counted as a lost device rather than tried again at once.
  void Fail() {
    std::lock_guard state(state_lock_);
    failed_ = true;
    woken_ = true;
  }

  // Frames written since the start that are not yet heard at `now`, more than were written while
  // the first is still ahead; with state_lock_ held. All of them while a timing reply is awaited.
  int64_t Unheard(Clock::time_point now) const {
    if (Corked(state_) || requests_.awaited()) return written_;
    return clock_.Unheard(written_, now);
  }

  // --- On the mixer's thread in Serve (or in Open), like libpulse's callbacks below ---

  // Tells the server what the mixer's calls since the last time asked for, in the order of
  // StreamStep: stop (and drop what is queued), then start, write and ask for the timing. Uncorked
  // before the frames come, the server rewinds once for them; written into the corked stream,
  // twice.
  void Send() {
    loop_wake_.Clear();
    std::lock_guard state(state_lock_);
    // A failed device shows at the next Delay(); what it was given is lost with it.
    if (failed_) return;
    const pa_timing_info* t =
        state_ == StreamState::kConfirmDue ? pa_stream_get_timing_info(stream_) : nullptr;
    const StreamStep step =
        Advance(StreamEvent::kSend,
                {.flush_due = flush_due_, .end_known = t != nullptr && !t->write_index_corrupt});
    flush_due_ = false;
    if (step.ask_end) {
      clock_.AwaitEnd(t->write_index, trailing_frames_);
      requests_.Due();
      RequestTiming();
    }
    CorkAndFlush(step);
    // An underrun note served only now (see Serve), such as the last play's, is not these
    // frames': the timing asked for after them times every frame sent.
    if (step.uncork || step.ask_timing) underrun_ = false;
    if (step.linger) Linger();
    if (!unsent_.empty()) {
      pa_stream_write(stream_, unsent_.data(), unsent_.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
      unsent_.clear();
    }
    if (step.ask_timing) RequestTiming();
  }

  // Sets the timer that ends the linger; with state_lock_ held.
  void Linger() {
    const pa_usec_t due = pa_rtclock_now() + std::chrono::microseconds(kLinger).count();
    if (linger_timer_ == nullptr) {
      linger_timer_ = pa_context_rttime_new(context_, due, LingerOver, this);
    } else {
      pa_context_rttime_restart(context_, linger_timer_, due);
    }
    // Without a timer the stream is corked at once rather than left playing for good.
    if (linger_timer_ == nullptr) EndLinger();
  }

  // The linger's timer: corks the stream unless a play has come since.
  static void LingerOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    std::lock_guard state(out->state_lock_);
    out->EndLinger();
  }

  // With state_lock_ held.
  void EndLinger() { CorkAndFlush(Advance(StreamEvent::kLingerOver)); }

  // Takes the state machine's step for `event`: state_ moves on, and the step says what the
  // server is to be told. With state_lock_ held.
  StreamStep Advance(StreamEvent event, const SendInputs& send = {}) {
    const StreamStep step = Next(state_, event, send);
    state_ = step.next;
    return step;
  }

  // Brings the server's stream to what `step` decided: corked, its queue dropped, uncorked, in
  // that order. With state_lock_ held.
  void CorkAndFlush(const StreamStep& step) {
    if (failed_) return;
    if (step.cork) Done(pa_stream_cork(stream_, 1, nullptr, nullptr));
    if (step.flush) Done(pa_stream_flush(stream_, nullptr, nullptr));
    if (step.uncork) Done(pa_stream_cork(stream_, 0, nullptr, nullptr));
  }

  // Asks for the server's timing, a request that was due or the recheck's; with state_lock_ held.
  void RequestTiming() {
    request_time_ = Clock::now();
    pa_operation* op = failed_ ? nullptr : pa_stream_update_timing_info(stream_, TimingReply, this);
    requests_.Sent(op != nullptr);
    Done(op);
  }

  // A blind server's reply came too early: asked again unless the run has ended since.
  static void Recheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                      void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    api->time_free(event);
    std::lock_guard state(out->state_lock_);
    if (out->requests_.TimerRang()) out->RequestTiming();
  }

  static void ContextStateChanged(pa_context* context, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    {
      std::lock_guard state(out->state_lock_);
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) out->failed_ = true;
      out->woken_ = out->woken_ || out->failed_;
    }
  }

  static void StreamStateChanged(pa_stream* stream, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    {
      std::lock_guard state(out->state_lock_);
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) out->failed_ = true;
      out->woken_ = out->woken_ || out->failed_;
    }
  }

  static void Underflow(pa_stream*, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    std::lock_guard state(out->state_lock_);
    out->underrun_ = true;
  }

  static void ConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<PulseOutput*>(self)->timed_out_ = true;
  }

  static void TimingReply(pa_stream* stream, int success, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    std::lock_guard state(out->state_lock_);
    if (!out->requests_.Answered()) return;
    const pa_timing_info* t = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (out->state_ == StreamState::kCorkPending) {
      out->CorkOnceHeard(t);
      return;
    }
    if (t == nullptr || t->write_index_corrupt || t->read_index_corrupt) return;
    const int64_t sent =
        out->written_ - static_cast<int64_t>(out->unsent_.size() / kOutputChannels);
    const ServerTiming timing{.requested = out->request_time_,
                              .write_index = t->write_index,
                              .read_index = t->read_index,
                              .transport_usec = t->transport_usec,
                              .sink_usec = t->sink_usec};
    const bool may_wait = out->requests_.MayAskAgain();
    if (out->clock_.Take(timing, sent, out->run_start_, may_wait) ==
        PulseClock::Reading::kTooEarly) {
      if (out->AskAgain()) return;
      out->clock_.Take(timing, sent, out->run_start_, false);
    }
    out->woken_ = true;  // the engine learns when the end is heard
  }

  // In kCorkPending: corks once the reply `t` shows the end heard, or asks again. With
  // state_lock_ held.
  void CorkOnceHeard(const pa_timing_info* t) {
    if (t != nullptr && !t->read_index_corrupt && !clock_.EndHeard(t->read_index) &&
        requests_.MayAskAgain() && AskAgain()) {
      return;
    }
    // The flush drops the rest, the trailing silence: not to delay the next start.
    CorkAndFlush(Advance(StreamEvent::kEndHeard));
  }

  // Sets a timer to ask for the timing again; with state_lock_ held. False when no timer could be
  // set.
  bool AskAgain() {
    if (pa_context_rttime_new(context_, pa_rtclock_now() + kRecheckUsec, Recheck, this) ==
        nullptr) {
      return false;
    }
    requests_.AskLater();
    return true;
  }

  // Runs the loop until `ready` holds or the context has failed or timed out.
  template <typename Ready>
  bool WaitFor(Ready ready) {
    for (;;) {
      if (ready()) return true;
      const pa_context_state_t c = pa_context_get_state(context_);
      if (!PA_CONTEXT_IS_GOOD(c) || timed_out_) return false;
      if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
      if (!loop_.Run(true, false, nullptr, 0)) return false;
    }
  }

  void Close() {
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // The loop goes after them: freeing them frees their events in it.
  }

  const unsigned rate_;
  const int64_t ahead_frames_;     // written but not yet heard, at most
  const int64_t trailing_frames_;  // kTrailingSilence
  // The current mixer step's frames. Written by whichever thread mixes (the mixer, or the thread
  // that starts a stream in Engine::Play), always under the engine's stream lock, which guards it.
  std::vector<int16_t> step_;
  // Used on the mixer's thread only (and by Open before the output is handed over).
  PulseLoop loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* linger_timer_ = nullptr;  // ends the linger; freed with the loop
  WakeEvent loop_wake_;                    // the Output calls have something for Send
  bool woken_ = false;      // Serve is to return: the alarm rang, or news for the engine
  bool timed_out_ = false;  // the connection took too long

  // Guards what the Output calls and the loop's handlers share. Taken inside the engine's stream
  // lock when an Output function is called (lock order: Engine::streams_lock_, then this), and
  // alone by the handlers, which run with the engine's lock released.
  std::mutex state_lock_;
  StreamState state_ = StreamState::kIdle;  // see pulse_state.h
  PulseClock clock_;                        // see pulse_clock.h
  // Apart from state_, since each may come in any state:
  bool failed_ = false;          // the context or the stream has failed: for good
  bool flush_due_ = false;       // the server is to drop what it still holds (see pulse_state.h)
  bool underrun_ = false;        // the server reported the stream ran dry; read at the next Commit
  std::vector<int16_t> unsent_;  // frames committed, not yet handed to libpulse
  int64_t written_ = 0;          // frames committed since the stream was last uncorked
  int64_t run_start_ = 0;    // where in written_ the frames since the last cork or underrun begin
  TimingRequests requests_;  // see pulse_requests.h
  Clock::time_point request_time_;
};

int PulseOutput::Open() {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16NE;
  sample_format.rate = rate_;
  sample_format.channels = kOutputChannels;
  if (!pa_sample_spec_valid(&sample_format)) return PLAYOUT_ERROR_DEVICE_FORMAT;

  pa_mainloop_api* const api = loop_.api();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "playout");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  context_ = pa_context_new_with_proplist(api, "playout", props);
  pa_proplist_free(props);
  if (context_ == nullptr) return PLAYOUT_ERROR_MEMORY;
  pa_context_set_state_callback(context_, ContextStateChanged, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  if (!loop_wake_.Open()) return PLAYOUT_ERROR_DEVICE_OPEN;

  pa_time_event* timeout =
      pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeoutUsec, ConnectTimeout, this);
  const auto free_timeout = [&] {
    if (timeout != nullptr) api->time_free(timeout);
    timeout = nullptr;
  };
  if (!WaitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
    free_timeout();
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }

  stream_ = pa_stream_new(context_, "playback", &sample_format, nullptr);
  if (stream_ == nullptr) {
    free_timeout();
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  pa_stream_set_state_callback(stream_, StreamStateChanged, this);
  pa_stream_set_underflow_callback(stream_, Underflow, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  const auto bytes = [&](std::chrono::microseconds t) {
    return static_cast<uint32_t>(pa_usec_to_bytes(t.count(), &sample_format));
  };
  attr.tlength = bytes(2 * kSinkLatency + 2 * kMinRequest);
  // One frame: a stream starts with its first write, however short, and one that ran dry waits
  // for the next (the server never plays past what was written, so nothing written is lost).
  attr.prebuf = PulseClock::kFrameBytes;
  attr.minreq = bytes(kMinRequest);
  attr.fragsize = static_cast<uint32_t>(-1);
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0 ||
      !WaitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; })) {
    free_timeout();
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  // Whether the server reports a sink latency, known before the first play (see
  // TrailingSilence); a reading of 0 here is corrected by the first reply with a latency.
  bool answered = false;
  pa_operation* op = pa_stream_update_timing_info(
      stream_, [](pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; }, &answered);
  if (op == nullptr || !WaitFor([&] { return answered; })) {
    Done(op);
    free_timeout();
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  Done(op);
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  clock_.set_blind(timing == nullptr || timing->sink_usec == 0);
  free_timeout();
  return PLAYOUT_OK;
}

}  // namespace

int OpenPulseOutput(unsigned rate, std::unique_ptr<Output>* out) {
  return OpenServerOutput<PulseOutput>(rate, out);
}

}  // namespace playout
