/*
 * Starts child processes, collects their wait statuses and reads their output, with time limits so
 * that a hanging child cannot hang the test. A child's status is stored once it is reaped, and
 * later calls answer from the stored value, because a process can be reaped only once. FunctionsAt
 * puts the parts together: it spawns a tool on a pipe, reads to the end of its output, then waits
 * for its exit.
 */
#include "testkit/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testkit {

Child Child::Fork(const std::function<int()>& body) {
  std::fflush(nullptr);  // so that nothing buffered before the fork comes out twice
  const pid_t pid = fork();
  if (pid == 0) {
    // An exception must not unwind into the parent's code copied by the fork, so it becomes exit
    // code 254.
    int result = 255;
    try {
      result = body();
    } catch (...) {
      result = 254;
    }
    _exit(result);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return Child(pid);
}

Child Child::Spawn(const SpawnOptions& options) {
  // Everything the child needs is prepared before the fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  // The pointers borrow from options.argv, which outlives the exec; the closing null is what
  // execvp needs to find the end.
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Move the sources out of the way first, so that setting one target cannot clobber another
    // target's source.
    int moved[3];
    // Each copy gets a number of 10 or more, clear of the targets 0 to 2, and closes itself at
    // exec. The markers -1 and -2 pass through unchanged.
    for (int i = 0; i < 3; ++i) {
      moved[i] = sources[i] >= 0 ? fcntl(sources[i], F_DUPFD_CLOEXEC, 10) : sources[i];
      if (sources[i] >= 0 && moved[i] < 0) _exit(126);
    }
    // dup2 leaves close-on-exec off on the target, so the program keeps it. With stdout_fd 2 and
    // stderr_fd 1 the two are swapped correctly, since both were copied above. A marker of -1
    // closes the target; kInherit leaves it alone.
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) {
        if (dup2(moved[i], i) < 0) _exit(126);
      } else if (moved[i] == -1) {
        close(i);
      }
    }
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    // An ignored signal and a blocked mask both survive exec, so they have to be undone here.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec fails. As in a shell, 127 means the program could not be run; 126
    // above marks a failed setup step.
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return Child(pid);
}

Child::~Child() {
  if (running()) Kill();
}

// Polls every 5 ms. The deadline is tested after waitpid, so a limit of zero still notices a child
// that has already ended. Without a child (fork failed or moved from) the result is nullopt at
// once.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
      // Storing a status makes running() false, so the destructor does not try to kill or reap
      // this child again.
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// For a child already reaped this returns the stored status and sends no signal, as its pid may
// belong to another process by then.
int Child::Kill() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

bool Exited(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// `done` sees everything read so far, and is asked before the first read too. The time left is
// worked out anew in each pass, so interrupted calls and small chunks do not extend the limit.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit, std::vector<std::string>* chunks) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string all;
  while (!done(all)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the writer closed (a pty master gives EIO then)
    all.append(buffer, static_cast<size_t>(n));
    if (chunks != nullptr) chunks->emplace_back(buffer, static_cast<size_t>(n));
  }
  return all;
}

std::optional<std::vector<std::string>> FunctionsAt(const std::string& binary, uint64_t address,
                                                    const std::string& addr2line) {
  char where[32];
  std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  SpawnOptions options;
  options.argv = {addr2line, "-f", "-C", "-i", "-e", binary, where};
  options.stdout_fd = out[1];
  Child tool = Child::Spawn(options);
  // The parent's copy of the write end must go before reading, or the pipe would never report its
  // end and ReadUntil would run to its limit.
  close(out[1]);
  const std::string text = ReadUntil(
      out[0], [](const std::string&) { return false; }, std::chrono::seconds(20));
  close(out[0]);
  const std::optional<int> status = tool.Wait(std::chrono::seconds(20));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;

  // Lines alternate: a function's name, then its file and line.
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  for (bool name_line = true; std::getline(lines, line); name_line = !name_line) {
    if (!name_line || line == "??") continue;
    // Cutting at the first parenthesis drops the arguments: "ns::f(int)" becomes "ns::f".
    names.push_back(line.substr(0, line.find('(')));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace testkit
