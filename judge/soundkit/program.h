// A program (endcue, or any) run on a pseudo-terminal with every line timestamped as it comes,
// and the lookups of its lines.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_process.h"
#include "rounds.h"
#include "timeline.h"

namespace soundkit {

// Standard output on a pseudo-terminal (PtyProcess), so that every line is written out as it is
// made, read on a thread of its own, and standard error into a file. The lines are the program's
// own, whatever its console wrapped them in (ProgramLine, line_filter.h).
class Program {
 public:
  using Line = soundkit::Line;

  Program() = default;
  ~Program() { Terminate(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts `argv` in `cwd` with extra environment variables; standard error goes to `stderr_path`.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env, const std::string& stderr_path);
  // Waits until `done` holds for the lines so far, or the timeout passes, or the program's
  // output has ended; whether `done` held.
  bool WaitFor(const std::function<bool(const std::vector<Line>&)>& done,
               std::chrono::milliseconds timeout);
  // Waits until there are `count` lines equal to `text`.
  bool WaitForCount(const std::string& text, size_t count, std::chrono::milliseconds timeout);
  // Whether the process still runs (has not exited or died).
  bool Running();
  // Ends the process with SIGTERM (SIGKILL if it does not go within 5 s) and collects it; the
  // wait status, or -1 when nothing was running. An exit that came earlier is returned as is.
  int Terminate();

  std::vector<Line> Lines() const;
  // The CPU seconds the process used, with the children it waited for, once it has ended and
  // been collected (Terminate, or Running finding it gone).
  std::optional<double> CpuSeconds() const { return process_.CpuSeconds(); }

 private:
  void ReadOutput();

  PtyProcess process_;
  std::thread reader_;
  mutable std::mutex lines_lock_;  // guards lines_ and output_ended_
  std::condition_variable lines_changed_;
  std::vector<Line> lines_;
  bool output_ended_ = false;
};

// Lines equal to `text`, with their times.
std::vector<Program::Line> LinesNamed(const std::vector<Program::Line>& lines,
                                      const std::string& text);
size_t CountLines(const std::vector<Program::Line>& lines, const std::string& text);
// Lines that start with `prefix`, with their times.
std::vector<Program::Line> LinesStarting(const std::vector<Program::Line>& lines,
                                         const std::string& prefix);
size_t CountStarting(const std::vector<Program::Line>& lines, const std::string& prefix);
// The lines' text, one to a line and indented, for failure messages.
std::string Describe(const std::vector<Program::Line>& lines);

}  // namespace soundkit
