// Moments when this machine stopped a sound thread from running.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "timeline.h"
#include "sound_server.h"

namespace soundkit {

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
