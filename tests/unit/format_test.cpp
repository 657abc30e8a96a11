// Formatting a message's pattern and values into the text of one line.
#include "console/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>

namespace {

using console::FormatMessage;
using console::I32;
using console::I64;
using console::U32;

TEST(FormatMessageTest, SignedThirtyTwoBitValues) {
  EXPECT_EQ(FormatMessage("Using device %d", {I32(1)}), "Using device 1");
  EXPECT_EQ(FormatMessage("Using device %d", {I32(-1)}), "Using device -1");
  EXPECT_EQ(FormatMessage("BASS_Init error %d", {I32(0)}), "BASS_Init error 0");
  EXPECT_EQ(FormatMessage("Creating stream (round %d)", {I32(INT32_MAX)}),
            "Creating stream (round 2147483647)");
  // INT32_MIN has no positive counterpart in 32 bits, so negating it in that width before writing
  // the digits would overflow.
  EXPECT_EQ(FormatMessage("Creating stream (round %d)", {I32(INT32_MIN)}),
            "Creating stream (round -2147483648)");
  // all 32 bits set, as an activity value would come from the library
  EXPECT_EQ(FormatMessage("Waiting... isPlaying=%d", {I32(static_cast<int32_t>(0xFFFFFFFFu))}),
            "Waiting... isPlaying=-1");
}

TEST(FormatMessageTest, SignedSixtyFourBitValues) {
  // Inverting zero sets all 64 bits, which reads as -1 once signed; the second value shows that a
  // plain 0 still prints one digit.
  EXPECT_EQ(FormatMessage("Length is %d, cuepos is %d",
                          {I64(static_cast<int64_t>(~uint64_t{0})), I64(0)}),
            "Length is -1, cuepos is 0");
  EXPECT_EQ(FormatMessage("Length is %d, cuepos is %d", {I64(INT64_MIN), I64(INT64_MAX)}),
            "Length is -9223372036854775808, cuepos is 9223372036854775807");
  EXPECT_EQ(FormatMessage("Length is %d, cuepos is %d", {I64(176400), I64(174636)}),
            "Length is 176400, cuepos is 174636");
  // beyond 32 bits: nothing is cut to a narrower width
  EXPECT_EQ(FormatMessage("%d", {I64(int64_t{1} << 40)}), "1099511627776");
}

TEST(FormatMessageTest, UnsignedValuesNeverGetASign) {
  // The same 32 bits print as -1 through I32 and %d; here they must come out as 4294967295.
  EXPECT_EQ(FormatMessage("EndSync (channel %u)", {U32(0xFFFFFFFFu)}),
            "EndSync (channel 4294967295)");
  // 2^31 is the smallest value with the top bit set, where a signed reading would first turn
  // negative.
  EXPECT_EQ(FormatMessage("EndSync (channel %u)", {U32(0x80000000u)}),
            "EndSync (channel 2147483648)");
  EXPECT_EQ(FormatMessage("EndSync (channel %u)", {U32(0)}), "EndSync (channel 0)");
  EXPECT_EQ(FormatMessage("EndSync (channel %u)", {U32(1)}), "EndSync (channel 1)");
}

TEST(FormatMessageTest, ValuesFillThePlaceholdersInOrder) {
  // %d serves both I32 and I64, so the width has to come from the value, not from the pattern.
  EXPECT_EQ(FormatMessage("%u/%d/%d", {U32(0xFFFFFFFFu), I32(INT32_MIN), I64(INT64_MIN)}),
            "4294967295/-2147483648/-9223372036854775808");
  // A placeholder ends at its letter: the b and c right behind %d and %u are ordinary text.
  EXPECT_EQ(FormatMessage("a%db%uc", {I32(-7), U32(7)}), "a-7b7c");
  // other characters, a lone % and other letters after % included, are copied unchanged
  EXPECT_EQ(FormatMessage("50% %x %d%", {I32(3)}), "50% %x 3%");
}

// With an empty value list even %d and %u stay as written, and %% is not reduced to a single %.
TEST(FormatMessageTest, APatternWithoutValuesIsNotScanned) {
  EXPECT_EQ(FormatMessage("Starting playback.", {}), "Starting playback.");
  EXPECT_EQ(FormatMessage("100%d %u %%", {}), "100%d %u %%");
  EXPECT_EQ(FormatMessage("", {}), "");
}

TEST(FormatMessageTest, BytesOfThePatternPassUnchanged) {
  // The first three bytes are not valid UTF-8, so decoding or re-encoding the pattern would change
  // them; the tab and carriage return must survive too.
  const std::string pattern = "\xe9\x80\xff\t\r %d";
  EXPECT_EQ(FormatMessage(pattern, {I32(1)}), "\xe9\x80\xff\t\r 1");
}

}  // namespace
