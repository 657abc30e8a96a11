// endcue built against an engine's adapter, judged by endcue-judge on its private PulseAudio null
// sink (device 1): the verdicts that the engine's own end notification earns there. Each row
// holds what that engine showed on this machine kind, loose enough to hold on every run, tight
// enough to catch a change of what the engine (or its adapter) does.
//
// The engine is named by ADAPTER_ENGINE, the program by ENDCUE_BINARY, the judge by ENDCUE_JUDGE.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testkit/judge_csv.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

constexpr int kRounds = 20;

// Rounds where the tail was not heard whole: nothing, a part, or a scrap away from the cue.
const std::set<std::string> kNotWhole = {"silent", "truncated", "wrong-cue"};

// How many of the judged rounds are heard whole.
enum class WholeShare { kAny, kAThirdOrMore, kUnderAThird };

struct Expectation {
  const char* engine;
  // The verdicts of rounds heard whole; none: no round may be heard whole.
  std::set<std::string> whole;
  WholeShare share;
  // EndSync after the last sample heard, in rounds heard whole: each no earlier than
  // `earliest_ms`, their median within [median_from_ms, median_to_ms].
  double earliest_ms;
  double median_from_ms;
  double median_to_ms;
  // Rounds near a machine stall or with the server held off are judged too (a hole in the
  // recording still excuses one): what the engine shows is far enough from the rule's bounds
  // that neither moved a measured round across them, and on a loaded machine such rounds can be
  // all of a run.
  bool judges_flagged_rounds = false;
};

