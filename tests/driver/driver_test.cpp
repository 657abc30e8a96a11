// The driver's own logic against the scripted stand-in for the engine. Each run happens in a
// forked child, since the driver writes to the real descriptor 1 and its channel lives for the
// whole process; the parent checks the bytes written and the calls recorded.
#include "driver/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "console/channel.h"
#include "scripted_playout.h"
#include "testkit/failure_report.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

using scripted::Call;
using scripted::Fn;
using scripted::Round;
using scripted::Script;
using testkit::Exited;
using testkit::Lines;

// Kept apart from the other statuses a child can end with here: 0 and 1, which the tests expect of
// the driver, and 124 and 125, which mark a failed set-up of the descriptors.
constexpr int kStopped = 77;  // exit status of a child whose run the script stopped
// 100 ms, the least time that must lie between two polls, or between the callback and the freeing
// of its stream. The checks use it as a lower bound, so a slow machine cannot fail them.
constexpr int64_t kPollWaitNanos = 100'000'000;

// Filled in by the parent once the child has ended. CallsOf hands out pointers into `calls`, so a
// run must outlive what was looked up in it.
struct DriverRun {
  // The raw wait status, not an exit code: compare it through testkit::Exited, as the tests do.
  int status = -1;  // wait status
  // Stays empty when the run was given its own stdout_path.
  std::string out;  // bytes on standard output
  std::string err;  // bytes on standard error
  std::vector<Call> calls;
};

struct RunOptions {
  std::string stdout_path;           // empty: a fresh regular file
  // Also runs when the script stopped the run, but not when the process ended inside RunProgram.
  std::function<void()> after = {};  // runs in the child after RunProgram has returned
};

// Runs RunProgram with "endcue" and `args` as its command line in a forked child.
DriverRun RunDriver(Script script, const std::vector<std::string>& args, RunOptions options = {}) {
  testkit::TempDir dir;
  const std::string out_path =
      options.stdout_path.empty() ? dir.File("stdout") : options.stdout_path;
  const std::string err_path = dir.File("stderr");
  // Must come before the fork: the child gets the script as part of its copy of the parent's
  // memory.
  scripted::Reset(std::move(script));

  // What the function returns becomes the child's exit status, so the driver's own status reaches
  // the parent unless the process ends earlier.
  testkit::Child child = testkit::Child::Fork([&]() -> int {
    // Opened and put in place inside the child, so the parent's descriptors 1 and 2 still carry
    // the test runner's own output.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      return 125;
    }
    // The program name takes place 0, so args[0] is what the driver sees as its first argument.
    std::vector<const char*> argv{"endcue"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    int status;
    try {
      status = RunProgram(static_cast<int>(argv.size()), argv.data());
    } catch (const scripted::Stop&) {
      // RunProgram was left early, so the output is written out here, before the parent compares
      // the file.
      console::WriteOut();
      status = kStopped;
    }
    if (options.after) options.after();
    return status;
  });

  DriverRun run;
  const std::optional<int> status = child.Wait(std::chrono::seconds(30));
  // After a time-out the child is killed and the rest is still gathered, so the failing test can
  // also show how far the run came.
  if (!status) {
    ADD_FAILURE() << "the run did not end within 30 s";
    run.status = child.Kill();
  } else {
    run.status = *status;
  }
  // A path given by the caller, such as /dev/null, is not read back.
  if (options.stdout_path.empty()) run.out = testkit::ReadFile(out_path);
  run.err = testkit::ReadFile(err_path);
  // Read after the child has ended, so the list can no longer grow while it is copied.
  run.calls = scripted::Calls();
  return run;
}

std::vector<std::string> DescribeAll(const std::vector<Call>& calls) {
  std::vector<std::string> text;
  for (const Call& call : calls) text.push_back(scripted::Describe(call));
  return text;
}

