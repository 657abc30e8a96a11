// Measures, on a private PulseAudio null sink, how the "EndSync" line of each round of `endcue 1`
// stands to the end of that round's audio in a recording of the sink's monitor.
//
// Usage: sink_gap [ROUNDS [CUE_MS]]   (defaults: 50 rounds, cue 990 ms into a 1 s file)
//
// For each round it takes two readings, in milliseconds (positive: the line came later):
//   arrival  the line's time minus the time the recorder received the 1 ms chunk holding the
//            round's last sample (what a listener on the monitor sees)
//   clock    the line's time minus the time the sink played that sample by its own clock
// and prints the median, the earliest and the latest of each. Rounds near a stall of the machine
// (an ordinary thread kept from running for 15 ms or more) are left out and counted; endcue runs
// until ROUNDS others have been measured.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "soundkit.h"
#include "testkit/testkit.h"

namespace {

using soundkit::Clock;
using soundkit::Ms;

void Report(const char* name, const std::vector<double>& gaps) {
  std::vector<double> negated;
  for (double g : gaps) negated.push_back(-g);
  std::printf("  %-8s median %7.2f ms   earliest %7.2f ms   latest %7.2f ms\n", name,
              soundkit::Median(gaps), -soundkit::Largest(negated), soundkit::Largest(gaps));
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "sink_gap: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 50;
  const int cue_ms = argc > 2 ? std::atoi(argv[2]) : 990;
  if (wanted < 1 || cue_ms < 0 || cue_ms >= 1000) {
    std::fprintf(stderr, "usage: %s [ROUNDS [CUE_MS below 1000]]\n", argv[0]);
    return 2;
  }
  constexpr int64_t kFileFrames = 44100;
  const int64_t tail = kFileFrames - int64_t{cue_ms} * 44100 / 1000;
  testkit::TempDir dir;
  if (!testkit::WriteSoundFile(dir.File("endcue.wav"),
                               {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kFileFrames})) {
    return Fail("cannot write the test file");
  }
  soundkit::SoundServer server;
  if (!server.Start(dir.File("server"))) return Fail(server.error());
  soundkit::StallWatch watch(server.kind());
  const std::unique_ptr<soundkit::Recorder> recording = soundkit::MakeRecorder(server.kind());
  soundkit::Recorder& recorder = *recording;
  if (!recorder.Start(server)) return Fail(recorder.error());
  const Clock::time_point started = Clock::now();
  soundkit::Program endcue;
  if (!endcue.Start({ENDCUE_BINARY, "1", "0", "0", std::to_string(cue_ms)}, dir.path(),
                    server.Environment(), dir.File("stderr"))) {
    return Fail("cannot start endcue");
  }
  const bool enough = endcue.WaitFor(
      [&](const auto& lines) {
        return soundkit::CountClean(soundkit::RoundsOf(lines, watch.Stalls())) >= size_t(wanted);
      },
      std::chrono::seconds(60 + wanted));
  endcue.Terminate();
  recorder.Stop();
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(endcue.Lines(), watch.Stalls());
  if (!enough) {
    return Fail("only " + std::to_string(soundkit::CountClean(rounds)) + " of " +
                std::to_string(rounds.size()) + " rounds could be measured");
  }

  const auto chunks = recorder.Chunks();
  const soundkit::SinkTimeline sink(chunks, started + std::chrono::milliseconds(200));
  soundkit::HearRounds(soundkit::FindPassages(recorder.Samples(), 200), sink, &rounds);
  std::vector<double> by_arrival, by_clock;
  int not_whole = 0;
  for (const soundkit::Round& round : rounds) {
    if (!round.clean) continue;
    if (round.passages.size() != 1 || round.passages[0].end - round.passages[0].begin != tail) {
      ++not_whole;
      continue;
    }
    const int64_t end = round.passages[0].end;
    by_arrival.push_back(Ms(round.synced - soundkit::ArrivalOf(chunks, end)));
    by_clock.push_back(Ms(round.synced - sink.PlayedAt(end)));
  }
  std::printf(
      "endcue 1 on a null sink, cue %d ms into a 1 s file (%.1f ms tail): %zu rounds "
      "measured, %zu left out near %zu stalls of the machine, %d not heard whole\n",
      cue_ms, tail * 1000.0 / 44100, by_arrival.size(),
      rounds.size() - soundkit::CountClean(rounds), watch.Stalls().size(), not_whole);
  std::printf("gap = EndSync line minus end of the round's audio:\n");
  Report("arrival", by_arrival);
  Report("clock", by_clock);
  return not_whole == 0 ? 0 : 1;
}
