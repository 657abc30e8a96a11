/*
 * Runs a program through a PtyProcess and gathers its output as timestamped lines. A reader thread
 * polls the pty, splits what it reads and appends the lines under lines_lock_, then wakes the
 * waits, which test their condition on the same vector. Terminate ends the process before it joins
 * the reader, since the reader returns only when a read gives nothing or fails. The free functions
 * look through lines handed to them and take no lock themselves.
 */
#include "program.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "line_filter.h"

namespace soundkit {

bool Program::Start(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& stderr_path) {
  if (!process_.Start(argv, cwd, env, stderr_path)) return false;
  reader_ = std::thread(&Program::ReadOutput, this);
  return true;
}

void Program::ReadOutput() {
  // Lines stamped as they arrive: a real-time priority where the system allows it.
  const sched_param param{20};
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  LineSplitter splitter;
  char buffer[4096];
  for (;;) {
    pollfd watched[2] = {{process_.output(), POLLIN, 0}, {process_.exited(), POLLIN, 0}};
    // Once the terminal side is let go, only the pty is polled: the exit descriptor stays readable
    // from then on and would make each poll return at once.
    const nfds_t count = process_.holds_terminal() ? 2 : 1;
    if (poll(watched, count, -1) < 0 && errno == EINTR) continue;
    if (count == 2 && (watched[1].revents & POLLIN) != 0 && (watched[0].revents & POLLIN) == 0) {
      process_.ReleaseTerminal();  // the program has ended: read on until its children let go
      continue;
    }
    const ssize_t n = read(process_.output(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Lines completed by one read share this stamp, taken before the lock so that waiting for it
    // does not make them look later than they came.
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(lines_lock_);
    if (n <= 0) {  // EIO once the program and everything it started have gone
      output_ended_ = true;
      lines_changed_.notify_all();
      return;
    }
    for (std::string& text : splitter.Feed({buffer, static_cast<size_t>(n)})) {
      lines_.push_back({std::move(text), now});
    }
    lines_changed_.notify_all();
  }
}

bool Program::WaitFor(const std::function<bool(const std::vector<Line>&)>& done,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(lines_lock_);
  // `done` runs with lines_lock_ held, so it must not call Lines() or a wait of this object, which
  // would lock the same mutex again.
  lines_changed_.wait_for(lock, timeout, [&] { return done(lines_) || output_ended_; });
  // Tested again because the wait also ends with the output: if three lines are wanted and the
  // program ends after two, the answer is false without sitting out the timeout.
  return done(lines_);
}

bool Program::WaitForCount(const std::string& text, size_t count,
                           std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::vector<Line>& lines) { return CountLines(lines, text) >= count; },
                 timeout);
}

bool Program::Running() {
  int status = 0;
  // Finding the process gone also collects it, which sets the pid to -1; later calls then stop at
  // the first test, and Terminate still returns the kept status.
  return process_.pid() > 0 && !process_.Reap(WNOHANG, &status);
}

int Program::Terminate() {
  const int status = process_.Terminate();
  // The reader uses the descriptors of process_, so it must be done before Close. The join lasts
  // until children that still hold the terminal side have let go as well.
  if (reader_.joinable()) reader_.join();
  process_.Close();
  return status;
}

std::vector<Program::Line> Program::Lines() const {
  std::lock_guard guard(lines_lock_);
  return lines_;
}

std::vector<Program::Line> LinesNamed(const std::vector<Program::Line>& lines,
                                      const std::string& text) {
  std::vector<Program::Line> named;
  for (const Program::Line& l : lines) {
    if (l.text == text) named.push_back(l);
  }
  return named;
}

size_t CountLines(const std::vector<Program::Line>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const Program::Line& l) { return l.text == text; }));
}

std::vector<Program::Line> LinesStarting(const std::vector<Program::Line>& lines,
                                         const std::string& prefix) {
  std::vector<Program::Line> found;
  for (const Program::Line& l : lines) {
    if (l.text.starts_with(prefix)) found.push_back(l);
  }
  return found;
}

size_t CountStarting(const std::vector<Program::Line>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Program::Line& l) {
    return l.text.starts_with(prefix);
  }));
}

std::string Describe(const std::vector<Program::Line>& lines) {
  std::string text;
  for (const Program::Line& l : lines) text += "  " + l.text + "\n";
  return text;
}

}  // namespace soundkit
