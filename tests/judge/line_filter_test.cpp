// A program's lines as the judge, the sound tests and the bench read them: the text the program
// wrote, whatever a console wrapped it in, and endcue's own lines exactly as it wrote them.
#include "line_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ProgramLineTest, KeepsTheProgramsTextAndDropsTheConsoles) {
  struct Row {
    const char* what;
    std::string raw;                  // what came before the LF
    std::optional<std::string> line;  // none: no line of the program's
  };
  for (const Row& row : {
           Row{"endcue's CR LF line", "Starting playback.\r", "Starting playback."},
           Row{"a line without CR", "EndSync (channel 1)", "EndSync (channel 1)"},
           Row{"an empty line", "", ""},
           Row{"an empty CR LF line", "\r", ""},
           Row{"a CR inside the line kept", "Waiting\rfor the end\r", "Waiting\rfor the end"},
           // As wine's console writes each line: the cursor hidden, an extra CR; the cursor is
           // shown again at the start of the next.
           Row{"wine's first line", "\x1b[?25lUsing device 1\r\r", "Using device 1"},
           Row{"wine's later lines", "\x1b[?25h\x1b[?25lStarting playback.\r\r",
               "Starting playback."},
           Row{"CRs before a sequence at the end", "Waiting...\r\x1b[K\r", "Waiting..."},
           Row{"title, then text", "\x1b]0;C:\\endcue.exe\x07Length is 1, cuepos is 0\r",
               "Length is 1, cuepos is 0"},
           Row{"nothing but the console's sequences", "\x1b[?25h\x1b[2J\x1b[H\r", std::nullopt},
           Row{"nothing but a title", "\x1b]0;endcue\x1b\\", std::nullopt},
           Row{"bytes above ASCII kept", "caf\xc3\xa9\r", "caf\xc3\xa9"},
       }) {
    EXPECT_EQ(soundkit::ProgramLine(row.raw), row.line) << row.what;
  }
}

TEST(LineSplitterTest, GivesEachLineOnceItsEndHasCome) {
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::vector<std::string>> lines;  // what each piece completes
  };
  for (const Row& row : {
           Row{"two lines in one piece",
               {"Using device 0\r\nStarting playback.\r\n"},
               {{"Using device 0", "Starting playback."}}},
           Row{"a line cut between CR and LF",
               {"EndSync (channel 1)\r", "\nWaiting"},
               {{}, {"EndSync (channel 1)"}}},
           Row{"a sequence cut in two",
               {"\x1b[?2", "5lStarting playback.\r\r\n\x1b[?25h"},
               {{}, {"Starting playback."}}},
           Row{"a line of the console's between two of the program's",
               {"a\r\n\x1b[?25h\r\nb\r\n"},
               {{"a", "b"}}},
           Row{"empty lines kept", {"\n\r\n"}, {{"", ""}}},
       }) {
    soundkit::LineSplitter splitter;
    ASSERT_EQ(row.pieces.size(), row.lines.size()) << row.what;
    for (size_t i = 0; i < row.pieces.size(); ++i) {
      EXPECT_EQ(splitter.Feed(row.pieces[i]), row.lines[i]) << row.what << ", piece " << i;
    }
  }
}

}  // namespace
