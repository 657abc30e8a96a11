// The built program as a process: its lines for each kind of standard output, its ends, and its
// failure reports. Rounds run on the no-sound device (0) with a 1 s endcue.wav in a fresh folder.
#include "testkit/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/descriptors.h"
#include "testkit/failure_report.h"
#include "testkit/testkit.h"
#include "transcript.h"

namespace {

using namespace std::chrono_literals;
using testkit::Child;
using testkit::Exited;
using testkit::Lines;
using testkit::SpawnOptions;
using transcript::kLengthLine;

// The program under test: the build's own, or another build named by the environment (endcue built
// against another engine library).
const std::string kBinary =
    std::getenv("ENDCUE_BINARY") != nullptr ? std::getenv("ENDCUE_BINARY") : ENDCUE_BINARY;

// A hang must fail the test, not block the suite; these bounds are far above what a run needs.
constexpr auto kLimit = 30s;

const std::string kMissingFileRun =
    Lines({"Using device 0", "Creating stream (round 1)", "BASS_StreamCreateFile error 7"});

// A fresh folder to run in, with or without the test file.
struct Folder {
  explicit Folder(bool with_sound = true) {
    if (with_sound) testkit::WriteSoundFile(dir.File("endcue.wav"), testkit::SoundSpec{});
  }
  std::string Path(const std::string& name) const { return dir.File(name); }
  testkit::TempDir dir;
};

using testkit::Fd;
using testkit::OpenFile;
using testkit::Pipe;

// Starts endcue in `folder` with standard output on `out` (-1: closed) and standard error in the
// folder's file "stderr".
Child Start(const Folder& folder, const std::vector<std::string>& args, int out, Fd* err_file) {
  *err_file = OpenFile(folder.Path("stderr"));
  SpawnOptions options;
  options.argv = {kBinary};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder.dir.path();
  options.stdout_fd = out;
  options.stderr_fd = err_file->fd;
  return Child::Spawn(options);
}

// Waits for the end of a child that should end by itself; a timeout fails the test.
int Finish(Child& child) {
  const std::optional<int> status = child.Wait(kLimit);
  if (!status) {
    ADD_FAILURE() << "endcue did not end within the time limit";
    return child.Kill();
  }
  return *status;
}

// Waits until a file holds at least `size` bytes.
bool WaitForSize(const std::string& path, off_t size) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline) {
    if (stat(path.c_str(), &st) == 0 && st.st_size >= size) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::function<bool(const std::string&)> Contains(const std::string& what, int times = 1) {
  return [what, times](const std::string& text) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n >= times;
  };
}

// --- First lines per arguments -------------------------------------------------------------------

// Whether `text` is one line "BASS_Init error %d".
bool IsInitFailure(std::string_view text) {
  constexpr std::string_view kStart = "BASS_Init error ";
  if (!text.starts_with(kStart) || !text.ends_with("\r\n")) return false;
  text = text.substr(kStart.size(), text.size() - kStart.size() - 2);
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

struct ArgumentsCase {
  const char* what;
  std::vector<std::string> args;
  std::string first_line;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) {
  *os << c.what;
}

class FirstLineTest : public testing::TestWithParam<ArgumentsCase> {};

// Without endcue.wav every run ends by itself: after a failed initialisation, or after its first
// round if the device exists on this machine.
TEST_P(FirstLineTest, NamesTheDeviceRead) {
  const ArgumentsCase& c = GetParam();
  Folder folder(/*with_sound=*/false);
  Fd err;
  Fd out = OpenFile(folder.Path("stdout"));
  Child child = Start(folder, c.args, out.fd, &err);
  const int status = Finish(child);

  EXPECT_TRUE(Exited(status, 0)) << testkit::DescribeStatus(status);
  const std::string text = testkit::ReadFile(folder.Path("stdout"));
  const std::string first = c.first_line + "\r\n";
  ASSERT_EQ(text.substr(0, first.size()), first);
  const std::string rest = text.substr(first.size());
  EXPECT_TRUE(IsInitFailure(rest) ||
              rest == "Creating stream (round 1)\r\nBASS_StreamCreateFile error 7\r\n")
      << testing::PrintToString(rest);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FirstLineTest,
    testing::Values(ArgumentsCase{"none", {}, "Using device 1"},
                    ArgumentsCase{"four", {"-1", "$10", "abc", "500"}, "Using device -1"},
                    ArgumentsCase{"hex", {"$FFFFFFFF"}, "Using device -1"},
                    ArgumentsCase{"hexMax", {"0x7FFFFFFF"}, "Using device 2147483647"},
                    ArgumentsCase{"outOfRange", {"2147483648"}, "Using device 1"},
                    ArgumentsCase{"zeroWithSign", {"+0"}, "Using device 0"},
                    // the shell hands an empty quoted pair over as an empty argument, which
                    // keeps its position: 7 is the flags then, and the device its default
                    ArgumentsCase{"emptyFirst", {"", "7"}, "Using device 1"},
                    ArgumentsCase{"blankThenDigit", {" 5"}, "Using device 5"},
                    ArgumentsCase{"digitThenBlank", {"5 "}, "Using device 1"},
                    ArgumentsCase{"tabThenDigit", {"\t5"}, "Using device 1"},
                    ArgumentsCase{"fiveArguments", {"-3", "0", "0", "0", "9"}, "Using device -3"}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.what); });

