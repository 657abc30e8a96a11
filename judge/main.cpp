// endcue-judge: runs an endcue (or any program that writes endcue's lines) beside a private sound
// server with a null sink, records what the sink played, and judges each round: whether the
// sound heard started at the cue, whether the file's end was heard, and when the EndSync line
// came against the last sample heard.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "judging.h"
#include "position_code.h"
#include "soundkit.h"

namespace {

using judge::Options;
using judge::Verdict;
using soundkit::Clock;
using soundkit::Ms;
using namespace std::chrono_literals;

// Set by SIGINT or SIGTERM: the run stops, and the rounds so far are judged.
volatile sig_atomic_t interrupted = 0;
void Interrupt(int) {
  interrupted = 1;
}

constexpr int kExitFailed = 1;

// How long a program may take, beyond --timeout-s, until its first round: a sanitizer build or
// wine starting up on a busy machine takes seconds.
constexpr std::chrono::seconds kStartUp{30};
constexpr int kExitUsage = 2;

// A frame counts as heard from this share of the passage's loudest frame: below it lie a
// resampler's ringing around an edge and the very start of a fade.
constexpr double kHeardShare = 0.01;
// Quieter passages than this (in 16-bit steps) are not this file's sound.
constexpr int kNoise = 16;
// A block of the sink that reached the recorder this much later than the sink's clock says it
// was played: the server was held off (the hand-over varies by 0.05 to 0.5 ms otherwise).
constexpr std::chrono::milliseconds kLateBlock{1};

// PROGRAM as a path that still holds once the program runs in the working folder.
std::string ProgramPath(const std::string& program) {
  namespace fs = std::filesystem;
  if (program.find('/') != std::string::npos) return fs::absolute(program).string();
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    const size_t colon = dirs.find(':', from);
    const std::string dir = dirs.substr(from, colon - from);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).string();
    if (colon == std::string::npos) return program;
    from = colon + 1;
  }
}

struct RoundResult {
  judge::RoundFacts facts;
  Verdict verdict = Verdict::kOk;
  double start_latency_ms = NAN;
  double endsync_after_heard_ms = NAN;
  double diff_pct = NAN;
  double gain = NAN;
  // The machine stopped for StallWatch::ThresholdFor(server) or more near the round: its buffers
  // may have run dry and its lines come late, whatever the program did.
  bool stalled = false;
  // The recording lost frames in the round's time (soundkit::Recorder::Holes): what was heard
  // there is not known whole, whatever the program did.
  bool hole = false;
  // A block of the sink came kLateBlock or more late in the round's time: the server was held off
  // for less than a stall, enough to shift its timing replies and the program's end with them.
  bool server_late = false;
};

// The heard frames of one passage: from the first to the last at kHeardShare of its loudest.
struct Span {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<Span> HeardSpan(const std::vector<int16_t>& rec, const soundkit::Passage& p) {
  int peak = 0;
  for (int64_t f = p.begin; f < p.end; ++f) peak = std::max<int>(peak, rec[2 * f]);
  if (peak < kNoise) return std::nullopt;
  const double floor = peak * kHeardShare;
  Span span{-1, -1};
  for (int64_t f = p.begin; f < p.end; ++f) {
    if (rec[2 * f] >= floor) {
      if (span.first < 0) span.first = f;
      span.last = f;
    }
  }
  return span;
}

// The spread of the sink clock's readings: each render's start gives the clock's origin, late by
// its hand-over; how far each lies above the origin taken around it (a quarter second either
// side) shows how much the hand-over varies.
judge::Spread ClockScatter(const std::vector<soundkit::Recorder::Chunk>& chunks,
                           Clock::time_point settled, int rate) {
  struct Origin {
    int64_t frame;
    Clock::time_point at;
  };
  std::vector<Origin> origins;
  int64_t previous_end = 0;
  for (const auto& c : chunks) {
    if (c.when >= settled && c.starts_render) {
      origins.push_back(
          {previous_end, c.when - std::chrono::nanoseconds(previous_end * 1000000000 / rate)});
    }
    previous_end = c.end_frame;
  }
  std::vector<double> residuals;
  size_t from = 0;
  for (size_t i = 0; i < origins.size(); ++i) {
    while (origins[from].frame < origins[i].frame - rate / 4) ++from;
    // The origin the sink's clock takes here (see soundkit::SinkTimeline::PlayedAt): the earliest
    // within 0.3 ms of the lowest tenth, so that a render miscounted from a late piece is left out.
    std::vector<Clock::time_point> near;
    for (size_t j = from; j < origins.size() && origins[j].frame <= origins[i].frame + rate / 4;
         ++j) {
      near.push_back(origins[j].at);
    }
    std::sort(near.begin(), near.end());
    const Clock::time_point typical = near[near.size() / 10];
    const Clock::time_point taken = *std::find_if(
        near.begin(), near.end(),
        [&](Clock::time_point o) { return o >= typical - std::chrono::microseconds(300); });
    if (origins[i].at >= taken) residuals.push_back(Ms(origins[i].at - taken));
  }
  return judge::SpreadOf(residuals);
}

class Run {
 public:
  explicit Run(const Options& options) : options_(options) {
    shape_.rate = options.rate;
    shape_.channels = options.channels;
    shape_.frames = std::llround(options.length_s * options.rate);
    sink_rate_ = options.sink_rate > 0 ? options.sink_rate : options.rate;
  }

