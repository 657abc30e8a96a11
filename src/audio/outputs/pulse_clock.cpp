#include "audio/outputs/pulse_clock.h"

#include <algorithm>
#include <cmath>

namespace playout {

PulseClock::Reading PulseClock::Take(const ServerTiming& reply, int64_t sent, int64_t run_start,
                                     bool may_wait) {
  // libpulse has added the frames sent since the request to the write index, so the queue ends
  // with the last frame sent so far.
  double queued = static_cast<double>(reply.write_index - reply.read_index) / kFrameBytes;
  // One reply with a sink latency shows a server that reports it: a later 0 is a latency of 0
  // (PulseAudio's null sink reads 0 now and then, as it renders a block), not a blind server.
  if (reply.sink_usec > 0) blind_ = false;
  if (blind_) {
    const int64_t run_index = IndexFrames(reply.write_index) - (sent - run_start);
    const int64_t read = IndexFrames(reply.read_index) - run_index;
    if (read <= 0 && may_wait) return Reading::kTooEarly;
    // The step being read and the one being played: both may still be unheard.
    queued = static_cast<double>(sent - run_start + 2 * std::max<int64_t>(read, 0));
    // The first reply that saw any of the run read one step, or more when it came late.
    if (read > 0 && (graph_step_ == 0 || read < graph_step_)) graph_step_ = read;
  }
  const auto latency = std::chrono::microseconds(reply.transport_usec + reply.sink_usec);
  anchor_time_ = reply.requested + latency +
                 std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(std::max(queued, 0.0) / rate_));
  anchor_frames_ = sent;
  anchored_ = true;
  return Reading::kAnchored;
}

int64_t PulseClock::Unheard(int64_t written, Clock::time_point now) const {
  if (!anchored_) return written;
  const double seconds = std::chrono::duration<double>(anchor_time_ - now).count() +
                         static_cast<double>(written - anchor_frames_) / rate_;
  const int64_t frames = static_cast<int64_t>(std::ceil(seconds * rate_));
  return std::max<int64_t>(frames, 0);
}

void PulseClock::AwaitEnd(int64_t write_index, int64_t trailing_frames) {
  // Without a measured step, one of 10 ms.
  const int64_t step = std::max(graph_step_, static_cast<int64_t>(rate_ / 100));
  end_heard_at_ = IndexFrames(write_index) - trailing_frames + 2 * step;
}

}  // namespace playout