TEST(StartTest, FailedInitWritesTwoLinesAndEndsWithStatusZero) {
  Folder folder;
  Fd err;
  Fd out = OpenFile(folder.Path("stdout"));
  Child child = Start(folder, {"2147483647"}, out.fd, &err);  // a device no machine has
  const int status = Finish(child);

  EXPECT_TRUE(Exited(status, 0)) << testkit::DescribeStatus(status);
  // 45 bytes, less than a block: they reach the file only through the write-out at the end
  EXPECT_EQ(testkit::ReadFile(folder.Path("stdout")),
            Lines({"Using device 2147483647", "BASS_Init error 3"}));
  EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
}

struct CueCase {
  const char* what;
  std::string cue;
  std::string length_line;
};

void PrintTo(const CueCase& c, std::ostream* os) {
  *os << "cue " << c.cue;
}

class CueTest : public testing::TestWithParam<CueCase> {};

// The fourth argument reaches the engine as seconds; the cue position comes back in bytes.
TEST_P(CueTest, GivesTheCuePosition) {
  Folder folder;
  Fd err;
  Pipe pipe;
  Child child = Start(folder, {"0", "0", "0", GetParam().cue}, pipe.write_end.fd, &err);
  pipe.write_end.Close();
  const std::string text = testkit::ReadUntil(pipe.read_end.fd, Contains("Starting"), kLimit);
  child.Kill();
  EXPECT_EQ(text.substr(0, text.find("Starting")),
            Lines({"Using device 0", "Creating stream (round 1)", GetParam().length_line}));
}

INSTANTIATE_TEST_SUITE_P(
    Cues, CueTest,
    testing::Values(CueCase{"Default", "990", kLengthLine},
                    CueCase{"Half", "500", "Length is 176400, cuepos is 88200"},
                    CueCase{"Start", "0", "Length is 176400, cuepos is 0"},
                    CueCase{"HexadecimalEnd", "$3E8", "Length is 176400, cuepos is 176400"},
                    // beyond the end: the conversion does not look at the length
                    CueCase{"BeyondTheEnd", "2000", "Length is 176400, cuepos is 352800"},
                    // negative seconds are passed on; the engine answers with all bits set
                    CueCase{"Negative", "-5", "Length is 176400, cuepos is -1"}),
    [](const testing::TestParamInfo<CueCase>& info) { return std::string(info.param.what); });

// --- Standard output on a terminal ---------------------------------------------------------------