  // Sets up the rig; false (with the reason printed) when it cannot start.
  bool Prepare();
  // Runs the program until enough rounds were seen, or it stops giving them.
  void Play();
  // Judges the rounds, prints the summary and writes the CSV; the exit status.
  int Report();
  void Clean();

 private:
  std::vector<RoundResult> JudgeRounds(const std::vector<judge::RoundLines>& rounds);
  // When the sound that began after `since` was first and last heard; none if nothing was.
  std::optional<judge::HeardTimes> HeardSince(Clock::time_point since) const;

  Options options_;
  judge::FileShape shape_;
  int sink_rate_;
  std::string dir_;
  bool made_dir_ = false;
  soundkit::SoundServer server_;
  std::unique_ptr<soundkit::Recorder> recorder_;
  soundkit::Program program_;
  std::unique_ptr<soundkit::StallWatch> stalls_;
  Clock::time_point settled_;
  std::string stop_reason_;
};

bool Run::Prepare() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (options_.dir.empty()) {
    const fs::path base = fs::temp_directory_path(ec);
    std::string pattern = (ec ? fs::path("/tmp") : base) / "endcue-judge.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "endcue-judge: cannot make a working folder in " << base << "\n";
      return false;
    }
    dir_ = pattern;
    made_dir_ = true;
  } else {
    fs::create_directories(options_.dir, ec);
    dir_ = fs::absolute(options_.dir).string();
    if (!fs::is_directory(dir_)) {
      std::cerr << "endcue-judge: cannot make the working folder " << options_.dir << "\n";
      return false;
    }
  }
  std::string error;
  if (!judge::WriteCodedFile(dir_ + "/endcue.wav", shape_, &error)) {
    std::cerr << "endcue-judge: " << error << "\n";
    return false;
  }
  // The server --server names, whatever server the sound tests' variable picks for them.
  const char* script =
      options_.server == "pipewire" ? ENDCUE_JUDGE_PIPEWIRE_SCRIPT : ENDCUE_JUDGE_PULSE_SCRIPT;
  if (!server_.Start(dir_ + "/server", script, sink_rate_)) {
    std::cerr << "endcue-judge: the sound server did not start: " << server_.error() << "\n";
    return false;
  }
  recorder_ = soundkit::MakeRecorder(server_.kind());
  if (!recorder_->Start(server_, soundkit::Recorder::kFragment, sink_rate_)) {
    std::cerr << "endcue-judge: cannot record the sink: " << recorder_->error() << "\n";
    return false;
  }
  // The sink renders ahead once while the recording settles in; its clock is read after that.
  settled_ = Clock::now() + 200ms;
  stalls_ = std::make_unique<soundkit::StallWatch>(server_.kind());
  std::this_thread::sleep_until(settled_);
  std::vector<std::string> argv = options_.program;
  argv[0] = ProgramPath(argv[0]);
  std::map<std::string, std::string> env = server_.Environment();
  env["PULSE_SERVER"] = server_.Address();
  if (!program_.Start(argv, dir_, env, dir_ + "/stderr.txt")) {
    std::cerr << "endcue-judge: cannot start " << argv[0] << "\n";
    return false;
  }
  return true;
}

