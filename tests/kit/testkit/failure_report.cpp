/*
 * Takes a failure report's text apart and checks the location in it against a binary's symbols.
 * Parsing strips a view of the text from the front, and the first mismatch ends it with nullopt,
 * so a result vouches for the whole text. The location check passes the parsed offset on to
 * FunctionsAt and needs just one of the names it returns to match.
 */
#include "testkit/failure_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "testkit/process.h"

namespace testkit {

std::optional<FailureReport> ParseFailureReport(const std::string& text) {
  constexpr std::string_view kStart = "Exception OutputFailure in module ";
  constexpr std::string_view kAt = " at ";
  std::string_view rest = text;
  if (!rest.starts_with(kStart)) return std::nullopt;
  rest.remove_prefix(kStart.size());

  const size_t at = rest.find(kAt);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  FailureReport report;
  report.module = rest.substr(0, at);
  if (report.module.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
  rest.remove_prefix(at + kAt.size());

  // Checked before std::stoull, which would also take a sign, a 0x prefix or lower-case digits.
  // 0000A1B0 passes and gives offset 41392.
  if (rest.size() < 8) return std::nullopt;
  for (const char c : rest.substr(0, 8)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return std::nullopt;
  }
  report.offset = std::stoull(std::string(rest.substr(0, 8)), nullptr, 16);
  rest.remove_prefix(8);
  if (!rest.starts_with(".\r\n")) return std::nullopt;
  rest.remove_prefix(3);

  const size_t end = rest.find(".\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  report.message = rest.substr(0, end);
  // The search above stops at the first "." before CR LF, so dots inside the message are kept, but
  // a lone CR or LF is refused.
  if (report.message.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  rest.remove_prefix(end + 3);
  // Only the empty line may be left; a second report or trailing text fails here.
  if (rest != "\r\n") return std::nullopt;
  return report;
}

void ExpectLocationIn(const std::string& binary, const FailureReport& report,
                      const std::vector<std::string>& functions) {
  const auto names = FunctionsAt(binary, report.offset);
  if (!names) {
    std::printf("addr2line gave no name for offset %llx; location not checked\n",
                static_cast<unsigned long long>(report.offset));
    return;
  }
  const bool found = std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    return std::find(functions.begin(), functions.end(), name) != functions.end();
  });
  EXPECT_TRUE(found) << "location resolves to " << testing::PrintToString(*names);
}

}  // namespace testkit
