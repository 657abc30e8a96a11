#include "pipewire_recorder.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace soundkit {

namespace {

// Four frames that nothing else plays, and that reach the monitor unchanged (s16 to the graph's
// float and back is exact).
constexpr int16_t kPattern[] = {12345, -12345, -23456, 23456, 321, -321, -32768, 32767};
constexpr int64_t kPatternFrames = std::size(kPattern) / kSinkChannels;
// Capture buffers to wait before the pattern goes out (the links settle), and after it, before it
// is taken as lost and sent again.
constexpr int64_t kSettleBuffers = 10;
constexpr int64_t kPatternWait = 20;
constexpr int kBytesPerFrame = kSinkChannels * 2;

const spa_pod* SoundFormat(spa_pod_builder* builder, int rate) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = static_cast<uint32_t>(rate);
  info.channels = kSinkChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace

struct GraphRecorder::Listeners {
  spa_hook core{};
  spa_hook capture{};
  spa_hook pattern{};
  pw_core_events core_events{};
  pw_stream_events capture_events{};
  pw_stream_events pattern_events{};
  std::atomic<bool> stopping{false};
};

GraphRecorder::GraphRecorder() = default;

GraphRecorder::GraphRecorder(int rate, int64_t monitor_distance)
    : rate_(rate), distance_(monitor_distance), calibrated_(true) {}

void GraphRecorder::Take(const std::vector<std::pair<const int16_t*, int64_t>>& buffers,
                         uint64_t ticks, int64_t now_ns) {
  std::lock_guard guard(data_lock_);
  const int64_t call_begin = static_cast<int64_t>(samples_.size()) / kSinkChannels;
  for (const auto& [samples, frames] : buffers) Append(samples, frames);
  Place(ticks, now_ns, call_begin);
}

GraphRecorder::~GraphRecorder() {
  Stop();
}

bool GraphRecorder::Start(const SoundServer& server, std::chrono::milliseconds, int rate) {
  return StartAt(server.GraphSocket(), "nullsink", rate);
}

bool GraphRecorder::StartAt(const std::string& socket, const std::string& sink, int rate) {
  rate_ = rate;
  pw_init(nullptr, nullptr);
  SetUpListeners();
  loop_ = pw_thread_loop_new("soundkit-recorder", nullptr);
  // The data thread at a real-time priority, as a sound program's is: at a normal one the
  // recording loses cycles on a busy machine.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
    error_ = "cannot make a PipeWire context";
    Stop();
    return false;
  }
  pw_thread_loop_lock(loop_);
  const bool made = ConnectStreams(socket, sink, rate);
  pw_thread_loop_unlock(loop_);
  if (!made) {
    error_ = "cannot connect to the PipeWire server at " + socket;
    Stop();
    return false;
  }
  return AwaitCalibration();
}

void GraphRecorder::SetUpListeners() {
  listeners_ = std::make_unique<Listeners>();
  Listeners& l = *listeners_;
  l.core_events.version = PW_VERSION_CORE_EVENTS;
  l.core_events.error = [](void* self, uint32_t id, int, int res, const char* message) {
    if (id == PW_ID_CORE) {
      static_cast<GraphRecorder*>(self)->OnFailure(std::string(message) + " (" + strerror(-res) +
                                                   ")");
    }
  };
  auto state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
    auto* recorder = static_cast<GraphRecorder*>(self);
    if (recorder->listeners_->stopping.load()) return;
    if (state == PW_STREAM_STATE_ERROR) recorder->OnFailure(error != nullptr ? error : "error");
    if (state == PW_STREAM_STATE_UNCONNECTED) recorder->OnFailure("the stream was disconnected");
  };
  l.capture_events.version = PW_VERSION_STREAM_EVENTS;
  l.capture_events.state_changed = state_changed;
  l.capture_events.process = [](void* self) { static_cast<GraphRecorder*>(self)->OnCapture(); };

  l.pattern_events.version = PW_VERSION_STREAM_EVENTS;
  l.pattern_events.state_changed = state_changed;
  l.pattern_events.process = [](void* self) { static_cast<GraphRecorder*>(self)->OnPattern(); };
}

bool GraphRecorder::ConnectStreams(const std::string& socket, const std::string& sink, int rate) {
  Listeners& l = *listeners_;
  core_ = pw_context_connect(context_,
                             pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
  bool made = core_ != nullptr;
  if (made) {
    pw_core_add_listener(core_, &l.core, &l.core_events, this);
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* capture_format = SoundFormat(&builder, rate);
    const spa_pod* pattern_format = SoundFormat(&builder, rate);
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
    capture_ = pw_stream_new(core_, "soundkit-monitor",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_TARGET_OBJECT, sink.c_str(),
                                               PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr));
    pattern_ =
        pw_stream_new(core_, "soundkit-pattern",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                        "Playback", PW_KEY_TARGET_OBJECT, sink.c_str(), nullptr));
    made = capture_ != nullptr && pattern_ != nullptr;
    if (made) {
      pw_stream_add_listener(capture_, &l.capture, &l.capture_events, this);
      pw_stream_add_listener(pattern_, &l.pattern, &l.pattern_events, this);
      made = pw_stream_connect(capture_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, &capture_format,
                               1) >= 0 &&
             pw_stream_connect(pattern_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, &pattern_format,
                               1) >= 0;
    }
  }
  return made;
}

