// endcue built against an engine's adapter, as a process: its rounds on the engine's no-sound
// output (or a private null sink), the length line that playout gives for the same file, the
// codes of bad files, and its end when its reader goes - which, in a LeakSanitizer build, also
// fails on anything it leaked over its rounds.
//
// The engine is named by ADAPTER_ENGINE, the program by ENDCUE_BINARY.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engines.h"
#include "soundkit.h"
#include "testkit/descriptors.h"
#include "testkit/process.h"
#include "testkit/testkit.h"
#include "transcript.h"

namespace {

using namespace std::chrono_literals;
using adapter_tests::EngineTraits;

// A hang must fail the test, not block the suite; far above what a run needs.
constexpr auto kLimit = 60s;
constexpr int kRounds = 10;

struct Outcome {
  std::string text;  // standard output
  int status = -1;
  std::string errors;  // standard error
};

class AdapterProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = adapter_tests::FindEngine(std::getenv("ADAPTER_ENGINE"));
    const char* binary = std::getenv("ENDCUE_BINARY");
    if (binary != nullptr) binary_ = binary;
    if (engine_ == nullptr || !engine_->needs_server) return;
    server_dir_ = std::make_unique<testkit::TempDir>();
    server_ = std::make_unique<soundkit::SoundServer>();
    if (!server_->Start(server_dir_->path())) return;
    // The programs started below find the server through these.
    for (const auto& [name, value] : server_->Environment()) setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    server_.reset();
    server_dir_.reset();
  }

  void SetUp() override {
    ASSERT_NE(engine_, nullptr) << "ADAPTER_ENGINE names no engine of engines.h";
    ASSERT_FALSE(binary_.empty()) << "ENDCUE_BINARY is not set";
    if (engine_->needs_server) {
      ASSERT_TRUE(server_ && server_->error().empty()) << server_->error();
    }
  }

  // Runs `program device` in `folder` until `rounds` rounds have ended (0: until it ends by
  // itself), then closes its standard output, which ends it.
  static Outcome RunEndcue(const std::string& program, int device, const testkit::TempDir& folder,
                           int rounds) {
    testkit::Pipe out;
    testkit::Fd err = testkit::OpenFile(folder.File("stderr"));
    testkit::SpawnOptions options;
    options.argv = {program, std::to_string(device)};
    options.cwd = folder.path();
    options.stdout_fd = out.write_end.fd;
    options.stderr_fd = err.fd;
    testkit::Child child = testkit::Child::Spawn(options);
    out.write_end.Close();
    // With its CR LF: output to a pipe goes out in blocks, which may split the line.
    const std::string last = "EndSync (channel " + std::to_string(rounds) + ")\r\n";
    Outcome run;
    run.text = testkit::ReadUntil(
        out.read_end.fd,
        [&](const std::string& text) { return rounds > 0 && text.find(last) != std::string::npos; },
        kLimit);
    out.read_end.Close();
    const auto status = child.Wait(kLimit);
    run.status = status ? *status : child.Kill();
    run.errors = testkit::ReadFile(folder.File("stderr"));
    return run;
  }

  static const EngineTraits* engine_;
  static std::string binary_;
  static std::unique_ptr<testkit::TempDir> server_dir_;
  static std::unique_ptr<soundkit::SoundServer> server_;
};

const EngineTraits* AdapterProcessTest::engine_ = nullptr;
std::string AdapterProcessTest::binary_;
std::unique_ptr<testkit::TempDir> AdapterProcessTest::server_dir_;
std::unique_ptr<soundkit::SoundServer> AdapterProcessTest::server_;

bool ExitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The "Length is ..., cuepos is ..." line of a run, or "".
std::string LengthLine(const std::string& text) {
  const size_t at = text.find("Length is ");
  return at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) - at);
}

