// Helpers for tests that run code in a child process: forking a function, spawning a program with
// its standard descriptors set, waiting with a time limit, and reading what came out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// How a spawned program's standard descriptors are set up. A descriptor of -1 is left closed in
// the child; kInherit keeps the test's own.
struct SpawnOptions {
  static constexpr int kInherit = -2;
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // empty: the test's own
  int stdin_fd = kInherit;
  int stdout_fd = kInherit;
  int stderr_fd = kInherit;
};

// A child process that is killed (SIGKILL) and reaped when the object goes away, so that a failing
// test leaves nothing running.
class Child {
 public:
  // Runs body in a forked child and ends the child with its result through _exit, so that nothing
  // of the parent's state (static destructors, buffered test output) runs twice.
  static Child Fork(const std::function<int()>& body);
  // Starts a program. SIGPIPE and the signal mask are reset to their defaults in the child, as a
  // shell would leave them, so that the program's own handling is what gets tested.
  static Child Spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Waits until the child ends or `limit` has passed; the wait status, or nullopt on timeout (the
  // child then still runs).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends SIGKILL and reaps the child; returns its wait status.
  int Kill();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// A readable description of a wait status ("exit 1", "signal 9") for assertion messages.
std::string DescribeStatus(int status);
// Whether a wait status is an exit with `code`.
bool Exited(int status, int code);

// The whole content of a file; empty if it cannot be read.
std::string ReadFile(const std::string& path);

// Reads from fd (which may be non-blocking) until `done` says so, the writer closes, or `limit`
// has passed. Each read's bytes are appended to `chunks` as one element when chunks is given.
// Returns everything read.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit, std::vector<std::string>* chunks = nullptr);

// The functions at an address of a binary as addr2line (or the tool of its kind named by
// `addr2line`, such as a cross build's) names them, demangled, without arguments, innermost
// inlined one first; nullopt when the tool is missing or knows no name there.
std::optional<std::vector<std::string>> FunctionsAt(const std::string& binary, uint64_t address,
                                                    const std::string& addr2line = "addr2line");

}  // namespace testkit
