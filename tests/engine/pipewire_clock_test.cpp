// The PipeWire output's clock on its own: graph cycles shaped as libpipewire reports them, and
// what the clock makes of them. No daemon: times are made up.
#include "audio/outputs/pipewire_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using playout::GraphTiming;
using playout::PipeWireClock;

constexpr unsigned kRate = 48000;
constexpr int64_t kMs = 1000000;  // ns
constexpr int64_t kQuantum = 256;
constexpr int64_t kStart = 3600000 * kMs;  // the first cycle's time

// The timing of cycle `n` of a graph that keeps its pace, `quantum` frames a cycle at kRate.
GraphTiming CycleAt(int64_t n, int64_t delay_ticks = 0, int64_t buffered = 0, int64_t queued = 0,
                    int64_t quantum = kQuantum) {
  return {.now_ns = kStart + n * quantum * 1000000000 / kRate,
          .delay = delay_ticks,
          .rate_num = 1,
          .rate_denom = kRate,
          .queued = queued,
          .buffered = buffered};
}

// One cycle of a case: the graph's timing and what the stream gave it.
struct Step {
  GraphTiming timing;
  int64_t sound;   // written frames given
  int64_t frames;  // frames given in all
};

struct UnheardCase {
  const char* name;
  std::vector<Step> cycles;
  int64_t pending;  // written, not yet given
  int64_t at_ns;    // when Unheard is asked
  int64_t unheard;
};

void PrintTo(const UnheardCase& c, std::ostream* os) {
  *os << c.name;
}

const UnheardCase kUnheardCases[] = {
    // Nothing given: the pending frames, as if the first were heard now.
    {"NoCycleYet", {}, 480, kStart, 480},
    // A buffer of sound, with the null sink's timing: its first frame is heard at the cycle's time.
    {"AllSoundAtTheCycle", {{CycleAt(0), 256, 256}}, 0, kStart, 256},
    {"HalfHeard", {{CycleAt(0), 256, 256}}, 0, kStart + 128 * 1000000000LL / kRate, 128},
    {"AllHeard", {{CycleAt(0), 256, 256}}, 0, kStart + 10 * kMs, 0},
    // Sound then silence in one buffer: only the sound counts.
    {"SoundThenSilence", {{CycleAt(0), 100, 256}}, 0, kStart, 100},
    // A sink's delay, in the graph's ticks, puts the whole buffer later.
    {"DownstreamDelay", {{CycleAt(0, 480), 256, 256}}, 0, kStart, 480 + 256},
    {"DelayInOtherTicks",
     {{{.now_ns = kStart, .delay = 10, .rate_num = 1, .rate_denom = 1000}, 256, 256}},
     0,
     kStart,
     480 + 256},
    // The resampler's frames and what is still queued come before the buffer.
    {"ResamplerHolds", {{CycleAt(0, 0, 32), 256, 256}}, 0, kStart, 32 + 256},
    {"QueuedBefore", {{CycleAt(0, 0, 0, 64), 256, 256}}, 0, kStart, 64 + 256},
    {"AllOfThem", {{CycleAt(0, 480, 32, 64), 256, 256}}, 0, kStart, 480 + 32 + 64 + 256},
    // An unknown tick leaves the delay out rather than dividing by zero.
    {"UnknownTick", {{{.now_ns = kStart, .delay = 480}, 256, 256}}, 0, kStart, 256},
    // Pending frames go after all that was given, silence included.
    {"PendingBehindSilence",
     {{CycleAt(0), 256, 256}, {CycleAt(1), 0, 256}},
     100,
     kStart + 256 * 1000000000LL / kRate,
     256 + 100},
    // Pending behind a graph that ran on without a cycle of the stream: no fewer than pending.
    {"PendingAfterAStall", {{CycleAt(0), 0, 256}}, 100, kStart + 50 * kMs, 100},
    // The last cycle anchors: an earlier one's timing no longer counts.
    {"LatestCycleAnchors",
     {{CycleAt(0, 480), 0, 256}, {CycleAt(1), 256, 256}},
     0,
     kStart + 256 * 1000000000LL / kRate,
     256},
    // Written frames given over several cycles: the last one is what is waited for.
    {"SoundAcrossCycles",
     {{CycleAt(0), 256, 256}, {CycleAt(1), 40, 256}, {CycleAt(2), 0, 256}},
     0,
     kStart + 256 * 1000000000LL / kRate,
     40},
};

class UnheardTest : public testing::TestWithParam<UnheardCase> {};

TEST_P(UnheardTest, CountsWrittenFramesNotYetHeard) {
  const UnheardCase& c = GetParam();
  PipeWireClock clock(kRate);
  for (const Step& s : c.cycles) clock.Cycle(s.timing, s.sound, s.frames);
  EXPECT_EQ(clock.anchored(), !c.cycles.empty());
  // Within a frame: times are rounded to the nanosecond.
  EXPECT_NEAR(clock.Unheard(c.pending, c.at_ns), c.unheard, 1);
}

INSTANTIATE_TEST_SUITE_P(Cycles, UnheardTest, testing::ValuesIn(kUnheardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the stream stops taking cycles, its last timing runs on no more: the pending frames count
// as heard from the next cycle on, which the output then waits for.
TEST(PipeWireClockTest, ForgottenClockCountsOnlyPending) {
  PipeWireClock clock(kRate);
  clock.Cycle(CycleAt(0, 480), 256, 256);
  clock.Forget();
  EXPECT_FALSE(clock.anchored());
  EXPECT_EQ(clock.Unheard(0, kStart), 0);
  EXPECT_EQ(clock.Unheard(300, kStart + 3600 * 1000 * kMs), 300);
  // The next cycle anchors it again, its positions following the earlier ones.
  clock.Cycle(CycleAt(1000), 300, 300);
  EXPECT_TRUE(clock.anchored());
  EXPECT_NEAR(clock.Unheard(0, CycleAt(1000).now_ns), 300, 1);
}

// The silence since the last written frame decides when the stream may go inactive.
struct SilenceCase {
  const char* name;
  std::vector<Step> cycles;
  int64_t silence;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

const SilenceCase kSilenceCases[] = {
    {"NothingGiven", {}, 0},
    {"OnlySilenceSinceTheStart", {{CycleAt(0), 0, 256}, {CycleAt(1), 0, 256}}, 512},
    {"SoundFillsTheBuffer", {{CycleAt(0), 256, 256}}, 0},
    {"SilenceAfterSoundInOneBuffer", {{CycleAt(0), 100, 256}}, 156},
    {"SilenceCyclesAfterSound",
     {{CycleAt(0), 0, 256}, {CycleAt(1), 100, 256}, {CycleAt(2), 0, 256}},
     156 + 256},
    {"NewSoundRestartsIt", {{CycleAt(0), 0, 256}, {CycleAt(1), 10, 256}}, 246},
};

class SilenceTest : public testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceTest, CountsFromTheLastWrittenFrame) {
  const SilenceCase& c = GetParam();
  PipeWireClock clock(kRate);
  for (const Step& s : c.cycles) clock.Cycle(s.timing, s.sound, s.frames);
  EXPECT_EQ(clock.SilenceSinceSound(), c.silence);
}

INSTANTIATE_TEST_SUITE_P(Cycles, SilenceTest, testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
