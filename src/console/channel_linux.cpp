// The standard-output channel's system calls on Linux: descriptors 1 and 2, fstat for the kind,
// errno codes mapped to the report's table where they mean the same.
#include "console/channel_linux.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "console/channel_platform.h"

namespace console {

namespace {

// Writes all the bytes to descriptor `fd`; 0 or the failure code. A short write, which a pipe or
// a nearly full disk can give, is continued so that no byte is silently lost; a descriptor left
// non-blocking by the caller's shell is waited on rather than failed.
FailureCode WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return FailureCodeFromErrno(errno);
  }
  return {};
}

uintptr_t LoadAddress() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadAddress), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

FailureCode FailureCodeFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return {2, true};
    case EMFILE:
    case ENFILE:
      return {4, true};
    case EACCES:
    case EPERM:
      return {5, true};
    case ENOSPC:
    case EDQUOT:
      return {101, true};
    default:
      return {error, false};
  }
}

namespace platform {

OutputKind OpenStandardOutput() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return OutputKind::kUnusable;
  if (S_ISCHR(st.st_mode)) return OutputKind::kCharacter;
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return OutputKind::kBlock;
  }
  return OutputKind::kUnusable;
}

FailureCode WriteStandardOutput(const char* data, size_t size) {
  return WriteAll(STDOUT_FILENO, data, size);
}

// Linux has one code page for both uses: the report goes out unconverted.
void WriteStandardError(std::string_view report) {
  (void)WriteAll(STDERR_FILENO, report.data(), report.size());
}

std::string ProgramName() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return program_invocation_short_name;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

uintptr_t OffsetFromLoadAddress(void* address) {
  return reinterpret_cast<uintptr_t>(address) - LoadAddress();
}

bool OnMainThread() {
  return gettid() == getpid();
}

void EndProcessNow(int status) {
  _exit(status);
}

}  // namespace platform

}  // namespace console