void Run::Play() {
  const Clock::duration timeout = Seconds(options_.timeout_s);
  const size_t want = static_cast<size_t>(options_.rounds);
  Clock::time_point last_change = Clock::now();
  size_t last_lines = 0;
  std::string shown;
  for (;;) {
    program_.WaitFor([&](const auto& lines) { return lines.size() != last_lines; }, 100ms);
    const std::vector<soundkit::Program::Line> lines = program_.Lines();
    const Clock::time_point now = Clock::now();
    if (lines.size() != last_lines) last_change = now;
    last_lines = lines.size();
    const std::vector<judge::RoundLines> rounds = judge::ReadRounds(lines);
    size_t syncs = 0;
    for (const auto& r : rounds) syncs += r.syncs.size();
    const std::string progress =
        "endcue-judge: round " + std::to_string(std::min(rounds.size(), want)) + " of " +
        std::to_string(want) + ", " + std::to_string(syncs) + " EndSync lines";
    if (progress != shown) std::cerr << "\r" << progress << std::flush;
    shown = progress;
    if (rounds.size() > want) break;  // the last round asked for is over
    if (rounds.size() == want && !rounds.back().syncs.empty() &&
        now - rounds.back().syncs.front() >= 500ms) {
      break;  // time enough for a second EndSync
    }
    if (!rounds.empty() && rounds.back().syncs.empty()) {
      // No EndSync within the timeout of the round's end heard (judge::RoundEnd). The recording
      // is read only from the timeout after the expected end on: no round is given up before.
      const judge::RoundLines& r = rounds.back();
      const double bytes_per_second = 2.0 * shape_.channels * shape_.rate;
      const double tail_s =
          r.length_bytes >= 0 && r.cue_bytes >= 0
              ? std::max(0.0, double(r.length_bytes - r.cue_bytes) / bytes_per_second)
              : options_.length_s;
      const Clock::duration tail = Seconds(tail_s);
      if (now >= r.started + tail + timeout &&
          now >= judge::RoundEnd(r.started, tail, HeardSince(r.started - soundkit::kLineLag),
                                 Seconds(options_.length_s)) +
                     timeout) {
        stop_reason_ = "no EndSync in round " + std::to_string(rounds.size()) + " within " +
                       std::to_string(options_.timeout_s) + " s of its end";
        break;
      }
    } else if (now - last_change >= timeout + (rounds.empty() ? kStartUp : 1s)) {
      stop_reason_ = "the program wrote nothing for " + std::to_string(options_.timeout_s) + " s";
      break;
    }
    if (interrupted != 0) {
      stop_reason_ = "interrupted";
      break;
    }
    if (!program_.Running() && now - last_change >= 200ms) {
      stop_reason_ = "the program ended";
      break;
    }
  }
  std::cerr << "\n";
  program_.Terminate();
  recorder_->Stop();
}

std::optional<judge::HeardTimes> Run::HeardSince(Clock::time_point since) const {
  const std::vector<int16_t> rec = recorder_->Samples();
  const soundkit::SinkTimeline sink(recorder_->Chunks(), settled_, sink_rate_);
  std::optional<judge::HeardTimes> heard;
  for (const soundkit::Passage& p : soundkit::FindPassages(rec, std::max(1, sink_rate_ / 1000))) {
    const std::optional<Span> span = HeardSpan(rec, p);
    if (!span) continue;
    const Clock::time_point first = sink.PlayedAt(span->first);
    const Clock::time_point last = sink.PlayedAt(span->last + 1);
    // max(): the sink's clock cannot be read there yet.
    if (first < since || last == Clock::time_point::max()) continue;
    if (!heard) heard = judge::HeardTimes{first, last};
    heard->last = last;
  }
  return heard;
}

