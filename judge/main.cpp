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
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "judging.h"
#include "position_code.h"
#include "progress.h"
#include "report.h"
#include "round_judging.h"
#include "soundkit.h"

namespace {

using judge::Options;
using soundkit::Clock;
using namespace std::chrono_literals;

// Set by SIGINT or SIGTERM: the run stops, and the rounds so far are judged.
volatile sig_atomic_t interrupted = 0;
void Interrupt(int) {
  interrupted = 1;
}

constexpr int kExitUsage = 2;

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

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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
  bool MakeFolder();
  // When the last round's sound was heard, so far.
  std::optional<judge::HeardTimes> HeardInLastRound(
      const std::vector<soundkit::RoundLines>& rounds) const;
  judge::Judging Judging() const;
  judge::Trouble Trouble(const soundkit::SinkTimeline& sink) const;
  // Draws the plot from the CSV; says so where it could not.
  void Plot(const std::string& csv_path, const std::string& title) const;
  // The CPU of the program and of the server over the program's run.
  judge::CpuUse CpuOfRun() const;
  // What the program said on standard error, before the working folder goes.
  void ShowProgramErrors() const;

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
  Clock::time_point program_started_;
  Clock::time_point program_ended_;
  std::optional<double> server_cpu_at_start_;
  std::optional<double> server_cpu_at_end_;
  std::string stop_reason_;
};

bool Run::MakeFolder() {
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
    return true;
  }
  fs::create_directories(options_.dir, ec);
  dir_ = fs::absolute(options_.dir).string();
  if (!fs::is_directory(dir_)) {
    std::cerr << "endcue-judge: cannot make the working folder " << options_.dir << "\n";
    return false;
  }
  return true;
}

bool Run::Prepare() {
  if (!MakeFolder()) return false;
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
  server_cpu_at_start_ = server_.CpuSeconds();
  program_started_ = Clock::now();
  if (!program_.Start(argv, dir_, env, dir_ + "/stderr.txt")) {
    std::cerr << "endcue-judge: cannot start " << argv[0] << "\n";
    return false;
  }
  return true;
}

void Run::Play() {
  judge::Watching watching;
  watching.rounds = static_cast<size_t>(options_.rounds);
  watching.timeout = Seconds(options_.timeout_s);
  watching.start_up = Seconds(options_.start_s);
  watching.file_length = Seconds(options_.length_s);
  watching.bytes_per_second = 2.0 * shape_.channels * shape_.rate;
  size_t last_lines = 0;
  std::string shown;
  for (;;) {
    program_.WaitFor([&](const auto& lines) { return lines.size() != last_lines; }, 100ms);
    judge::Seen seen{program_.Lines(), program_started_, Clock::now(), program_.Running(),
                     interrupted != 0};
    last_lines = seen.lines.size();
    const std::vector<soundkit::RoundLines> rounds = soundkit::ReadRounds(seen.lines);
    size_t syncs = 0;
    for (const auto& r : rounds) syncs += r.syncs.size();
    const std::string progress =
        "endcue-judge: round " + std::to_string(std::min(rounds.size(), watching.rounds)) + " of " +
        std::to_string(watching.rounds) + ", " + std::to_string(syncs) + " EndSync lines";
    if (progress != shown) std::cerr << "\r" << progress << std::flush;
    shown = progress;
    const judge::Decision decision =
        judge::DecideStop(seen, watching, [&] { return HeardInLastRound(rounds); });
    if (decision.stop) {
      stop_reason_ = decision.reason;
      break;
    }
  }
  std::cerr << "\n";
  program_.Terminate();
  program_ended_ = Clock::now();
  server_cpu_at_end_ = server_.CpuSeconds();
  recorder_->Stop();
}

judge::CpuUse Run::CpuOfRun() const {
  judge::CpuUse cpu;
  cpu.program_s = program_.CpuSeconds();
  if (server_cpu_at_start_ && server_cpu_at_end_) {
    cpu.server_s = *server_cpu_at_end_ - *server_cpu_at_start_;
  }
  cpu.run_s = std::chrono::duration<double>(program_ended_ - program_started_).count();
  return cpu;
}

