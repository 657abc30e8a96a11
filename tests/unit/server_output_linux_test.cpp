// What the sound-server outputs share (server_output_linux.h): durations as frames, as a table,
// and the wake-up eventfd against the system's poll.
#include "audio/outputs/server_output_linux.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using playout::FramesIn;
using playout::WakeEvent;
using std::chrono::milliseconds;

struct FramesCase {
  const char* name;
  milliseconds span;
  unsigned rate;
  int64_t frames;
};

const FramesCase kFrames[] = {
    {"Exact", milliseconds(100), 48000, 4800},
    {"RoundedDown", milliseconds(8), 44100, 352},  // 352.8
    {"ASecond", std::chrono::seconds(1), 44100, 44100},
    {"Nothing", milliseconds(0), 48000, 0},
    // rate * milliseconds would overflow 32 bits.
    {"LongAtAHighRate", std::chrono::hours(8), 192000, int64_t{192000} * 8 * 3600},
};

class FramesInTest : public testing::TestWithParam<FramesCase> {};

TEST_P(FramesInTest, CountsTheFramesOfTheSpan) {
  EXPECT_EQ(FramesIn(GetParam().span, GetParam().rate), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Table, FramesInTest, testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

bool Readable(const WakeEvent& wake, int timeout_ms) {
  pollfd fd{wake.fd(), POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(WakeEventTest, ReadableFromTheFirstSignalUntilCleared) {
  WakeEvent wake;
  EXPECT_EQ(wake.fd(), -1);
  ASSERT_TRUE(wake.Open());
  EXPECT_FALSE(Readable(wake, 0));
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(Readable(wake, 0));
  // One Clear takes every signal so far.
  wake.Clear();
  EXPECT_FALSE(Readable(wake, 0));
  // Clearing with nothing signalled does not block.
  wake.Clear();
  EXPECT_FALSE(Readable(wake, 0));
}

TEST(WakeEventTest, ASignalFromAnotherThreadEndsAPoll) {
  WakeEvent wake;
  ASSERT_TRUE(wake.Open());
  std::thread signaller([&] { wake.Signal(); });
  // Generous: only a lost signal fails it.
  EXPECT_TRUE(Readable(wake, 10000));
  signaller.join();
}

}  // namespace
