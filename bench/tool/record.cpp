// `record`: records a PulseAudio source (the null sink's monitor) with the sound tests' own
// recorder (judge/soundkit), which stamps every piece with its arrival and marks the first
// piece of each render of the sink; `heard` turns such a recording into when each passage of
// sound was played, by the same reading of the sink's clock that the judge and the sound tests
// use; `rounds` gives each round of a program's lines its passages by their one rule.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"
#include "pulse_recorder.h"
#include "rounds.h"
#include "soundkit.h"
#include "timeline.h"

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

namespace {

soundkit::Clock::time_point AtNs(long long ns) {
  return soundkit::Clock::time_point(std::chrono::nanoseconds(ns));
}

// A recording as `record` wrote it: the samples of RAW and the pieces of TIMES.
struct Recording {
  std::vector<int16_t> samples;
  std::vector<soundkit::Chunk> chunks;
};

Recording ReadRecording(const char* raw_path, const char* times_path) {
  Recording r;
  std::ifstream raw(raw_path, std::ios::binary);
  int16_t s;
  while (raw.read(reinterpret_cast<char*>(&s), sizeof s)) r.samples.push_back(s);
  std::ifstream times(times_path);
  long long t, frames;
  int first;
  while (times >> t >> frames >> first) r.chunks.push_back({frames, AtNs(t), first != 0});
  return r;
}

// A program's lines as `run --lines` wrote them: "NS<TAB>TEXT" each.
std::vector<soundkit::Line> ReadLines(const char* path) {
  std::vector<soundkit::Line> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    lines.push_back({line.substr(tab + 1), AtNs(std::atoll(line.substr(0, tab).c_str()))});
  }
  return lines;
}

}  // namespace

// heard RAW TIMES SETTLED_NS MIN_SILENCE: the passages of sound in a recording (parted by at least
// MIN_SILENCE silent frames), one line each: first frame, frame after the last, and when the
// sink's clock played the first frame and the end (ns). Pieces that arrived before SETTLED_NS are
// not used for the clock.
int Heard(int argc, char** argv) {
  if (argc != 4) return 2;
  const Recording rec = ReadRecording(argv[0], argv[1]);
  const soundkit::SinkTimeline sink(rec.chunks, AtNs(std::atoll(argv[2])));
  for (const soundkit::Passage& p : soundkit::FindPassages(rec.samples, std::atoll(argv[3]))) {
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(p.begin),
                static_cast<long long>(p.end), static_cast<long long>(Ns(sink.PlayedAt(p.begin))),
                static_cast<long long>(Ns(sink.PlayedAt(p.end))));
  }
  return 0;
}

// rounds RAW TIMES SETTLED_NS MIN_SILENCE LINES: each round of the program's LINES that has both
// its "Starting playback." and an EndSync line, with the passages that soundkit::AssignPassages
// gives it: ROUND (from 0) COUNT, then its first passage's first frame, frame after the last, and
// when the sink's clock played them (ns; zeros where COUNT is 0).
int Rounds(int argc, char** argv) {
  if (argc != 5) return 2;
  const Recording rec = ReadRecording(argv[0], argv[1]);
  const soundkit::SinkTimeline sink(rec.chunks, AtNs(std::atoll(argv[2])));
  const std::vector<soundkit::Passage> passages =
      soundkit::FindPassages(rec.samples, std::atoll(argv[3]));
  const std::vector<soundkit::RoundLines> rounds = soundkit::ReadRounds(ReadLines(argv[4]));
  std::vector<soundkit::Clock::time_point> began;
  for (const soundkit::Passage& p : passages) began.push_back(sink.PlayedAt(p.begin));
  const std::vector<std::vector<size_t>> owned = soundkit::AssignPassages(began, rounds);
  for (size_t r = 0; r < rounds.size(); ++r) {
    if (rounds[r].syncs.empty()) continue;
    long long first[4] = {0, 0, 0, 0};
    if (!owned[r].empty()) {
      const soundkit::Passage& p = passages[owned[r].front()];
      first[0] = p.begin;
      first[1] = p.end;
      first[2] = Ns(sink.PlayedAt(p.begin));
      first[3] = Ns(sink.PlayedAt(p.end));
    }
    std::printf("%zu %zu %lld %lld %lld %lld\n", r, owned[r].size(), first[0], first[1], first[2],
                first[3]);
  }
  return 0;
}

}  // namespace bench
