#include "soundkit.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pipewire_recorder.h"

extern char** environ;

namespace soundkit {

namespace {

// The current environment with some variables replaced, as execve wants it.
class EnvBlock {
 public:
  explicit EnvBlock(const std::map<std::string, std::string>& changes) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (changes.count(name) == 0) entries_.push_back(entry);
    }
    for (const auto& [name, value] : changes) entries_.push_back(name + "=" + value);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

std::vector<char*> ArgPointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for a child for up to `timeout`; true with its status once it has ended.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    usleep(10000);
  }
}

// Ends a child: SIGTERM, then SIGKILL if it is still there after `grace`.
int EndChild(pid_t pid, std::chrono::milliseconds grace) {
  int status = -1;
  kill(pid, SIGTERM);
  if (!WaitChild(pid, grace, &status)) {
    kill(pid, SIGKILL);
    WaitChild(pid, std::chrono::seconds(5), &status);
  }
  return status;
}

// Reads lines from a descriptor until `count` lines have come, it ends, or time runs out.
std::vector<std::string> ReadLines(int fd, size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::string partial;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (lines.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  return lines;
}

}  // namespace

// --- SoundServer ---

bool SoundServer::Start(const std::string& dir, const std::string& script, int rate) {
  int lifeline[2];
  int out[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(lifeline[0]);
    close(lifeline[1]);
    return error_ = "pipe failed", false;
  }
  // The command prints where the server is, then waits for the end of its input: the closing of
  // our end of the lifeline, however this process ends.
  // Another server with the same interface (scripts/pipewire-server.sh) where the caller or the
  // variable names one.
  const char* chosen = std::getenv("ENDCUE_SOUND_SERVER_SCRIPT");
  if (chosen == nullptr || *chosen == '\0') chosen = ENDCUE_SOUND_SERVER_SCRIPT;
  std::vector<std::string> argv = {script.empty() ? chosen : script, "run", "--dir", dir};
  if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
  argv.insert(argv.end(), {"--", "sh", "-c",
                           "printf '%s\\n' \"$SOUND_SERVER_PID\" \"$XDG_RUNTIME_DIR\" \"$HOME\" "
                           "\"${SOUND_SERVER_KIND-}\"; exec cat "
                           ">/dev/null"});
  std::vector<char*> args = ArgPointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = posix_spawn(&script_pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(lifeline[0]);
  close(out[1]);
  lifeline_ = lifeline[1];
  if (spawned != 0) {
    script_pid_ = -1;
    close(out[0]);
    Stop();
    return error_ = std::string("cannot run the script: ") + strerror(spawned), false;
  }
  const std::vector<std::string> lines = ReadLines(out[0], 4, std::chrono::seconds(30));
  close(out[0]);
  if (lines.size() < 4) {
    Stop();
    return error_ = "scripts/sound-server.sh did not start a server (see its report above)", false;
  }
  server_pid_ = static_cast<pid_t>(std::stol(lines[0]));
  runtime_dir_ = lines[1];
  home_dir_ = lines[2];
  kind_ = lines[3] == "pipewire" ? ServerKind::kPipeWire : ServerKind::kPulseAudio;
  return true;
}

void SoundServer::Stop() {
  if (lifeline_ >= 0) {
    close(lifeline_);
    lifeline_ = -1;
  }
  if (script_pid_ > 0) {
    int status = 0;
    // The script stops the server within a few seconds; it is ended from here only if it hangs.
    if (!WaitChild(script_pid_, std::chrono::seconds(20), &status)) {
      EndChild(script_pid_, std::chrono::seconds(10));
    }
    script_pid_ = -1;
  }
}

void SoundServer::Signal(int signal) const {
  if (server_pid_ > 0) kill(server_pid_, signal);
}

std::map<std::string, std::string> SoundServer::Environment() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_}, {"HOME", home_dir_}};
}

int RunCommand(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args = ArgPointers(copy);
  EnvBlock block(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), block.get());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (!WaitChild(pid, std::chrono::seconds(20), &status)) return EndChild(pid, {}), -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- Recorder ---

namespace {
// Pieces of one render arrive within microseconds of each other; renders come at least half a
// millisecond apart (the null sink's shortest latency).
constexpr auto kRenderPause = std::chrono::microseconds(300);

struct RecordState {
  Recorder* self;
  pa_stream* stream = nullptr;
};
}  // namespace

