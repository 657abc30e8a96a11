// The Windows program under wine, as a Windows parent starts it: launcher.exe passes a raw command
// line to CreateProcessA and chosen standard handles, while this side supplies real files, pipes,
// ptys and /dev/full and reads what comes out. Rounds run on the no-sound device (0) with a 1 s
// endcue.wav in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/descriptors.h"
#include "testkit/failure_report.h"
#include "testkit/process.h"
#include "testkit/testkit.h"
#include "transcript.h"
#include "winekit.h"

namespace {

using namespace std::chrono_literals;
using testkit::Child;
using testkit::Lines;
using testkit::SpawnOptions;
using transcript::kLengthLine;
using winekit::kBin;
using winekit::kLimit;

// The launcher's status after it has terminated endcue on request.
constexpr int kTerminated = 137;

using testkit::Fd;
using testkit::OpenFile;
using testkit::Pipe;

// endcue.exe started through the launcher in a fresh folder (with or without endcue.wav), standard
// error in the folder's file "stderr". Closing `control` makes the launcher terminate endcue.
struct WineRun {
  testkit::TempDir dir;
  Fd control;  // the write end of the launcher's standard input
  std::optional<Child> launcher;

  std::string Path(const std::string& name) const { return dir.File(name); }

  // `stdout_mode`: inherit (standard output is `out`), null or invalid.
  void Start(const std::string& command_line, int out, const std::string& stdout_mode = "inherit",
             const std::string& bin = kBin) {
    ASSERT_TRUE(testkit::WriteBytes(Path("cmdline"), command_line));
    Pipe input;
    Fd err = OpenFile(Path("stderr"));
    SpawnOptions options;
    options.argv = {winekit::kRun, bin + "/launcher.exe", stdout_mode, "cmdline"};
    options.cwd = dir.path();
    options.stdin_fd = input.read_end.fd;
    options.stdout_fd = out;
    options.stderr_fd = err.fd;
    launcher.emplace(Child::Spawn(options));
    control = std::move(input.write_end);
  }

  // Waits for a run that ends by itself; the launcher's exit status (endcue's, as wine maps it).
  int Finish() {
    const std::optional<int> status = launcher->Wait(kLimit);
    if (!status) {
      ADD_FAILURE() << "endcue.exe did not end within the time limit";
      Stop();
      return -1;
    }
    EXPECT_TRUE(WIFEXITED(*status)) << testkit::DescribeStatus(*status);
    return WEXITSTATUS(*status);
  }

  // Ends endcue.exe from outside (TerminateProcess) and waits for the launcher. With
  // `may_have_ended` the program may have ended by itself already.
  void Stop(bool may_have_ended = false) {
    control.Close();
    const std::optional<int> status = launcher->Wait(kLimit);
    if (!status) {
      ADD_FAILURE() << "the launcher did not end after its input closed";
      launcher->Kill();
      return;
    }
    EXPECT_TRUE(WIFEXITED(*status) && (WEXITSTATUS(*status) == kTerminated || may_have_ended))
        << testkit::DescribeStatus(*status);
  }

  std::string Err() const { return testkit::ReadFile(Path("stderr")); }
};

void WithSound(WineRun& run) {
  testkit::WriteSoundFile(run.Path("endcue.wav"), testkit::SoundSpec{});
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The functions at an offset from endcue.exe's load address, as the cross binutils name them;
// none when they cannot tell.
std::vector<std::string> ExeFunctionsAt(uint64_t offset) {
  const std::string exe = winekit::kEndcueExe;
  // The image base that the offset is relative to, from the PE header.
  Pipe header;
  SpawnOptions dump;
  dump.argv = {"x86_64-w64-mingw32-objdump", "-p", exe};
  dump.stdout_fd = header.write_end.fd;
  Child dumper = Child::Spawn(dump);
  header.write_end.Close();
  const std::string text = testkit::ReadUntil(
      header.read_end.fd, [](const std::string&) { return false; }, kLimit);
  dumper.Wait(kLimit);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("ImageBase\\s+([0-9a-fA-F]+)"))) return {};
  const uint64_t base = std::stoull(m[1].str(), nullptr, 16);
  return testkit::FunctionsAt(exe, base + offset, "x86_64-w64-mingw32-addr2line")
      .value_or(std::vector<std::string>{});
}

