// The standard-output channel's logic, the same on every platform; the system calls it rests on
// are in channel_linux.cpp and channel_win32.cpp.
#include "console/channel.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "console/channel_platform.h"

namespace console {

namespace {

constexpr FailureCode kNoUsableOutput{105, true};
constexpr size_t kBlockSize = 128;

enum class State { kUnopened, kLineFlushed, kBlockBuffered, kUnusable };

// The one channel of the process. Never destroyed: the engine thread may still write while the
// process exits.
struct Channel {
  std::mutex channel_lock;  // guards everything below and every write to standard output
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

// Hands the buffer to the system in one write and empties it, whatever the outcome.
FailureCode Flush(Channel& c) {
  if (c.fill == 0) return {};
  const FailureCode code = platform::WriteStandardOutput(c.buffer, c.fill);
  c.fill = 0;
  return code;
}

void Open(Channel& c) {
  switch (platform::OpenStandardOutput()) {
    case platform::OutputKind::kCharacter:
      c.state = State::kLineFlushed;
      break;
    case platform::OutputKind::kBlock:
      c.state = State::kBlockBuffered;
      break;
    case platform::OutputKind::kUnusable:
      c.state = State::kUnusable;
      break;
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

// Writes the failure report to standard error, directly and unbuffered; a refusal is ignored.
void WriteReport(const OutputFailure& failure) {
  char location[17];
  std::snprintf(location, sizeof location, "%08llX",
                static_cast<unsigned long long>(failure.location));
  const std::string report = "Exception OutputFailure in module " + platform::ProgramName() +
                             " at " + location + ".\r\n" + FailureMessage(failure.code) +
                             ".\r\n\r\n";
  platform::WriteStandardError(report);
}

// The failure path under the lock: the last write-out of the buffer, whose refusal replaces the
// failure, then the report.
[[gnu::noinline]] OutputFailure FinishFailureLocked(Channel& c, OutputFailure failure) {
  if (const FailureCode code = Flush(c)) {
    failure = {code, platform::OffsetFromLoadAddress(__builtin_return_address(0))};
  }
  WriteReport(failure);
  return failure;
}

}  // namespace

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
  const OutputFailure failure{code, platform::OffsetFromLoadAddress(caller)};
  if (platform::OnMainThread()) {
    guard.unlock();
    throw failure;
  }
  // Callback thread: report and end the process while still holding the lock, so that the main
  // thread writes no further line.
  FinishFailureLocked(c, failure);
  platform::EndProcessNow(1);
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
