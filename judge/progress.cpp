/*
 * Judges from one snapshot of the program's lines whether watching goes on. DecideStop regroups
 * all lines into rounds on each call and keeps no state, so it can be called again with a later
 * snapshot. Its tests run in order: rounds complete, a round without its EndSync, no progress,
 * interruption, program ended; the first that holds gives the reason.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace judge {

using namespace std::chrono_literals;
using soundkit::Clock;

namespace {

std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", std::chrono::duration<double>(d).count());
  return text;
}

// The round's tail: from its length and cue lines, else the whole file.
Clock::duration TailOf(const soundkit::RoundLines& r, const Watching& watching) {
  // A negative count marks a line that was not read.
  if (r.length_bytes < 0 || r.cue_bytes < 0) return watching.file_length;
  // With 176400 bytes per second, length 176400 and cue 88200 leave 0.5 s; a cue past the length
  // leaves 0.
  const double seconds =
      std::max(0.0, double(r.length_bytes - r.cue_bytes)) / watching.bytes_per_second;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

Clock::time_point LastProgress(const std::vector<soundkit::Line>& lines, Clock::time_point began) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (soundkit::IsRoundLine(it->text)) return it->when;
  }
  return began;
}

Decision DecideStop(const Seen& seen, const Watching& watching,
                    const std::function<std::optional<HeardTimes>()>& heard_last) {
  const std::vector<soundkit::RoundLines> rounds = soundkit::ReadRounds(seen.lines);
  const size_t want = watching.rounds;
  if (rounds.size() > want) return {true, ""};  // the last round asked for is over
  if (rounds.size() == want && !rounds.back().syncs.empty() &&
      seen.now - rounds.back().syncs.front() >= 500ms) {
    return {true, ""};  // time enough for a second EndSync
  }
  const Clock::time_point progress = LastProgress(seen.lines, seen.began);
  // An open round is held to its own expected end, not to the progress limit below, since a long
  // tail may rightly pass without a line.
  if (!rounds.empty() && rounds.back().syncs.empty()) {
    // No EndSync within the timeout of the round's end heard (RoundEnd). The recording is read
    // only from the timeout after the expected end on: no round is given up before.
    const soundkit::RoundLines& r = rounds.back();
    const Clock::duration tail = TailOf(r, watching);
    // The first test is cheap and shields heard_last, which runs only once it holds.
    if (seen.now >= r.started + tail + watching.timeout &&
        seen.now >=
            RoundEnd(r.started, tail, heard_last(), watching.file_length) + watching.timeout) {
      return {true, "no EndSync in round " + std::to_string(rounds.size()) + " within " +
                        Seconds(watching.timeout) + " of its end"};
    }
  } else if (seen.now - progress >= watching.timeout + (rounds.empty() ? watching.start_up : 1s)) {
    return {true, "no progress for " + Seconds(seen.now - progress) + ": " +
                      DescribeNoProgress(seen.lines)};
  }
  if (seen.interrupted) return {true, "interrupted"};
  const Clock::time_point last_line = seen.lines.empty() ? seen.began : seen.lines.back().when;
  // The 200 ms since the last line let output still arriving after the exit be taken in first.
  if (!seen.running && seen.now - last_line >= 200ms) return {true, "the program ended"};
  return {};
}

std::string DescribeNoProgress(const std::vector<soundkit::Line>& lines) {
  const auto last_round = std::find_if(lines.rbegin(), lines.rend(), [](const soundkit::Line& l) {
    return soundkit::IsRoundLine(l.text);
  });
  // Counted from the back, so without a round's line this is the number of all lines.
  const size_t count = static_cast<size_t>(last_round - lines.rbegin());
  std::string text =
      std::to_string(count) + (count == 1 ? " line" : " lines") +
      (last_round != lines.rend() ? " since the last round's line" : ", none of them a round's");
  if (count == 0) return text;
  text += "; the last:";
  // At most three lines, oldest first; count is at least 1 here.
  for (auto it = lines.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(count, 3));
       it != lines.end(); ++it) {
    std::string shown = it->text.size() > 60 ? it->text.substr(0, 60) + "..." : it->text;
    text += " \"" + shown + "\"";
  }
  return text;
}

}  // namespace judge