// Keeps the order of the calls, so the nth entry belongs to the nth round when each round makes
// that call once. The pointers go into run.calls: pass a named run, not a temporary.
std::vector<const Call*> CallsOf(const DriverRun& run, Fn fn) {
  std::vector<const Call*> found;
  for (const Call& call : run.calls) {
    if (call.fn == fn) found.push_back(&call);
  }
  return found;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The calls one successful round makes, in order, up to its first poll.
std::vector<std::string> RoundStart(unsigned stream, const char* seconds,
                                    const std::string& cuepos) {
  // The handle appears in each call after the creation, so a round that went on using an earlier
  // round's stream would not match.
  const std::string h = std::to_string(stream);
  return {"BASS_StreamCreateFile(0, \"endcue.wav\", 0, 0, 0)",
          "BASS_ChannelSeconds2Bytes(" + h + ", " + seconds + ")",
          "BASS_ChannelSetPosition(" + h + ", " + cuepos + ", 0)",
          "BASS_ChannelGetLength(" + h + ", 0)",
          "BASS_ChannelSetSync(" + h + ", 2, 0, EndSync, null)",
          "BASS_ChannelPlay(" + h + ", 0)"};
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The path of this test binary, for addr2line.
std::string SelfPath() {
  // readlink adds no NUL, so the string is built from the returned length. A failure gives an
  // empty string.
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string BaseName(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
  return path.substr(path.rfind('/') + 1);
}

// --- Settings from the command line --------------------------------------------------------------

struct SettingsCase {
  // The arguments after the program name: the device, the flags, one that leaves the expected
  // calls unchanged, and the cue time in milliseconds.
  std::vector<std::string> args;
  std::string init;     // the expected BASS_Init call
  std::string seconds;  // the expected cue time, as %.17g prints it
  // Without its line end, which the test adds.
  std::string first_line;
};

// GoogleTest finds this by overload and names a failing case by its arguments.
void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, ReachInitAndTheCueTime) {
  const SettingsCase& c = GetParam();
  Script script;
  // The first round succeeds so that the run gets as far as converting the cue time. The second
  // fails to create its stream, which ends the run with status 0.
  script.rounds = {Round{.stream = 1, .cuepos = 8, .length = 16}, Round{.stream = 0, .error = 7}};
  const DriverRun run = RunDriver(script, c.args);

  EXPECT_TRUE(Exited(run.status, 0)) << testkit::DescribeStatus(run.status);
  // An ASSERT, since the lines below index the first three calls.
  ASSERT_GE(run.calls.size(), 3u);
  EXPECT_EQ(scripted::Describe(run.calls[0]), c.init);
  // a successful init goes straight to the rounds: no error query in between
  EXPECT_EQ(run.calls[1].fn, Fn::kStreamCreateFile);
  EXPECT_EQ(scripted::Describe(run.calls[2]), "BASS_ChannelSeconds2Bytes(1, " + c.seconds + ")");
  // Takes the text up to and including the first line end. With no line end in the output, npos +
  // 2 wraps to 1 and a single character is compared, so the check fails as it should.
  EXPECT_EQ(run.out.substr(0, run.out.find("\r\n") + 2), c.first_line + "\r\n");
}

// The cue time is the fourth argument divided by 1000: "500" gives 0.5 and "4" gives 0.004,
// printed with 17 digits. The default of 990 ms gives 0.98999999999999999. Flags are read as
// signed decimal or as hexadecimal after a $, and passed on as 32 bits: "-1" and "$FFFFFFFF" both
// arrive as 0xffffffff, and "-2147483648" as 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SettingsTest,
    testing::Values(
        SettingsCase{
            {}, "BASS_Init(1, 44100, 0x0, null, null)", "0.98999999999999999", "Using device 1"},
        SettingsCase{{"-1", "$10", "abc", "500"},
                     "BASS_Init(-1, 44100, 0x10, null, null)",
                     "0.5",
                     "Using device -1"},
        SettingsCase{{"0", "$FFFFFFFF", "", "0"},
                     "BASS_Init(0, 44100, 0xffffffff, null, null)",
                     "0",
                     "Using device 0"},
        SettingsCase{{"3", "-1", "x", "-250"},
                     "BASS_Init(3, 44100, 0xffffffff, null, null)",
                     "-0.25",
                     "Using device 3"},
        // two arguments: the cue time keeps its default
        SettingsCase{{"7", "2"},
                     "BASS_Init(7, 44100, 0x2, null, null)",
                     "0.98999999999999999",
                     "Using device 7"},
        // a fifth argument and any after it change nothing
        SettingsCase{{"1", "2", "3", "4", "5", "6"},
                     "BASS_Init(1, 44100, 0x2, null, null)",
                     "0.0040000000000000001",
                     "Using device 1"},
        SettingsCase{{"2147483647", "-2147483648", "", "2147483647"},
                     "BASS_Init(2147483647, 44100, 0x80000000, null, null)",
                     "2147483.6469999999",
                     "Using device 2147483647"},
        SettingsCase{{"", "", "", "-2147483648"},
                     "BASS_Init(1, 44100, 0x0, null, null)",
                     "-2147483.648",
                     "Using device 1"},
        // unreadable texts take the defaults; 4294967295 is out of range for a signed number
        SettingsCase{{"4294967295", "4294967295", "", "1e3"},
                     "BASS_Init(1, 44100, 0x0, null, null)",
                     "0.98999999999999999",
                     "Using device 1"}));

// --- Start-up failure ----------------------------------------------------------------------------

TEST(StartTest, FailedInitWritesTwoLinesAndEndsWithStatusZero) {
  // The code is printed as a signed number, which -1 shows.
  for (const int code : {3, -1}) {
    SCOPED_TRACE(code);
    Script script;
    // Zero is BASS_Init's failure result. The code comes from a separate BASS_ErrorGetCode call,
    // which the expected list below therefore holds.
    script.init = 0;
    script.initError = code;
    const DriverRun run = RunDriver(script, {});
    EXPECT_TRUE(Exited(run.status, 0)) << testkit::DescribeStatus(run.status);
    EXPECT_EQ(run.out, Lines({"Using device 1", "BASS_Init error " + std::to_string(code)}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(
        DescribeAll(run.calls),
        (std::vector<std::string>{"BASS_Init(1, 44100, 0x0, null, null)", "BASS_ErrorGetCode()"}));
  }
}

// --- Rounds --------------------------------------------------------------------------------------

TEST(RoundsTest, FailedCreationInALaterRoundEndsTheRunInOrder) {
  Script script;
  script.rounds = {
      // the callback before the first poll
      Round{.stream = 11, .cuepos = 174636, .length = 176400, .active = 1, .endAtPoll = 0},
      // the callback in the third poll: `ended` from round 1 must not end this round early
      Round{.stream = 12, .cuepos = 40, .length = 80, .active = 0, .endAtPoll = 3},
      // two callbacks in one round: two lines, nothing else changes
      Round{.stream = 13, .cuepos = 0, .length = 0, .active = 1, .endAtPoll = 1, .endCalls = 2},
      Round{.stream = 0, .error = 7},
  };
  // 990 ms is the default cue time given outright, so the expected seconds match those of a run
  // without the argument.
  const DriverRun run = RunDriver(script, {"0", "0", "0", "990"});

  EXPECT_TRUE(Exited(run.status, 0)) << testkit::DescribeStatus(run.status);
  EXPECT_EQ(run.err, "");
  // The line of a poll is written after the poll returns. In round 2 the callback comes inside the
  // third poll, so its EndSync line stands between the second and third waiting lines.
  EXPECT_EQ(run.out, Lines({"Using device 0",
                            "Creating stream (round 1)",
                            "Length is 176400, cuepos is 174636",
                            "Starting playback.",
                            "EndSync (channel 11)",
                            "Waiting... isPlaying=1",
                            "Creating stream (round 2)",
                            "Length is 80, cuepos is 40",
                            "Starting playback.",
                            "Waiting... isPlaying=0",
                            "Waiting... isPlaying=0",
                            "EndSync (channel 12)",
                            "Waiting... isPlaying=0",
                            "Creating stream (round 3)",
                            "Length is 0, cuepos is 0",
                            "Starting playback.",
                            "EndSync (channel 13)",
                            "EndSync (channel 13)",
                            "Waiting... isPlaying=1",
                            "Creating stream (round 4)",
                            "BASS_StreamCreateFile error 7"}));

  const char* const seconds = "0.98999999999999999";
  std::vector<std::string> expected{"BASS_Init(0, 44100, 0x0, null, null)"};
  Append(expected, RoundStart(11, seconds, "174636"));
  // Here the callback is recorded ahead of the poll, as endAtPoll is 0. In rounds 2 and 3 the poll
  // is recorded first, because the callback comes from inside it.
  Append(expected,
         {"sync procedure called (channel 11)", "BASS_ChannelIsActive(11)", "BASS_StreamFree(11)"});
  Append(expected, RoundStart(12, seconds, "40"));
  Append(expected,
         {"BASS_ChannelIsActive(12)", "BASS_ChannelIsActive(12)", "BASS_ChannelIsActive(12)",
          "sync procedure called (channel 12)", "BASS_StreamFree(12)"});
  Append(expected, RoundStart(13, seconds, "0"));
  Append(expected, {"BASS_ChannelIsActive(13)", "sync procedure called (channel 13)",
                    "sync procedure called (channel 13)", "BASS_StreamFree(13)"});
  // A failed creation is followed by the error query alone: there is no handle, so nothing is
  // freed.
  Append(expected, {"BASS_StreamCreateFile(0, \"endcue.wav\", 0, 0, 0)", "BASS_ErrorGetCode()"});
  EXPECT_EQ(DescribeAll(run.calls), expected);

  // No stream is open at the end: every stream created was freed once.
  std::map<uint64_t, int> open;
  // The sync registration stands in for the creation, because its first argument is the handle,
  // while the arguments of BASS_StreamCreateFile do not contain it.
  for (const Call* c : CallsOf(run, Fn::kSetSync)) ++open[c->arg[0]];
  for (const Call* c : CallsOf(run, Fn::kStreamFree)) --open[c->arg[0]];
  for (const auto& [stream, count] : open) EXPECT_EQ(count, 0) << "stream " << stream;
  // The balance above would also hold for a run with no streams at all, so the number of frees is
  // checked as well.
  EXPECT_EQ(CallsOf(run, Fn::kStreamFree).size(), 3u);
}

TEST(RoundsTest, CallbackBeforeTheFirstPollStillGivesOnePollAndAWait) {
  Script script;
  script.rounds = {Round{.stream = 1, .endAtPoll = 0}, Round{.stream = 2, .endAtPoll = 0},
                   Round{.stream = 0, .error = 7}};
  const DriverRun run = RunDriver(script, {"0"});

  EXPECT_TRUE(Exited(run.status, 0)) << testkit::DescribeStatus(run.status);
  // Two rounds, one poll each: an early callback must neither skip the poll nor add another.
  EXPECT_EQ(Count(run.out, "Waiting... isPlaying="), 2);
  EXPECT_EQ(CallsOf(run, Fn::kIsActive).size(), 2u);
  const auto callbacks = CallsOf(run, Fn::kCallback);
  const auto frees = CallsOf(run, Fn::kStreamFree);
  ASSERT_EQ(callbacks.size(), 2u);
  ASSERT_EQ(frees.size(), 2u);
  // Each round has one callback and one free, so entries with the same index belong to the same
  // round.
  for (size_t i = 0; i < 2; ++i) {
    // the round frees its stream only after a full wait that began after the callback
    EXPECT_GE(frees[i]->nanos - callbacks[i]->nanos, kPollWaitNanos) << "round " << i + 1;
  }
}

TEST(RoundsTest, CallbackThatNeverComesKeepsPolling) {
  Script script;
  // With endAtPoll at -1 the round has no way to end by itself, so the script has to stop the run.
  script.rounds = {Round{.stream = 9, .length = 100, .active = 1, .endAtPoll = -1}};
  script.stopAtPoll = 8;  // the eighth poll ends the run from the stand-in
  const DriverRun run = RunDriver(script, {"0"});

  EXPECT_TRUE(Exited(run.status, kStopped)) << testkit::DescribeStatus(run.status);
  // Seven waiting lines for eight polls: the eighth poll is recorded and then throws, before its
  // line can be written.
  EXPECT_EQ(run.out,
            Lines({"Using device 0", "Creating stream (round 1)", "Length is 100, cuepos is 0",
                   "Starting playback.", "Waiting... isPlaying=1", "Waiting... isPlaying=1",
                   "Waiting... isPlaying=1", "Waiting... isPlaying=1", "Waiting... isPlaying=1",
                   "Waiting... isPlaying=1", "Waiting... isPlaying=1"}));
  // The round leaves its loop by the exception, not by a callback, so its stream is not freed.
  EXPECT_TRUE(CallsOf(run, Fn::kStreamFree).empty());
  const auto polls = CallsOf(run, Fn::kIsActive);
  ASSERT_EQ(polls.size(), 8u);
  // Eight polls give seven gaps, and each must hold a full wait.
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i]->nanos - polls[i - 1]->nanos, kPollWaitNanos) << "poll " << i + 1;
  }
}