Recorder::Recorder() = default;

Recorder::~Recorder() {
  Stop();
}

bool Recorder::Start(const SoundServer& server, std::chrono::milliseconds fragment, int rate) {
  if (server.kind() == ServerKind::kPipeWire) {
    graph_ = std::make_unique<GraphRecorder>();
    if (graph_->Start(server.GraphSocket(), "nullsink", rate)) return true;
    error_ = graph_->error();
    graph_.reset();
    return false;
  }
  if (!StartAt(server.Address(), "nullsink.monitor", fragment, rate)) return false;
  // Drop the silence the sink rendered ahead before a low-latency client was there.
  const auto env = server.Environment();
  if (RunCommand({"pactl", "suspend-sink", "nullsink", "1"}, env) != 0 ||
      RunCommand({"pactl", "suspend-sink", "nullsink", "0"}, env) != 0) {
    error_ = "pactl suspend-sink failed";
    Stop();
    return false;
  }
  return true;
}

bool Recorder::StartAt(const std::string& address, const std::string& source,
                       std::chrono::milliseconds fragment, int rate) {
  address_ = address;
  source_ = source;
  fragment_ = fragment;
  rate_ = rate;
  thread_ = std::thread(&Recorder::Run, this);
  std::unique_lock lock(data_lock_);
  started_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ != 0; });
  if (started_ == 1) return true;
  error_ = "cannot record the monitor: " + (read_error_.empty() ? "no answer" : read_error_);
  lock.unlock();
  Stop();
  return false;
}

void Recorder::Run() {
  // Stamps taken as the pieces arrive: a real-time priority where the system allows it, silently
  // the normal one where it does not.
  const sched_param param{20};
  realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
  auto fail = [&](const std::string& why) {
    std::lock_guard guard(data_lock_);
    if (read_error_.empty()) read_error_ = why;
    failed_.store(true);
    if (started_ == 0) started_ = -1;
    started_changed_.notify_all();
  };
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "endcue-tests");
  {
    std::lock_guard guard(data_lock_);
    loop_ = loop;
  }
  RecordState state{this};
  bool connected = pa_context_connect(context, address_.empty() ? nullptr : address_.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  Clock::time_point last_arrival{};
  while (connected && !stop_.load()) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    const pa_context_state_t cs = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(cs)) {
      fail(pa_strerror(pa_context_errno(context)));
      break;
    }
    if (cs == PA_CONTEXT_READY && state.stream == nullptr) {
      pa_sample_spec sound{};
      sound.format = PA_SAMPLE_S16LE;
      sound.rate = static_cast<uint32_t>(rate_);
      sound.channels = kSinkChannels;
      pa_buffer_attr attr{};
      attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(
          pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_.count()) * 1000, &sound));
      state.stream = pa_stream_new(context, "monitor", &sound, nullptr);
      if (state.stream == nullptr || pa_stream_connect_record(state.stream, source_.c_str(), &attr,
                                                              PA_STREAM_ADJUST_LATENCY) < 0) {
        fail(pa_strerror(pa_context_errno(context)));
        break;
      }
    }
    if (state.stream == nullptr) continue;
    const pa_stream_state_t ss = pa_stream_get_state(state.stream);
    if (!PA_STREAM_IS_GOOD(ss)) {
      fail(pa_strerror(pa_context_errno(context)));
      break;
    }
    // Everything that has come, each piece stamped on its arrival.
    const void* data = nullptr;
    size_t bytes = 0;
    while (ss == PA_STREAM_READY && pa_stream_readable_size(state.stream) > 0 &&
           pa_stream_peek(state.stream, &data, &bytes) >= 0 && bytes > 0) {
      const Clock::time_point now = Clock::now();
      {
        std::lock_guard guard(data_lock_);
        const size_t count = bytes / sizeof(int16_t);
        if (data != nullptr) {
          const auto* samples = static_cast<const int16_t*>(data);
          samples_.insert(samples_.end(), samples, samples + count);
        } else {  // a hole: the server lost data; noted, and kept as silence
          const auto begin = static_cast<int64_t>(samples_.size() / kSinkChannels);
          samples_.insert(samples_.end(), count, 0);
          holes_.push_back({begin, static_cast<int64_t>(samples_.size() / kSinkChannels)});
        }
        const bool first = chunks_.empty() || now - last_arrival >= kRenderPause;
        chunks_.push_back({static_cast<int64_t>(samples_.size() / kSinkChannels), now, first});
        if (started_ == 0) {
          started_ = 1;
          started_changed_.notify_all();
        }
      }
      last_arrival = now;
      pa_stream_drop(state.stream);
    }
  }
  if (!connected) fail(pa_strerror(pa_context_errno(context)));
  {
    std::lock_guard guard(data_lock_);
    loop_ = nullptr;
  }
  if (state.stream != nullptr) {
    pa_stream_disconnect(state.stream);
    pa_stream_unref(state.stream);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

void Recorder::Stop() {
  if (graph_ != nullptr) graph_->Stop();
  stop_.store(true);
  {
    std::lock_guard guard(data_lock_);
    if (loop_ != nullptr) pa_mainloop_wakeup(static_cast<pa_mainloop*>(loop_));
  }
  if (thread_.joinable()) thread_.join();
}

bool Recorder::failed() const {
  return graph_ != nullptr ? graph_->failed() : failed_.load();
}

bool Recorder::realtime() const {
  return graph_ != nullptr ? graph_->realtime() : realtime_.load();
}

std::string Recorder::ReadError() const {
  if (graph_ != nullptr) return graph_->ReadError();
  std::lock_guard guard(data_lock_);
  return read_error_;
}

std::vector<int16_t> Recorder::Samples() const {
  if (graph_ != nullptr) return graph_->Samples();
  std::lock_guard guard(data_lock_);
  return samples_;
}

std::vector<Recorder::Chunk> Recorder::Chunks() const {
  if (graph_ != nullptr) return graph_->Chunks();
  std::lock_guard guard(data_lock_);
  return chunks_;
}

std::vector<Passage> Recorder::Holes() const {
  if (graph_ != nullptr) return graph_->Holes();
  std::lock_guard guard(data_lock_);
  return holes_;
}

// --- Program ---

bool Program::Start(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& stderr_path) {
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);  // the program's bytes unchanged: no CR added, no echo
  tcsetattr(slave, TCSANOW, &mode);

  std::vector<std::string> copy = argv;
  std::vector<char*> args = ArgPointers(copy);
  EnvBlock block(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), block.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    close(slave);
    close(master_);
    master_ = -1;
    return false;
  }
  exited_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (exited_ >= 0) {
    slave_ = slave;
  } else {
    close(slave);
  }
  reader_ = std::thread(&Program::ReadOutput, this);
  return true;
}

