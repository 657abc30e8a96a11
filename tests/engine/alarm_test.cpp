// The mixer's wait: it ends on a Ring or at a deadline that another thread brought nearer, also
// after earlier waits left their timer expired, and never before it is asked to.
#include "audio/platform/alarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using playout::Alarm;
using Clock = Alarm::Clock;
using std::chrono::milliseconds;

// Bounds for a wait that must end: generous, so that a loaded machine cannot fail them.
constexpr auto kHang = std::chrono::seconds(5);

enum class Before { kNothing, kExpiredWait, kRingDuringWait, kNearerDeadline };
enum class Wake { kRing, kWakeBy };

struct Case {
  const char* name;
  Before before;  // what earlier waits left behind
  Wake wake;      // how another thread ends the wait without a deadline
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AlarmTest : public testing::TestWithParam<Case> {};

TEST_P(AlarmTest, WaitWithoutDeadlineEndsOnlyWhenAsked) {
  const Case& c = GetParam();
  Alarm alarm;
  std::mutex mutex;
  std::unique_lock lock(mutex);
  // A wait with a distant deadline that another thread ends by `act`, taken under the lock.
  const auto wait_ended_by = [&](auto act) {
    std::thread other([&] {
      std::lock_guard guard(mutex);
      act();
    });
    alarm.WaitUntil(lock, Clock::now() + kHang);
    lock.unlock();
    other.join();
    lock.lock();
  };
  switch (c.before) {
    case Before::kNothing:
      break;
    case Before::kExpiredWait:
      alarm.WaitUntil(lock, Clock::now() + milliseconds(1));
      break;
    case Before::kRingDuringWait:
      wait_ended_by([&] { alarm.Ring(); });
      break;
    case Before::kNearerDeadline:
      wait_ended_by([&] { alarm.WakeBy(Clock::now() + milliseconds(1)); });
      break;
  }

  // Whatever the earlier waits left, this one lasts until the other thread acts.
  std::atomic<bool> asked{false};
  Clock::time_point asked_at;
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(100));
    std::lock_guard guard(mutex);
    asked = true;
    asked_at = Clock::now();
    if (c.wake == Wake::kRing) {
      alarm.Ring();
    } else {
      alarm.WakeBy(Clock::now() + milliseconds(20));
    }
  });
  const Clock::time_point start = Clock::now();
  alarm.WaitUntil(lock, Clock::time_point::max());
  const Clock::time_point end = Clock::now();
  lock.unlock();
  other.join();

  EXPECT_TRUE(asked) << "the wait ended before the other thread asked";
  if (asked && c.wake == Wake::kWakeBy) {
    EXPECT_GE(end - asked_at, milliseconds(20))
        << "the wait ended before the deadline it was given";
  }
  EXPECT_LT(end - start, kHang) << "the wait did not end when asked";
}

INSTANTIATE_TEST_SUITE_P(
    Alarm, AlarmTest,
    testing::Values(Case{"FreshRing", Before::kNothing, Wake::kRing},
                    Case{"FreshWakeBy", Before::kNothing, Wake::kWakeBy},
                    Case{"AfterExpiryRing", Before::kExpiredWait, Wake::kRing},
                    Case{"AfterExpiryWakeBy", Before::kExpiredWait, Wake::kWakeBy},
                    Case{"AfterRingDuringWaitRing", Before::kRingDuringWait, Wake::kRing},
                    Case{"AfterRingDuringWaitWakeBy", Before::kRingDuringWait, Wake::kWakeBy},
                    Case{"AfterNearerDeadlineRing", Before::kNearerDeadline, Wake::kRing},
                    Case{"AfterNearerDeadlineWakeBy", Before::kNearerDeadline, Wake::kWakeBy}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
