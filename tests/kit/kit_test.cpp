// The kit's own pure logic: what is left of wine's console output on a pseudo-terminal, and the
// rounds of the judge's CSV.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "csv_columns.h"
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

// A CSV line of the judge's columns (judge/csv_columns.tsv), given by name; the others empty.
std::string CsvLine(std::map<std::string, std::string> fields) {
  std::string line;
  for (size_t i = 0; i < std::size(judge::kCsvColumns); ++i) {
    line += (i == 0 ? "" : ",") + fields[judge::kCsvColumns[i].name];
  }
  return line + "\n";
}

// The columns are found by the table's names; a round is unjudgeable when any of its flags is set.
// A file whose header is not the table's is not the judge's, and gives no rounds.
TEST(ReadJudgeCsvTest, ReadsTheColumnsByTheTablesNames) {
  testkit::TempDir dir;
  const std::string path = dir.File("rounds.csv");
  std::map<std::string, std::string> header;
  for (const judge::CsvColumn& c : judge::kCsvColumns) header[c.name] = c.name;
  using Row = std::map<std::string, std::string>;
  const std::vector<Row> rows = {
      {{"round", "1"}, {"verdict", "ok"}, {"endsync_after_heard_ms", "0.120"}},
      {{"round", "2"},
       {"verdict", "late"},
       {"endsync_after_heard_ms", "6.211"},
       {"machine_stall", "1"}},
      {{"round", "3"}, {"verdict", "truncated"}, {"recording_hole", "1"}},
      {{"round", "4"}, {"verdict", "early"}, {"endsync_after_heard_ms", "-3.500"}},
      {{"round", "5"},
       {"verdict", "late"},
       {"endsync_after_heard_ms", "8.404"},
       {"server_late", "1"}}};
  std::string text = CsvLine(header);
  for (const Row& r : rows) text += CsvLine(r);
  ASSERT_TRUE(testkit::WriteBytes(path, text));
  const std::vector<testkit::JudgedRound> rounds = testkit::ReadJudgeCsv(path);
  ASSERT_EQ(rounds.size(), 5u);
  EXPECT_EQ(rounds[1].verdict, "late");
  EXPECT_DOUBLE_EQ(rounds[1].endsync_after_heard_ms, 6.211);
  EXPECT_TRUE(std::isnan(rounds[2].endsync_after_heard_ms));
  std::vector<bool> unjudgeable;
  for (const testkit::JudgedRound& r : rounds) unjudgeable.push_back(r.unjudgeable);
  EXPECT_EQ(unjudgeable, (std::vector<bool>{false, true, true, false, true}));
  EXPECT_TRUE(testkit::ReadJudgeCsv(dir.File("none.csv")).empty());

  const std::string other = dir.File("other.csv");
  ASSERT_TRUE(testkit::WriteBytes(other, "round,verdict,machine_stall\n1,ok,0\n"));
  EXPECT_TRUE(testkit::ReadJudgeCsv(other).empty());
}

}  // namespace
