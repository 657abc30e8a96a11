// The kit's own pure logic: what is left of wine's console output on a pseudo-terminal, and the
// rounds of the judge's CSV.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testkit/judge_csv.h"
#include "testkit/testkit.h"
#include "transcript.h"

namespace {

TEST(WithoutConsoleCodesTest, LeavesTheTextAsATerminalShowsIt) {
  struct Row {
    const char* what;
    std::string raw;
    std::string plain;
  };
  for (const Row& row : {
           Row{"plain lines lose only their CR", "Using device 0\r\nStarting playback.\r\n",
               "Using device 0\nStarting playback.\n"},
           // As wine writes each line: the cursor hidden, an extra CR, the cursor shown.
           Row{"wine's lines",
               "\x1b[?25lUsing device 1\r\r\n\x1b[?25h\x1b[?25lStarting playback.\r\r\n",
               "Using device 1\nStarting playback.\n"},
           Row{"cursor moved, line erased", "\x1b[2;1HCreating stream (round 1)\x1b[K",
               "Creating stream (round 1)"},
           Row{"title ended by BEL", "\x1b]0;C:\\endcue.exe\x07Starting playback.",
               "Starting playback."},
           Row{"title ended by ESC backslash", "\x1b]0;endcue\x1b\\EndSync (channel 1)",
               "EndSync (channel 1)"},
           Row{"character set chosen", "\x1b(BLength is 1, cuepos is 0",
               "Length is 1, cuepos is 0"},
           // A short escape takes no letter of the text after it.
           Row{"keypad mode set", "\x1b>Using device 0\x1b=", "Using device 0"},
           Row{"sequence cut off at the end", "Starting\x1b[2", "Starting"},
           Row{"title cut off at the end", "Using\x1b]0;endc", "Using"},
           Row{"bytes above ASCII kept", "caf\xc3\xa9 \xb9", "caf\xc3\xa9 \xb9"},
       }) {
    EXPECT_EQ(transcript::WithoutConsoleCodes(row.raw), row.plain) << row.what;
  }
}

// A round is unjudgeable when any of its flags is set, wherever their columns stand.
TEST(ReadJudgeCsvTest, ReadsTheColumnsByName) {
  testkit::TempDir dir;
  const std::string path = dir.File("rounds.csv");
  ASSERT_TRUE(testkit::WriteBytes(
      path,
      "round,verdict,recording_hole,endsync_after_heard_ms,machine_stall,server_late\n"
      "1,ok,0,0.120,0,0\n"
      "2,late,0,6.211,1,0\n"
      "3,truncated,1,,0,0\n"
      "4,early,0,-3.500,0,0\n"
      "5,late,0,8.404,0,1\n"));
  const std::vector<testkit::JudgedRound> rounds = testkit::ReadJudgeCsv(path);
  ASSERT_EQ(rounds.size(), 5u);
  EXPECT_EQ(rounds[1].verdict, "late");
  EXPECT_DOUBLE_EQ(rounds[1].endsync_after_heard_ms, 6.211);
  EXPECT_TRUE(std::isnan(rounds[2].endsync_after_heard_ms));
  std::vector<bool> unjudgeable;
  for (const testkit::JudgedRound& r : rounds) unjudgeable.push_back(r.unjudgeable);
  EXPECT_EQ(unjudgeable, (std::vector<bool>{false, true, true, false, true}));
  EXPECT_TRUE(testkit::ReadJudgeCsv(dir.File("none.csv")).empty());
}

}  // namespace
