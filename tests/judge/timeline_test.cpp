// The timeline (judge/timeline) as tables: which sound is which round's, lines into rounds, the
// sink's clock, holes, and the summary's figures. No sound server.
#include "timeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rounds.h"

namespace {

using soundkit::Clock;

Clock::time_point At(double ms) {
  return Clock::time_point{} + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

// --- Which passage is which round's. ---

struct RoundMarks {
  double started_ms;  // when its "Starting playback." line was read
  double synced_ms;   // when its first EndSync line was read; negative: none
};

struct AssignCase {
  const char* name;
  std::vector<RoundMarks> rounds;
  std::vector<double> began_ms;  // when each passage began by the sink's clock
  std::vector<std::vector<size_t>> expected;
};

void PrintTo(const AssignCase& c, std::ostream* os) {
  *os << c.name;
}

class Assignment : public ::testing::TestWithParam<AssignCase> {};

TEST_P(Assignment, EachPassageGoesToItsOwnRound) {
  const AssignCase& c = GetParam();
  std::vector<soundkit::RoundLines> rounds;
  for (const RoundMarks& m : c.rounds) {
    soundkit::RoundLines r;
    r.started = At(m.started_ms);
    if (m.synced_ms >= 0) r.syncs.push_back(At(m.synced_ms));
    rounds.push_back(r);
  }
  std::vector<Clock::time_point> began;
  for (const double ms : c.began_ms) began.push_back(At(ms));
  EXPECT_EQ(soundkit::AssignPassages(began, rounds), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Assignment,
    ::testing::Values(
        // 0.2 s apart, each heard 5 ms after its line, for 10 ms.
        AssignCase{
            "PacedRounds", {{0, 16}, {200, 216}, {400, 416}}, {5, 205, 405}, {{0}, {1}, {2}}},
        // Each round starts as soon as the last ended, cued alternately at 990 and 980 ms (10 and
        // 20 ms tails): the next line is read 12 ms after the sound began, within kLineLag, but
        // after the round's own EndSync.
        AssignCase{"BackToBackAlternatingCues",
                   {{0, 14}, {15, 39}, {40, 54}, {55, 79}, {80, -1}},
                   {3, 18, 43, 58, 83},
                   {{0}, {1}, {2}, {3}, {4}}},
        // The second round's line read 10 ms after its sound began (written at 203).
        AssignCase{
            "LineReadLate", {{0, 16}, {213, 226}, {400, 416}}, {5, 203, 405}, {{0}, {1}, {2}}},
        // A stall held the reader 40 ms: the sound lands in the round before, which gives it on.
        AssignCase{"LineReadLaterThanTheLag",
                   {{0, 16}, {245, 260}, {400, 416}},
                   {5, 205, 405},
                   {{0}, {1}, {2}}},
        // Back to back, the reader held until both the EndSync and the next line were written.
        AssignCase{"BackToBackBothLinesReadLate",
                   {{0, 40}, {40, 64}, {65, 79}},
                   {3, 18, 68},
                   {{0}, {1}, {2}}},
        // Back to back, two rounds' lines held until 160: their sound lands in the round before.
        AssignCase{"TwoLinesReadLateTogether",
                   {{0, 16}, {160, 160}, {160, 175}, {300, 316}},
                   {5, 105, 125, 305},
                   {{0}, {1}, {2}, {3}}},
        // The engine reports the end 50 ms before its 10 ms of sound is heard: the EndSync line
        // plays no part while the rounds are paced.
        AssignCase{"EndSyncBeforeItsSound",
                   {{0, 10}, {200, 210}, {400, 410}},
                   {60, 260, 460},
                   {{0}, {1}, {2}}},
        AssignCase{"SoundBeforeTheFirstLine", {{40, 56}, {200, 216}}, {5, 205}, {{0}, {1}}},
        AssignCase{
            "ASilentRoundStaysSilent", {{0, 16}, {200, 216}, {400, 416}}, {5, 405}, {{0}, {}, {1}}},
        // Sound twice in a round, the next heard as well: nothing to move.
        AssignCase{"TwiceInARoundStaysThere", {{0, 16}, {200, 216}}, {5, 100, 205}, {{0, 1}, {2}}},
        AssignCase{"NoRounds", {}, {5}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- endcue's lines into rounds. ---

TEST(ReadRounds, EachStartOpensARoundThatTakesTheEndSyncsUntilTheNext) {
  const std::vector<soundkit::Line> lines = {
      {"Using device 1", At(0)},
      {"EndSync (channel 1)", At(1)},  // before any round: nobody's
      {"Creating stream (round 1)", At(2)},
      {"Length is 176400, cuepos is 174636", At(3)},
      {"Starting playback.", At(4)},
      {"Waiting... isPlaying=1", At(5)},
      {"EndSync (channel 7)", At(15)},
      {"EndSync (channel 7)", At(16)},
      {"Creating stream (round 2)", At(100)},
      {"Starting playback.", At(101)},  // no length line
      {"Creating stream (round 3)", At(200)},
      {"Length is 12, cuepos is 4x", At(201)},  // not endcue's form
      {"Starting playback.", At(202)},
      {"EndSync (channel 9)", At(213)},
  };
  const std::vector<soundkit::RoundLines> rounds = soundkit::ReadRounds(lines);
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0].started, At(4));
  EXPECT_EQ(rounds[0].length_bytes, 176400);
  EXPECT_EQ(rounds[0].cue_bytes, 174636);
  EXPECT_EQ(rounds[0].syncs, (std::vector<Clock::time_point>{At(15), At(16)}));
  EXPECT_EQ(rounds[1].length_bytes, -1);
  EXPECT_TRUE(rounds[1].syncs.empty());
  EXPECT_EQ(rounds[2].cue_bytes, -1);
  EXPECT_EQ(rounds[2].syncs, (std::vector<Clock::time_point>{At(213)}));

  std::vector<bool> moving;
  for (const soundkit::Line& l : lines) moving.push_back(soundkit::IsRoundLine(l.text));
  EXPECT_EQ(moving, (std::vector<bool>{false, true, false, true, true, false, true, true, false,
                                       true, false, false, true, true}));
}

// The sound tests' rounds: the n-th start with the n-th EndSync, clean away from stalls, and each
// given its passages by the one rule, a round started after the last taking its own.
TEST(RoundsOf, PairsTheLinesMarksStallsAndHearsEachRound) {
  const std::vector<soundkit::Line> lines = {
      {"Starting playback.", At(1000)}, {"EndSync (channel 1)", At(1016)},
      {"Starting playback.", At(1200)}, {"EndSync (channel 1)", At(1216)},
      {"Starting playback.", At(2400)}, {"EndSync (channel 1)", At(2416)},
      {"Starting playback.", At(2600)},
  };
  std::vector<soundkit::Round> rounds = soundkit::RoundsOf(lines, {{At(1950), At(1990)}});
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[1].synced, At(1216));
  EXPECT_EQ(rounds[1].next_started, At(2400));
  EXPECT_EQ(rounds[2].next_started, At(2600));
  // The stall is within half a second before the third round's start.
  EXPECT_EQ((std::vector<bool>{rounds[0].clean, rounds[1].clean, rounds[2].clean}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(soundkit::CountClean(rounds), 2u);

  // One render from frame 0 at time 0: frame f is played at f / 44.1 ms.
  const soundkit::SinkTimeline sink({{200000, At(0), true}}, Clock::time_point::min(), 44100);
  auto frame = [](int ms) { return int64_t{ms} * 441 / 10; };
  const std::vector<soundkit::Passage> passages = {{frame(1005), frame(1015)},
                                                   {frame(1205), frame(1215)},
                                                   {frame(2405), frame(2415)},
                                                   {frame(2605), frame(2615)}};
  soundkit::HearRounds(passages, sink, &rounds);
  for (size_t r = 0; r < rounds.size(); ++r) {
    ASSERT_EQ(rounds[r].passages.size(), 1u) << "round " << r + 1;
    EXPECT_EQ(rounds[r].passages[0].begin, passages[r].begin) << "round " << r + 1;
  }
}

// A hole in the recording makes a round unjudgeable when it falls in the round's time by the
// sink's clock, or inside the round's own sound whatever time the clock gives it. One render
// from frame 0 at time 0; the hole is frames [44100, 44356), timed at 1 s.
struct HoleCase {
  const char* name;
  int started_ms, synced_ms;
  std::vector<soundkit::Passage> sound;  // the round's passages
  bool clean;
};

void PrintTo(const HoleCase& c, std::ostream* os) {
  *os << c.name;
}

class Holes : public ::testing::TestWithParam<HoleCase> {};

TEST_P(Holes, ARoundIsJudgedOnlyWithoutAHoleInItsTimeOrItsSound) {
  const soundkit::SinkTimeline sink({{200000, At(0), true}}, Clock::time_point::min(), 44100);
  soundkit::Round round;
  round.clean = true;
  round.started = At(GetParam().started_ms);
  round.synced = At(GetParam().synced_ms);
  round.passages = GetParam().sound;
  std::vector<soundkit::Round> rounds{round};
  soundkit::MarkHoles({{44100, 44356}}, sink, &rounds);
  EXPECT_EQ(rounds[0].clean, GetParam().clean);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Holes,
    ::testing::Values(HoleCase{"InTheRoundsTime", 900, 1100, {}, false},
                      HoleCase{"HalfASecondBeforeItsStart", 1450, 1600, {}, false},
                      HoleCase{"JustAfterItsEndSync", 900, 960, {}, false},
                      HoleCase{"LaterThanThat", 900, 940, {}, true},
                      HoleCase{
                          "InTheRoundsSoundTimedElsewhere", 2000, 3000, {{44000, 66050}}, false},
                      HoleCase{"JustBeforeTheRoundsSound", 2000, 3000, {{44356, 66406}}, true},
                      HoleCase{"Elsewhere", 2000, 3000, {{88200, 110250}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The sink's clock. ---

// Renders of 353 frames, each handed over 0.1 ms after the sink's clock played it, but one that
// came late by `late_us`: only a delay of the threshold or more counts, from the render's time by
// the clock to its arrival.
TEST(LateRenders, OnlyRendersLateByTheThresholdOrMoreCount) {
  struct Row {
    const char* name;
    int late_us;
    bool counted;
  };
  constexpr int64_t kBlock = 353;
  for (const Row& row : {Row{"hand-over", 0, false}, Row{"just under", 900, false},
                         Row{"at the threshold", 1000, true}, Row{"a block late", 8000, true}}) {
    std::vector<soundkit::Chunk> chunks;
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
      EXPECT_EQ(late[0].begin, sink.PlayedAt(20 * kBlock)) << row.name;
      EXPECT_EQ(late[0].end, chunks[20].when) << row.name;
    }
    // The late render's reading lies that much above the origin the clock takes; the others 0.
    EXPECT_NEAR(soundkit::Largest(sink.ScatterMs()), row.late_us / 1000.0, 0.001) << row.name;
  }
}

struct OriginCase {
  const char* name;
  std::vector<double> origins_ms;
  double expected_ms;
};

void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.name;
}

class Origins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origins, TheEarliestNearTheLowestTenth) {
  std::vector<Clock::time_point> origins;
  for (const double ms : GetParam().origins_ms) origins.push_back(At(ms));
  EXPECT_EQ(soundkit::OriginOf(origins), At(GetParam().expected_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Origins,
    ::testing::Values(OriginCase{"One", {3}, 3},
                      OriginCase{"TheEarliestOfCloseReadings", {0.15, 0.1, 0.3, 0.12}, 0.1},
                      // A render miscounted from a late piece: a block (8 ms) below the rest.
                      OriginCase{"FarBelowTheRestIsLeftOut",
                                 {0.1, 0.12, -7.9, 0.15, 0.11, 0.2, 0.13, 0.1, 0.14, 0.16, 0.12},
                                 0.1},
                      OriginCase{"WithinThreeTenthsOfAMillisecondIsTaken",
                                 {0.1, 0.12, -0.15, 0.15, 0.11, 0.2, 0.13, 0.1, 0.14, 0.16, 0.12},
                                 -0.15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindPassages, RunsOfSoundPartedByEnoughSilence) {
  // Frames (left, right): sound at 1-2, 2 silent frames, sound at 5 (right only), 3 silent
  // frames, sound at 9.
  const std::vector<int16_t> samples = {0, 0, 5, 0, 1, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 4, 4};
  const auto passages = soundkit::FindPassages(samples, 3);
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].begin, 1);
  EXPECT_EQ(passages[0].end, 6);
  EXPECT_EQ(passages[1].begin, 9);
  EXPECT_EQ(passages[1].end, 10);
}

// --- The summary's figures. ---

struct SpreadCase {
  const char* name;
  std::vector<double> values;
  soundkit::Spread expected;
};

void PrintTo(const SpreadCase& c, std::ostream* os) {
  *os << c.name;
}

class Spreads : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(Spreads, MedianNearestRankP95AndTheEnds) {
  const soundkit::Spread s = soundkit::SpreadOf(GetParam().values);
  const soundkit::Spread& e = GetParam().expected;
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

}  // namespace