// --- Results as they come ------------------------------------------------------------------------

struct ResultCase {
  // Also the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* what;
  Round round;
  int error;  // of the failing second round
  // What follows the "Using device 0" line, without line ends.
  std::vector<std::string> lines;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << c.what;
}

class ResultsTest : public testing::TestWithParam<ResultCase> {};

TEST_P(ResultsTest, AreWrittenAndPassedOnUnchanged) {
  const ResultCase& c = GetParam();
  Script script;
  // The second round's creation fails, which ends the run and shows the error code at its extreme
  // too.
  script.rounds = {c.round, Round{.stream = 0, .error = c.error}};
  const DriverRun run = RunDriver(script, {"0"});

  EXPECT_TRUE(Exited(run.status, 0)) << testkit::DescribeStatus(run.status);
  std::string expected = "Using device 0\r\n";
  for (const std::string& line : c.lines) expected += line + "\r\n";
  EXPECT_EQ(run.out, expected);

  const std::string h = std::to_string(c.round.stream);
  const auto positions = CallsOf(run, Fn::kSetPosition);
  ASSERT_EQ(positions.size(), 1u);
  // The position must reach the engine with its bits unchanged. All bits set is
  // 18446744073709551615 in this call, though the line on standard output shows it as -1.
  EXPECT_EQ(scripted::Describe(*positions[0]),
            "BASS_ChannelSetPosition(" + h + ", " + std::to_string(c.round.cuepos) + ", 0)");
  const auto frees = CallsOf(run, Fn::kStreamFree);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(scripted::Describe(*frees[0]), "BASS_StreamFree(" + h + ")");
}

