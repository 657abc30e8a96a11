/*
 * Builds message text from patterns and values, and takes text apart into numbers or arguments.
 * Each of the three jobs is a left-to-right scan by index, and none calls another or keeps state
 * between calls. Unreadable numbers come back as an empty optional, not as an exception, so a
 * caller can put a default in their place.
 */
#include "console/format.h"

#include <charconv>

namespace console {

std::string FormatMessage(std::string_view pattern, std::initializer_list<Value> values) {
  if (values.size() == 0) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + values.size() * 20);
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // There is no escape: a '%' before any other character is copied, so "%%d" with the value 5
    // gives "%5".
    const bool placeholder = pattern[i] == '%' && i + 1 < pattern.size() &&
                             (pattern[i + 1] == 'd' || pattern[i + 1] == 'u');
    if (!placeholder || next == values.end()) {
      out.push_back(pattern[i]);
      continue;
    }
    char digits[24];
    // The same conversion serves both letters; a U32 of 4294967295 is held as a positive 64-bit
    // number, so it gets no minus sign.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, next->number);
    (void)ec;  // 24 bytes hold any 64-bit value
    out.append(digits, end);
    ++next;
    ++i;
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;  // empty, a sign alone or a prefix alone

  if (hex) {
    uint32_t bits = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) return std::nullopt;
      // Leading zeros are not counted, so "$0000000012" reads as 18, while a ninth significant
      // digit is refused before the shift could lose bits.
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return std::nullopt;
      bits = bits << 4 | static_cast<uint32_t>(d);
    }
    if (negative) bits = 0u - bits;  // two's complement: -$FFFFFFFF is 1
    // The 32 bits are taken as signed: "$FFFFFFFF" reads as -1.
    return static_cast<int32_t>(bits);
  }

  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - '0');
    // The limit is one above the largest positive value so that "-2147483648" passes; the check
    // after the loop refuses the same digits without the minus.
    if (magnitude > 2147483648LL) return std::nullopt;  // stop before it can overflow
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::vector<std::string> SplitCommandLine(std::string_view line, LeadBytePredicate is_lead_byte) {
  const auto end = line.find('\0');
  if (end != std::string_view::npos) line = line.substr(0, end);
  // Without the cast, bytes above 127 would be negative where char is signed and would count as
  // separators.
  auto separator = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  // The length of the character that starts at `at`: 2 for a lead byte with its trail byte.
  auto width = [&](size_t at) -> size_t {
    const bool lead = is_lead_byte != nullptr && is_lead_byte(static_cast<unsigned char>(line[at]));
    return lead && at + 1 < line.size() ? 2 : 1;
  };

  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    for (;;) {  // where an argument may begin
      if (i < line.size() && separator(line[i])) {
        ++i;
      } else if (i + 1 < line.size() && line[i] == '"' && line[i + 1] == '"') {
        i += 2;
      } else {
        break;
      }
    }
    if (i == line.size()) return args;
    // Quotes may open and close inside an argument: a"b c"d gives ab cd. An unclosed quote runs to
    // the end of the line.
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !separator(line[i]))) {
      if (line[i] == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      const size_t n = width(i);
      arg.append(line.substr(i, n));
      i += n;
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace console
