/*
 * Starts a program with posix_spawnp, its output on a raw pty or dropped, and follows it to its
 * end. Start sets pid_ and the descriptors; Reap and Terminate collect the process, set pid_ back
 * to -1 and keep the wait status and resource use for later calls. Closing the descriptors is a
 * separate step, so the pty can still be read after the program was collected.
 */
#include "pty_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.h"

namespace soundkit {

namespace {

// Opens a pty in raw mode: its reading side and its terminal side, both closed on exec.
bool OpenRawPty(int* output, int* terminal) {
  if (openpty(output, terminal, nullptr, nullptr, nullptr) != 0) return false;
  fcntl(*output, F_SETFD, FD_CLOEXEC);
  fcntl(*terminal, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(*terminal, &mode);
  cfmakeraw(&mode);  // the program's bytes unchanged: no CR added, no echo
  tcsetattr(*terminal, TCSANOW, &mode);
  return true;
}

// A session of its own, an empty signal mask, and the ending signals at their defaults.
void SetChildSignals(posix_spawnattr_t* attr) {
  // Ignored signals and the signal mask pass through exec. Without this reset, a caller that
  // blocks SIGTERM would hand that on, and Terminate would have to wait for its SIGKILL.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

bool PtyProcess::Start(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::map<std::string, std::string>& env,
                       const std::string& stderr_path, bool on_pty) {
  int terminal = -1;
  if (on_pty && !OpenRawPty(&output_, &terminal)) {
    error_ = std::string("cannot open a pty: ") + strerror(errno);
    return false;
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args = ArgPointers(copy);
  EnvBlock block(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (on_pty) {
    // The copy made as descriptor 1 does not carry the close-on-exec flag, so the program keeps
    // that one while the original closes.
    posix_spawn_file_actions_adddup2(&actions, terminal, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2,
                                   stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so a relative `stderr_path` is opened from this
  // process's folder, before the change to `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetChildSignals(&attr);
  const int spawned = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), block.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned) below.
  if (spawned != 0) {
    pid_ = -1;
    if (terminal >= 0) close(terminal);
    Close();
    error_ = "cannot start " + argv.at(0) + ": " + strerror(spawned);
    return false;
  }
  // The child has not been collected yet, so pid_ still names it even if it has already exited.
  exited_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // The terminal side is held only if the exit can be noticed; otherwise nothing would tell the
  // reader to release it, and the end of the output would not come.
  if (exited_ >= 0) {
    terminal_ = terminal;
  } else if (terminal >= 0) {
    close(terminal);
  }
  return true;
}

void PtyProcess::ReleaseTerminal() {
  if (terminal_ >= 0) close(terminal_);
  terminal_ = -1;
}

bool PtyProcess::Reap(int options, int* status, rusage* usage) {
  // With nothing left to collect, the kept status is given (-1 if none was started) and `usage` is
  // left untouched.
  if (pid_ <= 0) {
    *status = status_;
    return true;
  }
  int got_status = 0;
  rusage used{};
  const pid_t got = wait4(pid_, &got_status, options, &used);
  // Under WNOHANG wait4 gives 0 while the program runs, and -1 on an error; both leave pid_ as it
  // was.
  if (got != pid_) return false;
  status_ = *status = got_status;
  usage_ = used;
  if (usage != nullptr) *usage = used;
  pid_ = -1;
  return true;
}

std::optional<double> PtyProcess::CpuSeconds() const {
  if (!usage_) return std::nullopt;
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage_->ru_utime) + seconds(usage_->ru_stime);
}

int PtyProcess::Terminate() {
  int status = -1;
  // The try without waiting comes first, so that a program that has already ended keeps its own
  // status and gets no signal.
  if (pid_ > 0 && !Reap(WNOHANG, &status)) {
    rusage used{};
    status_ = EndChild(pid_, std::chrono::seconds(5), &used);
    usage_ = used;
    pid_ = -1;
  }
  return status_;
}

void PtyProcess::Close() {
  // Each descriptor is set to -1 once closed, so the destructor may call this again after an
  // explicit Close.
  for (int* fd : {&output_, &terminal_, &exited_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace soundkit
