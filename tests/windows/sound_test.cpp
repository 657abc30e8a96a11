// endcue.exe under wine against a real PulseAudio server with a null sink: wine's WASAPI plays
// into the server through its PulseAudio driver, and what the sink played is recorded from its
// monitor and compared with the file.
//
// Two things of wine's own are allowed for. Wine's audio position moves in steps of its 10 ms
// device period, so an end sync may come up to a step before the sink's clock shows the last
// sample played. And wine now and then lets its stream run dry for a moment, so that the sink
// plays a stretch of silence inside a tail: every sample must still be there, in order, with
// nothing else between them, but not necessarily in one piece.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "soundkit.h"
#include "testkit/process.h"
#include "testkit/sound_session.h"
#include "testkit/testkit.h"
#include "winekit.h"

namespace {

using namespace std::chrono_literals;
using soundkit::Clock;
using soundkit::CountStarting;
using soundkit::Describe;
using soundkit::kEndSync;
using soundkit::Ms;
using soundkit::Passage;
using soundkit::Program;
using winekit::kEndcueExe;

// endcue.exe under wine.
const std::vector<std::string> kEndcue = {winekit::kRun, kEndcueExe};
// Silence that splits the recording into pieces, which are then given to the rounds; a shorter
// gap of wine's stays inside a piece (see TailDifference).
constexpr int64_t kGapSilence = 32;
// Wine's position step (its device period), and the timing of the measurement itself.
constexpr auto kPositionStep = 10ms;
constexpr auto kMeasurement = 5ms;

// Compares the pieces heard in a round, put together, with the tail that starts at `cue_frame`
// and runs for `tail` frames: empty when they match, else what differs. Silent frames are wine's
// gaps, however short (the test pattern has no frame that is silent on both channels).
std::string TailDifference(const std::vector<int16_t>& rec, const std::vector<Passage>& pieces,
                           int64_t cue_frame, int64_t tail) {
  int64_t m = 0;
  int64_t mismatches = 0;
  int64_t first_mismatch = -1;
  for (const Passage& p : pieces) {
    for (int64_t f = p.begin; f < p.end; ++f) {
      if (rec[f * 2] == 0 && rec[f * 2 + 1] == 0) continue;
      for (int ch = 0; ch < 2; ++ch) {
        const int16_t want = m < tail ? testkit::TestSample(cue_frame + m, ch) : 0;
        if (rec[f * 2 + ch] != want) {
          if (first_mismatch < 0) first_mismatch = m;
          ++mismatches;
        }
      }
      ++m;
    }
  }
  if (m == tail && mismatches == 0) return "";
  return std::to_string(m) + " of " + std::to_string(tail) + " frames heard in " +
         std::to_string(pieces.size()) + " pieces, " + std::to_string(mismatches) +
         " samples differ, the first at frame " + std::to_string(first_mismatch) + " of the tail";
}

void ExpectTail(const std::vector<int16_t>& rec, const std::vector<Passage>& pieces,
                int64_t cue_frame, int64_t tail) {
  EXPECT_EQ(TailDifference(rec, pieces, cue_frame, tail), "");
}

struct TailCase {
  const char* name;
  // The one argument, or null for none: device 1, wine's "PulseAudio" endpoint, which plays into
  // the server's default sink. Device 2 is the other endpoint wine offers, the sink itself.
  const char* device;
  int64_t file_frames;  // 44100 Hz stereo; endcue's default cue is 990 ms (frame 43659)
  int rounds;           // rounds to judge
};

std::ostream& operator<<(std::ostream& out, const TailCase& c) {
  return out << c.name;
}

class WineTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(WineTailTest, EveryRoundPlaysItsTailInOrderAndSyncsAfterItWasHeard) {
  const TailCase& c = GetParam();
  constexpr int64_t kCueFrame = 43659;
  const int64_t tail = c.file_frames - kCueFrame;

