// Each round's figures from the recording and the program's lines: which heard sound is the
// round's (soundkit::AssignPassages), where in the file it came from, how loud and how exact, when
// its EndSync came against its end, and what trouble came near it. Pure: the rig's measurements
// come in as values.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "judging.h"
#include "position_code.h"
#include "rounds.h"
#include "timeline.h"

namespace judge {

// The heard frames of one passage: from the first to the last at kHeardShare of its loudest.
struct Span {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

// A frame counts as heard from this share of the passage's loudest frame: below it lie a
// resampler's ringing around an edge and the very start of a fade.
constexpr double kHeardShare = 0.01;
// Quieter passages than this (in 16-bit steps) are not this file's sound.
constexpr int kNoise = 16;

// The heard span of a passage of a stereo recording; none where it is quieter than kNoise.
std::optional<Span> HeardSpan(const std::vector<int16_t>& rec, const soundkit::Passage& p);

// A passage that is the file's sound, with when its first heard frame was played.
struct HeardPassage {
  Span span;
  soundkit::Clock::time_point began;
};

// The recording's passages of sound (parted by a millisecond of silence), in order.
std::vector<HeardPassage> HeardPassages(const std::vector<int16_t>& rec,
                                        const soundkit::SinkTimeline& sink, int sink_rate);
// Each round's heard passages, by soundkit::AssignPassages.
std::vector<std::vector<HeardPassage>> HeardByRound(
    const std::vector<HeardPassage>& heard, const std::vector<soundkit::RoundLines>& rounds);
// When a round's sound was first and last heard; none if nothing was (or the sink's clock cannot
// be read at its end yet).
std::optional<HeardTimes> HeardTimesOf(const std::vector<HeardPassage>& heard,
                                       const soundkit::SinkTimeline& sink);

// The heard frames against the file's at the gain that fits them best (least squares).
struct Fit {
  double gain = 0;
  double squared_error = 0;  // the sum over both channels of every frame
};
// `count` heard stereo frames whose first decodes to file frame `first`, each `step` file frames
// after the one before, of a coded file of `file_frames`.
Fit FitGain(const int16_t* stereo, int64_t count, double first, double step, int64_t file_frames);

// What may have spoiled the rounds, whatever the program did.
struct Trouble {
  std::vector<soundkit::Stall> stalls;        // the machine stopped
  std::vector<soundkit::Stall> holes;         // the recording lost frames, by the sink's clock
  std::vector<soundkit::Stall> late_renders;  // the sink's blocks came late: the server held off
};

struct RoundResult {
  RoundFacts facts;
  Verdict verdict = Verdict::kOk;
  double start_latency_ms = NAN;
  double endsync_after_heard_ms = NAN;
  double diff_pct = NAN;
  double gain = NAN;
  // The machine stopped near the round: its buffers may have run dry and its lines come late.
  bool stalled = false;
  // The recording lost frames in the round's time: what was heard there is not known whole.
  bool hole = false;
  // A block of the sink came late in the round's time: the server was held off for less than a
  // stall, enough to shift its timing replies and the program's end with them.
  bool server_late = false;
};

// Sets the round's flags: trouble in its soundkit::RoundTime (a late render: from its start on).
void FlagTrouble(const Trouble& trouble, soundkit::Clock::time_point started,
                 soundkit::Clock::time_point ended, RoundResult* result);

// How the rounds are judged.
struct Judging {
  FileShape shape;
  int sink_rate = 44100;
  Limits limits;
  size_t rounds = 20;        // asked for
  bool interrupted = false;  // the run was interrupted: a round cut short is not judged
  soundkit::Clock::time_point now;
};

// One round's figures and verdict from its lines and its heard passages.
RoundResult JudgeRound(const soundkit::RoundLines& lines, const std::vector<HeardPassage>& heard,
                       const std::vector<int16_t>& rec, const soundkit::SinkTimeline& sink,
                       const Judging& judging);

// The rounds asked for, judged; the run ends in a round whose EndSync never came.
std::vector<RoundResult> JudgeRounds(const std::vector<soundkit::RoundLines>& rounds,
                                     const std::vector<int16_t>& rec,
                                     const soundkit::SinkTimeline& sink, const Trouble& trouble,
                                     const Judging& judging);

}  // namespace judge