std::vector<RoundResult> Run::JudgeRounds(const std::vector<judge::RoundLines>& rounds) {
  const std::vector<int16_t> rec = recorder_->Samples();
  const soundkit::SinkTimeline sink(recorder_->Chunks(), settled_, sink_rate_);
  const double step = double(shape_.rate) / sink_rate_;  // file frames per heard frame
  const int64_t bytes_per_frame = 2 * shape_.channels;

  // Each passage goes to the round whose "Starting playback." line came last before it began;
  // the line may be read up to soundkit::kLineLag after the sound began. On a busy machine it
  // can be read later still: sound before the first round's line is the first round's, and where
  // a round holds two passages and the next none, the second is the next round's.
  std::vector<std::vector<std::pair<soundkit::Passage, Span>>> heard(rounds.size());
  for (const soundkit::Passage& p : soundkit::FindPassages(rec, std::max(1, sink_rate_ / 1000))) {
    const std::optional<Span> span = HeardSpan(rec, p);
    if (!span) continue;
    const Clock::time_point began = sink.PlayedAt(span->first);
    size_t r = rounds.size();
    while (r > 0 && rounds[r - 1].started > began + soundkit::kLineLag) --r;
    if (!rounds.empty()) heard[r > 0 ? r - 1 : 0].push_back({p, *span});
  }
  for (size_t r = 0; r + 1 < rounds.size(); ++r) {
    if (heard[r].size() >= 2 && heard[r + 1].empty()) {
      heard[r + 1].push_back(heard[r].back());
      heard[r].pop_back();
    }
  }

  const std::vector<soundkit::StallWatch::Stall> stall_list =
      stalls_ ? stalls_->Stalls() : std::vector<soundkit::StallWatch::Stall>{};
  std::vector<std::pair<Clock::time_point, Clock::time_point>> holes;
  for (const soundkit::Passage& h : recorder_->Holes()) {
    holes.emplace_back(sink.PlayedAt(h.begin), sink.PlayedAt(h.end));
  }
  const std::vector<std::pair<Clock::time_point, Clock::time_point>> held_off =
      sink.LateRenders(kLateBlock);
  std::vector<RoundResult> results;
  const judge::Limits limits{options_.early_ms, options_.late_ms,
                             std::max(2.0, shape_.rate / 1000.0), options_.timeout_s * 1000};
  size_t judged = std::min(rounds.size(), static_cast<size_t>(options_.rounds));
  // A round cut short by an interruption is not the program's fault.
  if (interrupted != 0 && judged > 0 && rounds[judged - 1].syncs.empty()) --judged;
  for (size_t r = 0; r < judged; ++r) {
    const judge::RoundLines& lines = rounds[r];
    RoundResult result;
    judge::RoundFacts& facts = result.facts;
    facts.cue = lines.cue_bytes >= 0 ? lines.cue_bytes / bytes_per_frame : 0;
    facts.last =
        (lines.length_bytes >= 0 ? lines.length_bytes / bytes_per_frame : shape_.frames) - 1;
    facts.syncs = static_cast<int>(lines.syncs.size());
    const Clock::time_point from = lines.started - 500ms;
    const Clock::time_point to =
        (lines.syncs.empty() ? r + 1 < rounds.size() ? rounds[r + 1].started : Clock::now()
                             : lines.syncs.back()) +
        50ms;
    for (const soundkit::StallWatch::Stall& s : stall_list) {
      if (s.begin < to && s.end > from) result.stalled = true;
    }
    for (const auto& [begin, end] : holes) {
      if (begin < to && end > from) result.hole = true;
    }
    for (const auto& [begin, end] : held_off) {
      if (begin < to && end > lines.started) result.server_late = true;
    }
    double diff_sum = 0;
    double gain_sum = 0;
    int64_t counted = 0;
    for (const auto& [passage, span] : heard[r]) {
      const int64_t count = span.last - span.first + 1;
      const double first = judge::DecodeRun(&rec[2 * span.first], count, shape_.frames, step);
      if (std::isnan(first)) continue;
      if (!facts.heard) {
        facts.heard = true;
        facts.start = first;
        result.start_latency_ms = Ms(sink.PlayedAt(span.first) - lines.started);
      }
      facts.end = first + step * double(count - 1);
      // The last heard frame has been played once the sink's clock has passed it.
      if (!lines.syncs.empty()) {
        facts.endsync_after_heard_ms = Ms(lines.syncs[0] - sink.PlayedAt(span.last + 1));
        result.endsync_after_heard_ms = facts.endsync_after_heard_ms;
      }
      // The heard samples against the file's at the fitted gain.
      double he = 0;
      double ee = 0;
      for (int64_t k = 0; k < count; ++k) {
        const double right =
            judge::kLevel * judge::RatioAt(first + step * double(k), shape_.frames);
        he += rec[2 * (span.first + k)] * double(judge::kLevel) +
              rec[2 * (span.first + k) + 1] * right;
        ee += double(judge::kLevel) * judge::kLevel + right * right;
      }
      const double gain = ee > 0 ? he / ee : 0;
      for (int64_t k = 0; k < count; ++k) {
        const double right =
            judge::kLevel * judge::RatioAt(first + step * double(k), shape_.frames);
        const double dl = rec[2 * (span.first + k)] - gain * judge::kLevel;
        const double dr = rec[2 * (span.first + k) + 1] - gain * right;
        diff_sum += dl * dl + dr * dr;
      }
      gain_sum += gain * double(count);
      counted += count;
    }
    if (counted > 0 && gain_sum > 0) {
      result.gain = gain_sum / double(counted);
      result.diff_pct =
          100 * std::sqrt(diff_sum / (2.0 * double(counted))) / (result.gain * judge::kLevel);
    }
    result.verdict = judge::Judge(facts, limits);
    results.push_back(result);
    // The run ended in a round without an EndSync; one that came too late let it go on.
    if (result.verdict == Verdict::kMissing && facts.syncs == 0) break;
  }
  return results;
}

