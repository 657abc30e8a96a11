// The playout engine through its C interface, on the no-sound device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/playout.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Calls that return a QWORD give this on failure; 0 cannot serve, since 0 bytes is a valid
// position. As a position it also lies beyond the length of every stream here.
constexpr QWORD kAllBits = ~QWORD{0};

// What the calls made before BASS_Init gave; filled in by main().
struct BeforeInit {
  // Each error code is read straight after its call, before the next call can replace it.
  HSTREAM stream;
  int stream_error;
  DWORD active;
  int active_error;
} before_init;

// The mixer thread as BASS_Init left it; filled in by main().
struct AtInit {
  bool mixer_found = false;  // a thread named as the mixer names itself
  // -1 is no scheduling policy, so a mixer that was not found cannot pass for one running at
  // SCHED_FIFO.
  int mixer_policy = -1;
  bool realtime_allowed = false;  // whether this process may give a thread a real-time priority
} at_init;

// One call of a sync callback, as seen from inside it.
struct SyncCall {
  HSYNC sync;
  DWORD channel;
  void* user;
  pid_t thread;
  DWORD active_during_call;
  Clock::time_point when;
};

// Collects sync calls from the engine's thread.
class SyncLog {
 public:
  // Static to fit the engine's callback type; the log comes in through `user`. The log must
  // therefore outlive the stream's syncs, so tests free the stream before the log leaves scope.
  static void Record(HSYNC sync, DWORD channel, DWORD, void* user) {
    auto* log = static_cast<SyncLog*>(user);
    // Asked before lock_ is taken, so that lock_ is never held across a call into the engine.
    const DWORD active = BASS_ChannelIsActive(channel);
    std::lock_guard guard(log->lock_);
    log->calls_.push_back({sync, channel, user, gettid(), active, Clock::now()});
    // Notified with lock_ still held: a waiting test cannot return and destroy the log between the
    // push and the notification.
    log->changed_.notify_all();
  }

  // Waits until at least `count` calls came, at most `limit`; returns the calls so far.
  std::vector<SyncCall> WaitFor(size_t count, milliseconds limit = milliseconds(5000)) {
    std::unique_lock guard(lock_);
    // The predicate covers calls that came before the wait began, as well as spurious wake-ups. A
    // timeout is not reported as such: the list is just shorter than `count`, so callers check its
    // size.
    changed_.wait_for(guard, limit, [&] { return calls_.size() >= count; });
    return calls_;
  }

  std::vector<SyncCall> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SyncCall> calls_;
};

// The engine is initialised once in main() and shared by all tests; the fixture owns only the
// files. Each test frees its own streams.
class EngineTest : public ::testing::Test {
 protected:
  // A stream of a file written for the test: `seconds` long at `rate` with `channels`.
  HSTREAM Open(double seconds = 1.0, int rate = 44100, int channels = 2) {
    testkit::SoundSpec sound;
    sound.rate = rate;
    sound.channels = channels;
    // Rounded rather than truncated, so that a length computed as frames / rate comes back as the
    // same number of frames despite floating-point error.
    sound.frames = static_cast<int64_t>(std::llround(seconds * rate));
    // The counter gives each stream its own file, also when a test holds several open.
    const std::string path = dir_.File("s" + std::to_string(files_++) + ".wav");
    EXPECT_TRUE(testkit::WriteSoundFile(path, sound));
    const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0);
    EXPECT_NE(stream, 0u) << "error " << BASS_ErrorGetCode();
    return stream;
  }

  // Cues a stream `seconds` before its end.
  void CueBeforeEnd(HSTREAM stream, double seconds) {
    // For 1.0 s of 44100 Hz stereo and 0.2 s left: length 176400 bytes, back 8820 * 4 = 35280,
    // position 141120. `seconds` must not exceed the stream's length, or the unsigned subtraction
    // wraps and the position is refused.
    const QWORD length = BASS_ChannelGetLength(stream, 0);
    const QWORD back = BASS_ChannelSeconds2Bytes(stream, seconds);
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, length - back, 0)) << BASS_ErrorGetCode();
  }

  testkit::TempDir dir_;
  int files_ = 0;
};

TEST(EngineBeforeInit, CallsFailWithNotInitialised) {
  EXPECT_EQ(before_init.stream, 0u);
  EXPECT_EQ(before_init.stream_error, PLAYOUT_ERROR_NOT_INIT);
  // STOPPED is also the answer for an idle stream; only the error code tells the two apart.
  EXPECT_EQ(before_init.active, PLAYOUT_ACTIVE_STOPPED);
  EXPECT_EQ(before_init.active_error, PLAYOUT_ERROR_NOT_INIT);
}