std::optional<judge::HeardTimes> Run::HeardInLastRound(
    const std::vector<soundkit::RoundLines>& rounds) const {
  const std::vector<int16_t> rec = recorder_->Samples();
  const soundkit::SinkTimeline sink(recorder_->Chunks(), settled_, sink_rate_);
  const auto heard = judge::HeardByRound(judge::HeardPassages(rec, sink, sink_rate_), rounds);
  if (heard.empty()) return std::nullopt;
  return judge::HeardTimesOf(heard.back(), sink);
}

judge::Judging Run::Judging() const {
  judge::Judging judging;
  judging.shape = shape_;
  judging.sink_rate = sink_rate_;
  judging.limits = judge::Limits{options_.early_ms, options_.late_ms,
                                 std::max(2.0, shape_.rate / 1000.0), options_.timeout_s * 1000};
  judging.rounds = static_cast<size_t>(options_.rounds);
  judging.interrupted = interrupted != 0;
  judging.now = Clock::now();
  return judging;
}

judge::Trouble Run::Trouble(const soundkit::SinkTimeline& sink) const {
  judge::Trouble trouble;
  if (stalls_) trouble.stalls = stalls_->Stalls();
  for (const soundkit::Passage& h : recorder_->Holes()) {
    trouble.holes.push_back({sink.PlayedAt(h.begin), sink.PlayedAt(h.end)});
  }
  trouble.late_renders = sink.LateRenders(judge::kLateBlock);
  return trouble;
}

void Run::Plot(const std::string& csv_path, const std::string& title) const {
  std::fflush(stdout);
  const int drawn = soundkit::RunCommand(
      {ENDCUE_JUDGE_PYTHON, ENDCUE_JUDGE_PLOT, csv_path, options_.plot, title}, {});
  if (drawn != 0) {
    std::cerr << "endcue-judge: the plot was not drawn (" << ENDCUE_JUDGE_PYTHON << " "
              << ENDCUE_JUDGE_PLOT << " needs python3-matplotlib)\n";
  }
}

void Run::ShowProgramErrors() const {
  std::ifstream said(dir_ + "/stderr.txt");
  std::vector<std::string> tail;
  for (std::string line; std::getline(said, line);) tail.push_back(line);
  if (!tail.empty()) std::cerr << "endcue-judge: the program's standard error ended with:\n";
  for (size_t i = tail.size() > 5 ? tail.size() - 5 : 0; i < tail.size(); ++i) {
    std::cerr << "  " << tail[i] << "\n";
  }
}

int Run::Report() {
  const std::vector<soundkit::RoundLines> rounds = soundkit::ReadRounds(program_.Lines());
  const soundkit::SinkTimeline sink(recorder_->Chunks(), settled_, sink_rate_);
  const std::vector<judge::RoundResult> results =
      judge::JudgeRounds(rounds, recorder_->Samples(), sink, Trouble(sink), Judging());
  // The plot is drawn from the CSV: one in the working folder where none was asked for.
  const std::string csv_path = !options_.csv.empty()   ? options_.csv
                               : options_.plot.empty() ? ""
                                                       : dir_ + "/rounds.csv";
  if (!csv_path.empty() && !judge::WriteCsv(csv_path, results)) {
    std::cerr << "endcue-judge: cannot write " << csv_path << "\n";
  }
  judge::RunFacts facts;
  for (const std::string& a : options_.program)
    facts.program += (facts.program.empty() ? "" : " ") + a;
  facts.shape = shape_;
  facts.sink_rate = sink_rate_;
  facts.rounds = options_.rounds;
  facts.stall_threshold_ms = soundkit::StallWatch::ThresholdFor(server_.kind()).count();
  facts.clock_scatter = soundkit::SpreadOf(sink.ScatterMs());
  facts.stop_reason = stop_reason_;
  facts.recording_failed = recorder_->failed();
  if (facts.recording_failed) facts.recording_error = recorder_->ReadError();
  facts.cpu = CpuOfRun();
  judge::PrintSummary(stdout, results, facts);
  if (results.size() < static_cast<size_t>(options_.rounds)) ShowProgramErrors();
  if (!options_.plot.empty()) Plot(csv_path, facts.program);
  return judge::PrintOutcome(stdout, results, facts);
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
