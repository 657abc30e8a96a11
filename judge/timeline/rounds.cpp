/*
 * Reads rounds out of a program's lines and decides which passages of sound belong to them.
 * ReadRounds collects starts with their syncs, RoundsOf makes rounds of them and marks those near
 * a stall, and HearRounds times the passages by the sink's clock and has AssignPassages share them
 * out. MarkHoles then clears `clean` on rounds a hole touches; it reads their passages, so
 * HearRounds has to come before it.
 */
#include "rounds.h"

#include <algorithm>
#include <cstdio>

namespace soundkit {

namespace {

// Reads "Length is %d, cuepos is %d" exactly.
bool ReadLength(const std::string& text, int64_t* length, int64_t* cue) {
  long long a = 0;
  long long b = 0;
  char tail = 0;
  // The %c catches anything after the number: "cuepos is 5x" converts three values and is refused.
  if (std::sscanf(text.c_str(), "Length is %lld, cuepos is %lld%c", &a, &b, &tail) != 2) {
    return false;
  }
  *length = a;
  *cue = b;
  return true;
}

}  // namespace

std::vector<RoundLines> ReadRounds(const std::vector<Line>& lines) {
  std::vector<RoundLines> rounds;
  int64_t length = -1;
  int64_t cue = -1;
  for (const Line& line : lines) {
    if (ReadLength(line.text, &length, &cue)) continue;
    if (line.text == kStartingLine) {
      rounds.push_back({line.when, length, cue, {}});
      // Forgotten once used, so that a start with no length line of its own gets -1 and not the
      // last round's values.
      length = cue = -1;
    } else if (line.text.starts_with(kEndSync) && !rounds.empty()) {
      rounds.back().syncs.push_back(line.when);
    }
  }
  return rounds;
}

bool IsRoundLine(const std::string& text) {
  int64_t length = 0;
  int64_t cue = 0;
  return text == kStartingLine || text.starts_with(kEndSync) || ReadLength(text, &length, &cue);
}

std::vector<std::vector<size_t>> AssignPassages(const std::vector<Clock::time_point>& began,
                                                const std::vector<RoundLines>& rounds) {
  const size_t n = rounds.size();
  std::vector<std::vector<size_t>> owned(n);
  if (n == 0) return owned;
  // Where each round's sound may begin at the earliest.
  std::vector<Clock::time_point> from(n, Clock::time_point::min());
  for (size_t r = 1; r < n; ++r) {
    from[r] = rounds[r].started - kLineLag;
    // Sound before the previous round's first sync still belongs to an earlier round, even where
    // the lag alone would give it to this one.
    if (!rounds[r - 1].syncs.empty()) from[r] = std::max(from[r], rounds[r - 1].syncs.front());
  }
  for (size_t i = 0; i < began.size(); ++i) {
    // Searches from the last round back. With earliest times of none, 4 s and 8 s, a passage at 5
    // s goes to the second round; the first takes whatever is earlier than 4 s.
    size_t r = n;
    while (r > 1 && from[r - 1] > began[i]) --r;
    owned[r - 1].push_back(i);
  }
  // Lines read later than kLineLag: their rounds' sound is in the round before.
  for (size_t r = 0; r < n; ++r) {
    // A round with several passages hands its last ones to the empty rounds right after it, one
    // each, and keeps at least one. Three passages followed by two empty rounds become 1, 1, 1;
    // two become 1, 1, 0.
    size_t empty = 0;
    while (r + 1 + empty < n && owned[r + 1 + empty].empty()) ++empty;
    const size_t spare = owned[r].empty() ? 0 : owned[r].size() - 1;
    const size_t moved = std::min(empty, spare);
    const size_t keep = owned[r].size() - moved;
    for (size_t k = 0; k < moved; ++k) owned[r + 1 + k].push_back(owned[r][keep + k]);
    owned[r].resize(keep);
  }
  return owned;
}

Stall RoundTime(Clock::time_point started, Clock::time_point ended) {
  return {started - std::chrono::milliseconds(500), ended + std::chrono::milliseconds(50)};
}

std::vector<Round> RoundsOf(const std::vector<Line>& lines, const std::vector<Stall>& stalls) {
  const std::vector<RoundLines> read = ReadRounds(lines);
  // All syncs go in one list, because starts and syncs are paired by position, even where a sync
  // was read after a later start.
  std::vector<Clock::time_point> syncs;
  for (const RoundLines& r : read) syncs.insert(syncs.end(), r.syncs.begin(), r.syncs.end());
  std::vector<Round> rounds;
  for (size_t r = 0; r < std::min(read.size(), syncs.size()); ++r) {
    Round round;
    round.started = read[r].started;
    round.synced = syncs[r];
    if (r + 1 < read.size()) round.next_started = read[r + 1].started;
    const Stall time = RoundTime(round.started, round.synced);
    round.clean = std::none_of(stalls.begin(), stalls.end(),
                               [&](const Stall& s) { return Overlap(s, time); });
    rounds.push_back(round);
  }
  return rounds;
}

void HearRounds(const std::vector<Passage>& passages, const SinkTimeline& sink,
                std::vector<Round>* rounds) {
  std::vector<RoundLines> lines;
  for (const Round& r : *rounds) lines.push_back({r.started, -1, -1, {r.synced}});
  // A round started after the last with both lines takes its own sound.
  if (!rounds->empty() && rounds->back().next_started != Clock::time_point::max()) {
    // Without this entry the last round could take that sound; the loop that hands out passages
    // stops at rounds->size() and leaves it out.
    lines.push_back({rounds->back().next_started, -1, -1, {}});
  }
  std::vector<Clock::time_point> began;
  for (const Passage& p : passages) began.push_back(sink.PlayedAt(p.begin));
  const std::vector<std::vector<size_t>> owned = AssignPassages(began, lines);
  for (size_t r = 0; r < rounds->size(); ++r) {
    for (const size_t i : owned[r]) (*rounds)[r].passages.push_back(passages[i]);
  }
}

void MarkHoles(const std::vector<Passage>& holes, const SinkTimeline& sink,
               std::vector<Round>* rounds) {
  for (const Passage& h : holes) {
    const Stall lost{sink.PlayedAt(h.begin), sink.PlayedAt(h.end)};
    for (Round& round : *rounds) {
      if (Overlap(lost, RoundTime(round.started, round.synced))) round.clean = false;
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

}  // namespace soundkit