TEST(TerminalTest, EachLineArrivesWholeAndAtOnce) {
  Folder folder;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd master_fd(master), slave_fd(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // bytes pass unchanged: no LF to CR LF translation
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

  Fd err;
  // Cue 0: a whole second of playback, so the round polls about ten times, 100 ms apart.
  Child child = Start(folder, {"0", "0", "0", "0"}, slave, &err);
  slave_fd.Close();
  std::vector<std::string> chunks;
  const std::string text =
      testkit::ReadUntil(master, Contains("Waiting... isPlaying=1\r\n", 6), kLimit, &chunks);
  child.Kill();

  const std::string start = Lines({"Using device 0", "Creating stream (round 1)",
                                   "Length is 176400, cuepos is 0", "Starting playback."});
  EXPECT_EQ(text.substr(0, start.size()), start);
  transcript::Check(text, "Using device 0", "Length is 176400, cuepos is 0", /*cut=*/false);
  // Line-flushed: no read ends inside a line, and the polls, 100 ms apart, come in reads of their
  // own. Block-buffered output would come in 128-byte pieces cut through lines.
  for (const std::string& chunk : chunks) {
    EXPECT_TRUE(chunk.size() >= 2 && chunk.substr(chunk.size() - 2) == "\r\n")
        << "a read ended inside a line: " << testing::PrintToString(chunk);
  }
  const auto with_poll = std::count_if(chunks.begin(), chunks.end(), [](const std::string& c) {
    return c.find("Waiting") != std::string::npos;
  });
  EXPECT_GE(with_poll, 4) << "polls arrived bunched in " << with_poll << " reads";
  EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
}

// --- Standard output on a file -------------------------------------------------------------------

TEST(FileTest, GrowsInBlocksAndKeepsOnlyWholeBlocksWhenKilled) {
  Folder folder;
  Fd err;
  Fd out = OpenFile(folder.Path("stdout"));
  Child child = Start(folder, {"0"}, out.fd, &err);

  // Watch the file for a while: every size seen is a whole number of blocks.
  std::vector<off_t> sizes;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    struct stat st {};
    ASSERT_EQ(fstat(out.fd, &st), 0);
    if (sizes.empty() || sizes.back() != st.st_size) sizes.push_back(st.st_size);
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(WaitForSize(folder.Path("stdout"), 3 * 128));
  const int status = child.Kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << testkit::DescribeStatus(status);

  for (const off_t size : sizes) EXPECT_EQ(size % 128, 0) << "size seen: " << size;
  EXPECT_GE(sizes.size(), 3u) << "the file did not grow while the program ran";
  const std::string text = testkit::ReadFile(folder.Path("stdout"));
  EXPECT_EQ(text.size() % 128, 0u) << "bytes held back reached the file";
  transcript::Check(text, "Using device 0", kLengthLine, /*cut=*/true);
  EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
}

TEST(FileTest, RemovingTheSoundFileEndsTheRunInOrder) {
  Folder folder;
  Fd err;
  Fd out = OpenFile(folder.Path("stdout"));
  Child child = Start(folder, {"0"}, out.fd, &err);
  ASSERT_TRUE(WaitForSize(folder.Path("stdout"), 4 * 128)) << "fewer than 4 blocks";
  ASSERT_EQ(unlink(folder.Path("endcue.wav").c_str()), 0);
  const int status = Finish(child);

  EXPECT_TRUE(Exited(status, 0)) << testkit::DescribeStatus(status);
  const std::string text = testkit::ReadFile(folder.Path("stdout"));
  const transcript::Summary s = transcript::Check(text, "Using device 0", kLengthLine, false);
  EXPECT_TRUE(s.failed_creation) << "the last line:\n" << text;
  EXPECT_EQ(s.creation_error, "7");
  EXPECT_GE(s.created, 4);
  // Every round before the failed one had exactly one EndSync line, each with a channel of its
  // own; the failed round started nothing.
  EXPECT_EQ(s.started, s.created - 1);
  EXPECT_EQ(s.ended_sync, s.started);
  EXPECT_EQ(s.channels.size(), static_cast<size_t>(s.started));
  EXPECT_EQ(s.channels.count(0), 0u);
  EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
}

// The same bytes reach every kind of output when the run ends by itself.
TEST(OrderlyEndTest, MissingSoundFileWritesTheSameLinesEverywhere) {
  Folder folder(/*with_sound=*/false);
  {
    SCOPED_TRACE("file");
    Fd err;
    Fd out = OpenFile(folder.Path("stdout"));
    Child child = Start(folder, {"0"}, out.fd, &err);
    EXPECT_TRUE(Exited(Finish(child), 0));
    EXPECT_EQ(testkit::ReadFile(folder.Path("stdout")), kMissingFileRun);
    EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
  }
  {
    SCOPED_TRACE("pipe");
    Fd err;
    Pipe pipe;
    Child child = Start(folder, {"0"}, pipe.write_end.fd, &err);
    pipe.write_end.Close();
    const std::string text = testkit::ReadUntil(
        pipe.read_end.fd, [](const std::string&) { return false; }, kLimit);
    EXPECT_TRUE(Exited(Finish(child), 0));
    EXPECT_EQ(text, kMissingFileRun);
  }
  {
    SCOPED_TRACE("terminal");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd master_fd(master), slave_fd(slave);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    Fd err;
    Child child = Start(folder, {"0"}, slave, &err);
    const std::string text =
        testkit::ReadUntil(master, Contains("error"), kLimit);  // all lines end with the last one
    EXPECT_TRUE(Exited(Finish(child), 0));
    EXPECT_EQ(text, kMissingFileRun);
  }
}

// --- Standard output on a pipe or socket ---------------------------------------------------------

enum class Stream { kPipe, kSocket };

void PrintTo(Stream stream, std::ostream* os) {
  *os << (stream == Stream::kSocket ? "socket" : "pipe");
}

class StreamTest : public testing::TestWithParam<Stream> {};

TEST_P(StreamTest, ReaderGetsBlocksOf128Bytes) {
  Folder folder;
  int fds[2];
  if (GetParam() == Stream::kSocket) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  } else {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  }
  Fd reader(fds[0]), writer(fds[1]);
  Fd err;
  Child child = Start(folder, {"0"}, writer.fd, &err);
  writer.Close();
  std::vector<std::string> chunks;
  const std::string text = testkit::ReadUntil(
      reader.fd, [](const std::string& t) { return t.size() >= 6 * 128; }, kLimit, &chunks);
  child.Kill();

  ASSERT_GE(text.size(), 6u * 128);
  for (const std::string& chunk : chunks) EXPECT_EQ(chunk.size() % 128, 0u);
  // The first block ends inside a line: the four fixed lines and the first poll or EndSync line
  // fill 120 or 123 bytes, and every line is longer than the 8 bytes left.
  EXPECT_NE(text.substr(126, 2), "\r\n");
  transcript::Check(text, "Using device 0", kLengthLine, /*cut=*/true);
  EXPECT_EQ(testkit::ReadFile(folder.Path("stderr")), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, testing::Values(Stream::kPipe, Stream::kSocket),
                         [](const testing::TestParamInfo<Stream>& info) {
                           return std::string(info.param == Stream::kSocket ? "Socket" : "Pipe");
                         });

// --- Output failures -----------------------------------------------------------------------------

struct RefusalCase {
  const char* what;
  std::function<Fd(const Folder&)> output;  // the descriptor to use as standard output
  std::vector<std::string> args;
  int exit_status;
  std::string message;  // the report's message line; empty: no report at all
  bool located;         // the failed line is the first one, in RunProgram
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.what;
}

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, EndsWithTheReport) {
  const RefusalCase& c = GetParam();
  Folder folder;
  Fd out = c.output(folder);
  Fd err;
  Child child = Start(folder, c.args, out.fd, &err);
  const int status = Finish(child);

  EXPECT_TRUE(Exited(status, c.exit_status)) << testkit::DescribeStatus(status);
  const std::string report_text = testkit::ReadFile(folder.Path("stderr"));
  if (c.message.empty()) {
    EXPECT_EQ(report_text, "");
    return;
  }
  const auto report = testkit::ParseFailureReport(report_text);
  ASSERT_TRUE(report) << "standard error: " << testing::PrintToString(report_text);
  EXPECT_EQ(report->module, "endcue");
  EXPECT_EQ(report->message, c.message);
  if (c.located) testkit::ExpectLocationIn(kBinary, *report, {"RunProgram"});
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusalTest,
    testing::Values(
        RefusalCase{"DevFull",
                    [](const Folder&) { return OpenFile("/dev/full", O_WRONLY); },
                    {"0"},
                    1,
                    "Disk full",
                    true},
        RefusalCase{
            "Closed", [](const Folder&) { return Fd(-1); }, {"0"}, 1, "I/O error 105", true},
        RefusalCase{"Directory",
                    [](const Folder& f) { return OpenFile(f.dir.path(), O_RDONLY | O_DIRECTORY); },
                    {"0"},
                    1,
                    "I/O error 105",
                    true},
        // A file opened for reading only: the first block's write is refused (EBADF) ...
        RefusalCase{"ReadOnlyFileWhileRunning",
                    [](const Folder& f) {
                      testkit::WriteBytes(f.Path("stdout"), "");
                      return OpenFile(f.Path("stdout"), O_RDONLY);
                    },
                    {"0"},
                    1,
                    "I/O error 9",
                    false},
        // ... while a run that ends by itself refuses only at the write-out at its end, which is
        // not reported.
        RefusalCase{"ReadOnlyFileAtTheEnd",
                    [](const Folder& f) {
                      testkit::WriteBytes(f.Path("stdout"), "");
                      return OpenFile(f.Path("stdout"), O_RDONLY);
                    },
                    {"2147483647"},
                    0,
                    "",
                    false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.what); });

