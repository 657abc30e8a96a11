// endcue-judge on the rig: stand-ins that each carry one fault are given that verdict in every
// round, a correct one is ok, and endcue on playout passes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/judge_csv.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string header;                        // the CSV's first line
  std::vector<testkit::JudgedRound> rounds;  // from the CSV
  std::vector<std::string> verdicts;         // the rounds' verdicts, in order
};

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

// Runs the judge with `args`; its standard error goes to a file beside the CSV.
Outcome RunJudge(const testkit::TempDir& dir, const std::vector<std::string>& args) {
  std::string command = Quoted(ENDCUE_JUDGE) + " --csv " + Quoted(dir.File("rounds.csv"));
  for (const std::string& a : args) command += " " + Quoted(a);
  command += " 2>" + Quoted(dir.File("judge.err"));
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.out.append(buffer, n);
  const int status = pclose(pipe);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string csv = testkit::ReadFile(dir.File("rounds.csv"));
  outcome.header = csv.substr(0, csv.find('\n'));
  outcome.rounds = testkit::ReadJudgeCsv(dir.File("rounds.csv"));
  for (const testkit::JudgedRound& r : outcome.rounds) outcome.verdicts.push_back(r.verdict);
  return outcome;
}

std::string LastLine(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
}

// The summary's CPU line, which scripts read: program, server and run seconds; all -1 where the
// line is not there in that form.
struct CpuFigures {
  double program = -1;
  double server = -1;
  double run = -1;
};

CpuFigures CpuOf(const std::string& out) {
  static const std::regex line(
      "\ncpu: program ([0-9.]+) s, server ([0-9.]+) s, in ([0-9.]+) s of the program's run\n");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return {};
  return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
}

// Both the program and the server did work in the run, and the program's CPU is no more than
// both processors' whole time.
void ExpectCpuRead(const std::string& out) {
  const CpuFigures cpu = CpuOf(out);
  EXPECT_GT(cpu.program, 0) << out;
  EXPECT_GT(cpu.server, 0) << out;
  EXPECT_GT(cpu.run, 0) << out;
  EXPECT_LT(cpu.program, 2 * cpu.run) << out;
}

// The names of judge/csv_columns.tsv, as the CSV's header line.
std::string TableHeader() {
  std::string header;
  std::istringstream table(testkit::ReadFile(ENDCUE_CSV_TABLE));
  for (std::string line; std::getline(table, line);) {
    header += (header.empty() ? "" : ",") + line.substr(0, line.find('\t'));
  }
  return header;
}

struct FaultCase {
  const char* fault;
  const char* verdict;
  size_t rounds;  // rounds judged: a missing EndSync ends the run in its round
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.fault << " gets " << c.verdict;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EachRoundGetsTheFaultsVerdict) {
  const FaultCase& c = GetParam();
  testkit::TempDir dir;
  const Outcome o = RunJudge(dir, {"--rounds", "2", "--timeout-s", "1", "--early-ms", "10",
                                   "--late-ms", "10", "--", FAULT_PLAYER, c.fault});
  const std::string report = o.out + testkit::ReadFile(dir.File("judge.err"));
  EXPECT_EQ(o.verdicts, std::vector<std::string>(c.rounds, c.verdict)) << report;
  const bool ok = std::string(c.verdict) == "ok";
  EXPECT_EQ(o.exit_status, ok ? 0 : 1) << report;
  EXPECT_EQ(LastLine(o.out), ok ? "2 passed, 0 failed" : std::string("0 passed, 2 failed"))
      << report;
  EXPECT_EQ(o.header, TableHeader());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(FaultCase{"ok", "ok", 2}, FaultCase{"early", "early", 2},
                      FaultCase{"late", "late", 2}, FaultCase{"double", "double", 2},
                      FaultCase{"missing", "missing", 1}, FaultCase{"truncated", "truncated", 2},
                      FaultCase{"wrong-cue", "wrong-cue", 2}, FaultCase{"silent", "silent", 2},
                      FaultCase{"slow", "late", 2}),
    [](const auto& info) {
      std::string name = info.param.fault;
      std::erase(name, '-');
      return name;
    });

// A correct program that starts each round as soon as the last has ended, cued alternately at 990
// and 980 ms, writes its next line within a tail's length of the sound: each round is still
// judged on its own sound. Its EndSync comes from the stream's latency, a few ms off on a busy
// machine, so the timing is judged within 10 ms, and only where nothing else spoiled the round.
TEST(BackToBack, EachRoundIsJudgedOnItsOwnSound) {
  testkit::TempDir dir;
  const Outcome o = RunJudge(dir, {"--rounds", "8", "--timeout-s", "1", "--early-ms", "10",
                                   "--late-ms", "10", "--", FAULT_PLAYER, "back-to-back"});
  const std::string report =
      o.out + testkit::ReadFile(dir.File("judge.err")) + testkit::ReadFile(dir.File("rounds.csv"));
  ASSERT_EQ(o.verdicts.size(), 8u) << report;
  for (size_t r = 0; r < o.verdicts.size(); ++r) {
    const std::string& v = o.verdicts[r];
    EXPECT_TRUE(v == "ok" || ((v == "early" || v == "late") && o.rounds[r].unjudgeable))
        << "round " << r + 1 << ": " << v << "\n"
        << report;
  }
}

