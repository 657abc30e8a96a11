// endcue against a real sound server with a null sink (PulseAudio, or PipeWire): what the sink
// played is recorded and compared with the file, sample by sample.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "audio/playout.h"
#include "soundkit.h"
#include "testkit/process.h"
#include "testkit/sound_session.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using soundkit::Clock;
using soundkit::CountStarting;
using soundkit::Describe;
using soundkit::kEndSync;
using soundkit::LinesStarting;
using soundkit::Ms;
using soundkit::Passage;
using soundkit::Program;
using testkit::ReadFile;

const std::string kEndcue = ENDCUE_BINARY;
// What separates two rounds' sound. On the sound server's native output one round's first sample
// can follow the last one's end by little more than a millisecond (the next round starts as soon
// as the driver's poll sees the sync), while the tails played here never hold more than a frame
// or two of silence on both channels (a mono tone's zero crossing).
constexpr int64_t kRoundSilence = 20;

// A round's times and the passages played near it, in ms from `zero`, for a failure message.
std::string Around(const soundkit::Round& round, const std::vector<Passage>& passages,
                   const soundkit::SinkTimeline& sink, Clock::time_point zero) {
  std::ostringstream text;
  text << "round started " << Ms(round.started - zero) << ", synced " << Ms(round.synced - zero)
       << "; passages played (by the sink's clock):";
  for (const Passage& p : passages) {
    const double from = Ms(sink.PlayedAt(p.begin) - zero);
    const double to = Ms(sink.PlayedAt(p.end) - zero);
    if (to < Ms(round.started - zero) - 1000 || from > Ms(round.synced - zero) + 1000) continue;
    text << " [" << from << ", " << to << "] (" << p.end - p.begin << " frames)";
  }
  return text.str();
}

// Where the recording lost frames, by the sink's clock: a hole before a round moves its passage
// in the recording, and so the time the sink played it.
std::string HolesIn(const std::vector<Passage>& holes, const soundkit::SinkTimeline& sink,
                    Clock::time_point zero) {
  std::ostringstream text;
  text << holes.size() << " holes in the recording:";
  for (const Passage& h : holes) {
    text << " [" << Ms(sink.PlayedAt(h.begin) - zero) << ", " << Ms(sink.PlayedAt(h.end) - zero)
         << "] (" << h.end - h.begin << " frames)";
  }
  return text.str();
}

// A file of two tones, a sine on the left (or only) channel and a cosine on the right, so that
// no frame of it is silent on both channels.
constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 12000;

double Tone(double seconds, int channel) {
  const double phase = 2 * M_PI * kToneHz * seconds;
  return kToneAmplitude * (channel == 0 ? std::sin(phase) : std::cos(phase));
}

bool WriteToneFile(const std::string& path, int rate, int channels, int64_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      samples[f * channels + c] = static_cast<int16_t>(std::lround(Tone(double(f) / rate, c)));
    }
  }
  const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
  sf_close(file);
  return ok;
}

// --- Each round's tail, exactly, and its sync after it ---

enum class Content { kPattern, kTone };

struct PlayCase {
  const char* name;
  const char* device;  // "1": the server through its native protocol; "2": ALSA's default
  int rate;
  int channels;
  Content content;
  int cue_ms;  // -1: endcue with no arguments, so device 1 and the default cue of 990 ms
  int rounds;
};

std::ostream& operator<<(std::ostream& out, const PlayCase& c) {
  return out << c.name;
}

// What the sink should play at output frame `m` of a round's tail, channel `ch`.
double Expected(const PlayCase& c, int64_t cue_frame, int64_t m, int ch) {
  const int source_channel = c.channels == 1 ? 0 : ch;
  if (c.content == Content::kPattern) return testkit::TestSample(cue_frame + m, source_channel);
  return Tone(double(cue_frame) / c.rate + double(m) / soundkit::kSinkRate, source_channel);
}

// The largest difference between a passage (shifted by `offset` frames) and the expected tail,
// over output frames [from, to), and where it is.
double Mismatch(const std::vector<int16_t>& rec, const Passage& p, const PlayCase& c,
                int64_t cue_frame, int64_t offset, int64_t from, int64_t to, int64_t* where) {
  double worst = 0;
  for (int64_t m = from; m < to; ++m) {
    const int64_t f = p.begin + m + offset;
    for (int ch = 0; ch < 2; ++ch) {
      const double recorded = f >= p.begin && f < p.end ? rec[f * 2 + ch] : 0;
      const double d = std::fabs(recorded - Expected(c, cue_frame, m, ch));
      if (d > worst) {
        worst = d;
        *where = m;
      }
    }
  }
  return worst;
}

