// A program started with its standard output on a pseudo-terminal, as a user's terminal runs it,
// and watched through its process descriptor: what the judge, the sound tests and the bench run
// programs with.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soundkit {

// The terminal is in raw mode, so that the program's bytes pass unchanged (no CR added to its LF)
// and every line comes as soon as it is written. Standard input is /dev/null; the program leads a
// session of its own, with the signals it may be ended by at their defaults.
//
// A pty's reader gets EIO whenever no process has the terminal side open, which can happen for a
// moment while the program runs (wine hands the terminal to its console process). So the terminal
// side is held here until the program has ended (ReleaseTerminal); then what its children still
// write can be read until they too have let go. Where the system has no process descriptors, it
// is not held.
class PtyProcess {
 public:
  PtyProcess() = default;
  ~PtyProcess() { Close(); }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Starts `argv` (its first word searched on the PATH if it names no folder) in `cwd` (empty: this
  // process's) with extra environment variables; standard error goes to `stderr_path` (empty:
  // /dev/null). With `on_pty` false, standard output goes to /dev/null. False, with a reason in
  // error(), on failure.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env, const std::string& stderr_path,
             bool on_pty = true);

  pid_t pid() const { return pid_; }
  // The pty's reading side: -1 without one.
  int output() const { return output_; }
  // Readable once the program has ended: -1 where the system has none.
  int exited() const { return exited_; }
  // Whether the terminal side is still held here.
  bool holds_terminal() const { return terminal_ >= 0; }
  const std::string& error() const { return error_; }

  // Lets go of the terminal side (see above).
  void ReleaseTerminal();
  // Collects the program if it has ended (`options` as waitpid's); true with its wait status
  // and, if asked, its resource use.
  bool Reap(int options, int* status, rusage* usage = nullptr);
  // The CPU seconds the program used (user and system, with the children it waited for), once
  // it has been collected.
  std::optional<double> CpuSeconds() const;
  // Ends the program if it still runs: SIGTERM, and SIGKILL if it is still there after 5 s; then
  // collects it. Its wait status; an exit that came earlier, as it was; -1 if none was started.
  int Terminate();
  // Closes the descriptors (after Terminate, or once the program was collected).
  void Close();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::optional<rusage> usage_;  // once collected
  int output_ = -1;
  int terminal_ = -1;
  int exited_ = -1;
  std::string error_;
};

}  // namespace soundkit
