/*
 * Turns a recording of the sink and the lines of a program into judged rounds. FindPassages finds
 * the stretches of sound by frame, SinkTimeline estimates from the chunks' arrival when a frame
 * was played, and RoundsOf pairs start and sync lines. AssignPassages then gives passages to
 * rounds by their time, and MarkHoles clears `clean` on rounds that a hole touches; it reads the
 * assigned passages, so it has to run last. Clock::time_point::max() stands for a time that is not
 * known.
 */
#include "soundkit.h"

#include <algorithm>

namespace soundkit {

// --- Analysis ---

std::vector<Passage> FindPassages(const std::vector<int16_t>& samples, int64_t min_silence) {
  std::vector<Passage> passages;
  const int64_t frames = static_cast<int64_t>(samples.size()) / kSinkChannels;
  int64_t last_sound = -1;
  for (int64_t f = 0; f < frames; ++f) {
    if (samples[f * 2] == 0 && samples[f * 2 + 1] == 0) continue;
    // At least min_silence zero frames split the sound. With 3, sound at frames 1 and 4 is one
    // passage {1, 5}, since 4 - 1 is not above 3; at 1 and 5 it is two, {1, 2} and {5, 6}. Ends
    // are exclusive.
    if (passages.empty() || f - last_sound > min_silence) {
      passages.push_back({f, f + 1});
    } else {
      passages.back().end = f + 1;
    }
    last_sound = f;
  }
  return passages;
}

// The binary search needs the chunks in order of end_frame. With ends 100 and 200, frame 100 gives
// the first chunk's time, 101 the second's, and 201 the unknown time.
Clock::time_point ArrivalOf(const std::vector<Recorder::Chunk>& chunks, int64_t frame) {
  const auto it =
      std::lower_bound(chunks.begin(), chunks.end(), frame,
                       [](const Recorder::Chunk& c, int64_t f) { return c.end_frame < f; });
  return it == chunks.end() ? Clock::time_point::max() : it->when;
}

SinkTimeline::SinkTimeline(const std::vector<Recorder::Chunk>& chunks, Clock::time_point settled,
                           int rate)
    : rate_(rate) {
  int64_t previous_end = 0;
  for (const Recorder::Chunk& c : chunks) {
    if (c.when >= settled) {
      chunks_.push_back(c);
      if (c.starts_render) starts_.push_back({previous_end, c.when});
    }
    // Kept up over skipped chunks too: if chunks end at 480 and 960 and only the second is kept, a
    // render it starts still begins at frame 480.
    previous_end = c.end_frame;
  }
}

namespace {

// The frames [from, to) around `frame` to take the clock from: a quarter second on each side, or
// half a second at an end of the recording.
std::pair<int64_t, int64_t> WindowAround(int64_t frame, int64_t first, int64_t last, int rate) {
  const int64_t window = rate / 4;
  int64_t from = frame - window;
  int64_t to = frame + window;
  // What is cut off one side is added to the other before the edge is set. At rate 44100 with
  // first 0, frame 5000 gives -6025 to 16025, which becomes 0 to 22050.
  if (from < first) to += first - from, from = first;
  if (to > last) from -= to - last, to = last;
  return {from, to};
}

}  // namespace

Clock::duration SinkTimeline::FramesToTime(int64_t frames) const {
  // Multiplied before dividing to keep whole nanoseconds: one frame at 44100 is 22675 ns. The
  // product fits 64 bits up to some 9.2 billion frames.
  return std::chrono::nanoseconds(frames * 1000000000 / rate_);
}

Clock::time_point SinkTimeline::PlayedAt(int64_t frame) const {
  if (starts_.empty()) return Clock::time_point::max();
  const auto [from, to] = WindowAround(frame, starts_.front().frame, starts_.back().frame, rate_);
  auto it = std::lower_bound(starts_.begin(), starts_.end(), from,
                             [](const Start& s, int64_t f) { return s.frame < f; });
  // Each render's start gives the clock's origin, late by its hand-over: the earliest is the
  // truest. A render whose pieces came with a pause among them (the server or this machine
  // interrupted) would count a later piece as a start and put the origin early by up to a block:
  // one far below the rest (by more than the hand-over can vary) is not taken.
  std::vector<Clock::time_point> origins;
  for (; it != starts_.end() && it->frame <= to; ++it) {
    // The time frame 0 would have played by this start: at rate 48000, frame 480 arriving at 12 ms
    // puts it at 2 ms.
    origins.push_back(it->when - FramesToTime(it->frame));
  }
  if (origins.empty()) return Clock::time_point::max();
  std::sort(origins.begin(), origins.end());
  // A tenth of the way up the sorted origins: of 50, the sixth. With fewer than ten it is the
  // earliest itself, and nothing is dropped below. If this one is 2.0 ms, an origin of 1.5 ms is
  // passed over and one of 1.8 ms taken.
  const Clock::time_point typical = origins[origins.size() / 10];
  Clock::time_point origin = typical;
  for (const Clock::time_point o : origins) {
    if (o >= typical - std::chrono::microseconds(300)) {
      origin = o;
      break;
    }
  }
  return origin + FramesToTime(frame);
}

std::vector<std::pair<Clock::time_point, Clock::time_point>> SinkTimeline::LateRenders(
    Clock::duration threshold) const {
  std::vector<std::pair<Clock::time_point, Clock::time_point>> late;
  for (const Start& s : starts_) {
    const Clock::time_point played = PlayedAt(s.frame);
    if (played != Clock::time_point::max() && s.when - played >= threshold) {
      late.emplace_back(played, s.when);
    }
  }
  return late;
}

Clock::time_point SinkTimeline::PlayedAtByEveryChunk(int64_t frame) const {
  if (chunks_.empty()) return Clock::time_point::max();
  const auto [from, to] =
      WindowAround(frame, chunks_.front().end_frame, chunks_.back().end_frame, rate_);
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), from,
                             [](const Recorder::Chunk& c, int64_t f) { return c.end_frame < f; });
  Clock::time_point origin = Clock::time_point::max();
  for (; it != chunks_.end() && it->end_frame <= to; ++it) {
    // A plain minimum over chunk ends: unlike in PlayedAt, a single early origin is enough to move
    // the result.
    origin = std::min(origin, it->when - FramesToTime(it->end_frame));
  }
  return origin + FramesToTime(frame);
}

