// The built program when its sound file changes under it, and when the process is stopped for a
// while: each ends in its documented behaviour, with no crash, no hang and nothing on standard
// error. Rounds run on the no-sound device with standard output on a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/process.h"
#include "testkit/testkit.h"
#include "transcript.h"

namespace {

using namespace std::chrono_literals;
using testkit::Child;

// A 1 s stereo file at 44100 Hz: 176400 bytes.
constexpr int64_t kFrames = 44100;

struct EndcueRun {
  testkit::TempDir dir;
  int out = -1;
  int err = -1;
  std::optional<Child> child;

  explicit EndcueRun(const std::string& cue_ms) {
    testkit::WriteSoundFile(dir.File("endcue.wav"), testkit::SoundSpec{});
    out = open(dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    err = open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    testkit::SpawnOptions options;
    options.argv = {ENDCUE_BINARY, "0", "0", "-", cue_ms};
    options.cwd = dir.path();
    options.stdout_fd = out;
    options.stderr_fd = err;
    child.emplace(Child::Spawn(options));
  }
  ~EndcueRun() {
    close(out);
    close(err);
  }
  std::string Path(const std::string& name) const { return dir.File(name); }
  std::string Output() const { return testkit::ReadFile(dir.File("stdout")); }
  std::string Errors() const { return testkit::ReadFile(dir.File("stderr")); }
};

enum class Change { kRemove, kReplaceWithText, kTruncateToNothing, kTruncateInsideData };

struct FaultCase {
  const char* name;
  const char* cue_ms;  // "0": the fault hits while a round plays; "990": mostly between rounds
  Change change;
  const char* creation_error;  // the code that ends the run, or "" when the rounds go on
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

void Apply(Change change, const std::string& path) {
  switch (change) {
    case Change::kRemove:
      ASSERT_EQ(unlink(path.c_str()), 0);
      break;
    case Change::kReplaceWithText: {
      const std::string other = path + ".new";
      ASSERT_TRUE(testkit::WriteBytes(other, "this is not a sound file\n"));
      ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
      break;
    }
    case Change::kTruncateToNothing:
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
      break;
    case Change::kTruncateInsideData:  // the header and 100 frames stay
      ASSERT_EQ(truncate(path.c_str(), 44 + 100 * 4), 0);
      break;
  }
}

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsAsDocumented) {
  const FaultCase& c = GetParam();
  EndcueRun run(c.cue_ms);
  std::this_thread::sleep_for(350ms);  // inside round 1 with cue 0; some rounds in with cue 990
  Apply(c.change, run.Path("endcue.wav"));

  int status = 0;
  const bool ends = *c.creation_error != '\0';
  if (ends) {
    const std::optional<int> ended = run.child->Wait(30s);
    ASSERT_TRUE(ended) << "endcue did not end after the change";
    status = *ended;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testkit::DescribeStatus(status);
  } else {
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(run.child->running()) << "endcue ended although the file still opens";
    status = run.child->Kill();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  const std::string text = run.Output();
  const std::string first_length = "Length is " + std::to_string(kFrames * 4) + ", cuepos is " +
                                   (std::string(c.cue_ms) == "0" ? "0" : "174636");
  // The checker wants one length line for all rounds; after a truncation the length changes, so
  // only the rounds before it are checked against it.
  const size_t changed = text.find("Length is 400,");
  const transcript::Summary s = transcript::Check(
      changed == std::string::npos ? text : text.substr(0, text.rfind("Creating", changed)),
      "Using device 0", first_length, /*cut=*/true);
  EXPECT_GE(s.started, 1);
  EXPECT_EQ(run.Errors(), "");
  if (ends) {
    const std::string last = "BASS_StreamCreateFile error " + std::string(c.creation_error);
    EXPECT_EQ(text.substr(text.size() - last.size() - 2), last + "\r\n") << text;
    // The round that played while the file changed still ended with its EndSync line.
    const transcript::Summary all = transcript::Check(text, "Using device 0", first_length, false);
    EXPECT_EQ(all.ended_sync, all.started);
  } else {
    // The rounds go on with what is left of the file, each still ending with an EndSync line.
    EXPECT_NE(changed, std::string::npos) << "no round played the truncated file";
    const size_t syncs_after = [&] {
      size_t n = 0;
      for (size_t at = text.find("EndSync", changed); at != std::string::npos;
           at = text.find("EndSync", at + 1)) {
        ++n;
      }
      return n;
    }();
    EXPECT_GE(syncs_after, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FaultTest,
    testing::Values(FaultCase{"RemovedWhilePlaying", "0", Change::kRemove, "7"},
                    FaultCase{"RemovedBetweenRounds", "990", Change::kRemove, "7"},
                    FaultCase{"ReplacedWhilePlaying", "0", Change::kReplaceWithText, "10"},
                    FaultCase{"ReplacedBetweenRounds", "990", Change::kReplaceWithText, "10"},
                    FaultCase{"EmptiedWhilePlaying", "0", Change::kTruncateToNothing, "10"},
                    FaultCase{"EmptiedBetweenRounds", "990", Change::kTruncateToNothing, "10"},
                    FaultCase{"CutShortWhilePlaying", "0", Change::kTruncateInsideData, ""}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(StopTest, RoundsGoOnAfterTheProcessWasStoppedForTwoSeconds) {
  EndcueRun run("990");
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(kill(run.child->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(kill(run.child->pid(), SIGCONT), 0);
  const off_t stopped_size = [&] {
    struct stat st {};
    stat(run.Path("stdout").c_str(), &st);
    return st.st_size;
  }();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(run.child->running());
  run.child->Kill();

  const std::string text = run.Output();
  EXPECT_GT(static_cast<off_t>(text.size()), stopped_size + 5 * 128) << "no rounds after SIGCONT";
  const transcript::Summary s =
      transcript::Check(text, "Using device 0", "Length is 176400, cuepos is 174636", true);
  // Every round but the last, which the kill may have cut, has its one EndSync line.
  EXPECT_GE(s.ended_sync, s.started - 1);
  EXPECT_LE(s.ended_sync, s.started);
  EXPECT_EQ(run.Errors(), "");
}

}  // namespace