// Handles are printed unsigned; lengths, positions, the playing state and error codes are printed
// signed. So 0xFFFFFFFF is channel 4294967295 but isPlaying=-1, and 0x80000000 is channel
// 2147483648 but isPlaying=-2147483648.
INSTANTIATE_TEST_SUITE_P(
    Extremes, ResultsTest,
    testing::Values(ResultCase{"AllBitsSet",
                               Round{.stream = 0xFFFFFFFF,
                                     .cuepos = ~QWORD{0},
                                     .length = ~QWORD{0},
                                     .active = 0xFFFFFFFF},
                               -1,
                               {"Creating stream (round 1)", "Length is -1, cuepos is -1",
                                "Starting playback.", "EndSync (channel 4294967295)",
                                "Waiting... isPlaying=-1", "Creating stream (round 2)",
                                "BASS_StreamCreateFile error -1"}},
                    ResultCase{"LowestAndHighest",
                               Round{.stream = 0x80000000,
                                     .cuepos = QWORD{0x7FFFFFFFFFFFFFFF},
                                     .length = QWORD{0x8000000000000000},
                                     .active = 0x80000000},
                               INT_MIN,
                               {"Creating stream (round 1)",
                                "Length is -9223372036854775808, cuepos is 9223372036854775807",
                                "Starting playback.", "EndSync (channel 2147483648)",
                                "Waiting... isPlaying=-2147483648", "Creating stream (round 2)",
                                "BASS_StreamCreateFile error -2147483648"}}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.what); });