void Program::ReadOutput() {
  // Lines stamped as they arrive: a real-time priority where the system allows it.
  const sched_param param{20};
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // A pty's reader gets EIO whenever no process has the terminal side open, which can happen for a
  // moment while the program runs (wine hands the terminal to its console process). So the
  // terminal side is held here until the program has ended; then what its children still write
  // is read until they too have let go.
  char buffer[4096];
  for (;;) {
    pollfd watched[2] = {{master_, POLLIN, 0}, {exited_, POLLIN, 0}};
    const nfds_t count = slave_ >= 0 ? 2 : 1;
    if (poll(watched, count, -1) < 0 && errno == EINTR) continue;
    if (count == 2 && (watched[1].revents & POLLIN) != 0 && (watched[0].revents & POLLIN) == 0) {
      close(slave_);
      slave_ = -1;
      continue;
    }
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(lines_lock_);
    if (n <= 0) {  // EIO once the program and everything it started have gone
      output_ended_ = true;
      lines_changed_.notify_all();
      return;
    }
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      std::string text = partial_.substr(0, nl);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      lines_.push_back({std::move(text), now});
      partial_.erase(0, nl + 1);
    }
    lines_changed_.notify_all();
  }
}

bool Program::WaitFor(const std::function<bool(const std::vector<Line>&)>& done,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(lines_lock_);
  lines_changed_.wait_for(lock, timeout, [&] { return done(lines_) || output_ended_; });
  return done(lines_);
}

bool Program::WaitForCount(const std::string& text, size_t count,
                           std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::vector<Line>& lines) { return CountLines(lines, text) >= count; },
                 timeout);
}

