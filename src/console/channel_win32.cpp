// The standard-output channel's system calls on Windows: GetStdHandle, GetFileType, WriteFile and
// GetLastError, whose codes are the report's own; the report converted with CharToOemA.
#include <windows.h>

#include <string>

#include "console/channel_platform.h"

namespace console::platform {

namespace {

// The C runtime runs static initialisers on the main thread, before main.
const DWORD main_thread_id = GetCurrentThreadId();

HANDLE standard_output = nullptr;

}  // namespace

OutputKind OpenStandardOutput() {
  standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (standard_output == nullptr || standard_output == INVALID_HANDLE_VALUE) {
    return OutputKind::kUnusable;
  }
  switch (GetFileType(standard_output)) {
    case FILE_TYPE_CHAR:
      return OutputKind::kCharacter;
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return OutputKind::kBlock;
    default:
      return OutputKind::kUnusable;
  }
}

FailureCode WriteStandardOutput(const char* data, size_t size) {
  DWORD written = 0;  // not looked at: success of the call is what counts
  if (WriteFile(standard_output, data, static_cast<DWORD>(size), &written, nullptr)) return {};
  return {static_cast<int32_t>(GetLastError()), true};
}

void WriteStandardError(std::string_view report) {
  std::string oem(report);
  CharToOemA(oem.c_str(), oem.data());  // same length: one byte per character in and out
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), oem.data(), static_cast<DWORD>(oem.size()),
                  &written, nullptr);
}

std::string ProgramName() {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return "endcue.exe";
  const std::string full(path, n);
  const size_t folder_end = full.find_last_of("\\/:");
  return folder_end == std::string::npos ? full : full.substr(folder_end + 1);
}

uintptr_t OffsetFromLoadAddress(void* address) {
  return reinterpret_cast<uintptr_t>(address) -
         reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
}

bool OnMainThread() {
  return GetCurrentThreadId() == main_thread_id;
}

void EndProcessNow(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached: TerminateProcess does not return here
}

}  // namespace console::platform
