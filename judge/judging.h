// What the judge decides from what it has measured: the options, each round's verdict and the end
// its EndSync is awaited from. No sound server here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeline.h"

namespace judge {

struct Options {
  std::string server = "pulse";
  int sink_rate = 0;  // 0: the file's rate
  int rounds = 20;
  double timeout_s = 5;
  // How long, beyond timeout_s, a program may take until its first round: a sanitizer build or
  // wine starting up on a busy machine takes seconds.
  double start_s = 30;
  double early_ms = 0.5;
  double late_ms = 5;
  std::string csv;
  std::string plot;  // a PNG of the rounds
  double length_s = 1;
  int rate = 44100;
  int channels = 2;
  std::string dir;                   // the working folder; empty: a fresh one, removed at the end
  std::vector<std::string> program;  // PROGRAM and its arguments
};

enum class ParseResult { kRun, kHelp, kUsageError };

// Reads the command line (without the program's own name); a usage error sets `error`.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* options,
                         std::string* error);
extern const char kUsage[];

// Verdicts in their order of precedence: where a round has several faults, the first names it.
enum class Verdict { kSilent, kWrongCue, kTruncated, kMissing, kDouble, kEarly, kLate, kOk };
constexpr int kVerdicts = 8;
const char* VerdictName(Verdict verdict);

// What was measured of one round. Positions are frames of the file.
struct RoundFacts {
  bool heard = false;
  double start = 0;  // where the heard sound starts
  double end = 0;    // the last frame heard
  int64_t cue = 0;   // the cue position from endcue's line
  int64_t last = 0;  // the file's last frame
  int syncs = 0;     // EndSync lines of the round
  double endsync_after_heard_ms = 0;
};

struct Limits {
  double early_ms = 0.5;
  double late_ms = 5;
  double position_frames = 44;  // how far a heard position may be from the expected
  double timeout_ms = 5000;     // an EndSync later than this after the end heard is missing
};

Verdict Judge(const RoundFacts& facts, const Limits& limits);

// When a round's sound was first and last heard, by the sink's clock.
struct HeardTimes {
  soundkit::Clock::time_point first;
  soundkit::Clock::time_point last;  // when its last sample had been played
};

// The end that a round's EndSync is awaited from: the last sample heard, however late the sound
// came; but no later than the file's length after the first, since a sound that goes on longer
// is not one play of the tail (a program looping it would be waited for without end). Where
// nothing has been heard, the expected end: the start line plus the tail's length.
soundkit::Clock::time_point RoundEnd(soundkit::Clock::time_point started,
                                     soundkit::Clock::duration tail,
                                     const std::optional<HeardTimes>& heard,
                                     soundkit::Clock::duration file_length);

}  // namespace judge
