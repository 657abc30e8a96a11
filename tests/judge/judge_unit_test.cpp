// The judge's pure logic: the position code, the verdicts and their precedence, the options, each
// round's figures from a recording, when the judge stops watching, and the CSV.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judging.h"
#include "position_code.h"
#include "progress.h"
#include "report.h"
#include "round_judging.h"
#include "rounds.h"

namespace {

using judge::Verdict;
using soundkit::Clock;

// --- The position code: encode, scale as a gain would, round to 16 bits, decode. ---

struct CodeCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique within the table and
  // made of letters, digits or underscores.
  const char* name;
  int64_t frames;  // the file's length
  // Stands in for a volume setting between the file and the recording; above 1 it amplifies.
  double gain;
  int64_t window;  // heard frames decoded together
  int step;        // file frames per heard frame
  // How far the decoded position may be from the true one, in file frames.
  double tolerance;
};

// GoogleTest finds this by its argument's type and prints the case's name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}

class PositionCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(PositionCode, HeardFramesDecodeToTheirPlaceInTheFile) {
  const CodeCase& c = GetParam();
  // The last start is the latest whose whole window still lies in the file: with 32 heard frames
  // at step 2 it is 44100 - 64 = 44036, and the last frame encoded is 44036 + 31 * 2 = 44098.
  for (const int64_t index :
       {int64_t{0}, int64_t{1}, c.frames / 3, c.frames / 2, c.frames - c.window * c.step}) {
    std::vector<int16_t> heard;
    for (int64_t k = 0; k < c.window; ++k) {
      int16_t left = 0;
      int16_t right = 0;
      // A step of 2 takes every other file frame, as a sink at half the file's rate would hear it.
      judge::EncodeFrame(index + k * c.step, c.frames, &left, &right);
      // The cast does not saturate, so a case's gain has to keep the scaled code within 16 bits.
      heard.push_back(static_cast<int16_t>(std::lround(left * c.gain)));
      heard.push_back(static_cast<int16_t>(std::lround(right * c.gain)));
    }
    // The buffer holds left and right in turn, so the window counts pairs of samples. The result
    // is the file position of the window's first frame, whatever the gain: the decoder is not told
    // it.
    EXPECT_NEAR(judge::DecodeRun(heard.data(), c.window, c.frames, c.step), double(index),
                c.tolerance)
        << "frame " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PositionCode,
    ::testing::Values(CodeCase{"OneFrameFullLevel", 44100, 1.0, 1, 1, 1.5},
                      CodeCase{"FourFramesHalfLevel", 44100, 0.5, 4, 1, 2},
                      CodeCase{"SixtyFourFramesAtFivePercent", 44100, 0.05, 64, 1, 3},
                      CodeCase{"EveryOtherFrameAsAtHalfTheRate", 44100, 0.8, 32, 2, 1},
                      CodeCase{"TenSecondFileWholePassage", 441000, 1.0, 441, 1, 2},
                      CodeCase{"AmplifiedToNearFullScale", 44100, 1.09, 8, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A window without signal has no position, and NaN says so where a number could be taken for a
// real frame. The right sample carries the position: it starts below -80% of the level at frame 0
// and ends at the mirrored value on the last frame.
TEST(PositionCodeEdges, SilenceDecodesToNothingAndTheCodeSpansTheFile) {
  const std::vector<int16_t> silence(16, 0);
  EXPECT_TRUE(std::isnan(judge::DecodeRun(silence.data(), 8, 44100, 1)));
  int16_t left = 0;
  int16_t first = 0;
  int16_t last = 0;
  judge::EncodeFrame(0, 44100, &left, &first);
  judge::EncodeFrame(44099, 44100, &left, &last);
  // The second call overwrote the left sample of the first, so this checks the level at the file's
  // last frame.
  EXPECT_EQ(left, judge::kLevel);
  EXPECT_EQ(first, -last);
  EXPECT_LT(first, -judge::kLevel * 0.8);
}

// --- The verdicts, in their order of precedence. ---

judge::RoundFacts Fine() {
  // The base that each verdict case spoils. The cue is 990 ms into a one-second file at 44.1 kHz
  // (990 * 44.1 = 43659), which leaves a tail of 441 frames, and 44099 is the index of the last
  // frame. The fractions of a frame and the 0.1 ms are well within the limits.
  judge::RoundFacts f;
  f.heard = true;
  f.cue = 43659;
  f.start = 43659.2;
  f.last = 44099;
  f.end = 44099.1;
  f.syncs = 1;
  f.endsync_after_heard_ms = 0.1;
  return f;
}

struct VerdictCase {
  const char* name;
  // A plain function pointer, so the table can mix the named faults below with lambdas, as long as
  // those capture nothing.
  void (*fault)(judge::RoundFacts*);
  Verdict expected;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
  *os << c.name;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, TheFirstFaultNamesTheRound) {
  judge::RoundFacts facts = Fine();
  GetParam().fault(&facts);
  // The limits are 0.5 ms early, 5 ms late, 44 frames (about 1 ms at 44.1 kHz) off at either end
  // of the sound, and 5000 ms until an EndSync counts as missing. Comparing the names makes a
  // failure show the verdicts as words.
  EXPECT_EQ(judge::VerdictName(judge::Judge(facts, judge::Limits{0.5, 5, 44, 5000})),
            std::string(judge::VerdictName(GetParam().expected)));
}

void Late(judge::RoundFacts* f) {
  // Just past the 5 ms limit.
  f->endsync_after_heard_ms = 5.2;
}
void Early(judge::RoundFacts* f) {
  // Negative means that the EndSync came before the end of the sound; this is just past the 0.5 ms
  // allowed.
  f->endsync_after_heard_ms = -0.6;
}
void Twice(judge::RoundFacts* f) {
  f->syncs = 2;
}
void Never(judge::RoundFacts* f) {
  f->syncs = 0;
}
void Cut(judge::RoundFacts* f) {
  // One frame more than the 44 that may be lacking at the end.
  f->end = 44099 - 45;
}
void Elsewhere(judge::RoundFacts* f) {
  // One frame more than the 44 allowed before the cue; the table has a case for the same distance
  // after it.
  f->start = 43659 - 45;
}
void Nothing(judge::RoundFacts* f) {
  // The other figures stay as in a good round, so the flag alone has to give the verdict.
  f->heard = false;
}

// The cases with several faults fix the order link by link: silent, wrong-cue, truncated, missing,
// double, then early. A new verdict needs a case against each neighbour in that order, or its
// place is not checked.
INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(
        VerdictCase{"Fine", [](judge::RoundFacts*) {}, Verdict::kOk},
        VerdictCase{"WithinBothLimits",
                    [](judge::RoundFacts* f) {
                      // All three figures sit exactly on their limits, which shows that the limits
                      // themselves still pass: 0.5 ms early, 44 frames after the cue and 44 frames
                      // short of the end.
                      f->endsync_after_heard_ms = -0.5;
                      f->start = 43659 + 44;
                      f->end = 44099 - 44;
                    },
                    Verdict::kOk},
        VerdictCase{"LateAtTheLimitIsOk",
                    [](judge::RoundFacts* f) { f->endsync_after_heard_ms = 5; }, Verdict::kOk},
        VerdictCase{"Late", Late, Verdict::kLate}, VerdictCase{"Early", Early, Verdict::kEarly},
        VerdictCase{"DoubleBeforeEarly", [](judge::RoundFacts* f) { Twice(f), Early(f); },
                    Verdict::kDouble},
        VerdictCase{"MissingBeforeLate", [](judge::RoundFacts* f) { Never(f), Late(f); },
                    Verdict::kMissing},
        VerdictCase{"LateWithinTheTimeoutOfTheEndHeard",
                    [](judge::RoundFacts* f) { f->endsync_after_heard_ms = 5000; }, Verdict::kLate},
        VerdictCase{"BeyondTheTimeoutOfTheEndHeardIsMissing",
                    [](judge::RoundFacts* f) { f->endsync_after_heard_ms = 5000.1; },
                    Verdict::kMissing},
        VerdictCase{"TooLateBeforeDouble",
                    [](judge::RoundFacts* f) { Twice(f), f->endsync_after_heard_ms = 6000; },
                    Verdict::kMissing},
        VerdictCase{"TruncatedBeforeMissing", [](judge::RoundFacts* f) { Cut(f), Never(f); },
                    Verdict::kTruncated},
        VerdictCase{"WrongCueBeforeTruncated",
                    [](judge::RoundFacts* f) { Elsewhere(f), Cut(f), Twice(f); },
                    Verdict::kWrongCue},
        VerdictCase{"StartedLateIsWrongCue", [](judge::RoundFacts* f) { f->start = 43659 + 45; },
                    Verdict::kWrongCue},
        VerdictCase{"SilentBeforeAll",
                    [](judge::RoundFacts* f) { Nothing(f), Elsewhere(f), Never(f); },
                    Verdict::kSilent}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The end a missing EndSync is counted from. ---

struct RoundEndCase {
  const char* name;
  // The sound expected after the start line, from the cue to the file's end.
  int tail_ms;
  std::optional<std::pair<int, int>> heard_ms;  // first and last heard, from the start line
  int expected_ms;                              // the round's end, from the start line
};

void PrintTo(const RoundEndCase& c, std::ostream* os) {
  *os << c.name;
}

class RoundEnds : public ::testing::TestWithParam<RoundEndCase> {};

// The end is the last sample heard, but no later than one file length after the first; with
// nothing heard it is the start line plus the tail. For sound from 5 to 9000 ms and a file of 1000
// ms, that gives 5 + 1000 = 1005 ms.
TEST_P(RoundEnds, TheLastSampleHeardOrElseTheExpectedEnd) {
  const RoundEndCase& c = GetParam();
  using std::chrono::milliseconds;
  // The instant itself does not matter: the other times are offsets from it and the check is on
  // the difference.
  const Clock::time_point started = Clock::now();
  std::optional<judge::HeardTimes> heard;
  if (c.heard_ms) {
    heard = judge::HeardTimes{started + milliseconds(c.heard_ms->first),
                              started + milliseconds(c.heard_ms->second)};
  }
  // The last argument is the file's length, which caps a sound that goes on, such as noise after
  // the tail.
  const Clock::time_point end =
      judge::RoundEnd(started, milliseconds(c.tail_ms), heard, milliseconds(1000));
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(end - started).count(), c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundEnds,
    ::testing::Values(
        RoundEndCase{"NothingHeardTheStartLinePlusTheTail", 10, std::nullopt, 10},
        RoundEndCase{"HeardOnTime", 10, std::make_pair(6, 16), 16},
        // The sound came 400 ms after its line: the line plus the tail puts the end 400 ms
        // before it was heard, and a timeout counted from there runs out that much sooner.
        RoundEndCase{"HeardLate", 10, std::make_pair(400, 410), 410},
        RoundEndCase{"CutShortEndsWhereHeard", 500, std::make_pair(5, 105), 105},
        RoundEndCase{"SoundLongerThanTheFileEndsAFileLengthAfterItsStart", 10,
                     std::make_pair(5, 9000), 1005}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The options. ---

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  judge::ParseResult result;
  const char* error_part;  // in the message of a usage error
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class OptionParsing : public ::testing::TestWithParam<OptionCase> {};

// A refusal must name what was wrong, so the table gives a part of the message, mostly the
// option's own name.
TEST_P(OptionParsing, ReadsOrRefusesWithAReason) {
  const OptionCase& c = GetParam();
  judge::Options options;
  std::string error;
  EXPECT_EQ(judge::ParseOptions(c.args, &options, &error), c.result);
  // An empty part is found in any string, so for the cases that run or ask for help this checks
  // nothing about the message.
  EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
}

// The refused values lie just outside what is accepted or are of the wrong kind: 0 or 2.5 rounds,
// one channel, a negative time. A start-up allowance of -1 is refused here, while 0 is accepted in
// the test of given values below.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionParsing,
    ::testing::Values(
        OptionCase{"ProgramOnly", {"--", "endcue", "1"}, judge::ParseResult::kRun, ""},
        OptionCase{"Help", {"--help"}, judge::ParseResult::kHelp, ""},
        OptionCase{"NoProgram", {"--rounds", "3"}, judge::ParseResult::kUsageError, "PROGRAM"},
        OptionCase{"PipeWire", {"--server", "pipewire", "--", "x"}, judge::ParseResult::kRun, ""},
        OptionCase{"UnknownServer",
                   {"--server", "jack", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "pulse or pipewire"},
        OptionCase{
            "NoRounds", {"--rounds", "0", "--", "x"}, judge::ParseResult::kUsageError, "--rounds"},
        OptionCase{"FractionalRounds",
                   {"--rounds", "2.5", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "--rounds"},
        OptionCase{"NegativeStartUp",
                   {"--start-s", "-1", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "--start-s"},
        OptionCase{"NegativeEarly",
                   {"--early-ms", "-1", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "--early-ms"},
        OptionCase{"SinkRateTooLow",
                   {"--sink-rate", "100", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "--sink-rate"},
        OptionCase{
            "Mono", {"--channels", "1", "--", "x"}, judge::ParseResult::kUsageError, "--channels"},
        OptionCase{"ValueMissing", {"--csv"}, judge::ParseResult::kUsageError, "needs a value"},
        OptionCase{"Unknown",
                   {"--loud", "1", "--", "x"},
                   judge::ParseResult::kUsageError,
                   "unknown option --loud"},
        OptionCase{
            "ProgramWithoutSeparator", {"endcue"}, judge::ParseResult::kUsageError, "after --"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionValues, DefaultsAndGivenValuesLandInTheirFields) {
  judge::Options defaults;
  std::string error;
  // The --rounds 9 stands after the separator, so it must reach the program's arguments and leave
  // the judge's own options alone.
  ASSERT_EQ(judge::ParseOptions({"--", "endcue", "--rounds", "9"}, &defaults, &error),
            judge::ParseResult::kRun);
  EXPECT_EQ(defaults.early_ms, 0.5);
  EXPECT_EQ(defaults.late_ms, 5);
  EXPECT_EQ(defaults.sink_rate, 0);  // the file's
  EXPECT_EQ(defaults.rate, 44100);
  EXPECT_EQ(defaults.channels, 2);
  EXPECT_EQ(defaults.length_s, 1);
  EXPECT_EQ(defaults.start_s, 30);
  // What follows -- is the program's, options and all.
  EXPECT_EQ(defaults.program, (std::vector<std::string>{"endcue", "--rounds", "9"}));

  // A fresh object, so nothing is left over from the parse above. Each field whose default was
  // checked there gets a different value here, which shows up an option that is accepted but not
  // stored.
  judge::Options given;
  ASSERT_EQ(
      judge::ParseOptions({"--sink-rate", "48000", "--rounds",   "100", "--timeout-s", "2.5",
                           "--early-ms",  "1",     "--late-ms",  "7",   "--csv",       "r.csv",
                           "--plot",      "r.png", "--length-s", "2",   "--rate",      "22050",
                           "--channels",  "4",     "--start-s",  "0",   "--",          "a.exe"},
                          &given, &error),
      judge::ParseResult::kRun)
      << error;
  EXPECT_EQ(given.sink_rate, 48000);
  EXPECT_EQ(given.rounds, 100);
  EXPECT_EQ(given.timeout_s, 2.5);
  EXPECT_EQ(given.early_ms, 1);
  EXPECT_EQ(given.late_ms, 7);
  EXPECT_EQ(given.csv, "r.csv");
  EXPECT_EQ(given.plot, "r.png");
  EXPECT_EQ(given.length_s, 2);
  EXPECT_EQ(given.rate, 22050);
  EXPECT_EQ(given.channels, 4);
  EXPECT_EQ(given.start_s, 0);
}

// --- Each round's figures from a recording: which sound is whose, where from, when it ended. ---

// A round of a scripted program: its cue, what it played (the tail from `played_ms`, none where
// negative), and how long after the previous round's EndSync its line came.
struct ScriptRound {
  // Position in the file, in milliseconds; the script's lines announce it, whatever is then
  // played.
  int cue_ms;
  // Differs from the cue to script a wrong start.
  int played_ms;
  // For the first round, counted from 100 ms on the script's clock.
  double after_previous_ms;
};

// What the rig would have measured of the script: a sink at the file's rate whose renders of 10 ms
// each arrive as its clock plays them; each round's sound begins 3 ms after its line and its
// EndSync comes 1 ms after the sound's end.
struct Scripted {
  // Left and right samples in turn, silent where no round plays.
  std::vector<int16_t> rec;
  std::vector<soundkit::Chunk> chunks;
  std::vector<soundkit::Line> lines;
};

constexpr int64_t kFileFrames = 44100;

// Rounds down to a whole frame at 44.1 kHz: 990 ms is frame 43659. It serves for places in the
// file and in the recording alike.
int64_t FrameAt(double ms) {
  return static_cast<int64_t>(ms * 44.1);
}

// Lines, chunks and the judge's "now" all take their times from here, so they share one clock that
// starts at zero and does not depend on when the test runs.
Clock::time_point At(double ms) {
  return Clock::time_point{} + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

// Walks through the rounds with one running time, which holds the previous EndSync at the top of
// the loop. For a first round cued and played at 990 ms: line at 100 ms, sound from 103 to 113 ms,
// EndSync at 114 ms.
Scripted Script(const std::vector<ScriptRound>& rounds) {
  Scripted s;
  double line_ms = 100;
  // A second for each round and one to spare, after the first 100 ms. The loop below writes
  // without a bounds check, so a script with longer pauses needs more room here.
  s.rec.assign(static_cast<size_t>(FrameAt(line_ms + 1000.0 * double(rounds.size() + 1))) * 2, 0);
  for (const ScriptRound& r : rounds) {
    line_ms += r.after_previous_ms;
    const int64_t cue = FrameAt(r.cue_ms);
    // The program reports bytes, four to a frame of 16-bit stereo: a length of 176400, and 174636
    // for a cue at 990 ms.
    s.lines.push_back(
        {"Length is " + std::to_string(kFileFrames * 4) + ", cuepos is " + std::to_string(cue * 4),
         At(line_ms)});
    s.lines.push_back({"Starting playback.", At(line_ms)});
    const double began_ms = line_ms + 3;
    // A silent round still takes the time of its tail from the cue, so its EndSync comes when it
    // would have come with sound.
    const int64_t from = r.played_ms >= 0 ? FrameAt(r.played_ms) : cue;
    for (int64_t f = from; r.played_ms >= 0 && f < kFileFrames; ++f) {
      // The first frame played lands where the sound begins in the recording, and the rest follow
      // one for one, since sink and file have the same rate. Each sample keeps the code of its
      // place in the file, so a wrong start can be read from the sound.
      const size_t at = static_cast<size_t>(FrameAt(began_ms) + f - from) * 2;
      judge::EncodeFrame(f, kFileFrames, &s.rec[at], &s.rec[at + 1]);
    }
    line_ms = began_ms + double(kFileFrames - from) / 44.1 + 1;
    s.lines.push_back({"EndSync (channel 1)", At(line_ms)});
  }
  const int64_t frames = static_cast<int64_t>(s.rec.size() / 2);
  // Each chunk gives the count of frames up to its end and the time at which it begins: the first
  // ends at frame 441 and is stamped 0 ms, the second ends at 882 and is stamped 10 ms. Frame and
  // time thus agree with FrameAt and At, which the expected latencies rely on.
  for (int64_t k = 0; k * 441 < frames; ++k)
    s.chunks.push_back({(k + 1) * 441, At(k * 10.0), true});
  return s;
}

struct JudgedCase {
  const char* name;
  std::vector<ScriptRound> rounds;
  std::vector<const char*> verdicts;
};

void PrintTo(const JudgedCase& c, std::ostream* os) {
  *os << c.name;
}

class JudgedRounds : public ::testing::TestWithParam<JudgedCase> {};

// Runs a script through ReadRounds and JudgeRounds together, so it covers both how the lines are
// split into rounds and which stretch of the recording each round is given.
TEST_P(JudgedRounds, EachRoundIsJudgedOnItsOwnSound) {
  const JudgedCase& c = GetParam();
  const Scripted s = Script(c.rounds);
  const soundkit::SinkTimeline sink(s.chunks, Clock::time_point::min(), 44100);
  judge::Judging judging;
  judging.shape = {44100, 2, kFileFrames};
  judging.sink_rate = 44100;
  judging.limits = judge::Limits{0.5, 5, 44, 5000};
  judging.rounds = c.rounds.size();
  // 1000 s, far beyond the end of any script in the table and the 5 s timeout after it, so no
  // round is still waiting for its EndSync.
  judging.now = At(1e6);
  const std::vector<judge::RoundResult> results =
      judge::JudgeRounds(soundkit::ReadRounds(s.lines), s.rec, sink, {}, judging);
  std::vector<std::string> verdicts;
  for (const judge::RoundResult& r : results) verdicts.push_back(judge::VerdictName(r.verdict));
  // Compares the number of rounds too, so a round that is left out fails here and does not just
  // shorten the loop below.
  EXPECT_EQ(verdicts, std::vector<std::string>(c.verdicts.begin(), c.verdicts.end()));
  for (size_t r = 0; r < results.size(); ++r) {
    // The figures below are those of a round played as scripted; a silent or wrongly cued round
    // has others.
    if (results[r].verdict != Verdict::kOk) continue;
    // The script's own delays must come back: 3 ms from line to sound and 1 ms from the sound's
    // end to EndSync. The tolerance of 0.05 ms is about two frames.
    EXPECT_NEAR(results[r].start_latency_ms, 3, 0.05) << "round " << r + 1;
    EXPECT_NEAR(results[r].endsync_after_heard_ms, 1, 0.05) << "round " << r + 1;
    // The samples were written unscaled, so the gain is 1 and next to nothing differs from the
    // file.
    EXPECT_NEAR(results[r].gain, 1, 0.001) << "round " << r + 1;
    EXPECT_LT(results[r].diff_pct, 0.01) << "round " << r + 1;
  }
}

// Rounds with 1 ms between an EndSync and the next line. After a first round cued at 990 ms, with
// its EndSync at 114 ms, the next line comes at 115 ms and its sound at 118 ms, 5 ms after the
// previous sound ended.
std::vector<ScriptRound> BackToBack(int count, int first_cue_ms, int second_cue_ms) {
  std::vector<ScriptRound> rounds;
  for (int r = 0; r < count; ++r) {
    const int cue = r % 2 == 0 ? first_cue_ms : second_cue_ms;
    rounds.push_back({cue, cue, r == 0 ? 0.0 : 1.0});
  }
  return rounds;
}

// In the last case a wrong cue (900 ms played for 980) is followed by a silent round, with good
// rounds on either side. Their ok shows that a fault does not spill over, and that the silent
// round is not given a neighbour's sound.
INSTANTIATE_TEST_SUITE_P(
    Table, JudgedRounds,
    ::testing::Values(
        JudgedCase{"Paced", {{990, 990, 0}, {990, 990, 200}, {990, 990, 200}}, {"ok", "ok", "ok"}},
        // The next line comes 12 to 15 ms after the sound began (its EndSync 1 ms after the end).
        JudgedCase{"BackToBackAlternating990And980",
                   BackToBack(6, 990, 980),
                   {"ok", "ok", "ok", "ok", "ok", "ok"}},
        JudgedCase{"BackToBackFaultsStillShow",
                   {{990, 990, 0}, {980, 900, 1}, {990, -1, 1}, {980, 980, 1}},
                   {"ok", "wrong-cue", "silent", "ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitGain, TheGainThatFitsAndWhatIsLeft) {
  constexpr int64_t kCount = 200;
  std::vector<int16_t> heard;
  for (int64_t k = 0; k < kCount; ++k) {
    int16_t left = 0;
    int16_t right = 0;
    judge::EncodeFrame(1000 + k, kFileFrames, &left, &right);
    heard.push_back(static_cast<int16_t>(left / 2));
    // The error changes sign from frame to frame, so it nearly cancels out in the fit: the gain
    // stays at a half and the 100 steps are left over as error.
    heard.push_back(static_cast<int16_t>(right / 2 + (k % 2 == 0 ? 100 : -100)));
  }
  // The heard frames start at file frame 1000 and follow it one for one, hence the step of 1.
  const judge::Fit fit = judge::FitGain(heard.data(), kCount, 1000, 1, kFileFrames);
  EXPECT_NEAR(fit.gain, 0.5, 0.001);
  // 100 steps off in every right sample, within the halving's rounding.
  EXPECT_NEAR(fit.squared_error / kCount, 100.0 * 100.0, 300);
}

// --- When the judge stops watching. ---

struct StopCase {
  const char* name;
  std::vector<soundkit::Line> lines;
  // Milliseconds since the program's start, on the same clock as the lines.
  double now_ms;
  bool running;
  bool stop;
  const char* reason_part;  // in the reason; "" for the rounds asked for being over
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

// `count` lines "chatter", 50 ms apart from `from_ms`.
std::vector<soundkit::Line> Chatter(std::vector<soundkit::Line> lines, double from_ms, int count) {
  // The given lines come first and stay in order. 600 lines from 10 ms end at 10 + 599 * 50 =
  // 29960 ms.
  for (int i = 0; i < count; ++i) lines.push_back({"chatter", At(from_ms + 50.0 * i)});
  return lines;
}

// Round 1, cued 10 ms before the end, from 100 ms; its EndSync at 120 ms.
std::vector<soundkit::Line> OneRound(bool synced) {
  // The cue is 176400 - 174636 = 1764 bytes before the end, which is 441 frames or 10 ms.
  std::vector<soundkit::Line> lines = {{"Length is 176400, cuepos is 174636", At(99)},
                                       {"Starting playback.", At(100)}};
  // Without it the round is left open: its sound should end at 110 ms, and with a timeout of 1 s
  // the wait is over at 1110 ms. The table looks at 1000 and at 1111 ms.
  if (synced) lines.push_back({"EndSync (channel 1)", At(120)});
  return lines;
}

class Stopping : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopping, StopsWhenTheRoundsAreOverOrProgressEnds) {
  const StopCase& c = GetParam();
  judge::Watching watching;
  watching.rounds = 2;
  watching.timeout = std::chrono::seconds(1);
  // Together with the timeout this gives a program 31 s to write its first round: the table still
  // waits at 30900 ms and stops at 31001 ms.
  watching.start_up = std::chrono::seconds(30);
  watching.file_length = std::chrono::seconds(1);
  // 44100 frames of 4 bytes. With it the byte counts in the program's lines become times.
  watching.bytes_per_second = 176400;
  const judge::Seen seen{c.lines, At(0), At(c.now_ms), c.running, false};
  // The callback reports that nothing was heard, so a round's end is worked out from its start
  // line and its tail.
  const judge::Decision d =
      judge::DecideStop(seen, watching, [] { return std::optional<judge::HeardTimes>(); });
  EXPECT_EQ(d.stop, c.stop) << d.reason;
  // When the rounds asked for are over, the reason has to be empty. The search below cannot check
  // that, since it finds an empty part in any reason.
  if (c.stop && *c.reason_part == '\0') {
    EXPECT_EQ(d.reason, "");
  }
  EXPECT_NE(d.reason.find(c.reason_part), std::string::npos) << d.reason;
}

// The second round starts at 300 ms and has its EndSync at 320 ms. A third start line, where
// `third` is above 0, is one more than the two rounds asked for.
std::vector<soundkit::Line> TwoRounds(int third) {
  std::vector<soundkit::Line> lines = OneRound(true);
  lines.push_back({"Starting playback.", At(300)});
  lines.push_back({"EndSync (channel 1)", At(320)});
  if (third > 0) lines.push_back({"Starting playback.", At(third)});
  return lines;
}

// After the last round's EndSync at 320 ms the judge still waits at 700 ms, in case a second one
// comes, and is done at 821 ms. A further start line cuts this short: one at 330 ms ends the watch
// by 331 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, Stopping,
    ::testing::Values(
        StopCase{"WaitingForTheFirstRound", {}, 5000, true, false, ""},
        StopCase{"NoLineAtAll", {}, 31001, true, true, "0 lines, none of them a round's"},
        // Lines that are not a round's do not hold the judge: the start-up allowance and the
        // timeout count from the program's start.
        StopCase{"ChatterWithinTheStartUp", Chatter({}, 10, 600), 30900, true, false, ""},
        StopCase{
            "ChatterWithoutARound", Chatter({}, 10, 630), 31500, true, true,
            "630 lines, none of them a round's; the last: \"chatter\" \"chatter\" \"chatter\""},
        StopCase{"QuietAfterARound", OneRound(true), 2000, true, false, ""},
        StopCase{"ChatterAfterARound", Chatter(OneRound(true), 200, 50), 2200, true, true,
                 "50 lines since the last round's line"},
        StopCase{"EndSyncWithinTheTimeout", OneRound(false), 1000, true, false, ""},
        // Nothing heard: the end is the line plus the tail (10 ms), the timeout a second.
        StopCase{"NoEndSyncWithinTheTimeout", OneRound(false), 1111, true, true,
                 "no EndSync in round 1 within 1 s of its end"},
        StopCase{"TheLastRoundGetsTimeForASecondEndSync", TwoRounds(0), 700, true, false, ""},
        StopCase{"TheLastRoundIsOver", TwoRounds(0), 821, true, true, ""},
        StopCase{"TheNextRoundStarted", TwoRounds(330), 331, true, true, ""},
        StopCase{"TheProgramEnded", OneRound(true), 400, false, true, "the program ended"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The CSV. ---

// The header is the table's names (judge/csv_columns.tsv), each with a field in every row.
TEST(Csv, TheHeaderIsTheTableAndEveryColumnHasAField) {
  std::ifstream table(ENDCUE_CSV_TABLE);
  std::string names;
  for (std::string line; std::getline(table, line);) {
    // The name is what stands before the first tab; a line without a tab counts as a whole.
    names += (names.empty() ? "" : ",") + line.substr(0, line.find('\t'));
  }
  EXPECT_EQ(judge::CsvHeader(), names);
  // Also catches a table that could not be read: the names would then be empty.
  EXPECT_EQ(names.substr(0, 14), "round,verdict,");

  // The verdict is left at its initial value, which the row below shows to be ok.
  judge::RoundResult x;
  x.facts = Fine();
  x.start_latency_ms = 3.25;
  x.endsync_after_heard_ms = 0.1;
  x.gain = 0.5;
  x.diff_pct = 0.01;
  x.hole = true;
  // The figures have three decimals and the frame counts that are whole have none. The 1 before
  // the last field is the hole, the one flag set here.
  EXPECT_EQ(judge::CsvRow(7, x),
            "7,ok,0.100,3.250,0.010,0.500,1,43659,43659.200,44099,44099.100,0,1,0");
  EXPECT_EQ(judge::CsvField("heard_end_frame", 7, x), "44099.100");
  // An unknown name gives no value, which differs from the empty field of a figure that was not
  // measured.
  EXPECT_EQ(judge::CsvField("no_such_column", 7, x), std::nullopt);
  // The start and end heard keep their numbers in the facts, yet their fields must come out empty
  // once nothing was heard. The cue, the file's last frame and the count of EndSyncs do not depend
  // on the sound and stay.
  x.facts.heard = false;
  // NaN marks a figure that could not be measured; the row leaves its field empty, so that no
  // "nan" reaches a reader of the CSV.
  x.start_latency_ms = x.endsync_after_heard_ms = x.gain = x.diff_pct = NAN;
  x.verdict = Verdict::kSilent;
  EXPECT_EQ(judge::CsvRow(8, x), "8,silent,,,,,1,43659,,44099,,0,1,0");
}

// --- The CPU line of the summary, which scripts read. ---

struct CpuCase {
  const char* name;
  // Seconds of the program, of the server and of the run; the first two may be unknown.
  judge::CpuUse cpu;
  const char* line;
};

void PrintTo(const CpuCase& c, std::ostream* os) {
  *os << c.name;
}

class CpuLines : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuLines, EachFigureToTheMillisecondOrUnknown) {
  EXPECT_EQ(judge::CpuLine(GetParam().cpu), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuLines,
    ::testing::Values(
        CpuCase{"BothRead",
                {0.4125, 1.23, 23.4567},
                "cpu: program 0.412 s, server 1.230 s, in 23.457 s of the program's run"},
        CpuCase{"ServerGone",
                {0.05, std::nullopt, 2},
                "cpu: program 0.050 s, server unknown, in 2.000 s of the program's run"},
        CpuCase{"NeitherRead",
                {std::nullopt, std::nullopt, 0},
                "cpu: program unknown, server unknown, in 0.000 s of the program's run"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
