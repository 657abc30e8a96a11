// The standard-output channel and WriteLine, shared by the main thread and the audio engine's
// callback thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "console/format.h"

namespace console {

// The code of an output failure. `listed` tells whether the report's table of messages applies:
// on Linux a system error of the same number but another meaning (EIO is 5, like "File access
// denied") must be reported as "I/O error 5", not under the table's message.
struct FailureCode {
  int32_t code = 0;  // 0: no failure
  bool listed = false;
  explicit operator bool() const { return code != 0; }
};

// Thrown by WriteLine on the main thread when standard output refuses a write; it carries the
// failure to the program's entry routine, which reports it with ReportFailure.
struct OutputFailure {
  FailureCode code;    // the platform's code of the refused write, or 105 for no usable output
  uintptr_t location;  // offset of the failing call from the program's load address
};

// Formats the message and writes it as one line ended by CR LF. On a character device the line
// reaches the system before this returns; on a file, pipe or socket output goes out in blocks of
// 128 bytes. A refused write throws OutputFailure on the main thread. On any other thread (the
// audio engine's callback thread) a refused write ends the process at once with the same report
// and exit status 1: nothing may unwind through the engine, and a lost line must not go unnoticed.
void WriteLine(const char* pattern, std::initializer_list<Value> values = {});

// Writes what the buffer still holds, once; a refusal is ignored. Called at every orderly end.
void WriteOut();

// The failure path of the entry routine: writes out the buffer once (a refusal of that write
// replaces the failure being reported), writes the three-line report to standard error, writes out
// again and returns the exit status, 1.
int ReportFailure(const OutputFailure& failure);

// The report's message line for a failure code, without its final ".".
std::string FailureMessage(FailureCode code);

}  // namespace console
