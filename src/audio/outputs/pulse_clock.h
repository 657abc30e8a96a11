// When the frames written to a sound server's playback stream are heard, from the server's timing
// replies: plain arithmetic on times and frame counts, no server and no system call. The output
// that talks to the server (pulse_output.cpp) asks for the timing and hands each reply over.
//
// A reply anchors the clock: the request's time, plus the transport latency, plus what the
// stream's queue held (write index - read index), plus the sink's latency, is when the last frame
// sent so far is heard; later frames follow at the rate. libpulse's own interpolation is not used:
// right after an uncork it is early by up to the sink latency.
//
// PipeWire's Pulse server reports no sink latency (the clock calls such a server blind) and
// answers before its graph has taken the stream up. It reads a stream in whole steps of its graph
// and plays each step during the step after. So a blind reply counts only once the server has read
// some of the run, and what it has read by then, one step or more, measures a step: the run's
// first frame counts as heard two such measures after the request. That is never early while the
// graph keeps its pace and late by up to about two steps; a server that falls behind by more than
// a step, or whose step changes while the stream plays, can still make it early, which is why the
// output follows a play on such a server with silence and corks only once the end is heard.
#pragma once

#include <chrono>
#include <cstdint>

namespace playout {

// One timing reply, and when it was asked for.
struct ServerTiming {
  std::chrono::steady_clock::time_point requested;
  int64_t write_index = 0;      // bytes given to the stream, with those sent after the request
  int64_t read_index = 0;       // bytes the server has read of them
  uint64_t transport_usec = 0;  // from the client to the server
  uint64_t sink_usec = 0;       // from the server's read to the speaker; 0 where not reported
};

class PulseClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes of one frame in the server's stream (16-bit stereo).
  static constexpr int64_t kFrameBytes = 4;

  explicit PulseClock(unsigned rate) : rate_(rate) {}

  // A position in the server's stream (write or read index, in bytes) in frames.
  static int64_t IndexFrames(int64_t bytes) { return bytes / kFrameBytes; }

  enum class Reading {
    kAnchored,  // the clock runs from this reply
    kTooEarly,  // a blind server has read nothing of the run yet: the anchor is left as it was
  };

  // Takes a reply to a request sent after the run began. `sent` counts the frames handed to the
  // server since the stream was uncorked, `run_start` where in that count the run (the frames
  // since the uncork or the last underrun) begins. With `may_wait` false, an early reply anchors
  // all the same: the run's first frame then counts as heard once the run's frames are.
  Reading Take(const ServerTiming& reply, int64_t sent, int64_t run_start, bool may_wait);

  // The stream was corked: no anchor until the next reply.
  void Forget() { anchored_ = false; }
  bool anchored() const { return anchored_; }

  // Frames of the `written` (counted like `sent`) not yet heard at `now`: more than were written
  // while the first is still ahead, all of them before any anchor.
  int64_t Unheard(int64_t written, Clock::time_point now) const;

  // Whether no reply has had a sink latency yet: set from the reply before the first play, and
  // ended for good by any reply with a latency.
  bool blind() const { return blind_; }
  void set_blind(bool blind) { blind_ = blind; }

  // A blind server's step (frames), the least measured so far; 0 before any.
  int64_t graph_step() const { return graph_step_; }

  // The stream's write index stood at `write_index` (bytes), of which the last `trailing_frames`
  // are silence after the sound: from then on, EndHeard tells when the server has played the end.
  void AwaitEnd(int64_t write_index, int64_t trailing_frames);
  // Whether a read index (bytes) lies two steps past that end, where it has been heard.
  bool EndHeard(int64_t read_index) const { return IndexFrames(read_index) >= end_heard_at_; }

 private:
  const unsigned rate_;
  bool blind_ = true;
  int64_t graph_step_ = 0;
  bool anchored_ = false;          // anchor_time_ and anchor_frames_ hold
  Clock::time_point anchor_time_;  // when frame anchor_frames_ (counted like `sent`) is heard
  int64_t anchor_frames_ = 0;
  int64_t end_heard_at_ = 0;  // read index (frames) past which the end has been heard
};

}  // namespace playout