// A reader that goes away: the next block's write fails with EPIPE, which must give the report and
// status 1, not a death by SIGPIPE. Whether the main thread or the callback thread makes that write
// depends on timing; both end the same way. With the reader gone from the start, the first block is
// usually completed by round 1's EndSync line, so this mostly takes the callback thread's path; the
// driver's tests take that path for certain.
TEST(VanishingReaderTest, EndsWithBrokenPipeReport) {
  for (const size_t blocks_read : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << blocks_read << " blocks read before the reader closes");
    Folder folder;
    Pipe pipe;
    Fd err;
    Child child = Start(folder, {"0"}, pipe.write_end.fd, &err);
    pipe.write_end.Close();
    if (blocks_read > 0) {
      const std::string text = testkit::ReadUntil(
          pipe.read_end.fd, [&](const std::string& t) { return t.size() >= blocks_read * 128; },
          kLimit);
      EXPECT_EQ(text.size(), blocks_read * 128);
    }
    pipe.read_end.Close();
    const int status = Finish(child);

    EXPECT_TRUE(Exited(status, 1)) << testkit::DescribeStatus(status);
    const std::string report_text = testkit::ReadFile(folder.Path("stderr"));
    const auto report = testkit::ParseFailureReport(report_text);
    ASSERT_TRUE(report) << "standard error: " << testing::PrintToString(report_text);
    EXPECT_EQ(report->module, "endcue");
    EXPECT_EQ(report->message, "I/O error 32");
  }
}

}  // namespace
