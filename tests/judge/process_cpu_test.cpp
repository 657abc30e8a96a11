// The CPU time of a process as /proc/PID/stat tells it (soundkit/process_cpu.h): the fields found
// after a command name of any kind, and a line that is not one refused.
#include "process_cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct StatCase {
  const char* name;
  const char* stat;
  std::optional<long long> ticks;
};

void PrintTo(const StatCase& c, std::ostream* os) {
  *os << c.name;
}

class StatLines : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatLines, UserAndSystemTicksAfterTheName) {
  EXPECT_EQ(soundkit::CpuTicksOfStat(GetParam().stat), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatLines,
    ::testing::Values(
        StatCase{"Plain", "4242 (pulseaudio) S 1 4242 4242 0 -1 4194560 900 0 0 0 137 52 0 0 20 0",
                 189},
        StatCase{"SpacesAndParensInTheName", "77 (a (b) c) R 1 77 77 0 -1 0 0 0 0 0 5 6 7 8 20 0",
                 11},
        StatCase{"CutShort", "77 (x) R 1 77 77 0 -1 0 0 0 0 0 5", std::nullopt},
        StatCase{"NotANumber", "77 (x) R 1 77 77 0 -1 0 0 0 0 0 five 6", std::nullopt},
        StatCase{"NoName", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// This process's own reading grows by the CPU it burns, and a process that is gone has none.
TEST(ProcessCpu, GrowsWithWorkAndIsNoneForNoProcess) {
  const std::optional<double> before = soundkit::ProcessCpuSeconds(getpid());
  ASSERT_TRUE(before.has_value());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile unsigned spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const std::optional<double> after = soundkit::ProcessCpuSeconds(getpid());
  ASSERT_TRUE(after.has_value());
  // At least a tick, however busy the machine; at most the wall time of the loop and a tick.
  EXPECT_GE(*after - *before, 0.01);
  EXPECT_LE(*after - *before, 10.0);
  EXPECT_EQ(soundkit::ProcessCpuSeconds(-1), std::nullopt);
}

}  // namespace
