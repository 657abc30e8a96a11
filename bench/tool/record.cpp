// `record`: records a PulseAudio source (the null sink's monitor) and stamps every chunk with the
// time it arrived, so that a sample's index can be turned into the time it was played.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "common.h"

namespace bench {

namespace {

std::atomic<bool> stop_requested{false};

void RequestStop(int) {
  stop_requested.store(true);
}

constexpr unsigned kRate = 44100;
constexpr size_t kChunkFrames = 128;  // ~2.9 ms: a fragment arrives as several chunks

}  // namespace

// record RAW TIMES [SOURCE]: 16-bit stereo at 44100 Hz into RAW (no header); TIMES gets one line
// per chunk: arrival time (ns) and the frames recorded up to and including it. Prints "ready" once
// the first chunk is in; stops on SIGINT or SIGTERM.
int Record(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const char* source = argc == 3 ? argv[2] : "nullsink.monitor";
  FILE* raw = std::fopen(argv[0], "wb");
  FILE* times = std::fopen(argv[1], "w");
  if (raw == nullptr || times == nullptr) {
    std::perror("record");
    return 1;
  }
  // A real-time priority where it may (the library's thread inherits it), so that chunks are
  // stamped as soon as they arrive.
  const sched_param param{20};
  sched_setscheduler(0, SCHED_FIFO, &param);
  struct sigaction sa {};
  sa.sa_handler = RequestStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const pa_sample_spec sound{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(20000, &sound));  // parec --latency-msec=20
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "endcue-bench", PA_STREAM_RECORD, source, "monitor", &sound,
                               nullptr, &attr, &error);
  if (s == nullptr) {
    std::fprintf(stderr, "record: %s\n", pa_strerror(error));
    return 1;
  }
  std::vector<std::pair<int64_t, int64_t>> stamps;
  stamps.reserve(1 << 20);
  int16_t chunk[kChunkFrames * 2];
  int64_t frames = 0;
  while (!stop_requested.load()) {
    if (pa_simple_read(s, chunk, sizeof chunk, &error) < 0) {
      std::fprintf(stderr, "record: %s\n", pa_strerror(error));
      break;
    }
    const int64_t t = NowNs();
    frames += kChunkFrames;
    stamps.emplace_back(t, frames);
    std::fwrite(chunk, sizeof chunk, 1, raw);
    if (stamps.size() == 1) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  pa_simple_free(s);
  for (const auto& [t, n] : stamps) {
    std::fprintf(times, "%lld %lld\n", static_cast<long long>(t), static_cast<long long>(n));
  }
  std::fclose(times);
  std::fclose(raw);
  return 0;
}

}  // namespace bench
