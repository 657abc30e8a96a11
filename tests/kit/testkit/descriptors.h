// Descriptors for tests that hand a child process its standard output: closed when the test
// ends, opened or made with a failure recorded when the system refuses.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace testkit {

// An open descriptor that is closed when the test ends.
struct Fd {
  explicit Fd(int fd = -1) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd;
};

inline Fd OpenFile(const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) ADD_FAILURE() << "cannot open " << path;
  return Fd(fd);
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read_end.fd = fds[0];
    write_end.fd = fds[1];
  }
  Fd read_end, write_end;
};

}  // namespace testkit
