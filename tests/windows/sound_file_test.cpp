// endcue.exe under wine with an endcue.wav that cannot be played: the first round's stream fails
// at once with the code for what the name is, and the program ends in order. A name that is not a
// regular file (a FIFO without a writer, a character device) must not hold the program up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "testkit/process.h"
#include "testkit/testkit.h"
#include "winekit.h"

namespace {

using winekit::kLimit;  // a blocking open would never end

struct RefusedCase {
  const char* name;
  std::function<bool(const std::string& path)> make;  // makes endcue.wav; false on failure
  int code;
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) {
  return out << c.name;
}

const RefusedCase kRefused[] = {
    {"Missing", [](const std::string&) { return true; }, 7},
    {"Directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, 9},
    {"FifoWithoutWriter", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, 9},
    {"CharacterDevice", [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; },
     9},
    {"Empty", [](const std::string& p) { return testkit::WriteBytes(p, ""); }, 10},
    {"Text", [](const std::string& p) { return testkit::WriteBytes(p, "not a sound\n"); }, 10},
};

class RefusedSoundFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSoundFile, FirstStreamFailsAtOnceWithItsCode) {
  testkit::TempDir dir;
  ASSERT_TRUE(GetParam().make(dir.File("endcue.wav")));
  const int out = open(dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  testkit::SpawnOptions options;
  options.argv = {winekit::kRun, winekit::kEndcueExe, "0"};
  options.cwd = dir.path();
  options.stdout_fd = out;
  options.stderr_fd = err;
  testkit::Child child = testkit::Child::Spawn(options);
  close(out);
  close(err);
  const std::optional<int> status = child.Wait(kLimit);
  ASSERT_TRUE(status.has_value()) << "endcue.exe still runs after " << kLimit.count() << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testkit::DescribeStatus(*status);
  EXPECT_EQ(testkit::ReadFile(dir.File("stdout")),
            "Using device 0\r\nCreating stream (round 1)\r\nBASS_StreamCreateFile error " +
                std::to_string(GetParam().code) + "\r\n");
  EXPECT_EQ(testkit::ReadFile(dir.File("stderr")), "");
}

INSTANTIATE_TEST_SUITE_P(Wine, RefusedSoundFile, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
