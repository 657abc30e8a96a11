// Message formatting and number reading: pure functions, no I/O.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// One value of a message. Its kind decides how it is written: the two signed kinds fill "%d",
// the unsigned kind fills "%u".
struct Value {
  enum class Kind { kI32, kU32, kI64 };
  Kind kind;
  int64_t number;  // the value itself, widened; a U32 is kept as its non-negative value
};

inline Value I32(int32_t v) {
  return {Value::Kind::kI32, v};
}
inline Value U32(uint32_t v) {
  return {Value::Kind::kU32, static_cast<int64_t>(v)};
}
inline Value I64(int64_t v) {
  return {Value::Kind::kI64, v};
}

// The text of one line, without its CR LF. A pattern without values is returned unchanged and
// not scanned; otherwise each "%d" or "%u" takes the next value in turn. Placeholders left over
// when the values run out stay as they are.
std::string FormatMessage(std::string_view pattern, std::initializer_list<Value> values);

// Reads a signed 32-bit number: leading blanks, one optional sign, then decimal digits or a hex
// prefix ("$", "x", "X", "0x", "0X") with up to eight significant hex digits, and nothing after.
// std::nullopt for any text of another form or out of range.
std::optional<int32_t> ReadNumber(std::string_view text);

// Tells whether a byte is the first of a two-byte character in the code page the line is in.
using LeadBytePredicate = bool (*)(unsigned char byte);

// Splits a whole command line into arguments: blanks and control characters separate, double
// quotes group and are removed, an empty quoted pair where an argument may start is dropped, and
// a backslash is an ordinary character. Element 0 is the program's own name. With `is_lead_byte`
// (a multi-byte code page), a lead byte keeps the byte after it, which is then never taken for a
// separator or a quote.
std::vector<std::string> SplitCommandLine(std::string_view line,
                                          LeadBytePredicate is_lead_byte = nullptr);

}  // namespace console