bool Program::Reap(int options) {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, options);
  if (got == pid_) {
    status_ = status;
    pid_ = -1;
    return true;
  }
  return false;
}

bool Program::Running() {
  return pid_ > 0 && !Reap(WNOHANG);
}

int Program::Terminate() {
  if (pid_ > 0 && !Reap(WNOHANG)) {
    status_ = EndChild(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&master_, &slave_, &exited_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return status_;
}

std::vector<Program::Line> Program::Lines() const {
  std::lock_guard guard(lines_lock_);
  return lines_;
}

std::vector<Program::Line> LinesNamed(const std::vector<Program::Line>& lines,
                                      const std::string& text) {
  std::vector<Program::Line> named;
  for (const Program::Line& l : lines) {
    if (l.text == text) named.push_back(l);
  }
  return named;
}

size_t CountLines(const std::vector<Program::Line>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const Program::Line& l) { return l.text == text; }));
}

std::vector<Program::Line> LinesStarting(const std::vector<Program::Line>& lines,
                                         const std::string& prefix) {
  std::vector<Program::Line> found;
  for (const Program::Line& l : lines) {
    if (l.text.starts_with(prefix)) found.push_back(l);
  }
  return found;
}

size_t CountStarting(const std::vector<Program::Line>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Program::Line& l) {
    return l.text.starts_with(prefix);
  }));
}

std::string Describe(const std::vector<Program::Line>& lines) {
  std::string text;
  for (const Program::Line& l : lines) text += "  " + l.text + "\n";
  return text;
}

// --- ServerQuery ---

ServerQuery::~ServerQuery() {
  if (context_ != nullptr) {
    pa_context_disconnect(static_cast<pa_context*>(context_));
    pa_context_unref(static_cast<pa_context*>(context_));
  }
  if (loop_ != nullptr) pa_mainloop_free(static_cast<pa_mainloop*>(loop_));
}

bool ServerQuery::RunUntil(const std::function<bool()>& done) {
  auto* loop = static_cast<pa_mainloop*>(loop_);
  auto* context = static_cast<pa_context*>(context_);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || Clock::now() >= until) return false;
    // Blocks for at most 10 ms, so that a server that never answers is noticed.
    pa_mainloop_prepare(loop, 10000);
    if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

bool ServerQuery::Connect(const SoundServer& server) {
  auto* loop = pa_mainloop_new();
  auto* context = pa_context_new(pa_mainloop_get_api(loop), "endcue-tests-query");
  loop_ = loop;
  context_ = context;
  if (pa_context_connect(context, server.Address().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  return RunUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
}

int ServerQuery::Corked(const std::string& app) {
  struct Answer {
    const std::string& app;
    int corked = -1;
    bool done = false;
  } answer{app};
  pa_operation* op = pa_context_get_sink_input_info_list(
      static_cast<pa_context*>(context_),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        auto* a = static_cast<Answer*>(user);
        if (eol != 0) {
          a->done = true;
          return;
        }
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        if (name != nullptr && a->app == name) a->corked = info->corked ? 1 : 0;
      },
      &answer);
  if (op == nullptr) return -1;
  const bool answered = RunUntil([&] { return answer.done; });
  pa_operation_unref(op);
  return answered ? answer.corked : -1;
}

// --- StallWatch ---

StallWatch::StallWatch(ServerKind kind)
    : threshold_(ThresholdFor(kind)), realtime_(kind == ServerKind::kPipeWire) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) threads_.emplace_back(&StallWatch::Run, this, cpu);
    }
  }
  if (threads_.empty()) threads_.emplace_back(&StallWatch::Run, this, -1);
}

StallWatch::~StallWatch() {
  stop_.store(true);
  for (std::thread& t : threads_) t.join();
}

void StallWatch::Run(int cpu) {
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Where it cannot be kept there, it watches whichever processor it runs on.
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  if (realtime_) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused: a normal priority
  }
  Clock::time_point last = Clock::now();
  while (!stop_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point now = Clock::now();
    if (now - last - std::chrono::milliseconds(1) >= threshold_) {
      std::lock_guard guard(stalls_lock_);
      stalls_.push_back({last, now});
    }
    last = now;
  }
}

std::vector<StallWatch::Stall> StallWatch::Stalls() const {
  std::lock_guard guard(stalls_lock_);
  return stalls_;
}

}  // namespace soundkit
