// Starting and ending child processes: the argument and environment blocks that exec wants, and
// waiting for a child with a time limit.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace soundkit {

// The current environment with some variables replaced, as execve wants it.
class EnvBlock {
 public:
  explicit EnvBlock(const std::map<std::string, std::string>& changes);
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Pointers into `argv`, ended by a null pointer, as exec wants them.
std::vector<char*> ArgPointers(std::vector<std::string>& argv);

// Waits for a child for up to `timeout`; true with its status (and, if asked, its resource use)
// once it has ended.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int* status, rusage* usage = nullptr);

// Ends a child: SIGTERM, then SIGKILL if it is still there after `grace`; its wait status (and,
// if asked, its resource use).
int EndChild(pid_t pid, std::chrono::milliseconds grace, rusage* usage = nullptr);

}  // namespace soundkit