TEST(EngineInit, SecondInitFailsAndUnknownDeviceIsRefused) {
  EXPECT_FALSE(BASS_Init(0, 44100, 0, nullptr, nullptr));
  EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_ALREADY_INIT);
  EXPECT_FALSE(BASS_Init(9999, 44100, 0, nullptr, nullptr));
  // The code is left open, because the engine is already initialised here and that alone is a
  // reason to refuse.
  EXPECT_NE(BASS_ErrorGetCode(), PLAYOUT_OK);
}

TEST(EngineInit, MixerThreadHasSetItselfUpWhenInitReturns) {
  EXPECT_TRUE(at_init.mixer_found);
  // Without the right to real-time priority the mixer cannot get SCHED_FIFO, so only its presence
  // is checked.
  if (at_init.realtime_allowed) {
    EXPECT_EQ(at_init.mixer_policy, SCHED_FIFO);
  }
}

TEST(EngineErrors, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code = PLAYOUT_OK; code <= PLAYOUT_ERROR_NOT_SUPPORTED; ++code) {
    texts.insert(playout_strerror(code));
  }
  // The set drops duplicates: two codes sharing a text would make it smaller than the number of
  // codes, which run without gaps from 0.
  EXPECT_EQ(texts.size(), static_cast<size_t>(PLAYOUT_ERROR_NOT_SUPPORTED + 1));
  EXPECT_STREQ(playout_strerror(12345), playout_strerror(PLAYOUT_ERROR_UNKNOWN));
}

TEST_F(EngineTest, ErrorCodeBelongsToTheCallingThread) {
  // Handle 0 is never a stream, so this leaves a known error in the main thread for the other
  // thread to disturb.
  EXPECT_EQ(BASS_ChannelIsActive(0), PLAYOUT_ACTIVE_STOPPED);
  ASSERT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
  int other_thread_code = -2;
  std::thread([&] {
    const HSTREAM s = Open(0.1);
    BASS_ChannelGetLength(s, 0);
    // Read before the stream is freed, so it is the result of the length call.
    other_thread_code = BASS_ErrorGetCode();
    BASS_StreamFree(s);
  }).join();
  EXPECT_EQ(other_thread_code, PLAYOUT_OK);
  EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE) << "another thread's success reset it";
  const HSTREAM s = Open(0.1);
  BASS_ChannelGetLength(s, 0);
  EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_OK);
  BASS_StreamFree(s);
}

TEST_F(EngineTest, LengthIsInSixteenBitFramesOfTheFilesOwnFormat) {
  struct Case {
    int rate, channels;
    int64_t frames;
  } cases[] = {{44100, 2, 44100}, {48000, 1, 4800}, {22050, 6, 2205}, {8000, 1, 1}};
  for (const Case& c : cases) {
    const HSTREAM s = Open(static_cast<double>(c.frames) / c.rate, c.rate, c.channels);
    // Six channels at 22050 Hz: 2205 frames * 6 channels * 2 bytes = 26460. The smallest case is a
    // single mono frame, 2 bytes.
    EXPECT_EQ(BASS_ChannelGetLength(s, 0), static_cast<QWORD>(c.frames * c.channels * 2))
        << c.rate << " Hz, " << c.channels << " channels";
    BASS_StreamFree(s);
  }
}

TEST_F(EngineTest, SecondsToBytesRoundsDownToWholeFrames) {
  // Rounding down must still forgive floating-point error: 0.35 s has to give frame 15435, while
  // half a frame gives 0 and a third of a second at 8000 Hz (2666.67 frames) gives 2666. Negative,
  // non-finite and unrepresentably large times fail, but -0.0 counts as zero.
  struct Case {
    int rate, channels;
    double seconds;
    QWORD bytes;
    int error;
  } cases[] = {
      {44100, 2, 0.0, 0, PLAYOUT_OK},
      {44100, 2, 0.99, 43659 * 4, PLAYOUT_OK},
      {44100, 2, 0.35, 15435 * 4, PLAYOUT_OK},  // 0.35 * 44100 is 15434.999...
      {44100, 2, 1.0 / 44100 * 0.5, 0, PLAYOUT_OK},
      {48000, 1, 0.5, 24000 * 2, PLAYOUT_OK},
      {8000, 6, 1.0 / 3, 2666 * 12, PLAYOUT_OK},
      {44100, 2, 1000.0, 44100000ull * 4, PLAYOUT_OK},  // beyond the length is still a position
      {44100, 2, -0.001, kAllBits, PLAYOUT_ERROR_ILLEGAL_PARAM},
      {44100, 2, -0.0, 0, PLAYOUT_OK},
      {44100, 2, std::nan(""), kAllBits, PLAYOUT_ERROR_ILLEGAL_PARAM},
      {44100, 2, std::numeric_limits<double>::infinity(), kAllBits, PLAYOUT_ERROR_ILLEGAL_PARAM},
      {44100, 2, 1e300, kAllBits, PLAYOUT_ERROR_ILLEGAL_PARAM},
  };
  for (const Case& c : cases) {
    // The file is only 0.01 s long: the conversion depends on the stream's format, not on its
    // length.
    const HSTREAM s = Open(0.01, c.rate, c.channels);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(s, c.seconds), c.bytes) << c.seconds << " s at " << c.rate;
    EXPECT_EQ(BASS_ErrorGetCode(), c.error) << c.seconds << " s at " << c.rate;
    BASS_StreamFree(s);
  }
}

