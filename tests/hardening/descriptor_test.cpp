// Each descriptor that the engine opens for a stream is closed exactly once, whether the stream is
// refused or created and freed. A second close of a number is a fault even when it seems harmless:
// between the two, another thread may have been given that number, and loses its file.
//
// This binary puts its own close() in front of the C library's (the executable's definition wins
// for every library in the process) and counts the closes of numbers that were not open.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "audio/playout.h"
#include "testkit/testkit.h"

namespace {

std::atomic<int> closes_of_unopened{0};

}  // namespace

extern "C" int close(int fd) {
  using CloseFunction = int (*)(int);
  static const auto next = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
  const int result = next(fd);
  if (result != 0 && errno == EBADF) ++closes_of_unopened;
  return result;
}

namespace {

class DescriptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr)); }

  // Opens the file as a stream and frees it if it was created; the error code of the creation.
  static int OpenAndFree(const std::string& path) {
    const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0);
    const int error = BASS_ErrorGetCode();
    if (stream != 0) {
      EXPECT_TRUE(BASS_StreamFree(stream));
    }
    return error;
  }

  testkit::TempDir dir_;
};

TEST_F(DescriptorTest, EachIsClosedOnceWhetherRefusedOrPlayed) {
  // Refused by libsndfile, refused after libsndfile opened it, and created.
  const std::string text = dir_.File("text.wav");
  ASSERT_TRUE(testkit::WriteBytes(text, "not a sound file\n"));
  const std::string empty = dir_.File("empty.wav");
  ASSERT_TRUE(testkit::WriteBytes(empty, ""));
  const std::string low_rate = dir_.File("low-rate.wav");
  testkit::SoundSpec sound;
  sound.rate = 100;  // opens, but the output's resampler cannot reach 44100 from it
  sound.frames = 100;
  ASSERT_TRUE(testkit::WriteSoundFile(low_rate, sound));
  const std::string good = dir_.File("good.wav");
  sound.rate = 44100;
  ASSERT_TRUE(testkit::WriteSoundFile(good, sound));
  const std::string folder = dir_.path();

  closes_of_unopened = 0;
  EXPECT_EQ(OpenAndFree(text), PLAYOUT_ERROR_FILE_FORMAT);
  EXPECT_EQ(OpenAndFree(empty), PLAYOUT_ERROR_FILE_FORMAT);
  EXPECT_EQ(OpenAndFree(low_rate), PLAYOUT_ERROR_FILE_FORMAT);
  EXPECT_EQ(OpenAndFree(folder), PLAYOUT_ERROR_NOT_REGULAR);
  EXPECT_EQ(OpenAndFree(good), PLAYOUT_OK);
  EXPECT_EQ(closes_of_unopened.load(), 0) << "a descriptor was closed twice";
}

}  // namespace
