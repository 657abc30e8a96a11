// Output through PipeWire's own protocol (libpipewire): one playback stream whose data thread
// pulls frames from a ring that the mixer fills. This file is the plumbing to libpipewire; when a
// frame is heard is in pipewire_clock.h. The engine waits for the end on its own thread, against
// the monotonic clock, with the stream's timing of the last cycle.
//
// The stream stays active between plays and is fed silence, which costs less than activating it
// for each play, keeps the graph's timing of it fresh for the next start, and lets the resampler
// give out the last frames of a play. After a second of silence it is made inactive, so that an
// idle program costs nothing; the next write makes it active again.
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/frame_ring.h"
#include "audio/latest_value.h"
#include "audio/outputs/outputs_linux.h"
#include "audio/outputs/pipewire_clock.h"
#include "audio/outputs/server_output_linux.h"
#include "audio/platform/alarm_linux.h"
#include "audio/playout.h"

namespace playout {

namespace {

constexpr int64_t kFrameBytes = 2 * kOutputChannels;
// How far ahead of what is heard the mixer writes: its wake-ups while feeding are 10 ms apart and
// a graph cycle takes up to a quantum at once (about 5 ms asked, 21 ms by PipeWire's default).
// Both threads run at real-time priority where they may. What is written ahead counts as heard when
// the daemon goes away, so an end sync then comes up to this much early.
constexpr auto kAhead = std::chrono::milliseconds(40);
// The graph's quantum the stream asks for; it bounds the start latency.
constexpr auto kQuantum = std::chrono::milliseconds(5);
// Silence after the last play before the stream is made inactive.
constexpr auto kIdleAfter = std::chrono::seconds(1);
// A daemon that accepts the connection but does not start the stream counts as none.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
// A session manager links a new stream within milliseconds; one left without a link this long
// stays so (see Open). The engine opens its device on the mixer's thread, where this is waited.
constexpr auto kLinkTimeout = std::chrono::milliseconds(250);

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // The library's warnings (no daemon, no real-time priority) would reach standard error, which
    // is the program's: only a user who asks for them sees them.
    if (std::getenv("PIPEWIRE_DEBUG") == nullptr) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  });
}

// What the data thread reports of each cycle to the engine's threads.
struct CycleReport {
  PipeWireClock clock;        // as the cycle left it
  int64_t cycle = 0;          // the cycle's number, from 1; 0 before the first
  int64_t read_position = 0;  // the ring's, once the cycle had taken its frames
};

// Threads, and what each may do:
// - The engine's threads (the mixer, and the one that starts a stream; see output.h) call the
//   Output functions with the engine's lock held: they are the ring's writer and the reader of
//   the data thread's reports. They take activity_lock_ and never the thread loop's lock, except
//   in Open and the destructor; a change of the stream's activity they ask of the loop thread
//   through activity_event_.
// - The loop thread (pw_thread_loop) runs state_changed, the core's error and OnActivity, with the
//   thread loop's lock held. OnActivity takes activity_lock_ briefly; none calls into the engine.
// - The data thread (real-time priority) runs Fill each graph cycle and takes no lock: it is the
//   ring's reader, owns the clock, which it hands to the engine's threads with each cycle through
//   reports_, and otherwise touches only atomics. It must not block, allocate or call into the
//   engine; it wakes the mixer through mixer_wake_ and the loop thread through activity_event_,
//   both eventfd writes that do not block.
// Lock order: the engine's stream lock, then the thread loop's lock, then activity_lock_.
//
// A daemon that goes away fails the stream or the core: from then on every function reports a
// failed device and the engine falls back to its clock, then opens a new output.
class PipeWireOutput final : public Output {
 public:
  explicit PipeWireOutput(unsigned rate)
      : rate_(rate),
        ahead_frames_(FramesIn(kAhead, rate)),
        idle_after_frames_(FramesIn(kIdleAfter, rate)),
        ring_(ahead_frames_, kOutputChannels),
        clock_(rate),
        reports_(CycleReport{.clock = PipeWireClock(rate)}) {}
  ~PipeWireOutput() override { Close(); }
  PipeWireOutput(const PipeWireOutput&) = delete;
  PipeWireOutput& operator=(const PipeWireOutput&) = delete;

  // Connects, and returns once the stream has taken its first cycle; PLAYOUT_OK or an error
  // code. Called before the output is handed to the engine.
  int Open();

  int64_t Writable() override {
    if (failed_.load()) return -1;
    return std::min(std::max<int64_t>(ahead_frames_ - Unheard(), 0), ring_.Space());
  }