// --- Output failures -----------------------------------------------------------------------------

// Points descriptor 1 at /dev/full, so that the next write to standard output is refused.
void StdoutToDevFull() {
  // Linux refuses each write to /dev/full with ENOSPC, which gives a full disk without filling
  // one.
  const int full = open("/dev/full", O_WRONLY);
  // Ends the child at once with a status of its own, so a failed set-up is not taken for the
  // driver's failure status of 1.
  if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(124);
  // Descriptor 1 keeps the device open by itself after dup2.
  close(full);
}

TEST(OutputFailureTest, ALineRefusedOnTheCallbackThreadEndsTheProcessWithTheReport) {
  Script script;
  // One round is enough: the process ends in its callback, so no second creation is reached.
  script.rounds = {Round{.stream = 3, .endAtPoll = 0}};
  // The channel opens line-flushed on /dev/null; from playback on, writes are refused.
  script.onCall = [](Fn fn) {
    // Switching at the play call lets the earlier lines through, so the first refused line is the
    // one EndSync writes.
    if (fn == Fn::kPlay) StdoutToDevFull();
  };
  const DriverRun run = RunDriver(script, {"0"}, {.stdout_path = "/dev/null"});

  EXPECT_TRUE(Exited(run.status, 1)) << testkit::DescribeStatus(run.status);
  const auto report = testkit::ParseFailureReport(run.err);
  // An ASSERT, since the report is dereferenced below. Standard error is a regular file and still
  // takes writes after standard output refuses them.
  ASSERT_TRUE(report) << "standard error: " << testing::PrintToString(run.err);
  EXPECT_EQ(report->message, "Disk full");
  // The driver is linked into this test binary, so the report names the binary as its module.
  EXPECT_EQ(report->module, BaseName(SelfPath()));
  testkit::ExpectLocationIn(SelfPath(), *report, {"EndSync"});
  // The process ended inside the callback: the main thread made no further call.
  ASSERT_FALSE(run.calls.empty());
  // A return to the polling loop would have left a poll or a free after the callback.
  EXPECT_EQ(run.calls.back().fn, Fn::kCallback);
}

