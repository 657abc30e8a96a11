// A program's lines read into rounds, and the one rule for which heard passage belongs to which
// round: the judge, the sound tests and the bench all take their rounds from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "timeline.h"

namespace soundkit {

// The line a round starts with, and the start of every "EndSync (channel %u)" line.
inline const std::string kStartingLine = "Starting playback.";
inline const std::string kEndSync = "EndSync (channel ";

// One round as a program's lines tell it.
struct RoundLines {
  Clock::time_point started;  // its "Starting playback." line
  int64_t length_bytes = -1;  // from "Length is %d, cuepos is %d" before it; -1 when missing
  int64_t cue_bytes = -1;     // likewise
  std::vector<Clock::time_point> syncs;  // its "EndSync (channel %u)" lines
};

// The rounds that have started, in order: each from its "Starting playback." line to the next.
// EndSync lines before the first round are nobody's.
std::vector<RoundLines> ReadRounds(const std::vector<Line>& lines);

// Whether a line moves a round on: a start, a length and cue, an EndSync.
bool IsRoundLine(const std::string& text);

// How late a "Starting playback." line may be read after the round's sound began, on a machine
// that has not stopped: the reader waits for a processor like any thread, and a program's console
// (wine's) may hand a line on late.
constexpr std::chrono::milliseconds kLineLag{15};

// Which round each passage of sound belongs to; `began[i]` is when passage i began by the sink's
// clock, in order. The result holds, for each round, the indices of its passages in order.
//
// A round's sound begins no earlier than its "Starting playback." line was written, and the line
// is read at most kLineLag later. So a passage belongs to the last round whose line was read no
// later than kLineLag after the passage began, but never to a round whose previous round's first
// EndSync line was read after the passage began: a program that starts its next round as soon as
// one ends writes the next line within a tail's length (10 ms) of the sound, and that sound, which
// began before its own EndSync, is its own round's. Sound before the first round's line is the
// first round's. Where a line was read later still (a busy machine), its sound lands in the round
// before: a round that holds two or more passages followed by rounds with none gives its last ones
// to them, one each.
std::vector<std::vector<size_t>> AssignPassages(const std::vector<Clock::time_point>& began,
                                                const std::vector<RoundLines>& rounds);

// The time in which trouble spoils a round: from half a second before its start (the trouble a
// stall makes can outlast it) until just after its end (its last EndSync, or where it stopped).
Stall RoundTime(Clock::time_point started, Clock::time_point ended);

// One round as the sound tests and the bench judge it: its lines and the recording.
struct Round {
  Clock::time_point started;                                  // its "Starting playback." line
  Clock::time_point synced;                                   // its "EndSync (channel %u)" line
  Clock::time_point next_started = Clock::time_point::max();  // the next round's start, if any
  // No stall came in its RoundTime.
  bool clean = false;
  // Its passages, by AssignPassages (filled by HearRounds).
  std::vector<Passage> passages;
};

// The rounds that have both lines, in order: the n-th "Starting playback." line with the n-th
// EndSync line. Without a recording, passages stay empty.
std::vector<Round> RoundsOf(const std::vector<Line>& lines, const std::vector<Stall>& stalls);
// Gives each round its passages by AssignPassages; `passages` in order of their beginning.
void HearRounds(const std::vector<Passage>& passages, const SinkTimeline& sink,
                std::vector<Round>* rounds);
// Marks rounds not clean where the recording itself lost frames in their RoundTime or within their
// passages (when HearRounds has run): it cannot tell what was played there.
void MarkHoles(const std::vector<Passage>& holes, const SinkTimeline& sink,
               std::vector<Round>* rounds);
size_t CountClean(const std::vector<Round>& rounds);

}  // namespace soundkit