// Measured: 3 runs of 30 rounds each, cue 990 ms of a 1 s file (figures in docs/adapters.md); and
// runs of 10 with the other core busy, where every engine but GStreamer now and then loses a
// round's tail or is heard a scrap away from the cue, and up to half the rounds of one run lost
// theirs: the rules hold for the rounds heard whole, of which there must be a third.
const Expectation kExpectations[] = {
    // Its EOS comes as the sink's clock passes the end: EndSync -0.8 to +1.9 ms from the end heard
    // away from stalls (median +0.11 ms; -2.2 to +26 ms with the other core busy), so a round may
    // miss the judge's 0.5 ms and be early, or be late; the median stays near the end.
    {"gstreamer", {"ok", "early", "late"}, WholeShare::kAThirdOrMore, -10, -0.5, 5},
    // SDL_mixer calls back once the last byte is mixed into its 2048-frame chunk (46 ms), before
    // the server plays it: every round early, by 40 to 54 ms (median 46 ms). With the other core
    // busy its callback, and so the line, now and then comes late enough to make a round ok or
    // late: the median carries the rule. The judge can flag all of a run's rounds server_late (30
    // of 30 on a loaded machine, EndSync -51 to -41 ms in them; 1 of 20 on a quiet one), so
    // flagged rounds are judged too.
    {"sdl2_mixer", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -150, -80, -20, true},
    // OpenAL Soft stops the source once its last sample is mixed: early by 35 to 67 ms (median
    // 53 ms); with the other core busy, as for SDL2_mixer.
    {"openal", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -150, -100, -20},
    // Its ALSA host drops the buffered tail on paComplete and finishes at once: nothing heard in
    // 87 rounds of 90, the tail's first 2 ms in the others; no round heard whole.
    {"portaudio", {}, WholeShare::kAny, -INFINITY, -INFINITY, INFINITY},
    // mpv sends END_FILE when its pulse output says the audio has played: early in all 90 rounds,
    // by 4.8 to 19.8 ms (median 13 ms). With the other core busy, 79 of the 90 rounds came near
    // a machine stall or with the server held off, and were as early as the others.
    {"mpv", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -80, -35, -4, true},
    // VLC's default time-stretch filter (scaletempo) holds the last 30 to 50 ms of what it is given
    // and the end of the input drops them: nothing heard of the 10 ms tail in 81 rounds of 90. The
    // few rounds heard whole were early by up to 13.5 ms or late by up to 81 ms. The 39 rounds
    // near a stall or with the server held off showed the same.
    {"vlc", {"early", "ok", "late"}, WholeShare::kUnderAThird, -50, -50, 150, true},
    // cubeb's PulseAudio backend reports DRAINED before a 10 ms tail is heard, and freeing the
    // stream then drops it: nothing heard in 90 rounds of 90 (a 50 ms tail is heard whole, and the
    // end comes 30 ms after it), the 15 rounds near a stall or with the server held off too.
    {"cubeb", {}, WholeShare::kAny, -INFINITY, -INFINITY, INFINITY, true},
    // Allegro emits STREAM_FINISHED once its feeder has read the last fragment, before its mixer
    // has played it: early in all 90 rounds, by 35 to 75 ms (median 60 ms). Every one of its
    // rounds was flagged server_late, as SDL2_mixer's are.
    {"allegro", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -150, -100, -25, true},
    // Qt's GStreamer backend plays a file's last 20 to 25 ms no more (a whole file is heard to
    // 960 frames before its end): nothing heard of the 10 ms tail in 82 rounds of 90. The rounds
    // heard whole were late by 41 to 75 ms (333 ms near a stall), one early by 1 ms. Most rounds
    // came near a machine stall or with the server held off, and showed the same.
    {"qt", {"early", "ok", "late"}, WholeShare::kUnderAThird, -100, -100, 400, true},
    // Its FFmpeg backend emits EndOfMedia before a 10 ms tail is heard, and freeing the player
    // then drops it: nothing heard in 174 rounds of 180; the 6 heard whole were early by up to
    // 109 ms (113 ms in a test run) or late by 7.5 ms. (A 100 ms tail is heard, and EndOfMedia
    // comes 58 to 68 ms before its end.)
    {"qt_ffmpeg", {"early", "ok", "late"}, WholeShare::kUnderAThird, -200, -200, 50, true},
    // Web Audio's AudioBufferSourceNode sends `ended` once the graph has rendered its last frame,
    // before the output has played it (the context's outputLatency read 32 ms): early in 89 rounds
    // of 90, by 19.5 to 58.9 ms (median 40.8 ms), and silent in one, near a stall. 87 of the 90
    // rounds came near a machine stall or with the server held off, and showed the same.
    {"chromium_webaudio", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -150, -80, -20, true},
    // The media element sends `ended` once its renderer has run out and the output has played
    // what it held: late in 89 rounds of 90, by 15 to 25 ms away from stalls (median 22.5 ms),
    // -1.3 to +117 ms near them (66 of the 90 rounds came near a stall or with the server held
    // off). The tail is heard from 3 frames past the cue and not at the file's level (fitted gain
    // 0.755), which the judge counts as heard whole.
    {"chromium_media", {"early", "ok", "late"}, WholeShare::kAThirdOrMore, -30, 8, 60, true},
};

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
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
                              " --csv " + Quoted(dir.File("rounds.csv")) + " -- " + Quoted(binary) +
                              " 1 2>" + Quoted(dir.File("judge.err"));
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  const std::string report = out + testkit::ReadFile(dir.File("judge.err"));
  // 0: every round ok; 1: some not; 2 would be a rig that did not start.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << report;

  const std::vector<testkit::JudgedRound> rounds = testkit::ReadJudgeCsv(dir.File("rounds.csv"));
  ASSERT_EQ(rounds.size(), size_t{kRounds}) << report;
  // A round near a stall of this whole machine, or where the recording lost frames, may show the
  // machine, not the engine; the judge flags it, and the rules hold for the others, of which there
  // must be some to tell.
  int judged = 0;
  std::vector<double> whole_endsync;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const testkit::JudgedRound& r = rounds[i];
    if (r.unjudgeable && !(expected->judges_flagged_rounds && !r.recording_hole)) continue;
    ++judged;
    if (kNotWhole.count(r.verdict)) continue;
    EXPECT_TRUE(expected->whole.count(r.verdict)) << "round " << i + 1 << ": " << r.verdict;
    EXPECT_GE(r.endsync_after_heard_ms, expected->earliest_ms) << "round " << i + 1;
    whole_endsync.push_back(r.endsync_after_heard_ms);
  }
  ASSERT_GE(judged, 3) << report;
  if (expected->share == WholeShare::kAThirdOrMore) {
    ASSERT_GE(3 * whole_endsync.size(), size_t(judged)) << report;
    ASSERT_FALSE(whole_endsync.empty()) << report;
  } else if (expected->share == WholeShare::kUnderAThird) {
    EXPECT_LT(3 * whole_endsync.size(), size_t(judged)) << report;
  }
  if (!whole_endsync.empty()) {
    std::sort(whole_endsync.begin(), whole_endsync.end());
    const double median = whole_endsync[whole_endsync.size() / 2];
    EXPECT_GE(median, expected->median_from_ms) << report;
    EXPECT_LE(median, expected->median_to_ms) << report;
  }
}

}  // namespace
