// Starts endcue.exe (or any program) with a raw command line and chosen standard handles, as a
// Windows parent would, so that tests under wine see exactly what a Windows program is given.
//
// Usage: launcher.exe STDOUT COMMAND-LINE-FILE
//   STDOUT             inherit: the launcher's own standard output; null: no handle (NULL);
//                      invalid: INVALID_HANDLE_VALUE
//   COMMAND-LINE-FILE  a file whose bytes are the command line, passed to CreateProcessA as they
//                      are; its first word names the program, found first in the launcher's folder
// Standard input and standard error are the launcher's own. Anything on the launcher's standard
// input, or its end, terminates the program. The launcher exits with the program's exit status,
// or 126 when the program cannot be started (the reason on standard error).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HANDLE child = nullptr;

int Fail(const char* what) {
  std::fprintf(stderr, "launcher: %s failed: error %lu\n", what, GetLastError());
  return 126;
}

DWORD WINAPI WatchInput(void*) {
  char byte;
  DWORD n = 0;
  (void)ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
  TerminateProcess(child, 137);
  // Wait here for the main thread's ExitProcess: a thread still ending while the process exits
  // can make wine kill the whole process (SIGKILL), which loses the exit status.
  Sleep(INFINITE);
  return 0;
}

HANDLE Inheritable(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: launcher.exe inherit|null|invalid COMMAND-LINE-FILE\n");
    return 2;
  }
  HANDLE out;
  if (std::strcmp(argv[1], "inherit") == 0) {
    out = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  } else if (std::strcmp(argv[1], "null") == 0) {
    out = nullptr;
  } else if (std::strcmp(argv[1], "invalid") == 0) {
    out = INVALID_HANDLE_VALUE;
  } else {
    std::fprintf(stderr, "launcher: unknown STDOUT %s\n", argv[1]);
    return 2;
  }

  std::FILE* file = std::fopen(argv[2], "rb");
  if (file == nullptr) return Fail("opening the command-line file");
  std::string line;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) line.append(chunk, n);
  std::fclose(file);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = out;
  startup.hStdError = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return Fail("CreateProcessA");
  }
  child = process.hProcess;
  CloseHandle(process.hThread);
  CloseHandle(CreateThread(nullptr, 0, WatchInput, nullptr, 0, nullptr));
  WaitForSingleObject(child, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(child, &status);
  ExitProcess(status);
}
