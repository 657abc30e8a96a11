/*
 * Matches what the recording holds to the rounds the program logged, and judges each round.
 * JudgeRounds finds the heard passages, shares them out by round, then has JudgeRound decode
 * positions, times and gain from each passage; FlagTrouble afterwards marks outside disturbances.
 * Recordings are interleaved stereo, so frame f has its left sample at 2 * f and its right one
 * after it. Positions in the recording count sink frames, decoded positions count file frames, and
 * the step converts between them.
 */
#include "round_judging.h"

#include <algorithm>

namespace judge {

using soundkit::Clock;

// Narrows a passage, whose end is exclusive, to a span whose last frame is inclusive. Only the
// left channel is used, since its coded level is constant and positive while the right one passes
// through zero.
std::optional<Span> HeardSpan(const std::vector<int16_t>& rec, const soundkit::Passage& p) {
  int peak = 0;
  for (int64_t f = p.begin; f < p.end; ++f) peak = std::max<int>(peak, rec[2 * f]);
  if (peak < kNoise) return std::nullopt;
  // The floor follows the passage's own peak, so a quiet playback is trimmed like a loud one.
  const double floor = peak * kHeardShare;
  Span span{-1, -1};
  for (int64_t f = p.begin; f < p.end; ++f) {
    if (rec[2 * f] >= floor) {
      if (span.first < 0) span.first = f;
      // Overwritten at each loud frame, so a dip inside the passage stays within the span.
      span.last = f;
    }
  }
  return span;
}

std::vector<HeardPassage> HeardPassages(const std::vector<int16_t>& rec,
                                        const soundkit::SinkTimeline& sink, int sink_rate) {
  std::vector<HeardPassage> heard;
  // The second argument is a millisecond in sink frames, 44 at 44100 Hz, and at least 1 for rates
  // under 1000 Hz.
  for (const soundkit::Passage& p : soundkit::FindPassages(rec, std::max(1, sink_rate / 1000))) {
    const std::optional<Span> span = HeardSpan(rec, p);
    if (span) heard.push_back({*span, sink.PlayedAt(span->first)});
  }
  return heard;
}

std::vector<std::vector<HeardPassage>> HeardByRound(
    const std::vector<HeardPassage>& heard, const std::vector<soundkit::RoundLines>& rounds) {
  std::vector<Clock::time_point> began;
  // Start times keep the order of the passages, so the indices that come back also select from
  // heard.
  for (const HeardPassage& h : heard) began.push_back(h.began);
  std::vector<std::vector<HeardPassage>> by_round(rounds.size());
  const std::vector<std::vector<size_t>> owned = soundkit::AssignPassages(began, rounds);
  for (size_t r = 0; r < rounds.size(); ++r) {
    for (const size_t i : owned[r]) by_round[r].push_back(heard[i]);
  }
  return by_round;
}

std::optional<HeardTimes> HeardTimesOf(const std::vector<HeardPassage>& heard,
                                       const soundkit::SinkTimeline& sink) {
  if (heard.empty()) return std::nullopt;
  // The last frame has finished sounding when the one after it would begin, hence + 1.
  const Clock::time_point last = sink.PlayedAt(heard.back().span.last + 1);
  // max(): the sink's clock cannot be read there yet.
  if (heard.front().began == Clock::time_point::max() || last == Clock::time_point::max()) {
    return std::nullopt;
  }
  return HeardTimes{heard.front().began, last};
}

// Least squares over both channels: the gain is the sum of heard times coded samples divided by
// the sum of the coded squares. A run at exactly half level gives 0.5 and no error. The error
// needs the finished gain, so it takes a second pass; an empty run gives 0 for both.
Fit FitGain(const int16_t* stereo, int64_t count, double first, double step, int64_t file_frames) {
  auto right_of = [&](int64_t k) {
    return kLevel * RatioAt(first + step * double(k), file_frames);
  };
  double he = 0;
  double ee = 0;
  for (int64_t k = 0; k < count; ++k) {
    const double right = right_of(k);
    he += stereo[2 * k] * double(kLevel) + stereo[2 * k + 1] * right;
    ee += double(kLevel) * kLevel + right * right;
  }
  Fit fit;
  fit.gain = ee > 0 ? he / ee : 0;
  for (int64_t k = 0; k < count; ++k) {
    const double dl = stereo[2 * k] - fit.gain * kLevel;
    const double dr = stereo[2 * k + 1] - fit.gain * right_of(k);
    fit.squared_error += dl * dl + dr * dr;
  }
  return fit;
}

void FlagTrouble(const Trouble& trouble, Clock::time_point started, Clock::time_point ended,
                 RoundResult* result) {
  const soundkit::Stall time = soundkit::RoundTime(started, ended);
  auto any_in = [](const std::vector<soundkit::Stall>& spans, const soundkit::Stall& time) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const soundkit::Stall& s) { return soundkit::Overlap(s, time); });
  };
  result->stalled = any_in(trouble.stalls, time);
  result->hole = any_in(trouble.holes, time);
  // Late blocks are matched from the round's start itself; only the end is taken from RoundTime.
  result->server_late = any_in(trouble.late_renders, {started, time.end});
}

