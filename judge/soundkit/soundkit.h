// The sound rig in one include (the private server, its recorders, a program on a pty, the
// server query, the stall watch), and the reading of a recording: the passages played, the sink's
// clock, and the rounds of a program's lines. Used by endcue-judge, the sound tests and the bench;
// no gtest in here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "basics.h"
#include "program.h"
#include "recorder.h"
#include "server_query.h"
#include "sound_server.h"
#include "stall_watch.h"

namespace soundkit {

// The passages of a stereo recording: runs of frames that are not silent, split where at least
// `min_silence` silent frames (both channels 0) come between.
std::vector<Passage> FindPassages(const std::vector<int16_t>& samples, int64_t min_silence);

// When the chunk holding frame `frame - 1` (the last frame of a passage ending at `frame`)
// arrived; Clock::time_point::max() if it never did.
Clock::time_point ArrivalOf(const std::vector<Recorder::Chunk>& chunks, int64_t frame);

// The sink's clock as a recording shows it: the first piece of each render (see Recorder) arrived
// when the sink's clock started to play its first frame, so the render's first frame was played
// at the piece's arrival, less the hand-over. Around each frame asked about, the earliest of these
// (arrival minus the frames before the render's start) gives the clock; only a quarter of a second
// on each side is used, since the null sink's frame count runs a little fast (some 0.2 ms a
// second). Chunks that arrived before `settled` are left out (the sink renders ahead once while a
// new stream settles in). The method's own uncertainty is kHeardUncertainty.
class SinkTimeline {
 public:
  // `rate`: the recording's frames per second.
  SinkTimeline(const std::vector<Recorder::Chunk>& chunks, Clock::time_point settled,
               int rate = kSinkRate);
  // When frame `frame` of the recording was played by the sink's clock.
  Clock::time_point PlayedAt(int64_t frame) const;
  // The same with every piece taken as if it arrived when its last frame was played: this puts
  // the clock one render early, so every sync one block late. bench/ reports it beside PlayedAt,
  // to show what that reading makes of the same rounds.
  Clock::time_point PlayedAtByEveryChunk(int64_t frame) const;
  // The spans in which the sink's renders reached the recorder `threshold` or more after the
  // sink's clock says they were played, each from that time to the render's arrival: the server,
  // or this machine, held the sink off. Its clock is not moved by that (PlayedAt takes the
  // earliest readings), but what the server tells its clients then is.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> LateRenders(
      Clock::duration threshold) const;

 private:
  struct Start {
    int64_t frame;           // the render's first frame
    Clock::time_point when;  // when its first piece arrived
  };
  // Frames to time at the recording's rate.
  Clock::duration FramesToTime(int64_t frames) const;

  int rate_;
  std::vector<Start> starts_;
  std::vector<Recorder::Chunk> chunks_;
};

// How far PlayedAt may be from the sink's clock either way, and a line's time from the moment it
// was written (the reader of the pty runs at a real-time priority where it may): measured on the
// null sink, the hand-over is 0.05 to 0.15 ms.
constexpr std::chrono::microseconds kHeardUncertainty{250};

// One round of endcue as its lines and the recording show it.
struct Round {
  Clock::time_point started;                                  // its "Starting playback." line
  Clock::time_point synced;                                   // its "EndSync (channel %u)" line
  Clock::time_point next_started = Clock::time_point::max();  // the next round's start, if any
  // No stall came near it: from half a second before it started (the trouble a stall makes can
  // outlast it) until just after its sync.
  bool clean = false;
  // The previous round's "EndSync" line (the first round: the beginning of time).
  Clock::time_point previous_synced = Clock::time_point::min();
  // The passages whose sound began, by the sink's clock, between the previous round's EndSync
  // line and this round's. Not from this round's "Starting playback." line: the line is written
  // before playback starts, but its time is when it was read, which can come after the sound is
  // heard (the program's output is handed on by a thread of its own, and the sink's clock is
  // known to kHeardUncertainty). Faults still show: a round whose sync comes before its sound
  // begins has none, the next one two; sound missing, none. One exception: the next round may
  // start at once (the program's poll fell just after this round's end) and be heard a few
  // milliseconds later, before this round's EndSync line is read when the machine hands it on
  // late. A passage that begins within kLineLag before the line, after this round's own passage
  // has ended, while the next round has none, is the next round's.
  std::vector<Passage> passages;
};

// The rounds that have both lines, in order. Without a recording, passages stay empty.
std::vector<Round> RoundsOf(const std::vector<Program::Line>& lines,
                            const std::vector<StallWatch::Stall>& stalls);
// How late a line may be read, beyond kHeardUncertainty, on a machine that has not stopped (see
// StallWatch): the reader waits for a processor like any thread.
constexpr std::chrono::milliseconds kLineLag{15};
// `passages` in order of their beginning.
void AssignPassages(const std::vector<Passage>& passages, const SinkTimeline& sink,
                    std::vector<Round>* rounds);
// Marks rounds not clean where the recording itself lost frames in their time (from the previous
// round's EndSync to just after their own) or within their passages (when AssignPassages has run):
// it cannot tell what was played there.
void MarkHoles(const std::vector<Passage>& holes, const SinkTimeline& sink,
               std::vector<Round>* rounds);
size_t CountClean(const std::vector<Round>& rounds);

// The median and the largest of some values (0 for none).
double Median(std::vector<double> values);
double Largest(const std::vector<double>& values);
// A duration in milliseconds.
double Ms(Clock::duration d);

}  // namespace soundkit