  bool Write(const int16_t* data, int64_t frames) override {
    if (failed_.load()) return false;
    bool wake_loop = false;
    {
      // Under the lock, so that the loop thread, which makes the stream inactive only while
      // nothing was written since the ring ran dry, sees either these frames or want_active_.
      std::lock_guard activity(activity_lock_);
      if (!want_active_) {
        want_active_ = true;
        // Before the frames, so that the cycle that gives the first of them sees it.
        starting_.store(true);
        wake_loop = true;
      }
      ring_.Write(data, frames);  // Writable() said no more than there is space for
    }
    if (wake_loop) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), activity_event_);
    return true;
  }

  int64_t Delay() override {
    if (failed_.load()) return -1;
    return Unheard();
  }

  void Wait(Alarm& alarm, std::unique_lock<std::mutex>& lock,
            std::chrono::steady_clock::time_point deadline) override {
    WaitUntilServing(alarm, lock, deadline, [this](int alarm_fd) { Block(alarm_fd); });
  }

  bool CanIdle() const override { return true; }

  void Idle(bool drop) override {
    // What a freed stream left in the ring must not play at the next start; what the graph holds
    // already is a cycle at most.
    if (drop) ring_.Discard();
  }

 private:
  // --- On the engine's threads ---

  // Frames written and not yet heard, by the clock of the last cycle reported. Frames the data
  // thread has taken since count as not yet given, as they are not in that clock.
  int64_t Unheard() {
    const CycleReport& report = reports_.Latest();
    PipeWireClock clock = report.clock;
    if (report.cycle <= forgotten_through_.load()) clock.Forget();
    return clock.Unheard(ring_.Unread(report.read_position), MonotonicNs());
  }

  // Until the alarm's descriptor or mixer_wake_ is readable; with -1, only takes the news.
  void Block(int alarm_fd) {
    pollfd fds[2] = {{mixer_wake_.fd(), POLLIN, 0}, {alarm_fd, POLLIN, 0}};
    if (alarm_fd >= 0) {
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
    }
    mixer_wake_.Clear();
  }

  // --- On any thread ---

  // News for the engine: Delay() has changed its mind, or the device failed.
  void WakeMixer() { mixer_wake_.Signal(); }

  void Fail() {
    failed_.store(true);
    WakeMixer();
    if (loop_ != nullptr) pw_thread_loop_signal(loop_, false);
  }

  // --- On the data thread ---

  static void Process(void* self) { static_cast<PipeWireOutput*>(self)->Fill(); }

  void Fill() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr) {
      pw_stream_queue_buffer(stream_, b);
      return;
    }
    const int64_t room = d.maxsize / kFrameBytes;
    // Exactly what the graph asks for: more would leave the end of a tail in the stream's
    // converter until the next cycle.
    const int64_t frames = b->requested > 0 ? std::min<int64_t>(b->requested, room) : room;
    auto* out = static_cast<int16_t*>(d.data);
    pw_time t{};
    pw_stream_get_time_n(stream_, &t, sizeof t);
    const GraphTiming timing{.now_ns = t.now,
                             .delay = t.delay,
                             .rate_num = t.rate.num,
                             .rate_denom = t.rate.denom,
                             .queued = static_cast<int64_t>(t.queued),
                             .buffered = static_cast<int64_t>(t.buffered)};
    const int64_t sound = ring_.Read(out, frames);
    std::memset(out + sound * kOutputChannels, 0,
                static_cast<size_t>(frames - sound) * kFrameBytes);
    clock_.Cycle(timing, sound, frames);
    const int64_t read_position = ring_.read_position();
    reports_.Publish(
        {.clock = clock_, .cycle = cycles_.fetch_add(1) + 1, .read_position = read_position});
    d.chunk->offset = 0;
    d.chunk->stride = kFrameBytes;
    d.chunk->size = static_cast<uint32_t>(frames * kFrameBytes);
    // So that the stream's `queued` counts it while the graph has not taken it.
    b->size = static_cast<uint64_t>(frames);
    pw_stream_queue_buffer(stream_, b);
    // The engine timed the start from a clock that had stopped: it looks again.
    if (sound > 0 && starting_.load() && starting_.exchange(false)) WakeMixer();
    // The ring has run dry and stayed so for kIdleAfter: the loop thread makes the stream
    // inactive, unless a write comes first.
    if (read_position == ring_.write_position() &&
        clock_.SilenceSinceSound() >= idle_after_frames_ && idle_asked_at_.load() < 0) {
      idle_asked_at_.store(read_position);
      pw_loop_signal_event(pw_thread_loop_get_loop(loop_), activity_event_);
    }
  }

  // --- On the loop thread ---

  // Makes the stream active or inactive as the writes and the silence ask.
  static void OnActivity(void* self, uint64_t) {
    auto* out = static_cast<PipeWireOutput*>(self);
    bool want;
    {
      std::lock_guard activity(out->activity_lock_);
      const int64_t asked = out->idle_asked_at_.exchange(-1);
      // Nothing written since the data thread found the ring dry after kIdleAfter of silence.
      if (asked >= 0 && out->want_active_ && out->ring_.write_position() == asked) {
        out->want_active_ = false;
        // No cycles come until it is active again: the clock stops at the last one.
        out->forgotten_through_.store(out->cycles_.load());
      }
      want = out->want_active_;
    }
    if (want != out->active_ && !out->failed_.load()) {
      pw_stream_set_active(out->stream_, want);
      out->active_ = want;
    }
  }

  static void StateChanged(void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* out = static_cast<PipeWireOutput*>(self);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) out->Fail();
    pw_thread_loop_signal(out->loop_, false);
  }

  static void CoreError(void* self, uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<PipeWireOutput*>(self)->Fail();
  }

  // Notes a link from the stream's node: the session manager has given it a sink.
  static void Global(void* self, uint32_t, uint32_t, const char* type, uint32_t,
                     const spa_dict* props) {
    auto* out = static_cast<PipeWireOutput*>(self);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr) return;
    const char* node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (node == nullptr || out->stream_ == nullptr) return;
    if (std::strtoul(node, nullptr, 10) != pw_stream_get_node_id(out->stream_)) return;
    out->linked_ = true;
    pw_thread_loop_signal(out->loop_, false);
  }

  void Close();

  const unsigned rate_;
  const int64_t ahead_frames_;       // the ring's size: written but not yet heard, at most
  const int64_t idle_after_frames_;  // kIdleAfter

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  bool linked_ = false;  // the stream's node has a link to a sink; the loop thread's (and Open's)
  spa_hook stream_listener_{};
  spa_source* activity_event_ = nullptr;  // OnActivity
  bool active_ = true;                    // the stream's activity; the loop thread's (and Open's)
  WakeEvent mixer_wake_;                  // news for the mixer's Wait
  std::atomic<bool> failed_{false};       // the stream or the core has failed: for good
  std::atomic<int64_t> cycles_{0};        // cycles taken: Open waits for the first

  // Frames written and not yet given to the graph: the engine's threads write, the data thread
  // reads.
  FrameRing ring_;
  PipeWireClock clock_;  // the data thread's
  LatestValue<CycleReport> reports_;
  // Cycles up to this one ran before the stream was last made inactive: their clock has stopped.
  std::atomic<int64_t> forgotten_through_{0};
  std::atomic<bool> starting_{false};  // written to an inactive stream; no cycle has given any yet
  // The ring's read position when the data thread asked the loop thread to make the stream
  // inactive; -1 while it has not asked.
  std::atomic<int64_t> idle_asked_at_{-1};

  // Orders the engine's writes against the loop thread's decision to make the stream inactive.
  std::mutex activity_lock_;
  bool want_active_ = true;  // the stream is to be active: false only after kIdleAfter of silence
};

