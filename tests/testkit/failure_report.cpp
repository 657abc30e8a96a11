/*
 * Splits a failure report into module, address and message; the whole text must match, so anything
 * before or after it yields nullopt.
 */
#include "testkit/failure_report.h"

#include <regex>

namespace testkit {

std::optional<FailureReport> ParseFailureReport(const std::string& text) {
  static const std::regex form(
      R"(Exception OutputFailure in module ([^ \r\n]+) at ([0-9A-F]{8})\.\r\n([^\r\n]*)\.\r\n\r\n)");
  std::smatch parts;
  if (!std::regex_match(text, parts, form)) return std::nullopt;
  // Exactly eight hex digits matched, so stoull can neither fail nor overflow.
  return FailureReport{parts[1], std::stoull(parts[2], nullptr, 16), parts[3]};
}

}  // namespace testkit
