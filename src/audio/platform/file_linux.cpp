// Source files on POSIX systems: open(2) with O_NONBLOCK, so that a FIFO without a writer cannot
// hold the caller, then fstat(2) to keep regular files only; reads are pread(2), which needs no
// seek of its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "audio/platform/file.h"
#include "audio/playout.h"

namespace playout {

namespace {

int OpenErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return PLAYOUT_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return PLAYOUT_ERROR_FILE_ACCESS;
    case ENXIO:  // a socket or a FIFO-like special file
    case ENODEV:
      return PLAYOUT_ERROR_NOT_REGULAR;
    case ENOMEM:
      return PLAYOUT_ERROR_MEMORY;
    default:
      return PLAYOUT_ERROR_FILE_READ;
  }
}

int Descriptor(intptr_t native) {
  return static_cast<int>(native);
}

}  // namespace

int SourceFile::Open(const char* path, std::unique_ptr<SourceFile>* out) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OpenErrorCode(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return PLAYOUT_ERROR_NOT_REGULAR;
  }
  // O_NONBLOCK stays set: it has no effect on reading a regular file.
  out->reset(new (std::nothrow) SourceFile(fd, static_cast<int64_t>(st.st_size)));
  if (!*out) {
    close(fd);
    return PLAYOUT_ERROR_MEMORY;
  }
  return PLAYOUT_OK;
}

SourceFile::~SourceFile() {
  close(Descriptor(native_));
}

int64_t SourceFile::ReadAt(void* data, int64_t count, int64_t offset) {
  if (count <= 0 || offset < 0) return 0;
  for (;;) {
    const ssize_t n = pread(Descriptor(native_), data, static_cast<size_t>(count), offset);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

}  // namespace playout
