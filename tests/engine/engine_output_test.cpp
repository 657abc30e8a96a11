// The engine against scripted output devices: a device lost during a play or between plays, the
// reopening once a second, and the sound on the reopened device. Each test makes an engine of
// its own whose opener hands out fake devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/outputs/devices.h"
#include "testkit/testkit.h"

namespace {

using playout::Engine;
using playout::Output;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned kRate = 44100;
// Long enough that only a hang reaches it.
constexpr auto kPatience = seconds(10);

int64_t Frames(milliseconds span) {
  return kRate * span.count() / 1000;
}

// How a fake device fails, once told to: each way the engine learns of a lost device.
enum class Fault { kNone, kWritableNegative, kDelayNegative, kWriteFails };

const char* Name(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "None";
    case Fault::kWritableNegative:
      return "WritableNegative";
    case Fault::kDelayNegative:
      return "DelayNegative";
    case Fault::kWriteFails:
      return "WriteFails";
  }
  return "?";
}

void PrintTo(Fault fault, std::ostream* os) {
  *os << Name(fault);
}

// One device the opener handed out, as the test sees it; it outlives the Output, which the engine
// frees when it gives the device up.
struct Device {
  std::atomic<Fault> fault{Fault::kNone};
  std::atomic<int64_t> frames{0};        // written to it
  std::atomic<int64_t> sound_frames{0};  // of those, frames not silent
};

// A device that plays like the no-sound device, in real time `ahead` frames ahead, or, when it
// `holds`, plays nothing at all: whatever it is given stays in it.
class FakeOutput final : public Output {
 public:
  FakeOutput(std::shared_ptr<Device> device, bool holds, int64_t ahead)
      : device_(std::move(device)),
        holds_(holds),
        ahead_(ahead),
        clock_(playout::OpenNullOutput(kRate, ahead)) {}

  int64_t Writable() override {
    if (device_->fault == Fault::kWritableNegative) return -1;
    return holds_ ? ahead_ - device_->frames : clock_->Writable();
  }

  bool Write(const int16_t* data, int64_t frames) override {
    if (device_->fault == Fault::kWriteFails) return false;
    int64_t sound = 0;
    for (int64_t i = 0; i < frames; ++i) {
      if (data[2 * i] != 0 || data[2 * i + 1] != 0) ++sound;
    }
    device_->frames += frames;
    device_->sound_frames += sound;
    return clock_->Write(data, frames);
  }

  int64_t Delay() override {
    if (device_->fault == Fault::kDelayNegative) return -1;
    return holds_ ? device_->frames.load() : clock_->Delay();
  }

  bool CanIdle() const override { return true; }

  // A device whose failure ends the mixer's wait, as a sound server's lost connection does: the
  // engine looks again every few milliseconds.
  void Wait(playout::Alarm& alarm, std::unique_lock<std::mutex>& lock,
            Clock::time_point deadline) override {
    alarm.WaitUntil(lock, std::min(deadline, Clock::now() + milliseconds(5)));
  }

 private:
  const std::shared_ptr<Device> device_;
  const bool holds_;
  const int64_t ahead_;
  const std::unique_ptr<Output> clock_;
};

// The engine's opener: counts the openings, refuses as many as it is told to, and keeps every
// device it handed out.
class Devices {
 public:
  // What the devices it opens from now on do.
  void Set(bool holds, int64_t ahead) {
    std::lock_guard guard(lock_);
    holds_ = holds;
    ahead_ = ahead;
  }

  // The next `count` openings fail.
  void Refuse(int count) {
    std::lock_guard guard(lock_);
    refusals_ = count;
  }

  playout::OutputOpener Opener() {
    return [this](int, unsigned rate, std::unique_ptr<Output>* out) {
      std::lock_guard guard(lock_);
      EXPECT_EQ(rate, kRate);
      attempts_.push_back(Clock::now());
      changed_.notify_all();
      if (refusals_ > 0) {
        --refusals_;
        return PLAYOUT_ERROR_DEVICE_OPEN;
      }
      devices_.push_back(std::make_shared<Device>());
      *out = std::make_unique<FakeOutput>(devices_.back(), holds_, ahead_);
      return PLAYOUT_OK;
    };
  }

