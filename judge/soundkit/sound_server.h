// A private sound server with one null sink, run by a script of the project, and commands run
// against it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace soundkit {

// Which server a script runs: it says so in SOUND_SERVER_KIND ("pipewire"; anything else is taken
// for PulseAudio).
enum class ServerKind { kPulseAudio, kPipeWire };

// A sound server with one null sink ("nullsink"), run in `dir` by scripts/sound-server.sh
// (PulseAudio), by scripts/pipewire-server.sh (PipeWire with its Pulse server), or by the script
// of the same interface that ENDCUE_SOUND_SERVER_SCRIPT names.
// The script stops the server when this object stops it or goes away, and also when this process
// dies in any way: it holds the read end of a pipe whose write end only this process has.
class SoundServer {
 public:
  SoundServer() = default;
  ~SoundServer() { Stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server through `script` (empty: ENDCUE_SOUND_SERVER_SCRIPT, else
  // scripts/sound-server.sh), its null sink at `rate` (0: the script's own, kSinkRate); waits
  // until it answers. False, with a reason in error(), on failure.
  bool Start(const std::string& dir, const std::string& script = "", int rate = 0);
  // Ends the script, which stops the server by its process id and waits for it.
  void Stop();
  // Sends a signal to the server process itself, as if it went away by itself.
  void Signal(int signal) const;

  pid_t server_pid() const { return server_pid_; }
  // The CPU seconds the server's processes have used so far (SOUND_SERVER_PIDS, else the one
  // process SOUND_SERVER_PID names); none where one of them is gone.
  std::optional<double> CpuSeconds() const;
  ServerKind kind() const { return kind_; }
  const std::string& error() const { return error_; }
  // The log file the script has the server write.
  const std::string& log_path() const { return log_path_; }
  // The variables a client needs to find this server (XDG_RUNTIME_DIR and HOME).
  std::map<std::string, std::string> Environment() const;
  // The server's socket address for libpulse.
  std::string Address() const { return "unix:" + runtime_dir_ + "/pulse/native"; }
  // A PipeWire server's own socket.
  std::string GraphSocket() const { return runtime_dir_ + "/pipewire-0"; }

 private:
  // Reads what the script's command prints once the server answers; false if it never does.
  bool ReadWhereabouts(int fd);

  std::string script_;
  pid_t script_pid_ = -1;
  int lifeline_ = -1;  // closing it ends the script
  pid_t server_pid_ = -1;
  std::vector<pid_t> server_pids_;  // every process of the server, server_pid_ among them
  ServerKind kind_ = ServerKind::kPulseAudio;
  std::string runtime_dir_;
  std::string home_dir_;
  std::string log_path_;
  std::string error_;
};

// Runs a command with extra environment variables and waits for it; its exit status, or -1.
int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

}  // namespace soundkit
