#include "console/channel.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace console {

namespace {

constexpr FailureCode kNoUsableOutput{105, true};
constexpr size_t kBlockSize = 128;

enum class State { kUnopened, kLineFlushed, kBlockBuffered, kUnusable };

// The one channel of the process. Never destroyed: the engine thread may still write while the
// process exits.
struct Channel {
  std::mutex channel_lock;  // guards everything below and every write to descriptor 1
  State state = State::kUnopened;
  char buffer[kBlockSize];
  size_t fill = 0;
  // Set by the first failed line: the program is ending with that line's report, so later lines
  // (from the engine's thread, whose streams may still play meanwhile) are dropped instead of
  // being written or reported a second time.
  bool failed = false;
};

Channel& TheChannel() {
  static Channel* channel = new Channel;
  return *channel;
}

bool OnMainThread() {
  return gettid() == getpid();
}

uintptr_t LoadAddress() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadAddress), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

uintptr_t OffsetFromLoadAddress(void* address) {
  return reinterpret_cast<uintptr_t>(address) - LoadAddress();
}

// One write of the given bytes to descriptor `fd`; 0 or the failure code. A short write, which a
// pipe or a nearly full disk can give, is continued so that no byte is silently lost; a descriptor
// left non-blocking by the caller's shell is waited on rather than failed.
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

// Hands the buffer to the system in one write and empties it, whatever the outcome.
FailureCode Flush(Channel& c) {
  if (c.fill == 0) return {};
  const FailureCode code = WriteAll(STDOUT_FILENO, c.buffer, c.fill);
  c.fill = 0;
  return code;
}

void Open(Channel& c) {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) {
    c.state = State::kUnusable;
  } else if (S_ISCHR(st.st_mode)) {
    c.state = State::kLineFlushed;
  } else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    c.state = State::kBlockBuffered;
  } else {
    c.state = State::kUnusable;
  }
}

// Appends bytes; every time the buffer becomes full it goes out as one 128-byte block. After a
// refused write the rest of these bytes is dropped. Returns the code of the last refused write.
FailureCode Append(Channel& c, std::string_view bytes) {
  FailureCode failure;
  while (!bytes.empty()) {
    const size_t room = kBlockSize - c.fill;
    if (bytes.size() < room) {
      std::memcpy(c.buffer + c.fill, bytes.data(), bytes.size());
      c.fill += bytes.size();
      break;
    }
    std::memcpy(c.buffer + c.fill, bytes.data(), room);
    c.fill = kBlockSize;
    bytes.remove_prefix(room);
    if (const FailureCode code = Flush(c)) {
      failure = code;
      break;
    }
  }
  return failure;
}

// Writes one line under the lock; 0 or the failure code of the line.
FailureCode WriteLineLocked(Channel& c, std::string_view text) {
  if (c.state == State::kUnopened) Open(c);
  if (c.state == State::kUnusable) return kNoUsableOutput;
  FailureCode failure = Append(c, text);
  if (const FailureCode code = Append(c, "\r\n")) failure = code;
  if (c.state == State::kLineFlushed) {
    if (const FailureCode code = Flush(c)) failure = code;
  }
  return failure;
}

std::string ProgramName() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return program_invocation_short_name;
  path[n] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes the failure report to standard error, directly and unbuffered; a refusal is ignored.
void WriteReport(const OutputFailure& failure) {
  char location[17];
  std::snprintf(location, sizeof location, "%08lX", static_cast<unsigned long>(failure.location));
  const std::string report = "Exception OutputFailure in module " + ProgramName() + " at " +
                             location + ".\r\n" + FailureMessage(failure.code) + ".\r\n\r\n";
  (void)WriteAll(STDERR_FILENO, report.data(), report.size());
}

// The failure path under the lock: the last write-out of the buffer, whose refusal replaces the
// failure, then the report.
[[gnu::noinline]] OutputFailure FinishFailureLocked(Channel& c, OutputFailure failure) {
  if (const FailureCode code = Flush(c)) {
    failure = {code, OffsetFromLoadAddress(__builtin_return_address(0))};
  }
  WriteReport(failure);
  return failure;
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

std::string FailureMessage(FailureCode failure) {
  const int32_t code = failure.code;
  if (!failure.listed) return "I/O error " + std::to_string(code);
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

[[gnu::noinline]] void WriteLine(const char* pattern, std::initializer_list<Value> values) {
  void* const caller = __builtin_return_address(0);
  const std::string text = FormatMessage(pattern, values);  // touches nothing shared
  Channel& c = TheChannel();
  std::unique_lock guard(c.channel_lock);
  if (c.failed) return;
  const FailureCode code = WriteLineLocked(c, text);
  if (!code) return;
  c.failed = true;
  const OutputFailure failure{code, OffsetFromLoadAddress(caller)};
  if (OnMainThread()) {
    guard.unlock();
    throw failure;
  }
  // Callback thread: report and end the process while still holding the lock, so that the main
  // thread writes no further line. _exit tears nothing down under the main thread's feet.
  FinishFailureLocked(c, failure);
  _exit(1);
}

void WriteOut() {
  Channel& c = TheChannel();
  std::lock_guard guard(c.channel_lock);
  (void)Flush(c);
}

int ReportFailure(const OutputFailure& failure) {
  Channel& c = TheChannel();
  {
    std::lock_guard guard(c.channel_lock);
    FinishFailureLocked(c, failure);
  }
  WriteOut();
  return 1;
}

}  // namespace console