// Checks the report on standard error: exactly the three lines, CR LF each, of endcue.exe, the
// message, and a location in one of `functions` (the caller of the failed line).
void ExpectReport(const std::string& text, const std::string& message,
                  const std::vector<std::string>& functions) {
  const auto report = testkit::ParseFailureReport(text);
  ASSERT_TRUE(report) << "standard error: " << testing::PrintToString(text);
  EXPECT_EQ(report->module, "endcue.exe");
  EXPECT_EQ(report->message, message);
  char location[17];
  std::snprintf(location, sizeof location, "%08llX",
                static_cast<unsigned long long>(report->offset));
  EXPECT_EQ(text, "Exception OutputFailure in module endcue.exe at " + std::string(location) +
                      ".\r\n" + message + ".\r\n\r\n");
  if (functions.empty()) return;
  const std::vector<std::string> names = ExeFunctionsAt(report->offset);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [&](const std::string& name) {
                            return std::find(functions.begin(), functions.end(), name) !=
                                   functions.end();
                          }))
      << "location " << location << " is in " << testing::PrintToString(names);
}

// --- Standard output a file ----------------------------------------------------------------------

TEST(FileTest, GrowsInBlocksAndKeepsOnlyWholeBlocksWhenTerminated) {
  WineRun run;
  WithSound(run);
  Fd out = OpenFile(run.Path("stdout"));
  run.Start("endcue.exe 0", out.fd);

  // Watch the size for 3 s: every size seen is whole blocks.
  std::vector<off_t> sizes;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const off_t size = SizeOf(run.Path("stdout"));
    if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    std::this_thread::sleep_for(2ms);
  }
  run.Stop();

  for (const off_t size : sizes) EXPECT_EQ(size % 128, 0) << "size seen: " << size;
  EXPECT_GE(sizes.size(), 4u) << "the file should have grown several times";
  const std::string text = testkit::ReadFile(run.Path("stdout"));
  EXPECT_EQ(text.size() % 128, 0u);
  const transcript::Summary s = transcript::Check(text, "Using device 0", kLengthLine, true);
  EXPECT_GE(s.created, 3);
  EXPECT_EQ(run.Err(), "");
}

// Without endcue.wav the run ends by itself, in order: the last, short block is written out.
TEST(OrderlyEndTest, MissingSoundFileWritesEverythingAndExitsWithZero) {
  const std::string expected =
      Lines({"Using device 0", "Creating stream (round 1)", "BASS_StreamCreateFile error 7"});
  {
    SCOPED_TRACE("file");
    WineRun run;
    Fd out = OpenFile(run.Path("stdout"));
    run.Start("endcue.exe 0", out.fd);
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(testkit::ReadFile(run.Path("stdout")), expected);
    EXPECT_EQ(run.Err(), "");
  }
  {
    SCOPED_TRACE("pipe");
    WineRun run;
    Pipe pipe;
    run.Start("endcue.exe 0", pipe.write_end.fd);
    pipe.write_end.Close();
    const std::string text = testkit::ReadUntil(
        pipe.read_end.fd, [](const std::string&) { return false; }, kLimit);
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(run.Err(), "");
  }
}

// --- Standard output a pipe ----------------------------------------------------------------------

TEST(PipeTest, ReaderGetsBlocksOf128Bytes) {
  WineRun run;
  WithSound(run);
  Pipe pipe;
  run.Start("endcue.exe 0", pipe.write_end.fd);
  pipe.write_end.Close();
  std::vector<std::string> chunks;
  const std::string text = testkit::ReadUntil(
      pipe.read_end.fd, [](const std::string& t) { return t.size() >= 8 * 128; }, kLimit, &chunks);
  run.Stop();

  ASSERT_GE(text.size(), 8u * 128);
  for (const std::string& chunk : chunks) EXPECT_EQ(chunk.size(), 128u);
  EXPECT_NE(text.substr(126, 2), "\r\n");  // the first block cuts through a line
  transcript::Check(text, "Using device 0", kLengthLine, /*cut=*/true);
  EXPECT_EQ(run.Err(), "");
}

