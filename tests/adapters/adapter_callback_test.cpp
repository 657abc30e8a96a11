// An adapter library through its C interface, on the thread that its engine calls back on:
// BASS_StreamFree from inside a sync callback and from another thread while one runs. Linked once
// per adapter; the environment's ADAPTER_ENGINE names the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/playout.h"
#include "engines.h"
#include "soundkit.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// A hang must fail the test; far above the 100 ms that a round plays.
constexpr auto kLimit = 20s;

// What the callbacks of one stream saw.
struct Calls {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool returned = false;
  BOOL free_result = -1;  // BASS_StreamFree's result inside the callback, when it freed
  int free_error = -1;

  bool WaitForEntered(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, kLimit, [&] { return entered >= count; });
  }
};

// Frees its own stream, from inside.
void FreeInside(HSYNC, DWORD channel, DWORD, void* user) {
  auto* calls = static_cast<Calls*>(user);
  const BOOL result = BASS_StreamFree(channel);
  const int error = BASS_ErrorGetCode();
  std::lock_guard guard(calls->lock);
  ++calls->entered;
  calls->free_result = result;
  calls->free_error = error;
  calls->changed.notify_all();
}

// Takes a while to return, so that a free from outside comes while it runs.
void ReturnLater(HSYNC, DWORD, DWORD, void* user) {
  auto* calls = static_cast<Calls*>(user);
  {
    std::lock_guard guard(calls->lock);
    ++calls->entered;
    calls->changed.notify_all();
  }
  std::this_thread::sleep_for(500ms);
  std::lock_guard guard(calls->lock);
  calls->returned = true;
}

class CallbackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = adapter_tests::FindEngine(std::getenv("ADAPTER_ENGINE"));
    if (engine_ == nullptr) return;
    folder_ = std::make_unique<testkit::TempDir>();
    testkit::WriteSoundFile(folder_->File("sound.wav"), testkit::SoundSpec{});
    if (engine_->needs_server) {
      server_ = std::make_unique<soundkit::SoundServer>();
      if (!server_->Start(folder_->File("server"))) return;
      for (const auto& [name, value] : server_->Environment()) {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    started_ = BASS_Init(engine_->device, 44100, 0, nullptr, nullptr);
    start_error_ = BASS_ErrorGetCode();
  }

  void SetUp() override {
    ASSERT_NE(engine_, nullptr) << "ADAPTER_ENGINE names no engine of engines.h";
    ASSERT_TRUE(started_) << "BASS_Init error " << start_error_;
  }

  // A stream of the 1 s file cued 100 ms before its end, with `proc` as its two end syncs.
  static HSTREAM Cued(SYNCPROC* proc, Calls* calls) {
    const std::string path = folder_->File("sound.wav");
    const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0);
    EXPECT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, BASS_ChannelSeconds2Bytes(stream, 0.9), 0));
    EXPECT_NE(BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, proc, calls), 0u);
    EXPECT_NE(BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, proc, calls), 0u);
    return stream;
  }

  static const adapter_tests::EngineTraits* engine_;
  static std::unique_ptr<testkit::TempDir> folder_;
  static std::unique_ptr<soundkit::SoundServer> server_;
  static BOOL started_;
  static int start_error_;
};

const adapter_tests::EngineTraits* CallbackTest::engine_ = nullptr;
std::unique_ptr<testkit::TempDir> CallbackTest::folder_;
std::unique_ptr<soundkit::SoundServer> CallbackTest::server_;
BOOL CallbackTest::started_ = 0;
int CallbackTest::start_error_ = 0;

// Several rounds, so that a stream released late, or an engine left stuck by a free from inside,
// shows in the round after it.
TEST_F(CallbackTest, FreeFromInsideIsTheLastCallbackAndTheEngineGoesOn) {
  Calls calls[3];
  for (Calls& c : calls) {
    const HSTREAM stream = Cued(FreeInside, &c);
    ASSERT_TRUE(BASS_ChannelPlay(stream, 0)) << "error " << BASS_ErrorGetCode();
    ASSERT_TRUE(c.WaitForEntered(1)) << "no end within " << kLimit.count() << " s";
    {
      std::lock_guard guard(c.lock);
      EXPECT_TRUE(c.free_result);
      EXPECT_EQ(c.free_error, PLAYOUT_OK);
    }
    // Gone for everyone once freed.
    EXPECT_FALSE(BASS_StreamFree(stream));
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelIsActive(stream), PLAYOUT_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
  }
  // The stream's second sync never ran: the first freed the stream. Checked after later rounds
  // had time to play, so that a late second call shows.
  for (Calls& c : calls) {
    std::lock_guard guard(c.lock);
    EXPECT_EQ(c.entered, 1);
  }
}

TEST_F(CallbackTest, FreeDuringACallbackReturnsAfterIt) {
  Calls calls;
  const HSTREAM stream = Cued(ReturnLater, &calls);
  ASSERT_TRUE(BASS_ChannelPlay(stream, 0)) << "error " << BASS_ErrorGetCode();
  ASSERT_TRUE(calls.WaitForEntered(1)) << "no end within " << kLimit.count() << " s";
  EXPECT_TRUE(BASS_StreamFree(stream)) << "error " << BASS_ErrorGetCode();
  std::lock_guard guard(calls.lock);
  EXPECT_TRUE(calls.returned) << "BASS_StreamFree returned while the stream's callback ran";
}

}  // namespace
