// A sound file opened for reading through the system's own calls, one file per platform
// (file_linux.cpp, file_win32.cpp). Opening never waits: a name that is not a regular file on a
// disk (a FIFO, a device, a socket, a directory) is refused at once.
#pragma once

#include <cstdint>
#include <memory>

namespace playout {

class SourceFile {
 public:
  // PLAYOUT_OK, or PLAYOUT_ERROR_FILE_NOT_FOUND, PLAYOUT_ERROR_FILE_ACCESS,
  // PLAYOUT_ERROR_NOT_REGULAR, PLAYOUT_ERROR_MEMORY or PLAYOUT_ERROR_FILE_READ.
  static int Open(const char* path, std::unique_ptr<SourceFile>* out);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The file's size in bytes when it was opened (the system is not asked again: libsndfile asks
  // while it reads the header). Reads past it still find what a file that grew has since.
  int64_t Size() const { return size_; }
  // Reads up to `count` bytes at byte `offset`, without moving any shared position: the number
  // of bytes read, 0 at or past the end, -1 when the system refuses.
  int64_t ReadAt(void* data, int64_t count, int64_t offset);

 private:
  SourceFile(intptr_t native, int64_t size) : native_(native), size_(size) {}
  intptr_t native_;  // the descriptor (POSIX) or the HANDLE (Windows)
  int64_t size_;
};

}  // namespace playout
