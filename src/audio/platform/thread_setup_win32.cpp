// The mixer thread on Windows: named for debuggers (SetThreadDescription, Windows 10 1607 and
// later, looked up at run time), registered with the multimedia class scheduler as "Pro Audio"
// (or, where that is refused, given time-critical priority), and placed in the multithreaded COM
// apartment for its whole life, since the output devices are COM objects that it opens and uses.
#include <windows.h>
// After <windows.h>, which they need:
#include <avrt.h>
#include <objbase.h>

#include "audio/platform/thread_setup.h"

namespace playout {

void SetUpStartingThread() {
  // Nothing that a new thread inherits needs setting on Windows: the mixer's waits use a
  // high-resolution timer of their own.
}

void SetUpMixerThread() {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description != nullptr) set_description(GetCurrentThread(), L"playout-mixer");
  }
  DWORD task_index = 0;
  if (AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index) == nullptr) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  }
  // Never left: the thread runs until the process ends. A failure shows when a device is opened.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

}  // namespace playout
