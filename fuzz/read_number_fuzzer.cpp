// console::ReadNumber against a reference model of the number rule, written apart from it with the
// C library's converters, plus round trips of every value it accepts.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "console/format.h"
#include "fuzz_input.h"

namespace {

bool AllOf(std::string_view text, std::string_view allowed) {
  for (char c : text) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Blanks, a sign, a prefix that picks the base, and digits of that base up to the end; decimal
// within int32, hexadecimal as a 32-bit pattern of at most eight significant digits.
std::optional<int32_t> Reference(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first);
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  bool hex = false;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      hex = true;
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  if (!AllOf(rest, hex ? "0123456789abcdefABCDEF" : "0123456789")) return std::nullopt;
  const size_t significant = rest.find_first_not_of('0');
  const std::string digits(significant == std::string_view::npos ? "0" : rest.substr(significant));
  if (hex) {
    if (digits.size() > 8) return std::nullopt;
    uint32_t bits = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
    if (negative) bits = ~bits + 1;
    return static_cast<int32_t>(bits);
  }
  if (digits.size() > 10) return std::nullopt;
  long long value = strtoll(digits.c_str(), nullptr, 10);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void ExpectValue(const std::string& text, int32_t want, const char* what) {
  const std::optional<int32_t> got = console::ReadNumber(text);
  if (!got || *got != want) fuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> got = console::ReadNumber(text);
  const std::optional<int32_t> want = Reference(text);
  if (got != want) {
    fprintf(stderr, "ReadNumber gave %s, the model %s\n",
            got ? std::to_string(*got).c_str() : "none",
            want ? std::to_string(*want).c_str() : "none");
    fuzz::Fail("ReadNumber differs from the model");
  }
  // Blanks before a number are skipped; anything after it, a blank too, spoils it.
  if (console::ReadNumber(" " + std::string(text)) != got) fuzz::Fail("a leading blank matters");
  if (console::ReadNumber(std::string(text) + " ")) fuzz::Fail("a trailing blank is accepted");
  if (got) {
    char hex[16];
    snprintf(hex, sizeof hex, "$%" PRIX32, static_cast<uint32_t>(*got));
    ExpectValue(std::to_string(*got), *got, "decimal round trip");
    ExpectValue(hex, *got, "hexadecimal round trip");
  }
  return 0;
}
