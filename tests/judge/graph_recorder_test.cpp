// The PipeWire recorder's placing of buffers on the graph's clock, as a table: no server, but the
// recorder's own code, which links libpipewire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipewire_recorder.h"
#include "timeline.h"

namespace {

using soundkit::Clock;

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

}  // namespace
