// What the standard-output channel asks of the operating system. channel.cpp holds the channel's
// logic once; channel_linux.cpp and channel_win32.cpp make these calls on their platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/channel.h"

namespace console::platform {

enum class OutputKind {
  kCharacter,  // a console or the null device: line-flushed
  kBlock,      // a disk file or a pipe: block-buffered
  kUnusable,   // no valid handle, or one of no recognised kind
};

// Takes the standard-output handle and tells its kind; called once, at the first line.
OutputKind OpenStandardOutput();

// One write of the bytes to standard output; 0 or the failure code.
FailureCode WriteStandardOutput(const char* data, size_t size);

// Writes the failure report to standard error as it is written there on this platform (converted
// to the OEM code page on Windows); a refusal is ignored.
void WriteStandardError(std::string_view report);

// The program's file name without its folder.
std::string ProgramName();

// The offset of a code address from the address at which the program is loaded.
uintptr_t OffsetFromLoadAddress(void* address);

bool OnMainThread();

// Ends the process at once with `status`, running no exit code and no library's detach code:
// the main thread may still be using what that code would tear down.
[[noreturn]] void EndProcessNow(int status);

}  // namespace console::platform