bool GraphRecorder::AwaitCalibration() {
  bool calibrated = false;
  {
    std::unique_lock lock(data_lock_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return calibrated_ || failed_.load(); });
    calibrated = calibrated_;
  }
  if (!calibrated) {
    const std::string why = ReadError();
    error_ = "cannot record the sink's monitor: " +
             (why.empty() ? "the recorder's own pattern was not heard within 10 s" : why);
    Stop();
    return false;
  }
  pw_thread_loop_lock(loop_);
  listeners_->stopping.store(true);  // the pattern stream's end is no failure
  pw_stream_destroy(pattern_);
  pattern_ = nullptr;
  listeners_->stopping.store(false);
  pw_thread_loop_unlock(loop_);
  return true;
}

void GraphRecorder::Stop() {
  if (loop_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  if (listeners_ != nullptr) listeners_->stopping.store(true);
  for (pw_stream** stream : {&capture_, &pattern_}) {
    if (*stream != nullptr) pw_stream_destroy(*stream);
    *stream = nullptr;
  }
  if (core_ != nullptr) pw_core_disconnect(core_);
  core_ = nullptr;
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

void GraphRecorder::OnFailure(const std::string& why) {
  {
    std::lock_guard guard(data_lock_);
    if (read_error_.empty()) read_error_ = why;
    failed_.store(true);
  }
  changed_.notify_all();
}

int64_t GraphRecorder::FindPattern(const int16_t* samples, int64_t frames) {
  const int64_t count = std::size(kPattern);
  for (int64_t f = 0; f + kPatternFrames <= frames; ++f) {
    if (std::equal(kPattern, kPattern + count, samples + f * kSinkChannels)) return f;
  }
  return -1;
}

void GraphRecorder::OnPattern() {
  pw_buffer* b = pw_stream_dequeue_buffer(pattern_);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  uint32_t frames = d.maxsize / kBytesPerFrame;
  if (b->requested > 0) frames = std::min(frames, static_cast<uint32_t>(b->requested));
  if (d.data != nullptr) {
    std::memset(d.data, 0, size_t{frames} * kBytesPerFrame);
    pw_time t{};
    pw_stream_get_time_n(pattern_, &t, sizeof t);
    std::lock_guard guard(data_lock_);
    const bool due = !calibrated_ && captured_buffers_ >= kSettleBuffers &&
                     (pattern_sent_at_ < 0 || captured_buffers_ - pattern_sent_at_ > kPatternWait);
    if (due && frames >= kPatternFrames) {
      std::memcpy(d.data, kPattern, sizeof kPattern);
      // When the graph's report says the sink takes this buffer's first frame. By time, not by
      // position: each stream counts its position from its own start.
      const int64_t ahead =
          t.delay + static_cast<int64_t>(t.queued) + static_cast<int64_t>(t.buffered);
      pattern_ns_ = t.now + ahead * 1000000000 / rate_;
      pattern_sent_at_ = captured_buffers_;
    }
  }
  d.chunk->offset = 0;
  d.chunk->stride = kBytesPerFrame;
  d.chunk->size = frames * kBytesPerFrame;
  b->size = frames;
  pw_stream_queue_buffer(pattern_, b);
}

void GraphRecorder::OnCapture() {
  pw_time t{};
  pw_stream_get_time_n(capture_, &t, sizeof t);
  bool wake = false;        // Start waits for the calibration or a failure
  int64_t call_begin = -1;  // where this call's buffers start in the recording, once calibrated
  // Everything queued: a call that comes late finds the buffers of the cycles it missed before
  // the current one.
  for (pw_buffer* b; (b = pw_stream_dequeue_buffer(capture_)) != nullptr;) {
    const spa_data& d = b->buffer->datas[0];
    const int64_t frames = d.chunk->size / kBytesPerFrame;
    const bool lost = d.data == nullptr || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    const auto* samples =
        lost ? nullptr
             : static_cast<const int16_t*>(SPA_PTROFF(d.data, d.chunk->offset % d.maxsize, void));
    std::lock_guard guard(data_lock_);
    if (captured_buffers_++ == 100) {  // once the graph has raised its priority
      int policy = 0;
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
      policy &= ~SCHED_RESET_ON_FORK;
      realtime_.store(policy == SCHED_FIFO || policy == SCHED_RR);
    }
    if (t.rate.denom != static_cast<uint32_t>(rate_)) {
      if (read_error_.empty()) {
        read_error_ = "the graph runs at " + std::to_string(t.rate.denom) + " Hz, not at " +
                      std::to_string(rate_);
      }
      failed_.store(true);
      wake = true;
    } else if (calibrated_) {
      if (call_begin < 0) call_begin = static_cast<int64_t>(samples_.size()) / kSinkChannels;
      Append(samples, frames);
    } else if (pattern_ns_ >= 0 && samples != nullptr) {
      const int64_t at = FindPattern(samples, frames);
      const int64_t found_ns = t.now + at * 1000000000 / rate_;
      const int64_t distance = ((found_ns - pattern_ns_) * rate_ + 500000000) / 1000000000;
      // Only where it fits the pattern sent last: one sent earlier and lost cannot come now.
      if (at >= 0 && distance >= 0 && distance <= kPatternWait * frames) {
        distance_ = distance;
        calibrated_ = wake = true;
        // The recording starts with the next buffer, which holds the frames after this one's:
        // both are placed from this call's report, as the distance is.
        baseline_ = static_cast<int64_t>(t.ticks) + frames;
        placed_ = true;
        last_call_ticks_ = static_cast<int64_t>(t.ticks);
      }
    }
    pw_stream_queue_buffer(capture_, b);
  }
  {
    std::lock_guard guard(data_lock_);
    if (calibrated_) {
      if (call_begin < 0) call_begin = static_cast<int64_t>(samples_.size()) / kSinkChannels;
      Place(t.ticks, t.now, call_begin);
    }
  }
  if (wake) changed_.notify_all();
}

void GraphRecorder::Append(const int16_t* samples, int64_t frames) {
  const int64_t begin = static_cast<int64_t>(samples_.size()) / kSinkChannels;
  if (samples != nullptr) {
    samples_.insert(samples_.end(), samples, samples + frames * kSinkChannels);
  } else {
    samples_.insert(samples_.end(), frames * kSinkChannels, 0);
    holes_.push_back({begin, begin + frames});
  }
  chunks_.push_back({begin + frames, Clock::time_point::max(), /*starts_render=*/false});
}

// The cycle's report (`ticks`, the graph's position, at `now_ns`) and the recording's positions
// differ by a fixed number of frames, the baseline, as long as no frame was lost: the buffer
// taken last lies that far behind the report when it is the cycle's own, further when the capture
// hands its cycles on one later (it does so for a while now and then: one call finds no buffer,
// and the following ones each find the cycle before theirs), nearer once it catches up (a call
// finds two). Either way every frame keeps its place, so every piece is timed from the baseline.
// Frames are lost when this thread misses a cycle altogether (the graph goes on without it): the
// report then moves on by more than the call takes, and if the buffers still lie further behind
// at the next call, that many frames went missing before the first call's: silence stands in for
// them, and they are a hole.
void GraphRecorder::Place(uint64_t ticks, int64_t now_ns, int64_t call_begin) {
  int64_t call_end = static_cast<int64_t>(samples_.size()) / kSinkChannels;
  const int64_t since_last_call =
      last_call_ticks_ < 0 ? 0 : static_cast<int64_t>(ticks) - last_call_ticks_;
  last_call_ticks_ = static_cast<int64_t>(ticks);
  if (call_end == call_begin) return;  // nothing taken: the report says nothing of the frames
  const auto behind = [&] {
    const int64_t last_begin =
        chunks_.size() >= 2 ? chunks_[chunks_.size() - 2].end_frame : int64_t{0};
    return static_cast<int64_t>(ticks) - last_begin;
  };
  if (!placed_) {
    baseline_ = behind();
    placed_ = true;
  }
  int64_t excess = behind() - baseline_;
  if (missed_ > 0 && excess >= missed_) {
    // Still as far behind: the frames are lost, not late.
    samples_.insert(samples_.begin() + missed_at_ * kSinkChannels, missed_ * kSinkChannels, 0);
    for (Recorder::Chunk& c : chunks_) {
      if (c.end_frame > missed_at_) c.end_frame += missed_, c.when = Clock::time_point::max();
    }
    holes_.push_back({missed_at_, missed_at_ + missed_});
    call_begin += missed_;
    call_end += missed_;
    excess -= missed_;
    missed_ = 0;
  }
  if (excess > 0 && since_last_call > call_end - call_begin) {
    missed_ = excess;
    missed_at_ = call_begin;
  } else {
    missed_ = 0;
  }
  // Position p is played (baseline + p - ticks) frames from the cycle's time, less the monitor's
  // distance.
  for (auto c = chunks_.rbegin(); c != chunks_.rend() && c->when == Clock::time_point::max(); ++c) {
    const int64_t begin = c + 1 == chunks_.rend() ? 0 : (c + 1)->end_frame;
    const int64_t frames = baseline_ + begin - static_cast<int64_t>(ticks) - distance_;
    c->when = Clock::time_point(std::chrono::nanoseconds(now_ns + frames * 1000000000 / rate_));
    c->starts_render = true;
  }
}

std::vector<int16_t> GraphRecorder::Samples() const {
  std::lock_guard guard(data_lock_);
  return samples_;
}

std::vector<Recorder::Chunk> GraphRecorder::Chunks() const {
  std::lock_guard guard(data_lock_);
  return chunks_;
}

std::vector<Passage> GraphRecorder::Holes() const {
  std::lock_guard guard(data_lock_);
  return holes_;
}

std::string GraphRecorder::ReadError() const {
  std::lock_guard guard(data_lock_);
  return read_error_;
}

}  // namespace soundkit