// --- Standard output a character device ----------------------------------------------------------

TEST(CharacterDeviceTest, NullDeviceTakesEveryLine) {
  WineRun run;
  WithSound(run);
  Fd out = OpenFile("/dev/null", O_WRONLY);
  run.Start("endcue.exe 0", out.fd);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(run.launcher->running()) << "endcue.exe ended on /dev/null";
  run.Stop();
  EXPECT_EQ(run.Err(), "");
}

// On a pty each line goes out when it is written, so a run ended from outside at any moment leaves
// no line cut; a block-buffered run would almost always be cut inside a line. Wine's console
// rewrites the bytes (escape sequences, CR before CR LF): only the lines' text is compared.
TEST(CharacterDeviceTest, TerminalGetsWholeLines) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd master_fd(master), slave_fd(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  WineRun run;
  WithSound(run);
  run.Start("endcue.exe 0", slave);
  // The terminal side stays open here until the run has ended: wine hands it to its console
  // process, and for a moment no process of the run may hold it, which a reader sees as its end.
  std::string text = testkit::ReadUntil(
      master, [](const std::string& t) { return t.find("round 3)") != std::string::npos; }, kLimit);
  run.Stop();
  slave_fd.Close();
  text += testkit::ReadUntil(
      master, [](const std::string&) { return false; }, 5s);

  const std::string plain = transcript::WithoutConsoleCodes(text);
  ASSERT_NE(plain.find("round 3)"), std::string::npos) << plain;
  // Every line whole, the last one included.
  EXPECT_EQ(plain.back(), '\n') << testing::PrintToString(plain.substr(plain.size() - 40));
  transcript::Check(std::regex_replace(plain, std::regex("\n"), "\r\n"), "Using device 0",
                    kLengthLine, /*cut=*/false);
}

// --- Output failures -----------------------------------------------------------------------------

TEST(RefusalTest, FullDeviceEndsWithTheReport) {
  WineRun run;
  WithSound(run);
  Fd out = OpenFile("/dev/full", O_WRONLY);
  run.Start("endcue.exe 0", out.fd);
  EXPECT_EQ(run.Finish(), 1);
  // /dev/full is a character device: the first line is refused, in RunProgram.
  ExpectReport(run.Err(), "I/O error 112", {"RunProgram"});
}

TEST(RefusalTest, NoStandardOutputEndsWithTheReport) {
  for (const std::string mode : {"null", "invalid"}) {
    SCOPED_TRACE(mode);
    WineRun run;
    WithSound(run);
    run.Start("endcue.exe 0", -1, mode);
    EXPECT_EQ(run.Finish(), 1);
    ExpectReport(run.Err(), "I/O error 105", {"RunProgram"});
  }
}

// The reader gone from the start: the first block's write fails, on the main thread or on the
// engine's callback thread (whichever completes the block); both end with one report and status 1.
// The code is the system's own: wine gives 233 for a Unix pipe without reader, Windows itself 232
// for a pipe of its own.
TEST(RefusalTest, VanishedReaderEndsWithTheReport) {
  WineRun run;
  WithSound(run);
  Pipe pipe;
  pipe.read_end.Close();
  run.Start("endcue.exe 0", pipe.write_end.fd);
  pipe.write_end.Close();
  EXPECT_EQ(run.Finish(), 1);
  const std::string err = run.Err();
  const auto report = testkit::ParseFailureReport(err);
  ASSERT_TRUE(report) << testing::PrintToString(err);
  EXPECT_TRUE(report->message == "I/O error 233" || report->message == "I/O error 232")
      << report->message;
  // The first block is usually completed by round 1's EndSync line (callback thread, ended through
  // TerminateProcess), otherwise by a poll line (main thread, ended through ExitProcess). Either
  // way the write-out of the failed line's CR LF is refused too, and the report describes that
  // later failure: its location is in WriteLine's or ReportFailure's failure path.
  ExpectReport(err, report->message, {"console::WriteLine", "console::ReportFailure"});
}

// --- The command line, split by the program itself
// ------------------------------------------------

