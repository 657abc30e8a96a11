// endcue built against an engine's adapter, judged by endcue-judge on its private PulseAudio null
// sink (device 1): the verdicts that the engine's own end notification earns there. Each row
// holds what that engine showed on this machine kind, loose enough to hold on every run, tight
// enough to catch a change of what the engine (or its adapter) does.
//
// The engine is named by ADAPTER_ENGINE, the program by ENDCUE_BINARY, the judge by ENDCUE_JUDGE.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

constexpr int kRounds = 10;

struct Expectation {
  const char* engine;
  std::set<std::string> verdicts;  // every round's verdict is one of these
  bool most_ok;                    // more than half the rounds ok
  // Bounds on EndSync after the last sample heard, in every round where something was heard.
  double endsync_from_ms;
  double endsync_to_ms;
  int unheard_at_most;  // rounds where nothing was heard
};

// Measured: 3 runs of 30 rounds each, cue 990 ms of a 1 s file (figures in docs/adapters.md).
const Expectation kExpectations[] = {
    // Its EOS comes as the sink's clock passes the end: EndSync -0.8 to +1.9 ms from the end heard
    // away from stalls, so a round may just miss the judge's 0.5 ms and be early; most are ok.
    {"gstreamer", {"ok", "early", "late"}, true, -2, 50, 0},
    // SDL_mixer calls back once the last byte is mixed into its 2048-frame chunk (46 ms), before
    // the server plays it: every round early by -54 to -40 ms; one round in 90 heard nothing.
    {"sdl2_mixer", {"early", "silent"}, false, -80, -10, 1},
    // OpenAL Soft stops the source once its last sample is mixed: early by -67 to -35 ms.
    {"openal", {"early"}, false, -100, -10, 0},
    // Its ALSA host drops the buffered tail on paComplete and finishes at once: nothing heard in
    // 87 rounds of 90, the tail's first 2 ms in the others, EndSync -1.2 to +0.1 ms from it.
    {"portaudio", {"silent", "truncated"}, false, -10, 10, kRounds},
};

struct Round {
  std::string verdict;
  double endsync_after_heard_ms = NAN;  // none where nothing was heard
  bool stalled = false;                 // the machine stopped near it
};

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

// The judge's rounds from its CSV: columns round, verdict, endsync_after_heard_ms, ...,
// machine_stall (the last).
std::vector<Round> ReadCsv(const std::string& path) {
  std::vector<Round> rounds;
  std::ifstream csv(path);
  std::string line;
  std::getline(csv, line);  // the header
  while (std::getline(csv, line)) {
    std::stringstream fields(line);
    std::string round;
    std::string endsync;
    Round r;
    std::getline(fields, round, ',');
    std::getline(fields, r.verdict, ',');
    std::getline(fields, endsync, ',');
    if (!endsync.empty()) r.endsync_after_heard_ms = std::stod(endsync);
    r.stalled = line.ends_with(",1");
    rounds.push_back(r);
  }
  return rounds;
}

TEST(AdapterJudged, EachRoundGetsTheVerdictItsEngineEarns) {
  const char* engine = std::getenv("ADAPTER_ENGINE");
  const char* binary = std::getenv("ENDCUE_BINARY");
  ASSERT_NE(engine, nullptr) << "ADAPTER_ENGINE is not set";
  ASSERT_NE(binary, nullptr) << "ENDCUE_BINARY is not set";
  const Expectation* expected = nullptr;
  for (const Expectation& e : kExpectations) {
    if (std::string(e.engine) == engine) expected = &e;
  }
  ASSERT_NE(expected, nullptr) << "no expectation for " << engine;

  testkit::TempDir dir;
  const std::string command = Quoted(ENDCUE_JUDGE) + " --rounds " + std::to_string(kRounds) +
                              " --timeout-s 2 --csv " + Quoted(dir.File("rounds.csv")) + " -- " +
                              Quoted(binary) + " 1 2>" + Quoted(dir.File("judge.err"));
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  const std::string report = out + testkit::ReadFile(dir.File("judge.err"));
  // 0: every round ok; 1: some not; 2 would be a rig that did not start.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << report;

  const std::vector<Round> rounds = ReadCsv(dir.File("rounds.csv"));
  ASSERT_EQ(rounds.size(), size_t{kRounds}) << report;
  // A round near a stall of this whole machine may show the machine, not the engine; the judge
  // flags it, and the rules hold for the others, of which there must be some to tell.
  int judged = 0;
  int ok = 0;
  int unheard = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    if (r.stalled) continue;
    ++judged;
    ok += r.verdict == "ok" ? 1 : 0;
    EXPECT_TRUE(expected->verdicts.count(r.verdict)) << "round " << i + 1 << ": " << r.verdict;
    if (std::isnan(r.endsync_after_heard_ms)) {
      ++unheard;
      continue;
    }
    EXPECT_GE(r.endsync_after_heard_ms, expected->endsync_from_ms) << "round " << i + 1;
    EXPECT_LE(r.endsync_after_heard_ms, expected->endsync_to_ms) << "round " << i + 1;
  }
  ASSERT_GE(judged, 3) << report;
  if (expected->most_ok) {
    EXPECT_GT(2 * ok, judged) << report;
  }
  EXPECT_LE(unheard, expected->unheard_at_most) << report;
}

}  // namespace
