// Measures how exactly the sound kit's recorder tells when a PipeWire null sink played a frame: a
// playback stream of its own plays single-frame clicks, each at a place in its buffer that moves
// from click to click, and the recorder's timeline is compared with two times for each.
//
// Usage: graph_clicks [CLICKS [RATE]]   (defaults: 200 clicks, 44100 Hz; one click every 50 ms)
//
//   predicted  the time PipeWire's own timing report gives for the click (pw_time of the click's
//              buffer: now + (delay + queued + buffered + place in the buffer) / rate). The
//              recorder finds the monitor's distance once, from one pattern at its start; this
//              checks it on every click after.
//   written    the time the click's buffer was handed to the graph (CLOCK_MONOTONIC in the
//              stream's process callback, before the click was written), plus the click's place
//              in the buffer. The null sink takes a cycle's frames as played from the cycle's
//              scheduled start, which comes before any stream of the cycle has run: a buffer that
//              goes out in the cycle it was asked for is heard by the sink's clock a little
//              before it was written.
// Prints the median, the earliest and the latest of (recorded - predicted) and (recorded -
// written), in milliseconds.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soundkit.h"
#include "testkit/testkit.h"

namespace {

using soundkit::Clock;

constexpr int16_t kClick = 20000;

struct Click {
  int64_t predicted_ns;
  int64_t written_ns;  // the time its buffer's first frame was handed over
};

// A playback stream that writes a click every `every` frames.
struct Clicker {
  pw_stream* stream = nullptr;
  int rate = 0;
  int64_t every = 0;
  int wanted = 0;
  int64_t frames_written = 0;
  int64_t next_click = 0;
  std::mutex lock;  // guards clicks
  std::vector<Click> clicks;

  void Process() {
    const int64_t written_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    uint32_t frames = d.maxsize / 4;
    if (b->requested > 0) frames = std::min(frames, static_cast<uint32_t>(b->requested));
    auto* samples = static_cast<int16_t*>(d.data);
    std::memset(samples, 0, size_t{frames} * 4);
    pw_time t{};
    pw_stream_get_time_n(stream, &t, sizeof t);
    const int64_t end = frames_written + frames;
    if (next_click < end && next_click >= frames_written) {
      std::lock_guard guard(lock);
      if (static_cast<int>(clicks.size()) < wanted) {
        const int64_t at = next_click - frames_written;
        samples[at * 2] = samples[at * 2 + 1] = kClick;
        const int64_t ahead = t.delay + static_cast<int64_t>(t.queued + t.buffered) + at;
        clicks.push_back({t.now + ahead * 1000000000 / rate, written_ns + at * 1000000000 / rate});
      }
      // The next one a little later in its buffer: every place in a buffer is tried.
      next_click += every + 37;
    }
    frames_written = end;
    d.chunk->offset = 0;
    d.chunk->stride = 4;
    d.chunk->size = frames * 4;
    b->size = frames;  // counted in the next report's `queued`
    pw_stream_queue_buffer(stream, b);
  }
};

void Report(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-10s median %8.4f ms   earliest %8.4f ms   latest %8.4f ms\n", name,
              soundkit::Median(values), values.front(), values.back());
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "graph_clicks: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rate = argc > 2 ? std::atoi(argv[2]) : soundkit::kSinkRate;
  if (wanted < 1 || rate < 8000) {
    std::fprintf(stderr, "usage: %s [CLICKS [RATE]]\n", argv[0]);
    return 2;
  }
  testkit::TempDir dir;
  soundkit::SoundServer server;
  if (!server.Start(dir.File("server"), ENDCUE_PIPEWIRE_SERVER_SCRIPT, rate)) {
    return Fail(server.error());
  }
  const std::unique_ptr<soundkit::Recorder> recording = soundkit::MakeRecorder(server.kind());
  soundkit::Recorder& recorder = *recording;
  if (!recorder.Start(server, soundkit::Recorder::kFragment, rate)) return Fail(recorder.error());
  const Clock::time_point started = Clock::now();

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("graph-clicks", nullptr);
  pw_context* context =
      pw_context_new(pw_thread_loop_get_loop(loop),
                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  Clicker clicker;
  clicker.rate = rate;
  clicker.every = rate / 20;
  clicker.wanted = wanted;
  clicker.next_click = rate / 5;  // after the links have settled
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = [](void* self) { static_cast<Clicker*>(self)->Process(); };
  spa_hook hook{};
  pw_thread_loop_start(loop);
  pw_thread_loop_lock(loop);
  pw_core* core = pw_context_connect(
      context, pw_properties_new(PW_KEY_REMOTE_NAME, server.GraphSocket().c_str(), nullptr), 0);
  if (core == nullptr) {
    pw_thread_loop_unlock(loop);
    return Fail("cannot connect to " + server.GraphSocket());
  }
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = static_cast<uint32_t>(rate);
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* format = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  clicker.stream =
      pw_stream_new(core, "graph-clicks",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_TARGET_OBJECT, "nullsink", nullptr));
  pw_stream_add_listener(clicker.stream, &hook, &events, &clicker);
  pw_stream_connect(
      clicker.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      &format, 1);
  pw_thread_loop_unlock(loop);

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wanted * 60 + 10000);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard guard(clicker.lock);
    if (static_cast<int>(clicker.clicks.size()) >= wanted || Clock::now() > deadline) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last one reaches the monitor
  pw_thread_loop_lock(loop);
  pw_stream_destroy(clicker.stream);
  pw_core_disconnect(core);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
  recorder.Stop();
  if (recorder.failed()) return Fail("the recording failed: " + recorder.ReadError());

  const std::vector<soundkit::Passage> heard = soundkit::FindPassages(recorder.Samples(), 1);
  const soundkit::SinkTimeline sink(recorder.Chunks(), started, rate);
  std::lock_guard guard(clicker.lock);
  // Each click against the passage heard nearest its predicted time (clicks are 50 ms apart).
  std::vector<double> by_report;
  std::vector<double> by_writing;
  for (const Click& click : clicker.clicks) {
    int64_t best = INT64_MAX;
    for (const soundkit::Passage& p : heard) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             sink.PlayedAt(p.begin).time_since_epoch())
                             .count();
      if (std::llabs(ns - click.predicted_ns) < std::llabs(best - click.predicted_ns)) best = ns;
    }
    if (std::llabs(best - click.predicted_ns) > 20000000) continue;
    by_report.push_back(double(best - click.predicted_ns) / 1e6);
    by_writing.push_back(double(best - click.written_ns) / 1e6);
  }
  if (by_report.empty()) return Fail("no click was heard");
  std::printf(
      "graph_clicks: %zu clicks played, %zu heard within 20 ms of their time, %zu passages\n",
      clicker.clicks.size(), by_report.size(), heard.size());
  std::printf("  at %d Hz; the recording's holes: %zu; its thread at a real-time priority: %s\n",
              rate, recorder.Holes().size(), recorder.realtime() ? "yes" : "no");
  Report("predicted", by_report);
  Report("written", by_writing);
  return 0;
}
