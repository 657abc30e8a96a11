// Helpers for checking real playback: a private PulseAudio server (started through
// scripts/sound-server.sh), a recorder of its null sink's monitor, the endcue program run on a
// pseudo-terminal with every line timestamped, and a watch for stalls of the machine. What the
// recordings and lines mean is the timeline's (timeline.h, rounds.h). Used by endcue-judge, the
// sound tests and the bench; no gtest in here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rounds.h"
#include "timeline.h"

namespace soundkit {

// Which server a script runs: it says so in SOUND_SERVER_KIND ("pipewire"; anything else is taken
// for PulseAudio).
enum class ServerKind { kPulseAudio, kPipeWire };

// A PulseAudio server with one null sink ("nullsink"), run by scripts/sound-server.sh in `dir`
// (or by the script of the same interface that ENDCUE_SOUND_SERVER_SCRIPT names, if set: a
// PipeWire server with its Pulse server, scripts/pipewire-server.sh).
// The script stops the server when this object stops it or goes away, and also when this process
// dies in any way: it holds the read end of a pipe whose write end only this process has.
class SoundServer {
 public:
  SoundServer() = default;
  ~SoundServer() { Stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server through `script` (empty: scripts/sound-server.sh, or the script that
  // ENDCUE_SOUND_SERVER_SCRIPT names), its null sink at `rate` (0: the script's own, kSinkRate);
  // waits until it answers. False, with a reason in error(), on failure.
  bool Start(const std::string& dir, const std::string& script = "", int rate = 0);
  // Ends the script, which stops the server by its process id and waits for it.
  void Stop();
  // Sends a signal to the server process itself, as if it went away by itself.
  void Signal(int signal) const;

  pid_t server_pid() const { return server_pid_; }
  ServerKind kind() const { return kind_; }
  const std::string& error() const { return error_; }
  // The variables a client needs to find this server (XDG_RUNTIME_DIR and HOME).
  std::map<std::string, std::string> Environment() const;
  // The server's socket address for libpulse.
  std::string Address() const { return "unix:" + runtime_dir_ + "/pulse/native"; }
  // A PipeWire server's own socket.
  std::string GraphSocket() const { return runtime_dir_ + "/pipewire-0"; }

 private:
  pid_t script_pid_ = -1;
  int lifeline_ = -1;  // closing it ends the script
  pid_t server_pid_ = -1;
  ServerKind kind_ = ServerKind::kPulseAudio;
  std::string runtime_dir_;
  std::string home_dir_;
  std::string error_;
};

// Runs a command with extra environment variables and waits for it; its exit status, or -1.
int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// A client of the server that asks about its playback streams, one question at a time, on the
// caller's thread (a few round trips each, a millisecond or so; `pactl` takes 30 times as long).
class ServerQuery {
 public:
  ServerQuery() = default;
  ~ServerQuery();
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  bool Connect(const SoundServer& server);
  // Whether the playback stream of the application named `app` is corked: 1 corked, 0 not, -1
  // no such stream, or no answer within a second.
  int Corked(const std::string& app);

 private:
  // Runs the loop until `done` holds or a second has passed; false on a failure or timeout.
  bool RunUntil(const std::function<bool()>& done);

  void* loop_ = nullptr;     // the pa_mainloop
  void* context_ = nullptr;  // the pa_context
};

class GraphRecorder;

// Records the null sink's monitor (stereo s16le at kSinkRate, or the rate given to Start) on a
// thread of its own, at a real-time priority where the system allows it, and notes when each piece
// of it arrived. On a PipeWire server (SoundServer::kind) Start records through the graph itself
// instead (GraphRecorder, pipewire_recorder.h), whose clock tells when each piece was played:
// its `when` is when its first frame was played, and a piece taken in its own cycle starts a
// render.
//
// On PulseAudio:
// How a recording tells when the sink played a frame: the null sink wakes when the block it
// rendered last has been played by its clock, renders the next block (the sink's latency B) and
// posts all of it to its monitor at once. So the *first* piece of each render arrives when its
// first frame starts to play (plus the hand-over to us, some tens of microseconds at a real-time
// priority); the later pieces of the same render arrive at the same moment but play up to B later.
// A render is told apart by the pause before it: its pieces come within microseconds of each
// other, renders at least half a millisecond apart.
//
// The fragment asked for bounds the sink's latency: a monitor stream that adjusts latency makes the
// sink render blocks of at most the fragment. It is set no shorter than the latency under test, so
// that the recorder does not change what it measures (a 1 ms fragment makes the sink wake every
// millisecond).
class Recorder {
 public:
  using Chunk = soundkit::Chunk;
  static constexpr std::chrono::milliseconds kFragment{10};

  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Connects and starts recording, then makes the sink drop what it rendered ahead (the null
  // sink otherwise runs up to 2 s ahead, unpaced). False, with a reason in error(), on failure.
  // On PipeWire, records the graph (`fragment` plays no part: the graph's quantum is fixed).
  bool Start(const SoundServer& server, std::chrono::milliseconds fragment = kFragment,
             int rate = kSinkRate);
  // Connects to `address` (empty: the default server) and records `source`; the caller drops what
  // the sink rendered ahead. Returns once the first piece has arrived.
  bool StartAt(const std::string& address, const std::string& source,
               std::chrono::milliseconds fragment = kFragment, int rate = kSinkRate);
  // Stops recording (at once if the server is gone) and joins the thread.
  void Stop();

  // Copies of what has been recorded so far.
  std::vector<int16_t> Samples() const;
  std::vector<Chunk> Chunks() const;
  // Whether recording ended because the server went away or failed, and why.
  bool failed() const;
  std::string ReadError() const;
  const std::string& error() const { return error_; }
  // Frames [begin, end) that the server reported lost to the recording (filled with silence).
  std::vector<Passage> Holes() const;
  // Whether the recording thread got its real-time priority.
  bool realtime() const;

 private:
  void Run();

  std::thread thread_;
  std::string address_;
  std::string source_;
  std::chrono::milliseconds fragment_{kFragment};
  int rate_ = kSinkRate;
  void* loop_ = nullptr;  // the pa_mainloop, while the thread runs
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> realtime_{false};
  std::string error_;
  mutable std::mutex data_lock_;  // guards samples_, chunks_, read_error_ and started_
  std::condition_variable started_changed_;
  int started_ = 0;  // 1 once the first piece is in, -1 when connecting failed
  std::vector<int16_t> samples_;
  std::vector<Chunk> chunks_;
  std::vector<Passage> holes_;
  std::string read_error_;
  std::unique_ptr<GraphRecorder> graph_;  // set on PipeWire
};

// The endcue program (or any program) with standard output on a pseudo-terminal, so that every
// line is written out as it is made, and standard error into a file.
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

 private:
  void ReadOutput();
  bool Reap(int options);

  pid_t pid_ = -1;
  int status_ = -1;
  int master_ = -1;
  // The terminal side, held here while the program runs (see ReadOutput), and the program's
  // process descriptor, readable once it has ended; -1 where the system has none.
  int slave_ = -1;
  int exited_ = -1;
  std::thread reader_;
  mutable std::mutex lines_lock_;  // guards lines_, partial_ and output_ended_
  std::condition_variable lines_changed_;
  std::vector<Line> lines_;
  std::string partial_;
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

// The shortest stall that makes a round unjudgeable on PulseAudio: a mixer period and a half.
// Longer, and the buffers on the way can run dry, so that the recording has holes that no engine
// could prevent (a virtual machine whose processor is taken away stops everything for some
// 100 ms). Rounds near such a stall are not judged; the tests run endcue until enough others
// have been.
constexpr std::chrono::milliseconds kStall{15};
// On PipeWire: most of a graph step of the test servers (256 frames, 5.8 ms). A client's data
// thread has one step to give the graph its buffer; held off longer, it misses the cycle and the
// sink plays a step of silence in its place, whichever engine the client is.
constexpr std::chrono::milliseconds kGraphStall{4};

// Watches for moments when a sound thread could not run (a virtual machine whose processor was
// taken away, a machine under heavy load): on each processor, a thread kept there sleeps 1 ms at
// a time and notes each time it woke a threshold or more too late. One processor alone can stop
// (a virtual processor that its host holds off for up to some 100 ms, while the other runs on):
// a thread that was waiting on it, the sound server's or the program's, stops too, so a watch
// that happened to run on the other would see nothing. Across such a stall the buffers on the way
// may run dry, and real-time playback cannot be judged.
//
// What counts depends on the server. PulseAudio passes each write on to its sink from a thread of
// normal priority, which a busy processor holds off too: the watch runs at a normal priority and
// notes stalls of kStall. PipeWire's graph and its clients run their data threads at a real-time
// priority, which only the machine holds off: the watch runs at the highest real-time priority
// where the system allows it (elsewhere at a normal one) and notes stalls of kGraphStall.
class StallWatch {
 public:
  using Stall = soundkit::Stall;

  explicit StallWatch(ServerKind kind);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The shortest stall noted for a server of `kind`.
  static constexpr std::chrono::milliseconds ThresholdFor(ServerKind kind) {
    return kind == ServerKind::kPipeWire ? kGraphStall : kStall;
  }

  std::vector<Stall> Stalls() const;

 private:
  // Watches processor `cpu`; -1 where the processors cannot be told apart.
  void Run(int cpu);

  const std::chrono::milliseconds threshold_;
  const bool realtime_;
  std::atomic<bool> stop_{false};
  mutable std::mutex stalls_lock_;  // guards stalls_
  std::vector<Stall> stalls_;
  std::vector<std::thread> threads_;
};

}  // namespace soundkit