TEST_F(EngineTest, EndSyncFiresOnceOnTheEngineThreadAfterTheRestHasPlayed) {
  SyncLog log;
  const HSTREAM s = Open(1.0);
  CueBeforeEnd(s, 0.2);
  const HSYNC sync = BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SyncLog::Record, &log);
  ASSERT_NE(sync, 0u);
  // Taken before the play call, so the measured time cannot come out shorter than the playback
  // itself.
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  EXPECT_EQ(BASS_ChannelIsActive(s), PLAYOUT_ACTIVE_PLAYING);

  const std::vector<SyncCall> calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sync, sync);
  EXPECT_EQ(calls[0].channel, s);
  EXPECT_EQ(calls[0].user, &log);
  EXPECT_NE(calls[0].thread, gettid());
  // The stream already counts as stopped when its end sync runs.
  EXPECT_EQ(calls[0].active_during_call, PLAYOUT_ACTIVE_STOPPED);
  // The 0.2 s left must have passed on the clock; the bound above only catches a hang.
  const auto elapsed = calls[0].when - start;
  // One millisecond of slack below the 200 ms; the upper bound leaves room for a busy machine.
  EXPECT_GE(elapsed, milliseconds(199));
  EXPECT_LT(elapsed, milliseconds(2000));
  EXPECT_EQ(BASS_ChannelIsActive(s), PLAYOUT_ACTIVE_STOPPED);

  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(log.Calls().size(), 1u) << "fired more than once";
  EXPECT_TRUE(BASS_StreamFree(s));
}

TEST_F(EngineTest, StreamsEndInTheOrderOfWhatTheyHaveLeft) {
  SyncLog log;
  // Started in the order 0, 1, 2 but due to end as 1, 2, 0, so neither start order nor handle
  // order can give the right answer. The ends lie at least 100 ms apart to outlast scheduling
  // jitter.
  const double left[] = {0.3, 0.05, 0.15};
  HSTREAM streams[3];
  for (int i = 0; i < 3; ++i) {
    streams[i] = Open(0.5);
    CueBeforeEnd(streams[i], left[i]);
    BASS_ChannelSetSync(streams[i], PLAYOUT_SYNC_END, 0, SyncLog::Record, &log);
  }
  for (HSTREAM s : streams) BASS_ChannelPlay(s, 0);
  const std::vector<SyncCall> calls = log.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].channel, streams[1]);
  EXPECT_EQ(calls[1].channel, streams[2]);
  EXPECT_EQ(calls[2].channel, streams[0]);
  for (HSTREAM s : streams) BASS_StreamFree(s);
}

TEST_F(EngineTest, PlayingAtTheEndEndsAtOnceAndEveryPlayThroughFiresAgain) {
  SyncLog log;
  const HSTREAM s = Open(0.5);
  // The length itself is a valid position; only what lies beyond it is refused.
  ASSERT_TRUE(BASS_ChannelSetPosition(s, BASS_ChannelGetLength(s, 0), 0));
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SyncLog::Record, &log);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  ASSERT_EQ(log.WaitFor(1).size(), 1u);
  // Playing does not rewind a stream that has ended. The sync set once above stays in place and
  // fires for this run too.
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));  // still at the end
  ASSERT_EQ(log.WaitFor(2).size(), 2u);
  CueBeforeEnd(s, 0.05);
  ASSERT_TRUE(BASS_ChannelPlay(s, 0));
  ASSERT_EQ(log.WaitFor(3).size(), 3u);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(log.Calls().size(), 3u);
  BASS_StreamFree(s);
}

