// The program runner that the judge and the sound tests read programs with, against a program
// that writes its lines as wine's console does on a pseudo-terminal: the lines come out as the
// program's own text, each stamped when it came.
#include "program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<soundkit::Program::Line>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  return texts;
}

TEST(ProgramTest, ReadsLinesWrappedAsWinesConsoleWrapsThem) {
  testkit::TempDir dir;
  // Each line in its own write, a pause between the round's lines, a sequence cut across writes.
  const std::string script =
      "printf '\\033[?25lUsing device 1\\r\\r\\n\\033[?25h'; "
      "printf '\\033[?25lLength is 88200, cuepos is 87318\\r\\r\\n\\033[?25h'; "
      "printf '\\033[?25lStarting playback.\\r\\r\\n\\033[?2'; sleep 0.2; "
      "printf '5h\\033[?25lEndSync (channel 1)\\r\\r\\n\\033[?25h'; "
      "printf '\\033]0;endcue\\007\\r\\n'; sleep 0.5";
  soundkit::Program program;
  const auto started = soundkit::Clock::now();
  ASSERT_TRUE(program.Start({"sh", "-c", script}, dir.path(), {}, dir.File("stderr")));
  ASSERT_TRUE(program.WaitForCount("EndSync (channel 1)", 1, 10s))
      << soundkit::Describe(program.Lines());
  program.WaitFor([](const auto&) { return false; }, 10s);  // until its output has ended
  const std::vector<soundkit::Program::Line> lines = program.Lines();
  EXPECT_EQ(Texts(lines),
            (std::vector<std::string>{"Using device 1", "Length is 88200, cuepos is 87318",
                                      "Starting playback.", "EndSync (channel 1)"}));
  ASSERT_EQ(lines.size(), 4u);
  // The sync's line is stamped when its end came, after the pause, not when its first bytes came
  // with the line before (a reader held up by a busy machine only stamps later).
  EXPECT_GE(lines[3].when - started, 200ms);
  const int status = program.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(testkit::ReadFile(dir.File("stderr")), "");
}

// endcue's own lines, on Linux, come out byte for byte as written, empty ones too.
TEST(ProgramTest, ReadsPlainLinesAsWritten) {
  testkit::TempDir dir;
  soundkit::Program program;
  ASSERT_TRUE(program.Start(
      {"printf", "Using device 0\\r\\n\\r\\nWaiting for the end...\\r\\nEndSync (channel 1)\\n"},
      dir.path(), {}, dir.File("stderr")));
  program.WaitFor([](const auto&) { return false; }, 10s);  // until its output has ended
  EXPECT_EQ(Texts(program.Lines()),
            (std::vector<std::string>{"Using device 0", "", "Waiting for the end...",
                                      "EndSync (channel 1)"}));
  EXPECT_EQ(program.Terminate(), 0);
}

}  // namespace
