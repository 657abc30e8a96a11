// Splitting a whole command line into arguments, as a Windows build reads its own.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"

namespace {

// Checks console::SplitCommandLine against tables of whole lines and the arguments they must give.
// One suite calls it with the line alone; the other also passes a function that tells which bytes
// lead a two-byte character. Both use the same case type, whose description serves as the failure
// message and, with its punctuation replaced, as the test's name.
struct SplitCase {
  const char* what;
  // A std::string can hold a NUL inside the line. Such cases pass the length explicitly, 11 for
  // "endcue 7\0 8", because construction from the bare literal would stop at the NUL.
  std::string line;
  std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.what;
}

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, GivesTheArguments) {
  // No lead-byte function is given here, so a blank after \xe9 still separates.
  EXPECT_EQ(console::SplitCommandLine(GetParam().line), GetParam().args) << GetParam().what;
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    testing::Values(
        SplitCase{"empty line", "", Args{}}, SplitCase{"blanks only", "  \t ", Args{}},
        SplitCase{"program name only", "endcue.exe", Args{"endcue.exe"}},
        SplitCase{"four arguments", "endcue -1 $10 abc 500",
                  Args{"endcue", "-1", "$10", "abc", "500"}},
        SplitCase{"runs of blanks and tabs", "  endcue \t 7\t\t8   ", Args{"endcue", "7", "8"}},
        SplitCase{"empty quoted pair dropped", "endcue \"\" 7", Args{"endcue", "7"}},
        SplitCase{"two empty pairs dropped", "endcue \"\"\"\" 7", Args{"endcue", "7"}},
        SplitCase{"empty pair glued to the next argument", "endcue \"\"7", Args{"endcue", "7"}},
        SplitCase{"empty pair at the end", "endcue 7 \"\"", Args{"endcue", "7"}},
        SplitCase{"empty pair inside an argument", "endcue 7\"\"8", Args{"endcue", "78"}},
        SplitCase{"quoted section inside an argument", "endcue a\"b c\"d", Args{"endcue", "ab cd"}},
        SplitCase{"quoted blank then digit", "endcue \" 5\"", Args{"endcue", " 5"}},
        SplitCase{"quoted digit then blank", "endcue \"5 \" 6", Args{"endcue", "5 ", "6"}},
        SplitCase{"tab kept inside quotes", "endcue \"\t5\"", Args{"endcue", "\t5"}},
        SplitCase{"two quoted sections", "endcue \"a\"\"b\" c", Args{"endcue", "ab", "c"}},
        SplitCase{"unterminated quote runs to the end", "endcue \"a  b", Args{"endcue", "a  b"}},
        SplitCase{"lone quote at the end is an empty argument", "endcue 7 \"",
                  Args{"endcue", "7", ""}},
        SplitCase{"backslash is ordinary", "endcue a\\\"b c\" d\\",
                  Args{"endcue", "a\\b c", "d\\"}},
        SplitCase{"backslash before a quote does not escape it", "endcue \\\"\"",
                  Args{"endcue", "\\"}},
        SplitCase{"control characters separate",
                  "endcue\x01"
                  "7\x1f"
                  "8\x0d"
                  "9",
                  Args{"endcue", "7", "8", "9"}},
        SplitCase{"control characters kept inside quotes",
                  "endcue \"a\x01"
                  "b\"",
                  Args{"endcue",
                       "a\x01"
                       "b"}},
        SplitCase{"DEL and high bytes are not separators",
                  "endcue a\x7f"
                  "b \xe9t\xe9 \xa0"
                  "1",
                  Args{"endcue",
                       "a\x7f"
                       "b",
                       "\xe9t\xe9",
                       "\xa0"
                       "1"}},
        SplitCase{"NUL ends the line", std::string("endcue 7\0 8", 11), Args{"endcue", "7"}},
        SplitCase{"NUL ends an open quote", std::string("endcue \"a\0b\" 8", 14),
                  Args{"endcue", "a"}},
        SplitCase{"program name quoted with a blank", "\"C:\\Program Files\\endcue.exe\" 5",
                  Args{"C:\\Program Files\\endcue.exe", "5"}},
        SplitCase{"program name after an empty pair", "\"\" endcue 5", Args{"endcue", "5"}}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "empty pair at the end"
      // becomes empty_pair_at_the_end. Descriptions must remain distinct after this replacement,
      // since names within a suite may not repeat.
      std::string name = info.param.what;
      for (char& c : name) {
        // The cast is needed because std::isalnum is undefined for negative values other than EOF,
        // which a signed char can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A two-byte code page: here, as in Shift JIS, 0x81..0x9F and 0xE0..0xFC lead. The trail bytes
// below are chosen to be a blank or a quote, which the rule must never see as such.
bool TestLeadByte(unsigned char byte) {
  // Bytes between the two ranges, 0xa0 to 0xdf, stand alone, so a blank after \xa0 still
  // separates.
  return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
}

class SplitMultiByteTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitMultiByteTest, KeepsTrailBytesWithTheirLead) {
  EXPECT_EQ(console::SplitCommandLine(GetParam().line, TestLeadByte), GetParam().args)
      << GetParam().what;
}

// A lead byte takes the next byte with it, whatever that is. In \x95"x y the quote belongs to \x95
// and opens nothing, so the blank splits the text in two. In "\xe0" a" b the first quote opens,
// the second is a trail byte, and only the third closes, giving \xe0" a and b. A lead byte that
// ends the line has no trail byte to take and is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitMultiByteTest,
    testing::Values(
        SplitCase{"plain text unchanged", "endcue 5 \"a b\"", Args{"endcue", "5", "a b"}},
        SplitCase{"trail byte that is a blank", "endcue \x81 7", Args{"endcue", "\x81 7"}},
        SplitCase{"trail byte that is a quote", "endcue \x95\"x y", Args{"endcue", "\x95\"x", "y"}},
        SplitCase{"trail byte that is a quote inside quotes", "endcue \"\xe0\" a\" b",
                  Args{"endcue", "\xe0\" a", "b"}},
        SplitCase{"trail byte that is a tab where an argument may begin", "endcue \x88\t5",
                  Args{"endcue", "\x88\t5"}},
        SplitCase{"lead byte at the end of the line", "endcue 5\x81", Args{"endcue", "5\x81"}},
        SplitCase{"byte outside the lead ranges", "endcue \xa0 5", Args{"endcue", "\xa0", "5"}}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      // The same naming rule holds here: two descriptions that differ only in punctuation would
      // collide.
      return name;
    });

}  // namespace