std::vector<Round> RoundsOf(const std::vector<Program::Line>& lines,
                            const std::vector<StallWatch::Stall>& stalls) {
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> syncs;
  for (const Program::Line& l : lines) {
    if (l.text == "Starting playback.") starts.push_back(l.when);
    if (l.text.starts_with(kEndSync)) syncs.push_back(l.when);
  }
  std::vector<Round> rounds;
  // Paired by position, so a last start without its sync gives no round but still sets
  // next_started of the one before.
  for (size_t r = 0; r < std::min(starts.size(), syncs.size()); ++r) {
    Round round;
    round.started = starts[r];
    round.synced = syncs[r];
    if (r + 1 < starts.size()) round.next_started = starts[r + 1];
    if (r > 0) round.previous_synced = syncs[r - 1];
    const Clock::time_point from = starts[r] - std::chrono::milliseconds(500);
    const Clock::time_point to = syncs[r] + std::chrono::milliseconds(50);
    round.clean = std::none_of(stalls.begin(), stalls.end(), [&](const StallWatch::Stall& s) {
      return s.begin < to && s.end > from;
    });
    rounds.push_back(round);
  }
  return rounds;
}

void AssignPassages(const std::vector<Passage>& passages, const SinkTimeline& sink,
                    std::vector<Round>* rounds) {
  for (size_t i = 0; i < passages.size(); ++i) {
    const Passage& p = passages[i];
    const Clock::time_point began = sink.PlayedAt(p.begin);
    for (size_t r = 0; r < rounds->size(); ++r) {
      Round& round = (*rounds)[r];
      // Rounds meet at their syncs, so a passage fits one at most. The exception below moves it on
      // when it begins within kLineLag before the sync, this round already has sound that ended by
      // then, and no later passage begins in time for the next round.
      if (began < round.previous_synced || began >= round.synced) continue;
      // The next round's sound, heard before this round's line was read (see Round::passages).
      const bool next_rounds = began >= round.synced - kLineLag && !round.passages.empty() &&
                               sink.PlayedAt(round.passages.back().end) <= began &&
                               r + 1 < rounds->size() && began < (*rounds)[r + 1].synced &&
                               (i + 1 == passages.size() ||
                                sink.PlayedAt(passages[i + 1].begin) >= (*rounds)[r + 1].synced);
      (next_rounds ? (*rounds)[r + 1] : round).passages.push_back(p);
    }
  }
}

void MarkHoles(const std::vector<Passage>& holes, const SinkTimeline& sink,
               std::vector<Round>* rounds) {
  for (const Passage& h : holes) {
    const Clock::time_point from = sink.PlayedAt(h.begin);
    const Clock::time_point to = sink.PlayedAt(h.end);
    for (Round& round : *rounds) {
      if (from < round.synced + std::chrono::milliseconds(50) && to > round.previous_synced) {
        round.clean = false;
      }
      // A hole inside a round's own sound, wherever the sink's clock puts it: the times of the
      // frames after a hole are estimated, its frames are not.
      for (const Passage& p : round.passages) {
        if (h.begin < p.end && h.end > p.begin) round.clean = false;
      }
    }
  }
}

size_t CountClean(const std::vector<Round>& rounds) {
  return static_cast<size_t>(
      std::count_if(rounds.begin(), rounds.end(), [](const Round& r) { return r.clean; }));
}

// Taken by value, so that sorting leaves the caller's order alone; 4, 1, 3, 2 gives 2.5, and no
// values give 0.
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

}  // namespace soundkit
