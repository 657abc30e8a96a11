// The sound-server output's clock on its own: timing replies shaped as PulseAudio and PipeWire's
// Pulse server give them, and what the clock makes of them. No server: times are made up.
#include "audio/outputs/pulse_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>

namespace {

using playout::PulseClock;
using playout::ServerTiming;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr unsigned kRate = 48000;
constexpr int64_t kFrame = PulseClock::kFrameBytes;
const Clock::time_point kRequested = Clock::time_point{} + std::chrono::hours(1);

// A reply; indices in frames, as the cases read best.
ServerTiming Reply(int64_t write_frames, int64_t read_frames, uint64_t transport_usec,
                   uint64_t sink_usec) {
  return {.requested = kRequested,
          .write_index = write_frames * kFrame,
          .read_index = read_frames * kFrame,
          .transport_usec = transport_usec,
          .sink_usec = sink_usec};
}

// A blind server whose graph has been measured at `step` frames before the case's reply: one
// earlier run of 10000 frames, of which it had read `step`.
void MeasureStep(PulseClock* clock, int64_t step) {
  if (step > 0) clock->Take(Reply(10000, step, 0, 0), 10000, 0, true);
}

struct ReplyCase {
  const char* name;
  int64_t step_before;  // a blind server's step measured by earlier replies, or 0
  ServerTiming reply;
  int64_t sent;
  int64_t run_start;
  bool may_wait;
  // Expected:
  PulseClock::Reading reading;
  int64_t unheard_at_request;  // of the `sent` frames, at the request's time
  int64_t step_after;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

const ReplyCase kReplyCases[] = {
    // PulseAudio: the queue, the transport and the sink latency, all of them still to be heard.
    {"PulseAudioQueueAndBothLatencies", 0, Reply(4800, 4320, 1000, 5000), 4800, 0, true,
     PulseClock::Reading::kAnchored, 48 + 240 + 480, 0},
    // Only a blind reply waits for the server to read: this one anchors though nothing is read.
    {"PulseAudioNothingReadYet", 0, Reply(4800, 0, 1000, 5000), 4800, 0, true,
     PulseClock::Reading::kAnchored, 48 + 240 + 4800, 0},
    // The indices count since the stream was made; only their difference counts.
    {"PulseAudioAfterEarlierRuns", 0, Reply(104800, 104200, 0, 5000), 4800, 2400, true,
     PulseClock::Reading::kAnchored, 240 + 600, 0},
    // PipeWire answers before its graph has taken the stream up.
    {"PipeWireNothingReadWaits", 0, Reply(1000, 0, 500, 0), 1000, 0, true,
     PulseClock::Reading::kTooEarly, 1000, 0},
    {"PipeWireNothingReadOutOfPatience", 0, Reply(1000, 0, 500, 0), 1000, 0, false,
     PulseClock::Reading::kAnchored, 24 + 1000, 0},
    // What it has read of the run measures a step: the first frame is heard two steps on.
    {"PipeWireFirstStepRead", 0, Reply(4000, 1024, 0, 0), 4000, 0, true,
     PulseClock::Reading::kAnchored, 4000 + 2 * 1024, 1024},
    {"PipeWireTransportCounts", 0, Reply(4000, 1024, 1000, 0), 4000, 0, true,
     PulseClock::Reading::kAnchored, 48 + 4000 + 2 * 1024, 1024},
    // A late reply read more than a step: it counts for this run, but the step stays the least.
    {"PipeWireLateReplyKeepsTheLeastStep", 1024, Reply(4000, 2048, 0, 0), 4000, 0, true,
     PulseClock::Reading::kAnchored, 4000 + 2 * 2048, 1024},
    {"PipeWireSmallerStepReplacesLarger", 2048, Reply(4000, 1024, 0, 0), 4000, 0, true,
     PulseClock::Reading::kAnchored, 4000 + 2 * 1024, 1024},
    // The run begins where the write index stood less what was sent of it: what the server read
    // before the run (the earlier runs, the frames before an underrun) is no step.
    {"PipeWireRunAfterEarlierRuns", 0, Reply(104000, 100512, 0, 0), 4000, 0, true,
     PulseClock::Reading::kAnchored, 4000 + 2 * 512, 512},
    {"PipeWireRunAfterAnUnderrun", 0, Reply(56000, 54256, 0, 0), 6000, 4000, true,
     PulseClock::Reading::kAnchored, 2000 + 2 * 256, 256},
    {"PipeWireUnderrunRunNotReadYet", 0, Reply(56000, 54000, 0, 0), 6000, 4000, true,
     PulseClock::Reading::kTooEarly, 6000, 0},
};

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, AnchorsTheClockAsTheServerPlays) {
  const ReplyCase& c = GetParam();
  PulseClock clock(kRate);
  MeasureStep(&clock, c.step_before);
  clock.Forget();  // the stream was corked after the earlier run
  EXPECT_EQ(clock.Take(c.reply, c.sent, c.run_start, c.may_wait), c.reading);
  EXPECT_EQ(clock.anchored(), c.reading == PulseClock::Reading::kAnchored);
  EXPECT_EQ(clock.blind(), c.reply.sink_usec == 0);
  EXPECT_EQ(clock.graph_step(), c.step_after);
  // Within a frame: the anchor's time is rounded to the clock's tick.
  EXPECT_NEAR(clock.Unheard(c.sent, kRequested), c.unheard_at_request, 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Once anchored, frames are heard at the rate; those not sent yet follow the last one sent.
TEST(PulseClockTest, FramesAreHeardAtTheRateFromTheAnchor) {
  PulseClock clock(kRate);
  ASSERT_EQ(clock.Take(Reply(4800, 4320, 0, 5000), 4800, 0, true), PulseClock::Reading::kAnchored);
  const int64_t at_request = 240 + 480;
  EXPECT_NEAR(clock.Unheard(4800, kRequested), at_request, 1);
  EXPECT_NEAR(clock.Unheard(4800, kRequested + milliseconds(10)), at_request - 480, 1);
  EXPECT_NEAR(clock.Unheard(4800 + 960, kRequested + milliseconds(10)), at_request - 480 + 960, 1);
  // Heard through: none left, never fewer.
  EXPECT_EQ(clock.Unheard(4800, kRequested + milliseconds(15)), 0);
  EXPECT_EQ(clock.Unheard(4800, kRequested + std::chrono::seconds(5)), 0);
}

// Before a reply, or after a cork, the clock knows nothing: every frame counts as unheard.
TEST(PulseClockTest, WithoutAnAnchorEveryFrameIsUnheard) {
  PulseClock clock(kRate);
  EXPECT_FALSE(clock.anchored());
  EXPECT_EQ(clock.Unheard(0, kRequested), 0);
  EXPECT_EQ(clock.Unheard(4410, kRequested + std::chrono::hours(1)), 4410);
  clock.Take(Reply(4800, 4800, 0, 5000), 4800, 0, true);
  ASSERT_TRUE(clock.anchored());
  clock.Forget();
  EXPECT_EQ(clock.Unheard(4410, kRequested + std::chrono::hours(1)), 4410);
}

// A too-early reply leaves the anchor of the run before it as it was.
TEST(PulseClockTest, ATooEarlyReplyKeepsTheLastAnchor) {
  PulseClock clock(kRate);
  ASSERT_EQ(clock.Take(Reply(4000, 1024, 0, 0), 4000, 0, true), PulseClock::Reading::kAnchored);
  const int64_t before = clock.Unheard(6000, kRequested);
  ServerTiming early = Reply(6000, 4000, 0, 0);
  early.requested = kRequested + milliseconds(50);
  EXPECT_EQ(clock.Take(early, 6000, 4000, true), PulseClock::Reading::kTooEarly);
  EXPECT_EQ(clock.Unheard(6000, kRequested), before);
}

// Whether the server reports a sink latency: known from the reply before a play, and for good
// once any reply has one. PulseAudio's null sink reads 0 now and then, as it renders a block: such
// a reply is timed as a latency of 0, not as a blind server's.
TEST(PulseClockTest, AServerThatReportedASinkLatencyIsNeverBlindAgain) {
  PulseClock clock(kRate);
  EXPECT_TRUE(clock.blind());
  clock.Take(Reply(4800, 4320, 0, 5000), 4800, 0, true);
  EXPECT_FALSE(clock.blind());
  EXPECT_EQ(clock.Take(Reply(9600, 9120, 1000, 0), 4800, 0, true), PulseClock::Reading::kAnchored);
  EXPECT_FALSE(clock.blind());
  EXPECT_EQ(clock.graph_step(), 0);
  EXPECT_NEAR(clock.Unheard(4800, kRequested), 48 + 480, 1);
}

// A blind server stays blind: each of its replies is timed by the steps it has read.
TEST(PulseClockTest, ABlindServerStaysBlind) {
  PulseClock clock(kRate);
  clock.Take(Reply(4000, 1024, 0, 0), 4000, 0, true);
  EXPECT_TRUE(clock.blind());
  EXPECT_EQ(clock.graph_step(), 1024);
}

// --- When a blind server has played the end ---

struct EndCase {
  const char* name;
  int64_t step;  // measured, or 0
  int64_t write_frames;
  int64_t trailing_frames;
  int64_t heard_at;  // the least read index (frames) at which the end counts as heard
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

const EndCase kEndCases[] = {
    // The sound ends before the trailing silence; two steps after it, it has been heard.
    {"TwoMeasuredStepsPastTheSound", 1024, 10000, 2880, 10000 - 2880 + 2 * 1024},
    // Without a measure, and never less than that, a step of 10 ms.
    {"TenMillisecondStepsWithoutAMeasure", 0, 10000, 2880, 10000 - 2880 + 2 * 480},
    {"TenMillisecondStepsAtLeast", 256, 10000, 2880, 10000 - 2880 + 2 * 480},
    {"NoTrailingSilence", 1024, 10000, 0, 10000 + 2 * 1024},
};

class EndTest : public testing::TestWithParam<EndCase> {};

TEST_P(EndTest, IsHeardTwoStepsPastTheSound) {
  const EndCase& c = GetParam();
  PulseClock clock(kRate);
  MeasureStep(&clock, c.step);
  clock.AwaitEnd(c.write_frames * kFrame, c.trailing_frames);
  EXPECT_FALSE(clock.EndHeard(0));
  EXPECT_FALSE(clock.EndHeard(c.heard_at * kFrame - 1));
  EXPECT_TRUE(clock.EndHeard(c.heard_at * kFrame));
  EXPECT_TRUE(clock.EndHeard((c.heard_at + 1) * kFrame));
}

INSTANTIATE_TEST_SUITE_P(Ends, EndTest, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
