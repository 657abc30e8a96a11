/*
 * Runs a sound server through a script and talks to it over two pipes. Start spawns the script
 * with a small shell command that prints where the server is and then waits on its input;
 * ReadWhereabouts takes those lines into the fields the accessors serve. The other pipe is the
 * lifeline: Stop closes it, the command reads end of file, and the script is waited for.
 * RunCommand stands apart and runs a single command to its end.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "child_process.h"
#include "process_cpu.h"

extern char** environ;

namespace soundkit {

namespace {

// What the command beside the server prints, one to a line, before it waits for the end of its
// input: the closing of our end of the lifeline, however this process ends.
constexpr const char* kWhereabouts =
    "printf '%s\\n' \"$SOUND_SERVER_PID\" \"$XDG_RUNTIME_DIR\" \"$HOME\" "
    "\"${SOUND_SERVER_KIND-}\" \"${SOUND_SERVER_LOG-}\" \"${SOUND_SERVER_PIDS-}\"; "
    "exec cat >/dev/null";
// One line for each value the printf above is given, an unset variable of the last three giving an
// empty line. ReadWhereabouts picks them by position, so order and count change together.
constexpr size_t kWhereaboutsLines = 6;

// Reads lines from a descriptor until `count` lines have come, it ends, or time runs out.
std::vector<std::string> ReadLines(int fd, size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::string partial;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    // A read can end inside a line: "12\n/ru" and then "n\n" give "12" and "/run", the unfinished
    // part waiting in `partial`.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  return lines;
}

}  // namespace

bool SoundServer::Start(const std::string& dir, const std::string& script, int rate) {
  int lifeline[2];
  int out[2];
  // Close-on-exec keeps our end of the lifeline out of the child, where a copy would hold the pipe
  // open after Stop closes ours. The dup2 copies at 0 and 1 lose the flag and do reach the script.
  if (pipe2(lifeline, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(lifeline[0]);
    close(lifeline[1]);
    return error_ = "pipe failed", false;
  }
  const char* chosen = std::getenv("ENDCUE_SOUND_SERVER_SCRIPT");
  if (chosen == nullptr || *chosen == '\0') chosen = ENDCUE_SOUND_SERVER_SCRIPT;
  script_ = script.empty() ? chosen : script;
  std::vector<std::string> argv = {script_, "run", "--dir", dir};
  if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
  argv.insert(argv.end(), {"--", "sh", "-c", kWhereabouts});
  std::vector<char*> args = ArgPointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = posix_spawn(&script_pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(lifeline[0]);
  // With our copy of the write end still open, ReadLines would see no end of file when the script
  // dies early and would wait out its time.
  close(out[1]);
  lifeline_ = lifeline[1];
  // posix_spawn returns the error number itself. The id is reset so that Stop closes the lifeline
  // and waits for no child.
  if (spawned != 0) {
    script_pid_ = -1;
    close(out[0]);
    Stop();
    return error_ = std::string("cannot run ") + script_ + ": " + strerror(spawned), false;
  }
  const bool started = ReadWhereabouts(out[0]);
  close(out[0]);
  if (!started) {
    Stop();
    return error_ = script_ + " did not start a server (see its report above)", false;
  }
  return true;
}

bool SoundServer::ReadWhereabouts(int fd) {
  const std::vector<std::string> lines = ReadLines(fd, kWhereaboutsLines, std::chrono::seconds(30));
  if (lines.size() < kWhereaboutsLines) return false;
  server_pid_ = static_cast<pid_t>(std::stol(lines[0]));
  runtime_dir_ = lines[1];
  home_dir_ = lines[2];
  kind_ = lines[3] == "pipewire" ? ServerKind::kPipeWire : ServerKind::kPulseAudio;
  log_path_ = lines[4];
  server_pids_.clear();
  std::istringstream pids(lines[5]);
  for (pid_t pid; pids >> pid;) server_pids_.push_back(pid);
  if (server_pids_.empty()) server_pids_.push_back(server_pid_);
  return true;
}

std::optional<double> SoundServer::CpuSeconds() const {
  double seconds = 0;
  for (const pid_t pid : server_pids_) {
    const std::optional<double> used = ProcessCpuSeconds(pid);
    // A sum that lacks one process would come out too low, so there is none at all.
    if (!used) return std::nullopt;
    seconds += *used;
  }
  return server_pids_.empty() ? std::nullopt : std::optional<double>(seconds);
}

void SoundServer::Stop() {
  // Closed before the wait, since this is what tells the script to end. Both fields are reset, so
  // the destructor may call Stop again.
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
  // kill takes 0 and negative ids for groups of processes, so nothing is sent before a server is
  // known.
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

}  // namespace soundkit