// A program that writes lines, none of them a round's, is given up after the timeout and the
// start-up allowance (30 s), with what it wrote.
TEST(NoProgress, AProgramThatWritesNoRoundEndsTheRun) {
  testkit::TempDir dir;
  const auto began = std::chrono::steady_clock::now();
  // The start-up allowance cut to a second, which the unit tables of DecideStop check at its 30.
  const Outcome o =
      RunJudge(dir, {"--rounds", "2", "--timeout-s", "1", "--start-s", "1", "--", "sh", "-c",
                     "while :; do echo \"not a round\"; sleep 0.05; done"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(o.exit_status, 1) << o.out;
  const std::string stopped = "stopped: no progress for ";
  const size_t at = o.out.find(stopped);
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_GE(std::strtod(o.out.c_str() + at + stopped.size(), nullptr), 2.0) << o.out;
  EXPECT_NE(o.out.find("lines, none of them a round's; the last: \"not a round\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(LastLine(o.out), "0 passed, 2 failed") << o.out;
  EXPECT_LT(took, 60) << o.out;  // a hang fails; the allowance alone is 2 s
}

TEST(Playout, TwentyRoundsOfEndcuePassAndArePlotted) {
  testkit::TempDir dir;
  const Outcome o =
      RunJudge(dir, {"--rounds", "20", "--plot", dir.File("rounds.png"), "--", ENDCUE_BINARY, "1"});
  // Every round is ok, but one that a stall of this machine, a hole in the recording or a server
  // held off may have spoiled, which the judge flags; where none of these happened, that is all
  // 20 and the exit status 0.
  ASSERT_EQ(o.verdicts.size(), 20u) << o.out;
  size_t passed = 0;
  for (size_t r = 0; r < o.verdicts.size(); ++r) {
    passed += o.verdicts[r] == "ok" ? 1 : 0;
    EXPECT_TRUE(o.verdicts[r] == "ok" || o.rounds[r].unjudgeable)
        << "round " << r + 1 << ": " << o.verdicts[r] << "\n"
        << o.out << testkit::ReadFile(dir.File("rounds.csv"));
  }
  EXPECT_EQ(LastLine(o.out),
            std::to_string(passed) + " passed, " + std::to_string(20 - passed) + " failed")
      << o.out;
  EXPECT_EQ(o.exit_status, passed == 20 ? 0 : 1) << o.out;
  ExpectCpuRead(o.out);
  EXPECT_EQ(testkit::ReadFile(dir.File("rounds.png")).substr(0, 4), "\x89PNG")
      << testkit::ReadFile(dir.File("judge.err"));
}

// At 48 kHz the server resamples the 44.1 kHz file: the heard frames still tell where they come
// from, so no round is taken for silent, cued wrongly or cut; its timing is what it is.
TEST(Playout, AtAnotherSinkRateTheHeardPositionsStillDecode) {
  testkit::TempDir dir;
  const Outcome o =
      RunJudge(dir, {"--rounds", "5", "--sink-rate", "48000", "--", ENDCUE_BINARY, "1"});
  ASSERT_EQ(o.verdicts.size(), 5u) << o.out;
  for (const std::string& v : o.verdicts) {
    EXPECT_TRUE(v == "ok" || v == "early" || v == "late") << v << "\n" << o.out;
  }
  EXPECT_NE(o.out.find("sink: 48000 Hz"), std::string::npos) << o.out;
}

// On PipeWire the judge records through the graph: every round is heard, from its cue, at the
// graph's own rate and where the server resamples alike. How endcue fares is judged, not asserted
// here: it reaches PipeWire through its Pulse server, whose end comes late (at 48 kHz early, and
// the tail's last step of the graph is cut in some rounds: 224 frames short).
class OnPipeWire : public ::testing::TestWithParam<const char*> {};

TEST_P(OnPipeWire, EachRoundIsHeardFromItsCue) {
  testkit::TempDir dir;
  const Outcome o = RunJudge(dir, {"--server", "pipewire", "--sink-rate", GetParam(), "--rounds",
                                   "5", "--", ENDCUE_BINARY, "1"});
  ASSERT_EQ(o.verdicts.size(), 5u) << o.out << testkit::ReadFile(dir.File("judge.err"));
  for (const std::string& v : o.verdicts) {
    EXPECT_TRUE(v == "ok" || v == "early" || v == "late" || v == "truncated") << v << "\n" << o.out;
  }
  EXPECT_NE(o.out.find("sink: " + std::string(GetParam()) + " Hz"), std::string::npos) << o.out;
  ExpectCpuRead(o.out);  // the server: its three processes
}

INSTANTIATE_TEST_SUITE_P(SinkRate, OnPipeWire, ::testing::Values("44100", "48000"));

TEST(Usage, AMissingProgramIsAUsageError) {
  testkit::TempDir dir;
  EXPECT_EQ(RunJudge(dir, {"--rounds", "1"}).exit_status, 2);
  // A program that cannot be started: the rig says so and the run is a usage error too.
  EXPECT_EQ(RunJudge(dir, {"--", dir.File("no-such-program")}).exit_status, 2);
  EXPECT_NE(testkit::ReadFile(dir.File("judge.err")).find("cannot start"), std::string::npos);
}

}  // namespace