TEST(OutputFailureTest, ACallbackAfterAFailureOnTheMainThreadAddsNoSecondReport) {
  Script script;
  script.rounds = {Round{.stream = 4, .endAtPoll = -1}};
  script.onCall = [](Fn fn) {
    // The poll's line is written once the poll has returned, so the write that fails is on the
    // main thread, inside the round loop.
    if (fn == Fn::kIsActive) StdoutToDevFull();
  };
  // The stream was never freed, so the engine may still call back while the program ends.
  const DriverRun run =
      RunDriver(script, {"0"},
                {.stdout_path = "/dev/null", .after = [] { scripted::CallRegisteredSync(4); }});

  EXPECT_TRUE(Exited(run.status, 1)) << testkit::DescribeStatus(run.status);
  const auto report = testkit::ParseFailureReport(run.err);
  ASSERT_TRUE(report) << "standard error: " << testing::PrintToString(run.err);
  EXPECT_EQ(report->message, "Disk full");
  testkit::ExpectLocationIn(SelfPath(), *report, {"RunRounds", "RunProgram"});
  // The failure left the round before its free, so the registration was still in place for the
  // late callback.
  EXPECT_TRUE(CallsOf(run, Fn::kStreamFree).empty());
  // Shows that the late callback did take place; without this the test would also pass if `after`
  // had not run.
  EXPECT_EQ(CallsOf(run, Fn::kCallback).size(), 1u);
}

}  // namespace
