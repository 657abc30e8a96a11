// A recording of the private server's null sink, each piece noted with when it was played: the
// interface, and the factory that picks the recorder for the server's kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timeline.h"
#include "sound_server.h"

namespace soundkit {

// Records the null sink (stereo s16le at kSinkRate, or the rate given to Start) on a thread of its
// own at a real-time priority where the system allows it. PulseRecorder (pulse_recorder.h) reads
// the sink's monitor and notes when each piece arrived; GraphRecorder (pipewire_recorder.h) records
// through PipeWire's graph, whose clock tells when each piece was played.
class Recorder {
 public:
  using Chunk = soundkit::Chunk;
  // The monitor's fragment that PulseRecorder asks for (see there).
  static constexpr std::chrono::milliseconds kFragment{10};

  Recorder() = default;
  virtual ~Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Connects to `server`'s null sink and starts recording, from a moment after which the sink
  // renders nothing ahead. False, with a reason in error(), on failure.
  virtual bool Start(const SoundServer& server, std::chrono::milliseconds fragment = kFragment,
                     int rate = kSinkRate) = 0;
  // Stops recording (at once if the server is gone) and leaves the server.
  virtual void Stop() = 0;

  // Copies of what has been recorded so far.
  virtual std::vector<int16_t> Samples() const = 0;
  virtual std::vector<Chunk> Chunks() const = 0;
  // Frames [begin, end) lost to the recording (filled with silence).
  virtual std::vector<Passage> Holes() const = 0;
  // Whether recording ended because the server went away or failed, and why.
  virtual bool failed() const = 0;
  virtual std::string ReadError() const = 0;
  // Why Start failed.
  const std::string& error() const { return error_; }
  // Whether the recording thread got its real-time priority.
  virtual bool realtime() const = 0;

 protected:
  std::string error_;
};

// The recorder for a server of `kind`, not yet started.
std::unique_ptr<Recorder> MakeRecorder(ServerKind kind);

}  // namespace soundkit
