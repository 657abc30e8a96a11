/*
 * Builds the null-terminated pointer blocks that exec takes, over strings owned elsewhere, and
 * polls child processes until they end or a deadline passes.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace soundkit {

EnvBlock::EnvBlock(const std::map<std::string, std::string>& changes) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) entries_.push_back(entry);
  }
  for (const auto& [name, value] : changes) entries_.push_back(name + "=" + value);
  // Only once entries_ is complete: growing it can move the strings, and a short string's
  // characters move with it.
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

std::vector<char*> ArgPointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status, rusage* usage) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t got = wait4(pid, status, WNOHANG, usage);
    // An error such as ECHILD ends the wait too, with `status` left unwritten; 0 means the child
    // still runs.
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

int EndChild(pid_t pid, std::chrono::milliseconds grace, rusage* usage) {
  // Returned as it is if neither wait collects the child's status.
  int status = -1;
  kill(pid, SIGTERM);
  if (!WaitChild(pid, grace, &status, usage)) {
    kill(pid, SIGKILL);
    WaitChild(pid, std::chrono::seconds(5), &status, usage);
  }
  return status;
}

}  // namespace soundkit