TEST_F(EngineTest, SetPositionRefusesPositionsBeyondTheLengthAndKeepsThePosition) {
  SyncLog log;
  const HSTREAM s = Open(2.0);
  const QWORD length = BASS_ChannelGetLength(s, 0);
  CueBeforeEnd(s, 0.1);
  // length + 4 is the nearest refused position, one stereo 16-bit frame past the end.
  for (const QWORD beyond : {length + 4, length + 1000000, kAllBits}) {
    EXPECT_FALSE(BASS_ChannelSetPosition(s, beyond, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_POSITION);
  }
  // 352800 - 17640 + 3 = 335163, three bytes into a frame. Whichever way it rounds, the shift is
  // at most one frame, far below the 5 ms of slack in the check below.
  EXPECT_TRUE(BASS_ChannelSetPosition(s, length - 0.1 * 44100 * 4 + 3, 0));  // mid-frame: rounds
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SyncLog::Record, &log);
  const Clock::time_point start = Clock::now();
  BASS_ChannelPlay(s, 0);
  const std::vector<SyncCall> calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  // Had a refused position been taken, the stream would have ended at once or after 2 s.
  EXPECT_GE(calls[0].when - start, milliseconds(95));
  EXPECT_LT(calls[0].when - start, milliseconds(1500));
  BASS_StreamFree(s);
}

TEST_F(EngineTest, OnlyTheEndSyncTypeIsOffered) {
  const HSTREAM s = Open(0.1);
  for (const DWORD type : {0u, 1u, 3u, 0x80000002u}) {
    EXPECT_EQ(BASS_ChannelSetSync(s, type, 0, SyncLog::Record, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_SYNC_TYPE);
  }
  BASS_StreamFree(s);
}

TEST_F(EngineTest, InvalidHandlesFailWithoutTouchingAnything) {
  const HSTREAM live = Open(0.3);
  const HSTREAM freed = Open(0.1);
  ASSERT_TRUE(BASS_StreamFree(freed));
  // No handle, a handle that was valid once, one not given out yet, and the largest value. All
  // must fail alike in every call.
  for (const DWORD h : {0u, freed, live + 1000, 0xFFFFFFFFu}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 0.5), kAllBits);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_FALSE(BASS_ChannelSetPosition(h, 0, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetLength(h, 0), kAllBits);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    // The null user pointer is never used: the sync is refused, so Record cannot run.
    EXPECT_EQ(BASS_ChannelSetSync(h, PLAYOUT_SYNC_END, 0, SyncLog::Record, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_FALSE(BASS_ChannelPlay(h, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelIsActive(h), PLAYOUT_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
    EXPECT_FALSE(BASS_StreamFree(h));
    EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
  }
  // The live stream still answers correctly after all the failed calls: 0.3 s is 13230 frames of 4
  // bytes.
  EXPECT_EQ(BASS_ChannelGetLength(live, 0), QWORD{13230 * 4});
  EXPECT_TRUE(BASS_StreamFree(live));
}

TEST_F(EngineTest, HandlesAreNeverReused) {
  std::set<HSTREAM> seen;
  HSTREAM last = 0;
  for (int i = 0; i < 50; ++i) {
    const HSTREAM s = Open(0.01);
    // Handles rise strictly, so a stale handle can never come to mean a newer stream.
    EXPECT_GT(s, last);
    EXPECT_TRUE(seen.insert(s).second);
    last = s;
    BASS_StreamFree(s);
  }
}

TEST_F(EngineTest, FreeStopsPlaybackAndNoSyncComesAfterIt) {
  SyncLog log;
  const HSTREAM s = Open(0.3);
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SyncLog::Record, &log);
  BASS_ChannelPlay(s, 0);
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(BASS_StreamFree(s));
  // Well past the 0.3 s at which the stream would have ended, so a sync left behind would have
  // shown by now.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(log.Calls().empty());
}

// A callback that holds the engine thread until told to go on.
struct SlowCallback {
  // Both flags are atomic because the engine's thread sets them while the test's thread reads
  // them.
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  static void Run(HSYNC, DWORD, DWORD, void* user) {
    auto* self = static_cast<SlowCallback*>(user);
    self->entered = true;
    // Long enough for the test to see `entered` and call StreamFree while the callback is still
    // running.
    std::this_thread::sleep_for(milliseconds(300));
    self->returned = true;
  }
};

TEST_F(EngineTest, FreeWaitsForARunningCallbackOfItsStream) {
  SlowCallback slow;
  const HSTREAM s = Open(0.1);
  CueBeforeEnd(s, 0.01);
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SlowCallback::Run, &slow);
  BASS_ChannelPlay(s, 0);
  const Clock::time_point limit = Clock::now() + milliseconds(5000);
  while (!slow.entered && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(slow.entered);
  // Must block for the rest of the callback's sleep. Were it to return early, the callback would
  // later write to `slow` after the test had destroyed it.
  EXPECT_TRUE(BASS_StreamFree(s));
  EXPECT_TRUE(slow.returned) << "StreamFree returned while the stream's callback still ran";
}

// Frees its own stream; a second sync on the same stream must then never be called.
struct SelfFreeing {
  std::atomic<int> calls{0};
  std::atomic<BOOL> free_result{0};
  static void Run(HSYNC, DWORD channel, DWORD, void* user) {
    auto* self = static_cast<SelfFreeing*>(user);
    ++self->calls;
    // A free waits for a running callback of its stream, but here it is called by that very
    // callback, so waiting would deadlock. It must return at once.
    self->free_result = BASS_StreamFree(channel);
  }
};

TEST_F(EngineTest, FreeFromInsideItsOwnCallbackReturnsAndEndsTheCallbacks) {
  SelfFreeing self;
  SyncLog later;
  const HSTREAM s = Open(0.1);
  CueBeforeEnd(s, 0.02);
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SelfFreeing::Run, &self);
  // Set second and expected to run second: the free in the first callback has to cancel it, though
  // both were due at the same stream end.
  BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, SyncLog::Record, &later);
  BASS_ChannelPlay(s, 0);
  const Clock::time_point limit = Clock::now() + milliseconds(5000);
  while (self.calls == 0 && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(1));
  // Gives the second sync time to come if it was not cancelled.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(self.calls, 1);
  EXPECT_TRUE(self.free_result);
  EXPECT_TRUE(later.Calls().empty());
  EXPECT_FALSE(BASS_StreamFree(s));
  EXPECT_EQ(BASS_ErrorGetCode(), PLAYOUT_ERROR_HANDLE);
}

TEST_F(EngineTest, CallbacksMayUseTheInterfaceToStartAnotherStream) {
  struct Chain {
    HSTREAM next;
    SyncLog log;
    static void Run(HSYNC, DWORD, DWORD, void* user) {
      auto* chain = static_cast<Chain*>(user);
      // Set before the play call, so the end of the short stream cannot slip by unseen. Both calls
      // run on the engine's thread, which must therefore not hold a lock they need while it calls
      // back.
      BASS_ChannelSetSync(chain->next, PLAYOUT_SYNC_END, 0, SyncLog::Record, &chain->log);
      BASS_ChannelPlay(chain->next, 0);
    }
  } chain;
  const HSTREAM first = Open(0.1);
  chain.next = Open(0.1);
  CueBeforeEnd(first, 0.02);
  CueBeforeEnd(chain.next, 0.02);
  BASS_ChannelSetSync(first, PLAYOUT_SYNC_END, 0, Chain::Run, &chain);
  BASS_ChannelPlay(first, 0);
  ASSERT_EQ(chain.log.WaitFor(1).size(), 1u);
  EXPECT_EQ(chain.log.Calls()[0].channel, chain.next);
  BASS_StreamFree(first);
  BASS_StreamFree(chain.next);
}

}  // namespace

