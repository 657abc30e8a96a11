// When the judge stops watching the program: the rounds asked for are over, or the program stopped
// making progress, ended, or the run was interrupted. Pure: the lines and the clock come in as
// values.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "judging.h"
#include "rounds.h"
#include "timeline.h"

namespace judge {

struct Watching {
  size_t rounds = 20;  // asked for
  soundkit::Clock::duration timeout;
  soundkit::Clock::duration start_up;  // beyond the timeout, until the first round (--start-s)
  soundkit::Clock::duration file_length;
  double bytes_per_second = 176400;  // of the file: a round's tail from its length and cue
};

struct Seen {
  std::vector<soundkit::Line> lines;  // all the program wrote so far
  soundkit::Clock::time_point began;  // when the program started
  soundkit::Clock::time_point now;
  bool running = true;
  bool interrupted = false;
};

// Whether to stop, and why: an empty reason when the rounds asked for are over.
struct Decision {
  bool stop = false;
  std::string reason;
};

// The time of the last line that moved a round on (soundkit::IsRoundLine), or `began`.
soundkit::Clock::time_point LastProgress(const std::vector<soundkit::Line>& lines,
                                         soundkit::Clock::time_point began);

// Stops once the last round asked for is over (the next has started, or half a second has passed
// since its EndSync, time enough for a second one); when a round's EndSync has not come within the
// timeout of its end (`heard_last`: when the last round's sound was heard, asked only then); when
// no line has moved a round on for the timeout (start_up more before the first round, a second more
// later), however many other lines came; when the program has ended; on an interruption.
Decision DecideStop(const Seen& seen, const Watching& watching,
                    const std::function<std::optional<HeardTimes>()>& heard_last);

// What a program that makes no progress wrote, for the reason to stop: how many lines since the
// last round's line, and the last few.
std::string DescribeNoProgress(const std::vector<soundkit::Line>& lines);

}  // namespace judge