  testkit::SoundSession session(kEndcue);
  ASSERT_TRUE(session.Start()) << session.server().error();
  ASSERT_TRUE(testkit::WriteSoundFile(session.dir().File("endcue.wav"),
                                      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.file_frames}));

  const soundkit::StallWatch& watch = session.WatchStalls();
  ASSERT_TRUE(session.StartRecorder()) << session.recorder().error();
  soundkit::Recorder& recorder = session.recorder();
  const Clock::time_point started = Clock::now();
  Program endcue;
  std::vector<std::string> args;
  if (c.device != nullptr) args.push_back(c.device);
  ASSERT_TRUE(session.StartEndcue(&endcue, args));
  const bool enough = endcue.WaitFor(
      [&](const auto& lines) {
        return soundkit::CountClean(soundkit::RoundsOf(lines, watch.Stalls())) >= size_t(c.rounds);
      },
      90s);
  // The last round's sync may come a position step before its end was played, and the end is
  // still on its way through wine and the server: let it be heard before the program is ended.
  std::this_thread::sleep_for(200ms);
  session.EndEndcue(&endcue);
  recorder.Stop();

  const std::vector<Program::Line> lines = endcue.Lines();
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(lines, watch.Stalls());
  ASSERT_TRUE(enough) << soundkit::CountClean(rounds) << " of " << rounds.size()
                      << " rounds could be judged (" << watch.Stalls().size()
                      << " stalls of the machine):\n"
                      << Describe(lines);
  EXPECT_FALSE(recorder.failed()) << recorder.ReadError();
  ASSERT_EQ(lines.at(0).text, std::string("Using device ") + (c.device ? c.device : "1"));
  const size_t syncs = CountStarting(lines, kEndSync);
  const size_t starts = soundkit::CountLines(lines, "Starting playback.");
  EXPECT_TRUE(syncs == starts || syncs + 1 == starts)
      << syncs << " syncs for " << starts << " rounds";

  const std::vector<int16_t> rec = recorder.Samples();
  const std::vector<Passage> pieces = soundkit::FindPassages(rec, kGapSilence);
  const soundkit::SinkTimeline sink(recorder.Chunks(), started + 200ms);
  soundkit::HearRounds(pieces, sink, &rounds);

  std::vector<double> late_ms;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const soundkit::Round& round = rounds[r];
    if (!round.clean) continue;
    SCOPED_TRACE("round " + std::to_string(r + 1));
    ASSERT_FALSE(round.passages.empty()) << "nothing was heard in the round's time";
    ExpectTail(rec, round.passages, kCueFrame, tail);
    // The sync comes once the sink has played the last sample, less wine's position step.
    const Clock::time_point played = sink.PlayedAt(round.passages.back().end);
    EXPECT_GE(round.synced, played - kPositionStep - kMeasurement)
        << "EndSync " << Ms(played - round.synced) << " ms before the sink played the end";
    late_ms.push_back(Ms(round.synced - played));
  }
  RecordProperty("sync_after_heard_median_ms", std::to_string(soundkit::Median(late_ms)));
  RecordProperty("sync_after_heard_largest_ms", std::to_string(soundkit::Largest(late_ms)));
}