int main(int argc, char** argv) {
  before_init.stream = BASS_StreamCreateFile(0, "/nonexistent.wav", 0, 0, 0);
  before_init.stream_error = BASS_ErrorGetCode();
  before_init.active = BASS_ChannelIsActive(1);
  before_init.active_error = BASS_ErrorGetCode();
  // Tried on a thread of its own, so that the main thread keeps its normal policy. New threads
  // inherit their creator's policy by default, and a mixer that had merely inherited SCHED_FIFO
  // would prove nothing.
  std::thread([] {
    sched_param param{};
    param.sched_priority = 1;
    at_init.realtime_allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  // Device 0 is the no-sound device, so the tests need no sound hardware. Without an engine no
  // test can run, hence the early exit.
  if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) {
    fprintf(stderr, "BASS_Init(0) failed: %s\n", playout_strerror(BASS_ErrorGetCode()));
    return 1;
  }
  // At once, before anything else could give the mixer time to start.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // On Linux each entry in the task directory is named by a thread's id, and its comm file holds
    // the thread's name. If the thread has ended meanwhile, the name stays empty and is skipped.
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "playout-mixer") continue;
    at_init.mixer_found = true;
    // The Linux call accepts a thread id and then reports that one thread's policy.
    at_init.mixer_policy = sched_getscheduler(std::stoi(task.path().filename().string()));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