// Rounds of a file in the common form and of one at another rate and channel count, whose length
// is no whole number of milliseconds: enough of them that what a round leaks adds up.
TEST_F(AdapterProcessTest, RoundsEndOnceEachWithPlayoutsLengthLine) {
  const testkit::SoundSpec files[] = {{44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},
                                      {48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 57607}};
  for (const testkit::SoundSpec& file : files) {
    SCOPED_TRACE(testing::Message() << file.rate << " Hz, " << file.channels << " channels");
    testkit::TempDir folder;
    ASSERT_TRUE(testkit::WriteSoundFile(folder.File("endcue.wav"), file));

    const Outcome reference = RunEndcue(ENDCUE_PLAYOUT_BINARY, 0, folder, 1);
    const std::string length_line = LengthLine(reference.text);
    ASSERT_FALSE(length_line.empty()) << "playout's run: " << reference.text;

    const Outcome run = RunEndcue(binary_, engine_->device, folder, kRounds);
    const transcript::Summary summary = transcript::Check(
        run.text, "Using device " + std::to_string(engine_->device), length_line, true);
    EXPECT_GE(summary.ended_sync, kRounds) << run.text;
    EXPECT_LE(summary.created, summary.ended_sync + 1) << "a round without its end:\n" << run.text;
    // Handles count up from 1: round n's stream is channel n.
    ASSERT_FALSE(summary.channels.empty());
    EXPECT_EQ(*summary.channels.begin(), 1u);
    EXPECT_EQ(*summary.channels.rbegin(), summary.channels.size());
    // The reader's going is the only end: a crash, or leaks found at the exit, give another.
    EXPECT_TRUE(ExitedWith(run.status, 1))
        << testkit::DescribeStatus(run.status) << "\nstandard error:\n"
        << run.errors;
  }
}

TEST_F(AdapterProcessTest, BadFilesGiveTheirCodes) {
  struct Case {
    const char* what;
    const char* code;
  };
  const Case cases[] = {{"missing", "7"}, {"directory", "9"}, {"text", "10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir folder;
    const std::string path = folder.File("endcue.wav");
    if (std::string(c.what) == "directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (std::string(c.what) == "text") {
      ASSERT_TRUE(testkit::WriteBytes(path, "not a sound\n"));
    }

    const Outcome run = RunEndcue(binary_, engine_->device, folder, 0);
    const transcript::Summary summary =
        transcript::Check(run.text, "Using device " + std::to_string(engine_->device), "", false);
    EXPECT_TRUE(summary.failed_creation) << run.text;
    EXPECT_EQ(summary.creation_error, c.code) << run.text;
    EXPECT_TRUE(ExitedWith(run.status, 0))
        << testkit::DescribeStatus(run.status) << "\nstandard error:\n"
        << run.errors;
  }
}

TEST_F(AdapterProcessTest, DeviceZeroWithoutANoSoundOutputIsNoDevice) {
  if (engine_->device_zero_error == 0) GTEST_SKIP() << "its rounds run on its device 0";
  testkit::TempDir folder;
  ASSERT_TRUE(testkit::WriteSoundFile(folder.File("endcue.wav"), testkit::SoundSpec{}));
  const Outcome run = RunEndcue(binary_, 0, folder, 0);
  EXPECT_EQ(run.text, "Using device 0\r\nBASS_Init error " +
                          std::to_string(engine_->device_zero_error) + "\r\n");
  EXPECT_TRUE(ExitedWith(run.status, 0)) << testkit::DescribeStatus(run.status);
}

// SIGINT and SIGTERM end endcue mid-run on every engine as on playout, which leaves both at their
// defaults: an engine that takes them over for events of its own (SDL does unless told not to)
// leaves a process that Ctrl-C no longer stops.
TEST_F(AdapterProcessTest, InterruptAndTerminateEndItMidRun) {
  testkit::TempDir folder;
  ASSERT_TRUE(testkit::WriteSoundFile(folder.File("endcue.wav"),
                                      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100}));
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal);
    testkit::Pipe out;
    testkit::SpawnOptions options;
    options.argv = {binary_, std::to_string(engine_->device)};
    options.cwd = folder.path();
    options.stdout_fd = out.write_end.fd;
    testkit::Child child = testkit::Child::Spawn(options);
    out.write_end.Close();
    const std::string text = testkit::ReadUntil(
        out.read_end.fd,
        [](const std::string& t) { return t.find("EndSync (channel 2)") != std::string::npos; },
        kLimit);
    ASSERT_NE(text.find("EndSync (channel 2)"), std::string::npos) << text;
    ASSERT_EQ(kill(child.pid(), signal), 0);
    const std::optional<int> status = child.Wait(10s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        << testkit::DescribeStatus(*status);
  }
}

}  // namespace