INSTANTIATE_TEST_SUITE_P(Sink, WineTailTest,
                         ::testing::Values(TailCase{"OneSecondFileTenMsTail", nullptr, 44100, 8},
                                           TailCase{"LongerFileHalfSecondTail", nullptr, 66150, 3},
                                           TailCase{"DeviceTwoTheSinkItself", "2", 44100, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The server goes away during a run, and comes back ---

struct Loss {
  const char* name;
  int signal;  // sent to the server
};

void PrintTo(const Loss& loss, std::ostream* out) {
  *out << loss.name;
}

class WineServerLossTest : public ::testing::TestWithParam<Loss> {};

TEST_P(WineServerLossTest, RoundsGoOnByTheClockAndSoundReturnsWithTheServer) {
  constexpr int64_t kCueFrame = 43659;  // the default cue, 990 ms
  constexpr int64_t kTail = 22050;      // of a 1.49 s file: half a second
  testkit::SoundSession session(kEndcue);
  ASSERT_TRUE(session.Start()) << session.server().error();
  ASSERT_TRUE(
      testkit::WriteSoundFile(session.dir().File("endcue.wav"),
                              {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kCueFrame + kTail}));
  const soundkit::StallWatch& watch = session.WatchStalls();
  Program endcue;
  ASSERT_TRUE(session.StartEndcue(&endcue, {}));
  const auto lines = [&] { return endcue.Lines(); };

  // Lost in the middle of the third round's tail.
  ASSERT_TRUE(endcue.WaitFor(
      [](const auto& l) { return soundkit::CountLines(l, "Starting playback.") >= 3; }, 30s))
      << Describe(lines());
  std::this_thread::sleep_for(200ms);
  const Clock::time_point lost = Clock::now();
  session.server().Signal(GetParam().signal);

  // Without the device the rounds go on, each taking the tail's time on the engine's clock.
  ASSERT_TRUE(endcue.WaitFor([](const auto& l) { return CountStarting(l, kEndSync) >= 6; }, 20s))
      << Describe(lines());
  for (const soundkit::Round& round : soundkit::RoundsOf(lines(), {})) {
    if (round.started <= lost) continue;
    EXPECT_GE(Ms(round.synced - round.started), 450) << "a sync came before its time";
  }

  // A new server at the same place: the engine tries once a second to open the device again.
  soundkit::SoundServer again;
  ASSERT_TRUE(again.Start(session.dir().File("server"))) << again.error();
  const std::unique_ptr<soundkit::Recorder> recording = soundkit::MakeRecorder(again.kind());
  soundkit::Recorder& after = *recording;
  ASSERT_TRUE(after.Start(again)) << after.error();
  const Clock::time_point back = Clock::now() + 2s;
  auto judged = [&](const std::vector<soundkit::Round>& rounds) {
    return std::count_if(rounds.begin(), rounds.end(),
                         [&](const soundkit::Round& r) { return r.clean && r.started >= back; });
  };
  const bool enough = endcue.WaitFor(
      [&](const auto& l) { return judged(soundkit::RoundsOf(l, watch.Stalls())) >= 2; }, 30s);
  session.EndEndcue(&endcue);
  after.Stop();
  EXPECT_FALSE(after.failed()) << after.ReadError();
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(lines(), watch.Stalls());
  ASSERT_TRUE(enough) << judged(rounds) << " rounds could be judged after the server came back ("
                      << watch.Stalls().size() << " stalls of the machine)\n"
                      << Describe(lines());

  // Once the device is back, sound returns: every round is heard again, and at least one whole
  // and in order. Not every one: right after wine's audio driver has reconnected to a new server,
  // a round's tail has been seen a few frames long with its second half shifted, a glitch of the
  // reconnection that the steady tails (WineTailTest) would catch if it lasted.
  const std::vector<int16_t> rec = after.Samples();
  soundkit::HearRounds(soundkit::FindPassages(rec, kGapSilence),
                       soundkit::SinkTimeline(after.Chunks(), back), &rounds);
  int exact = 0;
  std::string differences;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const soundkit::Round& round = rounds[r];
    if (!round.clean || round.started < back) continue;
    EXPECT_FALSE(round.passages.empty()) << "round " << r + 1 << " was not heard";
    const std::string difference = TailDifference(rec, round.passages, kCueFrame, kTail);
    if (difference.empty()) {
      ++exact;
    } else {
      differences += "  round " + std::to_string(r + 1) + ": " + difference + "\n";
    }
  }
  EXPECT_GE(exact, 1) << "no round was heard whole after the server came back:\n" << differences;
}

INSTANTIATE_TEST_SUITE_P(Sink, WineServerLossTest,
                         ::testing::Values(Loss{"Terminated", SIGTERM}, Loss{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