RoundResult JudgeRound(const soundkit::RoundLines& lines, const std::vector<HeardPassage>& heard,
                       const std::vector<int16_t>& rec, const soundkit::SinkTimeline& sink,
                       const Judging& judging) {
  const FileShape& shape = judging.shape;
  // A 44100 Hz file on a 48000 Hz sink steps 0.91875 file frames per heard frame.
  const double step = double(shape.rate) / judging.sink_rate;  // file frames per heard frame
  // Two bytes per 16-bit sample: in stereo, a cue of 88200 bytes is frame 22050, and a length of
  // 176400 bytes makes 44099 the last frame.
  const int64_t bytes_per_frame = 2 * shape.channels;
  RoundResult result;
  RoundFacts& facts = result.facts;
  facts.cue = lines.cue_bytes >= 0 ? lines.cue_bytes / bytes_per_frame : 0;
  facts.last = (lines.length_bytes >= 0 ? lines.length_bytes / bytes_per_frame : shape.frames) - 1;
  facts.syncs = static_cast<int>(lines.syncs.size());
  double squared_error = 0;
  double gain_sum = 0;
  int64_t counted = 0;
  for (const HeardPassage& h : heard) {
    const int64_t count = h.span.last - h.span.first + 1;
    const int16_t* frames = &rec[2 * h.span.first];
    const double first = DecodeRun(frames, count, shape.frames, step);
    if (std::isnan(first)) continue;
    // The first passage that decodes sets the start and the latency. The end and the EndSync delay
    // are overwritten by each later one, so they describe the last.
    if (!facts.heard) {
      facts.heard = true;
      facts.start = first;
      result.start_latency_ms = soundkit::Ms(h.began - lines.started);
    }
    facts.end = first + step * double(count - 1);
    // The last heard frame has been played once the sink's clock has passed it.
    if (!lines.syncs.empty()) {
      // Measured from the first EndSync, even if more came; a negative value means it came before
      // the sound was over.
      facts.endsync_after_heard_ms = soundkit::Ms(lines.syncs[0] - sink.PlayedAt(h.span.last + 1));
      result.endsync_after_heard_ms = facts.endsync_after_heard_ms;
    }
    const Fit fit = FitGain(frames, count, first, step, shape.frames);
    squared_error += fit.squared_error;
    // Weighted by length, so a short fragment hardly moves the round's gain.
    gain_sum += fit.gain * double(count);
    counted += count;
  }
  // Without decoded sound or a positive gain the division has no meaning, and both figures keep
  // their defaults.
  if (counted > 0 && gain_sum > 0) {
    result.gain = gain_sum / double(counted);
    // Each frame adds two squared errors, hence the 2.0. The root mean square is taken relative to
    // the level at this gain: an error of 150 at gain 0.5 is 150 / 15000, or 1 %.
    result.diff_pct =
        100 * std::sqrt(squared_error / (2.0 * double(counted))) / (result.gain * kLevel);
  }
  // The verdict rests on the facts and limits alone; gain and difference are only reported.
  result.verdict = Judge(facts, judging.limits);
  return result;
}

std::vector<RoundResult> JudgeRounds(const std::vector<soundkit::RoundLines>& rounds,
                                     const std::vector<int16_t>& rec,
                                     const soundkit::SinkTimeline& sink, const Trouble& trouble,
                                     const Judging& judging) {
  // Passages are shared among all rounds, even those past the number asked for, so that the sound
  // of an extra round is not put down to the last one judged.
  const std::vector<std::vector<HeardPassage>> heard =
      HeardByRound(HeardPassages(rec, sink, judging.sink_rate), rounds);
  size_t judged = std::min(rounds.size(), judging.rounds);
  // A round cut short by an interruption is not the program's fault.
  if (judging.interrupted && judged > 0 && rounds[judged - 1].syncs.empty()) --judged;
  std::vector<RoundResult> results;
  for (size_t r = 0; r < judged; ++r) {
    const soundkit::RoundLines& lines = rounds[r];
    RoundResult result = JudgeRound(lines, heard[r], rec, sink, judging);
    // A round ends at its last EndSync, else at the next round's start, else now if it is the
    // latest.
    const Clock::time_point ended = !lines.syncs.empty()    ? lines.syncs.back()
                                    : r + 1 < rounds.size() ? rounds[r + 1].started
                                                            : judging.now;
    FlagTrouble(trouble, lines.started, ended, &result);
    // Stored before the test below, so the round that ends the run is itself in the results.
    results.push_back(result);
    // The run ended in a round without an EndSync; one that came too late let it go on.
    if (result.verdict == Verdict::kMissing && result.facts.syncs == 0) break;
  }
  return results;
}

}  // namespace judge
