/*
 * Finds the sounding stretches of a recording and estimates when each of its frames was played.
 * The constructor reduces the chunks to the frame and arrival time of each render's start.
 * PlayedAt then subtracts the frames' duration from the arrivals near the frame asked about, lets
 * OriginOf settle on one origin, and adds the frame's own offset. LateRenders and ScatterMs
 * compare the same starts with that estimate. Clock::time_point::max() stands for an unknown time
 * throughout, so it has to be tested before any arithmetic.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace soundkit {

std::vector<Passage> FindPassages(const std::vector<int16_t>& samples, int64_t min_silence) {
  std::vector<Passage> passages;
  const int64_t frames = static_cast<int64_t>(samples.size()) / kSinkChannels;
  int64_t last_sound = -1;
  for (int64_t f = 0; f < frames; ++f) {
    if (samples[f * 2] == 0 && samples[f * 2 + 1] == 0) continue;
    // The difference counts one more than the silent frames between: with min_silence 3, sound at
    // frames 10 and 14 splits (4 > 3, three silent frames), while 10 and 13 stay one passage.
    if (passages.empty() || f - last_sound > min_silence) {
      passages.push_back({f, f + 1});
    } else {
      passages.back().end = f + 1;
    }
    last_sound = f;
  }
  return passages;
}

Clock::time_point ArrivalOf(const std::vector<Chunk>& chunks, int64_t frame) {
  // Needs chunks in rising end_frame order. With chunks ending at 100 and 200, frame 100 finds the
  // first and 101 the second.
  const auto it = std::lower_bound(chunks.begin(), chunks.end(), frame,
                                   [](const Chunk& c, int64_t f) { return c.end_frame < f; });
  return it == chunks.end() ? Clock::time_point::max() : it->when;
}

Clock::time_point OriginOf(std::vector<Clock::time_point> origins) {
  std::sort(origins.begin(), origins.end());
  // Below ten readings the index is 0, so the earliest is taken; with 25 it is 2, and the two
  // before it count only if within 300 microseconds.
  const Clock::time_point typical = origins[origins.size() / 10];
  for (const Clock::time_point o : origins) {
    if (o >= typical - std::chrono::microseconds(300)) return o;
  }
  return typical;
}

SinkTimeline::SinkTimeline(const std::vector<Chunk>& chunks, Clock::time_point settled, int rate)
    : rate_(rate) {
  int64_t previous_end = 0;
  for (const Chunk& c : chunks) {
    if (c.when >= settled && c.starts_render) starts_.push_back({previous_end, c.when});
    // Advances for skipped chunks too, so that frames stay counted from the start of the
    // recording.
    previous_end = c.end_frame;
  }
}

Clock::duration SinkTimeline::FramesToTime(int64_t frames) const {
  return std::chrono::nanoseconds(frames * 1000000000 / rate_);
}

Clock::time_point SinkTimeline::OriginAround(int64_t frame) const {
  // A quarter second on each side, or half a second at an end of the recording.
  const int64_t window = rate_ / 4;
  const int64_t first = starts_.front().frame;
  const int64_t last = starts_.back().frame;
  int64_t from = frame - window;
  int64_t to = frame + window;
  // A window that overhangs one end is shifted, not cut: at 44100, frame 0 with a first start at 0
  // gives 0 to 22050. `to` must be widened before `from` is overwritten. starts_ must not be
  // empty.
  if (from < first) to += first - from, from = first;
  if (to > last) from -= to - last, to = last;
  auto it = std::lower_bound(starts_.begin(), starts_.end(), from,
                             [](const Start& s, int64_t f) { return s.frame < f; });
  std::vector<Clock::time_point> origins;
  for (; it != starts_.end() && it->frame <= to; ++it) {
    origins.push_back(it->when - FramesToTime(it->frame));
  }
  return origins.empty() ? Clock::time_point::max() : OriginOf(std::move(origins));
}

Clock::time_point SinkTimeline::PlayedAt(int64_t frame) const {
  if (starts_.empty()) return Clock::time_point::max();
  const Clock::time_point origin = OriginAround(frame);
  // Adding to max() would overflow, so it is passed on as it is.
  return origin == Clock::time_point::max() ? origin : origin + FramesToTime(frame);
}

std::vector<Stall> SinkTimeline::LateRenders(Clock::duration threshold) const {
  std::vector<Stall> late;
  for (const Start& s : starts_) {
    const Clock::time_point played = PlayedAt(s.frame);
    if (played != Clock::time_point::max() && s.when - played >= threshold) {
      late.push_back({played, s.when});
    }
  }
  return late;
}

std::vector<double> SinkTimeline::ScatterMs() const {
  std::vector<double> residuals;
  for (const Start& s : starts_) {
    const Clock::time_point reading = s.when - FramesToTime(s.frame);
    const Clock::time_point taken = OriginAround(s.frame);
    // Readings below the origin are those OriginOf rejected as too early; they are left out.
    if (reading >= taken) residuals.push_back(Ms(reading - taken));
  }
  return residuals;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  spread.count = values.size();
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.median = Median(values);
  // Ten values give ceil(9.5) = 10, the highest; thirty give 29, at index 28.
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  spread.p95 = values[std::max<size_t>(rank, 1) - 1];
  spread.lowest = values.front();
  spread.highest = values.back();
  return spread;
}

}  // namespace soundkit
