// Hands a fuzz input to code that opens files by name: the bytes go into an in-memory file whose
// /proc/self/fd path opens like any regular file, so the real open path is taken.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class InputFile {
 public:
  InputFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  // Replaces the file's content with `data`; its path stays the same.
  const char* Hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) abort();
    for (size_t done = 0; done < size;) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) abort();
      done += static_cast<size_t>(n);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

// Fails the run in a way that libFuzzer reports with the input, naming what went wrong.
[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "fuzz invariant broken: %s\n", what);
  abort();
}

}  // namespace fuzz