  // The device of the `index`th successful opening, once there is one (null after kPatience).
  std::shared_ptr<Device> Opened(size_t index) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, kPatience, [&] { return devices_.size() > index; });
    return devices_.size() > index ? devices_[index] : nullptr;
  }

  // The times of the first `count` openings tried, successful or not, once there were as many
  // (fewer after kPatience).
  std::vector<Clock::time_point> Attempts(size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, kPatience, [&] { return attempts_.size() >= count; });
    return attempts_;
  }

  size_t attempts() {
    std::lock_guard guard(lock_);
    return attempts_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holds_ = false;
  int64_t ahead_ = Frames(milliseconds(100));
  int refusals_ = 0;
  std::vector<Clock::time_point> attempts_;
  std::vector<std::shared_ptr<Device>> devices_;
};

// The end syncs of one stream.
class Ends {
 public:
  static void Record(HSYNC, DWORD, DWORD, void* user) {
    auto* ends = static_cast<Ends*>(user);
    std::lock_guard guard(ends->lock_);
    ends->times_.push_back(Clock::now());
    ends->changed_.notify_all();
  }

  // When the first end came, or nothing after kPatience.
  bool Wait(Clock::time_point* when) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, kPatience, [&] { return !times_.empty(); })) return false;
    *when = times_.front();
    return true;
  }

  size_t count() {
    std::lock_guard guard(lock_);
    return times_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// Waits until `device` has been given at least `frames` frames; false after kPatience.
bool WaitForFrames(const Device& device, int64_t frames) {
  const auto give_up = Clock::now() + kPatience;
  while (device.frames < frames) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class EngineOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Engine::Create(1, kRate, devices_.Opener(), &engine_), PLAYOUT_OK);
    first_ = devices_.Opened(0);
    ASSERT_NE(first_, nullptr);
  }

  // A stream of a test file `length` long, with `ends` as its end sync.
  HSTREAM Stream(milliseconds length, Ends* ends) {
    testkit::SoundSpec sound;
    sound.rate = static_cast<int>(kRate);
    sound.frames = Frames(length);
    const std::string path = dir_.File("s" + std::to_string(files_++) + ".wav");
    EXPECT_TRUE(testkit::WriteSoundFile(path, sound));
    HSTREAM stream = 0;
    EXPECT_EQ(engine_->CreateStream(path.c_str(), &stream), PLAYOUT_OK);
    HSYNC sync = 0;
    EXPECT_EQ(engine_->SetSync(stream, PLAYOUT_SYNC_END, Ends::Record, ends, &sync), PLAYOUT_OK);
    return stream;
  }

  testkit::TempDir dir_;
  int files_ = 0;
  Devices devices_;
  std::unique_ptr<Engine> engine_;  // after devices_: stopped before they go
  std::shared_ptr<Device> first_;
};

class LossDuringAPlay : public EngineOutputTest, public testing::WithParamInterface<Fault> {};

// The stream goes on against the clock from where the lost device left it: its end comes no
// earlier than the stream's length less what the device held, and it comes.
TEST_P(LossDuringAPlay, TheStreamPlaysOnByTheClockAndItsEndSyncFires) {
  Ends ends;
  const milliseconds length(1000);
  const HSTREAM stream = Stream(length, &ends);
  const auto start = Clock::now();
  ASSERT_EQ(engine_->Play(stream, false), PLAYOUT_OK);
  ASSERT_TRUE(WaitForFrames(*first_, Frames(milliseconds(300))));
  first_->fault = GetParam();
  Clock::time_point end;
  ASSERT_TRUE(ends.Wait(&end)) << "no end sync after the device was lost";
  // The device held at most 100 ms and the write under way.
  EXPECT_GE(end - start, length - milliseconds(150));
  EXPECT_EQ(ends.count(), 1u);
  DWORD active = 0;
  EXPECT_EQ(engine_->IsActive(stream, &active), PLAYOUT_OK);
  EXPECT_EQ(active, static_cast<DWORD>(PLAYOUT_ACTIVE_STOPPED));
}

INSTANTIATE_TEST_SUITE_P(Faults, LossDuringAPlay,
                         testing::Values(Fault::kWritableNegative, Fault::kDelayNegative,
                                         Fault::kWriteFails),
                         [](const auto& info) { return std::string(Name(info.param)); });

// A device that plays nothing of what it is given, and takes a whole long stream at once.
class HoldingDeviceTest : public EngineOutputTest {
 protected:
  static constexpr milliseconds kLength{30000};

  void SetUp() override {
    devices_.Set(/*holds=*/true, Frames(kLength) + Frames(seconds(1)));
    EngineOutputTest::SetUp();
  }
};

