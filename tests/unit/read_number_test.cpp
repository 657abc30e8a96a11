// Reading a setting's text as a signed 32-bit number.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "console/format.h"

namespace {

// Checks console::ReadNumber against a table of texts, each paired with the value it must give or
// with nothing for a refusal. One parameterized test does the comparing, and four groups feed it:
// decimal, hexadecimal, blanks and malformed text. The cases are independent and share no state,
// so one can be added to a group without touching the test body.
struct NumberCase {
  std::string text;
  std::optional<int32_t> value;  // nullopt: invalid, the setting keeps its default
};

// The text in quotes, with bytes outside printable ASCII as escapes (a tab as \t), so that each
// case's name reads as its input.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << '"';
  for (const char ch : c.text) {
    // Where char is signed, a byte such as 0xb9 is negative, and shifting it would index kHex out
    // of bounds.
    const auto byte = static_cast<unsigned char>(ch);
    // The tab has to be tested first: as 0x09 it is below 0x20 and would otherwise come out as
    // \x09.
    if (ch == '\t') {
      *os << "\\t";
    } else if (byte < 0x20 || byte > 0x7e) {
      // The high four bits pick the first digit and the low four the second: 0xb9 gives 11 and 9,
      // printed as \xB9.
      constexpr char kHex[] = "0123456789ABCDEF";
      *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
    } else {
      *os << ch;
    }
  }
  *os << '"';
}

class ReadNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTest, GivesTheValueOrNothing) {
  // Optionals are compared, so a refusal differs from a valid 0: "-0" must hold 0, while "-" must
  // hold nothing.
  EXPECT_EQ(console::ReadNumber(GetParam().text), GetParam().value);
}

constexpr std::nullopt_t kInvalid = std::nullopt;

// The limit is on the value with its sign, not on the number of digits: 2147483648 is refused but
// -2147483648 is accepted, and a long run of leading zeros does no harm.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ReadNumberTest,
    testing::Values(NumberCase{"7", 7}, NumberCase{"+7", 7}, NumberCase{"0007", 7},
                    NumberCase{"08", 8},  // leading zeros do not mean octal
                    NumberCase{"0", 0}, NumberCase{"-0", 0}, NumberCase{"2147483647", INT32_MAX},
                    NumberCase{"-2147483648", INT32_MIN},
                    NumberCase{"00000000000000000002147483647", INT32_MAX},
                    NumberCase{"2147483648", kInvalid}, NumberCase{"4294967295", kInvalid},
                    NumberCase{"-2147483649", kInvalid},
                    NumberCase{"99999999999999999999999", kInvalid},
                    NumberCase{"-99999999999999999999999", kInvalid}));

// Hexadecimal gives a 32-bit pattern, so $FFFFFFFF is -1 although decimal 4294967295 is refused. A
// minus negates that pattern modulo 2^32: -$FFFFFFFF is 1, and -$80000000 stays INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, ReadNumberTest,
    testing::Values(NumberCase{"$10", 16}, NumberCase{"x10", 16}, NumberCase{"X10", 16},
                    NumberCase{"0x10", 16}, NumberCase{"0X10", 16}, NumberCase{"$ff", 255},
                    NumberCase{"$FF", 255}, NumberCase{"$fF", 255}, NumberCase{"-0x10", -16},
                    NumberCase{"+$10", 16}, NumberCase{"$0", 0}, NumberCase{"$7FFFFFFF", INT32_MAX},
                    NumberCase{"$80000000", INT32_MIN}, NumberCase{"$FFFFFFFF", -1},
                    NumberCase{"-$1", -1}, NumberCase{"-$FFFFFFFF", 1},
                    NumberCase{"-$80000000", INT32_MIN},
                    // leading zeros do not count towards the eight digits
                    NumberCase{"$000000001", 1}, NumberCase{"0x00000000000000FFFFFFFF", -1},
                    NumberCase{"$100000000", kInvalid}, NumberCase{"0x123456789", kInvalid},
                    NumberCase{"$g", kInvalid}, NumberCase{"0x1g", kInvalid}));

// Spaces may only come before the sign or prefix; one after the sign, the prefix or the last digit
// makes the text invalid.
INSTANTIATE_TEST_SUITE_P(
    Blanks, ReadNumberTest,
    testing::Values(NumberCase{" 5", 5}, NumberCase{"   -5", -5}, NumberCase{" $10", 16},
                    NumberCase{"\t5", kInvalid},  // only the space is skipped, not the tab
                    NumberCase{"5 ", kInvalid}, NumberCase{"- 5", kInvalid},
                    NumberCase{"$ 5", kInvalid}, NumberCase{"   ", kInvalid}));

// The whole text must be used up, with at least one digit after any sign and prefix. Only one sign
// is allowed, and it stands before the prefix: -$1 is valid, $-5 is not.
INSTANTIATE_TEST_SUITE_P(Malformed, ReadNumberTest,
                         testing::Values(NumberCase{"", kInvalid}, NumberCase{"+", kInvalid},
                                         NumberCase{"-", kInvalid}, NumberCase{"$", kInvalid},
                                         NumberCase{"x", kInvalid}, NumberCase{"X", kInvalid},
                                         NumberCase{"0x", kInvalid}, NumberCase{"-0X", kInvalid},
                                         NumberCase{"+-1", kInvalid}, NumberCase{"--1", kInvalid},
                                         NumberCase{"$-5", kInvalid}, NumberCase{"1.5", kInvalid},
                                         NumberCase{"1e3", kInvalid}, NumberCase{"10h", kInvalid},
                                         NumberCase{"12x", kInvalid}, NumberCase{"0b1", kInvalid},
                                         NumberCase{"abc", kInvalid}, NumberCase{"0$10", kInvalid},
                                         NumberCase{"\xb9", kInvalid}));

}  // namespace
