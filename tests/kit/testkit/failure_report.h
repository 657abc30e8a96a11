// Reading the three-line report that endcue writes to standard error after an output failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct FailureReport {
  std::string module;   // the program's file name, without its directory
  uint64_t offset = 0;  // the failing location's offset from the load address
  std::string message;  // the second line, without its final "."
};

// The report's parts when `text` is exactly one report in its fixed form ("Exception ... in module
// ... at XXXXXXXX.", the message line ending in ".", an empty line, each ended by CR LF, the
// location eight upper-case hex digits); nullopt for anything else.
std::optional<FailureReport> ParseFailureReport(const std::string& text);

// Checks that the report's location lies in one of the named functions of `binary`, where
// addr2line can tell (a test failure otherwise; a note when addr2line knows no name there).
void ExpectLocationIn(const std::string& binary, const FailureReport& report,
                      const std::vector<std::string>& functions);

}  // namespace testkit