// Ends endcue, and records on until the recorder holds what the sink played up to endcue's last
// line and a little after (or for a second at most): on PipeWire the monitor hands each cycle on a
// cycle later, so the last round's last step reaches the recording after its EndSync.
void EndAndRecordTheRest(testkit::SoundSession* session, Program* endcue,
                         soundkit::Recorder* recorder) {
  const std::vector<Program::Line> lines = endcue->Lines();
  session->EndEndcue(endcue);
  const Clock::time_point until = (lines.empty() ? Clock::now() : lines.back().when) + 20ms;
  const Clock::time_point give_up = Clock::now() + 1s;
  while (Clock::now() < give_up) {
    const std::vector<soundkit::Recorder::Chunk> chunks = recorder->Chunks();
    if (!chunks.empty() && chunks.back().when != Clock::time_point::max() &&
        chunks.back().when >= until) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  recorder->Stop();
}

// The rounds so far that can be judged: away from the machine's stalls and from the frames the
// recording lost (from `settled` on, as the sink's clock is read). What ends a run: a round over a
// hole is not judged, so one more is waited for.
std::vector<soundkit::Round> JudgeableRounds(const std::vector<Program::Line>& lines,
                                             const soundkit::StallWatch& watch,
                                             const soundkit::Recorder& recorder,
                                             Clock::time_point settled) {
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(lines, watch.Stalls());
  const std::vector<Passage> holes = recorder.Holes();
  if (!holes.empty()) {
    soundkit::MarkHoles(holes, soundkit::SinkTimeline(recorder.Chunks(), settled), &rounds);
  }
  return rounds;
}

void PlayRounds(const PlayCase& c) {
  testkit::SoundSession session({kEndcue});
  ASSERT_TRUE(session.Start()) << session.server().error();
  const int64_t file_frames = c.rate;  // one second
  const std::string file = session.dir().File("endcue.wav");
  if (c.content == Content::kPattern) {
    ASSERT_TRUE(testkit::WriteSoundFile(
        file, {c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16, file_frames}));
  } else {
    ASSERT_TRUE(WriteToneFile(file, c.rate, c.channels, file_frames));
  }
  const int cue_ms = c.cue_ms < 0 ? 990 : c.cue_ms;
  const int64_t cue_frame = int64_t{cue_ms} * c.rate / 1000;
  const bool exact = c.rate == soundkit::kSinkRate;
  // The resampler gives the tail's duration at the sink's rate, give or take a frame or two.
  const int64_t tail_out =
      std::llround(double(file_frames - cue_frame) * soundkit::kSinkRate / c.rate);
  const int64_t length_slack = exact ? 0 : 3;

  // Rounds near a stall of the machine are not judged; endcue runs until enough others were.
  const soundkit::StallWatch& watch = session.WatchStalls();
  ASSERT_TRUE(session.StartRecorder()) << session.recorder().error();
  soundkit::Recorder& recorder = session.recorder();
  const Clock::time_point started = Clock::now();
  Program endcue;
  std::vector<std::string> args;
  if (c.cue_ms >= 0) args = {c.device, "0", "0", std::to_string(c.cue_ms)};
  ASSERT_TRUE(session.StartEndcue(&endcue, args));
  const bool enough = endcue.WaitFor(
      [&](const auto& lines) {
        return soundkit::CountClean(JudgeableRounds(lines, watch, recorder, started + 200ms)) >=
               size_t(c.rounds);
      },
      60s);
  EndAndRecordTheRest(&session, &endcue, &recorder);
  const std::vector<Program::Line> lines = endcue.Lines();
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(lines, watch.Stalls());
  ASSERT_TRUE(enough) << soundkit::CountClean(rounds) << " of " << rounds.size()
                      << " rounds could be judged (" << watch.Stalls().size()
                      << " stalls of the machine):\n"
                      << Describe(lines);
  EXPECT_FALSE(recorder.failed()) << recorder.ReadError() << "\n" << session.ServerLog();
  ASSERT_EQ(lines.at(0).text, "Using device " + std::string(c.device));

  // One sync per round that was started, and none twice.
  const size_t syncs = CountStarting(lines, kEndSync);
  const size_t starts = soundkit::CountLines(lines, "Starting playback.");
  EXPECT_TRUE(syncs == starts || syncs + 1 == starts)
      << syncs << " syncs for " << starts << " rounds";

  const std::vector<int16_t> rec = recorder.Samples();
  const std::vector<Passage> passages = soundkit::FindPassages(rec, kRoundSilence);
  const soundkit::SinkTimeline sink(recorder.Chunks(), started + 200ms);
  soundkit::HearRounds(passages, sink, &rounds);
  // Nor are rounds where the recording itself lost frames: it cannot tell what played there.
  const std::vector<Passage> holes = recorder.Holes();
  soundkit::MarkHoles(holes, sink, &rounds);
  ASSERT_GE(soundkit::CountClean(rounds), size_t(c.rounds) / 2)
      << holes.size() << " holes in the recording";
  if (tail_out == 0) {
    EXPECT_TRUE(passages.empty()) << "sound where the cue leaves nothing to play";
    return;
  }

  for (size_t r = 0; r < rounds.size(); ++r) {
    const soundkit::Round& round = rounds[r];
    if (!round.clean) continue;
    SCOPED_TRACE("round " + std::to_string(r + 1));
    // Each round was heard once, whole, and nothing else in its time.
    ASSERT_EQ(round.passages.size(), 1u) << "passages in the round's time\n"
                                         << Around(round, passages, sink, lines.front().when);
    const Passage& p = round.passages[0];
    const int64_t length = p.end - p.begin;
    EXPECT_LE(std::llabs(length - tail_out), length_slack)
        << "passage of " << length << " frames, the tail has " << tail_out << "; " << holes.size()
        << " holes in the recording\n"
        << Around(round, passages, sink, lines.front().when);
    int64_t where = 0;
    if (exact) {
      const double worst = Mismatch(rec, p, c, cue_frame, 0, 0, length, &where);
      EXPECT_EQ(worst, 0) << "first differs at frame " << where << " of the tail";
    } else {
      // Only the resampler's output may differ from the ideal tone: a little everywhere, and
      // more where the tail starts and stops abruptly. A passage may start a frame or two late
      // where the first output frame happens to be silent.
      constexpr int64_t kEdge = 200;
      constexpr double kTolerance = 40;
      const int64_t to = std::min(length, tail_out) - kEdge;
      double best = HUGE_VAL;
      for (int64_t offset = -3; offset <= 3; ++offset) {
        int64_t at = 0;
        const double worst = Mismatch(rec, p, c, cue_frame, offset, kEdge, to, &at);
        if (worst < best) best = worst, where = at;
      }
      EXPECT_LE(best, kTolerance) << "worst at frame " << where << " of the tail";
    }
    // The sync comes once the sink has played the round's last sample. A sync taken when the
    // data is written instead comes a device buffer (some 40 ms) early; 5 ms are allowed for the
    // timing of the measurement itself.
    const Clock::time_point played = sink.PlayedAt(p.end);
    EXPECT_GE(round.synced, played - 5ms)
        << "EndSync " << Ms(played - round.synced) << " ms before the sink played the end\n"
        << Around(round, passages, sink, lines.front().when) << "\n"
        << HolesIn(holes, sink, lines.front().when);
  }
}

class TailTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(TailTest, EachRoundPlaysTheTailExactlyAndSyncsAfterIt) {
  PlayRounds(GetParam());
}

// Device 1 reaches the server through its native protocol.
INSTANTIATE_TEST_SUITE_P(
    Sink, TailTest,
    ::testing::Values(PlayCase{"WholeFile", "1", 44100, 2, Content::kPattern, 0, 2},
                      PlayCase{"HalfFile", "1", 44100, 2, Content::kPattern, 500, 2},
                      PlayCase{"NoArgumentsTenMsOnePeriod", "1", 44100, 2, Content::kPattern, -1,
                               6},
                      PlayCase{"FiveMsHalfAPeriod", "1", 44100, 2, Content::kPattern, 995, 5},
                      PlayCase{"OneMs", "1", 44100, 2, Content::kPattern, 999, 5},
                      PlayCase{"AtTheEnd", "1", 44100, 2, Content::kPattern, 1000, 5},
                      PlayCase{"Mono", "1", 44100, 1, Content::kPattern, 500, 2},
                      PlayCase{"Rate48000", "1", 48000, 2, Content::kTone, 500, 2},
                      PlayCase{"MonoRate22050", "1", 22050, 1, Content::kTone, 500, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Device 2 reaches the same server through ALSA's default device and its pulse plugin: the path
// of machines where device 1 finds no server.
INSTANTIATE_TEST_SUITE_P(
    AlsaDefault, TailTest,
    ::testing::Values(PlayCase{"HalfFile", "2", 44100, 2, Content::kPattern, 500, 2},
                      PlayCase{"TenMsOnePeriod", "2", 44100, 2, Content::kPattern, 990, 6},
                      PlayCase{"OneMs", "2", 44100, 2, Content::kPattern, 999, 5},
                      PlayCase{"AtTheEnd", "2", 44100, 2, Content::kPattern, 1000, 3},
                      PlayCase{"Rate48000", "2", 48000, 2, Content::kTone, 500, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- PipeWire's Pulse server ---

// PipeWire's Pulse server reads a stream in whole steps of its graph, plays each step after the
// one it was read in, and reports no sink latency: an end taken from its first timing reply came
// before the last step was even read, and corking the stream then cut it off, in nearly every
// round. Only what was heard is judged here, not when: through the Pulse server the end comes
// some 13 ms late by the graph's clock.
// Whether `when` falls near one of `stalls`, where a round's sound cannot be judged.
bool NearStall(const std::vector<soundkit::StallWatch::Stall>& stalls, Clock::time_point when) {
  return std::any_of(stalls.begin(), stalls.end(),
                     [&](const auto& s) { return when > s.begin - 200ms && when < s.end + 200ms; });
}

// Through PipeWire's Pulse server, and through PipeWire's own protocol (the native output, whose
// stream runs on between plays and has no cork to cut a tail off, but whose first frames a new
// stream's resampler could lose).
struct PipeWirePath {
  const char* name;
  const char* playout_pipewire;  // PLAYOUT_PIPEWIRE
};

void PrintTo(const PipeWirePath& path, std::ostream* out) {
  *out << path.name;
}

class PipeWireTest : public ::testing::TestWithParam<PipeWirePath> {};

TEST_P(PipeWireTest, EveryShortTailIsHeardWhole) {
  constexpr int64_t kCue = 43659;  // 10 ms before the end of a one-second file
  constexpr int64_t kTail = 441;
  constexpr int64_t kGraphStep = 256;  // the test server's (scripts/pipewire-server.sh)
  constexpr size_t kRounds = 16;
  testkit::SoundSession session({kEndcue});
  ASSERT_TRUE(session.Start(ENDCUE_PIPEWIRE_SERVER_SCRIPT)) << session.server().error();
  ASSERT_TRUE(testkit::WriteSoundFile(session.dir().File("endcue.wav"),
                                      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100}));
  const soundkit::StallWatch& watch = session.WatchStalls();
  ASSERT_TRUE(session.StartRecorder()) << session.recorder().error();
  soundkit::Recorder& recorder = session.recorder();
  Program endcue;
  ASSERT_TRUE(session.StartEndcue(&endcue, {"1", "0", "0", "990"},
                                  {{"PLAYOUT_PIPEWIRE", GetParam().playout_pipewire}}));
  // Until enough rounds away from a stall of the machine have ended.
  const bool done = endcue.WaitFor(
      [&](const auto& lines) {
        const std::vector<soundkit::StallWatch::Stall> stalls = watch.Stalls();
        const std::vector<Program::Line> syncs = LinesStarting(lines, kEndSync);
        return size_t(std::count_if(syncs.begin(), syncs.end(), [&](const Program::Line& l) {
                 return !NearStall(stalls, l.when);
               })) >= kRounds;
      },
      60s);
  EndAndRecordTheRest(&session, &endcue, &recorder);
  ASSERT_TRUE(done) << Describe(endcue.Lines());
  EXPECT_FALSE(recorder.failed()) << recorder.ReadError();

  const std::vector<int16_t> rec = recorder.Samples();
  const std::vector<soundkit::Recorder::Chunk> chunks = recorder.Chunks();
  const std::vector<Passage> passages = soundkit::FindPassages(rec, kRoundSilence);
  const std::vector<soundkit::StallWatch::Stall> stalls = watch.Stalls();
  ASSERT_GE(passages.size(), kRounds - 1) << "rounds not heard at all";
  // The first round is left out (the graph takes up the stream at its first start and may lose a
  // step doing so), and the last (cut off when endcue was ended), and those heard near a stall of
  // the machine. The graph itself drops a step now and then on this busy machine, whether of the
  // stream or of the recording (seen in about 1 run in 40, a whole step at either end of one
  // tail): one tail short by exactly one step at one end is let pass; the fault this test is for
  // cut nearly every tail.
  // Nor are tails where the recording lost frames (a hole splits one in two).
  const std::vector<Passage> holes = recorder.Holes();
  size_t judged = 0;
  size_t short_by_a_step = 0;
  for (size_t i = 1; i + 1 < passages.size(); ++i) {
    const Passage& p = passages[i];
    if (NearStall(stalls, soundkit::ArrivalOf(chunks, p.end))) continue;
    if (std::any_of(holes.begin(), holes.end(), [&](const Passage& h) {
          return h.begin <= passages[i + 1].begin && h.end >= passages[i - 1].end;
        })) {
      continue;
    }
    ++judged;
    SCOPED_TRACE("passage " + std::to_string(i + 1));
    int64_t first = 0;  // the tail's frame that the passage begins with
    if (p.end - p.begin == kTail - kGraphStep && short_by_a_step == 0) {
      ++short_by_a_step;
      // Its first step or its last one missing: which, the samples tell.
      if (rec[p.begin * 2] != testkit::TestSample(kCue, 0)) first = kGraphStep;
    } else {
      ASSERT_EQ(p.end - p.begin, kTail)
          << "the passages before and after: " << passages[i - 1].end - passages[i - 1].begin
          << " and " << passages[i + 1].end - passages[i + 1].begin << " frames";
    }
    for (int64_t m = 0; m < p.end - p.begin; ++m) {
      for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(rec[(p.begin + m) * 2 + ch], testkit::TestSample(kCue + first + m, ch))
            << "at frame " << first + m << " of the tail";
      }
    }
  }
  EXPECT_GE(judged, kRounds / 3) << stalls.size() << " stalls of the machine";
}

INSTANTIATE_TEST_SUITE_P(Output, PipeWireTest,
                         ::testing::Values(PipeWirePath{"PulseServer", "off"},
                                           PipeWirePath{"Native", "on"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The server goes away during a run, and comes back ---

// When the server goes: in the middle of a round's tail, or between rounds, while the engine's
// stream is idle and nothing is asked of the server.
enum class Moment { kInATail, kBetweenRounds };

void LoseAndRegainServer(int signal, Moment moment) {
  constexpr int64_t kCue = 22050;  // 500 ms into a one-second file
  constexpr int64_t kTail = 22050;
  testkit::SoundSession session({kEndcue});
  ASSERT_TRUE(session.Start()) << session.server().error();
  ASSERT_TRUE(testkit::WriteSoundFile(session.dir().File("endcue.wav"),
                                      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100}));
  const soundkit::StallWatch& watch = session.WatchStalls();
  ASSERT_TRUE(session.StartRecorder()) << session.recorder().error();
  soundkit::Recorder& before = session.recorder();
  Program endcue;
  ASSERT_TRUE(session.StartEndcue(&endcue, {"1", "0", "0", "500"}));

  if (moment == Moment::kInATail) {
    ASSERT_TRUE(endcue.WaitFor(
        [](const auto& l) { return soundkit::CountLines(l, "Starting playback.") >= 3; }, 15s))
        << Describe(endcue.Lines());
    std::this_thread::sleep_for(200ms);
  } else {
    // The next round starts at the program's next poll, up to 100 ms after this line.
    ASSERT_TRUE(endcue.WaitFor([](const auto& l) { return CountStarting(l, kEndSync) >= 3; }, 15s))
        << Describe(endcue.Lines());
  }
  const Clock::time_point lost = Clock::now();
  session.server().Signal(signal);
  before.Stop();

  // Without the device the rounds go on, each taking the tail's time on the engine's clock.
  ASSERT_TRUE(endcue.WaitFor([](const auto& l) { return CountStarting(l, kEndSync) >= 6; }, 15s))
      << Describe(endcue.Lines());
  for (const soundkit::Round& round : soundkit::RoundsOf(endcue.Lines(), {})) {
    // A round whose line was read just after the loss may have started just before it (the poll
    // can fall right after an end), and what it had handed to the server counts as played.
    if (round.started <= lost + soundkit::kLineLag) continue;
    EXPECT_GE(Ms(round.synced - round.started), 450) << "a sync came before its time";
  }

  // A new server at the same place: the engine tries once a second to open the device again.
  soundkit::SoundServer again;
  ASSERT_TRUE(again.Start(session.dir().File("server"))) << again.error();
  const std::unique_ptr<soundkit::Recorder> recording = soundkit::MakeRecorder(again.kind());
  soundkit::Recorder& after = *recording;
  ASSERT_TRUE(after.Start(again)) << after.error();
  const Clock::time_point regained = Clock::now();
  const Clock::time_point back = regained + 2s;
  auto judged = [&](const std::vector<soundkit::Round>& rounds) {
    return std::count_if(rounds.begin(), rounds.end(),
                         [&](const soundkit::Round& r) { return r.clean && r.started >= back; });
  };
  const bool enough = endcue.WaitFor(
      [&](const auto& l) { return judged(JudgeableRounds(l, watch, after, back)) >= 2; }, 30s);
  EndAndRecordTheRest(&session, &endcue, &after);
  EXPECT_FALSE(after.failed()) << after.ReadError() << "\n" << session.ServerLog();
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(endcue.Lines(), watch.Stalls());
  ASSERT_TRUE(enough) << judged(rounds) << " rounds could be judged after the server came back ("
                      << watch.Stalls().size() << " stalls of the machine)\n"
                      << Describe(endcue.Lines());

  // Once the device is back, each round is heard again, whole and exact.
  const std::vector<int16_t> rec = after.Samples();
  const std::vector<Passage> passages = soundkit::FindPassages(rec, kRoundSilence);
  const soundkit::SinkTimeline sink(after.Chunks(), back);
  soundkit::HearRounds(passages, sink, &rounds);
  // Rounds where the recording itself lost frames are not judged: it cannot tell what played.
  const std::vector<Passage> holes = after.Holes();
  soundkit::MarkHoles(holes, sink, &rounds);
  ASSERT_GE(judged(rounds), 1) << holes.size() << " holes in the recording";
  for (size_t r = 0; r < rounds.size(); ++r) {
    const soundkit::Round& round = rounds[r];
    if (!round.clean || round.started < back) continue;
    SCOPED_TRACE("round " + std::to_string(r + 1));
    ASSERT_EQ(round.passages.size(), 1u) << "passages in the round's time\n"
                                         << Around(round, passages, sink, regained);
    const Passage& p = round.passages[0];
    ASSERT_EQ(p.end - p.begin, kTail) << holes.size() << " holes in the recording\n"
                                      << Around(round, passages, sink, regained);
    for (int64_t m = 0; m < kTail; ++m) {
      for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(rec[(p.begin + m) * 2 + ch], testkit::TestSample(kCue + m, ch))
            << "at frame " << m << " of the tail\n"
            << HolesIn(holes, sink, regained) << "\n"
            << Around(round, passages, sink, regained);
      }
    }
  }
}

struct Loss {
  const char* name;
  int signal;
  Moment moment;
};

void PrintTo(const Loss& loss, std::ostream* out) {
  *out << loss.name;
}

class ServerLossTest : public ::testing::TestWithParam<Loss> {};

TEST_P(ServerLossTest, RoundsGoOnByTheClockAndSoundReturnsWithTheServer) {
  LoseAndRegainServer(GetParam().signal, GetParam().moment);
}

INSTANTIATE_TEST_SUITE_P(Sink, ServerLossTest,
                         ::testing::Values(Loss{"TerminatedInATail", SIGTERM, Moment::kInATail},
                                           Loss{"KilledInATail", SIGKILL, Moment::kInATail},
                                           Loss{"KilledBetweenRounds", SIGKILL,
                                                Moment::kBetweenRounds}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Between rounds the stream plays on; after the last it is corked ---

// Whether the session's server is PipeWire's Pulse server, which reports no sink latency: there
// the sound-server output corks once each end is heard instead of lingering (pulse_state.h). The
// IdleTest cases switch the native PipeWire output off to reach that output on PipeWire.
bool OnPipeWire() {
  const char* script = std::getenv("ENDCUE_SOUND_SERVER_SCRIPT");
  return script != nullptr && std::strstr(script, "pipewire") != nullptr;
}

TEST(IdleTest, BetweenRoundsTheStreamIsLeftPlayingOrCorkedOnceHeard) {
  // PulseAudio: the stream lingers after an end for longer than endcue's pause between rounds, so
  // no look between rounds sees it corked. PipeWire: corked within this long after each end (the
  // cork follows once the end is heard; the rest is room for a server that is slow to take it).
  const bool corks_each_end = OnPipeWire();
  constexpr auto kCorkedWithin = 60ms;
  // The next round's "Starting playback." line is written just before its play starts, but may
  // reach the test some milliseconds later than that.
  constexpr auto kLineSlack = 20ms;
  testkit::SoundSession session({kEndcue});
  ASSERT_TRUE(session.Start()) << session.server().error();
  ASSERT_TRUE(testkit::WriteSoundFile(session.dir().File("endcue.wav"),
                                      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100}));
  const soundkit::StallWatch& watch = session.WatchStalls();
  soundkit::ServerQuery query;
  ASSERT_TRUE(query.Connect(session.server()));
  Program endcue;
  // A tail of 1 ms: the longest pause between rounds.
  ASSERT_TRUE(session.StartEndcue(&endcue, {"1", "0", "0", "999"}, {{"PLAYOUT_PIPEWIRE", "off"}}));
  ASSERT_TRUE(endcue.WaitFor([](const auto& l) { return CountStarting(l, kEndSync) >= 1; }, 15s))
      << Describe(endcue.Lines());
  struct Look {
    Clock::time_point asked, answered;
    int corked;
  };
  std::vector<Look> looks;
  for (const Clock::time_point until = Clock::now() + 4s; Clock::now() < until;) {
    const Clock::time_point asked = Clock::now();
    const int corked = query.Corked("playout");
    looks.push_back({asked, Clock::now(), corked});
    std::this_thread::sleep_for(5ms);
  }
  session.EndEndcue(&endcue);

  // Judged: the looks wholly between a round's EndSync line (plus the time allowed for a cork)
  // and the next round's "Starting playback." line (less its slack), away from stalls of the
  // machine.
  const std::vector<soundkit::Round> rounds = soundkit::RoundsOf(endcue.Lines(), {});
  const auto stalls = watch.Stalls();
  const auto allowed = corks_each_end ? kCorkedWithin : 0ms;
  size_t judged = 0, playing = 0;
  for (const Look& look : looks) {
    ASSERT_NE(look.corked, -1) << "the engine's stream is not on the server";
    if (look.corked == 0) ++playing;
    for (const soundkit::Round& round : rounds) {
      if (look.asked < round.synced + allowed || look.answered + kLineSlack > round.next_started) {
        continue;
      }
      const bool stalled = std::any_of(stalls.begin(), stalls.end(), [&](const auto& s) {
        return s.begin < look.answered && s.end > round.synced - 50ms;
      });
      if (stalled) continue;
      ++judged;
      EXPECT_EQ(look.corked, corks_each_end ? 1 : 0)
          << (corks_each_end ? "still playing " : "corked ") << Ms(look.asked - round.synced)
          << " ms after the EndSync line";
    }
  }
  EXPECT_GE(judged, 5u) << "too few looks between rounds (" << looks.size() << " in all)";
  // The looks can see the stream play: a check that cannot tell would pass on anything (that they
  // can see it corked, the test below shows).
  EXPECT_GT(playing, 0u) << "never seen playing in " << looks.size() << " looks";
}

// The end syncs of the plays in this process, counted, and when the last came.
struct Ends {
  std::mutex lock;
  std::condition_variable changed;
  int count = 0;
  Clock::time_point last;

  static void Record(HSYNC, DWORD, DWORD, void* self) {
    auto* ends = static_cast<Ends*>(self);
    {
      std::lock_guard guard(ends->lock);
      ++ends->count;
      ends->last = Clock::now();
    }
    ends->changed.notify_all();
  }

  bool WaitFor(int count, std::chrono::seconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return this->count >= count; });
  }
};

TEST(IdleTest, AfterTheLastEndTheStreamIsCorked) {
  // The output lingers a second after an end (pulse_output.cpp); the rest is room for a server
  // that is slow to take the cork.
  constexpr auto kCorkedWithin = 1500ms;
  constexpr auto kLookedFor = kCorkedWithin + 1500ms;
  constexpr int kPlays = 3;
  testkit::SoundSession session({kEndcue});
  ASSERT_TRUE(session.Start()) << session.server().error();
  const std::string file = session.dir().File("tone.wav");
  ASSERT_TRUE(WriteToneFile(file, 44100, 2, 4410));
  // The engine in this process, on the session's server through its Pulse protocol: endcue itself
  // never stops playing.
  ASSERT_EQ(setenv("PULSE_SERVER", session.server().Address().c_str(), 1), 0);
  ASSERT_EQ(setenv("PLAYOUT_PIPEWIRE", "off", 1), 0);
  ASSERT_TRUE(BASS_Init(1, 44100, 0, nullptr, nullptr)) << "error " << BASS_ErrorGetCode();
  soundkit::ServerQuery query;
  ASSERT_TRUE(query.Connect(session.server()));
  const soundkit::StallWatch& watch = session.WatchStalls();
  Ends ends;
  for (int play = 1; play <= kPlays; ++play) {
    const HSTREAM stream = BASS_StreamCreateFile(0, file.c_str(), 0, 0, 0);
    ASSERT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    ASSERT_NE(BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, Ends::Record, &ends), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
    ASSERT_TRUE(ends.WaitFor(play, 10s)) << "play " << play << " never ended";
    BASS_StreamFree(stream);
    if (play < kPlays) std::this_thread::sleep_for(100ms);  // endcue's pace
  }
  Clock::time_point last;
  {
    std::lock_guard guard(ends.lock);
    last = ends.last;
  }
  size_t judged = 0, corked = 0;
  while (Clock::now() < last + kLookedFor) {
    const Clock::time_point asked = Clock::now();
    const int look = query.Corked("playout");
    ASSERT_NE(look, -1) << "the engine's stream is not on the server";
    if (look == 1) ++corked;
    // The time allowed runs only while the machine runs: stalls since the end are added to it.
    Clock::duration stalled{};
    for (const auto& stall : watch.Stalls()) {
      const auto from = std::max(stall.begin, last), to = std::min(stall.end, asked);
      if (to > from) stalled += to - from;
    }
    if (asked - last - stalled >= kCorkedWithin) {
      ++judged;
      EXPECT_EQ(look, 1) << "still playing " << Ms(asked - last) << " ms after the last end ("
                         << Ms(stalled) << " ms of it stalled)";
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(judged, 5u) << "too few looks after the time allowed";
  EXPECT_GT(corked, 0u) << "never seen corked";
}

// --- No sound output at all ---

struct NoOutputCase {
  const char* name;
  const char* device;
  bool alsa_default_to_pulse;  // a .asoundrc that sends ALSA's default to a server not running
  int error;
  // PLAYOUT_PIPEWIRE: empty, as unset, tries a PipeWire daemon first; "off" does not.
  const char* playout_pipewire = "";
};

std::ostream& operator<<(std::ostream& out, const NoOutputCase& c) {
  return out << c.name;
}

class NoOutputTest : public ::testing::TestWithParam<NoOutputCase> {};

TEST_P(NoOutputTest, InitFailsWithTheDocumentedCodeAndNothingOnStandardError) {
  const NoOutputCase& c = GetParam();
  testkit::TempDir dir;
  const std::string home = dir.File("home");
  const std::string runtime = dir.File("runtime");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  if (c.alsa_default_to_pulse) {
    ASSERT_TRUE(testkit::WriteBytes(home + "/.asoundrc",
                                    "pcm.!default { type pulse }\nctl.!default { type pulse }\n"));
  }
  Program endcue;
  ASSERT_TRUE(endcue.Start(
      {kEndcue, c.device}, dir.path(),
      {{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"PLAYOUT_PIPEWIRE", c.playout_pipewire}},
      dir.File("stderr")));
  endcue.WaitFor([](const auto&) { return false; }, 10s);  // until its output ends
  const int status = endcue.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  std::vector<std::string> texts;
  for (const Program::Line& l : endcue.Lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Using device " + std::string(c.device),
                                             "BASS_Init error " + std::to_string(c.error)}));
  EXPECT_EQ(ReadFile(dir.File("stderr")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Alsa, NoOutputTest,
    ::testing::Values(NoOutputCase{"DefaultToPulseNoServer", "1", true, PLAYOUT_ERROR_DEVICE_OPEN},
                      NoOutputCase{"SystemDefaultNoServer", "1", false, PLAYOUT_ERROR_DEVICE_OPEN},
                      NoOutputCase{"MinusOneIsTheDefault", "-1", true, PLAYOUT_ERROR_DEVICE_OPEN},
                      NoOutputCase{"PipeWireOff", "1", true, PLAYOUT_ERROR_DEVICE_OPEN, "off"},
                      NoOutputCase{"MinusOnePipeWireOff", "-1", false, PLAYOUT_ERROR_DEVICE_OPEN,
                                   "off"},
                      NoOutputCase{"AlsaDefaultNoServer", "2", true, PLAYOUT_ERROR_DEVICE_OPEN},
                      NoOutputCase{"NoSuchNumber", "1000000", false, PLAYOUT_ERROR_NO_DEVICE},
                      NoOutputCase{"NegativeNumber", "-2", false, PLAYOUT_ERROR_NO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
