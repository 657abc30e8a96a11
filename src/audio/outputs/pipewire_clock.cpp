#include "audio/outputs/pipewire_clock.h"

#include <algorithm>
#include <cmath>

namespace playout {

void PipeWireClock::Cycle(const GraphTiming& timing, int64_t sound, int64_t frames) {
  double ahead_s =
      static_cast<double>(timing.queued + timing.buffered) / static_cast<double>(rate_);
  if (timing.rate_denom != 0) {
    ahead_s += static_cast<double>(timing.delay) * timing.rate_num / timing.rate_denom;
  }
  anchor_ns_ = timing.now_ns + std::llround(ahead_s * 1e9);
  anchor_pos_ = given_;
  anchored_ = true;
  given_ += frames;
  if (sound > 0) sound_end_ = anchor_pos_ + sound;
}

int64_t PipeWireClock::Unheard(int64_t pending, int64_t now_ns) const {
  if (!anchored_) return pending;
  // Pending frames go to the graph after everything given so far; without any, what counts is the
  // last written frame given.
  const int64_t last = pending > 0 ? given_ : sound_end_;
  const double heard =
      static_cast<double>(anchor_pos_) + static_cast<double>(now_ns - anchor_ns_) * rate_ / 1e9;
  const double ahead = std::ceil(static_cast<double>(last) - heard);
  return pending + std::max<int64_t>(static_cast<int64_t>(ahead), 0);
}

}  // namespace playout