// Lost, all that the device held counts as played: the end comes at once rather than a whole
// stream's length later.
TEST_F(HoldingDeviceTest, WhatTheLostDeviceHeldCountsAsPlayed) {
  Ends ends;
  ASSERT_EQ(engine_->Play(Stream(kLength, &ends), false), PLAYOUT_OK);
  ASSERT_TRUE(WaitForFrames(*first_, Frames(kLength)));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ends.count(), 0u) << "an end before the device played anything";

  // Not to be had again: the end comes by the clock alone, well before the stream's length has
  // passed (kPatience is a third of it).
  devices_.Refuse(1000);
  first_->fault = Fault::kDelayNegative;
  Clock::time_point end;
  EXPECT_TRUE(ends.Wait(&end)) << "the end waited for frames the lost device had taken";
}

// The engine tries the device again a second after the loss and each second after a refusal,
// not more often, and stops trying once it has it.
TEST_F(EngineOutputTest, ReopensOnceASecondUntilTheDeviceComesBack) {
  devices_.Refuse(2);
  const auto lost = Clock::now();
  first_->fault = Fault::kDelayNegative;  // while nothing plays
  const std::vector<Clock::time_point> tries = devices_.Attempts(4);
  ASSERT_EQ(tries.size(), 4u) << "the engine stopped trying";
  // The engine counts the second from after a failed opening: load only lengthens the gaps.
  EXPECT_GE(tries[1] - lost, milliseconds(1000));
  EXPECT_GE(tries[2] - tries[1], milliseconds(1000));
  EXPECT_GE(tries[3] - tries[2], milliseconds(1000));
  ASSERT_NE(devices_.Opened(1), nullptr);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(devices_.attempts(), 4u) << "tried again with the device open";
}

// The device comes back while a stream plays: the rest of the stream goes to it, carrying on from
// where the clock has got to, and the stream ends as usual.
TEST_F(EngineOutputTest, SoundResumesOnTheReopenedDevice) {
  Ends ends;
  const milliseconds length(4000);
  const HSTREAM stream = Stream(length, &ends);
  ASSERT_EQ(engine_->Play(stream, false), PLAYOUT_OK);
  ASSERT_TRUE(WaitForFrames(*first_, Frames(milliseconds(200))));
  first_->fault = Fault::kWriteFails;
  const std::shared_ptr<Device> second = devices_.Opened(1);
  ASSERT_NE(second, nullptr) << "the device was not reopened";
  Clock::time_point end;
  ASSERT_TRUE(ends.Wait(&end));
  EXPECT_GT(second->sound_frames, 0) << "no sound reached the reopened device";
  // What played by the clock while no device was open (a second at least) went to neither.
  EXPECT_LT(first_->frames + second->frames, Frames(length) - Frames(milliseconds(500)));
}

class LossBetweenRounds : public EngineOutputTest, public testing::WithParamInterface<Fault> {};

// Lost while nothing plays: the next round plays by the clock (or on the device again, if it came
// back first) and ends, and the round after the reopening is heard on the new device.
TEST_P(LossBetweenRounds, RoundsEndAndTheNextOnesAreHeardOnTheNewDevice) {
  const milliseconds length(300);
  Ends first_round;
  ASSERT_EQ(engine_->Play(Stream(length, &first_round), false), PLAYOUT_OK);
  Clock::time_point end;
  ASSERT_TRUE(first_round.Wait(&end));
  EXPECT_GT(first_->sound_frames, 0);

  first_->fault = GetParam();
  Ends second_round;
  ASSERT_EQ(engine_->Play(Stream(length, &second_round), false), PLAYOUT_OK);
  ASSERT_TRUE(second_round.Wait(&end)) << "no end in the round after the loss";

  const std::shared_ptr<Device> second = devices_.Opened(1);
  ASSERT_NE(second, nullptr) << "the device was not reopened";
  Ends third_round;
  ASSERT_EQ(engine_->Play(Stream(length, &third_round), false), PLAYOUT_OK);
  ASSERT_TRUE(third_round.Wait(&end));
  EXPECT_GT(second->sound_frames, 0) << "the round after the reopening was not heard";
}

INSTANTIATE_TEST_SUITE_P(Faults, LossBetweenRounds,
                         testing::Values(Fault::kWritableNegative, Fault::kDelayNegative,
                                         Fault::kWriteFails),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
