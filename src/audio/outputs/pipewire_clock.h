// When the frames written to a PipeWire stream are heard, from the timing the stream reports in
// each cycle of the graph: plain arithmetic on times and frame counts, no PipeWire type and no
// system call. The output that runs the stream (pipewire_output.cpp) hands each cycle over.
//
// In a cycle the stream gives the graph one buffer of exactly the frames the graph asks for:
// written frames while there are any, silence after them. The buffer's first frame is heard at
// the cycle's time, plus the downstream delay (in the graph's ticks), plus what is still queued
// in the stream and what its resampler holds (in frames); the frames after it follow at the rate.
// Frames given later follow those given earlier without a gap, as long as the stream stays
// active: it is fed silence whenever nothing is written.
#pragma once

#include <cstdint>

namespace playout {

// The stream's timing in one cycle, taken before its buffer is queued.
struct GraphTiming {
  int64_t now_ns = 0;     // the cycle's time, CLOCK_MONOTONIC
  int64_t delay = 0;      // downstream delay in ticks of rate_num/rate_denom seconds
  uint32_t rate_num = 0;  // the graph's tick: rate_num/rate_denom seconds; 0/0 unknown
  uint32_t rate_denom = 0;
  int64_t queued = 0;    // frames queued in the stream, not yet taken by the graph
  int64_t buffered = 0;  // frames held by the stream's resampler
};

class PipeWireClock {
 public:
  explicit PipeWireClock(unsigned rate) : rate_(rate) {}

  // A cycle gave the graph `frames` frames, the first `sound` of them written ones and the rest
  // silence.
  void Cycle(const GraphTiming& timing, int64_t sound, int64_t frames);

  // The stream stopped taking cycles: what the clock knew no longer runs on.
  void Forget() { anchored_ = false; }
  bool anchored() const { return anchored_; }

  // Frames written and not yet heard at `now_ns`, of which `pending` are not yet given to the
  // graph. Those join behind what the graph already holds, so the count exceeds what was written
  // while silence before them is still to be heard. Without a cycle since the last Forget, only
  // the pending frames, as if the first of them were heard at once.
  int64_t Unheard(int64_t pending, int64_t now_ns) const;

  // Frames of silence given since the last written frame (since the start if none was).
  int64_t SilenceSinceSound() const { return given_ - sound_end_; }

 private:
  unsigned rate_;  // not const: the output hands copies of its clock from thread to thread
  bool anchored_ = false;
  int64_t anchor_ns_ = 0;   // when the frame at position anchor_pos_ is heard
  int64_t anchor_pos_ = 0;  // positions count every frame given to the graph, silence included
  int64_t given_ = 0;       // the position after the last frame given
  int64_t sound_end_ = 0;   // the position after the last written frame given
};

}  // namespace playout
