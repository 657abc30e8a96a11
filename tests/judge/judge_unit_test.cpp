// The judge's pure logic: the position code, the verdicts and their precedence, the options, the
// reading of endcue's lines into rounds, and the summary's figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "judging.h"
#include "pipewire_recorder.h"
#include "position_code.h"

namespace {

using judge::Verdict;
using soundkit::Clock;

// --- The position code: encode, scale as a gain would, round to 16 bits, decode. ---

struct CodeCase {
  const char* name;
  int64_t frames;  // the file's length
  double gain;
  int64_t window;  // heard frames decoded together
  int step;        // file frames per heard frame
  double tolerance;
};

void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}

class PositionCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(PositionCode, HeardFramesDecodeToTheirPlaceInTheFile) {
  const CodeCase& c = GetParam();
  for (const int64_t index :
       {int64_t{0}, int64_t{1}, c.frames / 3, c.frames / 2, c.frames - c.window * c.step}) {
    std::vector<int16_t> heard;
    for (int64_t k = 0; k < c.window; ++k) {
      int16_t left = 0;
      int16_t right = 0;
      judge::EncodeFrame(index + k * c.step, c.frames, &left, &right);
      heard.push_back(static_cast<int16_t>(std::lround(left * c.gain)));
      heard.push_back(static_cast<int16_t>(std::lround(right * c.gain)));
    }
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

TEST(PositionCodeEdges, SilenceDecodesToNothingAndTheCodeSpansTheFile) {
  const std::vector<int16_t> silence(16, 0);
  EXPECT_TRUE(std::isnan(judge::DecodeRun(silence.data(), 8, 44100, 1)));
  int16_t left = 0;
  int16_t first = 0;
  int16_t last = 0;
  judge::EncodeFrame(0, 44100, &left, &first);
  judge::EncodeFrame(44099, 44100, &left, &last);
  EXPECT_EQ(left, judge::kLevel);
  EXPECT_EQ(first, -last);
  EXPECT_LT(first, -judge::kLevel * 0.8);
}

// --- The verdicts, in their order of precedence. ---

judge::RoundFacts Fine() {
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
  EXPECT_EQ(judge::VerdictName(judge::Judge(facts, judge::Limits{0.5, 5, 44, 5000})),
            std::string(judge::VerdictName(GetParam().expected)));
}

void Late(judge::RoundFacts* f) {
  f->endsync_after_heard_ms = 5.2;
}
void Early(judge::RoundFacts* f) {
  f->endsync_after_heard_ms = -0.6;
}
void Twice(judge::RoundFacts* f) {
  f->syncs = 2;
}
void Never(judge::RoundFacts* f) {
  f->syncs = 0;
}
void Cut(judge::RoundFacts* f) {
  f->end = 44099 - 45;
}
void Elsewhere(judge::RoundFacts* f) {
  f->start = 43659 - 45;
}
void Nothing(judge::RoundFacts* f) {
  f->heard = false;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    ::testing::Values(
        VerdictCase{"Fine", [](judge::RoundFacts*) {}, Verdict::kOk},
        VerdictCase{"WithinBothLimits",
                    [](judge::RoundFacts* f) {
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
  int tail_ms;
  std::optional<std::pair<int, int>> heard_ms;  // first and last heard, from the start line
  int expected_ms;                              // the round's end, from the start line
};

void PrintTo(const RoundEndCase& c, std::ostream* os) {
  *os << c.name;
}

class RoundEnds : public ::testing::TestWithParam<RoundEndCase> {};

TEST_P(RoundEnds, TheLastSampleHeardOrElseTheExpectedEnd) {
  const RoundEndCase& c = GetParam();
  using std::chrono::milliseconds;
  const Clock::time_point started = Clock::now();
  std::optional<judge::HeardTimes> heard;
  if (c.heard_ms) {
    heard = judge::HeardTimes{started + milliseconds(c.heard_ms->first),
                              started + milliseconds(c.heard_ms->second)};
  }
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

TEST_P(OptionParsing, ReadsOrRefusesWithAReason) {
  const OptionCase& c = GetParam();
  judge::Options options;
  std::string error;
  EXPECT_EQ(judge::ParseOptions(c.args, &options, &error), c.result);
  EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
}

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
  ASSERT_EQ(judge::ParseOptions({"--", "endcue", "--rounds", "9"}, &defaults, &error),
            judge::ParseResult::kRun);
  EXPECT_EQ(defaults.early_ms, 0.5);
  EXPECT_EQ(defaults.late_ms, 5);
  EXPECT_EQ(defaults.sink_rate, 0);  // the file's
  EXPECT_EQ(defaults.rate, 44100);
  EXPECT_EQ(defaults.channels, 2);
  EXPECT_EQ(defaults.length_s, 1);
  // What follows -- is the program's, options and all.
  EXPECT_EQ(defaults.program, (std::vector<std::string>{"endcue", "--rounds", "9"}));

  judge::Options given;
  ASSERT_EQ(
      judge::ParseOptions(
          {"--sink-rate", "48000", "--rounds",   "100",   "--timeout-s", "2.5",   "--early-ms", "1",
           "--late-ms",   "7",     "--csv",      "r.csv", "--plot",      "r.png", "--length-s", "2",
           "--rate",      "22050", "--channels", "4",     "--",          "a.exe"},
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
}

// --- endcue's lines into rounds. ---

TEST(ReadRounds, EachStartOpensARoundThatTakesTheEndSyncsUntilTheNext) {
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const std::vector<soundkit::Program::Line> lines = {
      {"Using device 1", at(0)},
      {"EndSync (channel 1)", at(1)},  // before any round: nobody's
      {"Creating stream (round 1)", at(2)},
      {"Length is 176400, cuepos is 174636", at(3)},
      {"Starting playback.", at(4)},
      {"Waiting... isPlaying=1", at(5)},
      {"EndSync (channel 7)", at(15)},
      {"EndSync (channel 7)", at(16)},
      {"Creating stream (round 2)", at(100)},
      {"Starting playback.", at(101)},  // no length line
      {"Creating stream (round 3)", at(200)},
      {"Length is 12, cuepos is 4x", at(201)},  // not endcue's form
      {"Starting playback.", at(202)},
      {"EndSync (channel 9)", at(213)},
  };
  const std::vector<judge::RoundLines> rounds = judge::ReadRounds(lines);
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0].started, at(4));
  EXPECT_EQ(rounds[0].length_bytes, 176400);
  EXPECT_EQ(rounds[0].cue_bytes, 174636);
  EXPECT_EQ(rounds[0].syncs, (std::vector<Clock::time_point>{at(15), at(16)}));
  EXPECT_EQ(rounds[1].length_bytes, -1);
  EXPECT_TRUE(rounds[1].syncs.empty());
  EXPECT_EQ(rounds[2].cue_bytes, -1);
  EXPECT_EQ(rounds[2].syncs, (std::vector<Clock::time_point>{at(213)}));
}

// --- The summary's figures. ---

struct SpreadCase {
  const char* name;
  std::vector<double> values;
  judge::Spread expected;
};

void PrintTo(const SpreadCase& c, std::ostream* os) {
  *os << c.name;
}

class Spreads : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(Spreads, MedianNearestRankP95AndTheEnds) {
  const judge::Spread s = judge::SpreadOf(GetParam().values);
  const judge::Spread& e = GetParam().expected;
  EXPECT_EQ(s.count, e.count);
  EXPECT_DOUBLE_EQ(s.median, e.median);
  EXPECT_DOUBLE_EQ(s.p95, e.p95);
  EXPECT_DOUBLE_EQ(s.lowest, e.lowest);
  EXPECT_DOUBLE_EQ(s.highest, e.highest);
}

std::vector<double> OneToTwenty() {
  std::vector<double> v;
  for (int i = 20; i >= 1; --i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Spreads,
    ::testing::Values(SpreadCase{"None", {}, {0, 0, 0, 0, 0}},
                      SpreadCase{"One", {-2.5}, {1, -2.5, -2.5, -2.5, -2.5}},
                      SpreadCase{"EvenCountAveragesTheMiddle", {4, 1, 3, 2}, {4, 2.5, 4, 1, 4}},
                      SpreadCase{"TwentyP95IsTheNineteenth", OneToTwenty(), {20, 10.5, 19, 1, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The PipeWire recorder's placing of buffers on the graph's clock ---

// The buffer of one graph cycle: the position the cycle's report gives it, and whether the graph
// flagged its data as lost.
struct Cycle {
  int64_t ticks;
  bool lost = false;
};
// One call of the data thread: the buffers it finds queued, and the report it reads (the cycle of
// `report_ticks`).
struct Call {
  int64_t report_ticks;
  std::vector<Cycle> buffers;
};
struct PlacingCase {
  const char* name;
  std::vector<Call> calls;
  std::vector<soundkit::Passage> holes;
};

void PrintTo(const PlacingCase& c, std::ostream* os) {
  *os << c.name;
}

class GraphPlacing : public ::testing::TestWithParam<PlacingCase> {};

// Every buffer that arrived lands where its cycle's frames belong, and is timed by the cycle it
// was played in, however late the call that took it; frames lost in cycles without a call become
// a hole.
TEST_P(GraphPlacing, EachBufferIsPlacedAndTimedByItsOwnCycle) {
  constexpr int kRate = 44100;
  constexpr int64_t kQuantum = 256;
  constexpr int64_t kDistance = 256;
  auto time_of = [](int64_t ticks) { return int64_t{1000000000} + ticks * 1000000000 / kRate; };
  soundkit::GraphRecorder recorder(kRate, kDistance);
  std::vector<std::vector<int16_t>> data;  // kept while the recorder copies them
  for (const Call& call : GetParam().calls) {
    std::vector<std::pair<const int16_t*, int64_t>> buffers;
    for (const Cycle& c : call.buffers) {
      // Each buffer's frames say which cycle they come from.
      data.emplace_back(kQuantum * 2, static_cast<int16_t>(c.ticks / kQuantum + 1));
      buffers.emplace_back(c.lost ? nullptr : data.back().data(), kQuantum);
    }
    recorder.Take(buffers, static_cast<uint64_t>(call.report_ticks), time_of(call.report_ticks));
  }
  const std::vector<int16_t> samples = recorder.Samples();
  const soundkit::SinkTimeline sink(recorder.Chunks(), Clock::time_point::min(), kRate);
  const int64_t first_ticks = GetParam().calls.front().buffers.front().ticks;
  for (const Call& call : GetParam().calls) {
    for (const Cycle& c : call.buffers) {
      if (c.lost) continue;
      const int64_t frame = c.ticks - first_ticks;
      SCOPED_TRACE("the buffer of cycle " + std::to_string(c.ticks));
      ASSERT_LT(frame * 2, static_cast<int64_t>(samples.size()));
      EXPECT_EQ(samples[frame * 2], c.ticks / kQuantum + 1);
      const int64_t played_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    sink.PlayedAt(frame).time_since_epoch())
                                    .count();
      EXPECT_NEAR(played_ns, time_of(c.ticks - kDistance), 1000);
    }
  }
  const std::vector<soundkit::Passage> holes = recorder.Holes();
  ASSERT_EQ(holes.size(), GetParam().holes.size());
  for (size_t i = 0; i < holes.size(); ++i) {
    EXPECT_EQ(holes[i].begin, GetParam().holes[i].begin);
    EXPECT_EQ(holes[i].end, GetParam().holes[i].end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GraphPlacing,
    ::testing::Values(
        PlacingCase{"OnTime", {{0, {{0}}}, {256, {{256}}}, {512, {{512}}}, {768, {{768}}}}, {}},
        PlacingCase{"ALateCallThenOneOnTime",
                    {{0, {{0}}}, {512, {{256}}}, {512, {{512}}}, {768, {{768}}}},
                    {}},
        PlacingCase{"CatchingUpInOneCall",
                    {{0, {{0}}}, {768, {{256}, {512}, {768}}}, {1024, {{1024}}}},
                    {}},
        // The capture hands each cycle on one later for a while: nothing was lost.
        PlacingCase{"HandedOnACycleLaterForAWhile",
                    {{0, {{0}}},
                     {256, {}},
                     {512, {{256}}},
                     {768, {{512}}},
                     {1024, {{768}}},
                     {1280, {{1024}, {1280}}},
                     {1536, {{1536}}}},
                    {}},
        // Two cycles without a call: their frames are lost.
        PlacingCase{"CyclesWithoutACall",
                    {{0, {{0}}}, {768, {{768}}}, {1024, {{1024}}}, {1280, {{1280}}}},
                    {{256, 768}}},
        PlacingCase{"LossesInTwoCallsInARow",
                    {{0, {{0}}}, {512, {{512}}}, {1024, {{1024}}}, {1280, {{1280}}}},
                    {{256, 512}, {768, 1024}}},
        PlacingCase{"ALostBuffer",
                    {{0, {{0}}}, {256, {{256, true}}}, {512, {{512}}}, {768, {{768}}}},
                    {{256, 512}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hole in the recording makes a round unjudgeable when it falls in the round's time by the
// sink's clock, or inside the round's own sound whatever time the clock gives it. One render
// from frame 0 at time 0; the hole is frames [44100, 44356), timed at 1 s.
struct HoleCase {
  const char* name;
  int from_ms, to_ms;                    // the previous round's EndSync and this round's
  std::vector<soundkit::Passage> sound;  // the round's passages
  bool clean;
};

void PrintTo(const HoleCase& c, std::ostream* os) {
  *os << c.name;
}

class Holes : public ::testing::TestWithParam<HoleCase> {};

TEST_P(Holes, ARoundIsJudgedOnlyWithoutAHoleInItsTimeOrItsSound) {
  const Clock::time_point zero{};
  const soundkit::SinkTimeline sink({{200000, zero, true}}, Clock::time_point::min(), 44100);
  soundkit::Round round;
  round.clean = true;
  round.previous_synced = zero + std::chrono::milliseconds(GetParam().from_ms);
  round.synced = zero + std::chrono::milliseconds(GetParam().to_ms);
  round.passages = GetParam().sound;
  std::vector<soundkit::Round> rounds{round};
  soundkit::MarkHoles({{44100, 44356}}, sink, &rounds);
  EXPECT_EQ(rounds[0].clean, GetParam().clean);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Holes,
    ::testing::Values(HoleCase{"InTheRoundsTime", 900, 1100, {}, false},
                      HoleCase{
                          "InTheRoundsSoundTimedElsewhere", 2000, 3000, {{44000, 66050}}, false},
                      HoleCase{"JustBeforeTheRoundsSound", 2000, 3000, {{44356, 66406}}, true},
                      HoleCase{"Elsewhere", 2000, 3000, {{88200, 110250}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Renders of 353 frames, each handed over 0.1 ms after the sink's clock played it, but one that
// came late by `late_us`: only a delay of the threshold or more counts, from the render's time by
// the clock to its arrival.
TEST(LateRendersTest, OnlyRendersLateByTheThresholdOrMoreCount) {
  struct Row {
    const char* name;
    int late_us;
    bool counted;
  };
  constexpr int64_t kBlock = 353;
  for (const Row& row : {Row{"hand-over", 0, false}, Row{"just under", 900, false},
                         Row{"at the threshold", 1000, true}, Row{"a block late", 8000, true}}) {
    std::vector<soundkit::Recorder::Chunk> chunks;
    for (int64_t r = 0; r < 40; ++r) {
      const auto played =
          Clock::time_point{} + std::chrono::nanoseconds(r * kBlock * 1000000000 / 44100);
      const auto delay = std::chrono::microseconds(100 + (r == 20 ? row.late_us : 0));
      chunks.push_back({(r + 1) * kBlock, played + delay, true});
    }
    const soundkit::SinkTimeline sink(chunks, Clock::time_point::min(), 44100);
    const auto late = sink.LateRenders(std::chrono::milliseconds(1));
    ASSERT_EQ(late.size(), row.counted ? 1u : 0u) << row.name;
    if (row.counted) {
      EXPECT_EQ(late[0].first, sink.PlayedAt(20 * kBlock)) << row.name;
      EXPECT_EQ(late[0].second, chunks[20].when) << row.name;
    }
  }
}

}  // namespace