std::string Figure(double value) {
  if (std::isnan(value)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void PrintSpread(const char* what, const judge::Spread& s) {
  std::printf("%s: median %.3f, p95 %.3f, earliest %.3f, latest %.3f (%zu rounds)\n", what,
              s.median, s.p95, s.lowest, s.highest, s.count);
}

int Run::Report() {
  const std::vector<soundkit::Program::Line> lines = program_.Lines();
  const std::vector<judge::RoundLines> rounds = judge::ReadRounds(lines);
  const std::vector<RoundResult> results = JudgeRounds(rounds);

  // The plot is drawn from the CSV: one in the working folder where none was asked for.
  const std::string csv_path = !options_.csv.empty()   ? options_.csv
                               : options_.plot.empty() ? ""
                                                       : dir_ + "/rounds.csv";
  if (!csv_path.empty()) {
    std::ofstream csv(csv_path);
    csv << "round,verdict,endsync_after_heard_ms,start_latency_ms,sample_diff_pct,gain,"
           "syncs,cue_frame,heard_start_frame,file_last_frame,heard_end_frame,machine_stall,"
           "recording_hole,server_late\n";
    for (size_t r = 0; r < results.size(); ++r) {
      const RoundResult& x = results[r];
      csv << r + 1 << "," << judge::VerdictName(x.verdict) << ","
          << Figure(x.endsync_after_heard_ms) << "," << Figure(x.start_latency_ms) << ","
          << Figure(x.diff_pct) << "," << Figure(x.gain) << "," << x.facts.syncs << ","
          << x.facts.cue << "," << (x.facts.heard ? Figure(x.facts.start) : "") << ","
          << x.facts.last << "," << (x.facts.heard ? Figure(x.facts.end) : "") << ","
          << (x.stalled ? 1 : 0) << "," << (x.hole ? 1 : 0) << "," << (x.server_late ? 1 : 0)
          << "\n";
    }
    if (!csv) std::cerr << "endcue-judge: cannot write " << csv_path << "\n";
  }

  std::array<int, judge::kVerdicts> counts{};
  std::vector<double> after;
  std::vector<double> latency;
  size_t stalled = 0;
  size_t over_holes = 0;
  size_t server_late = 0;
  for (const RoundResult& x : results) {
    server_late += x.server_late ? 1 : 0;
    stalled += x.stalled ? 1 : 0;
    over_holes += x.hole ? 1 : 0;
    ++counts[static_cast<size_t>(x.verdict)];
    if (!std::isnan(x.endsync_after_heard_ms)) after.push_back(x.endsync_after_heard_ms);
    if (!std::isnan(x.start_latency_ms)) latency.push_back(x.start_latency_ms);
  }
  std::string program;
  for (const std::string& a : options_.program) program += (program.empty() ? "" : " ") + a;
  std::printf("endcue-judge: %s\n", program.c_str());
  std::printf("file: %.3f s, %d Hz, %d channels; sink: %d Hz\n",
              double(shape_.frames) / shape_.rate, shape_.rate, shape_.channels, sink_rate_);
  std::printf("verdicts:");
  for (int v = 0; v < judge::kVerdicts; ++v) {
    const int shown = (v + judge::kVerdicts - 1) % judge::kVerdicts;  // ok first
    std::printf("%s %s %d", v == 0 ? "" : ",", judge::VerdictName(static_cast<Verdict>(shown)),
                counts[static_cast<size_t>(shown)]);
  }
  std::printf("\n");
  PrintSpread("EndSync after the last sample heard (ms)", judge::SpreadOf(after));
  PrintSpread("start latency (ms)", judge::SpreadOf(latency));
  const judge::Spread scatter = ClockScatter(recorder_->Chunks(), settled_, sink_rate_);
  std::printf(
      "uncertainty: the sink's clock within %.3f ms (its readings scatter: median %.3f, p95 %.3f "
      "ms); positions within %.1f frames of the file\n",
      Ms(soundkit::kHeardUncertainty), scatter.median, scatter.p95,
      std::max(2.0, shape_.rate / 1000.0));
  if (stalled > 0) {
    std::printf("machine stalls of %lld ms or more near %zu rounds (CSV column machine_stall)\n",
                static_cast<long long>(soundkit::StallWatch::ThresholdFor(server_.kind()).count()),
                stalled);
  }
  if (over_holes > 0) {
    std::printf("the recording lost frames in %zu rounds (CSV column recording_hole)\n",
                over_holes);
  }
  if (server_late > 0) {
    std::printf(
        "the sink's blocks came %lld ms or more late in %zu rounds: the server was held off (CSV "
        "column server_late)\n",
        static_cast<long long>(kLateBlock.count()), server_late);
  }
  if (!stop_reason_.empty()) std::printf("stopped: %s\n", stop_reason_.c_str());
  const int passed = counts[static_cast<size_t>(Verdict::kOk)];
  // Rounds asked for that the program never finished count as failed.
  const int failed = options_.rounds - passed;
  if (results.size() < static_cast<size_t>(options_.rounds)) {
    std::printf("%d of %d rounds not judged: counted as failed\n",
                options_.rounds - static_cast<int>(results.size()), options_.rounds);
    // What the program said about it, before the working folder goes.
    std::ifstream said(dir_ + "/stderr.txt");
    std::vector<std::string> tail;
    for (std::string line; std::getline(said, line);) tail.push_back(line);
    if (!tail.empty()) std::cerr << "endcue-judge: the program's standard error ended with:\n";
    for (size_t i = tail.size() > 5 ? tail.size() - 5 : 0; i < tail.size(); ++i) {
      std::cerr << "  " << tail[i] << "\n";
    }
  }
  if (!options_.plot.empty()) {
    std::fflush(stdout);
    const int drawn = soundkit::RunCommand(
        {ENDCUE_JUDGE_PYTHON, ENDCUE_JUDGE_PLOT, csv_path, options_.plot, program}, {});
    if (drawn != 0) {
      std::cerr << "endcue-judge: the plot was not drawn (" << ENDCUE_JUDGE_PYTHON << " "
                << ENDCUE_JUDGE_PLOT << " needs python3-matplotlib)\n";
    }
  }
  if (recorder_->failed()) std::printf("recording failed: %s\n", recorder_->ReadError().c_str());
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  const bool all =
      failed == 0 && results.size() == static_cast<size_t>(options_.rounds) && !recorder_->failed();
  return all ? 0 : kExitFailed;
}

void Run::Clean() {
  stalls_.reset();
  program_.Terminate();
  if (recorder_ != nullptr) recorder_->Stop();
  server_.Stop();
  if (made_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The program and the server are ended by the judge, which must live to do it.
  struct sigaction stop {};
  stop.sa_handler = Interrupt;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  Options options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (judge::ParseOptions(args, &options, &error)) {
    case judge::ParseResult::kHelp:
      std::cout << judge::kUsage;
      return 0;
    case judge::ParseResult::kUsageError:
      std::cerr << "endcue-judge: " << error << "\n" << judge::kUsage;
      return kExitUsage;
    case judge::ParseResult::kRun:
      break;
  }
  Run run(options);
  if (!run.Prepare()) {
    run.Clean();
    return kExitUsage;
  }
  run.Play();
  const int status = run.Report();
  run.Clean();
  return status;
}
