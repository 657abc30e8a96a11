/*
 * Records a PulseAudio source on a thread that runs the mainloop, and keeps samples and arrival
 * times for other threads to copy. StartAt launches the thread and waits until started_ changes;
 * Run connects, Record drives the loop and opens the stream once the context is ready, and
 * TakeReadable appends each piece under data_lock_. Failures go through Fail, which also wakes a
 * waiting StartAt. Stop sets stop_, wakes the loop and joins the thread; stop_ is not cleared
 * again, so one object serves one recording.
 */
#include "pulse_recorder.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

namespace soundkit {

namespace {
// Pieces of one render arrive within microseconds of each other; renders come at least half a
// millisecond apart (the null sink's shortest latency).
constexpr auto kRenderPause = std::chrono::microseconds(300);
}  // namespace

PulseRecorder::~PulseRecorder() {
  Stop();
}

bool PulseRecorder::Start(const SoundServer& server, std::chrono::milliseconds fragment, int rate) {
  if (!StartAt(server.Address(), "nullsink.monitor", fragment, rate)) return false;
  // Drop the silence the sink rendered ahead before a low-latency client was there.
  const auto env = server.Environment();
  // The first piece is already in by now, so what was recorded before the suspend stays at the
  // front of the samples.
  if (RunCommand({"pactl", "suspend-sink", "nullsink", "1"}, env) != 0 ||
      RunCommand({"pactl", "suspend-sink", "nullsink", "0"}, env) != 0) {
    error_ = "pactl suspend-sink failed";
    Stop();
    return false;
  }
  return true;
}

bool PulseRecorder::StartAt(const std::string& address, const std::string& source,
                            std::chrono::milliseconds fragment, int rate) {
  address_ = address;
  source_ = source;
  fragment_ = fragment;
  rate_ = rate;
  thread_ = std::thread(&PulseRecorder::Run, this);
  std::unique_lock lock(data_lock_);
  // If the 20 s pass without a piece or a failure, started_ is still 0 and the reason becomes "no
  // answer".
  started_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ != 0; });
  if (started_ == 1) return true;
  error_ = "cannot record the monitor: " + (read_error_.empty() ? "no answer" : read_error_);
  // Stop takes data_lock_ itself and joins a thread that needs it too, so keeping the lock here
  // would deadlock.
  lock.unlock();
  Stop();
  return false;
}

void PulseRecorder::Fail(const std::string& why) {
  std::lock_guard guard(data_lock_);
  // The first reason is kept, since later errors may only follow from it.
  if (read_error_.empty()) read_error_ = why;
  failed_.store(true);
  // A failure after the first piece leaves started_ at 1 and shows in failed_ and the read error
  // alone.
  if (started_ == 0) started_ = -1;
  started_changed_.notify_all();
}

void PulseRecorder::Run() {
  // Stamps taken as the pieces arrive: a real-time priority where the system allows it, silently
  // the normal one where it does not.
  const sched_param param{20};
  realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "endcue-tests");
  {
    // From here Stop can wake the loop. A Stop that came earlier finds no loop, but has already
    // set stop_, so Record does not enter its own.
    std::lock_guard guard(data_lock_);
    loop_ = loop;
  }
  if (pa_context_connect(context, address_.empty() ? nullptr : address_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    Record(loop, context);
  } else {
    Fail(pa_strerror(pa_context_errno(context)));
  }
  {
    // Cleared before the loop is freed: Stop makes its wakeup call under the same lock, so it
    // cannot reach a freed loop.
    std::lock_guard guard(data_lock_);
    loop_ = nullptr;
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

void PulseRecorder::Record(pa_mainloop* loop, pa_context* context) {
  pa_stream* stream = nullptr;
  while (!stop_.load()) {
    // Blocks until something happens on the connection or Stop wakes it; the states are then read
    // directly, so no callbacks are needed.
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    const pa_context_state_t cs = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(cs)) {
      Fail(pa_strerror(pa_context_errno(context)));
      break;
    }
    if (cs == PA_CONTEXT_READY && stream == nullptr) {
      stream = OpenStream(context);
      if (stream == nullptr) break;
    }
    if (stream == nullptr) continue;
    const pa_stream_state_t ss = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(ss)) {
      Fail(pa_strerror(pa_context_errno(context)));
      break;
    }
    if (ss == PA_STREAM_READY) TakeReadable(stream);
  }
  if (stream != nullptr) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
}

pa_stream* PulseRecorder::OpenStream(pa_context* context) {
  pa_sample_spec sound{};
  sound.format = PA_SAMPLE_S16LE;
  sound.rate = static_cast<uint32_t>(rate_);
  sound.channels = kSinkChannels;
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // The fragment is given in bytes: 10 ms at 48000 Hz, for example, is 480 stereo frames of 4
  // bytes, so 1920.
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_.count()) * 1000, &sound));
  pa_stream* stream = pa_stream_new(context, "monitor", &sound, nullptr);
  if (stream == nullptr ||
      pa_stream_connect_record(stream, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    Fail(pa_strerror(pa_context_errno(context)));
    if (stream != nullptr) pa_stream_unref(stream);
    return nullptr;
  }
  return stream;
}

void PulseRecorder::TakeReadable(pa_stream* stream) {
  const void* data = nullptr;
  size_t bytes = 0;
  // An empty peek ends the loop without a drop, as there is then no piece to drop.
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) >= 0 &&
         bytes > 0) {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard guard(data_lock_);
      const size_t count = bytes / sizeof(int16_t);
      if (data != nullptr) {
        const auto* samples = static_cast<const int16_t*>(data);
        samples_.insert(samples_.end(), samples, samples + count);
      } else {  // a hole: the server lost data; noted, and kept as silence
        // Holes are counted in frames, not samples: 1920 stereo bytes lost after 480 frames add
        // 960 zeros and are noted as [480, 960). The zeros keep later frames at their right
        // positions.
        const auto begin = static_cast<int64_t>(samples_.size() / kSinkChannels);
        samples_.insert(samples_.end(), count, 0);
        holes_.push_back({begin, static_cast<int64_t>(samples_.size() / kSinkChannels)});
      }
      // The pause is measured from the previous piece: arrivals at 0, 50 and 10000 microseconds
      // give first, not first, first.
      const bool first = chunks_.empty() || now - last_arrival_ >= kRenderPause;
      // The frame number is taken after the insert, so it marks the end of the piece.
      chunks_.push_back({static_cast<int64_t>(samples_.size() / kSinkChannels), now, first});
      if (started_ == 0) {
        started_ = 1;
        started_changed_.notify_all();
      }
    }
    last_arrival_ = now;
    // The peeked data belongs to the stream and is valid only until this drop, so the samples are
    // copied before it.
    pa_stream_drop(stream);
  }
}

void PulseRecorder::Stop() {
  stop_.store(true);
  {
    std::lock_guard guard(data_lock_);
    if (loop_ != nullptr) pa_mainloop_wakeup(static_cast<pa_mainloop*>(loop_));
  }
  // A second Stop, such as the destructor's after a failed start, finds no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::string PulseRecorder::ReadError() const {
  std::lock_guard guard(data_lock_);
  return read_error_;
}

std::vector<int16_t> PulseRecorder::Samples() const {
  std::lock_guard guard(data_lock_);
  return samples_;
}

std::vector<Recorder::Chunk> PulseRecorder::Chunks() const {
  std::lock_guard guard(data_lock_);
  return chunks_;
}

std::vector<Passage> PulseRecorder::Holes() const {
  std::lock_guard guard(data_lock_);
  return holes_;
}

}  // namespace soundkit