struct CommandLineCase {
  const char* what;
  std::string line;         // the raw command line
  std::string first_line;   // "Using device %d"
  std::string second_line;  // a run on device 0: the round's length line; otherwise the whole rest
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.what;
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, GivesTheSettings) {
  const CommandLineCase& c = GetParam();
  WineRun run;
  WithSound(run);
  Pipe pipe;
  run.Start(c.line, pipe.write_end.fd);
  pipe.write_end.Close();
  if (c.second_line.empty()) {
    // The default device, which may or may not open under wine: the first line only.
    const std::string text = testkit::ReadUntil(
        pipe.read_end.fd, [](const std::string& t) { return t.find('\n') != std::string::npos; },
        kLimit);
    run.Stop(/*may_have_ended=*/true);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), Lines({c.first_line}));
  } else if (c.first_line == "Using device 0") {
    // Runs until ended: its first block holds the first round's length line.
    const std::string text = testkit::ReadUntil(
        pipe.read_end.fd, [](const std::string& t) { return t.size() >= 128; }, kLimit);
    run.Stop();
    EXPECT_EQ(text.substr(0, text.find("Starting")),
              Lines({c.first_line, "Creating stream (round 1)", c.second_line}));
  } else {
    // A device that does not exist: the run ends after two lines.
    const std::string text = testkit::ReadUntil(
        pipe.read_end.fd, [](const std::string&) { return false; }, kLimit);
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(text, Lines({c.first_line, c.second_line}));
  }
  EXPECT_EQ(run.Err(), "");
}

// Cue positions of the 1 s file: 4 bytes per frame, frame = ms * 44.1 rounded down.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    testing::Values(
        CommandLineCase{"emptyPairDropped", "endcue.exe \"\" 7", "Using device 7",
                        "BASS_Init error 3"},
        CommandLineCase{"quotedBlankThenDigit", "endcue.exe \" 5\"", "Using device 5",
                        "BASS_Init error 3"},
        CommandLineCase{"quotedDigitThenBlank", "endcue.exe \"5 \" 0 x 500", "Using device 1", ""},
        CommandLineCase{"programNameQuoted", "\"endcue.exe\" 0 0 x 250", "Using device 0",
                        "Length is 176400, cuepos is 44100"},
        CommandLineCase{"textJoinedAroundQuotes", "endcue.exe 0 0 x 1\"2\"3", "Using device 0",
                        "Length is 176400, cuepos is 21696"},
        CommandLineCase{"unterminatedQuote", "endcue.exe 0 0 x \"500", "Using device 0",
                        "Length is 176400, cuepos is 88200"},
        CommandLineCase{"tabs", "endcue.exe\t0\t0\tx\t500", "Using device 0",
                        "Length is 176400, cuepos is 88200"},
        CommandLineCase{"moreThanFour", "endcue.exe 0 0 x 500 900 7", "Using device 0",
                        "Length is 176400, cuepos is 88200"},
        CommandLineCase{"thirdHoldsAnything", "endcue.exe 0 0 \"$%& \\\" 500", "Using device 0",
                        "Length is 176400, cuepos is 88200"},
        CommandLineCase{"noArgumentsButName", "endcue.exe 0", "Using device 0", kLengthLine}),
    [](const testing::TestParamInfo<CommandLineCase>& info) {
      return std::string(info.param.what);
    });

// --- The engine's DLL missing
// ----------------------------------------------------------------------

// Windows refuses to start a program whose imported DLL is missing: nothing is written, and the
// parent sees STATUS_DLL_NOT_FOUND (0xC0000135), of which the shell sees the low byte, 53.
TEST(MissingLibraryTest, ProgramDoesNotStart) {
  testkit::TempDir bin;
  for (const char* name : {"endcue.exe", "launcher.exe"}) {
    std::filesystem::copy_file(kBin + "/" + name, bin.File(name));
  }
  WineRun run;
  WithSound(run);
  Fd out = OpenFile(run.Path("stdout"));
  run.Start("endcue.exe 0", out.fd, "inherit", bin.path());
  EXPECT_EQ(run.Finish(), 0x35);
  EXPECT_EQ(testkit::ReadFile(run.Path("stdout")), "");
  EXPECT_EQ(run.Err(), "");
}

}  // namespace
