// `record`: records a PulseAudio source (the null sink's monitor) with the sound tests' own
// recorder (judge/soundkit), which stamps every piece with its arrival and marks the first
// piece of each render of the sink; `heard` turns such a recording into when each passage of
// sound was played, by the same reading of the sink's clock that the sound tests judge with.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common.h"
#include "pulse_recorder.h"
#include "soundkit.h"

namespace bench {

namespace {

int64_t Ns(soundkit::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// record RAW TIMES [SOURCE]: 16-bit stereo at 44100 Hz into RAW (no header); TIMES gets one line
// per piece: arrival time (ns), the frames recorded up to and including it, and 1 where it starts
// a render of the sink. Prints "ready" once the first piece is in; stops on SIGINT or SIGTERM.
int Record(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const char* source = argc == 3 ? argv[2] : "nullsink.monitor";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the recorder's thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  soundkit::PulseRecorder recorder;
  if (!recorder.StartAt("", source)) {
    std::fprintf(stderr, "record: %s\n", recorder.error().c_str());
    return 1;
  }
  std::printf("ready realtime=%d\n", recorder.realtime() ? 1 : 0);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  recorder.Stop();
  if (recorder.failed()) std::fprintf(stderr, "record: %s\n", recorder.ReadError().c_str());
  int64_t lost = 0;
  const std::vector<soundkit::Passage> holes = recorder.Holes();
  for (const soundkit::Passage& h : holes) lost += h.end - h.begin;
  std::printf("holes=%zu lost_frames=%lld\n", holes.size(), static_cast<long long>(lost));

  const std::vector<int16_t> samples = recorder.Samples();
  FILE* raw = std::fopen(argv[0], "wb");
  FILE* times = std::fopen(argv[1], "w");
  if (raw == nullptr || times == nullptr) {
    std::perror("record");
    return 1;
  }
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), raw);
  for (const soundkit::Recorder::Chunk& c : recorder.Chunks()) {
    std::fprintf(times, "%lld %lld %d\n", static_cast<long long>(Ns(c.when)),
                 static_cast<long long>(c.end_frame), c.starts_render ? 1 : 0);
  }
  std::fclose(times);
  std::fclose(raw);
  return 0;
}

// heard RAW TIMES SETTLED_NS MIN_SILENCE: the passages of sound in a recording (parted by at least
// MIN_SILENCE silent frames), one line each: first frame, frame after the last, when the sink's
// clock played the first frame and the end (ns), and the end with every piece counted as if it
// arrived when its last frame was played (SinkTimeline::PlayedAtByEveryChunk). Pieces that arrived
// before SETTLED_NS are not used for the clock.
int Heard(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream raw(argv[0], std::ios::binary);
  std::vector<int16_t> samples;
  int16_t s;
  while (raw.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  std::ifstream times(argv[1]);
  std::vector<soundkit::Recorder::Chunk> chunks;
  long long t, frames;
  int first;
  while (times >> t >> frames >> first) {
    chunks.push_back(
        {frames, soundkit::Clock::time_point(std::chrono::nanoseconds(t)), first != 0});
  }
  const soundkit::SinkTimeline sink(
      chunks, soundkit::Clock::time_point(std::chrono::nanoseconds(std::atoll(argv[2]))));
  for (const soundkit::Passage& p : soundkit::FindPassages(samples, std::atoll(argv[3]))) {
    std::printf("%lld %lld %lld %lld %lld\n", static_cast<long long>(p.begin),
                static_cast<long long>(p.end), static_cast<long long>(Ns(sink.PlayedAt(p.begin))),
                static_cast<long long>(Ns(sink.PlayedAt(p.end))),
                static_cast<long long>(Ns(sink.PlayedAtByEveryChunk(p.end))));
  }
  return 0;
}

}  // namespace bench