int PipeWireOutput::Open() {
  InitLibrary();
  if (!mixer_wake_.Open()) return PLAYOUT_ERROR_DEVICE_OPEN;
  loop_ = pw_thread_loop_new("playout", nullptr);
  if (loop_ == nullptr) return PLAYOUT_ERROR_MEMORY;
  // client-rt.conf gives the data thread real-time priority: at normal priority a busy machine
  // keeps it from its cycles, and the graph plays silence in their place.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  if (pw_thread_loop_start(loop_) < 0) return PLAYOUT_ERROR_DEVICE_OPEN;
  pw_thread_loop_lock(loop_);
  const int result = [&] {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
    static const pw_core_events core_events = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = CoreError;
      return events;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return PLAYOUT_ERROR_MEMORY;
    static const pw_registry_events registry_events = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = Global;
      return events;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    activity_event_ = pw_loop_add_event(pw_thread_loop_get_loop(loop_), OnActivity, this);
    if (activity_event_ == nullptr) return PLAYOUT_ERROR_MEMORY;

    const std::string latency =
        std::to_string(FramesIn(kQuantum, rate_)) + "/" + std::to_string(rate_);
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_MEDIA_ROLE, "Event", PW_KEY_APP_NAME, "playout", PW_KEY_NODE_NAME,
                          "playout", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    stream_ = pw_stream_new(core_, "playback", props);
    if (stream_ == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
    static const pw_stream_events stream_events = [] {
      pw_stream_events events{};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.state_changed = StateChanged;
      events.process = Process;
      return events;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = rate_;
    info.channels = kOutputChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    // Ready once linked to a sink and fed silence: a stream's resampler loses the first frames it
    // is given. A stream that the session manager leaves without a sink (one that came before the
    // manager had chosen the default sink stays so) is no device: the engine tries again later
    // with a new one. The data thread does not signal its cycles (it must not take the loop's
    // lock), so the wait looks again every few milliseconds.
    const auto start = std::chrono::steady_clock::now();
    const auto ready = [&] { return linked_ && cycles_.load() > 0 && !failed_.load(); };
    const auto waiting = [&] {
      const auto waited = std::chrono::steady_clock::now() - start;
      return !failed_.load() && waited < kConnectTimeout && (linked_ || waited < kLinkTimeout);
    };
    while (!ready() && waiting()) {
      timespec slice{};
      pw_thread_loop_get_time(loop_, &slice, 2 * SPA_NSEC_PER_MSEC);
      pw_thread_loop_timed_wait_full(loop_, &slice);
    }
    return ready() ? PLAYOUT_OK : PLAYOUT_ERROR_DEVICE_OPEN;
  }();
  pw_thread_loop_unlock(loop_);
  return result;
}

void PipeWireOutput::Close() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (registry_ != nullptr) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (activity_event_ != nullptr) {
      pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), activity_event_);
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
}

}  // namespace

int OpenPipeWireOutput(unsigned rate, std::unique_ptr<Output>* out) {
  return OpenServerOutput<PipeWireOutput>(rate, out);
}

}  // namespace playout
